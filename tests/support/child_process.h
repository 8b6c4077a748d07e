// A program run by a test: started without a shell in a process group of its
// own, its standard output and error captured, and never outliving the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class ChildProcess {
 public:
  // argv[0] is a path (no PATH search); env holds "NAME=value" entries and is
  // the child's whole environment. Throws std::runtime_error if it cannot start.
  ChildProcess(const std::vector<std::string> &argv, const std::vector<std::string> &env);
  // Kills the whole process group (SIGKILL) if the child still runs.
  virtual ~ChildProcess();
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  // True once the stream holds text, counting from the start; false on timeout
  // or as soon as the stream has ended without it.
  bool wait_stdout(const std::string &text, std::chrono::milliseconds timeout);
  bool wait_stderr(const std::string &text, std::chrono::milliseconds timeout);
  std::size_t count_stdout(const std::string &text) const;
  std::string out() const;
  std::string err() const;

  // While stalled, standard output is not read: once the pipe is full, the
  // child's writes to it block, as with a reader that hangs.
  void stall_stdout(bool stalled);

  pid_t pid() const { return pid_; }
  void signal(int signo);
  // Exit status, or nullopt on timeout; a death by signal gives 128 + signo.
  // Once it has ended, the captured output is complete (up to a short grace
  // period for grandchildren that still hold the pipes).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running() const;

  int open_fds() const;  // entries of /proc/<pid>/fd, -1 once it has ended
  int threads() const;   // entries of /proc/<pid>/task, -1 once it has ended

 private:
  struct Stream {
    int fd = -1;
    std::string text;
    bool ended = false;
  };
  void read_loop(Stream &stream);
  bool wait_text(const Stream &stream, const std::string &text, std::chrono::milliseconds timeout);
  bool try_reap() const;
  void wait_streams_ended(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  mutable std::optional<int> status_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Stream out_, err_;
  bool stop_reading_ = false;
  bool stdout_stalled_ = false;
  std::thread out_reader_, err_reader_;
};

// The environment of this process with overrides ("NAME=value" replaces NAME).
std::vector<std::string> environment_with(const std::vector<std::string> &overrides);

}  // namespace testsupport
