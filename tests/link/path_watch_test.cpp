// The board's probes through the broker: sent only while a drive is live,
// and what comes back is what judges the commands behind it.
#include "link/path_watch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

constexpr std::int64_t kMs = 1'000'000;
const std::string kTopic = "dev2app/car1/echo";

path_watch::PathWatch measured() {
  path_watch::PathWatch watch;
  watch.start(kTopic);
  watch.use(true);
  return watch;
}

TEST(PathWatch, ProbesOnlyWhileADriveIsLiveAndAtMostTwicePer100Ms) {
  path_watch::PathWatch watch = measured();
  const std::int64_t t0 = 50'000 * kMs;
  EXPECT_EQ(watch.probe_due(t0), std::nullopt) << "idle: nothing sent";
  EXPECT_EQ(watch.next_due_ms(t0), -1) << "idle: nothing wakes";
  watch.command_arrived(t0);
  int sent = 0;
  for (std::int64_t t = t0; t < t0 + 2000 * kMs; t += kMs) {
    if (t % (20 * kMs) == 0 && t < t0 + 1000 * kMs) watch.command_arrived(t);
    if (const std::optional<std::string> probe = watch.probe_due(t)) {
      ++sent;
      watch.heard(kTopic, *probe, t);
    }
  }
  // The last command at 980 ms, live until 1480 ms: one per 50 ms from 0 to 1450.
  EXPECT_EQ(sent, 30);
  EXPECT_EQ(watch.next_due_ms(t0 + 2000 * kMs), -1);

  // A stalled path: once a second of probes is out, no more, and the loop
  // is not woken for them.
  path_watch::PathWatch stalled = measured();
  int out = 0;
  for (std::int64_t t = t0; t < t0 + 2000 * kMs; t += 10 * kMs) {
    stalled.command_arrived(t);
    if (stalled.probe_due(t)) ++out;
  }
  EXPECT_EQ(out, 20);
  EXPECT_EQ(stalled.next_due_ms(t0 + 2000 * kMs), -1);

  path_watch::PathWatch unsubscribed;
  unsubscribed.start(kTopic);
  unsubscribed.command_arrived(t0);
  EXPECT_EQ(unsubscribed.probe_due(t0), std::nullopt) << "without the echo subscription nothing comes back";
}

TEST(PathWatch, AProbeBackClearsThePathUpToItsSendTime) {
  path_watch::PathWatch watch = measured();
  const std::int64_t t0 = 50'000 * kMs;
  watch.command_arrived(t0);
  const std::optional<std::string> first = watch.probe_due(t0);
  const std::optional<std::string> second = watch.probe_due(t0 + 60 * kMs);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(watch.clear_since(), std::nullopt);
  EXPECT_TRUE(watch.probe_out());

  EXPECT_TRUE(watch.heard(kTopic, "path 999", t0 + 61 * kMs)) << "not one of ours: passed over";
  EXPECT_FALSE(watch.heard(kTopic, "7", t0 + 61 * kMs)) << "the keep-alive echo's";
  EXPECT_FALSE(watch.heard("app2dev/car1", *first, t0 + 61 * kMs));
  EXPECT_EQ(watch.clear_since(), std::nullopt);

  // The second back first: the first can no longer come back ahead of it.
  EXPECT_TRUE(watch.heard(kTopic, *second, t0 + 3060 * kMs));
  EXPECT_EQ(watch.clear_since(), t0 + 60 * kMs);
  EXPECT_FALSE(watch.probe_out());
  EXPECT_EQ(watch.last_round_trip_ns(), 3000 * kMs);

  watch.start(kTopic);
  EXPECT_EQ(watch.clear_since(), std::nullopt) << "a new connection knows nothing of its path";
}

}  // namespace
