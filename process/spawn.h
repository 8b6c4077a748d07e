// Starting outside programs: found through PATH, with an argument vector and
// no shell, and with no descriptor beyond standard input, output and error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Starts argv[0] found through PATH without waiting for it. One thread for all
// such children collects it as soon as it ends and then runs on_end (if set);
// one that still runs time_limit after its start is ended (SIGTERM, then
// SIGKILL a second later). Returns its pid, or -1 with errno set (and on_end
// never runs).
pid_t spawn_program(const std::vector<std::string> &argv, std::chrono::milliseconds time_limit,
                    std::function<void()> on_end = {});
// Starts argv and waits for it. Returns its wait status, or -1 with errno set.
int run_program(const std::vector<std::string> &argv);
// Waits for a child of this process. Returns its wait status, or -1 with errno set.
int wait_program(pid_t pid);

// Runs argv with its standard output on a pipe and returns what it wrote, at
// most most_bytes of it (the rest is read and dropped). One that has not
// ended within time_limit is killed; *status is its wait status. Empty, with
// errno set, when it cannot be started.
std::optional<std::string> run_program_output(const std::vector<std::string> &argv,
                                              std::chrono::milliseconds time_limit, std::size_t most_bytes,
                                              int *status);

// Sets a variable of this process's environment, which every child started
// afterwards inherits, without racing a start on another thread. Returns 0,
// or -1 with errno set.
int set_environment(const std::string &name, const std::string &value);
