// Who may use the console: anyone on a loopback address without a token;
// with a token, a browser that gave it once and holds the session cookie.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

class ConsoleAuth {
 public:
  explicit ConsoleAuth(std::string token);  // empty: no token asked
  bool required() const { return !token_.empty(); }
  bool token_matches(std::string_view given) const;
  // A new session key, for the cookie of a browser that gave the token, and
  // who signed in with it (empty: they gave no name).
  std::string open_session(const std::string &name);
  // The name given when the Cookie header's session was opened; empty when none.
  std::string session_name(const std::string &cookie_header) const;
  // The request's Cookie header holds a live session key (always true without a token).
  bool admits(const std::string &cookie_header) const;
  // A key for a browser that gave the token, kept for its later sign-ins:
  // those are budgeted apart from everyone else's, so that guessers on the
  // operator's own address cannot lock the operator out.
  std::string open_browser();
  // The key of a browser that signed in before, from the Cookie header; empty when there is none.
  std::string known_browser(const std::string &cookie_header) const;
  // The cookies' names: their own for each console on a host, since a
  // browser sends a host's cookies to all its ports.
  void name_cookie_for_port(int port);
  const std::string &cookie() const { return cookie_; }
  const std::string &browser_cookie() const { return browser_cookie_; }

 private:
  // The key of the cookie name in the header that is one of keys; empty when none is.
  std::string held_key(const std::string &cookie_header, const std::string &name,
                       const std::deque<std::string> &keys) const;

  std::string token_;
  std::string cookie_ = "teleopctl_session";
  std::string browser_cookie_ = "teleopctl_browser";
  mutable std::mutex mutex_;
  std::deque<std::string> sessions_;
  std::map<std::string, std::string> names_;  // by session key
  std::deque<std::string> browsers_;
};
