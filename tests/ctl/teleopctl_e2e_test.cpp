// teleopctl end to end: a broker of the test's own, a car on the simulated
// board, and teleopctl as the operator runs it; judged from the car's trace,
// the stand-ins the car called, and what teleopctl printed and returned.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/broker.h"
#include "tests/support/certificates.h"
#include "tests/support/commands.h"
#include "tests/support/daemon.h"
#include "tests/support/mqtt_peer.h"
#include "tests/support/sandbox.h"
#include "tests/support/trace.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testsupport::Broker;
using testsupport::Daemon;
using testsupport::monotonic_ns;
using testsupport::Program;
using testsupport::Sandbox;

constexpr const char *kCar = "AB01CTL";
constexpr std::int64_t kMs = 1'000'000;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome teleopctl(const std::vector<std::string> &arguments, const std::vector<std::string> &env = {}) {
  std::vector<std::string> argv = {TELEOPCTL_BINARY};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  Program program(argv, testsupport::environment_with(env));
  const std::optional<int> status = program.wait_exit(30s);
  return {status.value_or(-1), program.out(), program.err()};
}

// One car for the whole suite: its start-up is the slow part.
class Teleopctl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    broker_ = std::make_unique<Broker>();
    sandbox_ = std::make_unique<Sandbox>();
    sandbox_->write_identity(std::string(kCar) + "\n");
    sandbox_->write_settings(broker_->port());
    car_ = std::make_unique<Daemon>(*sandbox_);
    ASSERT_TRUE(testsupport::wait_ready(*car_)) << car_->err();
    app_ = std::make_unique<testsupport::MqttPeer>(broker_->port());
    app_->subscribe("dev2app/#");
    // Until its failsafe first fires the car is not yet in its idle state, which the cases start from.
    const std::string state = std::string("dev2app/") + kCar + "/state";
    bool engaged = false;
    for (int i = 0; i < 100 && !engaged; ++i) {
      const std::vector<std::string> states = app_->messages(state);
      engaged = !states.empty() && states.back().find(R"("failsafe":true)") != std::string::npos;
      if (!engaged) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(engaged) << "the car's state never showed its failsafe engaged";
  }
  static void TearDownTestSuite() {
    app_.reset();
    car_.reset();
    sandbox_.reset();
    broker_.reset();
  }

  static std::string broker_option() { return "--broker=127.0.0.1:" + std::to_string(broker_->port()); }
  static Outcome run(std::vector<std::string> arguments, const std::vector<std::string> &env = {}) {
    arguments.insert(arguments.begin(), broker_option());
    return teleopctl(arguments, env);
  }
  // A device that was here once: the broker holds its last word, offline.
  static void retain_offline(const std::string &device) {
    retain("dev2app/" + device + "/availability", "offline");
  }
  static void retain(const std::string &topic, const std::string &payload) {
    Program publish({"/usr/bin/mosquitto_pub", "-p", std::to_string(broker_->port()), "-r", "-q", "1", "-t",
                     topic, "-m", payload},
                    testsupport::environment_with({}));
    ASSERT_EQ(publish.wait_exit(10s), 0) << publish.err();
  }
  // True once the car called the stand-in more than `before` times (within 5 s).
  static bool called(std::size_t before, const std::string &name) {
    for (int i = 0; i < 50; ++i) {
      if (sandbox_->calls_of(name).size() > before) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  static std::vector<testsupport::TraceLine> trace_since(std::int64_t from) {
    return testsupport::calls_since(testsupport::read_trace(sandbox_->trace_path()), from);
  }

  static std::unique_ptr<Broker> broker_;
  static std::unique_ptr<Sandbox> sandbox_;
  static std::unique_ptr<Daemon> car_;
  static std::unique_ptr<testsupport::MqttPeer> app_;
};

std::unique_ptr<Broker> Teleopctl::broker_;
std::unique_ptr<Sandbox> Teleopctl::sandbox_;
std::unique_ptr<Daemon> Teleopctl::car_;
std::unique_ptr<testsupport::MqttPeer> Teleopctl::app_;

std::vector<std::int64_t> times_of(const std::vector<testsupport::TraceLine> &trace, const std::string &call,
                                   int pin, int value) {
  std::vector<std::int64_t> times;
  for (const auto &line : trace)
    if (line.call == call && line.pin == pin && line.value == value) times.push_back(line.t_ns);
  return times;
}

TEST_F(Teleopctl, DriveForRepeatsAtTheAppsPaceThenTellsWhenTheFailsafeTookOver) {
  const std::int64_t start = monotonic_ns();
  // Past the second that the device allows a command to be late: each repeat is a command of its own.
  const Outcome drive = run({kCar, "drive", "forward", "150", "--for", "2"});
  ASSERT_EQ(drive.status, 0) << drive.err;
  EXPECT_THAT(drive.out,
              testing::MatchesRegex(
                  "AB01CTL: sent forward 150 7 times in 1\\.8. s; the failsafe took over 0\\.[3-9].* s after "
                  "the last one\n"));
  const auto trace = trace_since(start);
  const std::vector<std::int64_t> forward = times_of(trace, "pwmWrite", 21, 60);
  ASSERT_EQ(forward.size(), 7U) << "one throttle write per command";
  for (std::size_t i = 1; i < forward.size(); ++i) {
    EXPECT_GT(forward[i] - forward[i - 1], 200 * kMs) << "at the app's 300 ms pace";
    EXPECT_LT(forward[i] - forward[i - 1], 400 * kMs) << "at the app's 300 ms pace";
  }
  const std::vector<std::int64_t> neutral = times_of(trace, "pwmWrite", 21, 75);
  ASSERT_FALSE(neutral.empty());
  EXPECT_GT(neutral.back(), forward.back()) << "the failsafe put the throttle back";
}

TEST_F(Teleopctl, EachCommandReachesTheCar) {
  std::int64_t start = monotonic_ns();
  const Outcome pin = run({kCar, "pin", "6", "on"});
  EXPECT_EQ(pin.status, 0) << pin.err;
  EXPECT_EQ(pin.out, "AB01CTL: pin 6 on\n") << "confirmed from the car's state";
  EXPECT_FALSE(times_of(trace_since(start), "digitalWrite", 6, 1).empty());

  start = monotonic_ns();
  const Outcome steer = run({kCar, "drive", "right", "100"});
  EXPECT_EQ(steer.status, 0) << steer.err;
  EXPECT_FALSE(times_of(trace_since(start), "pwmWrite", 2, 35).empty()) << "full right";

  const std::size_t listed = sandbox_->calls_of("xdotool").size();
  const Outcome reload = run({kCar, "reload"});
  EXPECT_EQ(reload.status, 0) << reload.err;
  EXPECT_EQ(reload.out, "AB01CTL: reload sent\n");
  EXPECT_TRUE(called(listed, "xdotool")) << "the car lists its browser windows";

  const Outcome reboot = run({"--yes", kCar, "reboot"});
  EXPECT_EQ(reboot.status, 0) << reboot.err;
  EXPECT_EQ(reboot.out, "AB01CTL: reboot sent\n");
  ASSERT_TRUE(called(0, "sudo"));
  EXPECT_EQ(sandbox_->calls_of("sudo").back(), (std::vector<std::string>{"sudo", "reboot"}));
}

TEST_F(Teleopctl, WatchPrintsOneTimedLinePerReportAvailabilityAndStateChange) {
  Program watch({TELEOPCTL_BINARY, broker_option(), kCar, "watch"}, testsupport::environment_with({}));
  ASSERT_TRUE(watch.wait_stdout("AB01CTL online\n", 10s)) << watch.out() << watch.err();
  ASSERT_TRUE(watch.wait_stdout("AB01CTL state: car, failsafe engaged, throttle 75, steering 70", 10s))
      << watch.out();
  app_->publish(testsupport::command_topic(kCar), testsupport::pin_command(7, 1));
  EXPECT_TRUE(watch.wait_stdout("driven, throttle 75, steering 70, on: 7\n", 5s)) << watch.out();
  EXPECT_TRUE(watch.wait_stdout("AB01CTL report: ip ", 10s)) << watch.out();
  EXPECT_TRUE(watch.wait_stdout(" V, 0.50 A\n", 1s)) << watch.out();
  watch.signal(SIGTERM);
  EXPECT_EQ(watch.wait_exit(5s), 0);
  const std::regex line(R"(\d\d:\d\d:\d\d\.\d{3} AB01CTL (online|offline|board: .*|state: .*|report: .*))");
  std::istringstream lines(watch.out());
  for (std::string each; std::getline(lines, each);) EXPECT_TRUE(std::regex_match(each, line)) << each;
}

// One ID on two boards: each takes the state over in turn. Watch says the board
// when it first sees it and at each change, and warns once the first comes back;
// a board's own word that another uses its ID is said as it starts and as it
// ends, not ended by the other board's states in between.
TEST_F(Teleopctl, WatchSaysTheBoardAndWarnsWhenTwoBoardsTakeOneIdInTurn) {
  const std::string topic = "dev2app/AB05TWIN/state";
  const auto state_from = [](const std::string &id, const std::string &address, const char *more = "") {
    return R"({"device":"car","failsafe":true,"board":{"id":")" + id + R"(","address":")" + address +
           R"("})" + more + "}";
  };
  retain(topic, state_from("1111aaaa", "10.0.0.1"));
  Program watch({TELEOPCTL_BINARY, broker_option(), "AB05TWIN", "watch"}, testsupport::environment_with({}));
  EXPECT_TRUE(watch.wait_stdout("AB05TWIN board: 1111aaaa at 10.0.0.1\n", 10s)) << watch.out() << watch.err();
  retain(topic, state_from("1111aaaa", "10.0.0.1"));
  retain(topic, state_from("2222bbbb", "10.0.0.2"));
  EXPECT_TRUE(watch.wait_stdout("AB05TWIN board: 2222bbbb at 10.0.0.2\n", 10s)) << watch.out();
  retain(topic, state_from("1111aaaa", "10.0.0.1"));
  EXPECT_TRUE(watch.wait_stdout("AB05TWIN warning: two boards report this ID\n", 10s)) << watch.out();
  const std::string clash_ended = "AB05TWIN no other board uses this ID now: the board acts again\n";
  retain(topic, state_from("1111aaaa", "10.0.0.1", R"(,"clash":true)"));
  EXPECT_TRUE(watch.wait_stdout("AB05TWIN warning: another board uses this ID: both stopped\n", 10s))
      << watch.out();
  retain(topic, state_from("2222bbbb", "10.0.0.2", R"(,"clash":false)"));
  retain(topic, R"({"device":"car","failsafe":false,"board":{"id":"2222bbbb","address":"10.0.0.2"}})");
  EXPECT_TRUE(watch.wait_stdout("AB05TWIN state: car, driven", 10s)) << watch.out();
  EXPECT_EQ(watch.count_stdout(clash_ended), 0U) << watch.out();
  retain(topic, state_from("1111aaaa", "10.0.0.1"));
  EXPECT_TRUE(watch.wait_stdout(clash_ended, 10s)) << watch.out();
  retain(topic, "");
  watch.signal(SIGTERM);
  EXPECT_EQ(watch.wait_exit(5s), 0);
  const std::string out = watch.out();
  const auto count = [&out](const std::string &text) {
    std::size_t n = 0;
    for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(" board: "), 5U) << "a line at each change, none for the same board again\n" << out;
  EXPECT_EQ(count(" warning: "), 2U) << out;
  std::istringstream lines(out);
  for (std::string each; std::getline(lines, each);) EXPECT_LE(each.size(), 80U) << each;
}

// A board shows a sender's clock step in its states for a while: watch says
// it once for each step, however many states show it.
TEST_F(Teleopctl, WatchSaysASendersClockStepOnce) {
  const std::string topic = "dev2app/AB06STEP/state";
  const auto state_with = [](const char *more) {
    return std::string(R"({"device":"car","failsafe":false,"board":{"id":"1111aaaa","address":"10.0.0.1"})") +
           more + "}";
  };
  const char *ahead = R"(,"clock_step":{"sender":"phone-1","step_ms":5012})";
  retain(topic, state_with(""));
  Program watch({TELEOPCTL_BINARY, broker_option(), "AB06STEP", "watch"}, testsupport::environment_with({}));
  EXPECT_TRUE(watch.wait_stdout("AB06STEP board: 1111aaaa at 10.0.0.1\n", 10s)) << watch.out() << watch.err();
  const std::string stepped = "AB06STEP warning: sender phone-1's clock stepped by +5.0 s\n";
  retain(topic, state_with(ahead));
  EXPECT_TRUE(watch.wait_stdout(stepped, 10s)) << watch.out();
  retain(topic, state_with(R"(,"failsafe_note":1)"));
  retain(topic, state_with(ahead));
  retain(topic, state_with(R"(,"clock_step":{"sender":"phone-1","step_ms":-3000})"));
  EXPECT_TRUE(watch.wait_stdout("AB06STEP warning: sender phone-1's clock stepped by -3.0 s\n", 10s))
      << watch.out();
  EXPECT_EQ(watch.count_stdout(stepped), 1U) << watch.out();
  retain(topic, "");
  watch.signal(SIGTERM);
  EXPECT_EQ(watch.wait_exit(5s), 0);
}

// The car reports 12.00 V; a threshold above it is an alarm in watch and list.
TEST_F(Teleopctl, ABatteryUnderItsTypesThresholdIsAWarningInWatchAndLowInList) {
  sandbox_->write_file("alarm.ini", "[broker]\nhost = 127.0.0.1\nport = " + std::to_string(broker_->port()) +
                                        "\n[battery]\ncar = 3 cells 4.2 V\n");
  const std::string settings = sandbox_->path("alarm.ini");
  Program watch({TELEOPCTL_BINARY, "--config", settings, kCar, "watch"}, testsupport::environment_with({}));
  EXPECT_TRUE(watch.wait_stdout("AB01CTL warning: battery low: 12.00 V, below 12.60 V\n", 10s))
      << watch.out() << watch.err();
  watch.signal(SIGTERM);
  EXPECT_EQ(watch.wait_exit(5s), 0);
  const Outcome list = teleopctl({"--config", settings, "list", "--wait", "4"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_THAT(list.out, testing::HasSubstr(" s ago, 12.00 V, battery low\n"));
}

TEST_F(Teleopctl, ListShowsEachDeviceTheBrokerHolds) {
  retain_offline("AB03GONE");
  // Whatever a state holds reaches the terminal as text, never as a control sequence.
  retain("dev2app/AB09ODD/state", R"({"device":"\u001b[2Jcar","failsafe":false})");
  const Outcome list = run({"list"});
  ASSERT_EQ(list.status, 0) << list.err;
  // The car's board: 16 hex digits of its machine id, and the address of its link.
  EXPECT_THAT(list.out,
              testing::MatchesRegex("DEVICE    STATUS   TYPE        FAILSAFE  VERSION  BOARD             "
                                    "ADDRESS    REPORT\n"
                                    "AB01CTL   online   car         engaged   " TELEOPD_VERSION
                                    "    [0-9a-f]{16}  127\\.0\\.0\\.1  -\n"
                                    "AB03GONE  offline  -           -         -        -                 "
                                    "-          -\n"
                                    "AB09ODD   -        \\\\x1b\\[2Jcar  driven    -        -         "
                                    "        -          -\n"));
}

// A broker that takes the connection and never answers: a loopback port
// that listens and never accepts, the kernel completing the handshakes.
class SilentBroker {
 public:
  SilentBroker() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
      throw std::runtime_error("no loopback port to listen on");
    port_ = ntohs(address.sin_port);
  }
  ~SilentBroker() { ::close(fd_); }
  SilentBroker(const SilentBroker &) = delete;
  SilentBroker &operator=(const SilentBroker &) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

struct ErrorCase {
  const char *what;
  std::vector<std::string> arguments;  // after --broker
  int status;
  std::string message;
};

TEST_F(Teleopctl, ErrorsSayWhatIsWrongInOneLineWithTheirOwnStatus) {
  retain_offline("AB03GONE");
  const std::string settings = sandbox_->path("bad.ini");
  sandbox_->write_file("bad.ini", "[broker]\nport = near\n");
  const testsupport::ClosedPort nobody;
  const SilentBroker silent;
  const std::vector<ErrorCase> cases = {
      {"unknown device",
       {"AB01NONE", "reload"},
       68,
       "knows no device AB01NONE (it holds no availability or state of it"},
      {"offline device", {"AB03GONE", "pin", "5", "on"}, 69, "AB03GONE is offline; nothing sent"},
      {"value past the car's table",
       {kCar, "drive", "left", "101"},
       64,
       "a car takes left values from 0 to 100, not 101"},
      {"value not a number",
       {kCar, "drive", "forward", "fast"},
       64,
       "the drive value must be a whole number, not 'fast'"},
      {"no such direction",
       {kCar, "drive", "up", "10"},
       64,
       "the direction must be forward, reverse, left or right, not 'up'"},
      {"not an output", {kCar, "pin", "21", "on"}, 64, "pin 21 is not an output of a car"},
      {"no such level", {kCar, "pin", "5", "high"}, 64, "the pin level must be on or off, not 'high'"},
      {"bad --for",
       {kCar, "drive", "forward", "100", "--for", "0"},
       64,
       "--for must be a number of seconds above 0"},
      {"reboot off a terminal", {kCar, "reboot"}, 64, "add --yes to reboot without asking"},
      {"unknown command", {kCar, "fly"}, 64, "unknown command 'fly' (see --help)"},
      {"an ID no device can have", {"AB01/X", "reload"}, 64, "holds a topic level separator (/)"},
      {"an empty ID", {"", "stop"}, 64, "the device ID is empty"},
      {"password on the command line", {"--password", "secret", kCar, "reload"}, 64, "process list"},
      {"unusable settings",
       {"--config", settings, kCar, "reload"},
       78,
       "bad.ini:2: broker.port must be a whole number"},
      {"broker unreachable",
       {"--broker", "127.0.0.1:" + std::to_string(testsupport::free_port()), kCar, "reload"},
       69,
       "cannot reach the broker at 127.0.0.1:"},
      {"broker that never answers",
       {"--broker", "127.0.0.1:" + std::to_string(silent.port()), kCar, "reload"},
       69,
       "no answer to CONNECT within "},
  };
  for (const ErrorCase &error : cases) {
    SCOPED_TRACE(error.what);
    const Outcome outcome = run(error.arguments);
    EXPECT_EQ(outcome.status, error.status);
    EXPECT_THAT(outcome.err, HasSubstr(error.message));
    EXPECT_THAT(outcome.err, testing::MatchesRegex("teleopctl: [^\n]*\n")) << "one line";
    EXPECT_EQ(outcome.out, "");
    EXPECT_THAT(outcome.err, testing::Not(HasSubstr("secret")));
  }
}

TEST(TeleopctlCredentials, PasswordComesFromAFileOrTheEnvironmentAndARefusalHasItsStatus) {
  Sandbox sandbox;
  Broker broker(testsupport::password_file_config(sandbox.dir(), "operator", "right horse"));
  sandbox.write_file("password", "right horse\n", 0600);
  const std::string at = "--broker=127.0.0.1:" + std::to_string(broker.port());

  // Logged in, an empty broker has nothing to list: 68, where a refusal is 77.
  const Outcome from_file =
      teleopctl({at, "--user", "operator", "--password-file", sandbox.path("password"), "list"});
  EXPECT_EQ(from_file.status, 68) << from_file.err;
  const Outcome from_env = teleopctl({at, "--user", "operator", "list"}, {"TELEOPCTL_PASSWORD=right horse"});
  EXPECT_EQ(from_env.status, 68) << from_env.err;
  const Outcome wrong = teleopctl({at, "--user", "operator", "list"}, {"TELEOPCTL_PASSWORD=wrong horse"});
  EXPECT_EQ(wrong.status, 77);
  EXPECT_THAT(wrong.err, HasSubstr("refused the connection"));
  EXPECT_THAT(wrong.err, testing::Not(HasSubstr("horse")));
}

TEST(TeleopctlTls, ChecksTheBrokersCertificateAndNeverFallsBackToPlainTcp) {
  Sandbox sandbox;
  const testsupport::Certificates certificates(sandbox);
  Broker broker(certificates.broker_config());
  const std::string at = "--broker=127.0.0.1:" + std::to_string(broker.port());

  const Outcome trusted = teleopctl({at, "--tls-ca", certificates.ca(), "list"});
  EXPECT_EQ(trusted.status, 68) << trusted.err;
  EXPECT_THAT(trusted.err, HasSubstr("holds no device's availability or state"));
  const Outcome other_ca = teleopctl({at, "--tls-ca", certificates.other_ca(), "list"});
  EXPECT_EQ(other_ca.status, 69) << other_ca.err;
  EXPECT_THAT(other_ca.err, HasSubstr("certificate verify failed"));
  const Outcome wrong_name = teleopctl(
      {"--broker=localhost:" + std::to_string(broker.port()), "--tls-ca", certificates.ca(), "list"});
  EXPECT_EQ(wrong_name.status, 69) << "the certificate names 127.0.0.1 only\n" << wrong_name.err;
  const Outcome plain = teleopctl({at, "list"});
  EXPECT_EQ(plain.status, 69) << "without --tls-ca the link is plain and the TLS listener does not answer it";
}

}  // namespace
