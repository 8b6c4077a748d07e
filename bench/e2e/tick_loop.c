/* The floor under any 10 Hz tick: a bare C loop that wakes every 100 ms on an
 * absolute deadline and does nothing else. The benchmark measures its idle
 * cost beside the daemon's, in the same run, on the same machine. */
#include <errno.h>
#include <time.h>

int main(void) {
  struct timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (;;) {
    next.tv_nsec += 100 * 1000 * 1000;
    if (next.tv_nsec >= 1000 * 1000 * 1000) {
      next.tv_nsec -= 1000 * 1000 * 1000;
      ++next.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL) == EINTR) {
    }
  }
}
