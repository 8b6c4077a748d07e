/*
 * Turns a ring header or an event into its fixed-size bytes and back. Each carries a CRC-32 over
 * its other bytes, a header at its end and a record at its start, and a decoder hands out no field
 * until that matches. Encoder and decoder share the record offsets but each spells out the fields
 * for itself, so a change to the layout has to be made in both.
 */
#include "recorder/ring_format.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace recorder {

namespace {

// Two zero bytes follow the 14 characters, and all 16 are compared.
constexpr char kMagic[16] = "teleopd record";
constexpr std::size_t kHeaderCrcAt = kHeaderBytes - 4;

static_assert(std::endian::native == std::endian::little, "the ring is written little-endian as in memory");

// Uses memcpy because a field need not be aligned for T: kSeq puts eight bytes at offset 4. T also
// sets how many bytes are written.
template <typename T>
void put(unsigned char *at, T value) {
  std::memcpy(at, &value, sizeof value);
}

template <typename T>
T get(const unsigned char *at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

std::uint32_t crc_of(const unsigned char *bytes, std::size_t length) {
  return static_cast<std::uint32_t>(crc32(crc32(0, nullptr, 0), bytes, static_cast<uInt>(length)));
}

// Record layout: the CRC over everything after it comes first.
enum Offset : std::size_t {
  kCrc = 0,
  kSeq = 4,
  kMonotonic = 12,
  kWall = 20,
  kKind = 28,
  kDetail = 29,
  kMessageType = 30,
  kA = 31,
  kB = 32,
  kC = 33,
  // Bytes 34 and 35 stay zero.
  kX = 36,
  kY = 40,
  kPins = 44,
  kVolts = 48,
  kAmperes = 52,
  kSent = 56,
  kText = 64,
};
static_assert(kText + Event::kTextBytes == kRecordBytes);

// A kind outside start to lost makes its record count as damaged, so one added at either end has
// to move this range.
bool known_kind(std::uint8_t kind) {
  return kind >= static_cast<std::uint8_t>(Kind::start) && kind <= static_cast<std::uint8_t>(Kind::lost);
}

}  // namespace

HeaderBytes encode_header(const RingHeader &header) {
  HeaderBytes bytes{};
  std::memcpy(bytes.data(), kMagic, sizeof kMagic);
  put(bytes.data() + 16, header.version);
  put(bytes.data() + 20, header.record_bytes);
  put(bytes.data() + 24, header.capacity);
  bytes[28] = header.device_type;
  // At most 31 bytes, so byte 63 stays zero and ends the ID.
  const std::size_t id_bytes = std::min<std::size_t>(header.device_id.size(), 31);
  std::memcpy(bytes.data() + 32, header.device_id.data(), id_bytes);
  put(bytes.data() + kHeaderCrcAt, crc_of(bytes.data(), kHeaderCrcAt));
  return bytes;
}

std::string decode_header(std::span<const unsigned char> bytes, RingHeader &header) {
  if (bytes.size() < kHeaderBytes || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
    return "not a teleopd flight record";
  if (get<std::uint32_t>(bytes.data() + kHeaderCrcAt) != crc_of(bytes.data(), kHeaderCrcAt))
    return "its header is damaged";
  RingHeader read;
  read.version = get<std::uint32_t>(bytes.data() + 16);
  read.record_bytes = get<std::uint32_t>(bytes.data() + 20);
  read.capacity = get<std::uint32_t>(bytes.data() + 24);
  read.device_type = bytes[28];
  const auto *id = reinterpret_cast<const char *>(bytes.data() + 32);
  read.device_id.assign(id, strnlen(id, 31));
  // Another record size is refused as well, because slots are stepped through by kRecordBytes.
  if (read.version != kFormatVersion || read.record_bytes != kRecordBytes)
    return "written in format " + std::to_string(read.version) + ", and this program reads format " +
           std::to_string(kFormatVersion);
  if (read.capacity == 0) return "its header gives it no room for records";
  // Filled only after all checks, so a refused header leaves the caller's as it was.
  header = read;
  return {};
}

RecordBytes encode_record(const Event &event, std::uint64_t seq) {
  RecordBytes bytes{};
  unsigned char *at = bytes.data();
  put(at + kSeq, seq);
  put(at + kMonotonic, event.monotonic_ns);
  put(at + kWall, event.wall_ns);
  at[kKind] = static_cast<unsigned char>(event.kind);
  at[kDetail] = event.detail;
  at[kMessageType] = event.message_type;
  at[kA] = event.a;
  at[kB] = event.b;
  at[kC] = event.c;
  put(at + kX, event.x);
  put(at + kY, event.y);
  put(at + kPins, event.pins);
  put(at + kVolts, event.volts);
  put(at + kAmperes, event.amperes);
  put(at + kSent, event.sent_ms);
  std::memcpy(at + kText, event.text, Event::kTextBytes);
  // Comes last, since it covers the 92 bytes from kSeq on, unused ones included.
  put(at + kCrc, crc_of(at + kSeq, kRecordBytes - kSeq));
  return bytes;
}

std::optional<Decoded> decode_record(std::span<const unsigned char> bytes, bool &damaged) {
  damaged = false;
  if (bytes.size() < kRecordBytes) return std::nullopt;
  const unsigned char *at = bytes.data();
  const bool blank = std::all_of(at, at + kRecordBytes, [](unsigned char byte) { return byte == 0; });
  // The slots of a new file are all zeros, so this must come before the check below, where seq 0
  // counts as damage.
  if (blank) return std::nullopt;
  const std::uint64_t seq = get<std::uint64_t>(at + kSeq);
  // The kind is checked here so that the cast below gives a known one; detail is not, so code that
  // names it needs a fallback.
  if (get<std::uint32_t>(at + kCrc) != crc_of(at + kSeq, kRecordBytes - kSeq) || seq == 0 ||
      !known_kind(at[kKind])) {
    damaged = true;
    return std::nullopt;
  }
  Decoded decoded;
  decoded.seq = seq;
  Event &event = decoded.event;
  event.monotonic_ns = get<std::int64_t>(at + kMonotonic);
  event.wall_ns = get<std::int64_t>(at + kWall);
  event.kind = static_cast<Kind>(at[kKind]);
  event.detail = at[kDetail];
  event.message_type = at[kMessageType];
  event.a = at[kA];
  event.b = at[kB];
  event.c = at[kC];
  event.x = get<std::int32_t>(at + kX);
  event.y = get<std::int32_t>(at + kY);
  event.pins = get<std::uint32_t>(at + kPins);
  event.volts = get<float>(at + kVolts);
  event.amperes = get<float>(at + kAmperes);
  event.sent_ms = get<double>(at + kSent);
  std::memcpy(event.text, at + kText, Event::kTextBytes);
  return decoded;
}

}  // namespace recorder
