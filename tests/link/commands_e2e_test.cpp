// Command messages end to end: the app publishes through a real broker to
// the daemon on the simulated board, and the test reads what the daemon
// printed and what reached the pins (its trace file).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "tests/link/link_e2e.h"
#include "tests/link/loopback_namespace.h"

namespace {

using namespace linktest;
using testsupport::drive_command;
using testsupport::monotonic_ns;
using testsupport::pin_command;

constexpr std::int64_t kMs = 1000000;

using Write = testsupport::PinWrite;

// A car's failsafe keeps writing throttle 75, steering 70 and the table pins
// low; what a command did is everything else on pins 21 and 2, and pin 3,
// which is in no table.
bool is_command_write(const TraceLine &line) {
  if (line.call == "digitalWrite") return line.pin == 3;
  if (line.call != "pwmWrite") return false;
  return (line.pin == 21 && line.value != 75) || (line.pin == 2 && line.value != 70);
}

std::vector<Write> command_writes(const std::vector<TraceLine> &trace, std::int64_t from, std::int64_t to) {
  std::vector<Write> writes;
  for (const TraceLine &line : trace) {
    if (line.t_ns >= from && line.t_ns <= to && is_command_write(line))
      writes.push_back({line.call, line.pin, line.value});
  }
  return writes;
}

std::vector<std::int64_t> times_of(const std::vector<TraceLine> &trace, const std::string &call, int pin,
                                   int value, std::int64_t from) {
  std::vector<std::int64_t> times;
  for (const TraceLine &line : trace) {
    if (line.t_ns >= from && line.call == call && line.pin == pin && line.value == value)
      times.push_back(line.t_ns);
  }
  return times;
}

std::optional<std::int64_t> first_after(const std::vector<std::int64_t> &times, std::int64_t t) {
  for (std::int64_t time : times) {
    if (time > t) return time;
  }
  return std::nullopt;
}

std::string with_nul_inside(const std::string &text) {
  std::string copy = text;
  copy.insert(copy.find(":3") + 1, 1, '\0');
  return copy;
}

struct WireCase {
  const char *name;
  std::string payload;
  std::vector<std::string> out;
  std::vector<std::string> err;  // with err_is_prefix: what the one line starts with
  std::vector<Write> writes;
  bool err_is_prefix = false;
};

// Sends each payload followed by two markers (an unknown type for standard
// output, bad JSON for standard error) and compares what came before them.
void check_wire_cases(Device &car, testsupport::MqttPeer &app, const std::vector<WireCase> &cases) {
  std::size_t out_at = car.daemon.out().size();
  std::size_t err_at = car.daemon.err().size();
  int marker = 9100;
  for (const WireCase &c : cases) {
    SCOPED_TRACE(c.name);
    ++marker;
    const std::string out_marker = "message_type: " + std::to_string(marker) + "\n";
    const std::string err_marker = "Error before: [mark-" + std::to_string(marker) + "]";
    const std::int64_t sent = monotonic_ns();
    app.publish(car.command_topic(), c.payload);
    app.publish(car.command_topic(), type_only_command(marker));
    app.publish(car.command_topic(), "mark-" + std::to_string(marker));
    ASSERT_TRUE(car.daemon.wait_stdout(out_marker, 10s)) << car.daemon.out();
    ASSERT_TRUE(car.daemon.wait_stderr(err_marker, 10s)) << car.daemon.err();
    const std::int64_t handled = monotonic_ns();

    EXPECT_EQ(
        joined(command_lines(car.daemon.out(), out_at, out_marker.substr(0, out_marker.size() - 1), &out_at)),
        joined(c.out));
    std::vector<std::string> err = command_lines(car.daemon.err(), err_at, err_marker, &err_at);
    if (c.err_is_prefix) {
      ASSERT_EQ(err.size(), 1u);
      EXPECT_EQ(err[0].rfind(c.err[0], 0), 0u) << err[0].substr(0, 100);
    } else {
      EXPECT_EQ(joined(err), joined(c.err));
    }
    EXPECT_EQ(command_writes(trace_through(car, handled), sent, handled), c.writes);
  }
}

std::vector<WireCase> wire_cases() {
  const std::string drive_3_7 =
      R"({"head":{"message_type":3.7},"body":{"pwm_ctrl":{"mode":1,"type":0,"val":200},"pin_setctrl":{}}})";
  const std::string upper_case =
      R"({"HEAD":{"MESSAGE_TYPE":4},"Body":{"Pwm_Ctrl":{},"PIN_SETCTRL":{"PIN":3,"Val":1}}})";
  const std::string saturated =
      R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":1,"type":-1e999,"val":1e999},"pin_setctrl":{}}})";
  const std::string no_mode =
      R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":0,"val":200},"pin_setctrl":{}}})";
  const std::string reboot_without_pin_setctrl = R"({"head":{"message_type":1},"body":{"pwm_ctrl":{}}})";
  const std::string big = pin_command(3, 1).insert(1, std::string(200000, ' '));
  // The packet also holds its header and the topic.
  const std::string near_limit = pin_command(3, 1).insert(1, std::string(60000, ' '));
  return {
      {"empty payload", "", {}, {}, {}},
      {"NUL byte inside", with_nul_inside(pin_command(3, 1)), {}, {"Error before: [\\x003,"}, {}, true},
      {"bad JSON forging a line and a terminal escape",
       "x\nstopped by SIGTERM, outputs set to their safe state\x1b[2J",
       {},
       {"Error before: [x\\nstopped by SIGTERM, outputs set to their safe state\\x1b[2J]"},
       {}},
      {"a member given twice",
       R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":3,"val":1,"pin":4}}})",
       {},
       {"Dropped command on app2dev/CA01LINK: member \"pin\" given twice"},
       {}},
      {"a reboot smuggled in a name with an escaped NUL is not a reboot",
       R"({"head":{"message_type\u0000":1,"message_type":3},"body":{"pwm_ctrl":{"mode":1,"type":0,"val":200},"pin_setctrl":{}}})",
       {"message_type: 3", "typeTemp:0", "modeTemp:1", "valTemp:200"},
       {},
       {{"pwmWrite", 21, 55}}},
      {"the power monitor's bus pin",
       pin_command(1, 1),
       {"message_type: 4"},
       {"Refused pin command: pin 1 is the power monitor's bus"},
       {}},
      {"bad JSON", "not json", {}, {"Error before: [not json]"}, {}},
      {"deep nesting", std::string(3000, '[') + std::string(3000, ']'), {}, {"Error before: ["}, {}, true},
      {"top-level array", "[1,2]", {}, {}, {}},
      {"top-level number", "3", {}, {}, {}},
      {"message_type a string",
       R"({"head":{"message_type":"4"},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":3,"val":1}}})",
       {},
       {},
       {}},
      {"body without pwm_ctrl",
       R"({"head":{"message_type":4},"body":{"pin_setctrl":{"pin":3,"val":1}}})",
       {},
       {},
       {}},
      {"reboot without pin_setctrl", reboot_without_pin_setctrl, {}, {}, {}},
      {"3.7 counts as 3",
       drive_3_7,
       {"message_type: 3", "typeTemp:0", "modeTemp:1", "valTemp:200"},
       {},
       {{"pwmWrite", 21, 55}}},
      {"names in capitals",
       upper_case,
       {"message_type: 4", "pinTemp:3", "valTemp:1", "pin:3,1"},
       {},
       {{"digitalWrite", 3, 1}}},
      {"unknown type", type_only_command(7), {"message_type: 7"}, {}, {}},
      {"infinite values saturate",
       saturated,
       {"message_type: 3", "typeTemp:0", "modeTemp:1", "valTemp:255"},
       {},
       {}},
      {"negative value keeps its low byte",
       drive_command(1, 0, -56),
       {"message_type: 3", "typeTemp:0", "modeTemp:1", "valTemp:200"},
       {},
       {{"pwmWrite", 21, 55}}},
      {"pin val 256 is low",
       pin_command(3, 256),
       {"message_type: 4", "pinTemp:3", "valTemp:0", "pin:3,0"},
       {},
       {{"digitalWrite", 3, 0}}},
      {"drive command without mode",
       no_mode,
       {"message_type: 3"},
       {"Dropped drive command: \"mode\" is missing or not a number"},
       {}},
      {"a payload just within the announced packet size",
       near_limit,
       {"message_type: 4", "pinTemp:3", "valTemp:1", "pin:3,1"},
       {},
       {{"digitalWrite", 3, 1}}},
      {"a payload past the announced packet size never arrives", big, {}, {}, {}},
  };
}

// Reboot and refresh commands every 100 ms must not hold the failsafe off.
void check_reboot_and_refresh_leave_the_failsafe_alone(Device &car, testsupport::MqttPeer &app) {
  const std::int64_t start = monotonic_ns();
  app.publish(car.command_topic(), pin_command(3, 1));
  for (int i = 0; i < 15; ++i) {
    std::this_thread::sleep_for(100ms);
    app.publish(car.command_topic(), testsupport::reboot_command());
    app.publish(car.command_topic(), testsupport::refresh_command());
  }
  std::this_thread::sleep_for(300ms);
  std::vector<TraceLine> trace = trace_through(car, monotonic_ns());
  std::vector<std::int64_t> pin_set = times_of(trace, "digitalWrite", 3, 1, start);
  ASSERT_FALSE(pin_set.empty());
  std::optional<std::int64_t> fired =
      first_after(times_of(trace, "pwmWrite", 21, 75, start), pin_set.front());
  ASSERT_TRUE(fired.has_value()) << "no failsafe after the pin command";
  EXPECT_LT(*fired - pin_set.front(), 1200 * kMs) << "reboot or refresh commands held the failsafe off";
  EXPECT_GE(car.sandbox.calls_of("sudo").size(), 10u);
  for (const auto &call : car.sandbox.calls_of("sudo"))
    EXPECT_EQ(call, (std::vector<std::string>{"sudo", "reboot"}));
}

// Drive commands every 300 ms hold the failsafe off; after a gap it comes
// back and is applied again on every tick.
void check_failsafe_cadence(Device &car, testsupport::MqttPeer &app) {
  const std::int64_t start = monotonic_ns();
  for (int i = 0; i < 12; ++i) {
    app.publish(car.command_topic(), drive_command(1, 0, 200));
    std::this_thread::sleep_for(300ms);
  }
  std::this_thread::sleep_for(1500ms);
  std::vector<TraceLine> trace = trace_through(car, monotonic_ns());
  std::vector<std::int64_t> commands = times_of(trace, "pwmWrite", 21, 55, start);
  std::vector<std::int64_t> failsafe = times_of(trace, "pwmWrite", 21, 75, start);
  ASSERT_EQ(commands.size(), 12u);

  // Judged on the arrival times, so a late delivery on a loaded machine is
  // not taken for a failsafe fault.
  int close_pairs = 0;
  for (std::size_t i = 1; i < commands.size(); ++i) {
    if (commands[i] - commands[i - 1] >= 350 * kMs) continue;
    ++close_pairs;
    std::optional<std::int64_t> fired = first_after(failsafe, commands[i - 1]);
    EXPECT_TRUE(!fired || *fired > commands[i])
        << "failsafe fired between commands " << i - 1 << " and " << i;
  }
  EXPECT_GE(close_pairs, 3) << "too few commands arrived 300 ms apart to judge";

  std::optional<std::int64_t> fired = first_after(failsafe, commands.back());
  ASSERT_TRUE(fired.has_value()) << "no failsafe after the last drive command";
  EXPECT_GE(*fired - commands.back(), 350 * kMs);
  EXPECT_LE(*fired - commands.back(), 1000 * kMs);
  std::size_t repeats = 0;
  for (std::int64_t t : failsafe) repeats += t > *fired && t <= *fired + 1000 * kMs;
  EXPECT_GE(repeats, 4u) << "the failsafe is applied again on every tick";
}

// A reboot whose sudo takes 3 s runs beside the command path: the commands
// behind it are applied at once, and the failsafe still follows the last one.
void check_commands_go_on_while_a_reboot_runs(Device &car, testsupport::MqttPeer &app) {
  // Also lists the descriptors that the script's shell holds: what it
  // inherited, and 255, the script it reads.
  car.sandbox.stand_in("sudo", "ls /proc/$$/fd > '" + car.sandbox.path("inherited") + "'; sleep 3");
  const std::size_t calls_before = car.sandbox.calls_of("sudo").size();
  const std::size_t pins_before = count_of(car.daemon.out(), "pin:3,0");
  const std::int64_t start = monotonic_ns();
  app.publish(car.command_topic(), drive_command(1, 0, 200));
  app.publish(car.command_topic(), testsupport::reboot_command());
  app.publish(car.command_topic(), pin_command(3, 0));
  EXPECT_TRUE(car.daemon.wait_stdout("pin:3,0", 1500ms)) << "the reboot held up the command behind it";
  std::this_thread::sleep_for(2000ms);
  EXPECT_EQ(count_of(car.daemon.out(), "pin:3,0"), pins_before + 1);
  std::vector<TraceLine> trace = trace_through(car, monotonic_ns());
  std::vector<std::int64_t> commands = times_of(trace, "pwmWrite", 21, 55, start);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(car.sandbox.calls_of("sudo").size(), calls_before + 1);
  std::optional<std::int64_t> fired = first_after(times_of(trace, "pwmWrite", 21, 75, start), commands[0]);
  ASSERT_TRUE(fired.has_value()) << "no failsafe after the last command";
  EXPECT_LT(*fired - commands[0], 1500 * kMs);
  EXPECT_EQ(car.sandbox.read_file("inherited"), "0\n1\n2\n255\n")
      << "a child holding the broker socket keeps the session open";
}

TEST(LinkEndToEnd, CarCommandsThroughTheBroker) {
  testsupport::Broker broker;
  Device car(broker.port(), "CA01LINK");
  testsupport::MqttPeer app(broker.port());
  ASSERT_TRUE(testsupport::wait_ready(car.daemon)) << car.daemon.out() << car.daemon.err();

  check_wire_cases(car, app, wire_cases());
  EXPECT_TRUE(car.sandbox.calls_of("sudo").empty());
  check_reboot_and_refresh_leave_the_failsafe_alone(car, app);
  check_failsafe_cadence(car, app);
  check_commands_go_on_while_a_reboot_runs(car, app);
}

// One daemon per further device type on one broker, started together.
TEST(LinkEndToEnd, PinAndDriveCommandsOnEachDeviceType) {
  testsupport::Broker broker;
  Device none(broker.port(), "NN00LINK");
  Device switches(broker.port(), "SW02LINK");
  Device boat(broker.port(), "BT03LINK");
  Device head(broker.port(), "PT04LINK");
  testsupport::MqttPeer app(broker.port());
  for (Device *device : {&none, &switches, &boat, &head}) {
    ASSERT_TRUE(testsupport::wait_ready(device->daemon))
        << device->device_id << device->daemon.out() << device->daemon.err();
  }
  const std::int64_t start = monotonic_ns();
  for (Device *device : {&none, &switches, &boat, &head}) {
    app.publish(device->command_topic(), pin_command(3, 1));
    app.publish(device->command_topic(), drive_command(1, 0, 200));
  }
  for (Device *device : {&none, &switches, &boat, &head}) {
    SCOPED_TRACE(device->device_id);
    EXPECT_TRUE(device->daemon.wait_stdout("pin:3,1\n", 10s));
    EXPECT_TRUE(device->daemon.wait_stdout("typeTemp:0\nmodeTemp:1\nvalTemp:200\n", 10s));
  }
  std::this_thread::sleep_for(1000ms);
  auto writes_since = [&](const Device &device, const std::string &call, int pin) {
    return testsupport::only(testsupport::calls_since(device.trace(), start), call, pin);
  };
  for (Device *device : {&none, &switches, &boat, &head}) {
    SCOPED_TRACE(device->device_id);
    std::vector<TraceLine> pin3 = writes_since(*device, "digitalWrite", 3);
    ASSERT_FALSE(pin3.empty());
    EXPECT_EQ(pin3.front().value, 1);
  }
  auto duties = [&](const Device &device) {
    std::vector<int> values;
    for (const TraceLine &line : writes_since(device, "pwmWrite", 21)) values.push_back(line.value);
    return values;
  };
  // A car would write throttle 55; nothing else is driven by this command here.
  for (Device *device : {&none, &switches}) {
    std::vector<int> values = duties(*device);
    EXPECT_EQ(std::count(values.begin(), values.end(), 55), 0) << device->device_id;
  }
  std::vector<int> boat_duties = duties(boat);
  EXPECT_TRUE(std::any_of(boat_duties.begin(), boat_duties.end(), [](int d) { return d > 0; }))
      << "the boat's pool worker drove its motors";
  EXPECT_FALSE(duties(head).empty()) << "the head moved its tilt servo";
}

constexpr const char *kInsideNamespace = "TELEOPD_LINK_TEST_IN_NAMESPACE";
constexpr int kSkipped = 77;

// Runs this same test again in a child that has a network namespace of its
// own, with only the loopback interface up; the broker and the daemon that the
// child starts live there too.
void rerun_in_loopback_only_namespace(const char *test_name) {
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t child = ::fork();
  if (child == 0) {
    std::string why;
    if (!enter_loopback_only_namespace(why)) {
      std::fprintf(stderr, "%s\n", why.c_str());
      ::_exit(kSkipped);
    }
    ::setenv(kInsideNamespace, "1", 1);
    std::string filter = std::string("--gtest_filter=") + test_name;
    ::execl("/proc/self/exe", "/proc/self/exe", filter.c_str(), static_cast<char *>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kSkipped)
    GTEST_SKIP() << "no network namespace for the test";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the run inside the namespace failed (output above)";
}

TEST(LinkEndToEnd, StatusReportOnBothTopicsFromALoopbackOnlyHost) {
  if (std::getenv(kInsideNamespace) == nullptr) {
    rerun_in_loopback_only_namespace("LinkEndToEnd.StatusReportOnBothTopicsFromALoopbackOnlyHost");
    return;
  }
  testsupport::Broker broker;
  testsupport::MqttPeer app(broker.port());
  app.subscribe("dev2app/CA01NS");
  app.subscribe("CA01NS");
  Device car(broker.port(), "CA01NS");
  const std::string expected =
      R"({"body":{"ip":"127.0.0.1","ID":"app2dev/CA01NS","V:":"12.00","I:":"0.50"},"head":{"message_type":1}})";
  std::optional<std::string> status = app.wait_message("dev2app/CA01NS", 60s);
  std::optional<std::string> bare = app.wait_message("CA01NS", 5s);
  ASSERT_TRUE(status.has_value()) << car.daemon.out() << car.daemon.err();
  EXPECT_EQ(*status, expected);
  EXPECT_EQ(bare, expected);
  // The console's writer may still hold the lines a moment after the report went out.
  EXPECT_TRUE(car.daemon.wait_stdout("ip:127.0.0.1\n", 5s)) << car.daemon.out();
  EXPECT_TRUE(car.daemon.wait_stdout(expected + "\n", 5s)) << car.daemon.out();
}

}  // namespace
