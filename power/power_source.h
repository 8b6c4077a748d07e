// Where the status report's bus voltage and current come from: the power
// monitor on the bit-banged bus, the kernel's driver for it (hwmon), or nowhere.
#pragma once

#include <string>

struct PowerReading {
  float volts = 0;
  float amperes = 0;
};

struct PowerOptions {
  std::string source = "bus";         // "bus", "hwmon" or "none"
  std::string hwmon_name = "ina226";  // the hwmon device's name, as its name file says
  std::string root;                   // put in front of /sys; empty for the real one
};

// Chooses the source; with hwmon, finds the named device, which each reading
// then follows by its chip, whatever hwmon number the kernel gives it later.
// False with a one-line reason when the source is unknown or the device is
// not there.
bool power_select(const PowerOptions &options, std::string &error);
// Only the bus source drives the bus pins; the others leave them alone.
bool power_uses_bus();
// One reading for the report; none reads 0 V and 0 A.
PowerReading power_read();
