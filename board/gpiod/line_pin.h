// One plain pin on a GPIO line of the kernel's character device, requested
// once for the life of the process and switched between input and output as
// the board library's pinMode would switch it.
#pragma once

#include <string>

#include "board/gpiod/board_map.h"
#include "board/gpiod/gpiod_library.h"

namespace gpiod_board {

// The name the kernel shows as the holder of every line the daemon requests.
inline constexpr const char *kConsumer = "teleopd";

class LinePin {
 public:
  LinePin(const GpiodCalls &calls, gpiod_chip *chip, std::string chip_name, unsigned offset,
          MappedPin::Pull pull);
  ~LinePin();
  LinePin(const LinePin &) = delete;
  LinePin &operator=(const LinePin &) = delete;

  // Requests the line as it is, so that start-up changes no level; false with the reason.
  bool open(std::string &error);
  void set_output(bool output);
  void write(int level);
  int read();

 private:
  enum class Direction { as_found, input, output };
  bool configure(Direction direction, int level);
  int request_flags(Direction direction) const;
  void say_once(const char *what);

  const GpiodCalls &calls_;
  gpiod_chip *chip_;
  std::string chip_name_;
  unsigned offset_;
  gpiod_line *line_ = nullptr;
  Direction direction_ = Direction::as_found;
  bool found_output_ = false;
  int latched_level_ = 0;  // written while an input; driven once it is an output, as the board's latch is
  int bias_flags_ = 0;
  bool complained_ = false;
};

}  // namespace gpiod_board
