// The board's own GPIO library, loaded at run time so that the daemon builds
// and runs on machines that do not have it (the simulated board serves there).
#include <dlfcn.h>

#include <memory>
#include <string>

#include "board/backend_table.h"
#include "console/console.h"

namespace {

struct LibraryClose {
  void operator()(void *handle) const { dlclose(handle); }
};
using LibraryHandle = std::unique_ptr<void, LibraryClose>;

std::string library_path;
LibraryHandle library;
// The library's own functions, looked up straight into a backend table: once
// loaded, a GPIO call goes from the dispatcher to the library with nothing of
// ours in between. Filled by setup before it becomes the active backend, and
// only read afterwards.
BoardBackend loaded_calls{};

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
  LibraryHandle handle(dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!handle) {
    console_err(Priority::error, "cannot load GPIO library: %s\n", dlerror());
    return false;
  }
  // Every symbol is looked up, so that one start names all that are missing.
  BoardBackend found{};
  int missing = 0;
  auto need = [&](const char *name, auto &target) { missing += resolve(handle.get(), name, target) ? 0 : 1; };
  need("wiringPiSetup", found.setup);
  need("pinMode", found.pin_mode);
  need("digitalWrite", found.digital_write);
  need("digitalRead", found.digital_read);
  need("pwmWrite", found.pwm_write);
  need("pwmSetClock", found.pwm_set_clock);
  need("pwmSetRange", found.pwm_set_range);
  need("delayMicroseconds", found.delay_microseconds);
  if (missing > 0) return false;
  loaded_calls = found;
  library = std::move(handle);
  return true;
}

int setup() {
  if (!load()) return -1;
  set_active_backend(loaded_calls);
  return loaded_calls.setup();
}

// Before a successful setup there is no library to call: the pin calls do nothing.
void no_pin_mode(int, int) {}
void no_digital_write(int, int) {}
int no_digital_read(int) {
  return 0;
}
void no_pwm_write(int, int) {}
void no_pwm_set_clock(int, int) {}
void no_pwm_set_range(int, unsigned int) {}
void no_delay_microseconds(unsigned int) {}

const BoardBackend unloaded{setup,        no_pin_mode,      no_digital_write, no_digital_read,
                            no_pwm_write, no_pwm_set_clock, no_pwm_set_range, no_delay_microseconds};

}  // namespace

const BoardBackend &library_backend(const std::string &path) {
  if (library && path == library_path) return loaded_calls;
  // Another library is loaded afresh at its next setup.
  library_path = path;
  return unloaded;
}
