// Children started without waiting for them are collected by one thread for
// all of them, not a thread each, and ended when they outlive their time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>

// Hands a running child over. As soon as it has ended it is collected and
// then on_end (if set) runs, on the collector's thread. One still running
// time_limit after this call gets SIGTERM, and SIGKILL a second later.
void collect_child(pid_t pid, std::chrono::milliseconds time_limit, std::function<void()> on_end);
