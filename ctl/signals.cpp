#include "ctl/signals.h"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include "ctl/failure.h"

namespace {

struct StopState {
  std::mutex mutex;
  std::condition_variable changed;
  bool requested = false;
  int waiting = 0;  // threads in wait_stop_signal
  std::optional<std::string> exit_line = "interrupted";
};

StopState &state() {
  static StopState shared;
  return shared;
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

[[noreturn]] void take_signals() {
  const sigset_t set = stop_signals();
  for (;;) {
    int signal_number = 0;
    if (sigwait(&set, &signal_number) != 0) continue;
    StopState &stop = state();
    std::lock_guard lock(stop.mutex);
    if (stop.waiting == 0 && stop.exit_line) {
      const std::string line = "teleopctl: " + *stop.exit_line + "\n";
      [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line.data(), line.size());
      _exit(static_cast<int>(Exit::interrupted));
    }
    stop.requested = true;
    stop.changed.notify_all();
  }
}

}  // namespace

void take_stop_signals() {
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(take_signals).detach();
}

void on_stop_signal(std::optional<std::string> line) {
  StopState &stop = state();
  std::lock_guard lock(stop.mutex);
  stop.exit_line = std::move(line);
}

bool stop_requested() {
  StopState &stop = state();
  std::lock_guard lock(stop.mutex);
  return stop.requested;
}

bool wait_stop_signal(std::chrono::milliseconds timeout) {
  StopState &stop = state();
  std::unique_lock lock(stop.mutex);
  ++stop.waiting;
  stop.changed.wait_for(lock, timeout, [&] { return stop.requested; });
  --stop.waiting;
  return stop.requested;
}

void wait_stop_signal() {
  StopState &stop = state();
  std::unique_lock lock(stop.mutex);
  ++stop.waiting;
  stop.changed.wait(lock, [&] { return stop.requested; });
  --stop.waiting;
}
