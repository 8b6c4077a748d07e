// Choosing the backend behind board/gpio.h.
#pragma once

#include <string>

#include "board/gpiod/gpiod_backend.h"

struct BoardOptions {
  std::string backend = "wiringpi";        // "wiringpi", "gpiod" or "sim"
  std::string library = "libwiringPi.so";  // the board's library, for "wiringpi"
  std::string trace;                       // "sim": file that receives one JSON line per call
  double bus_voltage = 12.0;               // "sim": volts the power monitor measures
  double current = 0.5;                    // "sim": amperes the power monitor measures
  bool ina226_present = true;              // "sim": the power monitor answers on pins 0 and 1
  GpiodBoardOptions gpiod;                 // "gpiod": the board map and where the library and the files are
};

// Picks the backend for all later GPIO calls. Must run before wiringPiSetup
// and before any service thread starts. Returns false with a one-line reason
// for an unknown backend name or a trace file that cannot be opened; a board
// library that cannot be loaded is reported by wiringPiSetup instead.
// Without a call, the simulated board with default options is used.
bool board_select(const BoardOptions &options, std::string &error);

// Writes out whatever the backend still holds (the simulated board's trace).
// Safe to call from any thread, more than once; called on every way out of the process.
void board_flush();
