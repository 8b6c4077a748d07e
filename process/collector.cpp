#include "process/collector.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "process/pidfd.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kKillGrace = 1s;
// Without a process descriptor (an old kernel, or none left) a child's end
// cannot wake the thread: it looks this often.
constexpr auto kLookEvery = 100ms;

struct Child {
  pid_t pid = -1;
  int pidfd = -1;  // readable once the child has ended
  Clock::time_point deadline;
  bool terminated = false;
  std::function<void()> on_end;
};

class Collector {
 public:
  Collector() {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    try {
      std::thread([this] { run(); }).detach();
      running_ = true;
    } catch (const std::system_error &) {
      running_ = false;
    }
  }

  void add(Child child) {
    std::vector<std::function<void()>> ended;
    {
      std::lock_guard lock(lock_);
      children_.push_back(std::move(child));
      // Without the thread, each new child collects those before it.
      if (!running_) ended = sweep();
    }
    for (auto &on_end : ended) on_end();
    const std::uint64_t one = 1;
    if (wake_ >= 0) (void)!write(wake_, &one, sizeof one);
  }

 private:
  [[noreturn]] void run() {
    for (;;) {
      std::vector<pollfd> fds;
      int timeout = wait_plan(fds);
      poll(fds.data(), fds.size(), timeout);
      std::uint64_t count = 0;
      if (wake_ >= 0) (void)!read(wake_, &count, sizeof count);
      std::vector<std::function<void()>> ended;
      {
        std::lock_guard lock(lock_);
        ended = sweep();
      }
      // Outside the lock: what runs may start children of its own.
      for (auto &on_end : ended) on_end();
    }
  }

  // What to wait on, and for how long at most (milliseconds, -1 for ever).
  int wait_plan(std::vector<pollfd> &fds) {
    std::lock_guard lock(lock_);
    fds.push_back({wake_, POLLIN, 0});
    auto until = Clock::time_point::max();
    for (const Child &child : children_) {
      fds.push_back({child.pidfd, POLLIN, 0});  // poll skips a negative descriptor
      until = std::min(until, child.deadline);
      if (child.pidfd < 0) until = std::min(until, Clock::now() + kLookEvery);
    }
    if (until == Clock::time_point::max()) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
  }

  // Collects the children that have ended and signals those past their time;
  // returns what is to run for the ended ones.
  std::vector<std::function<void()>> sweep() {
    std::vector<std::function<void()>> ended;
    const auto now = Clock::now();
    std::erase_if(children_, [&](Child &child) {
      pid_t got = waitpid(child.pid, nullptr, WNOHANG);
      // ECHILD: collected elsewhere already; the child is gone all the same.
      if (got == child.pid || (got < 0 && errno == ECHILD)) {
        if (child.pidfd >= 0) close(child.pidfd);
        if (child.on_end) ended.push_back(std::move(child.on_end));
        return true;
      }
      if (now >= child.deadline) end(child, now);
      return false;
    });
    return ended;
  }

  static void end(Child &child, Clock::time_point now) {
    const int signal_number = child.terminated ? SIGKILL : SIGTERM;
    // Through the descriptor, the signal cannot reach another process that got the number meanwhile.
    if (child.pidfd >= 0)
      pidfd_send_signal(child.pidfd, signal_number, nullptr, 0);
    else
      kill(child.pid, signal_number);
    child.deadline = child.terminated ? Clock::time_point::max() : now + kKillGrace;
    child.terminated = true;
  }

  std::mutex lock_;
  std::vector<Child> children_;
  int wake_ = -1;
  bool running_ = false;
};

Collector &collector() {
  static Collector instance;
  return instance;
}

}  // namespace

void collect_child(pid_t pid, std::chrono::milliseconds time_limit, std::function<void()> on_end) {
  Child child;
  child.pid = pid;
  child.pidfd = pidfd_open(pid, 0);
  child.deadline = Clock::now() + time_limit;
  child.on_end = std::move(on_end);
  collector().add(std::move(child));
}
