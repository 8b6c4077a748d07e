/*
 * Turns a list of recorded board calls into text in two ways. The literal reading maps calls on
 * the two bus pins to tokens one by one and keeps no state. The decoding one replays the calls in
 * order through a small state machine that tracks SDA's mode and level and SCL's level, gathers
 * one pulse per SCL high period, and turns nine pulses into a byte token. Its last step must be
 * finish, which also reports a byte left incomplete.
 */
#include "tests/power/bus_record.h"

#include <array>
#include <cstdio>
#include <optional>

namespace power_test {
namespace {

std::string join(const std::vector<std::string> &tokens) {
  std::string out;
  for (const std::string &token : tokens) {
    if (!out.empty()) out += ' ';
    out += token;
  }
  return out;
}

std::string hex_byte(int value) {
  std::array<char, 3> text{};
  std::snprintf(text.data(), text.size(), "%02X", value & 0xFF);
  return text.data();
}

// An empty result means the call does not concern the bus pins, and pin_calls drops it.
std::string pin_call(const sim::CallRecord &call, int sda, int scl) {
  switch (call.call) {
    case sim::Call::digitalWrite:
      if (call.pin == sda) return "S" + std::to_string(call.value);
      if (call.pin == scl) return "C" + std::to_string(call.value);
      return "";
    case sim::Call::pinMode:
      if (call.pin == sda) return call.value == 0 ? "I" : "O";
      if (call.pin == scl) return "C-mode" + std::to_string(call.value);
      return "";
    case sim::Call::digitalRead:
      return call.pin == sda ? "r" : "";
    case sim::Call::delayMicroseconds:
      return call.value == 5 ? "w" : "w" + std::to_string(call.value);
    default:
      return "";
  }
}

// One SCL high period as the master shaped it.
struct Pulse {
  int sda_mode;
  int sda_level;
  int reads = 0;
  int read_level = 1;
};

class Transcript {
 public:
  void take(const sim::CallRecord &call, int sda, int scl) {
    if (call.call == sim::Call::pinMode && call.pin == sda) sda_mode_changed(call.value);
    if (call.call == sim::Call::digitalWrite && call.pin == sda) sda_written(call.value);
    if (call.call == sim::Call::digitalWrite && call.pin == scl) scl_written(call.value);
    if (call.call == sim::Call::digitalRead && call.pin == sda && high_) {
      ++high_->reads;
      high_->read_level = call.value;
    }
  }

  std::string finish() {
    cut_off_byte();
    return join(tokens_);
  }

 private:
  void sda_mode_changed(int mode) {
    if (scl_) tokens_.emplace_back("~");
    sda_mode_ = mode;
  }

  // SDA moving while SCL is high and SDA is an output is a bus condition: falling is START, rising
  // is STOP. The old level is compared before it is overwritten, and a write made in input mode is
  // remembered without counting as a condition.
  void sda_written(int level) {
    if (scl_ && sda_mode_ == 1 && level != sda_level_) {
      cut_off_byte();
      high_.reset();  // this clock pulse framed the condition, it carries no bit
      tokens_.emplace_back(level ? "P" : "S");
    }
    sda_level_ = level;
  }

  void scl_written(int level) {
    // Mode and level are captured at the rising edge; writing SCL high again does not restart the
    // pulse.
    if (level && !scl_) high_ = Pulse{sda_mode_, sda_level_};
    if (!level && scl_ && high_) {
      frame_.push_back(*high_);
      high_.reset();
      if (frame_.size() == 9) take_byte();
    }
    scl_ = level;
  }

  void cut_off_byte() {
    if (!frame_.empty()) tokens_.push_back("#" + std::to_string(frame_.size()));
    frame_.clear();
  }

  void take_byte() {
    bool written = true;
    bool read = true;
    int value = 0;
    for (int bit = 0; bit < 8; ++bit) {
      const Pulse &pulse = frame_[static_cast<std::size_t>(bit)];
      written = written && pulse.sda_mode == 1;
      read = read && pulse.sda_mode == 0 && pulse.reads == 1;
      // Bits shift in from the top. If the modes are mixed, the value is meaningless, but both
      // flags end up false and only "?" is emitted.
      value = value << 1 | (written ? pulse.sda_level : pulse.read_level);
    }
    const Pulse &ninth = frame_[8];
    if (written) {
      tokens_.push_back(hex_byte(value) + (ninth.sda_mode == 0 ? "" : "!"));
    } else if (read) {
      const char *ack = ninth.sda_mode != 1 ? "?" : ninth.sda_level == 0 ? "a" : "n";
      tokens_.push_back(hex_byte(value) + ack);
    } else {
      tokens_.emplace_back("?");
    }
    frame_.clear();
  }

  // These defaults match an idle bus, so the "S1 C1" that opens a first START changes nothing and
  // the following "S0" yields "S".
  int sda_mode_ = 1;
  int sda_level_ = 1;
  int scl_ = 1;
  std::optional<Pulse> high_;
  std::vector<Pulse> frame_;
  std::vector<std::string> tokens_;
};

}  // namespace

std::string pin_calls(const std::vector<sim::CallRecord> &calls, int sda, int scl) {
  std::vector<std::string> tokens;
  for (const sim::CallRecord &call : calls) {
    std::string token = pin_call(call, sda, scl);
    if (!token.empty()) tokens.push_back(std::move(token));
  }
  return join(tokens);
}

std::string bus_transcript(const std::vector<sim::CallRecord> &calls, int sda, int scl) {
  Transcript transcript;
  for (const sim::CallRecord &call : calls) transcript.take(call, sda, scl);
  return transcript.finish();
}

}  // namespace power_test
