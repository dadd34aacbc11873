// Seams of the access-file loader for its tests: the timed stat that probes
// locations (a hung mount is simulated, never mounted), the values read once
// per process, a look at the delayed loader's queue, and the bounds of the
// sync check after a hit.
#pragma once
#ifndef VYN_INTERNAL_ACCESS
#error "this header is internal to vyn_access"
#endif

#include <cstdint>

#include "runtime/types.h"

namespace afloader {

using TimedStatFunction = HRESULT (*)(const WCHAR* path, uint32_t timeoutMs, void* context,
                                      uint32_t* mode);
// Replaces the timed stat (null restores StatPathTimed); returns the old one.
TimedStatFunction SetTimedStat(TimedStatFunction stat);
// Forgets the location time-out and LoadAfFromLocalFirst read at the first search.
void ForgetProcessValues();
// The location time-out in force (ms), reading it when needed.
uint32_t LocationTimeoutMs();
// Paths queued for the delayed loader and not yet taken; with hold, the
// loader's thread takes nothing until hold is switched off again.
uint32_t DelayedQueueLength();
void HoldDelayedLoader(bool hold);
// Drops every queued request.
void DropDelayedRequests();
// Calls to the cloud's or the personal access's entries not yet finished
// (a bounded one that overstayed its time-out ends later on its own thread).
uint32_t LiveUpCalls();
// The bounds of the personal access's sync check after a hit (1000 ms, and
// 30000 ms when the primary location is a SharePoint location): replaced,
// the old ones returned.
struct SyncCheckBounds {
    uint32_t localMs;
    uint32_t sharePointMs;
};
SyncCheckBounds SetSyncCheckBounds(SyncCheckBounds bounds);

} // namespace afloader
