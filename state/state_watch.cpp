#include "state/state_watch.h"

#include <algorithm>

#include "board/output_shadow.h"
#include "clock/monotonic.h"

namespace {

bool same_outputs(const std::vector<ShownOutput> &a, const std::vector<ShownOutput> &b) {
  return std::ranges::equal(a, b, [](const ShownOutput &x, const ShownOutput &y) { return x.pin == y.pin; });
}

}  // namespace

bool StateWatch::outputs_moved(const DeviceRow &row) {
  read_shown_outputs(row, reading_);
  bool moved = false;
  if (!same_outputs(reading_, settled_)) {
    // The first look, or another device type: where it starts is the set-up.
    settled_changed_ns_ = outputs_changed_ns(row);
    moved = true;
  } else {
    for (std::size_t at = 0; at < reading_.size(); ++at) {
      if (reading_[at].value == settled_[at].value) continue;
      settled_changed_ns_ = std::max(settled_changed_ns_, shadow_changed_ns(reading_[at].pin));
      moved = true;
    }
  }
  std::swap(settled_, reading_);
  return moved;
}

std::optional<std::string> StateWatch::tick(const DeviceRow &row, bool failsafe, bool resend,
                                            const StateWarnings &warnings) {
  // A tick without a single write that changed a value has nothing to look at.
  const std::uint64_t changes = shadow_changes();
  // A warning's beginning and end are news like the failsafe's.
  const bool failsafe_flipped = seen_failsafe_ != failsafe || seen_warnings_ != warnings;
  seen_warnings_ = warnings;
  if (!resend && !failsafe_flipped && changes == seen_changes_) return std::nullopt;
  seen_changes_ = changes;
  if (failsafe_flipped) {
    // The first tick's value is where it starts, not a change.
    if (seen_failsafe_.has_value()) failsafe_changed_ns_ = monotonic_ns();
    seen_failsafe_ = failsafe;
  }
  const bool moved = outputs_moved(row);
  if (!resend && !failsafe_flipped && !moved) return std::nullopt;
  const std::int64_t changed_ns = std::max(settled_changed_ns_, failsafe_changed_ns_);
  std::string state = device_state_json(row, failsafe, seconds_since_start(changed_ns), warnings);
  // Writes that changed nothing shown (the power monitor's bus pins, a value
  // written back) leave the same object: nothing to send.
  if (!resend && state == last_sent_) return std::nullopt;
  last_sent_ = state;
  return state;
}
