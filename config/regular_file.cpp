#include "config/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

RegularFile::RegularFile(const std::string &path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error_ = errno;
    return;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    error_ = errno;
  } else if (!S_ISREG(status.st_mode)) {
    if (S_ISDIR(status.st_mode)) error_ = EISDIR;
    not_regular_ = !S_ISDIR(status.st_mode);
  } else {
    fd_ = fd;
    return;
  }
  close(fd);
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) close(fd_);
}

std::string RegularFile::problem() const {
  if (not_regular_) return "not a regular file";
  return std::strerror(error_);
}

ssize_t RegularFile::read_up_to(char *into, std::size_t size) const {
  std::size_t filled = 0;
  while (filled < size) {
    ssize_t got = read(fd_, into + filled, size - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(filled);
}

int RegularFile::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}
