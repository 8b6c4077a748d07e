// The INA226 power monitor and the bit-banged I2C bus it sits on.
//
// The bus has one master (this module) and one slave; the master drives both
// lines push-pull and switches SDA to input only while the slave drives it.
// A transaction runs from START to STOP on one thread: there is no lock.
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
void i2c_start(int sda_pin, int scl_pin);
void i2c_stop(int sda_pin, int scl_pin);
// Sends the byte most significant bit first and clocks the acknowledge bit without sampling it.
void i2c_write_byte(int sda_pin, int scl_pin, uint8_t data);
// Receives a byte and acknowledges it when ack is true (more bytes wanted).
uint8_t i2c_read_byte(int sda_pin, int scl_pin, bool ack);

// Puts both pins in output mode, high (bus idle). Always true.
bool INA226_begin(int sda_pin, int scl_pin);
// Writes the configuration word. Always true.
bool INA226_configure(int sda_pin, int scl_pin);
// Sets currentLSB and writes the calibration register. False, with nothing
// written and currentLSB untouched (0 at start-up, so current reads 0), when
// the calibration value does not fit the 16-bit register (a zero, negative or
// very small shunt or current).
bool INA226_calibrate(int sda_pin, int scl_pin, float rShuntValue, float iMaxExpected);
// Volts; -0.00125 when no chip answers.
float INA226_readBusVoltage(int sda_pin, int scl_pin);
// Amperes, negative when the current flows backwards; 0 before calibration.
float INA226_readCurrent(int sda_pin, int scl_pin);
