// Publishing the status report so that a refusal is heard. Under MQTT 5 the
// report goes at QoS 1: only an acknowledged publish carries the broker's
// reason code, and a broker's access control drops a refused QoS 0 message
// without a word. A refusal (a reason code of 0x80 or more, or the library
// refusing to send it) is said in one line at most once a minute, since a
// report leaves every 3 s. Under MQTT 3.1.1, whose acknowledgements carry no
// reason, the report stays at QoS 0.
#pragma once

#include <mosquitto.h>

namespace report_publish {

// While the connection is down an acknowledged report would wait in the
// library's queue for the next connection, one more every few seconds for as
// long as the broker stays away: none is published then.
void connection_up(bool up);

// True when the report was handed to the library. Under MQTT 5 none is
// while an earlier one has waited over 2 s for the broker's answer: the link
// is then most likely dead, and the library would hold the report for the
// next connection and send it there before the device's `online`.
bool publish(struct mosquitto *client, const char *topic, const char *text, bool version_5);

// The library's publish callback (MQTT 5 form), on the connection thread.
void acknowledged(struct mosquitto *client, void *obj, int mid, int reason,
                  const mosquitto_property *properties);

}  // namespace report_publish
