// Unpredictable names: session keys of the console, private topics.
#pragma once

#include <cstddef>
#include <string>

// bytes random bytes from the kernel, as 2 * bytes lower-case hex digits.
std::string random_hex(std::size_t bytes);
