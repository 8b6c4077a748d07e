#include "link/path_watch.h"

#include <algorithm>
#include <charconv>

namespace path_watch {

namespace {

// Two probes per 100 ms: a path judged by a probe at most this old (plus its
// round trip) over-states a command's wait by that much at most.
constexpr std::int64_t kEveryNs = 50'000'000;
// A second of probes that never came back is enough to know the path is
// stalled; more would only queue behind them.
constexpr std::size_t kOutMax = 20;
constexpr std::string_view kPrefix = "path ";

}  // namespace

void PathWatch::start(const std::string &topic) {
  topic_ = topic;
  subscribed_ = false;
  out_.clear();
  last_sent_ns_ = 0;
  clear_since_ns_ = 0;
  back_ns_ = 0;
  last_ns_ = 0;
  quickest_ns_ = 0;
}

bool PathWatch::live(std::int64_t now_ns) const {
  return subscribed_ && !topic_.empty() && last_command_ns_ != 0 && now_ns - last_command_ns_ <= kLiveNs;
}

std::optional<std::string> PathWatch::probe_due(std::int64_t now_ns) {
  if (!live(now_ns) || out_.size() >= kOutMax) return std::nullopt;
  if (last_sent_ns_ != 0 && now_ns - last_sent_ns_ < kEveryNs) return std::nullopt;
  last_sent_ns_ = now_ns;
  out_.push_back({++sequence_, now_ns});
  // The send time, in milliseconds of the board's monotonic clock, is for
  // whoever watches the topic: how long the echo took to come back is this
  // board's own record, not the payload's.
  return std::string(kPrefix) + std::to_string(sequence_) + " " + std::to_string(now_ns / 1'000'000);
}

int PathWatch::next_due_ms(std::int64_t now_ns) const {
  if (!live(now_ns) || out_.size() >= kOutMax) return -1;
  const std::int64_t due = std::max(last_sent_ns_ + kEveryNs, now_ns);
  // Rounded up, so that the loop does not wake just before it is due.
  return static_cast<int>((due - now_ns + 999'999) / 1'000'000);
}

bool PathWatch::heard(std::string_view topic, std::string_view payload, std::int64_t now_ns) {
  if (topic_.empty() || topic != topic_ || !payload.starts_with(kPrefix)) return false;
  payload.remove_prefix(kPrefix.size());
  unsigned long sequence = 0;
  const auto [end, error] = std::from_chars(payload.data(), payload.data() + payload.size(), sequence);
  if (error != std::errc{} || (end != payload.data() + payload.size() && *end != ' ')) return true;
  const auto found = std::ranges::find(out_, sequence, &Probe::sequence);
  if (found == out_.end()) return true;
  clear_since_ns_ = found->sent_ns;
  back_ns_ = now_ns;
  last_ns_ = now_ns - found->sent_ns;
  if (quickest_ns_ == 0 || last_ns_ < quickest_ns_) quickest_ns_ = last_ns_;
  // Those sent before it can no longer come back ahead of it.
  out_.erase(out_.begin(), found + 1);
  return true;
}

std::optional<std::int64_t> PathWatch::clear_since() const {
  if (!subscribed_ || clear_since_ns_ == 0) return std::nullopt;
  return clear_since_ns_;
}

}  // namespace path_watch
