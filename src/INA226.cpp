// PLACEHOLDER: replaced by the I2C bus and power monitor implementation.
#include "INA226.h"

int sda_pin = 0;
int scl_pin = 1;
float currentLSB = 0.0F;

void i2c_delay() {}
void i2c_start(int, int) {}
void i2c_stop(int, int) {}
void i2c_write_byte(int, int, uint8_t) {}
uint8_t i2c_read_byte(int, int, bool) { return 0xFF; }
bool INA226_begin(int, int) { return true; }
bool INA226_configure(int, int) { return true; }
bool INA226_calibrate(int, int, float, float) { return true; }
float INA226_readBusVoltage(int, int) { return 0.0F; }
float INA226_readCurrent(int, int) { return 0.0F; }
