// The report's power readings from the kernel's driver (hwmon files in a fake
// /sys tree), and the choice of source.
#include "power/power_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/fake_kernel_tree.h"
#include "tests/support/temp_dir.h"

namespace {

using testing::HasSubstr;
using testsupport::FakeKernelTree;

// As the status report prints a reading.
std::string two_decimals(float value) {
  char text[20];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

class Hwmon : public testing::Test {
 protected:
  void TearDown() override {
    std::string error;
    power_select({}, error);
    testsupport::remove_temp_dir(tree_.root());
  }
  bool select(const std::string &name, std::string &error) {
    PowerOptions options;
    options.source = "hwmon";
    options.hwmon_name = name;
    options.root = tree_.root();
    return power_select(options, error);
  }
  FakeKernelTree tree_{testsupport::make_temp_dir("power_source_test")};
};

struct Reading {
  const char *millivolts;
  const char *milliamperes;
  const char *volts;
  const char *amperes;
};

TEST_F(Hwmon, ReadsBusVoltageAndCurrentInTheReportsTwoDecimals) {
  const Reading cases[] = {
      {"12000", "500", "12.00", "0.50"},
      {"12345", "-678", "12.35", "-0.68"},  // the driver's current is signed: the battery charging
      {"0", "0", "0.00", "0.00"},
      {"36000", "20480", "36.00", "20.48"},  // the chip's full scale
      {"4999\n", "1\n", "5.00", "0.00"},
  };
  tree_.hwmon("hwmon0", "cpu_thermal", "1", "1");
  for (const Reading &r : cases) {
    SCOPED_TRACE(r.millivolts);
    tree_.hwmon("hwmon2", "ina226", r.millivolts, r.milliamperes);
    std::string error;
    ASSERT_TRUE(select("ina226", error)) << error;
    EXPECT_FALSE(power_uses_bus());
    PowerReading reading = power_read();
    EXPECT_EQ(two_decimals(reading.volts), r.volts);
    EXPECT_EQ(two_decimals(reading.amperes), r.amperes);
  }
}

TEST_F(Hwmon, TakesTheLowestNumberedDeviceOfTheName) {
  tree_.hwmon("hwmon10", "ina226", "10000", "1000");
  tree_.hwmon("hwmon7", "ina226", "7000", "700");
  std::string error;
  ASSERT_TRUE(select("ina226", error)) << error;
  EXPECT_EQ(two_decimals(power_read().volts), "7.00");
}

TEST_F(Hwmon, AMissingDeviceIsNamedAndAnUnreadableFileReadsZeroSaidOnce) {
  tree_.hwmon("hwmon1", "ina219", "1000", "100");
  std::string error;
  EXPECT_FALSE(select("ina226", error));
  EXPECT_EQ(error, "power monitor: no hwmon device named 'ina226' in " + tree_.root() + "/sys/class/hwmon");

  ASSERT_TRUE(select("ina219", error)) << error;
  tree_.write("sys/class/hwmon/hwmon1/curr1_input", "not a number\n");
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(power_read().volts, 0.0F);
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_THAT(said, HasSubstr("power monitor: cannot read " + tree_.root() + "/sys/class/hwmon/hwmon1"));
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  tree_.write("sys/class/hwmon/hwmon1/curr1_input", "250\n");
  EXPECT_EQ(two_decimals(power_read().amperes), "0.25") << "back once the file reads again";
}

// The drivers bound again in another order: the hwmon numbers of the two chips swap, then the monitor goes
// and comes back under a third.
TEST_F(Hwmon, FollowsTheMonitorsChipWhateverNumberItsHwmonDeviceGets) {
  tree_.hwmon("hwmon0", "ina226", "12000", "500", "1-0040");
  tree_.hwmon("hwmon1", "ina219", "8190", "0", "1-0041");
  std::string error;
  ASSERT_TRUE(select("ina226", error)) << error;
  tree_.hwmon("hwmon0", "ina219", "8190", "0", "1-0041");
  tree_.hwmon("hwmon1", "ina226", "12000", "500", "1-0040");
  testing::internal::CaptureStderr();
  EXPECT_EQ(two_decimals(power_read().volts), "12.00");
  EXPECT_EQ(two_decimals(power_read().volts), "12.00");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "power monitor: the ina226 (1-0040) is hwmon1 now, was hwmon0\n");

  // Another INA226 of the same name, on another address, is not the monitor.
  tree_.hwmon("hwmon1", "ina226", "5000", "100", "1-0044");
  testing::internal::CaptureStderr();
  EXPECT_EQ(power_read().volts, 0.0F);
  EXPECT_EQ(power_read().volts, 0.0F);
  tree_.hwmon("hwmon3", "ina226", "11500", "250", "1-0040");
  EXPECT_EQ(two_decimals(power_read().volts), "11.50");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "power monitor: no hwmon device in " + tree_.root() +
                "/sys/class/hwmon is the ina226 (1-0040) now; reporting 0\n"
                "power monitor: the ina226 (1-0040) is hwmon3 now, was hwmon1\n");
}

TEST(PowerSource, NoneReadsZeroAndLeavesTheBusAlone) {
  PowerOptions options;
  options.source = "none";
  std::string error;
  ASSERT_TRUE(power_select(options, error));
  EXPECT_FALSE(power_uses_bus());
  EXPECT_EQ(power_read().volts, 0.0F);
  EXPECT_EQ(power_read().amperes, 0.0F);
  options.source = "bus";
  ASSERT_TRUE(power_select(options, error));
  EXPECT_TRUE(power_uses_bus());
}

}  // namespace
