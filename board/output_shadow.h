// What the GPIO layer last wrote to each pin (a level or a duty), kept as the
// calls pass through it, whichever backend runs: the device state report
// reads the outputs from here rather than asking the hardware, which cannot
// tell a PWM duty back.
#pragma once

#include <cstdint>

// Pins 0..kShadowPins-1 are kept; writes to other pins are not.
inline constexpr int kShadowPins = 64;

// Called by the GPIO entry points for every digitalWrite and pwmWrite.
// Lock-free and allocation-free: it sits on the command path.
void shadow_write(int pin, int value);

// The value last written to the pin (0 before any write).
int shadow_value(int pin);
// CLOCK_MONOTONIC nanoseconds of the last write that changed the pin's
// value; 0 while it never changed.
std::int64_t shadow_changed_ns(int pin);
// Counts the writes that changed a value, over all pins: a reader that saw
// the same count before has nothing new to look at.
std::uint64_t shadow_changes();
