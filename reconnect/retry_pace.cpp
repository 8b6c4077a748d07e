/*
 * Turns the current delay into an absolute monotonic moment, stretched at random, and then doubles
 * the delay for the next call.
 */
#include "reconnect/retry_pace.h"

#include <random>

#include "clock/monotonic.h"

namespace link_pace {

namespace {

constexpr long kNanosecondsPerSecond = 1'000'000'000L;

long spread_nanoseconds(unsigned int delay_seconds) {
  static std::minstd_rand random(std::random_device{}());
  std::uniform_int_distribution<long> spread(0, static_cast<long>(delay_seconds) * kNanosecondsPerSecond / 4);
  return spread(random);
}

}  // namespace

timespec RetryPace::next_from_now() {
  timespec moment = monotonic_now();
  moment.tv_sec += delay_seconds_;
  moment.tv_nsec += spread_nanoseconds(delay_seconds_);
  // Carries the overflow: 0.9 s plus a spread of 0.5 s is 1,400,000,000 ns, hence one more second
  // and 400,000,000 ns.
  moment.tv_sec += moment.tv_nsec / kNanosecondsPerSecond;
  moment.tv_nsec %= kNanosecondsPerSecond;
  // Successive delays are 2, 4, 8, 10, 10 s.
  delay_seconds_ = delay_seconds_ * 2 > kDelayMaxSeconds ? kDelayMaxSeconds : delay_seconds_ * 2;
  return moment;
}

bool is_due(const timespec &moment) {
  if (moment.tv_sec == 0 && moment.tv_nsec == 0) return false;
  const timespec now = monotonic_now();
  return now.tv_sec > moment.tv_sec || (now.tv_sec == moment.tv_sec && now.tv_nsec >= moment.tv_nsec);
}

}  // namespace link_pace
