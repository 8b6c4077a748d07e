#include "ctl/device_directory.h"

#include <cstdlib>

namespace {

// Reports come every 3 s or so: ten minutes of them, for the console's plot.
constexpr std::size_t kPowerSamplesKept = 200;

std::optional<double> decimal(const std::string &text) {
  if (text.empty()) return std::nullopt;
  char *end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

// A board that says another uses its ID sends its state at each of its
// connections, a minute or so apart while it keeps away: one not heard from
// for this long has gone.
constexpr auto kClashHeardWithin = std::chrono::minutes(3);

void note_clash(DeviceRecord &record, const std::optional<DeviceState> &state, WallClock::time_point now) {
  if (!state) {
    record.clashing.clear();
    return;
  }
  std::erase_if(record.clashing, [now](const auto &entry) { return now - entry.second > kClashHeardWithin; });
  std::pair<std::string, std::string> board{state->board_id, state->board_address};
  if (state->clash)
    record.clashing[std::move(board)] = now;
  else
    record.clashing.erase(board);
}

// Applies one message to the record; false when it says nothing usable.
bool apply(DeviceRecord &record, TopicKind kind, const std::string &payload, WallClock::time_point now) {
  switch (kind) {
    case TopicKind::availability: {
      const std::optional<bool> online = parse_availability(payload);
      if (!online && !payload.empty()) return false;
      record.online = online;  // an empty retained message clears it
      record.availability_at = now;
      return true;
    }
    case TopicKind::state: {
      std::optional<DeviceState> state = parse_state(payload);
      if (!state && !payload.empty()) return false;
      if (state && !state->board_id.empty()) record.boards[state->board_id] = state->board_address;
      note_clash(record, state, now);
      record.state = std::move(state);
      record.state_json = record.state ? compact_json(payload) : "";
      record.state_at = now;
      return true;
    }
    case TopicKind::report: {
      std::optional<StatusReport> report = parse_report(payload);
      if (!report) return false;
      record.report = report;
      record.report_at = now;
      const auto volts = decimal(report->volts);
      const auto amps = decimal(report->amps);
      if (volts && amps) record.power.push_back({now, *volts, *amps});
      while (record.power.size() > kPowerSamplesKept) record.power.pop_front();
      return true;
    }
    case TopicKind::claim:
      record.claim = parse_claim(payload);  // anything unreadable counts as no claim
      return true;
  }
  return false;
}

}  // namespace

std::optional<DeviceTopic> DeviceDirectory::take(const ReceivedMessage &message) {
  std::optional<DeviceTopic> topic = classify_topic(message.topic);
  if (const std::optional<std::string> device = claimed_device(message.topic))
    topic = DeviceTopic{*device, TopicKind::claim};
  if (!topic) return std::nullopt;
  {
    std::lock_guard lock(mutex_);
    const bool fresh = !devices_.contains(topic->device);
    DeviceRecord &record = devices_[topic->device];
    if (topic->kind == TopicKind::claim &&
        stands_against(record.claim, parse_claim(message.payload), WallClock::now())) {
      topic->superseded = true;
      return topic;
    }
    if (!apply(record, topic->kind, message.payload, WallClock::now())) {
      if (fresh) devices_.erase(topic->device);
      return std::nullopt;
    }
  }
  changed_.notify_all();
  return topic;
}

std::optional<DeviceRecord> DeviceDirectory::find(const std::string &device) const {
  std::lock_guard lock(mutex_);
  const auto found = devices_.find(device);
  if (found == devices_.end()) return std::nullopt;
  return found->second;
}

std::map<std::string, DeviceRecord> DeviceDirectory::all() const {
  std::lock_guard lock(mutex_);
  return devices_;
}

bool DeviceDirectory::wait_until(const std::string &device, std::chrono::milliseconds timeout,
                                 const std::function<bool(const DeviceRecord &)> &done) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    const auto found = devices_.find(device);
    return found != devices_.end() && done(found->second);
  });
}
