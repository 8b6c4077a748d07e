#include "service/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "clock/monotonic.h"
#include "console/console.h"

namespace {

// Written by service_notify_init before the service threads start, only read
// afterwards. next_ping_ns is touched by one thread at a time:
// the main thread during start-up, then the failsafe thread, which starts
// after the main thread's last ping.
std::string notify_socket;
std::int64_t watchdog_usec = 0;
std::int64_t next_ping_ns = 0;
std::atomic<bool> failure_reported{false};
// Set last by service_notify_init: the stop thread, which exists before it
// runs, sees the settings above only through this flag.
std::atomic<bool> initialised{false};

// A whole number above zero, or -1.
std::int64_t positive_number(const char *text) {
  if (text == nullptr) return -1;
  std::string_view view(text);
  std::int64_t number = 0;
  auto [end, failure] = std::from_chars(view.data(), view.data() + view.size(), number);
  if (failure != std::errc() || end != view.data() + view.size() || number <= 0) return -1;
  return number;
}

// The service manager's socket: a path, or an abstract name written with a
// leading '@'. Returns the address length, 0 if the name is neither.
socklen_t notify_address(const std::string &name, sockaddr_un &address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (name.size() < 2 || name.size() >= sizeof address.sun_path) return 0;
  if (name[0] != '/' && name[0] != '@') return 0;
  std::memcpy(address.sun_path, name.data(), name.size());
  // An abstract name starts with a NUL byte and is exactly as long as given.
  if (name[0] == '@') address.sun_path[0] = '\0';
  std::size_t length = offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '/' ? 1 : 0);
  return static_cast<socklen_t>(length);
}

void report_once(const char *what) {
  if (failure_reported.exchange(true)) return;
  // Once only: a failing watchdog ping would otherwise fill the journal.
  console_err(Priority::warning, "cannot notify the service manager at %s: %s\n", notify_socket.c_str(),
              what);
}

void send_message(std::string_view message) {
  if (!initialised.load(std::memory_order_acquire) || notify_socket.empty()) return;
  sockaddr_un address;
  socklen_t length = notify_address(notify_socket, address);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    report_once(std::strerror(errno));
    return;
  }
  if (sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&address),
             length) < 0)
    report_once(std::strerror(errno));
  close(fd);
}

// The watchdog variables are meant for the process the service manager
// started; WATCHDOG_PID, when set, says which one that is.
std::int64_t watchdog_interval_us() {
  std::int64_t usec = positive_number(std::getenv("WATCHDOG_USEC"));
  if (usec <= 0) return 0;
  const char *pid = std::getenv("WATCHDOG_PID");
  if (pid != nullptr && positive_number(pid) != getpid()) return 0;
  return usec;
}

}  // namespace

void service_notify_init() {
  const char *socket_name = std::getenv("NOTIFY_SOCKET");
  notify_socket = socket_name != nullptr ? socket_name : "";
  failure_reported = false;
  sockaddr_un address;
  if (!notify_socket.empty() && notify_address(notify_socket, address) == 0) {
    console_err(Priority::warning,
                "NOTIFY_SOCKET %s is neither an absolute path nor an abstract name; not notifying\n",
                notify_socket.c_str());
    notify_socket.clear();
  }
  watchdog_usec = notify_socket.empty() ? 0 : watchdog_interval_us();
  next_ping_ns = monotonic_ns() + watchdog_usec * 1000 / 2;
  // Programs started later (the browser, sudo) are not this service.
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");
  unsetenv("WATCHDOG_PID");
  initialised.store(true, std::memory_order_release);
}

void service_notify_ready() {
  send_message("READY=1");
}

void service_notify_stopping() {
  send_message("STOPPING=1");
}

void service_notify_status(std::string_view text) {
  std::string message = "STATUS=";
  message.append(text.substr(0, text.find('\n')));
  send_message(message);
}

void service_watchdog_ping() {
  if (watchdog_usec == 0) return;
  std::int64_t now = monotonic_ns();
  if (now < next_ping_ns) return;
  send_message("WATCHDOG=1");
  next_ping_ns = now + watchdog_usec * 1000 / 2;
}

std::int64_t service_watchdog_usec() {
  return watchdog_usec;
}
