#include "tests/support/daemon.h"

#include <cstdlib>
#include <thread>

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

}  // namespace

Daemon::Daemon(const Sandbox &sandbox, std::vector<std::string> args, std::vector<std::string> extra_env)
    : ChildProcess(daemon_argv(sandbox, std::move(args)), daemon_env(sandbox, std::move(extra_env))) {}

bool wait_ready(Daemon &daemon, std::chrono::seconds timeout) {
  if (!daemon.wait_stdout("Connected to broker", timeout)) return false;
  // The broker's grant of the command subscription: a command published
  // before it is lost.
  if (!daemon.wait_stderr("Subscribed to app2dev/", timeout)) return false;
  // The stale-command window at any pace: the link's delay (5 s, scaled) is
  // longer than the window (4 s, scaled and counted in whole seconds of the
  // start stamp), so one second after the connection the clock has passed
  // the window's last second.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return daemon.running();
}

}  // namespace testsupport
