// The gpiod backend: PWM pins against a fake /sys tree, plain pins against a
// stand-in for the kernel's GPIO library, the board map's faults, and plain
// pins against the kernel's simulated GPIO chip where the machine has one.
#include <dlfcn.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "board/backend.h"
#include "board/gpio.h"
#include "tests/support/fake_kernel_tree.h"
#include "tests/support/temp_dir.h"

namespace {

using gpiod_board::MappedPin;
using testing::HasSubstr;
using testsupport::FakeKernelTree;

MappedPin line(const char *chip, unsigned offset) {
  return {MappedPin::Kind::line, chip, offset};
}
MappedPin pwm(const char *chip, unsigned channel) {
  return {MappedPin::Kind::pwm, chip, channel};
}

// What the stand-in library was asked, taken from the copy the backend loaded.
class StandIn {
 public:
  StandIn() : handle_(dlopen(FAKE_GPIOD_LIBRARY, RTLD_NOW | RTLD_LOCAL)) {}
  ~StandIn() { dlclose(handle_); }
  std::string calls() const { return symbol<const char *(*)()>("fake_gpiod_calls")(); }
  void forget() const { symbol<void (*)()>("fake_gpiod_forget_calls")(); }
  void set_wire(const char *chip, unsigned offset, int level) const {
    symbol<void (*)(const char *, unsigned, int)>("fake_gpiod_set_wire")(chip, offset, level);
  }

 private:
  template <typename Function>
  Function symbol(const char *name) const {
    return reinterpret_cast<Function>(dlsym(handle_, name));
  }
  void *handle_;
};

class GpiodBoard : public testing::Test {
 protected:
  void SetUp() override {
    tree_.gpio_chip("gpiochip0", 32, "used 9 spi0\noutput 11 1\n");
    tree_.pwm_chip("pwmchip0", 2);
    options_.backend = "gpiod";
    options_.gpiod.library = FAKE_GPIOD_LIBRARY;
    options_.gpiod.root = tree_.root();
    stand_in_.forget();
  }
  void TearDown() override {
    // The next test's backend starts afresh: lines released, chips closed.
    BoardOptions sim;
    sim.backend = "sim";
    std::string error;
    board_select(options_, error);
    board_select(sim, error);
    testsupport::remove_temp_dir(tree_.root());
  }

  // Selects the backend with the map and runs its set-up; returns what set-up said on standard error.
  std::string set_up(int expected_result = 0) {
    std::string error;
    EXPECT_TRUE(board_select(options_, error)) << error;
    testing::internal::CaptureStderr();
    EXPECT_EQ(wiringPiSetup(), expected_result);
    return testing::internal::GetCapturedStderr();
  }

  FakeKernelTree tree_{testsupport::make_temp_dir("gpiod_test")};
  BoardOptions options_;
  StandIn stand_in_;
};

struct PwmCase {
  double clock_hz;
  int divider;
  unsigned range;
  int duty;
  const char *period_ns;
  const char *duty_ns;
};

TEST_F(GpiodBoard, PwmPeriodAndDutyComeFromDividerRangeAndTheBoardsClock) {
  const PwmCase cases[] = {
      {24e6, 480, 1000, 75, "20000000", "1500000"},     // the car's throttle at neutral: 50 Hz, 1.5 ms
      {24e6, 480, 1024, 70, "20480000", "1400000"},     // the pan-tilt head's range
      {19.2e6, 480, 1000, 75, "25000000", "1875000"},   // another board's clock: same counts, its own times
      {19.2e6, 2, 1000, 500, "104167", "52083"},        // rounded to the nearest nanosecond
      {24e6, 480, 1000, 1500, "20000000", "20000000"},  // a duty past the range is fully on
  };
  for (const PwmCase &c : cases) {
    SCOPED_TRACE(testing::Message() << c.clock_hz << " Hz, divider " << c.divider << ", range " << c.range);
    options_.gpiod.map = {{{21, pwm("pwmchip0", 1)}}, c.clock_hz};
    options_.gpiod.pwm_pins = {21};
    EXPECT_EQ(set_up(), "");
    EXPECT_EQ(tree_.pwm("pwmchip0", "export"), "1");
    pinMode(21, GPIO_PWM_OUTPUT);
    EXPECT_EQ(tree_.pwm("pwmchip0", 1, "polarity"), "normal");
    EXPECT_EQ(tree_.pwm("pwmchip0", 1, "enable"), "0") << "no period yet: nothing to run";
    pwmSetClock(21, c.divider);
    EXPECT_EQ(tree_.pwm("pwmchip0", 1, "enable"), "1");
    pwmSetRange(21, c.range);
    EXPECT_EQ(tree_.pwm("pwmchip0", 1, "period"), c.period_ns);
    pwmWrite(21, c.duty);
    EXPECT_EQ(tree_.pwm("pwmchip0", 1, "duty_cycle"), c.duty_ns);
    EXPECT_EQ(tree_.pwm("pwmchip0", 0, "enable"), "0") << "the other channel is left alone";
    tree_.pwm_chip("pwmchip0", 2);
    std::filesystem::remove_all(tree_.root() + "/run");
  }
}

TEST_F(GpiodBoard, ALaterProcessCountsDutiesWithTheDividerAndRangeTheChannelKeeps) {
  // The service manager's --neutral after a crash writes duties without setting the channel up again.
  options_.gpiod.map = {{{21, pwm("pwmchip0", 0)}}, 24e6};
  set_up();
  pinMode(21, GPIO_PWM_OUTPUT);
  pwmSetClock(21, 480);
  pwmSetRange(21, 1000);
  pwmWrite(21, 60);
  ASSERT_EQ(tree_.pwm("pwmchip0", 0, "duty_cycle"), "1200000");
  EXPECT_EQ(tree_.read("run/teleopd/pwmchip0-0"), "480 1000 pwm");

  set_up();  // a fresh start of the backend, as in a new process
  pwmWrite(21, 75);
  EXPECT_EQ(tree_.pwm("pwmchip0", 0, "duty_cycle"), "1500000");
  EXPECT_EQ(tree_.pwm("pwmchip0", 0, "period"), "20000000");
}

TEST_F(GpiodBoard, ALaterProcessDrivesALevelOnAChannelTheDaemonUsedAsAPlainOutput) {
  // The switch board's PWM pins: --neutral writes a duty, then the level low.
  options_.gpiod.map = {{{2, pwm("pwmchip0", 1)}}, 24e6};
  set_up();
  pinMode(2, GPIO_OUTPUT);
  digitalWrite(2, GPIO_HIGH);
  ASSERT_NE(tree_.pwm("pwmchip0", 1, "duty_cycle"), "0");

  set_up();
  pwmWrite(2, 70);
  EXPECT_EQ(tree_.pwm("pwmchip0", 1, "duty_cycle"), tree_.pwm("pwmchip0", 1, "period")) << "still high";
  digitalWrite(2, GPIO_LOW);
  EXPECT_EQ(tree_.pwm("pwmchip0", 1, "duty_cycle"), "0");
}

TEST_F(GpiodBoard, ADutyOnAChannelNeverSetUpWaitsForItsMode) {
  options_.gpiod.map = {{{21, pwm("pwmchip0", 0)}}, 24e6};
  set_up();
  pwmWrite(21, 75);
  EXPECT_EQ(tree_.pwm("pwmchip0", 0, "duty_cycle"), "0");
  EXPECT_EQ(tree_.pwm("pwmchip0", 0, "enable"), "0");
  pinMode(21, GPIO_PWM_OUTPUT);
  pwmSetClock(21, 480);
  pwmSetRange(21, 1000);
  EXPECT_EQ(tree_.pwm("pwmchip0", 0, "duty_cycle"), "1500000") << "the duty written before";
}

TEST_F(GpiodBoard, APwmPinUsedAsAPlainOutputHoldsASteadyLevel) {
  // The switch board drives the PWM pins as plain outputs.
  options_.gpiod.map = {{{2, pwm("pwmchip0", 0)}}, 24e6};
  set_up();
  pinMode(2, GPIO_OUTPUT);
  digitalWrite(2, GPIO_HIGH);
  EXPECT_EQ(tree_.pwm("pwmchip0", 0, "enable"), "1");
  EXPECT_EQ(tree_.pwm("pwmchip0", 0, "duty_cycle"), tree_.pwm("pwmchip0", 0, "period"));
  EXPECT_NE(tree_.pwm("pwmchip0", 0, "period"), "0");
  digitalWrite(2, GPIO_LOW);
  EXPECT_EQ(tree_.pwm("pwmchip0", 0, "duty_cycle"), "0");
}

TEST_F(GpiodBoard, PlainPinsGoThroughOneRequestPerLine) {
  MappedPin bus_line = line("gpiochip0", 2);
  bus_line.pull = MappedPin::Pull::up;
  options_.gpiod.map = {{{5, line("gpiochip0", 17)}, {0, bus_line}, {7, line("gpiochip0", 11)}}, 24e6};
  options_.gpiod.plain_pins = {5, 0};
  set_up();
  pinMode(5, GPIO_OUTPUT);
  digitalWrite(5, GPIO_HIGH);
  digitalWrite(0, GPIO_LOW);  // an input: the level waits in the latch...
  pinMode(0, GPIO_OUTPUT);    // ...and is driven once it is an output
  pinMode(0, GPIO_INPUT);
  stand_in_.set_wire("gpiochip0", 2, 0);
  EXPECT_EQ(digitalRead(0), 0);
  stand_in_.set_wire("gpiochip0", 2, 1);
  EXPECT_EQ(digitalRead(0), 1);
  digitalWrite(7, GPIO_LOW);  // left driving by an earlier run: it still drives, as the latch did
  EXPECT_EQ(stand_in_.calls(),
            "chip_open gpiochip0\n"
            "request gpiochip0 2 as-is flags=0 value=0 consumer=teleopd\n"
            "request gpiochip0 17 as-is flags=0 value=0 consumer=teleopd\n"
            "request gpiochip0 11 as-is flags=0 value=0 consumer=teleopd\n"
            "set_config gpiochip0 17 output flags=0 value=0\n"
            "set_value gpiochip0 17 1\n"
            "set_config gpiochip0 2 output flags=0 value=0\n"
            "set_config gpiochip0 2 input flags=32 value=0\n"  // the map's pull-up, on the input only
            "get_value gpiochip0 2 -> 0\n"
            "get_value gpiochip0 2 -> 1\n"
            "set_config gpiochip0 11 output flags=0 value=0\n");
}

TEST_F(GpiodBoard, APinTheMapLacksIsNamedOnceAndLeftAlone) {
  options_.gpiod.map = {{{5, line("gpiochip0", 17)}}, 24e6};
  set_up();
  stand_in_.forget();
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) digitalWrite(3, GPIO_HIGH);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "board map: pin 3 is not mapped; calls on it do nothing\n");
  EXPECT_EQ(stand_in_.calls(), "");
}

TEST_F(GpiodBoard, ChipsTheMapNamesAreTakenWhenTheyAreThoseChips) {
  options_.gpiod.map = {{{5, line("gpiochip0", 17)}, {21, pwm("pwmchip0", 0)}},
                        24e6,
                        {{"gpiochip0", "fake-gpio"}, {"pwmchip0", "fake-pwm"}}};
  options_.gpiod.pwm_pins = {21};
  EXPECT_EQ(set_up(), "");
  EXPECT_EQ(tree_.pwm("pwmchip0", "export"), "0");
}

TEST_F(GpiodBoard, PinsLeftAloneAreNeverRequested) {
  // The power monitor read through the kernel: its bus pins stay with the board's I2C controller.
  options_.gpiod.map = {{{0, line("gpiochip0", 2)}, {1, line("gpiochip0", 3)}, {5, line("gpiochip0", 17)}},
                        24e6};
  options_.gpiod.plain_pins = {5};
  options_.gpiod.left_alone = {0, 1};
  EXPECT_EQ(set_up(), "");
  testing::internal::CaptureStderr();
  digitalWrite(0, GPIO_HIGH);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "board map: pin 0 is left alone in these settings; calls on it do nothing\n");
  EXPECT_EQ(stand_in_.calls(),
            "chip_open gpiochip0\n"
            "request gpiochip0 17 as-is flags=0 value=0 consumer=teleopd\n");
}

struct MapFault {
  const char *what;
  gpiod_board::BoardMap map;
  std::vector<int> plain_pins;
  std::vector<int> pwm_pins;
  std::string lines;  // <root> stands for the tree's folder
};

TEST_F(GpiodBoard, EveryMapFaultStopsSetUpWithOneLineNamingThePin) {
  const MapFault faults[] = {
      {"a pin the daemon drives is missing",
       {{{5, line("gpiochip0", 1)}}},
       {5, 6},
       {},
       "board map: pin 6: the daemon drives it, and the board map does not have it\n"},
      {"a PWM pin is missing",
       {},
       {},
       {21},
       "board map: pin 21: the daemon drives it as PWM, and the board map does not have it\n"},
      {"a PWM pin on a GPIO line",
       {{{21, line("gpiochip0", 12)}}},
       {},
       {21},
       "board map: pin 21: the daemon drives it as PWM, and the board map gives it a GPIO line (gpiochip0 "
       "12)\n"},
      {"no such GPIO chip",
       {{{5, line("gpiochip4", 1)}}},
       {},
       {},
       "board map: pin 5: gpiochip4 does not exist (no <root>/dev/gpiochip4)\n"},
      {"no such line",
       {{{5, line("gpiochip0", 32)}}},
       {},
       {},
       "board map: pin 5: gpiochip0 has 32 lines, no line 32\n"},
      {"a line in use",
       {{{5, line("gpiochip0", 9)}}},
       {},
       {},
       "board map: pin 5: gpiochip0 line 9 is in use by 'spi0'\n"},
      {"no such PWM chip",
       {{{21, pwm("pwmchip3", 0)}}},
       {},
       {21},
       "board map: pin 21: pwmchip3 does not exist (no <root>/sys/class/pwm/pwmchip3)\n"},
      {"no such channel",
       {{{21, pwm("pwmchip0", 2)}}},
       {},
       {21},
       "board map: pin 21: pwmchip0 has 2 channel(s), no channel 2\n"},
      {"a GPIO chip with another label",
       {{{5, line("gpiochip0", 1)}}, 24e6, {{"gpiochip0", "pinctrl-bcm2711"}}},
       {},
       {},
       "board map: pin 5: gpiochip0 is labelled 'fake-gpio', not 'pinctrl-bcm2711' as the board map says\n"},
      {"a PWM chip of another device",
       {{{21, pwm("pwmchip0", 0)}}, 24e6, {{"pwmchip0", "fe20c000.pwm"}}},
       {},
       {21},
       "board map: pin 21: pwmchip0 is fake-pwm's, not fe20c000.pwm's as the board map says\n"},
      {"two pins on one line",
       {{{5, line("gpiochip0", 3)}, {6, line("gpiochip0", 3)}}},
       {},
       {},
       "board map: pin 6: gpiochip0 line 3 is in use by 'teleopd'\n"},
      {"several faults at once",
       {{{2, pwm("pwmchip0", 5)}, {5, line("gpiochip0", 40)}}},
       {5, 7},
       {2, 21},
       "board map: pin 7: the daemon drives it, and the board map does not have it\n"
       "board map: pin 21: the daemon drives it as PWM, and the board map does not have it\n"
       "board map: pin 2: pwmchip0 has 2 channel(s), no channel 5\n"
       "board map: pin 5: gpiochip0 has 32 lines, no line 40\n"},
  };
  for (const MapFault &fault : faults) {
    SCOPED_TRACE(fault.what);
    options_.gpiod.map = fault.map;
    options_.gpiod.plain_pins = fault.plain_pins;
    options_.gpiod.pwm_pins = fault.pwm_pins;
    std::string expected = fault.lines;
    for (size_t at; (at = expected.find("<root>")) != std::string::npos;)
      expected.replace(at, 6, tree_.root());
    EXPECT_EQ(set_up(-1), expected);
  }
}

TEST_F(GpiodBoard, AMissingLibraryFailsSetUpInOneLine) {
  options_.gpiod.library = "libno-such-gpiod.so.2";
  options_.gpiod.map = {{{5, line("gpiochip0", 17)}}, 24e6};
  std::string said = set_up(-1);
  EXPECT_THAT(said, HasSubstr("cannot load the GPIO character-device library: libno-such-gpiod.so.2"));
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
}

// ---- The kernel's simulated GPIO chip, through the kernel's interface ----------------------------

namespace fs = std::filesystem;

std::string read_text(const fs::path &path) {
  std::string text;
  std::getline(std::ifstream(path), text);
  return text;
}

bool write_text(const fs::path &path, const std::string &text) {
  std::ofstream file(path);
  file << text;
  file.close();
  return !file.fail();
}

// One chip of 8 lines made through configfs, removed at the end.
class SimulatedChip {
 public:
  static constexpr const char *kLabel = "teleopd-test";
  explicit SimulatedChip(const fs::path &configfs)
      : dir_(configfs / ("teleopd-test-" + std::to_string(getpid()))) {
    std::error_code error;
    if (!fs::create_directories(dir_ / "bank0", error)) return;
    if (!write_text(dir_ / "bank0" / "num_lines", "8") || !write_text(dir_ / "bank0" / "label", kLabel) ||
        !write_text(dir_ / "live", "1"))
      return;
    chip_ = read_text(dir_ / "bank0" / "chip_name");
    device_ = read_text(dir_ / "dev_name");
  }
  ~SimulatedChip() {
    write_text(dir_ / "live", "0");
    std::error_code error;
    fs::remove(dir_ / "bank0", error);
    fs::remove(dir_, error);
  }
  const std::string &chip() const { return chip_; }
  // What the chip's simulated wire does: the level the line drives, or the pull on an input.
  fs::path line(unsigned offset) const {
    return fs::path("/sys/devices/platform") / device_ / chip_ / ("sim_gpio" + std::to_string(offset));
  }

 private:
  fs::path dir_;
  std::string chip_;
  std::string device_;
};

// Another program's hold on a line, taken through the kernel's interface.
class HeldLine {
 public:
  HeldLine(const std::string &chip, unsigned offset) : chip_fd_(::open(("/dev/" + chip).c_str(), O_RDWR)) {
    gpio_v2_line_request request{};
    request.offsets[0] = offset;
    request.num_lines = 1;
    std::strcpy(request.consumer, "other-program");
    if (chip_fd_ >= 0 && ::ioctl(chip_fd_, GPIO_V2_GET_LINE_IOCTL, &request) == 0) line_fd_ = request.fd;
  }
  ~HeldLine() {
    if (line_fd_ >= 0) ::close(line_fd_);
    if (chip_fd_ >= 0) ::close(chip_fd_);
  }
  bool held() const { return line_fd_ >= 0; }

 private:
  int chip_fd_;
  int line_fd_ = -1;
};

// The simulated chip where the kernel has one (the kernel gate's VM has it), else a skip saying why.
class GpiodOnTheKernel : public testing::Test {
 protected:
  void SetUp() override {
    const fs::path configfs = "/sys/kernel/config/gpio-sim";
    if (!fs::exists(configfs)) std::system("modprobe gpio-sim >/dev/null 2>&1");
    if (!fs::exists(configfs))
      GTEST_SKIP() << "no " << configfs << ": this kernel has no gpio-sim module or no configfs mounted";
    chip_ = std::make_unique<SimulatedChip>(configfs);
    ASSERT_FALSE(chip_->chip().empty()) << "the simulated chip did not come up";
  }
  void TearDown() override {
    BoardOptions sim;
    sim.backend = "sim";
    std::string error;
    board_select(options_, error);  // gives the lines back before the chip goes
    board_select(sim, error);
  }

  // Sets up the backend on the kernel's interface (no library) with the map; what set-up said.
  std::string set_up(gpiod_board::BoardMap map, int expected_result = 0) {
    options_.backend = "gpiod";
    options_.gpiod.map = std::move(map);
    std::string error;
    EXPECT_TRUE(board_select(options_, error)) << error;
    testing::internal::CaptureStderr();
    EXPECT_EQ(wiringPiSetup(), expected_result);
    return testing::internal::GetCapturedStderr();
  }
  MappedPin sim_line(unsigned offset, MappedPin::Pull pull = MappedPin::Pull::as_is) const {
    MappedPin pin = line(chip_->chip().c_str(), offset);
    pin.pull = pull;
    return pin;
  }
  std::string wire(unsigned offset) const { return read_text(chip_->line(offset) / "value"); }
  void pull(unsigned offset, const char *how) const { write_text(chip_->line(offset) / "pull", how); }

  std::unique_ptr<SimulatedChip> chip_;
  BoardOptions options_;
};

TEST_F(GpiodOnTheKernel, LinesFollowTheDaemonsCallsThroughTheKernelsInterface) {
  ASSERT_EQ(set_up({{{5, sim_line(3)}, {0, sim_line(4)}}, 24e6}), "");
  pinMode(5, GPIO_OUTPUT);
  digitalWrite(5, GPIO_HIGH);
  EXPECT_EQ(wire(3), "1");
  digitalWrite(5, GPIO_LOW);
  EXPECT_EQ(wire(3), "0");
  EXPECT_EQ(digitalRead(5), 0) << "an output reads back what it drives";
  pinMode(0, GPIO_INPUT);
  pull(4, "pull-down");
  EXPECT_EQ(digitalRead(0), 0);
  pull(4, "pull-up");
  EXPECT_EQ(digitalRead(0), 1);
}

TEST_F(GpiodOnTheKernel, TheBusLineTurnsAroundWithItsBiasOnlyWhileAnInput) {
  // The bit-banged bus's SDA: driven low, let go to its pull-up, read, driven again.
  ASSERT_EQ(set_up({{{0, sim_line(2, MappedPin::Pull::up)}}, 24e6}), "");
  pull(2, "pull-down");  // the wire's own pull, which the line's bias overrides while an input
  for (int round = 0; round < 3; ++round) {
    digitalWrite(0, GPIO_LOW);
    pinMode(0, GPIO_OUTPUT);
    EXPECT_EQ(wire(2), "0");
    pinMode(0, GPIO_INPUT);
    EXPECT_EQ(digitalRead(0), 1) << "the map's pull-up holds the released line high";
    EXPECT_EQ(wire(2), "1");
  }
  digitalWrite(0, GPIO_HIGH);
  pinMode(0, GPIO_OUTPUT);
  EXPECT_EQ(wire(2), "1") << "the level latched while an input is driven at the switch";
}

TEST_F(GpiodOnTheKernel, TheChipIsTakenOnlyWithTheLabelTheMapGivesIt) {
  const std::string chip = chip_->chip();
  EXPECT_EQ(set_up({{{5, sim_line(1)}}, 24e6, {{chip, "pinctrl-bcm2711"}}}, -1),
            "board map: pin 5: " + chip +
                " is labelled 'teleopd-test', not 'pinctrl-bcm2711' as the board map says\n");
  EXPECT_EQ(set_up({{{5, sim_line(1)}}, 24e6, {{chip, SimulatedChip::kLabel}}}), "");
}

TEST_F(GpiodOnTheKernel, ALineAnotherProgramHoldsStopsSetUpNamingTheHolder) {
  HeldLine other(chip_->chip(), 6);
  ASSERT_TRUE(other.held());
  EXPECT_EQ(set_up({{{7, sim_line(6)}}, 24e6}, -1),
            "board map: pin 7: " + chip_->chip() + " line 6 is in use by 'other-program'\n");
}

TEST_F(GpiodOnTheKernel, ALineAnEarlierRunLeftAsAnOutputTakesWritesAtOnce) {
  // --neutral after a crash writes without setting a mode first. This chip lets the level of a released
  // line fall to its pull, as many do; the line is an output all the same, and the writes drive it.
  ASSERT_EQ(set_up({{{5, sim_line(1)}}, 24e6}), "");
  pinMode(5, GPIO_OUTPUT);
  digitalWrite(5, GPIO_LOW);
  pull(1, "pull-up");
  ASSERT_EQ(set_up({{{5, sim_line(1)}}, 24e6}), "");  // lines given back and requested afresh, as they are
  EXPECT_EQ(wire(1), "1") << "released, the line follows its pull";
  digitalWrite(5, GPIO_LOW);
  EXPECT_EQ(wire(1), "0");
  digitalWrite(5, GPIO_HIGH);
  EXPECT_EQ(wire(1), "1");
}

}  // namespace
