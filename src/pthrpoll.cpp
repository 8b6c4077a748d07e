// PLACEHOLDER: replaced by the task pool implementation.
#include "pthrpoll.h"

ThreadPool *thread_pool_init(int, int) { return nullptr; }
int thread_pool_add_task(ThreadPool *, TaskFunction, void *) { return -1; }
void thread_pool_destroy(ThreadPool *) {}
