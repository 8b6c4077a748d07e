#include "ip.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "console/console.h"

char ip_address[16] = "";

namespace {

// The last IPv4 entry wins, loopback included: on a board with a single
// network interface that is the address the app needs to see.
void keep_last_ipv4(const ifaddrs *list) {
  for (const ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const auto *address = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr);
    char text[sizeof ip_address];
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) {
      std::memcpy(ip_address, text, sizeof text);
    }
  }
}

}  // namespace

int ipaddr() {
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) == -1) {
    console_err(Priority::error, "getifaddrs() error: %s\n", std::strerror(errno));
    return -1;
  }
  keep_last_ipv4(list);
  console_out(Priority::info, "ip:%s\n", ip_address);
  freeifaddrs(list);
  return 0;
}
