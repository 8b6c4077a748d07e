#include "config/broker_list.h"

#include <charconv>

namespace {

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

bool parse_port(std::string_view text, int &port) {
  int value = 0;
  auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failure != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) return false;
  port = value;
  return true;
}

// A host name reaches the resolver and the TLS name check as it is: white
// space or a leading dash can only be a mistake.
std::string why_bad_host(std::string_view host) {
  if (host.empty()) return "an empty host name";
  if (host.find_first_of(" \t") != std::string_view::npos) return "a host name with a space";
  if (host.front() == '-') return "a host name starting with '-'";
  return {};
}

std::string parse_entry(std::string_view entry, BrokerAddress &broker) {
  std::string_view host = entry;
  std::string_view port;
  if (entry.starts_with('[')) {
    const auto close = entry.find(']');
    if (close == std::string_view::npos) return "'" + std::string(entry) + "', which lacks its closing ']'";
    host = entry.substr(1, close - 1);
    std::string_view rest = entry.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':'))
      return "'" + std::string(entry) + "', with text after its ']'";
    if (!rest.empty()) port = rest.substr(1);
    if (rest == ":") return "'" + std::string(entry) + "', whose port is empty";
  } else if (const auto colon = entry.rfind(':'); colon != std::string_view::npos) {
    // More than one colon without brackets is a bare IPv6 address.
    if (entry.find(':') == colon) {
      host = entry.substr(0, colon);
      port = entry.substr(colon + 1);
      if (port.empty()) return "'" + std::string(entry) + "', whose port is empty";
    }
  }
  if (std::string why = why_bad_host(host); !why.empty()) return why;
  broker.host = std::string(host);
  broker.port = 0;
  if (!port.empty() && !parse_port(port, broker.port))
    return "'" + std::string(entry) + "', whose port is not a whole number from 1 to 65535";
  return {};
}

}  // namespace

std::string parse_broker_list(std::string_view text, std::vector<BrokerAddress> &brokers) {
  std::vector<BrokerAddress> parsed;
  for (std::size_t start = 0;;) {
    const auto comma = text.find(',', start);
    std::string_view entry =
        trimmed(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    BrokerAddress broker;
    if (std::string why = parse_entry(entry, broker); !why.empty()) return why;
    parsed.push_back(broker);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  brokers = std::move(parsed);
  return {};
}

std::string broker_name(const BrokerAddress &broker, int default_port) {
  const int port = broker.port != 0 ? broker.port : default_port;
  const bool v6 = broker.host.find(':') != std::string::npos;
  return (v6 ? "[" + broker.host + "]" : broker.host) + ":" + std::to_string(port);
}
