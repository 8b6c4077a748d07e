// Ctrl-C and SIGTERM, taken by whichever thread waits for them, so that the
// broker's network thread and the console's threads never see them.
#pragma once

#include <chrono>

// Blocks SIGINT and SIGTERM; call before any thread starts.
void hold_stop_signals();
// True when SIGINT or SIGTERM arrived within timeout (or ever, without one).
bool wait_stop_signal(std::chrono::milliseconds timeout);
void wait_stop_signal();
