// Decides on each failsafe tick whether the device state has to be sent
// again: only when an output it shows or the failsafe changed, or the link
// asks for it afresh, and so at most once per tick however many commands
// arrive. Runs on the failsafe thread alone; never on the command path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "device/device_table.h"

class StateWatch {
 public:
  // The state object to publish now, or nothing. resend: publish even when
  // nothing changed (a fresh connection, or the last publish failed).
  std::optional<std::string> tick(const DeviceRow &row, bool failsafe, bool resend);

 private:
  std::uint64_t seen_changes_ = UINT64_MAX;
  std::optional<bool> seen_failsafe_;
  std::int64_t failsafe_changed_ns_ = 0;
  std::string last_sent_;
};
