// teleopctl DEVICE record: the board's flight record, fetched through the
// broker, as a timeline, JSON lines or a plot.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "ctl/ctl_options.h"
#include "ctl/failure.h"

Exit run_record(const CtlOptions &options);

// A moment as --since and --until take it, in ms of the wall clock: a span
// back from now ("90s", "10m", "2h", "1d"), or a UTC time
// ("2027-01-04T14:03:00Z", the seconds and the Z optional). Throws Failure.
std::int64_t moment_ms(const std::string &text, const std::string &option, std::int64_t now_ms);
