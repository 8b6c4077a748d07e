// The power monitor driver against the chip model on the simulated board.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/power/bus_fixture.h"

namespace power_test {
namespace {

constexpr float kStartUpShuntOhms = 0.1F;
constexpr float kStartUpMaxAmperes = 5.0F;
// Amperes per count, about 0.0001526. It is kept in float so that the exact comparisons below can
// hold.
const float kStartUpCurrentLsb = kStartUpMaxAmperes / 32767.0F;

using PowerMonitor = IdleBus;

TEST_F(PowerMonitor, SetUpWritesConfigurationAndCalibrationToTheChip) {
  auto chip = attach_chip();
  chip->hold_register(reg::kConfiguration,
                      0x0000);  // so that the chip's power-on value cannot pass for a write

  EXPECT_TRUE(INA226_configure(sda_pin, scl_pin));
  EXPECT_TRUE(INA226_calibrate(sda_pin, scl_pin, kStartUpShuntOhms, kStartUpMaxAmperes));

  EXPECT_EQ(chip->register_value(reg::kConfiguration), 0x4127);
  // 0.00512 / (currentLSB x 0.1 ohm) is about 335.53, and the fraction is dropped: rounding to
  // nearest would give 336.
  EXPECT_EQ(chip->register_value(reg::kCalibration), 335);
  EXPECT_EQ(currentLSB, kStartUpCurrentLsb);
}

TEST_F(PowerMonitor, BusVoltageIsTheSignedRegisterTimesOnePointTwoFiveMillivolts) {
  auto chip = attach_chip();
  struct Reading {
    std::uint16_t raw;
    double volts;
  };
  // 0x2580 is 9600 counts, and 9600 x 1.25 mV is 12 V. 0xFFFF is -1 as a signed word, so it must
  // not read as about 81.9 V.
  const std::vector<Reading> readings = {
      {0x2580, 12.0},
      {0x00FF, 255 * 0.00125},  // the low byte carries no sign
      {0xFFFF, -0.00125},
      {0x0000, 0.0},
  };
  for (const Reading &reading : readings) {
    SCOPED_TRACE(reading.raw);
    chip->hold_register(reg::kBusVoltage, reading.raw);
    EXPECT_FLOAT_EQ(INA226_readBusVoltage(sda_pin, scl_pin), static_cast<float>(reading.volts));
  }
}

// Here the chip model derives the register from a supply voltage. 12 V is a whole 9600 counts, so
// no rounding error enters the comparison.
TEST_F(PowerMonitor, BusVoltageFollowsTheMeasuredSupply) {
  sim::Ina226ChipOptions options;
  options.bus_voltage = 12.0;
  attach_chip(options);
  EXPECT_FLOAT_EQ(INA226_readBusVoltage(sda_pin, scl_pin), 12.0F);
}

TEST_F(PowerMonitor, CurrentIsTheSignedRegisterTimesCurrentLsb) {
  auto chip = attach_chip();
  // Needed for the scale: SetUp leaves currentLSB at zero, which would turn every row into 0 A.
  INA226_calibrate(sda_pin, scl_pin, kStartUpShuntOhms, kStartUpMaxAmperes);
  struct Reading {
    std::int16_t raw;
    float amperes;
  };
  const std::vector<Reading> readings = {
      {0, 0.0F},
      {1000, 1000 * kStartUpCurrentLsb},
      {-1000, -1000 * kStartUpCurrentLsb},
      {32767, 5.0F},
  };
  for (const Reading &reading : readings) {
    SCOPED_TRACE(reading.raw);
    // The cast keeps the two's complement bits: -1000 goes into the register as 0xFC18.
    chip->hold_register(reg::kCurrent, static_cast<std::uint16_t>(reading.raw));
    EXPECT_EQ(INA226_readCurrent(sda_pin, scl_pin), reading.amperes);
  }
}

// The chip computes the current register from its shunt voltage and the calibration written at start-up,
// so this holds only when the calibration is right.
TEST_F(PowerMonitor, CalibratedCurrentMatchesTheCurrentThroughTheShunt) {
  for (double amperes : {0.0, 0.75, -0.3}) {
    SCOPED_TRACE(amperes);
    // Each current starts from a reset board, so the bus has to be brought back to idle with
    // INA226_begin before the driver uses it.
    sim::reset();
    sim::Ina226ChipOptions options;
    options.current = amperes;
    attach_chip(options);
    INA226_begin(sda_pin, scl_pin);
    INA226_calibrate(sda_pin, scl_pin, kStartUpShuntOhms, kStartUpMaxAmperes);
    // The margin covers the dropped fraction of the calibration and the whole-count registers. For
    // 0.75 A the shunt reads 30000, the current register 30000 x 335 / 2048 = 4907, and the result
    // is about 0.7488 A.
    EXPECT_NEAR(INA226_readCurrent(sda_pin, scl_pin), amperes, 0.002);
  }
}

// The register holds a nonzero count, so the zero comes from currentLSB, which SetUp cleared.
TEST_F(PowerMonitor, CurrentReadsZeroBeforeCalibration) {
  auto chip = attach_chip();
  chip->hold_register(reg::kCurrent, 1000);
  EXPECT_EQ(INA226_readCurrent(sda_pin, scl_pin), 0.0F);
}

// Set-up says that nothing answered, and still sets the current's scale.
TEST_F(PowerMonitor, AMissingChipFailsSetUpAndReadsMinusOneCount) {
  EXPECT_FALSE(INA226_configure(sda_pin, scl_pin));
  EXPECT_FALSE(INA226_calibrate(sda_pin, scl_pin, kStartUpShuntOhms, kStartUpMaxAmperes));
  EXPECT_EQ(currentLSB, kStartUpCurrentLsb);
  // With SDA resting high both bytes read 0xFF, and 0xFFFF is -1 signed: one count below zero in
  // either unit.
  EXPECT_FLOAT_EQ(INA226_readBusVoltage(sda_pin, scl_pin), -0.00125F);
  EXPECT_EQ(INA226_readCurrent(sda_pin, scl_pin), -currentLSB);
}

TEST_F(PowerMonitor, ACalibrationThatDoesNotFitSixteenBitsIsNotWritten) {
  auto chip = attach_chip();
  chip->hold_register(reg::kCurrent, 1000);
  struct Arguments {
    float shunt_ohms;
    float max_amperes;
  };
  // A zero in either argument makes the divisor zero, a negative shunt gives a negative quotient,
  // and NaN makes ordinary range comparisons false, so each kind needs its own row.
  const std::vector<Arguments> unfit = {
      {0.0F, 5.0F},  {0.1F, 0.0F},
      {0.0F, 0.0F},  {0.001F, 0.1F},  // a quotient of about 1.7 million
      {-0.1F, 5.0F}, {0.1F, std::numeric_limits<float>::quiet_NaN()},
  };
  for (const Arguments &arguments : unfit) {
    SCOPED_TRACE(std::to_string(arguments.shunt_ohms) + " ohm, " + std::to_string(arguments.max_amperes) +
                 " A");
    // The current reading at the end of the previous row leaves bus calls in the record, which
    // would make the emptiness check fail.
    sim::clear_calls();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(INA226_calibrate(sda_pin, scl_pin, arguments.shunt_ohms, arguments.max_amperes));
    const std::string errors = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(sim::calls().empty()) << "nothing goes on the bus";
    // One newline means a single line of complaint for each refused calibration.
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_EQ(currentLSB, 0.0F);
    // The register still holds 1000, but no row sets a scale, so the reading stays at 0 A.
    EXPECT_EQ(INA226_readCurrent(sda_pin, scl_pin), 0.0F);
  }
  // Checked after all the rows: none of them may have reached the calibration register.
  EXPECT_EQ(chip->register_value(reg::kCalibration), 0);
}

}  // namespace
}  // namespace power_test
