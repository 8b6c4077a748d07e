#include "tests/support/broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace testsupport {
namespace {

constexpr const char *kMosquitto = "/usr/sbin/mosquitto";
constexpr int kAttempts = 5;

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

bool accepts_connections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address = loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

bool mentions(const std::string &config, const std::string &word) {
  return config.find(word) != std::string::npos;
}

}  // namespace

int free_port() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
    ::close(fd);
    if (port > 0 && port != 1883) return port;
  }
  throw std::runtime_error("no free loopback port");
}

ClosedPort::ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("no loopback port to hold closed");
  }
  port_ = ntohs(address.sin_port);
}

ClosedPort::~ClosedPort() {
  ::close(fd_);
}

Broker::Broker(const std::string &extra_config)
    : dir_(make_temp_dir("teleopd-broker")), extra_config_(extra_config) {
  // Another process may take the port between our probe and the broker's bind.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    port_ = free_port();
    if (launch()) return;
  }
  std::string last_log = log();
  remove_temp_dir(dir_);
  throw std::runtime_error("mosquitto did not start; its log:\n" + last_log);
}

Broker::~Broker() {
  stop();
  remove_temp_dir(dir_);
}

bool Broker::launch() {
  std::string config_path = dir_ + "/mosquitto.conf";
  {
    std::ofstream config(config_path, std::ios::trunc);
    config << "listener " << port_ << " 127.0.0.1\n";
    if (!mentions(extra_config_, "allow_anonymous") && !mentions(extra_config_, "password_file")) {
      config << "allow_anonymous true\n";
    }
    // As root, mosquitto would switch to its own user and then fail to read
    // files in this private folder.
    if (::geteuid() == 0) config << "user root\n";
    config << "persistence false\n"
           << "log_dest stderr\n"
           << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
           << extra_config_ << "\n";
  }
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{kMosquitto, "-c", config_path},
                                            environment_with({}));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!process_->running()) return false;
    // It says it runs once every listener is open: a further listener of the
    // test's (another port, a socket) that it could not open ends it before.
    if (process_->err().find(" running\n") != std::string::npos && accepts_connections(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void Broker::stop() {
  if (!process_) return;
  process_->signal(SIGTERM);
  if (!process_->wait_exit(std::chrono::seconds(5))) {
    process_->signal(SIGKILL);
    process_->wait_exit(std::chrono::seconds(5));
  }
}

void Broker::start() {
  stop();
  // The port was ours a moment ago; a client's lingering connection does not
  // block a new listener, but give a slow machine a few tries.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (launch()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  throw std::runtime_error("mosquitto did not restart on port " + std::to_string(port_) + "; its log:\n" +
                           log());
}

void Broker::signal(int signo) {
  if (process_) process_->signal(signo);
}

bool Broker::running() const {
  return process_ && process_->running();
}

std::string Broker::log() const {
  return process_ ? process_->err() + process_->out() : "";
}

std::string password_file_config(const std::string &dir, const std::string &user,
                                 const std::string &password) {
  return password_file_config(dir, {{user, password}});
}

std::string password_file_config(const std::string &dir,
                                 const std::vector<std::pair<std::string, std::string>> &accounts) {
  std::string file = dir + "/passwords";
  std::ofstream(file, std::ios::trunc).close();
  for (const auto &[user, password] : accounts) {
    ChildProcess tool({"/usr/bin/mosquitto_passwd", "-b", file, user, password}, environment_with({}));
    auto status = tool.wait_exit(std::chrono::seconds(10));
    if (!status || *status != 0) throw std::runtime_error("mosquitto_passwd failed: " + tool.err());
  }
  return "password_file " + file + "\n";
}

}  // namespace testsupport
