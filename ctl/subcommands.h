// What teleopctl does for each command; each returns the exit status or throws Failure.
#pragma once

#include "ctl/ctl_options.h"
#include "ctl/failure.h"

Exit run_drive(const CtlOptions &options);
Exit run_stop(const CtlOptions &options);
Exit run_pin(const CtlOptions &options);
Exit run_reload(const CtlOptions &options);
Exit run_reboot(const CtlOptions &options);
Exit run_watch(const CtlOptions &options);
