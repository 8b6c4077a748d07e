// A desktop for the real browser: an X server of this test's own on a display
// number nobody else holds, its own authority file, and a window manager that
// can activate windows; plus a desktop user whose login profile names the
// display and whose ~/.Xauthority holds the display's cookie. Root is needed
// to make the user and to let su start the browser as that user without a
// password.
//
// Every run on the machine (other build folders, other developers, older
// builds of this test) shares the user's home, so nothing of this desktop may
// depend on a file there staying as written: the server and the test's own
// clients read only the private authority file, and the user's ~/.Xauthority
// is only ever merged into, never rewritten.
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
  // creates the user if missing. work_dir holds the private authority file and
  // the window manager's files. The user's login profile names the display
  // and this desktop's authority file, and exports login_exports
  // ("NAME=value ...", as the shell reads it) too.
  // Throws NoDisplayServer without an X server, std::runtime_error when
  // another step fails.
  Desktop(const std::string &user, const std::string &work_dir, const std::string &login_exports = "");
  // Ends the window manager and the server, waiting for the server's exit, and
  // takes the display's cookie out of the user's ~/.Xauthority.
  ~Desktop();
  Desktop(const Desktop &) = delete;
  Desktop &operator=(const Desktop &) = delete;

  const std::string &display() const { return display_; }  // ":N"
  // This desktop's own authority file: the server's, and the one to hand to
  // any client the test starts itself (readable by the desktop user).
  const std::string &authority() const { return authority_; }
  // The user's ~/.Xauthority, which also holds this display's cookie.
  const std::string &user_authority() const { return user_authority_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  bool running() const { return server_ && server_->running(); }

 private:
  void lock_user(const std::string &user);
  bool start_server(int number);
  void start_window_manager(const std::string &work_dir);
  void share_cookie_with_user();
  void release();

  int lock_ = -1;  // held for the desktop's life: one test at a time owns the user
  std::string home_, display_, authority_, user_authority_, cookie_;
  bool cookie_shared_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::unique_ptr<testsupport::ChildProcess> server_;
  std::unique_ptr<testsupport::ChildProcess> window_manager_;
};

// The full path of a program found through PATH, or "".
std::string find_program(const std::string &name);

}  // namespace camera_test
