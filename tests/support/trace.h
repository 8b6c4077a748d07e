// Reading the simulated board's trace file: one JSON line per GPIO call.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/clock.h"

namespace testsupport {

struct TraceLine {
  std::int64_t t_ns;  // CLOCK_MONOTONIC, comparable with monotonic_ns()
  std::string call;   // "pwmWrite", "digitalWrite", ...
  int pin;
  int value;
};

// One GPIO call without its time: what a test expects a trace to hold.
struct PinWrite {
  std::string call;
  int pin;
  int value;
  bool operator==(const PinWrite &) const = default;
};

// How gtest shows a PinWrite in a failure: pwmWrite(21, 75).
inline void PrintTo(const PinWrite &write, std::ostream *os) {
  *os << write.call << "(" << write.pin << ", " << write.value << ")";
}

// Every complete line of the file, in file order; a last line still being
// written (no line feed yet) is left out. A missing file gives no lines.
std::vector<TraceLine> read_trace(const std::string &path);
// The lines stamped at or after t_ns.
std::vector<TraceLine> calls_since(const std::vector<TraceLine> &all, std::int64_t t_ns);
// Only the lines of one call, optionally of one pin (pin -2: any pin).
std::vector<TraceLine> only(const std::vector<TraceLine> &all, const std::string &call, int pin = -2);

}  // namespace testsupport
