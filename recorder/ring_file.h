// The ring on the board's storage: opened once at start, continued where the
// last run left it (the slot after the newest record), written only by the
// recorder's thread. Reading a ring, a board's own or one copied off a board
// that no longer runs, checks it whole before anything is shown.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "recorder/ring_format.h"

namespace recorder {

struct RingContents {
  RingHeader header;
  std::vector<Event> events;  // oldest first
  std::uint64_t damaged = 0;  // slots whose check failed (a write torn by a power loss)
};

// Reads a whole ring; nothing and one line in why when it is no ring of this format.
std::optional<RingContents> read_ring(const std::string &path, std::string &why);
// The same from bytes already in memory.
std::optional<RingContents> read_ring_bytes(std::span<const unsigned char> bytes, std::string &why);

class RingFile {
 public:
  RingFile() = default;
  ~RingFile();
  RingFile(const RingFile &) = delete;
  RingFile &operator=(const RingFile &) = delete;

  // Opens path, or makes it with room for capacity records. A file that is no
  // ring of this format, or of another size or device, is kept beside it as
  // path.old and a new one made; notice says so in one line. Empty on
  // success, else one line saying why the ring cannot be kept.
  std::string open(const std::string &path, const RingHeader &header, std::string &notice);
  bool is_open() const { return fd_ >= 0; }

  // Appends the events after the newest record, wrapping over the oldest;
  // with durable, waits until the storage has them (and all written before).
  // Empty on success, else why it failed.
  std::string append(std::span<const Event> events, bool durable = true);
  // Every record in the ring, oldest first.
  std::vector<Event> read_back() const;

  std::uint64_t next_seq() const { return next_seq_; }
  std::uint64_t bytes_written() const { return bytes_written_; }

 private:
  std::string write_slots(std::span<const Event> events);

  int fd_ = -1;
  std::uint32_t capacity_ = 0;
  std::uint64_t next_seq_ = 1;
  std::uint64_t bytes_written_ = 0;
  std::vector<unsigned char> scratch_;
};

}  // namespace recorder
