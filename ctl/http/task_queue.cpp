#include "ctl/http/task_queue.h"

TaskQueue::TaskQueue(std::size_t workers) {
  for (std::size_t index = 0; index < workers; ++index) workers_.emplace_back([this] { work(); });
}

TaskQueue::~TaskQueue() {
  stop();
}

void TaskQueue::post_at(Clock::time_point at, Task task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    entries_.push({at, posted_++, std::move(task)});
  }
  changed_.notify_one();
}

void TaskQueue::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    entries_ = {};
  }
  changed_.notify_all();
  for (std::thread &worker : workers_)
    if (worker.joinable()) worker.join();
}

void TaskQueue::work() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (entries_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const Clock::time_point at = entries_.top().at;
    if (at > Clock::now()) {
      changed_.wait_until(lock, at);
      continue;
    }
    Task task = std::move(const_cast<Entry &>(entries_.top()).task);
    entries_.pop();
    lock.unlock();
    task();
    lock.lock();
  }
}
