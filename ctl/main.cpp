// teleopctl: drive, set, reload, reboot and watch teleopd devices through
// their broker, from a terminal or from a web console.
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>

#include "ctl/console_server.h"
#include "ctl/ctl_options.h"
#include "ctl/failure.h"
#include "ctl/fleet_list.h"
#include "ctl/record_command.h"
#include "ctl/signals.h"
#include "ctl/subcommands.h"

namespace {

const std::map<std::string, std::function<Exit(const CtlOptions &)>> kActions = {
    {"drive", run_drive},     {"stop", run_stop},     {"pin", run_pin},   {"reload", run_reload},
    {"reboot", run_reboot},   {"watch", run_watch},   {"list", run_list}, {"versions", run_versions},
    {"console", run_console}, {"record", run_record},
};

Exit run(int argc, char **argv) {
  const CtlOptions options = parse_ctl_options(argc, argv);
  if (options.help) {
    std::fputs(ctl_usage().c_str(), stdout);
    return Exit::ok;
  }
  if (options.version) {
    std::printf("teleopctl %s\n", TELEOPD_VERSION);
    return Exit::ok;
  }
  // A page that goes away mid-answer must not end the console.
  if (options.action == "console") std::signal(SIGPIPE, SIG_IGN);
  return kActions.at(options.action)(options);
}

}  // namespace

int main(int argc, char **argv) {
  take_stop_signals();
  try {
    return static_cast<int>(run(argc, argv));
  } catch (const Failure &failure) {
    std::fprintf(stderr, "teleopctl: %s\n", failure.what());
    return static_cast<int>(failure.status());
  } catch (const std::exception &failure) {
    std::fprintf(stderr, "teleopctl: %s\n", failure.what());
    return static_cast<int>(Exit::not_done);
  }
}
