// When a device's bus voltage counts as a low battery: a setting in volts
// ("10.5 V") or as a pack of cells ("3 cells 3.5 V", 3.5 V each), read by
// teleopctl for its alarms; the daemon only checks the text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The threshold in volts; nullopt for an empty text (no alarm) or one that is
// neither form, with *why set in the second case.
std::optional<double> battery_threshold(std::string_view text, std::string *why = nullptr);
// For the settings table: an empty text for a good value, else the line's
// problem naming key.
std::string check_battery_threshold(std::string_view key, std::string_view text);
