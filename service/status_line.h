// The one line that `systemctl status` shows for the daemon: what it does or
// waits for, how the broker link stands and whether the failsafe holds the
// outputs, joined with "; ". Each part is set where it changes, from any
// thread; the line goes to the service manager (STATUS=) only when it changed.
#pragma once

#include <string>

// "waiting for the identity file at PATH", "settling the outputs", "running as a car with ID X".
void status_phase(const std::string &text);
// "broker connected", "broker not connected: why"; empty leaves the link out.
void status_broker(const std::string &text);
void status_failsafe(bool engaged);
