// How teleopctl fails: one line for standard error and an exit status that
// tells scripts which kind of problem it was (the numbers of sysexits.h).
#pragma once

#include <stdexcept>
#include <string>

enum class Exit : int {
  ok = 0,
  not_done = 1,         // the device did not show what was asked, or the user declined
  usage = 64,           // bad command line or value
  unknown_device = 68,  // the broker holds nothing of the device
  unavailable = 69,     // broker unreachable, or the device offline
  busy = 75,            // another operator drives the device
  refused = 77,         // the broker refused the credentials
  config = 78,          // a settings file that cannot be used
  interrupted = 130,    // Ctrl-C or SIGTERM before it was done, as a shell reports SIGINT
};

class Failure : public std::runtime_error {
 public:
  Failure(Exit status, const std::string &line) : std::runtime_error(line), status_(status) {}
  Exit status() const { return status_; }

 private:
  Exit status_;
};
