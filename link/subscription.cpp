#include "link/subscription.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <string>

#include "console/console.h"
#include "link/retry_pace.h"
#include "text/quote.h"

namespace command_subscription {

namespace {

constexpr int kFirstRefusal = 0x80;

std::string g_topic;
bool g_version_5 = true;
int g_pending_mid = -1;
timespec g_retry_at{};  // zero: none pending
link_pace::RetryPace g_pace;

void send_request(struct mosquitto *client) {
  const int options = g_version_5 ? MQTT_SUB_OPT_SEND_RETAIN_NEVER : 0;
  const int result = mosquitto_subscribe_v5(client, &g_pending_mid, g_topic.c_str(), 0, options, nullptr);
  if (result == MOSQ_ERR_SUCCESS) return;
  console_err(Priority::warning, "Failed to subscribe to %s: %s\n", text::quote_outside(g_topic).c_str(),
              mosquitto_strerror(result));
  g_pending_mid = -1;
  g_retry_at = g_pace.next_from_now();
}

}  // namespace

void request(struct mosquitto *client, const char *topic, bool version_5) {
  g_topic = topic != nullptr ? topic : "";
  g_version_5 = version_5;
  g_retry_at = {};
  g_pace.reset();
  send_request(client);
}

void answered(struct mosquitto *, void *, int mid, int count, const int *reasons) {
  if (mid != g_pending_mid || count < 1 || reasons == nullptr) return;
  g_pending_mid = -1;
  const int reason = reasons[0];
  if (reason < kFirstRefusal) {
    g_pace.reset();
    return;
  }
  console_err(Priority::error, "Subscription to %s refused by the broker: %s (code %d)\n",
              text::quote_outside(g_topic).c_str(), mosquitto_reason_string(reason), reason);
  g_retry_at = g_pace.next_from_now();
}

void retry_when_due(struct mosquitto *client) {
  if (!link_pace::is_due(g_retry_at)) return;
  g_retry_at = {};
  send_request(client);
}

}  // namespace command_subscription
