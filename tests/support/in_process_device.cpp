#include "tests/support/in_process_device.h"

#include <mosquitto.h>

#include <vector>

#include "board/sim/sim_board.h"
#include "lib/main.h"
#include "lib/mqtt.h"
#include "tests/support/clock.h"

namespace testsupport {
namespace {

// Long past the stale-command window after start.
constexpr int kLongAgoSeconds = 3600;

}  // namespace

InProcessDevice::InProcessDevice(const std::string &id)
    : topic_("app2dev/" + id), parts_(std::make_unique<runtime::DaemonParts>()) {
  sim::reset();
  TOPIC = topic_.data();
  backdate_start(kLongAgoSeconds);
}

InProcessDevice::~InProcessDevice() {
  parts_.reset();
  if (TOPIC == topic_.data()) TOPIC = nullptr;
}

void InProcessDevice::become(uint8_t device_type) {
  device_outputs_init(parts_->outputs, device_type);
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
  on_message(nullptr, parts_.get(), &message);
}

void InProcessDevice::settle() const {
  parts_->outputs.wait_for_queued_drives();
  parts_->slow_jobs.wait_until_idle();
}

}  // namespace testsupport
