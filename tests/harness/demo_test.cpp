// The demo, run as a user would run it, against the daemon of this build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/daemon.h"
#include "tests/support/temp_dir.h"

using namespace std::chrono_literals;

namespace {

// Processes whose command line names a path under dir: the broker and the
// daemon are started with their files there.
std::vector<std::string> processes_using(const std::string &dir) {
  std::vector<std::string> found;
  for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
    std::string cmdline;
    try {
      std::ifstream file(entry.path() / "cmdline", std::ios::binary);
      cmdline.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure &) {
      // A process that ended while its command line was read (ESRCH): it
      // holds nothing any more.
      continue;
    }
    if (cmdline.find(dir) != std::string::npos)
      found.push_back(entry.path().filename().string() + " " + cmdline);
  }
  return found;
}

}  // namespace

// At the real start-up, as a newcomer sees it: the shortened one sends the
// first report much earlier and hid a reports section that showed none.
TEST(Demo, ShowsTheCarAnsweringAndLeavesNothingBehind) {
  std::string tmp = testsupport::make_temp_dir("teleopd-demo-test");
  testsupport::Program demo(
      {"/bin/bash", TELEOPD_SOURCE_DIR "/demo/run", "--once"},
      testsupport::environment_with(
          {"TELEOPD_BINARY=" TELEOPD_BINARY, "TELEOPCTL_BINARY=" TELEOPCTL_BINARY, "TMPDIR=" + tmp}));
  auto status = demo.wait_exit(150s);
  std::string out = demo.out();
  ASSERT_EQ(status, 0) << out << demo.err();
  for (const char *shown : {"connection to the broker: done", "pin 21 (throttle) duty 75 -> 60",
                            "pin 2 (steering) duty 70 -> 95", "pin 5 high", "pin 21 (throttle) duty 60 -> 75",
                            "pin 5 low", "dev2app/AB01DEMO   ip ", "app2dev/AB01DEMO, 12.00 V, 0.50 A",
                            "web console: http://127.0.0.1:", "AB01DEMO  online   car   engaged",
                            "the failsafe took over", "AB01DEMO: pin 6 on"}) {
    EXPECT_NE(out.find(shown), std::string::npos) << shown << " missing from\n" << out;
  }
  // The reports section shows reports, each once: neither the device's other
  // topics under dev2app/ID/ nor the same report again from the bare ID topic.
  const std::size_t section = out.find("== Status reports");
  ASSERT_NE(section, std::string::npos) << out;
  const std::string reports = out.substr(section, out.find("\n== ", section + 1) - section);
  EXPECT_EQ(reports.find("dev2app/AB01DEMO/"), std::string::npos) << reports;
  EXPECT_EQ(reports.find("\n   AB01DEMO "), std::string::npos) << reports;
  std::size_t shown = 0;
  for (std::size_t at = reports.find("V, 0.50 A"); at != std::string::npos;
       at = reports.find("V, 0.50 A", at + 1))
    ++shown;
  EXPECT_EQ(shown, 3u) << reports;
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
  EXPECT_EQ(processes_using(tmp), std::vector<std::string>{});
  testsupport::remove_temp_dir(tmp);
}
