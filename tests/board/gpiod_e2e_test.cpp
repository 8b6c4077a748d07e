// teleopd --gpio gpiod as a process: its plain pins on the stand-in GPIO
// library, its PWM channels and power monitor on a fake /sys tree, driven
// through a broker of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/broker.h"
#include "tests/support/commands.h"
#include "tests/support/daemon.h"
#include "tests/support/fake_kernel_tree.h"
#include "tests/support/mqtt_peer.h"
#include "tests/support/sandbox.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testsupport::FakeKernelTree;

constexpr int kOutputs[] = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27};

// The daemon's twelve outputs on lines 1-12 of gpiochip0, its PWM pins on pwmchip0.
std::string board_map(const std::string &leave_out = "") {
  std::string map = "[board]\npwm_clock = 24000000\n21 = pwmchip0 0\n2 = pwmchip0 1\n";
  unsigned offset = 1;
  for (int pin : kOutputs) {
    std::string entry = std::to_string(pin) + " = gpiochip0 " + std::to_string(offset++) + "\n";
    if (entry != leave_out) map += entry;
  }
  return map;
}

class GpiodDaemon : public testing::Test {
 protected:
  void SetUp() override {
    tree_.gpio_chip("gpiochip0", 32);
    tree_.pwm_chip("pwmchip0", 2);
    tree_.hwmon("hwmon0", "cpu_thermal", "1", "1");
    tree_.hwmon("hwmon3", "ina226", "12340", "-678");
  }

  std::string settings(const std::string &map) const {
    return "[gpio]\ngpiod_library = " FAKE_GPIOD_LIBRARY "\n[paths]\nroot = " + tree_.root() +
           "\n[power]\nsource = hwmon\n" + map;
  }

  std::unique_ptr<testsupport::Daemon> start(const std::string &map) {
    sandbox_.write_settings(broker_.port(), settings(map), testsupport::StartUp::real);
    return std::make_unique<testsupport::Daemon>(sandbox_, std::vector<std::string>{"--gpio", "gpiod"},
                                                 std::vector<std::string>{"FAKE_GPIOD_LOG=" + log_path()});
  }

  std::string log_path() const { return sandbox_.path("gpiod.log"); }
  std::string log() const { return sandbox_.read_file("gpiod.log"); }

  // Polls (bounded) until the channel's attribute reads the value.
  bool pwm_reads(unsigned channel, const char *attribute, const std::string &value) const {
    for (int attempt = 0; attempt < 150; ++attempt) {
      if (tree_.pwm("pwmchip0", channel, attribute) == value) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  testsupport::Broker broker_;
  testsupport::Sandbox sandbox_;
  FakeKernelTree tree_{sandbox_.path("root")};
};

TEST_F(GpiodDaemon, DrivesACarAndTheFailsafeAndNeutralPutThePwmChannelsBack) {
  const std::string id = "AB01GPIOD";
  sandbox_.write_identity(id + "\n");
  auto daemon = start(board_map());
  ASSERT_TRUE(testsupport::wait_ready(*daemon)) << daemon->out() << daemon->err();
  // Set up as the board library would be: channels exported, normal polarity, 50 Hz, neutral.
  EXPECT_EQ(tree_.pwm("pwmchip0", 0, "polarity"), "normal");
  EXPECT_EQ(tree_.pwm("pwmchip0", 0, "period"), "20000000");
  EXPECT_EQ(tree_.pwm("pwmchip0", 1, "period"), "20000000");
  EXPECT_EQ(tree_.pwm("pwmchip0", 0, "enable"), "1");
  EXPECT_THAT(log(), HasSubstr("request gpiochip0 1 as-is flags=0 value=0 consumer=teleopd\n"));
  EXPECT_THAT(log(), HasSubstr("set_config gpiochip0 12 output flags=0 value=0\n"))
      << "pin 27 made an output";

  testsupport::MqttPeer app(broker_.port());
  // Throttle forward 150 and steering left 100 at once, kept up for a while.
  for (int i = 0; i < 5; ++i) {
    app.publish(testsupport::command_topic(id), testsupport::drive_command(1, 0, 150));
    app.publish(testsupport::command_topic(id), testsupport::drive_command(3, 0, 100));
    app.publish(testsupport::command_topic(id), testsupport::pin_command(5, 1));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(pwm_reads(0, "duty_cycle", "1200000")) << "throttle duty 60";
  EXPECT_TRUE(pwm_reads(1, "duty_cycle", "2100000")) << "steering duty 105";
  EXPECT_THAT(log(), HasSubstr("set_value gpiochip0 1 1\n")) << "pin 5 high";

  // No more commands: half a second later the failsafe has written neutral and centre.
  EXPECT_TRUE(pwm_reads(0, "duty_cycle", "1500000")) << "throttle back to 75";
  EXPECT_TRUE(pwm_reads(1, "duty_cycle", "1400000")) << "steering back to 70";
  EXPECT_THAT(log(), HasSubstr("set_value gpiochip0 1 0\n")) << "pin 5 back low";

  EXPECT_THAT(log(), testing::Not(HasSubstr("gpiochip0 0 "))) << "no line stands for the bus";

  // Killed while driving, the service manager's --neutral puts the channels back with the
  // divider and range the daemon set; the kernel keeps a line driving after its holder is gone.
  app.publish(testsupport::command_topic(id), testsupport::drive_command(1, 0, 150));
  app.publish(testsupport::command_topic(id), testsupport::pin_command(5, 1));
  ASSERT_TRUE(pwm_reads(0, "duty_cycle", "1200000"));
  daemon->signal(SIGKILL);
  daemon->wait_exit(10s);
  tree_.gpio_chip("gpiochip0", 32, "output 1 1\n");
  const size_t before_neutral = log().size();
  testsupport::Daemon neutral(sandbox_, {"--gpio", "gpiod", "--neutral"}, {"FAKE_GPIOD_LOG=" + log_path()});
  ASSERT_EQ(neutral.wait_exit(10s), 0) << neutral.err();
  EXPECT_EQ(tree_.pwm("pwmchip0", 0, "duty_cycle"), "1500000");
  EXPECT_EQ(tree_.pwm("pwmchip0", 1, "duty_cycle"), "1400000");
  const std::string neutral_calls = log().substr(before_neutral);
  EXPECT_THAT(neutral_calls, HasSubstr("set_config gpiochip0 1 output flags=0 value=0\n")) << "pin 5 low";
  EXPECT_THAT(neutral_calls, testing::Not(HasSubstr("set_config gpiochip0 2 "))) << "no line made an output";
}

// The report reads the kernel's driver for the power monitor, in the report's
// own format. The power source does not depend on the GPIO backend, so this
// runs on the simulated board, whose start-up waits may be shortened: on the
// real ones the first report comes 38 s after start.
TEST_F(GpiodDaemon, TheReportCarriesThePowerMonitorDriversReading) {
  const std::string id = "AB01HWMON";
  sandbox_.write_identity(id + "\n");
  sandbox_.write_settings(broker_.port(), "[paths]\nroot = " + tree_.root() + "\n[power]\nsource = hwmon\n");
  testsupport::MqttPeer app(broker_.port());
  app.subscribe(testsupport::status_topic(id));
  testsupport::Daemon daemon(sandbox_);
  auto report = app.wait_message(testsupport::status_topic(id), 30s);
  ASSERT_TRUE(report.has_value()) << daemon.out() << daemon.err();
  EXPECT_THAT(*report, HasSubstr(R"("V:":"12.34","I:":"-0.68")"));
}

TEST_F(GpiodDaemon, AMappingFaultStopsTheStartWithOneLineAndStatusOne) {
  sandbox_.write_identity("AB01GPIOD\n");
  auto daemon = start(board_map("27 = gpiochip0 12\n"));
  EXPECT_EQ(daemon->wait_exit(10s), 1);
  EXPECT_THAT(daemon->err(),
              HasSubstr("board map: pin 27: the daemon drives it, and the board map does not have it\n"));
  EXPECT_THAT(daemon->out() + daemon->err(), HasSubstr("WiringPi setup failed!"));
}

TEST_F(GpiodDaemon, AMissingPowerMonitorDeviceStopsTheStartWithStatusTwo) {
  sandbox_.write_identity("AB01GPIOD\n");
  tree_.write("sys/class/hwmon/hwmon3/name", "ina219\n");
  auto daemon = start(board_map());
  EXPECT_EQ(daemon->wait_exit(10s), 2);
  EXPECT_THAT(daemon->err(), HasSubstr("power monitor: no hwmon device named 'ina226' in " + tree_.root() +
                                       "/sys/class/hwmon\n"));
}

}  // namespace
