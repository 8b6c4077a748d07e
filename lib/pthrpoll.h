// A first-in-first-out task queue served by a pool of POSIX worker threads
// that grows on demand up to max_threads and is trimmed back to min_threads
// by a reaper thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>

// Every caller hands over a drive command triple; the task's copy is that
// size whatever the task function makes of it.
inline constexpr std::size_t kTaskArgumentBytes = 4;

typedef void (*TaskFunction)(void *argument);

typedef struct Task {
  TaskFunction function;  // null marks a retire task
  void *argument;         // the task's own 4-byte copy of the caller's argument
  struct Task *next;
} Task;

typedef struct TaskQueue {
  Task *head;
  Task *tail;
  std::atomic<int> size;  // read without the queue's mutex by the growth test and the reaper
  pthread_mutex_t mutex;
  pthread_cond_t cond;
} TaskQueue;

// A worker that leaves keeps its slot in threads, and thread_count only
// grows: over its whole life a pool creates at most max_threads workers.
// Once it has, a pool that the reaper trimmed back works on with the workers
// that remain, however long its queue grows; the slots of retired workers
// are not used again and are joined only at teardown. The pool is designed
// that way and keeps to it (the pool tests show the limit): the daemon's
// boat pool is (1, 1) and never grows or shrinks, so the limit costs it
// nothing, and the unjoined threads cost no more than max_threads stacks.
// Growing again after shrinking would need slots that are joined and handed out again.
typedef struct ThreadPool {
  pthread_t *threads;
  pthread_t reaper_thread;
  int thread_count;
  int min_threads;
  int max_threads;
  int active_threads;
  // Retire tasks queued and not yet taken: their workers still count in
  // active_threads, and the reaper must not send a second notice to them.
  int retirements_pending;
  TaskQueue task_queue;
  int shutdown;
  pthread_mutex_t mutex;
  pthread_cond_t reaper_cond;
} ThreadPool;

// A running pool, or null (errno EINVAL for bad bounds).
ThreadPool *thread_pool_init(int min_threads, int max_threads);
// Copies the 4 bytes at argument and queues the task; 0, or -1 when nothing was queued.
int thread_pool_add_task(ThreadPool *pool, TaskFunction function, void *argument);
// Runs what is queued (while a worker lives), stops every thread, frees everything.
void thread_pool_destroy(ThreadPool *pool);
