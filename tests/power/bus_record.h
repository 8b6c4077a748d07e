// Reading the simulated board's call record back as the bus saw it.
#pragma once

#include <string>
#include <vector>

#include "board/sim/sim_board.h"

namespace power_test {

// The bus pins' calls as short tokens, in order: "S1"/"S0" SDA written high or
// low, "C1"/"C0" SCL written, "I"/"O" SDA switched to input or output, "r" SDA
// read, "w" a 5 us wait (other waits "w<us>"). Calls on other pins are left out.
std::string pin_calls(const std::vector<sim::CallRecord> &calls, int sda, int scl);

// What the master put on the wire, decoded from its calls alone: "S" START,
// "P" STOP, two hex digits for a byte the master wrote, and for a byte it read
// the hex digits followed by "a" (acknowledged) or "n" (not). A fault in the
// shape marks the token: "!" a written byte whose ninth clock ran with SDA
// still an output, "?" a read byte not sampled exactly once per bit with SDA
// as input, "#<n>" a byte cut off after n clocks, "~" an SDA mode switch while
// SCL was high. Starts from the idle bus that INA226_begin leaves.
std::string bus_transcript(const std::vector<sim::CallRecord> &calls, int sda, int scl);

}  // namespace power_test
