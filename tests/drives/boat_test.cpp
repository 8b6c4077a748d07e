// The boat: the six drives' direction pins and duty tables, the turn latch,
// and commands run through the boat's task pool.
#include <vector>

#include "gpio_pwm.h"
#include "gpio_record.h"
#include "pthrpoll.h"

namespace {

using Drive = void (*)(unsigned char);

const std::vector<Band> kDuty = {
    {0, 50, 0},      {51, 55, 200},   {56, 60, 300},   {61, 65, 350},   {66, 70, 400},    {71, 75, 450},
    {76, 90, 500},   {91, 100, 550},  {101, 110, 600}, {111, 120, 650}, {121, 130, 700},  {131, 140, 750},
    {141, 150, 800}, {151, 160, 850}, {161, 170, 900}, {171, 180, 950}, {181, 200, 1000},
};

// Reversing on motor A alone runs from 50 on.
const std::vector<Band> kRightBackDuty = {
    {0, 49, 0},      {50, 55, 200},   {56, 60, 300},   {61, 65, 350},   {66, 70, 400},    {71, 75, 450},
    {76, 90, 500},   {91, 100, 550},  {101, 110, 600}, {111, 120, 650}, {121, 130, 700},  {131, 140, 750},
    {141, 150, 800}, {151, 160, 850}, {161, 170, 900}, {171, 180, 950}, {181, 200, 1000},
};

// Mode and value as the tests count them, 0-255; a command carries them as bytes.
GpioCalls run_drive(Drive drive, int val) {
  sim::reset();
  drive(static_cast<unsigned char>(val));
  return recorded_calls();
}

GpioCalls run_command(int mode, int val) {
  sim::reset();
  unsigned char copy[4] = {0, static_cast<unsigned char>(mode), static_cast<unsigned char>(val), 0};
  ship_speed_change(copy);
  return recorded_calls();
}

class BoatDrive : public SimBoardTest {
 protected:
  void SetUp() override {
    SimBoardTest::SetUp();
    count_mode = 0;
  }
};

// The lows go first: no motor ever has both direction pins high, not even
// for the moment between two writes of a change of direction.
TEST_F(BoatDrive, EachDriveSetsItsDirectionPinsThenTheTableDutyOnBothMotors) {
  struct DriveCase {
    const char *name;
    Drive drive;
    GpioCalls directions;
    const std::vector<Band> &bands;
  };
  const DriveCase drives[] = {
      {"flont", ship_mode_flont, {level(7, 0), level(26, 0), level(5, 1), level(24, 1)}, kDuty},
      {"back", ship_mode_back, {level(5, 0), level(24, 0), level(7, 1), level(26, 1)}, kDuty},
      {"left_flont", ship_mode_left_flont, {level(26, 0), level(5, 0), level(7, 0), level(24, 1)}, kDuty},
      {"right_flont", ship_mode_right_flont, {level(7, 0), level(24, 0), level(26, 0), level(5, 1)}, kDuty},
      {"left_back", ship_mode_left_back, {level(5, 0), level(7, 0), level(24, 0), level(26, 1)}, kDuty},
      {"right_back",
       ship_mode_right_back,
       {level(5, 0), level(24, 0), level(26, 0), level(7, 1)},
       kRightBackDuty},
  };
  for (const DriveCase &d : drives) {
    const std::vector<int> expected = duties_by_value(d.bands);
    for (int val = 0; val <= 255; ++val) {
      SCOPED_TRACE(testing::Message() << d.name << " val " << val);
      GpioCalls want = d.directions;
      if (expected[val] >= 0) {
        want.push_back(duty(21, expected[val]));
        want.push_back(duty(2, expected[val]));
      }
      EXPECT_EQ(run_drive(d.drive, val), want);
    }
  }
}

TEST_F(BoatDrive, TurnLatchPicksTheDriveAndMovesAsTheTransitionTableSays) {
  constexpr int kUnchanged = -1;
  struct Transition {
    std::vector<int> modes;
    bool val_zero;
    std::vector<int> latches_before;
    Drive drive;  // null: nothing is written
    int latch_after;
  };
  const std::vector<int> any = {0, 3, 4};
  const std::vector<int> other_modes = {0, 5, 6, 255};
  const Transition table[] = {
      {{1}, true, any, ship_mode_flont, 0},
      {{1}, false, {0}, ship_mode_flont, 0},
      {{1}, false, {3}, ship_mode_left_flont, 3},
      {{1}, false, {4}, ship_mode_right_flont, 4},
      {{2}, true, any, ship_mode_back, 0},
      {{2}, false, {0}, ship_mode_back, 0},
      {{2}, false, {3}, ship_mode_left_back, 3},
      {{2}, false, {4}, ship_mode_right_back, 4},
      {{3}, true, any, nullptr, 0},
      {{3}, false, any, nullptr, 3},
      {{4}, true, any, nullptr, 0},
      {{4}, false, any, nullptr, 4},
      {other_modes, true, any, nullptr, 0},
      {other_modes, false, any, nullptr, kUnchanged},
  };
  for (const Transition &t : table) {
    const std::vector<int> vals = t.val_zero ? std::vector<int>{0} : std::vector<int>{1, 50, 150, 201, 255};
    for (int mode : t.modes) {
      for (int val : vals) {
        for (int before : t.latches_before) {
          SCOPED_TRACE(testing::Message() << "mode " << mode << " val " << val << " latch " << before);
          const GpioCalls want = t.drive ? run_drive(t.drive, val) : GpioCalls{};
          count_mode = before;
          EXPECT_EQ(run_command(mode, val), want);
          EXPECT_EQ(count_mode, t.latch_after == kUnchanged ? before : t.latch_after);
        }
      }
    }
  }
}

// A turn outlives a failsafe stop: the boat stop releases the motors but
// the next forward command still runs one motor only.
TEST_F(BoatDrive, FailsafeStopLeavesTheTurnArmed) {
  run_command(4, 80);
  ship_stop_pwm();
  pin_all_ship_default();
  EXPECT_EQ(count_mode, 4);
  EXPECT_EQ(run_command(1, 150), run_drive(ship_mode_right_flont, 150));
}

// The worker runs queued commands one at a time in arrival order, each from
// the copy taken when it was queued, so rewriting the caller's triple (as the
// next command message does) cannot change a command still in the queue.
TEST_F(BoatDrive, PoolRunsQueuedCommandsInArrivalOrderFromTheirCopies) {
  struct Command {
    unsigned char mode;
    unsigned char val;
  };
  const Command script[] = {{1, 150}, {3, 60}, {1, 100}, {2, 50}, {1, 0}, {2, 230}};

  GpioCalls want;
  count_mode = 0;
  for (const Command &c : script) {
    const GpioCalls one = run_command(c.mode, c.val);
    want.insert(want.end(), one.begin(), one.end());
  }

  sim::reset();
  count_mode = 0;
  ThreadPool *boat_pool = thread_pool_init(1, 1);
  ASSERT_NE(boat_pool, nullptr);
  unsigned char triple[4] = {0, 0, 0, 0};
  for (const Command &c : script) {
    triple[1] = c.mode;
    triple[2] = c.val;
    ASSERT_EQ(thread_pool_add_task(boat_pool, ship_speed_change, triple), 0);
  }
  triple[1] = 2;
  triple[2] = 255;
  thread_pool_destroy(boat_pool);
  EXPECT_EQ(recorded_calls(), want);
}

}  // namespace
