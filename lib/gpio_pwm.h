// Output pins and PWM channels, the car drive and the boat drive.
#pragma once

#include <array>
#include <cstdint>

#include "triple/command_triple.h"

// Two tables with the same pins, one for the boat and one for the rest.
extern const std::array<int32_t, 12> gpioWPi;
extern const std::array<int32_t, 12> gpioWPi_ship;

// Pin set-up and the fixed output states.
void pin_init();
void pin_all_default();
void pin_ship_init();
void pin_all_ship_default();
void pin_value(int pin, int value);
void pwm_speed();
void midde_pwm();
void ship_stop_pwm();

// Car drive: buf is the command triple (byte 1 mode, byte 2 val).
void speed_change(unsigned char *buf);
void mode_1_flont(unsigned char gval);
void mode_2_back(unsigned char gval);
void mode_3_left(unsigned char gval);
void mode_4_right(unsigned char gval);

// Boat drive. The task's view of its copy of the triple, the same
// size as the copy.
typedef struct {
  unsigned char buf[kTripleBytes];
} ShipSpeedParams;

extern int count_mode;  // turn latch: 0 straight, 3 left, 4 right

// The boat's queued drive; arg is its own copy of the command triple.
void ship_speed_change(void *arg);
void ship_mode_flont(unsigned char gval);
void ship_mode_back(unsigned char gval);
void ship_mode_left_flont(unsigned char gval);
void ship_mode_right_flont(unsigned char gval);
void ship_mode_left_back(unsigned char gval);
void ship_mode_right_back(unsigned char gval);
