// The test-support library itself: stand-ins, child processes, the broker and
// the MQTT peer, and the trace reader.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <memory>
#include <thread>

#include "tests/support/broker.h"
#include "tests/support/commands.h"
#include "tests/support/daemon.h"
#include "tests/support/mqtt_peer.h"
#include "tests/support/sandbox.h"
#include "tests/support/trace.h"

using namespace std::chrono_literals;
using testsupport::Broker;
using testsupport::MqttPeer;
using testsupport::Program;
using testsupport::Sandbox;

namespace {

std::optional<int> run_to_end(Program &program) {
  return program.wait_exit(10s);
}

// Gone, or a zombie waiting for whoever adopted it to collect it.
bool process_gone(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto state_at = line.rfind(") ");
    if (state_at != std::string::npos && line.compare(state_at + 2, 1, "Z") == 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace

TEST(StandIn, RecordsEveryArgumentExactlyAndRunsItsBody) {
  Sandbox sandbox;
  const std::vector<std::string> args{
      "two words", "it's \"quoted\"", "tab\there", "line\nfeed", "back\\slash\\t", "", "$HOME `x` *"};
  sandbox.stand_in("tool", "echo \"ran with $#\"; exit 7");
  std::vector<std::string> argv{sandbox.bin_dir() + "/tool"};
  argv.insert(argv.end(), args.begin(), args.end());
  for (int call = 0; call < 2; ++call) {
    Program tool(argv, testsupport::environment_with({}));
    EXPECT_EQ(run_to_end(tool), 7);
    EXPECT_EQ(tool.out(), "ran with 7\n");
  }
  std::vector<std::string> expected{"tool"};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(sandbox.calls_of("tool"), (std::vector<std::vector<std::string>>{expected, expected}));
  EXPECT_TRUE(sandbox.calls_of("never-called").empty());
}

TEST(StandIn, DefaultsRecordAndSucceed) {
  Sandbox sandbox;
  for (const char *name : {"sudo", "pkill", "su", "chromium-browser", "xdotool"}) {
    Program tool({sandbox.bin_dir() + "/" + name, "x"}, testsupport::environment_with({}));
    EXPECT_EQ(run_to_end(tool), 0) << name;
    EXPECT_EQ(sandbox.calls_of(name), (std::vector<std::vector<std::string>>{{name, "x"}})) << name;
  }
}

TEST(SandboxFiles, SettingsArePrivateAndCarryTheExtraLines) {
  Sandbox sandbox;
  std::string path = sandbox.write_settings(4242, "[broker]\nuser = pilot");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::string text = sandbox.read_file("settings.ini");
  EXPECT_NE(text.find("port = 4242\n"), std::string::npos);
  EXPECT_NE(text.find("identity_file = " + sandbox.identity_path() + "\n"), std::string::npos);
  EXPECT_NE(text.find("trace = " + sandbox.trace_path() + "\n"), std::string::npos);
  EXPECT_NE(text.find("[broker]\nhost = 127.0.0.1\nport = 4242\nuser = pilot\n"), std::string::npos) << text;
  sandbox.write_settings(4242, "[broker]\nport = 1884\n[camera]\nbrowser = b\n");
  text = sandbox.read_file("settings.ini");
  EXPECT_NE(text.find("[broker]\nhost = 127.0.0.1\nport = 1884\n[device]\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("[camera]\nbrowser = b\n")) << text;

  sandbox.write_identity("AB01X\n");
  EXPECT_EQ(sandbox.read_file("Deviceld.txt"), "AB01X\n");
  EXPECT_EQ(sandbox.read_file("missing"), "");
}

TEST(Child, CapturesBothStreamsAndTheExitStatus) {
  Program program({"/bin/sh", "-c", "echo one; echo two >&2; echo \"$PROBE\"; exit 3"},
                  testsupport::environment_with({"PROBE=set by test"}));
  EXPECT_TRUE(program.wait_stdout("set by test", 5s));
  EXPECT_EQ(run_to_end(program), 3);
  EXPECT_EQ(program.out(), "one\nset by test\n");
  EXPECT_EQ(program.err(), "two\n");
  EXPECT_EQ(program.count_stdout("e"), 3u);
  // A stream that has ended without the text gives up at once.
  auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(program.wait_stdout("never printed", 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

TEST(Child, StartsWithOnlyTheStandardDescriptorsAndReportsSignals) {
  Program program({"/bin/sleep", "30"}, testsupport::environment_with({}));
  // The child must not inherit this process's sockets or pipes: descriptor
  // counts of the daemon are compared across reconnects. An inherited one
  // would show on every look; the program's own start-up may open one for a
  // moment (locale files), so one look at exactly three is enough.
  bool only_standard = false;
  for (int i = 0; i < 200 && !only_standard; ++i) {
    only_standard = program.open_fds() == 3;
    if (!only_standard) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(only_standard) << program.open_fds() << " descriptors";
  EXPECT_EQ(program.threads(), 1);
  EXPECT_EQ(::getpgid(program.pid()), program.pid());
  EXPECT_FALSE(program.wait_exit(50ms));
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(5s), 128 + SIGTERM);
}

TEST(Child, DestructionEndsTheWholeProcessGroup) {
  pid_t leader = 0, grandchild = 0;
  {
    Program program({"/bin/sh", "-c", "sleep 30 & echo $!; wait"}, testsupport::environment_with({}));
    ASSERT_TRUE(program.wait_stdout("\n", 5s));
    leader = program.pid();
    grandchild = std::stoi(program.out());
  }
  EXPECT_TRUE(process_gone(leader));
  EXPECT_TRUE(process_gone(grandchild));
}

TEST(BrokerAndPeer, RoundTripWithWildcardsAndNulBytes) {
  Broker broker;
  EXPECT_NE(broker.port(), 1883);
  MqttPeer device(broker.port()), app(broker.port());
  device.subscribe("app2dev/AB01X");
  app.subscribe("dev2app/#");

  const std::string with_nul("{\"a\":\0}", 7);
  app.publish("app2dev/AB01X", with_nul);
  app.publish("app2dev/AB01X", "second");
  device.publish("dev2app/AB01X", "report");

  EXPECT_EQ(device.wait_message("app2dev/AB01X", 5s), with_nul);
  EXPECT_EQ(device.wait_message("app2dev/AB01X", 5s), "second");
  EXPECT_EQ(device.wait_message("app2dev/AB01X", 200ms), std::nullopt);
  EXPECT_EQ(app.wait_message("dev2app/#", 5s), "report");
  EXPECT_EQ(app.messages("dev2app/AB01X"), std::vector<std::string>{"report"});
  EXPECT_TRUE(app.messages("app2dev/AB01X").empty());
}

TEST(BrokerAndPeer, RestartKeepsThePortAndPeersComeBack) {
  Broker broker;
  int port = broker.port();
  MqttPeer device(port), app(port);
  device.subscribe("app2dev/AB01X");

  broker.stop();
  EXPECT_FALSE(broker.running());
  EXPECT_THROW(MqttPeer late(port), std::runtime_error);
  broker.start();
  EXPECT_EQ(broker.port(), port);
  ASSERT_TRUE(device.wait_connected(10s));
  ASSERT_TRUE(app.wait_connected(10s));

  // The resubscription is sent on reconnection; allow it a moment to land.
  std::optional<std::string> got;
  for (int i = 0; i < 50 && !got; ++i) {
    app.publish("app2dev/AB01X", "after restart");
    got = device.wait_message("app2dev/AB01X", 100ms);
  }
  EXPECT_EQ(got, "after restart");
}

TEST(BrokerAndPeer, PasswordFileRefusesStrangers) {
  Sandbox sandbox;
  Broker broker(testsupport::password_file_config(sandbox.dir(), "pilot", "s3cret"));
  EXPECT_THROW(MqttPeer anonymous(broker.port()), std::runtime_error);
  EXPECT_THROW(MqttPeer wrong(broker.port(), "pilot", "guess"), std::runtime_error);
  MqttPeer pilot(broker.port(), "pilot", "s3cret");
  EXPECT_TRUE(pilot.connected());
}

TEST(Trace, ReadsCompleteLinesWithExactStamps) {
  Sandbox sandbox;
  sandbox.write_file("trace.jsonl",
                     "{\"t_ns\":9007199254740993,\"call\":\"pwmWrite\",\"pin\":21,\"value\":75}\n"
                     "not json\n"
                     "{\"t_ns\":9007199254740999,\"call\":\"wiringPiSetup\",\"pin\":-1,\"value\":0}\n"
                     "{\"t_ns\":9007199254741000,\"call\":\"digitalWr");
  auto lines = testsupport::read_trace(sandbox.trace_path());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].t_ns, 9007199254740993);  // beyond a double's exact integers
  EXPECT_EQ(lines[0].call, "pwmWrite");
  EXPECT_EQ(lines[0].pin, 21);
  EXPECT_EQ(lines[0].value, 75);
  EXPECT_EQ(lines[1].pin, -1);
  EXPECT_EQ(testsupport::calls_since(lines, 9007199254740994).size(), 1u);
  EXPECT_EQ(testsupport::only(lines, "pwmWrite", 21).size(), 1u);
  EXPECT_TRUE(testsupport::read_trace(sandbox.path("absent")).empty());
}

TEST(DaemonProcess, RunsTheBuiltDaemonOnTheSandboxSettings) {
  Sandbox sandbox;
  sandbox.write_settings(4242, "[broker]\nuser = pilot\npassword = s3cret\n");
  testsupport::Daemon daemon(sandbox, {"--check-config"});
  EXPECT_EQ(daemon.wait_exit(30s), 0) << daemon.err();
  std::string out = daemon.out();
  for (const std::string &line : std::vector<std::string>{
           "port = 4242\n", "user = pilot\n", "identity_file = " + sandbox.identity_path() + "\n",
           "trace = " + sandbox.trace_path() + "\n", "backend = sim\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << " missing from\n" << out;
  }
  EXPECT_EQ(out.find("s3cret"), std::string::npos);
}

// wait_ready returns only once a command is taken: the daemon subscribed, and
// its stale-command window over, at any pace of the start-up.
TEST(DaemonProcess, ReadyMeansTheFirstCommandIsTaken) {
  testsupport::Broker broker;
  struct Case {
    const char *id;
    const char *extra_ini;
  } cases[] = {{"AB01QUICK", ""}, {"AB01TENTH", "[sim]\nstartup_scale = 0.1\n"}};
  std::vector<std::unique_ptr<Sandbox>> sandboxes;
  std::vector<std::unique_ptr<testsupport::Daemon>> daemons;
  for (const Case &c : cases) {
    sandboxes.push_back(std::make_unique<Sandbox>());
    sandboxes.back()->write_identity(std::string(c.id) + "\n");
    sandboxes.back()->write_settings(broker.port(), c.extra_ini);
    daemons.push_back(std::make_unique<testsupport::Daemon>(*sandboxes.back()));
  }
  testsupport::MqttPeer app(broker.port());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].id);
    testsupport::Daemon &daemon = *daemons[i];
    ASSERT_TRUE(testsupport::wait_ready(daemon)) << daemon.out() << daemon.err();
    app.publish(testsupport::command_topic(cases[i].id), testsupport::pin_command(3, 1));
    EXPECT_TRUE(daemon.wait_stdout("pin:3,1\n", 5s)) << daemon.out() << daemon.err();
    EXPECT_EQ(daemon.out().find("正在处理过期消息"), std::string::npos) << daemon.out();
  }
}
