// Which commands a stalled link may still deliver: sequences of arrivals,
// each judged in turn, and the line said for each run of dropped ones.
#include "link/command_age.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using command_age::Arrival;
using command_age::Judge;
using command_age::Verdict;

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kSecond = 1000 * kMs;
// The board's monotonic clock and a sender's wall clock have nothing in common.
constexpr double kSenderEpochMs = 1.8e12;

// What the board's probes through the broker say at an arrival.
struct Path {
  std::optional<std::int64_t> clear_ns;  // send time of the latest probe back
  bool probe_out = false;
  std::int64_t round_trip_ns = 0;  // of that probe
};

struct Step {
  std::int64_t at_ns;             // arrival on the board's clock
  std::optional<double> sent_ms;  // on the sender's clock
  std::string sender;
  bool another_waiting;
  bool link_stalled;
  bool applied;
  Path path{};
  int waiting_bytes = 0;
};

Step paced(std::int64_t at_ns, bool applied = true) {
  return {at_ns, std::nullopt, "", false, false, applied};
}
// Delivered with others at once, after a stall of the link or not.
Step together(std::int64_t at_ns, bool another_waiting, bool link_stalled, bool applied) {
  return {at_ns, std::nullopt, "", another_waiting, link_stalled, applied};
}
Step queued(std::int64_t at_ns, bool another_waiting) {
  return together(at_ns, another_waiting, true, false);
}
// Sent at sent_ns on the board's time line, stamped on the sender's clock.
Step stamped(std::int64_t at_ns, std::int64_t sent_ns, bool applied, const std::string &sender = "app",
             double epoch_ms = kSenderEpochMs) {
  return {at_ns, epoch_ms + static_cast<double>(sent_ns) / kMs, sender, false, false, applied};
}

// At a drive's pace on a measured path: the last probe back was sent a few
// milliseconds ago, or at clear_ns.
Step probed(std::int64_t at_ns, bool applied = true, Path path = {}) {
  if (!path.clear_ns) path = {at_ns - 5 * kMs, false, 2 * kMs};
  Step step = paced(at_ns, applied);
  step.path = path;
  return step;
}
// Many commands at once after a silence, on a path whose probes came back.
Step burst(std::int64_t at_ns, bool another_waiting, Path path, bool applied = false) {
  Step step = together(at_ns, another_waiting, false, applied);
  step.path = path;
  step.waiting_bytes = another_waiting ? 400 : 0;
  return step;
}

struct Case {
  std::string name;
  std::vector<Step> steps;
  std::string line;  // the run's line, said after the last step; empty: none
};

TEST(CommandAge, FreshCommandsAreAppliedAndHeldUpOnesNever) {
  const std::int64_t t0 = 100 * kSecond;
  std::vector<Step> steady;
  for (int i = 0; i < 50; ++i) steady.push_back(paced(t0 + i * 100 * kMs));
  const Case cases[] = {
      {"at an operator's pace", steady, ""},
      {"the first command after a long silence, alone",
       {paced(t0), paced(t0 + 30 * kSecond), paced(t0 + 30 * kSecond + 100 * kMs)},
       ""},
      {"two commands sent together after a silence on a link that never stalled",
       {paced(t0), together(t0 + 2 * kSecond, true, false, true),
        together(t0 + 2 * kSecond + 10'000, false, false, true)},
       ""},
      {"a backlog after a 3 s blackhole, then the operator again",
       {paced(t0), queued(t0 + 3 * kSecond, true), queued(t0 + 3 * kSecond + 10'000, true),
        queued(t0 + 3 * kSecond + 20'000, false), paced(t0 + 3 * kSecond + 100 * kMs)},
       "Dropped 3 commands that arrived back to back after 3.0 s without any: held up on the way"},
      {"a stalled link whose first resent command comes alone",
       {paced(t0), queued(t0 + 3 * kSecond, false), queued(t0 + 3 * kSecond + 50'000, true),
        queued(t0 + 3 * kSecond + 60'000, false), paced(t0 + 3 * kSecond + 100 * kMs)},
       "Dropped 3 commands that arrived back to back after 3.0 s without any: held up on the way"},
      {"a backlog whose last part comes a round trip later",
       {paced(t0), queued(t0 + 5 * kSecond, true), queued(t0 + 5 * kSecond + 15 * kMs, false),
        paced(t0 + 5 * kSecond + 200 * kMs)},
       "Dropped 2 commands that arrived back to back after 5.0 s without any: held up on the way"},
      {"stamped, a steady delay, whatever the clocks say",
       {stamped(t0, t0 - 40 * kMs, true), stamped(t0 + 100 * kMs, t0 + 60 * kMs, true),
        stamped(t0 + 200 * kMs, t0 + 150 * kMs, true)},
       ""},
      {"stamped, sent during a blackhole and delivered after it",
       {stamped(t0, t0 - 20 * kMs, true), stamped(t0 + 3650 * kMs, t0 + 300 * kMs, false),
        stamped(t0 + 3650 * kMs + 10'000, t0 + 900 * kMs, false),
        stamped(t0 + 3800 * kMs, t0 + 3780 * kMs, true)},
       "Dropped 2 commands that arrived up to 3.3 s late, more than the 1 s allowed"},
      {"stamped, a sender whose clock was set back an hour",
       {stamped(t0, t0 - 20 * kMs, true),
        stamped(t0 + 100 * kMs, t0 + 80 * kMs, true, "app", kSenderEpochMs - 3.6e6)},
       ""},
      {"a pair sent together after a silence on a measured path",
       {probed(t0), burst(t0 + 3 * kSecond, false, {t0 + 450 * kMs, false, 2 * kMs}, true),
        probed(t0 + 3 * kSecond + 10'000)},
       ""},
      {"the board's link cut while driving: what the broker held comes ahead of the probes",
       {probed(t0), probed(t0 + 50 * kMs), probed(t0 + 3 * kSecond, false, {t0 + 45 * kMs, true, 2 * kMs}),
        probed(t0 + 3 * kSecond + 10'000, false, {t0 + 45 * kMs, true, 2 * kMs}),
        // Behind a probe sent during the cut: still judged by it.
        probed(t0 + 3 * kSecond + 20'000, false, {t0 + 400 * kMs, true, 2600 * kMs}),
        // Behind the probe sent once the link was back, but still back to
        // back with the rest: the broker may have read them late.
        probed(t0 + 3 * kSecond + 1 * kMs, false), probed(t0 + 3 * kSecond + 1 * kMs + 10'000, false),
        // The stick at its pace again: at once.
        probed(t0 + 3 * kSecond + 50 * kMs), probed(t0 + 3 * kSecond + 100 * kMs)},
       "Dropped 5 commands that arrived back to back after 3.0 s without any: held up on the way"},
      {"a frozen broker that passes the board's probes on first, late",
       {probed(t0), probed(t0 + 3 * kSecond, false, {t0 + 450 * kMs, false, 2550 * kMs}),
        probed(t0 + 3 * kSecond + 1 * kMs, false), probed(t0 + 3 * kSecond + 65 * kMs)},
       "Dropped 2 commands that arrived back to back after 3.0 s without any: held up on the way"},
      {"an app at 50 Hz right after a command held up on the way",
       {probed(t0), probed(t0 + 3 * kSecond, false, {t0 + 45 * kMs, true, 2 * kMs}),
        probed(t0 + 3 * kSecond + 20 * kMs), probed(t0 + 3 * kSecond + 40 * kMs)},
       "Dropped 1 command that may have waited up to 3.0 s on the way, more than the 1 s allowed: the "
       "board's own messages through the broker were late"},
      {"held up on the way, alone",
       {probed(t0), probed(t0 + 3 * kSecond, false, {t0 + 450 * kMs, false, 2550 * kMs}),
        probed(t0 + 3 * kSecond + 65 * kMs)},
       "Dropped 1 command that may have waited up to 2.5 s on the way, more than the 1 s allowed: the "
       "board's own messages through the broker were late"},
      {"the phone's own link stalled: a burst after a silence on a clear path, then the stick again",
       {probed(t0), burst(t0 + 3 * kSecond, true, {t0 + 450 * kMs, false, 2 * kMs}),
        burst(t0 + 3 * kSecond + 10'000, true, {t0 + 450 * kMs, false, 2 * kMs}),
        burst(t0 + 3 * kSecond + 20'000, false, {t0 + 450 * kMs, false, 2 * kMs}),
        // Behind the probe the burst's first command sent: the phone's
        // backlog reaches the broker in waves, so that ends nothing.
        probed(t0 + 3 * kSecond + 2 * kMs, false, {t0 + 3 * kSecond + 10'000, false, 1 * kMs}),
        probed(t0 + 3 * kSecond + 50 * kMs)},
       "Dropped 4 commands that arrived back to back after 3.0 s without any: held up on the way"},
      {"the phone's own link stalled: the first of its backlog comes alone, the rest behind it",
       {probed(t0), probed(t0 + 3 * kSecond),
        burst(t0 + 3 * kSecond + 300'000, true, {t0 + 3 * kSecond - 5 * kMs, true, 2 * kMs}),
        burst(t0 + 3 * kSecond + 310'000, false, {t0 + 3 * kSecond - 5 * kMs, true, 2 * kMs}),
        probed(t0 + 3 * kSecond + 50 * kMs)},
       "Dropped 2 commands that arrived back to back after 3.0 s without any: held up on the way"},
      {"an app at 50 Hz, or a pair, after a long idle",
       {probed(t0), probed(t0 + 3 * kSecond), probed(t0 + 3 * kSecond + 20 * kMs),
        probed(t0 + 6 * kSecond), burst(t0 + 6 * kSecond + 10'000, false, {t0 + 450 * kMs, false, 2 * kMs}, true)},
       ""},
      {"three commands sent together after a pause: a drive, a reboot and a pin",
       {probed(t0), [&] {
          Step step = burst(t0 + 3 * kSecond, true, {t0 + 450 * kMs, false, 2 * kMs}, true);
          step.waiting_bytes = 180;
          return step;
        }(),
        [&] {
          Step step = burst(t0 + 3 * kSecond + 10'000, true, {t0 + 450 * kMs, false, 2 * kMs}, true);
          step.waiting_bytes = 90;
          return step;
        }(),
        burst(t0 + 3 * kSecond + 20'000, false, {t0 + 450 * kMs, false, 2 * kMs}, true)},
       ""},
      {"a new drive after a long idle on a path that was clear",
       {probed(t0), probed(t0 + 30 * kSecond, true, {t0 + 450 * kMs, false, 2 * kMs}),
        probed(t0 + 30 * kSecond + 50 * kMs, true, {t0 - 5 * kMs, true, 2 * kMs})},
       ""},
      {"no probe sent after the last command came back before the silence",
       {probed(t0), probed(t0 + 3 * kSecond, false, {t0 - 5 * kMs, false, 2 * kMs}),
        probed(t0 + 3 * kSecond + 50 * kMs)},
       "Dropped 1 command that may have waited up to 3.0 s on the way, more than the 1 s allowed: the "
       "board's own messages through the broker were late"},
      {"stamped on time by its sender's clock, but behind late probes",
       {stamped(t0, t0 - 20 * kMs, true),
        [&] {
          Step step = stamped(t0 + 3 * kSecond, t0 + 3 * kSecond - 20 * kMs, false);
          step.path = {t0, true, 2 * kMs};
          return step;
        }()},
       "Dropped 1 command that may have waited up to 3.0 s on the way, more than the 1 s allowed: the "
       "board's own messages through the broker were late"},
      {"stamped, two senders with clocks a day apart",
       {stamped(t0, t0 - 20 * kMs, true, "phone"),
        stamped(t0 + 50 * kMs, t0 + 30 * kMs, true, "laptop", 8.64e7),
        stamped(t0 + 100 * kMs, t0 + 80 * kMs, true, "phone")},
       ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Judge judge(1.0);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step &step = c.steps[i];
      const bool applied = judge.judge({.now_ns = step.at_ns,
                                        .sent_ms = step.sent_ms,
                                        .sender = step.sender,
                                        .another_waiting = step.another_waiting,
                                        .link_stalled = step.link_stalled,
                                        .waiting_bytes = step.waiting_bytes,
                                        .path_clear_ns = step.path.clear_ns,
                                        .probe_out = step.path.probe_out,
                                        .last_round_trip_ns = step.path.round_trip_ns}) == Verdict::applied;
      EXPECT_EQ(applied, step.applied) << "step " << i;
    }
    const std::int64_t after = c.steps.back().at_ns + kSecond;
    EXPECT_EQ(judge.finished_run(after), c.line);
    EXPECT_EQ(judge.finished_run(after + kSecond), "") << "each run is said once";
  }
}

// A sender's clock that runs slow against the board's still gets every
// command applied after hours at the app's pace.
TEST(CommandAge, ClocksThatDriftApartNeverMakeEveryCommandLate) {
  Judge judge(1.0);
  constexpr double kSlow = 1.0 - 300e-6;
  std::int64_t late = 0;
  for (std::int64_t i = 0; i < 10 * 3600 * 4; ++i) {  // four hours at 10 Hz
    const std::int64_t at = i * 100 * kMs;
    const double sent = kSenderEpochMs + static_cast<double>(at - 20 * kMs) / kMs * kSlow;
    if (judge.judge({.now_ns = at, .sent_ms = sent, .sender = "app"}) != Verdict::applied) ++late;
  }
  EXPECT_EQ(late, 0);
}

}  // namespace

namespace {

// A sender's commands at 10 Hz on the board's time line, with a steady delay
// and the sender's clock off by offset_ms from where it started.
struct Sent {
  std::int64_t at_ns;
  double sent_ms;
};
void drive(std::vector<Sent> &into, std::int64_t from_ns, int count, double offset_ms,
           std::int64_t delay_ns = 30 * kMs) {
  for (int i = 0; i < count; ++i) {
    const std::int64_t at = from_ns + i * 100 * kMs;
    into.push_back({at, kSenderEpochMs + offset_ms + static_cast<double>(at - delay_ns) / kMs});
  }
}

struct StepCase {
  std::string name;
  std::vector<Sent> arrivals;
  std::vector<double> said_ms;  // each step told, in whole 100 ms
  int dropped;
};

}  // namespace

// What the board tells of a sender's clock step, once each, and what it does
// with the commands after it.
TEST(CommandAge, ASendersClockStepIsToldOnce) {
  const std::int64_t t0 = 100 * kSecond;
  std::vector<StepCase> cases;
  {
    StepCase c{"no step: a delay that wanders by tens of ms", {}, {}, 0};
    for (int i = 0; i < 40; ++i) drive(c.arrivals, t0 + i * 100 * kMs, 1, 0, (20 + (i * 37) % 60) * kMs);
    cases.push_back(c);
  }
  {
    StepCase c{"a clock 5 s off from the first command cannot be told", {}, {}, 0};
    drive(c.arrivals, t0, 30, 5000);
    cases.push_back(c);
  }
  {
    StepCase c{"stepped ahead mid-drive: told, its commands still drive", {}, {5000}, 0};
    drive(c.arrivals, t0, 10, 0);
    drive(c.arrivals, t0 + kSecond, 30, 5000);
    cases.push_back(c);
  }
  {
    StepCase c{"stepped back mid-drive: its stamps go back, told, learnt anew", {}, {-5000}, 0};
    drive(c.arrivals, t0, 10, 0);
    drive(c.arrivals, t0 + kSecond, 30, -5000);
    cases.push_back(c);
  }
  {
    StepCase c{"stepped back in a silence longer than the step: dropped as late, and told", {}, {-5000}, 30};
    drive(c.arrivals, t0, 10, 0);
    drive(c.arrivals, t0 + 20 * kSecond, 30, -5000);
    cases.push_back(c);
  }
  {
    // Sent during a 4 s blackhole, delivered within a millisecond after it.
    StepCase c{"a backlog after a blackhole is late, not a step", {}, {}, 20};
    drive(c.arrivals, t0, 10, 0);
    for (int i = 0; i < 20; ++i) {
      const std::int64_t sent = t0 + kSecond + i * 100 * kMs;
      c.arrivals.push_back({t0 + 5 * kSecond + i * 10'000, kSenderEpochMs + static_cast<double>(sent) / kMs});
    }
    drive(c.arrivals, t0 + 5 * kSecond + 50 * kMs, 10, 0);
    cases.push_back(c);
  }
  for (const StepCase &c : cases) {
    SCOPED_TRACE(c.name);
    Judge judge(1.0);
    std::vector<double> said;
    int dropped = 0;
    for (const Sent &each : c.arrivals) {
      if (judge.judge({.now_ns = each.at_ns, .sent_ms = each.sent_ms, .sender = "phone"}) != Verdict::applied)
        ++dropped;
      if (const auto step = judge.take_clock_step()) {
        EXPECT_EQ(step->sender, "phone");
        said.push_back(std::round(step->step_ms / 100) * 100);
      }
      EXPECT_FALSE(judge.take_clock_step()) << "taken once";
    }
    EXPECT_EQ(said, c.said_ms);
    EXPECT_EQ(dropped, c.dropped);
  }
}
