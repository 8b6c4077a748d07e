// One row per device type: everything that start-up, the failsafe,
// --neutral, the command path and the state report need to know about it.
// Nothing else decides by device type.
#pragma once

#include <cstdint>
#include <span>

#include "device/device_kinds.h"

// A PWM pin with the role a device gives it.
struct PwmRole {
  const char *name;  // "throttle", "steering", "tilt", "pan"
  int pin;
};

// A DC motor: one duty pin and a pair of direction pins.
struct MotorWiring {
  const char *name;  // "motor_a", "motor_b"
  int duty_pin;
  int forward_pin;
  int reverse_pin;
};

struct DeviceRow {
  const DeviceKind &kind;  // code, name, what the drive accepts, the pins it owns
  // Outputs set up once at identification; null sets up nothing.
  void (*set_up)() = nullptr;
  // A drive command with the command triple, run at once by the controller.
  void (*drive)(unsigned char *triple) = nullptr;
  // A drive command that the controller's worker runs later, in order, with
  // its own copy of the triple.
  void (*queued_drive)(void *triple) = nullptr;
  // The neutral or stopped outputs; null: the outputs hold where they are.
  void (*failsafe)() = nullptr;
  // What the state report shows: plain outputs by pin number, PWM duties by
  // role, motors, and the head's servo angles in degrees.
  std::span<const int32_t> plain_pins = {};
  std::span<const PwmRole> duties = {};
  std::span<const MotorWiring> motors = {};
  std::span<const PwmRole> angles = {};
  // The angle in degrees of the servo on a pin named in angles.
  int (*angle_on_pin)(int pin) = nullptr;
  // The drive's turn latch, "straight", "left" or "right", which decides what
  // the next drive command runs although no output shows it; null: none.
  const char *(*turn_latch)() = nullptr;
};

// The row of a device type; any value that names no device gives the row of DEVICE_NONE.
const DeviceRow &device_row(uint8_t device_type);
// Every row, indexed by device type.
std::span<const DeviceRow, kDeviceTypes> device_rows();

// A pin command: any pin the caller let through.
void device_set_pin(int pin, int level);
