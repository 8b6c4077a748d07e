// Process descriptors. The C library's header lacks its C linkage in C++
// (Debian 12's glibc 2.36), so its declarations are taken in here as C.
#pragma once

extern "C" {
#include <sys/pidfd.h>
}
