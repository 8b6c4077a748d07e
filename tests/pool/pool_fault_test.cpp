// The pool's thread creation is routed here (linked with --wrap), so a test can
// make chosen pthread_create calls fail and count what was started and joined.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <climits>

#include "pool_probe.h"
#include "pthrpoll.h"

extern "C" int __real_pthread_create(pthread_t *thread, const pthread_attr_t *attributes,
                                     void *(*body)(void *), void *argument);
extern "C" int __real_pthread_join(pthread_t thread, void **result);

namespace {

std::atomic<int> create_calls{0};
std::atomic<int> first_failing_call{INT_MAX};
std::atomic<int> last_failing_call{INT_MAX};
std::atomic<int> threads_started{0};
std::atomic<int> threads_joined{0};

void reset_threads() {
  create_calls = 0;
  first_failing_call = INT_MAX;
  last_failing_call = INT_MAX;
  threads_started = 0;
  threads_joined = 0;
}

void fail_create_calls(int first, int last) {
  first_failing_call = first;
  last_failing_call = last;
}

}  // namespace

extern "C" int __wrap_pthread_create(pthread_t *thread, const pthread_attr_t *attributes,
                                     void *(*body)(void *), void *argument) {
  int call = ++create_calls;
  if (call >= first_failing_call && call <= last_failing_call) return EAGAIN;
  int result = __real_pthread_create(thread, attributes, body, argument);
  if (result == 0) threads_started++;
  return result;
}

extern "C" int __wrap_pthread_join(pthread_t thread, void **result) {
  int status = __real_pthread_join(thread, result);
  if (status == 0) threads_joined++;
  return status;
}

namespace {

using namespace pool_probe;

class PoolFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_threads();
    ledger().reset();
  }
  void TearDown() override {
    fail_create_calls(INT_MAX, INT_MAX);
    ledger().allow_all();
    thread_pool_destroy(pool);
  }
  ThreadPool *pool = nullptr;
};

TEST_F(PoolFaultTest, FailedCreationJoinsEveryThreadItStarted) {
  // A (2, 2) pool makes calls 1 and 2 for its workers and call 3 for the reaper.
  for (int failing : {1, 2, 3}) {
    reset_threads();
    fail_create_calls(failing, failing);
    EXPECT_EQ(thread_pool_init(2, 2), nullptr) << "call " << failing << " fails";
    EXPECT_EQ(threads_started, failing - 1);
    EXPECT_EQ(threads_joined, failing - 1) << "call " << failing << " fails";
  }
}

TEST_F(PoolFaultTest, FailedGrowthStillQueuesTheTask) {
  pool = thread_pool_init(1, 2);
  ASSERT_NE(pool, nullptr);
  ASSERT_EQ(add_value(pool, TaskLedger::hold, 0), 0);
  ASSERT_TRUE(ledger().wait_started(1));
  fail_create_calls(create_calls + 1, INT_MAX);
  for (int i = 1; i <= 3; i++) EXPECT_EQ(add_value(pool, TaskLedger::record, i), 0);
  EXPECT_EQ(counts(pool).created, 1);

  ledger().allow_all();
  ASSERT_TRUE(ledger().wait_finished(4));
  thread_pool_destroy(pool);
  pool = nullptr;
  EXPECT_EQ(threads_joined, threads_started.load());
}

}  // namespace
