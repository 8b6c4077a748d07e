#include "board/sim/trace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "clock/flow_watch.h"

namespace sim {
namespace {

// While pin calls flow (commands at a high rate) the writer comes back by
// itself this much after each batch, so that the calls need not wake it one by one.
constexpr std::chrono::milliseconds kLinger{10};

class TraceWriter {
 public:
  bool open(const std::string &path) {
    std::scoped_lock locks(write_lock_, queue_lock_);
    write_queued_locked();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    enabled_ = false;
    if (path.empty()) return true;
    // Close-on-exec: outside programs that the daemon starts must not hold the trace.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) return false;
    enabled_ = true;
    start_writer_once();
    return true;
  }

  // Read without a lock by every pin call, so that a board without a trace
  // neither formats lines nor takes the queue's lock.
  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }

  void append(const CallRecord &record) {
    if (!enabled()) return;
    char line[160];
    std::size_t length = format(record, line, sizeof line);
    std::lock_guard lock(queue_lock_);
    if (fd_ < 0) return;
    queued_.append(line, length);
    if (std::exchange(writer_idle_, false)) wake_.notify_one();
  }

  // The write lock is taken before the queue is emptied, so batches reach the
  // file in the order they were queued even when a flush runs alongside.
  void flush() {
    std::lock_guard write(write_lock_);
    std::string batch;
    {
      std::lock_guard lock(queue_lock_);
      batch.swap(queued_);
    }
    write_all(batch);
  }

 private:
  static std::size_t format(const CallRecord &record, char *out, std::size_t size) {
    char *end = out + size;
    auto put = [&](const char *text) {
      while (*text != '\0' && out < end) *out++ = *text++;
    };
    auto number = [&](long long value) { out = std::to_chars(out, end, value).ptr; };
    char *start = out;
    put("{\"t_ns\":");
    number(record.t_ns);
    put(",\"call\":\"");
    put(call_name(record.call));
    put("\",\"pin\":");
    number(record.pin);
    put(",\"value\":");
    number(record.value);
    put("}\n");
    return static_cast<std::size_t>(out - start);
  }

  void start_writer_once() {
    if (writer_started_) return;
    writer_started_ = true;
    std::thread([this] { run(); }).detach();
    std::atexit([] { trace_flush(); });
  }

  void run() {
    FlowWatch flow(kLinger);
    bool flowing = false;
    for (;;) {
      if (flowing) std::this_thread::sleep_for(kLinger);
      {
        std::unique_lock lock(queue_lock_);
        if (queued_.empty()) {
          writer_idle_ = true;
          wake_.wait(lock, [this] { return !queued_.empty(); });
          writer_idle_ = false;
        }
      }
      flowing = flow.batch_taken();
      flush();
    }
  }

  void write_queued_locked() {
    std::string batch;
    batch.swap(queued_);
    write_all(batch);
  }

  void write_all(const std::string &batch) {
    const char *data = batch.data();
    std::size_t left = batch.size();
    while (left > 0 && fd_ >= 0) {
      ssize_t written = ::write(fd_, data, left);
      if (written < 0) {
        if (errno == EINTR) continue;
        return;  // a full disk loses trace lines, never pin calls
      }
      data += written;
      left -= static_cast<std::size_t>(written);
    }
  }

  std::mutex write_lock_;  // held while a batch goes to the file; taken before queue_lock_
  std::mutex queue_lock_;  // guards queued_ and fd_ changes
  std::condition_variable wake_;
  std::string queued_;
  bool writer_idle_ = false;  // waiting until a line comes: whoever queues one wakes it
  int fd_ = -1;
  std::atomic<bool> enabled_{false};  // fd_ is open; changed only with both locks held
  bool writer_started_ = false;
};

// Never destroyed: the writer thread and late pin calls may outlive static destruction.
TraceWriter &writer() {
  static TraceWriter *instance = new TraceWriter;
  return *instance;
}

}  // namespace

bool trace_open(const std::string &path) {
  return writer().open(path);
}
bool trace_enabled() {
  return writer().enabled();
}
void trace_append(const CallRecord &record) {
  writer().append(record);
}
void trace_flush() {
  writer().flush();
}

}  // namespace sim
