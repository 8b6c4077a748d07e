// One bus-voltage reading bit-banged against the chip model on the simulated
// board, as the report thread makes it each status cycle. Most of the time is
// the bus's own 5 us waits; the counters show how much the GPIO calls and the
// model add on top.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "INA226.h"
#include "board/sim/chips/ina226_chip.h"
#include "board/sim/sim_board.h"

namespace {

struct ReadingShape {
  std::int64_t gpio_calls = 0;
  std::int64_t waited_us = 0;
};

// Counts what one reading puts through the board.
ReadingShape shape_of_one_reading() {
  sim::set_recording(true);
  sim::clear_calls();
  INA226_readBusVoltage(sda_pin, scl_pin);
  ReadingShape shape;
  for (const sim::CallRecord &call : sim::calls()) {
    ++shape.gpio_calls;
    if (call.call == sim::Call::delayMicroseconds) shape.waited_us += call.value;
  }
  return shape;
}

void BM_BusVoltageReading(benchmark::State &state) {
  sim::reset();
  sim::attach(sim::make_ina226_chip(sim::Ina226ChipOptions{}));
  INA226_begin(sda_pin, scl_pin);
  const ReadingShape shape = shape_of_one_reading();
  sim::set_recording(false);  // as the daemon runs: its record goes to the trace file, if any

  float volts = 0.0F;
  for (auto _ : state) {
    volts = INA226_readBusVoltage(sda_pin, scl_pin);
    benchmark::DoNotOptimize(volts);
  }
  if (volts != 12.0F) state.SkipWithError("the reading did not come back as 12 V");

  state.SetItemsProcessed(state.iterations());
  state.counters["gpio_calls"] = static_cast<double>(shape.gpio_calls);
  state.counters["waits_us"] = static_cast<double>(shape.waited_us);
  sim::reset();
}

BENCHMARK(BM_BusVoltageReading)->Unit(benchmark::kMicrosecond);

}  // namespace
