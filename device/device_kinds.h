// What each device type is, as the daemon and teleopctl both know it: the
// code in the device ID, the name in the state report, the drive modes with
// the values that make each drive set an output, and the pins the drive owns.
// Nothing here touches the board, so teleopctl takes it without board code.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "device/duty_tables.h"
#include "device/wiring.h"

enum DeviceType : uint8_t {
  DEVICE_NONE = 0,
  DEVICE_CAR = 1,
  DEVICE_SWITCH_BOARD = 2,
  DEVICE_BOAT = 3,
  DEVICE_PAN_TILT = 4,
};
inline constexpr int kDeviceTypes = 5;

// The values of one drive mode that set something; any other value of the
// mode leaves every output as it was.
struct DriveMode {
  unsigned char mode;  // the command's "mode"
  int smallest;
  int largest;
};

struct DeviceKind {
  DeviceType type;
  const char *code;  // third and fourth characters of the device ID; null for no device
  const char *name;  // as the state report names it
  std::span<const DriveMode> modes;
  // Outputs that the device's own drive sets: a plain pin command must not
  // put a level on them behind the drive's back.
  std::span<const int> drive_pins;
};

namespace device_kinds_detail {

inline constexpr int kAnyValue = 255;  // the command's numbers count their low 8 bits

inline constexpr DriveMode kCarModes[] = {
    {1, 0, largest_value(kThrottleForward)},
    {2, 0, largest_value(kThrottleReverse)},
    {3, 0, largest_value(kSteeringLeft)},
    {4, 0, largest_value(kSteeringRight)},
};
// Left and right only arm the turn latch, whatever the value; forward and
// reverse past the duty table would turn the motors without a speed.
inline constexpr DriveMode kBoatModes[] = {
    {1, 0, largest_value(kShipDuty)},
    {2, 0, std::min(largest_value(kShipDuty), largest_value(kShipRightBackDuty))},
    {3, 0, kAnyValue},
    {4, 0, kAnyValue},
};
// The head steps once for any value but 0.
inline constexpr DriveMode kHeadModes[] = {
    {1, 1, kAnyValue}, {2, 1, kAnyValue}, {3, 1, kAnyValue}, {4, 1, kAnyValue}};

inline constexpr int kPwmDrivePins[] = {kFirstPwmPin, kSecondPwmPin};
inline constexpr int kBoatDrivePins[] = {kFirstPwmPin,      kSecondPwmPin,     kMotorAForwardPin,
                                         kMotorAReversePin, kMotorBForwardPin, kMotorBReversePin};

// Indexed by device type. The switch board has no drive and uses the PWM pins
// as two more plain outputs.
inline constexpr DeviceKind kKinds[kDeviceTypes] = {
    {.type = DEVICE_NONE, .code = nullptr, .name = "unknown", .modes = {}, .drive_pins = {}},
    {.type = DEVICE_CAR, .code = "01", .name = "car", .modes = kCarModes, .drive_pins = kPwmDrivePins},
    {.type = DEVICE_SWITCH_BOARD, .code = "02", .name = "switch", .modes = {}, .drive_pins = {}},
    {.type = DEVICE_BOAT, .code = "03", .name = "boat", .modes = kBoatModes, .drive_pins = kBoatDrivePins},
    {.type = DEVICE_PAN_TILT,
     .code = "04",
     .name = "pan-tilt",
     .modes = kHeadModes,
     .drive_pins = kPwmDrivePins},
};

}  // namespace device_kinds_detail

// Any value that names no device gives the kind of DEVICE_NONE.
constexpr const DeviceKind &device_kind(uint8_t device_type) {
  return device_kinds_detail::kKinds[device_type < kDeviceTypes ? device_type : uint8_t{DEVICE_NONE}];
}

constexpr std::span<const DeviceKind, kDeviceTypes> device_kinds() {
  return device_kinds_detail::kKinds;
}

// The mode's entry, or null for a mode the device's drive does not know.
constexpr const DriveMode *drive_mode(const DeviceKind &kind, int mode) {
  for (const DriveMode &known : kind.modes) {
    if (known.mode == mode) return &known;
  }
  return nullptr;
}

// False for a drive command that would leave every output (and the boat's
// turn latch) as it was.
constexpr bool drive_sets_something(const DeviceKind &kind, int mode, int value) {
  const DriveMode *known = drive_mode(kind, mode);
  return known != nullptr && value >= known->smallest && value <= known->largest;
}

constexpr bool pin_owned_by_drive(const DeviceKind &kind, int pin) {
  return std::ranges::find(kind.drive_pins, pin) != kind.drive_pins.end();
}
