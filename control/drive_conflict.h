// Two operators driving one device, each unaware of the other, show on the
// device as drive commands that contradict each other at the app's pace:
// forward, reverse, forward, a few hundred milliseconds apart. The daemon
// cannot tell senders apart, but it can tell that.
#pragma once

#include <cstdint>

namespace control {

class DriveConflict {
 public:
  // Reversals this close after the opposite command, this many within the
  // window, are two senders: a person rocking a stick does not reverse four
  // times a second at the app's pace.
  static constexpr std::int64_t kCloseNs = 400'000'000;
  static constexpr std::int64_t kWindowNs = 1'500'000'000;
  static constexpr int kReversals = 4;

  // A drive command that set something: its mode and value, at now_ns.
  // True when it made a conflict begin (to be said once).
  bool note(int mode, int value, std::int64_t now_ns);
  // While the reversals go on, and for one window after the last.
  bool active(std::int64_t now_ns) const;

 private:
  int last_direction_ = 0;  // +1 forward, -1 reverse, 0 none yet
  std::int64_t last_ns_ = 0;
  std::int64_t reversals_ns_[kReversals] = {};  // the latest reversals, oldest first
  int reversals_ = 0;
  bool active_ = false;
};

}  // namespace control
