// The simulated board's call record as tests compare it: which call, on
// which pin, with which value, in order; times are left out.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "board/sim/sim_board.h"

struct GpioCall {
  sim::Call call;
  int pin;
  int value;
  bool operator==(const GpioCall &) const = default;
};

inline void PrintTo(const GpioCall &c, std::ostream *os) {
  *os << sim::call_name(c.call) << "(" << c.pin << ", " << c.value << ")";
}

using GpioCalls = std::vector<GpioCall>;

inline GpioCalls recorded_calls() {
  GpioCalls out;
  for (const sim::CallRecord &r : sim::calls()) out.push_back({r.call, r.pin, r.value});
  return out;
}

inline GpioCall mode(int pin, int m) {
  return {sim::Call::pinMode, pin, m};
}
inline GpioCall level(int pin, int l) {
  return {sim::Call::digitalWrite, pin, l};
}
inline GpioCall duty(int pin, int d) {
  return {sim::Call::pwmWrite, pin, d};
}
inline GpioCall clock_div(int pin, int c) {
  return {sim::Call::pwmSetClock, pin, c};
}
inline GpioCall range(int pin, int r) {
  return {sim::Call::pwmSetRange, pin, r};
}

// A step table as the tests state it: values lo..hi give duty.
struct Band {
  int lo;
  int hi;
  int duty;
};

// What a table gives for every value 0..255; -1 where no band holds it.
inline std::vector<int> duties_by_value(const std::vector<Band> &bands) {
  std::vector<int> out(256, -1);
  for (const Band &b : bands) {
    for (int v = b.lo; v <= b.hi; ++v) out[v] = b.duty;
  }
  return out;
}

// Every test starts from a board at power-on.
class SimBoardTest : public testing::Test {
 protected:
  void SetUp() override { sim::reset(); }
  void TearDown() override { sim::reset(); }
};
