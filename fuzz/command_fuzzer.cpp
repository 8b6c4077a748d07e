// Arbitrary broker payloads through on_message into the simulated board.
//
// The first input byte picks the device type (0 none, 1 car, 2 switch board,
// 3 boat, 4 pan-tilt head; its low 7 bits taken modulo 5) and whether the
// message comes with the retain flag (its top bit); the rest is the payload.
// With TELEOPD_FUZZ_DEVICE=N in the environment the device type is N whatever
// the first byte says, so that a bounded run can give each type its own time.
//
// Random payloads reach the reboot and refresh commands, so the outside
// programs those start are stand-ins in a folder of our own, first on PATH.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "board/gpio.h"
#include "config/settings.h"
#include "lib/main.h"
#include "tests/support/in_process_device.h"

namespace {

std::string g_stand_in_dir;
int g_fixed_device = -1;
// Lives for the run: each device type is set up once, the boat's worker with it.
testsupport::InProcessDevice *g_device = nullptr;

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

// A boat's drive commands run on its worker, a reload or a reboot on the
// worker for slow jobs, after the input's own call has returned: waiting for
// them keeps each input's work, and the fuzzer's leak check after it, within
// that input.
constexpr uint8_t kRetainBit = 0x80;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  put_stand_ins_first_on_path();
  if (const char *fixed = std::getenv("TELEOPD_FUZZ_DEVICE"); fixed != nullptr && *fixed != '\0') {
    g_fixed_device = std::atoi(fixed) % kDeviceTypes;
  }
  g_device = new testsupport::InProcessDevice("FUZZ0001");
  if (wiringPiSetup() == -1) fail("wiringPiSetup on the simulated board");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const int device = g_fixed_device >= 0 ? g_fixed_device : (data[0] & ~kRetainBit) % kDeviceTypes;
  g_device->become(static_cast<uint8_t>(device));
  g_device->deliver(std::string_view(reinterpret_cast<const char *>(data) + 1, size - 1),
                    (data[0] & kRetainBit) != 0);
  g_device->settle();
  return 0;
}
