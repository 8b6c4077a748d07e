// The simulated board's trace: one JSON line per GPIO call, appended to a file
// by a writer thread so that a pin call only copies a few bytes.
#pragma once

#include <string>

#include "board/sim/sim_board.h"

namespace sim {

// Opens (appending) the trace file; "" closes it. false with errno set on failure.
bool trace_open(const std::string &path);
// Whether a trace file is open.
bool trace_enabled();
// Queues one line; the writer thread has it in the file within a few milliseconds.
void trace_append(const CallRecord &record);
// Writes out everything queued so far before returning.
void trace_flush();

}  // namespace sim
