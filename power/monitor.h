// The power monitor's set-up as the daemon runs it: configured and calibrated
// at start and, while that has not been acknowledged, again before each
// status report, so that a chip that answers late (a loose connector, a
// supply that comes up after the board) is set up once it answers. Until
// then the reports carry what the bus reads.
#pragma once

// At start, on the main thread, before the service threads exist; says in
// one line what did not answer.
void power_monitor_start();
// Before each reading, on the report thread; does nothing once set up.
void power_monitor_retry();
