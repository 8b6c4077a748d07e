// A running board's record, fetched through the broker (see fetch.h): the
// request comes in on the connection thread, which only hands it to the
// recorder's thread; that thread reads the ring and publishes the answer.
#pragma once

#include <mosquitto.h>

#include <string>

#include "recorder/recorder.h"

namespace recorder {

std::string request_topic(const std::string &command_topic);

// Whether msg is a fetch of the record for this device (its topic is
// command_topic's request topic); if so, it is answered.
bool answer_fetch(Recorder &recorder, struct mosquitto *client, const std::string &command_topic,
                  const std::string &device_id, const struct mosquitto_message &msg);

}  // namespace recorder
