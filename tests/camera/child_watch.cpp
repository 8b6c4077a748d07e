#include "tests/camera/child_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace camera_test {
namespace {

// "pid (comm) S ppid ...": comm may hold blanks and parentheses, so the
// fields are counted from the last ')'.
bool state_and_parent(const std::string &stat, char &state, pid_t &parent) {
  auto close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(stat.substr(close + 1));
  return static_cast<bool>(rest >> state >> parent);
}

std::string slurp(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

int redirect(int fd, const std::string &path) {
  fflush(fd == STDOUT_FILENO ? stdout : stderr);
  int saved = dup(fd);
  int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (saved < 0 || file < 0) throw std::runtime_error("cannot capture into " + path);
  dup2(file, fd);
  close(file);
  return saved;
}

}  // namespace

ChildCount own_children() {
  ChildCount count;
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return count;
  pid_t self = getpid();
  while (dirent *entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    char state = 0;
    pid_t parent = 0;
    if (!state_and_parent(slurp(std::string("/proc/") + entry->d_name + "/stat"), state, parent)) continue;
    if (parent != self) continue;
    if (state == 'Z')
      ++count.zombies;
    else
      ++count.running;
  }
  closedir(proc);
  return count;
}

bool wait_children_ended(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (own_children().running > 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

OutputCapture::OutputCapture(const std::string &dir)
    : out_path_(dir + "/captured.out"), err_path_(dir + "/captured.err") {
  saved_out_ = redirect(STDOUT_FILENO, out_path_);
  saved_err_ = redirect(STDERR_FILENO, err_path_);
}

OutputCapture::~OutputCapture() {
  stop();
}

std::string OutputCapture::out() const {
  fflush(stdout);
  return slurp(out_path_);
}

std::string OutputCapture::err() const {
  fflush(stderr);
  return slurp(err_path_);
}

void OutputCapture::stop() {
  if (saved_out_ < 0) return;
  fflush(stdout);
  fflush(stderr);
  dup2(saved_out_, STDOUT_FILENO);
  dup2(saved_err_, STDERR_FILENO);
  close(saved_out_);
  close(saved_err_);
  saved_out_ = saved_err_ = -1;
}

}  // namespace camera_test
