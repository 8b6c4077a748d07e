#include "board/gpiod/kernel_gpio_chip.h"

#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace gpiod_board {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(const FileDescriptor &) = delete;
  FileDescriptor &operator=(const FileDescriptor &) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

std::uint64_t bias_flag(MappedPin::Pull bias) {
  switch (bias) {
    case MappedPin::Pull::up:
      return GPIO_V2_LINE_FLAG_BIAS_PULL_UP;
    case MappedPin::Pull::down:
      return GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN;
    case MappedPin::Pull::off:
      return GPIO_V2_LINE_FLAG_BIAS_DISABLED;
    case MappedPin::Pull::as_is:
      break;
  }
  return 0;
}

// The line's configuration: an input with its bias, or an output whose first
// level comes with it, so that the switch never drives a stale level.
gpio_v2_line_config direction_config(bool output, MappedPin::Pull bias, int level) {
  gpio_v2_line_config config{};
  if (!output) {
    config.flags = GPIO_V2_LINE_FLAG_INPUT | bias_flag(bias);
    return config;
  }
  config.flags = GPIO_V2_LINE_FLAG_OUTPUT;
  config.num_attrs = 1;
  config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
  config.attrs[0].attr.values = level != 0 ? 1 : 0;
  config.attrs[0].mask = 1;
  return config;
}

class KernelLine final : public GpioLine {
 public:
  KernelLine(int chip_fd, unsigned offset) : chip_fd_(chip_fd), offset_(offset) {}

  bool request(const std::string &where, std::string &error) override {
    gpio_v2_line_request request{};
    request.offsets[0] = offset_;
    request.num_lines = 1;
    std::strncpy(request.consumer, kConsumer, sizeof request.consumer - 1);
    // No direction flag: the kernel leaves the line as it is.
    if (::ioctl(chip_fd_, GPIO_V2_GET_LINE_IOCTL, &request) != 0) {
      error = request_failure(where, errno);
      return false;
    }
    request_fd_.reset(request.fd);
    gpio_v2_line_info info{};
    info.offset = offset_;
    found_output_ = ::ioctl(chip_fd_, GPIO_V2_GET_LINEINFO_IOCTL, &info) == 0 &&
                    (info.flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0;
    return true;
  }

  bool found_output() const override { return found_output_; }

  bool set_direction(bool output, MappedPin::Pull bias, int level) override {
    gpio_v2_line_config config = direction_config(output, bias, level);
    return ::ioctl(request_fd_.get(), GPIO_V2_LINE_SET_CONFIG_IOCTL, &config) == 0;
  }

  bool set_level(int level) override {
    gpio_v2_line_values values{.bits = level != 0 ? 1ULL : 0ULL, .mask = 1};
    return ::ioctl(request_fd_.get(), GPIO_V2_LINE_SET_VALUES_IOCTL, &values) == 0;
  }

  int level() override {
    gpio_v2_line_values values{.bits = 0, .mask = 1};
    if (::ioctl(request_fd_.get(), GPIO_V2_LINE_GET_VALUES_IOCTL, &values) != 0) return -1;
    return (values.bits & 1) != 0 ? 1 : 0;
  }

 private:
  std::string request_failure(const std::string &where, int failure) const {
    if (failure != EBUSY) return "cannot request " + where + ": " + std::strerror(failure);
    gpio_v2_line_info info{};
    info.offset = offset_;
    std::string holder;
    if (::ioctl(chip_fd_, GPIO_V2_GET_LINEINFO_IOCTL, &info) == 0)
      holder.assign(info.consumer, strnlen(info.consumer, sizeof info.consumer));
    return where + " is in use" + (holder.empty() ? std::string() : " by '" + holder + "'");
  }

  int chip_fd_;
  unsigned offset_;
  FileDescriptor request_fd_;
  bool found_output_ = false;
};

class KernelChip final : public GpioChip {
 public:
  KernelChip(int fd, unsigned lines, std::string label) : fd_(fd), lines_(lines), label_(std::move(label)) {}
  unsigned line_count() const override { return lines_; }
  std::string label() const override { return label_; }
  std::unique_ptr<GpioLine> line(unsigned offset) override {
    return std::make_unique<KernelLine>(fd_.get(), offset);
  }

 private:
  FileDescriptor fd_;
  unsigned lines_;
  std::string label_;
};

}  // namespace

std::unique_ptr<GpioChip> open_kernel_gpio_chip(const std::string &name, const std::string &path,
                                                std::string &error) {
  FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) {
    error = chip_open_failure(name, path, errno);
    return nullptr;
  }
  gpiochip_info info{};
  if (::ioctl(fd.get(), GPIO_GET_CHIPINFO_IOCTL, &info) != 0) {
    error = path + " is not a GPIO chip: " + std::strerror(errno);
    return nullptr;
  }
  // A kernel before 5.10 answers the chip's questions but not the version 2 ones.
  gpio_v2_line_info line{};
  if (info.lines > 0 && ::ioctl(fd.get(), GPIO_V2_GET_LINEINFO_IOCTL, &line) != 0) {
    error = path + ": this kernel has no GPIO line requests of version 2 (Linux 5.10 or later): " +
            std::strerror(errno);
    return nullptr;
  }
  return std::make_unique<KernelChip>(fd.release(), info.lines,
                                      std::string(info.label, strnlen(info.label, sizeof info.label)));
}

}  // namespace gpiod_board
