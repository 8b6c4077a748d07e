#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "pool_probe.h"
#include "pthrpoll.h"

namespace {

using namespace pool_probe;

// Whatever a test leaves held is let go, so that a failed expectation ends
// the test instead of leaving workers blocked.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override { ledger().reset(); }
  void TearDown() override {
    ledger().allow_all();
    thread_pool_destroy(pool);
  }

  void start(int min_threads, int max_threads) {
    pool = thread_pool_init(min_threads, max_threads);
    ASSERT_NE(pool, nullptr);
    ASSERT_TRUE(eventually([&] { return counts(pool).live == min_threads; }));
  }

  // Adds held tasks until every worker slot has been used; returns how many.
  int grow_to_max() {
    int added = 0;
    while (counts(pool).created < pool->max_threads && added < 200) {
      EXPECT_EQ(add_value(pool, TaskLedger::hold, added++), 0);
    }
    // Enough more that a worker started late still finds one of its own.
    for (int i = 0; i < pool->max_threads; i++) EXPECT_EQ(add_value(pool, TaskLedger::hold, added++), 0);
    EXPECT_TRUE(ledger().wait_started(pool->max_threads)) << "every worker holds a task";
    return added;
  }

  ThreadPool *pool = nullptr;
};

TEST(PoolInit, RejectsBadBoundsWithEinval) {
  const struct { int min_threads, max_threads; } cases[] = {{0, 1}, {1, 0}, {2, 1}, {-1, 3}, {0, 0}};
  for (const auto &c : cases) {
    errno = 0;
    EXPECT_EQ(thread_pool_init(c.min_threads, c.max_threads), nullptr)
        << c.min_threads << "," << c.max_threads;
    EXPECT_EQ(errno, EINVAL) << c.min_threads << "," << c.max_threads;
  }
  thread_pool_destroy(nullptr);
}

TEST_F(PoolTest, StartsWithMinWorkersForValidBounds) {
  const struct { int min_threads, max_threads; } cases[] = {{1, 1}, {2, 2}, {1, 3}, {3, 5}};
  for (const auto &c : cases) {
    start(c.min_threads, c.max_threads);
    EXPECT_EQ(counts(pool).created, c.min_threads);
    thread_pool_destroy(pool);
    pool = nullptr;
  }
}

TEST_F(PoolTest, SingleWorkerPoolRunsTasksInOrderOnOneThread) {
  start(1, 1);
  // The first task holds the worker so that the rest pile up behind it.
  ASSERT_EQ(add_value(pool, TaskLedger::hold, 0), 0);
  ASSERT_TRUE(ledger().wait_started(1));
  constexpr int kTasks = 50;
  for (int i = 1; i < kTasks; i++) ASSERT_EQ(add_value(pool, TaskLedger::record, i), 0);
  EXPECT_EQ(counts(pool).created, 1);

  ledger().allow(1);
  ASSERT_TRUE(ledger().wait_finished(kTasks));
  std::vector<TaskRun> runs = ledger().runs();
  for (int i = 0; i < kTasks; i++) EXPECT_EQ(runs[i].value, static_cast<std::uint32_t>(i));
  EXPECT_EQ(ledger().distinct_threads(), 1u);
  PoolCounts after = counts(pool);
  EXPECT_EQ(after.created, 1);
  EXPECT_EQ(after.live, 1) << "the reaper must leave the only worker alone";
  EXPECT_EQ(after.queued, 0);
}

TEST_F(PoolTest, GrowsOnTheThirdAddWhileTheWorkerIsBusy) {
  start(1, 3);
  ASSERT_EQ(add_value(pool, TaskLedger::hold, 0), 0);
  ASSERT_TRUE(ledger().wait_started(1));
  const int created_after_add[] = {1, 1, 2};
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(add_value(pool, TaskLedger::record, i + 1), 0);
    EXPECT_EQ(counts(pool).created, created_after_add[i]) << "after add " << i + 1;
  }
  ledger().allow_all();
  EXPECT_TRUE(ledger().wait_finished(4));
}

TEST_F(PoolTest, NeverCreatesMoreThanMaxWorkersEvenAfterRetirements) {
  start(1, 2);
  int added = grow_to_max();
  for (int i = 0; i < 20; i++) ASSERT_EQ(add_value(pool, TaskLedger::hold, added++), 0);
  EXPECT_EQ(counts(pool).created, 2);

  ledger().allow_all();
  ASSERT_TRUE(ledger().wait_finished(added));
  ASSERT_TRUE(eventually([&] { return counts(pool).live == 1; })) << "the reaper retires the surplus worker";

  // A long queue with the one remaining worker busy: the used-up slot is not refilled.
  ledger().close();
  for (int i = 0; i < 20; i++) ASSERT_EQ(add_value(pool, TaskLedger::hold, added++), 0);
  PoolCounts backlog = counts(pool);
  EXPECT_EQ(backlog.created, 2);
  EXPECT_EQ(backlog.live, 1);

  ledger().allow_all();
  ASSERT_TRUE(ledger().wait_finished(added));
  EXPECT_EQ(ledger().distinct_threads(), 2u);
}

// Every worker stays busy across several reaper passes while retire tasks
// wait behind their work: the reaper must not send more notices than there
// are surplus workers, or the pool would run out of workers with work queued.
TEST_F(PoolTest, ReaperRetiresDownToMinAndNeverBelow) {
  constexpr int kMin = 2, kMax = 4;
  start(kMin, kMax);
  int added = grow_to_max();
  ledger().allow(added - kMax);
  ASSERT_TRUE(ledger().wait_finished(added - kMax));
  ASSERT_TRUE(ledger().wait_started(added)) << "each worker holds one task";
  // A worker's signal that comes while the reaper is not yet waiting is lost
  // by design, and with every worker held no further one comes: the test
  // gives the reaper the next signal itself, as a finished task would.
  auto nudge_reaper = [&] { pthread_cond_signal(&pool->reaper_cond); };
  ASSERT_TRUE(eventually([&] {
    nudge_reaper();
    return counts(pool).queued == kMax - kMin;
  })) << "retire tasks queued";

  // Time for two more reaper passes, each looking again; nothing here depends
  // on how fast they come.
  for (int i = 0; i < 25; ++i) {
    nudge_reaper();
    std::this_thread::sleep_for(100ms);
  }
  PoolCounts busy = counts(pool);
  EXPECT_EQ(busy.queued, kMax - kMin);
  EXPECT_EQ(busy.retiring, kMax - kMin);
  EXPECT_EQ(busy.live, kMax);

  ledger().allow_all();
  ASSERT_TRUE(eventually([&] { return counts(pool).live == kMin && counts(pool).queued == 0; }));
  ASSERT_EQ(add_value(pool, TaskLedger::record, 999), 0);
  ASSERT_TRUE(ledger().wait_finished(added + 1)) << "a worker is still there to run new work";
  PoolCounts settled = counts(pool);
  EXPECT_EQ(settled.live, kMin);
  EXPECT_EQ(settled.created, kMax);
  EXPECT_EQ(settled.retiring, 0);
}

TEST_F(PoolTest, AddRejectsNullPoolAndNullFunction) {
  start(1, 1);
  unsigned char bytes[4] = {1, 2, 3, 4};
  EXPECT_EQ(thread_pool_add_task(nullptr, TaskLedger::record, bytes), -1);
  // Queued, a null function would read as a retire task and end the only worker.
  EXPECT_EQ(thread_pool_add_task(pool, nullptr, bytes), -1);
  ASSERT_EQ(add_value(pool, TaskLedger::record, 7), 0);
  ASSERT_TRUE(ledger().wait_finished(1));
  EXPECT_EQ(ledger().runs().size(), 1u);
  EXPECT_EQ(counts(pool).live, 1);
}

TEST_F(PoolTest, DestroyRunsWhatIsQueuedAndRefusesNewWork) {
  start(1, 1);
  ASSERT_EQ(add_value(pool, TaskLedger::hold, 0), 0);
  ASSERT_TRUE(ledger().wait_started(1));
  constexpr int kQueued = 10;
  for (int i = 1; i <= kQueued; i++) ASSERT_EQ(add_value(pool, TaskLedger::record, i), 0);

  std::thread destroyer(thread_pool_destroy, pool);
  ASSERT_TRUE(eventually([&] { return counts(pool).shutdown == 1; }));
  EXPECT_EQ(add_value(pool, TaskLedger::record, 99), -1);
  ledger().allow_all();
  destroyer.join();
  pool = nullptr;

  std::vector<TaskRun> runs = ledger().runs();
  ASSERT_EQ(runs.size(), static_cast<std::size_t>(kQueued + 1));
  for (int i = 0; i <= kQueued; i++) EXPECT_EQ(runs[i].value, static_cast<std::uint32_t>(i));
}

TEST_F(PoolTest, TaskGetsTheArgumentBytesAsTheyWereAtAdd) {
  start(1, 1);
  ASSERT_EQ(add_value(pool, TaskLedger::hold, 0), 0);
  ASSERT_TRUE(ledger().wait_started(1));
  unsigned char buffer[4] = {1, 2, 3, 4};
  const unsigned char later[4] = {5, 6, 7, 8};
  ASSERT_EQ(thread_pool_add_task(pool, TaskLedger::record, buffer), 0);
  std::memcpy(buffer, later, sizeof buffer);
  ASSERT_EQ(thread_pool_add_task(pool, TaskLedger::record, buffer), 0);
  std::memset(buffer, 0, sizeof buffer);

  ledger().allow_all();
  ASSERT_TRUE(ledger().wait_finished(3));
  std::vector<TaskRun> runs = ledger().runs();
  const unsigned char first[4] = {1, 2, 3, 4};
  EXPECT_EQ(std::memcmp(&runs[1].value, first, 4), 0);
  EXPECT_EQ(std::memcmp(&runs[2].value, later, 4), 0);
  EXPECT_NE(runs[1].argument, static_cast<const void *>(buffer));
}

}  // namespace
