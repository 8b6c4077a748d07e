// The drive commands of a device whose drive runs apart from the command
// path (the boat): one worker thread runs them one at a time, in their order
// of arrival, each with its own copy of the command triple. The queue is a
// fixed ring, so queuing never allocates and never waits for a command to run.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

#include "triple/command_triple.h"

namespace control {

using QueuedTriple = std::array<unsigned char, kTripleBytes>;

class DriveQueue {
 public:
  // Far more than a stick sends while one command runs.
  static constexpr std::size_t kCapacity = 64;

  // Starts the worker, which hands each command to run; throws
  // std::system_error when the thread cannot be started.
  explicit DriveQueue(std::function<void(const QueuedTriple &)> run);
  // Runs what is queued, then ends the worker.
  ~DriveQueue();
  DriveQueue(const DriveQueue &) = delete;
  DriveQueue &operator=(const DriveQueue &) = delete;

  // False when the ring is full or the queue is finishing: the command is dropped.
  bool push(const QueuedTriple &triple);
  // Runs what is queued, then ends the worker; later pushes are refused.
  // Safe to call more than once, from any thread but the worker's.
  void finish();
  // Waits until every command queued so far has run.
  void wait_until_drained();

 private:
  void work();

  std::function<void(const QueuedTriple &)> run_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::array<QueuedTriple, kCapacity> ring_{};
  std::size_t first_ = 0;
  std::size_t count_ = 0;
  bool running_one_ = false;
  bool finishing_ = false;
  std::mutex join_lock_;  // two threads that finish at once join the worker once
  std::thread worker_;
};

}  // namespace control
