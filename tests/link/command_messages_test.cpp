// The command path in-process: a hand-made broker message goes into
// on_message on the simulated board, and the test looks at what was printed,
// the command triple, the failsafe counter and the pin writes.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "board/sim/sim_board.h"
#include "lib/main.h"
#include "lib/mqtt.h"
#include "link/command_message.h"
#include "tests/support/clock.h"
#include "tests/support/commands.h"
#include "tests/support/in_process_device.h"
#include "tests/support/sandbox.h"

namespace {

using testsupport::drive_command;
using testsupport::monotonic_seconds;
using testsupport::pin_command;
using Triple = std::array<unsigned char, 4>;

constexpr Triple kUntouchedTriple = {9, 9, 9, 0};

struct Outcome {
  std::string out;
  std::string err;
};

struct PinWrite {
  int pin;
  int level;
  bool operator==(const PinWrite &) const = default;
};

std::vector<PinWrite> pin_writes() {
  std::vector<PinWrite> writes;
  for (const sim::CallRecord &record : sim::calls()) {
    if (record.call == sim::Call::digitalWrite) writes.push_back({record.pin, record.value});
  }
  return writes;
}

void PrintTo(const PinWrite &write, std::ostream *os) {
  *os << "digitalWrite(" << write.pin << ", " << write.level << ")";
}

Triple triple() {
  return {gvalt[0], gvalt[1], gvalt[2], gvalt[3]};
}

std::string with_nul(std::string text, std::size_t at) {
  text.insert(at, 1, '\0');
  return text;
}

// Spaces after the opening brace make a command exactly size bytes long.
std::string padded_to(const std::string &command, std::size_t size) {
  return std::string(command).insert(1, std::string(size - command.size(), ' '));
}

// More members than are compared pair by pair, with the first name again last.
std::string many_members_with_one_twice() {
  std::string text =
      R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":1,"type":7,"val":9},"pin_setctrl":{},"x":{)";
  for (int i = 0; i < 40; ++i) text += "\"m" + std::to_string(i) + "\":0,";
  return text + "\"M0\":1}}}";
}

std::string nested_arrays(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

class CommandMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reboot and refresh reach the stand-ins, never the machine's own programs.
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (sandbox_.bin_dir() + ":" + saved_path_).c_str(), 1);
    device_.become(DEVICE_CAR);
    prime();
  }
  void TearDown() override { setenv("PATH", saved_path_.c_str(), 1); }

  // Values no command produces, so that an untouched triple shows, and a
  // counter that a tick has moved off 0, so that a reset shows.
  void prime() {
    device_.outputs().tick();
    untouched_counter_ = counter();
    gmessage_type = 10086;
    for (int i = 0; i < 4; ++i) gvalt[i] = kUntouchedTriple[i];
    sim::clear_calls();
  }

  Outcome deliver(const std::string &payload, bool retain = false) const {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    device_.deliver(payload, retain);
    Outcome outcome;
    outcome.out = testing::internal::GetCapturedStdout();
    outcome.err = testing::internal::GetCapturedStderr();
    return outcome;
  }

  // Ticks since the last command that held the failsafe off.
  int counter() const { return device_.outputs().ticks_since_command(); }

  testsupport::Sandbox sandbox_;
  std::string saved_path_;
  testsupport::InProcessDevice device_{"SW02TEST"};
  int untouched_counter_ = 0;
};

struct EnvelopeCase {
  const char *name;
  std::string payload;
  std::string out;
  std::string err;  // "" none; otherwise what standard error starts with
  Triple triple;
  bool counter_reset;
  std::vector<PinWrite> writes;
};

const std::string kDriveBody = R"("body":{"pwm_ctrl":{"mode":1,"type":7,"val":9},"pin_setctrl":{}})";

TEST_F(CommandMessages, EnvelopeChecksParsingAndNumberConversions) {
  const std::vector<EnvelopeCase> cases = {
      {"empty payload", "", "", "", kUntouchedTriple, false, {}},
      {"NUL after a whole command",
       with_nul(pin_command(5, 1), pin_command(5, 1).size()),
       "",
       "Error before: [\\x00]\n",
       kUntouchedTriple,
       false,
       {}},
      {"NUL inside a command, where the parser would see white space",
       with_nul(pin_command(5, 1), pin_command(5, 1).find(":5") + 1),
       "",
       "Error before: [\\x005,\"val\":1}}}]\n",
       kUntouchedTriple,
       false,
       {}},
      {"not JSON", "not json", "", "Error before: [not json]\n", kUntouchedTriple, false, {}},
      {"cut short", R"({"head":{"message_type":4})", "", "Error before: [", kUntouchedTriple, false, {}},
      {"nesting deeper than the parser allows",
       nested_arrays(5000),
       "",
       "Error before: [",
       kUntouchedTriple,
       false,
       {}},
      {"top-level array", "[1,2]", "", "", kUntouchedTriple, false, {}},
      {"top-level number", "42", "", "", kUntouchedTriple, false, {}},
      {"head not an object", R"({"head":3,)" + kDriveBody + "}", "", "", kUntouchedTriple, false, {}},
      {"message_type missing", R"({"head":{},)" + kDriveBody + "}", "", "", kUntouchedTriple, false, {}},
      {"message_type a string holding a digit",
       R"({"head":{"message_type":"3"},)" + kDriveBody + "}",
       "",
       "",
       kUntouchedTriple,
       false,
       {}},
      {"body not an object", R"({"head":{"message_type":3},"body":[]})", "", "", kUntouchedTriple, false, {}},
      {"pin_setctrl missing",
       R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":1,"type":7,"val":9}}})",
       "",
       "",
       kUntouchedTriple,
       false,
       {}},
      {"pwm_ctrl missing",
       R"({"head":{"message_type":4},"body":{"pin_setctrl":{"pin":5,"val":1}}})",
       "",
       "",
       kUntouchedTriple,
       false,
       {}},
      {"unknown type",
       R"({"head":{"message_type":7},)" + kDriveBody + "}",
       "message_type: 7\n",
       "",
       kUntouchedTriple,
       false,
       {}},
      {"type beyond the int range saturates",
       R"({"head":{"message_type":1e999},)" + kDriveBody + "}",
       "message_type: 2147483647\n",
       "",
       kUntouchedTriple,
       false,
       {}},
      {"fraction dropped from the type",
       R"({"head":{"message_type":3.7},)" + kDriveBody + "}",
       "message_type: 3\ntypeTemp:7\nmodeTemp:1\nvalTemp:9\n",
       "",
       Triple{7, 1, 9, 0},
       true,
       {}},
      {"names in other letter cases",
       R"({"HEAD":{"Message_Type":4},"Body":{"PWM_CTRL":{},"Pin_SetCtrl":{"PIN":5,"Val":1}}})",
       "message_type: 4\npinTemp:5\nvalTemp:1\npin:5,1\n",
       "",
       Triple{0, 5, 1, 0},
       true,
       {{5, 1}}},
      {"a member given twice",
       R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":6,"pin":7,"val":1}}})",
       "",
       "Dropped command on app2dev/SW02TEST: member \"pin\" given twice\n",
       kUntouchedTriple,
       false,
       {}},
      {"a member given twice in other letter cases",
       R"({"head":{"message_type":1},"HEAD":{"message_type":4},)" + kDriveBody + "}",
       "",
       "Dropped command on app2dev/SW02TEST: member \"head\" given twice\n",
       kUntouchedTriple,
       false,
       {}},
      {"a member given twice in an object no command reads",
       R"({"head":{"message_type":3},"extra":{"a":[{"b":1,"b":2}]},)" + kDriveBody + "}",
       "",
       "Dropped command on app2dev/SW02TEST: member \"b\" given twice\n",
       kUntouchedTriple,
       false,
       {}},
      {"many members, one given twice",
       many_members_with_one_twice(),
       "",
       "Dropped command on app2dev/SW02TEST: member \"m0\" given twice\n",
       kUntouchedTriple,
       false,
       {}},
      {"a name with an escaped NUL is not the name before the NUL",
       R"({"head":{"message_type\u0000x":1,"message_type":3},)" + kDriveBody + "}",
       "message_type: 3\ntypeTemp:7\nmodeTemp:1\nvalTemp:9\n",
       "",
       Triple{7, 1, 9, 0},
       true,
       {}},
      {"a name ending in an escaped NUL matches nothing",
       R"({"head":{"message_type\u0000":1},)" + kDriveBody + "}",
       "",
       "",
       kUntouchedTriple,
       false,
       {}},
      {"an escaped backslash before u0000 is no NUL",
       R"({"head":{"message_type":4,"note":"\\u0000"},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":5,"val":1}}})",
       "message_type: 4\npinTemp:5\nvalTemp:1\npin:5,1\n",
       "",
       Triple{0, 5, 1, 0},
       true,
       {{5, 1}}},
      {"bad JSON that forges a log line and a terminal escape",
       "x\nstopped by SIGTERM, outputs set to their safe state\x1b[2J",
       "",
       "Error before: [x\\nstopped by SIGTERM, outputs set to their safe state\\x1b[2J]\n",
       kUntouchedTriple,
       false,
       {}},
      {"text after the object",
       pin_command(5, 1) + " trailing",
       "",
       "Error before: [trailing]\n",
       kUntouchedTriple,
       false,
       {}},
      {"message_type counts whole: 259 is no pin command",
       R"({"head":{"message_type":259},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":5,"val":1}}})",
       "message_type: 259\n",
       "",
       kUntouchedTriple,
       false,
       {}},
      {"two objects in a row",
       pin_command(5, 1) + "\n" + pin_command(6, 1),
       "",
       "Error before: [" + pin_command(6, 1) + "]\n",
       kUntouchedTriple,
       false,
       {}},
      {"white space after the object is no text",
       pin_command(5, 1) + " \r\n\t",
       "message_type: 4\npinTemp:5\nvalTemp:1\npin:5,1\n",
       "",
       Triple{0, 5, 1, 0},
       true,
       {{5, 1}}},
      {"long bad JSON is cut with its length",
       std::string(60000, 'z'),
       "",
       "Error before: [" + std::string(200, 'z') + "... (60000 bytes)]\n",
       kUntouchedTriple,
       false,
       {}},
      {"a payload of the largest packet size is read",
       padded_to(pin_command(5, 1), 65536),
       "message_type: 4\npinTemp:5\nvalTemp:1\npin:5,1\n",
       "",
       Triple{0, 5, 1, 0},
       true,
       {{5, 1}}},
      {"a larger payload is dropped unread",
       padded_to(pin_command(5, 1), 65537),
       "",
       "Dropped command of 65537 bytes on app2dev/SW02TEST: more than 65536\n",
       kUntouchedTriple,
       false,
       {}},
      {"the power monitor's data pin",
       pin_command(0, 1),
       "message_type: 4\n",
       "Refused pin command: pin 0 is the power monitor's bus\n",
       kUntouchedTriple,
       false,
       {}},
      {"the power monitor's clock pin, by its low byte",
       pin_command(257, 0),
       "message_type: 4\n",
       "Refused pin command: pin 1 is the power monitor's bus\n",
       kUntouchedTriple,
       false,
       {}},
      {"low bytes of drive values",
       drive_command(300, -1, 256),
       "message_type: 3\ntypeTemp:255\nmodeTemp:44\nvalTemp:0\n",
       "",
       Triple{255, 44, 0, 0},
       false,
       {}},
      {"infinite drive values saturate",
       R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":1e999,"type":-1e999,"val":2.9},"pin_setctrl":{}}})",
       "message_type: 3\ntypeTemp:0\nmodeTemp:255\nvalTemp:2\n",
       "",
       Triple{0, 255, 2, 0},
       false,
       {}},
      {"pin level from the low byte: 256 is low",
       pin_command(10, 256),
       "message_type: 4\npinTemp:10\nvalTemp:0\npin:10,0\n",
       "",
       Triple{0, 10, 0, 0},
       true,
       {{10, 0}}},
      {"pin level from the low byte: 2 is high",
       pin_command(266, 2),
       "message_type: 4\npinTemp:10\nvalTemp:1\npin:10,1\n",
       "",
       Triple{0, 10, 1, 0},
       true,
       {{10, 1}}},
      {"drive command without a number type",
       R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":1,"type":"7","val":9},"pin_setctrl":{}}})",
       "message_type: 3\n",
       "Dropped drive command: \"type\" is missing or not a number\n",
       kUntouchedTriple,
       false,
       {}},
      {"drive command without val",
       R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":1,"type":7},"pin_setctrl":{}}})",
       "message_type: 3\n",
       "Dropped drive command: \"val\" is missing or not a number\n",
       kUntouchedTriple,
       false,
       {}},
      {"pwm_ctrl not an object for a drive command",
       R"({"head":{"message_type":3},"body":{"pwm_ctrl":[1,7,9],"pin_setctrl":{}}})",
       "message_type: 3\n",
       "Dropped drive command: \"pwm_ctrl\" is not an object\n",
       kUntouchedTriple,
       false,
       {}},
      {"pin command without pin",
       R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"val":1}}})",
       "message_type: 4\n",
       "Dropped pin command: \"pin\" is missing or not a number\n",
       kUntouchedTriple,
       false,
       {}},
      {"pin_setctrl not an object for a pin command",
       R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":"5"}})",
       "message_type: 4\n",
       "Dropped pin command: \"pin_setctrl\" is not an object\n",
       kUntouchedTriple,
       false,
       {}},
      {"pwm_ctrl need not be an object for a pin command",
       R"({"head":{"message_type":4},"body":{"pwm_ctrl":0,"pin_setctrl":{"pin":5,"val":1}}})",
       "message_type: 4\npinTemp:5\nvalTemp:1\npin:5,1\n",
       "",
       Triple{0, 5, 1, 0},
       true,
       {{5, 1}}},
  };
  for (const EnvelopeCase &c : cases) {
    SCOPED_TRACE(c.name);
    prime();
    const int type_before = gmessage_type;
    Outcome outcome = deliver(c.payload);
    EXPECT_EQ(outcome.out, c.out);
    if (c.err.empty()) {
      EXPECT_EQ(outcome.err, "");
    } else {
      EXPECT_EQ(outcome.err.rfind(c.err, 0), 0u) << outcome.err.substr(0, 200);
      EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << "one line only";
    }
    EXPECT_EQ(triple(), c.triple);
    EXPECT_EQ(counter(), c.counter_reset ? 0 : untouched_counter_);
    EXPECT_EQ(pin_writes(), c.writes);
    if (c.out.empty()) {
      EXPECT_EQ(gmessage_type, type_before) << "a dropped message leaves the type alone";
    }
  }
  EXPECT_TRUE(sandbox_.calls_of("sudo").empty()) << "no case is a reboot";
}

// A flood of bad messages would otherwise print one line each, without end.
TEST_F(CommandMessages, LinesAboutBadMessagesAreBoundedAndTheRestCounted) {
  constexpr unsigned long kFlood = 2000;
  unsigned long said = 0;
  std::string err;
  for (unsigned long i = 0; i < kFlood; ++i) {
    const Outcome outcome = deliver("not json " + std::to_string(i));
    if (outcome.err.find("Error before: [not json") != std::string::npos) ++said;
    err += outcome.err;
  }
  EXPECT_LE(said, 150U) << "a hundred, then ten a second";
  EXPECT_GE(said, 1U);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  testing::internal::CaptureStderr();
  command_message::say_held_lines(testsupport::monotonic_ns());
  err += testing::internal::GetCapturedStderr();
  // Every line held back is counted in one of the count lines.
  unsigned long counted = 0;
  int count_lines = 0;
  const std::string marker = " more bad message lines held back";
  for (std::size_t at = err.find(marker); at != std::string::npos; at = err.find(marker, at + 1)) {
    const std::size_t start = err.rfind('\n', at) == std::string::npos ? 0 : err.rfind('\n', at) + 1;
    counted += std::stoul(err.substr(start, at - start));
    ++count_lines;
  }
  EXPECT_EQ(counted, kFlood - said) << err.substr(err.size() > 2000 ? err.size() - 2000 : 0);
  EXPECT_EQ(count_lines, 1) << "one count, once the flood has ended";
}

TEST_F(CommandMessages, RetainedCommandsAreNeverActedOn) {
  struct RetainedCase {
    std::string payload;
    std::string err;
  };
  const std::vector<RetainedCase> cases = {
      {testsupport::reboot_command(), "Dropped retained command on app2dev/SW02TEST: message_type 1\n"},
      {pin_command(5, 1), "Dropped retained command on app2dev/SW02TEST: message_type 4\n"},
      {drive_command(1, 0, 200), "Dropped retained command on app2dev/SW02TEST: message_type 3\n"},
  };
  for (const RetainedCase &c : cases) {
    SCOPED_TRACE(c.payload);
    prime();
    Outcome outcome = deliver(c.payload, true);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(triple(), kUntouchedTriple);
    EXPECT_EQ(counter(), untouched_counter_);
    EXPECT_TRUE(pin_writes().empty());
  }
  EXPECT_TRUE(sandbox_.calls_of("sudo").empty());
}

TEST_F(CommandMessages, MessagesWithinFourSecondsOfTheStartStampAreStale) {
  // The boundary second: the message must arrive while the clock still reads gStart + 4.
  for (int attempt = 0; attempt < 5; ++attempt) {
    prime();
    const time_t now = monotonic_seconds();
    gStart = now - 4;
    Outcome outcome = deliver(pin_command(5, 1));
    if (monotonic_seconds() != now) continue;
    EXPECT_EQ(outcome.out, "正在处理过期消息\n");
    EXPECT_EQ(counter(), untouched_counter_);
    EXPECT_TRUE(pin_writes().empty());
    break;
  }
  prime();
  gStart = monotonic_seconds();
  EXPECT_EQ(deliver("").out, "正在处理过期消息\n") << "the clock is checked before anything else";

  prime();
  gStart = monotonic_seconds() - 5;
  EXPECT_EQ(deliver(pin_command(5, 1)).out, "message_type: 4\npinTemp:5\nvalTemp:1\npin:5,1\n");
}

TEST_F(CommandMessages, PinCommandsWorkOnEveryDeviceType) {
  for (uint8_t type : {DEVICE_NONE, DEVICE_CAR, DEVICE_SWITCH_BOARD, DEVICE_BOAT, DEVICE_PAN_TILT}) {
    SCOPED_TRACE(static_cast<int>(type));
    device_.become(type);
    prime();
    deliver(pin_command(3, 1));
    EXPECT_EQ(pin_writes(), (std::vector<PinWrite>{{3, 1}}));
    EXPECT_EQ(counter(), 0);
  }
}

TEST_F(CommandMessages, RebootAndRefreshLeaveTheFailsafeCounterAlone) {
  Outcome reboot = deliver(testsupport::reboot_command());
  device_.settle();
  EXPECT_EQ(reboot.out, "message_type: 1\n");
  EXPECT_EQ(sandbox_.calls_of("sudo"), (std::vector<std::vector<std::string>>{{"sudo", "reboot"}}));
  EXPECT_EQ(counter(), untouched_counter_);

  Outcome refresh = deliver(testsupport::refresh_command());
  device_.settle();
  EXPECT_EQ(refresh.out.rfind("message_type: 2\n", 0), 0u);
  EXPECT_EQ(counter(), untouched_counter_);
  EXPECT_EQ(triple(), kUntouchedTriple);

  prime();
  deliver(R"({"head":{"message_type":1},"body":{"pwm_ctrl":{}}})");
  device_.settle();
  EXPECT_EQ(sandbox_.calls_of("sudo").size(), 1u) << "a reboot without pin_setctrl is not a command";
}

TEST_F(CommandMessages, DriveCommandOnASwitchBoardOrUnidentifiedDeviceChangesNoOutput) {
  for (uint8_t type : {DEVICE_NONE, DEVICE_SWITCH_BOARD}) {
    SCOPED_TRACE(static_cast<int>(type));
    device_.become(type);
    prime();
    Outcome outcome = deliver(drive_command(1, 0, 200));
    EXPECT_EQ(outcome.out, "message_type: 3\ntypeTemp:0\nmodeTemp:1\nvalTemp:200\n");
    EXPECT_EQ(counter(), untouched_counter_) << "a command that sets nothing holds no failsafe off";
    EXPECT_TRUE(sim::calls().empty());
  }
}

// A drive the device does nothing with must not keep the last one going:
// an app that sends mode 0 or a value past the table as "idle" lets the
// failsafe stop the machine.
TEST_F(CommandMessages, DriveCommandsThatSetNothingHoldNoFailsafeOff) {
  struct Case {
    uint8_t type;
    int mode;
    int value;
    bool holds;
  };
  const Case cases[] = {
      {DEVICE_CAR, 0, 100, false},  {DEVICE_CAR, 5, 100, false},    {DEVICE_CAR, 1, 201, false},
      {DEVICE_CAR, 3, 101, false},  {DEVICE_CAR, 1, 200, true},     {DEVICE_CAR, 4, 0, true},
      {DEVICE_BOAT, 1, 250, false}, {DEVICE_BOAT, 0, 100, false},   {DEVICE_BOAT, 2, 200, true},
      {DEVICE_BOAT, 3, 255, true},  {DEVICE_PAN_TILT, 1, 0, false}, {DEVICE_PAN_TILT, 1, 255, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.type) << " mode " << c.mode << " value " << c.value);
    device_.become(c.type);
    prime();
    deliver(drive_command(c.mode, 0, c.value));
    device_.settle();
    EXPECT_EQ(counter(), c.holds ? 0 : untouched_counter_);
    if (!c.holds) {
      EXPECT_TRUE(sim::calls().empty()) << "nothing written";
    }
  }
}

// The pins a device's own drive sets take no plain level behind its back: a
// constant level on a speed controller's signal, or both inputs of one of the
// boat's bridges high. The switch board keeps its two extra outputs.
TEST_F(CommandMessages, PinsTheDriveOwnsAreRefusedForPinCommands) {
  struct Case {
    uint8_t type;
    int pin;
    const char *refusal;  // null: set
  };
  const Case cases[] = {
      {DEVICE_CAR, 21, "Refused pin command: pin 21 belongs to the car's drive\n"},
      {DEVICE_CAR, 2, "Refused pin command: pin 2 belongs to the car's drive\n"},
      {DEVICE_BOAT, 5, "Refused pin command: pin 5 belongs to the boat's drive\n"},
      {DEVICE_BOAT, 26, "Refused pin command: pin 26 belongs to the boat's drive\n"},
      {DEVICE_PAN_TILT, 21, "Refused pin command: pin 21 belongs to the pan-tilt's drive\n"},
      {DEVICE_SWITCH_BOARD, 21, nullptr},
      {DEVICE_SWITCH_BOARD, 2, nullptr},
      {DEVICE_BOAT, 6, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.type) << " pin " << c.pin);
    device_.become(c.type);
    prime();
    const Outcome outcome = deliver(pin_command(c.pin, 1));
    if (c.refusal != nullptr) {
      EXPECT_EQ(outcome.err, c.refusal);
      EXPECT_TRUE(pin_writes().empty());
      EXPECT_EQ(counter(), untouched_counter_);
    } else {
      EXPECT_EQ(outcome.err, "");
      EXPECT_EQ(pin_writes(), (std::vector<PinWrite>{{c.pin, 1}}));
      EXPECT_EQ(counter(), 0);
    }
  }
}

TEST_F(CommandMessages, NothingIsHandledOnceStopping) {
  device_.outputs().stop();
  sim::clear_calls();
  Outcome outcome = deliver(pin_command(5, 1));
  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(pin_writes().empty());
}

TEST_F(CommandMessages, ACommandWaitsWhileTheOutputsAreHeld) {
  std::future<void> handled;
  device_.outputs().settled([&](const DeviceRow &) {
    handled = std::async(std::launch::async, [&] { device_.deliver(pin_command(5, 1)); });
    EXPECT_EQ(handled.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_TRUE(pin_writes().empty());
    return 0;
  });
  handled.wait();
  EXPECT_EQ(pin_writes(), (std::vector<PinWrite>{{5, 1}}));
}

}  // namespace
