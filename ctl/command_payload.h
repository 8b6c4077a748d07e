// The command messages the phone app sends, made from words a person types.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "device/device_kinds.h"

// The names of the state topic's "device" member; anything else is unknown.
DeviceType device_type_named(std::string_view name);
std::string_view device_type_name(DeviceType type);

struct DriveCommand {
  int mode;
  int value;
  bool operator==(const DriveCommand &) const = default;
};

// Throws Failure (usage) for a direction or value the device does not take.
// A pan-tilt head also takes up and down; its right and left swap modes with
// the car's, so that the words mean the same on every device.
DriveCommand drive_command(DeviceType type, std::string_view direction, int value);
// What brings the device's drive to rest at once, without waiting for its
// failsafe: a car's throttle and steering centred, a boat's motors stopped
// and its turn latch straight (a zero value does both), nothing for a head,
// which holds where it is, or a switch board, which does not drive.
std::vector<DriveCommand> neutral_drive(DeviceType type);
// Throws Failure (usage) for a pin that is none of the device's outputs.
void check_output_pin(DeviceType type, int pin);
// The outputs a pin command may set on the device.
std::vector<int> output_pins(DeviceType type);

// A whole number from text; throws Failure (usage) naming what it is.
int whole_number(std::string_view text, std::string_view what);

std::string command_topic(const std::string &device);
std::string drive_payload(const DriveCommand &command);
std::string pin_payload(int pin, bool on);
std::string reload_payload();
std::string reboot_payload();
