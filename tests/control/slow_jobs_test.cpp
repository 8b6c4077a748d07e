// A camera reload whose window search hangs must not hold up the drive
// commands behind it: the search runs on the worker for slow jobs, and the
// connection thread goes on at once.
#include "runtime/slow_jobs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "board/sim/sim_board.h"
#include "tests/support/commands.h"
#include "tests/support/in_process_device.h"
#include "tests/support/sandbox.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
  return values[at];
}

TEST(SlowJobs, AHungWindowSearchDoesNotDelayTheDrivesBehindIt) {
  testsupport::Sandbox sandbox;
  sandbox.stand_in("xdotool", "[ \"$1\" = search ] && exec sleep 30\nexit 0");
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (sandbox.bin_dir() + ":" + saved_path).c_str(), 1);
  {
    testsupport::InProcessDevice device("AB01SLOW");
    device.become(DEVICE_CAR);
    device.deliver(testsupport::refresh_command());
    // Throttle duties of forward 150 and 200 are 60 and 55.
    std::vector<double> latencies_ms;
    for (int i = 0; i < 60; ++i) {
      const bool fast = i % 2 == 0;
      const auto sent = Clock::now();
      device.deliver(testsupport::drive_command(1, 0, fast ? 200 : 150));
      while (sim::pin(21).duty != (fast ? 55 : 60)) {
        ASSERT_LT(Clock::now() - sent, 5s) << "the drive never reached the throttle";
      }
      latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      std::this_thread::sleep_for(10ms);
    }
    const double p99 = percentile(latencies_ms, 0.99);
    std::printf("command to throttle during a hung window search: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
                percentile(latencies_ms, 0.5), p99, percentile(latencies_ms, 1.0));
    // Generous for a loaded machine and the sanitizers; the search's own limit is 2 s.
    EXPECT_LT(p99, 500.0);
    device.settle();
  }
  setenv("PATH", saved_path.c_str(), 1);
}

TEST(SlowJobs, ARequestForAKindThatWaitsAddsNothing) {
  static std::atomic<int> reloads{0};
  static std::atomic<bool> release{false};
  reloads = 0;
  release = false;
  runtime::SlowJobs jobs;
  auto slow_reload = [] {
    ++reloads;
    while (!release) std::this_thread::sleep_for(1ms);
  };
  ASSERT_TRUE(jobs.post(runtime::SlowJob::reload, slow_reload));
  while (reloads == 0) std::this_thread::sleep_for(1ms);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(jobs.post(runtime::SlowJob::reload, slow_reload));
  release = true;
  jobs.wait_until_idle();
  EXPECT_EQ(reloads, 2) << "the one running, then one for all that came meanwhile";
}

}  // namespace
