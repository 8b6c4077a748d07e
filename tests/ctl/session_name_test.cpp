// How a console's pages are named to the other operators.
#include "ctl/session_name.h"

#include <gtest/gtest.h>

namespace {

TEST(SessionName, AGivenNameKeepsItsPlainCharactersUpToThirtyTwoBytes) {
  const struct {
    std::string given;
    std::string name;
  } cases[] = {
      {"ana", "ana"},
      {"  Ana Ruiz  ", "Ana Ruiz"},
      {"Zoë 车", "Zoë 车"},
      {std::string(40, 'a'), std::string(32, 'a')},
      {std::string(31, 'a') + "ë", std::string(31, 'a')},  // not cut inside a character
      {"ana\nroot@vm (console)", "ana"},
      {"ana\xe2\x80\xae"
       "evil",
       "ana"},  // a right-to-left override
      {"\xff\xfe", ""},
      {"   ", ""},
  };
  for (const auto &each : cases) EXPECT_EQ(given_name(each.given), each.name) << each.given;
}

TEST(SessionName, TheBrowsersDeviceFromItsUserAgent) {
  const struct {
    std::string agent;
    std::string device;
  } cases[] = {
      {"Mozilla/5.0 (Linux; Android 14) Mobile", "Android phone"},
      {"Mozilla/5.0 (Linux; Android 13; SM-X200) AppleWebKit/537.36 Safari/537.36", "Android tablet"},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)", "iPhone"},
      {"Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)", "iPad"},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "Windows PC"},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", "Mac"},
      {"Mozilla/5.0 (X11; CrOS x86_64 14541.0.0)", "Chromebook"},
      {"Mozilla/5.0 (X11; Linux x86_64) HeadlessChrome/120.0", "Linux PC"},
      {"curl/8.5.0", ""},
      {"", ""},
  };
  for (const auto &each : cases) EXPECT_EQ(browser_device(each.agent), each.device) << each.agent;
}

}  // namespace
