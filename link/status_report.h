// The status report: the board's address, its ID as the app knows it (the
// command topic), the bus voltage and current and, when known, its position,
// printed on the console and sent to the status topic and to the topic named
// by the bare ID.
#pragma once

#include <string>

struct mosquitto;

namespace status_report {

struct Fields {
  const char *address;    // IPv4, as last looked up
  const char *device_id;  // the "ID" member: the command topic, app2dev/<ID>
  float volts;
  float amperes;
  const char *latitude;   // nullptr: not known
  const char *longitude;  // nullptr: not known
  int message_type;
};

// The report as one line of JSON, or empty when it cannot be built.
std::string build(const Fields &fields);

// Prints the report and publishes it to both topics (MQTT 5: at QoS 1, so a
// refusal is heard).
struct Topics {
  const char *status;   // dev2app/<ID>
  const char *bare_id;  // <ID>
};

void send(struct mosquitto *client, const Fields &fields, Topics topics, bool version_5);

}  // namespace status_report
