// The ring file's layout, the same on every board and in teleopctl: a header
// that says what the file is, then a fixed number of slots of one record
// each. Every record carries its sequence number and a CRC-32 of its bytes,
// so the newest one is found without a header write per flush, and a slot
// torn by a power loss is told from a good one. Little-endian throughout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "recorder/event.h"

namespace recorder {

inline constexpr std::uint32_t kFormatVersion = 1;
inline constexpr std::size_t kHeaderBytes = 128;
inline constexpr std::size_t kRecordBytes = 96;

struct RingHeader {
  std::uint32_t version = kFormatVersion;
  std::uint32_t record_bytes = kRecordBytes;
  std::uint32_t capacity = 0;  // slots
  std::uint8_t device_type = 0;
  std::string device_id;  // at most 31 bytes
};

using HeaderBytes = std::array<unsigned char, kHeaderBytes>;
using RecordBytes = std::array<unsigned char, kRecordBytes>;

HeaderBytes encode_header(const RingHeader &header);
// Empty, or one line saying why the bytes are no ring header of this version.
std::string decode_header(std::span<const unsigned char> bytes, RingHeader &header);

// seq counts from 1; 0 marks a slot never written.
RecordBytes encode_record(const Event &event, std::uint64_t seq);

struct Decoded {
  std::uint64_t seq = 0;
  Event event;
};
// Nothing for an empty or damaged slot (damaged: set when its bytes are not all zero).
std::optional<Decoded> decode_record(std::span<const unsigned char> bytes, bool &damaged);

}  // namespace recorder
