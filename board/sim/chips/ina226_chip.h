// An INA226 power monitor on the simulated board's I2C pins, modelled on the wire.
#pragma once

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

std::shared_ptr<ChipModel> make_ina226_chip(const Ina226ChipOptions& options);

}  // namespace sim
