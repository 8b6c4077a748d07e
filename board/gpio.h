// The board's GPIO library interface as the daemon's modules call it.
//
// These are the calls of the board's wiringPi-style library with the
// argument lists the daemon relies on. They dispatch at run time to the
// backend chosen at start (see board/backend.h): the board's own library,
// loaded with dlopen, or the simulated board. Pin numbers are the library's
// logical numbers; modes are 0 input, 1 output, 2 hardware-PWM output.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Returns 0 when the GPIO library is ready, -1 when it is not.
int wiringPiSetup(void);
void pinMode(int pin, int mode);
void digitalWrite(int pin, int value);
int digitalRead(int pin);
// duty in counts of the pin's PWM range
void pwmWrite(int pin, int value);
// The board's library sets clock divider and range per channel, named by a pin of it.
void pwmSetClock(int pin, int divisor);
void pwmSetRange(int pin, unsigned int range);
void delayMicroseconds(unsigned int how_long);

#ifdef __cplusplus
}
#endif

enum { GPIO_INPUT = 0, GPIO_OUTPUT = 1, GPIO_PWM_OUTPUT = 2 };
enum { GPIO_LOW = 0, GPIO_HIGH = 1 };
