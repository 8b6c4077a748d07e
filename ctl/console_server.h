// teleopctl console: a web page for the devices, served on one address, with
// the broker behind it. Commands come in over HTTP, live data leaves as
// server-sent events; a drive held on the page is repeated here at the app's
// pace only while that page's event stream is open and it keeps saying so.
#pragma once

#include "ctl/ctl_options.h"
#include "ctl/failure.h"

Exit run_console(const CtlOptions &options);
