// The pan-tilt camera head: tilt servo on pin 21, pan servo on pin 2.
#pragma once

extern float Initial_value;  // degrees both servos are set to at start-up

void pwm_PTZ_hz();
// Servo pulse in milliseconds for an angle in degrees (clamped to 0..270).
float calculate_pulse_width(int angle);
// Duty in counts of 1024, the whole range being one 20 ms servo frame.
int calculate_duty_cycle(float pulse_width);
// Sets both servos to Initial_value, and the angles the steps go on from with them.
void PTZ_pwm_init();
void PTZ_pwm_up();
void PTZ_pwm_down();
void PTZ_pwm_right();
void PTZ_pwm_left();
void PTZ_pwm_change(unsigned char *buf);
// The angle in degrees that the servo on the pin (21 tilt, 2 pan) was last
// moved to; 0 for any other pin.
int PTZ_angle_on_pin(int pin);
