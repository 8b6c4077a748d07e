// One subscription of the link: asked for on every accepted connection, and
// asked for again at the retry pace while the broker refuses it (an ACL that
// does not let this device read the topic, say), so that a refusal is neither
// silent nor final. Used on the connection thread only.
#pragma once

#include <time.h>

#include <string>

#include "reconnect/retry_pace.h"

struct mosquitto;

class Subscription {
 public:
  // Under MQTT 5 no retained message is asked for: the link wants only what
  // is published while it listens.
  explicit Subscription(int qos) : qos_(qos) {}
  // For the requests from now on.
  void use_qos(int qos) { qos_ = qos; }

  // Asks for the topic, and forgets any retry still pending from an earlier connection.
  void request(struct mosquitto *client, const std::string &topic, bool version_5);

  // The broker's answer (from the library's subscribe callback); false when
  // the answer is to another request. A reason code of 0x80 or more is a
  // refusal, said in one line naming the topic and the reason, and the
  // request is made again at the retry pace.
  bool answered(int mid, int count, const int *reasons);

  // From the network loop: makes the request again once a retry is due.
  void retry_when_due(struct mosquitto *client);

  // Granted by the broker on this connection.
  bool granted() const { return granted_; }

 private:
  void send_request(struct mosquitto *client);

  int qos_;
  std::string topic_;
  bool version_5_ = true;
  int pending_mid_ = -1;
  bool granted_ = false;
  timespec retry_at_{};  // zero: none pending
  link_pace::RetryPace pace_;
};
