// The fleet's broker set-up as shipped: each device logs in with its ID as
// its user name, and the shipped ACL keeps it to its own topics.
#include <gtest/gtest.h>

#include "tests/link/link_e2e.h"

namespace {

using namespace linktest;
using testsupport::MqttPeer;
using testsupport::pin_command;

const std::string kAclFile = std::string(TELEOPD_SOURCE_DIR) + "/packaging/fleet/teleopd-fleet.acl";

class FleetAccounts : public testing::Test {
 protected:
  FleetAccounts()
      : broker(testsupport::password_file_config(
                   passwords.dir(), {{"app", "app-pass"}, {"AB01ONE", "one-pass"}, {"AB01TWO", "two-pass"}}) +
               "acl_file " + kAclFile + "\n") {}

  testsupport::Sandbox passwords;
  testsupport::Broker broker;
};

TEST_F(FleetAccounts, ADeviceOnItsOwnAccountIsDrivenByTheApp) {
  Device one(broker.port(), "AB01ONE", "[broker]\nuser = AB01ONE\npassword = one-pass\n");
  MqttPeer app(broker.port(), "app", "app-pass");
  ASSERT_TRUE(testsupport::wait_ready(one.daemon)) << one.daemon.err();
  bool arrived = false;
  for (int attempt = 0; attempt < 20 && !arrived; ++attempt) {
    app.publish(one.command_topic(), pin_command(5, 1));
    arrived = one.daemon.wait_stdout("pin:5,1\n", 500ms);
  }
  EXPECT_TRUE(arrived) << one.daemon.err();
}

// What one device's account sends or asks for on another's topics never
// arrives. Each check ends with a message the same client may send or
// receive: the broker keeps one client's messages in order, so once that one
// is through, the refused one would have been through before it.
TEST_F(FleetAccounts, ADeviceCanNeitherReadNorWriteAnotherDevicesTopics) {
  MqttPeer app(broker.port(), "app", "app-pass");
  MqttPeer one(broker.port(), "AB01ONE", "one-pass");
  MqttPeer two(broker.port(), "AB01TWO", "two-pass");
  app.subscribe("dev2app/#");
  app.subscribe("+");
  two.subscribe("app2dev/AB01TWO");
  one.subscribe("app2dev/AB01TWO");
  one.subscribe("app2dev/AB01ONE");

  app.publish("app2dev/AB01TWO", "for two");
  app.publish("app2dev/AB01ONE", "for one");
  ASSERT_TRUE(one.wait_message("app2dev/AB01ONE", 5s)) << "one reads its own commands";
  ASSERT_TRUE(two.wait_message("app2dev/AB01TWO", 5s)) << "two reads its own commands";
  EXPECT_TRUE(one.messages("app2dev/AB01TWO").empty()) << "one read two's commands";

  for (const char *topic : {"dev2app/AB01TWO", "dev2app/AB01TWO/availability", "dev2app/AB01TWO/state",
                            "AB01TWO", "app2dev/AB01TWO"}) {
    one.publish(topic, "forged by one");
  }
  for (const char *topic : {"dev2app/AB01ONE", "dev2app/AB01ONE/state", "AB01ONE"}) one.publish(topic, "own");
  ASSERT_TRUE(app.wait_message("AB01ONE", 5s)) << "one writes its own topics";
  EXPECT_EQ(app.messages("dev2app/AB01ONE").size(), 1u);
  EXPECT_EQ(app.messages("dev2app/AB01ONE/state").size(), 1u);
  for (const char *topic :
       {"dev2app/AB01TWO", "dev2app/AB01TWO/availability", "dev2app/AB01TWO/state", "AB01TWO"}) {
    EXPECT_TRUE(app.messages(topic).empty()) << "one wrote " << topic;
  }
  // Two has no message of one's to wait for; its own command above came first.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(two.messages("app2dev/AB01TWO").size(), 1u) << "one sent two a command";
}

}  // namespace
