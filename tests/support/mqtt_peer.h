// The phone app's side of the link: an MQTT client with its own network
// thread that publishes commands and collects what the daemon sends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace testsupport {

class MqttPeer {
 public:
  // Connects to 127.0.0.1:port (with credentials when user is not empty) and
  // waits up to 5 s for the broker to accept; throws std::runtime_error if it
  // does not. After a broker restart the peer reconnects and subscribes again.
  explicit MqttPeer(int port, const std::string &user = "", const std::string &password = "");
  ~MqttPeer();
  MqttPeer(const MqttPeer &) = delete;
  MqttPeer &operator=(const MqttPeer &) = delete;

  // Returns once the broker has confirmed the subscription (QoS 0); topic may
  // hold wildcards.
  void subscribe(const std::string &topic);
  // QoS 0, not retained unless asked; returns once the message has left for
  // the broker. The payload is sent with its length, so it may hold NUL bytes.
  void publish(const std::string &topic, const std::string &payload, bool retain = false);

  // The next message not yet returned by wait_message for this same topic
  // (an exact name or a filter with wildcards), or nullopt on timeout.
  std::optional<std::string> wait_message(const std::string &topic, std::chrono::milliseconds timeout);
  // Every message received so far on the topic (or matching the filter).
  std::vector<std::string> messages(const std::string &topic) const;
  // True while connected (false between a broker stop and the reconnection).
  bool connected() const;
  bool wait_connected(std::chrono::milliseconds timeout);

 private:
  static void on_connect(mosquitto *, void *self, int rc);
  static void on_disconnect(mosquitto *, void *self, int rc);
  static void on_subscribe(mosquitto *, void *self, int mid, int, const int *);
  static void on_publish(mosquitto *, void *self, int mid);
  static void on_message(mosquitto *, void *self, const mosquitto_message *message);
  bool wait_for(std::chrono::milliseconds timeout, const std::function<bool()> &done);
  bool wait_acknowledged(int mid);
  static bool matches(const std::string &filter, const std::string &topic);

  mosquitto *client_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool connected_ = false;
  int connect_result_ = -1;
  std::set<std::string> subscriptions_;
  std::set<int> acknowledged_;                                 // subscribe and publish message ids done
  std::vector<std::pair<std::string, std::string>> received_;  // topic, payload
  std::map<std::string, std::size_t> read_upto_;               // per wait_message topic
};

}  // namespace testsupport
