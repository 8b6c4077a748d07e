#include "link/cpu_wait.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace cpu_wait {

std::optional<std::int64_t> thread_ns() {
  // Three numbers: time on a CPU, time waiting for one, timeslices run.
  const int fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[96];
  const ssize_t length = read(fd, text, sizeof text - 1);
  close(fd);
  if (length <= 0) return std::nullopt;
  text[length] = '\0';
  char *end = nullptr;
  std::strtoull(text, &end, 10);  // the time on a CPU, passed over
  if (end == text || *end != ' ') return std::nullopt;
  const char *waited_text = end + 1;
  const unsigned long long waited = std::strtoull(waited_text, &end, 10);
  if (end == waited_text) return std::nullopt;
  return static_cast<std::int64_t>(waited);
}

}  // namespace cpu_wait
