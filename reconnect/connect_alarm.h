// A bound on the library's blocking TCP connect. To a host that drops every
// SYN, connect() waits out the kernel's retries, about two minutes, with no
// way for the caller to give up. While armed, a timer signals the calling
// thread at the deadline and then every 100 ms, so each blocking connect of
// the attempt (one per address the name resolves to) fails with EINTR and the
// library gives up on it. Used on the connection thread only.
#pragma once

#include <time.h>

class ConnectAlarm {
 public:
  ConnectAlarm();
  ~ConnectAlarm();
  ConnectAlarm(const ConnectAlarm &) = delete;
  ConnectAlarm &operator=(const ConnectAlarm &) = delete;

  void arm(const timespec &deadline);  // CLOCK_MONOTONIC
  // Returns whether the alarm went off since it was armed.
  bool disarm();

 private:
  timer_t timer_{};
  bool usable_ = false;
};
