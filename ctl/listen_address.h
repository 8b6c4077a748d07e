// Where the console listens: ADDR:PORT or [IPv6]:PORT.
#pragma once

#include <string>

struct ListenAddress {
  std::string host;          // without brackets
  int port = 0;              // 0: any free port
  std::string text() const;  // as one writes it in a URL
};

// Throws Failure (usage) when the text is not ADDR:PORT.
ListenAddress parse_listen_address(const std::string &text);
// Only this machine can reach it: 127.0.0.0/8, ::1 or localhost.
bool is_loopback(const std::string &host);
// A socket bound to the address and listening, and the port it got; -1 when
// the address is in use or not one of this machine's.
int listen_on(ListenAddress &address);
