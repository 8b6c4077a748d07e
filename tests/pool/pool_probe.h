// Test-side view of a pool: task functions that log what they ran and can be
// held back until the test lets them finish, and locked reads of the pool's
// counters. Waits are bounded so that a fault shows as a failure, not a hang.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "pthrpoll.h"

namespace pool_probe {

using namespace std::chrono_literals;
constexpr auto kPatience = 10s;

struct TaskRun {
  std::uint32_t value;  // the task's 4 argument bytes
  pthread_t thread;
  const void *argument;
};

class TaskLedger {
 public:
  // Logs its argument and returns.
  static void record(void *argument) {
    instance().start(argument);
    instance().finish();
  }
  // Logs its argument, then waits for a permit from the test.
  static void hold(void *argument) {
    instance().start(argument);
    instance().await_permit();
    instance().finish();
  }

  static TaskLedger &instance() {
    static TaskLedger ledger;
    return ledger;
  }

  void reset() {
    std::lock_guard lock(mutex_);
    runs_.clear();
    finished_ = 0;
    permits_ = 0;
    open_ = false;
  }
  void allow(int count) {
    std::lock_guard lock(mutex_);
    permits_ += count;
    changed_.notify_all();
  }
  void allow_all() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
    permits_ = 0;
  }
  bool wait_started(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return runs_.size() >= count; });
  }
  bool wait_finished(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return finished_ >= count; });
  }
  std::vector<TaskRun> runs() {
    std::lock_guard lock(mutex_);
    return runs_;
  }
  int finished() {
    std::lock_guard lock(mutex_);
    return finished_;
  }
  std::size_t distinct_threads() {
    std::lock_guard lock(mutex_);
    std::set<pthread_t> threads;
    for (const TaskRun &run : runs_) threads.insert(run.thread);
    return threads.size();
  }

 private:
  void start(const void *argument) {
    TaskRun run{0, pthread_self(), argument};
    std::memcpy(&run.value, argument, sizeof run.value);
    std::lock_guard lock(mutex_);
    runs_.push_back(run);
    changed_.notify_all();
  }
  void await_permit() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_ || permits_ > 0; });
    if (!open_) permits_--;
  }
  void finish() {
    std::lock_guard lock(mutex_);
    finished_++;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<TaskRun> runs_;
  int finished_ = 0;
  int permits_ = 0;
  bool open_ = false;
};

inline TaskLedger &ledger() {
  return TaskLedger::instance();
}

inline int add_value(ThreadPool *pool, TaskFunction function, std::uint32_t value) {
  unsigned char bytes[4];
  std::memcpy(bytes, &value, sizeof bytes);
  return thread_pool_add_task(pool, function, bytes);
}

struct PoolCounts {
  int created;   // thread_count
  int live;      // active_threads
  int retiring;  // retirements_pending
  int queued;    // task_queue.size
  int shutdown;
};

// Takes both locks in the pool's own order, so the snapshot is consistent.
inline PoolCounts counts(ThreadPool *pool) {
  pthread_mutex_lock(&pool->mutex);
  pthread_mutex_lock(&pool->task_queue.mutex);
  PoolCounts snapshot{pool->thread_count, pool->active_threads, pool->retirements_pending,
                      pool->task_queue.size.load(), pool->shutdown};
  pthread_mutex_unlock(&pool->task_queue.mutex);
  pthread_mutex_unlock(&pool->mutex);
  return snapshot;
}

// Polls for a state that the pool's own threads bring about in their time.
template <class Predicate>
bool eventually(Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace pool_probe
