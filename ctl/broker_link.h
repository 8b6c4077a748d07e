// teleopctl's connection to the broker: one libmosquitto client with a
// network thread of ours, which reconnects by itself, moving on through the
// broker list as the devices do, and subscribes again.
#pragma once

#include <mosquitto.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/broker_list.h"
#include "config/settings.h"

struct ReceivedMessage {
  std::string topic;
  std::string payload;
  bool retained = false;
};

class BrokerLink {
 public:
  // Called on the network thread.
  using MessageHandler = std::function<void(const ReceivedMessage &)>;
  using LinkHandler = std::function<void(bool up, const std::string &why)>;

  BrokerLink(const Settings &settings, MessageHandler on_message, LinkHandler on_link_change = {});
  ~BrokerLink();
  BrokerLink(const BrokerLink &) = delete;
  BrokerLink &operator=(const BrokerLink &) = delete;

  // Returns once a broker of the settings' list accepted the connection (tried
  // in order). Throws Failure: unavailable when none can be reached within a
  // few seconds each, refused for credentials.
  void connect();
  // Returns once the broker confirmed; throws Failure when it refuses one.
  void subscribe(const std::vector<std::string> &filters);
  // The filters the broker has not confirmed while its answers kept coming
  // (a cluster node waiting on a lost peer holds some back); throws Failure
  // when it refuses one.
  std::vector<std::string> subscribe_answered(const std::vector<std::string> &filters);
  // Returns once the retained messages of the subscriptions so far have
  // arrived; throws Failure when the broker does not answer.
  void settle();
  // QoS 0, not retained, as the app sends; true once it left for the broker.
  bool publish(const std::string &topic, const std::string &payload);
  // The payloads one after the other, without waiting in between.
  bool publish(const std::string &topic, const std::vector<std::string> &payloads);
  // QoS 1 and retained, for what a client that subscribes later must see; an
  // empty payload takes the retained message away. Never queued while the
  // link is down, where it would arrive stale. With confirmed, true once the
  // broker has it; without, once it left.
  bool publish_retained(const std::string &topic, const std::string &payload, bool confirmed);
  bool connected() const;
  std::string address() const;

 private:
  static void handle_connect(mosquitto *, void *self, int reason, int flags, const mosquitto_property *);
  static void handle_disconnect(mosquitto *, void *self, int reason, const mosquitto_property *);
  static void handle_subscribe(mosquitto *, void *self, int mid, int count, const int *granted,
                               const mosquitto_property *);
  static void handle_publish(mosquitto *, void *self, int mid, int reason, const mosquitto_property *);
  static void handle_message(mosquitto *, void *self, const mosquitto_message *, const mosquitto_property *);
  static void keep_log_reason(mosquitto *, void *self, int level, const char *text);
  void set_up_client();
  std::string try_connect(const std::string &host, int port);
  void start_network();
  void run_network();
  void leave_broker(const std::string &why);
  std::string reconnect();
  std::string refusal(int reason) const;
  bool stopping() const;
  bool answered() const;
  bool wait_for(std::chrono::milliseconds timeout, const std::function<bool()> &done);
  int send_subscription(const std::string &filter);

  Settings settings_;
  MessageHandler on_message_;
  LinkHandler on_link_change_;
  mosquitto *client_ = nullptr;
  std::vector<BrokerAddress> brokers_;
  std::size_t broker_index_ = 0;  // the one in use; only the network thread moves it once connected
  bool abandoned_ = false;        // a connect attempt still blocks on the client
  std::thread network_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string address_;  // the broker in use, as a line names it
  bool stopping_ = false;
  std::string lost_why_;
  bool connected_ = false;
  bool ever_connected_ = false;
  std::optional<int> connack_reason_;
  std::string log_reason_;
  std::vector<std::string> filters_;
  std::map<int, bool> subscribed_;  // mid -> granted
  std::set<int> published_;
  std::set<int> unconfirmed_;  // sent without waiting: forgotten once the broker has them
};
