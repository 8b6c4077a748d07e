// Start-up state, the service threads and the output failsafe.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <ctime>

namespace control {
class Controller;
}
namespace runtime {
struct DaemonParts;
}

// Written by start-up on the main thread before the service threads start,
// only read afterwards.
extern char buffer[30];  // the device ID as read, line end removed
extern char *TOPIC;      // "app2dev/<ID>", the command topic
extern char *TOPIC2;     // "dev2app/<ID>", the status topic
extern char *TOPIC3;     // "<ID>"
extern time_t gStart;    // start stamp, whole seconds of CLOCK_MONOTONIC

extern pthread_t thread[4];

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
// Identification for the outputs: from here on they are the device type's,
// set up as start-up does, with the worker of a device whose drive is queued.
void device_outputs_init(control::Controller &outputs, uint8_t device_type);
// Builds TOPIC, TOPIC2 and TOPIC3 for the ID.
void make_topics(const char *id);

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
void install_stop_handler(runtime::DaemonParts &parts);

// What thread_start returns when all four threads run; otherwise it returns
// the slot that failed. Each thread gets context as its argument: the
// daemon's parts, made at start.
inline constexpr int kAllThreadsStarted = 10086;
int thread_start(ThreadBody app_exit, ThreadBody mqtt_beat, ThreadBody open_sh, ThreadBody mqtt_connect,
                 void *context = nullptr);
void thread_end();

// The failsafe tick and the connection take the daemon's parts
// (runtime::DaemonParts) as their argument; the other two take none.
void *AppExit(void *arg);
void *Mqttbeat(void *arg);
void *opensh(void *arg);
void *Mqtt_onnect(void *arg);

// Stops the command path, applies the failsafe outputs once and ends the
// process with status 0. Runs on the thread that took the stop signal.
[[noreturn]] void stop_daemon(control::Controller &outputs, int signal_number);
// The same for any other reason: prints line and ends with status.
[[noreturn]] void shut_down(control::Controller &outputs, const char *line, int status);
