#include "board/sim/sim_board.h"

#include <array>
#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>

#include "board/backend_table.h"
#include "board/microsecond_wait.h"
#include "board/sim/trace_file.h"
#include "clock/monotonic.h"

namespace sim {
namespace {

constexpr std::size_t kRecordCapacity = 16384;  // the latest calls; older ones are dropped

bool valid_pin(int pin) {
  return pin >= 0 && pin < kPinCount;
}

class Board final : public Wires {
 public:
  // Wires, used by chips while lock_ is held.
  const PinState &pin(int number) const override { return pins_[static_cast<std::size_t>(number)]; }

  int line(int number) const override {
    if (!valid_pin(number)) return 1;
    std::size_t index = static_cast<std::size_t>(number);
    if (pulled_low_[index]) return 0;
    const PinState &state = pins_[index];
    if (state.mode == 1) return state.level;
    if (state.mode == 2) return state.duty > 0 ? 1 : 0;
    return 1;  // an input that nothing drives rests on its pull-up
  }

  void pull_low(int number, bool pulled) override {
    if (valid_pin(number)) pulled_low_[static_cast<std::size_t>(number)] = pulled;
  }

  std::mutex lock_;

  void reset_locked() {
    pins_.fill(PinState{});
    pulled_low_.fill(false);
    chips_.clear();
    clear_record_locked();
    recording_ = true;
  }

  void attach_locked(std::shared_ptr<ChipModel> chip) {
    chips_.push_back(std::move(chip));
    chips_.back()->on_wires_changed(*this);
  }

  PinState &state(int number) { return pins_[static_cast<std::size_t>(number)]; }

  void record_locked(Call call, int pin, int value) {
    // A daemon without a trace records nothing: no clock read on its pin calls.
    if (!recording_ && !trace_enabled()) return;
    CallRecord record{monotonic_ns(), call, pin, value};
    if (recording_) {
      // Allocated on first use and never zero-filled: a daemon that records
      // nothing keeps these pages out of its resident memory.
      if (!ring_) ring_ = std::make_unique_for_overwrite<CallRecord[]>(kRecordCapacity);
      ring_[next_ % kRecordCapacity] = record;
      ++next_;
    }
    trace_append(record);
  }

  void notify_chips_locked() {
    for (const auto &chip : chips_) chip->on_wires_changed(*this);
  }

  std::vector<CallRecord> record_locked_copy() const {
    std::size_t count = next_ < kRecordCapacity ? next_ : kRecordCapacity;
    std::vector<CallRecord> out;
    out.reserve(count);
    for (std::size_t i = next_ - count; i < next_; ++i) out.push_back(ring_[i % kRecordCapacity]);
    return out;
  }

  void clear_record_locked() { next_ = 0; }
  void set_recording_locked(bool on) { recording_ = on; }

 private:
  std::array<PinState, kPinCount> pins_{};
  std::array<bool, kPinCount> pulled_low_{};
  std::vector<std::shared_ptr<ChipModel>> chips_;
  std::unique_ptr<CallRecord[]> ring_;  // kRecordCapacity entries once anything is recorded
  std::size_t next_ = 0;
  bool recording_ = true;
};

// Never destroyed: service threads may still make pin calls while the process exits.
Board &board() {
  static Board *instance = new Board;
  return *instance;
}

}  // namespace

const char *call_name(Call call) {
  switch (call) {
    case Call::wiringPiSetup:
      return "wiringPiSetup";
    case Call::pinMode:
      return "pinMode";
    case Call::digitalWrite:
      return "digitalWrite";
    case Call::digitalRead:
      return "digitalRead";
    case Call::pwmWrite:
      return "pwmWrite";
    case Call::pwmSetClock:
      return "pwmSetClock";
    case Call::pwmSetRange:
      return "pwmSetRange";
    case Call::delayMicroseconds:
      return "delayMicroseconds";
  }
  return "unknown";
}

void reset() {
  {
    std::lock_guard lock(board().lock_);
    board().reset_locked();
  }
  trace_open("");
}

void attach(std::shared_ptr<ChipModel> chip) {
  if (!chip) return;
  std::lock_guard lock(board().lock_);
  board().attach_locked(std::move(chip));
}

PinState pin(int number) {
  if (!valid_pin(number)) return PinState{};
  std::lock_guard lock(board().lock_);
  return board().pin(number);
}

int line(int number) {
  std::lock_guard lock(board().lock_);
  return board().line(number);
}

std::vector<CallRecord> calls() {
  std::lock_guard lock(board().lock_);
  return board().record_locked_copy();
}

void clear_calls() {
  std::lock_guard lock(board().lock_);
  board().clear_record_locked();
}

void set_recording(bool on) {
  std::lock_guard lock(board().lock_);
  board().set_recording_locked(on);
}

bool open_trace(const std::string &path) {
  return trace_open(path);
}
void flush_trace() {
  trace_flush();
}

int setup() {
  std::lock_guard lock(board().lock_);
  board().record_locked(Call::wiringPiSetup, -1, 0);
  return 0;
}

void pin_mode(int number, int mode) {
  std::lock_guard lock(board().lock_);
  board().record_locked(Call::pinMode, number, mode);
  if (!valid_pin(number)) return;
  board().state(number).mode = mode;
  board().notify_chips_locked();
}

void digital_write(int number, int value) {
  std::lock_guard lock(board().lock_);
  board().record_locked(Call::digitalWrite, number, value);
  if (!valid_pin(number)) return;
  // An input pin keeps the level too: it drives it once switched to output.
  int &level = board().state(number).level;
  const int written = value != 0 ? 1 : 0;
  // The same level again (the failsafe's on every tick) moves no wire: a chip has nothing to see.
  if (level == written) return;
  level = written;
  board().notify_chips_locked();
}

int digital_read(int number) {
  std::lock_guard lock(board().lock_);
  int level = board().line(number);
  board().record_locked(Call::digitalRead, number, level);
  return level;
}

void pwm_write(int number, int value) {
  std::lock_guard lock(board().lock_);
  board().record_locked(Call::pwmWrite, number, value);
  if (valid_pin(number)) board().state(number).duty = value;
}

void pwm_set_clock(int number, int divisor) {
  std::lock_guard lock(board().lock_);
  board().record_locked(Call::pwmSetClock, number, divisor);
  if (valid_pin(number)) board().state(number).clock = divisor;
}

void pwm_set_range(int number, unsigned int range) {
  std::lock_guard lock(board().lock_);
  board().record_locked(Call::pwmSetRange, number, static_cast<int>(range));
  if (valid_pin(number)) board().state(number).range = range;
}

void delay_microseconds(unsigned int how_long) {
  {
    std::lock_guard lock(board().lock_);
    board().record_locked(Call::delayMicroseconds, -1, static_cast<int>(how_long));
  }
  wait_microseconds(how_long);
}

}  // namespace sim

namespace {
const BoardBackend sim_table{sim::setup,     sim::pin_mode,      sim::digital_write, sim::digital_read,
                             sim::pwm_write, sim::pwm_set_clock, sim::pwm_set_range, sim::delay_microseconds};
}  // namespace

const BoardBackend &sim_backend() {
  return sim_table;
}
