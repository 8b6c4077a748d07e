#include "link/command_age.h"

#include <algorithm>
#include <cstdio>

namespace command_age {

namespace {

// The failsafe takes over 400-500 ms after the last command: a longer silence
// means the machine was already held safe.
constexpr std::int64_t kSilenceNs = 500'000'000;
// Commands of one backlog follow each other within microseconds, or a round
// trip apart while the sender's TCP grows its window again; an operator's
// app sends ten to twenty a second.
constexpr std::int64_t kBackToBackNs = 25'000'000;
// A sender's own backlog, which it sends all at once when its link comes
// back, reaches the board within milliseconds; an app at 50 Hz sends every 20 ms.
constexpr std::int64_t kBurstNs = 5'000'000;
// The smallest command a phone sends is about 90 bytes: a sender's own
// backlog has four more behind its first, or two behind its second (the
// broker sends the rest once the first is acknowledged); an app may send a
// drive, a reboot and a pin together.
constexpr int kCommandBytes = 90;
constexpr int kBurstFirstBytes = 4 * kCommandBytes;
constexpr int kBurstSecondBytes = 2 * kCommandBytes;
constexpr double kDriftPerMs = 500e-6;
constexpr std::size_t kSendersKept = 8;
constexpr std::size_t kSenderNameMax = 64;
// Far beyond what a phone's link adds to a command's delay on a good day.
constexpr double kClockStepMs = 2000;
// Late commands stamped this far apart tell a steady lateness from a
// backlog, whose lateness falls by the time between its stamps.
constexpr double kSteadyOverMs = 200;

double milliseconds(std::int64_t ns) {
  return static_cast<double>(ns) / 1e6;
}

}  // namespace

Verdict Judge::judge(const Arrival &arrival) {
  last_age_ms_ = -1;
  clock_step_.reset();
  const std::int64_t gap = last_arrival_ns_ == 0 ? kSilenceNs + 1 : arrival.now_ns - last_arrival_ns_;
  Verdict verdict = arrival.sent_ms ? stamp_verdict(arrival) : pace_verdict(arrival, gap);
  if (verdict == Verdict::applied) verdict = path_verdict(arrival, gap);
  last_arrival_ns_ = arrival.now_ns;
  last_gap_ns_ = gap;
  if (verdict != Verdict::applied)
    drop(verdict, arrival.now_ns, gap);
  else if (gap > kSilenceNs)
    drive_started_ns_ = arrival.now_ns;
  return verdict;
}

Judge::Sender &Judge::sender_named(std::string_view name, bool &is_new) {
  name = name.substr(0, kSenderNameMax);
  auto found = std::ranges::find_if(senders_, [&](const Sender &s) { return s.name == name; });
  is_new = found == senders_.end();
  if (!is_new) return *found;
  if (senders_.size() < kSendersKept) {
    senders_.push_back({std::string(name)});
    return senders_.back();
  }
  // The sender heard from longest ago makes room.
  auto oldest = std::ranges::min_element(senders_, {}, &Sender::last_seen_ns);
  *oldest = Sender{std::string(name)};
  return *oldest;
}

Verdict Judge::stamp_verdict(const Arrival &arrival) {
  bool is_new = false;
  Sender &sender = sender_named(arrival.sender, is_new);
  const double sent = *arrival.sent_ms;
  const double delay = milliseconds(arrival.now_ns) - sent;
  const bool stamps_back = !is_new && sent < sender.last_sent_ms;
  if (is_new) {
    sender.quickest_ms = delay;
  } else {
    const double drift = kDriftPerMs * milliseconds(arrival.now_ns - sender.last_seen_ns);
    sender.quickest_ms += drift;
    notice_step(sender, delay - sender.quickest_ms, stamps_back);
    sender.quickest_ms = stamps_back ? delay : std::min(sender.quickest_ms, delay);
  }
  sender.last_sent_ms = sent;
  sender.last_seen_ns = arrival.now_ns;
  const double late_by = delay - sender.quickest_ms;
  last_age_ms_ = late_by;
  if (late_by <= max_age_ms_) {
    sender.late_since_sent_ms.reset();
    sender.late_step_said = false;
    return Verdict::applied;
  }
  notice_steady_lateness(sender, sent, late_by);
  run_oldest_ms_ = std::max(run_oldest_ms_, late_by);
  return Verdict::late_by_stamp;
}

void Judge::notice_step(Sender &sender, double jump_ms, bool stamps_back) {
  if (jump_ms < -kClockStepMs || (stamps_back && jump_ms > kClockStepMs))
    clock_step_ = ClockStep{sender.name, -jump_ms};
}

void Judge::notice_steady_lateness(Sender &sender, double sent_ms, double late_by_ms) {
  if (late_by_ms <= kClockStepMs || sender.late_step_said) return;
  if (!sender.late_since_sent_ms) {
    sender.late_since_sent_ms = sent_ms;
    sender.late_since_by_ms = late_by_ms;
    return;
  }
  const double apart_ms = sent_ms - *sender.late_since_sent_ms;
  if (apart_ms < kSteadyOverMs) return;
  if (sender.late_since_by_ms - late_by_ms > apart_ms / 2) {
    // Draining like a backlog: start the comparison again from here.
    sender.late_since_sent_ms = sent_ms;
    sender.late_since_by_ms = late_by_ms;
    return;
  }
  clock_step_ = ClockStep{sender.name, -late_by_ms};
  sender.late_step_said = true;
}

Verdict Judge::pace_verdict(const Arrival &arrival, std::int64_t gap_ns) {
  // What follows dropped commands back to back is of the same backlog.
  const bool in_backlog = run_last_ns_ != 0 && run_kind_ != Verdict::late_by_stamp;
  // A probe sent since the backlog began came back ahead of this command:
  // what the broker had queued for the board has drained. Only for a
  // backlog that a stall of this board's link began: a frozen broker still
  // has to read what waited in its socket, in turn with the board's probes,
  // and a sender's own backlog reaches the broker in waves; only their end
  // tells.
  const bool drained =
      run_drains_by_probe_ && arrival.path_clear_ns && *arrival.path_clear_ns >= run_backlog_since_ns_;
  // Only a backlog that a probe ends may be taken to go on a round trip
  // apart; the others come within milliseconds, and an app at 50 Hz sends
  // every 20 ms.
  const std::int64_t back_to_back_ns = run_drains_by_probe_ ? kBackToBackNs : kBurstNs;
  if (in_backlog && !drained && (gap_ns < back_to_back_ns || arrival.another_waiting))
    return Verdict::backlog;
  const bool burst = milliseconds(gap_ns) > max_age_ms_ && arrival.waiting_bytes >= kBurstFirstBytes;
  // The first of a burst may come alone (the broker sends the rest once it
  // is acknowledged): the second, with more behind it, tells.
  const bool rest_of_burst = milliseconds(last_gap_ns_) > max_age_ms_ && gap_ns < kBurstNs &&
                             arrival.waiting_bytes >= kBurstSecondBytes;
  const bool stalled = gap_ns > kSilenceNs && arrival.link_stalled;
  if (stalled || (gap_ns > kSilenceNs && burst) || rest_of_burst) {
    run_silence_s_ = static_cast<double>(rest_of_burst ? last_gap_ns_ : gap_ns) / 1e9;
    run_backlog_since_ns_ = arrival.now_ns;
    run_drains_by_probe_ = stalled && run_count_ == 0;
    return Verdict::backlog;
  }
  return Verdict::applied;
}

Verdict Judge::path_verdict(const Arrival &arrival, std::int64_t gap_ns) {
  if (!arrival.path_clear_ns) return Verdict::applied;
  // Every probe came back, promptly, one sent after the last command among
  // them: the path was clear when the last drive ended, and this command
  // starts a new one.
  const bool clear_at_the_end = !arrival.probe_out &&
                                milliseconds(arrival.last_round_trip_ns) <= max_age_ms_ &&
                                *arrival.path_clear_ns >= last_arrival_ns_;
  if (gap_ns > kSilenceNs && clear_at_the_end) return Verdict::applied;
  const std::int64_t clear_since = std::max(*arrival.path_clear_ns, drive_started_ns_);
  const double waited_ms = milliseconds(arrival.now_ns - clear_since);
  if (waited_ms <= max_age_ms_) return Verdict::applied;
  run_oldest_ms_ = std::max(run_oldest_ms_, waited_ms);
  return Verdict::held_on_path;
}

void Judge::drop(Verdict verdict, std::int64_t now_ns, std::int64_t gap_ns) {
  if (run_count_ == 0 && verdict != Verdict::backlog) run_silence_s_ = static_cast<double>(gap_ns) / 1e9;
  ++run_count_;
  run_last_ns_ = now_ns;
  run_kind_ = verdict;
}

bool Judge::wants_link_facts(std::int64_t now_ns) const {
  return last_arrival_ns_ == 0 || now_ns - last_arrival_ns_ > kSilenceNs || run_last_ns_ != 0 ||
         milliseconds(last_gap_ns_) > max_age_ms_;
}

std::string Judge::run_line() const {
  char line[200];
  const char *plural = run_count_ == 1 ? "" : "s";
  switch (run_kind_) {
    case Verdict::backlog:
      std::snprintf(
          line, sizeof line,
          "Dropped %lu command%s that arrived back to back after %.1f s without any: held up on the way",
          run_count_, plural, run_silence_s_);
      break;
    case Verdict::held_on_path:
      std::snprintf(line, sizeof line,
                    "Dropped %lu command%s that may have waited up to %.1f s on the way, more than the %g s "
                    "allowed: the board's own messages through the broker were late",
                    run_count_, plural, run_oldest_ms_ / 1000.0, max_age_ms_ / 1000.0);
      break;
    default:
      std::snprintf(line, sizeof line,
                    "Dropped %lu command%s that arrived up to %.1f s late, more than the %g s allowed",
                    run_count_, plural, run_oldest_ms_ / 1000.0, max_age_ms_ / 1000.0);
      break;
  }
  return line;
}

std::string Judge::finished_run(std::int64_t now_ns) {
  if (run_last_ns_ == 0 || now_ns - run_last_ns_ < kBackToBackNs) return {};
  std::string line = run_line();
  run_last_ns_ = 0;
  run_count_ = 0;
  run_oldest_ms_ = 0;
  run_kind_ = Verdict::applied;
  run_drains_by_probe_ = false;
  return line;
}

}  // namespace command_age
