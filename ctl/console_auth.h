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
  static constexpr std::string_view kCookie = "teleopctl_session";

 private:
  std::string token_;
  mutable std::mutex mutex_;
  std::deque<std::string> sessions_;
};
