#include "link/line_limit.h"

#include <algorithm>

#include "console/console.h"

namespace {

constexpr double kPerSecond = 10;
constexpr std::int64_t kQuietNs = 1'000'000'000;

}  // namespace

void LineLimit::refill(std::int64_t now_ns) {
  if (refilled_ns_ != 0)
    tokens_ = std::min(kBurst, tokens_ + kPerSecond * static_cast<double>(now_ns - refilled_ns_) / 1e9);
  refilled_ns_ = now_ns;
}

void LineLimit::say(const std::string &line, std::int64_t now_ns) {
  refill(now_ns);
  if (tokens_ < 1) {
    if (held_ == 0) first_held_ns_ = now_ns;
    ++held_;
    last_held_ns_ = now_ns;
    return;
  }
  tokens_ -= 1;
  console_err(Priority::warning, "%s\n", line.c_str());
}

void LineLimit::say_held(std::int64_t now_ns) {
  if (held_ == 0 || now_ns - last_held_ns_ < kQuietNs) return;
  console_err(Priority::warning, "%lu more %s lines held back over %.1f s\n", held_, kind_,
              static_cast<double>(last_held_ns_ - first_held_ns_) / 1e9);
  held_ = 0;
}
