// Telling the service manager that the daemon is ready and still alive: one
// datagram per message to the socket named by NOTIFY_SOCKET. Every call is a
// no-op when the daemon was not started by a service manager.
#pragma once

#include <cstdint>

// Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID once, on the main thread
// before any service thread starts, and removes them from the environment so
// that programs the daemon starts do not speak for it.
void service_notify_init();

// READY=1: start-up is over and the service threads run.
void service_notify_ready();

// Called on every failsafe tick; sends WATCHDOG=1 once half the watchdog
// interval has passed since the last one. A failsafe that stalls stops the
// pings, and the service manager then kills and restarts the daemon.
void service_watchdog_tick();

// The watchdog interval in force, in microseconds; 0 when there is none.
std::int64_t service_watchdog_usec();

// Test hook: with TELEOPD_TEST_HOLD_FAILSAFE_S=N in the environment at start,
// the first tick N seconds after service_notify_init holds the calling thread
// for good, as a hung failsafe would be held, while every other thread runs
// on. Read once by service_notify_init; unset, it costs one comparison a tick.
inline constexpr const char *kHoldFailsafeVariable = "TELEOPD_TEST_HOLD_FAILSAFE_S";
