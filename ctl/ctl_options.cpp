#include "ctl/ctl_options.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string_view>

#include "config/broker_list.h"
#include "config/regular_file.h"
#include "ctl/failure.h"
#include "text/quote.h"

namespace {

constexpr std::size_t kLongestDeviceId = 29;  // what the daemon reads of its identity file
constexpr std::size_t kLongestSecret = 4096;

const std::vector<std::string> kActionsWithoutDevice = {"list", "versions", "console"};
const std::vector<std::string> kDeviceActions = {"drive",  "stop",  "pin",   "reload",
                                                 "reboot", "watch", "record"};

Failure usage_failure(const std::string &text) {
  return Failure(Exit::usage, text + " (see --help)");
}

bool contains(const std::vector<std::string> &names, const std::string &name) {
  return std::ranges::find(names, name) != names.end();
}

// HOST, HOST:PORT, [ADDRESS]:PORT, or a list of them as the settings take it.
void apply_broker(Settings &settings, const std::string &text) {
  std::vector<BrokerAddress> brokers;
  if (const std::string problem = parse_broker_list(text, brokers); !problem.empty())
    throw usage_failure("--broker '" + text::quote_outside(text) + "': " + problem);
  settings.broker_host = text;
}

std::string program_line(std::string line) {
  // The settings loader speaks as the daemon; here the line is teleopctl's.
  constexpr std::string_view kDaemon = "teleopd: ";
  if (line.starts_with(kDaemon)) line.replace(0, kDaemon.size(), "teleopctl: ");
  return line;
}

Settings load_file(const std::string &path) {
  Settings settings;
  std::string message;
  if (load_settings(path, true, settings, message) == LoadResult::error)
    throw Failure(Exit::config, program_line(message).substr(std::string_view("teleopctl: ").size()));
  return settings;
}

void check_device_id(const std::string &id) {
  if (const std::string problem = device_id_problem(id); !problem.empty()) throw usage_failure(problem);
}

struct Overrides {
  std::optional<std::string> config, broker, user, password_file, tls_ca, tls_cert, tls_key;
};

using Setter = std::optional<std::string> Overrides::*;
const std::map<std::string, Setter, std::less<>> kValued = {
    {"--config", &Overrides::config},   {"--broker", &Overrides::broker},
    {"--user", &Overrides::user},       {"--password-file", &Overrides::password_file},
    {"--tls-ca", &Overrides::tls_ca},   {"--tls-cert", &Overrides::tls_cert},
    {"--tls-key", &Overrides::tls_key},
};

void apply(const Overrides &given, CtlOptions &options) {
  Settings &settings = options.settings;
  if (given.config) settings = load_file(*given.config);
  if (given.broker) apply_broker(settings, *given.broker);
  if (given.user) settings.broker_user = *given.user;
  if (const char *password = std::getenv("TELEOPCTL_PASSWORD"); password && *password)
    settings.broker_password = password;
  if (given.password_file) settings.broker_password = read_secret_file(*given.password_file, "password");
  if (given.tls_ca) settings.broker_tls_ca = *given.tls_ca;
  if (given.tls_cert) settings.broker_tls_cert = *given.tls_cert;
  if (given.tls_key) settings.broker_tls_key = *given.tls_key;
}

}  // namespace

std::string device_id_problem(const std::string &id) {
  if (id.empty()) return "the device ID is empty";
  // What the daemon takes for an ID: it names topics and shows in lines.
  for (std::size_t at = 0; at < id.size();) {
    const std::size_t length = text::plain_character_length(id, at);
    if (length == 0)
      return "device ID '" + text::quote_outside(id) + "' holds a control character or is not UTF-8";
    at += length;
  }
  if (id.size() > kLongestDeviceId)
    return "device ID '" + id + "' is longer than " + std::to_string(kLongestDeviceId) + " bytes";
  if (id.find_first_of("+#") != std::string::npos)
    return "device ID '" + id + "' holds an MQTT wildcard (+ or #)";
  if (id.find('/') != std::string::npos) return "device ID '" + id + "' holds a topic level separator (/)";
  return "";
}

std::string read_secret_file(const std::string &path, const std::string &what) {
  // Not a FIFO, which would hold the open until a writer came, nor a device
  // that never ends; a secret is one short line.
  const RegularFile file(path);
  if (!file.is_open())
    throw Failure(Exit::config,
                  text::quote_outside(path) + ": cannot read the " + what + ": " + file.problem());
  std::string text(kLongestSecret + 1, '\0');
  const ssize_t got = file.read_up_to(text.data(), text.size());
  if (got < 0)
    throw Failure(Exit::config,
                  text::quote_outside(path) + ": cannot read the " + what + ": " + std::strerror(errno));
  text.resize(static_cast<std::size_t>(got));
  std::string line = text.substr(0, text.find('\n'));
  if (line.size() > kLongestSecret)
    throw Failure(Exit::config, text::quote_outside(path) + ": the " + what + " is longer than " +
                                    std::to_string(kLongestSecret) + " characters");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty())
    throw Failure(Exit::config, text::quote_outside(path) + ": the first line, the " + what + ", is empty");
  struct stat status {};
  if (fstat(file.fd(), &status) == 0 && (status.st_mode & (S_IRGRP | S_IROTH)) != 0)
    std::fprintf(stderr,
                 "teleopctl: warning: %s holds the %s and can be read by group or others; run chmod 600 %s\n",
                 text::quote_outside(path).c_str(), what.c_str(), text::quote_outside(path).c_str());
  return line;
}

CtlOptions parse_ctl_options(int argc, const char *const *argv) {
  CtlOptions options;
  Overrides given;
  int index = 1;
  for (; index < argc; ++index) {
    std::string argument = argv[index];
    if (!argument.starts_with("-")) break;
    std::string name = argument.substr(0, argument.find('='));
    const bool inline_value = name.size() < argument.size();
    if (name == "--help" || name == "-h") {
      options.help = true;
      return options;
    }
    if (name == "--version" || name == "-V") {
      options.version = true;
      return options;
    }
    if (name == "--yes" || name == "-y") {
      options.yes = true;
      continue;
    }
    if (name == "--password")
      throw usage_failure(
          "--password would show the password to every local user in the process list; "
          "use --password-file FILE or the environment variable TELEOPCTL_PASSWORD");
    const auto valued = kValued.find(name);
    if (valued == kValued.end()) throw usage_failure("unknown option '" + text::quote_outside(name) + "'");
    std::string value;
    if (inline_value) {
      value = argument.substr(name.size() + 1);
    } else if (index + 1 < argc) {
      value = argv[++index];
    }
    if (value.empty()) throw usage_failure("option '" + text::quote_outside(name) + "' needs a value");
    given.*valued->second = value;
  }
  if (index >= argc) throw usage_failure("no device ID or command given");
  std::string first = argv[index++];
  if (contains(kActionsWithoutDevice, first)) {
    options.action = first;
  } else {
    if (index >= argc)
      throw usage_failure("no command given for device '" + text::quote_outside(first) + "'");
    check_device_id(first);
    options.device = first;
    options.action = argv[index++];
    if (!contains(kDeviceActions, options.action)) {
      if (contains(kActionsWithoutDevice, options.action))
        throw usage_failure("'" + options.action + "' takes no device ID");
      throw usage_failure("unknown command '" + text::quote_outside(options.action) + "'");
    }
  }
  options.arguments.assign(argv + index, argv + argc);
  if (take_flag(options.arguments, "--yes")) options.yes = true;
  // "teleopctl list --help" asks for help as much as "teleopctl --help" does.
  if (take_flag(options.arguments, "--help") || take_flag(options.arguments, "-h")) options.help = true;
  apply(given, options);
  return options;
}

std::optional<std::string> take_option(std::vector<std::string> &arguments, const std::string &name) {
  for (auto at = arguments.begin(); at != arguments.end(); ++at) {
    if (*at == name) {
      if (at + 1 == arguments.end() || at[1].empty())
        throw usage_failure("option '" + name + "' needs a value");
      std::string value = at[1];
      arguments.erase(at, at + 2);
      return value;
    }
    if (at->starts_with(name + "=")) {
      std::string value = at->substr(name.size() + 1);
      arguments.erase(at);
      if (value.empty()) throw usage_failure("option '" + text::quote_outside(name) + "' needs a value");
      return value;
    }
  }
  return std::nullopt;
}

bool take_flag(std::vector<std::string> &arguments, const std::string &name) {
  const auto at = std::ranges::find(arguments, name);
  if (at == arguments.end()) return false;
  arguments.erase(at);
  return true;
}

std::string ctl_usage() {
  return R"(usage: teleopctl [OPTIONS] DEVICE-ID COMMAND [ARGUMENTS]
       teleopctl [OPTIONS] list | versions [--expect FILE] [--wait SECONDS]
       teleopctl [OPTIONS] console [--listen ADDR:PORT] [--token-file FILE] [--trusted-proxy ADDRESS]

Commands for one device:
  drive forward|reverse|left|right VALUE [--for SECONDS] [--take-over]
                  drive as the app does; with --for, the command repeats every
                  300 ms for that long; then it tells when the failsafe took over
                  (a pan-tilt head also takes up and down); a device another
                  operator drives is taken over only with --take-over or a yes
  stop            bring the drive to neutral at once, whoever drives it, and
                  end their claim on the device
  pin N on|off    set one output
  reload          reload the camera page on the board
  reboot [--yes]  reboot the board (asks first on a terminal)
  watch           one line per status report, availability and state change
  record [--since SPAN|TIME] [--until SPAN|TIME] [--json] [--plot FILE.svg]
                  the board's flight record (default: the last 10 minutes), one
                  event a line: commands with their sender, age and verdict, the
                  outputs, the failsafe, the link, the reports; SPAN is back from
                  now (90s, 10m, 2h, 1d), TIME in UTC (2027-01-04T14:03:00Z);
                  --json one JSON object a line; --plot draws the outputs, the
                  failsafe, the link's stalls, dropped commands and the voltage
Each command carries its send time: the device drops one that is more than 1 s
([commands] max_age) slower than the quickest command of its sender, so the
clocks need not agree; what the quickest one took itself is not counted.
Other commands:
  list            the devices the broker knows: online/offline, type, failsafe,
                  version; --expect FILE (one ID a line) names the missing and the
                  unknown, --wait SECONDS listens for reports: the time since each
                  device's last one, and "silent" for an online one that sent none
  versions        the devices counted by the version they run (same options)
  console         a web console on http://127.0.0.1:8470/ (--listen to change;
                  other than loopback it needs a token: --token-file FILE or
                  TELEOPCTL_CONSOLE_TOKEN); behind a proxy, --trusted-proxy
                  ADDRESS takes the client from that proxy's X-Forwarded-For

Options (before the device ID):
  --config FILE         the daemon's settings file format; its [broker] section counts
  --broker HOST[:PORT]  broker address (default localhost:1883); a list
                        "A, B:1884, [::1]:1885" is tried in order
  --user NAME           broker user name
  --password-file FILE  broker password: the file's first line (or set
                        TELEOPCTL_PASSWORD); there is no --password, since the
                        process list shows every argument to every local user
  --tls-ca FILE|DIR     check the broker's certificate against this CA; uses TLS
  --tls-cert FILE, --tls-key FILE   client certificate and key
  -y, --yes             do not ask before a reboot
  -h, --help, -V, --version

Exit statuses: 0 done, 1 not confirmed or not seen on the device, 64 bad
command line or value, 68 unknown device, 69 broker unreachable or device
offline, 75 another operator drives the device, 77 broker refused the
credentials, 78 unusable settings file.
)";
}
