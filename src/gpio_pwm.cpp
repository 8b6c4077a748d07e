// Output pins and PWM channels, the car drive and the boat drive.
#include "gpio_pwm.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>
#include <optional>
#include <span>

#include "board/gpio.h"
#include "console/console.h"
#include "device/duty_tables.h"
#include "device/wiring.h"

const std::array<int32_t, 12> gpioWPi = kPlainOutputPins;
const std::array<int32_t, 12> gpioWPi_ship = kPlainOutputPins;
int count_mode = 0;

namespace {

constexpr int kThrottlePin = kFirstPwmPin;   // boat: motor A's duty
constexpr int kSteeringPin = kSecondPwmPin;  // boat: motor B's duty
constexpr int kPwmClock = 480;
constexpr unsigned int kPwmRange = 1000;  // duties are thousandths of the period

constexpr int kThrottleNeutral = 75;
constexpr int kSteeringCentre = 70;

void write_duty(int pin, DutyTable table, unsigned char value) {
  if (const std::optional<int> duty = duty_for(table, value)) pwmWrite(pin, *duty);
}

// ---- Output pins -------------------------------------------------------------

void outputs_init(std::span<const int32_t> pins) {
  for (const int32_t pin : pins) {
    pinMode(pin, GPIO_OUTPUT);
    digitalWrite(pin, GPIO_LOW);
  }
}

void outputs_low(std::span<const int32_t> pins) {
  for (const int32_t pin : pins) digitalWrite(pin, GPIO_LOW);
}

// ---- Boat --------------------------------------------------------------------

constexpr int kLatchStraight = 0;
constexpr int kLatchLeft = 3;
constexpr int kLatchRight = 4;

constexpr unsigned char kModeForward = 1;
constexpr unsigned char kModeReverse = 2;
constexpr unsigned char kModeLeft = 3;
constexpr unsigned char kModeRight = 4;

constexpr int kMotorAPins[] = {kMotorAForwardPin, kMotorAReversePin};
constexpr int kMotorBPins[] = {kMotorBForwardPin, kMotorBReversePin};

struct PinLevel {
  int pin;
  int level;
};
using DirectionWrites = PinLevel[4];

constexpr DirectionWrites kBothForward = {
    {kMotorAForwardPin, 1}, {kMotorAReversePin, 0}, {kMotorBForwardPin, 1}, {kMotorBReversePin, 0}};
constexpr DirectionWrites kBothReverse = {
    {kMotorAForwardPin, 0}, {kMotorAReversePin, 1}, {kMotorBForwardPin, 0}, {kMotorBReversePin, 1}};
constexpr DirectionWrites kOnlyBForward = {
    {kMotorBForwardPin, 1}, {kMotorBReversePin, 0}, {kMotorAForwardPin, 0}, {kMotorAReversePin, 0}};
constexpr DirectionWrites kOnlyAForward = {
    {kMotorAForwardPin, 1}, {kMotorAReversePin, 0}, {kMotorBForwardPin, 0}, {kMotorBReversePin, 0}};
constexpr DirectionWrites kOnlyBReverse = {
    {kMotorAForwardPin, 0}, {kMotorAReversePin, 0}, {kMotorBForwardPin, 0}, {kMotorBReversePin, 1}};
constexpr DirectionWrites kOnlyAReverse = {
    {kMotorAForwardPin, 0}, {kMotorAReversePin, 1}, {kMotorBForwardPin, 0}, {kMotorBReversePin, 0}};

// Both motors share one speed: the same duty goes to both PWM pins.
void write_motor_duty(int duty) {
  pwmWrite(kThrottlePin, duty);
  pwmWrite(kSteeringPin, duty);
}

// Direction pins are written for every value; the duty only when the table
// has a band for it, so a value past the table turns without changing speed.
// The lows go out before the highs: from reverse to forward, a motor's forward
// pin raised first would put both inputs of its bridge high for a moment.
void ship_drive(const DirectionWrites &directions, DutyTable duties, unsigned char gval) {
  for (const int level : {GPIO_LOW, GPIO_HIGH}) {
    for (const PinLevel &write : directions) {
      if (write.level == level) digitalWrite(write.pin, write.level);
    }
  }
  if (const std::optional<int> duty = duty_for(duties, gval)) write_motor_duty(*duty);
}

}  // namespace

void pin_init() {
  outputs_init(gpioWPi);
}
void pin_all_default() {
  outputs_low(gpioWPi);
}
void pin_ship_init() {
  outputs_init(gpioWPi_ship);
}
void pin_all_ship_default() {
  outputs_low(gpioWPi_ship);
}

void pin_value(int pin, int value) {
  if (value != GPIO_LOW && value != GPIO_HIGH) return;
  digitalWrite(pin, value);
  console_out(Priority::debug, "pin:%d,%d\n", pin, value);
}

void pwm_speed() {
  pinMode(kThrottlePin, GPIO_PWM_OUTPUT);
  pinMode(kSteeringPin, GPIO_PWM_OUTPUT);
  pwmSetClock(kThrottlePin, kPwmClock);
  pwmSetRange(kThrottlePin, kPwmRange);
  pwmSetClock(kSteeringPin, kPwmClock);
  pwmSetRange(kSteeringPin, kPwmRange);
}

void midde_pwm() {
  pwmWrite(kThrottlePin, kThrottleNeutral);
  pwmWrite(kSteeringPin, kSteeringCentre);
}

void ship_stop_pwm() {
  write_motor_duty(0);
  for (const int pin : kMotorAPins) digitalWrite(pin, GPIO_LOW);
  for (const int pin : kMotorBPins) digitalWrite(pin, GPIO_LOW);
}

void speed_change(unsigned char *buf) {
  const unsigned char mode = buf[kTripleMode];
  const unsigned char val = buf[kTripleValue];
  switch (mode) {
    case 1:
      mode_1_flont(val);
      break;
    case 2:
      mode_2_back(val);
      break;
    case 3:
      mode_3_left(val);
      break;
    case 4:
      mode_4_right(val);
      break;
    default:
      break;
  }
}

void mode_1_flont(unsigned char gval) {
  write_duty(kThrottlePin, kThrottleForward, gval);
}
void mode_2_back(unsigned char gval) {
  write_duty(kThrottlePin, kThrottleReverse, gval);
}
void mode_3_left(unsigned char gval) {
  write_duty(kSteeringPin, kSteeringLeft, gval);
}
void mode_4_right(unsigned char gval) {
  write_duty(kSteeringPin, kSteeringRight, gval);
}

// Left and right only arm the latch; the next forward or reverse command
// then runs the one motor on the outside of the turn. A value of 0 always
// straightens out, before and after the turn commands are looked at.
void ship_speed_change(void *arg) {
  const ShipSpeedParams *params = static_cast<const ShipSpeedParams *>(arg);
  const unsigned char mode = params->buf[kTripleMode];
  const unsigned char val = params->buf[kTripleValue];

  if (val == 0) count_mode = kLatchStraight;
  if (mode == kModeForward && count_mode == kLatchStraight) ship_mode_flont(val);
  if (mode == kModeReverse && count_mode == kLatchStraight) ship_mode_back(val);
  if (mode == kModeLeft) count_mode = kLatchLeft;
  if (mode == kModeRight) count_mode = kLatchRight;
  if (val == 0) count_mode = kLatchStraight;

  if (mode == kModeForward && count_mode == kLatchLeft) {
    ship_mode_left_flont(val);
  } else if (mode == kModeForward && count_mode == kLatchRight) {
    ship_mode_right_flont(val);
  }
  if (mode == kModeReverse && count_mode == kLatchLeft) {
    ship_mode_left_back(val);
  } else if (mode == kModeReverse && count_mode == kLatchRight) {
    ship_mode_right_back(val);
  }
}

void ship_mode_flont(unsigned char gval) {
  ship_drive(kBothForward, kShipDuty, gval);
}
void ship_mode_back(unsigned char gval) {
  ship_drive(kBothReverse, kShipDuty, gval);
}
void ship_mode_left_flont(unsigned char gval) {
  ship_drive(kOnlyBForward, kShipDuty, gval);
}
void ship_mode_right_flont(unsigned char gval) {
  ship_drive(kOnlyAForward, kShipDuty, gval);
}
void ship_mode_left_back(unsigned char gval) {
  ship_drive(kOnlyBReverse, kShipDuty, gval);
}
void ship_mode_right_back(unsigned char gval) {
  ship_drive(kOnlyAReverse, kShipRightBackDuty, gval);
}
