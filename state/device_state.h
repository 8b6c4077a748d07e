// The device state object published on dev2app/<ID>/state: the device type,
// the daemon's version, whether the failsafe holds the outputs, the outputs
// as the GPIO layer last wrote them, and when that last changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device/device_table.h"

// The object as compact JSON, its outputs laid out by the device's row:
//   {"device":"car","version":"0.1.0","failsafe":false,
//    "outputs":{"throttle":75,"steering":70,"pins":{"5":0,...}},"since":12.345}
// What the state warns of besides the outputs, each member shown only while true.
struct ShownClockStep {
  std::string sender;
  double step_ms = 0;  // ahead: positive
  bool operator==(const ShownClockStep &) const = default;
};
struct StateWarnings {
  bool conflict = false;                       // contradictory drives are arriving as from two senders
  bool clash = false;                          // another board uses this device ID
  std::optional<ShownClockStep> clock_step{};  // a sender's clock stepped lately
  bool operator==(const StateWarnings &) const = default;
};

// since_s is the time of the last change in seconds since the daemon started.
std::string device_state_json(const DeviceRow &row, bool failsafe, double since_s,
                              StateWarnings warnings = {});

// One output that the state shows: its pin and its value (a level, a duty,
// or for a head's servo its angle in degrees).
struct ShownOutput {
  int pin;
  int value;
};
// Every output the row shows, in a fixed order, into outputs (emptied first).
void read_shown_outputs(const DeviceRow &row, std::vector<ShownOutput> &outputs);

// CLOCK_MONOTONIC nanoseconds of the last change of any output the row shows
// (0 if none ever changed).
std::int64_t outputs_changed_ns(const DeviceRow &row);

// Seconds from the daemon's start to a CLOCK_MONOTONIC time, to the millisecond.
double seconds_since_start(std::int64_t monotonic_ns);
