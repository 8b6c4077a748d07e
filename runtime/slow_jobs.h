// Work that waits on other programs (a camera reload's window search, a
// reboot), done on a thread of its own so that the connection thread, which
// carries every drive and pin command, never waits for it. Each kind of job
// waits at most once in the queue: asking again for one that already waits
// adds nothing, so a flood of requests costs no memory and no backlog.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace runtime {

enum class SlowJob : unsigned char { reload, reboot };
inline constexpr std::size_t kSlowJobKinds = 2;

class SlowJobs {
 public:
  using Work = void (*)();

  SlowJobs() = default;
  // Waits for the job in hand; the ones still waiting are dropped.
  ~SlowJobs();
  SlowJobs(const SlowJobs &) = delete;
  SlowJobs &operator=(const SlowJobs &) = delete;

  // Queues work under its kind and returns at once; false when the worker
  // thread cannot be started (the work is dropped). The worker starts with
  // the first job, so a daemon that is never asked has no thread for it.
  bool post(SlowJob kind, Work work);
  // Waits until nothing is queued or running.
  void wait_until_idle();

 private:
  void work_through();

  std::mutex lock_;
  std::condition_variable changed_;
  std::array<Work, kSlowJobKinds> waiting_{};  // by kind, null when none waits
  std::array<SlowJob, kSlowJobKinds> order_{};
  std::size_t queued_ = 0;
  bool running_one_ = false;
  bool ending_ = false;
  std::thread worker_;
};

}  // namespace runtime
