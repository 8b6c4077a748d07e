// What the test process's own children are doing, read from /proc, and its
// standard output and error captured into files that can be read at any time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace camera_test {

struct ChildCount {
  int running = 0;
  int zombies = 0;
};

// Children of this process, by state.
ChildCount own_children();

// Waits (up to timeout) until no child of this process runs any more; zombies
// are left for the code under test to collect. False on timeout.
bool wait_children_ended(std::chrono::milliseconds timeout);

// Sends standard output and error to files until stop(); gtest's own messages
// would land there too, so assertions belong after stop().
class OutputCapture {
 public:
  explicit OutputCapture(const std::string &dir);
  ~OutputCapture();
  OutputCapture(const OutputCapture &) = delete;
  OutputCapture &operator=(const OutputCapture &) = delete;

  std::string out() const;
  std::string err() const;
  void stop();

 private:
  std::string out_path_, err_path_;
  int saved_out_ = -1, saved_err_ = -1;
};

}  // namespace camera_test
