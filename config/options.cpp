#include "config/options.h"

#include <algorithm>
#include <string_view>

#include "config/settings.h"

namespace {

struct Flag {
  std::string_view long_name;
  std::string_view short_name;  // empty: none
  bool Options::*target;
};

struct Valued {
  std::string_view long_name;
  std::string Options::*target;
};

constexpr Flag kFlags[] = {
    {"--check-config", "", &Options::check_config},
    {"--neutral", "", &Options::neutral},
    {"--help", "-h", &Options::help},
    {"--version", "-V", &Options::version},
};

constexpr Valued kValued[] = {
    {"--config", &Options::config_path},
    {"--gpio", &Options::gpio_backend},
    {"--record-dump", &Options::record_dump},
};

std::string failure(const std::string &text) {
  return "teleopd: " + text + " (see --help)";
}

// Returns an empty string when value is acceptable for the option, else the problem.
std::string check_value(std::string_view option, std::string_view value) {
  if (value.empty()) return "option '" + std::string(option) + "' needs a value";
  if (option != "--gpio" || std::ranges::find(kGpioBackends, value) != std::end(kGpioBackends)) return {};
  std::string names;
  for (std::string_view backend : kGpioBackends)
    names += (names.empty() ? "" : " or ") + std::string(backend);
  return "--gpio must be " + names + ", not '" + std::string(value) + "'";
}

}  // namespace

ParseResult parse_options(int argc, char **argv, Options &options, std::string &message) {
  Options parsed;
  for (int index = 1; index < argc; ++index) {
    std::string_view argument = argv[index];
    std::string_view name = argument.substr(0, argument.find('='));
    bool has_inline_value = name.size() < argument.size();

    auto flag = std::ranges::find_if(kFlags, [&](const Flag &f) {
      return name == f.long_name || (!f.short_name.empty() && name == f.short_name);
    });
    if (flag != std::end(kFlags)) {
      if (has_inline_value) {
        message = failure("option '" + std::string(name) + "' takes no value");
        return ParseResult::error;
      }
      parsed.*flag->target = true;
      continue;
    }

    auto valued = std::ranges::find(kValued, name, &Valued::long_name);
    if (valued != std::end(kValued)) {
      std::string_view value;
      if (has_inline_value) {
        value = argument.substr(name.size() + 1);
      } else if (index + 1 < argc) {
        value = argv[++index];
      }
      std::string problem = check_value(name, value);
      if (!problem.empty()) {
        message = failure(problem);
        return ParseResult::error;
      }
      parsed.*valued->target = value;
      continue;
    }

    bool looks_like_option = argument.size() > 1 && argument[0] == '-';
    message = failure((looks_like_option ? "unknown option '" : "unexpected argument '") +
                      std::string(argument) + "'");
    return ParseResult::error;
  }
  options = parsed;
  return ParseResult::ok;
}

std::string usage_text(const char *program) {
  return std::string("Usage: ") + program +
         " [OPTION]...\n"
         "Runs the device controller: commands from the broker drive the board's outputs.\n"
         "\n"
         "  --config FILE   read the settings from FILE (default " +
         kDefaultConfigPath +
         ")\n"
         "  --gpio NAME     GPIO backend: wiringpi (the board's library), gpiod (the kernel's\n"
         "                  GPIO lines and PWM channels through the board map) or sim (a\n"
         "                  simulated board in the process); overrides the setting gpio.backend\n"
         "  --check-config  print the effective settings (password as ***) and exit\n"
         "  --neutral       put the device's outputs in their failsafe state once and exit\n"
         "  --record-dump FILE  print the flight record in FILE (a ring copied off a board),\n"
         "                  one event a line, and exit\n"
         "  -h, --help      print this help and exit\n"
         "  -V, --version   print the version and exit\n";
}
