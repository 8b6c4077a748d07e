// PLACEHOLDER: replaced by the output pins, car and boat drive implementation.
#include "gpio_pwm.h"

const int32_t gpioWPi[12] = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27};
const int32_t gpioWPi_ship[12] = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27};
int count_mode = 0;

void pin_init() {}
void pin_all_default() {}
void pin_ship_init() {}
void pin_all_ship_default() {}
void pin_value(int, int) {}
void pwm_speed() {}
void midde_pwm() {}
void ship_stop_pwm() {}
void speed_change(unsigned char *) {}
void mode_1_flont(unsigned char) {}
void mode_2_back(unsigned char) {}
void mode_3_left(unsigned char) {}
void mode_4_right(unsigned char) {}
void ship_speed_change(void *) {}
void ship_mode_flont(unsigned char) {}
void ship_mode_back(unsigned char) {}
void ship_mode_left_flont(unsigned char) {}
void ship_mode_right_flont(unsigned char) {}
void ship_mode_left_back(unsigned char) {}
void ship_mode_right_back(unsigned char) {}
