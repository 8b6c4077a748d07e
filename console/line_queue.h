// A bounded first-in first-out queue of console texts, each with its stream
// and priority, kept in one block of memory allocated up front: a push never
// allocates and never waits, and a text that does not fit is refused.
// Not synchronised: its owner holds a lock around every call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "console/priority.h"

struct QueuedText {
  Stream stream = Stream::out;
  Priority priority = Priority::info;
  std::string text;
};

class LineQueue {
 public:
  explicit LineQueue(std::size_t capacity_bytes);

  // False, leaving the queue as it was, when the text does not fit with
  // keep_free bytes still free after it.
  bool push(Stream stream, Priority priority, std::string_view text, std::size_t keep_free = 0);
  // Moves every queued text into out, oldest first; out's strings are reused.
  void take_all(std::vector<QueuedText> &out);
  bool empty() const { return used_ == 0; }
  std::size_t used_bytes() const { return used_; }

 private:
  void put(const char *data, std::size_t size);
  void get(char *data, std::size_t size);

  std::vector<char> ring_;
  std::size_t read_at_ = 0;
  std::size_t used_ = 0;
};
