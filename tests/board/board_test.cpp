// The simulated board as the daemon's modules and the chip models see it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "board/backend.h"
#include "board/gpio.h"
#include "board/sim/sim_board.h"
#include "tests/support/clock.h"

namespace {

class SimBoard : public ::testing::Test {
 protected:
  void SetUp() override { sim::reset(); }
  void TearDown() override { sim::reset(); }
};

TEST_F(SimBoard, PinsHoldWhatWasWrittenAndInputsRestHigh) {
  EXPECT_EQ(digitalRead(3), 1) << "an undriven input rests on its pull-up";
  digitalWrite(3, 1);
  digitalWrite(3, 0);
  EXPECT_EQ(digitalRead(3), 1) << "a level written to an input does not drive the line";
  pinMode(3, GPIO_OUTPUT);
  EXPECT_EQ(digitalRead(3), 0) << "once an output, the pin drives the level last written";
  digitalWrite(3, 1);
  EXPECT_EQ(sim::line(3), 1);

  pinMode(21, GPIO_PWM_OUTPUT);
  pwmSetClock(21, 480);
  pwmSetRange(21, 1000);
  pwmWrite(21, 75);
  sim::PinState pwm = sim::pin(21);
  EXPECT_EQ(pwm.mode, 2);
  EXPECT_EQ(pwm.clock, 480);
  EXPECT_EQ(pwm.range, 1000U);
  EXPECT_EQ(pwm.duty, 75);
}

TEST_F(SimBoard, RecordsEveryCallInOrderWithMonotonicTimes) {
  const std::int64_t start = testsupport::monotonic_ns();
  ASSERT_EQ(wiringPiSetup(), 0);
  pinMode(5, GPIO_OUTPUT);
  digitalWrite(5, 1);
  pwmWrite(2, 70);
  pwmSetRange(2, 1024);
  delayMicroseconds(5);
  digitalRead(9);

  auto calls = sim::calls();
  ASSERT_EQ(calls.size(), 7U);
  struct Expected {
    sim::Call call;
    int pin;
    int value;
  } expected[] = {{sim::Call::wiringPiSetup, -1, 0}, {sim::Call::pinMode, 5, 1},
                  {sim::Call::digitalWrite, 5, 1},   {sim::Call::pwmWrite, 2, 70},
                  {sim::Call::pwmSetRange, 2, 1024}, {sim::Call::delayMicroseconds, -1, 5},
                  {sim::Call::digitalRead, 9, 1}};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].call, expected[i].call);
    EXPECT_EQ(calls[i].pin, expected[i].pin);
    EXPECT_EQ(calls[i].value, expected[i].value);
    EXPECT_GE(calls[i].t_ns, start) << "times are CLOCK_MONOTONIC, not rebased";
    if (i > 0) {
      EXPECT_GE(calls[i].t_ns, calls[i - 1].t_ns);
    }
  }
}

TEST_F(SimBoard, DelayReallyWaits) {
  auto start = std::chrono::steady_clock::now();
  delayMicroseconds(200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(200));
}

TEST_F(SimBoard, RecordKeepsOnlyTheLatestCalls) {
  for (int i = 0; i < 20000; ++i) pwmWrite(21, i);
  auto calls = sim::calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_LT(calls.size(), 20000U);
  EXPECT_EQ(calls.back().value, 19999);
}

// A chip that answers on the wire: it pulls pin 0 low while pin 1 is high.
class EchoChip : public sim::ChipModel {
 public:
  void on_wires_changed(sim::Wires &wires) override { wires.pull_low(0, wires.line(1) == 1); }
};

TEST_F(SimBoard, ChipsSeeTheWiresAndPullThemLow) {
  sim::attach(std::make_shared<EchoChip>());
  pinMode(1, GPIO_OUTPUT);
  digitalWrite(1, 0);
  EXPECT_EQ(digitalRead(0), 1);
  digitalWrite(1, 1);
  EXPECT_EQ(digitalRead(0), 0);
}

std::string read_all(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(SimBoard, TraceFileGetsOneJsonLinePerCallPromptly) {
  char dir[] = "/tmp/board_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/trace.jsonl";
  BoardOptions options;
  options.backend = "sim";
  options.trace = path;
  options.ina226_present = false;
  std::string error;
  ASSERT_TRUE(board_select(options, error)) << error;

  pwmWrite(21, 75);
  pinMode(-1, 1);
  // The writer thread should have it in the file well within 10 ms; allow a loaded machine 2 s.
  std::string text;
  for (int i = 0; i < 200 && text.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = read_all(path);
  }
  board_flush();
  text = read_all(path);
  std::istringstream lines(text);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_TRUE(first.starts_with("{\"t_ns\":")) << first;
  EXPECT_TRUE(first.ends_with(",\"call\":\"pwmWrite\",\"pin\":21,\"value\":75}")) << first;
  EXPECT_TRUE(second.ends_with(",\"call\":\"pinMode\",\"pin\":-1,\"value\":1}")) << second;
  std::remove(path.c_str());
  rmdir(dir);
}

TEST(BoardSelect, RejectsUnknownBackends) {
  BoardOptions options;
  options.backend = "gpiochip";
  std::string error;
  EXPECT_FALSE(board_select(options, error));
  EXPECT_NE(error.find("gpiochip"), std::string::npos);
}

TEST(BoardSelect, MissingBoardLibraryFailsSetup) {
  BoardOptions options;
  options.backend = "wiringpi";
  options.library = "libno-such-gpio-library.so";
  std::string error;
  ASSERT_TRUE(board_select(options, error));
  EXPECT_EQ(wiringPiSetup(), -1);
  pinMode(5, 1);  // no library: nothing happens, nothing crashes
  options.backend = "sim";
  ASSERT_TRUE(board_select(options, error));
}

// The board's own library, here a stand-in: every call reaches it unchanged.
TEST(BoardLibrary, ForwardsEveryCall) {
  BoardOptions options;
  options.backend = "wiringpi";
  options.library = FAKE_BOARD_LIBRARY;
  std::string error;
  ASSERT_TRUE(board_select(options, error));
  ASSERT_EQ(wiringPiSetup(), 0);
  pinMode(21, GPIO_PWM_OUTPUT);
  pwmSetClock(21, 480);
  pwmSetRange(21, 1000);
  pwmWrite(21, 75);
  digitalWrite(5, 1);
  EXPECT_EQ(digitalRead(0), 1);
  delayMicroseconds(5);

  void *library = dlopen(FAKE_BOARD_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr) << "the backend loaded the library";
  auto calls = reinterpret_cast<const char *(*)()>(dlsym(library, "fake_board_calls"));
  ASSERT_NE(calls, nullptr);
  EXPECT_STREQ(calls(),
               "wiringPiSetup 0 0\npinMode 21 2\npwmSetClock 21 480\npwmSetRange 21 1000\npwmWrite 21 75\n"
               "digitalWrite 5 1\ndigitalRead 0 0\ndelayMicroseconds 5 0\n");
  dlclose(library);
  options.backend = "sim";
  ASSERT_TRUE(board_select(options, error));
}

TEST(BoardLibrary, MissingEntryPointFailsSetupAndIsNamed) {
  BoardOptions options;
  options.backend = "wiringpi";
  options.library = FAKE_BOARD_LIBRARY_INCOMPLETE;
  std::string error;
  ASSERT_TRUE(board_select(options, error));
  testing::internal::CaptureStderr();
  EXPECT_EQ(wiringPiSetup(), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("delayMicroseconds"), std::string::npos);
  options.backend = "sim";
  ASSERT_TRUE(board_select(options, error));
}

}  // namespace
