// The broker connection end to end: restarts, refusals, brokers that are not
// there or talk nonsense, and TLS; the daemon must reconnect by itself, never
// retry faster than the reconnect delay, and leak nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>

#include "tests/link/link_e2e.h"
#include "tests/support/certificates.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace linktest;
using testsupport::pin_command;
using Arrivals = std::vector<std::chrono::steady_clock::time_point>;

// Four failed attempts in a row: 2, 4 and 8 s apart (each up to a quarter
// more), about 15 s after the first one, which follows the shortened start-up.
constexpr std::size_t kAttempts = 4;
constexpr auto kAttemptsWithin = 30s;

// Attempts that failed one after another: at least the minimum delay apart
// with some slack for scheduling, growing, and never further apart than the
// longest delay plus slack (the daemon keeps trying).
void expect_reconnect_pace(const Arrivals &arrivals, const std::string &what,
                           std::size_t attempts = kAttempts) {
  SCOPED_TRACE(what);
  std::vector<double> gaps = gaps_in_seconds(arrivals);
  ASSERT_EQ(gaps.size(), attempts - 1) << "too few attempts seen";
  for (std::size_t i = 0; i < gaps.size(); ++i) {
    EXPECT_GE(gaps[i], 1.5) << "retried faster than the reconnect delay";
    EXPECT_LE(gaps[i], 14.0) << "stopped retrying at the reconnect pace";
    if (i > 0) {
      EXPECT_GT(gaps[i], gaps[i - 1]) << "the delay grows";
    }
  }
}

std::future<Arrivals> watch_stderr(testsupport::ChildProcess &process, const std::string &text) {
  return std::async(std::launch::async,
                    [&process, text] { return stderr_arrivals(process, text, kAttempts, kAttemptsWithin); });
}

void expect_silent_about(const Device &device, const std::string &secret) {
  EXPECT_EQ(device.daemon.out().find(secret), std::string::npos) << device.device_id;
  EXPECT_EQ(device.daemon.err().find(secret), std::string::npos) << device.device_id;
}

// A pin command whose print proves that the daemon is subscribed; published
// again until it arrives, since the subscription follows the connection.
bool command_arrives(Device &device, testsupport::MqttPeer &app, int pin) {
  const std::string printed = "pin:" + std::to_string(pin) + ",1\n";
  for (int attempt = 0; attempt < 20; ++attempt) {
    app.publish(device.command_topic(), pin_command(pin, 1));
    if (device.daemon.wait_stdout(printed, 500ms)) return true;
  }
  return false;
}

// A device of each type on a broker of its own, so that the brokers restart
// together and the daemons' reconnect delays run side by side.
struct OnOwnBroker {
  explicit OnOwnBroker(const std::string &id) : car(broker.port(), id), app(broker.port()) {}
  testsupport::Broker broker;
  Device car;
  testsupport::MqttPeer app;
  int first_fds = -1;
  int first_threads = -1;
};

bool wait_connections(Device &device, std::size_t count, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (device.daemon.count_stdout("Connected to broker") < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Five restarts for each of the four device types: twenty reconnections in all.
TEST(LinkConnection, ReconnectsAfterEachOfTwentyBrokerRestartsWithoutLeaking) {
  std::vector<std::unique_ptr<OnOwnBroker>> devices;
  for (const char *id : {"CA01RESTART", "SW02RESTART", "BT03RESTART", "PT04RESTART"})
    devices.push_back(std::make_unique<OnOwnBroker>(id));
  for (auto &device : devices)
    ASSERT_TRUE(testsupport::wait_ready(device->car.daemon))
        << device->car.daemon.out() << device->car.daemon.err();

  constexpr int kRestarts = 5;
  for (int restart = 1; restart <= kRestarts; ++restart) {
    SCOPED_TRACE(restart);
    for (auto &device : devices) device->broker.start();
    for (auto &device : devices) {
      Device &car = device->car;
      SCOPED_TRACE(car.device_id);
      ASSERT_TRUE(wait_connections(car, static_cast<std::size_t>(restart) + 1, 30s)) << car.daemon.err();
      ASSERT_TRUE(device->app.wait_connected(10s));
      ASSERT_TRUE(command_arrives(car, device->app, 100 + restart)) << "not subscribed again";
      if (restart == 1) {
        device->first_fds = car.daemon.open_fds();
        device->first_threads = car.daemon.threads();
      }
    }
  }
  for (auto &device : devices) {
    Device &car = device->car;
    SCOPED_TRACE(car.device_id);
    EXPECT_EQ(car.daemon.count_stdout("Connected to broker"), static_cast<std::size_t>(kRestarts) + 1);
    EXPECT_LE(car.daemon.open_fds(), device->first_fds);
    EXPECT_EQ(car.daemon.threads(), device->first_threads);
    EXPECT_TRUE(car.daemon.running());
    EXPECT_EQ(count_of(car.daemon.err(), "Connection to broker ended: "), static_cast<std::size_t>(kRestarts))
        << "one line for each loss";
  }
}

// Down for long enough for a few reconnect attempts: the loss of the
// established connection is said once, with the library's reason, and each
// failed attempt after it once, at the reconnect pace.
TEST(LinkConnection, ALostConnectionIsSaidOnceAndEachFailedReconnectAfterIt) {
  testsupport::Broker broker;
  Device car(broker.port(), "CA01LOSS");
  ASSERT_TRUE(testsupport::wait_ready(car.daemon)) << car.daemon.err();

  broker.stop();
  // The loss, then two failed attempts 2 and 4 s after it: the broker comes
  // back before the third, which waits 8 s.
  Arrivals attempts = stderr_arrivals(car.daemon, "Connection to broker ended: ", 1, 10s);
  Arrivals failures =
      stderr_arrivals(car.daemon, "Failed to connect to broker: Connection refused\n", 2, kAttemptsWithin);
  broker.start();
  EXPECT_TRUE(wait_connections(car, 2, 20s)) << car.daemon.err();

  attempts.insert(attempts.end(), failures.begin(), failures.end());
  expect_reconnect_pace(attempts, "broker gone", 3);
  EXPECT_EQ(count_of(car.daemon.err(), "Connection to broker ended: "), 1u) << car.daemon.err();
  EXPECT_EQ(count_of(car.daemon.err(), "Connection to broker ended: The connection was lost.\n"), 1u)
      << car.daemon.err();
}

// The broker's own access control plugin (part of its Debian package), set up
// from a file: anonymous clients may do anything but what the given ACL
// entries deny. The broker's plain ACL file never refuses a subscription; this
// plugin answers one with "not authorized" as a fleet's broker would.
std::string broker_denying(const testsupport::Sandbox &sandbox, const std::string &denied_acls) {
  std::string plugin;
  for (const char *arch : {"x86_64-linux-gnu", "aarch64-linux-gnu"}) {
    const std::string path = std::string("/usr/lib/") + arch + "/mosquitto_dynamic_security.so";
    if (::access(path.c_str(), R_OK) == 0) plugin = path;
  }
  if (plugin.empty()) return {};
  sandbox.write_file("dynsec.json",
                     R"({"defaultACLAccess":{"publishClientSend":true,"publishClientReceive":true,)"
                     R"("subscribe":true,"unsubscribe":true},"clients":[],)"
                     R"("groups":[{"groupname":"anonymous","roles":[{"rolename":"denied"}],"clients":[]}],)"
                     R"("roles":[{"rolename":"denied","acls":[)" +
                         denied_acls + R"(]}],"anonymousGroup":"anonymous"})");
  return "allow_anonymous true\nplugin " + plugin + "\nplugin_opt_config_file " + sandbox.dir() +
         "/dynsec.json\n";
}

// A broker that does not let a device read its command topic refuses the
// subscription: said in one line naming the topic and the reason, and asked
// for again at the reconnect pace, the connection itself staying up.
TEST(LinkConnection, ARefusedSubscriptionIsSaidAndAskedForAgainAtThePace) {
  testsupport::Sandbox acl;
  const std::string config = broker_denying(
      acl, R"({"acltype":"subscribePattern","topic":"app2dev/CA01REFUSED","priority":0,"allow":false})");
  if (config.empty()) GTEST_SKIP() << "the broker's access control plugin is not installed";
  testsupport::Broker broker(config);
  Device refused(broker.port(), "CA01REFUSED");
  Device allowed(broker.port(), "CA01ALLOWED");
  std::future<Arrivals> refusals =
      watch_stderr(refused.daemon,
                   "Subscription to app2dev/CA01REFUSED refused by the broker: Not authorized (code 135)\n");
  testsupport::MqttPeer app(broker.port());
  ASSERT_TRUE(testsupport::wait_ready(allowed.daemon)) << allowed.daemon.err();
  EXPECT_TRUE(command_arrives(allowed, app, 3));

  expect_reconnect_pace(refusals.get(), "refused subscription: " + refused.daemon.err());
  EXPECT_EQ(refused.daemon.count_stdout("Connected to broker"), 1u) << "the connection itself stays";
  EXPECT_EQ(allowed.daemon.err().find("refused"), std::string::npos) << allowed.daemon.err();
}

// A command left retained on the broker, before the daemon first connects and
// after, must never be acted on when it is delivered again: at the first
// subscription, and after a broker restart that kept it.
TEST(LinkConnection, RetainedCommandsAreNeverActedOnAtAnyConnection) {
  testsupport::Sandbox store;
  testsupport::Broker broker("persistence true\npersistence_location " + store.dir() + "/\n");
  const std::string id = "CA01RETAIN";
  testsupport::MqttPeer app(broker.port());
  app.publish(testsupport::command_topic(id), testsupport::reboot_command(), true);
  Device car(broker.port(), id);
  ASSERT_TRUE(testsupport::wait_ready(car.daemon)) << car.daemon.err();

  // Published live with the retain flag: handled as now, and left on the broker.
  app.publish(car.command_topic(), pin_command(3, 1), true);
  ASSERT_TRUE(car.daemon.wait_stdout("pin:3,1\n", 5s)) << car.daemon.out();

  broker.stop();
  broker.start();
  ASSERT_TRUE(app.wait_connected(10s));
  ASSERT_TRUE(command_arrives(car, app, 4)) << "not subscribed again";
  testsupport::MqttPeer witness(broker.port());
  witness.subscribe(car.command_topic());
  EXPECT_EQ(witness.wait_message(car.command_topic(), 5s), pin_command(3, 1)) << "still retained";

  EXPECT_EQ(car.daemon.count_stdout("pin:3,1\n"), 1u);
  EXPECT_EQ(car.daemon.count_stdout("message_type: 1\n"), 0u);
  EXPECT_TRUE(car.sandbox.calls_of("sudo").empty());
}

TEST(LinkConnection, RefusedCredentialsAreRetriedAtThePaceAndNoPasswordIsShown) {
  const std::string password = "right-pass-4512";
  const std::string wrong_password = "wrong-pass-8830";
  testsupport::Sandbox passwords;
  testsupport::Broker broker(testsupport::password_file_config(passwords.dir(), "teleop", password));
  Device refused(broker.port(), "CA01BADPW", "[broker]\nuser = teleop\npassword = " + wrong_password + "\n");
  Device accepted(broker.port(), "CA01GOODPW", "[broker]\nuser = teleop\npassword = " + password + "\n");
  std::future<Arrivals> refusals = watch_stderr(refused.daemon, "Connection failed with code 135\n");

  testsupport::MqttPeer app(broker.port(), "teleop", password);
  ASSERT_TRUE(testsupport::wait_ready(accepted.daemon)) << accepted.daemon.err();
  EXPECT_TRUE(command_arrives(accepted, app, 3));

  expect_reconnect_pace(refusals.get(), "refused credentials");
  EXPECT_EQ(refused.daemon.count_stdout("Connected to broker"), 0u);
  EXPECT_EQ(refused.daemon.err().find("Connection to broker ended"), std::string::npos)
      << "one line for each refusal";
  expect_silent_about(refused, wrong_password);
  expect_silent_about(accepted, password);
}

TEST(LinkConnection, TriesTheBrokersOfTheListInTurnAndNamesEachFailure) {
  testsupport::Broker first;
  testsupport::Broker second;
  const testsupport::ClosedPort absent;
  const int absent_port = absent.port();
  auto on = [](int port) { return "127.0.0.1:" + std::to_string(port); };
  Device car(
      first.port(), "CA01FAILOVER",
      "[broker]\nhost = " + on(absent_port) + ", " + on(first.port()) + "," + on(second.port()) + "\n");
  testsupport::MqttPeer app_on_second(second.port());
  ASSERT_TRUE(testsupport::wait_ready(car.daemon)) << car.daemon.err();
  EXPECT_NE(
      car.daemon.err().find("Failed to connect to broker " + on(absent_port) + ": Connection refused\n"),
      std::string::npos)
      << car.daemon.err();

  first.stop();
  EXPECT_TRUE(car.daemon.wait_stderr("Connection to broker " + on(first.port()) + " ended: ", 10s))
      << car.daemon.err();
  ASSERT_TRUE(wait_connections(car, 2, 20s)) << car.daemon.err();
  EXPECT_EQ(car.daemon.count_stdout("Connected to broker"), 2u) << car.daemon.err();
  EXPECT_TRUE(command_arrives(car, app_on_second, 7)) << "subscribed again on the next broker";
}

// A broker that takes the TCP connection and then says nothing (a stalled
// process, a half-dead node) must not hold the device for a keep-alive's
// worth of time or more: after the connect timeout it moves on to the next.
TEST(LinkConnection, ABrokerThatNeverAnswersConnectIsLeftWithinTheConnectTimeout) {
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr *>(&address), &length), 0);
  const std::string silent_broker = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  testsupport::Broker working;
  Device car(working.port(), "CA01SILENT",
             "[broker]\nhost = " + silent_broker + ",127.0.0.1:" + std::to_string(working.port()) + "\n");
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(
      car.daemon.wait_stderr("Failed to connect to broker " + silent_broker +
                                 ": broker did not answer CONNECT within 5.0 s (its TCP connection took 0.0",
                             15s))
      << car.daemon.err();
  ASSERT_TRUE(wait_connections(car, 1, 15s)) << car.daemon.err();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("connected to the second broker %.1f s after start (connect timeout 5 s)\n", seconds);
  ::close(silent);
}

// A broker that keeps the link up but passes nothing on: here its ACL drops
// the device's echo without a word, as a node cut off from its cluster would
// drop what it cannot route.
TEST(LinkConnection, ABrokerThatPassesNothingOnIsLeftWithinSeconds) {
  const std::string dir = testsupport::make_temp_dir("teleopd-deaf-acl");
  {
    std::ofstream acl(dir + "/acl");
    acl << "topic readwrite app2dev/#\ntopic readwrite dev2app/+/availability\ntopic write dev2app/+/state\n"
           "topic write dev2app/+\ntopic write +\ntopic read dev2app/+/echo\n";
  }
  testsupport::Broker deaf("acl_file " + dir + "/acl\n");
  testsupport::Broker working;
  auto on = [](int port) { return "127.0.0.1:" + std::to_string(port); };
  Device car(deaf.port(), "CA01DEAF",
             "[broker]\nhost = " + on(deaf.port()) + "," + on(working.port()) + "\n");
  ASSERT_TRUE(testsupport::wait_ready(car.daemon)) << car.daemon.err();
  const auto connected = std::chrono::steady_clock::now();
  EXPECT_TRUE(
      car.daemon.wait_stderr("Connection to broker " + on(deaf.port()) +
                                 " ended: its own messages did not come back through the broker within 5 s\n",
                             15s))
      << car.daemon.err();
  ASSERT_TRUE(wait_connections(car, 2, 15s)) << car.daemon.err();
  std::printf("on the working broker %.1f s after connecting to the deaf one\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - connected).count());
  testsupport::MqttPeer app(working.port());
  EXPECT_TRUE(command_arrives(car, app, 7));
  testsupport::remove_temp_dir(dir);
}

TEST(LinkConnection, SpeaksTheProtocolVersionOfItsSettings) {
  testsupport::Broker broker;
  Device version_5(broker.port(), "CA01MQTT5");
  Device version_311(broker.port(), "CA01MQTT311", "[broker]\nprotocol = 3.1.1\n");
  ASSERT_TRUE(testsupport::wait_ready(version_5.daemon)) << version_5.daemon.err();
  ASSERT_TRUE(testsupport::wait_ready(version_311.daemon)) << version_311.daemon.err();
  // The broker logs each client's id and protocol: p5 for MQTT 5, whose
  // session outlives the link for the will's delay (c0), p2 for 3.1.1; the
  // app's peer, itself 3.1.1, connects only after this look. Each daemon
  // connects once: a connection dropped before its CONNECT is the test
  // broker's own readiness probe, and there is no other.
  const std::string log = broker.log();
  EXPECT_NE(log.find("as teleopd-CA01MQTT5 (p5, c0, k5)"), std::string::npos) << log;
  EXPECT_NE(log.find("as teleopd-CA01MQTT311 (p2, c1, k5)"), std::string::npos) << log;
  const std::string dropped = "Client <unknown> closed its connection";
  EXPECT_EQ(log.find(dropped, log.find(dropped) + 1), std::string::npos) << log;

  testsupport::MqttPeer app(broker.port());
  EXPECT_TRUE(command_arrives(version_5, app, 5));
  EXPECT_TRUE(command_arrives(version_311, app, 6));
}

// Accepts every connection, answers with a malformed packet and hangs up.
class NonsenseServer {
 public:
  NonsenseServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~NonsenseServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // The moments of the first count connections, or of those made within limit.
  Arrivals wait_accepted(std::size_t count, std::chrono::seconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock<std::mutex> lock(mutex_);
    accepted_more_.wait_until(lock, deadline, [&] { return accepted_.size() >= count; });
    return Arrivals(accepted_.begin(),
                    accepted_.begin() + static_cast<long>(std::min(count, accepted_.size())));
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd waiting{fd_, POLLIN, 0};
      if (::poll(&waiting, 1, 100) <= 0) continue;
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        accepted_.push_back(std::chrono::steady_clock::now());
      }
      accepted_more_.notify_all();
      const char reply[] = {0x20, 0x01, 0x00};  // a connection acknowledgement one byte short
      [[maybe_unused]] ssize_t sent = ::send(client, reply, sizeof reply, MSG_NOSIGNAL);
      ::close(client);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable accepted_more_;
  Arrivals accepted_;
};

TEST(LinkConnection, AbsentUnresolvableOrNonsenseBrokersAreRetriedAtThePace) {
  testsupport::Broker later;
  later.stop();
  NonsenseServer nonsense;
  const testsupport::ClosedPort nobody;
  Device absent(nobody.port(), "CA01ABSENT");
  Device unresolvable(later.port(), "CA01NONAME", "[broker]\nhost = no-such-host.invalid\n");
  Device garbled(nonsense.port(), "CA01NONSENSE");
  Device late(later.port(), "CA01LATE");
  const std::string refused = "Failed to connect to broker: Connection refused\n";
  std::future<Arrivals> refusals = watch_stderr(absent.daemon, refused);
  std::future<Arrivals> lookups =
      watch_stderr(unresolvable.daemon, "Failed to connect to broker: Lookup error. (no-such-host.invalid: ");

  // The broker comes after two refused attempts: the third one connects.
  ASSERT_EQ(stderr_arrivals(late.daemon, refused, 2, 10s).size(), 2u) << late.daemon.err();
  later.start();
  EXPECT_TRUE(late.daemon.wait_stdout("Connected to broker", 15s)) << "kept retrying until the broker came";

  // What each said goes with its figures, to tell a slow machine from a missed attempt.
  const Arrivals refused_at = refusals.get();
  expect_reconnect_pace(refused_at, "nothing listening: " + absent.daemon.err());
  const Arrivals looked_up_at = lookups.get();
  expect_reconnect_pace(looked_up_at, "unresolvable name: " + unresolvable.daemon.err());
  // The first two connect requests at start-up follow each other at once.
  Arrivals accepted = nonsense.wait_accepted(kAttempts + 1, kAttemptsWithin);
  ASSERT_EQ(accepted.size(), kAttempts + 1) << garbled.daemon.err();
  accepted.erase(accepted.begin());
  expect_reconnect_pace(accepted, "nonsense from the broker");
  for (Device *device : {&absent, &unresolvable, &garbled, &late}) EXPECT_TRUE(device->daemon.running());
}

using testsupport::Certificates;

TEST(LinkConnection, TlsConnectsWithTheRightCaAndChecksTheBrokerName) {
  testsupport::Sandbox sandbox;
  Certificates certificates(sandbox);
  const int plain_port = testsupport::free_port();
  // The broker's own listener speaks TLS; the app's peer uses a plain one.
  testsupport::Broker broker(certificates.broker_config() + "listener " + std::to_string(plain_port) +
                             " 127.0.0.1\n");
  Device trusted(broker.port(), "CA01TLS", "[broker]\ntls_ca = " + certificates.ca() + "\n");
  Device other_ca(broker.port(), "CA01TLSCA", "[broker]\ntls_ca = " + certificates.other_ca() + "\n");
  Device wrong_name(broker.port(), "CA01TLSNAME",
                    "[broker]\nhost = localhost\ntls_ca = " + certificates.ca() + "\n");
  std::future<Arrivals> unknown_ca = watch_stderr(other_ca.daemon, "A TLS error occurred.");
  std::future<Arrivals> mismatch = watch_stderr(wrong_name.daemon, "A TLS error occurred.");

  testsupport::MqttPeer app(plain_port);
  ASSERT_TRUE(testsupport::wait_ready(trusted.daemon)) << trusted.daemon.err();
  EXPECT_TRUE(command_arrives(trusted, app, 3));

  expect_reconnect_pace(unknown_ca.get(), "server certificate from another CA");
  expect_reconnect_pace(mismatch.get(), "server certificate for another name");
  for (Device *refused : {&other_ca, &wrong_name}) {
    SCOPED_TRACE(refused->device_id);
    EXPECT_EQ(refused->daemon.count_stdout("Connected to broker"), 0u);
    std::size_t end = 0;
    for (const std::string &line : command_lines(refused->daemon.err(), 0, "\x01", &end)) {
      if (line.find("TLS") == std::string::npos) continue;
      EXPECT_NE(line.find("certificate verify failed"), std::string::npos) << line;
    }
  }
}

// A broker that does not let a device write its report topics refuses each
// report: said once, not every 3 s, while the reports of a device it lets
// write still arrive.
TEST(LinkConnection, ARefusedStatusReportIsSaidAtMostOnceAMinute) {
  testsupport::Sandbox acl;
  const std::string config = broker_denying(
      acl, R"({"acltype":"publishClientSend","topic":"dev2app/CA01MUTED","priority":0,"allow":false},)"
           R"({"acltype":"publishClientSend","topic":"CA01MUTED","priority":0,"allow":false})");
  if (config.empty()) GTEST_SKIP() << "the broker's access control plugin is not installed";
  testsupport::Broker broker(config);
  testsupport::MqttPeer app(broker.port());
  app.subscribe("dev2app/+");
  Device muted(broker.port(), "CA01MUTED");
  Device heard(broker.port(), "CA01HEARD");
  const std::string refused =
      "Status report to dev2app/CA01MUTED refused by the broker: Not authorized (code 135)\n";
  ASSERT_TRUE(muted.daemon.wait_stderr(refused, 60s)) << muted.daemon.err();

  // Three more reports, each refused on both topics.
  const std::size_t reports = muted.daemon.count_stdout("{\"body\"");
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (muted.daemon.count_stdout("{\"body\"") < reports + 3 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GE(muted.daemon.count_stdout("{\"body\""), reports + 3);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(count_of(muted.daemon.err(), "Status report to "), 1u) << muted.daemon.err();
  EXPECT_TRUE(app.wait_message("dev2app/CA01HEARD", 10s)) << "reports of a device the broker lets write";
  EXPECT_TRUE(app.messages("dev2app/CA01MUTED").empty());
  EXPECT_EQ(heard.daemon.err().find("Status report to"), std::string::npos) << heard.daemon.err();
}

}  // namespace
