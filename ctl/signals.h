// Ctrl-C and SIGTERM, taken by one thread of their own, so that the broker's
// network thread and the console's threads never see them and a signal is
// honoured whatever the program is doing at that moment.
#pragma once

#include <chrono>
#include <optional>
#include <string>

// Blocks SIGINT and SIGTERM in every thread and starts the thread that takes
// them; call before any other thread starts. Until on_stop_signal says
// otherwise, a stop signal ends the program at once: status 130, after the
// line "teleopctl: interrupted".
void take_stop_signals();
// From now on a stop signal outside wait_stop_signal ends the program at once
// with this line (status 130); with none, it is only noted, for
// stop_requested and wait_stop_signal.
void on_stop_signal(std::optional<std::string> line);
bool stop_requested();
// True when a stop signal arrived, before the call or within timeout (or
// ever, without one); while it waits, a signal ends the wait, not the program.
bool wait_stop_signal(std::chrono::milliseconds timeout);
void wait_stop_signal();
