#include "tests/support/mqtt_peer.h"

#include <mosquitto.h>

#include <stdexcept>

namespace testsupport {
namespace {

constexpr auto kBrokerAnswer = std::chrono::seconds(5);

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

[[noreturn]] void fail(const std::string &what, int rc) {
  throw std::runtime_error("MqttPeer: " + what + ": " + mosquitto_strerror(rc));
}

}  // namespace

MqttPeer::MqttPeer(int port, const std::string &user, const std::string &password) {
  init_library();
  client_ = mosquitto_new(nullptr, true, this);
  if (!client_) throw std::runtime_error("MqttPeer: cannot create a client");
  mosquitto_connect_callback_set(client_, on_connect);
  mosquitto_disconnect_callback_set(client_, on_disconnect);
  mosquitto_subscribe_callback_set(client_, on_subscribe);
  mosquitto_publish_callback_set(client_, on_publish);
  mosquitto_message_callback_set(client_, on_message);
  mosquitto_reconnect_delay_set(client_, 1, 1, false);
  if (!user.empty()) mosquitto_username_pw_set(client_, user.c_str(), password.c_str());
  int rc = mosquitto_connect(client_, "127.0.0.1", port, 60);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_start(client_);
  if (rc != MOSQ_ERR_SUCCESS) {
    mosquitto_destroy(client_);
    fail("connect to port " + std::to_string(port), rc);
  }
  // Read under the lock: a broker restart can make the loop thread write it again.
  int result = -1;
  bool answered = wait_for(kBrokerAnswer, [this, &result] {
    result = connect_result_;
    return result >= 0;
  });
  if (!answered || result != 0) {
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, true);
    mosquitto_destroy(client_);
    throw std::runtime_error(
        "MqttPeer: broker on port " + std::to_string(port) +
        " refused the connection: " + (answered ? mosquitto_connack_string(result) : "no answer"));
  }
}

MqttPeer::~MqttPeer() {
  mosquitto_disconnect(client_);
  mosquitto_loop_stop(client_, false);
  mosquitto_destroy(client_);
}

bool MqttPeer::wait_for(std::chrono::milliseconds timeout, const std::function<bool()> &done) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, done);
}

// Message ids wrap at 65535, so each is forgotten once seen.
bool MqttPeer::wait_acknowledged(int mid) {
  std::unique_lock lock(mutex_);
  bool done = changed_.wait_for(lock, kBrokerAnswer, [&] { return acknowledged_.count(mid) > 0; });
  acknowledged_.erase(mid);
  return done;
}

void MqttPeer::subscribe(const std::string &topic) {
  int mid = 0;
  {
    std::lock_guard lock(mutex_);
    subscriptions_.insert(topic);
  }
  int rc = mosquitto_subscribe(client_, &mid, topic.c_str(), 0);
  if (rc != MOSQ_ERR_SUCCESS) fail("subscribe to " + topic, rc);
  if (!wait_acknowledged(mid)) {
    throw std::runtime_error("MqttPeer: no answer to the subscription to " + topic);
  }
}

void MqttPeer::publish(const std::string &topic, const std::string &payload, bool retain) {
  int mid = 0;
  int rc = mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                             0, retain);
  if (rc != MOSQ_ERR_SUCCESS) fail("publish to " + topic, rc);
  if (!wait_acknowledged(mid)) {
    throw std::runtime_error("MqttPeer: a message to " + topic + " was not sent");
  }
}

bool MqttPeer::matches(const std::string &filter, const std::string &topic) {
  if (filter == topic) return true;
  bool result = false;
  return mosquitto_topic_matches_sub(filter.c_str(), topic.c_str(), &result) == MOSQ_ERR_SUCCESS && result;
}

std::optional<std::string> MqttPeer::wait_message(const std::string &topic,
                                                  std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::size_t &next = read_upto_[topic];
  std::optional<std::string> found;
  changed_.wait_for(lock, timeout, [&] {
    for (; next < received_.size(); ++next) {
      if (matches(topic, received_[next].first)) {
        found = received_[next++].second;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<std::string> MqttPeer::messages(const std::string &topic) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> payloads;
  for (const auto &[name, payload] : received_) {
    if (matches(topic, name)) payloads.push_back(payload);
  }
  return payloads;
}

bool MqttPeer::connected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

bool MqttPeer::wait_connected(std::chrono::milliseconds timeout) {
  return wait_for(timeout, [this] { return connected_; });
}

void MqttPeer::on_connect(mosquitto *client, void *self, int rc) {
  auto *peer = static_cast<MqttPeer *>(self);
  std::set<std::string> topics;
  {
    std::lock_guard lock(peer->mutex_);
    peer->connect_result_ = rc;
    peer->connected_ = rc == 0;
    topics = peer->subscriptions_;
  }
  // A restarted broker has forgotten the subscriptions.
  if (rc == 0) {
    for (const auto &topic : topics) mosquitto_subscribe(client, nullptr, topic.c_str(), 0);
  }
  peer->changed_.notify_all();
}

void MqttPeer::on_disconnect(mosquitto *, void *self, int) {
  auto *peer = static_cast<MqttPeer *>(self);
  {
    std::lock_guard lock(peer->mutex_);
    peer->connected_ = false;
  }
  peer->changed_.notify_all();
}

void MqttPeer::on_subscribe(mosquitto *, void *self, int mid, int, const int *) {
  on_publish(nullptr, self, mid);
}

void MqttPeer::on_publish(mosquitto *, void *self, int mid) {
  auto *peer = static_cast<MqttPeer *>(self);
  {
    std::lock_guard lock(peer->mutex_);
    peer->acknowledged_.insert(mid);
  }
  peer->changed_.notify_all();
}

void MqttPeer::on_message(mosquitto *, void *self, const mosquitto_message *message) {
  auto *peer = static_cast<MqttPeer *>(self);
  std::string payload;
  if (message->payloadlen > 0) {
    payload.assign(static_cast<const char *>(message->payload),
                   static_cast<std::size_t>(message->payloadlen));
  }
  {
    std::lock_guard lock(peer->mutex_);
    peer->received_.emplace_back(message->topic, std::move(payload));
  }
  peer->changed_.notify_all();
}

}  // namespace testsupport
