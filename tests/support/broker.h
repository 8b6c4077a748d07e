// A broker of the test's own: mosquitto on a free loopback port (never 1883),
// its configuration and log in a temporary folder, stopped at destruction.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class ChildProcess;

// A loopback TCP port that was free a moment ago (bound to port 0 and released).
int free_port();

// A loopback TCP port where nothing listens for as long as this lives: held
// bound but not listening, so every connection is refused and no other
// program (another test's broker) can take it meanwhile, as it could a port
// from free_port.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort &) = delete;
  ClosedPort &operator=(const ClosedPort &) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = -1;
};

class Broker {
 public:
  // extra_config: further mosquitto.conf lines, placed after this broker's own
  // "listener <port> 127.0.0.1" line, so per-listener options (certfile, ...)
  // apply to it. Anonymous clients are allowed unless the extra lines mention
  // allow_anonymous or password_file. Throws std::runtime_error if the broker
  // does not accept connections within 5 s.
  explicit Broker(const std::string &extra_config = "");
  ~Broker();
  Broker(const Broker &) = delete;
  Broker &operator=(const Broker &) = delete;

  int port() const { return port_; }
  void stop();   // SIGTERM and wait (SIGKILL after 5 s)
  void start();  // again on the same port; returns once it accepts connections
  bool running() const;
  void signal(int signo);                   // SIGSTOP: a broker that hangs with its connections open
  std::string log() const;                  // what the broker printed so far (this run)
  std::string dir() const { return dir_; }  // its configuration folder

 private:
  bool launch();
  std::string dir_;
  std::string extra_config_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// A mosquitto password file (made with mosquitto_passwd) holding one user;
// returns the line to put in the extra configuration.
std::string password_file_config(const std::string &dir, const std::string &user,
                                 const std::string &password);
// The same with several accounts: (user, password) pairs.
std::string password_file_config(const std::string &dir,
                                 const std::vector<std::pair<std::string, std::string>> &accounts);

}  // namespace testsupport
