// When a writer thread that batches what others queue (console lines, trace
// lines) should linger after a batch: only while batches follow each other
// closely. Then more are coming, and a writer that comes back by itself saves
// the threads that queue them a wake-up each, a system call on the command
// path. Batches far apart (an idle daemon's few lines, commands at a walking
// pace) would only cost the writer a second wake-up per batch for nothing.
#pragma once

#include <chrono>

class FlowWatch {
 public:
  explicit FlowWatch(std::chrono::steady_clock::duration linger) : within_(2 * linger) {}

  // Called as each batch is taken; true when it came soon after the one before.
  bool batch_taken() {
    const auto now = std::chrono::steady_clock::now();
    const bool flowing = now - previous_ < within_;
    previous_ = now;
    return flowing;
  }

 private:
  std::chrono::steady_clock::duration within_;
  std::chrono::steady_clock::time_point previous_{};
};
