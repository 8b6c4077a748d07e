#include "board/gpiod/line_pin.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "console/console.h"

namespace gpiod_board {

LinePin::LinePin(GpioChip &chip, std::string chip_name, unsigned offset, MappedPin::Pull pull)
    : chip_(chip), chip_name_(std::move(chip_name)), offset_(offset), pull_(pull) {}

bool LinePin::open(std::string &error) {
  const std::string where = chip_name_ + " line " + std::to_string(offset_);
  unsigned lines = chip_.line_count();
  if (offset_ >= lines) {
    error = chip_name_ + " has " + std::to_string(lines) + " lines, no line " + std::to_string(offset_);
    return false;
  }
  std::unique_ptr<GpioLine> line = chip_.line(offset_);
  if (line == nullptr) {
    error = "cannot get " + where + ": " + std::strerror(errno);
    return false;
  }
  if (!line->request(where, error)) return false;
  line_ = std::move(line);
  return true;
}

bool LinePin::configure(Direction direction, int level) {
  // The bias holds an input that nothing drives (the bus's SDA while the chip
  // answers); an output drives its own level.
  const bool output = direction == Direction::output;
  if (line_->set_direction(output, output ? MappedPin::Pull::as_is : pull_, level)) {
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
    if (!line_->set_level(latched_level_)) say_once("cannot set its level");
  } else if (direction_ == Direction::as_found && line_->found_output()) {
    // A line left driving by an earlier run still drives: writes reach it, as they reach the board's latch.
    configure(Direction::output, latched_level_);
  }
}

int LinePin::read() {
  int level = line_->level();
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
