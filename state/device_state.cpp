#include "state/device_state.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "board/output_shadow.h"
#include "clock/monotonic.h"
#include "json/json_tree.h"
#include "state/board_identity.h"

#ifndef TELEOPD_VERSION
#define TELEOPD_VERSION "unknown"
#endif

namespace {

// Taken when the program is loaded, before main: "since" counts from here.
const std::int64_t start_ns = monotonic_ns();

void add_pins(cJSON *outputs, const DeviceRow &row) {
  cJSON *pins = cJSON_AddObjectToObject(outputs, "pins");
  for (const int32_t pin : row.plain_pins)
    cJSON_AddNumberToObject(pins, std::to_string(pin).c_str(), shadow_value(pin));
}

void add_outputs(cJSON *outputs, const DeviceRow &row) {
  // A row without a layout (no device) shows no outputs at all, not even pins.
  if (row.plain_pins.empty()) return;
  for (const PwmRole &role : row.duties) cJSON_AddNumberToObject(outputs, role.name, shadow_value(role.pin));
  for (const MotorWiring &motor : row.motors) {
    cJSON *entry = cJSON_AddObjectToObject(outputs, motor.name);
    cJSON_AddNumberToObject(entry, "duty", shadow_value(motor.duty_pin));
    cJSON_AddNumberToObject(entry, "forward", shadow_value(motor.forward_pin));
    cJSON_AddNumberToObject(entry, "reverse", shadow_value(motor.reverse_pin));
  }
  for (const PwmRole &role : row.angles)
    cJSON_AddNumberToObject(outputs, role.name, row.angle_on_pin(role.pin));
  if (row.turn_latch) cJSON_AddStringToObject(outputs, "turn", row.turn_latch());
  add_pins(outputs, row);
}

}  // namespace

double seconds_since_start(std::int64_t monotonic_ns) {
  const double seconds = static_cast<double>(std::max<std::int64_t>(monotonic_ns - start_ns, 0)) / 1e9;
  return std::round(seconds * 1000) / 1000;
}

void read_shown_outputs(const DeviceRow &row, std::vector<ShownOutput> &outputs) {
  outputs.clear();
  for (const PwmRole &role : row.duties) outputs.push_back({role.pin, shadow_value(role.pin)});
  for (const MotorWiring &motor : row.motors) {
    for (const int pin : {motor.duty_pin, motor.forward_pin, motor.reverse_pin})
      outputs.push_back({pin, shadow_value(pin)});
  }
  for (const PwmRole &role : row.angles) outputs.push_back({role.pin, row.angle_on_pin(role.pin)});
  for (const int32_t pin : row.plain_pins) outputs.push_back({pin, shadow_value(pin)});
  // The turn latch changes what the next drive does without an output: as an output of no pin.
  if (row.turn_latch) outputs.push_back({-1, row.turn_latch()[0]});
}

std::int64_t outputs_changed_ns(const DeviceRow &row) {
  std::int64_t latest = 0;
  auto consider = [&latest](int pin) { latest = std::max(latest, shadow_changed_ns(pin)); };
  for (const int32_t pin : row.plain_pins) consider(pin);
  for (const PwmRole &role : row.duties) consider(role.pin);
  for (const PwmRole &role : row.angles) consider(role.pin);
  for (const MotorWiring &motor : row.motors) consider(motor.duty_pin);
  return latest;
}

std::string device_state_json(const DeviceRow &row, bool failsafe, double since_s, StateWarnings warnings) {
  JsonTree root(cJSON_CreateObject());
  if (!root) return {};
  cJSON_AddStringToObject(root.get(), "device", row.kind.name);
  cJSON_AddStringToObject(root.get(), "version", TELEOPD_VERSION);
  cJSON *board = cJSON_AddObjectToObject(root.get(), "board");
  cJSON_AddStringToObject(board, "id", board_id().c_str());
  cJSON_AddStringToObject(board, "address", board_address().c_str());
  cJSON_AddBoolToObject(root.get(), "failsafe", failsafe);
  if (warnings.conflict) cJSON_AddBoolToObject(root.get(), "conflict", true);
  if (warnings.clash) cJSON_AddBoolToObject(root.get(), "clash", true);
  if (warnings.clock_step) {
    cJSON *step = cJSON_AddObjectToObject(root.get(), "clock_step");
    cJSON_AddStringToObject(step, "sender", warnings.clock_step->sender.c_str());
    cJSON_AddNumberToObject(step, "step_ms", std::round(warnings.clock_step->step_ms));
  }
  add_outputs(cJSON_AddObjectToObject(root.get(), "outputs"), row);
  cJSON_AddNumberToObject(root.get(), "since", since_s);
  JsonText text(cJSON_PrintUnformatted(root.get()));
  return text ? std::string(text.get()) : std::string();
}
