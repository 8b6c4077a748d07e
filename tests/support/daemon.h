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
  // The sim.startup_scale of its settings file as it was at the start (1 without one).
  double startup_scale() const { return startup_scale_; }

 private:
  double startup_scale_;
};

// Runs any program the same way (argv[0] a path, no PATH search): for tests of
// the harness itself and of small tools.
using Program = ChildProcess;

// True once the daemon takes commands: it has printed "Connected to broker"
// and its window for stale commands has passed. About 25 s after start on the
// real start-up (identification alone waits 20 s), well under a second
// shortened.
bool wait_ready(Daemon &daemon, std::chrono::seconds timeout = std::chrono::seconds(60));

}  // namespace testsupport
