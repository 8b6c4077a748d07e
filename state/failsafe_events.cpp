#include "state/failsafe_events.h"

#include "clock/monotonic.h"
#include "console/console.h"
#include "service/status_line.h"

namespace {

bool was_engaged = false;
bool told = false;  // the engagement in force was told in a line
std::int64_t engaged_ns = 0;

double seconds_between(std::int64_t from_ns, std::int64_t to_ns) {
  return static_cast<double>(to_ns - from_ns) / 1e9;
}

}  // namespace

void failsafe_events_tick(bool engaged, std::int64_t last_command_ns) {
  if (engaged == was_engaged) return;
  was_engaged = engaged;
  status_failsafe(engaged);
  const std::int64_t now = monotonic_ns();
  if (engaged) {
    engaged_ns = now;
    // Engaged at start, before any command, nothing has stopped: no line.
    told = last_command_ns != 0;
    if (told)
      console_err(Priority::notice, "failsafe engaged: no drive or pin command for %.1f s\n",
                  seconds_between(last_command_ns, now));
    return;
  }
  if (told)
    console_err(Priority::notice, "failsafe released: commands resumed after %.1f s\n",
                seconds_between(engaged_ns, now));
  told = false;
}
