// A tiny HTTP server on 127.0.0.1 that answers every request with a small page
// and remembers the request targets, so a test can count page loads.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace camera_test {

class PageCounter {
 public:
  // Listens on a free loopback port; throws std::runtime_error if it cannot.
  PageCounter();
  ~PageCounter();
  PageCounter(const PageCounter &) = delete;
  PageCounter &operator=(const PageCounter &) = delete;

  int port() const { return port_; }
  // Requests whose target is exactly target ("/cam?dev=0104").
  int loads(const std::string &target) const;
  // True once loads(target) >= count, false after timeout.
  bool wait_loads(const std::string &target, int count, std::chrono::milliseconds timeout) const;
  std::vector<std::string> targets() const;

 private:
  void serve();
  void answer(int connection);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  std::thread server_;
};

}  // namespace camera_test
