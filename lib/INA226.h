// The INA226 power monitor and the bit-banged I2C bus it sits on.
//
// The bus has one master (this module) and one slave; the master drives both
// lines push-pull and switches SDA to input only while the slave drives it.
// A transaction runs from START to STOP on one thread: the bus has no lock of
// its own. The board layer keeps each of its calls apart from the outputs'
// calls on other threads; nothing else touches its pins, so that is enough.
#pragma once

#include <cstdint>

// The bus pins, in the GPIO library's logical numbering.
extern int sda_pin;
extern int scl_pin;
// Amperes per count of the current register; 0 while uncalibrated.
extern float currentLSB;

// Bus primitives. Each leaves SCL low and SDA in output mode, except
// i2c_stop, which leaves both lines high.
void i2c_delay();
void i2c_start(int sda, int scl);
void i2c_stop(int sda, int scl);
// Sends the byte most significant bit first and clocks the acknowledge bit;
// true when the slave acknowledged it.
bool i2c_write_byte(int sda, int scl, uint8_t data);
// Receives a byte and acknowledges it when ack is true (more bytes wanted).
uint8_t i2c_read_byte(int sda, int scl, bool ack);

// Puts both pins in output mode, high (bus idle). Always true.
bool INA226_begin(int sda, int scl);
// Writes the configuration word; false when the chip did not acknowledge
// every byte (no chip at the address, or none that listens).
bool INA226_configure(int sda, int scl);
// Sets currentLSB and writes the calibration register; false when the chip
// did not acknowledge every byte. False too, with nothing written and
// currentLSB untouched (0 at start-up, so current reads 0), when the
// calibration value does not fit the 16-bit register (a zero, negative or
// very small shunt or current).
bool INA226_calibrate(int sda, int scl, float rShuntValue, float iMaxExpected);
// Volts; -0.00125 when no chip answers.
float INA226_readBusVoltage(int sda, int scl);
// Amperes, negative when the current flows backwards; 0 before calibration.
float INA226_readCurrent(int sda, int scl);
