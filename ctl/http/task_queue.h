// A few worker threads that run work now or at a given time, so that the
// console's HTTP threads never wait on the broker, a lock or a pause.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

class TaskQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void()>;

  explicit TaskQueue(std::size_t workers);
  ~TaskQueue();
  TaskQueue(const TaskQueue &) = delete;
  TaskQueue &operator=(const TaskQueue &) = delete;

  void post(Task task) { post_at(Clock::now(), std::move(task)); }
  void post_at(Clock::time_point at, Task task);
  // Waits for the task that runs, drops the rest; nothing runs afterwards.
  void stop();

 private:
  struct Entry {
    Clock::time_point at;
    std::size_t order;  // first posted, first run among equal times
    Task task;
    bool operator>(const Entry &other) const { return at != other.at ? at > other.at : order > other.order; }
  };

  void work();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> entries_;
  std::size_t posted_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};
