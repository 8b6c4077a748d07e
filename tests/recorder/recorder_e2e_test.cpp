// The daemon's flight record end to end: what a drive with a cut of the link
// leaves in it, kill -9 mid-drive and the record read back after the restart,
// and the fetch through the broker with teleopctl under the fleet's ACL.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "recorder/ring_file.h"
#include "tests/support/broker.h"
#include "tests/support/commands.h"
#include "tests/support/daemon.h"
#include "tests/support/mqtt_peer.h"
#include "tests/support/sandbox.h"
#include "tests/support/trace.h"

namespace {

using namespace std::chrono_literals;
using recorder::Event;
using recorder::Kind;
using recorder::Verdict;
using testsupport::Broker;
using testsupport::Daemon;
using testsupport::MqttPeer;
using testsupport::Program;
using testsupport::Sandbox;

std::int64_t steady_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// A drive forward as teleopctl sends it: stamped with its send time and sender.
std::string stamped_drive(int val) {
  return R"({"head":{"message_type":3,"sent":)" + std::to_string(steady_ms()) +
         R"(,"sender":"recorder-test"},"body":{"pwm_ctrl":{"mode":1,"type":0,"val":)" + std::to_string(val) +
         R"(},"pin_setctrl":{}}})";
}

void drive_for(MqttPeer &app, const std::string &topic, std::chrono::milliseconds length, int val = 100) {
  const auto end = std::chrono::steady_clock::now() + length;
  while (std::chrono::steady_clock::now() < end) {
    app.publish(topic, stamped_drive(val));
    std::this_thread::sleep_for(100ms);
  }
}

std::vector<Event> ring_events(const std::string &path) {
  std::string why;
  const std::optional<recorder::RingContents> ring = recorder::read_ring(path, why);
  return ring ? ring->events : std::vector<Event>{};
}

// Polls the ring (as written so far) until it holds what is wanted.
std::vector<Event> ring_when(const std::string &path,
                             const std::function<bool(const std::vector<Event> &)> &wanted,
                             std::chrono::seconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<Event> events = ring_events(path);
  while (!wanted(events) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    events = ring_events(path);
  }
  return events;
}

bool is_command(const Event &event, Verdict verdict) {
  return event.kind == Kind::command && event.detail == static_cast<std::uint8_t>(verdict);
}
bool is_link(const Event &event, recorder::LinkEvent what) {
  return event.kind == Kind::link && event.detail == static_cast<std::uint8_t>(what);
}
bool is_failsafe(const Event &event, bool engaged) {
  return event.kind == Kind::failsafe && (event.detail != 0) == engaged;
}

std::size_t count_if(const std::vector<Event> &events, const std::function<bool(const Event &)> &which) {
  return static_cast<std::size_t>(std::ranges::count_if(events, which));
}

// The index of the first event at or after from that matches, or events.size().
std::size_t first_from(const std::vector<Event> &events, std::size_t from,
                       const std::function<bool(const Event &)> &which) {
  for (std::size_t at = from; at < events.size(); ++at) {
    if (which(events[at])) return at;
  }
  return events.size();
}

// A command the judge dropped for the time it took on its way, whichever way it told.
bool held_up(const Event &event) {
  return is_command(event, Verdict::late_by_stamp) || is_command(event, Verdict::held_on_path) ||
         is_command(event, Verdict::backlog);
}

struct Car {
  explicit Car(int port, const std::string &device_id, const std::string &extra = "") : id(device_id) {
    sandbox.write_identity(device_id + "\n");
    sandbox.write_settings(port, extra);
  }
  std::string command_topic() const { return testsupport::command_topic(id); }
  std::string id;
  Sandbox sandbox;
};

// Stamped commands that the broker held while it hung arrive all at once
// when it goes on and are dropped as held up; the failsafe engaged meanwhile;
// a restart of the broker shows as the link's loss and return; the drive
// after it releases the failsafe. All in that order, at the trace's times.
TEST(FlightRecord, ADriveWithACutOfTheLinkAndARelease) {
  Broker broker;
  // Commands held by the broker for half a second and more are late.
  Car car(broker.port(), "AB01CUT", "[commands]\nmax_age = 0.2\n");
  Daemon daemon(car.sandbox);
  ASSERT_TRUE(testsupport::wait_ready(daemon)) << daemon.err();
  MqttPeer app(broker.port());
  drive_for(app, car.command_topic(), 800ms);
  broker.signal(SIGSTOP);
  drive_for(app, car.command_topic(), 1200ms);
  std::this_thread::sleep_for(600ms);
  broker.signal(SIGCONT);
  const std::string ring = car.sandbox.record_path();
  ASSERT_FALSE(ring_when(ring, [](const auto &events) { return count_if(events, held_up) > 0; }).empty());
  broker.stop();
  broker.start();
  const auto up_again = [](const std::vector<Event> &events) {
    return count_if(events, [](const Event &e) { return is_link(e, recorder::LinkEvent::up); }) >= 2;
  };
  ASSERT_TRUE(up_again(ring_when(ring, up_again))) << daemon.err();
  ASSERT_TRUE(testsupport::wait_ready(daemon)) << daemon.err();
  drive_for(app, car.command_topic(), 500ms, 150);
  const std::vector<Event> events = ring_when(ring, [](const auto &so_far) {
    // Engaged at the start, during the cut and after the last drive.
    return count_if(so_far, [](const Event &e) { return is_failsafe(e, true); }) >= 3;
  });

  // In order: applied, engaged, held up, lost, up, applied, released.
  const std::size_t applied =
      first_from(events, 0, [](const Event &e) { return is_command(e, Verdict::applied); });
  const std::size_t engaged =
      first_from(events, applied, [](const Event &e) { return is_failsafe(e, true); });
  // Stamped: the first one held up says so by its send time.
  const std::size_t late =
      first_from(events, engaged, [](const Event &e) { return is_command(e, Verdict::late_by_stamp); });
  const std::size_t lost =
      first_from(events, late, [](const Event &e) { return is_link(e, recorder::LinkEvent::lost); });
  const std::size_t up =
      first_from(events, lost, [](const Event &e) { return is_link(e, recorder::LinkEvent::up); });
  const std::size_t again =
      first_from(events, up, [](const Event &e) { return is_command(e, Verdict::applied); });
  const std::size_t released =
      first_from(events, again, [](const Event &e) { return is_failsafe(e, false); });
  ASSERT_LT(released, events.size()) << daemon.err();
  EXPECT_EQ(events[applied].c, 100);
  EXPECT_EQ(events[applied].text_view(), "recorder-test");
  EXPECT_GE(events[late].x, 200) << "a late command's age is over the 200 ms allowed";
  EXPECT_EQ(events[again].c, 150);
  // Nothing from the broker's backlog drove: no command applied between the engagement and the return.
  EXPECT_EQ(first_from(events, engaged, [](const Event &e) { return is_command(e, Verdict::applied); }),
            again);
  EXPECT_GE(count_if(events, held_up), 5u);
  // Monotonic and wall clocks both go forward through it.
  for (std::size_t at = 1; at < events.size(); ++at)
    EXPECT_GE(events[at].monotonic_ns, events[at - 1].monotonic_ns);

  // The times agree with the trace: the first throttle write of the drive and
  // the failsafe's first neutral write after it.
  const std::vector<testsupport::TraceLine> trace = testsupport::read_trace(car.sandbox.trace_path());
  auto trace_at = [&](std::int64_t after_ns, int value) -> std::optional<std::int64_t> {
    for (const auto &line : trace) {
      if (line.t_ns >= after_ns && line.call == "pwmWrite" && line.pin == 21 && line.value == value)
        return line.t_ns;
    }
    return std::nullopt;
  };
  const std::optional<std::int64_t> throttle = trace_at(events[applied].monotonic_ns, 68);
  ASSERT_TRUE(throttle);
  EXPECT_LT(*throttle - events[applied].monotonic_ns, 100'000'000);
  const std::optional<std::int64_t> neutral = trace_at(*throttle, 75);
  ASSERT_TRUE(neutral);
  EXPECT_LT(std::abs(events[engaged].monotonic_ns - *neutral), 100'000'000);
}

std::size_t applied_count(const std::vector<Event> &events) {
  return count_if(events, [](const Event &e) { return is_command(e, Verdict::applied); });
}

// kill -9 in the middle of a drive: what was written before it is there and
// the ring is whole; the next run goes on after it, and --record-dump reads it.
TEST(FlightRecord, KillNineMidDriveAndReadBackAfterTheRestart) {
  Broker broker;
  Car car(broker.port(), "AB01KILL");
  const std::string ring = car.sandbox.record_path();
  std::size_t written_before_kill = 0;
  {
    Daemon daemon(car.sandbox);
    ASSERT_TRUE(testsupport::wait_ready(daemon)) << daemon.err();
    MqttPeer app(broker.port());
    std::thread drive([&] { drive_for(app, car.command_topic(), 3000ms); });
    written_before_kill =
        applied_count(ring_when(ring, [](const auto &events) { return applied_count(events) >= 10; }));
    daemon.signal(SIGKILL);
    drive.join();
    ASSERT_TRUE(daemon.wait_exit(5s));
  }
  ASSERT_GE(written_before_kill, 10u);
  const std::vector<Event> after_kill = ring_events(ring);
  EXPECT_GE(applied_count(after_kill), written_before_kill);
  EXPECT_EQ(count_if(after_kill, [](const Event &e) { return e.kind == Kind::stop; }), 0u)
      << "no stop was recorded";
  {
    Daemon daemon(car.sandbox);
    ASSERT_TRUE(testsupport::wait_ready(daemon)) << daemon.err();
    const auto restarted = ring_when(ring, [](const auto &events) {
      return count_if(events, [](const Event &e) { return e.kind == Kind::start; }) == 2;
    });
    const std::size_t second_start =
        first_from(restarted, 1, [](const Event &e) { return e.kind == Kind::start; });
    ASSERT_LT(second_start, restarted.size());
    EXPECT_EQ(applied_count({restarted.begin(), restarted.begin() + static_cast<long>(second_start)}),
              applied_count(after_kill));
    daemon.signal(SIGTERM);
    ASSERT_EQ(daemon.wait_exit(5s), 0);
  }
  Program dump({TELEOPD_BINARY, "--record-dump", ring}, testsupport::environment_with({}));
  ASSERT_EQ(dump.wait_exit(10s), 0) << dump.err();
  const std::string out = dump.out();
  EXPECT_NE(out.find("# flight record of AB01KILL: "), std::string::npos);
  EXPECT_NE(out.find("command drive type 0 mode 1 val 100 from recorder-test sent "), std::string::npos)
      << out;
  EXPECT_NE(out.find(": applied\n"), std::string::npos);
  EXPECT_NE(out.find("outputs throttle 68 steering 70"), std::string::npos);
  EXPECT_NE(out.find("stop: SIGTERM\n"), std::string::npos) << "the stop is written before the process ends";
  EXPECT_LT(out.find("  start\n"), out.rfind("  start\n"));

  // A ring that is not one is refused in one line with its own status.
  car.sandbox.write_file("not.ring", std::string(4000, 'x'));
  Program refused({TELEOPD_BINARY, "--record-dump", car.sandbox.path("not.ring")},
                  testsupport::environment_with({}));
  EXPECT_EQ(refused.wait_exit(10s), 65);
  EXPECT_EQ(refused.out(), "");
  EXPECT_EQ(std::ranges::count(refused.err(), '\n'), 1) << refused.err();
  EXPECT_NE(refused.err().find("not a teleopd flight record; not read"), std::string::npos) << refused.err();
}

struct Fetched {
  int status;
  std::string out;
  std::string err;
};

Fetched teleopctl(const std::vector<std::string> &arguments, const std::vector<std::string> &env = {}) {
  std::vector<std::string> argv = {TELEOPCTL_BINARY};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  Program program(argv, testsupport::environment_with(env));
  const std::optional<int> status = program.wait_exit(30s);
  return {status.value_or(-1), program.out(), program.err()};
}

const std::string kAclFile = std::string(TELEOPD_SOURCE_DIR) + "/packaging/fleet/teleopd-fleet.acl";

// Under the shipped ACL, the app's account fetches a device's record and
// another device's account can neither ask for it nor read an answer.
TEST(FlightRecord, FetchedByTheAppAndByNoOtherDevice) {
  Sandbox passwords;
  Broker broker(
      testsupport::password_file_config(
          passwords.dir(), {{"app", "app-pass"}, {"AB01ONE", "one-pass"}, {"AB01TWO", "two-pass"}}) +
      "acl_file " + kAclFile + "\n");
  Car car(broker.port(), "AB01ONE", "[broker]\nuser = AB01ONE\npassword = one-pass\n");
  Daemon daemon(car.sandbox);
  ASSERT_TRUE(testsupport::wait_ready(daemon)) << daemon.err();
  ASSERT_TRUE(daemon.wait_stderr("Subscribed to app2dev/AB01ONE/record", 5s)) << daemon.err();
  MqttPeer app(broker.port(), "app", "app-pass");
  app.subscribe("dev2app/AB01ONE/record/#");
  app.subscribe("dev2app/AB01TWO");
  drive_for(app, car.command_topic(), 500ms);

  MqttPeer two(broker.port(), "AB01TWO", "two-pass");
  two.subscribe("dev2app/AB01ONE/record/#");
  two.publish("app2dev/AB01ONE/record", R"({"id":"0badc0de","since":0})");
  // The broker keeps one client's messages in order: once this is through, the request was too.
  two.publish("dev2app/AB01TWO", "after the request");
  ASSERT_TRUE(app.wait_message("dev2app/AB01TWO", 5s));
  app.publish("app2dev/AB01ONE/record", R"({"id":"600d","since":0})");
  ASSERT_TRUE(app.wait_message("dev2app/AB01ONE/record/600d", 5s)) << daemon.err();
  EXPECT_TRUE(app.messages("dev2app/AB01ONE/record/0badc0de").empty()) << "two's request was answered";
  EXPECT_TRUE(two.messages("dev2app/AB01ONE/record/600d").empty()) << "two read the app's answer";

  const std::string broker_option = "--broker=127.0.0.1:" + std::to_string(broker.port());
  const Fetched timeline = teleopctl({broker_option, "--user", "app", "AB01ONE", "record", "--since", "5m"},
                                     {"TELEOPCTL_PASSWORD=app-pass"});
  ASSERT_EQ(timeline.status, 0) << timeline.err;
  EXPECT_NE(timeline.out.find("  start\n"), std::string::npos) << timeline.out;
  EXPECT_NE(timeline.out.find("from recorder-test"), std::string::npos) << timeline.out;
  EXPECT_NE(timeline.out.find("link up 127.0.0.1:"), std::string::npos) << timeline.out;
  EXPECT_EQ(timeline.out.find("one-pass"), std::string::npos) << "the password is never recorded";

  const Fetched json = teleopctl({broker_option, "--user", "app", "AB01ONE", "record", "--json"},
                                 {"TELEOPCTL_PASSWORD=app-pass"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_NE(
      json.out.find(
          R"("event":"command","command":"drive","type":0,"mode":1,"val":100,"sender":"recorder-test")"),
      std::string::npos)
      << json.out;

  const std::string plot = car.sandbox.path("drive.svg");
  const Fetched drawn = teleopctl({broker_option, "--user", "app", "AB01ONE", "record", "--plot", plot},
                                  {"TELEOPCTL_PASSWORD=app-pass"});
  ASSERT_EQ(drawn.status, 0) << drawn.err;
  const std::string svg = car.sandbox.read_file("drive.svg");
  for (const char *series : {"throttle", "steering", "bus_voltage"})
    EXPECT_NE(svg.find(std::string("data-series=\"") + series + "\""), std::string::npos) << series;
  EXPECT_NE(svg.find("class=\"mark failsafe\""), std::string::npos);

  // The console shows the same plot of the last minutes.
  Program console({TELEOPCTL_BINARY, broker_option, "--user", "app", "console", "--listen", "127.0.0.1:0"},
                  testsupport::environment_with({"TELEOPCTL_PASSWORD=app-pass"}));
  ASSERT_TRUE(console.wait_stdout("console on http://", 10s)) << console.err();
  std::smatch address;
  const std::string said = console.out();
  ASSERT_TRUE(std::regex_search(said, address, std::regex(R"(http://[^ ]+:(\d+)/)")));
  httplib::Client client("127.0.0.1", std::stoi(address[1]));
  client.set_read_timeout(15, 0);
  // Until the console has heard of the device it refuses it as unknown.
  int status = 0;
  std::string svg_page;
  for (int attempt = 0; attempt < 50 && (status == 0 || status == 404); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(100ms);
    const auto page = client.Post("/api/record", R"({"device":"AB01ONE","minutes":5})", "application/json");
    ASSERT_TRUE(page);
    status = page->status;
    svg_page = page->body;
    if (status == 200) {
      EXPECT_EQ(page->get_header_value("Content-Type"), "image/svg+xml");
    }
  }
  ASSERT_EQ(status, 200) << svg_page;
  EXPECT_NE(svg_page.find(R"(data-series="throttle")"), std::string::npos);
  EXPECT_NE(svg_page.find("AB01ONE: the last minutes"), std::string::npos);
  const auto unfit = client.Post("/api/record", R"({"device":"AB01ONE","minutes":0})", "application/json");
  ASSERT_TRUE(unfit);
  EXPECT_EQ(unfit->status, 400);

  // Another device's account: its request goes nowhere, and teleopctl says so.
  const Fetched refused =
      teleopctl({broker_option, "--user", "AB01TWO", "AB01ONE", "record"}, {"TELEOPCTL_PASSWORD=two-pass"});
  EXPECT_NE(refused.status, 0);
  EXPECT_EQ(refused.out, "");
}

}  // namespace
