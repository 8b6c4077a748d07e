#include "ctl/device_messages.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>

#include "json/json_tree.h"
#include "text/quote.h"

namespace {

constexpr std::string_view kPrefix = "dev2app/";
constexpr std::string_view kAvailability = "/availability";
constexpr std::string_view kState = "/state";

using Json = JsonTree;

Json parse_json(std::string_view text) {
  return Json(cJSON_ParseWithLength(text.data(), text.size()));
}

std::optional<double> number_member(const cJSON *object, const char *name) {
  const cJSON *member = cJSON_GetObjectItemCaseSensitive(object, name);
  if (!cJSON_IsNumber(member) || !std::isfinite(member->valuedouble)) return std::nullopt;
  return member->valuedouble;
}

std::optional<int> whole_member(const cJSON *object, const char *name) {
  const std::optional<double> number = number_member(object, name);
  if (!number || std::fabs(*number) > 1e6) return std::nullopt;
  return static_cast<int>(std::lround(*number));
}

std::string text_member(const cJSON *object, const char *name) {
  const cJSON *member = cJSON_GetObjectItemCaseSensitive(object, name);
  return cJSON_IsString(member) ? member->valuestring : "";
}

std::optional<Motor> motor_member(const cJSON *outputs, const char *name) {
  const cJSON *motor = cJSON_GetObjectItemCaseSensitive(outputs, name);
  if (!cJSON_IsObject(motor)) return std::nullopt;
  return Motor{whole_member(motor, "duty").value_or(0), whole_member(motor, "forward").value_or(0),
               whole_member(motor, "reverse").value_or(0)};
}

std::map<int, int> pins_member(const cJSON *outputs) {
  std::map<int, int> pins;
  const cJSON *object = cJSON_GetObjectItemCaseSensitive(outputs, "pins");
  if (!cJSON_IsObject(object)) return pins;
  for (const cJSON *pin = object->child; pin != nullptr; pin = pin->next) {
    std::string_view name = pin->string;
    int number = 0;
    auto [end, problem] = std::from_chars(name.data(), name.data() + name.size(), number);
    if (problem == std::errc() && end == name.data() + name.size() && cJSON_IsNumber(pin))
      pins[number] = pin->valueint != 0 ? 1 : 0;
  }
  return pins;
}

std::string format_number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// "A forward 50 %": a watch line stays within a terminal's 80 columns.
std::string motor_text(const char *name, const Motor &motor) {
  const char *direction = motor.forward && motor.reverse ? "both lines high"
                          : motor.forward                ? "forward"
                          : motor.reverse                ? "reverse"
                                                         : "stopped";
  if (motor.duty == 0 || (!motor.forward && !motor.reverse)) return std::string(name) + " " + direction;
  return std::string(name) + " " + direction + " " + std::to_string(motor.duty / 10) + " %";
}

}  // namespace

std::optional<DeviceTopic> classify_topic(std::string_view topic) {
  if (!topic.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = topic.substr(kPrefix.size());
  DeviceTopic kind{"", TopicKind::report};
  if (rest.ends_with(kAvailability)) {
    rest.remove_suffix(kAvailability.size());
    kind.kind = TopicKind::availability;
  } else if (rest.ends_with(kState)) {
    rest.remove_suffix(kState.size());
    kind.kind = TopicKind::state;
  }
  if (rest.empty()) return std::nullopt;
  kind.device = rest;
  return kind;
}

std::string availability_topic(const std::string &device) {
  return std::string(kPrefix) + device + std::string(kAvailability);
}
std::string state_topic(const std::string &device) {
  return std::string(kPrefix) + device + std::string(kState);
}
std::string report_topic(const std::string &device) {
  return std::string(kPrefix) + device;
}

std::optional<bool> parse_availability(std::string_view payload) {
  if (payload == "online") return true;
  if (payload == "offline") return false;
  return std::nullopt;
}

std::optional<DeviceState> parse_state(std::string_view payload) {
  const Json json = parse_json(payload);
  if (!cJSON_IsObject(json.get())) return std::nullopt;
  const cJSON *failsafe = cJSON_GetObjectItemCaseSensitive(json.get(), "failsafe");
  if (!cJSON_IsBool(failsafe)) return std::nullopt;
  DeviceState state;
  state.type_name = text_member(json.get(), "device");
  state.type = device_type_named(state.type_name);
  state.version = text_member(json.get(), "version");
  if (const cJSON *board = cJSON_GetObjectItemCaseSensitive(json.get(), "board"); cJSON_IsObject(board)) {
    state.board_id = text_member(board, "id");
    state.board_address = text_member(board, "address");
  }
  state.failsafe = cJSON_IsTrue(failsafe);
  state.clash = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(json.get(), "clash"));
  if (const cJSON *step = cJSON_GetObjectItemCaseSensitive(json.get(), "clock_step"); cJSON_IsObject(step)) {
    const cJSON *step_ms = cJSON_GetObjectItemCaseSensitive(step, "step_ms");
    if (cJSON_IsNumber(step_ms))
      state.clock_step = std::pair{text_member(step, "sender"), step_ms->valuedouble};
  }
  const cJSON *outputs = cJSON_GetObjectItemCaseSensitive(json.get(), "outputs");
  if (!cJSON_IsObject(outputs)) return state;
  state.pins = pins_member(outputs);
  state.throttle = whole_member(outputs, "throttle");
  state.steering = whole_member(outputs, "steering");
  state.motor_a = motor_member(outputs, "motor_a");
  state.motor_b = motor_member(outputs, "motor_b");
  state.pan = number_member(outputs, "pan");
  state.tilt = number_member(outputs, "tilt");
  return state;
}

std::optional<StatusReport> parse_report(std::string_view payload) {
  const Json json = parse_json(payload);
  const cJSON *body = cJSON_GetObjectItemCaseSensitive(json.get(), "body");
  if (!cJSON_IsObject(body)) return std::nullopt;
  return StatusReport{text_member(body, "ip"), text_member(body, "V:"), text_member(body, "I:")};
}

std::string compact_json(std::string_view payload) {
  const Json json = parse_json(payload);
  if (!json) return "";
  JsonText text(cJSON_PrintUnformatted(json.get()));
  return text ? std::string(text.get()) : "";
}

std::string describe_state(const DeviceState &state) {
  std::string line = state.type_name.empty() ? "unknown" : text::quote_outside(state.type_name);
  line += state.failsafe ? ", failsafe engaged" : ", driven";
  if (state.throttle) line += ", throttle " + std::to_string(*state.throttle);
  if (state.steering) line += ", steering " + std::to_string(*state.steering);
  if (state.motor_a) line += ", " + motor_text("A", *state.motor_a);
  if (state.motor_b) line += ", " + motor_text("B", *state.motor_b);
  if (state.pan) line += ", pan " + format_number(*state.pan) + " deg";
  if (state.tilt) line += ", tilt " + format_number(*state.tilt) + " deg";
  std::string on;
  for (const auto &[pin, level] : state.pins)
    if (level) on += " " + std::to_string(pin);
  return on.empty() ? line : line + ", on:" + on;
}

std::string describe_report(const StatusReport &report) {
  const auto shown = [](const std::string &value) {
    return value.empty() ? "?" : text::quote_outside(value);
  };
  return "ip " + shown(report.ip) + ", " + shown(report.volts) + " V, " + shown(report.amps) + " A";
}

// U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069, by their UTF-8 bytes.
std::optional<unsigned> bidi_control_at(std::string_view text, std::size_t at) {
  if (text.size() - at < 2) return std::nullopt;
  const auto byte = [&](std::size_t index) { return static_cast<unsigned char>(text[at + index]); };
  if (byte(0) == 0xD8 && byte(1) == 0x9C) return 0x061C;
  if (text.size() - at < 3 || byte(0) != 0xE2) return std::nullopt;
  const unsigned code = 0x2000u | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
  const bool bidi = code == 0x200E || code == 0x200F || (code >= 0x202A && code <= 0x202E) ||
                    (code >= 0x2066 && code <= 0x2069);
  return bidi && (byte(1) & 0xC0) == 0x80 && (byte(2) & 0xC0) == 0x80 ? std::optional(code) : std::nullopt;
}

std::string shown_device_id(std::string_view id) {
  const std::string quoted = text::quote_outside(id);
  std::string shown;
  std::size_t characters = 0;
  for (std::size_t at = 0; at < quoted.size(); ++characters) {
    if (characters == kShownIdCharacters) return shown + "...";
    if (const std::optional<unsigned> code = bidi_control_at(quoted, at)) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", *code);
      shown += escape;
      at += *code == 0x061C ? 2 : 3;
      continue;
    }
    const std::size_t length = std::max<std::size_t>(1, text::plain_character_length(quoted, at));
    shown.append(quoted, at, length);
    at += length;
  }
  return shown;
}
