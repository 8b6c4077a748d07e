// The pan-tilt camera head: tilt servo on pin 21, pan servo on pin 2.
#pragma once

extern float Initial_value;

void pwm_PTZ_hz();
float calculate_pulse_width(int angle);
int calculate_duty_cycle(float pulse_width);
void PTZ_pwm_init();
void PTZ_pwm_up();
void PTZ_pwm_down();
void PTZ_pwm_right();
void PTZ_pwm_left();
void PTZ_pwm_change(unsigned char *buf);
