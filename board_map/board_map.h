// The board map: where each of the daemon's pin numbers is on a board driven
// through the kernel's interfaces instead of the board's own library.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace gpiod_board {

struct MappedPin {
  enum class Kind { line, pwm };
  // The bias a line gets while it is an input; as_is leaves the board's own.
  enum class Pull { as_is, up, down, off };
  Kind kind = Kind::line;
  std::string chip;    // "gpiochipN" (in /dev) or "pwmchipN" (in /sys/class/pwm)
  unsigned index = 0;  // line offset on the chip, or PWM channel
  Pull pull = Pull::as_is;
  bool operator==(const MappedPin &) const = default;
};

// The clock the daemon's PWM divider divides. 24 MHz turns the divider 480
// and range 1000 that the drives use into 50 Hz, the servo frame their duties
// were chosen for.
inline constexpr double kDefaultPwmClockHz = 24e6;

struct BoardMap {
  std::map<int, MappedPin> pins;
  double pwm_clock_hz = kDefaultPwmClockHz;
  // What each chip the map names must be, where the map says: a GPIO chip's
  // label ("gpiochip0" -> "pinctrl-bcm2711"), a PWM chip's device
  // ("pwmchip0" -> "fe20c000.pwm"). The kernel's numbers for chips change
  // with the board and the kernel; these do not.
  std::map<std::string, std::string> chips{};
  bool operator==(const BoardMap &) const = default;
};

// Reads "gpiochip0 17" (optionally followed by pull-up, pull-down or
// no-pull) or "pwmchip0 1". Returns an empty string on success,
// else what is wrong with the text.
std::string parse_mapped_pin(std::string_view text, MappedPin &pin);
// The text parse_mapped_pin reads.
std::string describe_mapped_pin(const MappedPin &pin);
// A pin number as the map's keys write it (0-255); false for anything else.
bool parse_pin_number(std::string_view text, int &pin);
// "gpiochipN" or "pwmchipN", as the map's keys for the chips write them.
bool is_chip_name(std::string_view text);
// Reads a chip's label or device name: one word. Empty on success, else what is wrong.
std::string parse_chip_identity(std::string_view text, std::string &identity);

}  // namespace gpiod_board
