#include "config/value_checks.h"

#include <algorithm>

#include "text/quote.h"

namespace {

bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// As user names are made on Debian: a letter or '_', then letters, digits,
// '_', '-' or '.', at most 32 characters (a trailing '$' for machine accounts).
bool is_user_name(std::string_view name) {
  if (name.ends_with('$')) name.remove_suffix(1);
  auto is_first = [](char c) { return is_letter(c) || c == '_'; };
  auto is_rest = [&](char c) { return is_first(c) || is_digit(c) || c == '-' || c == '.'; };
  return !name.empty() && name.size() <= 32 && is_first(name.front()) && std::ranges::all_of(name, is_rest);
}

// A scheme (a letter, then letters, digits, '+', '-' or '.'), then "://".
bool is_absolute_address(std::string_view value) {
  const auto separator = value.find("://");
  if (separator == std::string_view::npos || separator == 0) return false;
  std::string_view scheme = value.substr(0, separator);
  auto is_scheme = [](char c) { return is_letter(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; };
  return is_letter(scheme.front()) && std::ranges::all_of(scheme, is_scheme);
}

}  // namespace

std::string quoted_value(std::string_view value) {
  return "'" + text::quote_outside(value) + "'";
}

std::string check_identity_file(std::string_view value) {
  return value.empty() ? "device.identity_file must name a file, not ''" : "";
}

std::string check_desktop_user(std::string_view value) {
  if (is_user_name(value)) return {};
  return "camera.desktop_user must be a user name (a letter or '_', then letters, digits, '_', '-' or '.'), "
         "not " +
         quoted_value(value);
}

// Empty opens no page.
std::string check_page_url(std::string_view value) {
  if (value.empty() || is_absolute_address(value)) return {};
  return "camera.page_url must be an absolute address (a scheme, then ://), not " + quoted_value(value);
}

std::string check_browser(std::string_view value) {
  if (!value.empty() && !value.starts_with('-')) return {};
  return "camera.browser must be a program name that does not start with '-', not " + quoted_value(value);
}
