// The notify messages in-process: which environments lead to messages, and
// where they go.
#include "service/notify.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "tests/deploy/notify_listener.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using deploytest::NotifyListener;

void set_or_unset(const char *name, const char *value) {
  if (value != nullptr)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

TEST(Notify, ReadinessReachesPathAndAbstractSockets) {
  std::string dir = testsupport::make_temp_dir("teleopd-notify");
  for (const std::string &name : {dir + "/notify.sock", NotifyListener::abstract_name()}) {
    SCOPED_TRACE(name);
    NotifyListener listener(name);
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    service_notify_init();
    EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr) << "left for the programs the daemon starts";
    service_notify_ready();
    std::optional<deploytest::NotifyMessage> message = listener.next(2s);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->text, "READY=1");
    // A status is one line: a line end would start a message of its own.
    service_notify_status("waiting for the identity file\nREADY=1");
    message = listener.next(2s);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->text, "STATUS=waiting for the identity file");
  }
  testsupport::remove_temp_dir(dir);
}

// The watchdog runs only for the process it was meant for and with an
// interval that makes sense.
TEST(Notify, WatchdogIntervalComesFromTheEnvironment) {
  std::string self = std::to_string(getpid());
  struct Case {
    const char *socket;  // "@": a fresh abstract name
    const char *usec;
    const char *pid;
    std::int64_t expected;
  } cases[] = {
      {"@", "200000", nullptr, 200000}, {"@", "200000", self.c_str(), 200000},
      {"@", "200000", "1", 0},          {"@", "0", nullptr, 0},
      {"@", "-5", nullptr, 0},          {"@", "2s", nullptr, 0},
      {"@", nullptr, nullptr, 0},       {nullptr, "200000", nullptr, 0},
  };
  for (const Case &c : cases) {
    std::string name = c.socket ? NotifyListener::abstract_name() : "";
    SCOPED_TRACE(name + " WATCHDOG_USEC=" + (c.usec ? c.usec : "(unset)") +
                 " WATCHDOG_PID=" + (c.pid ? c.pid : "(unset)"));
    std::optional<NotifyListener> listener;
    if (c.socket) listener.emplace(name);
    set_or_unset("NOTIFY_SOCKET", c.socket ? name.c_str() : nullptr);
    set_or_unset("WATCHDOG_USEC", c.usec);
    set_or_unset("WATCHDOG_PID", c.pid);
    service_notify_init();
    EXPECT_EQ(service_watchdog_usec(), c.expected);
    if (!listener) continue;
    // Past half the interval, one tick pings; without a watchdog it stays silent.
    std::this_thread::sleep_for(150ms);
    service_watchdog_ping();
    std::optional<deploytest::NotifyMessage> message = listener->next(c.expected ? 2000ms : 200ms);
    EXPECT_EQ(message.has_value(), c.expected != 0);
    if (message) {
      EXPECT_EQ(message->text, "WATCHDOG=1");
    }
  }
}

TEST(Notify, SocketNameThatIsNeitherPathNorAbstractIsRefusedWithOneLine) {
  setenv("NOTIFY_SOCKET", "relative/notify.sock", 1);
  setenv("WATCHDOG_USEC", "200000", 1);
  testing::internal::CaptureStderr();
  service_notify_init();
  service_notify_ready();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(
      err,
      "NOTIFY_SOCKET relative/notify.sock is neither an absolute path nor an abstract name; not notifying\n");
  EXPECT_EQ(service_watchdog_usec(), 0);
}

// A service manager that went away is reported once, not on every ping.
TEST(Notify, UnreachableManagerIsReportedOnce) {
  std::string dir = testsupport::make_temp_dir("teleopd-notify");
  setenv("NOTIFY_SOCKET", (dir + "/nobody.sock").c_str(), 1);
  setenv("WATCHDOG_USEC", "2", 1);
  service_notify_init();
  testing::internal::CaptureStderr();
  service_notify_ready();
  for (int tick = 0; tick < 3; ++tick) service_watchdog_ping();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "cannot notify the service manager at " + dir + "/nobody.sock: No such file or directory\n");
  testsupport::remove_temp_dir(dir);
}

}  // namespace
