// The simulated board: pins, PWM channels, attached chip models, and a record
// of every GPIO call with its time on CLOCK_MONOTONIC.
//
// It behaves as the real board does where the daemon can tell: an output pin
// holds the level last written, a PWM pin holds its duty, clock and range, an
// input pin that nothing drives reads 1 (pulled up), and a chip model on a
// pin can pull it low. Every function here is thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim {

constexpr int kPinCount = 256;

enum class Call : std::uint8_t {
  wiringPiSetup,
  pinMode,
  digitalWrite,
  digitalRead,
  pwmWrite,
  pwmSetClock,
  pwmSetRange,
  delayMicroseconds,
};

// The function's name as it appears in the trace ("pwmWrite", ...).
const char *call_name(Call call);

struct CallRecord {
  std::int64_t t_ns;  // CLOCK_MONOTONIC, not rebased
  Call call;
  int pin;    // -1 for wiringPiSetup and delayMicroseconds
  int value;  // mode, level, level read, duty, divider, range or microseconds
};

struct PinState {
  int mode = 0;               // 0 input, 1 output, 2 hardware PWM
  int level = 0;              // level last written by digitalWrite
  int duty = 0;               // last pwmWrite
  int clock = 0;              // last pwmSetClock, 0 before any
  unsigned int range = 1024;  // last pwmSetRange; the library's start value
};

// What a chip model sees of the wires and how it drives them. Handed to the
// model while the board is locked: no GPIO call may be made through it.
class Wires {
 public:
  virtual ~Wires() = default;
  virtual const PinState &pin(int pin) const = 0;
  // The level on the wire: what the board drives on an output pin, else the
  // pull-up, and low wherever a chip pulls it low.
  virtual int line(int pin) const = 0;
  // A chip pulls the line low (open drain) or lets it go.
  virtual void pull_low(int pin, bool pulled) = 0;
};

// A chip on the board's pins, modelled on the wire: it is told of every
// pinMode and digitalWrite and works from the line levels alone.
class ChipModel {
 public:
  virtual ~ChipModel() = default;
  virtual void on_wires_changed(Wires &wires) = 0;
};

// Back to power-on: every pin an input at rest, no chip attached, record
// emptied, trace closed. For tests.
void reset();

void attach(std::shared_ptr<ChipModel> chip);

PinState pin(int pin);
int line(int pin);

// The record holds the latest calls (a bounded ring), oldest first.
std::vector<CallRecord> calls();
void clear_calls();
// On by default, for tests; a long-running daemon keeps its record in the trace file instead.
void set_recording(bool on);

// Appends every later call to this file as one JSON line; "" closes it.
// Returns false with errno set when the file cannot be opened.
bool open_trace(const std::string &path);
void flush_trace();

// The GPIO calls as the simulated board carries them out.
int setup();
void pin_mode(int pin, int mode);
void digital_write(int pin, int value);
int digital_read(int pin);
void pwm_write(int pin, int value);
void pwm_set_clock(int pin, int divisor);
void pwm_set_range(int pin, unsigned int range);
void delay_microseconds(unsigned int how_long);

}  // namespace sim
