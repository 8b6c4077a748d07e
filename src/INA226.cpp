// The INA226 power monitor on a bus bit-banged over two GPIO pins.
#include "INA226.h"

#include <cstdio>

#include "board/gpio.h"
#include "console/console.h"

int sda_pin = 0;
int scl_pin = 1;
float currentLSB = 0.0F;

namespace {

// The chip as the driver sees it; field names as in its datasheet.
constexpr uint8_t kAddressWrite = 0x40 << 1;  // 7-bit address 0x40, R/W bit 0
constexpr uint8_t kAddressRead = kAddressWrite | 1;

constexpr uint8_t kConfigurationRegister = 0x00;
constexpr uint8_t kBusVoltageRegister = 0x02;
constexpr uint8_t kCurrentRegister = 0x04;
constexpr uint8_t kCalibrationRegister = 0x05;

constexpr uint16_t kConfigRstNone = 0U << 15;
constexpr uint16_t kConfigReservedPowerOn = 0b100U << 12;
constexpr uint16_t kConfigAvgOneSample = 0b000U << 9;
constexpr uint16_t kConfigVbusct1100us = 0b100U << 6;
constexpr uint16_t kConfigVshct1100us = 0b100U << 3;
constexpr uint16_t kConfigModeShuntAndBusContinuous = 0b111U;
constexpr uint16_t config = kConfigRstNone | kConfigReservedPowerOn | kConfigAvgOneSample |
                            kConfigVbusct1100us | kConfigVshct1100us | kConfigModeShuntAndBusContinuous;
static_assert(config == 0x4127, "the chip's power-on configuration");

constexpr double kBusVoltageVoltsPerCount = 0.00125;
// The datasheet's fixed scale of the calibration formula, in volts (amperes times ohms).
constexpr double kCalibrationScaleVolts = 0.00512;
// currentLSB is chosen so that the largest expected current is the register's largest positive count.
constexpr float kCurrentFullScaleCounts = 32767.0F;
constexpr double kCalibrationRegisterLimit = 65536.0;

constexpr unsigned int kBitWaitMicroseconds = 5;

// True when the chip acknowledged every byte. A refused byte does not end
// the transaction early: the bus sees the same sequence either way.
bool write_register(int sda, int scl, uint8_t pointer, uint16_t word) {
  const uint8_t bytes[] = {kAddressWrite, pointer, static_cast<uint8_t>(word >> 8),
                           static_cast<uint8_t>(word & 0xFF)};
  bool acknowledged = true;
  i2c_start(sda, scl);
  for (const uint8_t byte : bytes) acknowledged = i2c_write_byte(sda, scl, byte) && acknowledged;
  i2c_stop(sda, scl);
  return acknowledged;
}

int16_t read_register(int sda, int scl, uint8_t pointer) {
  i2c_start(sda, scl);
  i2c_write_byte(sda, scl, kAddressWrite);
  i2c_write_byte(sda, scl, pointer);
  i2c_start(sda, scl);  // repeated START: the pointer stays set for the read
  i2c_write_byte(sda, scl, kAddressRead);
  const uint8_t high = i2c_read_byte(sda, scl, true);
  const uint8_t low = i2c_read_byte(sda, scl, false);
  i2c_stop(sda, scl);
  return static_cast<int16_t>(static_cast<uint16_t>(high << 8 | low));
}

// NaN (a zero current over a zero shunt) fails both comparisons.
bool fits_calibration_register(double quotient) {
  return quotient >= 0.0 && quotient < kCalibrationRegisterLimit;
}

}  // namespace

void i2c_delay() {
  delayMicroseconds(kBitWaitMicroseconds);
}

void i2c_start(int sda, int scl) {
  digitalWrite(sda, GPIO_HIGH);
  digitalWrite(scl, GPIO_HIGH);
  i2c_delay();
  digitalWrite(sda, GPIO_LOW);
  i2c_delay();
  digitalWrite(scl, GPIO_LOW);
  i2c_delay();
}

void i2c_stop(int sda, int scl) {
  digitalWrite(sda, GPIO_LOW);
  digitalWrite(scl, GPIO_LOW);
  i2c_delay();
  digitalWrite(scl, GPIO_HIGH);
  i2c_delay();
  digitalWrite(sda, GPIO_HIGH);
  i2c_delay();
}

bool i2c_write_byte(int sda, int scl, uint8_t data) {
  for (int bit = 7; bit >= 0; --bit) {
    digitalWrite(sda, (data >> bit) & 1);
    i2c_delay();
    digitalWrite(scl, GPIO_HIGH);
    i2c_delay();
    digitalWrite(scl, GPIO_LOW);
    i2c_delay();
  }
  // The slave acknowledges by holding SDA low while SCL is high.
  pinMode(sda, GPIO_INPUT);
  digitalWrite(scl, GPIO_HIGH);
  i2c_delay();
  const bool acknowledged = digitalRead(sda) == GPIO_LOW;
  digitalWrite(scl, GPIO_LOW);
  pinMode(sda, GPIO_OUTPUT);
  return acknowledged;
}

uint8_t i2c_read_byte(int sda, int scl, bool ack) {
  uint8_t value = 0;
  pinMode(sda, GPIO_INPUT);
  for (int bit = 7; bit >= 0; --bit) {
    digitalWrite(scl, GPIO_HIGH);
    i2c_delay();
    if (digitalRead(sda) == GPIO_HIGH) value |= static_cast<uint8_t>(1U << bit);
    digitalWrite(scl, GPIO_LOW);
    i2c_delay();
  }
  // SDA stays an output at the acknowledge level, so that the STOP or START after it drives the line.
  pinMode(sda, GPIO_OUTPUT);
  digitalWrite(sda, ack ? GPIO_LOW : GPIO_HIGH);
  digitalWrite(scl, GPIO_HIGH);
  i2c_delay();
  digitalWrite(scl, GPIO_LOW);
  return value;
}

bool INA226_begin(int sda, int scl) {
  pinMode(sda, GPIO_OUTPUT);
  pinMode(scl, GPIO_OUTPUT);
  digitalWrite(sda, GPIO_HIGH);
  digitalWrite(scl, GPIO_HIGH);
  return true;
}

bool INA226_configure(int sda, int scl) {
  return write_register(sda, scl, kConfigurationRegister, config);
}

bool INA226_calibrate(int sda, int scl, float rShuntValue, float iMaxExpected) {
  // The precision of each step matters: with 0.1 ohm and 5 A the quotient lies just above 335.
  const float lsb = iMaxExpected / kCurrentFullScaleCounts;
  const float product = lsb * rShuntValue;
  const double quotient = kCalibrationScaleVolts / static_cast<double>(product);
  if (!fits_calibration_register(quotient)) {
    console_err(Priority::error,
                "INA226: no calibration for %g ohm and %g A: the value does not fit 16 bits\n",
                static_cast<double>(rShuntValue), static_cast<double>(iMaxExpected));
    return false;
  }
  currentLSB = lsb;
  const auto calibrationValue = static_cast<uint16_t>(quotient);
  return write_register(sda, scl, kCalibrationRegister, calibrationValue);
}

float INA226_readBusVoltage(int sda, int scl) {
  const int16_t value = read_register(sda, scl, kBusVoltageRegister);
  return static_cast<float>(value * kBusVoltageVoltsPerCount);
}

float INA226_readCurrent(int sda, int scl) {
  const int16_t value = read_register(sda, scl, kCurrentRegister);
  return static_cast<float>(value) * currentLSB;
}
