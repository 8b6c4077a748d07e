#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "config/battery_threshold.h"
#include "config/broker_list.h"
#include "config/options.h"
#include "config/settings.h"

// Failures show settings as text rather than bytes; the password here is test data.
void PrintTo(const Settings &settings, std::ostream *out) {
  *out << "\n" << describe_settings(settings) << "(password '" << settings.broker_password << "')";
}

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

class SettingsFile : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "config_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string write(const std::string &text,
                    fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    std::string path = (folder_ / "teleopd.conf").string();
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, mode);
    return path;
  }

  fs::path folder_;
};

// Every field away from its default, so that a key stored in the wrong member shows.
Settings everything_set() {
  Settings s;
  s.broker_host = "broker.example.test";
  s.broker_port = 8883;
  s.broker_protocol = "3.1.1";
  s.broker_user = "dev";
  s.broker_password = "s3cret;pass";
  s.broker_tls_ca = "/etc/ssl/ca.pem";
  s.broker_tls_cert = "/etc/ssl/dev.pem";
  s.broker_tls_key = "/etc/ssl/dev.key";
  s.camera_page_url = "https://cam.example.test/view?id=";
  s.camera_desktop_user = "pilot";
  s.camera_browser = "firefox-esr";
  s.camera_window_class = "Navigator";
  s.device_identity_file = "/var/lib/teleopd/id";
  s.gpio_backend = "sim";
  s.gpio_library = "/opt/gpio/libgpio.so";
  s.sim_trace = "/tmp/trace.jsonl";
  s.sim_bus_voltage = 11.25;
  s.sim_current = -0.75;
  s.sim_ina226_present = false;
  s.sim_startup_scale = 0.25;
  s.gpio_gpiod_library = "/opt/gpio/libgpiod-test.so";
  s.board_pwm_clock = 19.2e6;
  s.board_pins[0] = {gpiod_board::MappedPin::Kind::line, "gpiochip0", 2, gpiod_board::MappedPin::Pull::up};
  s.board_pins[1] = {gpiod_board::MappedPin::Kind::line, "gpiochip0", 3};
  s.board_pins[21] = {gpiod_board::MappedPin::Kind::pwm, "pwmchip1", 0};
  s.board_chips["gpiochip0"] = "pinctrl-bcm2711";
  s.board_chips["pwmchip1"] = "fe20c000.pwm";
  s.power_source = "hwmon";
  s.power_hwmon = "ina219";
  s.paths_root = "/srv/chroot";
  return s;
}

TEST_F(SettingsFile, ReadsEveryKeyWithCommentsIndentsAndLineEnds) {
  std::string path = write(
      "; deployment settings\n"
      "# another comment\n"
      "[broker]\n"
      "host = broker.example.test\n"
      "  port = 8883   ; TLS port\n"  // indented: must not continue the host value
      "protocol = 3.1.1\n"
      "user=dev\r\n"
      "password = s3cret;pass\n"
      "tls_ca = /etc/ssl/ca.pem\n"
      "tls_cert = /etc/ssl/dev.pem\n"
      "tls_key = /etc/ssl/dev.key\n"
      "\n"
      "[camera]\n"
      "page_url = https://cam.example.test/view?id=\n"
      "desktop_user = pilot\n"
      "browser = firefox-esr\n"
      "window_class = Navigator\n"
      "[device]\n"
      "identity_file = /var/lib/teleopd/id\n"
      "[gpio]\n"
      "backend = sim\n"
      "library = /opt/gpio/libgpio.so\n"
      "gpiod_library = /opt/gpio/libgpiod-test.so\n"
      "[board]\n"
      "pwm_clock = 19200000\n"
      "21 = pwmchip1   0 ; throttle\n"
      "0 = gpiochip0 2 pull-up\n"
      "1 = gpiochip0 3\n"
      "gpiochip0 = pinctrl-bcm2711\n"
      "pwmchip1 = fe20c000.pwm\n"
      "[power]\n"
      "source = hwmon\n"
      "hwmon = ina219\n"
      "[paths]\n"
      "root = /srv/chroot\n"
      "[sim]\n"
      "trace = /tmp/trace.jsonl\n"
      "bus_voltage = 11.25\n"
      "current = -0.75\n"
      "ina226 = absent\n"
      "startup_scale = 0.25");  // no final line feed
  Settings loaded;
  std::string message;
  ASSERT_EQ(load_settings(path, true, loaded, message), LoadResult::ok) << message;
  EXPECT_EQ(loaded, everything_set());
}

TEST_F(SettingsFile, KeysLeftOutKeepTheirDefaults) {
  Settings loaded = everything_set();
  std::string message;
  ASSERT_EQ(load_settings(write("[broker]\nport = 1884\n[sim]\n"), true, loaded, message), LoadResult::ok);
  Settings expected;
  expected.broker_port = 1884;
  EXPECT_EQ(loaded, expected);
}

TEST(BatteryThreshold, ReadsVoltsOrCellsAndRefusesTheRest) {
  struct Case {
    const char *text;
    std::optional<double> volts;
  };
  const Case cases[] = {
      {"10.5 V", 10.5},          {"10.5", 10.5},        {" 11V ", 11.0},
      {"3 cells 3.5 V", 10.5},   {"4 cells 3.3", 13.2}, {"", std::nullopt},
      {"-1 V", std::nullopt},    {"ten", std::nullopt}, {"0 cells 3.5 V", std::nullopt},
      {"3 cells", std::nullopt}, {"nan", std::nullopt},
  };
  for (const Case &c : cases) {
    std::string why;
    const std::optional<double> volts = battery_threshold(c.text, &why);
    EXPECT_EQ(volts.has_value(), c.volts.has_value()) << c.text;
    if (volts && c.volts) {
      EXPECT_NEAR(*volts, *c.volts, 1e-9) << c.text;
    }
    EXPECT_EQ(why.empty(), volts.has_value() || std::string(c.text).empty()) << c.text << ": " << why;
  }
  EXPECT_EQ(check_battery_threshold("battery.car", "3 cells"),
            "battery.car must be volts (\"10.5 V\") or cells and volts per cell (\"3 cells 3.5 V\"), not '3 "
            "cells'");
}

TEST(BrokerList, ReadsHostsWithAndWithoutPortsInOrder) {
  std::vector<BrokerAddress> brokers;
  ASSERT_EQ(parse_broker_list("localhost", brokers), "");
  EXPECT_EQ(brokers, (std::vector<BrokerAddress>{{"localhost", 0}}));
  ASSERT_EQ(parse_broker_list(" a.example:1884, 10.0.0.2 ,[::1]:1885,fe80::1, [::2]", brokers), "");
  EXPECT_EQ(brokers, (std::vector<BrokerAddress>{
                         {"a.example", 1884}, {"10.0.0.2", 0}, {"::1", 1885}, {"fe80::1", 0}, {"::2", 0}}));
  EXPECT_EQ(broker_name(brokers[0], 1883), "a.example:1884");
  EXPECT_EQ(broker_name(brokers[1], 1883), "10.0.0.2:1883");
  EXPECT_EQ(broker_name(brokers[2], 1883), "[::1]:1885");
}

TEST_F(SettingsFile, TakesTheLongestLineWholeAndRefusesOneLonger) {
  const std::string key = "page_url = ";
  const std::string url = "https://cam.example.test/" + std::string(197 - key.size() - 25, 'x');
  ASSERT_EQ(key.size() + url.size(), 197u);
  Settings loaded;
  std::string message;
  ASSERT_EQ(load_settings(write("[camera]\r\n" + key + url + "\r\n"), true, loaded, message), LoadResult::ok)
      << message;
  EXPECT_EQ(loaded.camera_page_url, url);

  std::string path = write("[camera]\r\n" + key + url + "y\r\nbrowser = b\r\n");
  ASSERT_EQ(load_settings(path, true, loaded, message), LoadResult::error);
  EXPECT_EQ(message, "teleopd: " + path + ":2: line longer than 197 characters");
}

struct BadFile {
  std::string text;
  const char *problem;  // expected message after "teleopd: <path>:"
};

TEST_F(SettingsFile, RejectsABadFileNamingTheFirstBadLine) {
  const BadFile cases[] = {
      {"[broker]\nhost = a\n[colours]\nred = 1\n", "4: unknown section [colours]"},
      {"[broker]\nhost = a\ncolour = red\n", "3: unknown key 'colour' in [broker]"},
      {"host = a\n[broker]\n", "1: key 'host' comes before any [section]"},
      {"[Broker]\nhost = a\n", "2: unknown section [Broker]"},
      {"[broker]\nhost = a, ,b\n", "2: broker.host holds an empty host name"},
      {"[broker]\nhost =\n", "2: broker.host holds an empty host name"},
      {"[broker]\nhost = my broker\n", "2: broker.host holds a host name with a space"},
      {"[broker]\nhost = -oProxyCommand=x\n", "2: broker.host holds a host name starting with '-'"},
      {"[broker]\nhost = a:0\n",
       "2: broker.host holds 'a:0', whose port is not a whole number from 1 to 65535"},
      {"[broker]\nhost = a:\n", "2: broker.host holds 'a:', whose port is empty"},
      {"[broker]\nhost = [::1\n", "2: broker.host holds '[::1', which lacks its closing ']'"},
      {"[broker]\nprotocol = 4\n", "2: broker.protocol must be 5 or 3.1.1, not '4'"},
      {"[broker]\nport = 18a3\n", "2: broker.port must be a whole number from 1 to 65535, not '18a3'"},
      {"[broker]\nport = 0\n", "2: broker.port must be a whole number from 1 to 65535, not '0'"},
      {"[broker]\nport = 65536\n", "2: broker.port must be a whole number from 1 to 65535, not '65536'"},
      {"[broker]\nport = 99999999999\n",
       "2: broker.port must be a whole number from 1 to 65535, not '99999999999'"},
      {"[broker]\nport =\n", "2: broker.port must be a whole number from 1 to 65535, not ''"},
      {"[broker]\nport = 1883.0\n", "2: broker.port must be a whole number from 1 to 65535, not '1883.0'"},
      {"[sim]\nbus_voltage = 12,5\n", "2: sim.bus_voltage must be a decimal number, not '12,5'"},
      {"[sim]\ncurrent = inf\n", "2: sim.current must be a decimal number, not 'inf'"},
      {"[sim]\ncurrent = nan\n", "2: sim.current must be a decimal number, not 'nan'"},
      {"[sim]\ncurrent = 1e999\n", "2: sim.current must be a decimal number, not '1e999'"},
      {"[sim]\ncurrent = 0x10\n", "2: sim.current must be a decimal number, not '0x10'"},
      {"[gpio]\nbackend = WiringPi\n", "2: gpio.backend must be wiringpi or gpiod or sim, not 'WiringPi'"},
      {"[sim]\nina226 = yes\n", "2: sim.ina226 must be absent or present, not 'yes'"},
      {"[sim]\nstartup_scale = 1.5\n", "2: sim.startup_scale must be from 0 to 1, not '1.5'"},
      {"[sim]\nstartup_scale = -0.01\n", "2: sim.startup_scale must be from 0 to 1, not '-0.01'"},
      {"[power]\nsource = i2c\n", "2: power.source must be bus or hwmon or none, not 'i2c'"},
      {"[board]\npwm_clock = 0\n", "2: board.pwm_clock must be from 1 to 10000000000, not '0'"},
      {"[board]\n21 = pwmchip0\n",
       "2: board pin 21 must be 'pwmchip0 CHANNEL' with a whole number, not 'pwmchip0'"},
      {"[board]\n5 = gpiochip0 -1\n",
       "2: board pin 5 must be 'gpiochip0 LINE [pull-up|pull-down|no-pull]' with a whole number, not "
       "'gpiochip0 -1'"},
      {"[board]\n5 = gpiochip0 3 pull-sideways\n",
       "2: board pin 5 must be 'gpiochip0 LINE [pull-up|pull-down|no-pull]' with a whole number, not "
       "'gpiochip0 3 pull-sideways'"},
      {"[board]\n21 = pwmchip0 1 pull-up\n",
       "2: board pin 21 must be 'pwmchip0 CHANNEL' with a whole number, not 'pwmchip0 1 pull-up'"},
      {"[board]\n5 = gpiochip0 3 4\n",
       "2: board pin 5 must be 'gpiochip0 LINE [pull-up|pull-down|no-pull]' with a whole number, not "
       "'gpiochip0 3 4'"},
      {"[board]\n5 = /dev/gpiochip0 3\n",
       "2: board pin 5 must be 'gpiochipN LINE' or 'pwmchipN CHANNEL', not '/dev/gpiochip0 3'"},
      {"[board]\n5 = gpiochipA 3\n",
       "2: board pin 5 must be 'gpiochipN LINE' or 'pwmchipN CHANNEL', not 'gpiochipA 3'"},
      {"[board]\n5 = gpiochip0 3\n5 = gpiochip0 4\n",
       "3: key '5' given twice in [board] (first given on line 2)"},
      {"[board]\n256 = gpiochip0 3\n", "2: unknown key '256' in [board]"},
      {"[board]\npin5 = gpiochip0 3\n", "2: unknown key 'pin5' in [board]"},
      {"[board]\ngpiochip0 = pinctrl bcm2711\n",
       "2: board gpiochip0 must be the chip's label or device name, one word, not 'pinctrl bcm2711'"},
      {"[board]\npwmchip0 =\n",
       "2: board pwmchip0 must be the chip's label or device name, one word, not ''"},
      {"[broker]\nhost\n", "2: expected [section] or key = value"},
      {"[broker\nhost = a\n", "1: expected [section] or key = value"},
      // Settings that can only be mistakes.
      {"[broker]\nhost = a\nport = 1\nhost = b\n",
       "4: key 'host' given twice in [broker] (first given on line 2)"},
      {"[broker]\nhost = a\n[sim]\n[broker]\nport = 2\n",
       "4: section [broker] given twice (first given on line 1)"},
      {"[sim]\n[sim]\n", "2: section [sim] given twice (first given on line 1)"},
      {"\xEF\xBB\xBF[sim]\n[sim]\n", "2: section [sim] given twice (first given on line 1)"},
      {"[colours]\n; nothing here\n[broker]\nhost = a\n", "1: unknown section [colours]"},
      {"[broker]\nhost = a\n[colours]\n", "3: unknown section [colours]"},
      {std::string("[broker]\nport = 1884\0garbage\n", 30), "2: line holds a NUL byte"},
      {std::string("[broker]\nuser = a\0\n", 20), "2: line holds a NUL byte"},
      {"[broker]\nport = 1884 garbage\n",
       "2: broker.port must be a whole number from 1 to 65535, not '1884 garbage'"},
      {"[broker]\nhost =\n", "2: broker.host holds an empty host name"},
      {"[broker]\nhost = broker .example\n", "2: broker.host holds a host name with a space"},
      {"[broker]\nhost = -oProxyCommand=x\n", "2: broker.host holds a host name starting with '-'"},
      {"[device]\nidentity_file =\n", "2: device.identity_file must name a file, not ''"},
      {"[camera]\ndesktop_user = -froot\n",
       "2: camera.desktop_user must be a user name (a letter or '_', then letters, digits, '_', '-' or '.'), "
       "not '-froot'"},
      {"[camera]\ndesktop_user = pi lot\n",
       "2: camera.desktop_user must be a user name (a letter or '_', then letters, digits, '_', '-' or '.'), "
       "not 'pi lot'"},
      {"[camera]\ndesktop_user =\n",
       "2: camera.desktop_user must be a user name (a letter or '_', then letters, digits, '_', '-' or '.'), "
       "not ''"},
      {"[camera]\npage_url = cam.example/view?dev=\n",
       "2: camera.page_url must be an absolute address (a scheme, then ://), not 'cam.example/view?dev='"},
      {"[camera]\npage_url = --user-data-dir=/tmp/x://\n",
       "2: camera.page_url must be an absolute address (a scheme, then ://), not "
       "'--user-data-dir=/tmp/x://'"},
      {"[camera]\nbrowser = --no-sandbox\n",
       "2: camera.browser must be a program name that does not start with '-', not '--no-sandbox'"},
      {"[camera]\nbrowser =\n",
       "2: camera.browser must be a program name that does not start with '-', not ''"},
      // A value is quoted safe to print: no terminal control sequence reaches the console.
      {"[camera]\nbrowser = -\x1b[2J\n",
       "2: camera.browser must be a program name that does not start with '-', not '-\\x1b[2J'"},
      // The earlier of a line the parser refuses and a value we refuse is the one named.
      {"[broker]\nnonsense\ncolour = red\n", "2: expected [section] or key = value"},
      {"[broker]\ncolour = red\nnonsense\n", "2: unknown key 'colour' in [broker]"},
  };
  for (const BadFile &bad : cases) {
    SCOPED_TRACE(bad.text);
    std::string path = write(bad.text);
    Settings loaded = everything_set();
    std::string message;
    EXPECT_EQ(load_settings(path, false, loaded, message), LoadResult::error);
    EXPECT_EQ(message, "teleopd: " + path + ":" + bad.problem);
    EXPECT_EQ(loaded, everything_set()) << "settings changed by a rejected file";
  }
}

TEST_F(SettingsFile, MissingFileMeansDefaultsOnlyAtTheDefaultPath) {
  std::string path = (folder_ / "absent.conf").string();
  Settings loaded = everything_set();
  std::string message;
  ASSERT_EQ(load_settings(path, false, loaded, message), LoadResult::defaults_used);
  EXPECT_EQ(loaded, Settings{});
  EXPECT_THAT(message, HasSubstr(path));

  loaded = everything_set();
  ASSERT_EQ(load_settings(path, true, loaded, message), LoadResult::error);
  EXPECT_EQ(message, "teleopd: " + path + ": cannot read the settings: No such file or directory");
  EXPECT_EQ(loaded, everything_set());
}

TEST_F(SettingsFile, AFileThatCannotBeReadIsAnErrorEvenAtTheDefaultPath) {
  // A folder opens fine and fails on the first read: the case a plain open check misses.
  fs::create_directory(folder_ / "folder.conf");
  std::string path = (folder_ / "folder.conf").string();
  for (bool explicit_path : {true, false}) {
    Settings loaded;
    std::string message;
    EXPECT_EQ(load_settings(path, explicit_path, loaded, message), LoadResult::error);
    EXPECT_EQ(message, "teleopd: " + path + ": cannot read the settings: Is a directory");
  }
}

// Values at the edge of what the checks accept.
TEST_F(SettingsFile, AcceptsEveryPlausibleValue) {
  Settings loaded;
  std::string message;
  ASSERT_EQ(load_settings(write("[camera]\npage_url =\ndesktop_user = _x.y-z9\nbrowser = /usr/bin/b-1\n"),
                          true, loaded, message),
            LoadResult::ok)
      << message;
  EXPECT_EQ(loaded.camera_desktop_user, "_x.y-z9");
  ASSERT_EQ(load_settings(write("[camera]\npage_url = x-y+z.1://h/?dev=\ndesktop_user = box$\n"), true,
                          loaded, message),
            LoadResult::ok)
      << message;
  EXPECT_EQ(loaded.camera_page_url, "x-y+z.1://h/?dev=");
}

// A FIFO would hang the open and /dev/zero would be read for ever: only a
// regular file of a plausible size is read, at the default path as well.
TEST_F(SettingsFile, ReadsOnlyARegularFileOfPlausibleSize) {
  ASSERT_EQ(mkfifo((folder_ / "fifo.conf").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", folder_ / "zero.conf");
  std::ofstream(folder_ / "huge.conf") << "[broker]\n" << std::string(64 * 1024, ';') << "\n";
  struct Case {
    const char *name;
    const char *why;
  } cases[] = {{"fifo.conf", "not a regular file"},
               {"zero.conf", "not a regular file"},
               {"huge.conf", "larger than 64 KiB"}};
  for (const Case &c : cases) {
    std::string path = (folder_ / c.name).string();
    for (bool explicit_path : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.name << (explicit_path ? " given" : " by default"));
      Settings loaded;
      std::string message;
      EXPECT_EQ(load_settings(path, explicit_path, loaded, message), LoadResult::error);
      EXPECT_EQ(message, "teleopd: " + path + ": cannot read the settings: " + c.why);
    }
  }
}

TEST_F(SettingsFile, WarnsWhenOthersCanReadThePassword) {
  using fs::perms;
  struct Case {
    const char *text;
    perms mode;
    bool warns;
  };
  const Case cases[] = {
      {"[broker]\npassword = hunter2\n", perms::owner_read | perms::owner_write | perms::group_read, true},
      {"[broker]\npassword = hunter2\n", perms::owner_read | perms::others_read, true},
      {"[broker]\npassword = hunter2\n", perms::owner_read | perms::owner_write, false},
      {"[broker]\nuser = dev\n", perms::owner_read | perms::group_read | perms::others_read, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.text << " mode " << std::oct << static_cast<int>(c.mode));
    std::string path = write(c.text, c.mode);
    Settings loaded;
    std::string message;
    testing::internal::CaptureStderr();
    LoadResult result = load_settings(path, true, loaded, message);
    std::string warning = testing::internal::GetCapturedStderr();
    ASSERT_EQ(result, LoadResult::ok) << message;
    if (c.warns) {
      EXPECT_THAT(warning, HasSubstr(path));
      EXPECT_THAT(warning, HasSubstr("chmod 600"));
      EXPECT_EQ(std::count(warning.begin(), warning.end(), '\n'), 1) << warning;
    } else {
      EXPECT_EQ(warning, "");
    }
    EXPECT_THAT(warning, Not(HasSubstr("hunter2")));
  }
}

TEST_F(SettingsFile, DescriptionReadsBackAsTheSameSettingsWithThePasswordHidden) {
  Settings original = everything_set();
  std::string text = describe_settings(original);
  EXPECT_THAT(text, HasSubstr("password = ***\n"));
  EXPECT_THAT(text, Not(HasSubstr(original.broker_password)));

  Settings read_back;
  std::string message;
  ASSERT_EQ(load_settings(write(text), true, read_back, message), LoadResult::ok) << message << "\n" << text;
  read_back.broker_password = original.broker_password;
  EXPECT_EQ(read_back, original) << text;

  std::string defaults = describe_settings(Settings{});
  EXPECT_THAT(defaults, HasSubstr("\npassword =\n"));
  EXPECT_THAT(defaults, HasSubstr("\nport = 1883\n"));
  ASSERT_EQ(load_settings(write(defaults), true, read_back, message), LoadResult::ok) << message;
  EXPECT_EQ(read_back, Settings{});
}

// A shortened start-up is for the simulated board alone, whichever other backend is chosen.
TEST(SettingsConflict, StartupScaleOnlyWithTheSimulatedBoard) {
  struct Case {
    const char *backend;
    double scale;
    bool refused;
  } cases[] = {{"wiringpi", 1.0, false}, {"sim", 1.0, false},     {"sim", 0.01, false},
               {"sim", 0.0, false},      {"wiringpi", 0.5, true}, {"wiringpi", 0.0, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.backend << " " << c.scale);
    Settings settings;
    settings.gpio_backend = c.backend;
    settings.sim_startup_scale = c.scale;
    std::string conflict = settings_conflict(settings);
    if (c.refused) {
      EXPECT_EQ(conflict,
                std::string("teleopd: sim.startup_scale is for tests on the simulated board only, but "
                            "the backend is ") +
                    c.backend);
    } else {
      EXPECT_EQ(conflict, "");
    }
  }
}

struct CommandLine {
  std::vector<std::string> arguments;
  Options expected;
  const char *error;  // nullptr: parses
};

Options with(void (*change)(Options &)) {
  Options options;
  change(options);
  return options;
}

TEST(CommandLineTest, ParsesOptionsAndRejectsWhatItDoesNotKnow) {
  const CommandLine cases[] = {
      {{}, {}, nullptr},
      {{"--config", "/tmp/a.conf"}, with([](Options &o) { o.config_path = "/tmp/a.conf"; }), nullptr},
      {{"--config=/tmp/a=b.conf"}, with([](Options &o) { o.config_path = "/tmp/a=b.conf"; }), nullptr},
      {{"--gpio", "sim", "--gpio=wiringpi"}, with([](Options &o) { o.gpio_backend = "wiringpi"; }), nullptr},
      {{"--check-config", "--neutral"},
       with([](Options &o) {
         o.check_config = true;
         o.neutral = true;
       }),
       nullptr},
      {{"-h"}, with([](Options &o) { o.help = true; }), nullptr},
      {{"--help"}, with([](Options &o) { o.help = true; }), nullptr},
      {{"-V"}, with([](Options &o) { o.version = true; }), nullptr},
      {{"--version"}, with([](Options &o) { o.version = true; }), nullptr},
      {{"--frob"}, {}, "teleopd: unknown option '--frob' (see --help)"},
      {{"-x"}, {}, "teleopd: unknown option '-x' (see --help)"},
      {{"-hV"}, {}, "teleopd: unknown option '-hV' (see --help)"},
      {{"stray"}, {}, "teleopd: unexpected argument 'stray' (see --help)"},
      {{"--neutral", "-"}, {}, "teleopd: unexpected argument '-' (see --help)"},
      {{"--config"}, {}, "teleopd: option '--config' needs a value (see --help)"},
      {{"--config="}, {}, "teleopd: option '--config' needs a value (see --help)"},
      {{"--gpio"}, {}, "teleopd: option '--gpio' needs a value (see --help)"},
      {{"--gpio", "gpio"}, {}, "teleopd: --gpio must be wiringpi or gpiod or sim, not 'gpio' (see --help)"},
      {{"--gpio=SIM"}, {}, "teleopd: --gpio must be wiringpi or gpiod or sim, not 'SIM' (see --help)"},
      {{"--help=yes"}, {}, "teleopd: option '--help' takes no value (see --help)"},
  };
  for (const CommandLine &c : cases) {
    std::vector<std::string> storage = {"teleopd"};
    storage.insert(storage.end(), c.arguments.begin(), c.arguments.end());
    std::vector<char *> argv;
    for (std::string &argument : storage) argv.push_back(argument.data());
    argv.push_back(nullptr);
    SCOPED_TRACE(testing::PrintToString(c.arguments));

    Options options;
    options.config_path = "untouched";
    std::string message;
    ParseResult result = parse_options(static_cast<int>(storage.size()), argv.data(), options, message);
    if (c.error) {
      EXPECT_EQ(result, ParseResult::error);
      EXPECT_EQ(message, c.error);
      EXPECT_EQ(options.config_path, "untouched");
    } else {
      ASSERT_EQ(result, ParseResult::ok) << message;
      EXPECT_EQ(options.config_path, c.expected.config_path);
      EXPECT_EQ(options.gpio_backend, c.expected.gpio_backend);
      EXPECT_EQ(options.check_config, c.expected.check_config);
      EXPECT_EQ(options.neutral, c.expected.neutral);
      EXPECT_EQ(options.help, c.expected.help);
      EXPECT_EQ(options.version, c.expected.version);
    }
  }
}

TEST(CommandLineTest, UsageNamesEveryOptionAndTheDefaultSettingsFile) {
  std::string usage = usage_text("teleopd");
  EXPECT_THAT(usage, testing::StartsWith("Usage: teleopd "));
  for (const char *option : {"--config FILE", "--gpio NAME", "--check-config", "--neutral", "-h, --help",
                             "-V, --version", kDefaultConfigPath})
    EXPECT_THAT(usage, HasSubstr(option));
}

}  // namespace

namespace {

// The 40-pin header of the boards with a map: which GPIO each signal pin carries.
const std::map<int, unsigned> kHeaderGpio = {
    {3, 2},   {5, 3},   {7, 4},   {8, 14},  {10, 15}, {11, 17}, {12, 18}, {13, 27}, {15, 22}, {16, 23},
    {18, 24}, {19, 10}, {21, 9},  {22, 25}, {23, 11}, {24, 8},  {26, 7},  {27, 0},  {28, 1},  {29, 5},
    {31, 6},  {32, 12}, {33, 13}, {35, 19}, {36, 16}, {37, 26}, {38, 20}, {40, 21}};

struct WiringRow {
  int header_pin;
  unsigned gpio;
  int pwm_channel;  // -1 for a plain line
};

// The map's wiring table, "#   pin | header pin | GPIOn | use", by the daemon's pin numbers.
std::map<int, WiringRow> wiring_table(const fs::path &map) {
  std::map<int, WiringRow> rows;
  std::ifstream file(map);
  std::regex row(R"(^#\s+(\d+)\s+\|\s+(\d+)\s+\|\s+GPIO(\d+)\s+\|\s*(PWM channel (\d+))?.*)");
  std::smatch found;
  for (std::string line; std::getline(file, line);) {
    if (!std::regex_match(line, found, row)) continue;
    rows[std::stoi(found[1])] = {std::stoi(found[2]), static_cast<unsigned>(std::stoul(found[3])),
                                 found[5].matched ? std::stoi(found[5]) : -1};
  }
  return rows;
}

// The board maps the package ships read as settings, map every pin the daemon drives, and say
// in their wiring tables what they map, on the header as it is.
TEST(ShippedBoardMaps, ReadAsSettingsAndMapEveryPinOfTheDaemon) {
  int maps = 0;
  for (const auto &entry : fs::directory_iterator(fs::path(TELEOPD_SOURCE_DIR) / "packaging" / "boards")) {
    SCOPED_TRACE(entry.path().string());
    ++maps;
    Settings loaded;
    std::string message;
    ASSERT_EQ(load_settings(entry.path().string(), true, loaded, message), LoadResult::ok) << message;
    for (int pin : {0, 1, 5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27})
      EXPECT_EQ(loaded.board_pins[pin].kind, gpiod_board::MappedPin::Kind::line) << "pin " << pin;
    for (int pin : {2, 21})
      EXPECT_EQ(loaded.board_pins[pin].kind, gpiod_board::MappedPin::Kind::pwm) << "pin " << pin;
    std::set<std::pair<std::string, unsigned>> places;
    for (const auto &[pin, mapped] : loaded.board_pins) {
      EXPECT_TRUE(places.emplace(mapped.chip, mapped.index).second) << "pin " << pin << " shares its line";
      EXPECT_TRUE(loaded.board_chips.contains(mapped.chip))
          << "pin " << pin << ": which chip " << mapped.chip << " is";
    }

    const std::map<int, WiringRow> table = wiring_table(entry.path());
    EXPECT_EQ(table.size(), loaded.board_pins.size()) << "one row of the wiring table for each pin";
    for (const auto &[pin, row] : table) {
      SCOPED_TRACE("pin " + std::to_string(pin));
      ASSERT_TRUE(kHeaderGpio.contains(row.header_pin)) << "header pin " << row.header_pin << " is no signal";
      EXPECT_EQ(kHeaderGpio.at(row.header_pin), row.gpio) << "header pin " << row.header_pin;
      const gpiod_board::MappedPin &mapped = loaded.board_pins[pin];
      if (mapped.kind == gpiod_board::MappedPin::Kind::line)
        EXPECT_EQ(mapped.index, row.gpio) << "the map's line is the table's GPIO";
      else
        EXPECT_EQ(static_cast<int>(mapped.index), row.pwm_channel) << "the map's channel is the table's";
    }
  }
  EXPECT_GE(maps, 3);
}

}  // namespace
