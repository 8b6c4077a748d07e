#include "board_map/board_map.h"

#include <charconv>
#include <utility>

namespace gpiod_board {
namespace {

constexpr int kHighestPin = 255;

bool parse_unsigned(std::string_view text, unsigned &number) {
  if (text.empty()) return false;
  auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), number);
  return failure == std::errc() && end == text.data() + text.size();
}

// A chip name is its kind's prefix followed by the kernel's number for it.
bool chip_named(std::string_view word, std::string_view prefix) {
  unsigned number = 0;
  return word.starts_with(prefix) && parse_unsigned(word.substr(prefix.size()), number);
}

std::string_view next_word(std::string_view &text) {
  size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    text = {};
    return {};
  }
  text.remove_prefix(start);
  size_t end = text.find_first_of(" \t");
  std::string_view word = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  return word;
}

constexpr std::pair<MappedPin::Pull, std::string_view> kPulls[] = {{MappedPin::Pull::up, "pull-up"},
                                                                   {MappedPin::Pull::down, "pull-down"},
                                                                   {MappedPin::Pull::off, "no-pull"}};

bool parse_pull(std::string_view word, MappedPin::Pull &pull) {
  if (word.empty()) return true;
  for (const auto &[value, name] : kPulls) {
    if (word != name) continue;
    pull = value;
    return true;
  }
  return false;
}

}  // namespace

std::string parse_mapped_pin(std::string_view text, MappedPin &pin) {
  const std::string shown = "'" + std::string(text) + "'";
  std::string_view rest = text;
  std::string_view chip = next_word(rest);
  std::string_view index = next_word(rest);
  std::string_view extra = next_word(rest);
  MappedPin parsed;
  if (chip_named(chip, "gpiochip")) {
    parsed.kind = MappedPin::Kind::line;
  } else if (chip_named(chip, "pwmchip")) {
    parsed.kind = MappedPin::Kind::pwm;
  } else {
    return "must be 'gpiochipN LINE' or 'pwmchipN CHANNEL', not " + shown;
  }
  const bool line = parsed.kind == MappedPin::Kind::line;
  std::string_view surplus = line ? next_word(rest) : extra;
  if (!parse_unsigned(index, parsed.index) || !surplus.empty() || (line && !parse_pull(extra, parsed.pull)))
    return "must be '" + std::string(chip) + (line ? " LINE [pull-up|pull-down|no-pull]'" : " CHANNEL'") +
           " with a whole number, not " + shown;
  parsed.chip = chip;
  pin = parsed;
  return {};
}

std::string describe_mapped_pin(const MappedPin &pin) {
  std::string text = pin.chip + " " + std::to_string(pin.index);
  for (const auto &[value, name] : kPulls)
    if (pin.pull == value) text += " " + std::string(name);
  return text;
}

bool parse_pin_number(std::string_view text, int &pin) {
  unsigned number = 0;
  if (!parse_unsigned(text, number) || number > kHighestPin) return false;
  pin = static_cast<int>(number);
  return true;
}

bool is_chip_name(std::string_view text) {
  return chip_named(text, "gpiochip") || chip_named(text, "pwmchip");
}

std::string parse_chip_identity(std::string_view text, std::string &identity) {
  std::string_view rest = text;
  std::string_view word = next_word(rest);
  if (word.empty() || !next_word(rest).empty())
    return "must be the chip's label or device name, one word, not '" + std::string(text) + "'";
  identity = word;
  return {};
}

}  // namespace gpiod_board
