#include "config/settings.h"

#include <arpa/inet.h>
#include <ini.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "config/battery_threshold.h"
#include "config/broker_list.h"
#include "config/ini_lines.h"
#include "config/regular_file.h"
#include "config/value_checks.h"
#include "console/console.h"
#include "text/quote.h"

Settings g_settings;

namespace {

// Each key names the member it fills; the member's type says how its text is read.
using Field = std::variant<std::string Settings::*, int Settings::*, double Settings::*, bool Settings::*>;

struct Key {
  std::string_view section;
  std::string_view name;
  Field field;
  // For text: the accepted values (empty: any). For a flag: its false and its true word.
  std::span<const std::string_view> choices = {};
  bool secret = false;
  // For text: what is wrong with a value beyond its choices (empty: nothing).
  std::string (*check)(std::string_view value) = nullptr;
  // For a decimal: the values it may take.
  double lowest = -HUGE_VAL;
  double highest = HUGE_VAL;
};

std::string check_broker_list(std::string_view value) {
  std::vector<BrokerAddress> brokers;
  std::string why = parse_broker_list(value, brokers);
  return why.empty() ? why : "broker.host holds " + why;
}

std::string check_proxy_address(std::string_view value) {
  const std::string text(value);
  in6_addr bytes{};
  if (text.empty() || inet_pton(AF_INET, text.c_str(), &bytes) == 1 ||
      inet_pton(AF_INET6, text.c_str(), &bytes) == 1)
    return {};
  return "console.trusted_proxy must be the proxy's IPv4 or IPv6 address";
}

// Far above any board's PWM clock, low enough that a typo with extra zeros shows.
constexpr double kHighestPwmClockHz = 1e10;

constexpr std::string_view kPresence[] = {"absent", "present"};
constexpr std::string_view kSwitch[] = {"off", "on"};

std::string check_recorder_file(std::string_view value) {
  if (value.empty() || value.front() != '/')
    return "recorder.file must be an absolute path, not " + quoted_value(value);
  return {};
}

const Key kKeys[] = {
    {.section = "broker", .name = "host", .field = &Settings::broker_host, .check = check_broker_list},
    {.section = "broker", .name = "port", .field = &Settings::broker_port, .lowest = 1, .highest = 65535},
    // The library refuses less than 5 s; MQTT counts it in 16 bits.
    {.section = "broker",
     .name = "keepalive",
     .field = &Settings::broker_keepalive,
     .lowest = 5,
     .highest = 65535},
    {.section = "broker",
     .name = "connect_timeout",
     .field = &Settings::broker_connect_timeout,
     .lowest = 1,
     .highest = 300},
    // MQTT counts it in 32 bits; a day is far beyond any use.
    {.section = "broker",
     .name = "will_delay",
     .field = &Settings::broker_will_delay,
     .lowest = 0,
     .highest = 86400},
    {.section = "broker",
     .name = "protocol",
     .field = &Settings::broker_protocol,
     .choices = kBrokerProtocols},
    {.section = "broker", .name = "user", .field = &Settings::broker_user},
    {.section = "broker", .name = "password", .field = &Settings::broker_password, .secret = true},
    {.section = "broker", .name = "tls_ca", .field = &Settings::broker_tls_ca},
    {.section = "broker", .name = "tls_cert", .field = &Settings::broker_tls_cert},
    {.section = "broker", .name = "tls_key", .field = &Settings::broker_tls_key},
    {.section = "commands",
     .name = "max_age",
     .field = &Settings::commands_max_age,
     .lowest = 0.05,
     .highest = 60},
    {.section = "camera", .name = "page_url", .field = &Settings::camera_page_url, .check = check_page_url},
    {.section = "camera",
     .name = "desktop_user",
     .field = &Settings::camera_desktop_user,
     .check = check_desktop_user},
    {.section = "camera", .name = "browser", .field = &Settings::camera_browser, .check = check_browser},
    {.section = "camera", .name = "window_class", .field = &Settings::camera_window_class},
    {.section = "device",
     .name = "identity_file",
     .field = &Settings::device_identity_file,
     .check = check_identity_file},
    {.section = "gpio", .name = "backend", .field = &Settings::gpio_backend, .choices = kGpioBackends},
    {.section = "gpio", .name = "library", .field = &Settings::gpio_library},
    {.section = "gpio", .name = "gpiod_library", .field = &Settings::gpio_gpiod_library},
    {.section = "board",
     .name = "pwm_clock",
     .field = &Settings::board_pwm_clock,
     .lowest = 1,
     .highest = kHighestPwmClockHz},
    {.section = "power", .name = "source", .field = &Settings::power_source, .choices = kPowerSources},
    {.section = "power", .name = "hwmon", .field = &Settings::power_hwmon},
    {.section = "recorder", .name = "record", .field = &Settings::recorder_enabled, .choices = kSwitch},
    {.section = "recorder", .name = "file", .field = &Settings::recorder_file, .check = check_recorder_file},
    // From a few minutes of driving to days; a ring larger than this wears the card for nothing.
    {.section = "recorder",
     .name = "size_kib",
     .field = &Settings::recorder_size_kib,
     .lowest = 64,
     .highest = 262144},
    {.section = "paths", .name = "root", .field = &Settings::paths_root},
    {.section = "battery",
     .name = "car",
     .field = &Settings::battery_car,
     .check = [](std::string_view value) { return check_battery_threshold("battery.car", value); }},
    {.section = "battery",
     .name = "switch",
     .field = &Settings::battery_switch,
     .check = [](std::string_view value) { return check_battery_threshold("battery.switch", value); }},
    {.section = "battery",
     .name = "boat",
     .field = &Settings::battery_boat,
     .check = [](std::string_view value) { return check_battery_threshold("battery.boat", value); }},
    {.section = "battery",
     .name = "pan_tilt",
     .field = &Settings::battery_pan_tilt,
     .check = [](std::string_view value) { return check_battery_threshold("battery.pan_tilt", value); }},
    {.section = "console",
     .name = "trusted_proxy",
     .field = &Settings::console_trusted_proxy,
     .check = check_proxy_address},
    {.section = "sim", .name = "trace", .field = &Settings::sim_trace},
    {.section = "sim", .name = "bus_voltage", .field = &Settings::sim_bus_voltage},
    {.section = "sim", .name = "current", .field = &Settings::sim_current},
    {.section = "sim", .name = "ina226", .field = &Settings::sim_ina226_present, .choices = kPresence},
    {.section = "sim",
     .name = "startup_scale",
     .field = &Settings::sim_startup_scale,
     .lowest = 0,
     .highest = 1},
};

std::string dotted(const Key &key) {
  return std::string(key.section) + "." + std::string(key.name);
}

std::string either(std::span<const std::string_view> choices) {
  std::string text;
  for (std::string_view choice : choices) text += (text.empty() ? "" : " or ") + std::string(choice);
  return text;
}

// Whole numbers as they are written (a PWM clock reads 24000000, not 2.4e+07).
std::string shown(double number) {
  constexpr double kLargestWritten = 1e15;
  char text[32];
  const bool whole = number == std::floor(number) && std::fabs(number) < kLargestWritten;
  auto end = whole ? std::to_chars(text, text + sizeof text, number, std::chars_format::fixed).ptr
                   : std::to_chars(text, text + sizeof text, number).ptr;
  return std::string(text, end);
}

// Each store_* returns an empty string on success, else what is wrong with the value.
std::string store_text(std::string &target, std::string_view value, const Key &key) {
  if (!key.choices.empty() && std::ranges::find(key.choices, value) == key.choices.end())
    return dotted(key) + " must be " + either(key.choices) + ", not " + quoted_value(value);
  if (key.check != nullptr) {
    if (std::string why = key.check(value); !why.empty()) return why;
  }
  target = value;
  return {};
}

std::string store_whole(int &target, std::string_view value, const Key &key) {
  int number = 0;
  auto [end, failure] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (failure != std::errc() || end != value.data() + value.size() || number < key.lowest ||
      number > key.highest)
    return dotted(key) + " must be a whole number from " + shown(key.lowest) + " to " + shown(key.highest) +
           ", not " + quoted_value(value);
  target = number;
  return {};
}

std::string store_decimal(double &target, std::string_view value, const Key &key) {
  double number = 0;
  auto [end, failure] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (failure != std::errc() || end != value.data() + value.size() || !std::isfinite(number))
    return dotted(key) + " must be a decimal number, not " + quoted_value(value);
  if (number < key.lowest || number > key.highest)
    return dotted(key) + " must be from " + shown(key.lowest) + " to " + shown(key.highest) + ", not " +
           quoted_value(value);
  target = number;
  return {};
}

std::string store_flag(bool &target, std::string_view value, const Key &key) {
  auto found = std::ranges::find(key.choices, value);
  if (found == key.choices.end())
    return dotted(key) + " must be " + either(key.choices) + ", not " + quoted_value(value);
  target = found != key.choices.begin();
  return {};
}

std::string store(Settings &settings, const Key &key, std::string_view value) {
  return std::visit(
      [&](auto member) {
        auto &target = settings.*member;
        using Target = std::remove_reference_t<decltype(target)>;
        if constexpr (std::is_same_v<Target, std::string>) return store_text(target, value, key);
        if constexpr (std::is_same_v<Target, int>) return store_whole(target, value, key);
        if constexpr (std::is_same_v<Target, double>) return store_decimal(target, value, key);
        if constexpr (std::is_same_v<Target, bool>) return store_flag(target, value, key);
      },
      key.field);
}

std::string show(const Settings &settings, const Key &key) {
  return std::visit(
      [&](auto member) -> std::string {
        const auto &value = settings.*member;
        using Value = std::remove_cvref_t<decltype(value)>;
        if constexpr (std::is_same_v<Value, std::string>) return key.secret && !value.empty() ? "***" : value;
        if constexpr (std::is_same_v<Value, int>) return std::to_string(value);
        if constexpr (std::is_same_v<Value, double>) return shown(value);
        if constexpr (std::is_same_v<Value, bool>) return std::string(key.choices[value]);
      },
      key.field);
}

// [board] keys that are pin numbers map that pin; the section's other keys are in the table.
std::string store_board_pin(Settings &settings, int pin, std::string_view value) {
  gpiod_board::MappedPin mapped;
  std::string problem = gpiod_board::parse_mapped_pin(value, mapped);
  if (!problem.empty()) return "board pin " + std::to_string(pin) + " " + problem;
  settings.board_pins[pin] = mapped;
  return {};
}

// [board] keys that are chip names say which chip that is.
std::string store_board_chip(Settings &settings, std::string_view chip, std::string_view value) {
  std::string identity;
  std::string problem = gpiod_board::parse_chip_identity(value, identity);
  if (!problem.empty()) return "board " + std::string(chip) + " " + problem;
  settings.board_chips[std::string(chip)] = identity;
  return {};
}

std::string describe_board_pins(const Settings &settings) {
  std::string text;
  for (const auto &[chip, identity] : settings.board_chips)
    text.append(chip).append(" = ").append(identity) += "\n";
  for (const auto &[pin, mapped] : settings.board_pins)
    text += std::to_string(pin) + " = " + gpiod_board::describe_mapped_pin(mapped) + "\n";
  return text;
}

std::string apply_setting(Settings &settings, std::string_view section, std::string_view name,
                          std::string_view value) {
  if (section.empty()) return "key " + quoted_value(name) + " comes before any [section]";
  if (int pin = 0; section == "board" && gpiod_board::parse_pin_number(name, pin))
    return store_board_pin(settings, pin, value);
  if (section == "board" && gpiod_board::is_chip_name(name)) return store_board_chip(settings, name, value);
  bool known_section = false;
  for (const Key &key : kKeys) {
    if (key.section != section) continue;
    known_section = true;
    if (key.name == name) return store(settings, key, value);
  }
  if (!known_section) return "unknown section [" + text::quote_outside(section) + "]";
  return "unknown key " + quoted_value(name) + " in [" + text::quote_outside(section) + "]";
}

bool is_known_section(std::string_view section) {
  return std::ranges::any_of(kKeys, [&](const Key &key) { return key.section == section; });
}

// What one pass of the parser carries: the file's lines, and the settings
// that its keys fill in.
struct Parse {
  explicit Parse(std::string text) : lines(std::move(text), is_known_section) {}
  IniLines lines;
  Settings settings;
};

int handle_setting(void *user, const char *section, const char *name, const char *value) {
  auto &parse = *static_cast<Parse *>(user);
  std::string problem = apply_setting(parse.settings, section, name, value);
  if (problem.empty()) problem = parse.lines.take_key(section, name);
  if (problem.empty()) return 1;
  parse.lines.fail(problem);
  return 0;
}

std::string located(const std::string &path, int line, const std::string &text) {
  return "teleopd: " + text::quote_outside(path) + ":" + std::to_string(line) + ": " + text;
}

std::string unreadable(const std::string &path, const std::string &why) {
  return "teleopd: " + text::quote_outside(path) + ": cannot read the settings: " + why;
}

void warn_if_password_exposed(const std::string &path, const Settings &settings, const RegularFile &file) {
  struct stat status;
  if (settings.broker_password.empty() || fstat(file.fd(), &status) != 0) return;
  if ((status.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
  console_err(Priority::warning,
              "teleopd: warning: %s holds the broker password and can be read by group or others; "
              "run chmod 600 %s\n",
              path.c_str(), path.c_str());
}

// More than any settings file needs: a larger one is not a settings file.
constexpr std::size_t kMostBytes = std::size_t{64} * 1024;

// The whole file, or an empty optional with errno set.
std::optional<std::string> read_whole(const RegularFile &file) {
  std::string text(kMostBytes + 1, '\0');
  ssize_t read = file.read_up_to(text.data(), text.size());
  if (read < 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(read));
  return text;
}

}  // namespace

LoadResult load_settings(const std::string &path, bool explicit_path, Settings &settings,
                         std::string &message) {
  RegularFile file(path);
  if (!file.is_open()) {
    if (file.error() == ENOENT && !explicit_path) {
      message = "teleopd: " + text::quote_outside(path) + " does not exist; running on the default settings";
      settings = Settings{};
      return LoadResult::defaults_used;
    }
    message = unreadable(path, file.problem());
    return LoadResult::error;
  }
  std::optional<std::string> text = read_whole(file);
  if (!text) {
    message = unreadable(path, std::strerror(errno));
    return LoadResult::error;
  }
  if (text->size() > kMostBytes) {
    message = unreadable(path, "larger than " + std::to_string(kMostBytes / 1024) + " KiB");
    return LoadResult::error;
  }

  // An indented line would otherwise continue the previous value, so an
  // indented "port = 1884" would silently end up inside the host name.
  ini_allow_multiline = false;
  Parse parse(std::move(*text));
  int first_error_line = ini_parse_stream(IniLines::read_line, &parse.lines, handle_setting, &parse);
  parse.lines.finish();
  const IniLines &lines = parse.lines;
  if (first_error_line > 0 && (lines.problem().empty() || first_error_line < lines.problem_line())) {
    message = located(path, first_error_line, "expected [section] or key = value");
    return LoadResult::error;
  }
  if (!lines.problem().empty()) {
    message = located(path, lines.problem_line(), lines.problem());
    return LoadResult::error;
  }

  warn_if_password_exposed(path, parse.settings, file);
  settings = parse.settings;
  return LoadResult::ok;
}

std::string settings_conflict(const Settings &settings) {
  // Shortened waits would make a real board start driving before its outputs settled.
  if (settings.sim_startup_scale != 1.0 && settings.gpio_backend != "sim")
    return "teleopd: sim.startup_scale is for tests on the simulated board only, but the backend is " +
           settings.gpio_backend;
  return {};
}

std::string describe_settings(const Settings &settings) {
  std::string text;
  std::string_view section;
  for (const Key &key : kKeys) {
    if (key.section != section) {
      section = key.section;
      text += (text.empty() ? "[" : "\n[") + std::string(section) + "]\n";
    }
    std::string value = show(settings, key);
    text += std::string(key.name) + (value.empty() ? " =\n" : " = " + value + "\n");
    if (key.section == "board" && key.name == "pwm_clock") text += describe_board_pins(settings);
  }
  return text;
}
