// A sender's clock step as the operator is told it: one line on standard
// error as it is noticed, and in the state for a while after (read by the
// failsafe tick, from another thread than the one that judges commands).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "link/command_age.h"

namespace clock_step_note {

// dropped: the command that showed it was dropped as late.
void note(const command_age::ClockStep &step, bool dropped, std::int64_t now_ns);

// The latest step while it is recent enough to show; nullopt otherwise.
std::optional<command_age::ClockStep> shown(std::int64_t now_ns);

// The line said for a step.
std::string line(const command_age::ClockStep &step, bool dropped);

}  // namespace clock_step_note
