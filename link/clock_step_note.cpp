#include "link/clock_step_note.h"

#include <cstdio>
#include <mutex>

#include "console/console.h"
#include "text/quote.h"

namespace clock_step_note {

namespace {

// Long enough for a watching operator's tools to see it in a state.
constexpr std::int64_t kShownNs = 30'000'000'000;

std::mutex g_lock;
std::optional<command_age::ClockStep> g_step;
std::int64_t g_noted_ns = 0;

}  // namespace

std::string line(const command_age::ClockStep &step, bool dropped) {
  char text[240];
  const std::string sender =
      step.sender.empty() ? std::string("an unnamed sender") : "sender " + text::quote_outside(step.sender);
  if (dropped)
    std::snprintf(text, sizeof text,
                  "The clock of %s stepped by %+.1f s, or the link holds its commands that long: they are "
                  "dropped as late until its clock is set right",
                  sender.c_str(), step.step_ms / 1000.0);
  else
    std::snprintf(text, sizeof text, "The clock of %s stepped by %+.1f s: its quickest delay is learnt anew",
                  sender.c_str(), step.step_ms / 1000.0);
  return text;
}

void note(const command_age::ClockStep &step, bool dropped, std::int64_t now_ns) {
  console_err(Priority::warning, "%s\n", line(step, dropped).c_str());
  const std::lock_guard<std::mutex> hold(g_lock);
  g_step = step;
  g_noted_ns = now_ns;
}

std::optional<command_age::ClockStep> shown(std::int64_t now_ns) {
  const std::lock_guard<std::mutex> hold(g_lock);
  if (g_step && now_ns - g_noted_ns > kShownNs) g_step.reset();
  return g_step;
}

}  // namespace clock_step_note
