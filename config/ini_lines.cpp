#include "config/ini_lines.h"

#include <cstring>

#include "config/value_checks.h"
#include "text/quote.h"

namespace {

std::string_view without_leading_space(std::string_view line) {
  const auto first = line.find_first_not_of(" \t\r\n\v\f");
  return first == std::string_view::npos ? std::string_view{} : line.substr(first);
}

std::string first_given(int line) {
  return " (first given on line " + std::to_string(line) + ")";
}

}  // namespace

IniLines::IniLines(std::string text, bool (*known_section)(std::string_view))
    : text_(std::move(text)), known_section_(known_section) {}

char *IniLines::read_line(char *buffer, int size, void *self) {
  return static_cast<IniLines *>(self)->next_line(buffer, size);
}

// A line too long for the parser's buffer would otherwise be cut short
// without a word, and one holding a NUL byte would end, for the parser, at
// the NUL: "port = 1884\0garbage" would read as port 1884.
char *IniLines::next_line(char *buffer, int size) {
  if (!problem_.empty() || at_ >= text_.size()) return nullptr;
  ++line_;
  const auto end = text_.find('\n', at_);
  const std::size_t next = end == std::string::npos ? text_.size() : end + 1;
  std::string_view line(text_.data() + at_, next - at_);
  at_ = next;
  // What fits the parser's buffer with a "\r\n" line end and its terminator.
  const std::size_t longest = static_cast<std::size_t>(size) - 3;
  std::string_view content = line.substr(0, line.find_last_not_of("\r\n") + 1);
  if (content.size() > longest) {
    fail("line longer than " + std::to_string(longest) + " characters");
    return nullptr;
  }
  if (line.find('\0') != std::string_view::npos) {
    fail("line holds a NUL byte");
    return nullptr;
  }
  // The line end as the parser would strip it anyway: one '\n'.
  std::memcpy(buffer, content.data(), content.size());
  buffer[content.size()] = '\n';
  buffer[content.size() + 1] = '\0';
  take_section(line);
  return problem_.empty() ? buffer : nullptr;
}

// The parser's own rule: after leading space, '[' and up to the first ']'.
void IniLines::take_section(std::string_view line) {
  // The parser skips a byte order mark at the start of the file.
  if (line_ == 1 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  std::string_view start = without_leading_space(line);
  if (!start.starts_with('[')) return;
  const auto close = start.find(']');
  if (close == std::string_view::npos) return;  // the parser refuses the line itself
  end_section();
  std::string name(start.substr(1, close - 1));
  if (auto seen = sections_seen_.find(name); seen != sections_seen_.end()) {
    fail("section [" + text::quote_outside(name) + "] given twice" + first_given(seen->second));
    return;
  }
  sections_seen_.emplace(name, line_);
  section_ = {name, line_, false};
}

std::string IniLines::take_key(std::string_view section, std::string_view name) {
  section_.has_keys = true;
  std::string key = std::string(section) + '\0' + std::string(name);
  if (auto seen = keys_seen_.find(key); seen != keys_seen_.end())
    return "key " + quoted_value(name) + " given twice in [" + text::quote_outside(section) + "]" +
           first_given(seen->second);
  keys_seen_.emplace(key, line_);
  return {};
}

void IniLines::finish() {
  if (problem_.empty()) end_section();
}

// A section that sets nothing and that the settings do not know can only be
// a misspelt one, whose keys were meant for somewhere else.
void IniLines::end_section() {
  if (section_.line == 0 || section_.has_keys || known_section_(section_.name)) return;
  fail_at(section_.line, "unknown section [" + text::quote_outside(section_.name) + "]");
}

void IniLines::fail_at(int line, std::string text) {
  if (!problem_.empty()) return;
  problem_ = std::move(text);
  problem_line_ = line;
}
