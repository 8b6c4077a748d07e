// teleopd: turns the remote app's command messages into pin levels and PWM duties.
#include "main.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>

#include "INA226.h"
#include "board/backend.h"
#include "board/gpio.h"
#include "clock/monotonic.h"
#include "config/options.h"
#include "config/settings.h"
#include "console/console.h"
#include "delay.h"
#include "device/device_table.h"
#include "device/wiring.h"
#include "ip.h"
#include "power/monitor.h"
#include "power/power_source.h"
#include "process/spawn.h"
#include "recorder/ring_file.h"
#include "recorder/timeline.h"
#include "runtime/daemon_parts.h"
#include "service/notify.h"
#include "service/status_line.h"
#include "text/quote.h"

#ifndef TELEOPD_VERSION
#define TELEOPD_VERSION "unknown"
#endif

namespace {

// sysexits.h: a settings file or command line the daemon cannot use.
constexpr int kExitUsage = 64;
// sysexits.h: a file to read that is not what it should be.
constexpr int kExitDataError = 65;
constexpr int kExitConfig = 78;
// sysexits.h: an operating system error, here a thread that cannot be created.
constexpr int kExitThreadFailed = 71;

// A start-up wait on the main thread, in slices short enough to keep the
// watchdog fed: the service manager watches the daemon from READY=1 on, and
// the failsafe tick that feeds it afterwards does not run yet.
void wait_watched(int seconds) {
  constexpr long kSliceMs = 500;
  for (long left = startup_milliseconds(seconds); left > 0; left -= kSliceMs) {
    Delay_Ms(0, static_cast<int>(std::min(left, kSliceMs)));
    service_watchdog_ping();
  }
}

// The exit status when the power monitor cannot be set up.
constexpr int kExitPowerMonitor = 2;

bool power_on_bus(const Settings &settings) {
  return settings.power_source == "bus";
}

GpiodBoardOptions gpiod_options(const Settings &settings) {
  GpiodBoardOptions options;
  options.library = settings.gpio_gpiod_library;
  options.root = settings.paths_root;
  options.map.pins = settings.board_pins;
  options.map.chips = settings.board_chips;
  options.map.pwm_clock_hz = settings.board_pwm_clock;
  options.plain_pins.assign(kPlainOutputPins.begin(), kPlainOutputPins.end());
  // Off the bit-banged bus, the bus pins belong to the board's I2C controller.
  if (power_on_bus(settings))
    options.plain_pins.insert(options.plain_pins.end(), {sda_pin, scl_pin});
  else
    options.left_alone = {sda_pin, scl_pin};
  // The switch board drives the PWM pins as plain outputs; the map gives them as PWM channels all the same.
  options.pwm_pins.assign(kPwmPins.begin(), kPwmPins.end());
  return options;
}

PowerOptions power_options(const Settings &settings) {
  PowerOptions options;
  options.source = settings.power_source;
  options.hwmon_name = settings.power_hwmon;
  options.root = settings.paths_root;
  return options;
}

BoardOptions board_options(const Settings &settings) {
  BoardOptions options;
  options.backend = settings.gpio_backend;
  options.library = settings.gpio_library;
  options.trace = settings.sim_trace;
  options.bus_voltage = settings.sim_bus_voltage;
  options.current = settings.sim_current;
  options.ina226_present = settings.sim_ina226_present;
  options.gpiod = gpiod_options(settings);
  return options;
}

// A ring copied off a board, printed one event a line; a ring that is not one
// of this format is refused in one line, whatever its bytes.
int dump_record(const std::string &path) {
  std::string why;
  const std::optional<recorder::RingContents> ring = recorder::read_ring(path, why);
  if (!ring) {
    console_err(Priority::error, "teleopd: %s: %s; not read\n", text::quote_outside(path).c_str(),
                why.c_str());
    return kExitDataError;
  }
  std::string text = "# flight record of " + text::quote_outside(ring->header.device_id) + ": " +
                     std::to_string(ring->events.size()) + " events\n";
  for (const recorder::Event &event : ring->events)
    text += recorder::event_line(event, ring->header.device_type);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  if (ring->damaged > 0)
    console_err(Priority::warning, "teleopd: %s: %llu damaged records left out\n",
                text::quote_outside(path).c_str(), static_cast<unsigned long long>(ring->damaged));
  return 0;
}

// The ring is kept from identification on, so that it knows the device; a
// ring that cannot be kept costs the record, never the outputs.
void start_recorder(runtime::DaemonParts &parts) {
  if (!g_settings.recorder_enabled) return;
  const recorder::RecorderSetup setup{
      .path = g_settings.recorder_file,
      .capacity = static_cast<std::uint32_t>(std::uint64_t{1024} *
                                             static_cast<std::uint64_t>(g_settings.recorder_size_kib) /
                                             recorder::kRecordBytes),
      .device_type = parts.outputs.device_type(),
      .device_id = buffer};
  std::string notice;
  const std::string why = parts.recorder.start(setup, notice);
  if (!notice.empty()) console_err(Priority::warning, "%s\n", notice.c_str());
  if (!why.empty()) {
    console_err(Priority::error, "%s; running without the flight recorder\n", why.c_str());
    return;
  }
  recorder::Event start = recorder::stamped(recorder::Kind::start);
  start.a = parts.outputs.device_type();
  parts.recorder.record(start);
}

// Settings and command line; returns -1 to go on, else the exit status.
int configure(int argc, char **argv, Options &options) {
  std::string message;
  if (parse_options(argc, argv, options, message) != ParseResult::ok) {
    console_err(Priority::error, "%s\n", message.c_str());
    return kExitUsage;
  }
  if (options.help) {
    console_out(Priority::info, "%s", usage_text(argv[0]).c_str());
    return 0;
  }
  if (options.version) {
    console_out(Priority::info, "teleopd %s\n", TELEOPD_VERSION);
    return 0;
  }
  if (!options.record_dump.empty()) return dump_record(options.record_dump);
  bool explicit_path = !options.config_path.empty();
  std::string path = explicit_path ? options.config_path : kDefaultConfigPath;
  switch (load_settings(path, explicit_path, g_settings, message)) {
    case LoadResult::error:
      console_err(Priority::error, "%s\n", message.c_str());
      return kExitConfig;
    case LoadResult::defaults_used:
      console_err(Priority::notice, "%s\n", message.c_str());
      break;
    case LoadResult::ok:
      break;
  }
  if (!options.gpio_backend.empty()) g_settings.gpio_backend = options.gpio_backend;
  if (std::string conflict = settings_conflict(g_settings); !conflict.empty()) {
    console_err(Priority::error, "%s\n", conflict.c_str());
    return kExitConfig;
  }
  if (options.check_config) {
    console_out(Priority::info, "%s", describe_settings(g_settings).c_str());
    return 0;
  }
  if (std::string error; !board_select(board_options(g_settings), error)) {
    console_err(Priority::error, "%s\n", error.c_str());
    return kExitConfig;
  }
  return -1;
}

// Applies the device type's failsafe outputs once, for the service manager
// to run after the daemon has stopped in whatever way.
int apply_neutral_outputs(control::Controller &outputs) {
  const char *path = g_settings.device_identity_file.c_str();
  const char *reason = "the file is empty";
  switch (read_device_id(path, buffer, &reason)) {
    case IdentityRead::ok:
      break;
    case IdentityRead::cannot_open:
      console_err(Priority::error, "cannot read device identity file %s: %s\n",
                  text::quote_outside(path).c_str(), reason);
      return 1;
    case IdentityRead::empty:
    case IdentityRead::unusable:
      console_err(Priority::error, "device ID in %s is unusable: %s\n", text::quote_outside(path).c_str(),
                  reason);
      return 1;
  }
  if (wiringPiSetup() == -1) {
    console_err(Priority::error, "WiringPi setup failed!\n");
    return 1;
  }
  outputs.apply_neutral(device_type_of(buffer));
  board_flush();
  return 0;
}

}  // namespace

namespace {

// "a car with ID AB01X", for the service status.
std::string device_described(uint8_t device_type) {
  const DeviceKind &kind = device_kind(device_type);
  if (kind.code == nullptr) return std::string("a device of no known type with ID ") + buffer;
  return std::string("a ") + kind.name + " with ID " + buffer;
}

}  // namespace

int Device_File_Init(control::Controller &outputs) {
  device_inspect();
  uint8_t device_type = device_type_of(buffer);
  status_phase("settling the outputs of " + device_described(device_type));
  console_out(Priority::notice, "开始初始化了");
  device_outputs_init(outputs, device_type);
  wait_watched(20);
  make_topics(buffer);
  console_out(Priority::notice, "1:%s,2:%s,3:%s\n", TOPIC, TOPIC2, TOPIC3);
  return 0;
}

namespace {

int run(int argc, char **argv, runtime::DaemonParts &parts) {
  // First of all: every thread started later, the trace writer and the
  // console's writer included, inherits the signal mask.
  install_stop_handler(parts);
  console_start();
  Options options;
  if (int status = configure(argc, argv, options); status >= 0) return status;
  if (options.neutral) return apply_neutral_outputs(parts.outputs);

  service_notify_init();
  if (wiringPiSetup() == -1) {
    console_out(Priority::error, "WiringPi setup failed!\n");
    return 1;
  }
  if (std::string error; !power_select(power_options(g_settings), error)) {
    console_err(Priority::error, "%s\n", error.c_str());
    return kExitPowerMonitor;
  }
  if (power_uses_bus() && !INA226_begin(sda_pin, scl_pin)) {
    console_out(Priority::error, "INA226 初始化失败！\n");
    return kExitPowerMonitor;
  }
  // Ready once the settings are read and the board answers: waiting for the
  // identity file and settling can take any time, and a service manager (or
  // a package install) that waited for them would wait without bound. The
  // watchdog runs from here on, fed by the waits below until the failsafe ticks.
  service_notify_ready();
  if (Device_File_Init(parts.outputs) != 0) {
    console_out(Priority::error, "设备文件读取初始化失败！\n");
    return 3;
  }
  // Only a daemon that opens a camera page can have left a browser behind;
  // without one, a user trying the simulated board keeps their own browser.
  if (!g_settings.camera_page_url.empty()) run_program({"pkill", "chromium"});
  start_recorder(parts);
  if (power_uses_bus()) power_monitor_start();
  gStart = monotonic_seconds();
  ipaddr();
  // A daemon short of a service thread must not go on as if it ran: without
  // its failsafe, its reports or its link it is stopped, and the service
  // manager starts it again.
  if (thread_start(AppExit, Mqttbeat, opensh, Mqtt_onnect, &parts) != kAllThreadsStarted) {
    parts.recorder.record_stop(recorder::StopReason::thread_failed, 0);
    shut_down(parts.outputs,
              "a service thread could not be started; outputs set to their safe state, stopping",
              kExitThreadFailed);
  }
  status_phase("running as " + device_described(parts.outputs.device_type()));
  thread_end();
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  // Made first and kept for the whole run: the outputs' owner and the worker
  // for slow jobs, handed to every thread that needs them.
  runtime::DaemonParts parts;
  const int status = run(argc, argv, parts);
  console_finish();
  return status;
}
