/*
 * Reads the shadow values of a device's outputs into one event: two channels and a bit mask of the
 * plain pins.
 */
#include "recorder/output_snapshot.h"

#include "board/output_shadow.h"

namespace recorder {

namespace {

// The direction pins give the sign: a duty of 40 reads 40 with forward set, -40 with only reverse
// set and 0 with neither.
std::int32_t signed_duty(const MotorWiring &motor) {
  const int duty = shadow_value(motor.duty_pin);
  if (shadow_value(motor.forward_pin) != 0) return duty;
  if (shadow_value(motor.reverse_pin) != 0) return -duty;
  return 0;
}

std::uint32_t pin_levels(const DeviceRow &row) {
  std::uint32_t levels = 0;
  for (const int32_t pin : row.plain_pins) {
    // The range check keeps the shift within the 32-bit mask.
    if (pin >= 0 && pin < 32 && shadow_value(pin) != 0) levels |= std::uint32_t{1} << pin;
  }
  return levels;
}

}  // namespace

Event outputs_event(const DeviceRow &row) {
  Event event = stamped(Kind::outputs);
  std::int32_t channel[2] = {0, 0};
  for (std::size_t index = 0; index < 2; ++index) {
    // Where a row fills several lists, angles override motors and motors override duties.
    if (index < row.duties.size()) channel[index] = shadow_value(row.duties[index].pin);
    if (index < row.motors.size()) channel[index] = signed_duty(row.motors[index]);
    if (index < row.angles.size() && row.angle_on_pin != nullptr)
      channel[index] = row.angle_on_pin(row.angles[index].pin);
  }
  event.x = channel[0];
  event.y = channel[1];
  event.pins = pin_levels(row);
  return event;
}

}  // namespace recorder
