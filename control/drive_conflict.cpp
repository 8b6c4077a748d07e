#include "control/drive_conflict.h"

#include <algorithm>

namespace control {

namespace {

// The protocol's first two drive modes: forward and reverse (a head's up and down).
constexpr int kModeForward = 1;
constexpr int kModeReverse = 2;

}  // namespace

bool DriveConflict::note(int mode, int value, std::int64_t now_ns) {
  // Only the drive's direction counts: steering, turns and stops contradict nothing.
  const int direction = value == 0 ? 0 : mode == kModeForward ? 1 : mode == kModeReverse ? -1 : 0;
  if (direction == 0) return false;
  const bool reversal = last_direction_ == -direction && now_ns - last_ns_ < kCloseNs;
  last_direction_ = direction;
  last_ns_ = now_ns;
  if (!reversal) return false;
  std::shift_left(reversals_ns_, reversals_ns_ + kReversals, 1);
  reversals_ns_[kReversals - 1] = now_ns;
  reversals_ = std::min(reversals_ + 1, kReversals);
  const bool was = active(now_ns);
  if (reversals_ == kReversals && now_ns - reversals_ns_[0] <= kWindowNs) active_ = true;
  return active(now_ns) && !was;
}

bool DriveConflict::active(std::int64_t now_ns) const {
  return active_ && now_ns - reversals_ns_[kReversals - 1] <= kWindowNs;
}

}  // namespace control
