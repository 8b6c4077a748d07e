#include "board/gpiod/line_pin.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "console/console.h"

namespace gpiod_board {
namespace {

int bias_flags(MappedPin::Pull pull) {
  switch (pull) {
    case MappedPin::Pull::up:
      return GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_UP;
    case MappedPin::Pull::down:
      return GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_DOWN;
    case MappedPin::Pull::off:
      return GPIOD_LINE_REQUEST_FLAG_BIAS_DISABLE;
    case MappedPin::Pull::as_is:
      break;
  }
  return 0;
}

int request_type(int direction) {
  return direction == GPIOD_LINE_REQUEST_DIRECTION_OUTPUT ? GPIOD_LINE_REQUEST_DIRECTION_OUTPUT
                                                          : GPIOD_LINE_REQUEST_DIRECTION_INPUT;
}

}  // namespace

LinePin::LinePin(const GpiodCalls &calls, gpiod_chip *chip, std::string chip_name, unsigned offset,
                 MappedPin::Pull pull)
    : calls_(calls),
      chip_(chip),
      chip_name_(std::move(chip_name)),
      offset_(offset),
      bias_flags_(bias_flags(pull)) {}

LinePin::~LinePin() {
  if (line_ != nullptr) calls_.line_release(line_);
}

bool LinePin::open(std::string &error) {
  const std::string where = chip_name_ + " line " + std::to_string(offset_);
  unsigned lines = calls_.chip_num_lines(chip_);
  if (offset_ >= lines) {
    error = chip_name_ + " has " + std::to_string(lines) + " lines, no line " + std::to_string(offset_);
    return false;
  }
  gpiod_line *line = calls_.chip_get_line(chip_, offset_);
  if (line == nullptr) {
    error = "cannot get " + where + ": " + std::strerror(errno);
    return false;
  }
  gpiod_line_request_config config{kConsumer, GPIOD_LINE_REQUEST_DIRECTION_AS_IS, 0};
  if (calls_.line_request(line, &config, 0) != 0) {
    int failure = errno;
    const char *holder = calls_.line_consumer(line);
    if (failure == EBUSY)
      error =
          where + " is in use" + (holder != nullptr ? " by '" + std::string(holder) + "'" : std::string());
    else
      error = "cannot request " + where + ": " + std::strerror(failure);
    return false;
  }
  line_ = line;
  // A line left driving by an earlier run still drives: writes reach it, as they reach the board's latch.
  found_output_ = calls_.line_direction(line) == GPIOD_LINE_DIRECTION_OUTPUT;
  return true;
}

// The bias holds an input that nothing drives (the bus's SDA while the chip
// answers); an output drives its own level.
int LinePin::request_flags(Direction direction) const {
  return direction == Direction::input ? bias_flags_ : 0;
}

bool LinePin::configure(Direction direction, int level) {
  const int kernel_direction = direction == Direction::output ? GPIOD_LINE_REQUEST_DIRECTION_OUTPUT
                                                              : GPIOD_LINE_REQUEST_DIRECTION_INPUT;
  if (calls_.line_set_config(line_, kernel_direction, request_flags(direction), level) == 0) {
    direction_ = direction;
    return true;
  }
  // Kernels before 5.5 cannot change a requested line: the line is given back and requested anew.
  calls_.line_release(line_);
  gpiod_line_request_config config{kConsumer, request_type(kernel_direction), request_flags(direction)};
  if (calls_.line_request(line_, &config, level) == 0) {
    direction_ = direction;
    return true;
  }
  say_once("cannot change its direction");
  return false;
}

void LinePin::set_output(bool output) {
  configure(output ? Direction::output : Direction::input, latched_level_);
}

void LinePin::write(int level) {
  latched_level_ = level != 0 ? 1 : 0;
  if (direction_ == Direction::output) {
    if (calls_.line_set_value(line_, latched_level_) != 0) say_once("cannot set its level");
  } else if (direction_ == Direction::as_found && found_output_) {
    configure(Direction::output, latched_level_);
  }
}

int LinePin::read() {
  int level = calls_.line_get_value(line_);
  if (level < 0) {
    say_once("cannot read its level");
    return 0;
  }
  return level;
}

void LinePin::say_once(const char *what) {
  if (complained_) return;
  complained_ = true;
  console_err(Priority::error, "GPIO %s line %u: %s: %s\n", chip_name_.c_str(), offset_, what,
              std::strerror(errno));
}

}  // namespace gpiod_board
