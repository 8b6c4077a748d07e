// Task queue and worker pool. Lock order everywhere: the pool's mutex before
// the queue's mutex; no path takes the pool's mutex while holding the queue's.
#include "pthrpoll.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

// ---- queue ----

static int task_queue_init(TaskQueue *queue) {
  queue->head = nullptr;
  queue->tail = nullptr;
  queue->size.store(0);
  if (pthread_mutex_init(&queue->mutex, nullptr) != 0) return -1;
  if (pthread_cond_init(&queue->cond, nullptr) != 0) {
    pthread_mutex_destroy(&queue->mutex);
    return -1;
  }
  return 0;
}

static void task_queue_destroy(TaskQueue *queue) {
  pthread_mutex_destroy(&queue->mutex);
  pthread_cond_destroy(&queue->cond);
}

// Stores the argument pointer as given: the caller has made the copy.
static int task_queue_add(TaskQueue *queue, TaskFunction function, void *argument) {
  Task *task = new (std::nothrow) Task{function, argument, nullptr};
  if (task == nullptr) return -1;
  pthread_mutex_lock(&queue->mutex);
  if (queue->tail == nullptr) {
    queue->head = task;
  } else {
    queue->tail->next = task;
  }
  queue->tail = task;
  queue->size.fetch_add(1);
  // One task, one worker: waking them all would only make the rest sleep again.
  pthread_cond_signal(&queue->cond);
  pthread_mutex_unlock(&queue->mutex);
  return 0;
}

// Keeps handing out tasks after shutdown, so that what was queued still runs;
// null only once the pool shuts down with nothing left.
static Task *task_queue_remove(TaskQueue *queue, ThreadPool *pool) {
  pthread_mutex_lock(&queue->mutex);
  while (queue->size.load() == 0 && !pool->shutdown) pthread_cond_wait(&queue->cond, &queue->mutex);
  Task *task = queue->head;
  if (task != nullptr) {
    queue->head = task->next;
    if (queue->head == nullptr) queue->tail = nullptr;
    queue->size.fetch_sub(1);
  }
  pthread_mutex_unlock(&queue->mutex);
  return task;
}

static void task_free(Task *task) {
  std::free(task->argument);
  delete task;
}

static void task_queue_free_all(TaskQueue *queue) {
  while (queue->head != nullptr) {
    Task *next = queue->head->next;
    task_free(queue->head);
    queue->head = next;
  }
  queue->tail = nullptr;
  queue->size.store(0);
}

// ---- workers ----

static void *worker_thread(void *arg) {
  ThreadPool *pool = static_cast<ThreadPool *>(arg);
  pthread_mutex_lock(&pool->mutex);
  pool->active_threads++;
  pthread_mutex_unlock(&pool->mutex);

  bool retired = false;
  while (Task *task = task_queue_remove(&pool->task_queue, pool)) {
    if (task->function == nullptr) {
      delete task;
      retired = true;
      break;
    }
    task->function(task->argument);
    task_free(task);
    // A lost signal only delays the reaper's next look, so no lock is taken.
    pthread_cond_signal(&pool->reaper_cond);
  }

  // Leaving and settling the retire notice in one step keeps the reaper's
  // count of unretired workers exact at every moment it can look.
  pthread_mutex_lock(&pool->mutex);
  pool->active_threads--;
  if (retired) pool->retirements_pending--;
  pthread_mutex_unlock(&pool->mutex);
  return nullptr;
}

// Caller holds the pool's mutex. The backlog counts only the tasks already
// waiting, before the new one is linked.
static void grow_if_backlogged(ThreadPool *pool) {
  if (pool->task_queue.size.load() <= pool->active_threads) return;
  if (pool->thread_count >= pool->max_threads) return;
  // A worker that cannot be started is not an error: the task still queues.
  if (pthread_create(&pool->threads[pool->thread_count], nullptr, worker_thread, pool) == 0) {
    pool->thread_count++;
  }
}

// ---- reaper ----

// Live workers that have not been sent a retire task yet.
static int unretired_workers(const ThreadPool *pool) {
  return pool->active_threads - pool->retirements_pending;
}

// Caller holds the pool's mutex.
static bool reaper_has_nothing_to_do(const ThreadPool *pool) {
  if (pool->shutdown) return false;
  int workers = unretired_workers(pool);
  int waiting = pool->task_queue.size.load();
  return workers <= pool->min_threads || (waiting > 0 && workers <= waiting);
}

// Caller holds the pool's mutex. Retire tasks go behind any waiting work.
static void queue_retire_tasks(ThreadPool *pool, int count) {
  for (int i = 0; i < count; i++) {
    if (task_queue_add(&pool->task_queue, nullptr, nullptr) == 0) pool->retirements_pending++;
  }
}

static void *reaper_thread(void *arg) {
  ThreadPool *pool = static_cast<ThreadPool *>(arg);
  for (;;) {
    pthread_mutex_lock(&pool->mutex);
    while (reaper_has_nothing_to_do(pool)) pthread_cond_wait(&pool->reaper_cond, &pool->mutex);
    if (pool->shutdown) {
      pthread_mutex_unlock(&pool->mutex);
      return nullptr;
    }
    queue_retire_tasks(pool, unretired_workers(pool) - pool->min_threads);
    pthread_mutex_unlock(&pool->mutex);
    // Give the retired workers time to leave before counting again.
    sleep(1);
  }
}

// ---- creation and teardown ----

// Both mutexes are held so that no waiter can test shutdown and then miss
// the wake-up that follows. Returns the number of workers ever created.
static int begin_shutdown(ThreadPool *pool) {
  pthread_mutex_lock(&pool->mutex);
  pthread_mutex_lock(&pool->task_queue.mutex);
  pool->shutdown = 1;
  pthread_cond_broadcast(&pool->task_queue.cond);
  pthread_mutex_unlock(&pool->task_queue.mutex);
  pthread_cond_signal(&pool->reaper_cond);
  int created = pool->thread_count;
  pthread_mutex_unlock(&pool->mutex);
  return created;
}

static void join_workers(ThreadPool *pool, int count) {
  for (int i = 0; i < count; i++) pthread_join(pool->threads[i], nullptr);
}

// Everything but the pool's own mutex and condition variable.
static void free_pool_storage(ThreadPool *pool) {
  task_queue_destroy(&pool->task_queue);
  delete[] pool->threads;
  delete pool;
}

static void free_pool(ThreadPool *pool) {
  task_queue_free_all(&pool->task_queue);
  pthread_mutex_destroy(&pool->mutex);
  pthread_cond_destroy(&pool->reaper_cond);
  free_pool_storage(pool);
}

static int init_pool_sync(ThreadPool *pool) {
  if (pthread_mutex_init(&pool->mutex, nullptr) != 0) return -1;
  if (pthread_cond_init(&pool->reaper_cond, nullptr) != 0) {
    pthread_mutex_destroy(&pool->mutex);
    return -1;
  }
  return 0;
}

// Stops and joins the workers started so far, then releases the pool.
static void abandon_pool(ThreadPool *pool, int started_workers) {
  begin_shutdown(pool);
  join_workers(pool, started_workers);
  free_pool(pool);
}

// 0 with min_threads workers and the reaper running; -1 after releasing the pool.
static int start_threads(ThreadPool *pool) {
  for (int i = 0; i < pool->min_threads; i++) {
    if (pthread_create(&pool->threads[i], nullptr, worker_thread, pool) != 0) {
      abandon_pool(pool, i);
      return -1;
    }
  }
  if (pthread_create(&pool->reaper_thread, nullptr, reaper_thread, pool) != 0) {
    abandon_pool(pool, pool->min_threads);
    return -1;
  }
  return 0;
}

ThreadPool *thread_pool_init(int min_threads, int max_threads) {
  if (min_threads <= 0 || max_threads <= 0 || min_threads > max_threads) {
    errno = EINVAL;
    return nullptr;
  }
  ThreadPool *pool = new (std::nothrow) ThreadPool{};
  if (pool == nullptr) return nullptr;
  pool->threads = new (std::nothrow) pthread_t[max_threads];
  if (pool->threads == nullptr) {
    delete pool;
    return nullptr;
  }
  if (task_queue_init(&pool->task_queue) != 0) {
    delete[] pool->threads;
    delete pool;
    return nullptr;
  }
  pool->min_threads = min_threads;
  pool->max_threads = max_threads;
  pool->thread_count = min_threads;
  pool->active_threads = 0;
  pool->retirements_pending = 0;
  pool->shutdown = 0;
  if (init_pool_sync(pool) != 0) {
    free_pool_storage(pool);
    return nullptr;
  }
  if (start_threads(pool) != 0) return nullptr;
  return pool;
}

int thread_pool_add_task(ThreadPool *pool, TaskFunction function, void *argument) {
  if (pool == nullptr || function == nullptr) return -1;
  pthread_mutex_lock(&pool->mutex);
  if (pool->shutdown) {
    pthread_mutex_unlock(&pool->mutex);
    return -1;
  }
  grow_if_backlogged(pool);
  pthread_mutex_unlock(&pool->mutex);

  // The caller may overwrite its buffer as soon as this returns.
  void *copy = std::malloc(kTaskArgumentBytes);
  if (copy == nullptr) return -1;
  std::memcpy(copy, argument, kTaskArgumentBytes);
  if (task_queue_add(&pool->task_queue, function, copy) != 0) {
    std::free(copy);
    return -1;
  }
  return 0;
}

void thread_pool_destroy(ThreadPool *pool) {
  if (pool == nullptr) return;
  int created = begin_shutdown(pool);
  // Workers that already left are joined too: their handles are never reused.
  join_workers(pool, created);
  pthread_join(pool->reaper_thread, nullptr);
  // Anything still here had no live worker to run it.
  free_pool(pool);
}
