// A desktop for the real browser: a desktop user whose login profile names
// the display, an X server whose authority file sits in that user's home, and
// a window manager that can activate windows. Root is needed to make the user
// and to let su start the browser as that user without a password.
#pragma once

#include <sys/types.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "tests/support/child_process.h"

namespace camera_test {

// Thrown by Desktop when no X server can be started at all.
struct NoDisplayServer : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Why no desktop can be had on this machine, or "" if one can.
std::string desktop_unavailable();

class Desktop {
 public:
  // Waits (bounded) until no other test uses the same desktop user, then
  // creates the user if missing. work_dir holds the window manager's files.
  // Throws NoDisplayServer without an X server, std::runtime_error when
  // another step fails.
  Desktop(const std::string &user, const std::string &work_dir);
  ~Desktop();
  Desktop(const Desktop &) = delete;
  Desktop &operator=(const Desktop &) = delete;

  const std::string &display() const { return display_; }  // ":N"
  const std::string &authority() const { return authority_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  bool running() const { return server_ && server_->running(); }

 private:
  void lock_user(const std::string &user);
  bool start_server(int number, const std::string &cookie);
  void start_window_manager(const std::string &work_dir);

  int lock_ = -1;  // held for the desktop's life: one test at a time owns the user
  std::string home_, display_, authority_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::unique_ptr<testsupport::ChildProcess> server_;
  std::unique_ptr<testsupport::ChildProcess> window_manager_;
};

// The full path of a program found through PATH, or "".
std::string find_program(const std::string &name);

}  // namespace camera_test
