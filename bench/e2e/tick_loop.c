/* The floor under any 10 Hz tick: a bare C loop that wakes every 100 ms on an
 * absolute deadline and does nothing else. The benchmark measures its idle
 * cost beside the daemon's, in the same run, on the same machine.
 *
 * usage: bench_tick_loop [bus]
 * With "bus", every 30th wake-up (every 3 s, as the status report reads the
 * power monitor) also spins the bus's 237 waits of 5 us, as the wire's timing
 * asks and as the board's library spins a wait that short: the floor under a
 * daemon with this tick and this bus. */
#include <errno.h>
#include <string.h>
#include <time.h>

enum { kBusEvery = 30, kBusWaits = 237, kBusWaitNs = 5000 };

static long long monotonic_ns(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000000000 + now.tv_nsec;
}

static void spin_bus_waits(void) {
  for (int i = 0; i < kBusWaits; ++i) {
    const long long until = monotonic_ns() + kBusWaitNs;
    while (monotonic_ns() < until) {
    }
  }
}

int main(int argc, char **argv) {
  const int bus = argc > 1 && strcmp(argv[1], "bus") == 0;
  struct timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (unsigned long tick = 1;; ++tick) {
    next.tv_nsec += 100 * 1000 * 1000;
    if (next.tv_nsec >= 1000 * 1000 * 1000) {
      next.tv_nsec -= 1000 * 1000 * 1000;
      ++next.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL) == EINTR) {
    }
    if (bus && tick % kBusEvery == 0) spin_bus_waits();
  }
}
