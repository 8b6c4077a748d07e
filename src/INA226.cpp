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

void write_register(int sda_pin, int scl_pin, uint8_t pointer, uint16_t word) {
  i2c_start(sda_pin, scl_pin);
  i2c_write_byte(sda_pin, scl_pin, kAddressWrite);
  i2c_write_byte(sda_pin, scl_pin, pointer);
  i2c_write_byte(sda_pin, scl_pin, static_cast<uint8_t>(word >> 8));
  i2c_write_byte(sda_pin, scl_pin, static_cast<uint8_t>(word & 0xFF));
  i2c_stop(sda_pin, scl_pin);
}

int16_t read_register(int sda_pin, int scl_pin, uint8_t pointer) {
  i2c_start(sda_pin, scl_pin);
  i2c_write_byte(sda_pin, scl_pin, kAddressWrite);
  i2c_write_byte(sda_pin, scl_pin, pointer);
  i2c_start(sda_pin, scl_pin);  // repeated START: the pointer stays set for the read
  i2c_write_byte(sda_pin, scl_pin, kAddressRead);
  const uint8_t high = i2c_read_byte(sda_pin, scl_pin, true);
  const uint8_t low = i2c_read_byte(sda_pin, scl_pin, false);
  i2c_stop(sda_pin, scl_pin);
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

void i2c_start(int sda_pin, int scl_pin) {
  digitalWrite(sda_pin, GPIO_HIGH);
  digitalWrite(scl_pin, GPIO_HIGH);
  i2c_delay();
  digitalWrite(sda_pin, GPIO_LOW);
  i2c_delay();
  digitalWrite(scl_pin, GPIO_LOW);
  i2c_delay();
}

void i2c_stop(int sda_pin, int scl_pin) {
  digitalWrite(sda_pin, GPIO_LOW);
  digitalWrite(scl_pin, GPIO_LOW);
  i2c_delay();
  digitalWrite(scl_pin, GPIO_HIGH);
  i2c_delay();
  digitalWrite(sda_pin, GPIO_HIGH);
  i2c_delay();
}

void i2c_write_byte(int sda_pin, int scl_pin, uint8_t data) {
  for (int bit = 7; bit >= 0; --bit) {
    digitalWrite(sda_pin, (data >> bit) & 1);
    i2c_delay();
    digitalWrite(scl_pin, GPIO_HIGH);
    i2c_delay();
    digitalWrite(scl_pin, GPIO_LOW);
    i2c_delay();
  }
  // The slave may pull SDA low for the acknowledge bit; nobody listens to it.
  pinMode(sda_pin, GPIO_INPUT);
  digitalWrite(scl_pin, GPIO_HIGH);
  i2c_delay();
  digitalWrite(scl_pin, GPIO_LOW);
  pinMode(sda_pin, GPIO_OUTPUT);
}

uint8_t i2c_read_byte(int sda_pin, int scl_pin, bool ack) {
  uint8_t value = 0;
  pinMode(sda_pin, GPIO_INPUT);
  for (int bit = 7; bit >= 0; --bit) {
    digitalWrite(scl_pin, GPIO_HIGH);
    i2c_delay();
    if (digitalRead(sda_pin) == GPIO_HIGH) value |= static_cast<uint8_t>(1U << bit);
    digitalWrite(scl_pin, GPIO_LOW);
    i2c_delay();
  }
  // SDA stays an output at the acknowledge level, so that the STOP or START after it drives the line.
  pinMode(sda_pin, GPIO_OUTPUT);
  digitalWrite(sda_pin, ack ? GPIO_LOW : GPIO_HIGH);
  digitalWrite(scl_pin, GPIO_HIGH);
  i2c_delay();
  digitalWrite(scl_pin, GPIO_LOW);
  return value;
}

bool INA226_begin(int sda_pin, int scl_pin) {
  pinMode(sda_pin, GPIO_OUTPUT);
  pinMode(scl_pin, GPIO_OUTPUT);
  digitalWrite(sda_pin, GPIO_HIGH);
  digitalWrite(scl_pin, GPIO_HIGH);
  return true;
}

bool INA226_configure(int sda_pin, int scl_pin) {
  write_register(sda_pin, scl_pin, kConfigurationRegister, config);
  return true;
}

bool INA226_calibrate(int sda_pin, int scl_pin, float rShuntValue, float iMaxExpected) {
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
  write_register(sda_pin, scl_pin, kCalibrationRegister, calibrationValue);
  return true;
}

float INA226_readBusVoltage(int sda_pin, int scl_pin) {
  const int16_t value = read_register(sda_pin, scl_pin, kBusVoltageRegister);
  return static_cast<float>(value * kBusVoltageVoltsPerCount);
}

float INA226_readCurrent(int sda_pin, int scl_pin) {
  const int16_t value = read_register(sda_pin, scl_pin, kCurrentRegister);
  return static_cast<float>(value) * currentLSB;
}
