// teleopctl's command line: broker options first, then the device and what to do.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/settings.h"

struct CtlOptions {
  Settings settings;  // the broker part is what counts
  bool help = false;
  bool version = false;
  bool yes = false;                    // reboot without asking
  std::string device;                  // empty for list and console
  std::string action;                  // drive, pin, reload, reboot, watch, list, console
  std::vector<std::string> arguments;  // what follows the action
};

// Reads the command line, the settings file it names, and the password from
// the file or environment variable it names. Throws Failure.
CtlOptions parse_ctl_options(int argc, const char *const *argv);
std::string ctl_usage();

// The options after an action ("--for 2", "--listen ADDR:PORT"): the value
// of name, removed from arguments, or nullopt. Throws Failure when the value is missing.
std::optional<std::string> take_option(std::vector<std::string> &arguments, const std::string &name);
bool take_flag(std::vector<std::string> &arguments, const std::string &name);
// Empty when the daemon would take id as its device ID, else why not, in a few words.
std::string device_id_problem(const std::string &id);
// The first line of a file, without its line end, for secrets. Throws Failure.
std::string read_secret_file(const std::string &path, const std::string &what);
