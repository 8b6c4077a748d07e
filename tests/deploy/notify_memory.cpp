// Prints the resident memory of a process that sends one READY=1, once with
// our own datagram and once through the system's service library, so that the
// choice between them rests on figures. Decides nothing; run both:
//   build/tests/deploy/notify_memory_ours   build/tests/deploy/notify_memory_libsystemd
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#ifdef NOTIFY_WITH_LIBSYSTEMD
#include <systemd/sd-daemon.h>
#else
#include "service/notify.h"
#endif

namespace {

std::string status_line(const char *key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key, 0) == 0) return line;
  return std::string(key) + " ?";
}

int mapped_libraries() {
  std::ifstream maps("/proc/self/maps");
  std::string last, line;
  int count = 0;
  while (std::getline(maps, line)) {
    auto slash = line.find('/');
    if (slash == std::string::npos || line.find(".so", slash) == std::string::npos) continue;
    std::string path = line.substr(slash);
    if (path != last) ++count;
    last = path;
  }
  return count;
}

}  // namespace

int main() {
  // The listener lives in this process, so nothing outside is needed.
  std::string name = "@teleopd-notify-memory-" + std::to_string(getpid());
  int listener = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data() + 1, name.size() - 1);
  bind(listener, reinterpret_cast<sockaddr *>(&address),
       static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size()));
  setenv("NOTIFY_SOCKET", name.c_str(), 1);

#ifdef NOTIFY_WITH_LIBSYSTEMD
  const char *how = "libsystemd sd_notify";
  sd_notify(0, "READY=1");
#else
  const char *how = "own datagram";
  service_notify_init();
  service_notify_ready();
#endif
  char text[64] = {};
  ssize_t got = recv(listener, text, sizeof text - 1, 0);
  std::printf("%-22s received %-8s %s  %s  shared objects mapped: %d\n", how, got > 0 ? text : "nothing",
              status_line("VmRSS:").c_str(), status_line("RssFile:").c_str(), mapped_libraries());
  return got > 0 ? 0 : 1;
}
