#include "ctl/command_payload.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "ctl/failure.h"
#include "device/wiring.h"
#include "text/quote.h"

namespace {

constexpr std::array<std::string_view, 4> kTypeNames = {"car", "switch", "boat", "pan-tilt"};
constexpr int kLargestValue = 255;  // the protocol counts the low 8 bits

enum Mode { kForward = 1, kReverse = 2, kModeThree = 3, kModeFour = 4 };

struct DirectionRule {
  DeviceType type;
  std::string_view word;
  int mode;
  int largest;  // past it the device's step table writes nothing
};

// A car's tables end at 200 for the throttle and 100 for the steering; a
// boat's duty table at 200; a head moves one step for any value but 0.
constexpr DirectionRule kRules[] = {
    {DeviceType::car, "forward", kForward, 200},
    {DeviceType::car, "reverse", kReverse, 200},
    {DeviceType::car, "left", kModeThree, 100},
    {DeviceType::car, "right", kModeFour, 100},
    {DeviceType::boat, "forward", kForward, 200},
    {DeviceType::boat, "reverse", kReverse, 200},
    {DeviceType::boat, "left", kModeThree, kLargestValue},
    {DeviceType::boat, "right", kModeFour, kLargestValue},
    {DeviceType::pan_tilt, "forward", kForward, kLargestValue},
    {DeviceType::pan_tilt, "up", kForward, kLargestValue},
    {DeviceType::pan_tilt, "reverse", kReverse, kLargestValue},
    {DeviceType::pan_tilt, "down", kReverse, kLargestValue},
    {DeviceType::pan_tilt, "right", kModeThree, kLargestValue},
    {DeviceType::pan_tilt, "left", kModeFour, kLargestValue},
    {DeviceType::unknown, "forward", kForward, kLargestValue},
    {DeviceType::unknown, "reverse", kReverse, kLargestValue},
    {DeviceType::unknown, "left", kModeThree, kLargestValue},
    {DeviceType::unknown, "right", kModeFour, kLargestValue},
};

std::string command(int type, const std::string &pwm, const std::string &pin) {
  return R"({"head":{"message_type":)" + std::to_string(type) + R"(},"body":{"pwm_ctrl":{)" + pwm +
         R"(},"pin_setctrl":{)" + pin + "}}}";
}

std::string device_phrase(DeviceType type) {
  constexpr std::array<std::string_view, 5> kPhrases = {"a car", "a switch board", "a boat",
                                                        "a pan-tilt head", "any device"};
  return std::string(kPhrases[static_cast<std::size_t>(type)]);
}

}  // namespace

DeviceType device_type_named(std::string_view name) {
  const auto found = std::ranges::find(kTypeNames, name);
  if (found == kTypeNames.end()) return DeviceType::unknown;
  return static_cast<DeviceType>(found - kTypeNames.begin());
}

std::string_view device_type_name(DeviceType type) {
  return type == DeviceType::unknown ? "unknown" : kTypeNames[static_cast<std::size_t>(type)];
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
  if (type == DeviceType::switch_board)
    throw Failure(Exit::usage, "a switch board does not drive; use pin N on|off");
  const auto rule = std::ranges::find_if(
      kRules, [&](const DirectionRule &r) { return r.type == type && r.word == direction; });
  if (rule == std::end(kRules)) {
    const std::string words =
        type == DeviceType::pan_tilt ? "up, down, left or right" : "forward, reverse, left or right";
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
    case DeviceType::car:
    case DeviceType::unknown:
      return {{kForward, 0}, {kModeThree, 0}};
    case DeviceType::boat:
      return {{kForward, 0}};
    case DeviceType::pan_tilt:
    case DeviceType::switch_board:
      return {};
  }
  return {};
}

std::vector<int> output_pins(DeviceType type) {
  std::vector<int> pins(kPlainOutputPins.begin(), kPlainOutputPins.end());
  // A boat's direction lines belong to its motors: set one by hand while its
  // partner is high and both sides of the bridge conduct.
  if (type == DeviceType::boat)
    std::erase_if(pins, [](int pin) {
      return pin == kMotorAForwardPin || pin == kMotorAReversePin || pin == kMotorBForwardPin ||
             pin == kMotorBReversePin;
    });
  if (type == DeviceType::switch_board || type == DeviceType::unknown) {
    pins.insert(pins.end(), kPwmPins.begin(), kPwmPins.end());
    std::ranges::sort(pins);
  }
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
