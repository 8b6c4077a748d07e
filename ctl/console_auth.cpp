#include "ctl/console_auth.h"

#include <algorithm>

#include "ctl/random_hex.h"

namespace {

constexpr std::size_t kSessionsKept = 64;  // browsers signed in at once; the oldest goes first
constexpr std::size_t kBrowsersKept = 64;  // browsers that signed in since the start; the oldest goes first

// Takes as long whatever the first difference, so that the time of an answer
// does not tell how much of a guess was right.
bool same_text(std::string_view a, std::string_view b) {
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  for (std::size_t index = 0; index < a.size(); ++index)
    difference |= static_cast<unsigned char>(a[index] ^ (index < b.size() ? b[index] : 0));
  return difference == 0;
}

// The key let go to make room; empty when none was.
std::string keep(std::deque<std::string> &keys, const std::string &key, std::size_t most) {
  keys.push_back(key);
  if (keys.size() <= most) return "";
  std::string oldest = std::move(keys.front());
  keys.pop_front();
  return oldest;
}

}  // namespace

ConsoleAuth::ConsoleAuth(std::string token) : token_(std::move(token)) {}

bool ConsoleAuth::token_matches(std::string_view given) const {
  return required() && same_text(given, token_);
}

void ConsoleAuth::name_cookie_for_port(int port) {
  cookie_ = "teleopctl_session_" + std::to_string(port);
  browser_cookie_ = "teleopctl_browser_" + std::to_string(port);
}

std::string ConsoleAuth::open_session(const std::string &name) {
  std::string key = random_hex(16);
  std::lock_guard lock(mutex_);
  names_.erase(keep(sessions_, key, kSessionsKept));
  if (!name.empty()) names_[key] = name;
  return key;
}

std::string ConsoleAuth::session_name(const std::string &cookie_header) const {
  const std::string key = held_key(cookie_header, cookie_, sessions_);
  std::lock_guard lock(mutex_);
  const auto found = names_.find(key);
  return found == names_.end() ? "" : found->second;
}

std::string ConsoleAuth::open_browser() {
  std::string key = random_hex(16);
  std::lock_guard lock(mutex_);
  keep(browsers_, key, kBrowsersKept);
  return key;
}

bool ConsoleAuth::admits(const std::string &cookie_header) const {
  return !required() || !held_key(cookie_header, cookie_, sessions_).empty();
}

std::string ConsoleAuth::known_browser(const std::string &cookie_header) const {
  return held_key(cookie_header, browser_cookie_, browsers_);
}

std::string ConsoleAuth::held_key(const std::string &cookie_header, const std::string &name,
                                  const std::deque<std::string> &keys) const {
  const std::string prefix = name + "=";
  std::string_view cookies = cookie_header;
  while (!cookies.empty()) {
    const auto end = cookies.find(';');
    std::string_view cookie = cookies.substr(0, end);
    while (cookie.starts_with(' ')) cookie.remove_prefix(1);
    if (cookie.starts_with(prefix)) {
      const std::string_view key = cookie.substr(prefix.size());
      std::lock_guard lock(mutex_);
      if (std::ranges::any_of(keys, [&](const std::string &live) { return same_text(key, live); }))
        return std::string(key);
    }
    if (end == std::string_view::npos) break;
    cookies.remove_prefix(end + 1);
  }
  return "";
}
