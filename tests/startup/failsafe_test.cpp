// The failsafe thread on its real 100 ms tick, judged from the simulated
// board's call record. Tolerances allow a loaded machine and sanitizers.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <thread>

#include "board/sim/sim_board.h"
#include "device/device_table.h"
#include "main.h"
#include "runtime/daemon_parts.h"
#include "tests/support/clock.h"

namespace {

using namespace std::chrono_literals;
using testsupport::monotonic_ns;

// The car neutral begins with duty 75 on the throttle.
std::vector<std::int64_t> neutral_times(std::int64_t since_ns) {
  std::vector<std::int64_t> times;
  for (const auto &call : sim::calls()) {
    if (call.t_ns >= since_ns && call.call == sim::Call::pwmWrite && call.pin == 21 && call.value == 75)
      times.push_back(call.t_ns);
  }
  return times;
}

class Failsafe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim::reset();
    pthread_t failsafe;
    ASSERT_EQ(pthread_create(&failsafe, nullptr, AppExit, &parts()), 0);
    pthread_detach(failsafe);  // it never ends; the test process does
  }
  // Outlives the tick, which runs until the process ends.
  static runtime::DaemonParts &parts() {
    static auto *made = new runtime::DaemonParts;
    return *made;
  }
  // A pin command: it holds the failsafe off as any command does.
  static void command() { parts().outputs.set_pin(5, 1); }
};

TEST_F(Failsafe, QuietWhileCommandsComeThenFiresEveryTick) {
  parts().outputs.identify(DEVICE_CAR);
  // Commands every 300 ms hold it off.
  command();
  std::this_thread::sleep_for(50ms);
  std::int64_t held_from = monotonic_ns();
  for (int i = 0; i < 7; ++i) {
    std::this_thread::sleep_for(300ms);
    command();
  }
  std::int64_t last_command = monotonic_ns();
  EXPECT_TRUE(neutral_times(held_from).empty()) << "fired although commands kept coming";

  std::this_thread::sleep_for(1500ms);
  auto fired = neutral_times(last_command);
  ASSERT_GE(fired.size(), 5U) << "the neutral state is re-applied on every tick";
  double first_ms = static_cast<double>(fired[0] - last_command) / 1e6;
  EXPECT_GE(first_ms, 390.0) << "fires on the fifth tick, not before";
  EXPECT_LE(first_ms, 700.0);
  for (std::size_t i = 1; i < fired.size(); ++i) {
    double gap_ms = static_cast<double>(fired[i] - fired[i - 1]) / 1e6;
    EXPECT_GE(gap_ms, 90.0);
    EXPECT_LE(gap_ms, 250.0);
  }
  // 1.5 s at one firing per tick: about 10 to 11 firings.
  EXPECT_LE(fired.size(), 12U);
  EXPECT_EQ(parts().outputs.ticks_since_command(), 6) << "parked one past the engaging tick";
}

TEST_F(Failsafe, TouchesNothingForThePanTiltHeadOrAnUnknownDevice) {
  for (uint8_t type : {uint8_t{DEVICE_PAN_TILT}, uint8_t{DEVICE_NONE}}) {
    parts().outputs.identify(type);
    command();
    sim::clear_calls();
    std::this_thread::sleep_for(900ms);
    EXPECT_TRUE(sim::calls().empty()) << "type " << int(type);
    EXPECT_EQ(parts().outputs.ticks_since_command(), 6) << "the counter still advances and parks";
  }
}

}  // namespace
