#include "device/device_table.h"

#include <algorithm>
#include <array>

#include "board/gpio.h"
#include "device/wiring.h"
#include "gpio_pwm.h"
#include "gpio_pwm_2.h"
#include "triple/command_triple.h"

// The boat's task reads its copy of the triple through ShipSpeedParams.
static_assert(sizeof(CommandTriple) == sizeof(ShipSpeedParams));

namespace {

// The switch board uses the PWM pins as two more plain outputs.
constexpr std::array<int, 2> kSwitchPwmPins = {kSecondPwmPin, kFirstPwmPin};

void switch_board_set_up() {
  pin_init();
  for (const int pin : kSwitchPwmPins) pinMode(pin, GPIO_OUTPUT);
  for (const int pin : kSwitchPwmPins) digitalWrite(pin, GPIO_LOW);
}

void switch_board_failsafe() {
  midde_pwm();
  pin_all_default();
  for (const int pin : kSwitchPwmPins) digitalWrite(pin, GPIO_LOW);
}

void car_set_up() {
  pwm_speed();
  pin_init();
}

void car_failsafe() {
  midde_pwm();
  pin_all_default();
}

void boat_set_up() {
  pwm_speed();
  pin_ship_init();
}

void boat_failsafe() {
  ship_stop_pwm();
  pin_all_ship_default();
}

// A boat's turn: a later forward or reverse runs the outer motor only until a
// zero value straightens it, the failsafe's stop included.
const char *boat_turn() {
  return count_mode == 3 ? "left" : count_mode == 4 ? "right" : "straight";
}

void pan_tilt_set_up() {
  pin_init();
  pwm_PTZ_hz();
  PTZ_pwm_init();
}

constexpr auto kSwitchBoardPins = [] {
  std::array<int32_t, kPlainOutputPins.size() + kSwitchPwmPins.size()> pins{};
  std::copy(kPlainOutputPins.begin(), kPlainOutputPins.end(), pins.begin());
  std::copy(kSwitchPwmPins.begin(), kSwitchPwmPins.end(), pins.begin() + kPlainOutputPins.size());
  return pins;
}();

constexpr PwmRole kCarDuties[] = {{"throttle", kFirstPwmPin}, {"steering", kSecondPwmPin}};
constexpr MotorWiring kBoatMotors[] = {
    {"motor_a", kFirstPwmPin, kMotorAForwardPin, kMotorAReversePin},
    {"motor_b", kSecondPwmPin, kMotorBForwardPin, kMotorBReversePin},
};
constexpr PwmRole kHeadAngles[] = {{"pan", kSecondPwmPin}, {"tilt", kFirstPwmPin}};

// Indexed by device type.
const DeviceRow kRows[kDeviceTypes] = {
    {.kind = device_kind(DEVICE_NONE)},
    {.kind = device_kind(DEVICE_CAR),
     .set_up = car_set_up,
     .drive = speed_change,
     .failsafe = car_failsafe,
     .plain_pins = kPlainOutputPins,
     .duties = kCarDuties},
    {.kind = device_kind(DEVICE_SWITCH_BOARD),
     .set_up = switch_board_set_up,
     .failsafe = switch_board_failsafe,
     .plain_pins = kSwitchBoardPins},
    {.kind = device_kind(DEVICE_BOAT),
     .set_up = boat_set_up,
     .queued_drive = ship_speed_change,
     .failsafe = boat_failsafe,
     .plain_pins = kPlainOutputPins,
     .motors = kBoatMotors,
     .turn_latch = boat_turn},
    {.kind = device_kind(DEVICE_PAN_TILT),
     .set_up = pan_tilt_set_up,
     .drive = PTZ_pwm_change,
     .plain_pins = kPlainOutputPins,
     .angles = kHeadAngles,
     .angle_on_pin = PTZ_angle_on_pin},
};

}  // namespace

const DeviceRow &device_row(uint8_t device_type) {
  return device_type < kDeviceTypes ? kRows[device_type] : kRows[DEVICE_NONE];
}

std::span<const DeviceRow, kDeviceTypes> device_rows() {
  return kRows;
}

void device_set_pin(int pin, int level) {
  pin_value(pin, level);
}
