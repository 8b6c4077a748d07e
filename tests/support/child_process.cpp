#include "tests/support/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <stdexcept>

extern char **environ;

namespace testsupport {
namespace {

// Process groups still running, so that a test killed by a signal can take
// its children with it. Plain atomics: the signal handler reads them.
constexpr std::size_t kMaxGroups = 256;
std::array<std::atomic<pid_t>, kMaxGroups> live_groups{};

void kill_live_groups(int signo) {
  for (auto &group : live_groups) {
    pid_t pgid = group.load();
    if (pgid > 0) ::kill(-pgid, SIGKILL);
  }
  ::signal(signo, SIG_DFL);
  ::raise(signo);
}

void install_abort_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT}) {
      struct sigaction action {};
      action.sa_handler = kill_live_groups;
      sigemptyset(&action.sa_mask);
      sigaction(signo, &action, nullptr);
    }
  });
}

void register_group(pid_t pgid) {
  for (auto &group : live_groups) {
    pid_t expected = 0;
    if (group.compare_exchange_strong(expected, pgid)) return;
  }
}

void unregister_group(pid_t pgid) {
  for (auto &group : live_groups) {
    pid_t expected = pgid;
    if (group.compare_exchange_strong(expected, 0)) return;
  }
}

// Children are started from one thread that lives as long as the test: the
// parent-death signal set below fires when the starting *thread* ends, so a
// child started from a short-lived test thread would otherwise die with it.
class Launcher {
 public:
  static Launcher &instance() {
    static Launcher *launcher = new Launcher;  // never destroyed: its thread runs to process exit
    return *launcher;
  }
  pid_t run(std::function<pid_t()> job) {
    std::packaged_task<pid_t()> task(std::move(job));
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(task));
    }
    ready_.notify_one();
    return result.get();
  }

 private:
  Launcher() {
    std::thread([this] { serve(); }).detach();
  }
  void serve() {
    for (;;) {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return !jobs_.empty(); });
      auto task = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      task();
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::packaged_task<pid_t()>> jobs_;
};

std::vector<char *> c_strings(std::vector<std::string> &strings) {
  std::vector<char *> pointers;
  for (auto &s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// With setpriv the child is killed when this process dies, even by SIGKILL
// (a ctest time-out): no broker or daemon outlives its test.
std::vector<std::string> with_parent_death_signal(const std::vector<std::string> &argv) {
  static const bool have_setpriv = ::access("/usr/bin/setpriv", X_OK) == 0;
  if (!have_setpriv) return argv;
  std::vector<std::string> wrapped{"/usr/bin/setpriv", "--pdeathsig", "KILL", "--"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

pid_t spawn_in_own_group(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                         int out_fd, int err_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  auto args = with_parent_death_signal(argv);
  auto envs = env;
  auto c_args = c_strings(args);
  auto c_envs = c_strings(envs);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, c_args[0], &actions, &attr, c_args.data(), c_envs.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  register_group(pid);
  return pid;
}

int count_entries(const std::string &dir) {
  DIR *d = ::opendir(dir.c_str());
  if (!d) return -1;
  int count = 0;
  while (dirent *entry = ::readdir(d)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
  }
  ::closedir(d);
  return count;
}

int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::vector<std::string> environment_with(const std::vector<std::string> &overrides) {
  auto name_of = [](const std::string &entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char **e = environ; e && *e; ++e) {
    std::string entry = *e;
    bool overridden = false;
    for (const auto &o : overrides) overridden = overridden || name_of(o) == name_of(entry);
    if (!overridden) env.push_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

ChildProcess::ChildProcess(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
  if (argv.empty()) throw std::runtime_error("ChildProcess: empty argv");
  install_abort_handlers();
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    throw std::runtime_error("pipe failed");
  }
  pid_ = Launcher::instance().run([&] { return spawn_in_own_group(argv, env, out_pipe[1], err_pipe[1]); });
  int spawn_errno = errno;
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  out_.fd = out_pipe[0];
  err_.fd = err_pipe[0];
  if (pid_ < 0) {
    ::close(out_.fd);
    ::close(err_.fd);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(spawn_errno));
  }
  out_reader_ = std::thread([this] { read_loop(out_); });
  err_reader_ = std::thread([this] { read_loop(err_); });
}

ChildProcess::~ChildProcess() {
  if (!try_reap()) {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Whatever the child left behind in its group (a stand-in still sleeping).
  ::kill(-pid_, SIGKILL);
  unregister_group(pid_);
  wait_streams_ended(std::chrono::seconds(2));
  {
    std::lock_guard lock(mutex_);
    stop_reading_ = true;
  }
  out_reader_.join();
  err_reader_.join();
}

void ChildProcess::stall_stdout(bool stalled) {
  std::lock_guard lock(mutex_);
  stdout_stalled_ = stalled;
  changed_.notify_all();
}

void ChildProcess::read_loop(Stream &stream) {
  char buffer[4096];
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (stop_reading_) break;
      if (&stream == &out_ && stdout_stalled_) {
        changed_.wait_for(lock, std::chrono::milliseconds(100));
        continue;
      }
    }
    pollfd p{stream.fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t n = ::read(stream.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mutex_);
    if (n <= 0) {
      stream.ended = true;
      changed_.notify_all();
      break;
    }
    stream.text.append(buffer, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  ::close(stream.fd);
}

bool ChildProcess::wait_text(const Stream &stream, const std::string &text,
                             std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return stream.text.find(text) != std::string::npos || stream.ended;
  }) && stream.text.find(text) != std::string::npos;
}

bool ChildProcess::wait_stdout(const std::string &text, std::chrono::milliseconds timeout) {
  return wait_text(out_, text, timeout);
}

bool ChildProcess::wait_stderr(const std::string &text, std::chrono::milliseconds timeout) {
  return wait_text(err_, text, timeout);
}

std::size_t ChildProcess::count_stdout(const std::string &text) const {
  if (text.empty()) return 0;
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (auto at = out_.text.find(text); at != std::string::npos; at = out_.text.find(text, at + text.size()))
    ++count;
  return count;
}

std::string ChildProcess::out() const {
  std::lock_guard lock(mutex_);
  return out_.text;
}

std::string ChildProcess::err() const {
  std::lock_guard lock(mutex_);
  return err_.text;
}

void ChildProcess::signal(int signo) {
  if (!status_) ::kill(pid_, signo);
}

bool ChildProcess::try_reap() const {
  if (status_) return true;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = exit_code(status);
  } else if (r < 0 && errno == ECHILD) {
    status_ = -1;  // someone else reaped it
  }
  return status_.has_value();
}

bool ChildProcess::running() const {
  return !try_reap();
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!try_reap()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The pipes end once every holder is gone; a grandchild may keep them
  // open, but by then the readers have drained what the child wrote.
  wait_streams_ended(std::chrono::milliseconds(300));
  return status_;
}

void ChildProcess::wait_streams_ended(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [this] { return out_.ended && err_.ended; });
}

int ChildProcess::open_fds() const {
  if (status_) return -1;
  return count_entries("/proc/" + std::to_string(pid_) + "/fd");
}

int ChildProcess::threads() const {
  if (status_) return -1;
  return count_entries("/proc/" + std::to_string(pid_) + "/task");
}

}  // namespace testsupport
