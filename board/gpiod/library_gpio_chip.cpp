#include "board/gpiod/library_gpio_chip.h"

#include <cerrno>
#include <cstring>

namespace gpiod_board {
namespace {

int bias_flags(MappedPin::Pull pull) {
  switch (pull) {
    case MappedPin::Pull::up:
      return GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_UP;
    case MappedPin::Pull::down:
      return GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_DOWN;
    case MappedPin::Pull::off:
      return GPIOD_LINE_REQUEST_FLAG_BIAS_DISABLE;
    case MappedPin::Pull::as_is:
      break;
  }
  return 0;
}

class LibraryLine final : public GpioLine {
 public:
  LibraryLine(const GpiodCalls &calls, gpiod_line *line) : calls_(calls), line_(line) {}
  ~LibraryLine() override {
    if (requested_) calls_.line_release(line_);
  }
  LibraryLine(const LibraryLine &) = delete;
  LibraryLine &operator=(const LibraryLine &) = delete;

  bool request(const std::string &where, std::string &error) override {
    gpiod_line_request_config config{kConsumer, GPIOD_LINE_REQUEST_DIRECTION_AS_IS, 0};
    if (calls_.line_request(line_, &config, 0) != 0) {
      int failure = errno;
      const char *holder = calls_.line_consumer(line_);
      if (failure == EBUSY)
        error =
            where + " is in use" + (holder != nullptr ? " by '" + std::string(holder) + "'" : std::string());
      else
        error = "cannot request " + where + ": " + std::strerror(failure);
      return false;
    }
    requested_ = true;
    found_output_ = calls_.line_direction(line_) == GPIOD_LINE_DIRECTION_OUTPUT;
    return true;
  }

  bool found_output() const override { return found_output_; }

  bool set_direction(bool output, MappedPin::Pull bias, int level) override {
    const int direction = output ? GPIOD_LINE_REQUEST_DIRECTION_OUTPUT : GPIOD_LINE_REQUEST_DIRECTION_INPUT;
    const int flags = bias_flags(bias);
    if (calls_.line_set_config(line_, direction, flags, level) == 0) return true;
    // Kernels before 5.5 cannot change a requested line: the line is given back and requested anew.
    calls_.line_release(line_);
    gpiod_line_request_config config{kConsumer, direction, flags};
    requested_ = calls_.line_request(line_, &config, level) == 0;
    return requested_;
  }

  bool set_level(int level) override { return calls_.line_set_value(line_, level) == 0; }
  int level() override { return calls_.line_get_value(line_); }

 private:
  const GpiodCalls &calls_;
  gpiod_line *line_;
  bool requested_ = false;
  bool found_output_ = false;
};

class LibraryChip final : public GpioChip {
 public:
  LibraryChip(const GpiodCalls &calls, gpiod_chip *chip) : calls_(calls), chip_(chip) {}
  ~LibraryChip() override { calls_.chip_close(chip_); }
  LibraryChip(const LibraryChip &) = delete;
  LibraryChip &operator=(const LibraryChip &) = delete;

  unsigned line_count() const override { return calls_.chip_num_lines(chip_); }
  std::string label() const override {
    const char *label = calls_.chip_label(chip_);
    return label != nullptr ? label : "";
  }
  std::unique_ptr<GpioLine> line(unsigned offset) override {
    gpiod_line *line = calls_.chip_get_line(chip_, offset);
    return line != nullptr ? std::make_unique<LibraryLine>(calls_, line) : nullptr;
  }

 private:
  const GpiodCalls &calls_;
  gpiod_chip *chip_;
};

}  // namespace

std::unique_ptr<GpioChip> open_library_gpio_chip(const GpiodCalls &calls, const std::string &name,
                                                 const std::string &path, std::string &error) {
  gpiod_chip *chip = calls.chip_open(path.c_str());
  if (chip == nullptr) {
    error = chip_open_failure(name, path, errno);
    return nullptr;
  }
  return std::make_unique<LibraryChip>(calls, chip);
}

}  // namespace gpiod_board
