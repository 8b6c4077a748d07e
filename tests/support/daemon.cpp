#include "tests/support/daemon.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/clock.h"

namespace testsupport {
namespace {

std::vector<std::string> daemon_argv(const Sandbox &sandbox, std::vector<std::string> args) {
  std::vector<std::string> argv{TELEOPD_BINARY, "--config", sandbox.settings_path(), "--gpio", "sim"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::vector<std::string> daemon_env(const Sandbox &sandbox, std::vector<std::string> extra_env) {
  const char *path = std::getenv("PATH");
  std::string search = sandbox.bin_dir() + ":" + (path && *path ? path : "/usr/bin:/bin");
  // A PATH given by the test wins over ours.
  extra_env.insert(extra_env.begin(), "PATH=" + search);
  std::vector<std::string> deduplicated;
  for (auto it = extra_env.rbegin(); it != extra_env.rend(); ++it) {
    auto name = it->substr(0, it->find('='));
    bool seen = false;
    for (const auto &kept : deduplicated) seen = seen || kept.substr(0, kept.find('=')) == name;
    if (!seen) deduplicated.insert(deduplicated.begin(), *it);
  }
  return environment_with(deduplicated);
}

// A start-up wait as the daemon shortens it: its seconds times the scale, in
// whole milliseconds.
std::int64_t shortened_ms(int seconds, double scale) {
  return std::llround(seconds * 1000.0 * scale);
}

// The daemon's start stamp is the whole second of CLOCK_MONOTONIC before its
// threads start; the link comes up no sooner than the connect delay after it,
// and commands are dropped while the clock reads no more than the stamp plus
// the stale window's whole seconds. Seen at seen_ns, the connection bounds
// the stamp from above, which gives the second from which commands count.
time_t first_second_for_commands(std::int64_t seen_ns, double scale) {
  constexpr int kConnectDelaySeconds = 5;
  constexpr int kStaleWindowSeconds = 4;
  std::int64_t latest_stamp_ns = seen_ns - shortened_ms(kConnectDelaySeconds, scale) * 1'000'000;
  auto latest_stamp = static_cast<time_t>(latest_stamp_ns / 1'000'000'000);
  return latest_stamp + static_cast<time_t>(shortened_ms(kStaleWindowSeconds, scale) / 1000) + 1;
}

// The last sim.startup_scale in the file, read as the daemon's own parser
// would for the plain "key = value" lines that tests write.
double startup_scale_in(const std::string &settings_path) {
  // A test may have put a FIFO or a device there, which reading would hang on.
  std::error_code error;
  if (!std::filesystem::is_regular_file(settings_path, error)) return 1.0;
  std::ifstream file(settings_path);
  std::string line;
  std::string section;
  double scale = 1.0;
  while (std::getline(file, line)) {
    std::istringstream words(line);
    std::string key, equals, value;
    if (line.starts_with("[")) {
      section = line.substr(1, line.find(']') - 1);
    } else if (section == "sim" && words >> key >> equals >> value && key == "startup_scale" &&
               equals == "=") {
      scale = std::strtod(value.c_str(), nullptr);
    }
  }
  return scale;
}

}  // namespace

Daemon::Daemon(const Sandbox &sandbox, std::vector<std::string> args, std::vector<std::string> extra_env)
    : ChildProcess(daemon_argv(sandbox, std::move(args)), daemon_env(sandbox, std::move(extra_env))),
      startup_scale_(startup_scale_in(sandbox.settings_path())) {}

bool wait_ready(Daemon &daemon, std::chrono::seconds timeout) {
  if (!daemon.wait_stdout("Connected to broker", timeout)) return false;
  timespec first{first_second_for_commands(monotonic_ns(), daemon.startup_scale()), 0};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &first, nullptr) == EINTR) {
  }
  return daemon.running();
}

}  // namespace testsupport
