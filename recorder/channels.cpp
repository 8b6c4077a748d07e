/*
 * Maps a device type to constant labels for its two outputs; an unlisted type gets null names and
 * an empty unit.
 */
#include "recorder/channels.h"

#include "device/device_kinds.h"

namespace recorder {

Channels channels_of(std::uint8_t device_type) {
  switch (device_type) {
    case DEVICE_CAR:
      return {"throttle", "steering", "duty"};
    case DEVICE_BOAT:
      return {"motor_a", "motor_b", "duty, negative in reverse"};
    case DEVICE_PAN_TILT:
      return {"pan", "tilt", "degrees"};
    default:
      return {};
  }
}

}  // namespace recorder
