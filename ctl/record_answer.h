// A board's flight record as it comes in through the broker, slice by slice
// (recorder/fetch.h): taken on the link's thread, waited for on another.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "recorder/event.h"

class RecordAnswer {
 public:
  // One slice's payload, from the link's thread.
  void take(const std::string &payload);
  // Waits for the whole answer; throws Failure when it stops coming or is faulty.
  void wait(const std::string &device);
  std::vector<recorder::Event> take_events();
  std::uint8_t device_type() const;
  bool recorder_off() const;

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<recorder::Event> events_;
  std::uint32_t next_index_ = 0;
  std::uint8_t device_type_ = 0;
  bool recorder_off_ = false;
  bool done_ = false;
  std::string fault_;
};
