// What the broker holds and sends about each device, kept up to date from
// the messages of a BrokerLink, for any thread to read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "ctl/broker_link.h"
#include "ctl/device_messages.h"
#include "ctl/drive_claim.h"

struct PowerSample {
  WallClock::time_point at;
  double volts;
  double amps;
};

struct DeviceRecord {
  std::optional<bool> online;
  std::optional<DeviceState> state;
  std::string state_json;  // the state as one line of JSON
  std::optional<StatusReport> report;
  std::deque<PowerSample> power;    // the last minutes of reports
  std::optional<DriveClaim> claim;  // who drives it, as the tools agree
  WallClock::time_point availability_at, state_at, report_at;
  // Every board whose state came for this ID, by board id: two are one ID on
  // two boards (a cloned SD card), which take the ID's topics over in turn.
  std::map<std::string, std::string> boards;
  // The boards (id, address) whose last state said that another board uses
  // this ID, and when: a board that says so keeps away between connections,
  // so the other one's states come in between and do not end it.
  std::map<std::pair<std::string, std::string>, WallClock::time_point> clashing;
  bool known() const { return online.has_value() || state.has_value(); }
  // One ID on two boards, seen here or said by a board.
  bool twin() const { return boards.size() > 1 || !clashing.empty(); }
};

class DeviceDirectory {
 public:
  // Takes a message in; returns which device and what changed, or nullopt
  // when it is nothing a device sends (or not readable).
  std::optional<DeviceTopic> take(const ReceivedMessage &message);
  std::optional<DeviceRecord> find(const std::string &device) const;
  std::map<std::string, DeviceRecord> all() const;
  // True once done holds for the device's record (checked at every change), false after timeout.
  bool wait_until(const std::string &device, std::chrono::milliseconds timeout,
                  const std::function<bool(const DeviceRecord &)> &done) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, DeviceRecord> devices_;
};
