#include "console/journal.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>

namespace {

bool parse_number(std::string_view text, std::uintmax_t &number) {
  if (text.empty()) return false;
  auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), number);
  return failure == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool is_journal_stream(int fd, const char *journal_stream) {
  if (journal_stream == nullptr) return false;
  const std::string_view value(journal_stream);
  const std::size_t colon = value.find(':');
  std::uintmax_t device = 0;
  std::uintmax_t inode = 0;
  if (colon == std::string_view::npos || !parse_number(value.substr(0, colon), device) ||
      !parse_number(value.substr(colon + 1), inode))
    return false;
  struct stat status {};
  if (fstat(fd, &status) != 0) return false;
  return static_cast<std::uintmax_t>(status.st_dev) == device &&
         static_cast<std::uintmax_t>(status.st_ino) == inode;
}

void append_with_prefixes(std::string &out, Priority priority, std::string_view text) {
  const char prefix[] = {'<', static_cast<char>('0' + static_cast<int>(priority)), '>'};
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    out.append(prefix, sizeof prefix);
    out.append(text.substr(at, next - at));
    at = next;
  }
}
