// Whether a command is still fresh when it arrives. A link that stalls (a
// blackhole, a frozen process, a broker that holds its output) delivers what
// the broker had already written into the connection all at once when it
// comes back: acted on, those commands would drive the machine seconds after
// the operator let go. Two judgements, one per kind of sender:
//
// - A command that carries its send time ("head":{"sent":ms,"sender":"..."})
//   is judged by it: its delay is how much longer it took than the quickest
//   command of the same sender so far, so that the sender's clock need not
//   agree with the board's. A sender whose stamps go backwards (its clock was
//   set back) starts anew, and the quickest delay creeps up by 500 ppm of the
//   time that passes, so that clocks drifting apart never make every command
//   late.
// - A command without one is dropped when the link stalled before it came
//   (this side had to send data again, or the process itself was frozen) and
//   it arrives after a silence longer than the failsafe's window; so is every
//   command that follows it back to back or with another already waiting
//   behind it: that is a backlog, which the broker resends in bursts. A
//   command that comes at an operator's pace, or a few sent together on a
//   link that never stalled, is applied as always; after a stall the first
//   fresh one may be lost, the next one drives. A burst after a silence
//   longer than the bound (a phone whose own link stalled sends what it had
//   queued all at once) is a backlog too.
// - Either kind is dropped when the board's own probes through the broker
//   (path_watch.h) say that it may have waited longer than the bound between
//   the broker and the board: it came while a probe was out and the last one
//   back was sent longer ago than the bound.
//
// Each run of dropped commands is said in one line once it has ended.
//
// A sender's clock step is told once: its apparent delay (arrival minus
// stamp) falls more than 2 s below its quickest (its clock was set ahead; the
// quickest is learnt anew), its stamps go back by more than that (set back;
// learnt anew), or its commands come steadily more than 2 s late, at the pace
// they were sent (a backlog drains faster than that). The last cannot be told
// from a link that holds every command that long, so those commands are still
// dropped: the quickest is never learnt anew from a late command. A clock that
// is off by the same amount from the first command is not seen at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace command_age {

// What becomes of a command, judged by its age: the one place that says so.
enum class Verdict {
  applied,
  late_by_stamp,  // its send time says it took longer than the bound
  backlog,        // it came back to back with others after a silence
  held_on_path,   // the board's own probes through the broker were late
};

struct Arrival {
  std::int64_t now_ns = 0;        // CLOCK_MONOTONIC
  std::optional<double> sent_ms;  // the sender's clock, when stamped
  std::string_view sender;        // empty when not named
  bool another_waiting = false;   // a message already waits behind this one
  bool link_stalled = false;      // since the command before this one
  int waiting_bytes = 0;          // already waiting behind it
  // The send time of the latest probe back through the broker (path_watch.h);
  // nullopt while the path is not measured.
  std::optional<std::int64_t> path_clear_ns{};
  bool probe_out = false;               // a probe is out and not back
  std::int64_t last_round_trip_ns = 0;  // of the latest probe back
};

// A sender's clock stepped by step_ms (ahead: positive), as far as the board can tell.
struct ClockStep {
  std::string sender;
  double step_ms = 0;
  bool operator==(const ClockStep &) const = default;
};

class Judge {
 public:
  explicit Judge(double max_age_seconds) : max_age_ms_(max_age_seconds * 1000.0) {}

  Verdict judge(const Arrival &arrival);
  // How much longer than its sender's quickest the last command took on its
  // way, in ms; negative when it carried no send time.
  double last_age_ms() const { return last_age_ms_; }

  // The clock step the last judged command showed, once per step.
  std::optional<ClockStep> take_clock_step() { return std::exchange(clock_step_, std::nullopt); }

  // Whether a command arriving now is judged by what the link did
  // (another_waiting, link_stalled), which costs system calls to learn: only
  // after a silence or within a run of drops, never at an operator's pace.
  bool wants_link_facts(std::int64_t now_ns) const;

  // The line for a run of dropped commands that has ended by now (no command
  // dropped for a moment), once; empty otherwise.
  std::string finished_run(std::int64_t now_ns);

 private:
  struct Sender {
    std::string name;
    double quickest_ms = 0;  // the smallest delay seen: arrival minus stamp
    double last_sent_ms = 0;
    std::int64_t last_seen_ns = 0;
    // Late commands in a row: the first one's stamp and lateness.
    std::optional<double> late_since_sent_ms{};
    double late_since_by_ms = 0;
    bool late_step_said = false;
  };
  void notice_step(Sender &sender, double jump_ms, bool stamps_back);
  void notice_steady_lateness(Sender &sender, double sent_ms, double late_by_ms);
  Verdict stamp_verdict(const Arrival &arrival);
  Verdict pace_verdict(const Arrival &arrival, std::int64_t gap_ns);
  Verdict path_verdict(const Arrival &arrival, std::int64_t gap_ns);
  Sender &sender_named(std::string_view name, bool &is_new);
  void drop(Verdict verdict, std::int64_t now_ns, std::int64_t gap_ns);
  std::string run_line() const;

  double max_age_ms_;
  double last_age_ms_ = -1;
  std::optional<ClockStep> clock_step_;
  std::vector<Sender> senders_;
  std::int64_t last_arrival_ns_ = 0;  // 0: none yet
  std::int64_t last_gap_ns_ = 0;      // the silence before that one
  // The first command applied after a silence: the path was clear when it came.
  std::int64_t drive_started_ns_ = 0;

  // The run of drops in progress.
  std::int64_t run_last_ns_ = 0;  // 0: no run
  std::int64_t run_backlog_since_ns_ = 0;
  bool run_drains_by_probe_ = false;  // a backlog a stall of this board's link began
  unsigned long run_count_ = 0;
  double run_silence_s_ = 0;             // a backlog: the silence before it
  double run_oldest_ms_ = 0;             // late or held up: the longest wait
  Verdict run_kind_ = Verdict::applied;  // the latest drop's
};

}  // namespace command_age
