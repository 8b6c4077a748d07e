#include "board/microsecond_wait.h"

#include <cstdint>
#include <ctime>

#include "clock/monotonic.h"

namespace {

constexpr unsigned int kSpinLimitUs = 100;  // shorter waits spin, as the board's library does

}  // namespace

void wait_microseconds(unsigned int how_long) {
  std::int64_t until = monotonic_ns() + static_cast<std::int64_t>(how_long) * 1000;
  if (how_long >= kSpinLimitUs) {
    timespec request{static_cast<time_t>(how_long / 1000000), static_cast<long>(how_long % 1000000) * 1000};
    nanosleep(&request, nullptr);
  }
  // A bus wait of a few microseconds costs no wake-up when it spins.
  while (monotonic_ns() < until) {
  }
}
