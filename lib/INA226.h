// The INA226 power monitor and the bit-banged I2C bus it sits on.
#pragma once

#include <cstdint>

extern int sda_pin;
extern int scl_pin;
extern float currentLSB;

void i2c_delay();
void i2c_start(int sda_pin, int scl_pin);
void i2c_stop(int sda_pin, int scl_pin);
void i2c_write_byte(int sda_pin, int scl_pin, uint8_t data);
uint8_t i2c_read_byte(int sda_pin, int scl_pin, bool ack);

bool INA226_begin(int sda_pin, int scl_pin);
bool INA226_configure(int sda_pin, int scl_pin);
bool INA226_calibrate(int sda_pin, int scl_pin, float rShuntValue, float iMaxExpected);
float INA226_readBusVoltage(int sda_pin, int scl_pin);
float INA226_readCurrent(int sda_pin, int scl_pin);
