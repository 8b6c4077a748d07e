#include "delay.h"

#include <ctime>

void Delay_Ms(int sec, int msec) {
  timespec request{};
  request.tv_sec = sec;
  request.tv_nsec = static_cast<long>(msec) * 1000000L;
  // One request; a signal that cuts it short ends the wait early on purpose.
  nanosleep(&request, nullptr);
}
