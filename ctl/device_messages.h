// What devices publish, read from the broker: availability, state, reports.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ctl/command_payload.h"

enum class TopicKind { availability, state, report, claim };

struct DeviceTopic {
  std::string device;
  TopicKind kind;
  bool superseded = false;  // a claim older than the one in force, left out
};

// dev2app/<ID>/availability, dev2app/<ID>/state and dev2app/<ID>; nullopt for anything else.
std::optional<DeviceTopic> classify_topic(std::string_view topic);
std::string availability_topic(const std::string &device);
std::string state_topic(const std::string &device);
std::string report_topic(const std::string &device);

struct Motor {
  int duty = 0;
  int forward = 0;
  int reverse = 0;
};

struct DeviceState {
  DeviceType type = DEVICE_NONE;
  std::string type_name;  // as published
  std::string version;
  std::string board_id, board_address;  // which board published it
  bool failsafe = false;
  bool clash = false;                                        // the board says another board uses this ID
  std::optional<std::pair<std::string, double>> clock_step;  // a sender's, and by how many ms
  std::map<int, int> pins;                                   // plain outputs by pin number, level 0/1
  std::optional<int> throttle, steering;                     // car
  std::optional<Motor> motor_a, motor_b;                     // boat
  std::optional<double> pan, tilt;                           // pan-tilt head
};

struct StatusReport {
  std::string ip;
  std::string volts;
  std::string amps;
};

// nullopt when the text is not what the device sends.
std::optional<bool> parse_availability(std::string_view payload);  // true: online
std::optional<DeviceState> parse_state(std::string_view payload);
std::optional<StatusReport> parse_report(std::string_view payload);

// The payload as one line of JSON, whatever spacing it came with; empty when
// it is not JSON.
std::string compact_json(std::string_view payload);

// Lines a person reads, short enough for a watch line within 80 columns:
// "car, driven, throttle 60, steering 70, on: 5 6", "boat, driven, A forward 50 %, B stopped".
std::string describe_state(const DeviceState &state);
std::string describe_report(const StatusReport &report);
// A device ID from the network as a line shows it: quoted as outside text,
// its bidirectional controls (which could make one ID pass for another) as
// \u escapes, and cut after kShownIdCharacters, since a real one is at most
// 29 bytes and a forged one must not push the columns away.
inline constexpr std::size_t kShownIdCharacters = 40;
std::string shown_device_id(std::string_view id);
// The bidirectional control at text[at], as its code point; nullopt when there is none.
std::optional<unsigned> bidi_control_at(std::string_view text, std::size_t at);
