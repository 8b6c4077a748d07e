// The two drive outputs an outputs event carries, named per device type, as
// the timeline and the plot show them: the car's throttle and steering duties,
// the boat's motors (duty, negative in reverse), the head's servo angles.
#pragma once

#include <cstdint>

namespace recorder {

struct Channels {
  const char *first = nullptr;  // null: the device has no drive outputs
  const char *second = nullptr;
  const char *unit = "";
};

Channels channels_of(std::uint8_t device_type);

}  // namespace recorder
