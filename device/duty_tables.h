// The drives' step tables: a command value maps to a PWM duty through the
// first band whose upper bound is at or above it; past the last band a drive
// writes nothing. The drives and the description of what each device accepts
// (device/device_kinds.h) read the same tables, so the two cannot drift apart.
#pragma once

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <span>

struct DutyBand {
  unsigned char upper;  // inclusive
  int duty;
};
using DutyTable = std::span<const DutyBand>;

constexpr std::optional<int> duty_for(DutyTable table, unsigned char value) {
  for (const DutyBand &band : table) {
    if (value <= band.upper) return band.duty;
  }
  return std::nullopt;
}

// The largest value that still has a band.
constexpr int largest_value(DutyTable table) {
  return table.empty() ? -1 : table.back().upper;
}

// ---- Car ---------------------------------------------------------------------

inline constexpr DutyBand kThrottleForward[] = {
    {49, 75},  {55, 72},  {60, 72},  {65, 70},  {70, 70},  {75, 69},  {90, 68},  {100, 68}, {110, 66},
    {120, 65}, {130, 64}, {140, 62}, {150, 60}, {160, 59}, {170, 58}, {180, 57}, {190, 56}, {200, 55},
};

// 101-110 repeats the 80 of the band below it: without a band there the
// throttle would keep whatever duty came before, so the same stick position
// could leave the car at different speeds depending on the path it took.
inline constexpr DutyBand kThrottleReverse[] = {
    {49, 75},  {55, 76},  {60, 77},  {65, 77},  {70, 78},  {75, 78},  {90, 79},  {100, 80}, {110, 80},
    {120, 81}, {130, 82}, {140, 83}, {150, 84}, {160, 85}, {170, 86}, {180, 87}, {190, 88}, {200, 89},
};

inline constexpr DutyBand kSteeringLeft[] = {
    {44, 70}, {51, 80}, {57, 83}, {63, 85}, {69, 90}, {75, 95}, {81, 98}, {87, 100}, {93, 102}, {100, 105},
};

inline constexpr DutyBand kSteeringRight[] = {
    {44, 70}, {51, 60}, {57, 57}, {63, 54}, {69, 50}, {75, 45}, {81, 42}, {87, 40}, {93, 38}, {100, 35},
};

// ---- Boat --------------------------------------------------------------------

inline constexpr DutyBand kShipDuty[] = {
    {49, 0},    {50, 0},    {55, 200},  {60, 300},  {65, 350},  {70, 400},
    {75, 450},  {90, 500},  {100, 550}, {110, 600}, {120, 650}, {130, 700},
    {140, 750}, {150, 800}, {160, 850}, {170, 900}, {180, 950}, {200, 1000},
};

// Reversing on motor A alone already runs at 50, one step earlier than the
// other five drives.
inline constexpr auto kShipRightBackDuty = [] {
  std::array<DutyBand, std::size(kShipDuty)> table{};
  std::copy(std::begin(kShipDuty), std::end(kShipDuty), table.begin());
  table[1].duty = 200;
  return table;
}();
static_assert(kShipRightBackDuty[1].upper == 50 && kShipDuty[1].upper == 50);
