#include "runtime/slow_jobs.h"

#include <algorithm>
#include <system_error>

namespace runtime {

namespace {

std::size_t slot_of(SlowJob kind) {
  return static_cast<std::size_t>(kind);
}

}  // namespace

SlowJobs::~SlowJobs() {
  {
    std::lock_guard hold(lock_);
    ending_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

bool SlowJobs::post(SlowJob kind, Work work) {
  {
    std::lock_guard hold(lock_);
    if (ending_) return false;
    if (!worker_.joinable()) {
      try {
        worker_ = std::thread([this] { work_through(); });
      } catch (const std::system_error &) {
        return false;
      }
    }
    if (waiting_[slot_of(kind)] != nullptr) return true;
    waiting_[slot_of(kind)] = work;
    order_[queued_++] = kind;
  }
  changed_.notify_all();
  return true;
}

void SlowJobs::wait_until_idle() {
  std::unique_lock hold(lock_);
  changed_.wait(hold, [this] { return queued_ == 0 && !running_one_; });
}

void SlowJobs::work_through() {
  std::unique_lock hold(lock_);
  for (;;) {
    changed_.wait(hold, [this] { return queued_ > 0 || ending_; });
    if (ending_) return;
    const SlowJob kind = order_[0];
    std::shift_left(order_.begin(), order_.end(), 1);
    --queued_;
    Work work = waiting_[slot_of(kind)];
    waiting_[slot_of(kind)] = nullptr;
    running_one_ = true;
    hold.unlock();
    work();
    hold.lock();
    running_one_ = false;
    changed_.notify_all();
  }
}

}  // namespace runtime
