#include "sysfs/attribute_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace sysfs {

int write_attribute(const std::string &path, const std::string &text) {
  // O_TRUNC means nothing to sysfs; a plain file (a test's tree) reads back just the value.
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return errno;
  ssize_t written = write(fd, text.data(), text.size());
  int error = written < 0 ? errno : (static_cast<size_t>(written) == text.size() ? 0 : EIO);
  if (close(fd) != 0 && error == 0) error = errno;
  return error;
}

bool read_attribute(const std::string &path, std::string &text) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[128];
  ssize_t got = read(fd, buffer, sizeof buffer);
  close(fd);
  if (got < 0) return false;
  text.assign(buffer, static_cast<size_t>(got));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return true;
}

bool is_directory(const std::string &path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace sysfs
