/*
 * Renders one recorded event either as a line of text or as a line of JSON. event_line and
 * event_json both begin with the wall and monotonic times and then go by the event's kind:
 * described builds the phrase, add_details the JSON members. What x, detail, a, b and text mean
 * changes with the kind, so a change to one kind's fields has to be made on both paths. The device
 * type matters only for outputs, where it selects the channel names. Nothing is kept between
 * calls.
 */
#include "recorder/timeline.h"

#include <cjson/cJSON.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "json/json_tree.h"
#include "recorder/channels.h"
#include "text/quote.h"

namespace recorder {

namespace {

// UTC, cut to the millisecond and not rounded, so nothing carries into the seconds: 1'999'999'999
// ns ends in 01.999Z.
std::string wall_text(std::int64_t wall_ns) {
  const time_t seconds = static_cast<time_t>(wall_ns / 1'000'000'000);
  tm parts{};
  gmtime_r(&seconds, &parts);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>((wall_ns / 1'000'000) % 1000));
  return text;
}

// Rounded to whole milliseconds first: 1'234'567'890 ns is 1234.56789 ms, becomes 1235 and comes
// out as 1.235.
double monotonic_seconds_of(const Event &event) {
  return std::round(static_cast<double>(event.monotonic_ns) / 1e6) / 1e3;
}

// These names go out as the event member of the JSON, so changing one changes what its readers
// see.
const char *kind_name(Kind kind) {
  switch (kind) {
    case Kind::start:
      return "start";
    case Kind::stop:
      return "stop";
    case Kind::command:
      return "command";
    case Kind::outputs:
      return "outputs";
    case Kind::failsafe:
      return "failsafe";
    case Kind::link:
      return "link";
    case Kind::report:
      return "report";
    case Kind::lost:
      return "lost";
  }
  return "unknown";
}

// command_text and add_command test for 3 and 4 themselves, so the numbers must stay the same in
// all three.
const char *command_name(int message_type) {
  switch (message_type) {
    case 1:
      return "reboot";
    case 2:
      return "reload";
    case 3:
      return "drive";
    case 4:
      return "pin";
    default:
      return "message";
  }
}

std::string stop_reason(const Event &event) {
  if (event.detail != static_cast<std::uint8_t>(StopReason::signal))
    return "a service thread could not be started";
  // x holds the signal number. sigabbrev_np leaves off the SIG, so 15 gives SIGTERM here; it
  // returns null for a number it does not know, and 99 comes out as signal 99.
  const char *name = sigabbrev_np(event.x);
  return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(event.x);
}

// The parts come in a fixed order and missing ones are left out: an applied command for pin 17,
// level 1, with no sender, no stamp and x 12, reads "command pin 17 level 1 age 12 ms: applied".
std::string command_text(const Event &event) {
  char text[160];
  // Tested before the type, so that no message fields are printed for a command that was not read.
  if (event.detail == static_cast<std::uint8_t>(Verdict::stale_at_start))
    std::snprintf(text, sizeof text, "command (not read)");
  else if (event.message_type == 3)
    std::snprintf(text, sizeof text, "command drive type %d mode %d val %d", event.a, event.b, event.c);
  else if (event.message_type == 4)
    std::snprintf(text, sizeof text, "command pin %d level %d", event.a, event.b);
  else
    std::snprintf(text, sizeof text, "command %s", command_name(event.message_type));
  std::string line = text;
  if (!event.text_view().empty()) line += " from " + text::quote_outside(event.text_view());
  // NaN stands for no stamp, and below a negative x for no age; an age of 0 is printed.
  // add_command leaves out the same members.
  if (!std::isnan(event.sent_ms)) {
    std::snprintf(text, sizeof text, " sent %.0f", event.sent_ms);
    line += text;
  }
  if (event.x >= 0) line += " age " + std::to_string(event.x) + " ms";
  return line + ": " + verdict_name(static_cast<Verdict>(event.detail));
}

std::string outputs_text(const Event &event, std::uint8_t device_type) {
  const Channels channels = channels_of(device_type);
  std::string line = "outputs";
  // Without a first channel name, x and y are left out.
  if (channels.first != nullptr)
    line += std::string(" ") + channels.first + " " + std::to_string(event.x) + " " + channels.second + " " +
            std::to_string(event.y);
  std::string high;
  for (int pin = 0; pin < 32; ++pin) {
    // Bit n is pin n: a mask of 0x12 gives 1,4.
    if ((event.pins >> pin) & 1U) high += (high.empty() ? "" : ",") + std::to_string(pin);
  }
  return line + " pins high " + (high.empty() ? "none" : high);
}

std::string link_text(const Event &event) {
  std::string line = std::string("link ") + link_event_name(static_cast<LinkEvent>(event.detail));
  if (!event.text_view().empty()) line += " " + text::quote_outside(event.text_view());
  return line;
}

std::string described(const Event &event, std::uint8_t device_type) {
  char text[96];
  switch (event.kind) {
    case Kind::start:
      return "start";
    case Kind::stop:
      return "stop: " + stop_reason(event);
    case Kind::command:
      return command_text(event);
    case Kind::outputs:
      return outputs_text(event, device_type);
    case Kind::failsafe:
      // Any value but zero counts as engaged, here and in the JSON.
      return event.detail != 0 ? "failsafe engaged" : "failsafe released";
    case Kind::link:
      return link_text(event);
    case Kind::report:
      std::snprintf(text, sizeof text, "report %.2f V %.2f A", static_cast<double>(event.volts),
                    static_cast<double>(event.amperes));
      return text;
    case Kind::lost:
      return std::to_string(event.x) + " events lost: the storage fell behind";
  }
  return "unknown";
}

void add_command(cJSON *object, const Event &event) {
  cJSON_AddStringToObject(object, "command", command_name(event.message_type));
  // val is c for a drive command but b for a pin command, where b is the level.
  if (event.message_type == 3) {
    cJSON_AddNumberToObject(object, "type", event.a);
    cJSON_AddNumberToObject(object, "mode", event.b);
    cJSON_AddNumberToObject(object, "val", event.c);
  } else if (event.message_type == 4) {
    cJSON_AddNumberToObject(object, "pin", event.a);
    cJSON_AddNumberToObject(object, "val", event.b);
  }
  // The copy gives c_str a terminating zero, which a string_view does not promise.
  if (!event.text_view().empty())
    cJSON_AddStringToObject(object, "sender", std::string(event.text_view()).c_str());
  if (!std::isnan(event.sent_ms)) cJSON_AddNumberToObject(object, "sent", event.sent_ms);
  if (event.x >= 0) cJSON_AddNumberToObject(object, "age_ms", event.x);
  cJSON_AddStringToObject(object, "verdict", verdict_name(static_cast<Verdict>(event.detail)));
}

void add_details(cJSON *object, const Event &event, std::uint8_t device_type) {
  switch (event.kind) {
    case Kind::command:
      add_command(object, event);
      break;
    case Kind::outputs: {
      const Channels channels = channels_of(device_type);
      if (channels.first != nullptr) {
        cJSON_AddNumberToObject(object, channels.first, event.x);
        cJSON_AddNumberToObject(object, channels.second, event.y);
      }
      // The whole mask as one number: pins 1 and 4 high give 18.
      cJSON_AddNumberToObject(object, "pins_high", event.pins);
      break;
    }
    case Kind::failsafe:
      cJSON_AddBoolToObject(object, "engaged", event.detail != 0);
      break;
    case Kind::link:
      cJSON_AddStringToObject(object, "link", link_event_name(static_cast<LinkEvent>(event.detail)));
      if (!event.text_view().empty())
        cJSON_AddStringToObject(object, "broker", std::string(event.text_view()).c_str());
      break;
    case Kind::report:
      // Two decimals, as in the text line: 11.987 becomes 1198.7, then 1199, then 11.99.
      cJSON_AddNumberToObject(object, "volts", std::round(event.volts * 100) / 100);
      cJSON_AddNumberToObject(object, "amperes", std::round(event.amperes * 100) / 100);
      break;
    case Kind::stop:
      cJSON_AddStringToObject(object, "why", stop_reason(event).c_str());
      break;
    case Kind::lost:
      cJSON_AddNumberToObject(object, "lost", event.x);
      break;
    case Kind::start:
      break;
  }
}

}  // namespace

// The callers cast an event's detail byte to Verdict unchecked, so a value outside the enum has to
// end in the fallback after the switch. The text line and the JSON share these words.
const char *verdict_name(Verdict verdict) {
  switch (verdict) {
    case Verdict::applied:
      return "applied";
    case Verdict::queued:
      return "queued";
    case Verdict::held_up:
      return "dropped as held up";
    case Verdict::refused_pin:
      return "refused pin";
    case Verdict::sets_nothing:
      return "sets nothing";
    case Verdict::contradictory:
      return "contradictory";
    case Verdict::stale_at_start:
      return "stale at start";
    case Verdict::not_queued:
      return "dropped: queue full";
    case Verdict::stopping:
      return "dropped: stopping";
    case Verdict::incomplete:
      return "dropped: incomplete";
    case Verdict::late_by_stamp:
      return "dropped: late by its stamp";
    case Verdict::backlog:
      return "dropped: backlog after a silence";
    case Verdict::held_on_path:
      return "dropped: held on the path";
    case Verdict::refused_twin:
      return "refused: another board uses this ID";
  }
  return "unknown";
}

const char *link_event_name(LinkEvent event) {
  switch (event) {
    case LinkEvent::up:
      return "up";
    case LinkEvent::lost:
      return "lost";
    case LinkEvent::late_echo:
      return "late echo";
    case LinkEvent::broker_changed:
      return "broker changed";
    case LinkEvent::clash:
      return "clash with a twin";
  }
  return "unknown";
}

std::string event_line(const Event &event, std::uint8_t device_type) {
  char clock[32];
  // Padded to 12 characters so that the lines align; a longer number widens its own line and is
  // not cut.
  std::snprintf(clock, sizeof clock, "%12.3f", monotonic_seconds_of(event));
  return wall_text(event.wall_ns) + " " + clock + "  " + described(event, device_type) + "\n";
}

// One object to a line. Empty when cJSON cannot make the object or its text, so a caller may get
// no line at all.
std::string event_json(const Event &event, std::uint8_t device_type) {
  JsonTree root(cJSON_CreateObject());
  if (!root) return {};
  cJSON_AddStringToObject(root.get(), "wall", wall_text(event.wall_ns).c_str());
  cJSON_AddNumberToObject(root.get(), "monotonic", monotonic_seconds_of(event));
  cJSON_AddStringToObject(root.get(), "event", kind_name(event.kind));
  add_details(root.get(), event, device_type);
  JsonText text(cJSON_PrintUnformatted(root.get()));
  return text ? std::string(text.get()) + "\n" : std::string();
}

}  // namespace recorder
