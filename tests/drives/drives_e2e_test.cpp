// The daemon on the simulated board with a broker of its own: a car, a boat
// and a pan-tilt head answer short command scripts, judged from the trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/broker.h"
#include "tests/support/commands.h"
#include "tests/support/daemon.h"
#include "tests/support/mqtt_peer.h"
#include "tests/support/sandbox.h"
#include "tests/support/trace.h"

namespace {

using namespace std::chrono_literals;
using testsupport::TraceLine;

using Write = testsupport::PinWrite;

using Writes = std::vector<Write>;

Write duty(int pin, int d) {
  return {"pwmWrite", pin, d};
}
Write level(int pin, int l) {
  return {"digitalWrite", pin, l};
}

struct Command {
  int mode;
  int val;
};

// The drive outputs' calls since a moment: the power monitor's bus (pins 0
// and 1) and the delays (pin -1) run on their own thread and are left out.
Writes drive_writes_since(const std::string &trace, std::int64_t t_ns) {
  Writes out;
  for (const TraceLine &line : testsupport::calls_since(testsupport::read_trace(trace), t_ns)) {
    if (line.pin == 0 || line.pin == 1 || line.pin == -1) continue;
    out.push_back({line.call, line.pin, line.value});
  }
  return out;
}

// A failsafe action is a fixed run of calls that no command makes (it ends
// with the table pins that only the failsafe drives low); should a stalled
// delivery let one in between two commands, it is taken out whole.
Writes without_runs_of(Writes writes, const Writes &run) {
  if (run.empty()) return writes;
  for (auto it = std::search(writes.begin(), writes.end(), run.begin(), run.end()); it != writes.end();
       it = std::search(writes.begin(), writes.end(), run.begin(), run.end())) {
    writes.erase(it, it + static_cast<std::ptrdiff_t>(run.size()));
  }
  return writes;
}

Writes table_pins_low() {
  Writes out;
  for (int pin : {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27}) out.push_back(level(pin, 0));
  return out;
}

Writes joined(const std::vector<Writes> &parts) {
  Writes out;
  for (const Writes &part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

class DeviceScript : public testing::Test {
 protected:
  // Brings up a daemon with this ID and returns once it takes commands.
  void start(const std::string &id) {
    id_ = id;
    sandbox_.write_identity(id + "\n");
    sandbox_.write_settings(broker_.port());
    daemon_ = std::make_unique<testsupport::Daemon>(sandbox_);
    ASSERT_TRUE(testsupport::wait_ready(*daemon_)) << daemon_->out() << daemon_->err();
    peer_ = std::make_unique<testsupport::MqttPeer>(broker_.port());
  }

  void send(const Command &c) {
    peer_->publish(testsupport::command_topic(id_), testsupport::drive_command(c.mode, 0, c.val));
  }

  // A pin command the scripts never judge: it resets the failsafe count, so
  // the script that follows starts while the failsafe is quiet.
  void quiet_failsafe() {
    peer_->publish(testsupport::command_topic(id_), testsupport::pin_command(3, 0));
    std::this_thread::sleep_for(150ms);
  }

  // Polls the trace (bounded) until the last expected write has arrived.
  Writes writes_until(std::int64_t since, const Write &last, const Writes &failsafe_run) {
    Writes writes;
    for (int attempt = 0; attempt < 500; ++attempt) {
      writes = without_runs_of(drive_writes_since(sandbox_.trace_path(), since), failsafe_run);
      if (!writes.empty() && writes.back() == last) break;
      std::this_thread::sleep_for(20ms);
    }
    return writes;
  }

  testsupport::Broker broker_;
  testsupport::Sandbox sandbox_;
  std::unique_ptr<testsupport::Daemon> daemon_;
  std::unique_ptr<testsupport::MqttPeer> peer_;
  std::string id_;
};

// Commands 100 ms apart keep the failsafe quiet; each writes at most one duty.
TEST_F(DeviceScript, CarAnswersThrottleAndSteeringAsItsTablesSay) {
  start("AB01CAR");
  const Writes failsafe = joined({{duty(21, 75), duty(2, 70)}, table_pins_low()});
  quiet_failsafe();
  const std::int64_t since = testsupport::monotonic_ns();
  const Command script[] = {{1, 150}, {3, 94},  {2, 105}, {4, 45}, {1, 201},
                            {0, 100}, {3, 101}, {1, 0},   {3, 45}};
  for (const Command &c : script) {
    send(c);
    std::this_thread::sleep_for(100ms);
  }
  // The last write is one the failsafe never makes, so it marks the script's end.
  const Writes want = {duty(21, 60), duty(2, 105), duty(21, 80), duty(2, 60), duty(21, 75), duty(2, 80)};
  EXPECT_EQ(writes_until(since, want.back(), failsafe), want);
}

// Sent back to back, the commands queue on the boat's pool and must come out
// in arrival order: with the turn latch in play, any other order writes
// other pins.
TEST_F(DeviceScript, BoatRunsCommandsInArrivalOrderAsItsTablesSay) {
  start("AB03BOAT");
  const Writes failsafe = joined(
      {{duty(21, 0), duty(2, 0), level(5, 0), level(7, 0), level(24, 0), level(26, 0)}, table_pins_low()});
  quiet_failsafe();
  const std::int64_t since = testsupport::monotonic_ns();
  const Command script[] = {{1, 150}, {3, 60}, {1, 100}, {2, 50}, {4, 80},
                            {2, 50},  {1, 0},  {2, 230}, {1, 181}};
  for (const Command &c : script) send(c);
  // Each drive puts its lows out before its highs.
  const Writes both_forward = {level(7, 0), level(26, 0), level(5, 1), level(24, 1)};
  const Writes want = joined({
      // forward 150
      both_forward,
      {duty(21, 800), duty(2, 800)},
      // left, then forward 100: motor B alone
      {level(26, 0), level(5, 0), level(7, 0), level(24, 1)},
      {duty(21, 550), duty(2, 550)},
      // reverse 50: motor B alone, stopped
      {level(5, 0), level(7, 0), level(24, 0), level(26, 1)},
      {duty(21, 0), duty(2, 0)},
      // right, then reverse 50: motor A alone, already running
      {level(5, 0), level(24, 0), level(26, 0), level(7, 1)},
      {duty(21, 200), duty(2, 200)},
      // forward 0 straightens out
      both_forward,
      {duty(21, 0), duty(2, 0)},
      // reverse 230 is past the duty table: it sets nothing at all
      // forward 181
      both_forward,
      {duty(21, 1000), duty(2, 1000)},
  });
  EXPECT_EQ(writes_until(since, want.back(), failsafe), want);
}

// The head has no failsafe: each accepted command is one 3-degree step.
TEST_F(DeviceScript, PanTiltHeadStepsAsItsTableSays) {
  start("AB04HEAD");
  const std::int64_t since = testsupport::monotonic_ns();
  const Command script[] = {{1, 1}, {1, 0}, {4, 200}, {5, 9}, {2, 1}, {2, 1}, {3, 1}};
  for (const Command &c : script) send(c);
  // tilt 93, pan 87, tilt 90, tilt 87, pan 90
  const Writes want = {duty(21, 60), duty(2, 58), duty(21, 59), duty(21, 58), duty(2, 59)};
  EXPECT_EQ(writes_until(since, want.back(), {}), want);
}

}  // namespace
