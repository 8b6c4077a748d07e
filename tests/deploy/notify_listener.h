// The service manager's end of the notify protocol: a datagram socket that a
// test names in NOTIFY_SOCKET and reads the daemon's messages from.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "tests/support/trace.h"

namespace deploytest {

struct NotifyMessage {
  std::int64_t t_ns;  // CLOCK_MONOTONIC on arrival
  std::string text;
};

class NotifyListener {
 public:
  // A path, or "@name" for an abstract socket.
  explicit NotifyListener(std::string name) : name_(std::move(name)) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd_ < 0 || name_.size() >= sizeof address.sun_path) throw std::runtime_error("cannot make " + name_);
    std::memcpy(address.sun_path, name_.data(), name_.size());
    if (name_[0] == '@') address.sun_path[0] = '\0';
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    if (bind(fd_, reinterpret_cast<sockaddr *>(&address), length) != 0) {
      close(fd_);
      throw std::runtime_error("cannot bind " + name_ + ": " + std::strerror(errno));
    }
  }
  ~NotifyListener() {
    close(fd_);
    if (name_[0] == '/') unlink(name_.c_str());
  }
  NotifyListener(const NotifyListener &) = delete;
  NotifyListener &operator=(const NotifyListener &) = delete;

  // A fresh abstract name, unique to this process and call.
  static std::string abstract_name() {
    static std::atomic<int> count{0};
    return "@teleopd-test-" + std::to_string(getpid()) + "-" + std::to_string(count++);
  }

  std::string env() const { return "NOTIFY_SOCKET=" + name_; }

  // The next datagram, or nullopt once timeout has passed without one.
  std::optional<NotifyMessage> next(std::chrono::milliseconds timeout) {
    pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
    if (poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char text[512];
    ssize_t size = recv(fd_, text, sizeof text, 0);
    if (size < 0) return std::nullopt;
    return NotifyMessage{testsupport::monotonic_ns(), std::string(text, static_cast<std::size_t>(size))};
  }

 private:
  std::string name_;
  int fd_ = -1;
};

}  // namespace deploytest
