// Contradictory drives at the app's pace, as two senders make them, against
// what one operator does with a stick.
#include "control/drive_conflict.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr std::int64_t kMs = 1'000'000;

struct Command {
  std::int64_t at_ms;
  int mode;
  int value;
};

struct Case {
  const char *what;
  std::vector<Command> commands;
  int begins;          // how many commands said the conflict began
  bool active_at_end;  // just after the last command
  bool active_later;   // two seconds after it
};

std::vector<Command> every(std::int64_t step_ms, int count, std::vector<Command> pattern) {
  std::vector<Command> commands;
  for (int n = 0; n < count; ++n) {
    const Command &each = pattern[static_cast<std::size_t>(n) % pattern.size()];
    commands.push_back({n * step_ms, each.mode, each.value});
  }
  return commands;
}

TEST(DriveConflict, TwoSendersInterleavedAreOneConflictOnePersonRockingIsNone) {
  const Case cases[] = {
      {"one sender holding forward", every(300, 20, {{0, 1, 150}}), 0, false, false},
      {"two senders, forward and reverse, each at the app's pace", every(150, 20, {{0, 1, 150}, {0, 2, 150}}),
       1, true, false},
      {"a person rocking the car out of a ditch", every(600, 10, {{0, 1, 200}, {0, 2, 200}}), 0, false,
       false},
      {"forward and neutral interleaved", every(150, 20, {{0, 1, 150}, {0, 1, 0}}), 0, false, false},
      {"steering left and right", every(150, 20, {{0, 3, 80}, {0, 4, 80}}), 0, false, false},
      {"three quick reversals, then one driver", every(150, 4, {{0, 1, 150}, {0, 2, 150}}), 0, false, false},
  };
  for (const Case &c : cases) {
    control::DriveConflict conflict;
    int begins = 0;
    for (const Command &command : c.commands)
      begins += conflict.note(command.mode, command.value, command.at_ms * kMs) ? 1 : 0;
    const std::int64_t last_ns = c.commands.back().at_ms * kMs;
    EXPECT_EQ(begins, c.begins) << c.what;
    EXPECT_EQ(conflict.active(last_ns + kMs), c.active_at_end) << c.what;
    EXPECT_EQ(conflict.active(last_ns + 2000 * kMs), c.active_later) << c.what;
  }
}

}  // namespace
