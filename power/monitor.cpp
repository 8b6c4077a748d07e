#include "power/monitor.h"

#include "INA226.h"
#include "console/console.h"

namespace {

// The board's shunt and the largest current it is calibrated for.
constexpr float kShuntOhms = 0.1F;
constexpr float kMaxExpectedAmperes = 5.0F;

enum class SetUp { done, no_answer, not_calibrated };

// Written by the main thread before the report thread starts, then by the report thread alone.
bool g_set_up = false;

// Both writes are made whatever the first gave: the current's scale is set
// by the calibration even when no chip takes it.
SetUp set_up() {
  const bool configured = INA226_configure(sda_pin, scl_pin);
  const bool calibrated = INA226_calibrate(sda_pin, scl_pin, kShuntOhms, kMaxExpectedAmperes);
  if (!configured) return SetUp::no_answer;
  return calibrated ? SetUp::done : SetUp::not_calibrated;
}

}  // namespace

void power_monitor_start() {
  const SetUp result = set_up();
  g_set_up = result == SetUp::done;
  switch (result) {
    case SetUp::done:
      break;
    case SetUp::no_answer:
      console_err(Priority::warning,
                  "INA226 does not answer at I2C address 0x40 on pins %d (SDA) and %d (SCL): status reports "
                  "carry what the bus reads until it does\n",
                  sda_pin, scl_pin);
      break;
    case SetUp::not_calibrated:
      console_err(Priority::warning,
                  "INA226 did not take its calibration: the current reads 0 until it does; trying again "
                  "before each status report\n");
      break;
  }
}

void power_monitor_retry() {
  if (g_set_up || set_up() != SetUp::done) return;
  g_set_up = true;
  console_err(Priority::notice, "INA226 answers now: configured and calibrated\n");
}
