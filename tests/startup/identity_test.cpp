// Reading the device ID and deriving what start-up builds from it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "main.h"

namespace {

struct ReadCase {
  std::string file;
  IdentityRead result;
  std::string id;
};

class ReadDeviceId : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadDeviceId, TakesTheFirstLineWithoutItsLineEnd) {
  char path[] = "/tmp/identity_test.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string &file = GetParam().file;
  ASSERT_EQ(write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
  close(fd);

  char id[30];
  const char *reason = nullptr;
  IdentityRead result = read_device_id(path, id, &reason);
  unlink(path);
  EXPECT_EQ(result, GetParam().result);
  if (result == IdentityRead::ok) {
    EXPECT_EQ(std::string(id), GetParam().id);
  }
  if (result == IdentityRead::unusable) {
    EXPECT_NE(reason, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadDeviceId,
    ::testing::Values(ReadCase{"AB01X\n", IdentityRead::ok, "AB01X"},
                      ReadCase{"AB01X\r\nAB02Y\n", IdentityRead::ok, "AB01X"},
                      ReadCase{"AB01X", IdentityRead::ok, "AB01X"},
                      ReadCase{" AB01 X \n", IdentityRead::ok, " AB01 X "},
                      ReadCase{std::string(40, 'a'), IdentityRead::ok, std::string(29, 'a')},
                      ReadCase{"", IdentityRead::empty, ""}, ReadCase{"\n", IdentityRead::unusable, ""},
                      ReadCase{"AB01#\n", IdentityRead::unusable, ""},
                      ReadCase{"AB+1\n", IdentityRead::unusable, ""},
                      ReadCase{std::string("AB01\0X\n", 7), IdentityRead::unusable, ""}),
    [](const ::testing::TestParamInfo<ReadCase> &info) { return "file" + std::to_string(info.index); });

TEST(ReadDeviceId, MissingFileCannotBeOpened) {
  char id[30];
  const char *reason = nullptr;
  EXPECT_EQ(read_device_id("/nonexistent/Deviceld.txt", id, &reason), IdentityRead::cannot_open);
}

TEST(DeviceType, ComesFromTheThirdAndFourthCharacters) {
  struct {
    const char *id;
    uint8_t type;
  } cases[] = {{"AB01X", 1}, {"xx02", 2}, {"0003", 3}, {"ZZ04-long-name", 4}, {"AB00", 0},
               {"AB05", 0},  {"AB1", 0},  {"", 0},     {"AB0a", 0},           {"01AB", 0}};
  for (const auto &c : cases) EXPECT_EQ(device_type_of(c.id), c.type) << c.id;
}

}  // namespace
