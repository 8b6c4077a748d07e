// The drives a console's pages hold. A held drive is repeated at the app's
// pace while its page confirms it, and ends with the device's neutral at once
// when the page lets go, stops, goes quiet or closes, instead of coasting until
// the daemon's failsafe. Each drive is made under the device's claim, so that
// one operator at a time drives a device, whatever tool the others use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ctl/broker_link.h"
#include "ctl/device_directory.h"

class ConsoleDrives {
 public:
  // name: who the claims say drives ("user@host (console)").
  // directory: where the claims this console makes are recorded as they go out.
  ConsoleDrives(BrokerLink &link, DeviceDirectory &directory, std::string name);
  ~ConsoleDrives();
  ConsoleDrives(const ConsoleDrives &) = delete;
  ConsoleDrives &operator=(const ConsoleDrives &) = delete;

  // The page's stick as drive payloads; empty lets go. driver names the
  // operator behind the page, the same across its reloads (the session when
  // empty): claims are made and honoured in its name. grip numbers the
  // page's presses: a press whose hold lapsed is refused until the next one,
  // so that a page that was not heard for a while never drives again by
  // itself. Throws Failure: busy when another holds the claim and take_over
  // is not set, not_done for a lapsed press.
  void hold(const std::string &session, const std::string &driver, const std::string &device,
            std::vector<std::string> payloads, long grip, bool take_over);
  // Keeps an output on for a page by repeating its command at the app's
  // pace, since the device's failsafe switches it off half a second after the
  // last one. A pin command also feeds the failsafe, so the repeat carries the
  // device's neutral whenever the page does not drive it: a latched light
  // never keeps a drive going. It pauses while another operator drives.
  void latch(const std::string &session, const std::string &device, int pin, bool on);
  // Ends every hold and latch on the device, whoever made it, sends its
  // neutral, switches the latched outputs off and takes its claim away.
  void stop(const std::string &device);
  // Who drives from the page, for its claims: "ana" makes "ana on user@host (console)".
  void name_session(const std::string &session, const std::string &who);
  void session_closed(const std::string &session);
  // The broker link went down: every hold lapses as a quiet page's does, so
  // that none drives again by itself once the link is back.
  void link_lost();
  // A claim message from the broker: a hold on the device by any other
  // holder ends, since someone took over or stopped it.
  void claim_changed(const std::string &device, const std::optional<DriveClaim> &claim);
  // An older claim than the one in force came last (a renewal that crossed a
  // take-over): this console says its own claim again, if it is the newer.
  void claim_superseded(const std::string &device);
  // Whether this console's own claim on the device stands against incoming:
  // sent, but not heard back from the broker yet, it is not in the directory.
  bool own_claim_stands_against(const std::string &device, const std::optional<DriveClaim> &incoming);
  // Ends the repeats; nothing is sent after it returns.
  void shut();

 private:
  using Steady = std::chrono::steady_clock;
  struct Hold {
    std::string device;
    std::vector<std::string> payloads;
    long grip = 0;
    Steady::time_point heard;
    Steady::time_point next_send;
  };
  struct Latch {
    std::string session, device;
    int pin;
    // NOLINTNEXTLINE(modernize-use-nullptr): the checker misreads a defaulted comparison
    auto operator<=>(const Latch &) const = default;
  };
  struct OwnClaim {
    DriveClaim claim;
    Steady::time_point renewed;
  };
  struct Outgoing {  // what to send once the lock is let go
    std::vector<std::pair<std::string, std::vector<std::string>>> commands;
    std::vector<std::pair<std::string, std::string>> claims;  // device, payload ("" takes it away)
  };

  void run();
  void send(const Outgoing &out);
  // Under the lock: the hold of session ends; its device's neutral goes out
  // unless someone else drives it now.
  void end_hold(const std::string &session, Outgoing &out);
  std::vector<std::string> neutral_payloads(const std::string &device) const;
  void queue_neutral(const std::string &device, Outgoing &out) const;
  void queue_latches(Outgoing &out);
  void queue_claim(const std::string &session, const std::string &device, Outgoing &out);
  void queue_unclaim(const std::string &device, Outgoing &out);
  std::optional<DriveClaim> claim_of(const std::string &device) const;
  // Under the lock: ends the holds on the device of the sessions whose() picks.
  void drop_holds(const std::string &device, const std::function<bool(const std::string &)> &whose,
                  const std::string &why);
  std::string driver_of(const std::string &session) const;
  std::string name_of(const std::string &session) const;

  BrokerLink &link_;
  DeviceDirectory &directory_;
  const std::string name_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Hold> holds_;                           // by the session of the page that holds it
  std::map<std::string, std::pair<long, std::string>> lapsed_;  // session -> the press that ended, why
  std::map<std::string, std::string> drivers_;                  // session -> the operator behind it
  std::map<std::string, std::string> names_;                    // session -> who that is, for the claims
  std::map<std::string, OwnClaim> claims_;                      // by device: what this console claimed
  std::set<Latch> latches_;
  Steady::time_point next_latch_send_;
  bool shut_ = false;
  std::thread thread_;
};
