// PLACEHOLDER: replaced by the pan-tilt head implementation.
#include "gpio_pwm_2.h"

float Initial_value = 90.0F;

void pwm_PTZ_hz() {}
float calculate_pulse_width(int) { return 0.0F; }
int calculate_duty_cycle(float) { return 0; }
void PTZ_pwm_init() {}
void PTZ_pwm_up() {}
void PTZ_pwm_down() {}
void PTZ_pwm_right() {}
void PTZ_pwm_left() {}
void PTZ_pwm_change(unsigned char *) {}
