#include "ctl/subcommands.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <set>

#include "ctl/battery_alarm.h"
#include "ctl/broker_link.h"
#include "ctl/command_payload.h"
#include "ctl/device_directory.h"
#include "ctl/drive_claim.h"
#include "ctl/random_hex.h"
#include "ctl/signals.h"
#include "text/quote.h"

namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

constexpr milliseconds kAppPace{300};  // how often the app repeats a held drive command
constexpr milliseconds kFailsafeWait{3000};
constexpr milliseconds kStateWait{2000};
constexpr double kLongestDrive = 3600;

std::mutex g_output_lock;

void say(const std::string &line) {
  std::lock_guard lock(g_output_lock);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void note(const std::string &line) {
  std::lock_guard lock(g_output_lock);
  std::fputs(("teleopctl: " + line + "\n").c_str(), stderr);
}

std::string clock_text(WallClock::time_point at) {
  const std::time_t seconds = WallClock::to_time_t(at);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  const auto millis = std::chrono::duration_cast<milliseconds>(at.time_since_epoch()).count() % 1000;
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(millis));
  return text;
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", seconds);
  return text;
}

// The broker connection and what it tells about the devices.
struct Session {
  explicit Session(const Settings &settings, BrokerLink::MessageHandler extra = {})
      : link(
            settings,
            [this, extra = std::move(extra)](const ReceivedMessage &message) {
              directory.take(message);
              if (extra) extra(message);
            },
            [this](bool up, const std::string &why) {
              if (up)
                note("connected to the broker at " + link.address() + " again");
              else
                note("lost the broker at " + link.address() + " (" + why + "); reconnecting");
            }) {}
  DeviceDirectory directory;
  BrokerLink link;
};

// Connects and learns what the broker holds of the device; throws when the
// broker does not know it or it is offline, since a command would be lost.
DeviceRecord reach_device(Session &session, const std::string &device) {
  on_stop_signal("interrupted; nothing sent");
  session.link.connect();
  session.link.subscribe({availability_topic(device), state_topic(device), claim_topic(device)});
  session.link.settle();
  const std::optional<DeviceRecord> record = session.directory.find(device);
  if (!record || !record->known())
    throw Failure(Exit::unknown_device,
                  "the broker at " + session.link.address() + " knows no device " + device +
                      " (it holds no availability or state of it, or does not let this account read them)");
  if (record->online == false) throw Failure(Exit::unavailable, device + " is offline; nothing sent");
  return *record;
}

DeviceType type_of(const DeviceRecord &record) {
  return record.state ? record.state->type : DEVICE_NONE;
}

void send(Session &session, const std::string &device, const std::string &payload) {
  if (!session.link.publish(command_topic(device), payload))
    throw Failure(Exit::unavailable, "the command did not reach the broker at " + session.link.address());
}

// From the send on, a stop signal no longer means that nothing went out.
void send_once(Session &session, const std::string &device, const std::string &payload,
               const std::string &what) {
  on_stop_signal("interrupted; " + what + " may have gone out");
  send(session, device, payload);
  on_stop_signal("interrupted; " + what + " sent");
}

void expect_arguments(const CtlOptions &options, std::size_t count, const std::string &form) {
  if (options.arguments.size() != count)
    throw Failure(Exit::usage, "usage: teleopctl [OPTIONS] " + options.device + " " + options.action + form);
}

double drive_seconds(std::vector<std::string> &arguments) {
  const std::optional<std::string> text = take_option(arguments, "--for");
  if (!text) return 0;
  double seconds = 0;
  auto [end, problem] = std::from_chars(text->data(), text->data() + text->size(), seconds);
  if (problem != std::errc() || end != text->data() + text->size() || !(seconds > 0) ||
      seconds > kLongestDrive)
    throw Failure(Exit::usage, "--for must be a number of seconds above 0 and at most 3600, not '" +
                                   text::quote_outside(*text) + "'");
  return seconds;
}

bool ask(const std::string &question);

// This run's claim on a device while it drives, so that other tools see who
// drives it; taken away when the run ends, unless someone took over.
class ClaimWhileDriving {
 public:
  ClaimWhileDriving(Session &session, std::string device)
      : session_(session),
        device_(std::move(device)),
        claim_{random_hex(16), holder_name("teleopctl"), {}, {}} {}
  ~ClaimWhileDriving() {
    if (claimed_ && !taken_over()) session_.link.publish_retained(claim_topic(device_), "", true);
  }
  ClaimWhileDriving(const ClaimWhileDriving &) = delete;
  ClaimWhileDriving &operator=(const ClaimWhileDriving &) = delete;

  // Throws Failure (busy) when another operator drives the device and the
  // user did not agree to take over.
  void take(const DeviceRecord &record, bool take_over) {
    if (claimed_by_other(record.claim, claim_.holder, WallClock::now()) && !take_over) {
      const std::string line = device_ + " is " + describe_claim(*record.claim);
      if (!isatty(STDIN_FILENO) || !ask(line + ". Take over? [y/N] "))
        throw Failure(Exit::busy, line + "; nothing sent (--take-over drives anyway)");
    }
    claim_.since = WallClock::now();
    renew();
  }
  void renew_when_due() {
    if (Steady::now() - renewed_ >= kClaimRenewal) renew();
  }
  // Someone else's claim replaced this run's, or a STOP took it away: known
  // once the broker has shown this run's own claim back.
  bool taken_over() {
    const std::optional<DeviceRecord> record = session_.directory.find(device_);
    const std::optional<DriveClaim> now = record ? record->claim : std::nullopt;
    const bool ours = now && now->holder == claim_.holder;
    seen_ = seen_ || ours;
    return seen_ && !ours;
  }
  std::string holder_now() const {
    const std::optional<DeviceRecord> record = session_.directory.find(device_);
    return record && record->claim ? describe_claim(*record->claim) : "stopped by someone";
  }

 private:
  void renew() {
    claim_.until = WallClock::now() + kClaimLease;
    renewed_ = Steady::now();
    claimed_ = session_.link.publish_retained(claim_topic(device_), claim_payload(claim_), true) || claimed_;
  }

  Session &session_;
  std::string device_;
  DriveClaim claim_;
  Steady::time_point renewed_;
  bool claimed_ = false;
  bool seen_ = false;
};

bool ask(const std::string &question) {
  std::fputs(question.c_str(), stderr);
  std::fflush(stderr);
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  std::ranges::transform(answer, answer.begin(), [](unsigned char c) { return std::tolower(c); });
  return answer == "y" || answer == "yes";
}

}  // namespace

Exit run_drive(const CtlOptions &options) {
  std::vector<std::string> arguments = options.arguments;
  const double seconds = drive_seconds(arguments);
  const bool take_over = take_flag(arguments, "--take-over");
  if (arguments.size() != 2)
    throw Failure(Exit::usage, "usage: teleopctl [OPTIONS] " + options.device +
                                   " drive forward|reverse|left|right VALUE [--for SECONDS] [--take-over]");
  const std::string &direction = arguments[0];
  const int value = whole_number(arguments[1], "the drive value");
  drive_command(DEVICE_NONE,
                direction == "up"     ? "forward"
                : direction == "down" ? "reverse"
                                      : direction,
                value);  // words and range, before reaching out

  Session session(options.settings);
  const DeviceRecord record = reach_device(session, options.device);
  const DriveCommand drive = drive_command(type_of(record), direction, value);
  ClaimWhileDriving claim(session, options.device);
  claim.take(record, take_over);

  const auto start = Steady::now();
  const auto until =
      start + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
  int sent = 0;
  WallClock::time_point last_sent;
  Steady::time_point last_sent_steady;
  // A stop signal ends the repeats, not the program, so that the summary says what went out.
  on_stop_signal(std::nullopt);
  while (!stop_requested()) {
    if (claim.taken_over()) {
      note(options.device + ": sent " + direction + " " + std::to_string(value) + " " + std::to_string(sent) +
           (sent == 1 ? " time" : " times") + ", then it was " + claim.holder_now() + "; nothing more sent");
      return Exit::busy;
    }
    claim.renew_when_due();
    // Stamped as it leaves: the device drops a repeat that carries the first
    // one's send time as a command the network held up.
    send(session, options.device, drive_payload(drive));
    ++sent;
    last_sent = WallClock::now();
    last_sent_steady = Steady::now();
    const auto next = start + kAppPace * sent;
    if (next >= until) break;
    wait_stop_signal(std::chrono::duration_cast<milliseconds>(next - Steady::now()));
  }
  if (sent == 0) throw Failure(Exit::interrupted, "interrupted; nothing sent");
  const bool cut_short = stop_requested();
  const double span = std::chrono::duration<double>(last_sent_steady - start).count();
  const std::string what = options.device + ": sent " + direction + " " + std::to_string(value) + " " +
                           std::to_string(sent) + (sent == 1 ? " time" : " times") +
                           (sent > 1 ? " in " + seconds_text(span) : "") +
                           (cut_short ? ", cut short by a stop signal" : "");
  on_stop_signal(what + "; interrupted before the failsafe was seen to take over");

  bool taken_over = session.directory.wait_until(options.device, kFailsafeWait, [&](const DeviceRecord &now) {
    return now.state && now.state->failsafe && now.state_at > last_sent;
  });
  if (!taken_over) {
    note(what + "; its state did not show the failsafe taking over within " +
         seconds_text(kFailsafeWait.count() / 1e3));
    return cut_short ? Exit::interrupted : Exit::not_done;
  }
  const auto found = session.directory.find(options.device);
  const double after = std::chrono::duration<double>(found->state_at - last_sent).count();
  say(what + "; the failsafe took over " + seconds_text(after) + " after the last one");
  return cut_short ? Exit::interrupted : Exit::ok;
}

Exit run_stop(const CtlOptions &options) {
  expect_arguments(options, 0, "");
  Session session(options.settings);
  const DeviceRecord record = reach_device(session, options.device);
  std::vector<std::string> payloads;
  for (const DriveCommand &command : neutral_drive(type_of(record)))
    payloads.push_back(drive_payload(command));
  if (!payloads.empty() && !session.link.publish(command_topic(options.device), payloads))
    throw Failure(Exit::unavailable, "the stop did not reach the broker at " + session.link.address());
  // Anyone may stop a device: whoever drove it stops repeating once the claim is gone.
  session.link.publish_retained(claim_topic(options.device), "", true);
  const bool claimed = claimed_by_other(record.claim, "", WallClock::now());
  say(options.device + ": stopped" +
      (!payloads.empty()                        ? ", neutral sent"
       : type_of(record) == DEVICE_SWITCH_BOARD ? " (a switch board does not drive)"
                                                : " (a pan-tilt head holds where it is)") +
      (claimed ? "; it was " + describe_claim(*record.claim) : ""));
  return Exit::ok;
}

Exit run_pin(const CtlOptions &options) {
  expect_arguments(options, 2, " pin N on|off");
  const int pin = whole_number(options.arguments[0], "the pin");
  const std::string &level_word = options.arguments[1];
  if (level_word != "on" && level_word != "off")
    throw Failure(Exit::usage,
                  "the pin level must be on or off, not '" + text::quote_outside(level_word) + "'");
  const bool on = level_word == "on";
  check_output_pin(DEVICE_NONE, pin);

  Session session(options.settings);
  const DeviceRecord record = reach_device(session, options.device);
  check_output_pin(type_of(record), pin);
  const WallClock::time_point sent_at = WallClock::now();
  send_once(session, options.device, pin_payload(pin, on), "pin " + std::to_string(pin) + " " + level_word);
  const auto shows_level = [&](const DeviceRecord &now) {
    if (!now.state) return false;
    const auto level = now.state->pins.find(pin);
    return level != now.state->pins.end() && level->second == (on ? 1 : 0);
  };
  const bool already = shows_level(record);
  const bool seen =
      already || session.directory.wait_until(options.device, kStateWait, [&](const DeviceRecord &now) {
        return now.state_at > sent_at && shows_level(now);
      });
  if (!seen) {
    note(options.device + ": sent pin " + std::to_string(pin) + " " + level_word +
         ", but its state did not show it within " + seconds_text(kStateWait.count() / 1e3));
    return Exit::not_done;
  }
  say(options.device + ": pin " + std::to_string(pin) + " " + level_word);
  return Exit::ok;
}

Exit run_reload(const CtlOptions &options) {
  expect_arguments(options, 0, "");
  Session session(options.settings);
  reach_device(session, options.device);
  send_once(session, options.device, reload_payload(), "reload");
  say(options.device + ": reload sent");
  return Exit::ok;
}

Exit run_reboot(const CtlOptions &options) {
  expect_arguments(options, 0, " [--yes]");
  if (!options.yes && !isatty(STDIN_FILENO))
    throw Failure(Exit::usage,
                  "a reboot asks for confirmation on a terminal; add --yes to reboot without asking");
  Session session(options.settings);
  reach_device(session, options.device);
  if (!options.yes && !ask("Reboot " + options.device + " now? [y/N] ")) {
    note("not confirmed; nothing sent");
    return Exit::not_done;
  }
  send_once(session, options.device, reboot_payload(), "reboot");
  say(options.device + ": reboot sent");
  return Exit::ok;
}

namespace {

// Which board a watched device's states come from. A change is a replaced
// board, or, when a board seen before comes back, two boards (a cloned SD
// card) taking the one ID over in turn: that is worth a warning of its own,
// as is a board's own word that another uses its ID, and that word's end.
class BoardWatch {
 public:
  // What to print for the record's new state: nothing while its board and
  // the clash stay the same.
  std::vector<std::string> lines(const DeviceRecord &record) {
    std::vector<std::string> said;
    if (const DeviceState &state = *record.state; !state.board_id.empty() && state.board_id != last_) {
      said.push_back("board: " + text::quote_outside(state.board_id) + " at " +
                     (state.board_address.empty() ? std::string("an unknown address")
                                                  : text::quote_outside(state.board_address)));
      const bool back = !seen_.insert(state.board_id).second;
      if (back && !warned_) {
        said.emplace_back("warning: two boards report this ID");
        warned_ = true;
      }
      last_ = state.board_id;
    }
    if (const bool clash = !record.clashing.empty(); clash != clash_) {
      said.emplace_back(clash ? "warning: another board uses this ID: both stopped"
                              : "no other board uses this ID now: the board acts again");
      clash_ = clash;
    }
    // Shown in every state for a while: said once for each step.
    if (state_step(record) && state_step(record) != clock_step_) {
      const auto &[sender, step_ms] = *state_step(record);
      char step[32];
      std::snprintf(step, sizeof step, "%+.1f s", step_ms / 1000.0);
      said.push_back("warning: sender " + text::quote_outside(sender) + "'s clock stepped by " + step);
    }
    if (state_step(record)) clock_step_ = state_step(record);
    return said;
  }

 private:
  std::string last_;
  std::set<std::string> seen_;
  bool warned_ = false;
  bool clash_ = false;
  std::optional<std::pair<std::string, double>> clock_step_;
  static const std::optional<std::pair<std::string, double>> &state_step(const DeviceRecord &record) {
    return record.state->clock_step;
  }
};

}  // namespace

Exit run_watch(const CtlOptions &options) {
  expect_arguments(options, 0, "");
  DeviceDirectory *directory = nullptr;
  const std::string device = options.device;
  BoardWatch boards;
  Session session(options.settings, [&directory, &boards, device,
                                     &settings = options.settings](const ReceivedMessage &message) {
    const std::optional<DeviceTopic> topic = classify_topic(message.topic);
    if (!topic || topic->device != device || directory == nullptr) return;
    const std::optional<DeviceRecord> record = directory->find(device);
    if (!record) return;
    // One stamp for every line this message gives.
    const std::string stamp = clock_text(WallClock::now()) + " " + device + " ";
    std::string line = stamp;
    switch (topic->kind) {
      case TopicKind::availability:
        if (record->availability_at == WallClock::time_point{}) return;
        line += record->online ? (*record->online ? "online" : "offline") : "availability cleared";
        break;
      case TopicKind::state:
        if (record->state_at == WallClock::time_point{}) return;
        line += record->state ? "state: " + describe_state(*record->state) : "state cleared";
        if (record->state) {
          // The board first: the state line after it is that board's.
          std::string before;
          for (const std::string &said : boards.lines(*record)) {
            before += stamp;
            before += said;
            before += '\n';
          }
          line = before + line;
        }
        break;
      case TopicKind::report:
        if (!record->report || record->report_at == WallClock::time_point{}) return;
        line += "report: " + describe_report(*record->report);
        if (const std::optional<std::string> alarm = battery_alarm(settings, *record))
          line += "\n" + stamp + "warning: " + *alarm;
        break;
      case TopicKind::claim:
        line += record->claim ? describe_claim(*record->claim) : "no one drives it";
        break;
    }
    say(line);
  });
  directory = &session.directory;
  session.link.connect();
  session.link.subscribe(
      {availability_topic(device), state_topic(device), report_topic(device), claim_topic(device)});
  session.link.settle();
  const std::optional<DeviceRecord> record = session.directory.find(device);
  if (!record || !record->known()) note("the broker holds nothing of " + device + " yet; waiting for it");
  wait_stop_signal();
  return Exit::ok;
}
