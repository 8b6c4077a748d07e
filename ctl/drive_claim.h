// Who drives a device: a retained message beside its command topic that every
// teleopctl and console honours, so that two operators never steer one car
// against each other. The daemon never reads it; it cannot tell senders apart.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

using WallClock = std::chrono::system_clock;

struct DriveClaim {
  std::string holder;  // one page or one teleopctl run, never shown
  std::string name;    // who that is, as people read it: "user@host (console)"
  WallClock::time_point since;
  WallClock::time_point until;  // renewed while driving; past it the claim is void
  bool operator==(const DriveClaim &) const = default;
};

// A claim lasts this long after its last renewal, which comes every second
// while its holder drives, so a pause to breathe keeps the device.
constexpr std::chrono::seconds kClaimLease{5};
constexpr std::chrono::seconds kClaimRenewal{1};

std::string claim_topic(const std::string &device);
// app2dev/<ID>/claim: the device, or nullopt for any other topic.
std::optional<std::string> claimed_device(std::string_view topic);

std::string claim_payload(const DriveClaim &claim);
// nullopt for an empty payload (no claim) or one that is not a claim.
std::optional<DriveClaim> parse_claim(std::string_view payload);

// The claim in force at now, unless it is held by holder itself.
bool claimed_by_other(const std::optional<DriveClaim> &claim, const std::string &holder,
                      WallClock::time_point now);
// A renewal of a claim that someone took over may reach the broker after the
// take-over: a newer claim of another holder, still in force, stands against it.
bool stands_against(const std::optional<DriveClaim> &standing, const std::optional<DriveClaim> &incoming,
                    WallClock::time_point now);

// "driven by NAME since HH:MM:SS", the name made safe for a terminal line.
std::string describe_claim(const DriveClaim &claim);
// "user@host (what)", from the login and the machine's name.
std::string holder_name(const std::string &what);
