// The camera page with stand-ins for su, the browser and the window tool: what
// they are started with, when opencamsh comes back, and what a refresh does
// with every kind of window-search output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "lib/main.h"
#include "lib/opensh.h"
#include "tests/camera/child_watch.h"
#include "tests/support/sandbox.h"

namespace {

using camera_test::OutputCapture;
using Argv = std::vector<std::string>;
using namespace std::chrono_literals;

const std::string kPage = "https://cam.example/view?dev=";
const std::string kFlag = "--use-fake-ui-for-media-stream";

std::string activate_line(const std::string &id) {
  return "Executing in child process: xdotool windowactivate --sync " + id + " key Ctrl+r\n";
}

int count_lines(const std::string &text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

int count_of(const std::string &text, const std::string &what) {
  int count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

int threads_of_this_process() {
  auto entries = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<int>(std::distance(std::filesystem::begin(entries), std::filesystem::end(entries)));
}

bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// No child left, running or ended and not yet collected.
bool wait_children_collected(std::chrono::milliseconds timeout) {
  return wait_until(
      [] {
        camera_test::ChildCount children = camera_test::own_children();
        return children.running == 0 && children.zombies == 0;
      },
      timeout);
}

class CameraPage : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_path_ = std::getenv("PATH");
    const char *xauthority = std::getenv("XAUTHORITY");
    if (xauthority != nullptr) saved_xauthority_ = xauthority;
    setenv("PATH", (sandbox.bin_dir() + ":" + saved_path_).c_str(), 1);

    g_settings = Settings{};
    g_settings.camera_page_url = kPage;
    set_device_id("0104AB");
    // Like the real one, su hands its command line to a shell.
    sandbox.stand_in("su", R"(exec /bin/sh -c "$4")");
    // The search prints the file "windows"; without it no browser runs.
    sandbox.stand_in("xdotool",
                     "[ \"$1\" = search ] || exit 0\n"
                     "printf '%s' \"$XAUTHORITY\" > " +
                         sandbox.path("search.xauthority") +
                         "\n"
                         "[ -e " +
                         sandbox.path("windows") +
                         " ] || exit 1\n"
                         "cat " +
                         sandbox.path("windows"));
  }

  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    if (saved_xauthority_.empty())
      unsetenv("XAUTHORITY");
    else
      setenv("XAUTHORITY", saved_xauthority_.c_str(), 1);
    // A pending reload may still read the settings on the collector's thread.
    EXPECT_TRUE(wait_until(camera_reload_idle, 30s));
    TOPIC3 = nullptr;
    g_settings = Settings{};
    camera_test::wait_children_ended(10s);
    reap_all();
  }

  void set_device_id(const std::string &id) {
    device_id_ = id;
    TOPIC3 = device_id_.data();
  }

  void forget_calls() const {
    std::error_code ignored;
    std::filesystem::remove_all(sandbox.path("calls"), ignored);
    std::filesystem::create_directory(sandbox.path("calls"));
  }

  // The reload processes' calls, once they have all ended; their order is free.
  std::vector<Argv> activations() const {
    EXPECT_TRUE(camera_test::wait_children_ended(10s));
    std::vector<Argv> calls;
    for (const Argv &call : sandbox.calls_of("xdotool"))
      if (call.size() > 1 && call[1] == "windowactivate") calls.push_back(call);
    std::sort(calls.begin(), calls.end());
    return calls;
  }

  static void reap_all() {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  testsupport::Sandbox sandbox;

 private:
  std::string saved_path_, saved_xauthority_, device_id_;
};

TEST_F(CameraPage, LaunchesTheBrowserThroughSuAsTheDesktopUser) {
  struct Case {
    std::string user, browser;
  };
  for (const Case &c : {Case{"helmsman", "chromium-browser"}, Case{"pilot", "cam-browser"}}) {
    SCOPED_TRACE(c.user + " / " + c.browser);
    forget_calls();
    g_settings.camera_desktop_user = c.user;
    g_settings.camera_browser = c.browser;
    if (c.browser != "chromium-browser") sandbox.stand_in(c.browser);

    OutputCapture capture(sandbox.dir());
    int result = opencamsh();
    capture.stop();

    std::string command_line = "'" + c.browser + "' " + kFlag + " '" + kPage + "0104AB'";
    EXPECT_EQ(result, 0);
    EXPECT_THAT(sandbox.calls_of("su"), testing::ElementsAre(Argv{"su", "-", c.user, "-c", command_line}));
    EXPECT_THAT(sandbox.calls_of(c.browser), testing::ElementsAre(Argv{c.browser, kFlag, kPage + "0104AB"}));
    EXPECT_EQ(gwebcam, "su - " + c.user + " -c \"" + command_line + "\"");
    EXPECT_EQ(capture.out(), gwebcam + "\nopen cam\n");
    EXPECT_EQ(capture.err(), "");
  }
}

TEST_F(CameraPage, ReturnsAndPrintsOnlyOnceTheBrowserHasClosed) {
  std::string release = sandbox.path("release");
  sandbox.stand_in("chromium-browser",
                   "for i in $(seq 400); do [ -e " + release + " ] && exit 0; sleep 0.05; done");

  OutputCapture capture(sandbox.dir());
  auto opened = std::async(std::launch::async, opencamsh);
  bool browser_started = false;
  for (int i = 0; i < 500 && !browser_started; ++i) {
    browser_started = !sandbox.calls_of("chromium-browser").empty();
    if (!browser_started) std::this_thread::sleep_for(20ms);
  }
  bool returned_while_open = opened.wait_for(300ms) == std::future_status::ready;
  std::string printed_while_open = capture.out();
  sandbox.write_file("release", "");
  int result = opened.get();
  capture.stop();

  EXPECT_TRUE(browser_started);
  EXPECT_FALSE(returned_while_open);
  EXPECT_EQ(printed_while_open, "");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(capture.out(), gwebcam + "\nopen cam\n");
}

TEST_F(CameraPage, WithoutAPageAddressNothingStarts) {
  g_settings.camera_page_url.clear();

  OutputCapture capture(sandbox.dir());
  int result = opencamsh();
  capture.stop();

  EXPECT_EQ(result, 0);
  EXPECT_TRUE(sandbox.calls_of("su").empty());
  EXPECT_EQ(capture.out(), "");
  EXPECT_EQ(count_lines(capture.err()), 1);
  EXPECT_THAT(capture.err(), testing::HasSubstr("no camera page"));
}

// The shell between su and the browser must take the address, the device ID
// and the browser name as they are: nothing in them may run or split.
TEST_F(CameraPage, OutsideTextReachesTheBrowserAsOneLiteralArgument) {
  // Should any of it reach a shell as code, the marks appear or the window
  // tool stand-in records a call.
  auto hostile = [this](const std::string &tag) {
    std::string mark = sandbox.path("ran-" + tag);
    return "a\"b'c d $(touch " + mark + "-1) `touch " + mark + "-2`; touch " + mark +
           "-3 ' \\\"\" && xdotool #";
  };
  struct Case {
    std::string page, id, browser;
  };
  const Case cases[] = {
      {kPage + hostile("page") + "&dev=", "0104", "chromium-browser"},
      {kPage, "0104" + hostile("id"), "chromium-browser"},
      {kPage, "0104", "cam browser;xdotool;'x'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.page + " | " + c.id + " | " + c.browser);
    forget_calls();
    g_settings.camera_page_url = c.page;
    g_settings.camera_browser = c.browser;
    set_device_id(c.id);
    if (c.browser != "chromium-browser") sandbox.stand_in(c.browser);

    OutputCapture capture(sandbox.dir());
    opencamsh();
    capture.stop();

    EXPECT_THAT(sandbox.calls_of(c.browser), testing::ElementsAre(Argv{c.browser, kFlag, c.page + c.id}));
    EXPECT_EQ(sandbox.calls_of("su").size(), 1u);
    EXPECT_TRUE(sandbox.calls_of("xdotool").empty());
    EXPECT_EQ(capture.err(), "");
  }
  for (const auto &entry : std::filesystem::directory_iterator(sandbox.dir()))
    EXPECT_EQ(entry.path().filename().string().rfind("ran-", 0), std::string::npos) << entry.path();
}

TEST_F(CameraPage, RefreshReloadsEachWindowTheSearchNames) {
  const std::string digits31 = std::string(31, '7') + "\n";
  struct Case {
    const char *name;
    const char *windows;  // null: no browser runs, the search fails
    std::vector<std::string> ids;
    int rejected;
  };
  const Case cases[] = {
      {"no browser running", nullptr, {}, 0},
      {"no window", "", {}, 0},
      {"two windows", "4194306\n6291457\n", {"4194306", "6291457"}, 0},
      // A window id is a 32-bit number: a longer line is one result, and no id.
      {"line of 40 digits", "1234567890123456789012345678901234567890\n", {}, 1},
      {"line of 31 digits", digits31.c_str(), {}, 1},
      {"ids at the 32-bit edge",
       "4294967295\n4294967296\n0000000001\n12345678901\n",
       {"4294967295", "0000000001"},
       2},
      {"pieces that are no ids", "12\nabc;touch x\n$(reboot)\n 7\n34", {"12", "34"}, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    forget_calls();
    std::filesystem::remove(sandbox.path("windows"));
    if (c.windows != nullptr) sandbox.write_file("windows", c.windows);

    OutputCapture capture(sandbox.dir());
    refresh_cam();
    capture.stop();

    std::string expected_out;
    std::vector<Argv> expected_calls;
    for (const std::string &id : c.ids) {
      expected_out += activate_line(id);
      expected_calls.push_back({"xdotool", "windowactivate", "--sync", id, "key", "Ctrl+r"});
    }
    std::sort(expected_calls.begin(), expected_calls.end());
    EXPECT_EQ(capture.out(), expected_out + "recam\n");
    EXPECT_EQ(count_lines(capture.err()), c.rejected) << capture.err();
    EXPECT_EQ(activations(), expected_calls);
    EXPECT_THAT(sandbox.calls_of("xdotool"),
                testing::Contains(Argv{"xdotool", "search", "--class", "chromium-browser"}));
  }
}

// The class is the distribution's business: Debian's chromium names its windows "chromium".
TEST_F(CameraPage, RefreshSearchesTheConfiguredWindowClass) {
  for (const char *window_class : {"chromium", "Navigator"}) {
    SCOPED_TRACE(window_class);
    forget_calls();
    g_settings.camera_window_class = window_class;
    OutputCapture capture(sandbox.dir());
    refresh_cam();
    capture.stop();
    EXPECT_THAT(sandbox.calls_of("xdotool"),
                testing::ElementsAre(Argv{"xdotool", "search", "--class", window_class}));
  }
}

TEST_F(CameraPage, RefreshPointsTheWindowToolAtTheDesktopUsersAuthority) {
  const passwd *root = getpwnam("root");
  ASSERT_NE(root, nullptr);
  struct Case {
    std::string user, expected;
  };
  for (const Case &c : {Case{"root", std::string(root->pw_dir) + "/.Xauthority"},
                        Case{"no-such-desk-user", "/home/no-such-desk-user/.Xauthority"}}) {
    SCOPED_TRACE(c.user);
    g_settings.camera_desktop_user = c.user;
    OutputCapture capture(sandbox.dir());
    refresh_cam();
    capture.stop();
    EXPECT_STREQ(std::getenv("XAUTHORITY"), c.expected.c_str());
    EXPECT_EQ(sandbox.read_file("search.xauthority"), c.expected);
  }
}

TEST_F(CameraPage, RefreshWithoutAWindowToolOnlyReportsTheFailure) {
  std::filesystem::remove(sandbox.bin_dir() + "/xdotool");
  setenv("PATH", sandbox.bin_dir().c_str(), 1);

  OutputCapture capture(sandbox.dir());
  refresh_cam();
  capture.stop();

  EXPECT_EQ(capture.out(), "");
  EXPECT_EQ(count_lines(capture.err()), 1);
  EXPECT_THAT(capture.err(), testing::StartsWith("Failed to execute search command: "));
}

// Reload processes are collected as soon as they end, by one thread for them all.
TEST_F(CameraPage, RefreshesLeaveNoZombiesBehind) {
  sandbox.write_file("windows", "101\n202\n303\n");
  OutputCapture capture(sandbox.dir());
  bool all_collected = true;
  for (int i = 0; i < 20; ++i) {
    refresh_cam();
    all_collected = all_collected && wait_children_collected(10s) && wait_until(camera_reload_idle, 10s);
  }
  sandbox.write_file("windows", "");
  refresh_cam();
  capture.stop();

  EXPECT_TRUE(all_collected);
  EXPECT_EQ(count_lines(capture.out()), 20 * 4 + 1);
  EXPECT_EQ(activations().size(), 60u);
}

// A window tool that hangs (a frozen display) while refreshes pour in: the
// reload in hand is not doubled, the refreshes become one reload that follows
// it, the hung processes are ended in time, and no thread is made per child.
TEST_F(CameraPage, AFloodOfRefreshesWhileWindowsHangIsBounded) {
  sandbox.write_file("windows", "101\n202\n303\n");
  sandbox.write_file("hang", "");
  const std::string search_part = "[ \"$1\" = search ] && exec cat " + sandbox.path("windows") + "\n";
  sandbox.stand_in("xdotool", search_part + "[ -e " + sandbox.path("hang") + " ] && exec sleep 60\nexit 0");
  const int threads_before = threads_of_this_process();

  OutputCapture capture(sandbox.dir());
  for (int i = 0; i < 300; ++i) refresh_cam();
  const camera_test::ChildCount during = camera_test::own_children();
  const int threads_during = threads_of_this_process();
  std::filesystem::remove(sandbox.path("hang"));
  // The hung ones are ended after their time, then the pending reload runs.
  bool ended = wait_children_collected(30s);
  bool followed = wait_until(camera_reload_idle, 10s) && count_of(capture.out(), "recam\n") == 2;
  capture.stop();

  EXPECT_EQ(during.running, 3) << "the three windows of the first reload, nothing more";
  EXPECT_LE(threads_during - threads_before, 1) << "one collector thread at most";
  EXPECT_TRUE(ended);
  EXPECT_TRUE(followed) << capture.out();
  EXPECT_EQ(count_lines(capture.err()), 1) << capture.err();
  EXPECT_THAT(capture.err(), testing::HasSubstr("still running"));
  EXPECT_EQ(activations().size(), 6u);
}

// A search that hangs is ended in time: the command path is held up only so long.
TEST_F(CameraPage, ASearchThatHangsIsEnded) {
  sandbox.stand_in("xdotool", "[ \"$1\" = search ] && { echo 4194306; exec sleep 60; }\nexit 0");
  OutputCapture capture(sandbox.dir());
  auto started = std::chrono::steady_clock::now();
  refresh_cam();
  auto took = std::chrono::steady_clock::now() - started;
  capture.stop();
  EXPECT_LT(took, 30s);
  EXPECT_EQ(capture.out(), activate_line("4194306") + "recam\n");
  EXPECT_EQ(capture.err(), "the window search did not end within 2 s and was ended\n");
  EXPECT_TRUE(wait_children_collected(10s));
}

}  // namespace
