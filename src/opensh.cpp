#include "opensh.h"

#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "console/console.h"
#include "main.h"
#include "process/spawn.h"
#include "text/quote.h"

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

// A window tool that hangs (a frozen display) is ended after this long; each
// normally takes a fraction of a second.
constexpr std::chrono::seconds kWindowToolLimit{5};
// The search holds up the command path, and a stop waits for the command in
// hand: it gets less. It normally takes milliseconds.
constexpr std::chrono::seconds kSearchLimit{2};
// Far more window ids than a desktop has windows (about 370 of 10 digits).
constexpr std::size_t kSearchOutputMost = 4096;
constexpr std::size_t kWindowIdDigitsMost = 10;

// A window id is a 32-bit decimal number; anything else in the search output
// must not reach the window tool as an argument, nor one line become two ids.
bool is_window_id(std::string_view text) {
  if (text.empty() || text.size() > kWindowIdDigitsMost) return false;
  if (!std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return false;
  return std::stoull(std::string(text)) <= std::numeric_limits<std::uint32_t>::max();
}

// One reload at a time: while a reload searches or its window processes run,
// further refreshes become one pending reload, started once those have ended.
std::mutex reload_lock;
bool searching = false;
int windows_running = 0;
bool reload_pending = false;

void reload_windows();

// Under reload_lock: the pending reload, if it can start now.
bool take_pending_reload() {
  if (searching || windows_running > 0 || !reload_pending) return false;
  reload_pending = false;
  searching = true;
  return true;
}

void window_process_ended() {
  {
    std::lock_guard lock(reload_lock);
    --windows_running;
    if (!take_pending_reload()) return;
  }
  reload_windows();
}

void reload_window(const std::string &id) {
  char activate_command[128];
  snprintf(activate_command, sizeof activate_command, "xdotool windowactivate --sync %s key Ctrl+r",
           id.c_str());
  {
    std::lock_guard lock(reload_lock);
    ++windows_running;
  }
  if (spawn_program({"xdotool", "windowactivate", "--sync", id, "key", "Ctrl+r"}, kWindowToolLimit,
                    window_process_ended) < 0) {
    console_err(Priority::error, "Failed to fork: %s\n", strerror(errno));
    std::lock_guard lock(reload_lock);
    --windows_running;
    return;
  }
  console_out(Priority::info, "Executing in child process: %s\n", activate_command);
}

// The search, then a window process for each window it names, then "recam".
void search_and_reload() {
  std::string xauthority = home_of(g_settings.camera_desktop_user) + "/.Xauthority";
  set_environment("XAUTHORITY", xauthority);

  int status = 0;
  std::optional<std::string> results =
      run_program_output({"xdotool", "search", "--class", g_settings.camera_window_class}, kSearchLimit,
                         kSearchOutputMost, &status);
  if (!results) {
    console_err(Priority::error, "Failed to execute search command: %s\n", strerror(errno));
    return;
  }
  // Ended by its time limit: the windows it had not named yet are not reloaded.
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
    console_err(Priority::warning, "the window search did not end within %lld s and was ended\n",
                static_cast<long long>(kSearchLimit.count()));
  std::string_view rest = *results;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.empty()) continue;  // a blank line: no window
    if (!is_window_id(line)) {
      console_err(Priority::warning, "skipped a window search result that is not a window id: '%s'\n",
                  text::quote_outside(line).c_str());
      continue;
    }
    reload_window(std::string(line));
  }
  console_out(Priority::info, "recam\n");
}

// Runs on the thread that asked for it, or on the collector's once the window
// processes of the reload before have ended.
void reload_windows() {
  for (bool again = true; again;) {
    search_and_reload();
    std::lock_guard lock(reload_lock);
    searching = false;
    again = take_pending_reload();
  }
}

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
  {
    std::lock_guard lock(reload_lock);
    if (searching || windows_running > 0) {
      if (!reload_pending)
        console_err(Priority::notice,
                    "a camera reload is still running; this refresh follows once it has ended, "
                    "and further ones until then add nothing\n");
      reload_pending = true;
      return;
    }
    searching = true;
  }
  reload_windows();
}

bool camera_reload_idle() {
  std::lock_guard lock(reload_lock);
  return !searching && windows_running == 0 && !reload_pending;
}
