// Decides on each failsafe tick whether the device state has to be sent
// again: only when an output it shows settled on a new value, the failsafe
// changed, or the link asks for it afresh, and so at most once per tick
// however many commands arrive. An output that a tick moves and puts back
// (the switch board's failsafe on its PWM pins) is no change: an idle device
// publishes nothing new. Runs on the failsafe thread alone, while no output
// changes; never on the command path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device/device_table.h"
#include "state/device_state.h"

class StateWatch {
 public:
  // The state object to publish now, or nothing. resend: publish even when
  // nothing changed (a fresh connection). A publish that fails for want of a
  // link needs no resend: the next connection asks afresh.
  // warnings: what the state warns of while it lasts; a change of one is news.
  std::optional<std::string> tick(const DeviceRow &row, bool failsafe, bool resend,
                                  const StateWarnings &warnings = {});

 private:
  // True when an output settled on a new value since the last look.
  bool outputs_moved(const DeviceRow &row);

  std::uint64_t seen_changes_ = UINT64_MAX;
  std::optional<bool> seen_failsafe_;
  StateWarnings seen_warnings_;
  std::int64_t failsafe_changed_ns_ = 0;
  std::vector<ShownOutput> settled_;
  std::vector<ShownOutput> reading_;  // kept, so that a tick allocates nothing
  std::int64_t settled_changed_ns_ = 0;
  std::string last_sent_;
};
