#include "link/command_message.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

#include "clock/monotonic.h"
#include "console/console.h"
#include "link/line_limit.h"
#include "text/quote.h"

namespace command_message {

namespace {

using command_json::member;

LineLimit g_bad_lines("bad message");

void say_bad(const std::string &line) {
  g_bad_lines.say(line, monotonic_ns());
}

std::string formatted(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char *format, ...) {  // NOLINT(cert-dcl50-cpp)
  char line[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  return line;
}

std::string quoted_topic(const struct mosquitto_message &msg) {
  return text::quote_outside(msg.topic != nullptr ? msg.topic : "");
}

bool too_large(const struct mosquitto_message &msg) {
  const auto length = static_cast<std::size_t>(msg.payloadlen);
  if (length <= kBytesMax) return false;
  say_bad(formatted("Dropped command of %zu bytes on %s: more than %u", length, quoted_topic(msg).c_str(),
                    static_cast<unsigned>(kBytesMax)));
  return true;
}

// A command left retained on the broker would be acted on again at every
// (re)connection: a retained reboot is a boot loop. The subscription asks for
// no retained messages; this catches brokers that send them all the same.
bool retained(const struct mosquitto_message &msg, int message_type) {
  if (!msg.retain) return false;
  say_bad(
      formatted("Dropped retained command on %s: message_type %d", quoted_topic(msg).c_str(), message_type));
  return true;
}

command_json::Tree parse(const struct mosquitto_message &msg) {
  const std::string_view payload(static_cast<const char *>(msg.payload),
                                 static_cast<std::size_t>(msg.payloadlen));
  std::size_t error_offset = 0;
  command_json::Tree root = command_json::parse(payload, &error_offset);
  if (!root) {
    say_bad("Error before: [" + text::quote_outside(payload.substr(error_offset)) + "]");
    return nullptr;
  }
  // Readers disagree on which of two members of one name wins.
  if (const char *twice = command_json::member_given_twice(root.get()); twice != nullptr) {
    say_bad(formatted("Dropped command on %s: member \"%s\" given twice", quoted_topic(msg).c_str(),
                      text::quote_outside(twice).c_str()));
    return nullptr;
  }
  return root;
}

}  // namespace

std::optional<Envelope> read(const struct mosquitto_message &msg) {
  if (msg.payload == nullptr || msg.payloadlen <= 0 || too_large(msg)) return std::nullopt;
  Envelope envelope;
  envelope.root = parse(msg);
  if (!envelope.root) return std::nullopt;

  cJSON *head = member(envelope.root.get(), "head");
  if (!cJSON_IsObject(head)) return std::nullopt;
  cJSON *type = member(head, "message_type");
  if (!cJSON_IsNumber(type)) return std::nullopt;
  envelope.body = member(envelope.root.get(), "body");
  if (!cJSON_IsObject(envelope.body)) return std::nullopt;
  envelope.pwm_ctrl = member(envelope.body, "pwm_ctrl");
  envelope.pin_setctrl = member(envelope.body, "pin_setctrl");
  if (envelope.pwm_ctrl == nullptr || envelope.pin_setctrl == nullptr) return std::nullopt;
  envelope.message_type = type->valueint;
  if (retained(msg, envelope.message_type)) return std::nullopt;
  return envelope;
}

void say_held_lines(std::int64_t now_ns) {
  g_bad_lines.say_held(now_ns);
}

Stamp stamp_of(const Envelope &envelope) {
  Stamp stamp;
  const cJSON *head = member(envelope.root.get(), "head");
  const cJSON *sent = member(head, "sent");
  if (cJSON_IsNumber(sent) && std::isfinite(sent->valuedouble)) stamp.sent_ms = sent->valuedouble;
  const cJSON *sender = member(head, "sender");
  if (cJSON_IsString(sender) && sender->valuestring != nullptr) stamp.sender = sender->valuestring;
  return stamp;
}

}  // namespace command_message
