#include "ctl/record_answer.h"

#include <chrono>
#include <optional>

#include "ctl/failure.h"
#include "recorder/fetch.h"

namespace {

// A board answers at once; a silent one is offline, or the broker does not let it hear the request.
constexpr std::chrono::seconds kSliceWait{5};

}  // namespace

void RecordAnswer::take(const std::string &payload) {
  std::string why;
  std::optional<recorder::Slice> slice = recorder::parse_slice(payload, why);
  std::lock_guard hold(lock_);
  if (!slice) {
    fault_ = why;
  } else if (slice->index != next_index_) {
    fault_ = "the answer with a slice missing";
  } else {
    ++next_index_;
    device_type_ = slice->device_type;
    recorder_off_ = slice->recorder_off;
    events_.insert(events_.end(), slice->events.begin(), slice->events.end());
    done_ = slice->last;
  }
  changed_.notify_all();
}

void RecordAnswer::wait(const std::string &device) {
  std::unique_lock hold(lock_);
  for (;;) {
    const std::uint32_t seen = next_index_;
    changed_.wait_for(hold, kSliceWait, [&] { return done_ || !fault_.empty() || next_index_ != seen; });
    if (!fault_.empty()) throw Failure(Exit::not_done, device + " sent " + fault_);
    if (done_) return;
    if (next_index_ == seen)
      throw Failure(Exit::unavailable,
                    seen == 0 ? device +
                                    " did not answer within 5 s: it is offline, runs a version without "
                                    "a flight recorder, or the broker does not let it hear the request"
                              : device + " stopped answering in the middle of its record");
  }
}

std::vector<recorder::Event> RecordAnswer::take_events() {
  std::lock_guard hold(lock_);
  return std::move(events_);
}

std::uint8_t RecordAnswer::device_type() const {
  std::lock_guard hold(lock_);
  return device_type_;
}

bool RecordAnswer::recorder_off() const {
  std::lock_guard hold(lock_);
  return recorder_off_;
}
