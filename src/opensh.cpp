#include "opensh.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "config/settings.h"
#include "console/console.h"
#include "main.h"
#include "process/spawn.h"

std::string gwebcam;

namespace {

// text as one word for a POSIX shell: every character stays literal.
std::string shell_quote(const std::string &text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

// The page address and the browser are outside text: the user's shell must see
// each of them as one word whatever characters they hold.
std::string browser_command_line(const std::string &page_address) {
  return shell_quote(g_settings.camera_browser) + " --use-fake-ui-for-media-stream " +
         shell_quote(page_address);
}

std::string home_of(const std::string &user) {
  passwd entry{};
  passwd *found = nullptr;
  std::vector<char> scratch(16384);
  if (getpwnam_r(user.c_str(), &entry, scratch.data(), scratch.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0')
    return found->pw_dir;
  return "/home/" + user;
}

// A window id is a decimal number; anything else in the search output must
// not reach the window tool as an argument.
bool is_window_id(const char *text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text)
    if (!std::isdigit(static_cast<unsigned char>(*text))) return false;
  return true;
}

void reload_window(const char *id) {
  char activate_command[128];
  snprintf(activate_command, sizeof activate_command, "xdotool windowactivate --sync %s key Ctrl+r", id);
  if (spawn_program({"xdotool", "windowactivate", "--sync", id, "key", "Ctrl+r"}) < 0) {
    console_err(Priority::error, "Failed to fork: %s\n", strerror(errno));
    return;
  }
  console_out(Priority::info, "Executing in child process: %s\n", activate_command);
}

struct FileCloser {
  void operator()(FILE *file) const { fclose(file); }
};

}  // namespace

int opencamsh() {
  if (g_settings.camera_page_url.empty()) {
    console_err(Priority::notice,
                "no camera page is configured (camera.page_url); the browser is not started\n");
    return 0;
  }
  std::string urls = g_settings.camera_page_url + (TOPIC3 != nullptr ? TOPIC3 : "");
  const std::string &user = g_settings.camera_desktop_user;
  std::string command_line = browser_command_line(urls);
  gwebcam = "su - " + user + " -c \"" + command_line + "\"";

  // su returns once the browser has closed, so this thread stays here meanwhile.
  if (run_program({"su", "-", user, "-c", command_line}) < 0)
    console_err(Priority::error, "Failed to start su: %s\n", strerror(errno));
  console_out(Priority::info, "%s\n", gwebcam.c_str());
  console_out(Priority::info, "open cam\n");
  return 0;
}

void refresh_cam() {
  std::string xauthority = home_of(g_settings.camera_desktop_user) + "/.Xauthority";
  set_environment("XAUTHORITY", xauthority);

  int output = -1;
  pid_t search =
      spawn_program_output({"xdotool", "search", "--class", g_settings.camera_window_class}, &output);
  if (search < 0) {
    console_err(Priority::error, "Failed to execute search command: %s\n", strerror(errno));
    return;
  }
  std::unique_ptr<FILE, FileCloser> results(fdopen(output, "r"));
  if (!results) {
    console_err(Priority::error, "Failed to execute search command: %s\n", strerror(errno));
    close(output);
    wait_program(search);
    return;
  }
  char window_id[32];
  while (fgets(window_id, sizeof window_id, results.get()) != nullptr) {
    window_id[strcspn(window_id, "\n")] = '\0';
    // The line end left over by a line that filled one read exactly, or a
    // blank line: no window.
    if (window_id[0] == '\0') continue;
    if (!is_window_id(window_id)) {
      console_err(Priority::warning, "skipped a window search result that is not a window id\n");
      continue;
    }
    reload_window(window_id);
  }
  results.reset();
  wait_program(search);
  console_out(Priority::info, "recam\n");
}
