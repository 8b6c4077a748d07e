// How long, at most, a command that arrives now can have waited between the
// broker and this board. While a drive is live (a command came within the
// failsafe's half second) the board sends itself small probes through the
// broker on its echo topic, a few per 100 ms at most: the broker forwards to
// this board in the order it takes messages in, so a command read behind
// the echo of a probe sent at p was read by the broker after p (a frozen
// broker may still have had it waiting in its socket: command_age.h drops
// what follows a held-up command back to back with it). A stall
// of this board's link, of the network or of the broker itself then shows
// as probes that are out and not back, whatever the board had to send, and
// what arrives meanwhile is judged by the last probe that did come back.
// Idle, nothing is sent and nothing wakes. Used on the connection thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace path_watch {

// The failsafe takes over 400-500 ms after the last command; until then a
// stall that begins must leave probes out.
inline constexpr std::int64_t kLiveNs = 500'000'000;

class PathWatch {
 public:
  // A new connection on this topic: nothing is known of its path yet.
  void start(const std::string &topic);
  // Off while the broker has not granted the echo subscription.
  void use(bool subscribed) { subscribed_ = subscribed; }

  // A command arrived: the drive is live for the failsafe's half second.
  void command_arrived(std::int64_t now_ns) { last_command_ns_ = now_ns; }
  // The payload of the probe to publish now, or nullopt when none is due.
  std::optional<std::string> probe_due(std::int64_t now_ns);
  // Milliseconds until the next probe is due, or -1 while no drive is live.
  int next_due_ms(std::int64_t now_ns) const;
  // A message on the echo topic: true when it was one of the probes.
  bool heard(std::string_view topic, std::string_view payload, std::int64_t now_ns);

  // The send time of the latest probe that came back; nullopt while the
  // path is not measured (no subscription, or no probe back yet).
  std::optional<std::int64_t> clear_since() const;
  // Until when the drive that the last command made live lasts.
  std::int64_t live_until_ns() const { return last_command_ns_ + kLiveNs; }
  // When the latest probe came back; 0: none on this connection.
  std::int64_t back_ns() const { return back_ns_; }
  // Whether a probe is out that has not come back.
  bool probe_out() const { return !out_.empty(); }
  // The round trip of the latest probe back, and the quickest on this
  // connection; 0: none yet.
  std::int64_t last_round_trip_ns() const { return last_ns_; }
  std::int64_t quickest_round_trip_ns() const { return quickest_ns_; }

 private:
  bool live(std::int64_t now_ns) const;

  struct Probe {
    unsigned long sequence;
    std::int64_t sent_ns;
  };
  std::string topic_;
  bool subscribed_ = false;
  unsigned long sequence_ = 0;
  std::deque<Probe> out_;  // in the order sent, which is the order they come back
  std::int64_t last_sent_ns_ = 0;
  std::int64_t clear_since_ns_ = 0;  // 0: none back yet
  std::int64_t last_command_ns_ = 0;
  std::int64_t back_ns_ = 0;
  std::int64_t last_ns_ = 0;
  std::int64_t quickest_ns_ = 0;
};

}  // namespace path_watch
