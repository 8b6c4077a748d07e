// The daemon's set-up of the power monitor: what it says when the chip does
// not answer, and that it sets the chip up once it answers.
#include <algorithm>
#include <string>

#include "power/monitor.h"
#include "tests/power/bus_fixture.h"

namespace power_test {
namespace {

using PowerMonitorSetUp = IdleBus;

int lines_in(const std::string &text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(PowerMonitorSetUp, AChipThereAtStartIsSetUpSilentlyAndOnce) {
  auto chip = attach_chip();
  testing::internal::CaptureStderr();
  power_monitor_start();
  power_monitor_retry();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(chip->register_value(reg::kConfiguration), 0x4127);
  EXPECT_EQ(chip->register_value(reg::kCalibration), 335);
  EXPECT_EQ(transcript(), "S 80 00 41 27 P S 80 05 01 4F P") << "no second set-up before a report";
}

TEST_F(PowerMonitorSetUp, AChipAbsentAtStartIsSaidOnceAndSetUpWhenItAnswers) {
  testing::internal::CaptureStderr();
  power_monitor_start();
  for (int report = 0; report < 3; ++report) power_monitor_retry();
  const std::string absent = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines_in(absent), 1) << absent;
  EXPECT_NE(absent.find("does not answer at I2C address 0x40 on pins 0 (SDA) and 1 (SCL)"), std::string::npos)
      << absent;
  EXPECT_EQ(currentLSB, 5.0F / 32767.0F) << "the reports scale the current as a set-up chip would";

  auto chip = attach_chip();
  testing::internal::CaptureStderr();
  for (int report = 0; report < 3; ++report) power_monitor_retry();
  const std::string answered = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines_in(answered), 1) << answered;
  EXPECT_NE(answered.find("answers now"), std::string::npos) << answered;
  EXPECT_EQ(chip->register_value(reg::kConfiguration), 0x4127);
  EXPECT_EQ(chip->register_value(reg::kCalibration), 335);
}

}  // namespace
}  // namespace power_test
