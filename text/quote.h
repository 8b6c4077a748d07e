// Text that came from outside (the network, a file, the command line) made
// safe to show inside one console line: it can neither end the line, nor
// send a terminal control sequence, nor flood the console.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// At most this many bytes of the outside text are shown; a longer one is cut
// there and says how long it was.
inline constexpr std::size_t kQuotedBytesMax = 200;

// Line feed, carriage return and tab as \n, \r, \t; a backslash as \\; any
// other control character (C0, DEL, C1) and every byte that is not part of
// well-formed UTF-8 as \xNN. Printable UTF-8 (Chinese included) is kept.
// Cut after kQuotedBytesMax bytes, never inside a character, with a marker:
// "... (280000 bytes)".
std::string quote_outside(std::string_view outside);

// The length of the character at text[at] when it is well-formed UTF-8 and
// not a control character (U+0000-U+001F, U+007F-U+009F); 0 otherwise.
std::size_t plain_character_length(std::string_view text, std::size_t at);

}  // namespace text
