// The daemon under a service manager: readiness once its service threads run,
// and watchdog pings from the failsafe tick that stop when the tick stops.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/deploy/notify_listener.h"
#include "tests/support/daemon.h"
#include "tests/support/sandbox.h"
#include "tests/support/trace.h"

namespace {

using namespace std::chrono_literals;
using deploytest::NotifyListener;
using deploytest::NotifyMessage;
using testsupport::Daemon;
using testsupport::Sandbox;

constexpr int kNoBroker = 9;
constexpr std::int64_t kWatchdogNs = 2'000'000'000;
constexpr std::int64_t kMs = 1'000'000;

void stop(Daemon &daemon) {
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(10s), std::optional<int>(0)) << daemon.err();
}

// READY=1, checked to come only after identification and the lines before the threads.
NotifyMessage expect_ready_after_start_up(Daemon &daemon, NotifyListener &listener) {
  EXPECT_TRUE(daemon.wait_stdout("读取到文件内容", 10s)) << daemon.out();
  EXPECT_FALSE(listener.next(0ms)) << "ready before the settling wait";
  std::optional<NotifyMessage> ready = listener.next(60s);
  if (!ready) {
    ADD_FAILURE() << "no READY=1\n" << daemon.out() << daemon.err();
    return {};
  }
  EXPECT_EQ(ready->text, "READY=1");
  EXPECT_TRUE(daemon.wait_stdout("开始初始化了1:app2dev/AB01CAR", 2s)) << daemon.out();
  EXPECT_TRUE(daemon.wait_stdout("ip:", 2s)) << daemon.out();
  return *ready;
}

std::size_t failsafe_writes(const Sandbox &sandbox) {
  return testsupport::only(testsupport::read_trace(sandbox.trace_path()), "pwmWrite", 21).size();
}

TEST(Readiness, WatchdogAtHalfTheIntervalUntilTheFailsafeIsHeld) {
  Sandbox sandbox;
  sandbox.write_identity("AB01CAR\n");
  sandbox.write_settings(kNoBroker);
  NotifyListener listener(sandbox.path("notify.sock"));
  Daemon daemon(sandbox, {},
                {listener.env(), "WATCHDOG_USEC=" + std::to_string(kWatchdogNs / 1000),
                 "TELEOPD_TEST_HOLD_FAILSAFE_S=6"});
  NotifyMessage ready = expect_ready_after_start_up(daemon, listener);
  if (HasFailure()) return;

  std::vector<std::int64_t> pings{ready.t_ns};
  auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!daemon.wait_stderr("test hook: failsafe thread held", 0ms)) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the hold never came\n" << daemon.err();
    if (std::optional<NotifyMessage> message = listener.next(100ms)) {
      EXPECT_EQ(message->text, "WATCHDOG=1");
      pings.push_back(message->t_ns);
    }
  }
  EXPECT_LT(testsupport::monotonic_ns() - pings.back(), kWatchdogNs) << "the pings stopped before the hold";
  ASSERT_GE(pings.size(), 4U) << "about one ping a second for six seconds";
  for (std::size_t i = 1; i < pings.size(); ++i) {
    std::int64_t gap = pings[i] - pings[i - 1];
    EXPECT_GE(gap, kWatchdogNs / 2 - 200 * kMs) << "ping " << i << " came early";
    EXPECT_LT(gap, kWatchdogNs) << "ping " << i << " came after the watchdog would have fired";
  }

  // Held, the failsafe neither pings nor touches the outputs, and the rest of
  // the daemon runs on: it still takes SIGTERM.
  std::this_thread::sleep_for(300ms);
  while (listener.next(0ms)) {
  }
  std::size_t writes_when_held = failsafe_writes(sandbox);
  std::optional<NotifyMessage> late = listener.next(std::chrono::milliseconds(kWatchdogNs * 3 / 2 / kMs));
  EXPECT_FALSE(late) << "a held failsafe still pinged: " << late->text;
  EXPECT_EQ(failsafe_writes(sandbox), writes_when_held);
  stop(daemon);
}

// An abstract socket name, and no watchdog asked for: readiness only.
TEST(Readiness, AbstractSocketWithoutWatchdogHearsOnlyReadiness) {
  Sandbox sandbox;
  sandbox.write_identity("AB01CAR\n");
  sandbox.write_settings(kNoBroker);
  NotifyListener listener(NotifyListener::abstract_name());
  Daemon daemon(sandbox, {}, {listener.env(), "WATCHDOG_USEC="});
  expect_ready_after_start_up(daemon, listener);
  if (HasFailure()) return;
  std::optional<NotifyMessage> more = listener.next(3s);
  EXPECT_FALSE(more) << "unexpected: " << more->text;
  stop(daemon);
}

}  // namespace
