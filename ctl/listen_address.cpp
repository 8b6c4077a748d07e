#include "ctl/listen_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

#include "ctl/failure.h"
#include "text/quote.h"

std::string ListenAddress::text() const {
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return shown + ":" + std::to_string(port);
}

ListenAddress parse_listen_address(const std::string &text) {
  const auto colon = text.rfind(':');
  const auto bad = [&] {
    return Failure(Exit::usage, "--listen must be ADDRESS:PORT (an IPv6 address in brackets), not '" +
                                    text::quote_outside(text) + "'");
  };
  if (colon == std::string::npos || colon == 0) throw bad();
  ListenAddress address;
  address.host = text.substr(0, colon);
  if (address.host.starts_with('[')) {
    if (!address.host.ends_with(']') || address.host.size() < 3) throw bad();
    address.host = address.host.substr(1, address.host.size() - 2);
  } else if (address.host.find(':') != std::string::npos) {
    throw bad();
  }
  const std::string port = text.substr(colon + 1);
  auto [end, problem] = std::from_chars(port.data(), port.data() + port.size(), address.port);
  if (port.empty() || problem != std::errc() || end != port.data() + port.size() || address.port < 0 ||
      address.port > 65535)
    throw bad();
  return address;
}

bool is_loopback(const std::string &host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
}

int listen_on(ListenAddress &address) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo *found = nullptr;
  if (getaddrinfo(address.host.c_str(), std::to_string(address.port).c_str(), &hints, &found) != 0) return -1;
  int listening = -1;
  for (const addrinfo *option = found; option != nullptr && listening < 0; option = option->ai_next) {
    listening = socket(option->ai_family, option->ai_socktype | SOCK_CLOEXEC, option->ai_protocol);
    if (listening < 0) continue;
    const int yes = 1;
    setsockopt(listening, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (option->ai_family == AF_INET6) setsockopt(listening, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (bind(listening, option->ai_addr, option->ai_addrlen) != 0 || listen(listening, SOMAXCONN) != 0 ||
        getsockname(listening, reinterpret_cast<sockaddr *>(&bound), &length) != 0) {
      close(listening);
      listening = -1;
      continue;
    }
    address.port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                                                     : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
  }
  freeaddrinfo(found);
  return listening;
}
