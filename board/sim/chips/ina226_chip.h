// An INA226 power monitor on the simulated board's I2C pins, modelled on the wire.
//
// The model listens at address 0x40 and works from the line levels alone, as
// the chip does: it sees START, repeated START and STOP, shifts bits in on
// rising SCL, pulls SDA low to acknowledge its address and each written byte,
// and puts read bits on SDA while SCL is low. The master drives SDA
// push-pull, so the model pulls SDA only while the board's SDA pin is an
// input. Its measurements follow the datasheet: the current register comes
// from the shunt voltage and the calibration the master wrote, so a wrong
// calibration shows as a wrong current.
#pragma once

#include <cstdint>
#include <memory>

#include "board/sim/sim_board.h"

namespace sim {

struct Ina226ChipOptions {
  int sda_pin = 0;
  int scl_pin = 1;
  double bus_voltage = 12.0;  // volts
  double current = 0.5;       // amperes through the shunt
  double shunt_ohms = 0.1;
};

// The chip's register pointers, written from its datasheet rather than
// shared with the driver, so that a wrong pointer in the driver shows
// against the model instead of being mirrored by it.
namespace ina226_register {
constexpr std::uint8_t kConfiguration = 0x00;
constexpr std::uint8_t kShuntVoltage = 0x01;
constexpr std::uint8_t kBusVoltage = 0x02;
constexpr std::uint8_t kCurrent = 0x04;
constexpr std::uint8_t kCalibration = 0x05;
}  // namespace ina226_register

std::shared_ptr<ChipModel> make_ina226_chip(const Ina226ChipOptions &options);

// The same chip with a way in for tests, beside the wires.
class Ina226Chip : public ChipModel {
 public:
  // Holds a register at a raw word, as if the chip had measured it; a held
  // measurement no longer follows the options. A master's write to the
  // register replaces the held word.
  virtual void hold_register(std::uint8_t pointer, std::uint16_t raw) = 0;
  // The word the master would read from the register now.
  virtual std::uint16_t register_value(std::uint8_t pointer) const = 0;
};

std::shared_ptr<Ina226Chip> make_ina226_test_chip(const Ina226ChipOptions &options);

}  // namespace sim
