// The INA226 model: a bus target that decodes the wire, and the chip's registers behind it.
#include "board/sim/chips/ina226_chip.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <optional>

namespace sim {
namespace {

constexpr std::uint8_t kAddress = 0x40;

constexpr std::uint16_t kPowerOnConfiguration = 0x4127;
constexpr std::uint16_t kCalibrationMask = 0x7FFF;  // bit 15 is reserved and reads 0
constexpr double kShuntVoltsPerCount = 2.5e-6;
constexpr double kBusVoltsPerCount = 1.25e-3;
constexpr std::int32_t kBusVoltageFullScale = 0x7FFF;  // 40.96 V; bit 15 is always 0
constexpr std::int32_t kCurrentDivisor = 2048;         // current = shunt x calibration / 2048

std::int16_t saturate16(double counts) {
  return static_cast<std::int16_t>(std::clamp(counts, -32768.0, 32767.0));
}

// What sits behind the bus target: it takes written bytes and supplies read ones.
class BusDevice {
 public:
  virtual ~BusDevice() = default;
  virtual void start_write() = 0;
  virtual void write_byte(std::uint8_t byte) = 0;
  virtual void start_read() = 0;
  virtual std::uint8_t read_byte() = 0;
};

// A target on a two-wire bus, decoded from the line levels after every change.
class BusTarget {
 public:
  BusTarget(int sda, int scl, std::uint8_t address, BusDevice &device)
      : sda_(sda), scl_(scl), address_(address), device_(device) {}

  void on_wires_changed(Wires &wires) {
    // A switch of SDA's mode changes what the pull does, before any level is judged.
    drive(wires);
    const int sda = wires.line(sda_);
    const int scl = wires.line(scl_);
    if (scl && last_scl_ && sda != last_sda_) {
      sda ? on_stop() : on_start();
    } else if (scl && !last_scl_) {
      on_clock_rise(sda);
    } else if (!scl && last_scl_) {
      on_clock_fall();
    }
    drive(wires);
    last_sda_ = wires.line(sda_);
    last_scl_ = wires.line(scl_);
  }

 private:
  enum class Phase { idle, address, writing, reading };

  // A push-pull master overrides the target, so the pull only counts while SDA is the board's input.
  void drive(Wires &wires) const { wires.pull_low(sda_, pull_sda_ && wires.pin(sda_).mode == 0); }

  void on_start() {
    phase_ = Phase::address;
    begin_byte();
    pull_sda_ = false;
  }

  void on_stop() {
    phase_ = Phase::idle;
    pull_sda_ = false;
  }

  void begin_byte() {
    clocks_ = 0;
    shift_ = 0;
  }

  void on_clock_rise(int sda) {
    if (phase_ == Phase::idle) return;
    ++clocks_;
    if (clocks_ <= 8 && phase_ != Phase::reading) {
      shift_ = static_cast<std::uint8_t>(shift_ << 1 | sda);
    } else if (clocks_ == 9 && phase_ == Phase::reading) {
      master_acknowledged_ = sda == 0;
    }
  }

  void on_clock_fall() {
    if (phase_ == Phase::idle || clocks_ == 0) return;
    if (clocks_ < 8) {
      if (phase_ == Phase::reading) put_bit(7 - clocks_);
    } else if (clocks_ == 8) {
      // Ninth clock: the receiver of the byte acknowledges.
      pull_sda_ = phase_ != Phase::reading && take_byte();
    } else {
      pull_sda_ = false;
      begin_byte();
      after_acknowledge();
    }
  }

  // Returns whether the byte is acknowledged.
  bool take_byte() {
    if (phase_ == Phase::writing) {
      device_.write_byte(shift_);
      return true;
    }
    if ((shift_ >> 1) != address_) {
      phase_ = Phase::idle;
      return false;
    }
    addressed_for_read_ = shift_ & 1;
    return true;
  }

  void after_acknowledge() {
    if (phase_ == Phase::address) {
      phase_ = addressed_for_read_ ? Phase::reading : Phase::writing;
      if (phase_ == Phase::writing) {
        device_.start_write();
        return;
      }
      device_.start_read();
      master_acknowledged_ = true;
    }
    if (phase_ != Phase::reading) return;
    if (!master_acknowledged_) {
      phase_ = Phase::idle;  // the master wants no more; wait for its STOP or START
      return;
    }
    out_ = device_.read_byte();
    put_bit(7);
  }

  void put_bit(int bit) { pull_sda_ = ((out_ >> bit) & 1) == 0; }

  const int sda_;
  const int scl_;
  const std::uint8_t address_;
  BusDevice &device_;

  Phase phase_ = Phase::idle;
  int last_sda_ = 1;
  int last_scl_ = 1;
  int clocks_ = 0;  // rising SCL edges within the current byte, the ninth being the acknowledge
  std::uint8_t shift_ = 0;
  std::uint8_t out_ = 0;
  bool addressed_for_read_ = false;
  bool master_acknowledged_ = false;
  bool pull_sda_ = false;
};

// The register file: a pointer, the writable registers and the measurements.
class Ina226Registers final : public BusDevice {
 public:
  explicit Ina226Registers(const Ina226ChipOptions &options) : options_(options) {}

  void start_write() override { written_ = 0; }

  void write_byte(std::uint8_t byte) override {
    if (written_ == 0) {
      pointer_ = byte;
    } else if (written_ == 1) {
      high_ = byte;
    } else if (written_ == 2) {
      store(pointer_, static_cast<std::uint16_t>(high_ << 8 | byte));
    }
    ++written_;
  }

  // The word is latched once per read, so that a conversion cannot tear it.
  void start_read() override {
    word_ = value(pointer_);
    read_ = 0;
  }

  std::uint8_t read_byte() override {
    const bool high = read_++ % 2 == 0;
    return static_cast<std::uint8_t>(high ? word_ >> 8 : word_ & 0xFF);
  }

  void hold(std::uint8_t pointer, std::uint16_t raw) { held_[pointer] = raw; }

  std::uint16_t value(std::uint8_t pointer) const {
    if (held_[pointer]) return *held_[pointer];
    switch (pointer) {
      case ina226_register::kConfiguration:
        return configuration_;
      case ina226_register::kShuntVoltage:
        return static_cast<std::uint16_t>(shunt_voltage());
      case ina226_register::kBusVoltage:
        return static_cast<std::uint16_t>(bus_voltage());
      case ina226_register::kCurrent:
        return static_cast<std::uint16_t>(current());
      case ina226_register::kCalibration:
        return calibration_;
      default:
        return 0;
    }
  }

 private:
  // The measurement registers are read-only on the chip.
  void store(std::uint8_t pointer, std::uint16_t word) {
    if (pointer == ina226_register::kConfiguration) {
      configuration_ = word;
    } else if (pointer == ina226_register::kCalibration) {
      calibration_ = word & kCalibrationMask;
    } else {
      return;
    }
    held_[pointer].reset();
  }

  std::int16_t shunt_voltage() const {
    return saturate16(std::round(options_.current * options_.shunt_ohms / kShuntVoltsPerCount));
  }

  std::int32_t bus_voltage() const {
    const auto counts = static_cast<std::int32_t>(std::lround(options_.bus_voltage / kBusVoltsPerCount));
    return std::clamp(counts, 0, kBusVoltageFullScale);
  }

  std::int16_t current() const {
    const auto shunt = static_cast<std::int16_t>(value(ina226_register::kShuntVoltage));
    const std::int32_t calibration = value(ina226_register::kCalibration);
    return saturate16(static_cast<double>(shunt * calibration / kCurrentDivisor));
  }

  const Ina226ChipOptions options_;
  std::uint8_t pointer_ = 0;
  std::uint16_t configuration_ = kPowerOnConfiguration;
  std::uint16_t calibration_ = 0;
  std::array<std::optional<std::uint16_t>, 256> held_{};
  int written_ = 0;
  std::uint8_t high_ = 0;
  std::uint16_t word_ = 0;
  int read_ = 0;
};

class Ina226ChipModel final : public Ina226Chip {
 public:
  explicit Ina226ChipModel(const Ina226ChipOptions &options)
      : registers_(options), target_(options.sda_pin, options.scl_pin, kAddress, registers_) {}

  void on_wires_changed(Wires &wires) override {
    std::lock_guard lock(mutex_);
    target_.on_wires_changed(wires);
  }

  void hold_register(std::uint8_t pointer, std::uint16_t raw) override {
    std::lock_guard lock(mutex_);
    registers_.hold(pointer, raw);
  }

  std::uint16_t register_value(std::uint8_t pointer) const override {
    std::lock_guard lock(mutex_);
    return registers_.value(pointer);
  }

 private:
  // The board calls in under its own lock; tests call in from their thread.
  mutable std::mutex mutex_;
  Ina226Registers registers_;
  BusTarget target_;
};

}  // namespace

std::shared_ptr<ChipModel> make_ina226_chip(const Ina226ChipOptions &options) {
  return make_ina226_test_chip(options);
}

std::shared_ptr<Ina226Chip> make_ina226_test_chip(const Ina226ChipOptions &options) {
  return std::make_shared<Ina226ChipModel>(options);
}

}  // namespace sim
