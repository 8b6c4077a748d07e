// An idle bus on the simulated board, with or without the power monitor on it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "INA226.h"
#include "board/gpio.h"
#include "board/sim/chips/ina226_chip.h"
#include "board/sim/sim_board.h"
#include "tests/power/bus_record.h"

namespace power_test {

namespace reg = sim::ina226_register;

class IdleBus : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::reset();
    currentLSB = 0.0F;
    INA226_begin(sda_pin, scl_pin);
    sim::clear_calls();
  }

  void TearDown() override { sim::reset(); }

  std::shared_ptr<sim::Ina226Chip> attach_chip(const sim::Ina226ChipOptions &options = {}) {
    auto chip = sim::make_ina226_test_chip(options);
    sim::attach(chip);
    return chip;
  }

  static std::string transcript() { return bus_transcript(sim::calls(), sda_pin, scl_pin); }
};

}  // namespace power_test
