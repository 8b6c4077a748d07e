// Ctrl-C and SIGTERM at any moment: against a broker whose answers come late
// (a proxy in front of it holds them back), a signal before a command went
// out means that nothing goes out and teleopctl ends at once with 130; a
// drive cut short says so; the console ends on the first signal whenever it
// comes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "tests/ctl/console_process.h"
#include "tests/support/clock.h"
#include "tests/support/mqtt_peer.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testsupport::Broker;
using testsupport::Program;

constexpr const char *kDevice = "AB01SIG";

// Passes bytes to the broker at once and holds the broker's answers back for
// a while after each connection starts, as a slow network or broker would.
class LateProxy {
 public:
  LateProxy(int broker_port, std::chrono::milliseconds hold) : broker_port_(broker_port), hold_(hold) {
    listening_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(listening_, reinterpret_cast<sockaddr *>(&address), sizeof address);
    listen(listening_, 16);
    getsockname(listening_, reinterpret_cast<sockaddr *>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~LateProxy() {
    stop_ = true;
    thread_.join();
    for (const Pair &pair : pairs_) {
      close(pair.client);
      close(pair.broker);
    }
    close(listening_);
  }
  int port() const { return port_; }

 private:
  struct Pair {
    int client;
    int broker;
    std::int64_t release_ns;
    std::string held;
  };

  void accept_one() {
    const int client = accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int broker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(broker_port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(broker, reinterpret_cast<sockaddr *>(&address), sizeof address);
    pairs_.push_back({client, broker, testsupport::monotonic_ns() + hold_.count() * 1'000'000, ""});
  }

  // False once either side has closed.
  static bool pass(int from, int to, std::string *hold_into) {
    char buffer[65536];
    const ssize_t got = recv(from, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got == 0) return false;
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (hold_into != nullptr) {
      hold_into->append(buffer, static_cast<std::size_t>(got));
      return true;
    }
    return send(to, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) == got;
  }

  void run() {
    while (!stop_) {
      std::vector<pollfd> waits = {{listening_, POLLIN, 0}};
      for (const Pair &pair : pairs_) {
        waits.push_back({pair.client, POLLIN, 0});
        waits.push_back({pair.broker, POLLIN, 0});
      }
      poll(waits.data(), waits.size(), 20);
      if (waits[0].revents & POLLIN) accept_one();
      const std::int64_t now = testsupport::monotonic_ns();
      for (std::size_t index = 0; index < pairs_.size(); ++index) {
        Pair &pair = pairs_[index];
        const bool holding = now < pair.release_ns;
        if (!holding && !pair.held.empty()) {
          send(pair.client, pair.held.data(), pair.held.size(), MSG_NOSIGNAL);
          pair.held.clear();
        }
        if (index * 2 + 2 >= waits.size()) continue;
        const bool open = pass(pair.client, pair.broker, nullptr) &&
                          pass(pair.broker, pair.client, holding ? &pair.held : nullptr);
        if (!open) {
          shutdown(pair.client, SHUT_RDWR);
          shutdown(pair.broker, SHUT_RDWR);
        }
      }
    }
  }

  int broker_port_;
  std::chrono::milliseconds hold_;
  int listening_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
  std::vector<Pair> pairs_;
};

class TeleopctlSignals : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.subscribe("app2dev/#");
    app_.publish(std::string("dev2app/") + kDevice + "/availability", "online", true);
  }

  std::vector<std::string> through(int port, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {TELEOPCTL_BINARY, "--broker=127.0.0.1:" + std::to_string(port)});
    return arguments;
  }

  Broker broker_;
  testsupport::MqttPeer app_{broker_.port()};
};

struct Interrupted {
  const char *name;
  std::vector<std::string> arguments;
  int signal;
};

TEST_F(TeleopctlSignals, ASignalWhileTheBrokerIsSlowToAnswerSendsNothingAndEndsAtOnce) {
  const Interrupted cases[] = {
      {"reboot", {kDevice, "reboot", "--yes"}, SIGINT},
      {"drive --for", {kDevice, "drive", "forward", "120", "--for", "10"}, SIGINT},
      {"pin", {kDevice, "pin", "5", "on"}, SIGTERM},
      {"list", {"list"}, SIGINT},
  };
  LateProxy late(broker_.port(), 3s);
  for (const Interrupted &each : cases) {
    SCOPED_TRACE(each.name);
    Program program(through(late.port(), each.arguments), testsupport::environment_with({}));
    std::this_thread::sleep_for(1s);
    const auto signalled = testsupport::monotonic_ns();
    program.signal(each.signal);
    const std::optional<int> status = program.wait_exit(10s);
    const double took = static_cast<double>(testsupport::monotonic_ns() - signalled) / 1e9;
    std::printf("%-12s signal at 1 s of a 3 s wait for the broker: ended %.3f s later\n", each.name, took);
    EXPECT_EQ(status, 130) << program.err();
    EXPECT_LT(took, 2.0) << "it ends at once, not when the broker answers";
    if (each.arguments[0] == kDevice) {
      EXPECT_THAT(program.err(), HasSubstr("interrupted; nothing sent"));
    }
  }
  std::this_thread::sleep_for(3s);  // what the proxy held back has reached the broker by now
  EXPECT_TRUE(app_.messages("app2dev/" + std::string(kDevice)).empty())
      << "a command went out after the signal";
}

TEST_F(TeleopctlSignals, ADriveCutShortSaysSoAndEndsWith130) {
  Program program(through(broker_.port(), {kDevice, "drive", "forward", "60", "--for", "10"}),
                  testsupport::environment_with({}));
  ASSERT_TRUE(app_.wait_message("app2dev/" + std::string(kDevice), 10s));
  ASSERT_TRUE(app_.wait_message("app2dev/" + std::string(kDevice), 10s));
  program.signal(SIGINT);
  // No device answers here, so the failsafe is not seen; it says so after its wait.
  EXPECT_EQ(program.wait_exit(10s), 130);
  EXPECT_THAT(program.err() + program.out(), HasSubstr("cut short by a stop signal"));
  const std::size_t sent = app_.messages("app2dev/" + std::string(kDevice)).size();
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(app_.messages("app2dev/" + std::string(kDevice)).size(), sent) << "nothing after the signal";
}

TEST_F(TeleopctlSignals, TheConsoleEndsOnTheFirstSignalWheneverItComes) {
  LateProxy late(broker_.port(), 2s);
  struct Moment {
    const char *name;
    int port;
    std::chrono::milliseconds after;
    int signal;
  };
  const Moment moments[] = {
      {"while the broker is slow to answer", late.port(), 500ms, SIGINT},
      {"at start", broker_.port(), 0ms, SIGINT},
      {"10 ms in", broker_.port(), 10ms, SIGTERM},
      {"30 ms in", broker_.port(), 30ms, SIGINT},
      {"once serving", broker_.port(), -1ms, SIGTERM},
  };
  for (const Moment &moment : moments) {
    SCOPED_TRACE(moment.name);
    Program console(through(moment.port, {"console", "--listen", "127.0.0.1:0"}),
                    testsupport::environment_with({}));
    if (moment.after.count() < 0)
      ASSERT_TRUE(console.wait_stdout("console on http://", 10s)) << console.err();
    else
      std::this_thread::sleep_for(moment.after);
    const auto signalled = testsupport::monotonic_ns();
    console.signal(moment.signal);
    const std::optional<int> status = console.wait_exit(10s);
    const double took = static_cast<double>(testsupport::monotonic_ns() - signalled) / 1e9;
    std::printf("console, signal %s: ended %.3f s later with %d\n", moment.name, took, status.value_or(-1));
    ASSERT_TRUE(status.has_value()) << "the console did not end";
    // A signal that comes before the signal thread runs ends the process by its
    // default action (128 + the signal), which is as good: nothing was sent.
    EXPECT_THAT(*status, testing::AnyOf(0, 130, 128 + moment.signal));
    EXPECT_LT(took, 3.0);
  }
}

TEST_F(TeleopctlSignals, AFifoAsTheTokenFileIsRefusedAtOnce) {
  const std::string folder = testsupport::make_temp_dir("teleopctl-fifo");
  const std::string fifo = folder + "/token";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Program console(through(broker_.port(), {"console", "--token-file", fifo}),
                  testsupport::environment_with({}));
  EXPECT_EQ(console.wait_exit(5s), 78);
  EXPECT_THAT(console.err(), HasSubstr("not a regular file"));
  unlink(fifo.c_str());
  testsupport::remove_temp_dir(folder);
}

}  // namespace
