// The pin calls that set up and make safe each device type's outputs, as the
// board sees them: name, pin, value.
#pragma once

#include <vector>

#include "tests/support/trace.h"

using PinCall = testsupport::PinWrite;
using PinCalls = std::vector<PinCall>;

inline const int kOutputTable[] = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27};

inline void append(PinCalls &to, const PinCalls &more) {
  to.insert(to.end(), more.begin(), more.end());
}

inline PinCalls all_low(const int (&pins)[12]) {
  PinCalls calls;
  for (int pin : pins) calls.emplace_back("digitalWrite", pin, 0);
  return calls;
}

inline PinCalls outputs_low(const int (&pins)[12]) {
  PinCalls calls;
  for (int pin : pins) {
    calls.emplace_back("pinMode", pin, 1);
    calls.emplace_back("digitalWrite", pin, 0);
  }
  return calls;
}

inline PinCalls pwm_channels(unsigned range) {
  int r = static_cast<int>(range);
  return {{"pinMode", 21, 2},     {"pinMode", 2, 2},       {"pwmSetClock", 21, 480},
          {"pwmSetRange", 21, r}, {"pwmSetClock", 2, 480}, {"pwmSetRange", 2, r}};
}

inline PinCalls setup_of(int device_type) {
  PinCalls calls;
  switch (device_type) {
    case 1:
      append(calls, pwm_channels(1000));
      append(calls, outputs_low(kOutputTable));
      break;
    case 2:
      append(calls, outputs_low(kOutputTable));
      append(calls, {{"pinMode", 2, 1}, {"pinMode", 21, 1}, {"digitalWrite", 2, 0}, {"digitalWrite", 21, 0}});
      break;
    case 3:
      append(calls, pwm_channels(1000));
      append(calls, outputs_low(kOutputTable));
      break;
    case 4:
      append(calls, outputs_low(kOutputTable));
      append(calls, pwm_channels(1024));
      append(calls, {{"pwmWrite", 21, 59}, {"pwmWrite", 2, 59}});
      break;
    default:
      break;
  }
  return calls;
}

inline PinCalls failsafe_of(int device_type) {
  PinCalls calls;
  switch (device_type) {
    case 1:
      append(calls, {{"pwmWrite", 21, 75}, {"pwmWrite", 2, 70}});
      append(calls, all_low(kOutputTable));
      break;
    case 2:
      append(calls, {{"pwmWrite", 21, 75}, {"pwmWrite", 2, 70}});
      append(calls, all_low(kOutputTable));
      append(calls, {{"digitalWrite", 2, 0}, {"digitalWrite", 21, 0}});
      break;
    case 3:
      append(calls, {{"pwmWrite", 21, 0},
                     {"pwmWrite", 2, 0},
                     {"digitalWrite", 5, 0},
                     {"digitalWrite", 7, 0},
                     {"digitalWrite", 24, 0},
                     {"digitalWrite", 26, 0}});
      append(calls, all_low(kOutputTable));
      break;
    default:
      break;
  }
  return calls;
}
