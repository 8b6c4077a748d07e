/*
 * Converts both halves of a record fetch to and from bytes: the request as JSON, the answer as
 * binary slices of a 16-byte header and fixed-size records. A parser that rejects its payload
 * returns nothing and leaves the reason in why. The slice header has fixed offsets, which builder
 * and parser must keep alike: magic at 0, index at 4, count at 8, flags at 12, device type at 13.
 * Index and count are copied in the machine's own byte order, so both ends must share it.
 */
#include "recorder/fetch.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "json/json_tree.h"
#include "recorder/ring_format.h"

namespace recorder {

namespace {

constexpr char kSliceMagic[4] = {'T', 'R', 'S', '1'};
constexpr std::size_t kSliceHeaderBytes = 16;
constexpr std::size_t kLongestId = 32;
constexpr std::uint8_t kLastFlag = 1;
constexpr std::uint8_t kOffFlag = 2;

bool all_hex(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A missing field yields the caller's default, while one that is present but not a finite number
// yields nothing, so that parse_request can tell the two apart. Clamping to 9e15, which a double
// holds exactly, keeps the cast to a 64-bit integer defined.
std::optional<std::int64_t> wall_ms_of(const cJSON *root, const char *name, std::int64_t absent) {
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(root, name);
  if (item == nullptr) return absent;
  if (!cJSON_IsNumber(item) || !std::isfinite(item->valuedouble)) return std::nullopt;
  constexpr double kLargest = 9e15;
  return static_cast<std::int64_t>(std::clamp(item->valuedouble, -kLargest, kLargest));
}

}  // namespace

std::string request_payload(const FetchRequest &request) {
  JsonTree root(cJSON_CreateObject());
  cJSON_AddStringToObject(root.get(), "id", request.id.c_str());
  cJSON_AddNumberToObject(root.get(), "since", static_cast<double>(request.since_wall_ms));
  // An open end is left out, since a double cannot hold INT64_MAX exactly; parse_request puts it
  // back as its default.
  if (request.until_wall_ms != INT64_MAX)
    cJSON_AddNumberToObject(root.get(), "until", static_cast<double>(request.until_wall_ms));
  JsonText text(cJSON_PrintUnformatted(root.get()));
  return text ? text.get() : "";
}

std::optional<FetchRequest> parse_request(std::string_view payload, std::string &why) {
  JsonTree root(cJSON_ParseWithLength(payload.data(), payload.size()));
  if (!root || !cJSON_IsObject(root.get())) {
    why = "not a JSON object";
    return std::nullopt;
  }
  const cJSON *id = cJSON_GetObjectItemCaseSensitive(root.get(), "id");
  const char *id_text = cJSON_GetStringValue(id);
  // all_hex() accepts an empty text, so the length is checked separately.
  if (id_text == nullptr || std::strlen(id_text) == 0 || std::strlen(id_text) > kLongestId ||
      !all_hex(id_text)) {
    why = "its \"id\" is not 1 to 32 lower-case hex digits";
    return std::nullopt;
  }
  const std::optional<std::int64_t> since = wall_ms_of(root.get(), "since", 0);
  const std::optional<std::int64_t> until = wall_ms_of(root.get(), "until", INT64_MAX);
  if (!since || !until) {
    why = "its \"since\" or \"until\" is not a number";
    return std::nullopt;
  }
  return FetchRequest{.id = id_text, .since_wall_ms = *since, .until_wall_ms = *until};
}

std::string reply_topic(std::string_view device_id, std::string_view request_id) {
  return "dev2app/" + std::string(device_id) + "/record/" + std::string(request_id);
}

std::string slice_payload(const Slice &slice) {
  // Filled with zeros, which leaves header bytes 14 and 15 at 0.
  std::string payload(kSliceHeaderBytes + slice.events.size() * kRecordBytes, '\0');
  std::memcpy(payload.data(), kSliceMagic, sizeof kSliceMagic);
  std::memcpy(payload.data() + 4, &slice.index, sizeof slice.index);
  const auto count = static_cast<std::uint32_t>(slice.events.size());
  std::memcpy(payload.data() + 8, &count, sizeof count);
  payload[12] = static_cast<char>((slice.last ? kLastFlag : 0) | (slice.recorder_off ? kOffFlag : 0));
  payload[13] = static_cast<char>(slice.device_type);
  for (std::size_t at = 0; at < slice.events.size(); ++at) {
    // The number given to a record is its place in this slice, counted from 1; parse_slice takes
    // only the event back.
    const RecordBytes bytes = encode_record(slice.events[at], at + 1);
    std::memcpy(payload.data() + kSliceHeaderBytes + at * kRecordBytes, bytes.data(), kRecordBytes);
  }
  return payload;
}

std::optional<Slice> parse_slice(std::string_view payload, std::string &why) {
  if (payload.size() < kSliceHeaderBytes ||
      std::memcmp(payload.data(), kSliceMagic, sizeof kSliceMagic) != 0) {
    why = "an answer that is not a slice of a flight record";
    return std::nullopt;
  }
  Slice slice;
  std::uint32_t count = 0;
  std::memcpy(&slice.index, payload.data() + 4, sizeof slice.index);
  std::memcpy(&count, payload.data() + 8, sizeof count);
  const auto flags = static_cast<std::uint8_t>(payload[12]);
  slice.last = (flags & kLastFlag) != 0;
  slice.recorder_off = (flags & kOffFlag) != 0;
  slice.device_type = static_cast<std::uint8_t>(payload[13]);
  // Checked before a record is read, so that count cannot lead past the payload: for a count of 2
  // the size must be exactly 16 + 2 * kRecordBytes.
  if (payload.size() != kSliceHeaderBytes + std::size_t{count} * kRecordBytes) {
    why = "a slice of the record whose size does not match its count";
    return std::nullopt;
  }
  const auto *records = reinterpret_cast<const unsigned char *>(payload.data() + kSliceHeaderBytes);
  for (std::uint32_t at = 0; at < count; ++at) {
    bool damaged = false;
    std::optional<Decoded> record =
        decode_record({records + std::size_t{at} * kRecordBytes, kRecordBytes}, damaged);
    if (!record) {
      why = "a slice of the record with a damaged event";
      return std::nullopt;
    }
    slice.events.push_back(record->event);
  }
  return slice;
}

}  // namespace recorder
