#include "console/line_queue.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// Each text is stored behind a header: stream, priority and length.
struct Header {
  Stream stream;
  Priority priority;
  std::uint32_t length;
};

}  // namespace

LineQueue::LineQueue(std::size_t capacity_bytes) : ring_(capacity_bytes) {}

bool LineQueue::push(Stream stream, Priority priority, std::string_view text, std::size_t keep_free) {
  const std::size_t needed = sizeof(Header) + text.size() + keep_free;
  if (text.size() > UINT32_MAX || needed > ring_.size() - used_) return false;
  const Header header{stream, priority, static_cast<std::uint32_t>(text.size())};
  put(reinterpret_cast<const char *>(&header), sizeof header);
  put(text.data(), text.size());
  return true;
}

void LineQueue::take_all(std::vector<QueuedText> &out) {
  std::size_t count = 0;
  while (used_ > 0) {
    Header header{};
    get(reinterpret_cast<char *>(&header), sizeof header);
    if (count == out.size()) out.emplace_back();
    QueuedText &entry = out[count++];
    entry.stream = header.stream;
    entry.priority = header.priority;
    entry.text.resize(header.length);
    get(entry.text.data(), header.length);
  }
  out.resize(count);
}

// The ring wraps: a piece may be split between its end and its start.
void LineQueue::put(const char *data, std::size_t size) {
  std::size_t write_at = (read_at_ + used_) % ring_.size();
  const std::size_t first = std::min(size, ring_.size() - write_at);
  std::memcpy(ring_.data() + write_at, data, first);
  std::memcpy(ring_.data(), data + first, size - first);
  used_ += size;
}

void LineQueue::get(char *data, std::size_t size) {
  const std::size_t first = std::min(size, ring_.size() - read_at_);
  std::memcpy(data, ring_.data() + read_at_, first);
  std::memcpy(data + first, ring_.data(), size - first);
  read_at_ = (read_at_ + size) % ring_.size();
  used_ -= size;
}
