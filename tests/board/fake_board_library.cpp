// A stand-in for the board's GPIO library: a shared object with the same C
// entry points that notes each call, so the loader backend can be checked on
// a machine without the board.
#include <cstdio>
#include <string>

namespace {
std::string calls;

void note(const char *name, long a, long b) {
  char line[80];
  std::snprintf(line, sizeof line, "%s %ld %ld\n", name, a, b);
  calls += line;
}
}  // namespace

extern "C" {
__attribute__((visibility("default"))) int wiringPiSetup(void) {
  note("wiringPiSetup", 0, 0);
  return 0;
}
__attribute__((visibility("default"))) void pinMode(int pin, int mode) {
  note("pinMode", pin, mode);
}
__attribute__((visibility("default"))) void digitalWrite(int pin, int value) {
  note("digitalWrite", pin, value);
}
__attribute__((visibility("default"))) int digitalRead(int pin) {
  note("digitalRead", pin, 0);
  return 1;
}
__attribute__((visibility("default"))) void pwmWrite(int pin, int value) {
  note("pwmWrite", pin, value);
}
__attribute__((visibility("default"))) void pwmSetClock(int pin, int divisor) {
  note("pwmSetClock", pin, divisor);
}
__attribute__((visibility("default"))) void pwmSetRange(int pin, unsigned int range) {
  note("pwmSetRange", pin, range);
}
#ifndef FAKE_WITHOUT_DELAY
__attribute__((visibility("default"))) void delayMicroseconds(unsigned int how_long) {
  note("delayMicroseconds", how_long, 0);
}
#endif
// For the test: what the library was asked to do.
__attribute__((visibility("default"))) const char *fake_board_calls(void) {
  return calls.c_str();
}
}
