// The daemon's command path in this process, on the simulated board, as
// start-up leaves it for one device type: what the unit tests, the fuzz target
// and the micro-benchmarks hand their command messages to. No test framework
// here, so that the fuzz target and the benchmarks can use it too.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/daemon_parts.h"

namespace testsupport {

class InProcessDevice {
 public:
  // A board back at power-on (pins, call record, chips) and a head at its
  // start angles; commands arrive on app2dev/<id>, which TOPIC names; the
  // start stamp long past, so that no command counts as stale.
  explicit InProcessDevice(const std::string &id);
  // Ends the boat's worker, after the commands it still holds.
  ~InProcessDevice();
  InProcessDevice(const InProcessDevice &) = delete;
  InProcessDevice &operator=(const InProcessDevice &) = delete;

  // Identification as start-up does it: the device type, and the first time
  // for each type its outputs set up (a boat's with its worker). A later call
  // switches types without setting anything up again.
  void become(uint8_t device_type);
  // The start stamp this many seconds before now.
  static void backdate_start(int seconds);
  // One broker message on the command topic, as the network loop hands it to
  // the daemon; the payload is copied to a buffer of exactly its size, so that
  // reading past it shows under the address sanitizer.
  void deliver(std::string_view payload, bool retain = false) const;
  // Waits until the boat's worker and the slow jobs have done what they were given.
  void settle() const;
  const std::string &topic() const { return topic_; }
  control::Controller &outputs() const { return parts_->outputs; }
  runtime::DaemonParts &parts() const { return *parts_; }

 private:
  std::string topic_;
  std::unique_ptr<runtime::DaemonParts> parts_;
};

}  // namespace testsupport
