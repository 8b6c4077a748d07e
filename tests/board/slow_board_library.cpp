// A stand-in for the board's GPIO library as a real one may be: it takes no
// lock, and every call takes a settable time before its value lands. Calls
// from two threads at once are not kept apart, so whatever orders the
// daemon's output calls must be the daemon's own; the library counts the
// calls that began while another was still under way.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

constexpr int kPins = 256;
std::atomic<unsigned> call_us{1000};
std::atomic<int> values[kPins];
std::atomic<int> in_flight{0};
std::atomic<long> overlaps{0};

bool kept(int pin) {
  return pin >= 0 && pin < kPins;
}

// The call's time passes, then its value lands, as with a register written
// over a slow bus.
void take_time() {
  if (in_flight.fetch_add(1) > 0) overlaps.fetch_add(1);
  std::this_thread::sleep_for(std::chrono::microseconds(call_us.load()));
  in_flight.fetch_sub(1);
}

void write_value(int pin, int value) {
  take_time();
  if (kept(pin)) values[pin].store(value);
}

}  // namespace

#define EXPORTED extern "C" __attribute__((visibility("default")))

EXPORTED int wiringPiSetup(void) {
  if (const char *us = std::getenv("SLOW_BOARD_CALL_US")) call_us = static_cast<unsigned>(std::atoi(us));
  return 0;
}
EXPORTED void pinMode(int, int) {
  take_time();
}
EXPORTED void digitalWrite(int pin, int value) {
  write_value(pin, value);
}
EXPORTED int digitalRead(int pin) {
  take_time();
  return kept(pin) ? values[pin].load() : 0;
}
EXPORTED void pwmWrite(int pin, int value) {
  write_value(pin, value);
}
EXPORTED void pwmSetClock(int, int) {
  take_time();
}
EXPORTED void pwmSetRange(int, unsigned int) {
  take_time();
}
EXPORTED void delayMicroseconds(unsigned int how_long) {
  std::this_thread::sleep_for(std::chrono::microseconds(how_long));
}

// For the tests: the time each call takes, what a pin holds, and how many
// calls began while another was under way.
EXPORTED void slow_board_set_call_us(unsigned us) {
  call_us = us;
}
EXPORTED int slow_board_value(int pin) {
  return kept(pin) ? values[pin].load() : 0;
}
EXPORTED long slow_board_overlaps(void) {
  return overlaps.load();
}
