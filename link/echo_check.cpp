#include "link/echo_check.h"

#include <mosquitto.h>

#include <string>

void EchoCheck::start(const std::string &topic) {
  topic_ = topic;
  sent_ns_ = 0;
  next_ns_ = 0;
}

bool EchoCheck::still_alive(struct mosquitto *client, bool subscribed, std::int64_t now_ns) {
  if (!subscribed || topic_.empty()) return true;
  if (sent_ns_ != 0) return now_ns - sent_ns_ <= every_ns_;
  if (now_ns < next_ns_) return true;
  const std::string payload = std::to_string(++sequence_);
  if (mosquitto_publish(client, nullptr, topic_.c_str(), static_cast<int>(payload.size()), payload.data(), 0,
                        false) == MOSQ_ERR_SUCCESS)
    sent_ns_ = now_ns;
  return true;
}

bool EchoCheck::heard(const struct mosquitto_message &msg) {
  if (msg.topic == nullptr || topic_.empty() || topic_ != msg.topic) return false;
  const std::string payload(static_cast<const char *>(msg.payload),
                            msg.payload != nullptr ? static_cast<std::size_t>(msg.payloadlen) : 0);
  if (sent_ns_ != 0 && payload == std::to_string(sequence_)) {
    next_ns_ = sent_ns_ + every_ns_;
    sent_ns_ = 0;
  }
  return true;
}
