// One hardware PWM channel through /sys/class/pwm, driven with the board
// library's terms: a clock divider and a range (counts per period) that make
// the period from the board's PWM base clock, and a duty in counts.
#pragma once

#include <cstdint>
#include <string>

namespace gpiod_board {

class SysfsPwm {
 public:
  // root is put in front of /sys and /run (empty: the real ones).
  SysfsPwm(std::string root, std::string chip, unsigned channel, double clock_hz);

  // Checks the chip and the channel and exports it (an exported one is fine).
  // False with the reason, naming neither the pin nor the settings.
  bool open(std::string &error);
  // False with the reason unless the chip belongs to the named device (as its device link says).
  bool check_device(const std::string &device, std::string &error) const;

  // pinMode 2: the channel runs with normal polarity.
  void use_as_pwm();
  // pinMode 1 on a PWM pin: the channel makes a steady level, 0 % or 100 %.
  void use_as_level();
  void set_divider(int divider);
  void set_range(unsigned range);
  void write_duty(int counts);
  void write_level(int level);

  const std::string &chip() const { return chip_; }
  unsigned channel() const { return channel_; }

 private:
  enum class Use { none, pwm, level };

  std::string chip_path() const;
  std::string attribute(const char *name) const;
  std::string kept_state_path() const;
  void load_kept_state();
  double tick_ns() const;  // one count of the divided clock
  void keep_state();
  void apply();
  void write_timing(std::uint64_t period_ns, std::uint64_t duty_ns);
  void write_checked(const char *name, const std::string &value);

  std::string root_;
  std::string chip_;
  unsigned channel_;
  double clock_hz_;
  Use use_ = Use::none;
  // The board library's channel registers and pin mode outlive the process;
  // so do these, in a file under /run, so that --neutral after a crash
  // counts duties, or drives a level, as the daemon did.
  int divider_ = 0;
  unsigned range_ = 1024;
  int counts_ = 0;
  int level_ = 0;
  std::uint64_t period_ns_ = 0;  // as the channel has it
  std::uint64_t duty_ns_ = 0;
  bool enabled_ = false;
  bool polarity_normal_ = false;
  bool write_failed_ = false;  // said once, not on every tick
};

}  // namespace gpiod_board
