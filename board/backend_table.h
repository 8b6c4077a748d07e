// The table of GPIO calls that a backend fills; board/gpio.h dispatches through it.
#pragma once

#include <string>

struct BoardBackend {
  int (*setup)();
  void (*pin_mode)(int pin, int mode);
  void (*digital_write)(int pin, int value);
  int (*digital_read)(int pin);
  void (*pwm_write)(int pin, int value);
  void (*pwm_set_clock)(int pin, int divisor);
  void (*pwm_set_range)(int pin, unsigned int range);
  void (*delay_microseconds)(unsigned int how_long);
};

const BoardBackend &active_backend();
void set_active_backend(const BoardBackend &backend);

const BoardBackend &sim_backend();
// The board's own library, loaded from library_path when setup runs.
const BoardBackend &library_backend(const std::string &library_path);
