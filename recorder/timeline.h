// The record as people and tools read it: one line per event, oldest first,
// or one JSON object per line. The same for teleopd --record-dump and
// teleopctl record. Outside text in an event (a sender's name) is quoted.
#pragma once

#include <cstdint>
#include <string>

#include "recorder/event.h"

namespace recorder {

const char *verdict_name(Verdict verdict);
const char *link_event_name(LinkEvent event);

// "2027-01-04T14:03:01.123Z  41.237  command drive mode 1 val 120 ...: applied\n"
std::string event_line(const Event &event, std::uint8_t device_type);
// {"wall":"...","monotonic":41.237,"event":"command",...}\n
std::string event_json(const Event &event, std::uint8_t device_type);

}  // namespace recorder
