// The brokers a device may use, in the order it tries them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct BrokerAddress {
  std::string host;  // a name or an address, IPv6 without its brackets
  int port = 0;      // 0: the port of [broker] port

  bool operator==(const BrokerAddress &) const = default;
};

// Reads "host[:port], host[:port], ..." (an IPv6 address in brackets when it
// has a port: "[::1]:1884"). Returns an empty text on success, else what is
// wrong with the list, in a few words.
std::string parse_broker_list(std::string_view text, std::vector<BrokerAddress> &brokers);

// "host:port", or "[v6]:port", as a line about the broker names it.
std::string broker_name(const BrokerAddress &broker, int default_port);
