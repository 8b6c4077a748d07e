// The backend for boards driven through the kernel's own interfaces: plain
// pins on GPIO lines of the character device (its interface itself, or an
// installed libgpiod 1.x where the settings name one), PWM pins on
// channels of /sys/class/pwm, each found through the board map.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "board/backend_table.h"
#include "board_map/board_map.h"

struct GpiodBoardOptions {
  std::string library;  // a libgpiod 1.x to go through, dlopened at set-up; empty for the kernel's interface
  std::string root;     // put in front of /dev, /sys and /run; empty for the real ones
  gpiod_board::BoardMap map;
  // The pins the daemon drives whatever its device type: each must be in the map.
  std::vector<int> plain_pins;
  std::vector<int> pwm_pins;
  // Pins of the map the daemon has no use for in these settings (the power
  // monitor's bus pins, when the kernel's I2C controller reads the monitor):
  // never requested, since releasing a line can take its pin from the
  // controller that owns it.
  std::set<int> left_alone;
};

// Set-up opens every pin of the map and checks the daemon's pins against it;
// each fault is one line on standard error naming the pin, and set-up fails.
const BoardBackend &gpiod_backend(const GpiodBoardOptions &options);
