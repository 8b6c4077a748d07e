#include "link/report_publish.h"

#include <mosquitto.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "clock/monotonic.h"
#include "console/console.h"
#include "text/quote.h"

namespace report_publish {

namespace {

constexpr int kFirstRefusal = 0x80;
constexpr time_t kRefusalLineEverySeconds = 60;

std::atomic<bool> g_up{false};

// The reports still waiting for their acknowledgement, by message id; a
// report is at most a few seconds in flight, so a few places suffice, and an
// id that fell out is only not matched to its topic.
struct InFlight {
  int mid = -1;
  std::string topic;
  std::int64_t sent_ns = 0;
};
// A broker answers a live link's publish within milliseconds. A report that
// has waited longer means a link that is dead but not yet found so (that
// takes up to 1.5 keep-alive intervals): the library would keep each report
// given meanwhile and send it after the next connection, before the
// device's own `online`.
constexpr std::int64_t kAnswerOverdueNs = 2'000'000'000;
std::mutex g_lock;
std::array<InFlight, 8> g_in_flight;
std::size_t g_next_slot = 0;
time_t g_last_line = 0;  // monotonic seconds; 0: never
unsigned long g_unsaid = 0;

// Under g_lock.
void remember(int mid, const char *topic, std::int64_t now_ns) {
  g_in_flight[g_next_slot] = {mid, topic, now_ns};
  g_next_slot = (g_next_slot + 1) % g_in_flight.size();
}

// Under g_lock.
bool answer_overdue(std::int64_t now_ns) {
  for (const InFlight &report : g_in_flight)
    if (report.mid != -1 && now_ns - report.sent_ns > kAnswerOverdueNs) return true;
  return false;
}

bool take(int mid, std::string *topic) {
  std::lock_guard<std::mutex> lock(g_lock);
  for (InFlight &report : g_in_flight) {
    if (report.mid != mid) continue;
    *topic = report.topic;
    report = {};
    return true;
  }
  return false;
}

void say_refused(const std::string &topic, const std::string &why) {
  unsigned long unsaid = 0;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    const time_t now = monotonic_seconds();
    if (g_last_line != 0 && now - g_last_line < kRefusalLineEverySeconds) {
      ++g_unsaid;
      return;
    }
    g_last_line = now;
    unsaid = g_unsaid;
    g_unsaid = 0;
  }
  const std::string more =
      unsaid == 0 ? "" : "; " + std::to_string(unsaid) + " more refused since the last line";
  console_err(Priority::warning, "Status report to %s refused%s%s\n", text::quote_outside(topic).c_str(),
              why.c_str(), more.c_str());
}

}  // namespace

void connection_up(bool up) {
  if (up) {
    // What a connection before left unanswered is the library's to send again or drop.
    std::lock_guard<std::mutex> lock(g_lock);
    g_in_flight.fill({});
  }
  g_up.store(up);
}

bool publish(struct mosquitto *client, const char *topic, const char *text, bool version_5) {
  if (client == nullptr || !g_up.load()) return false;
  const int length = static_cast<int>(std::strlen(text));
  int result = MOSQ_ERR_SUCCESS;
  {
    // Held until the id is kept: the acknowledgement can reach the
    // connection thread before the publish call has returned here.
    std::lock_guard<std::mutex> lock(g_lock);
    const std::int64_t now = monotonic_ns();
    if (version_5 && answer_overdue(now)) return false;
    int mid = -1;
    result = mosquitto_publish(client, &mid, topic, length, text, version_5 ? 1 : 0, false);
    if (result == MOSQ_ERR_SUCCESS && version_5) remember(mid, topic, now);
  }
  if (result == MOSQ_ERR_SUCCESS) return true;
  // A link that just went down is said by the connection thread already.
  if (result == MOSQ_ERR_NO_CONN || result == MOSQ_ERR_CONN_LOST) return false;
  say_refused(topic, std::string(": ") + mosquitto_strerror(result));
  return false;
}

void acknowledged(struct mosquitto *, void *, int mid, int reason, const mosquitto_property *) {
  std::string topic;
  if (!take(mid, &topic) || reason < kFirstRefusal) return;
  say_refused(topic, std::string(" by the broker: ") + mosquitto_reason_string(reason) + " (code " +
                         std::to_string(reason) + ")");
}

}  // namespace report_publish
