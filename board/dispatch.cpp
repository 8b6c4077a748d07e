// The C entry points of board/gpio.h: each forwards to the backend chosen at start.
#include <atomic>
#include <mutex>

#include "board/backend_table.h"
#include "board/gpio.h"
#include "board/output_shadow.h"

namespace {

// Chosen once before the service threads start and only read afterwards; the
// atomic keeps the late reads race-free at the cost of a plain load.
std::atomic<const BoardBackend *> active{nullptr};

// One board call at a time, from whichever thread: the controller's outputs
// and the power monitor's bus share the board, and a library may read, change
// and write back a whole bank of pins for one of them, losing the other's
// level when two calls overlap. Each call holds it, not a whole bus
// transaction, so a command waits for at most one call of the bus's, never
// for its whole reading; the bus's pins are its own, so nothing gets between
// its calls that could change what it sees. The waits take no part in it.
std::mutex board_call;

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
  std::lock_guard one_call(board_call);
  return backend().setup();
}
void pinMode(int pin, int mode) {
  std::lock_guard one_call(board_call);
  backend().pin_mode(pin, mode);
}
// The shadow is written under the same hold, so it takes the writes in the order the board did.
void digitalWrite(int pin, int value) {
  std::lock_guard one_call(board_call);
  backend().digital_write(pin, value);
  shadow_write(pin, value);
}
int digitalRead(int pin) {
  std::lock_guard one_call(board_call);
  return backend().digital_read(pin);
}
void pwmWrite(int pin, int value) {
  std::lock_guard one_call(board_call);
  backend().pwm_write(pin, value);
  shadow_write(pin, value);
}
void pwmSetClock(int pin, int divisor) {
  std::lock_guard one_call(board_call);
  backend().pwm_set_clock(pin, divisor);
}
void pwmSetRange(int pin, unsigned int range) {
  std::lock_guard one_call(board_call);
  backend().pwm_set_range(pin, range);
}
void delayMicroseconds(unsigned int how_long) {
  backend().delay_microseconds(how_long);
}

}  // extern "C"
