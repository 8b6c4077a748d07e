#include "ctl/session_name.h"

#include "text/quote.h"

namespace {

constexpr std::size_t kLongestName = 32;

bool bidirectional(std::string_view character) {
  // U+061C, U+200E-U+200F, U+202A-U+202E, U+2066-U+2069 in UTF-8.
  if (character == "\xd8\x9c") return true;
  if (character.size() != 3 || character[0] != '\xe2') return false;
  const auto second = static_cast<unsigned char>(character[1]);
  const auto third = static_cast<unsigned char>(character[2]);
  return (second == 0x80 && (third == 0x8e || third == 0x8f || (third >= 0xaa && third <= 0xae))) ||
         (second == 0x81 && third >= 0xa6 && third <= 0xa9);
}

}  // namespace

std::string given_name(std::string_view text) {
  std::string name;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = text::plain_character_length(text, at);
    if (length == 0 || bidirectional(text.substr(at, length)) || name.size() + length > kLongestName) break;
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
