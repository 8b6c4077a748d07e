// The daemon under a service manager: readiness as soon as the settings are
// read, so that starting the service never waits for the identity file or the
// settling, and watchdog pings in every state: from the main thread while it
// waits, then from the failsafe tick, stopping when the tick stops.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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

// READY=1 within seconds of the start, before the daemon has an ID.
NotifyMessage expect_ready_before_identification(Daemon &daemon, NotifyListener &listener) {
  std::optional<NotifyMessage> ready = listener.next(10s);
  if (!ready) {
    ADD_FAILURE() << "no READY=1\n" << daemon.out() << daemon.err();
    return {};
  }
  EXPECT_EQ(ready->text, "READY=1");
  EXPECT_FALSE(daemon.wait_stdout("读取到文件内容", 0ms)) << "ready only after identification";
  return *ready;
}

// Every WATCHDOG=1 (other messages skipped) until stop_when holds or the time is up.
template <typename Predicate>
void collect_pings(NotifyListener &listener, std::vector<std::int64_t> &pings, Predicate stop_when,
                   std::chrono::seconds limit) {
  auto give_up = std::chrono::steady_clock::now() + limit;
  while (!stop_when()) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "waited too long";
    std::optional<NotifyMessage> message = listener.next(100ms);
    if (message && message->text == "WATCHDOG=1") pings.push_back(message->t_ns);
  }
}

std::size_t failsafe_writes(const Sandbox &sandbox) {
  return testsupport::only(testsupport::read_trace(sandbox.trace_path()), "pwmWrite", 21).size();
}

// Pinged at about half the interval while waiting for the identity file,
// while settling and once the failsafe ticks; a held failsafe stops them.
TEST(Readiness, WatchdogFedInEveryStateUntilTheFailsafeIsHeld) {
  Sandbox sandbox;
  // A settle of 5 s, a quarter of the real one: long enough to need several
  // pings from the main thread, which must keep the watchdog fed through it.
  sandbox.write_settings(kNoBroker, "[sim]\nstartup_scale = 0.25\n");
  NotifyListener listener(sandbox.path("notify.sock"));
  Daemon daemon(sandbox, {},
                {listener.env(), "WATCHDOG_USEC=" + std::to_string(kWatchdogNs / 1000),
                 "TELEOPD_TEST_HOLD_FAILSAFE_S=3"});
  NotifyMessage ready = expect_ready_before_identification(daemon, listener);
  if (HasFailure()) return;

  std::vector<std::int64_t> pings{ready.t_ns};
  std::int64_t identity_due = ready.t_ns + 3 * kWatchdogNs;
  collect_pings(
      listener, pings, [&] { return testsupport::monotonic_ns() >= identity_due; }, 20s);
  sandbox.write_identity("AB01CAR\n");
  collect_pings(
      listener, pings, [&] { return daemon.wait_stderr("test hook: failsafe thread held", 0ms); }, 60s);
  if (HasFailure()) return;
  EXPECT_TRUE(daemon.wait_stdout("开始初始化了1:app2dev/AB01CAR", 0ms)) << daemon.out();
  EXPECT_LT(testsupport::monotonic_ns() - pings.back(), kWatchdogNs) << "the pings stopped before the hold";
  ASSERT_GE(pings.size(), 10U) << "about one ping a second for the whole start-up";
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
  std::vector<std::int64_t> late;
  const auto watch_until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kWatchdogNs * 3 / 2 / kMs);
  collect_pings(
      listener, late, [&] { return std::chrono::steady_clock::now() >= watch_until; }, 10s);
  EXPECT_TRUE(late.empty()) << "a held failsafe still pinged";
  EXPECT_EQ(failsafe_writes(sandbox), writes_when_held);
  stop(daemon);
}

// An abstract socket name, and no watchdog asked for: readiness and the
// status line only.
TEST(Readiness, AbstractSocketWithoutWatchdogHearsOnlyReadiness) {
  Sandbox sandbox;
  sandbox.write_settings(kNoBroker);
  NotifyListener listener(NotifyListener::abstract_name());
  Daemon daemon(sandbox, {}, {listener.env(), "WATCHDOG_USEC="});
  expect_ready_before_identification(daemon, listener);
  if (HasFailure()) return;
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<NotifyMessage> more = listener.next(100ms);
    if (more) {
      EXPECT_EQ(more->text.rfind("STATUS=", 0), 0U) << "unexpected: " << more->text;
    }
  }
  stop(daemon);
}

// A service thread that cannot be created ends the daemon, outputs safe,
// rather than leaving it running short of a thread. The creation is made to
// fail by a process limit on a user of its own: the daemon's threads count
// against it, so some limit lets the threads before the service threads
// start and stops one of the service threads.
TEST(Readiness, AServiceThreadThatCannotStartEndsTheDaemon) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon as a user of its own";
  for (const char *tool : {"/usr/bin/prlimit", "/usr/bin/setpriv"})
    if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed (package util-linux)";
  // A user id that no account and no other process has, so that only the
  // daemon's own threads count. Limits too low stop the daemon before its
  // service threads; the first limit that gets as far as those is enough.
  const std::string uid = "64999";
  int failed_in_start = 0;
  for (int limit = 2; limit <= 10; ++limit) {
    SCOPED_TRACE("threads allowed: " + std::to_string(limit));
    Sandbox sandbox;
    sandbox.write_identity("AB01CAR\n");
    sandbox.write_settings(kNoBroker);
    for (const auto &entry : std::filesystem::recursive_directory_iterator(sandbox.dir()))
      ASSERT_EQ(chown(entry.path().c_str(), 64999, 64999), 0) << entry.path();
    ASSERT_EQ(chown(sandbox.dir().c_str(), 64999, 64999), 0);
    testsupport::Program daemon({"/usr/bin/prlimit", "--nproc=" + std::to_string(limit), "--",
                                 "/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups",
                                 TELEOPD_BINARY, "--config", sandbox.settings_path(), "--gpio", "sim"},
                                testsupport::environment_with({}));
    if (!daemon.wait_stderr("Failed to create thread", 10s)) {
      daemon.signal(SIGKILL);
      continue;
    }
    ++failed_in_start;
    EXPECT_EQ(daemon.wait_exit(10s), std::optional<int>(71)) << daemon.err();
    EXPECT_TRUE(daemon.wait_stderr(
        "a service thread could not be started; outputs set to their safe state, stopping", 0ms))
        << daemon.err();
    std::vector<testsupport::TraceLine> throttle =
        testsupport::only(testsupport::read_trace(sandbox.trace_path()), "pwmWrite", 21);
    ASSERT_FALSE(throttle.empty());
    EXPECT_EQ(throttle.back().value, 75) << "the throttle left off neutral";
    break;
  }
  EXPECT_GT(failed_in_start, 0) << "no limit made a service thread fail to start";
}

}  // namespace
