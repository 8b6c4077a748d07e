// One kind of console line that a flood of bad messages would repeat without
// end (75,000 in 20 s): the first hundred go out, then ten a second at most,
// and how many were held back is said in one line once the flood has ended
// (a second without one held back), not beside each line that goes out.
// Used on the connection thread only.
#pragma once

#include <cstdint>
#include <string>

class LineLimit {
 public:
  explicit LineLimit(const char *kind) : kind_(kind) {}

  // Says the line (at Priority::warning), or holds it back.
  void say(const std::string &line, std::int64_t now_ns);

  // Once a second has passed without a line held back: how many were, in one line.
  void say_held(std::int64_t now_ns);

 private:
  void refill(std::int64_t now_ns);

  const char *kind_;  // names the lines in the count
  double tokens_ = kBurst;
  std::int64_t refilled_ns_ = 0;
  std::int64_t first_held_ns_ = 0;
  std::int64_t last_held_ns_ = 0;
  unsigned long held_ = 0;

  static constexpr double kBurst = 100;
};
