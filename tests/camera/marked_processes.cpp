#include "tests/camera/marked_processes.h"

#include <dirent.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace camera_test {
namespace {

using namespace std::chrono_literals;

// A zombie keeps its pid but no longer holds anything; its parent, not the
// test, collects it.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto state_at = line.rfind(')');
  if (state_at == std::string::npos || state_at + 2 >= line.size()) return false;
  char state = line[state_at + 2];
  return state != 'Z' && state != 'X';
}

bool environment_holds(pid_t pid, const std::string &entry) {
  std::ifstream environ("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
  std::string wanted = entry + '\0';
  return text.compare(0, wanted.size(), wanted) == 0 || text.find('\0' + wanted) != std::string::npos;
}

void signal_all(const std::string &entry, int signo) {
  for (pid_t pid : processes_with_environment(entry)) kill(pid, signo);
}

}  // namespace

std::vector<pid_t> processes_with_environment(const std::string &entry) {
  std::vector<pid_t> found;
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent *item = readdir(proc)) {
    char *end = nullptr;
    long pid = std::strtol(item->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == getpid()) continue;
    if (environment_holds(static_cast<pid_t>(pid), entry) && alive(static_cast<pid_t>(pid)))
      found.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return found;
}

bool end_processes_with_environment(const std::string &entry, std::chrono::milliseconds grace) {
  auto wait_gone = [&](std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!processes_with_environment(entry).empty()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  };
  signal_all(entry, SIGTERM);
  if (wait_gone(grace)) return true;
  signal_all(entry, SIGKILL);
  return wait_gone(5s);
}

}  // namespace camera_test
