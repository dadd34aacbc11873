// The clock the personal access file's sync check reads for its throttle:
// the time since the machine booted, from the monotonic clock. A check noted
// before the boot never holds the next one back, so tests that show it need
// a boot they can place; they replace the source here.
#pragma once
#ifndef VYN_INTERNAL_PERSONAL
#error "this header is internal to vyn_personal"
#endif

#include <cstdint>

namespace personal {

// Time since the boot in file-time units (100 ns).
using UptimeSource = uint64_t (*)();

// Replaces the source (nullptr: the monotonic clock again) and returns the
// one it replaced.
UptimeSource SetSyncUptimeSource(UptimeSource source);

} // namespace personal
