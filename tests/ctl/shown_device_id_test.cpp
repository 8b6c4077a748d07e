// Device IDs from the network as teleopctl's lines show them.
#include <gtest/gtest.h>

#include "ctl/device_messages.h"

namespace {

TEST(ShownDeviceId, CutsForgedLengthsAndShowsBidirectionalControlsAsEscapes) {
  const struct {
    std::string id;
    std::string shown;
  } cases[] = {
      {"AB01CAR", "AB01CAR"},
      {"AB01车", "AB01车"},
      {std::string(29, 'a'), std::string(29, 'a')},
      {std::string(2000, 'a'), std::string(40, 'a') + "..."},
      {"AB01\xe2\x80\xaeRAC", "AB01\\u202ERAC"},  // right-to-left override
      {"\xe2\x81\xa6"
       "AB01\xe2\x81\xa9",
       "\\u2066AB01\\u2069"},  // isolates
      {"AB\xd8\x9c"
       "01",
       "AB\\u061C01"},                  // the Arabic letter mark
      {"AB01\x1b[2J", "AB01\\x1b[2J"},  // quoted as before
  };
  for (const auto &each : cases) EXPECT_EQ(shown_device_id(each.id), each.shown) << each.id.substr(0, 40);
}

}  // namespace
