// The pan-tilt camera head: two 270-degree servos, tilt on pin 21 and pan on
// pin 2, moved 3 degrees per command.
#include "gpio_pwm_2.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "board/gpio.h"
#include "console/console.h"
#include "device/wiring.h"
#include "triple/command_triple.h"

float Initial_value = 90.0F;

namespace {

constexpr int kTiltPin = kFirstPwmPin;
constexpr int kPanPin = kSecondPwmPin;
constexpr int kPwmClock = 480;
constexpr unsigned int kPwmRange = 1024;

constexpr int kStartAngle = 90;
constexpr int kStep = 3;
constexpr int kTiltLowest = 70;
constexpr int kTiltHighest = 110;
constexpr int kPanLowest = 0;
constexpr int kPanHighest = 270;

constexpr int kServoTravel = 270;  // degrees
constexpr double kMsPerDegree = 2.0 / 270.0;
constexpr double kPulseAtZero = 0.5;  // ms

// Moved on the connection thread, read by the state report on the failsafe
// thread: atomic, and each angle only ever written by the one thread.
std::atomic<int> val_change{kStartAngle};   // pan, 0..270
std::atomic<int> val_up_down{kStartAngle};  // tilt, 70..110

int duty_for_angle(int angle) {
  return calculate_duty_cycle(calculate_pulse_width(angle));
}

// One step on one axis, stopped at the limit it runs towards. A step at the
// limit still reports and writes its duty, so every command answers.
void step_axis(std::atomic<int> &axis, int change, int limit, int pin) {
  int angle = axis.load(std::memory_order_relaxed) + change;
  if (change > 0 && angle >= limit) angle = limit;
  if (change < 0 && angle <= limit) angle = limit;
  axis.store(angle, std::memory_order_relaxed);
  const int duty = duty_for_angle(angle);
  console_out(Priority::debug, "%d\n", duty);
  pwmWrite(pin, duty);
}

}  // namespace

void pwm_PTZ_hz() {
  pinMode(kTiltPin, GPIO_PWM_OUTPUT);
  pinMode(kPanPin, GPIO_PWM_OUTPUT);
  pwmSetClock(kTiltPin, kPwmClock);
  pwmSetRange(kTiltPin, kPwmRange);
  pwmSetClock(kPanPin, kPwmClock);
  pwmSetRange(kPanPin, kPwmRange);
}

// Computed in double and handed back in single precision: the duty
// arithmetic downstream is single precision, and every whole angle then
// truncates to the exact duty.
float calculate_pulse_width(int angle) {
  angle = std::clamp(angle, 0, kServoTravel);
  const double pulse = static_cast<double>(angle) * kMsPerDegree + kPulseAtZero;
  return static_cast<float>(pulse);
}

int calculate_duty_cycle(float pulse_width) {
  const float period = 20.0F;  // ms, one servo frame
  const float duty = pulse_width / period * static_cast<float>(kPwmRange);
  return static_cast<int>(duty);
}

// The steps go on from where the servos were set: a head set up again (a
// controller made afresh in the same process) starts from there too.
void PTZ_pwm_init() {
  const int angle = static_cast<int>(Initial_value);
  val_change.store(angle, std::memory_order_relaxed);
  val_up_down.store(angle, std::memory_order_relaxed);
  const int duty = duty_for_angle(angle);
  pwmWrite(kTiltPin, duty);
  pwmWrite(kPanPin, duty);
}

void PTZ_pwm_up() {
  step_axis(val_up_down, kStep, kTiltHighest, kTiltPin);
}
void PTZ_pwm_down() {
  step_axis(val_up_down, -kStep, kTiltLowest, kTiltPin);
}
void PTZ_pwm_right() {
  step_axis(val_change, kStep, kPanHighest, kPanPin);
}
void PTZ_pwm_left() {
  step_axis(val_change, -kStep, kPanLowest, kPanPin);
}

// The size of val does not scale the step: any non-zero value is one step.
void PTZ_pwm_change(unsigned char *buf) {
  const unsigned char mode = buf[kTripleMode];
  const unsigned char val = buf[kTripleValue];
  if (val == 0) return;
  switch (mode) {
    case 1:
      PTZ_pwm_up();
      break;
    case 2:
      PTZ_pwm_down();
      break;
    case 3:
      PTZ_pwm_right();
      break;
    case 4:
      PTZ_pwm_left();
      break;
    default:
      break;
  }
}

int PTZ_angle_on_pin(int pin) {
  if (pin == kTiltPin) return val_up_down.load(std::memory_order_relaxed);
  if (pin == kPanPin) return val_change.load(std::memory_order_relaxed);
  return 0;
}
