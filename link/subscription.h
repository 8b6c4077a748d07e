// The command subscription: asked for on every accepted connection, and asked
// for again at the retry pace while the broker refuses it (an ACL that does
// not let this device read its topic, say), so that a refusal is neither
// silent nor final. Used on the connection thread only.
#pragma once

struct mosquitto;

namespace command_subscription {

// Asks for the topic at QoS 0, under MQTT 5 with no retained messages, and
// forgets any retry still pending from an earlier connection.
void request(struct mosquitto *client, const char *topic, bool version_5);

// The broker's answer (the library's subscribe callback): a reason code of
// 0x80 or more is a refusal, said in one line naming the topic and the
// reason, and the request is made again at the retry pace.
void answered(struct mosquitto *client, void *obj, int mid, int count, const int *reasons);

// From the network loop: makes the request again once a retry is due.
void retry_when_due(struct mosquitto *client);

}  // namespace command_subscription
