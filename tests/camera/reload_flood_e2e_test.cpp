// The daemon under a flood of refresh commands while the window tool hangs
// (a frozen display): its processes and threads stay bounded, every command
// is still handled, and the hung window processes are ended in time.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/broker.h"
#include "tests/support/commands.h"
#include "tests/support/daemon.h"
#include "tests/support/mqtt_peer.h"
#include "tests/support/sandbox.h"

namespace {

using namespace std::chrono_literals;

std::string read_small_file(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char bytes[1024];
  const ssize_t got = read(fd, bytes, sizeof bytes);
  close(fd);
  return got > 0 ? std::string(bytes, static_cast<std::size_t>(got)) : std::string();
}

// Children of pid, from /proc ("pid (comm) S ppid ...", counted from the last ')').
int children_of(pid_t pid) {
  int count = 0;
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return -1;
  while (dirent *entry = readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    // Read with plain calls: a process that ends meanwhile makes the read fail
    // (ESRCH), which a stream buffer turns into an exception.
    const std::string stat = read_small_file(std::string("/proc/") + entry->d_name + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == pid) ++count;
  }
  closedir(proc);
  return count;
}

std::size_t count_of(const std::string &text, const std::string &what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

TEST(ReloadFlood, StaysBoundedWhileTheWindowToolHangs) {
  testsupport::Broker broker;
  testsupport::Sandbox sandbox;
  sandbox.write_identity("CA01FLOOD\n");
  sandbox.write_settings(broker.port());
  sandbox.stand_in("xdotool",
                   "[ \"$1\" = search ] && { printf '101\\n202\\n303\\n'; exit 0; }\nexec sleep 60");
  testsupport::Daemon daemon(sandbox);
  testsupport::MqttPeer app(broker.port());
  ASSERT_TRUE(testsupport::wait_ready(daemon)) << daemon.out() << daemon.err();
  const int threads_before = daemon.threads();

  constexpr int kRefreshes = 300;
  const auto flood_start = std::chrono::steady_clock::now();
  int most_children = 0;
  int most_threads = 0;
  for (int i = 0; i < kRefreshes; ++i) {
    app.publish(testsupport::command_topic("CA01FLOOD"), testsupport::refresh_command());
    std::this_thread::sleep_for(20ms);
    most_children = std::max(most_children, children_of(daemon.pid()));
    most_threads = std::max(most_threads, daemon.threads());
  }
  auto all_handled = [&] { return count_of(daemon.out(), "message_type: 2\n") == kRefreshes; };
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !all_handled() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);

  EXPECT_TRUE(all_handled()) << "every refresh command is still handled: "
                             << count_of(daemon.out(), "message_type: 2\n") << " of " << kRefreshes << "\n"
                             << daemon.err();
  // The three windows of one reload, and its search for a moment.
  EXPECT_LE(most_children, 4);
  EXPECT_LE(most_threads - threads_before, 2)
      << "one collector thread and the worker for slow jobs, none per child";
  // Each reload hangs until it is ended after 5 s and the refreshes meanwhile
  // wait as one pending reload: over the flood's 6 s, the first reload and the
  // one pending. A loaded machine stretches the flood, and each further 5 s
  // of it may start one more, never one per refresh.
  std::size_t reloads = count_of(daemon.out(), "recam\n");
  const auto flood_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - flood_start)
          .count();
  std::cerr << "flood of " << kRefreshes << " refreshes over " << flood_seconds << " s: " << reloads
            << " reloads\n";
  EXPECT_GE(reloads, 2U) << daemon.out();
  EXPECT_LE(reloads, 2U + static_cast<std::size_t>(flood_seconds / 5)) << daemon.out();
  // Said once for each pending reload; the last may not have run yet.
  std::size_t pending = count_of(daemon.err(), "a camera reload is still running");
  EXPECT_GE(pending, reloads - 1) << daemon.err();
  EXPECT_LE(pending, reloads) << daemon.err();

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(10s), std::optional<int>(0));
  // The window processes still hanging are in the daemon's process group, which the test made.
  kill(-daemon.pid(), SIGKILL);
}

}  // namespace
