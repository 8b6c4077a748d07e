#include "ctl/record_command.h"

#include <time.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

#include "ctl/broker_link.h"
#include "ctl/random_hex.h"
#include "ctl/record_answer.h"
#include "ctl/signals.h"
#include "recorder/fetch.h"
#include "recorder/plot.h"
#include "recorder/timeline.h"
#include "text/quote.h"

namespace {

constexpr std::int64_t kDefaultSpanMs = std::int64_t{10} * 60 * 1000;

std::int64_t now_ms() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

std::optional<std::int64_t> span_ms(const std::string &text) {
  double number = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (failure != std::errc() || end == text.data() || number < 0) return std::nullopt;
  const std::string unit(end, text.data() + text.size());
  static const std::map<std::string, double> units = {{"s", 1e3}, {"m", 60e3}, {"h", 3600e3}, {"d", 86400e3}};
  const auto found = units.find(unit);
  if (found == units.end()) return std::nullopt;
  return static_cast<std::int64_t>(number * found->second);
}

std::optional<std::int64_t> utc_ms(const std::string &text) {
  tm parts{};
  const char *rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M", &parts);
  if (rest == nullptr) return std::nullopt;
  if (*rest == ':') {
    rest = strptime(rest, ":%S", &parts);
    if (rest == nullptr) return std::nullopt;
  }
  if (*rest == 'Z') ++rest;
  if (*rest != '\0') return std::nullopt;
  return static_cast<std::int64_t>(timegm(&parts)) * 1000;
}

void write_plot(const std::string &path, const std::string &device,
                const std::vector<recorder::Event> &events, std::uint8_t device_type) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << recorder::plot_svg(events, device_type, device + ": flight record");
  out.close();
  if (!out) throw Failure(Exit::not_done, "cannot write the plot to " + text::quote_outside(path));
  std::fprintf(stderr, "teleopctl: plot of %zu events written to %s\n", events.size(),
               text::quote_outside(path).c_str());
}

}  // namespace

std::int64_t moment_ms(const std::string &text, const std::string &option, std::int64_t now) {
  if (const std::optional<std::int64_t> back = span_ms(text)) return now - *back;
  if (const std::optional<std::int64_t> at = utc_ms(text)) return *at;
  throw Failure(Exit::usage, option + " '" + text::quote_outside(text) +
                                 "' is neither a span back from now (90s, 10m, 2h, 1d) nor a UTC time "
                                 "(2027-01-04T14:03:00Z)");
}

Exit run_record(const CtlOptions &options) {
  std::vector<std::string> arguments = options.arguments;
  const std::int64_t now = now_ms();
  const std::optional<std::string> since = take_option(arguments, "--since");
  const std::optional<std::string> until = take_option(arguments, "--until");
  const std::optional<std::string> plot = take_option(arguments, "--plot");
  const bool json = take_flag(arguments, "--json");
  if (!arguments.empty())
    throw Failure(Exit::usage,
                  "usage: teleopctl [OPTIONS] " + options.device +
                      " record [--since SPAN|TIME] [--until SPAN|TIME] [--json] [--plot FILE.svg]");
  if (plot && !plot->ends_with(".svg"))
    throw Failure(Exit::usage,
                  "--plot writes SVG: name a file ending in .svg, not " + text::quote_outside(*plot));
  recorder::FetchRequest request{
      .id = random_hex(8),
      .since_wall_ms = since ? moment_ms(*since, "--since", now) : now - kDefaultSpanMs,
      .until_wall_ms = until ? moment_ms(*until, "--until", now) : INT64_MAX};
  const std::string reply = recorder::reply_topic(options.device, request.id);
  RecordAnswer answer;
  BrokerLink link(options.settings, [&](const ReceivedMessage &message) {
    if (message.topic == reply) answer.take(message.payload);
  });
  on_stop_signal("interrupted; nothing fetched");
  link.connect();
  link.subscribe({reply});
  if (!link.publish("app2dev/" + options.device + "/record", recorder::request_payload(request)))
    throw Failure(Exit::unavailable, "the request did not reach the broker at " + link.address());
  answer.wait(options.device);
  if (answer.recorder_off())
    throw Failure(Exit::not_done, options.device + " records nothing: its flight recorder is off");
  const std::vector<recorder::Event> events = answer.take_events();
  if (plot) {
    write_plot(*plot, options.device, events, answer.device_type());
    return Exit::ok;
  }
  std::string text;
  for (const recorder::Event &event : events)
    text += json ? recorder::event_json(event, answer.device_type())
                 : recorder::event_line(event, answer.device_type());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return Exit::ok;
}
