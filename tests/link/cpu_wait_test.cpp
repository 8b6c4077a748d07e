// The CPU wait that tells a busy machine from a stopped process: it grows
// while the thread could run but another holds its only CPU, and not while
// it sleeps.
#include "link/cpu_wait.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

bool pin_to_cpu(pthread_t thread, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(thread, sizeof set, &set) == 0;
}

int a_cpu_of_ours() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) return cpu;
  return -1;
}

void spin_for(std::chrono::milliseconds how_long) {
  const auto until = std::chrono::steady_clock::now() + how_long;
  while (std::chrono::steady_clock::now() < until) {
  }
}

TEST(CpuWait, GrowsWhileAnotherThreadHoldsTheOnlyCpuAndNotWhileAsleep) {
  const auto before_sleep = cpu_wait::thread_ns();
  if (!before_sleep) GTEST_SKIP() << "this kernel keeps no scheduler statistics";
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto after_sleep = cpu_wait::thread_ns();
  ASSERT_TRUE(after_sleep);
  // Asleep, the thread was not runnable: at most a wake-up's worth of wait,
  // however busy the machine, never the second it slept.
  EXPECT_LT(*after_sleep - *before_sleep, 900'000'000);

  const int cpu = a_cpu_of_ours();
  ASSERT_GE(cpu, 0);
  ASSERT_TRUE(pin_to_cpu(pthread_self(), cpu));
  std::atomic<bool> go{true};
  std::thread rival([&] {
    pin_to_cpu(pthread_self(), cpu);
    while (go.load()) {
    }
  });
  const auto before_sharing = cpu_wait::thread_ns();
  spin_for(std::chrono::milliseconds(400));
  const auto after_sharing = cpu_wait::thread_ns();
  go = false;
  rival.join();
  ASSERT_TRUE(before_sharing && after_sharing);
  std::printf("waited %.0f ms for the CPU in 400 ms of sharing it\n",
              static_cast<double>(*after_sharing - *before_sharing) / 1e6);
  EXPECT_GT(*after_sharing - *before_sharing, 0);
}

}  // namespace
