#include "ctl/session_name.h"

#include "ctl/device_messages.h"
#include "text/quote.h"

namespace {

constexpr std::size_t kLongestName = 32;

}  // namespace

std::string given_name(std::string_view text) {
  std::string name;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = text::plain_character_length(text, at);
    if (length == 0 || bidi_control_at(text, at) || name.size() + length > kLongestName) break;
    name += text.substr(at, length);
    at += length;
  }
  const auto first = name.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return name.substr(first, name.find_last_not_of(' ') - first + 1);
}

std::string browser_device(std::string_view user_agent) {
  const auto has = [&](std::string_view word) { return user_agent.find(word) != std::string_view::npos; };
  if (has("iPhone")) return "iPhone";
  if (has("iPad")) return "iPad";
  if (has("Android")) return has("Mobile") ? "Android phone" : "Android tablet";
  if (has("CrOS")) return "Chromebook";
  if (has("Windows")) return "Windows PC";
  if (has("Macintosh")) return "Mac";
  if (has("Linux")) return "Linux PC";
  return "";
}
