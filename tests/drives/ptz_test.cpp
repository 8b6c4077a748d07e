// The pan-tilt head: servo set-up, the angle-to-duty arithmetic, the steps
// with their clamps, and the command entry.
#include <string>
#include <vector>

#include "gpio_pwm_2.h"
#include "gpio_record.h"

namespace {

constexpr int kTilt = 21;
constexpr int kPan = 2;

// The duty for a whole angle in exact arithmetic: pulse (2a/270 + 0.5) ms of
// a 20 ms frame of 1024 counts, fraction dropped.
int exact_duty(int angle) {
  return (2 * angle + 135) * 1024 / 5400;
}

class Head : public SimBoardTest {
 protected:
  void SetUp() override {
    // Set up as the daemon sets up a head, then a board with nothing recorded.
    PTZ_pwm_init();
    SimBoardTest::SetUp();
  }
};

TEST_F(Head, SetUpConfiguresBothServoChannelsThenCentresThemSilently) {
  testing::internal::CaptureStdout();
  pwm_PTZ_hz();
  PTZ_pwm_init();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  const GpioCalls want = {mode(kTilt, 2),       mode(kPan, 2),     clock_div(kTilt, 480), range(kTilt, 1024),
                          clock_div(kPan, 480), range(kPan, 1024), duty(kTilt, 59),       duty(kPan, 59)};
  EXPECT_EQ(recorded_calls(), want);
}

TEST(HeadArithmetic, DutyForEveryAngleIsTheExactValueTruncated) {
  const struct {
    int angle;
    int duty;
  } known[] = {{0, 25},   {3, 26},   {45, 42},  {70, 52},  {87, 58},   {90, 59},  {93, 60},
               {108, 66}, {110, 67}, {135, 76}, {180, 93}, {267, 126}, {270, 128}};
  for (const auto &k : known) {
    EXPECT_EQ(calculate_duty_cycle(calculate_pulse_width(k.angle)), k.duty) << "angle " << k.angle;
  }
  for (int angle = 0; angle <= 270; ++angle) {
    EXPECT_EQ(calculate_duty_cycle(calculate_pulse_width(angle)), exact_duty(angle)) << "angle " << angle;
  }
}

TEST(HeadArithmetic, PulseWidthClampsToTheServoTravel) {
  const struct {
    int angle;
    float pulse;
  } cases[] = {{-5, 0.5F}, {0, 0.5F}, {135, 1.5F}, {270, 2.5F}, {300, 2.5F}};
  for (const auto &c : cases) EXPECT_FLOAT_EQ(calculate_pulse_width(c.angle), c.pulse) << "angle " << c.angle;
}

struct Walk {
  const char *name;
  unsigned char mode;
  int pin;
  bool from_start;          // else from where the walk before it ended
  std::vector<int> angles;  // the angle after each step
};

std::vector<int> steps_from(int start, int change, int limit, int count) {
  std::vector<int> out;
  int angle = start;
  for (int i = 0; i < count; ++i) {
    angle += change;
    if ((change > 0 && angle > limit) || (change < 0 && angle < limit)) angle = limit;
    out.push_back(angle);
  }
  return out;
}

// Each step prints its duty and writes it to its axis pin, also when the axis
// already sits at its limit; a clamp may leave the 3-degree grid.
TEST_F(Head, StepsWalkToTheirLimitsAndStayThere) {
  const Walk walks[] = {
      {"left from the start", 4, kPan, true, steps_from(90, -3, 0, 31)},
      {"right from the start", 3, kPan, true, steps_from(90, 3, 270, 61)},
      {"up from the start", 1, kTilt, true, steps_from(90, 3, 110, 8)},
      {"down from the top", 2, kTilt, false, steps_from(110, -3, 70, 15)},
  };
  ASSERT_EQ(walks[0].angles[29], 0);
  ASSERT_EQ(walks[0].angles[30], 0);
  ASSERT_EQ(walks[1].angles[59], 270);
  ASSERT_EQ(walks[2].angles[5], 108);
  ASSERT_EQ(walks[2].angles[6], 110);
  ASSERT_EQ(walks[3].angles[12], 71);
  ASSERT_EQ(walks[3].angles[13], 70);

  for (const Walk &w : walks) {
    SCOPED_TRACE(w.name);
    if (w.from_start) PTZ_pwm_init();
    sim::reset();
    GpioCalls want;
    std::string printed;
    for (int angle : w.angles) {
      want.push_back(duty(w.pin, exact_duty(angle)));
      printed += std::to_string(exact_duty(angle)) + "\n";
    }
    testing::internal::CaptureStdout();
    unsigned char triple[4] = {3, w.mode, 1, 0};
    for (size_t i = 0; i < w.angles.size(); ++i) PTZ_pwm_change(triple);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), printed);
    EXPECT_EQ(recorded_calls(), want);
  }
}

TEST_F(Head, CommandEntryStepsOnceForAnyNonZeroValueAndOnlyForModesOneToFour) {
  const struct {
    unsigned char mode;
    unsigned char val;
    GpioCalls want;
    const char *printed;
  } cases[] = {
      {1, 1, {duty(kTilt, 60)}, "60\n"},    // up to 93
      {2, 255, {duty(kTilt, 58)}, "58\n"},  // down to 87
      {3, 200, {duty(kPan, 60)}, "60\n"},   // right to 93
      {4, 7, {duty(kPan, 58)}, "58\n"},     // left to 87
      {1, 0, {}, ""},
      {4, 0, {}, ""},
      {0, 100, {}, ""},
      {5, 100, {}, ""},
      {255, 1, {}, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " val " << int(c.val));
    PTZ_pwm_init();
    sim::reset();
    unsigned char triple[4] = {3, c.mode, c.val, 0};
    testing::internal::CaptureStdout();
    PTZ_pwm_change(triple);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(recorded_calls(), c.want);
  }
}

}  // namespace
