// The broker's name looked up within a bound, before the library connects.
// The library starts its keep-alive clock before its own lookup, so a lookup
// slower than the keep-alive (5 s by default) would end every attempt before
// it began; and a lookup that hangs would hold the connection thread. Used on
// the connection thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The first address of host, as text (a numeric host comes back as it is),
// once the lookup has answered by deadline_ns (CLOCK_MONOTONIC); nullopt on
// failure or time-out, with why set. A lookup that times out goes on in the
// background, and the next call for the same host waits for it rather than
// starting another.
std::optional<std::string> look_up_within(const std::string &host, std::int64_t deadline_ns,
                                          std::string &why);
