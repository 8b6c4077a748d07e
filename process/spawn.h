// Starting outside programs: found through PATH, with an argument vector and
// no shell, and with no descriptor beyond standard input, output and error.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Starts argv[0] found through PATH. Returns the child's pid, or -1 with errno set.
pid_t spawn_program(const std::vector<std::string> &argv);
// Starts argv and waits for it. Returns its wait status, or -1 with errno set.
int run_program(const std::vector<std::string> &argv);
// Collects every child that has ended without waiting for the others.
void reap_children();
