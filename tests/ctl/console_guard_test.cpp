// The web console's guards, over plain HTTP: other addresses only with a
// token, a token asked once and then a session cookie, and on loopback no way
// for another web site in the same browser to drive through it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "tests/ctl/console_process.h"
#include "tests/support/sandbox.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testsupport::Broker;
using testsupport::Program;

using Console = testsupport::ConsoleProcess;

const char *kJson = "application/json";

TEST(TeleopctlConsole, OnLoopbackOnlyItsOwnNamesAndJsonCommandsPass) {
  Broker broker;
  Console console(broker, "127.0.0.1:0");
  ASSERT_NE(console.port, 0) << console.program.err();
  httplib::Client client("127.0.0.1", console.port);
  const auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_THAT(page->get_header_value("Content-Security-Policy"), HasSubstr("default-src 'none'"));

  // A name that resolves here, as a rebinding attack makes one.
  const auto rebound = client.Get("/", {{"Host", "attacker.example:" + std::to_string(console.port)}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 421);
  // What a form or a simple request of another site can send.
  const auto form = client.Post("/api/reload", R"({"device":"AB01X"})", "text/plain");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 415);
  const auto unknown = client.Post("/api/reload", R"({"device":"AB01X"})", kJson);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_THAT(unknown->body, HasSubstr("unknown device AB01X"));
  const auto stranger = client.Post("/api/hold", R"({"session":"0","device":"AB01X","commands":[]})", kJson);
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->status, 409) << "a hold needs the page's own open event stream";
}

TEST(TeleopctlConsole, OtherAddressesNeedATokenWhichThePageAsksForOnce) {
  Broker broker;
  // Refused before it listens.
  Console open(broker, "0.0.0.0:0");
  EXPECT_EQ(open.program.wait_exit(10s), 64);
  EXPECT_THAT(open.program.err(), HasSubstr("needs a token"));
  for (const std::string weak : {"short", "aaaaaaaaaaaa", "            ", "abcabcabcabcabc"}) {
    Console weak_token(broker, "0.0.0.0:0", {"TELEOPCTL_CONSOLE_TOKEN=" + weak});
    EXPECT_EQ(weak_token.program.wait_exit(10s), 64) << "'" << weak << "'";
    EXPECT_THAT(weak_token.program.err(), HasSubstr("at least 12 characters, 8 of them different"));
  }

  // A token guards loopback too, where a test may listen.
  const std::string token = "correct horse battery";
  Console console(broker, "127.0.0.1:0", {"TELEOPCTL_CONSOLE_TOKEN=" + token});
  ASSERT_NE(console.port, 0) << console.program.err();
  httplib::Client client("127.0.0.1", console.port);
  const auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_THAT(page->body, HasSubstr("asks for its token")) << "the sign-in page, not the console";
  const auto events = client.Get("/events");
  ASSERT_TRUE(events);
  EXPECT_EQ(events->status, 401);
  const auto wrong = client.Post("/login", "token=wrong+horse", "application/x-www-form-urlencoded");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  EXPECT_FALSE(wrong->has_header("Set-Cookie"));

  const auto right =
      client.Post("/login", "token=correct+horse+battery", "application/x-www-form-urlencoded");
  ASSERT_TRUE(right);
  EXPECT_EQ(right->status, 303);
  const std::string cookie = right->get_header_value("Set-Cookie");
  EXPECT_THAT(cookie, testing::StartsWith("teleopctl_session_" + std::to_string(console.port) + "="))
      << "each console on a host a cookie of its own";
  EXPECT_THAT(cookie, HasSubstr("HttpOnly"));
  EXPECT_THAT(cookie, HasSubstr("SameSite=Strict"));
  EXPECT_THAT(cookie, testing::Not(HasSubstr(token)));
  const std::string session = cookie.substr(0, cookie.find(';'));
  const auto signed_in = client.Get("/", {{"Cookie", session}});
  ASSERT_TRUE(signed_in);
  EXPECT_THAT(signed_in->body, HasSubstr("<title>teleopctl console</title>"));
  const auto command = client.Post("/api/reload", {{"Cookie", session}}, R"({"device":"AB01X"})", kJson);
  ASSERT_TRUE(command);
  EXPECT_EQ(command->status, 404) << "past the guard, to the device check";
  EXPECT_THAT(console.program.err() + console.program.out(), testing::Not(HasSubstr(token)));
}

}  // namespace
