// The failsafe's engagements, told once each: one line on standard error when
// it engages after commands stopped (with the time since the last command),
// one when commands resume, and the failsafe part of the service status.
// Called on every failsafe tick, on the failsafe thread alone.
#pragma once

#include <cstdint>

// engaged: the failsafe holds the outputs on this tick. last_command_ns: the
// CLOCK_MONOTONIC time of the last drive or pin command, 0 before the first.
void failsafe_events_tick(bool engaged, std::int64_t last_command_ns);
