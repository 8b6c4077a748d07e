// Start-up state, the service threads and the output failsafe.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "device/device_table.h"
#include "pthrpoll.h"

// Written by start-up on the main thread before the service threads start,
// only read afterwards.
extern char buffer[30];  // the device ID as read, line end removed
extern char *TOPIC;      // "app2dev/<ID>", the command topic
extern char *TOPIC2;     // "dev2app/<ID>", the status topic
extern char *TOPIC3;     // "<ID>"
extern time_t gStart;    // start stamp, whole seconds of CLOCK_MONOTONIC

// Set by start-up at identification, but atomic because the stop thread runs
// from before then and may read them at any moment.
extern std::atomic<uint8_t> AppExit_pin_pwm;  // 0 none, 1 car, 2 switch board, 3 boat, 4 pan-tilt head
extern std::atomic<ThreadPool *> pool;        // the boat's task pool, null for other device types

extern pthread_t thread[4];
// Failsafe ticks since the last drive or pin command.
extern std::atomic<int> gPwmCount;
// CLOCK_MONOTONIC nanoseconds of the last drive or pin command; 0 before the first.
extern std::atomic<std::int64_t> gLastCommandNs;
// A drive or pin command has arrived: the failsafe starts counting anew.
void note_command();

// The command path holds gCommandLock while it handles one message and drops
// every message once gStopping is set, so a stop can wait for the command in
// hand and then be sure that no other follows.
extern std::mutex gCommandLock;
extern std::atomic<bool> gStopping;

// What one read of the device identity file gave.
enum class IdentityRead { ok, cannot_open, empty, unusable };

// One read of the identity file into id (30 bytes): the first line, at most
// 29 bytes, without its line end. Anything but a regular file cannot be
// opened, and the read never blocks. For unusable, reason says why the ID
// cannot name a topic; for cannot_open, why the file cannot be read.
IdentityRead read_device_id(const char *path, char *id, const char **reason);
// Reads the device identity file until it yields a usable ID; returns buffer.
char *device_inspect();
// The device type that the ID's third and fourth characters name.
uint8_t device_type_of(const char *id);
// Sets up the outputs of a device type, as start-up does, and the pool of a
// device whose drive is queued.
void device_outputs_init(uint8_t device_type);
// Builds TOPIC, TOPIC2 and TOPIC3 for the ID.
void make_topics(const char *id);
// The neutral or stopped outputs of a device type, as the failsafe applies them.
void failsafe_outputs(uint8_t device_type);

// A start-up wait (the settle after identification, the delays before the
// link, the camera page and the first status report) of the given seconds,
// shortened by the test-only sim.startup_scale: its milliseconds, and a sleep
// of that long.
long startup_milliseconds(int seconds);
void startup_delay(int seconds);
// The whole seconds of a start-up window, shortened likewise (rounded down).
time_t startup_seconds(int seconds);

typedef void *(*ThreadBody)(void *);
// Installs the stop path: SIGTERM, SIGINT, SIGHUP and SIGQUIT are taken by a
// thread of their own that calls stop_daemon. Runs first, before any other thread exists.
void install_stop_handler();

// What thread_start returns when all four threads run; otherwise it returns
// the slot that failed.
inline constexpr int kAllThreadsStarted = 10086;
int thread_start(ThreadBody app_exit, ThreadBody mqtt_beat, ThreadBody open_sh, ThreadBody mqtt_connect);
void thread_end();

void *AppExit(void *arg);
void *Mqttbeat(void *arg);
void *opensh(void *arg);
void *Mqtt_onnect(void *arg);

// Stops the command path, applies the failsafe outputs once and ends the
// process with status 0. Runs on the thread that took the stop signal.
[[noreturn]] void stop_daemon(int signal_number);
// The same for any other reason: prints line and ends with status.
[[noreturn]] void shut_down(const char *line, int status);
