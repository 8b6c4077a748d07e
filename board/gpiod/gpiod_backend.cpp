#include "board/gpiod/gpiod_backend.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <variant>

#include "board/gpiod/gpiod_library.h"
#include "board/gpiod/kernel_gpio_chip.h"
#include "board/gpiod/library_gpio_chip.h"
#include "board/gpiod/line_pin.h"
#include "board/gpiod/sysfs_pwm.h"
#include "board/microsecond_wait.h"
#include "console/console.h"

namespace {

using gpiod_board::LinePin;
using gpiod_board::MappedPin;
using gpiod_board::SysfsPwm;

constexpr int kModeInput = 0;
constexpr int kModeOutput = 1;
constexpr int kModePwm = 2;

using Pin = std::variant<std::unique_ptr<LinePin>, std::unique_ptr<SysfsPwm>>;

struct Board {
  GpiodBoardOptions options;
  gpiod_board::GpiodCalls calls;  // set when the settings name a libgpiod to go through
  std::map<std::string, std::unique_ptr<gpiod_board::GpioChip>> chips;
  std::map<int, Pin> pins;
  std::set<int> unmapped_said;  // each unmapped pin is named once, not on every command
  bool ready = false;
  // The daemon calls from several threads; one lock keeps each call whole.
  std::mutex lock;
};

// Never destroyed: a service thread may still make a call while the process exits.
Board &board() {
  static Board *instance = new Board;
  return *instance;
}

void fault(int pin, const std::string &reason) {
  console_err(Priority::error, "board map: pin %d: %s\n", pin, reason.c_str());
}

gpiod_board::GpioChip *open_chip(Board &b, const std::string &name, std::string &error) {
  auto found = b.chips.find(name);
  if (found != b.chips.end()) return found->second.get();
  const std::string path = b.options.root + "/dev/" + name;
  std::unique_ptr<gpiod_board::GpioChip> chip =
      b.options.library.empty() ? gpiod_board::open_kernel_gpio_chip(name, path, error)
                                : gpiod_board::open_library_gpio_chip(b.calls, name, path, error);
  if (chip == nullptr) return nullptr;
  auto expected = b.options.map.chips.find(name);
  if (expected != b.options.map.chips.end() && chip->label() != expected->second) {
    error =
        name + " is labelled '" + chip->label() + "', not '" + expected->second + "' as the board map says";
    return nullptr;
  }
  return b.chips.emplace(name, std::move(chip)).first->second.get();
}

bool open_pin(Board &b, int number, const MappedPin &mapped) {
  std::string error;
  if (mapped.kind == MappedPin::Kind::pwm) {
    auto channel =
        std::make_unique<SysfsPwm>(b.options.root, mapped.chip, mapped.index, b.options.map.pwm_clock_hz);
    auto device = b.options.map.chips.find(mapped.chip);
    if ((device != b.options.map.chips.end() && !channel->check_device(device->second, error)) ||
        !channel->open(error)) {
      fault(number, error);
      return false;
    }
    b.pins.emplace(number, std::move(channel));
    return true;
  }
  gpiod_board::GpioChip *chip = open_chip(b, mapped.chip, error);
  auto line =
      chip != nullptr ? std::make_unique<LinePin>(*chip, mapped.chip, mapped.index, mapped.pull) : nullptr;
  if (line == nullptr || !line->open(error)) {
    fault(number, error);
    return false;
  }
  b.pins.emplace(number, std::move(line));
  return true;
}

int check_daemon_pins(const GpiodBoardOptions &options) {
  int faults = 0;
  for (int pin : options.plain_pins) {
    if (options.map.pins.contains(pin)) continue;
    fault(pin, "the daemon drives it, and the board map does not have it");
    ++faults;
  }
  for (int pin : options.pwm_pins) {
    auto found = options.map.pins.find(pin);
    if (found == options.map.pins.end()) {
      fault(pin, "the daemon drives it as PWM, and the board map does not have it");
      ++faults;
    } else if (found->second.kind != MappedPin::Kind::pwm) {
      fault(pin, "the daemon drives it as PWM, and the board map gives it a GPIO line (" +
                     gpiod_board::describe_mapped_pin(found->second) + ")");
      ++faults;
    }
  }
  return faults;
}

bool needs_library(const GpiodBoardOptions &options) {
  return !options.library.empty() && std::ranges::any_of(options.map.pins, [](const auto &entry) {
    return entry.second.kind == MappedPin::Kind::line;
  });
}

int setup() {
  Board &b = board();
  std::lock_guard lock(b.lock);
  if (b.ready) return 0;
  // Every fault is named in one start, so that a map is mended in one go.
  int faults = check_daemon_pins(b.options);
  if (needs_library(b.options)) {
    std::string error;
    if (!gpiod_board::load_gpiod_library(b.options.library, b.calls, error)) {
      console_err(Priority::error, "%s\n", error.c_str());
      return -1;
    }
  }
  for (const auto &[number, mapped] : b.options.map.pins)
    if (!b.options.left_alone.contains(number)) faults += open_pin(b, number, mapped) ? 0 : 1;
  if (faults > 0) {
    b.pins.clear();
    b.chips.clear();
    return -1;
  }
  b.ready = true;
  return 0;
}

// The pin's backend object, or null for a pin the map lacks (said once).
Pin *find_pin(Board &b, int number) {
  if (!b.ready) return nullptr;
  auto found = b.pins.find(number);
  if (found != b.pins.end()) return &found->second;
  if (b.unmapped_said.insert(number).second)
    console_err(Priority::warning, "board map: pin %d is %s; calls on it do nothing\n", number,
                b.options.left_alone.contains(number) ? "left alone in these settings" : "not mapped");
  return nullptr;
}

template <typename OnLine, typename OnPwm>
void with_pin(int number, OnLine on_line, OnPwm on_pwm) {
  Board &b = board();
  std::lock_guard lock(b.lock);
  Pin *pin = find_pin(b, number);
  if (pin == nullptr) return;
  if (auto *line = std::get_if<std::unique_ptr<LinePin>>(pin))
    on_line(**line);
  else
    on_pwm(*std::get<std::unique_ptr<SysfsPwm>>(*pin));
}

void pin_mode(int number, int mode) {
  with_pin(
      number,
      [&](LinePin &line) {
        if (mode == kModeInput || mode == kModeOutput) line.set_output(mode == kModeOutput);
      },
      [&](SysfsPwm &pwm) {
        if (mode == kModePwm) pwm.use_as_pwm();
        if (mode == kModeOutput) pwm.use_as_level();
      });
}

void digital_write(int number, int value) {
  with_pin(
      number, [&](LinePin &line) { line.write(value); }, [&](SysfsPwm &pwm) { pwm.write_level(value); });
}

int digital_read(int number) {
  int level = 0;
  with_pin(
      number, [&](LinePin &line) { level = line.read(); }, [](SysfsPwm &) {});
  return level;
}

void pwm_write(int number, int value) {
  with_pin(
      number, [](LinePin &) {}, [&](SysfsPwm &pwm) { pwm.write_duty(value); });
}

void pwm_set_clock(int number, int divisor) {
  with_pin(
      number, [](LinePin &) {}, [&](SysfsPwm &pwm) { pwm.set_divider(divisor); });
}

void pwm_set_range(int number, unsigned int range) {
  with_pin(
      number, [](LinePin &) {}, [&](SysfsPwm &pwm) { pwm.set_range(range); });
}

const BoardBackend table{setup,     pin_mode,      digital_write, digital_read,
                         pwm_write, pwm_set_clock, pwm_set_range, wait_microseconds};

}  // namespace

const BoardBackend &gpiod_backend(const GpiodBoardOptions &options) {
  Board &b = board();
  std::lock_guard lock(b.lock);
  // New options take effect at the next set-up, on lines opened afresh.
  b.pins.clear();
  b.chips.clear();
  b.unmapped_said.clear();
  b.ready = false;
  b.options = options;
  return table;
}
