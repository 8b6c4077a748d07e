// Outside text quoted for a console line: nothing in it can end the line,
// reach the terminal as a control sequence, or make the line long.
#include "text/quote.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct QuoteCase {
  const char *name;
  std::string outside;
  std::string quoted;
};

TEST(QuoteOutside, ControlCharactersAndIllFormedBytesAreEscaped) {
  using namespace std::string_literals;
  const std::vector<QuoteCase> cases = {
      {"plain text", "app2dev/AB01X", "app2dev/AB01X"},
      {"empty", "", ""},
      {"a forged log line", "x\nstopped by SIGTERM, outputs set to their safe state",
       "x\\nstopped by SIGTERM, outputs set to their safe state"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"terminal escape", "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"NUL and DEL", "a\0b\x7f"s, "a\\x00b\\x7f"},
      {"a backslash, so that an escape cannot be forged", "\\n", "\\\\n"},
      {"Chinese text is kept", "正在处理过期消息", "正在处理过期消息"},
      {"C1 control in UTF-8 (CSI)",
       "a\xc2\x9b"
       "2J",
       "a\\xc2\\x9b2J"},
      {"a lone continuation byte", "a\x80z", "a\\x80z"},
      {"bytes no UTF-8 holds", "AB01\xff\xfeZ", "AB01\\xff\\xfeZ"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"cut short at the end", "ok\xe6\xad", "ok\\xe6\\xad"},
      {"four-byte character", "\xf0\x9f\x9a\x97", "\xf0\x9f\x9a\x97"},
  };
  for (const QuoteCase &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::quote_outside(c.outside), c.quoted);
  }
}

TEST(QuoteOutside, LongTextIsCutAtTheLimitWithItsLength) {
  const std::string exactly(text::kQuotedBytesMax, 'a');
  EXPECT_EQ(text::quote_outside(exactly), exactly);

  const std::string huge(280000, 'b');
  EXPECT_EQ(text::quote_outside(huge), std::string(text::kQuotedBytesMax, 'b') + "... (280000 bytes)");

  // A three-byte character that would straddle the limit is left out whole.
  const std::string straddling = std::string(text::kQuotedBytesMax - 1, 'c') + "中";
  EXPECT_EQ(text::quote_outside(straddling), std::string(text::kQuotedBytesMax - 1, 'c') + "... (" +
                                                 std::to_string(straddling.size()) + " bytes)");

  // Escapes make the line longer but show no more of the outside text.
  const std::string feeds(1000, '\n');
  std::string expected;
  for (std::size_t i = 0; i < text::kQuotedBytesMax; ++i) expected += "\\n";
  EXPECT_EQ(text::quote_outside(feeds), expected + "... (1000 bytes)");
}

TEST(QuoteOutside, PlainCharacterLengthTellsControlsAndIllFormedBytesApart) {
  using namespace std::string_literals;
  EXPECT_EQ(text::plain_character_length("A", 0), 1u);
  EXPECT_EQ(text::plain_character_length("中", 0), 3u);
  EXPECT_EQ(text::plain_character_length("\x01", 0), 0u);
  EXPECT_EQ(text::plain_character_length("\0"s, 0), 0u);
  EXPECT_EQ(text::plain_character_length("\xc2\x85", 0), 0u);  // NEL, a C1 control
  EXPECT_EQ(text::plain_character_length("\xc2\xa0", 0), 2u);  // no-break space
  EXPECT_EQ(text::plain_character_length("\xff", 0), 0u);
  EXPECT_EQ(text::plain_character_length("A", 1), 0u);
}

}  // namespace
