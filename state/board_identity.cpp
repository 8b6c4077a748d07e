#include "state/board_identity.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>

namespace {

std::string first_line(const char *path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

// FNV-1a: a published identity need not be secret-proof, only stable and
// not the machine id itself.
std::uint64_t fnv1a(const std::string &text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const unsigned char byte : text) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::mutex g_address_lock;
std::string g_address;

}  // namespace

std::string board_id() {
  static const std::string id = [] {
    std::string machine = first_line("/etc/machine-id");
    if (machine.empty()) machine = first_line("/proc/sys/kernel/random/boot_id");
    char text[17];
    std::snprintf(text, sizeof text, "%016llx",
                  static_cast<unsigned long long>(fnv1a("teleopd board " + machine)));
    return std::string(text);
  }();
  return id;
}

void board_address_set(const std::string &address) {
  std::lock_guard guard(g_address_lock);
  g_address = address;
}

std::string board_address() {
  std::lock_guard guard(g_address_lock);
  return g_address;
}
