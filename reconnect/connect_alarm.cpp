/*
 * Breaks off a blocking call with a signal. The constructor installs the handler and creates a
 * timer aimed at the thread that runs it; arm() starts the timer, and disarm() stops it and tells
 * whether the handler ran. If the setup fails, arm() does nothing and disarm() returns false.
 */
#include "reconnect/connect_alarm.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<bool> g_rang{false};

void note_ring(int) {
  g_rang.store(true, std::memory_order_relaxed);
}

int alarm_signal() {
  return SIGRTMIN + 1;
}

// No SA_RESTART: the point is that the blocking call returns.
bool install_handler() {
  struct sigaction action {};
  action.sa_handler = note_ring;
  sigemptyset(&action.sa_mask);
  return sigaction(alarm_signal(), &action, nullptr) == 0;
}

}  // namespace

ConnectAlarm::ConnectAlarm() {
  if (!install_handler()) return;
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = alarm_signal();
  // This C library names the thread id field only by its inner name.
  event._sigev_un._tid = gettid();
  usable_ = timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0;
}

ConnectAlarm::~ConnectAlarm() {
  if (usable_) timer_delete(timer_);
}

void ConnectAlarm::arm(const timespec &deadline) {
  if (!usable_) return;
  // Cleared before the timer starts, so that a deadline already past still counts as a ring.
  g_rang.store(false, std::memory_order_relaxed);
  itimerspec when{};
  when.it_value = deadline;
  when.it_interval = {0, 100'000'000};
  timer_settime(timer_, TIMER_ABSTIME, &when, nullptr);
}

bool ConnectAlarm::disarm() {
  if (!usable_) return false;
  itimerspec off{};
  timer_settime(timer_, 0, &off, nullptr);
  return g_rang.load(std::memory_order_relaxed);
}
