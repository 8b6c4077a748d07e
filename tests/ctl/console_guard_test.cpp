// The web console's guards, over plain HTTP: other addresses only with a
// token, a token asked once and then a session cookie, and on loopback no way
// for another web site in the same browser to drive through it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/ctl/console_process.h"
#include "tests/support/mqtt_peer.h"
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
  EXPECT_THAT(wrong->body, HasSubstr(R"(<p class="error" role="alert">That token is not)"))
      << "a wrong token is told, not only refused";
  EXPECT_THAT(page->body, testing::Not(HasSubstr(R"(role="alert">)")))
      << "the first sign-in page tells nothing";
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

// A page whose hold outlived a broker outage: its confirmations, still
// coming, must not drive again once the console is back on the broker.
// Which address a sign-in is counted and named under: the proxy's word is
// taken only from the proxy named, and only its own last entry, since the
// client may write the header's start itself.
TEST(TeleopctlConsole, TheClientBehindAProxyCountsOnlyWhenTheProxyIsNamed) {
  Broker broker;
  const std::string token = "correct horse battery";
  const struct {
    std::vector<std::string> options;
    std::string forwarded;
    std::string named;
  } cases[] = {
      {{}, "10.0.0.7", "127.0.0.1"},
      {{"--trusted-proxy", "127.0.0.2"}, "10.0.0.7", "127.0.0.1"},
      {{"--trusted-proxy", "127.0.0.1"}, "192.0.2.66, 10.0.0.7", "10.0.0.7"},
      {{"--trusted-proxy", "127.0.0.1"}, "not an address", "127.0.0.1"},
      {{"--trusted-proxy", "::ffff:127.0.0.1"}, "2001:db8::5", "2001:db8::5"},
  };
  for (const auto &each : cases) {
    Console console(broker, "127.0.0.1:0", {"TELEOPCTL_CONSOLE_TOKEN=" + token}, each.options);
    ASSERT_NE(console.port, 0) << console.program.err();
    httplib::Client client("127.0.0.1", console.port);
    const auto wrong = client.Post("/login", {{"X-Forwarded-For", each.forwarded}}, "token=wrong+horse",
                                   "application/x-www-form-urlencoded");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401);
    EXPECT_TRUE(console.program.wait_stderr("a sign-in from " + each.named + " with a wrong token", 5s))
        << each.forwarded << ": " << console.program.err();
  }
  Console misnamed(broker, "127.0.0.1:0", {}, {"--trusted-proxy", "proxy.example"});
  EXPECT_EQ(misnamed.program.wait_exit(10s), 64);
  EXPECT_THAT(misnamed.program.err(), HasSubstr("--trusted-proxy takes the proxy's IP address"));
}

TEST(TeleopctlConsole, AHoldLapsesWithTheBrokerLinkAndDoesNotResumeByItself) {
  Broker broker;
  const std::string device = "AB01HLD";
  testsupport::MqttPeer app(broker.port());
  app.subscribe("app2dev/#");
  app.publish("dev2app/" + device + "/availability", "online", true);
  Console console(broker, "127.0.0.1:0");
  ASSERT_NE(console.port, 0) << console.program.err();

  // The page's event stream, for its session.
  const int stream = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(console.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(stream, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  const std::string open =
      "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(console.port) + "\r\n\r\n";
  send(stream, open.data(), open.size(), MSG_NOSIGNAL);
  std::string hello;
  std::smatch session;
  while (!std::regex_search(hello, session, std::regex(R"re("session":"([0-9a-f]+)")re"))) {
    char buffer[4096];
    const ssize_t got = recv(stream, buffer, sizeof buffer, 0);
    ASSERT_GT(got, 0);
    hello.append(buffer, static_cast<std::size_t>(got));
  }
  const std::string hold = R"({"session":")" + session[1].str() + R"(","device":")" + device +
                           R"(","grip":1,"commands":[{"direction":"forward","value":100}]})";
  std::atomic<int> refused = 0;
  std::jthread page([&](const std::stop_token &holding) {
    httplib::Client client("127.0.0.1", console.port);
    while (!holding.stop_requested()) {
      const auto answer = client.Post("/api/hold", hold, kJson);
      if (answer && answer->status == 409 && answer->body.find("the drive stopped") != std::string::npos)
        ++refused;
      std::this_thread::sleep_for(250ms);
    }
  });
  const bool drove = app.wait_message("app2dev/" + device, 5s).has_value();
  broker.stop();
  std::this_thread::sleep_for(3s);
  broker.start();
  ASSERT_TRUE(app.wait_connected(10s));
  app.publish("dev2app/" + device + "/availability", "online", true);
  const bool back = console.program.wait_stderr("again", 20s);
  const std::size_t before = app.messages("app2dev/" + device).size();
  std::this_thread::sleep_for(2s);
  page.request_stop();
  page.join();
  close(stream);
  ASSERT_TRUE(drove) << "the hold drives";
  ASSERT_TRUE(back) << console.program.err();
  EXPECT_EQ(app.messages("app2dev/" + device).size(), before) << "the lapsed hold drove again";
  EXPECT_GT(refused.load(), 0) << "the page is told to let go and drive again";
}

}  // namespace
