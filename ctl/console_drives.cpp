#include "ctl/console_drives.h"

#include <algorithm>

#include "ctl/command_payload.h"
#include "ctl/failure.h"

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kAppPace{300};          // a held drive is sent again this often
constexpr milliseconds kHeartbeatLimit{1000};  // a hold the page stopped confirming ends after this

DeviceType type_of(const std::optional<DeviceRecord> &record) {
  return record && record->state ? record->state->type : DEVICE_NONE;
}

}  // namespace

ConsoleDrives::ConsoleDrives(BrokerLink &link, DeviceDirectory &directory, std::string name)
    : link_(link), directory_(directory), name_(std::move(name)), thread_([this] { run(); }) {}

ConsoleDrives::~ConsoleDrives() {
  shut();
}

std::optional<DriveClaim> ConsoleDrives::claim_of(const std::string &device) const {
  const std::optional<DeviceRecord> record = directory_.find(device);
  return record ? record->claim : std::nullopt;
}

std::vector<std::string> ConsoleDrives::neutral_payloads(const std::string &device) const {
  std::vector<std::string> payloads;
  for (const DriveCommand &command : neutral_drive(type_of(directory_.find(device))))
    payloads.push_back(drive_payload(command));
  return payloads;
}

void ConsoleDrives::queue_neutral(const std::string &device, Outgoing &out) const {
  std::vector<std::string> payloads = neutral_payloads(device);
  if (!payloads.empty()) out.commands.emplace_back(device, std::move(payloads));
}

void ConsoleDrives::queue_claim(const std::string &session, const std::string &device, Outgoing &out) {
  const auto now = WallClock::now();
  auto found = claims_.find(device);
  const std::string driver = driver_of(session);
  if (found == claims_.end() || found->second.claim.holder != driver)
    found = claims_.insert_or_assign(device, OwnClaim{{driver, name_of(session), now, now}, {}}).first;
  found->second.claim.until = now + kClaimLease;
  found->second.renewed = Steady::now();
  out.claims.emplace_back(device, claim_payload(found->second.claim));
}

void ConsoleDrives::queue_unclaim(const std::string &device, Outgoing &out) {
  if (claims_.erase(device) > 0) out.claims.emplace_back(device, "");
}

void ConsoleDrives::end_hold(const std::string &session, Outgoing &out) {
  const auto found = holds_.find(session);
  if (found == holds_.end()) return;
  const std::string device = found->second.device;
  holds_.erase(found);
  if (!claimed_by_other(claim_of(device), driver_of(session), WallClock::now())) queue_neutral(device, out);
}

std::string ConsoleDrives::driver_of(const std::string &session) const {
  const auto found = drivers_.find(session);
  return found == drivers_.end() ? session : found->second;
}

void ConsoleDrives::hold(const std::string &session, const std::string &driver, const std::string &device,
                         std::vector<std::string> payloads, long grip, bool take_over) {
  Outgoing out;
  {
    std::lock_guard lock(mutex_);
    if (!driver.empty()) drivers_[session] = driver;
    if (payloads.empty()) {
      // A confirmation of the press let go, still on its way, must not drive again.
      lapsed_[session] = {grip, "the drive was let go"};
      end_hold(session, out);
    } else {
      const auto lapsed = lapsed_.find(session);
      if (lapsed != lapsed_.end() && lapsed->second.first == grip)
        throw Failure(Exit::not_done, lapsed->second.second + "; let go and drive again");
      const std::optional<DriveClaim> claim = claim_of(device);
      if (claimed_by_other(claim, driver_of(session), WallClock::now()) && !take_over)
        throw Failure(Exit::busy, device + " is " + describe_claim(*claim));
      // Another page of this console drives it: the claim moves here, as it would between consoles.
      std::erase_if(
          holds_, [&](const auto &entry) { return entry.first != session && entry.second.device == device; });
      if (holds_.contains(session) && holds_[session].device != device) end_hold(session, out);
      Hold &held = holds_[session];
      const bool fresh = held.device != device || held.payloads != payloads || held.grip != grip;
      held.heard = Steady::now();
      if (fresh) {
        held.device = device;
        held.payloads = payloads;
        held.grip = grip;
        held.next_send = held.heard + kAppPace;
        out.commands.emplace_back(device, std::move(payloads));
      }
      const auto own = claims_.find(device);
      if (own == claims_.end() || own->second.claim.holder != driver_of(session) ||
          Steady::now() - own->second.renewed >= kClaimRenewal)
        queue_claim(session, device, out);
    }
  }
  changed_.notify_all();
  send(out);
}

void ConsoleDrives::latch(const std::string &session, const std::string &device, int pin, bool on) {
  {
    std::lock_guard lock(mutex_);
    if (on)
      latches_.insert({session, device, pin});
    else
      latches_.erase({session, device, pin});
  }
  changed_.notify_all();
}

void ConsoleDrives::queue_latches(Outgoing &out) {
  const auto now = WallClock::now();
  std::map<std::string, std::vector<std::string>> by_device;
  for (const Latch &latch : latches_) {
    const bool other_drives = claimed_by_other(claim_of(latch.device), driver_of(latch.session), now) ||
                              std::ranges::any_of(holds_, [&](const auto &entry) {
                                return entry.first != latch.session && entry.second.device == latch.device;
                              });
    if (other_drives) continue;
    auto [entry, first] = by_device.try_emplace(latch.device);
    const auto held = holds_.find(latch.session);
    if (first && (held == holds_.end() || held->second.device != latch.device))
      entry->second = neutral_payloads(latch.device);
    entry->second.push_back(pin_payload(latch.pin, true));
  }
  for (auto &[device, payloads] : by_device) out.commands.emplace_back(device, std::move(payloads));
}

void ConsoleDrives::drop_holds(const std::string &device,
                               const std::function<bool(const std::string &)> &whose,
                               const std::string &why) {
  for (auto held = holds_.begin(); held != holds_.end();) {
    if (held->second.device == device && whose(held->first)) {
      // The press that made it must not make it again: a confirmation already on its way would.
      lapsed_[held->first] = {held->second.grip, why};
      held = holds_.erase(held);
    } else {
      ++held;
    }
  }
}

void ConsoleDrives::stop(const std::string &device) {
  Outgoing out;
  {
    std::lock_guard lock(mutex_);
    drop_holds(
        device, [](const std::string &) { return true; }, "the drive stopped: " + device + " was stopped");
    queue_neutral(device, out);
    std::vector<std::string> off;
    for (auto latch = latches_.begin(); latch != latches_.end();) {
      if (latch->device == device) {
        off.push_back(pin_payload(latch->pin, false));
        latch = latches_.erase(latch);
      } else {
        ++latch;
      }
    }
    if (!off.empty()) out.commands.emplace_back(device, std::move(off));
    claims_.erase(device);
    out.claims.emplace_back(device, "");  // whoever held it: anyone may stop
  }
  changed_.notify_all();
  send(out);
}

void ConsoleDrives::name_session(const std::string &session, const std::string &who) {
  std::lock_guard lock(mutex_);
  if (!who.empty()) names_[session] = who;
}

std::string ConsoleDrives::name_of(const std::string &session) const {
  const auto found = names_.find(session);
  return found == names_.end() ? name_ : found->second + " on " + name_;
}

void ConsoleDrives::session_closed(const std::string &session) {
  Outgoing out;
  {
    std::lock_guard lock(mutex_);
    end_hold(session, out);
    lapsed_.erase(session);
    std::erase_if(latches_, [&](const Latch &latch) { return latch.session == session; });
    // Its claim stays until its lease ends: the same operator's page, reloaded, drives on under it.
    drivers_.erase(session);
    names_.erase(session);
  }
  changed_.notify_all();
  send(out);
}

// Called on the link's own thread, which must not wait on a publish: nothing
// is sent, since nothing would arrive; the daemon's failsafe takes over.
void ConsoleDrives::link_lost() {
  {
    std::lock_guard lock(mutex_);
    for (const auto &[session, held] : holds_)
      lapsed_[session] = {held.grip, "the drive stopped: the console lost the broker"};
    holds_.clear();
  }
  changed_.notify_all();
}

void ConsoleDrives::claim_changed(const std::string &device, const std::optional<DriveClaim> &claim) {
  std::lock_guard lock(mutex_);
  const auto others = [&](const std::string &holder) { return !claim || claim->holder != holder; };
  drop_holds(
      device, [&](const std::string &session) { return others(driver_of(session)); },
      "the drive stopped: " + device + (claim ? " was taken over" : " was stopped"));
  const auto own = claims_.find(device);
  if (own != claims_.end() && others(own->second.claim.holder)) claims_.erase(own);
}

void ConsoleDrives::claim_superseded(const std::string &device) {
  Outgoing out;
  {
    std::lock_guard lock(mutex_);
    const auto own = claims_.find(device);
    if (own != claims_.end()) out.claims.emplace_back(device, claim_payload(own->second.claim));
  }
  send(out);
}

bool ConsoleDrives::own_claim_stands_against(const std::string &device,
                                             const std::optional<DriveClaim> &incoming) {
  std::lock_guard lock(mutex_);
  const auto own = claims_.find(device);
  return own != claims_.end() && stands_against(own->second.claim, incoming, WallClock::now());
}

void ConsoleDrives::shut() {
  {
    std::lock_guard lock(mutex_);
    shut_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ConsoleDrives::send(const Outgoing &out) {
  for (const auto &[device, payloads] : out.commands) link_.publish(command_topic(device), payloads);
  for (const auto &[device, payload] : out.claims) {
    // Recorded before it leaves, as the broker will send it back: a renewal of
    // the claim it takes over, crossing it on its way, then counts as older.
    directory_.take({claim_topic(device), payload, true});
    link_.publish_retained(claim_topic(device), payload, false);
  }
}

void ConsoleDrives::run() {
  std::unique_lock lock(mutex_);
  while (!shut_) {
    const auto now = Steady::now();
    Outgoing out;
    std::vector<std::string> quiet;
    for (const auto &[session, held] : holds_)
      if (now - held.heard > kHeartbeatLimit) quiet.push_back(session);
    for (const std::string &session : quiet) {
      lapsed_[session] = {holds_[session].grip,
                          "the drive stopped: the console did not hear this page for a second"};
      end_hold(session, out);
    }
    auto wake = Steady::time_point::max();
    for (auto &[session, held] : holds_) {
      if (held.next_send <= now) {
        out.commands.emplace_back(held.device, held.payloads);
        held.next_send += kAppPace;
        if (held.next_send <= now) held.next_send = now + kAppPace;
      }
      const auto own = claims_.find(held.device);
      if (own != claims_.end() && own->second.claim.holder == driver_of(session) &&
          now - own->second.renewed >= kClaimRenewal)
        queue_claim(session, held.device, out);
      wake = std::min({wake, held.next_send, held.heard + kHeartbeatLimit});
    }
    // A claim nobody renews any more is taken away once its lease is over, so
    // that the broker keeps no stale drivers.
    std::vector<std::string> over;
    for (const auto &[device, own] : claims_) {
      const auto ends = own.renewed + kClaimLease;
      if (ends <= now)
        over.push_back(device);
      else
        wake = std::min(wake, ends);
    }
    for (const std::string &device : over) queue_unclaim(device, out);
    if (!latches_.empty()) {
      if (next_latch_send_ <= now) {
        queue_latches(out);
        next_latch_send_ = now + kAppPace;
      }
      wake = std::min(wake, next_latch_send_);
    }
    if (!out.commands.empty() || !out.claims.empty()) {
      lock.unlock();
      send(out);
      lock.lock();
      continue;
    }
    if (wake == Steady::time_point::max())
      changed_.wait(lock);
    else
      changed_.wait_until(lock, wake);
  }
}
