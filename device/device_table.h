// One row per device type: everything that start-up, the failsafe,
// --neutral, the command path and the state report need to know about it.
// Nothing else decides by device type.
#pragma once

#include <cstdint>
#include <span>

#include "pthrpoll.h"

enum DeviceType : uint8_t {
  DEVICE_NONE = 0,
  DEVICE_CAR = 1,
  DEVICE_SWITCH_BOARD = 2,
  DEVICE_BOAT = 3,
  DEVICE_PAN_TILT = 4,
};
inline constexpr int kDeviceTypes = 5;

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
  DeviceType type;
  const char *code;  // third and fourth characters of the device ID; null for no device
  const char *name;  // as the state report names it
  // Outputs set up once at identification; null sets up nothing.
  void (*set_up)();
  // A drive command, run on the connection thread with the command triple.
  void (*drive)(unsigned char *triple);
  // A drive command queued on the boat's pool, which runs it later with its
  // own copy of the triple; a device with such a drive gets the pool at start-up.
  TaskFunction queued_drive;
  // The neutral or stopped outputs; null: the outputs hold where they are.
  void (*failsafe)();
  // What the state report shows: plain outputs by pin number, PWM duties by
  // role, motors, and the head's servo angles in degrees.
  std::span<const int32_t> plain_pins;
  std::span<const PwmRole> duties;
  std::span<const MotorWiring> motors;
  std::span<const PwmRole> angles;
};

// The row of a device type; any value that names no device gives the row of DEVICE_NONE.
const DeviceRow &device_row(uint8_t device_type);
// Every row, indexed by device type.
std::span<const DeviceRow, kDeviceTypes> device_rows();

// A drive command for the device: run at once or queued on pool. False when
// a queued drive could not be queued (the command is dropped).
bool device_drive(const DeviceRow &row, unsigned char *triple, ThreadPool *pool);
// A pin command: any device, any pin.
void device_set_pin(int pin, int level);
