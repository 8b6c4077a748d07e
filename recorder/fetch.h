// Fetching a running board's record through the broker. The app's side asks
// on app2dev/<ID>/record, which the shipped ACL lets the app's account write
// and the device's own account read, and no other device either; the board
// answers on dev2app/<ID>/record/<request id>, which only the app's account
// reads. The answer is a run of slices, each the ring's own records behind a
// small header, so that a ring of megabytes never makes one message.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "recorder/event.h"

namespace recorder {

// The request: {"id":"<1-32 hex digits>","since":<wall ms>,"until":<wall ms>}.
struct FetchRequest {
  std::string id;
  std::int64_t since_wall_ms = 0;
  std::int64_t until_wall_ms = INT64_MAX;
};

std::string request_payload(const FetchRequest &request);
// Nothing and one line in why for a payload that is no such request; the id
// names a topic level, so it is held to hex digits.
std::optional<FetchRequest> parse_request(std::string_view payload, std::string &why);
std::string reply_topic(std::string_view device_id, std::string_view request_id);

struct Slice {
  std::uint32_t index = 0;  // from 0, one more for each slice of an answer
  bool last = false;
  bool recorder_off = false;  // the board records nothing: an answer of no events
  std::uint8_t device_type = 0;
  std::vector<Event> events;
};

std::string slice_payload(const Slice &slice);
std::optional<Slice> parse_slice(std::string_view payload, std::string &why);

}  // namespace recorder
