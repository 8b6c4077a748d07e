// Who may use the console: anyone on a loopback address without a token;
// with a token, a browser that gave it once and holds the session cookie.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <string_view>

class ConsoleAuth {
 public:
  explicit ConsoleAuth(std::string token);  // empty: no token asked
  bool required() const { return !token_.empty(); }
  bool token_matches(std::string_view given) const;
  // A new session key, for the cookie of a browser that gave the token.
  std::string open_session();
  // The request's Cookie header holds a live session key (always true without a token).
  bool admits(const std::string &cookie_header) const;
  // The cookie's name: one of its own for each console on a host, since a
  // browser sends a host's cookies to all its ports.
  void name_cookie_for_port(int port) { cookie_ = "teleopctl_session_" + std::to_string(port); }
  const std::string &cookie() const { return cookie_; }

 private:
  std::string token_;
  std::string cookie_ = "teleopctl_session";
  mutable std::mutex mutex_;
  std::deque<std::string> sessions_;
};
