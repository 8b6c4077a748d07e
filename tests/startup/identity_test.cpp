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

// One read of a file holding exactly the given bytes.
IdentityRead read_file_holding(const std::string &file, char (&id)[30], const char **reason) {
  char path[] = "/tmp/identity_test.XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
  close(fd);
  IdentityRead result = read_device_id(path, id, reason);
  unlink(path);
  return result;
}

TEST(ReadDeviceId, TakesTheFirstLineWithoutItsLineEnd) {
  const ReadCase cases[] = {{"AB01X\n", IdentityRead::ok, "AB01X"},
                            {"AB01X\r\nAB02Y\n", IdentityRead::ok, "AB01X"},
                            {"AB01X", IdentityRead::ok, "AB01X"},
                            {" AB01 X \n", IdentityRead::ok, " AB01 X "},
                            {std::string(40, 'a'), IdentityRead::ok, std::string(29, 'a')},
                            {"", IdentityRead::empty, ""},
                            {"\n", IdentityRead::unusable, ""},
                            {"AB01#\n", IdentityRead::unusable, ""},
                            {"AB+1\n", IdentityRead::unusable, ""},
                            {std::string("AB01\0X\n", 7), IdentityRead::unusable, ""}};
  for (const ReadCase &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.file));
    char id[30];
    const char *reason = nullptr;
    IdentityRead result = read_file_holding(c.file, id, &reason);
    EXPECT_EQ(result, c.result);
    if (result == IdentityRead::ok) {
      EXPECT_EQ(std::string(id), c.id);
    }
    if (result == IdentityRead::unusable) {
      EXPECT_NE(reason, nullptr);
    }
  }
}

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
