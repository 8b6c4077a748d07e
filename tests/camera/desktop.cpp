#include "tests/camera/desktop.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "process/spawn.h"

namespace camera_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char *kPrograms[] = {"Xvfb", "xauth", "openbox", "xdotool", "chromium", "su", "useradd"};
constexpr int kFirstDisplay = 140;
constexpr int kDisplays = 60;

bool wait_until(std::chrono::milliseconds timeout, auto done) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string random_cookie() {
  std::ifstream random("/dev/urandom", std::ios::binary);
  unsigned char bytes[16] = {};
  random.read(reinterpret_cast<char *>(bytes), sizeof bytes);
  std::string hex;
  char digits[3];
  for (unsigned char byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    hex += digits;
  }
  return hex;
}

const passwd *ensure_user(const std::string &user) {
  if (const passwd *entry = getpwnam(user.c_str())) return entry;
  if (run_program({"useradd", "--create-home", "--shell", "/bin/sh", user}) != 0)
    throw std::runtime_error("useradd " + user + " failed");
  const passwd *entry = getpwnam(user.c_str());
  if (entry == nullptr) throw std::runtime_error("user " + user + " not found after useradd");
  return entry;
}

void write_owned(const std::string &path, const std::string &content, uid_t uid, gid_t gid) {
  {
    std::ofstream file(path, std::ios::trunc);
    file << content;
    if (!file) throw std::runtime_error("cannot write " + path);
  }
  if (chown(path.c_str(), uid, gid) != 0) throw std::runtime_error("cannot chown " + path);
}

// The live process that holds display number's lock, or 0.
pid_t lock_holder(int number) {
  std::ifstream lock("/tmp/.X" + std::to_string(number) + "-lock");
  pid_t pid = 0;
  if (!(lock >> pid) || pid <= 0) return 0;
  return kill(pid, 0) == 0 || errno == EPERM ? pid : 0;
}

bool abstract_socket_listed(const std::string &name) {
  std::ifstream table("/proc/net/unix");
  std::string line;
  while (std::getline(table, line)) {
    if (line.size() <= name.size() || line.compare(line.size() - name.size(), name.size(), name) != 0)
      continue;
    if (line[line.size() - name.size() - 1] == ' ') return true;
  }
  return false;
}

// Free means no trace of any server at all. A lock whose process looks dead
// may belong to a server that is still shutting down, or to one in another
// process namespace; a new server would take such a number over, and a
// client of the old one could land on it.
bool display_free(int number) {
  std::string n = std::to_string(number);
  std::error_code ignored;
  if (fs::exists("/tmp/.X" + n + "-lock", ignored) || fs::exists("/tmp/.X11-unix/X" + n, ignored))
    return false;
  return !abstract_socket_listed("@/tmp/.X11-unix/X" + n);
}

void add_cookie(const std::string &file, const std::string &display, const std::string &cookie) {
  if (run_program({"xauth", "-q", "-f", file, "add", display, "MIT-MAGIC-COOKIE-1", cookie}) != 0)
    throw std::runtime_error("xauth could not write " + file);
}

void hand_to(const std::string &path, uid_t uid, gid_t gid) {
  if (chown(path.c_str(), uid, gid) != 0 || chmod(path.c_str(), 0600) != 0)
    throw std::runtime_error("cannot hand " + path + " to the desktop user");
}

void stop(std::unique_ptr<testsupport::ChildProcess> &process) {
  if (process && process->running()) {
    process->signal(SIGTERM);
    process->wait_exit(5s);
  }
  process.reset();  // kills and collects it if SIGTERM was not enough
}

}  // namespace

std::string find_program(const std::string &name) {
  const char *path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string desktop_unavailable() {
  for (const char *program : kPrograms)
    if (find_program(program).empty()) return std::string(program) + " is not installed";
  if (geteuid() != 0)
    return "not root: the desktop user is made with useradd and su must not ask for a password";
  return "";
}

Desktop::Desktop(const std::string &user, const std::string &work_dir, const std::string &login_exports) {
  lock_user(user);
  try {
    const passwd *entry = ensure_user(user);
    home_ = entry->pw_dir;
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;
    fs::create_directories(home_);
    if (chown(home_.c_str(), uid_, gid_) != 0) throw std::runtime_error("cannot chown " + home_);
    authority_ = work_dir + "/xauthority";
    user_authority_ = home_ + "/.Xauthority";
    cookie_ = random_cookie();

    // Tests started one after another begin at different numbers, so none
    // lands on the number a previous test's server has only just left.
    int offset = static_cast<int>(getpid() % kDisplays);
    for (int i = 0; i < kDisplays && !server_; ++i) {
      int number = kFirstDisplay + (offset + i) % kDisplays;
      if (display_free(number) && !start_server(number)) server_.reset();
    }
    if (!server_)
      throw NoDisplayServer("no X server could be started on displays :" + std::to_string(kFirstDisplay) +
                            " to :" + std::to_string(kFirstDisplay + kDisplays - 1));

    // su - gives the browser a fresh login environment: on the board the
    // display comes from the user's own profile.
    // The cookie comes from this desktop's own file: the shared ~/.Xauthority
    // may be rewritten by another run while the browser starts.
    write_owned(home_ + "/.profile",
                "export DISPLAY=" + display_ + " XAUTHORITY=" + authority_ + " " + login_exports + "\n", uid_,
                gid_);
    share_cookie_with_user();
    start_window_manager(work_dir);
  } catch (...) {
    release();
    throw;
  }
}

Desktop::~Desktop() {
  release();
}

void Desktop::release() {
  stop(window_manager_);
  pid_t server = server_ ? server_->pid() : 0;
  stop(server_);
  // A server ended by SIGTERM removes its lock and socket; one that had to be
  // killed leaves them, and they would keep the number from being used again.
  if (server > 0) {
    std::string number = display_.substr(1);
    pid_t holder = 0;
    std::ifstream("/tmp/.X" + number + "-lock") >> holder;
    if (holder == server) {
      std::error_code ignored;
      fs::remove("/tmp/.X11-unix/X" + number, ignored);
      fs::remove("/tmp/.X" + number + "-lock", ignored);
    }
  }
  if (cookie_shared_) {
    run_program({"xauth", "-q", "-f", user_authority_, "remove", display_});
    if (chown(user_authority_.c_str(), uid_, gid_) != 0) perror(user_authority_.c_str());
    cookie_shared_ = false;
  }
  if (lock_ >= 0) close(lock_);
  lock_ = -1;
}

// The user's profile names one display at a time, so tests that share the
// user, in this run or another one, take turns.
void Desktop::lock_user(const std::string &user) {
  std::string path = "/tmp/teleopd-desktop-" + user + ".lock";
  lock_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_ < 0) throw std::runtime_error("cannot open " + path);
  if (!wait_until(240s, [this] { return flock(lock_, LOCK_EX | LOCK_NB) == 0; })) {
    close(lock_);
    lock_ = -1;
    throw std::runtime_error("the desktop user " + user + " stayed busy with another test for 240 s");
  }
}

// The server reads its cookie from a file of this test's own: with the shared
// ~/.Xauthority, a run elsewhere that rewrote it (or a server reset that
// re-read it) would lock this test's clients out.
bool Desktop::start_server(int number) {
  display_ = ":" + std::to_string(number);
  write_owned(authority_, "", uid_, gid_);
  add_cookie(authority_, display_, cookie_);
  hand_to(authority_, uid_, gid_);

  server_ = std::make_unique<testsupport::ChildProcess>(
      std::vector<std::string>{find_program("Xvfb"), display_, "-auth", authority_, "-nolisten", "tcp",
                               "-screen", "0", "1280x800x24"},
      testsupport::environment_with({}));
  // Ready once it holds the display's lock and listens on its socket; another
  // server that took the number first makes this one exit.
  std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
  pid_t pid = server_->pid();
  auto ready = [&] { return lock_holder(number) == pid && fs::exists(socket); };
  return wait_until(15s, [&] { return ready() || !server_->running(); }) && server_->running();
}

// The daemon's window tool reads the cookie from the user's ~/.Xauthority.
// xauth merges the entry under its own file lock, so entries that other runs
// keep there for their own displays stay intact.
void Desktop::share_cookie_with_user() {
  int file = open(user_authority_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (file < 0) throw std::runtime_error("cannot open " + user_authority_);
  close(file);
  cookie_shared_ = true;
  add_cookie(user_authority_, display_, cookie_);
  hand_to(user_authority_, uid_, gid_);
}

void Desktop::start_window_manager(const std::string &work_dir) {
  std::string home = work_dir + "/wm-home";
  std::string ready = work_dir + "/wm-ready";
  fs::create_directories(home);
  window_manager_ = std::make_unique<testsupport::ChildProcess>(
      std::vector<std::string>{find_program("openbox"), "--sm-disable", "--startup",
                               find_program("touch") + " " + ready},
      testsupport::environment_with({"DISPLAY=" + display_, "XAUTHORITY=" + authority_, "HOME=" + home}));
  if (!wait_until(15s, [&] { return fs::exists(ready) || !window_manager_->running(); }) ||
      !window_manager_->running())
    throw std::runtime_error("the window manager did not start: " + window_manager_->err());
}

}  // namespace camera_test
