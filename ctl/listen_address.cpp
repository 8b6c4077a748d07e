#include "ctl/listen_address.h"

#include <arpa/inet.h>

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
