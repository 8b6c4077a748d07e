// One entry of the flight record: what happened on the board, when, on both
// clocks. Plain data of a fixed size, so that the command path copies it into
// memory and nothing more; the ring file keeps it in the layout of
// ring_format.h.
#pragma once

#include <cmath>
#include <cstdint>
#include <string_view>

namespace recorder {

enum class Kind : std::uint8_t {
  start = 1,     // the daemon began taking commands
  stop = 2,      // the daemon stopped; detail: StopReason, x: the signal
  command = 3,   // a command message; detail: Verdict
  outputs = 4,   // where the outputs settled after a change
  failsafe = 5,  // detail 1 engaged, 0 released
  link = 6,      // detail: LinkEvent
  report = 7,    // a status report's volts and amperes
  lost = 8,      // x events could not be kept (the writer fell behind)
};

// What became of a command. Decided in one place on the command path.
enum class Verdict : std::uint8_t {
  applied = 1,         // acted on (a reboot or a reload: handed to its worker)
  queued = 2,          // queued for the boat's worker
  held_up = 3,         // dropped: it took too long on its way (records that do not say how)
  refused_pin = 4,     // a pin of the power monitor's bus or of the drive
  sets_nothing = 5,    // a drive with a mode or value the device does nothing with
  contradictory = 6,   // applied, but forward and reverse arrive interleaved
  stale_at_start = 7,  // dropped: it came within the start's grace
  not_queued = 8,      // dropped: the boat's queue was full
  stopping = 9,        // dropped: the daemon was stopping
  incomplete = 10,     // dropped: a number it needs was missing
  late_by_stamp = 11,  // dropped: its send time says it took longer than the bound
  backlog = 12,        // dropped: it came back to back with others after a silence
  held_on_path = 13,   // dropped: the board's own probes through the broker were late
  refused_twin = 14,   // a drive or pin while another board uses this device ID
};

enum class LinkEvent : std::uint8_t {
  up = 1,              // the broker accepted the connection
  lost = 2,            // an established connection ended
  late_echo = 3,       // its own echo did not come back: the broker is left
  broker_changed = 4,  // the next attempt goes to another broker of the list
  clash = 5,           // another board uses this device ID
};

enum class StopReason : std::uint8_t {
  signal = 1,
  thread_failed = 2,
};

struct Event {
  std::int64_t monotonic_ns = 0;  // CLOCK_MONOTONIC
  std::int64_t wall_ns = 0;       // CLOCK_REALTIME
  Kind kind = Kind::start;
  std::uint8_t detail = 0;
  std::uint8_t message_type = 0;  // command: head.message_type
  std::uint8_t a = 0;             // command: type (drive) or pin; start: the device type
  std::uint8_t b = 0;             // command: mode (drive) or level (pin)
  std::uint8_t c = 0;             // command: val (drive)
  std::int32_t x = 0;             // command: age in ms (-1: not known); outputs: first channel
  std::int32_t y = 0;             // outputs: second channel
  std::uint32_t pins = 0;         // outputs: bit n is pin n's level
  float volts = 0;
  float amperes = 0;
  double sent_ms = NAN;  // command: the sender's stamp; NaN when unstamped
  static constexpr std::size_t kTextBytes = 32;
  char text[kTextBytes] = {};  // command: the sender; link: the broker; cut to fit

  void set_text(std::string_view value);
  std::string_view text_view() const;
};

// Now on both clocks.
Event stamped(Kind kind, std::uint8_t detail = 0);

}  // namespace recorder
