#include "tests/camera/page_counter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace camera_test {
namespace {

const std::string kPage =
    "<!doctype html><html><head><title>camera</title></head><body>camera page</body></html>";

// The request target of "GET /cam?dev=X HTTP/1.1".
std::string target_of(const std::string &request) {
  auto first = request.find(' ');
  if (first == std::string::npos) return "";
  auto second = request.find(' ', first + 1);
  if (second == std::string::npos) return "";
  return request.substr(first + 1, second - first - 1);
}

void send_all(int connection, const std::string &data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = send(connection, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

PageCounter::PageCounter() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    if (listener_ >= 0) close(listener_);
    throw std::runtime_error("page counter: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  server_ = std::thread([this] { serve(); });
}

PageCounter::~PageCounter() {
  stopping_ = true;
  server_.join();
  close(listener_);
}

void PageCounter::serve() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    if (poll(&waiting, 1, 100) <= 0) continue;
    int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    answer(connection);
    close(connection);
  }
}

void PageCounter::answer(int connection) {
  // A browser may open a connection it never uses; it must not hold us up.
  timeval patience{2, 0};
  setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::string request;
  char chunk[2048];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
    ssize_t n = recv(connection, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    request.append(chunk, static_cast<std::size_t>(n));
  }
  {
    std::lock_guard lock(mutex_);
    targets_.push_back(target_of(request));
  }
  // no-store: a reload has to come back here instead of being served from the cache.
  send_all(connection,
           "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache-Control: no-store\r\n"
           "Connection: close\r\nContent-Length: " +
               std::to_string(kPage.size()) + "\r\n\r\n" + kPage);
}

int PageCounter::loads(const std::string &target) const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count(targets_.begin(), targets_.end(), target));
}

bool PageCounter::wait_loads(const std::string &target, int count, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (loads(target) < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::vector<std::string> PageCounter::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

}  // namespace camera_test
