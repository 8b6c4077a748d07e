// What the app sees of a device besides its reports, end to end: the daemon on
// the simulated board against a mosquitto of the test's own. Availability
// after each way the daemon can end, the retained state after drives on each
// device type, its rate under a flood, and the failsafe's lines.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/broker.h"
#include "tests/support/child_process.h"
#include "tests/support/commands.h"
#include "tests/support/daemon.h"
#include "tests/support/mqtt_peer.h"
#include "tests/support/sandbox.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Broker;
using testsupport::Daemon;
using testsupport::MqttPeer;
using testsupport::Sandbox;
using Clock = std::chrono::steady_clock;

std::string availability_topic(const std::string &id) {
  return testsupport::status_topic(id) + "/availability";
}
std::string state_topic(const std::string &id) {
  return testsupport::status_topic(id) + "/state";
}

// A daemon with its own sandbox; broker_lines go into the [broker] section.
struct Station {
  Station(int port, const std::string &device_id, const std::string &broker_lines = "") : id(device_id) {
    sandbox.write_identity(device_id + "\n");
    sandbox.write_settings(port);
    std::string ini = sandbox.read_file("settings.ini");
    ini.insert(ini.find("[broker]\n") + 9, broker_lines);
    sandbox.write_file("settings.ini", ini, 0600);
    daemon = std::make_unique<Daemon>(sandbox);
  }
  std::string id;
  Sandbox sandbox;
  std::unique_ptr<Daemon> daemon;
};

// Waits for a message on the topic that satisfies done; returns the last one seen.
template <typename Done>
std::optional<std::string> wait_for(MqttPeer &peer, const std::string &topic, Done done,
                                    std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::optional<std::string> last;
  while (Clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    std::optional<std::string> message = peer.wait_message(topic, left);
    if (!message) break;
    last = message;
    if (done(*message)) return last;
  }
  return last;
}

// What a subscriber that comes now is handed first: the retained message.
std::optional<std::string> retained(int port, const std::string &topic) {
  MqttPeer late(port);
  late.subscribe(topic);
  return late.wait_message(topic, 3s);
}

// ---- Reading the state object -----------------------------------------------

struct Json {
  explicit Json(const std::string &text) : tree(cJSON_Parse(text.c_str()), cJSON_Delete) {}
  const cJSON *at(const std::string &dotted) const {
    const cJSON *node = tree.get();
    for (std::size_t from = 0; node != nullptr && from <= dotted.size();) {
      std::size_t dot = dotted.find('.', from);
      if (dot == std::string::npos) dot = dotted.size();
      node = cJSON_GetObjectItemCaseSensitive(node, dotted.substr(from, dot - from).c_str());
      from = dot + 1;
    }
    return node;
  }
  std::optional<double> number(const std::string &dotted) const {
    const cJSON *node = at(dotted);
    return cJSON_IsNumber(node) ? std::optional<double>(node->valuedouble) : std::nullopt;
  }
  bool failsafe() const { return cJSON_IsTrue(at("failsafe")); }
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> tree;
};

struct Expected {
  std::string path;  // below "outputs"
  double value;
};

bool shows(const std::string &state, const std::vector<Expected> &expected, bool failsafe) {
  Json json(state);
  if (json.failsafe() != failsafe) return false;
  for (const Expected &e : expected) {
    if (json.number("outputs." + e.path) != e.value) return false;
  }
  return true;
}

// A car's state while the stick asks for throttle 60 (drive_command(1, 0, 150)).
bool is_driving(const std::string &state) {
  return shows(state, {{"throttle", 60}}, false);
}

// The stick held, as the app holds it: the command again every 300 ms until
// the state shows the car driving, for 15 s at most; the last state seen.
std::optional<std::string> hold_the_stick(MqttPeer &app, const std::string &id) {
  std::optional<std::string> driving;
  for (const auto until = Clock::now() + 15s; !(driving && is_driving(*driving)) && Clock::now() < until;) {
    app.publish(testsupport::command_topic(id), testsupport::drive_command(1, 0, 150));
    driving = wait_for(app, state_topic(id), is_driving, 300ms);
  }
  return driving;
}

// ---- Availability -----------------------------------------------------------

TEST(Availability, OnlineOnConnectionAndOfflineHoweverTheDaemonEnds) {
  Broker broker;
  struct Case {
    std::string id;
    int signal;
    std::string broker_lines;
    std::chrono::seconds noticed;  // how soon the broker can know
  };
  // A killed daemon's link ends at once, and the broker holds its will back
  // for the will's delay (5 s); stopped, the daemon keeps its socket open:
  // only the keep-alive (1.5 times 5 s) tells the broker that it is gone.
  const Case cases[] = {
      {"AB01AVTERM", SIGTERM, "", 5s},
      {"AB01AVKILL", SIGKILL, "", 12s},
      {"AB01AVSTOP", SIGSTOP, "", 20s},
  };
  std::vector<std::unique_ptr<Station>> stations;
  for (const Case &c : cases)
    stations.push_back(std::make_unique<Station>(broker.port(), c.id, c.broker_lines));
  for (auto &station : stations)
    ASSERT_TRUE(testsupport::wait_ready(*station->daemon)) << station->daemon->err();

  MqttPeer app(broker.port());
  app.subscribe("dev2app/+/availability");
  for (const Case &c : cases) {
    EXPECT_EQ(retained(broker.port(), availability_topic(c.id)), "online") << c.id;
    EXPECT_EQ(app.wait_message(availability_topic(c.id), 3s), "online") << c.id;
  }
  for (std::size_t i = 0; i < stations.size(); ++i) stations[i]->daemon->signal(cases[i].signal);
  EXPECT_EQ(stations[0]->daemon->wait_exit(5s), 0) << stations[0]->daemon->err();
  for (const Case &c : cases) {
    EXPECT_EQ(app.wait_message(availability_topic(c.id), c.noticed), "offline") << c.id;
    EXPECT_EQ(retained(broker.port(), availability_topic(c.id)), "offline") << c.id;
  }
  EXPECT_EQ(app.messages(availability_topic(cases[0].id)).size(), 2U)
      << "a clean stop says offline once, and the broker drops the will";
}

// An old connection's will that lands after the new "online" (a board that
// lost power and came back before the broker noticed) would show a working
// device offline until its next reconnect.
TEST(Availability, OnlineAgainWhenTheBrokerReportsTheConnectedDeviceOffline) {
  Broker broker;
  const std::pair<std::string, std::string> cases[] = {
      {"AB01AVLATE5", ""},
      {"AB01AVLATE3", "protocol = 3.1.1\n"},
  };
  std::vector<std::unique_ptr<Station>> stations;
  for (const auto &[id, lines] : cases)
    stations.push_back(std::make_unique<Station>(broker.port(), id, lines));
  for (auto &station : stations)
    ASSERT_TRUE(testsupport::wait_ready(*station->daemon)) << station->daemon->err();
  MqttPeer app(broker.port());
  app.subscribe("dev2app/+/availability");
  for (const auto &station : stations) {
    const std::string topic = availability_topic(station->id);
    ASSERT_EQ(retained(broker.port(), topic), "online") << station->id;
    // The subscription was handed the retained "online" first: taken here, it
    // cannot pass for the answer to the "offline" below.
    ASSERT_EQ(app.wait_message(topic, 3s), "online") << station->id;
    app.publish(topic, "offline", true);
    EXPECT_TRUE(wait_for(
        app, topic, [](const std::string &m) { return m == "online"; }, 5s))
        << station->id;
    EXPECT_EQ(retained(broker.port(), topic), "online") << station->id;
    EXPECT_TRUE(station->daemon->wait_stderr("reported this device offline while it is connected", 2s))
        << station->daemon->err();
  }
}

// Two boards with one device ID (a cloned SD card) take each other's
// connection over in turn; each must say so rather than drive in turns unseen.
// Both run here with one board id and one address: only the clash that the
// daemon says in its state tells the tools of the two.
TEST(Availability, TwoBoardsWithOneIdSayTheClashStopAndOneKeepsAway) {
  Broker broker;
  Station first(broker.port(), "AB01TWIN");
  Station second(broker.port(), "AB01TWIN");
  ASSERT_TRUE(testsupport::wait_ready(*first.daemon)) << first.daemon->err();
  ASSERT_TRUE(testsupport::wait_ready(*second.daemon)) << second.daemon->err();
  const std::string said =
      "Another board uses device ID AB01TWIN: its connection and this board's took each other over";
  const auto deadline = Clock::now() + 40s;
  while (Clock::now() < deadline && first.daemon->err().find(said) == std::string::npos &&
         second.daemon->err().find(said) == std::string::npos)
    std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(first.daemon->err().find(said) != std::string::npos ||
              second.daemon->err().find(said) != std::string::npos)
      << first.daemon->err() << second.daemon->err();

  // Once the other has gone, every state comes from the board that said it:
  // the one retained, then its next connection's after keeping away.
  Station &sayer = first.daemon->err().find(said) != std::string::npos ? first : second;
  Station &other = &sayer == &first ? second : first;
  other.daemon->signal(SIGTERM);
  ASSERT_TRUE(other.daemon->wait_exit(20s).has_value()) << other.daemon->err();
  const auto clash = [](const std::optional<std::string> &state) {
    return state && state->find(R"(,"clash":true,)") != std::string::npos;
  };
  MqttPeer app(broker.port());
  app.subscribe(state_topic("AB01TWIN"));
  const std::optional<std::string> state = wait_for(
      app, state_topic("AB01TWIN"), [&](const std::string &s) { return clash(s); }, 90s);
  ASSERT_TRUE(clash(state)) << state.value_or("(none)") << "\n" << sayer.daemon->err();
  EXPECT_NE(state->find(R"("board":{"id":")"), std::string::npos) << *state;
  EXPECT_TRUE(clash(retained(broker.port(), state_topic("AB01TWIN"))));

  testsupport::ChildProcess list(
      {TELEOPCTL_BINARY, "--broker=127.0.0.1:" + std::to_string(broker.port()), "list"},
      testsupport::environment_with({}));
  ASSERT_EQ(list.wait_exit(30s), 0) << list.err();
  EXPECT_NE(list.out().find("\nAB01TWIN  twin "), std::string::npos) << list.out();
  EXPECT_NE(list.err().find("AB01TWIN: board "), std::string::npos) << list.err();
  EXPECT_NE(list.err().find(" says another board uses this ID: both stopped\n"), std::string::npos)
      << list.err();

  // While the clash is known a drive is refused and the outputs stay neutral;
  // once the other board has been gone for a connection's minute, it drives.
  EXPECT_TRUE(sayer.daemon->wait_stderr(
      "drive and pin commands are refused and the outputs held at the failsafe", 5s))
      << sayer.daemon->err();
  // Sent again until one arrives: the board may be keeping away from the broker.
  const std::string refused = "Refused drive and pin commands: another board uses this device ID";
  for (const auto until = Clock::now() + 60s;
       Clock::now() < until && !sayer.daemon->wait_stderr(refused, 300ms);)
    app.publish(testsupport::command_topic(sayer.id), testsupport::drive_command(1, 0, 150));
  ASSERT_NE(sayer.daemon->err().find(refused), std::string::npos) << sayer.daemon->err();
  const std::optional<std::string> held = retained(broker.port(), state_topic(sayer.id));
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(shows(*held, {{"throttle", 75}, {"steering", 70}}, true)) << *held;

  ASSERT_TRUE(sayer.daemon->wait_stderr("The other board with this device ID has gone", 90s))
      << sayer.daemon->err();
  const std::optional<std::string> driving = hold_the_stick(app, sayer.id);
  EXPECT_TRUE(driving && is_driving(*driving)) << driving.value_or("no state") << sayer.daemon->err();
}

// ---- The state object ---------------------------------------------------------

TEST(State, ShowsTheDrivesOfEachDeviceTypeAndTheFailsafeRetained) {
  using testsupport::drive_command;
  using testsupport::pin_command;
  struct Case {
    std::string id;
    std::string device;
    std::vector<std::string> commands;
    std::vector<Expected> driven;
    std::vector<Expected> held;  // once the failsafe has engaged
  };
  const Case cases[] = {
      {"AB01STATE",
       "car",
       {drive_command(1, 0, 200), drive_command(3, 0, 100), pin_command(5, 1)},
       {{"throttle", 55}, {"steering", 105}, {"pins.5", 1}},
       {{"throttle", 75}, {"steering", 70}, {"pins.5", 0}}},
      {"AB02STATE",
       "switch",
       {pin_command(2, 1), pin_command(21, 1), pin_command(6, 1)},
       {{"pins.2", 1}, {"pins.21", 1}, {"pins.6", 1}},
       {{"pins.2", 0}, {"pins.21", 0}, {"pins.6", 0}}},
      {"AB03STATE",
       "boat",
       {drive_command(1, 0, 181)},
       {{"motor_a.duty", 1000},
        {"motor_a.forward", 1},
        {"motor_a.reverse", 0},
        {"motor_b.duty", 1000},
        {"motor_b.forward", 1},
        {"motor_b.reverse", 0}},
       {{"motor_a.duty", 0}, {"motor_a.forward", 0}, {"motor_b.duty", 0}, {"motor_b.forward", 0}}},
      {"AB04STATE",
       "pan-tilt",
       {drive_command(1, 0, 1), drive_command(3, 0, 1)},
       {{"tilt", 93}, {"pan", 93}},
       {{"tilt", 93}, {"pan", 93}}},  // the head holds its position
      {"AB09STATE", "unknown", {pin_command(5, 1)}, {}, {}},
  };
  Broker broker;
  std::vector<std::unique_ptr<Station>> stations;
  for (const Case &c : cases) stations.push_back(std::make_unique<Station>(broker.port(), c.id));
  for (auto &station : stations)
    ASSERT_TRUE(testsupport::wait_ready(*station->daemon)) << station->daemon->err();
  MqttPeer app(broker.port());
  app.subscribe("dev2app/+/state");

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    for (const std::string &command : c.commands) app.publish(testsupport::command_topic(c.id), command);
    std::optional<std::string> driven = wait_for(
        app, state_topic(c.id), [&](const std::string &s) { return shows(s, c.driven, false); }, 5s);
    ASSERT_TRUE(driven && shows(*driven, c.driven, false)) << c.id << ": " << driven.value_or("(none)");
    std::optional<std::string> held = wait_for(
        app, state_topic(c.id), [&](const std::string &s) { return Json(s).failsafe(); }, 5s);
    ASSERT_TRUE(held && shows(*held, c.held, true)) << c.id << ": " << held.value_or("(none)");

    const Json json(*held);
    EXPECT_EQ(cJSON_GetStringValue(json.at("device")), c.device);
    EXPECT_NE(cJSON_GetStringValue(json.at("version")), nullptr);
    if (c.device == "unknown") {
      EXPECT_EQ(cJSON_GetArraySize(json.at("outputs")), 0) << *held;
    }
    // Both stamps are the daemon's own: when the outputs last changed, and
    // when the failsafe took over after the last command.
    const double since_driven = Json(*driven).number("since").value_or(-1);
    const double since_held = json.number("since").value_or(-1);
    if (c.device != "unknown") {
      EXPECT_GT(since_held, since_driven) << *held;
      // 400-500 ms on an idle machine; each of the five ticks may wake late on a loaded one.
      EXPECT_LE(since_held - since_driven, 1.0) << "failsafe within a second of the last command";
    }
    EXPECT_EQ(retained(broker.port(), state_topic(c.id)), *held) << c.id << ": the last state is retained";
  }
}

// A clean stop while driving puts the outputs into their safe state, and the
// retained state says so: an app that looks later sees no throttle still on.
TEST(State, AStopWhileDrivingLeavesTheSafeOutputsRetained) {
  Broker broker;
  Station car(broker.port(), "AB01STSTOP");
  ASSERT_TRUE(testsupport::wait_ready(*car.daemon)) << car.daemon->err();
  MqttPeer app(broker.port());
  app.subscribe(state_topic(car.id));
  const std::optional<std::string> driving = hold_the_stick(app, car.id);
  ASSERT_TRUE(driving && is_driving(*driving)) << driving.value_or("no state") << car.daemon->err();
  app.publish(testsupport::command_topic(car.id), testsupport::drive_command(1, 0, 150));
  car.daemon->signal(SIGTERM);
  EXPECT_EQ(car.daemon->wait_exit(5s), 0) << car.daemon->err();
  const std::optional<std::string> left = retained(broker.port(), state_topic(car.id));
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(shows(*left, {{"throttle", 75}, {"steering", 70}}, true)) << *left;
}

TEST(State, AtMostOneMessagePerTickUnderAThousandCommandsPerSecond) {
  Broker broker;
  Station car(broker.port(), "AB01FLOOD");
  ASSERT_TRUE(testsupport::wait_ready(*car.daemon)) << car.daemon->err();
  MqttPeer app(broker.port());
  app.subscribe(state_topic(car.id));
  ASSERT_TRUE(app.wait_message(state_topic(car.id), 3s)) << "the retained state";
  const std::size_t before = app.messages(state_topic(car.id)).size();

  // Throttle 60 and 55 in turn, one command a millisecond, ending on 60.
  constexpr int kCommands = 2000;
  const auto start = Clock::now();
  for (int i = 0; i < kCommands; ++i) {
    std::this_thread::sleep_until(start + i * 1ms);
    app.publish(testsupport::command_topic(car.id), testsupport::drive_command(1, 0, i % 2 == 0 ? 200 : 150));
  }
  const auto sent = Clock::now();
  std::optional<std::string> last = wait_for(
      app, state_topic(car.id),
      [](const std::string &s) {
        return shows(s, {{"throttle", 60}}, false);
      },
      3s);
  ASSERT_TRUE(last) << "the state after the flood shows its last command";
  const auto ticks = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start) / 100ms;
  const std::size_t during = app.messages(state_topic(car.id)).size() - before;
  EXPECT_GE(during, 2U) << "the flood was shown as it went";
  EXPECT_LE(during, static_cast<std::size_t>(ticks) + 2) << "at most one state message per 100 ms tick";
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(sent - start).count(), 20'000);
}

// ---- The failsafe's lines ------------------------------------------------------

TEST(FailsafeLines, OneWhenItEngagesAfterCommandsStopAndOneWhenTheyResume) {
  Broker broker;
  Station car(broker.port(), "AB01LINES");
  ASSERT_TRUE(testsupport::wait_ready(*car.daemon)) << car.daemon->err();
  MqttPeer app(broker.port());
  auto burst = [&] {
    for (int i = 0; i < 5; ++i) {
      app.publish(testsupport::command_topic(car.id), testsupport::pin_command(3, i % 2));
      std::this_thread::sleep_for(100ms);
    }
  };
  const std::string engaged = "failsafe engaged: no drive or pin command for ";
  const std::string released = "failsafe released: commands resumed after ";
  burst();
  ASSERT_TRUE(car.daemon->wait_stderr(engaged, 3s)) << car.daemon->err();
  std::this_thread::sleep_for(1500ms);  // fifteen ticks more, all engaged
  burst();
  ASSERT_TRUE(car.daemon->wait_stderr(released, 3s)) << car.daemon->err();
  std::this_thread::sleep_for(1500ms);
  car.daemon->signal(SIGTERM);
  ASSERT_EQ(car.daemon->wait_exit(5s), 0);

  const std::string err = car.daemon->err();
  auto count = [&err](const std::string &text) {
    std::size_t n = 0;
    for (auto at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(engaged), 2U) << err;
  EXPECT_EQ(count(released), 1U) << "the start, before any command, is no engagement to release: " << err;
  const double quiet = std::stod(err.substr(err.find(engaged) + engaged.size()));
  EXPECT_GE(quiet, 0.3) << err;
  EXPECT_LT(quiet, 2.0) << err;
  const double held = std::stod(err.substr(err.find(released) + released.size()));
  EXPECT_GE(held, 1.0) << err;
  EXPECT_LT(err.find(engaged), err.find(released));
}

// A sender whose clock is set 5 s ahead mid-drive: said once on standard
// error and shown in the state, its commands still driving.
TEST(ClockStep, ASendersStepIsSaidOnceAndShownInTheState) {
  Broker broker;
  Station car(broker.port(), "AB01STEP");
  ASSERT_TRUE(testsupport::wait_ready(*car.daemon)) << car.daemon->err();
  MqttPeer app(broker.port());
  app.subscribe(state_topic(car.id));
  const auto drive = [&](int count, std::chrono::milliseconds ahead) {
    for (int i = 0; i < count; ++i) {
      const auto sent = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch() + ahead)
                            .count();
      app.publish(testsupport::command_topic(car.id),
                  R"({"head":{"message_type":3,"sent":)" + std::to_string(sent) +
                      R"(,"sender":"phone-1"},"body":{"pwm_ctrl":{"mode":1,"type":0,"val":)" +
                      std::to_string(60 + i % 2) + R"(},"pin_setctrl":{}}})");
      std::this_thread::sleep_for(100ms);
    }
  };
  drive(5, 0ms);
  drive(10, 5000ms);
  const std::string said = "The clock of sender phone-1 stepped by +5.0 s";
  ASSERT_TRUE(car.daemon->wait_stderr(said, 5s)) << car.daemon->err();
  const auto state = wait_for(
      app, state_topic(car.id),
      [](const std::string &text) { return Json(text).at("clock_step") != nullptr; }, 10s);
  ASSERT_TRUE(state && Json(*state).at("clock_step")) << state.value_or("no state");
  const Json json(*state);
  EXPECT_EQ(std::string(cJSON_GetStringValue(json.at("clock_step.sender"))), "phone-1");
  EXPECT_NEAR(json.number("clock_step.step_ms").value_or(0), 5000, 500);
  drive(5, 5000ms);
  car.daemon->signal(SIGTERM);
  ASSERT_EQ(car.daemon->wait_exit(5s), 0);
  const std::string err = car.daemon->err();
  EXPECT_EQ(err.find(said), err.rfind(said)) << "once\n" << err;
  EXPECT_EQ(err.find("Dropped "), std::string::npos) << err;
}

}  // namespace
