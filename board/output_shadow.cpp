#include "board/output_shadow.h"

#include <array>
#include <atomic>

#include "clock/monotonic.h"

namespace {

// Written by whichever thread drives the pin (the connection thread, the
// boat's worker, the failsafe tick), read by the state report: relaxed
// atomics, since a report only needs each value as it was at some moment.
std::array<std::atomic<int>, kShadowPins> values{};
std::array<std::atomic<std::int64_t>, kShadowPins> changed_at{};
std::atomic<std::uint64_t> changes{0};

bool kept(int pin) {
  return pin >= 0 && pin < kShadowPins;
}

}  // namespace

void shadow_write(int pin, int value) {
  if (!kept(pin)) return;
  const auto slot = static_cast<std::size_t>(pin);
  // The same value again (the failsafe's neutral on every tick) is no change.
  if (values[slot].exchange(value, std::memory_order_relaxed) == value) return;
  changed_at[slot].store(monotonic_ns(), std::memory_order_relaxed);
  // Released after the value and its time, so that a reader that sees the
  // new count also sees what changed.
  changes.fetch_add(1, std::memory_order_release);
}

int shadow_value(int pin) {
  return kept(pin) ? values[static_cast<std::size_t>(pin)].load(std::memory_order_relaxed) : 0;
}

std::int64_t shadow_changed_ns(int pin) {
  return kept(pin) ? changed_at[static_cast<std::size_t>(pin)].load(std::memory_order_relaxed) : 0;
}

std::uint64_t shadow_changes() {
  return changes.load(std::memory_order_acquire);
}
