// The camera page in a real browser on a virtual desktop: the browser is
// started through the real su as the desktop user, loads the page from a local
// server, and a refresh reloads it through the real window tool.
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
#include "tests/camera/page_counter.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kUser = "camdesk";
const std::string kDeviceId = "0104CAM";

std::string slurp(const std::string &path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The flags an offline machine without a GPU needs; the window class is the
// one the window search looks for. The sandbox is left on for a normal user.
std::string browser_wrapper(const std::string &dir) {
  return "#!/bin/sh\n"
         "echo $$ > " +
         dir +
         "/browser.pid\n"
         "sandbox=\n"
         "[ \"$(id -u)\" = 0 ] && sandbox=--no-sandbox\n"
         "exec chromium --class=chromium-browser $sandbox --disable-gpu --no-first-run "
         "--no-default-browser-check "
         "--disable-background-networking --disable-component-update --disable-sync --password-store=basic "
         "--user-data-dir=" +
         dir + "/profile \"$@\" 2>>" + dir + "/browser.log\n";
}

bool visible_browser_window(const std::string &authority) {
  std::string command =
      "XAUTHORITY='" + authority + "' xdotool search --onlyvisible --class chromium-browser";
  FILE *search = popen(command.c_str(), "r");
  if (search == nullptr) return false;
  char line[64];
  bool found = fgets(line, sizeof line, search) != nullptr;
  pclose(search);
  return found;
}

class CameraBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason = camera_test::desktop_unavailable();
    if (!reason.empty()) GTEST_SKIP() << "no display server for the real-browser test: " << reason;

    char pattern[] = "/tmp/teleopd-camera-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    desktop_ = std::make_unique<camera_test::Desktop>(kUser, dir_);

    // The browser runs as the desktop user: it must reach the wrapper and
    // write its profile, its pid and its log here.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    fs::create_directory(dir_ + "/profile");
    for (const char *name : {"", "/profile"})
      ASSERT_EQ(chown((dir_ + name).c_str(), desktop_->uid(), desktop_->gid()), 0);
    std::ofstream(dir_ + "/browser") << browser_wrapper(dir_);
    ASSERT_EQ(chmod((dir_ + "/browser").c_str(), 0755), 0);

    g_settings = Settings{};
    g_settings.camera_page_url = "http://127.0.0.1:" + std::to_string(pages_.port()) + "/cam?dev=";
    g_settings.camera_desktop_user = kUser;
    g_settings.camera_browser = dir_ + "/browser";
    TOPIC3 = device_id_.data();
    // The window tool finds the display through our environment and its
    // authority only through what refresh_cam sets.
    setenv("DISPLAY", desktop_->display().c_str(), 1);
    unsetenv("XAUTHORITY");
  }

  void TearDown() override {
    if (camera_) {
      close_browser();
      camera_->join();
    }
    desktop_.reset();
    if (HasFailure() && !dir_.empty())
      std::fprintf(stderr, "browser log:\n%s\n", slurp(dir_ + "/browser.log").c_str());
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
    TOPIC3 = nullptr;
    g_settings = Settings{};
  }

  void open_camera_page() {
    camera_ = std::make_unique<std::thread>([this] {
      opencamsh();
      camera_done_ = true;
    });
  }

  // The wrapper execs the browser, so its pid is the browser's own. Once the
  // browser is gone su comes back and so does opencamsh; without a display
  // the browser cannot stay either.
  void close_browser() {
    pid_t browser = 0;
    std::ifstream(dir_ + "/browser.pid") >> browser;
    if (browser > 0) kill(browser, SIGTERM);
    for (int i = 0; i < 300 && !camera_done_; ++i) std::this_thread::sleep_for(100ms);
    if (!camera_done_) desktop_.reset();
  }

  std::string dir_;
  std::string device_id_ = kDeviceId;
  camera_test::PageCounter pages_;
  std::unique_ptr<camera_test::Desktop> desktop_;
  std::unique_ptr<std::thread> camera_;
  std::atomic<bool> camera_done_{false};
};

TEST_F(CameraBrowser, OpensThePageAndReloadsItOnRefresh) {
  const std::string page = "/cam?dev=" + kDeviceId;
  open_camera_page();
  ASSERT_TRUE(pages_.wait_loads(page, 1, 90s))
      << "requests seen: " << testing::PrintToString(pages_.targets());
  bool window_shown = false;
  for (int i = 0; i < 300 && !window_shown; ++i) {
    window_shown = visible_browser_window(desktop_->authority());
    if (!window_shown) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(window_shown);
  EXPECT_FALSE(camera_done_) << "opencamsh came back while the browser still runs";
  ASSERT_EQ(pages_.loads(page), 1) << "the page was loaded again before any refresh";

  camera_test::OutputCapture capture(dir_);
  refresh_cam();
  capture.stop();
  bool reloaded = pages_.wait_loads(page, 2, 30s);

  EXPECT_STREQ(std::getenv("XAUTHORITY"), desktop_->authority().c_str());
  EXPECT_THAT(capture.out(),
              testing::HasSubstr("Executing in child process: xdotool windowactivate --sync "));
  EXPECT_THAT(capture.out(), testing::EndsWith("recam\n"));
  EXPECT_TRUE(reloaded) << "requests seen: " << testing::PrintToString(pages_.targets());

  close_browser();
  camera_->join();
  camera_.reset();
  EXPECT_THAT(gwebcam, testing::HasSubstr(g_settings.camera_page_url + kDeviceId));
}

}  // namespace
