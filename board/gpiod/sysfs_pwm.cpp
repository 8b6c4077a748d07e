#include "board/gpiod/sysfs_pwm.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <utility>

#include "console/console.h"
#include "sysfs/attribute_files.h"

namespace gpiod_board {
namespace {

using sysfs::is_directory;
using sysfs::read_attribute;
using sysfs::write_attribute;

constexpr double kNanosecondsPerSecond = 1e9;
// A steady level needs some period; its length makes no difference to the pin.
constexpr std::uint64_t kLevelPeriodNs = 1000000;

bool read_number(const std::string &path, std::uint64_t &number) {
  std::string text;
  if (!read_attribute(path, text)) return false;
  char *end = nullptr;
  errno = 0;
  number = std::strtoull(text.c_str(), &end, 10);
  return errno == 0 && end != text.c_str() && *end == '\0';
}

}  // namespace

SysfsPwm::SysfsPwm(std::string root, std::string chip, unsigned channel, double clock_hz)
    : root_(std::move(root)), chip_(std::move(chip)), channel_(channel), clock_hz_(clock_hz) {}

std::string SysfsPwm::chip_path() const {
  return root_ + "/sys/class/pwm/" + chip_;
}

std::string SysfsPwm::attribute(const char *name) const {
  return chip_path() + "/pwm" + std::to_string(channel_) + "/" + name;
}

std::string SysfsPwm::kept_state_path() const {
  return root_ + "/run/teleopd/" + chip_ + "-" + std::to_string(channel_);
}

bool SysfsPwm::check_device(const std::string &device, std::string &error) const {
  if (!is_directory(chip_path())) return true;  // open says so
  std::error_code failure;
  const std::string found = std::filesystem::read_symlink(chip_path() + "/device", failure).filename();
  if (found == device) return true;
  error = chip_ + (failure ? " has no device link" : " is " + found + "'s") + ", not " + device +
          "'s as the board map says";
  return false;
}

bool SysfsPwm::open(std::string &error) {
  if (!is_directory(chip_path())) {
    error = chip_ + " does not exist (no " + chip_path() + ")";
    return false;
  }
  std::uint64_t channels = 0;
  if (!read_number(chip_path() + "/npwm", channels)) {
    error = "cannot read the channel count of " + chip_;
    return false;
  }
  if (channel_ >= channels) {
    error =
        chip_ + " has " + std::to_string(channels) + " channel(s), no channel " + std::to_string(channel_);
    return false;
  }
  // An exported channel answers EBUSY, and so does one a kernel driver holds: the folder tells which.
  int failure = write_attribute(chip_path() + "/export", std::to_string(channel_));
  if (failure != 0 && failure != EBUSY) {
    error =
        "cannot export channel " + std::to_string(channel_) + " of " + chip_ + ": " + std::strerror(failure);
    return false;
  }
  if (!is_directory(chip_path() + "/pwm" + std::to_string(channel_))) {
    error = "channel " + std::to_string(channel_) + " of " + chip_ + " is in use by the kernel";
    return false;
  }
  read_number(attribute("period"), period_ns_);
  read_number(attribute("duty_cycle"), duty_ns_);
  std::string text;
  enabled_ = read_attribute(attribute("enable"), text) && text == "1";
  polarity_normal_ = read_attribute(attribute("polarity"), text) && text == "normal";
  load_kept_state();
  // The duty register and the pin's level are what the channel shows now.
  if (divider_ > 0 && duty_ns_ > 0)
    counts_ = static_cast<int>(std::llround(static_cast<double>(duty_ns_) / tick_ns()));
  level_ = period_ns_ > 0 && duty_ns_ >= period_ns_ ? 1 : 0;
  return true;
}

double SysfsPwm::tick_ns() const {
  return divider_ * kNanosecondsPerSecond / clock_hz_;
}

void SysfsPwm::load_kept_state() {
  std::string text;
  if (!read_attribute(kept_state_path(), text)) return;
  // "DIVIDER RANGE USE", as keep_state writes it; anything else is not ours and is left alone.
  const char *end = text.data() + text.size();
  int divider = 0;
  unsigned range = 0;
  auto [after_divider, divider_failure] = std::from_chars(text.data(), end, divider);
  if (divider_failure != std::errc() || after_divider == end || *after_divider != ' ') return;
  auto [after_range, range_failure] = std::from_chars(after_divider + 1, end, range);
  if (range_failure != std::errc() || divider < 0 || range == 0) return;
  const std::string_view use(after_range, static_cast<size_t>(end - after_range));
  if (use != " none" && use != " pwm" && use != " level") return;
  divider_ = divider;
  range_ = range;
  use_ = use == " pwm" ? Use::pwm : (use == " level" ? Use::level : Use::none);
}

void SysfsPwm::keep_state() {
  if (!root_.empty()) mkdir((root_ + "/run").c_str(), 0755);
  mkdir((root_ + "/run/teleopd").c_str(), 0755);
  std::FILE *file = std::fopen(kept_state_path().c_str(), "we");
  if (file == nullptr) return;  // then only this process knows the channel's set-up
  const char *use = use_ == Use::pwm ? "pwm" : (use_ == Use::level ? "level" : "none");
  std::fprintf(file, "%d %u %s\n", divider_, range_, use);
  std::fclose(file);
}

void SysfsPwm::use_as_pwm() {
  use_ = Use::pwm;
  keep_state();
  apply();
}

void SysfsPwm::use_as_level() {
  use_ = Use::level;
  keep_state();
  apply();
}

void SysfsPwm::set_divider(int divider) {
  if (divider <= 0) return;  // the board library ignores a divider it cannot use
  divider_ = divider;
  keep_state();
  apply();
}

void SysfsPwm::set_range(unsigned range) {
  if (range == 0) return;
  range_ = range;
  keep_state();
  apply();
}

void SysfsPwm::write_duty(int counts) {
  counts_ = std::clamp(counts, 0, static_cast<int>(std::min<unsigned>(range_, 1U << 30)));
  // In another mode the duty waits in the register, as on the board library's hardware.
  apply();
}

void SysfsPwm::write_level(int level) {
  level_ = level != 0 ? 1 : 0;
  if (use_ == Use::level) apply();
}

void SysfsPwm::apply() {
  if (use_ == Use::none) return;
  if (!polarity_normal_) {
    // The polarity can only change while the channel is off.
    if (enabled_) write_checked("enable", "0");
    enabled_ = false;
    write_checked("polarity", "normal");
    polarity_normal_ = true;
  }
  std::uint64_t period = 0;
  std::uint64_t duty = 0;
  if (use_ == Use::level) {
    period = period_ns_ > 0 ? period_ns_ : kLevelPeriodNs;
    duty = level_ != 0 ? period : 0;
  } else {
    if (divider_ == 0) return;  // no period before a divider, as the hardware counts nothing
    period = static_cast<std::uint64_t>(std::llround(tick_ns() * range_));
    duty = std::min(period, static_cast<std::uint64_t>(std::llround(tick_ns() * counts_)));
  }
  write_timing(period, duty);
  if (!enabled_ && period > 0) {
    write_checked("enable", "1");
    enabled_ = true;
  }
}

void SysfsPwm::write_timing(std::uint64_t period_ns, std::uint64_t duty_ns) {
  // The kernel refuses a duty longer than the period at every step, so the
  // order depends on which way the period moves.
  const bool period_first = duty_ns > period_ns_;
  if (period_first && period_ns != period_ns_) {
    write_checked("period", std::to_string(period_ns));
    period_ns_ = period_ns;
  }
  if (duty_ns != duty_ns_) {
    write_checked("duty_cycle", std::to_string(duty_ns));
    duty_ns_ = duty_ns;
  }
  if (period_ns != period_ns_) {
    write_checked("period", std::to_string(period_ns));
    period_ns_ = period_ns;
  }
}

void SysfsPwm::write_checked(const char *name, const std::string &value) {
  int failure = write_attribute(attribute(name), value);
  if (failure == 0 || write_failed_) return;
  write_failed_ = true;
  console_err(Priority::error, "PWM %s channel %u: cannot write %s = %s: %s\n", chip_.c_str(), channel_, name,
              value.c_str(), std::strerror(failure));
}

}  // namespace gpiod_board
