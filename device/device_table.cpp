#include "device/device_table.h"

#include <algorithm>
#include <array>

#include "board/gpio.h"
#include "device/command_triple.h"
#include "device/wiring.h"
#include "gpio_pwm.h"
#include "gpio_pwm_2.h"

// The boat's task reads the pool's copy of the triple through ShipSpeedParams:
// all three must be the same size, or the task reads past the copy.
static_assert(sizeof(CommandTriple) == sizeof(ShipSpeedParams) &&
              sizeof(ShipSpeedParams) == kTaskArgumentBytes);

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
    {DEVICE_NONE, nullptr, "unknown", nullptr, nullptr, nullptr, nullptr, {}, {}, {}, {}},
    {DEVICE_CAR,
     "01",
     "car",
     car_set_up,
     speed_change,
     nullptr,
     car_failsafe,
     kPlainOutputPins,
     kCarDuties,
     {},
     {}},
    {DEVICE_SWITCH_BOARD,
     "02",
     "switch",
     switch_board_set_up,
     nullptr,
     nullptr,
     switch_board_failsafe,
     kSwitchBoardPins,
     {},
     {},
     {}},
    {DEVICE_BOAT,
     "03",
     "boat",
     boat_set_up,
     nullptr,
     ship_speed_change,
     boat_failsafe,
     kPlainOutputPins,
     {},
     kBoatMotors,
     {}},
    {DEVICE_PAN_TILT,
     "04",
     "pan-tilt",
     pan_tilt_set_up,
     PTZ_pwm_change,
     nullptr,
     nullptr,
     kPlainOutputPins,
     {},
     {},
     kHeadAngles},
};

}  // namespace

const DeviceRow &device_row(uint8_t device_type) {
  return device_type < kDeviceTypes ? kRows[device_type] : kRows[DEVICE_NONE];
}

std::span<const DeviceRow, kDeviceTypes> device_rows() {
  return kRows;
}

bool device_drive(const DeviceRow &row, unsigned char *triple, ThreadPool *pool) {
  if (row.queued_drive != nullptr) {
    return pool != nullptr && thread_pool_add_task(pool, row.queued_drive, triple) == 0;
  }
  if (row.drive != nullptr) row.drive(triple);
  return true;
}

void device_set_pin(int pin, int level) {
  pin_value(pin, level);
}
