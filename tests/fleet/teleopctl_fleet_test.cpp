// teleopctl's view of a fleet on the shipped broker set-up: the app's account
// under the shipped ACL, devices on accounts of their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include "tests/support/broker.h"
#include "tests/support/child_process.h"
#include "tests/support/mqtt_peer.h"
#include "tests/support/sandbox.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::MatchesRegex;
using testsupport::MqttPeer;

const std::string kAclFile = std::string(TELEOPD_SOURCE_DIR) + "/packaging/fleet/teleopd-fleet.acl";
constexpr const char *kReport =
    R"({"body":{"ip":"192.0.2.7","ID":"app2dev/AB01ONE","V:":"12.00","I:":"0.50"}})";

std::string state(const std::string &version, const std::string &board) {
  return R"({"device":"car","version":")" + version + R"(","board":{"id":")" + board +
         R"(","address":"192.0.2.1"},"failsafe":true,"outputs":{}})";
}

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

class FleetListing : public testing::Test {
 protected:
  FleetListing()
      : broker(testsupport::password_file_config(
                   accounts.dir(), {{"app", "app-pass"}, {"AB01ONE", "one-pass"}, {"AB01TWO", "two-pass"}}) +
               "acl_file " + kAclFile + "\nset_tcp_nodelay true\n") {}

  // What each device leaves on the broker once it is up.
  void bring_up(const std::string &id, const std::string &password, const std::string &version,
                const std::string &board = "0000000000000001") {
    MqttPeer device(broker.port(), id, password);
    device.publish("dev2app/" + id + "/availability", "online", true);
    device.publish("dev2app/" + id + "/state", state(version, board), true);
  }

  Outcome teleopctl(std::vector<std::string> arguments) {
    std::vector<std::string> argv = {TELEOPCTL_BINARY, "--broker=127.0.0.1:" + std::to_string(broker.port()),
                                     "--user", "app"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    testsupport::ChildProcess program(argv, testsupport::environment_with({"TELEOPCTL_PASSWORD=app-pass"}));
    const std::optional<int> status = program.wait_exit(30s);
    return {status.value_or(-1), program.out(), program.err()};
  }

  testsupport::Sandbox accounts;
  testsupport::Broker broker;
};

TEST_F(FleetListing, SeesEveryDeviceWithoutPublishingAnythingTheAclRefuses) {
  EXPECT_EQ(teleopctl({"list"}).status, 68) << "nothing to see is not success";
  bring_up("AB01ONE", "one-pass", "0.1.0");
  bring_up("AB01TWO", "two-pass", "0.2.0");

  const Outcome list = teleopctl({"list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out,
            "DEVICE   STATUS   TYPE  FAILSAFE  VERSION  BOARD             ADDRESS    REPORT\n"
            "AB01ONE  online   car   engaged   0.1.0    0000000000000001  192.0.2.1  -\n"
            "AB01TWO  online   car   engaged   0.2.0    0000000000000001  192.0.2.1  -\n");
  const Outcome versions = teleopctl({"versions"});
  EXPECT_EQ(versions.out, "0.1.0  1  AB01ONE\n0.2.0  1  AB01TWO\n");
  EXPECT_THAT(broker.log(), testing::Not(HasSubstr("Denied")));
}

TEST_F(FleetListing, ExpectNamesTheMissingAndTheUnknown) {
  bring_up("AB01ONE", "one-pass", "0.1.0");
  bring_up("AB01TWO", "two-pass", "0.1.0");
  accounts.write_file("expected", "# the site's cars\nAB01ONE\n  AB01SPARE  # in the workshop\n\n");

  const Outcome list = teleopctl({"list", "--expect", accounts.path("expected")});
  EXPECT_EQ(list.status, 1);
  EXPECT_THAT(list.out, HasSubstr("AB01SPARE  missing"));
  EXPECT_THAT(list.err, HasSubstr("1 of 2 expected devices missing: AB01SPARE\n"));
  EXPECT_THAT(list.err, HasSubstr("1 devices not expected: AB01TWO\n"));

  accounts.write_file("expected", "AB01ONE\nAB01TWO\n");
  EXPECT_EQ(teleopctl({"list", "--expect", accounts.path("expected")}).status, 0);
  accounts.write_file("expected", "AB01ONE\nAB+01\n");
  const Outcome bad = teleopctl({"list", "--expect", accounts.path("expected")});
  EXPECT_EQ(bad.status, 78);
  EXPECT_THAT(bad.err, HasSubstr("expected:2: device ID 'AB+01' holds an MQTT wildcard"));
}

// A frozen board's retained "online" stays on the broker; only its reports stop.
TEST_F(FleetListing, ListeningTellsAReportingDeviceFromASilentOne) {
  bring_up("AB01ONE", "one-pass", "0.1.0");
  bring_up("AB01TWO", "two-pass", "0.1.0");
  std::atomic<bool> listing_done = false;
  std::thread reporter([&] {
    MqttPeer one(broker.port(), "AB01ONE", "one-pass");
    while (!listing_done) {
      one.publish("dev2app/AB01ONE", kReport);
      std::this_thread::sleep_for(200ms);
    }
  });
  accounts.write_file("expected", "AB01ONE\nAB01TWO\n");
  const Outcome list = teleopctl({"list", "--wait", "1.5", "--expect", accounts.path("expected")});
  listing_done = true;
  reporter.join();
  EXPECT_EQ(list.status, 1);
  EXPECT_THAT(list.out,
              MatchesRegex("(.|\n)*AB01ONE  online   car   engaged   0.1.0    0000000000000001  192.0.2.1  "
                           "[0-9.]+ s ago, 12.00 V\n(.|\n)*"));
  EXPECT_THAT(list.out,
              HasSubstr("AB01TWO  silent   car   engaged   0.1.0    0000000000000001  192.0.2.1  -\n"));
  EXPECT_THAT(list.err, HasSubstr("1 expected devices not online: AB01TWO silent"));
}

// Two boards with one ID (a cloned SD card) publish its state in turn.
TEST_F(FleetListing, AnIdThatTwoBoardsReportIsFlagged) {
  bring_up("AB01ONE", "one-pass", "0.1.0");
  testsupport::ChildProcess list({TELEOPCTL_BINARY, "--broker=127.0.0.1:" + std::to_string(broker.port()),
                                  "--user", "app", "list", "--wait", "1.5"},
                                 testsupport::environment_with({"TELEOPCTL_PASSWORD=app-pass"}));
  MqttPeer clone(broker.port(), "AB01ONE", "one-pass");
  for (int turn = 0; turn < 100 && list.running(); ++turn) {
    clone.publish("dev2app/AB01ONE/state",
                  state("0.1.0", turn % 2 ? "0000000000000001" : "00000000000000aa"));
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(list.wait_exit(10s), 0) << list.err();
  EXPECT_THAT(list.out(), HasSubstr("AB01ONE  twin "));
  EXPECT_THAT(list.err(),
              HasSubstr("AB01ONE is reported by 2 boards: 0000000000000001 at 192.0.2.1, 00000000000000aa at "
                        "192.0.2.1\n"));
}

// A broker that hangs with the connection open (SIGSTOP) is noticed by the
// operator's client in seconds, not at the end of a minute's keepalive.
TEST_F(FleetListing, AWatchNoticesABrokerThatStopsAnsweringAndComesBack) {
  bring_up("AB01ONE", "one-pass", "0.1.0");
  testsupport::ChildProcess watch({TELEOPCTL_BINARY, "--broker=127.0.0.1:" + std::to_string(broker.port()),
                                   "--user", "app", "AB01ONE", "watch"},
                                  testsupport::environment_with({"TELEOPCTL_PASSWORD=app-pass"}));
  ASSERT_TRUE(watch.wait_stdout("AB01ONE online", 10s)) << watch.err();
  // A report shown is one the watch took after asking all it asks at its start.
  MqttPeer one(broker.port(), "AB01ONE", "one-pass");
  for (int attempt = 0; attempt < 50 && !watch.wait_stdout("AB01ONE report:", 200ms); ++attempt)
    one.publish("dev2app/AB01ONE", kReport);
  ASSERT_TRUE(watch.wait_stdout("AB01ONE report:", 1s)) << watch.err();
  broker.signal(SIGSTOP);
  const bool noticed = watch.wait_stderr("no answer from it for 10 s); reconnecting", 40s);
  broker.signal(SIGCONT);
  EXPECT_TRUE(noticed) << watch.err();
  EXPECT_TRUE(watch.wait_stderr("connected to the broker at 127.0.0.1:", 40s)) << watch.err();
  watch.signal(SIGTERM);
  EXPECT_EQ(watch.wait_exit(10s), 0);
}

// A fleet on two brokers: the device on both, as one whose list names them.
class BrokerFailover : public testing::Test {
 protected:
  BrokerFailover() {
    for (const testsupport::Broker *broker : {&first, &second}) {
      MqttPeer device(broker->port());
      device.publish("dev2app/AB01ONE/availability", "online", true);
      device.publish("dev2app/AB01ONE/state", state("0.1.0", "0000000000000001"), true);
    }
  }
  static std::string broker_list(int first_port, int second_port) {
    return "--broker=127.0.0.1:" + std::to_string(first_port) + ", 127.0.0.1:" + std::to_string(second_port);
  }
  static double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  testsupport::Broker first, second;
};

// The first broker hangs with the connection open: the watch moves on to the
// second and shows what the device sends there.
TEST_F(BrokerFailover, AWatchMovesToTheNextBrokerWhenItsBrokerStopsAnswering) {
  testsupport::ChildProcess watch(
      {TELEOPCTL_BINARY, broker_list(first.port(), second.port()), "AB01ONE", "watch"},
      testsupport::environment_with({}));
  ASSERT_TRUE(watch.wait_stdout("AB01ONE online", 10s)) << watch.err();
  // A report shown is one the watch took after asking all it asks at its start.
  MqttPeer on_first(first.port());
  for (int attempt = 0; attempt < 50 && !watch.wait_stdout("AB01ONE report:", 200ms); ++attempt)
    on_first.publish("dev2app/AB01ONE", kReport);
  ASSERT_TRUE(watch.wait_stdout("AB01ONE report:", 1s)) << watch.err();
  std::atomic<bool> watching = true;
  std::thread reporter([&] {
    MqttPeer device(second.port());
    while (watching) {
      device.publish("dev2app/AB01ONE", kReport);
      std::this_thread::sleep_for(200ms);
    }
  });
  const auto stopped_at = std::chrono::steady_clock::now();
  first.signal(SIGSTOP);
  const std::string second_address = "127.0.0.1:" + std::to_string(second.port());
  const bool moved = watch.wait_stderr("moving to the broker at " + second_address + " (127.0.0.1:" +
                                           std::to_string(first.port()) + ": no answer from it for 10 s)\n",
                                       40s);
  const double moved_after = seconds_since(stopped_at);
  const bool back =
      moved && watch.wait_stderr("connected to the broker at " + second_address + " again\n", 30s);
  const std::size_t reports_before = watch.count_stdout("AB01ONE report:");
  bool reported = false;
  for (int turn = 0; back && !reported && turn < 100; ++turn) {
    std::this_thread::sleep_for(100ms);
    reported = watch.count_stdout("AB01ONE report:") > reports_before;
  }
  const double reported_after = seconds_since(stopped_at);
  first.signal(SIGCONT);
  watching = false;
  reporter.join();
  std::printf("moved %.1f s after the broker stopped answering, the first report through the next %.1f s\n",
              moved_after, reported_after);
  EXPECT_TRUE(moved) << watch.err();
  EXPECT_TRUE(reported) << watch.out() << watch.err();
  EXPECT_TRUE(back) << watch.err();
  watch.signal(SIGTERM);
  EXPECT_EQ(watch.wait_exit(10s), 0);
  first.stop();
}

// As on a cluster, whose nodes each keep the retained state of their own
// devices: every broker of the list is asked, the one where the device is
// online counts over the stale state of one it left, and an expected device
// that no broker knows makes the count fail.
TEST_F(BrokerFailover, VersionsCountsTheDevicesOfEveryBrokerOfTheList) {
  {
    MqttPeer on_first(first.port()), on_second(second.port());
    on_first.publish("dev2app/AB01TWO/availability", "offline", true);
    on_first.publish("dev2app/AB01TWO/state", state("0.1.0", "0000000000000002"), true);
    on_second.publish("dev2app/AB01TWO/availability", "online", true);
    on_second.publish("dev2app/AB01TWO/state", state("0.2.0", "0000000000000002"), true);
    on_second.publish("dev2app/AB01SIX/availability", "online", true);
    on_second.publish("dev2app/AB01SIX/state", state("0.2.0", "0000000000000006"), true);
  }
  testsupport::Sandbox files;
  files.write_file("all", "AB01ONE\nAB01TWO\nAB01SIX\n");
  files.write_file("spare", "AB01ONE\nAB01SPARE\n");
  const auto versions = [&](const std::string &expected) {
    testsupport::ChildProcess program({TELEOPCTL_BINARY, broker_list(first.port(), second.port()), "versions",
                                       "--expect", files.path(expected)},
                                      testsupport::environment_with({}));
    const std::optional<int> status = program.wait_exit(30s);
    return Outcome{status.value_or(-1), program.out(), program.err()};
  };
  const Outcome all = versions("all");
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out, "0.1.0  1  AB01ONE\n0.2.0  2  AB01SIX AB01TWO\n");
  const Outcome spare = versions("spare");
  EXPECT_EQ(spare.status, 1);
  EXPECT_EQ(spare.out, "-  1  AB01SPARE\n0.1.0  1  AB01ONE\n");
  EXPECT_THAT(
      spare.err,
      HasSubstr("teleopctl: 1 of 2 expected devices with no version known on any broker: AB01SPARE\n"));
  first.stop();
  const Outcome one_gone = versions("all");
  EXPECT_EQ(one_gone.status, 0) << "the second broker knows every device: " << one_gone.err;
  EXPECT_THAT(one_gone.err,
              HasSubstr("could not ask the broker at 127.0.0.1:" + std::to_string(first.port())));
  EXPECT_EQ(one_gone.out, "0.1.0  1  AB01ONE\n0.2.0  2  AB01SIX AB01TWO\n");
}

TEST_F(BrokerFailover, ACommandWorksThroughTheSecondBrokerWhenTheFirstIsNotThere) {
  const int nobody = testsupport::free_port();
  const auto start = std::chrono::steady_clock::now();
  testsupport::ChildProcess list({TELEOPCTL_BINARY, broker_list(nobody, second.port()), "list"},
                                 testsupport::environment_with({}));
  ASSERT_EQ(list.wait_exit(30s), 0) << list.err();
  std::printf("listed through the second broker in %.2f s\n", seconds_since(start));
  EXPECT_THAT(list.out(), HasSubstr("AB01ONE  online   car"));
  EXPECT_EQ(list.err(), "teleopctl: moving to the broker at 127.0.0.1:" + std::to_string(second.port()) +
                            " (127.0.0.1:" + std::to_string(nobody) + ": Connection refused)\n");
}

}  // namespace
