// The start-up waits, timed from the console: as the board has them, and
// shortened by the test-only sim.startup_scale, which must shorten each one in
// proportion and leave the report period alone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/broker.h"
#include "tests/support/clock.h"
#include "tests/support/daemon.h"
#include "tests/support/sandbox.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Daemon;
using testsupport::Sandbox;
using testsupport::StartUp;

constexpr std::int64_t kMs = 1'000'000;

std::size_t occurrences(const std::string &text, const std::string &what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

// A console line to time: the nth occurrence of text on standard output.
struct Mark {
  const char *text;
  std::size_t nth;
  std::int64_t seen_ns = 0;
};

// Watches the daemon's output until every mark has shown, noting when each
// did (within a few milliseconds); false if one has not within the limit.
bool watch(Daemon &daemon, std::vector<Mark> &marks, std::chrono::seconds limit) {
  const std::int64_t give_up = testsupport::monotonic_ns() + std::chrono::nanoseconds(limit).count();
  for (;;) {
    const std::string out = daemon.out();
    const std::int64_t now = testsupport::monotonic_ns();
    bool all = true;
    for (Mark &mark : marks) {
      if (mark.seen_ns == 0 && occurrences(out, mark.text) >= mark.nth) mark.seen_ns = now;
      all = all && mark.seen_ns != 0;
    }
    if (all) return true;
    if (now > give_up) return false;
    std::this_thread::sleep_for(5ms);
  }
}

double seconds_between(const Mark &from, const Mark &to) {
  return static_cast<double>(to.seen_ns - from.seen_ns) / (1000.0 * kMs);
}

// A wait must never be shorter than it should be; on a loaded machine it may
// show up to a second and a half longer, and the line it starts from may be
// seen some tens of milliseconds late (the daemon's console writer, the
// test's reader and its polling each wait for a core), which shortens it.
void expect_wait(const Mark &from, const Mark &to, double seconds) {
  SCOPED_TRACE(std::string(from.text) + " to " + to.text);
  EXPECT_GE(seconds_between(from, to), seconds - 0.1);
  EXPECT_LE(seconds_between(from, to), seconds + 1.5);
}

// The identification settle and the link's delay as the board has them; the
// first report would come 18 s after the threads, beyond what a test waits.
TEST(StartupWaits, TheBoardsOwnSettleAndConnectDelay) {
  testsupport::Broker broker;
  Sandbox sandbox;
  sandbox.write_identity("AB01REAL\n");
  sandbox.write_settings(broker.port(), "", StartUp::real);
  Daemon daemon(sandbox);
  std::vector<Mark> marks = {{"读取到文件内容", 1}, {"Mqttbeat start", 1}, {"Connected to broker", 1}};
  ASSERT_TRUE(watch(daemon, marks, 40s)) << daemon.out() << daemon.err();
  expect_wait(marks[0], marks[1], 20.0);
  expect_wait(marks[1], marks[2], 5.0);
}

// A tenth: a 2 s settle, half a second to the link and the camera page, the
// first report 1.8 s after the threads start; the next one still 3 s later.
TEST(StartupWaits, ShortenedInProportionWithTheReportPeriodKept) {
  testsupport::Broker broker;
  Sandbox sandbox;
  sandbox.write_identity("AB01TENTH\n");
  sandbox.write_settings(broker.port(), "[sim]\nstartup_scale = 0.1\n");
  Daemon daemon(sandbox);
  std::vector<Mark> marks = {{"读取到文件内容", 1},      {"Mqttbeat start", 1}, {"open cam", 1},
                             {"Connected to broker", 1}, {"{\"body\"", 1},      {"{\"body\"", 2}};
  ASSERT_TRUE(watch(daemon, marks, 20s)) << daemon.out() << daemon.err();
  expect_wait(marks[0], marks[1], 2.0);
  expect_wait(marks[1], marks[2], 0.5);
  expect_wait(marks[1], marks[3], 0.5);
  expect_wait(marks[1], marks[4], 1.8);
  expect_wait(marks[4], marks[5], 3.0);
}

}  // namespace
