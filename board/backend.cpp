#include "board/backend.h"

#include <cerrno>
#include <cstring>

#include "board/backend_table.h"
#include "board/sim/chips/ina226_chip.h"
#include "board/sim/sim_board.h"
#include "board/sim/trace_file.h"

namespace {

bool select_sim(const BoardOptions &options, std::string &error) {
  // The daemon's record of a long run is the trace file; the in-memory ring is for tests.
  sim::set_recording(false);
  if (!options.trace.empty() && !sim::open_trace(options.trace)) {
    error = "cannot open trace file " + options.trace + ": " + std::strerror(errno);
    return false;
  }
  if (options.ina226_present) {
    sim::Ina226ChipOptions chip;
    chip.bus_voltage = options.bus_voltage;
    chip.current = options.current;
    sim::attach(sim::make_ina226_chip(chip));
  }
  set_active_backend(sim_backend());
  return true;
}

}  // namespace

bool board_select(const BoardOptions &options, std::string &error) {
  if (options.backend == "sim") return select_sim(options, error);
  if (options.backend == "wiringpi") {
    set_active_backend(library_backend(options.library));
    return true;
  }
  if (options.backend == "gpiod") {
    set_active_backend(gpiod_backend(options.gpiod));
    return true;
  }
  error = "unknown GPIO backend '" + options.backend + "' (wiringpi, gpiod or sim)";
  return false;
}

void board_flush() {
  sim::trace_flush();
}
