// Arbitrary broker payloads through on_message into the simulated board.
//
// The first input byte picks the device type (0 none, 1 car, 2 switch board,
// 3 boat, 4 pan-tilt head; taken modulo 5) and the rest is the payload. With
// TELEOPD_FUZZ_DEVICE=N in the environment the device type is N whatever the
// first byte says, so that a bounded run can give each type its own time.
//
// Random payloads reach the reboot and refresh commands, so the outside
// programs those start are stand-ins in a folder of our own, first on PATH.
#include <fcntl.h>
#include <mosquitto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "board/gpio.h"
#include "config/settings.h"
#include "lib/main.h"
#include "lib/mqtt.h"

namespace {

constexpr int kDeviceTypes = 5;
char g_topic[] = "app2dev/FUZZ0001";
std::string g_stand_in_dir;
int g_fixed_device = -1;
bool g_outputs_ready[kDeviceTypes] = {};

[[noreturn]] void fail(const std::string &what) {
  std::perror(what.c_str());
  std::abort();
}

// What a command can start: reboot through sudo, the browser reload through
// xdotool, and the camera page through su and the browser.
std::vector<std::string> stand_in_names() {
  return {"sudo", "su", "pkill", "xdotool", "reboot", g_settings.camera_browser};
}

void write_stand_in(const std::string &name) {
  const std::string path = g_stand_in_dir + "/" + name;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) fail("cannot create stand-in " + path);
  static constexpr char kBody[] = "#!/bin/sh\nexit 0\n";
  if (write(fd, kBody, sizeof kBody - 1) != static_cast<ssize_t>(sizeof kBody - 1))
    fail("cannot write " + path);
  close(fd);
}

void remove_stand_ins() {
  for (const std::string &name : stand_in_names()) {
    unlink((g_stand_in_dir + "/" + name).c_str());
  }
  rmdir(g_stand_in_dir.c_str());
}

// The real programs would reboot this machine or reload its browser windows.
void put_stand_ins_first_on_path() {
  const char *tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/teleopd-fuzz-XXXXXX";
  std::vector<char> folder(pattern.begin(), pattern.end());
  folder.push_back('\0');
  if (mkdtemp(folder.data()) == nullptr) fail("cannot create a folder for the stand-ins");
  g_stand_in_dir = folder.data();
  for (const std::string &name : stand_in_names()) write_stand_in(name);
  std::atexit(remove_stand_ins);
  const char *path = std::getenv("PATH");
  const std::string search = g_stand_in_dir + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  setenv("PATH", search.c_str(), 1);
}

time_t monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec;
}

// Start-up's outputs once per device type; the boat's pool lives for the run.
void become_device(uint8_t device_type) {
  AppExit_pin_pwm = device_type;
  if (g_outputs_ready[device_type]) return;
  device_outputs_init(device_type);
  g_outputs_ready[device_type] = true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  put_stand_ins_first_on_path();
  if (const char *fixed = std::getenv("TELEOPD_FUZZ_DEVICE"); fixed != nullptr && *fixed != '\0') {
    g_fixed_device = std::atoi(fixed) % kDeviceTypes;
  }
  if (wiringPiSetup() == -1) fail("wiringPiSetup on the simulated board");
  TOPIC = g_topic;
  // Far enough in the past that no message counts as queued before start.
  gStart = monotonic_seconds() - 3600;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const int device = g_fixed_device >= 0 ? g_fixed_device : data[0] % kDeviceTypes;
  become_device(static_cast<uint8_t>(device));

  // A payload of its own, so that reading past it shows.
  std::vector<char> payload(data + 1, data + size);
  mosquitto_message msg{};
  msg.mid = 1;
  msg.topic = g_topic;
  msg.payload = payload.empty() ? nullptr : payload.data();
  msg.payloadlen = static_cast<int>(payload.size());
  msg.qos = 0;
  msg.retain = false;
  on_message(nullptr, nullptr, &msg);
  return 0;
}
