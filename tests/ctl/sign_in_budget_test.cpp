// The sign-in budget: slots per client and in all, whatever the number of
// connections, and a refusal rather than a long wait.
#include "ctl/sign_in_budget.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = SignInBudget::Clock;

double offset(const std::optional<Clock::time_point> &slot, Clock::time_point from) {
  return slot ? std::chrono::duration<double>(*slot - from).count() : -1;
}

TEST(SignInBudget, ParallelAttemptsOfOneClientQueueAtItsPaceAndTheRestAreRefused) {
  SignInBudget budget;
  const Clock::time_point start{};
  // Twenty attempts at once from one client: one every half second up to the
  // five seconds an attempt may wait, then refusals.
  std::vector<double> slots;
  for (int attempt = 0; attempt < 20; ++attempt)
    slots.push_back(offset(budget.reserve("10.0.0.1", start), start));
  for (int attempt = 0; attempt <= 10; ++attempt) EXPECT_DOUBLE_EQ(slots[attempt], attempt * 0.5) << attempt;
  for (int attempt = 11; attempt < 20; ++attempt) EXPECT_EQ(slots[attempt], -1) << attempt;
  // Once its slots have passed, it may try again at once.
  EXPECT_DOUBLE_EQ(offset(budget.reserve("10.0.0.1", start + 6s), start + 6s), 0);
}

TEST(SignInBudget, ManyClientsShareTenSlotsASecond) {
  SignInBudget budget;
  const Clock::time_point start{};
  int granted = 0;
  for (int client = 0; client < 200; ++client)
    if (budget.reserve("10.0.1." + std::to_string(client), start)) ++granted;
  EXPECT_EQ(granted, 51) << "ten a second for the five seconds an attempt may wait, and the first";
}

}  // namespace
