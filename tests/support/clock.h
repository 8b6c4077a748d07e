// The one clock of the tests: CLOCK_MONOTONIC, the clock of the daemon's start
// stamp, of the trace file's t_ns and of the service manager's messages.
#pragma once

#include <cstdint>
#include <ctime>

namespace testsupport {

inline std::int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Whole seconds, as the daemon takes its start stamp.
inline time_t monotonic_seconds() {
  return static_cast<time_t>(monotonic_ns() / 1'000'000'000);
}

}  // namespace testsupport
