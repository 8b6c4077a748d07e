// Proof that the path through the broker works, not only the TCP link to it:
// every few seconds the device publishes a small echo on
// dev2app/<ID>/echo, to which it is subscribed, and expects it back within
// the same few seconds. A broker that keeps the link up but passes nothing on
// (a stalled process, a cluster node cut off from the rest) is then left for
// the next broker in seconds. Off while the broker refuses the subscription.
// Used on the connection thread only.
#pragma once

#include <cstdint>
#include <string>

struct mosquitto;
struct mosquitto_message;

class EchoCheck {
 public:
  // every_ns: how often an echo goes out, and how long it may take to come back.
  explicit EchoCheck(std::int64_t every_ns) : every_ns_(every_ns) {}

  // A new connection: the first echo goes out at once.
  void start(const std::string &topic);
  // From the network loop: sends the next echo when due; false once one is overdue.
  bool still_alive(struct mosquitto *client, bool subscribed, std::int64_t now_ns);
  // A message on the echo topic; false for any other topic.
  bool heard(const struct mosquitto_message &msg);

 private:
  std::int64_t every_ns_;
  std::string topic_;
  unsigned long sequence_ = 0;
  std::int64_t sent_ns_ = 0;  // the echo out, or 0
  std::int64_t next_ns_ = 0;  // when the next one goes
};
