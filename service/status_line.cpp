#include "service/status_line.h"

#include <mutex>

#include "service/notify.h"

namespace {

std::mutex lock;
std::string phase;
std::string broker;
bool failsafe = false;
std::string last_sent;

// Under the lock, so that two threads' changes reach the service manager in
// the order they were made.
void send_if_changed() {
  std::string line = phase;
  if (!broker.empty()) line += (line.empty() ? "" : "; ") + broker;
  if (failsafe) line += line.empty() ? "failsafe engaged" : "; failsafe engaged";
  if (line == last_sent) return;
  last_sent = line;
  service_notify_status(line);
}

}  // namespace

void status_phase(const std::string &text) {
  std::lock_guard guard(lock);
  phase = text;
  send_if_changed();
}

void status_broker(const std::string &text) {
  std::lock_guard guard(lock);
  broker = text;
  send_if_changed();
}

void status_failsafe(bool engaged) {
  std::lock_guard guard(lock);
  failsafe = engaged;
  send_if_changed();
}
