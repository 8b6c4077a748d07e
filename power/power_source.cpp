#include "power/power_source.h"

#include <dirent.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "INA226.h"
#include "console/console.h"
#include "power/monitor.h"
#include "sysfs/attribute_files.h"

namespace {

enum class Source { bus, hwmon, none };

constexpr float kUnitsPerBase = 1000.0F;  // millivolts and milliamperes

// Chosen at start, before the report thread reads them; the hwmon folder is
// then the report thread's alone.
Source source = Source::bus;
std::string hwmon_class;   // where the hwmon devices are listed
std::string hwmon_name;    // as the device's name file says
std::string hwmon_device;  // the chip behind it (its device link, resolved); empty where it has none
std::string hwmon_dir;
std::atomic<bool> read_failed{false};  // said once per failing stretch, not on every report

struct DirCloser {
  void operator()(DIR *dir) const { closedir(dir); }
};

// The chip behind an hwmon folder, by its bus and address: the folder's
// number is the kernel's, given afresh whenever the drivers bind again.
std::string device_of(const std::string &dir) {
  std::error_code failure;
  std::filesystem::path device = std::filesystem::canonical(dir + "/device", failure);
  return failure ? std::string() : device.string();
}

bool named(const std::string &dir) {
  std::string text;
  return sysfs::read_attribute(dir + "/name", text) && text == hwmon_name;
}

bool is_the_monitor(const std::string &dir) {
  return named(dir) && device_of(dir) == hwmon_device;
}

// The lowest-numbered folder that passes, so that a restart picks the same
// one whatever the listing order.
template <typename Wanted>
std::string find_hwmon(Wanted wanted) {
  std::unique_ptr<DIR, DirCloser> dir(opendir(hwmon_class.c_str()));
  if (!dir) return {};
  std::string found;
  while (dirent *entry = readdir(dir.get())) {
    const std::string device = hwmon_class + "/" + entry->d_name;
    if (entry->d_name[0] == '.' || !wanted(device)) continue;
    // hwmonN names differ only in N: the shorter is the lower, then the text order.
    if (found.empty() || device.size() < found.size() || (device.size() == found.size() && device < found))
      found = device;
  }
  return found;
}

std::string shown_monitor() {
  const std::string device = std::filesystem::path(hwmon_device).filename();
  return hwmon_name + (device.empty() ? "" : " (" + device + ")");
}

// Before each reading: the folder must still be the monitor's. When the
// drivers bound again and the numbers moved, the monitor is followed to its
// new folder, said in one line; false while it is nowhere.
bool follow_the_monitor() {
  if (is_the_monitor(hwmon_dir)) return true;
  const std::string found = find_hwmon(is_the_monitor);
  if (found.empty()) {
    if (!read_failed.exchange(true))
      console_err(Priority::warning, "power monitor: no hwmon device in %s is the %s now; reporting 0\n",
                  hwmon_class.c_str(), shown_monitor().c_str());
    return false;
  }
  console_err(Priority::notice, "power monitor: the %s is %s now, was %s\n", shown_monitor().c_str(),
              std::filesystem::path(found).filename().c_str(),
              std::filesystem::path(hwmon_dir).filename().c_str());
  hwmon_dir = found;
  return true;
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
  if (!follow_the_monitor()) return {};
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
  hwmon_class = options.root + "/sys/class/hwmon";
  hwmon_name = options.hwmon_name;
  hwmon_dir = find_hwmon(named);
  if (hwmon_dir.empty()) {
    error = "power monitor: no hwmon device named '" + options.hwmon_name + "' in " + hwmon_class;
    return false;
  }
  hwmon_device = device_of(hwmon_dir);
  read_failed.store(false);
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
