/*
 * Builds events stamped from both clocks and keeps their text in a fixed array padded with zeros.
 */
#include "recorder/event.h"

#include <time.h>

#include <algorithm>
#include <cstring>

namespace recorder {

namespace {

std::int64_t now_ns(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

void Event::set_text(std::string_view value) {
  std::memset(text, 0, sizeof text);
  std::memcpy(text, value.data(), std::min(value.size(), sizeof text));
}

// A text that fills all 32 bytes has no terminator, so strnlen bounds the scan by the array.
std::string_view Event::text_view() const {
  return {text, strnlen(text, sizeof text)};
}

Event stamped(Kind kind, std::uint8_t detail) {
  Event event;
  event.monotonic_ns = now_ns(CLOCK_MONOTONIC);
  event.wall_ns = now_ns(CLOCK_REALTIME);
  event.kind = kind;
  event.detail = detail;
  return event;
}

}  // namespace recorder
