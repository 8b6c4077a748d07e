// One task through the boat's single-worker pool, from add until the task has
// run on the worker and the caller has seen it: the latency a queued drive
// command pays before its outputs change.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

#include "pthrpoll.h"

namespace {

struct Completion {
  std::mutex mutex;
  std::condition_variable done;
  long runs = 0;
};

Completion completion;

void note_run(void *) {
  std::lock_guard lock(completion.mutex);
  completion.runs++;
  completion.done.notify_one();
}

void BM_OneTaskThroughSingleWorkerPool(benchmark::State &state) {
  ThreadPool *pool = thread_pool_init(1, 1);
  if (pool == nullptr) {
    state.SkipWithError("thread_pool_init(1, 1) failed");
    return;
  }
  unsigned char command[4] = {3, 1, 50, 0};
  long expected = completion.runs;
  for (auto _ : state) {
    if (thread_pool_add_task(pool, note_run, command) != 0) {
      state.SkipWithError("thread_pool_add_task failed");
      break;
    }
    expected++;
    std::unique_lock lock(completion.mutex);
    completion.done.wait(lock, [&] { return completion.runs == expected; });
  }
  state.SetItemsProcessed(state.iterations());
  thread_pool_destroy(pool);
}
BENCHMARK(BM_OneTaskThroughSingleWorkerPool)->UseRealTime();

}  // namespace
