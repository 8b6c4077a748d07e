// How long the calling thread has waited for a CPU while it could run: the
// kernel's schedstat "run_delay". A loop that came back late while this grew
// by as much was held up by a busy machine, not stopped (a stopped process
// is not runnable, so its wait does not grow).
#pragma once

#include <cstdint>
#include <optional>

namespace cpu_wait {

// Nanoseconds since the thread started; nullopt where the kernel does not
// keep the count (built without scheduler statistics).
std::optional<std::int64_t> thread_ns();

}  // namespace cpu_wait
