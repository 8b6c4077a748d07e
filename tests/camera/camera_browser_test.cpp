// The camera page in a real browser on a virtual desktop: the browser is
// started through the real su as the desktop user, loads the page from a local
// server, and a refresh reloads it through the real window tool; once called
// in-process, once through the whole daemon and a broker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "config/settings.h"
#include "lib/main.h"
#include "lib/opensh.h"
#include "tests/camera/child_watch.h"
#include "tests/camera/desktop.h"
#include "tests/camera/marked_processes.h"
#include "tests/camera/page_counter.h"
#include "tests/support/broker.h"
#include "tests/support/commands.h"
#include "tests/support/daemon.h"
#include "tests/support/mqtt_peer.h"
#include "tests/support/sandbox.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kUser = "camdesk";
const std::string kDeviceId = "0104CAM";
const std::string kPageTarget = "/cam?dev=" + kDeviceId;

// Names every process of one test's browser, helpers included.
std::string run_marker(const std::string &dir) {
  return "TELEOPD_CAMERA_RUN=" + dir;
}

// The browser and its window class as Debian ships them, started by name
// through the desktop user's login shell, as on a board. What this run needs
// of it comes from the user's login profile, which the desktop writes while
// it holds the user: besides the display and its cookie, a profile folder of
// this run's own and the marker that names its processes.
const std::string kBrowser = "chromium";
const std::string kWindowClass = "chromium";

std::string login_exports(const std::string &dir) {
  return "XDG_CONFIG_HOME=" + dir + "/profile " + run_marker(dir);
}

// True once the window tool sees a visible browser window; *why holds the
// tool's last complaint otherwise.
bool visible_browser_window(const camera_test::Desktop &desktop, std::string *why) {
  testsupport::ChildProcess search(
      {camera_test::find_program("xdotool"), "search", "--onlyvisible", "--class", kWindowClass},
      testsupport::environment_with({"DISPLAY=" + desktop.display(), "XAUTHORITY=" + desktop.authority()}));
  search.wait_exit(10s);
  *why = search.err();
  return !search.out().empty();
}

// A loaded machine may take longer than the daemon gives the window search,
// which says so; and a window that the starting browser closes while the
// window tool walks the tree ends the tool with an X error. Either way no
// window was named, and an operator would refresh again.
constexpr int kRefreshAttempts = 5;
const std::string kSearchEnded = "the window search did not end within";
const std::string kWindowGone = "BadWindow";

bool search_cut_short(const std::string &out, const std::string &err) {
  return out.find("Executing in child process") == std::string::npos &&
         (err.find(kSearchEnded) != std::string::npos || err.find(kWindowGone) != std::string::npos);
}

class CameraBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason = camera_test::desktop_unavailable();
    if (!reason.empty()) GTEST_SKIP() << "no display server for the real-browser test: " << reason;

    char pattern[] = "/tmp/teleopd-camera-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    try {
      desktop_ = std::make_unique<camera_test::Desktop>(kUser, dir_, login_exports(dir_));
    } catch (const camera_test::NoDisplayServer &e) {
      GTEST_SKIP() << "no display server for the real-browser test: " << e.what();
    }

    // The browser runs as the desktop user: it must write its profile here.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    fs::create_directory(dir_ + "/profile");
    for (const char *name : {"", "/profile"})
      ASSERT_EQ(chown((dir_ + name).c_str(), desktop_->uid(), desktop_->gid()), 0);

    // The daemon's window tool finds the display through our environment (the
    // daemon's is a copy) and its authority only through what refresh_cam
    // sets.
    setenv("DISPLAY", desktop_->display().c_str(), 1);
    unsetenv("XAUTHORITY");
  }

  void TearDown() override {
    close_browser();
    if (camera_) camera_->join();
    desktop_.reset();
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
    TOPIC3 = nullptr;
    g_settings = Settings{};
  }

  std::string page_url() const { return "http://127.0.0.1:" + std::to_string(pages_.port()) + "/cam?dev="; }

  void open_camera_page_in_process() {
    g_settings = Settings{};
    g_settings.camera_page_url = page_url();
    g_settings.camera_desktop_user = kUser;
    g_settings.camera_browser = kBrowser;
    g_settings.camera_window_class = kWindowClass;
    TOPIC3 = device_id_.data();
    camera_ = std::make_unique<std::thread>([this] {
      opencamsh();
      camera_done_ = true;
    });
  }

  // Waits for the first load and for a window that can take the reload key.
  void expect_page_shown() {
    ASSERT_TRUE(pages_.wait_loads(kPageTarget, 1, 120s))
        << "requests seen: " << testing::PrintToString(pages_.targets());
    bool window_shown = false;
    std::string why;
    for (int i = 0; i < 300 && !window_shown; ++i) {
      window_shown = visible_browser_window(*desktop_, &why);
      if (!window_shown) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(window_shown) << "no visible browser window on " << desktop_->display() << ": " << why;
    ASSERT_EQ(pages_.loads(kPageTarget), 1) << "the page was loaded again before any refresh";
  }

  // Every process of this test's browser, helpers and all: a helper that
  // outlived the browser, or a browser whose su went with the daemon, would
  // stay on as the desktop user. Once the browser is gone su comes back, and
  // so does opencamsh.
  void close_browser() {
    if (dir_.empty()) return;
    EXPECT_TRUE(camera_test::end_processes_with_environment(run_marker(dir_), 10s))
        << "browser processes of this test would not end";
    for (int i = 0; i < 300 && camera_ && !camera_done_; ++i) std::this_thread::sleep_for(100ms);
  }

  std::string dir_;
  std::string device_id_ = kDeviceId;
  camera_test::PageCounter pages_;
  std::unique_ptr<camera_test::Desktop> desktop_;
  std::unique_ptr<std::thread> camera_;
  std::atomic<bool> camera_done_{false};
};

TEST_F(CameraBrowser, OpensThePageAndReloadsItOnRefresh) {
  open_camera_page_in_process();
  expect_page_shown();
  if (HasFatalFailure()) return;
  EXPECT_FALSE(camera_done_) << "opencamsh came back while the browser still runs";

  std::string out, err;
  for (int attempt = 0; attempt < kRefreshAttempts; ++attempt) {
    camera_test::OutputCapture capture(dir_);
    refresh_cam();
    capture.stop();
    out = capture.out();
    err = capture.err();
    if (!search_cut_short(out, err)) break;
  }
  bool reloaded = pages_.wait_loads(kPageTarget, 2, 30s);

  EXPECT_STREQ(std::getenv("XAUTHORITY"), desktop_->user_authority().c_str());
  EXPECT_THAT(out, testing::HasSubstr("Executing in child process: xdotool windowactivate --sync ")) << err;
  EXPECT_THAT(out, testing::EndsWith("recam\n"));
  EXPECT_TRUE(reloaded) << "requests seen: " << testing::PrintToString(pages_.targets());

  close_browser();
  camera_->join();
  camera_.reset();
  EXPECT_THAT(gwebcam, testing::HasSubstr(page_url() + kDeviceId));
}

// The daemon opens the page on its own camera thread after start-up, and a
// refresh command from the app reloads it.
TEST_F(CameraBrowser, DaemonOpensThePageAndARefreshCommandReloadsIt) {
  testsupport::Broker broker;
  testsupport::Sandbox sandbox;
  // The real su and window tool; pkill stays a stand-in, so that the start-up
  // sweep of old browsers ends none of this machine's.
  fs::remove(sandbox.bin_dir() + "/su");
  fs::remove(sandbox.bin_dir() + "/xdotool");
  sandbox.write_identity(kDeviceId + "\n");
  sandbox.write_settings(broker.port(), "[camera]\npage_url = " + page_url() + "\ndesktop_user = " + kUser +
                                            "\nbrowser = " + kBrowser + "\nwindow_class = " + kWindowClass +
                                            "\n");
  testsupport::Daemon daemon(sandbox);
  ASSERT_TRUE(testsupport::wait_ready(daemon)) << daemon.out() << daemon.err();

  expect_page_shown();
  if (HasFatalFailure()) return;
  testsupport::MqttPeer app(broker.port());
  for (int attempt = 1; attempt <= kRefreshAttempts; ++attempt) {
    app.publish(testsupport::command_topic(kDeviceId), testsupport::refresh_command());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (daemon.count_stdout("recam\n") < static_cast<std::size_t>(attempt) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    if (!search_cut_short(daemon.out(), daemon.err())) break;
  }
  bool reloaded = pages_.wait_loads(kPageTarget, 2, 30s);
  EXPECT_TRUE(reloaded) << "requests seen: " << testing::PrintToString(pages_.targets());
  EXPECT_TRUE(daemon.wait_stdout("recam\n", 10s)) << daemon.out();

  close_browser();
  std::string launch = "su - " + kUser + " -c \"'" + kBrowser + "' --use-fake-ui-for-media-stream '" +
                       page_url() + kDeviceId + "'\"\nopen cam\n";
  EXPECT_TRUE(daemon.wait_stdout(launch, 30s)) << daemon.out();
}

}  // namespace
