// The board's own GPIO library, loaded at run time so that the daemon builds
// and runs on machines that do not have it (the simulated board serves there).
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "board/backend_table.h"
#include "console/console.h"

namespace {

struct LibraryCalls {
  int (*setup)() = nullptr;
  void (*pin_mode)(int, int) = nullptr;
  void (*digital_write)(int, int) = nullptr;
  int (*digital_read)(int) = nullptr;
  void (*pwm_write)(int, int) = nullptr;
  void (*pwm_set_clock)(int, int) = nullptr;
  void (*pwm_set_range)(int, unsigned int) = nullptr;
  void (*delay_microseconds)(unsigned int) = nullptr;
};

std::string library_path;
// Filled by setup, before any other call and before the service threads start.
LibraryCalls calls;
bool loaded = false;

template <typename Function>
bool resolve(void *handle, const char *name, Function &target) {
  target = reinterpret_cast<Function>(dlsym(handle, name));
  if (target == nullptr)
    console_err(Priority::error, "GPIO library %s has no %s\n", library_path.c_str(), name);
  return target != nullptr;
}

bool load() {
  // Local binding keeps the library's symbols from resolving to our own
  // functions of the same names, and ours from resolving to its.
  void *handle = dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    console_err(Priority::error, "cannot load GPIO library: %s\n", dlerror());
    return false;
  }
  // Every symbol is looked up, so that one start names all that are missing.
  LibraryCalls found;
  int missing = 0;
  auto need = [&](const char *name, auto &target) { missing += resolve(handle, name, target) ? 0 : 1; };
  need("wiringPiSetup", found.setup);
  need("pinMode", found.pin_mode);
  need("digitalWrite", found.digital_write);
  need("digitalRead", found.digital_read);
  need("pwmWrite", found.pwm_write);
  need("pwmSetClock", found.pwm_set_clock);
  need("pwmSetRange", found.pwm_set_range);
  need("delayMicroseconds", found.delay_microseconds);
  if (missing > 0) {
    dlclose(handle);
    return false;
  }
  calls = found;
  return true;
}

int setup() {
  if (!loaded) loaded = load();
  return loaded ? calls.setup() : -1;
}

// Before a successful setup there is no library to call: the pin calls do nothing.
void pin_mode(int pin, int mode) {
  if (loaded) calls.pin_mode(pin, mode);
}
void digital_write(int pin, int value) {
  if (loaded) calls.digital_write(pin, value);
}
int digital_read(int pin) {
  return loaded ? calls.digital_read(pin) : 0;
}
void pwm_write(int pin, int value) {
  if (loaded) calls.pwm_write(pin, value);
}
void pwm_set_clock(int pin, int divisor) {
  if (loaded) calls.pwm_set_clock(pin, divisor);
}
void pwm_set_range(int pin, unsigned int range) {
  if (loaded) calls.pwm_set_range(pin, range);
}
void delay_microseconds(unsigned int how_long) {
  if (loaded) calls.delay_microseconds(how_long);
}

const BoardBackend table{setup,     pin_mode,      digital_write, digital_read,
                         pwm_write, pwm_set_clock, pwm_set_range, delay_microseconds};

}  // namespace

const BoardBackend &library_backend(const std::string &path) {
  // Another library is loaded afresh at its next setup.
  if (path != library_path) loaded = false;
  library_path = path;
  return table;
}
