// The C entry points of board/gpio.h: each forwards to the backend chosen at start.
#include <atomic>

#include "board/backend_table.h"
#include "board/gpio.h"
#include "board/output_shadow.h"

namespace {

// Chosen once before the service threads start and only read afterwards; the
// atomic keeps the late reads race-free at the cost of a plain load.
std::atomic<const BoardBackend *> active{nullptr};

const BoardBackend &backend() {
  const BoardBackend *current = active.load(std::memory_order_acquire);
  return current != nullptr ? *current : sim_backend();
}

}  // namespace

const BoardBackend &active_backend() {
  return backend();
}
void set_active_backend(const BoardBackend &chosen) {
  active.store(&chosen, std::memory_order_release);
}

extern "C" {

int wiringPiSetup(void) {
  return backend().setup();
}
void pinMode(int pin, int mode) {
  backend().pin_mode(pin, mode);
}
void digitalWrite(int pin, int value) {
  backend().digital_write(pin, value);
  shadow_write(pin, value);
}
int digitalRead(int pin) {
  return backend().digital_read(pin);
}
void pwmWrite(int pin, int value) {
  backend().pwm_write(pin, value);
  shadow_write(pin, value);
}
void pwmSetClock(int pin, int divisor) {
  backend().pwm_set_clock(pin, divisor);
}
void pwmSetRange(int pin, unsigned int range) {
  backend().pwm_set_range(pin, range);
}
void delayMicroseconds(unsigned int how_long) {
  backend().delay_microseconds(how_long);
}

}  // extern "C"
