#include "text/quote.h"

namespace text {

namespace {

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// The code point of a well-formed sequence of length bytes, or -1: overlong
// forms, surrogates and values past U+10FFFF are ill-formed.
long decode(std::string_view text, std::size_t at, std::size_t length) {
  static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  static constexpr long kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (at + length > text.size()) return -1;
  long code = static_cast<unsigned char>(text[at]) & kLeadMask[length];
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[at + i]);
    if (!is_continuation(byte)) return -1;
    code = (code << 6) | (byte & 0x3F);
  }
  if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return -1;
  return code;
}

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

bool is_control(long code) {
  return code < 0x20 || (code >= 0x7F && code <= 0x9F);
}

void append_escaped(std::string &out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (byte) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
  }
}

}  // namespace

std::size_t plain_character_length(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  const std::size_t length = sequence_length(static_cast<unsigned char>(text[at]));
  if (length == 0) return 0;
  const long code = decode(text, at, length);
  return code < 0 || is_control(code) ? 0 : length;
}

std::string quote_outside(std::string_view outside) {
  std::string out;
  out.reserve(outside.size() < kQuotedBytesMax ? outside.size() : kQuotedBytesMax);
  std::size_t at = 0;
  while (at < outside.size()) {
    const std::size_t length = plain_character_length(outside, at);
    const std::size_t taken = length == 0 ? 1 : length;
    if (at + taken > kQuotedBytesMax) break;
    if (length == 0) {
      append_escaped(out, static_cast<unsigned char>(outside[at]));
    } else if (outside[at] == '\\') {
      out += "\\\\";
    } else {
      out.append(outside.substr(at, length));
    }
    at += taken;
  }
  if (at < outside.size()) out += "... (" + std::to_string(outside.size()) + " bytes)";
  return out;
}

}  // namespace text
