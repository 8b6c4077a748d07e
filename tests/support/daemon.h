// teleopd as a subprocess of the test, on the simulated board, with the
// sandbox's settings and its stand-ins first on PATH.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/sandbox.h"

namespace testsupport {

class Daemon : public ChildProcess {
 public:
  // Runs: teleopd --config <sandbox.settings_path()> --gpio sim <args>, with
  // PATH = sandbox.bin_dir():<PATH> and extra_env ("NAME=value") on top of this
  // process's environment. Killed (SIGKILL, whole group) at destruction.
  Daemon(const Sandbox &sandbox, std::vector<std::string> args = {}, std::vector<std::string> extra_env = {});
};

// Runs any program the same way (argv[0] a path, no PATH search): for tests of
// the harness itself and of small tools.
using Program = ChildProcess;

// True once the daemon takes commands: subscribed, and past its window for
// stale commands. About 26 s after start on the real start-up (identification
// alone waits 20 s), about 1.3 s shortened.
bool wait_ready(Daemon &daemon, std::chrono::seconds timeout = std::chrono::seconds(60));

}  // namespace testsupport
