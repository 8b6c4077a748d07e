#include "process/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "process/collector.h"
#include "process/pidfd.h"

extern char **environ;

using Clock = std::chrono::steady_clock;

namespace {

// posix_spawnp reads environ while setenv may move it: the two never overlap.
std::mutex environment_lock;

// What every child starts with besides its arguments, for one start.
class ChildSetup {
 public:
  // stdout_fd >= 0 becomes the child's standard output.
  explicit ChildSetup(int stdout_fd) {
    attributes_made_ = posix_spawnattr_init(&attributes_) == 0;
    actions_made_ = posix_spawn_file_actions_init(&actions_) == 0;
    if (!attributes_made_ || !actions_made_) {
      error_ = ENOMEM;
      return;
    }
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions_, stdout_fd, STDOUT_FILENO);
    // A child holding the broker socket or the trace file would outlive us with it.
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    error_ = default_signals();
  }
  ~ChildSetup() {
    if (actions_made_) posix_spawn_file_actions_destroy(&actions_);
    if (attributes_made_) posix_spawnattr_destroy(&attributes_);
  }
  ChildSetup(const ChildSetup &) = delete;
  ChildSetup &operator=(const ChildSetup &) = delete;

  int error() const { return error_; }
  const posix_spawn_file_actions_t *actions() const { return &actions_; }
  const posix_spawnattr_t *attributes() const { return &attributes_; }

 private:
  // The daemon blocks its stop signals and ignores SIGPIPE for its own
  // threads; a child keeping them would shrug off the service manager's stop
  // and the pkill of the next start, so each starts as from a fresh shell.
  int default_signals() {
    sigset_t none;
    sigset_t every;
    sigemptyset(&none);
    sigfillset(&every);
    if (int error = posix_spawnattr_setsigmask(&attributes_, &none); error != 0) return error;
    if (int error = posix_spawnattr_setsigdefault(&attributes_, &every); error != 0) return error;
    return posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  posix_spawnattr_t attributes_{};
  posix_spawn_file_actions_t actions_{};
  bool attributes_made_ = false;
  bool actions_made_ = false;
  int error_ = 0;
};

// stdout_fd >= 0 becomes the child's standard output.
pid_t start(const std::vector<std::string> &argv, int stdout_fd = -1) {
  if (argv.empty()) {
    errno = EINVAL;
    return -1;
  }
  std::vector<char *> args;
  args.reserve(argv.size() + 1);
  for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
  args.push_back(nullptr);

  ChildSetup setup(stdout_fd);
  if (setup.error() != 0) {
    errno = setup.error();
    return -1;
  }
  pid_t pid = -1;
  int err = 0;
  {
    std::lock_guard lock(environment_lock);
    err = posix_spawnp(&pid, args[0], setup.actions(), setup.attributes(), args.data(), environ);
  }
  if (err != 0) {
    errno = err;
    return -1;
  }
  return pid;
}

}  // namespace

pid_t spawn_program(const std::vector<std::string> &argv, std::chrono::milliseconds time_limit,
                    std::function<void()> on_end) {
  pid_t pid = start(argv);
  if (pid > 0) collect_child(pid, time_limit, std::move(on_end));
  return pid;
}

int wait_program(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

int run_program(const std::vector<std::string> &argv) {
  pid_t pid = start(argv);
  if (pid < 0) return -1;
  return wait_program(pid);
}

namespace {

// Reads what the child writes until it closes its output or the time is up;
// keeps at most most_bytes and drops the rest.
void read_output(int fd, Clock::time_point until, std::size_t most_bytes, std::string &output) {
  char chunk[512];
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return;
    pollfd readable{fd, POLLIN, 0};
    int ready = poll(&readable, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return;
    if (ready == 0) continue;  // the time left is looked at again
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    const std::size_t room = most_bytes > output.size() ? most_bytes - output.size() : 0;
    output.append(chunk, std::min(room, static_cast<std::size_t>(got)));
  }
}

// Waits for the child to end until the time is up, then ends it. Returns its
// wait status. Without a process descriptor (an old kernel) it looks every 10 ms.
int wait_until(pid_t pid, Clock::time_point until) {
  const int pidfd = pidfd_open(pid, 0);
  int status = 0;
  pid_t ended = 0;
  for (;;) {
    ended = waitpid(pid, &status, WNOHANG);
    if (ended < 0 && errno == EINTR) continue;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (ended != 0 || left <= 0) break;
    pollfd end_of_child{pidfd, POLLIN, 0};
    poll(&end_of_child, 1, static_cast<int>(std::min<long long>(left, pidfd >= 0 ? 60'000 : 10)));
  }
  if (pidfd >= 0) close(pidfd);
  if (ended == pid) return status;
  if (ended < 0) return -1;  // collected elsewhere: the number may not be ours any more
  kill(pid, SIGKILL);
  return wait_program(pid);
}

}  // namespace

std::optional<std::string> run_program_output(const std::vector<std::string> &argv,
                                              std::chrono::milliseconds time_limit, std::size_t most_bytes,
                                              int *status) {
  int ends[2];
  // Close-on-exec, so that no other child started meanwhile holds the write end
  // and keeps our reader from ever seeing the end of the output.
  if (pipe2(ends, O_CLOEXEC) < 0) return std::nullopt;
  pid_t pid = start(argv, ends[1]);
  int saved = errno;
  close(ends[1]);
  if (pid < 0) {
    close(ends[0]);
    errno = saved;
    return std::nullopt;
  }
  const auto until = Clock::now() + time_limit;
  std::string output;
  read_output(ends[0], until, most_bytes, output);
  close(ends[0]);
  *status = wait_until(pid, until);
  return output;
}

int set_environment(const std::string &name, const std::string &value) {
  std::lock_guard lock(environment_lock);
  return setenv(name.c_str(), value.c_str(), 1);
}
