// The chip model itself: what it makes of the wire, and its measurements.
#include <initializer_list>
#include <vector>

#include "tests/power/bus_fixture.h"

namespace power_test {
namespace {

// A master that, unlike the driver, looks at the acknowledge bit. The model is level-driven, so no waits.
bool write_and_check_ack(std::uint8_t byte) {
  for (int bit = 7; bit >= 0; --bit) {
    digitalWrite(sda_pin, (byte >> bit) & 1);
    digitalWrite(scl_pin, GPIO_HIGH);
    digitalWrite(scl_pin, GPIO_LOW);
  }
  pinMode(sda_pin, GPIO_INPUT);
  digitalWrite(scl_pin, GPIO_HIGH);
  const bool acknowledged = digitalRead(sda_pin) == GPIO_LOW;
  digitalWrite(scl_pin, GPIO_LOW);
  pinMode(sda_pin, GPIO_OUTPUT);
  return acknowledged;
}

std::vector<bool> write_transaction(std::initializer_list<std::uint8_t> bytes, bool stop = true) {
  std::vector<bool> acks;
  i2c_start(sda_pin, scl_pin);
  for (std::uint8_t byte : bytes) acks.push_back(write_and_check_ack(byte));
  if (stop) i2c_stop(sda_pin, scl_pin);
  return acks;
}

// Reads two bytes at whatever pointer the chip holds.
std::uint16_t read_word() {
  i2c_start(sda_pin, scl_pin);
  i2c_write_byte(sda_pin, scl_pin, 0x81);
  const std::uint8_t high = i2c_read_byte(sda_pin, scl_pin, true);
  const std::uint8_t low = i2c_read_byte(sda_pin, scl_pin, false);
  i2c_stop(sda_pin, scl_pin);
  return static_cast<std::uint16_t>(high << 8 | low);
}

using ChipModel = IdleBus;

TEST_F(ChipModel, AcknowledgesItsOwnAddressAndTheBytesWrittenToIt) {
  attach_chip();
  struct Case {
    const char *name;
    std::uint8_t address;
    std::vector<bool> acks;
  };
  const std::vector<Case> cases = {
      {"its address, write", 0x80, {true, true, true}},
      {"another address", 0x82, {false, false, false}},
      {"its address sent least significant bit first", 0x01, {false, false, false}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_transaction({c.address, reg::kCalibration, 0x00}), c.acks);
  }
  EXPECT_EQ(write_transaction({0x81}), std::vector<bool>{true}) << "its address, read";
  read_word();  // a read transaction leaves the bus idle again
}

TEST_F(ChipModel, PullsSdaOnlyWhileTheMasterLetsGoOfIt) {
  attach_chip();
  i2c_start(sda_pin, scl_pin);
  i2c_write_byte(sda_pin, scl_pin, 0x80);
  // Bit 0 of the pointer byte is the master's last level before the ninth clock.
  for (int bit = 7; bit >= 0; --bit) {
    digitalWrite(sda_pin, bit == 0);
    digitalWrite(scl_pin, GPIO_HIGH);
    digitalWrite(scl_pin, GPIO_LOW);
  }
  EXPECT_EQ(sim::line(sda_pin), 1) << "a push-pull master overrides the chip";
  pinMode(sda_pin, GPIO_INPUT);
  EXPECT_EQ(sim::line(sda_pin), 0) << "the chip acknowledges once SDA is released";
  digitalWrite(scl_pin, GPIO_HIGH);
  digitalWrite(scl_pin, GPIO_LOW);
  EXPECT_EQ(sim::line(sda_pin), 1) << "and lets go after the ninth clock";
  pinMode(sda_pin, GPIO_OUTPUT);
  i2c_stop(sda_pin, scl_pin);
}

TEST_F(ChipModel, StopsDrivingAfterTheMastersLastByte) {
  auto chip = attach_chip();
  chip->hold_register(reg::kBusVoltage, 0x0000);  // every bit low, so a chip still sending would pull SDA
  i2c_start(sda_pin, scl_pin);
  i2c_write_byte(sda_pin, scl_pin, 0x80);
  i2c_write_byte(sda_pin, scl_pin, reg::kBusVoltage);
  i2c_start(sda_pin, scl_pin);
  i2c_write_byte(sda_pin, scl_pin, 0x81);
  EXPECT_EQ(i2c_read_byte(sda_pin, scl_pin, true), 0x00);
  EXPECT_EQ(i2c_read_byte(sda_pin, scl_pin, false), 0x00);
  EXPECT_EQ(i2c_read_byte(sda_pin, scl_pin, false), 0xFF) << "no acknowledge ends the chip's reply";
  i2c_stop(sda_pin, scl_pin);
}

TEST_F(ChipModel, KeepsWrittenWordsAndThePointerForLaterReads) {
  auto chip = attach_chip();
  write_transaction({0x80, 0x00, 0x12, 0x34});
  write_transaction({0x80, reg::kCalibration, 0x0A, 0xBC});
  EXPECT_EQ(chip->register_value(0x00), 0x1234);
  EXPECT_EQ(chip->register_value(reg::kCalibration), 0x0ABC);
  EXPECT_EQ(read_word(), 0x0ABC) << "the pointer stays where the last write left it";

  write_transaction({0x80, 0x00});
  EXPECT_EQ(read_word(), 0x1234) << "a write of the pointer alone selects the register to read";
}

TEST_F(ChipModel, DropsAWordCutShortByAStopOrAStart) {
  auto chip = attach_chip();
  write_transaction({0x80, reg::kCalibration, 0x01});
  EXPECT_EQ(chip->register_value(reg::kCalibration), 0) << "cut by a STOP";
  write_transaction({0x80, reg::kCalibration, 0x01}, false);
  write_transaction({0x80, reg::kCalibration});
  EXPECT_EQ(chip->register_value(reg::kCalibration), 0) << "cut by a repeated START";

  // Without the repeated START the read address is just another written byte, and nobody drives the reads.
  chip->hold_register(reg::kBusVoltage, 0x2580);
  i2c_start(sda_pin, scl_pin);
  i2c_write_byte(sda_pin, scl_pin, 0x80);
  i2c_write_byte(sda_pin, scl_pin, reg::kBusVoltage);
  i2c_write_byte(sda_pin, scl_pin, 0x81);
  EXPECT_EQ(i2c_read_byte(sda_pin, scl_pin, true), 0xFF);
  EXPECT_EQ(i2c_read_byte(sda_pin, scl_pin, false), 0xFF);
  i2c_stop(sda_pin, scl_pin);
}

// The datasheet's conversion: shunt = I x R / 2.5 uV, saturating at 16 bits signed; current = shunt x
// calibration / 2048; bus = V / 1.25 mV.
TEST_F(ChipModel, MeasuresAsTheDatasheetSays) {
  struct Case {
    double amperes;
    std::uint16_t calibration;
    std::int16_t shunt;
    std::int16_t current;
  };
  const std::vector<Case> cases = {
      {0.5, 0, 20000, 0},          // uncalibrated
      {0.5, 335, 20000, 3271},     // the start-up calibration
      {0.5, 670, 20000, 6542},     // a calibration twice too large reads twice the current
      {-0.3, 335, -12000, -1962},  // backwards
      {2.0, 335, 32767, 5359},     // beyond the shunt range of 81.92 mV
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.amperes);
    SCOPED_TRACE(c.calibration);
    sim::Ina226ChipOptions options;
    options.current = c.amperes;
    options.bus_voltage = 11.5;
    auto chip = sim::make_ina226_test_chip(options);
    chip->hold_register(reg::kCalibration, c.calibration);
    EXPECT_EQ(static_cast<std::int16_t>(chip->register_value(reg::kShuntVoltage)), c.shunt);
    EXPECT_EQ(static_cast<std::int16_t>(chip->register_value(reg::kCurrent)), c.current);
    EXPECT_EQ(chip->register_value(reg::kBusVoltage), 9200);
  }
}

}  // namespace
}  // namespace power_test
