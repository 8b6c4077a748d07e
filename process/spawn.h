// Starting outside programs: found through PATH, with an argument vector and
// no shell, and with no descriptor beyond standard input, output and error.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Starts argv[0] found through PATH without waiting for it; the child is
// collected as soon as it ends. Returns its pid, or -1 with errno set.
pid_t spawn_program(const std::vector<std::string> &argv);
// Starts argv and waits for it. Returns its wait status, or -1 with errno set.
int run_program(const std::vector<std::string> &argv);

// Starts argv with its standard output on a pipe whose read end (close-on-exec)
// is stored in *output. Returns the child's pid, or -1 with errno set; the
// caller reads the pipe to its end, closes it and then calls wait_program.
pid_t spawn_program_output(const std::vector<std::string> &argv, int *output);
// Waits for a child started by spawn_program_output. Returns its wait status,
// or -1 with errno set.
int wait_program(pid_t pid);

// Sets a variable of this process's environment, which every child started
// afterwards inherits, without racing a start on another thread. Returns 0,
// or -1 with errno set.
int set_environment(const std::string &name, const std::string &value);
