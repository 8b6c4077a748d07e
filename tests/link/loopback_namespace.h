// A network namespace of its own holding only the loopback interface, for
// tests of what a board with no network reports.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace linktest {

inline bool interface_ioctl(unsigned long request, ifreq &request_data, std::string &why) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  bool ok = ::ioctl(fd, request, &request_data) == 0;
  if (!ok) why = std::string("ioctl: ") + std::strerror(errno);
  ::close(fd);
  return ok;
}

// Moves the calling thread (and what it starts later) into a new network
// namespace and brings its loopback interface up. False, with the reason,
// where namespaces are not allowed.
inline bool enter_loopback_only_namespace(std::string &why) {
  if (::unshare(CLONE_NEWNET) != 0) {
    why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return false;
  }
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (!interface_ioctl(SIOCGIFFLAGS, request, why)) return false;
  request.ifr_flags |= IFF_UP;
  return interface_ioctl(SIOCSIFFLAGS, request, why);
}

// Adds an IPv4 address as an alias ("lo:1") of an interface.
inline bool add_alias_address(const char *alias, const char *address, std::string &why) {
  ifreq request{};
  std::strncpy(request.ifr_name, alias, IFNAMSIZ - 1);
  auto *in = reinterpret_cast<sockaddr_in *>(&request.ifr_addr);
  in->sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &in->sin_addr);
  return interface_ioctl(SIOCSIFADDR, request, why);
}

}  // namespace linktest
