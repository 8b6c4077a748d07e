// Files the daemon reads that someone else may own (the identity file belongs
// to the desktop user): a FIFO must not hang the daemon in open, nor a device
// such as /dev/zero keep it reading for ever, so only regular files are read.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

class RegularFile {
 public:
  // Opens path for reading without blocking and keeps it only if it is a regular file.
  explicit RegularFile(const std::string &path);
  ~RegularFile();
  RegularFile(const RegularFile &) = delete;
  RegularFile &operator=(const RegularFile &) = delete;

  bool is_open() const { return fd_ >= 0; }
  // Why it is not open: the open's errno (EISDIR for a folder), 0 for any
  // other file that is not a regular one.
  int error() const { return error_; }
  // The same as a short text for a console line.
  std::string problem() const;
  // Reads up to size bytes, fewer only at the end of the file; -1 with errno set on a failed read.
  ssize_t read_up_to(char *into, std::size_t size) const;
  // Gives the descriptor away (to a stream that closes it); the object is closed after.
  int release();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int error_ = 0;
  bool not_regular_ = false;
};
