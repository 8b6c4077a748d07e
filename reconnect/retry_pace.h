// The pace at which the link tries again after a failure: a connection to the
// broker, a subscription the broker refused. Never faster than every 2 s, the
// delay doubling to 10 s, each stretched by a random part of up to a quarter
// so that a fleet whose broker restarts does not come back as one wave.
#pragma once

#include <time.h>

namespace link_pace {

inline constexpr unsigned int kDelayMinSeconds = 2;
inline constexpr unsigned int kDelayMaxSeconds = 10;

class RetryPace {
 public:
  // The moment (CLOCK_MONOTONIC) of the next try: the current delay from now,
  // plus its spread; the delay after it is longer.
  timespec next_from_now();
  // After a success: the next failure waits the shortest delay again.
  void reset() { delay_seconds_ = kDelayMinSeconds; }

 private:
  unsigned int delay_seconds_ = kDelayMinSeconds;
};

// Whether the moment has come (a zero moment never comes).
bool is_due(const timespec &moment);

}  // namespace link_pace
