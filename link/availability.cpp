#include "link/availability.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "console/console.h"
#include "service/status_line.h"

namespace {

constexpr int kQos = 1;
constexpr bool kRetained = true;
constexpr std::string_view kOnline = "online";
constexpr std::string_view kOffline = "offline";

// Written once by link_state_topics before the threads start.
std::string availability_topic;
std::string state_topic;

std::atomic<bool> connected{false};
// Set by the stop path: the "offline" it publishes comes back and must stand.
std::atomic<bool> going_offline{false};
std::atomic<bool> fresh{false};

// The ids the broker acknowledged lately, for the stop path to wait on its own.
std::mutex acknowledged_lock;
std::condition_variable acknowledged_changed;
std::vector<int> acknowledged_ids;
constexpr std::size_t kAcknowledgedKept = 64;

int publish(mosquitto *client, const std::string &topic, std::string_view payload, int *mid) {
  return mosquitto_publish(client, mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), kQos,
                           kRetained);
}

}  // namespace

void link_state_topics(const char *status_topic) {
  availability_topic = std::string(status_topic) + "/availability";
  state_topic = std::string(status_topic) + "/state";
}

void link_state_set_will(mosquitto *client, bool version_5, int delay_seconds) {
  if (availability_topic.empty()) return;
  mosquitto_property *properties = nullptr;
  if (version_5 && delay_seconds > 0)
    mosquitto_property_add_int32(&properties, MQTT_PROP_WILL_DELAY_INTERVAL,
                                 static_cast<uint32_t>(delay_seconds));
  // The library takes the properties over.
  if (mosquitto_will_set_v5(client, availability_topic.c_str(), static_cast<int>(kOffline.size()),
                            kOffline.data(), kQos, kRetained, properties) != MOSQ_ERR_SUCCESS)
    mosquitto_property_free_all(&properties);
}

const std::string &link_state_availability_topic() {
  return availability_topic;
}

bool link_state_heard(mosquitto *client, const mosquitto_message &msg) {
  if (msg.topic == nullptr || availability_topic != msg.topic) return false;
  const std::string_view payload(static_cast<const char *>(msg.payload),
                                 msg.payload != nullptr ? static_cast<std::size_t>(msg.payloadlen) : 0);
  // A retained message is what the broker held before this connection; the
  // "online" published on connecting replaces it.
  if (msg.retain || payload != kOffline || !connected || going_offline) return true;
  console_err(Priority::warning,
              "The broker reported this device offline while it is connected: online again\n");
  publish(client, availability_topic, kOnline, nullptr);
  return true;
}

void link_state_connected(mosquitto *client) {
  connected = true;
  publish(client, availability_topic, kOnline, nullptr);
  fresh = true;
  status_broker("broker connected");
}

void link_state_lost() {
  {
    std::lock_guard guard(acknowledged_lock);
    connected = false;
  }
  acknowledged_changed.notify_all();
}

void link_state_acknowledged(int mid) {
  {
    std::lock_guard guard(acknowledged_lock);
    if (acknowledged_ids.size() >= kAcknowledgedKept) acknowledged_ids.clear();
    acknowledged_ids.push_back(mid);
  }
  acknowledged_changed.notify_all();
}

bool link_state_take_fresh() {
  return fresh.exchange(false);
}

bool link_state_publish_state(mosquitto *client, std::string_view json) {
  if (client == nullptr || !connected || state_topic.empty()) return false;
  return publish(client, state_topic, json, nullptr) == MOSQ_ERR_SUCCESS;
}

void link_state_offline(mosquitto *client, std::chrono::milliseconds at_most) {
  going_offline = true;
  if (client == nullptr || !connected) return;
  const auto deadline = std::chrono::steady_clock::now() + at_most;
  int mid = 0;
  if (publish(client, availability_topic, kOffline, &mid) != MOSQ_ERR_SUCCESS) return;
  std::unique_lock guard(acknowledged_lock);
  const bool delivered = acknowledged_changed.wait_until(guard, deadline, [mid] {
    return std::find(acknowledged_ids.begin(), acknowledged_ids.end(), mid) != acknowledged_ids.end();
  });
  // A clean disconnect makes the broker drop the will: only once "offline" is there.
  if (!delivered) return;
  mosquitto_disconnect(client);
  // The connection thread sends the disconnect and sees the link end.
  acknowledged_changed.wait_until(guard, deadline, [] { return !connected.load(); });
}
