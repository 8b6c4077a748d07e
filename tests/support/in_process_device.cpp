#include "tests/support/in_process_device.h"

#include <mosquitto.h>

#include <vector>

#include "board/sim/sim_board.h"
#include "lib/gpio_pwm_2.h"
#include "lib/main.h"
#include "lib/mqtt.h"
#include "tests/support/clock.h"

namespace testsupport {
namespace {

// Long past the stale-command window after start.
constexpr int kLongAgoSeconds = 3600;

void end_pool() {
  if (ThreadPool *boat_pool = pool.exchange(nullptr)) thread_pool_destroy(boat_pool);
}

}  // namespace

InProcessDevice::InProcessDevice(const std::string &id) : topic_("app2dev/" + id) {
  end_pool();
  sim::reset();
  PTZ_reset_for_tests();
  AppExit_pin_pwm = DEVICE_NONE;
  gStopping = false;
  TOPIC = topic_.data();
  backdate_start(kLongAgoSeconds);
}

InProcessDevice::~InProcessDevice() {
  end_pool();
  AppExit_pin_pwm = DEVICE_NONE;
  if (TOPIC == topic_.data()) TOPIC = nullptr;
}

void InProcessDevice::become(uint8_t device_type) {
  AppExit_pin_pwm = device_type;
  const uint8_t row = device_row(device_type).type;
  if (set_up_[row]) return;
  device_outputs_init(device_type);
  set_up_[row] = true;
}

void InProcessDevice::backdate_start(int seconds) {
  gStart = monotonic_seconds() - seconds;
}

void InProcessDevice::deliver(std::string_view payload, bool retain) const {
  std::vector<char> bytes(payload.begin(), payload.end());
  mosquitto_message message{};
  message.mid = 1;
  message.topic = const_cast<char *>(topic_.c_str());
  message.payload = bytes.empty() ? nullptr : bytes.data();
  message.payloadlen = static_cast<int>(bytes.size());
  message.retain = retain;
  on_message(nullptr, nullptr, &message);
}

}  // namespace testsupport
