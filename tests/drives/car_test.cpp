// The car's throttle and steering tables over every command value.
#include <vector>

#include "gpio_pwm.h"
#include "gpio_record.h"

namespace {

const std::vector<Band> kForward = {
    {0, 49, 75},    {50, 55, 72},   {56, 60, 72},   {61, 65, 70},   {66, 70, 70},   {71, 75, 69},
    {76, 90, 68},   {91, 100, 68},  {101, 110, 66}, {111, 120, 65}, {121, 130, 64}, {131, 140, 62},
    {141, 150, 60}, {151, 160, 59}, {161, 170, 58}, {171, 180, 57}, {181, 190, 56}, {191, 200, 55},
};

const std::vector<Band> kReverse = {
    {0, 49, 75},    {50, 55, 76},   {56, 60, 77},   {61, 65, 77},   {66, 70, 78},   {71, 75, 78},
    {76, 90, 79},   {91, 100, 80},  {101, 110, 80}, {111, 120, 81}, {121, 130, 82}, {131, 140, 83},
    {141, 150, 84}, {151, 160, 85}, {161, 170, 86}, {171, 180, 87}, {181, 190, 88}, {191, 200, 89},
};

const std::vector<Band> kLeft = {
    {0, 44, 70},  {45, 51, 80}, {52, 57, 83},  {58, 63, 85},  {64, 69, 90},
    {70, 75, 95}, {76, 81, 98}, {82, 87, 100}, {88, 93, 102}, {94, 100, 105},
};

const std::vector<Band> kRight = {
    {0, 44, 70},  {45, 51, 60}, {52, 57, 57}, {58, 63, 54}, {64, 69, 50},
    {70, 75, 45}, {76, 81, 42}, {82, 87, 40}, {88, 93, 38}, {94, 100, 35},
};

// Mode and value as the tests count them, 0-255; a command carries them as bytes.
GpioCalls drive(int mode, int val) {
  sim::reset();
  unsigned char triple[4] = {0, static_cast<unsigned char>(mode), static_cast<unsigned char>(val), 0};
  speed_change(triple);
  return recorded_calls();
}

class CarDrive : public SimBoardTest {};

// Every value, not only the band edges: a band that ends one value early or
// late, or a throttle command that touches the steering, shows up here.
TEST_F(CarDrive, EachModeWritesItsTableDutyOnItsOwnPinOnly) {
  struct ModeCase {
    unsigned char mode;
    int pin;
    const std::vector<Band> &bands;
  };
  const ModeCase modes[] = {{1, 21, kForward}, {2, 21, kReverse}, {3, 2, kLeft}, {4, 2, kRight}};
  for (const ModeCase &m : modes) {
    const std::vector<int> expected = duties_by_value(m.bands);
    for (int val = 0; val <= 255; ++val) {
      SCOPED_TRACE(testing::Message() << "mode " << int(m.mode) << " val " << val);
      const GpioCalls want = expected[val] < 0 ? GpioCalls{} : GpioCalls{duty(m.pin, expected[val])};
      EXPECT_EQ(drive(m.mode, val), want);
    }
  }
}

TEST_F(CarDrive, OtherModesWriteNothing) {
  for (int mode : {0, 5, 6, 128, 255}) {
    for (int val : {0, 1, 49, 50, 100, 200, 255}) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << " val " << val);
      EXPECT_EQ(drive(mode, val), GpioCalls{});
    }
  }
}

}  // namespace
