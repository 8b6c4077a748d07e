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

// Pinged at about half the interval while waiting for the identity file,
// through the real settle and once the failsafe ticks; a failsafe tick that
// hangs in a board call, as on a wedged board, stops them, so that the
// service manager's watchdog ends the daemon. The board is a stand-in
// library for the board's own, loaded as the real one is, which wedges on cue.
TEST(Readiness, WatchdogFedInEveryStateUntilTheFailsafeHangsOnTheBoard) {
  Sandbox sandbox;
  // The real start-up: a board library allows no shortened one, and the
  // settle of 20 s is the longest wait the main thread must ping through.
  sandbox.write_settings(
      kNoBroker, std::string("[gpio]\nlibrary = ") + SLOW_BOARD_LIBRARY + "\n[power]\nsource = none\n",
      testsupport::StartUp::real);
  const std::string wedge = sandbox.path("wedge");
  NotifyListener listener(sandbox.path("notify.sock"));
  Daemon daemon(sandbox, {"--gpio", "wiringpi"},
                {listener.env(), "WATCHDOG_USEC=" + std::to_string(kWatchdogNs / 1000),
                 "SLOW_BOARD_CALL_US=0", "SLOW_BOARD_WEDGE_FILE=" + wedge});
  NotifyMessage ready = expect_ready_before_identification(daemon, listener);
  if (HasFailure()) return;

  std::vector<std::int64_t> pings{ready.t_ns};
  std::int64_t identity_due = ready.t_ns + 3 * kWatchdogNs;
  collect_pings(
      listener, pings, [&] { return testsupport::monotonic_ns() >= identity_due; }, 20s);
  sandbox.write_identity("AB01CAR\n");
  collect_pings(
      listener, pings, [&] { return daemon.wait_stdout("Mqttbeat start", 0ms); }, 60s);
  if (HasFailure()) return;
  // From here on only the failsafe tick pings: the main thread waits on the others.
  const std::size_t before_ticks = pings.size();
  std::int64_t wedge_due = testsupport::monotonic_ns() + 3 * kWatchdogNs / 2;
  collect_pings(
      listener, pings, [&] { return testsupport::monotonic_ns() >= wedge_due; }, 10s);
  EXPECT_GE(pings.size() - before_ticks, 2U) << "the failsafe tick did not ping";
  sandbox.write_file("wedge", "");
  collect_pings(
      listener, pings, [&] { return daemon.wait_stderr("slow board: wedged in pwmWrite(", 0ms); }, 10s);
  if (HasFailure()) return;
  EXPECT_TRUE(daemon.wait_stdout("开始初始化了1:app2dev/AB01CAR", 0ms)) << daemon.out();
  EXPECT_LT(testsupport::monotonic_ns() - pings.back(), kWatchdogNs) << "the pings stopped before the wedge";
  ASSERT_GE(pings.size(), 25U) << "about one ping a second for the whole start-up";
  for (std::size_t i = 1; i < pings.size(); ++i) {
    std::int64_t gap = pings[i] - pings[i - 1];
    EXPECT_GE(gap, kWatchdogNs / 2 - 200 * kMs) << "ping " << i << " came early";
    EXPECT_LT(gap, kWatchdogNs) << "ping " << i << " came after the watchdog would have fired";
  }

  // Hung in the board call, the tick pings no more, while the daemon lives
  // on: ending it is the watchdog's work.
  std::this_thread::sleep_for(300ms);
  while (listener.next(0ms)) {
  }
  std::vector<std::int64_t> late;
  const auto watch_until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kWatchdogNs * 3 / 2 / kMs);
  collect_pings(
      listener, late, [&] { return std::chrono::steady_clock::now() >= watch_until; }, 10s);
  EXPECT_TRUE(late.empty()) << "a failsafe hung in a board call still pinged";
  EXPECT_EQ(daemon.wait_exit(0ms), std::nullopt) << "the daemon ended without the watchdog";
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
