#include "recorder/recorder.h"

#include <pthread.h>

#include <algorithm>

#include "clock/monotonic.h"
#include "console/console.h"

namespace recorder {

namespace {

constexpr std::size_t kFetchSlice = 256;

std::chrono::steady_clock::time_point steady_at(std::int64_t monotonic) {
  // steady_clock is CLOCK_MONOTONIC on Linux.
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(monotonic));
}

}  // namespace

Recorder::~Recorder() {
  {
    std::lock_guard hold(lock_);
    quit_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
}

std::string Recorder::start(const RecorderSetup &setup, std::string &notice) {
  RingHeader header;
  header.capacity = setup.capacity;
  header.device_type = setup.device_type;
  header.device_id = setup.device_id;
  if (std::string why = ring_.open(setup.path, header, notice); !why.empty()) return why;
  device_type_ = setup.device_type;
  pending_.reserve(kPendingMost);
  writing_.reserve(kPendingMost);
  writer_ = std::thread([this] { run(); });
  pthread_setname_np(writer_.native_handle(), "recorder");
  running_.store(true, std::memory_order_release);
  return {};
}

bool Recorder::must_write_at_once(const Event &event) {
  switch (event.kind) {
    case Kind::failsafe:
      return event.detail != 0;
    case Kind::link:
    case Kind::stop:
    case Kind::start:
      return true;
    default:
      return false;
  }
}

void Recorder::record(const Event &event) {
  if (!running()) return;
  bool wake = false;
  {
    std::lock_guard hold(lock_);
    if (pending_.size() >= kPendingMost) {
      ++lost_;
      return;
    }
    wake = pending_.empty();
    pending_.push_back(event);
    ++appended_;
    // A burst (a backlog that the broker delivers at once, a flood) is
    // written before it fills the memory, rather than lost after a second.
    if (must_write_at_once(event) || pending_.size() == kPendingMost / 2) {
      urgent_ = true;
      wake = true;
    }
  }
  if (wake) wake_.notify_one();
}

void Recorder::flush_now(std::chrono::milliseconds timeout) {
  if (!running()) return;
  std::unique_lock hold(lock_);
  const std::uint64_t wanted = appended_;
  urgent_ = true;
  wake_.notify_one();
  written_.wait_for(hold, timeout, [&] { return written_up_to_ >= wanted; });
}

bool Recorder::fetch(Fetch request) {
  if (!running()) return false;
  {
    std::lock_guard hold(lock_);
    if (!fetches_.empty()) return false;
    fetches_.push_back(std::move(request));
  }
  wake_.notify_one();
  return true;
}

void Recorder::record_stop(StopReason reason, int signal_number) {
  Event stop = stamped(Kind::stop, static_cast<std::uint8_t>(reason));
  stop.x = signal_number;
  record(stop);
  constexpr std::chrono::milliseconds kStopShare{200};
  flush_now(kStopShare);
}

std::uint64_t Recorder::bytes_written() const {
  std::lock_guard hold(lock_);
  return bytes_written_;
}

std::uint64_t Recorder::flushes() const {
  std::lock_guard hold(lock_);
  return flushes_;
}

// Reports alone are left to the kernel's writeback (within half a minute),
// which gathers them into one page write: an idle board then costs the card
// a write a minute rather than one per report, and its thread a wake-up per
// report but no wait. A kill -9 loses none of them either way; everything
// else is on the storage before the next second.
bool Recorder::worth_a_sync(std::span<const Event> events) {
  return std::ranges::any_of(events, [](const Event &event) { return event.kind != Kind::report; });
}

void Recorder::write_pending(std::unique_lock<std::mutex> &hold) {
  if (lost_ > 0 && pending_.size() < kPendingMost) {
    Event lost = stamped(Kind::lost);
    lost.x = static_cast<std::int32_t>(std::min<std::uint64_t>(lost_, INT32_MAX));
    pending_.push_back(lost);
    lost_ = 0;
  }
  writing_.swap(pending_);
  urgent_ = false;
  const std::uint64_t taken = appended_;
  hold.unlock();
  const std::string why = ring_.append(writing_, worth_a_sync(writing_));
  writing_.clear();
  const std::int64_t now = monotonic_ns();
  hold.lock();
  // One line when writing starts failing and one when it works again, not one a second.
  if (!why.empty() && !failing_)
    console_err(Priority::error, "%s; the flight record misses what comes now\n", why.c_str());
  if (why.empty() && failing_) console_err(Priority::notice, "flight record written again\n");
  failing_ = !why.empty();
  ++flushes_;
  bytes_written_ = ring_.bytes_written();
  last_write_ns_ = now;
  written_up_to_ = taken;
  written_.notify_all();
}

void Recorder::serve(const Fetch &request) {
  const std::vector<Event> events = ring_.read_back();
  std::vector<Event> slice;
  slice.reserve(kFetchSlice);
  for (const Event &event : events) {
    if (event.wall_ns < request.since_wall_ns || event.wall_ns > request.until_wall_ns) continue;
    slice.push_back(event);
    if (slice.size() == kFetchSlice) {
      request.send(slice, false);
      slice.clear();
    }
  }
  request.send(slice, true);
}

void Recorder::run() {
  std::unique_lock hold(lock_);
  for (;;) {
    // Asleep without a deadline while nothing is recorded.
    wake_.wait(hold, [&] { return quit_ || !pending_.empty() || !fetches_.empty() || urgent_; });
    if (quit_) break;
    if (!pending_.empty() || urgent_) {
      // Right after a write, the next one waits out the second, gathering what comes meanwhile.
      const std::int64_t due = last_write_ns_ + kFlushEveryNs;
      if (!urgent_ && fetches_.empty() && monotonic_ns() < due)
        wake_.wait_until(hold, steady_at(due), [&] { return quit_ || urgent_ || !fetches_.empty(); });
      write_pending(hold);
    }
    while (!fetches_.empty()) {
      // Whatever came before the fetch goes to storage first, so that the fetch shows it.
      if (!pending_.empty()) write_pending(hold);
      Fetch request = std::move(fetches_.front());
      fetches_.pop_front();
      hold.unlock();
      serve(request);
      hold.lock();
    }
  }
  if (!pending_.empty()) write_pending(hold);
}

}  // namespace recorder
