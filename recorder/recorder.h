// The flight recorder: every part of the daemon hands it events, which it
// keeps in memory and a thread of its own writes to the ring file. Appending
// takes a short lock and copies one event, and wakes the writer only when it
// has something new after a quiet spell (or something that must be kept at
// once): a daemon with nothing to record wakes nobody. The writer writes at
// once after a quiet spell and then at most once a second; a failsafe
// engagement, a link event and a stop are written at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "recorder/event.h"
#include "recorder/ring_file.h"

namespace recorder {

struct RecorderSetup {
  std::string path;
  std::uint32_t capacity = 0;  // records
  std::uint8_t device_type = 0;
  std::string device_id;
};

// A fetch of the record, served on the writer's thread. send gets the events
// in slices, oldest first, the last slice with last set; it must not block for long.
struct Fetch {
  std::int64_t since_wall_ns = 0;
  std::int64_t until_wall_ns = INT64_MAX;
  std::function<void(std::span<const Event> events, bool last)> send;
};

class Recorder {
 public:
  // Events waiting in memory for the writer, at most: at the app's pace the
  // writer takes them every second, so only a storage that hangs fills this.
  static constexpr std::size_t kPendingMost = 8192;
  static constexpr std::int64_t kFlushEveryNs = 1'000'000'000;

  Recorder() = default;
  ~Recorder();
  Recorder(const Recorder &) = delete;
  Recorder &operator=(const Recorder &) = delete;

  // Opens the ring and starts the writer. Empty on success, else one line;
  // notice: a line to say even on success (an old ring moved aside).
  std::string start(const RecorderSetup &setup, std::string &notice);
  // Any thread may ask, the stop's among them, which runs from before the start.
  bool running() const { return running_.load(std::memory_order_acquire); }
  std::uint8_t device_type() const { return device_type_; }

  // From any thread; never waits on storage. Does nothing while not running.
  void record(const Event &event);
  // Writes what is recorded so far and waits for it, at most for timeout:
  // for the stop, which ends the process right after.
  void flush_now(std::chrono::milliseconds timeout);
  // Queues a fetch; false while not running or while one waits already (the
  // fetch is then not served).
  bool fetch(Fetch request);
  // The stop, recorded and written at once (bounded: the process ends next).
  void record_stop(StopReason reason, int signal_number);

  // For the benchmark and the figures.
  std::uint64_t bytes_written() const;
  std::uint64_t flushes() const;

 private:
  static bool must_write_at_once(const Event &event);
  static bool worth_a_sync(std::span<const Event> events);
  void run();
  void write_pending(std::unique_lock<std::mutex> &hold);
  void serve(const Fetch &request);

  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::vector<Event> pending_;
  std::vector<Event> writing_;
  std::deque<Fetch> fetches_;
  bool urgent_ = false;
  bool quit_ = false;
  std::uint64_t lost_ = 0;
  std::uint64_t appended_ = 0;  // counts events taken into pending_
  std::uint64_t written_up_to_ = 0;
  std::uint64_t flushes_ = 0;
  std::uint64_t bytes_written_ = 0;
  bool failing_ = false;
  std::int64_t last_write_ns_ = 0;
  std::uint8_t device_type_ = 0;
  RingFile ring_;
  std::thread writer_;
  std::atomic<bool> running_{false};
};

}  // namespace recorder
