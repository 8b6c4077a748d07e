#include "board/gpiod/gpiod_library.h"

#include <dlfcn.h>

namespace gpiod_board {
namespace {

template <typename Function>
void resolve(void *handle, const char *name, Function &target, std::string &missing) {
  target = reinterpret_cast<Function>(dlsym(handle, name));
  if (target == nullptr) missing += (missing.empty() ? "" : ", ") + std::string(name);
}

}  // namespace

bool load_gpiod_library(const std::string &path, GpiodCalls &calls, std::string &error) {
  // The handle stays open for the life of the process: the lines it hands out
  // belong to it. dlopen counts references, so a second load is the same one.
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    error = "cannot load the GPIO character-device library: " + std::string(dlerror());
    return false;
  }
  GpiodCalls found;
  std::string missing;
  resolve(handle, "gpiod_chip_open", found.chip_open, missing);
  resolve(handle, "gpiod_chip_close", found.chip_close, missing);
  resolve(handle, "gpiod_chip_num_lines", found.chip_num_lines, missing);
  resolve(handle, "gpiod_chip_label", found.chip_label, missing);
  resolve(handle, "gpiod_chip_get_line", found.chip_get_line, missing);
  resolve(handle, "gpiod_line_request", found.line_request, missing);
  resolve(handle, "gpiod_line_set_config", found.line_set_config, missing);
  resolve(handle, "gpiod_line_get_value", found.line_get_value, missing);
  resolve(handle, "gpiod_line_set_value", found.line_set_value, missing);
  resolve(handle, "gpiod_line_consumer", found.line_consumer, missing);
  resolve(handle, "gpiod_line_direction", found.line_direction, missing);
  resolve(handle, "gpiod_line_release", found.line_release, missing);
  if (!missing.empty()) {
    error = "GPIO character-device library " + path + " has no " + missing;
    dlclose(handle);
    return false;
  }
  calls = found;
  return true;
}

}  // namespace gpiod_board
