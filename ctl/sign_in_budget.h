// How fast the console's token may be guessed: each sign-in attempt is
// checked in a slot of its own, at most one every half second from one client
// and ten a second in all, however many connections carry them, so that
// parallel guessing gains nothing. An attempt that would wait longer than a
// few seconds is refused at once rather than held.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

class SignInBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kPerClient{500};
  static constexpr std::chrono::milliseconds kInAll{100};
  static constexpr std::chrono::seconds kLongestWait{5};

  // When the attempt of this client is to be checked; nullopt: refuse it now.
  std::optional<Clock::time_point> reserve(const std::string &client, Clock::time_point now);

 private:
  std::mutex mutex_;
  std::map<std::string, Clock::time_point> next_by_client_;  // only clients with a slot ahead
  Clock::time_point next_in_all_{};
};
