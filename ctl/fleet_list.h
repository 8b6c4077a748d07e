// teleopctl's fleet-wide commands: what the broker holds of every device,
// and the fleet counted by the version each device runs.
#pragma once

#include "ctl/ctl_options.h"
#include "ctl/failure.h"

Exit run_list(const CtlOptions &options);
Exit run_versions(const CtlOptions &options);
