#include "ctl/command_payload.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <random>

#include "ctl/failure.h"
#include "device/wiring.h"
#include "text/quote.h"

namespace {

constexpr int kLargestValue = 255;  // the protocol counts the low 8 bits

enum Mode { kForward = 1, kReverse = 2, kModeThree = 3, kModeFour = 4 };

struct DirectionRule {
  DeviceType type;
  std::string_view word;
  int mode;
  int largest;  // past it the device's step table writes nothing
};

// What each value does comes from the device's own description, which the
// drives' tables make: past the largest value a drive writes nothing.
constexpr int largest_of(DeviceType type, int mode) {
  for (const DriveMode &known : device_kind(type).modes) {
    if (known.mode == mode) return known.largest;
  }
  return kLargestValue;
}

constexpr DirectionRule kRules[] = {
    {DEVICE_CAR, "forward", kForward, largest_of(DEVICE_CAR, kForward)},
    {DEVICE_CAR, "reverse", kReverse, largest_of(DEVICE_CAR, kReverse)},
    {DEVICE_CAR, "left", kModeThree, largest_of(DEVICE_CAR, kModeThree)},
    {DEVICE_CAR, "right", kModeFour, largest_of(DEVICE_CAR, kModeFour)},
    {DEVICE_BOAT, "forward", kForward, largest_of(DEVICE_BOAT, kForward)},
    {DEVICE_BOAT, "reverse", kReverse, largest_of(DEVICE_BOAT, kReverse)},
    {DEVICE_BOAT, "left", kModeThree, largest_of(DEVICE_BOAT, kModeThree)},
    {DEVICE_BOAT, "right", kModeFour, largest_of(DEVICE_BOAT, kModeFour)},
    {DEVICE_PAN_TILT, "forward", kForward, largest_of(DEVICE_PAN_TILT, kForward)},
    {DEVICE_PAN_TILT, "up", kForward, largest_of(DEVICE_PAN_TILT, kForward)},
    {DEVICE_PAN_TILT, "reverse", kReverse, largest_of(DEVICE_PAN_TILT, kReverse)},
    {DEVICE_PAN_TILT, "down", kReverse, largest_of(DEVICE_PAN_TILT, kReverse)},
    {DEVICE_PAN_TILT, "right", kModeThree, largest_of(DEVICE_PAN_TILT, kModeThree)},
    {DEVICE_PAN_TILT, "left", kModeFour, largest_of(DEVICE_PAN_TILT, kModeFour)},
    {DEVICE_NONE, "forward", kForward, kLargestValue},
    {DEVICE_NONE, "reverse", kReverse, kLargestValue},
    {DEVICE_NONE, "left", kModeThree, kLargestValue},
    {DEVICE_NONE, "right", kModeFour, kLargestValue},
};

// The device judges a command by how much longer it took on its way than the
// quickest one from the same sender, so that a command the network held up
// never drives; the name tells this process's clock from any other's.
std::string sender_name() {
  static const std::string name = [] {
    std::random_device random;
    char text[40];
    std::snprintf(text, sizeof text, "teleopctl-%d-%08x", static_cast<int>(getpid()), random());
    return std::string(text);
  }();
  return name;
}

std::string sent_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return std::to_string(static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000);
}

std::string command(int type, const std::string &pwm, const std::string &pin) {
  return R"({"head":{"message_type":)" + std::to_string(type) + R"(,"sent":)" + sent_now() +
         R"(,"sender":")" + sender_name() + R"("},"body":{"pwm_ctrl":{)" + pwm + R"(},"pin_setctrl":{)" +
         pin + "}}}";
}

std::string device_phrase(DeviceType type) {
  constexpr std::array<std::string_view, kDeviceTypes> kPhrases = {"any device", "a car", "a switch board",
                                                                   "a boat", "a pan-tilt head"};
  return std::string(kPhrases[static_cast<std::size_t>(type)]);
}

}  // namespace

DeviceType device_type_named(std::string_view name) {
  for (const DeviceKind &kind : device_kinds()) {
    if (kind.code != nullptr && name == kind.name) return kind.type;
  }
  return DEVICE_NONE;
}

std::string_view device_type_name(DeviceType type) {
  return device_kind(type).name;
}

int whole_number(std::string_view text, std::string_view what) {
  int number = 0;
  auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || problem != std::errc() || end != text.data() + text.size())
    throw Failure(Exit::usage,
                  std::string(what) + " must be a whole number, not '" + text::quote_outside(text) + "'");
  return number;
}

DriveCommand drive_command(DeviceType type, std::string_view direction, int value) {
  if (type == DEVICE_SWITCH_BOARD)
    throw Failure(Exit::usage, "a switch board does not drive; use pin N on|off");
  const auto rule = std::ranges::find_if(
      kRules, [&](const DirectionRule &r) { return r.type == type && r.word == direction; });
  if (rule == std::end(kRules)) {
    const std::string words =
        type == DEVICE_PAN_TILT ? "up, down, left or right" : "forward, reverse, left or right";
    throw Failure(Exit::usage,
                  "the direction must be " + words + ", not '" + text::quote_outside(direction) + "'");
  }
  if (value < 0 || value > rule->largest)
    throw Failure(Exit::usage, device_phrase(type) + " takes " + std::string(direction) +
                                   " values from 0 to " + std::to_string(rule->largest) + ", not " +
                                   std::to_string(value));
  return {rule->mode, value};
}

std::vector<DriveCommand> neutral_drive(DeviceType type) {
  switch (type) {
    case DEVICE_CAR:
    case DEVICE_NONE:
      return {{kForward, 0}, {kModeThree, 0}};
    case DEVICE_BOAT:
      return {{kForward, 0}};
    case DEVICE_PAN_TILT:
    case DEVICE_SWITCH_BOARD:
      return {};
  }
  return {};
}

// Every plain output and PWM pin but those the device's drive owns (a boat's
// direction lines belong to its motors: set one by hand while its partner is
// high and both sides of the bridge conduct).
std::vector<int> output_pins(DeviceType type) {
  std::vector<int> pins(kPlainOutputPins.begin(), kPlainOutputPins.end());
  pins.insert(pins.end(), kPwmPins.begin(), kPwmPins.end());
  std::erase_if(pins, [&](int pin) { return pin_owned_by_drive(device_kind(type), pin); });
  std::ranges::sort(pins);
  return pins;
}

void check_output_pin(DeviceType type, int pin) {
  const std::vector<int> pins = output_pins(type);
  if (std::ranges::find(pins, pin) != pins.end()) return;
  std::string names;
  for (const int each : pins) names += (names.empty() ? "" : " ") + std::to_string(each);
  throw Failure(Exit::usage, "pin " + std::to_string(pin) + " is not an output of " + device_phrase(type) +
                                 " (outputs: " + names + ")");
}

std::string command_topic(const std::string &device) {
  return "app2dev/" + device;
}

std::string drive_payload(const DriveCommand &drive) {
  return command(
      3, R"("mode":)" + std::to_string(drive.mode) + R"(,"type":0,"val":)" + std::to_string(drive.value), "");
}

std::string pin_payload(int pin, bool on) {
  return command(4, "", R"("pin":)" + std::to_string(pin) + R"(,"val":)" + (on ? "1" : "0"));
}

std::string reload_payload() {
  return command(2, "", "");
}

std::string reboot_payload() {
  return command(1, "", "");
}
