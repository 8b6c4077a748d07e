// A stand-in for the board's GPIO library as a real one may be: it takes no
// lock, and every call takes a settable time before its value lands. Calls
// from two threads at once are not kept apart, so whatever orders the
// daemon's output calls must be the daemon's own; the library counts the
// calls that began while another was still under way.
//
// It can also keep pins 0-31 in one bank register, as memory-mapped GPIO
// libraries for many boards do: digitalWrite then reads the bank, takes its
// time and writes the whole bank back, so that a write to another pin of the
// bank that lands in between is lost.
//
// It can also wedge, as a board whose bus has hung: once the file named by
// SLOW_BOARD_WEDGE_FILE exists, no call that begins returns, and the first
// one says so on standard error. The cue is a file so that whoever watches
// the process from outside (a test, a service manager's gate) picks the
// moment, after the failsafe is known to tick.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

constexpr int kPins = 256;
std::atomic<unsigned> call_us{1000};
std::atomic<int> values[kPins];
std::atomic<int> in_flight{0};
std::atomic<long> overlaps{0};
std::string wedge_file;  // set once by setup, before any other call
std::atomic<bool> wedged{false};
std::atomic<bool> held{false};
constexpr int kBankPins = 32;
std::atomic<bool> banked{false};
std::atomic<std::uint32_t> bank{0};

bool kept(int pin) {
  return pin >= 0 && pin < kPins;
}

bool in_bank(int pin) {
  return banked.load() && pin >= 0 && pin < kBankPins;
}

int level_of(int pin) {
  if (in_bank(pin)) return static_cast<int>(bank.load() >> pin & 1U);
  return kept(pin) ? values[pin].load() : 0;
}

[[noreturn]] void hang(const char *call, int pin, int value) {
  if (!wedged.exchange(true)) {
    char line[128];
    int length = std::snprintf(line, sizeof line, "slow board: wedged in %s(%d, %d); no call returns\n", call,
                               pin, value);
    if (write(STDERR_FILENO, line, static_cast<std::size_t>(length)) < 0) {
      // Nobody to tell; the call hangs all the same.
    }
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void begin_call(const char *call, int pin, int value) {
  struct stat cue;
  if (wedged.load() || (!wedge_file.empty() && stat(wedge_file.c_str(), &cue) == 0)) hang(call, pin, value);
  while (held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (in_flight.fetch_add(1) > 0) overlaps.fetch_add(1);
}

void end_call() {
  in_flight.fetch_sub(1);
}

void pass_call_time() {
  std::this_thread::sleep_for(std::chrono::microseconds(call_us.load()));
}

// The call's time passes, then its value lands, as with a register written
// over a slow bus.
void take_time(const char *call, int pin = -1, int value = 0) {
  begin_call(call, pin, value);
  pass_call_time();
  end_call();
}

// Whatever another call changed in the bank since this one read it is
// written over with what this one read.
void write_bank(int pin, int value) {
  begin_call("digitalWrite", pin, value);
  const std::uint32_t read = bank.load();
  pass_call_time();
  const std::uint32_t own = 1U << pin;
  bank.store(value != 0 ? read | own : read & ~own);
  end_call();
}

void write_value(const char *call, int pin, int value) {
  take_time(call, pin, value);
  if (kept(pin)) values[pin].store(value);
}

}  // namespace

#define EXPORTED extern "C" __attribute__((visibility("default")))

EXPORTED int wiringPiSetup(void) {
  if (const char *us = std::getenv("SLOW_BOARD_CALL_US")) call_us = static_cast<unsigned>(std::atoi(us));
  if (const char *file = std::getenv("SLOW_BOARD_WEDGE_FILE")) wedge_file = file;
  return 0;
}
EXPORTED void pinMode(int pin, int mode) {
  take_time("pinMode", pin, mode);
}
EXPORTED void digitalWrite(int pin, int value) {
  if (in_bank(pin)) {
    write_bank(pin, value);
  } else {
    write_value("digitalWrite", pin, value);
  }
}
EXPORTED int digitalRead(int pin) {
  take_time("digitalRead", pin);
  return level_of(pin);
}
EXPORTED void pwmWrite(int pin, int value) {
  write_value("pwmWrite", pin, value);
}
EXPORTED void pwmSetClock(int pin, int divisor) {
  take_time("pwmSetClock", pin, divisor);
}
EXPORTED void pwmSetRange(int pin, unsigned int range) {
  take_time("pwmSetRange", pin, static_cast<int>(range));
}
EXPORTED void delayMicroseconds(unsigned int how_long) {
  std::this_thread::sleep_for(std::chrono::microseconds(how_long));
}

// For the tests: the time each call takes, calls held back until let go
// (a bus busy for as long as a test needs), the bank register, what a pin
// holds and how many calls began while another was under way.
EXPORTED void slow_board_set_call_us(unsigned us) {
  call_us = us;
}
EXPORTED void slow_board_hold(bool hold) {
  held = hold;
}
EXPORTED void slow_board_use_bank(bool on) {
  banked = on;
}
EXPORTED int slow_board_value(int pin) {
  return level_of(pin);
}
EXPORTED long slow_board_overlaps(void) {
  return overlaps.load();
}
