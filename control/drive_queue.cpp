#include "control/drive_queue.h"

#include <utility>

namespace control {

DriveQueue::DriveQueue(std::function<void(const QueuedTriple &)> run)
    : run_(std::move(run)), worker_([this] { work(); }) {}

DriveQueue::~DriveQueue() {
  finish();
}

bool DriveQueue::push(const QueuedTriple &triple) {
  {
    std::lock_guard lock(lock_);
    if (finishing_ || count_ == kCapacity) return false;
    ring_[(first_ + count_) % kCapacity] = triple;
    ++count_;
  }
  changed_.notify_all();
  return true;
}

void DriveQueue::finish() {
  {
    std::lock_guard lock(lock_);
    finishing_ = true;
  }
  changed_.notify_all();
  std::lock_guard join(join_lock_);
  if (worker_.joinable()) worker_.join();
}

void DriveQueue::wait_until_drained() {
  std::unique_lock lock(lock_);
  changed_.wait(lock, [this] { return count_ == 0 && !running_one_; });
}

void DriveQueue::work() {
  std::unique_lock lock(lock_);
  for (;;) {
    changed_.wait(lock, [this] { return count_ > 0 || finishing_; });
    if (count_ == 0) return;
    const QueuedTriple triple = ring_[first_];
    first_ = (first_ + 1) % kCapacity;
    --count_;
    running_one_ = true;
    lock.unlock();
    run_(triple);
    lock.lock();
    running_one_ = false;
    changed_.notify_all();
  }
}

}  // namespace control
