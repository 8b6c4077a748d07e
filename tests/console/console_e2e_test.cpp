// The daemon's console end to end, on the simulated board against a broker of
// the test's own: a standard output that nobody reads must cost lines, never
// commands or the stop; under the journal each line carries its priority.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/broker.h"
#include "tests/support/commands.h"
#include "tests/support/daemon.h"
#include "tests/support/mqtt_peer.h"
#include "tests/support/sandbox.h"
#include "tests/support/trace.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Broker;
using testsupport::MqttPeer;
using testsupport::Sandbox;
using Clock = std::chrono::steady_clock;

// The last level the trace shows written to the pin, or -1.
int last_level(const Sandbox &sandbox, int pin) {
  int level = -1;
  for (const testsupport::TraceLine &line : testsupport::read_trace(sandbox.trace_path()))
    if (line.call == "digitalWrite" && line.pin == pin) level = line.value;
  return level;
}

TEST(ConsoleStall, CommandsGoOnAndSigtermEndsTheDaemonAtOnceWhileNobodyReadsItsOutput) {
  Broker broker;
  Sandbox sandbox;
  sandbox.write_identity("AB02STALL\n");
  sandbox.write_settings(broker.port());
  testsupport::Daemon daemon(sandbox);
  ASSERT_TRUE(testsupport::wait_ready(daemon)) << daemon.err();
  MqttPeer app(broker.port());
  const std::string topic = testsupport::command_topic("AB02STALL");

  // Each pin command prints three lines: a few thousand fill any pipe.
  daemon.stall_stdout(true);
  constexpr int kFlood = 5000;
  for (int i = 0; i < kFlood; ++i) app.publish(topic, testsupport::pin_command(3, i % 2));
  app.publish(topic, testsupport::pin_command(4, 1));
  const auto deadline = Clock::now() + 10s;
  while (last_level(sandbox, 4) != 1 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(last_level(sandbox, 4), 1) << "commands were handled while the console was stalled";

  // The reader catches up: the lines it missed are counted once.
  daemon.stall_stdout(false);
  EXPECT_TRUE(daemon.wait_stderr("console output stalled: ", 10s)) << daemon.err();
  app.publish(topic, testsupport::pin_command(4, 0));
  EXPECT_TRUE(daemon.wait_stdout("pin:4,0\n", 5s)) << "lines flow again once read";

  // Stalled again, the stop path must not wait on the console.
  daemon.stall_stdout(true);
  for (int i = 0; i < kFlood; ++i) app.publish(topic, testsupport::pin_command(3, i % 2));
  std::this_thread::sleep_for(500ms);
  const auto signalled = Clock::now();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(5s), 0) << daemon.err();
  EXPECT_LT(Clock::now() - signalled, 3s) << "the stop waits for a stalled console a bounded time";
  EXPECT_TRUE(daemon.wait_stderr("stopped by SIGTERM", 1s)) << daemon.err();
}

// ---- Journal priorities ----------------------------------------------------------

// A shell that points JOURNAL_STREAM at a file and then becomes the daemon.
struct JournalledDaemon {
  JournalledDaemon(int port, const std::string &id, const std::string &preamble) {
    sandbox.write_identity(id + "\n");
    sandbox.write_settings(port);
    std::vector<std::string> argv{"/bin/sh",      "-c",       preamble + "exec \"$@\"", "sh",
                                  TELEOPD_BINARY, "--config", sandbox.settings_path(),  "--gpio",
                                  "sim"};
    process =
        std::make_unique<testsupport::Program>(argv, testsupport::environment_with({"JOURNAL_STREAM="}));
  }
  Sandbox sandbox;
  std::unique_ptr<testsupport::Program> process;
};

// $$ is the shell itself, whose descriptors the daemon inherits.
const std::string kStdoutIsJournal = "export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1); ";
const std::string kBothAreJournal = "exec 2>&1; " + kStdoutIsJournal;
const std::string kJournalElsewhere = "export JOURNAL_STREAM=$(stat -L -c %d:%i /dev/null); ";

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  return lines;
}

bool has_line(const std::string &text, const std::string &line_start) {
  for (const std::string &line : lines_of(text))
    if (line.rfind(line_start, 0) == 0) return true;
  return false;
}

TEST(JournalPriorities, PrefixOnlyTheStreamThatJournalStreamNames) {
  Broker broker;
  JournalledDaemon both(broker.port(), "AB01JBOTH", kBothAreJournal);
  JournalledDaemon out_only(broker.port(), "AB01JOUT", kStdoutIsJournal);
  JournalledDaemon elsewhere(broker.port(), "AB01JNONE", kJournalElsewhere);
  std::vector<JournalledDaemon *> daemons{&both, &out_only, &elsewhere};
  for (JournalledDaemon *d : daemons)
    ASSERT_TRUE(d->process->wait_stdout("Connected to broker\n", 30s))
        << d->process->out() << d->process->err();
  MqttPeer app(broker.port());
  const std::string ids[] = {"AB01JBOTH", "AB01JOUT", "AB01JNONE"};
  for (std::size_t i = 0; i < daemons.size(); ++i) {
    // Sent again until one arrives: nothing outside the daemon tells when the
    // broker holds its subscription and its window for stale commands is over.
    bool arrived = false;
    for (int attempt = 0; attempt < 30 && !arrived; ++attempt) {
      app.publish(testsupport::command_topic(ids[i]), testsupport::drive_command(1, 0, 200));
      app.publish(testsupport::command_topic(ids[i]),
                  R"({"head":{"message_type":3},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})");
      app.publish(testsupport::command_topic(ids[i]), "not json");
      arrived = daemons[i]->process->wait_stdout("valTemp:200", 1s);
    }
    ASSERT_TRUE(arrived) << daemons[i]->process->out() << daemons[i]->process->err();
  }
  for (JournalledDaemon *d : daemons) {
    const std::string &where = d == &both ? "failsafe engaged" : "failsafe engaged";
    EXPECT_TRUE(d == &both ? d->process->wait_stdout(where, 5s) : d->process->wait_stderr(where, 5s));
    EXPECT_TRUE(d->process->wait_stdout("ip:", 10s)) << "a status report";
    d->process->signal(SIGTERM);
    EXPECT_EQ(d->process->wait_exit(5s), 0);
  }

  // Every line of the journal's stream carries its priority.
  const std::string journal = both.process->out();
  struct Case {
    std::string line_start;
  };
  const Case cases[] = {
      {"<5>读取到文件内容: AB01JBOTH"},
      {"<5>开始初始化了1:app2dev/AB01JBOTH"},
      {"<5>Connected to broker"},
      {"<6>ip:"},
      {"<6>{\"body\":"},
      {"<7>message_type: 3"},
      {"<7>typeTemp:0"},
      {"<7>modeTemp:1"},
      {"<7>valTemp:200"},
      {"<4>Dropped drive command"},
      {"<4>Error before: ["},
      {"<5>failsafe engaged: "},
      {"<5>stopped by SIGTERM"},
  };
  for (const Case &c : cases) EXPECT_TRUE(has_line(journal, c.line_start)) << c.line_start << "\n" << journal;
  for (const std::string &line : lines_of(journal))
    EXPECT_TRUE(line.size() >= 3 && line[0] == '<' && line[2] == '>') << "unprefixed: " << line;

  // Standard output is the journal's, standard error is not.
  for (const std::string &line : lines_of(out_only.process->out()))
    EXPECT_EQ(line.rfind('<', 0), 0U) << "unprefixed: " << line;
  EXPECT_TRUE(has_line(out_only.process->err(), "stopped by SIGTERM")) << out_only.process->err();
  EXPECT_TRUE(has_line(out_only.process->err(), "Error before: [")) << out_only.process->err();

  // A JOURNAL_STREAM that names another file: the plain texts.
  EXPECT_TRUE(has_line(elsewhere.process->out(), "Connected to broker")) << elsewhere.process->out();
  EXPECT_TRUE(has_line(elsewhere.process->out(), "message_type: 3")) << elsewhere.process->out();
  EXPECT_TRUE(has_line(elsewhere.process->err(), "stopped by SIGTERM")) << elsewhere.process->err();
  EXPECT_EQ(elsewhere.process->out().find('<'), std::string::npos) << elsewhere.process->out();
}

}  // namespace
