#include "ctl/sign_in_budget.h"

#include <algorithm>

std::optional<SignInBudget::Clock::time_point> SignInBudget::reserve(const std::string &client,
                                                                     Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Those whose slots have passed are forgotten, so the map holds no more
  // clients than the slots of the next few seconds.
  std::erase_if(next_by_client_, [&](const auto &entry) { return entry.second <= now; });
  const auto own = next_by_client_.find(client);
  const Clock::time_point slot =
      std::max({now, next_in_all_, own == next_by_client_.end() ? now : own->second});
  if (slot - now > kLongestWait) return std::nullopt;
  next_by_client_[client] = slot + kPerClient;
  next_in_all_ = slot + kInAll;
  return slot;
}
