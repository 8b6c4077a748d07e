// A GPIO chip of the kernel's character device and one of its lines, as the
// plain pins use them: whichever way reaches the kernel (its interface
// directly, or an installed libgpiod 1.x) sits behind these two classes.
#pragma once

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "board_map/board_map.h"

namespace gpiod_board {

// The name the kernel shows as the holder of every line the daemon requests.
inline constexpr const char *kConsumer = "teleopd";

class GpioLine {
 public:
  virtual ~GpioLine() = default;
  // Requests the line for this process as it is, so that start-up changes no
  // level; false with the reason, which names where (as "gpiochip0 line 5").
  virtual bool request(const std::string &where, std::string &error) = 0;
  // Whether the line was driving when it was requested.
  virtual bool found_output() const = 0;
  // Makes the requested line an input with the bias, or an output driving level.
  virtual bool set_direction(bool output, MappedPin::Pull bias, int level) = 0;
  virtual bool set_level(int level) = 0;
  // 0 or 1, or -1 with errno.
  virtual int level() = 0;
};

class GpioChip {
 public:
  virtual ~GpioChip() = default;
  virtual unsigned line_count() const = 0;
  // The name the chip's driver gives it ("pinctrl-bcm2711"), which the kernel's number for it does not fix.
  virtual std::string label() const = 0;
  virtual std::unique_ptr<GpioLine> line(unsigned offset) = 0;
};

// Why a chip's device node did not open, from the errno of the open.
inline std::string chip_open_failure(const std::string &name, const std::string &path, int failure) {
  return failure == ENOENT ? name + " does not exist (no " + path + ")"
                           : "cannot open " + path + ": " + std::strerror(failure);
}

}  // namespace gpiod_board
