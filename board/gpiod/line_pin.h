// One plain pin on a GPIO line of the kernel's character device, requested
// once for the life of the process and switched between input and output as
// the board library's pinMode would switch it.
#pragma once

#include <memory>
#include <string>

#include "board/gpiod/gpio_chip.h"
#include "board_map/board_map.h"

namespace gpiod_board {

class LinePin {
 public:
  LinePin(GpioChip &chip, std::string chip_name, unsigned offset, MappedPin::Pull pull);

  // Requests the line as it is, so that start-up changes no level; false with the reason.
  bool open(std::string &error);
  void set_output(bool output);
  void write(int level);
  int read();

 private:
  enum class Direction { as_found, input, output };
  bool configure(Direction direction, int level);
  void say_once(const char *what);

  GpioChip &chip_;
  std::string chip_name_;
  unsigned offset_;
  MappedPin::Pull pull_;
  std::unique_ptr<GpioLine> line_;
  Direction direction_ = Direction::as_found;
  int latched_level_ = 0;  // written while an input; driven once it is an output, as the board's latch is
  bool complained_ = false;
};

}  // namespace gpiod_board
