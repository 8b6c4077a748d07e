#include "console/console.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clock/flow_watch.h"
#include "console/journal.h"
#include "console/line_queue.h"

namespace {

// Room for well over a second of the busiest command flood's lines; a reader
// that is gone for longer loses lines rather than stalling the daemon.
constexpr std::size_t kQueueBytes = std::size_t{64} * 1024;
// Kept free of standard output's lines, so that a flood of them cannot crowd
// out the errors and the stop line of standard error.
constexpr std::size_t kErrorReserve = 4096;
// Most lines are formatted on the stack; longer ones take the heap.
constexpr std::size_t kShortLine = 512;
// Once the writer has put lines out while they flow (a command stream, a
// burst of errors) it comes back by itself this much later: the threads that
// queue lines meanwhile need not wake it, which costs a system call on the
// command path and a lock contended by the writer just woken. Short enough
// that nobody reading the console sees a line late.
constexpr std::chrono::milliseconds kLinger{10};
// A queue filled this far calls a lingering writer back at once, so that a
// flood that the reader keeps up with loses no lines to the linger.
constexpr std::size_t kCallBackBytes = kQueueBytes / 4;

// A thread inside a ConsoleWakeDeferral owes the writer its wake-up until the scope ends.
thread_local int deferral_depth = 0;
thread_local bool wake_owed = false;

struct StreamState {
  bool journal = false;
  std::string held;  // the start of a line that has not ended yet
  Priority held_priority = Priority::info;
};

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // a closed or broken console: nothing to do about it
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

class Console {
 public:
  void put(Stream stream, Priority priority, std::string_view text);
  void wake_writer() { wake_.notify_one(); }
  void start();
  void finish(std::chrono::milliseconds at_most);

 private:
  StreamState &state_of(Stream stream) { return streams_[stream == Stream::out ? 0 : 1]; }
  // Under the lock; true when the writer has to be woken once the lock is released.
  bool deliver(Stream stream, Priority priority, std::string_view text);
  void take_held(Stream stream, bool &wake);
  void write_now(Stream stream, Priority priority, std::string_view text);
  void write_batch(const std::vector<QueuedText> &batch, std::size_t dropped);
  void rescue_errors();
  [[noreturn]] void writer_loop();
  static void *writer_main(void *self);

  std::mutex lock_;
  std::condition_variable wake_;     // the writer: there is work
  std::condition_variable drained_;  // finish: the writer has caught up
  LineQueue queue_{kQueueBytes};
  StreamState streams_[2];
  bool running_ = false;
  bool writer_idle_ = false;  // waiting until a line comes: whoever queues one wakes it
  bool lingering_ = false;    // back by itself within kLinger
  bool writing_ = false;
  std::size_t dropped_ = 0;
  std::string scratch_;  // write_now's, under the lock
};

// Never destroyed: the writer may still be blocked in a write while the
// process exits, and must not find its queue gone.
Console &console() {
  static Console *instance = new Console;
  return *instance;
}

// Whole lines go out at once; a line's unfinished start is held, keeping the
// priority of its first piece, until its end arrives.
void Console::put(Stream stream, Priority priority, std::string_view text) {
  bool wake = false;
  {
    std::lock_guard guard(lock_);
    StreamState &state = state_of(stream);
    const std::size_t last_end = text.rfind('\n');
    const std::size_t complete = last_end == std::string_view::npos ? 0 : last_end + 1;
    if (complete == 0) {
      if (state.held.empty()) state.held_priority = priority;
      state.held.append(text);
      return;
    }
    if (state.held.empty()) {
      wake = deliver(stream, priority, text.substr(0, complete));
    } else {
      state.held.append(text.substr(0, complete));
      take_held(stream, wake);
    }
    if (complete < text.size()) {
      state.held_priority = priority;
      state.held.assign(text.substr(complete));
    }
  }
  if (!wake) return;
  if (deferral_depth > 0) {
    wake_owed = true;
  } else {
    wake_.notify_one();
  }
}

void Console::take_held(Stream stream, bool &wake) {
  StreamState &state = state_of(stream);
  if (state.held.empty()) return;
  const std::string line = std::move(state.held);
  state.held.clear();
  wake = deliver(stream, state.held_priority, line) || wake;
}

bool Console::deliver(Stream stream, Priority priority, std::string_view text) {
  if (!running_) {
    write_now(stream, priority, text);
    return false;
  }
  if (!queue_.push(stream, priority, text, stream == Stream::out ? kErrorReserve : 0)) {
    ++dropped_;
    return false;
  }
  if (std::exchange(writer_idle_, false)) return true;
  if (!lingering_ || queue_.used_bytes() < kCallBackBytes) return false;
  lingering_ = false;
  return true;
}

// Without the writer, lines take the C library's streams as they always did,
// so that they keep their place among other output of the same process.
void Console::write_now(Stream stream, Priority priority, std::string_view text) {
  std::FILE *file = stream == Stream::out ? stdout : stderr;
  if (!state_of(stream).journal) {
    std::fwrite(text.data(), 1, text.size(), file);
    return;
  }
  scratch_.clear();
  append_with_prefixes(scratch_, priority, text);
  std::fwrite(scratch_.data(), 1, scratch_.size(), file);
}

// Consecutive texts of one stream go out in one write.
void Console::write_batch(const std::vector<QueuedText> &batch, std::size_t dropped) {
  std::string bytes;
  auto flush = [&bytes](Stream stream) {
    write_all(static_cast<int>(stream), bytes);
    bytes.clear();
  };
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const QueuedText &entry = batch[i];
    if (streams_[entry.stream == Stream::out ? 0 : 1].journal) {
      append_with_prefixes(bytes, entry.priority, entry.text);
    } else {
      bytes.append(entry.text);
    }
    if (i + 1 == batch.size() || batch[i + 1].stream != entry.stream) flush(entry.stream);
  }
  if (dropped == 0) return;
  char notice[96];
  const int length =
      std::snprintf(notice, sizeof notice, "console output stalled: %zu lines dropped\n", dropped);
  if (length <= 0) return;
  if (streams_[1].journal) {
    append_with_prefixes(bytes, Priority::warning,
                         std::string_view(notice, static_cast<std::size_t>(length)));
  } else {
    bytes.assign(notice, static_cast<std::size_t>(length));
  }
  flush(Stream::err);
}

void Console::writer_loop() {
  std::vector<QueuedText> batch;
  std::unique_lock guard(lock_);
  FlowWatch flow(kLinger);
  bool flowing = false;
  for (;;) {
    if (queue_.empty() && flowing) {
      lingering_ = true;
      wake_.wait_for(guard, kLinger, [this] { return !lingering_; });
      lingering_ = false;
    }
    if (queue_.empty()) {
      writer_idle_ = true;
      wake_.wait(guard, [this] { return !queue_.empty(); });
      writer_idle_ = false;
    }
    flowing = flow.batch_taken();
    queue_.take_all(batch);
    // The queue is empty now: the lines lost while it was full are counted in full.
    const std::size_t dropped = std::exchange(dropped_, 0);
    writing_ = true;
    guard.unlock();
    write_batch(batch, dropped);
    guard.lock();
    writing_ = false;
    if (queue_.empty()) drained_.notify_all();
  }
}

void *Console::writer_main(void *self) {
  static_cast<Console *>(self)->writer_loop();
}

void Console::start() {
  std::lock_guard guard(lock_);
  if (running_) return;
  const char *journal_stream = std::getenv("JOURNAL_STREAM");
  for (Stream stream : {Stream::out, Stream::err})
    state_of(stream).journal = is_journal_stream(static_cast<int>(stream), journal_stream);
  // From here on the writer writes to the descriptors themselves.
  std::fflush(stdout);
  std::fflush(stderr);
  pthread_t writer;
  if (pthread_create(&writer, nullptr, writer_main, this) != 0) return;
  pthread_setname_np(writer, "console");
  pthread_detach(writer);
  running_ = true;
}

void Console::finish(std::chrono::milliseconds at_most) {
  const auto deadline = std::chrono::steady_clock::now() + at_most;
  std::unique_lock guard(lock_);
  bool wake = false;
  for (Stream stream : {Stream::out, Stream::err}) take_held(stream, wake);
  if (!running_) {
    std::fflush(stdout);
    std::fflush(stderr);
    return;
  }
  // The stop path does not wait out the linger.
  if (std::exchange(lingering_, false)) wake = true;
  if (wake) wake_.notify_one();
  if (!drained_.wait_until(guard, deadline, [this] { return queue_.empty() && !writing_; })) rescue_errors();
}

// The writer is stuck, most likely on standard output, with the queue behind
// it: the newest lines of standard error (the stop line among them) still go
// out when standard error is another file that can take them at once. A pipe
// that polls writable takes PIPE_BUF bytes without blocking.
void Console::rescue_errors() {
  std::vector<QueuedText> left;
  queue_.take_all(left);
  std::string bytes;
  for (auto entry = left.rbegin(); entry != left.rend(); ++entry) {
    if (entry->stream != Stream::err) continue;
    std::string line;
    if (streams_[1].journal) {
      append_with_prefixes(line, entry->priority, entry->text);
    } else {
      line = entry->text;
    }
    if (bytes.size() + line.size() > PIPE_BUF) break;
    bytes.insert(0, line);
  }
  pollfd error_stream{STDERR_FILENO, POLLOUT, 0};
  if (bytes.empty() || poll(&error_stream, 1, 0) != 1 || (error_stream.revents & POLLOUT) == 0) return;
  write_all(STDERR_FILENO, bytes);
}

void emit(Stream stream, Priority priority, const char *format, va_list args) {
  char line[kShortLine];
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(line, sizeof line, format, args);
  if (length < 0) {
    va_end(again);
    return;
  }
  if (static_cast<std::size_t>(length) < sizeof line) {
    va_end(again);
    console().put(stream, priority, std::string_view(line, static_cast<std::size_t>(length)));
    return;
  }
  std::string long_line(static_cast<std::size_t>(length) + 1, '\0');
  std::vsnprintf(long_line.data(), long_line.size(), format, again);
  va_end(again);
  long_line.pop_back();
  console().put(stream, priority, long_line);
}

}  // namespace

// printf-style on purpose: the format attribute in the header has the compiler
// check every call's arguments against its format, which a parameter pack
// handed on to vsnprintf would not.
void console_out(Priority priority, const char *format, ...) {  // NOLINT(cert-dcl50-cpp)
  va_list args;
  va_start(args, format);
  emit(Stream::out, priority, format, args);
  va_end(args);
}

void console_err(Priority priority, const char *format, ...) {  // NOLINT(cert-dcl50-cpp)
  va_list args;
  va_start(args, format);
  emit(Stream::err, priority, format, args);
  va_end(args);
}

void console_start() {
  console().start();
}

void console_finish(std::chrono::milliseconds at_most) {
  console().finish(at_most);
}

ConsoleWakeDeferral::ConsoleWakeDeferral() {
  ++deferral_depth;
}

ConsoleWakeDeferral::~ConsoleWakeDeferral() {
  if (--deferral_depth > 0 || !std::exchange(wake_owed, false)) return;
  console().wake_writer();
}
