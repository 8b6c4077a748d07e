#include "link/record_requests.h"

#include <algorithm>
#include <memory>
#include <string_view>

#include "clock/monotonic.h"
#include "link/line_limit.h"
#include "recorder/fetch.h"

namespace recorder {

namespace {

constexpr std::int64_t kNsPerMs = 1'000'000;
// Past this the wall clock in ns would not fit: the request asks for everything up to the end.
constexpr std::int64_t kLargestMs = INT64_MAX / kNsPerMs;

std::int64_t wall_ns_of(std::int64_t wall_ms) {
  if (wall_ms >= kLargestMs) return INT64_MAX;
  if (wall_ms <= -kLargestMs) return INT64_MIN;
  return wall_ms * kNsPerMs;
}

// An app that floods the request topic must not flood the console.
LineLimit &request_lines() {
  static LineLimit lines("request for the flight record");
  return lines;
}

// QoS 1: the answer comes in many slices, and a lost one would leave a hole.
void publish_slice(struct mosquitto *client, const std::string &topic, const Slice &slice) {
  const std::string payload = slice_payload(slice);
  mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                    false);
}

}  // namespace

std::string request_topic(const std::string &command_topic) {
  return command_topic + "/record";
}

bool answer_fetch(Recorder &recorder, struct mosquitto *client, const std::string &command_topic,
                  const std::string &device_id, const struct mosquitto_message &msg) {
  if (msg.topic == nullptr || request_topic(command_topic) != msg.topic) return false;
  std::string why;
  const std::optional<FetchRequest> request =
      parse_request(std::string_view(static_cast<const char *>(msg.payload),
                                     static_cast<std::size_t>(std::max(msg.payloadlen, 0))),
                    why);
  if (!request) {
    request_lines().say("Dropped a request for the flight record: " + why, monotonic_ns());
    return true;
  }
  const std::string topic = reply_topic(device_id, request->id);
  const std::uint8_t device_type = recorder.device_type();
  if (!recorder.running()) {
    Slice off;
    off.last = true;
    off.recorder_off = true;
    off.device_type = device_type;
    publish_slice(client, topic, off);
    return true;
  }
  auto index = std::make_shared<std::uint32_t>(0);
  const bool queued =
      recorder.fetch({.since_wall_ns = wall_ns_of(request->since_wall_ms),
                      .until_wall_ns = wall_ns_of(request->until_wall_ms),
                      .send = [client, topic, device_type, index](std::span<const Event> events, bool last) {
                        Slice slice;
                        slice.index = (*index)++;
                        slice.last = last;
                        slice.device_type = device_type;
                        slice.events.assign(events.begin(), events.end());
                        publish_slice(client, topic, slice);
                      }});
  if (!queued)
    request_lines().say("Dropped a request for the flight record: one is being answered", monotonic_ns());
  return true;
}

}  // namespace recorder
