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
constexpr double kDriftPerMs = 500e-6;
constexpr std::size_t kSendersKept = 8;
constexpr std::size_t kSenderNameMax = 64;

double milliseconds(std::int64_t ns) {
  return static_cast<double>(ns) / 1e6;
}

}  // namespace

bool Judge::fresh(const Arrival &arrival) {
  last_age_ms_ = -1;
  const bool applied = arrival.sent_ms ? stamp_fresh(arrival) : pace_fresh(arrival);
  last_arrival_ns_ = arrival.now_ns;
  if (!applied) drop(arrival.now_ns);
  return applied;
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

bool Judge::stamp_fresh(const Arrival &arrival) {
  bool is_new = false;
  Sender &sender = sender_named(arrival.sender, is_new);
  const double sent = *arrival.sent_ms;
  const double delay = milliseconds(arrival.now_ns) - sent;
  if (is_new || sent < sender.last_sent_ms) {
    sender.quickest_ms = delay;
  } else {
    const double drift = kDriftPerMs * milliseconds(arrival.now_ns - sender.last_seen_ns);
    sender.quickest_ms = std::min(sender.quickest_ms + drift, delay);
  }
  sender.last_sent_ms = sent;
  sender.last_seen_ns = arrival.now_ns;
  const double late_by = delay - sender.quickest_ms;
  last_age_ms_ = late_by;
  if (late_by <= max_age_ms_) return true;
  run_backlog_ = false;
  run_oldest_ms_ = std::max(run_oldest_ms_, late_by);
  return false;
}

bool Judge::pace_fresh(const Arrival &arrival) {
  const std::int64_t gap = last_arrival_ns_ == 0 ? kSilenceNs + 1 : arrival.now_ns - last_arrival_ns_;
  const bool in_backlog = run_last_ns_ != 0 && run_backlog_;
  if (in_backlog && (gap < kBackToBackNs || arrival.another_waiting)) return false;
  if (gap > kSilenceNs && arrival.link_stalled) {
    run_backlog_ = true;
    run_silence_s_ = static_cast<double>(gap) / 1e9;
    return false;
  }
  return true;
}

void Judge::drop(std::int64_t now_ns) {
  ++run_count_;
  run_last_ns_ = now_ns;
}

bool Judge::wants_link_facts(std::int64_t now_ns) const {
  return last_arrival_ns_ == 0 || now_ns - last_arrival_ns_ > kSilenceNs || run_last_ns_ != 0;
}

std::string Judge::run_line() const {
  char line[160];
  if (run_backlog_) {
    std::snprintf(
        line, sizeof line,
        "Dropped %lu command%s that arrived back to back after %.1f s without any: held up on the way",
        run_count_, run_count_ == 1 ? "" : "s", run_silence_s_);
  } else {
    std::snprintf(line, sizeof line,
                  "Dropped %lu command%s that arrived up to %.1f s late, more than the %g s allowed",
                  run_count_, run_count_ == 1 ? "" : "s", run_oldest_ms_ / 1000.0, max_age_ms_ / 1000.0);
  }
  return line;
}

std::string Judge::finished_run(std::int64_t now_ns) {
  if (run_last_ns_ == 0 || now_ns - run_last_ns_ < kBackToBackNs) return {};
  std::string line = run_line();
  run_last_ns_ = 0;
  run_count_ = 0;
  run_oldest_ms_ = 0;
  run_backlog_ = false;
  return line;
}

}  // namespace command_age
