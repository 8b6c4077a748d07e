// One bus-voltage reading bit-banged against the chip model on the simulated
// board, as the report thread makes it each status cycle. Most of the time is
// the bus's own 5 us waits; the counters show how much the GPIO calls and the
// model add on top.
//
// Then what the bus does to a pin command's time while it reads: the board
// layer keeps one call at a time, so a command waits for at most one of the
// bus's calls; for comparison, the same with each reading held whole under
// the controller's output lock, and with no bus at all.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "INA226.h"
#include "board/microsecond_wait.h"
#include "board/sim/chips/ina226_chip.h"
#include "board/sim/sim_board.h"
#include "control/controller.h"
#include "device/device_table.h"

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

enum class Bus { none, per_call, under_output_lock };

// Readings 1 ms apart until told to stop: far more often than the report's
// one every 3 s, so that many commands meet one, yet with room between them,
// as a lock left free for a moment is taken by whoever waits.
class BusReader {
 public:
  BusReader(control::Controller &outputs, Bus bus) : outputs_(outputs), bus_(bus) {
    if (bus_ != Bus::none) thread_ = std::thread([this] { run(); });
  }
  ~BusReader() {
    go_on_.store(false);
    if (thread_.joinable()) thread_.join();
  }
  BusReader(const BusReader &) = delete;
  BusReader &operator=(const BusReader &) = delete;

 private:
  void run() {
    while (go_on_.load()) {
      if (bus_ == Bus::per_call) {
        INA226_readBusVoltage(sda_pin, scl_pin);
      } else {
        outputs_.settled([](const DeviceRow &) { return INA226_readBusVoltage(sda_pin, scl_pin); });
      }
      wait_microseconds(kReadingGapUs);
    }
  }

  static constexpr unsigned kReadingGapUs = 1000;
  control::Controller &outputs_;
  const Bus bus_;
  std::atomic<bool> go_on_{true};
  std::thread thread_;
};

double microseconds_at(std::vector<double> &sorted, double fraction) {
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1));
  return sorted[index];
}

// Each iteration is one pin command through the controller on a pan-tilt
// head, timed from the call to its return; the commands come 200 us apart,
// faster than an app sends them, so that many land inside a reading.
void BM_PinCommandWhileTheBusReads(benchmark::State &state) {
  constexpr unsigned kCommandGapUs = 200;
  sim::reset();
  sim::attach(sim::make_ina226_chip(sim::Ina226ChipOptions{}));
  INA226_begin(sda_pin, scl_pin);
  control::Controller outputs;
  if (!outputs.identify(DEVICE_PAN_TILT)) state.SkipWithError("no pan-tilt head");
  std::vector<double> took_us;
  {
    const BusReader reader(outputs, static_cast<Bus>(state.range(0)));
    int level = 0;
    for (auto _ : state) {
      level ^= 1;
      const auto start = std::chrono::steady_clock::now();
      outputs.set_pin(5, level);
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      state.SetIterationTime(took.count());
      took_us.push_back(took.count() * 1e6);
      wait_microseconds(kCommandGapUs);
    }
  }
  std::sort(took_us.begin(), took_us.end());
  if (!took_us.empty()) {
    state.counters["p50_us"] = microseconds_at(took_us, 0.5);
    state.counters["p99_us"] = microseconds_at(took_us, 0.99);
    state.counters["max_us"] = took_us.back();
  }
  sim::reset();
}

BENCHMARK(BM_PinCommandWhileTheBusReads)
    ->ArgName("bus")  // 0 none, 1 one call at a time, 2 each reading under the output lock
    ->Arg(static_cast<int>(Bus::none))
    ->Arg(static_cast<int>(Bus::per_call))
    ->Arg(static_cast<int>(Bus::under_output_lock))
    ->UseManualTime()
    ->Iterations(5000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
