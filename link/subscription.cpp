#include "link/subscription.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include "console/console.h"
#include "text/quote.h"

namespace {

constexpr int kFirstRefusal = 0x80;

}  // namespace

void Subscription::send_request(struct mosquitto *client) {
  const int options = version_5_ ? MQTT_SUB_OPT_SEND_RETAIN_NEVER : 0;
  const int result = mosquitto_subscribe_v5(client, &pending_mid_, topic_.c_str(), qos_, options, nullptr);
  if (result == MOSQ_ERR_SUCCESS) return;
  console_err(Priority::warning, "Failed to subscribe to %s: %s\n", text::quote_outside(topic_).c_str(),
              mosquitto_strerror(result));
  pending_mid_ = -1;
  retry_at_ = pace_.next_from_now();
}

void Subscription::request(struct mosquitto *client, const std::string &topic, bool version_5) {
  topic_ = topic;
  version_5_ = version_5;
  granted_ = false;
  retry_at_ = {};
  pace_.reset();
  send_request(client);
}

bool Subscription::answered(int mid, int count, const int *reasons) {
  if (mid != pending_mid_ || count < 1 || reasons == nullptr) return false;
  pending_mid_ = -1;
  const int reason = reasons[0];
  if (reason < kFirstRefusal) {
    granted_ = true;
    pace_.reset();
    // The moment from which messages on the topic reach the device: no other
    // sign of it is seen from outside.
    console_err(Priority::debug, "Subscribed to %s\n", text::quote_outside(topic_).c_str());
    return true;
  }
  console_err(Priority::error, "Subscription to %s refused by the broker: %s (code %d)\n",
              text::quote_outside(topic_).c_str(), mosquitto_reason_string(reason), reason);
  retry_at_ = pace_.next_from_now();
  return true;
}

void Subscription::retry_when_due(struct mosquitto *client) {
  if (!link_pace::is_due(retry_at_)) return;
  retry_at_ = {};
  send_request(client);
}
