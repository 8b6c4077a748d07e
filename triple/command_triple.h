// The command triple (gvalt): what the last drive or pin command left for the drives.
#pragma once

#include <cstddef>

inline constexpr std::size_t kTripleType = 0;   // a drive's "type"; 0 after a pin command
inline constexpr std::size_t kTripleMode = 1;   // a drive's "mode"; the pin of a pin command
inline constexpr std::size_t kTripleValue = 2;  // a drive's "val"; the level of a pin command
inline constexpr std::size_t kTripleBytes = 4;  // the last byte is always 0

using CommandTriple = unsigned char[kTripleBytes];
