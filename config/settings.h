// The daemon's settings: one INI file, read once at start.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "board_map/board_map.h"

struct Settings {
  std::string broker_host = "localhost";  // one host or a comma-separated list, tried in order
  int broker_port = 1883;                 // for the hosts that name no port of their own
  int broker_keepalive = 5;               // seconds; the broker declares the link lost after 1.5 times this
  int broker_connect_timeout = 5;         // seconds for the name lookup, TCP connect and CONNACK together
  int broker_will_delay = 5;              // MQTT 5: seconds the broker holds "offline" back; 0: at once
  std::string broker_protocol = "5";      // MQTT version: "5" or "3.1.1"
  std::string broker_user;                // empty: connect without credentials
  std::string broker_password;            // never printed
  std::string broker_tls_ca;              // empty: plain TCP
  std::string broker_tls_cert;
  std::string broker_tls_key;

  double commands_max_age = 1.0;  // seconds a command may spend on its way and still be applied

  std::string camera_page_url;  // empty: no camera page is opened
  std::string camera_desktop_user = "helmsman";
  std::string camera_browser = "chromium-browser";
  // The window class the reload looks for; distributions name the browser's
  // windows differently (Debian's chromium: "chromium").
  std::string camera_window_class = "chromium-browser";

  std::string device_identity_file = "/home/helmsman/car/master/Deviceld.txt";

  std::string gpio_backend = "wiringpi";
  std::string gpio_library = "libwiringPi.so";
  std::string gpio_gpiod_library;  // empty: the kernel's GPIO interface itself

  // The board map of the gpiod backend: the daemon's pin numbers on the board's lines and PWM channels.
  double board_pwm_clock = gpiod_board::kDefaultPwmClockHz;
  std::map<int, gpiod_board::MappedPin> board_pins;
  std::map<std::string, std::string> board_chips;  // "gpiochip0" -> its label, "pwmchip0" -> its device

  std::string power_source = "bus";  // "bus", "hwmon" or "none"
  std::string power_hwmon = "ina226";

  // The flight recorder: a ring of the last events on the board's storage.
  bool recorder_enabled = true;  // key recorder.record: "off" or "on"
  std::string recorder_file = "/var/lib/teleopd/flight.ring";
  int recorder_size_kib = 4096;

  std::string paths_root;  // put in front of /dev, /sys and /run: for tests and chroots

  // teleopctl's battery alarms, per device type: "10.5 V" or "3 cells 3.5 V";
  // empty: none. The daemon only checks them.
  std::string battery_car, battery_switch, battery_boat, battery_pan_tilt;

  // teleopctl's console: the address of the proxy in front of it, whose
  // X-Forwarded-For names the client; empty: no proxy is believed.
  std::string console_trusted_proxy;

  std::string sim_trace;
  double sim_bus_voltage = 12.0;
  double sim_current = 0.5;
  bool sim_ina226_present = true;  // key sim.ina226: "present" or "absent"
  // For tests only: the start-up waits multiplied by this (0 to 1); only the
  // simulated board accepts a value other than 1.
  double sim_startup_scale = 1.0;

  bool operator==(const Settings &) const = default;
};

inline constexpr const char *kDefaultConfigPath = "/etc/teleopd/teleopd.conf";

// The values broker.protocol accepts.
inline constexpr std::string_view kBrokerProtocols[] = {"5", "3.1.1"};

// The names gpio.backend and --gpio accept.
inline constexpr std::string_view kGpioBackends[] = {"wiringpi", "gpiod", "sim"};
inline constexpr std::string_view kPowerSources[] = {"bus", "hwmon", "none"};

// The settings in force; set once by start-up before any thread starts.
extern Settings g_settings;

enum class LoadResult { ok, defaults_used, error };

// Reads path into settings: the defaults, overlaid by what the file sets.
// With explicit false, a missing file means the defaults (defaults_used, and
// message holds a notice line); otherwise it is an error. On error, message
// holds one line naming the file and the line, and settings is untouched.
// Warnings (a password readable by group or others) go to standard error.
LoadResult load_settings(const std::string &path, bool explicit_path, Settings &settings,
                         std::string &message);

// Empty, or one line saying why settings that each read well cannot be used
// together (once the command line has chosen the backend).
std::string settings_conflict(const Settings &settings);

// The effective settings as INI text, the password shown as ***.
std::string describe_settings(const Settings &settings);
