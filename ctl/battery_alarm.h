// A device's battery alarm: its last reported bus voltage under the threshold
// the settings give its type ([battery] car = 10.5 V, boat = 3 cells 3.5 V).
#pragma once

#include <optional>
#include <string>

#include "config/settings.h"
#include "ctl/device_directory.h"

// "battery low: 10.20 V, below 10.50 V", or nullopt: no report, no known
// type, no threshold for it, or the voltage at or above it.
std::optional<std::string> battery_alarm(const Settings &settings, const DeviceRecord &record);
