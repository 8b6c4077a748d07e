/*
 * Draws the events as one SVG string with two panels over a shared time axis, outputs above and
 * volts below. plot_svg() takes the time range from the first and last event, collects the points
 * of each series, derives a value range for each panel and then appends the pieces. Their order in
 * the string is the order of painting: the shaded bands lie under the axes and lines, and the
 * crosses of dropped commands lie on top. Times are wall-clock nanoseconds, and events are drawn
 * in the order given.
 */
#include "recorder/plot.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <vector>

#include "recorder/channels.h"

namespace recorder {

namespace {

constexpr double kWidth = 960;
constexpr double kLeft = 70;
constexpr double kRight = 930;
constexpr double kOutputsTop = 50;
constexpr double kOutputsBottom = 310;
constexpr double kVoltsTop = 350;
constexpr double kVoltsBottom = 450;
constexpr double kHeight = 490;

struct Span {
  double low = 0;
  double high = 1;
  // Keeps y_in() from dividing by zero: a series constant at 12 gets the range 11 to 13 and runs
  // through the middle of its panel.
  void widen() {
    if (high - low < 1e-9) {
      low -= 1;
      high += 1;
    }
  }
};

struct Frame {
  std::int64_t first_ns = 0;
  std::int64_t last_ns = 1;
  // Needs last_ns above first_ns, which plot_svg() ensures by spanning at least one second.
  // Halfway through the range, x is 70 + 0.5 * 860 = 500.
  double x(std::int64_t wall_ns) const {
    const double share = static_cast<double>(wall_ns - first_ns) / static_cast<double>(last_ns - first_ns);
    return kLeft + share * (kRight - kLeft);
  }
};

// In SVG y grows downwards, so the low value maps to bottom and the high one to top: with a span
// of 0 to 100, a value of 25 in the outputs panel gives 310 - 0.25 * 260 = 245.
double y_in(double value, const Span &span, double top, double bottom) {
  return bottom - (value - span.low) / (span.high - span.low) * (bottom - top);
}

// The title names the device, whose ID is outside text.
std::string xml_escaped(const std::string &text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// Time of day in UTC, whatever the local time zone, cut to whole seconds.
std::string clock_text(std::int64_t wall_ns) {
  const time_t seconds = static_cast<time_t>(wall_ns / 1'000'000'000);
  tm parts{};
  gmtime_r(&seconds, &parts);
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

struct Point {
  std::int64_t wall_ns;
  double value;
};

// A step line: each value holds until the next one, and the last until the end.
std::string step_line(const std::vector<Point> &points, const Frame &frame, const Span &span, double top,
                      double bottom, const char *name, const char *colour) {
  if (points.empty()) return {};
  std::string path;
  double last_y = 0;
  for (std::size_t at = 0; at < points.size(); ++at) {
    const double x = frame.x(points[at].wall_ns);
    const double y = y_in(points[at].value, span, top, bottom);
    // The previous value is repeated at the new x before the new value is added, which makes a
    // right-angled step instead of a slope. A value of 0 followed by 50 gives three points: the
    // old x at 0, the new x at 0 and the new x at 50.
    if (at > 0) path += number(x) + "," + number(last_y) + " ";
    path += number(x) + "," + number(y) + " ";
    last_y = y;
  }
  path += number(kRight) + "," + number(last_y);
  return std::string("<polyline class=\"series\" data-series=\"") + name + "\" fill=\"none\" stroke=\"" +
         colour + "\" stroke-width=\"1.5\" points=\"" + path + "\"/>\n";
}

// A band is at least one unit wide, so that a failsafe lasting a few milliseconds still shows.
std::string band(const char *kind, double from_x, double to_x, const char *colour) {
  return std::string("<rect class=\"mark ") + kind + "\" x=\"" + number(from_x) + "\" y=\"" +
         number(kOutputsTop) + "\" width=\"" + number(std::max(to_x - from_x, 1.0)) + "\" height=\"" +
         number(kOutputsBottom - kOutputsTop) + "\" fill=\"" + colour + "\" fill-opacity=\"0.18\"/>\n";
}

// Spans from an opening event to its closing one (or to the end of the record).
std::string bands(std::span<const Event> events, const Frame &frame, const char *kind, const char *colour,
                  bool (*opens)(const Event &), bool (*closes)(const Event &)) {
  std::string out;
  std::optional<std::int64_t> opened;
  for (const Event &event : events) {
    // While a band is open, further opening events are ignored, so a lost link followed by a late
    // echo gives one band, counted from the first. A closing event with no band open is ignored
    // too.
    if (!opened && opens(event))
      opened = event.wall_ns;
    else if (opened && closes(event)) {
      out += band(kind, frame.x(*opened), frame.x(event.wall_ns), colour);
      opened.reset();
    }
  }
  if (opened) out += band(kind, frame.x(*opened), kRight, colour);
  return out;
}

bool failsafe_engaged(const Event &event) {
  return event.kind == Kind::failsafe && event.detail != 0;
}
bool failsafe_released(const Event &event) {
  return event.kind == Kind::failsafe && event.detail == 0;
}
// A broker_changed or clash event neither opens nor closes a band.
bool link_gone(const Event &event) {
  return event.kind == Kind::link && (event.detail == static_cast<std::uint8_t>(LinkEvent::lost) ||
                                      event.detail == static_cast<std::uint8_t>(LinkEvent::late_echo));
}
bool link_up(const Event &event) {
  return event.kind == Kind::link && event.detail == static_cast<std::uint8_t>(LinkEvent::up);
}

std::string dropped_marks(std::span<const Event> events, const Frame &frame) {
  std::string out;
  for (const Event &event : events) {
    if (event.kind != Kind::command || !dropped(static_cast<Verdict>(event.detail))) continue;
    const double x = frame.x(event.wall_ns);
    // The crosses sit in one row just below the panel's top edge, whatever values the commands
    // carried.
    const double y = kOutputsTop + 8;
    out += "<path class=\"mark dropped\" d=\"M" + number(x - 4) + "," + number(y - 4) + " L" + number(x + 4) +
           "," + number(y + 4) + " M" + number(x - 4) + "," + number(y + 4) + " L" + number(x + 4) + "," +
           number(y - 4) + "\" stroke=\"#b00020\" stroke-width=\"1.5\"/>\n";
  }
  return out;
}

Span span_of(const std::vector<Point> &a, const std::vector<Point> &b) {
  // Starts inverted so that the first point sets both ends. If it is still inverted after the
  // loops there were no points, and 0 to 1 is used instead.
  Span span{std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest()};
  for (const auto *points : {&a, &b}) {
    for (const Point &point : *points) {
      span.low = std::min(span.low, point.value);
      span.high = std::max(span.high, point.value);
    }
  }
  if (span.low > span.high) span = {0, 1};
  span.widen();
  return span;
}

std::string axes(const Frame &frame, const Span &outputs, const Span &volts, const Channels &channels) {
  std::string out;
  for (const double top : {kOutputsTop, kVoltsTop}) {
    // The exact comparison holds because top is a copy of the constant itself.
    const double bottom = top == kOutputsTop ? kOutputsBottom : kVoltsBottom;
    out += "<rect class=\"panel\" x=\"" + number(kLeft) + "\" y=\"" + number(top) + "\" width=\"" +
           number(kRight - kLeft) + "\" height=\"" + number(bottom - top) +
           "\" fill=\"none\" stroke=\"#888\"/>\n";
  }
  auto label = [&](double x, double y, const std::string &text, const char *anchor) {
    out += "<text x=\"" + number(x) + "\" y=\"" + number(y) + "\" text-anchor=\"" + anchor + "\">" + text +
           "</text>\n";
  };
  label(kLeft - 6, kOutputsTop + 10, number(outputs.high), "end");
  label(kLeft - 6, kOutputsBottom, number(outputs.low), "end");
  label(kLeft - 6, kVoltsTop + 10, number(volts.high) + " V", "end");
  label(kLeft - 6, kVoltsBottom, number(volts.low) + " V", "end");
  constexpr int kTicks = 5;
  for (int tick = 0; tick <= kTicks; ++tick) {
    // Five intervals need six labels. Multiplying before dividing keeps the fraction: over 7 s,
    // tick 1 falls at 1.4 s. As clock_text() cuts to whole seconds, several labels of a very short
    // record can read the same.
    const std::int64_t at = frame.first_ns + (frame.last_ns - frame.first_ns) * tick / kTicks;
    label(frame.x(at), kVoltsBottom + 18, clock_text(at) + (tick == 0 ? " UTC" : ""), "middle");
  }
  label(kLeft, kOutputsTop - 8,
        std::string(channels.first != nullptr ? channels.first : "no drive outputs") +
            (channels.first != nullptr
                 ? std::string(" (blue) and ") + channels.second + " (green), " + channels.unit
                 : "") +
            "; failsafe shaded red, link down grey, dropped commands x",
        "start");
  label(kLeft, kVoltsTop - 8, "bus voltage", "start");
  return out;
}

}  // namespace

// Verdicts under which the command acted or was queued fall to the default, and so do sets_nothing
// and a number outside the enum, which the cast from an event's detail can bring.
bool dropped(Verdict verdict) {
  switch (verdict) {
    case Verdict::held_up:
    case Verdict::refused_pin:
    case Verdict::stale_at_start:
    case Verdict::not_queued:
    case Verdict::stopping:
    case Verdict::incomplete:
    case Verdict::late_by_stamp:
    case Verdict::backlog:
    case Verdict::held_on_path:
    case Verdict::refused_twin:
      return true;
    default:
      return false;
  }
}

std::string plot_svg(std::span<const Event> events, std::uint8_t device_type, const std::string &title) {
  Frame frame;
  if (!events.empty()) {
    frame.first_ns = events.front().wall_ns;
    // At least one second wide, so that a single event, or a wall clock set back during the
    // record, cannot give a zero or negative width.
    frame.last_ns = std::max(events.back().wall_ns, frame.first_ns + 1'000'000'000);
  }
  const Channels channels = channels_of(device_type);
  std::vector<Point> first, second, volts;
  for (const Event &event : events) {
    // Without channel names no output points are collected, so the upper panel keeps the range 0
    // to 1 and gets no lines.
    if (event.kind == Kind::outputs && channels.first != nullptr) {
      first.push_back({event.wall_ns, static_cast<double>(event.x)});
      second.push_back({event.wall_ns, static_cast<double>(event.y)});
    }
    if (event.kind == Kind::report) volts.push_back({event.wall_ns, static_cast<double>(event.volts)});
  }
  // Both outputs share one range, so that their lines can be compared directly.
  const Span output_span = span_of(first, second);
  const Span volt_span = span_of(volts, {});
  std::string svg =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
      number(kWidth) + "\" height=\"" + number(kHeight) + "\" viewBox=\"0 0 " + number(kWidth) + " " +
      number(kHeight) + "\" font-family=\"sans-serif\" font-size=\"11\">\n";
  const std::string shown_title = xml_escaped(title);
  svg += "<title>" + shown_title + "</title>\n<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n";
  svg += "<text x=\"" + number(kLeft) + "\" y=\"22\" font-size=\"14\">" + shown_title + "</text>\n";
  svg += bands(events, frame, "failsafe", "#d32f2f", failsafe_engaged, failsafe_released);
  svg += bands(events, frame, "link-down", "#616161", link_gone, link_up);
  svg += axes(frame, output_span, volt_span, channels);
  if (channels.first != nullptr) {
    svg += step_line(first, frame, output_span, kOutputsTop, kOutputsBottom, channels.first, "#1565c0");
    svg += step_line(second, frame, output_span, kOutputsTop, kOutputsBottom, channels.second, "#2e7d32");
  }
  svg += step_line(volts, frame, volt_span, kVoltsTop, kVoltsBottom, "bus_voltage", "#ef6c00");
  svg += dropped_marks(events, frame);
  return svg + "</svg>\n";
}

}  // namespace recorder
