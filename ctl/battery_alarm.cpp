#include "ctl/battery_alarm.h"

#include <cstdio>
#include <cstdlib>

#include "config/battery_threshold.h"

namespace {

const std::string &threshold_text(const Settings &settings, DeviceType type) {
  static const std::string no_threshold;
  switch (type) {
    case DEVICE_CAR:
      return settings.battery_car;
    case DEVICE_SWITCH_BOARD:
      return settings.battery_switch;
    case DEVICE_BOAT:
      return settings.battery_boat;
    case DEVICE_PAN_TILT:
      return settings.battery_pan_tilt;
    default:
      break;
  }
  return no_threshold;
}

std::string volts_text(double volts) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f V", volts);
  return text;
}

}  // namespace

std::optional<std::string> battery_alarm(const Settings &settings, const DeviceRecord &record) {
  if (!record.report || !record.state) return std::nullopt;
  const std::optional<double> threshold = battery_threshold(threshold_text(settings, record.state->type));
  if (!threshold) return std::nullopt;
  char *end = nullptr;
  const double volts = std::strtod(record.report->volts.c_str(), &end);
  if (record.report->volts.empty() || end != record.report->volts.c_str() + record.report->volts.size())
    return std::nullopt;
  if (volts >= *threshold) return std::nullopt;
  return "battery low: " + volts_text(volts) + ", below " + volts_text(*threshold);
}
