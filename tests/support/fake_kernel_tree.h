// The files the kernel would show for GPIO chips, PWM chips and hwmon
// devices, laid out under a folder that the daemon takes as its root
// ([paths] root), for the gpiod backend and the hwmon power source.
#pragma once

#include <string>

namespace testsupport {

class FakeKernelTree {
 public:
  explicit FakeKernelTree(std::string root) : root_(std::move(root)) {}
  const std::string &root() const { return root_; }

  // <root>/dev/<name>, read by the stand-in GPIO library: the line count and
  // the label, then "used OFFSET HOLDER" or "output OFFSET LEVEL" lines as extra says.
  void gpio_chip(const std::string &name, unsigned lines, const std::string &extra = "",
                 const std::string &label = "fake-gpio") const;
  // <root>/sys/class/pwm/<name> with npwm, export, unexport, the device link
  // (to a device of that name) and each channel's period, duty_cycle, enable
  // and polarity (inversed, so that the change shows).
  void pwm_chip(const std::string &name, unsigned channels, const std::string &device = "fake-pwm") const;
  // <root>/sys/class/hwmon/<dir> with name, in1_input and curr1_input and,
  // where a device is given ("1-0040"), the device link to that chip.
  void hwmon(const std::string &dir, const std::string &name, const std::string &millivolts,
             const std::string &milliamperes, const std::string &device = "") const;

  // A channel's attribute ("period", ...) or a chip's ("export"), without its line end.
  std::string pwm(const std::string &chip, const std::string &attribute) const;
  std::string pwm(const std::string &chip, unsigned channel, const std::string &attribute) const;

  void write(const std::string &relative, const std::string &content) const;
  std::string read(const std::string &relative) const;

 private:
  std::string root_;
};

}  // namespace testsupport
