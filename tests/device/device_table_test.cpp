// The device table against the simulated board: each row's state layout
// names exactly pins that its own set-up prepared, in the mode the layout
// says, and its failsafe touches no pin that the state report leaves out.
#include "device/device_table.h"

#include <gtest/gtest.h>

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
    EXPECT_EQ(row.type, want.type);
    EXPECT_EQ(row.code == nullptr ? std::string("-") : row.code, want.code == nullptr ? "-" : want.code);
    EXPECT_STREQ(row.name, want.name);
    EXPECT_EQ(row.drive != nullptr, want.direct_drive);
    EXPECT_EQ(row.queued_drive != nullptr, want.queued_drive);
    EXPECT_EQ(row.failsafe != nullptr, want.failsafe);
  }
  for (const int type : {5, 9, 255}) EXPECT_EQ(device_row(static_cast<uint8_t>(type)).type, DEVICE_NONE);
}

TEST(DeviceTable, StateLayoutNamesOnlyPinsTheSetUpPrepared) {
  for (const DeviceRow &row : device_rows()) {
    SCOPED_TRACE(row.name);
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
    SCOPED_TRACE(row.name);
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

TEST(DeviceTable, AQueuedDriveWithoutAPoolIsDropped) {
  unsigned char triple[4] = {0, 1, 150, 0};
  fresh_board();
  sim::clear_calls();
  EXPECT_FALSE(device_drive(device_row(DEVICE_BOAT), triple, nullptr));
  EXPECT_TRUE(device_drive(device_row(DEVICE_SWITCH_BOARD), triple, nullptr));
  EXPECT_TRUE(sim::calls().empty()) << "neither a dropped nor a missing drive writes a pin";
}

}  // namespace
