// The processes a test started far from its own process tree: a browser that
// su started in a session of its own, and every helper it forks, all carry an
// environment entry the test gave the browser's wrapper.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace camera_test {

// Live processes (zombies aside) whose environment holds entry ("NAME=value").
std::vector<pid_t> processes_with_environment(const std::string &entry);

// Asks them to end, kills what is left after grace, and waits (bounded) for
// them to go. True once none is left.
bool end_processes_with_environment(const std::string &entry, std::chrono::milliseconds grace);

}  // namespace camera_test
