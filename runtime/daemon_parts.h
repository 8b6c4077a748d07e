// What the daemon makes at start and keeps for its whole run, handed to the
// threads and callbacks through the context slots they already have (a
// thread's argument, the MQTT client's user data), so that no module reaches
// another through a global.
#pragma once

#include "control/controller.h"
#include "recorder/recorder.h"
#include "runtime/slow_jobs.h"

namespace runtime {

struct DaemonParts {
  // First, so that it outlives every part that records into it.
  recorder::Recorder recorder;
  control::Controller outputs;
  SlowJobs slow_jobs;
};

}  // namespace runtime
