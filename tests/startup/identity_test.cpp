// Reading the device ID and deriving what start-up builds from it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "main.h"

namespace {

struct ReadCase {
  std::string file;
  IdentityRead result;
  std::string id;
  std::string why = {};  // for unusable, when given: the reason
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
  const ReadCase cases[] = {
      {"AB01X\n", IdentityRead::ok, "AB01X"},
      {"AB01X\r\nAB02Y\n", IdentityRead::ok, "AB01X"},
      {"AB01X", IdentityRead::ok, "AB01X"},
      {" AB01 X \n", IdentityRead::ok, " AB01 X "},
      {std::string(40, 'a'), IdentityRead::ok, std::string(29, 'a')},
      {"", IdentityRead::empty, ""},
      {"\n", IdentityRead::unusable, ""},
      {"AB01#\n", IdentityRead::unusable, ""},
      {"AB+1\n", IdentityRead::unusable, ""},
      {"AB01/X\n", IdentityRead::unusable, "", "it holds a topic level separator (/)"},
      {std::string("AB01\0X\n", 7), IdentityRead::unusable, ""},
      // A topic name is UTF-8 without control characters.
      {"AB01\xc3\xa9 \xe2\x82\xac \xf0\x9f\x9a\x97\n", IdentityRead::ok,
       "AB01\xc3\xa9 \xe2\x82\xac \xf0\x9f\x9a\x97"},
      {"AB01\xff\xfeZ\n", IdentityRead::unusable, "", "it is not valid UTF-8"},
      {"AB01\xc3\n", IdentityRead::unusable, "", "it is not valid UTF-8"},
      {"AB01\xc0\xaf\n", IdentityRead::unusable, "", "it is not valid UTF-8"},
      {"AB01\xed\xa0\x80\n", IdentityRead::unusable, "", "it is not valid UTF-8"},
      {"AB01\xf4\x90\x80\x80\n", IdentityRead::unusable, "", "it is not valid UTF-8"},
      {"AB01\x80\n", IdentityRead::unusable, "", "it is not valid UTF-8"},
      // Cut at 29 bytes inside a character.
      {std::string(28, 'a') + "\xc3\xa9\n", IdentityRead::unusable, "", "it is not valid UTF-8"},
      {"AB01\x01X\n", IdentityRead::unusable, "", "it holds a control character"},
      {"AB01\tX\n", IdentityRead::unusable, "", "it holds a control character"},
      {"AB01\x1b[2J\n", IdentityRead::unusable, "", "it holds a control character"},
      {"AB01\rX\n", IdentityRead::unusable, "", "it holds a control character"},
      {"AB01\x7f\n", IdentityRead::unusable, "", "it holds a control character"},
      {"AB01\xc2\x85\n", IdentityRead::unusable, "", "it holds a control character"},
      {"AB01\xc2\x9f\n", IdentityRead::unusable, "", "it holds a control character"},
      {"AB01\xc2\xa0\n", IdentityRead::ok, "AB01\xc2\xa0"}};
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
      ASSERT_NE(reason, nullptr);
      if (!c.why.empty()) {
        EXPECT_EQ(reason, c.why);
      }
    }
  }
}

// The file belongs to the desktop user: a FIFO must not hang the read, nor
// a device keep it reading. Anything but a regular file cannot be opened.
TEST(ReadDeviceId, OnlyARegularFileCanBeOpened) {
  char folder[] = "/tmp/identity_test.XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string fifo = std::string(folder) + "/fifo";
  const std::string zero = std::string(folder) + "/zero";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
  struct {
    std::string path;
    const char *why;
  } cases[] = {{"/nonexistent/Deviceld.txt", "No such file or directory"},
               {fifo, "it is not a regular file"},
               {zero, "it is not a regular file"},
               {folder, "Is a directory"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    char id[30];
    const char *reason = nullptr;
    EXPECT_EQ(read_device_id(c.path.c_str(), id, &reason), IdentityRead::cannot_open);
    EXPECT_STREQ(reason, c.why);
  }
  unlink(fifo.c_str());
  unlink(zero.c_str());
  rmdir(folder);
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
