#include "process/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

extern char **environ;

namespace {

// Children whose waiter thread could not be started, collected at the next start.
std::mutex unreaped_lock;
std::vector<pid_t> unreaped;

void reap_ended() {
  std::lock_guard lock(unreaped_lock);
  std::erase_if(unreaped, [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; });
}

// A child nobody waits for stays a zombie once it ends; a small thread that
// waits for just this child collects it the moment it ends, while the caller
// goes on at once.
void collect_when_ended(pid_t pid) {
  try {
    std::thread([pid] { wait_program(pid); }).detach();
  } catch (const std::system_error &) {
    std::lock_guard lock(unreaped_lock);
    unreaped.push_back(pid);
  }
}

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

pid_t spawn_program(const std::vector<std::string> &argv) {
  reap_ended();
  pid_t pid = start(argv);
  if (pid > 0) collect_when_ended(pid);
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

pid_t spawn_program_output(const std::vector<std::string> &argv, int *output) {
  int ends[2];
  // Close-on-exec, so that no other child started meanwhile holds the write end
  // and keeps our reader from ever seeing the end of the output.
  if (pipe2(ends, O_CLOEXEC) < 0) return -1;
  pid_t pid = start(argv, ends[1]);
  int saved = errno;
  close(ends[1]);
  if (pid < 0) {
    close(ends[0]);
    errno = saved;
    return -1;
  }
  *output = ends[0];
  return pid;
}

int set_environment(const std::string &name, const std::string &value) {
  std::lock_guard lock(environment_lock);
  return setenv(name.c_str(), value.c_str(), 1);
}
