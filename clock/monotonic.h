// The daemon's one clock: CLOCK_MONOTONIC, which steps of the wall clock
// (a board without a battery sets it from the network late) never move.
// The trace file's stamps are on it too, so other processes can match them.
#pragma once

#include <time.h>

#include <cstdint>

inline timespec monotonic_now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

inline std::int64_t monotonic_ns() {
  const timespec now = monotonic_now();
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Whole seconds, as the start stamp keeps them.
inline time_t monotonic_seconds() {
  return monotonic_now().tv_sec;
}
