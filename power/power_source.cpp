#include "power/power_source.h"

#include <dirent.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "INA226.h"
#include "console/console.h"
#include "power/monitor.h"
#include "sysfs/attribute_files.h"

namespace {

enum class Source { bus, hwmon, none };

constexpr float kUnitsPerBase = 1000.0F;  // millivolts and milliamperes

// Chosen once at start, before the report thread reads them.
Source source = Source::bus;
std::string hwmon_dir;
std::atomic<bool> read_failed{false};  // said once per failing stretch, not on every report

struct DirCloser {
  void operator()(DIR *dir) const { closedir(dir); }
};

std::string find_hwmon(const std::string &classdir, const std::string &name) {
  std::unique_ptr<DIR, DirCloser> dir(opendir(classdir.c_str()));
  if (!dir) return {};
  std::string found;
  while (dirent *entry = readdir(dir.get())) {
    const std::string device = classdir + "/" + entry->d_name;
    std::string text;
    if (entry->d_name[0] == '.' || !sysfs::read_attribute(device + "/name", text) || text != name) continue;
    // The lowest-numbered of several, so that a restart picks the same one whatever the listing order.
    // hwmonN names differ only in N: the shorter is the lower, then the text order.
    if (found.empty() || device.size() < found.size() || (device.size() == found.size() && device < found))
      found = device;
  }
  return found;
}

bool read_milli(const std::string &path, float &value) {
  std::string text;
  if (!sysfs::read_attribute(path, text) || text.empty()) return false;
  char *end = nullptr;
  errno = 0;
  long number = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  value = static_cast<float>(number) / kUnitsPerBase;
  return true;
}

PowerReading read_hwmon() {
  PowerReading reading;
  bool ok = read_milli(hwmon_dir + "/in1_input", reading.volts) &&
            read_milli(hwmon_dir + "/curr1_input", reading.amperes);
  if (!ok) {
    if (!read_failed.exchange(true))
      console_err(Priority::warning, "power monitor: cannot read %s/in1_input and curr1_input; reporting 0\n",
                  hwmon_dir.c_str());
    return {};
  }
  read_failed.store(false);
  return reading;
}

}  // namespace

bool power_select(const PowerOptions &options, std::string &error) {
  if (options.source == "bus") {
    source = Source::bus;
    return true;
  }
  if (options.source == "none") {
    source = Source::none;
    return true;
  }
  if (options.source != "hwmon") {
    error = "unknown power source '" + options.source + "' (bus, hwmon or none)";
    return false;
  }
  const std::string classdir = options.root + "/sys/class/hwmon";
  hwmon_dir = find_hwmon(classdir, options.hwmon_name);
  if (hwmon_dir.empty()) {
    error = "power monitor: no hwmon device named '" + options.hwmon_name + "' in " + classdir;
    return false;
  }
  source = Source::hwmon;
  return true;
}

bool power_uses_bus() {
  return source == Source::bus;
}

PowerReading power_read() {
  switch (source) {
    case Source::bus:
      power_monitor_retry();
      return {INA226_readBusVoltage(sda_pin, scl_pin), INA226_readCurrent(sda_pin, scl_pin)};
    case Source::hwmon:
      return read_hwmon();
    case Source::none:
      break;
  }
  return {};
}
