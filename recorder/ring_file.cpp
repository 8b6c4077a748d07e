/*
 * Keeps the newest events as numbered, fixed-size records in one file and reads such a file back.
 * RingFile::open locks the file, checks it whole and continues it, or moves it aside and makes a
 * new one; append then encodes events and writes them from the next slot on. No write position is
 * stored: a record's slot follows from its sequence number, and open takes the next number from
 * the highest one that decodes. open sets fd_ last, and until then append and read_back return
 * empty.
 */
#include "recorder/ring_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace recorder {

namespace {

// Far above any ring the settings allow; a header that claims more is not believed.
constexpr std::uint64_t kLargestRingBytes = std::uint64_t{1} << 30;

// Widened before the product, which could pass 32 bits. 1000 slots give 128 + 1000 * 96 = 96128
// bytes.
std::uint64_t ring_bytes(std::uint32_t capacity) {
  return kHeaderBytes + std::uint64_t{capacity} * kRecordBytes;
}

std::string error_text(const char *what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// pread may return less than asked, so the loop goes on after the bytes it has. A file that ends
// before length is a failure too.
bool read_exactly(int fd, unsigned char *into, std::size_t length, off_t at) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got = pread(fd, into + done, length - done, at + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool write_exactly(int fd, const unsigned char *from, std::size_t length, off_t at) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t put = pwrite(fd, from + done, length - done, at + static_cast<off_t>(done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

struct Slots {
  std::vector<Decoded> records;
  std::uint64_t damaged = 0;
};

Slots decode_slots(std::span<const unsigned char> slots) {
  Slots decoded;
  for (std::size_t at = 0; at + kRecordBytes <= slots.size(); at += kRecordBytes) {
    bool damaged = false;
    if (auto record = decode_record(slots.subspan(at, kRecordBytes), damaged))
      decoded.records.push_back(*record);
    else if (damaged)
      ++decoded.damaged;
  }
  // After a wrap, slot order is not age order: six records in four slots lie as 5, 6, 3, 4 and
  // come out as 3, 4, 5, 6. open relies on the last being the newest.
  std::ranges::sort(decoded.records, {}, &Decoded::seq);
  return decoded;
}

std::vector<Event> events_of(const std::vector<Decoded> &records) {
  std::vector<Event> events;
  events.reserve(records.size());
  for (const Decoded &record : records) events.push_back(record.event);
  return events;
}

// The whole file, or nothing and why.
std::optional<std::vector<unsigned char>> file_bytes(int fd, std::string &why) {
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    why = error_text("cannot read it");
    return std::nullopt;
  }
  if (!S_ISREG(info.st_mode)) {
    why = "not a regular file";
    return std::nullopt;
  }
  if (static_cast<std::uint64_t>(info.st_size) > kLargestRingBytes) {
    why = "larger than any flight record";
    return std::nullopt;
  }
  std::vector<unsigned char> bytes(static_cast<std::size_t>(info.st_size));
  if (!read_exactly(fd, bytes.data(), bytes.size(), 0)) {
    why = error_text("cannot read it");
    return std::nullopt;
  }
  return bytes;
}

// Two daemons on one ring would write over each other's records.
bool locked(int fd) {
  // The lock lasts until the descriptor is closed, so fd_ stays open while the ring is in use.
  return flock(fd, LOCK_EX | LOCK_NB) == 0;
}

}  // namespace

std::optional<RingContents> read_ring_bytes(std::span<const unsigned char> bytes, std::string &why) {
  RingContents contents;
  why = decode_header(bytes, contents.header);
  if (!why.empty()) return std::nullopt;
  // The capacity is used only once the header's CRC has matched, and the size must fit it exactly:
  // 10 slots need 128 + 960 = 1088 bytes.
  if (bytes.size() != ring_bytes(contents.header.capacity)) {
    why = "its size (" + std::to_string(bytes.size()) + " bytes) does not match its header (" +
          std::to_string(ring_bytes(contents.header.capacity)) + " bytes): cut short or damaged";
    return std::nullopt;
  }
  Slots slots = decode_slots(bytes.subspan(kHeaderBytes));
  contents.events = events_of(slots.records);
  contents.damaged = slots.damaged;
  return contents;
}

std::optional<RingContents> read_ring(const std::string &path, std::string &why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    why = error_text("cannot open it");
    return std::nullopt;
  }
  std::optional<std::vector<unsigned char>> bytes = file_bytes(fd, why);
  close(fd);
  if (!bytes) return std::nullopt;
  return read_ring_bytes(*bytes, why);
}

RingFile::~RingFile() {
  if (fd_ >= 0) close(fd_);
}

std::string RingFile::open(const std::string &path, const RingHeader &header, std::string &notice) {
  const std::string parent = path.substr(0, path.find_last_of('/'));
  // For a bare file name parent is the whole path, and the first test keeps that from being made
  // as a directory. mkdir may fail because the parent exists, so its result is ignored.
  if (path.find('/') != std::string::npos && !parent.empty()) mkdir(parent.c_str(), 0750);
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  // Locked before it is read, so that a ring in use is neither continued nor moved aside.
  if (fd >= 0 && !locked(fd)) {
    close(fd);
    return "flight record " + path + " is in use by another running daemon";
  }
  if (fd >= 0) {
    std::string why;
    std::optional<std::vector<unsigned char>> bytes = file_bytes(fd, why);
    std::optional<RingContents> old = bytes ? read_ring_bytes(*bytes, why) : std::nullopt;
    // Slots are computed from the capacity, so a ring of another size cannot be continued.
    if (old && old->header.capacity == header.capacity && old->header.device_id == header.device_id) {
      const Slots slots = decode_slots(std::span<const unsigned char>(*bytes).subspan(kHeaderBytes));
      // A torn record does not count: if 10 was torn and 9 is the newest good one, 10 is given
      // again and lands on the same slot.
      next_seq_ = slots.records.empty() ? 1 : slots.records.back().seq + 1;
      capacity_ = header.capacity;
      fd_ = fd;
      return {};
    }
    close(fd);
    if (!old)
      why = "it is " + why;
    else
      why = "it was made for another size or device ID";
    const std::string kept = path + ".old";
    if (std::rename(path.c_str(), kept.c_str()) != 0)
      return error_text(("cannot move " + path + " aside").c_str());
    notice = "flight record " + path + " not continued (" + why + "): kept as " + kept + ", a new one begins";
  } else if (errno != ENOENT) {
    return error_text(("cannot open " + path).c_str());
  }
  fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0640);
  if (fd < 0) return error_text(("cannot make " + path).c_str());
  if (!locked(fd)) {
    close(fd);
    return "flight record " + path + " is in use by another running daemon";
  }
  const HeaderBytes head = encode_header(header);
  // Room taken at once, so that a full card shows now and not in the middle of a drive.
  const int reserved = posix_fallocate(fd, 0, static_cast<off_t>(ring_bytes(header.capacity)));
  // The reserved room reads as zeros, which decode_record takes for slots never written, so the
  // header is all that needs writing.
  if (reserved != 0 || !write_exactly(fd, head.data(), head.size(), 0) || fdatasync(fd) != 0) {
    // posix_fallocate returns its error instead of setting errno, which error_text reads.
    errno = reserved != 0 ? reserved : errno;
    // The text is made before close and unlink, which can change errno.
    std::string why = error_text(("cannot make " + path).c_str());
    close(fd);
    // A half-made file would otherwise be moved aside at the next open.
    unlink(path.c_str());
    return why;
  }
  capacity_ = header.capacity;
  next_seq_ = 1;
  fd_ = fd;
  return {};
}

std::string RingFile::write_slots(std::span<const Event> events) {
  // One write per contiguous run of slots: at most two per flush, at the wrap.
  while (!events.empty()) {
    // With 1000 slots, next_seq_ at 999 and 5 events, the first pass writes 2 records from slot
    // 998; next_seq_ is then 1001, and the second pass writes the other 3 from slot 0.
    const std::uint64_t slot = (next_seq_ - 1) % capacity_;
    const std::size_t run =
        static_cast<std::size_t>(std::min<std::uint64_t>(events.size(), capacity_ - slot));
    scratch_.resize(run * kRecordBytes);
    for (std::size_t index = 0; index < run; ++index) {
      const RecordBytes bytes = encode_record(events[index], next_seq_ + index);
      std::memcpy(scratch_.data() + index * kRecordBytes, bytes.data(), kRecordBytes);
    }
    const auto at = static_cast<off_t>(kHeaderBytes + slot * kRecordBytes);
    if (!write_exactly(fd_, scratch_.data(), scratch_.size(), at))
      return error_text("cannot write the flight record");
    // Moves on only after a whole run is written, so after a failure the next append starts again
    // at the same slot.
    next_seq_ += run;
    bytes_written_ += scratch_.size();
    events = events.subspan(run);
  }
  return {};
}

std::string RingFile::append(std::span<const Event> events, bool durable) {
  if (fd_ < 0 || events.empty()) return {};
  // More than the ring holds: only the newest fit.
  if (events.size() > capacity_) {
    // Skipped events use up their numbers: with 100 slots, 250 events and next_seq_ at 1,
    // numbering goes on at 151 and the last event gets 250.
    next_seq_ += events.size() - capacity_;
    events = events.last(capacity_);
  }
  if (std::string why = write_slots(events); !why.empty()) return why;
  if (durable && fdatasync(fd_) != 0) return error_text("cannot write the flight record to storage");
  return {};
}

// Gives an empty list both for a ring that is not open and for a failed read.
std::vector<Event> RingFile::read_back() const {
  if (fd_ < 0) return {};
  std::vector<unsigned char> slots(static_cast<std::size_t>(capacity_) * kRecordBytes);
  if (!read_exactly(fd_, slots.data(), slots.size(), static_cast<off_t>(kHeaderBytes))) return {};
  return events_of(decode_slots(slots).records);
}

}  // namespace recorder
