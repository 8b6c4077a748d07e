// `teleopd --neutral`, what the service manager runs after every stop of the
// daemon: the failsafe outputs once, at once, or one line saying why not.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "tests/startup/expected_outputs.h"
#include "tests/support/daemon.h"
#include "tests/support/sandbox.h"
#include "tests/support/trace.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Daemon;
using testsupport::Sandbox;

constexpr int kNoBroker = 9;

PinCalls calls_in(const Sandbox &sandbox) {
  PinCalls calls;
  for (const auto &line : testsupport::read_trace(sandbox.trace_path()))
    calls.emplace_back(line.call, line.pin, line.value);
  return calls;
}

// Only the GPIO set-up and the failsafe calls: no output set-up, no power
// monitor, no waiting for the settling time.
TEST(Neutral, AppliesExactlyTheFailsafeOutputsOfEachDeviceType) {
  struct Case {
    const char *id;
    int type;
  } cases[] = {{"AB01CAR\n", 1}, {"AB02SW\n", 2}, {"AB03BOAT\n", 3}, {"AB04PTZ\n", 4}, {"AB09X\n", 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.id);
    Sandbox sandbox;
    sandbox.write_identity(c.id);
    sandbox.write_settings(kNoBroker);
    Daemon neutral(sandbox, {"--neutral"});
    ASSERT_EQ(neutral.wait_exit(10s), std::optional<int>(0)) << neutral.err();

    PinCalls calls = calls_in(sandbox);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().call, "wiringPiSetup");
    EXPECT_EQ(PinCalls(calls.begin() + 1, calls.end()), failsafe_of(c.type));
    EXPECT_EQ(neutral.out(), "") << "no start-up lines, no waiting";
    EXPECT_EQ(neutral.err(), "");
  }
}

// It runs when the daemon may have died for any reason, so it never waits for
// a file to appear: what it cannot use ends it at once, with one line.
TEST(Neutral, RefusesWhatItCannotUseWithOneLine) {
  struct Case {
    const char *name;
    std::optional<std::string> identity;  // nullopt: no file
    const char *extra_ini;
    int status;
    const char *said;
    // Turns a file of the sandbox into something else than a regular file.
    void (*replace)(const Sandbox &) = nullptr;
  } cases[] = {
      {"no identity file", std::nullopt, "", 1, "cannot read device identity file"},
      {"empty identity file", "", "", 1, "unusable"},
      {"ID that cannot name a topic", "AB#1\n", "", 1, "MQTT wildcard"},
      {"ID that is not UTF-8", "AB01\xff\xfeZ\n", "", 1, "not valid UTF-8"},
      {"ID with a control character", "AB01\x1b[2J\n", "", 1, "control character"},
      {"unusable settings", "AB01CAR\n", "[broker]\nport = 0\n", 78, "broker.port"},
      {"identity file a FIFO", std::nullopt, "", 1, "not a regular file",
       [](const Sandbox &s) { mkfifo(s.identity_path().c_str(), 0600); }},
      {"identity file /dev/zero", std::nullopt, "", 1, "not a regular file",
       [](const Sandbox &s) { symlink("/dev/zero", s.identity_path().c_str()); }},
      {"settings a FIFO", "AB01CAR\n", "", 78, "not a regular file",
       [](const Sandbox &s) {
         unlink(s.settings_path().c_str());
         mkfifo(s.settings_path().c_str(), 0600);
       }},
      {"settings /dev/zero", "AB01CAR\n", "", 78, "not a regular file",
       [](const Sandbox &s) {
         unlink(s.settings_path().c_str());
         symlink("/dev/zero", s.settings_path().c_str());
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    if (c.identity) sandbox.write_identity(*c.identity);
    sandbox.write_settings(kNoBroker, c.extra_ini);
    if (c.replace != nullptr) c.replace(sandbox);
    Daemon neutral(sandbox, {"--neutral"});
    // A FIFO would hang it for good: the service manager waits for it after every stop.
    ASSERT_EQ(neutral.wait_exit(10s), std::optional<int>(c.status)) << neutral.err();

    std::string err = neutral.err();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(c.said), std::string::npos) << err;
    PinCalls calls = calls_in(sandbox);
    EXPECT_TRUE(std::none_of(calls.begin(), calls.end(), [](const PinCall &call) { return call.pin > 1; }))
        << "no output may change when the device is not known";
  }
}

}  // namespace
