#include "link/cpu_wait.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace cpu_wait {

namespace {

// Opened once by each thread that asks and read again from its start: on a
// quiet machine the lookup of a fresh open costs two to four times the read,
// and the connection thread asks about once a second.
class OwnSchedstat {
 public:
  OwnSchedstat() : fd_(open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {}
  ~OwnSchedstat() {
    if (fd_ >= 0) close(fd_);
  }
  OwnSchedstat(const OwnSchedstat &) = delete;
  OwnSchedstat &operator=(const OwnSchedstat &) = delete;

  // The text as the kernel has it now, or -1.
  ssize_t read_into(char *text, std::size_t size) const { return fd_ < 0 ? -1 : pread(fd_, text, size, 0); }

 private:
  int fd_;
};

}  // namespace

std::optional<std::int64_t> thread_ns() {
  // Three numbers: time on a CPU, time waiting for one, timeslices run.
  thread_local const OwnSchedstat schedstat;
  char text[96];
  const ssize_t length = schedstat.read_into(text, sizeof text - 1);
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
