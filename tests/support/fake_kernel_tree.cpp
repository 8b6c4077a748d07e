#include "tests/support/fake_kernel_tree.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace testsupport {

namespace fs = std::filesystem;

void FakeKernelTree::write(const std::string &relative, const std::string &content) const {
  fs::path path = fs::path(root_) / relative;
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string FakeKernelTree::read(const std::string &relative) const {
  std::ifstream file(fs::path(root_) / relative, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  std::string content = text.str();
  while (!content.empty() && content.back() == '\n') content.pop_back();
  return content;
}

void FakeKernelTree::gpio_chip(const std::string &name, unsigned lines, const std::string &extra,
                               const std::string &label) const {
  write("dev/" + name, std::to_string(lines) + " " + label + "\n" + extra);
}

void FakeKernelTree::pwm_chip(const std::string &name, unsigned channels, const std::string &device) const {
  const std::string chip = "sys/class/pwm/" + name + "/";
  write(chip + "npwm", std::to_string(channels) + "\n");
  const fs::path link = fs::path(root_) / chip / "device";
  std::error_code ignored;
  fs::remove(link, ignored);
  fs::create_symlink("../../../devices/platform/" + device, link);
  write(chip + "export", "");
  write(chip + "unexport", "");
  for (unsigned channel = 0; channel < channels; ++channel) {
    const std::string dir = chip + "pwm" + std::to_string(channel) + "/";
    write(dir + "period", "0\n");
    write(dir + "duty_cycle", "0\n");
    write(dir + "enable", "0\n");
    write(dir + "polarity", "inversed\n");
  }
}

void FakeKernelTree::hwmon(const std::string &dir, const std::string &name, const std::string &millivolts,
                           const std::string &milliamperes, const std::string &device) const {
  const std::string folder = "sys/class/hwmon/" + dir + "/";
  write(folder + "name", name + "\n");
  write(folder + "in1_input", millivolts + "\n");
  write(folder + "curr1_input", milliamperes + "\n");
  const fs::path link = fs::path(root_) / folder / "device";
  std::error_code ignored;
  fs::remove(link, ignored);
  if (device.empty()) return;
  fs::create_directories(fs::path(root_) / "sys/devices/i2c" / device);
  fs::create_symlink("../../../devices/i2c/" + device, link);
}

std::string FakeKernelTree::pwm(const std::string &chip, const std::string &attribute) const {
  return read("sys/class/pwm/" + chip + "/" + attribute);
}

std::string FakeKernelTree::pwm(const std::string &chip, unsigned channel,
                                const std::string &attribute) const {
  return read("sys/class/pwm/" + chip + "/pwm" + std::to_string(channel) + "/" + attribute);
}

}  // namespace testsupport
