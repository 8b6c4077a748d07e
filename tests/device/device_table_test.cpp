// The device table against the simulated board: each row's state layout
// names exactly pins that its own set-up prepared, in the mode the layout
// says, and its failsafe touches no pin that the state report leaves out.
#include "device/device_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "board/gpio.h"
#include "board/sim/sim_board.h"

namespace {

constexpr int kPlainOutput = 1;
constexpr int kHardwarePwm = 2;

struct ExpectedRow {
  uint8_t type;
  const char *code;
  const char *name;
  bool direct_drive;
  bool queued_drive;
  bool failsafe;
};

const ExpectedRow kExpected[] = {
    {DEVICE_NONE, nullptr, "unknown", false, false, false},    {DEVICE_CAR, "01", "car", true, false, true},
    {DEVICE_SWITCH_BOARD, "02", "switch", false, false, true}, {DEVICE_BOAT, "03", "boat", false, true, true},
    {DEVICE_PAN_TILT, "04", "pan-tilt", true, false, false},
};

// Every pin the state report shows for the row, with the mode it must be in.
std::set<std::pair<int, int>> reported_pins(const DeviceRow &row) {
  std::set<std::pair<int, int>> pins;
  for (const int32_t pin : row.plain_pins) pins.insert({pin, kPlainOutput});
  for (const PwmRole &role : row.duties) pins.insert({role.pin, kHardwarePwm});
  for (const PwmRole &role : row.angles) pins.insert({role.pin, kHardwarePwm});
  for (const MotorWiring &motor : row.motors) {
    pins.insert({motor.duty_pin, kHardwarePwm});
    pins.insert({motor.forward_pin, kPlainOutput});
    pins.insert({motor.reverse_pin, kPlainOutput});
  }
  return pins;
}

void fresh_board() {
  sim::reset();
  ASSERT_NE(wiringPiSetup(), -1);
}

TEST(DeviceTable, OneRowPerTypeWithItsCodeNameAndDrive) {
  for (const ExpectedRow &want : kExpected) {
    const DeviceRow &row = device_row(want.type);
    SCOPED_TRACE(want.name);
    EXPECT_EQ(row.kind.type, want.type);
    EXPECT_EQ(row.kind.code == nullptr ? std::string("-") : row.kind.code,
              want.code == nullptr ? "-" : want.code);
    EXPECT_STREQ(row.kind.name, want.name);
    EXPECT_EQ(row.drive != nullptr, want.direct_drive);
    EXPECT_EQ(row.queued_drive != nullptr, want.queued_drive);
    EXPECT_EQ(row.failsafe != nullptr, want.failsafe);
  }
  for (const int type : {5, 9, 255}) EXPECT_EQ(device_row(static_cast<uint8_t>(type)).kind.type, DEVICE_NONE);
}

TEST(DeviceTable, StateLayoutNamesOnlyPinsTheSetUpPrepared) {
  for (const DeviceRow &row : device_rows()) {
    SCOPED_TRACE(row.kind.name);
    fresh_board();
    if (row.set_up != nullptr) row.set_up();
    for (const auto &[pin, mode] : reported_pins(row)) {
      EXPECT_EQ(sim::pin(pin).mode, mode) << "pin " << pin;
    }
  }
}

TEST(DeviceTable, FailsafeTouchesOnlyReportedPins) {
  for (const DeviceRow &row : device_rows()) {
    if (row.failsafe == nullptr) continue;
    SCOPED_TRACE(row.kind.name);
    fresh_board();
    row.set_up();
    sim::clear_calls();
    row.failsafe();
    std::set<int> reported;
    for (const auto &[pin, mode] : reported_pins(row)) reported.insert(pin);
    ASSERT_FALSE(sim::calls().empty());
    for (const sim::CallRecord &call : sim::calls())
      EXPECT_TRUE(reported.contains(call.pin)) << "pin " << call.pin;
  }
}

bool any_duty_written() {
  return std::ranges::any_of(sim::calls(),
                             [](const sim::CallRecord &call) { return call.call == sim::Call::pwmWrite; });
}

// The description that teleopctl and the controller read says what the drive
// itself does: every mode and value that it says sets nothing writes no duty,
// and every other one writes one (the boat's left and right only arm its latch).
TEST(DeviceKinds, WhatEachDriveAcceptsIsWhatItsTablesDo) {
  for (const DeviceRow &row : device_rows()) {
    SCOPED_TRACE(row.kind.name);
    fresh_board();
    if (row.set_up != nullptr) row.set_up();
    for (int mode = 0; mode <= 5; ++mode) {
      for (int value = 0; value <= 255; ++value) {
        const bool latch_only = row.kind.type == DEVICE_BOAT && (mode == 3 || mode == 4);
        unsigned char triple[4] = {0, static_cast<unsigned char>(mode), static_cast<unsigned char>(value), 0};
        sim::clear_calls();
        if (row.drive != nullptr) row.drive(triple);
        if (row.queued_drive != nullptr && !latch_only) row.queued_drive(triple);
        if (latch_only) {
          EXPECT_TRUE(drive_sets_something(row.kind, mode, value));
          continue;
        }
        EXPECT_EQ(drive_sets_something(row.kind, mode, value), any_duty_written())
            << "mode " << mode << " value " << value;
      }
    }
  }
}

TEST(DeviceKinds, TheDriveOwnsItsPwmPinsAndTheBoatsDirectionPins) {
  const std::set<int> owned[] = {{}, {2, 21}, {}, {2, 5, 7, 21, 24, 26}, {2, 21}};
  for (const DeviceKind &kind : device_kinds()) {
    SCOPED_TRACE(kind.name);
    std::set<int> found;
    for (int pin = 0; pin < 256; ++pin) {
      if (pin_owned_by_drive(kind, pin)) found.insert(pin);
    }
    EXPECT_EQ(found, owned[kind.type]);
  }
}

}  // namespace
