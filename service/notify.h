// Telling the service manager that the daemon is ready and still alive: one
// datagram per message to the socket named by NOTIFY_SOCKET. Every call is a
// no-op when the daemon was not started by a service manager.
#pragma once

#include <cstdint>
#include <string_view>

// Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID once, on the main thread
// before any service thread starts, and removes them from the environment so
// that programs the daemon starts do not speak for it.
void service_notify_init();

// READY=1: the settings are read and the board is set up. Sent before the
// daemon waits for its identity file and settles, so that starting the
// service never blocks; from then on the service manager runs the watchdog.
void service_notify_ready();

// STATUS=<text>: the one line `systemctl status` shows, saying what the
// daemon does or waits for. Only text up to a line end is sent.
void service_notify_status(std::string_view text);

// STOPPING=1: the daemon has begun to stop. Safe from the stop thread at any
// moment; before service_notify_init has run it sends nothing.
void service_notify_stopping();

// Sends WATCHDOG=1 once half the watchdog interval has passed since the last
// one. The main thread calls it while it waits during start-up, until the
// failsafe thread runs; from then on only the failsafe tick pings, so that a
// failsafe that stalls stops the pings and the service manager kills and
// restarts the daemon.
void service_watchdog_ping();

// The watchdog interval in force, in microseconds; 0 when there is none.
std::int64_t service_watchdog_usec();
