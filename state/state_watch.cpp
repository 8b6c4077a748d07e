#include "state/state_watch.h"

#include <algorithm>

#include "board/output_shadow.h"
#include "clock/monotonic.h"
#include "state/device_state.h"

std::optional<std::string> StateWatch::tick(const DeviceRow &row, bool failsafe, bool resend) {
  // Read before the outputs: a write that lands meanwhile is seen next tick.
  const std::uint64_t changes = shadow_changes();
  const bool failsafe_flipped = seen_failsafe_ != failsafe;
  if (!resend && !failsafe_flipped && changes == seen_changes_) return std::nullopt;
  seen_changes_ = changes;
  if (failsafe_flipped) {
    // The first tick's value is where it starts, not a change.
    if (seen_failsafe_.has_value()) failsafe_changed_ns_ = monotonic_ns();
    seen_failsafe_ = failsafe;
  }
  const std::int64_t changed_ns = std::max(outputs_changed_ns(row), failsafe_changed_ns_);
  std::string state = device_state_json(row, failsafe, seconds_since_start(changed_ns));
  // Writes that changed nothing shown (the power monitor's bus pins, a value
  // written back) leave the same object: nothing to send.
  if (!resend && state == last_sent_) return std::nullopt;
  last_sent_ = state;
  return state;
}
