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

// The live process that holds display number's lock, or 0. A lock left by a
// server that died is no obstacle: the server takes it over.
pid_t lock_holder(int number) {
  std::ifstream lock("/tmp/.X" + std::to_string(number) + "-lock");
  pid_t pid = 0;
  if (!(lock >> pid) || pid <= 0) return 0;
  return kill(pid, 0) == 0 || errno == EPERM ? pid : 0;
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

Desktop::Desktop(const std::string &user, const std::string &work_dir) {
  lock_user(user);
  const passwd *entry = ensure_user(user);
  home_ = entry->pw_dir;
  uid_ = entry->pw_uid;
  gid_ = entry->pw_gid;
  fs::create_directories(home_);
  if (chown(home_.c_str(), uid_, gid_) != 0) throw std::runtime_error("cannot chown " + home_);
  authority_ = home_ + "/.Xauthority";

  std::string cookie = random_cookie();
  for (int number = 140; number < 200 && !server_; ++number) {
    if (lock_holder(number) > 0) continue;
    if (!start_server(number, cookie)) server_.reset();
  }
  if (!server_) throw NoDisplayServer("no X server could be started on displays :140 to :199");

  // su - gives the browser a fresh login environment: the display has to come
  // from the user's own profile.
  write_owned(home_ + "/.profile", "export DISPLAY=" + display_ + "\n", uid_, gid_);
  start_window_manager(work_dir);
}

// A server ended by SIGTERM removes its lock and socket; one killed outright
// leaves them behind for the next run to step over.
Desktop::~Desktop() {
  for (auto *process : {&window_manager_, &server_}) {
    if (*process && (*process)->running()) {
      (*process)->signal(SIGTERM);
      (*process)->wait_exit(5s);
    }
    process->reset();
  }
  if (lock_ >= 0) close(lock_);
}

// The user's profile and authority file name one display at a time, so tests
// that share the user, in this run or another one, take turns.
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

bool Desktop::start_server(int number, const std::string &cookie) {
  display_ = ":" + std::to_string(number);
  write_owned(authority_, "", uid_, gid_);
  if (run_program({"xauth", "-q", "-f", authority_, "add", display_, "MIT-MAGIC-COOKIE-1", cookie}) != 0)
    throw std::runtime_error("xauth could not write " + authority_);
  if (chown(authority_.c_str(), uid_, gid_) != 0 || chmod(authority_.c_str(), 0600) != 0)
    throw std::runtime_error("cannot hand " + authority_ + " to the desktop user");

  server_ = std::make_unique<testsupport::ChildProcess>(
      std::vector<std::string>{find_program("Xvfb"), display_, "-auth", authority_, "-nolisten", "tcp",
                               "-screen", "0", "1280x800x24"},
      testsupport::environment_with({}));
  // Ready once it holds the display's lock and listens on its socket.
  std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
  pid_t pid = server_->pid();
  auto ready = [&] { return lock_holder(number) == pid && fs::exists(socket); };
  return wait_until(15s, [&] { return ready() || !server_->running(); }) && server_->running();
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
