// The token page's seams. Its clock: every interval of its refresh timer, in
// milliseconds, passes through here, so that tests can record and shorten
// them. Its trust engine: made by CreateConfiguredTrust unless a test puts
// another maker in. Null puts the real one back.
#pragma once
#ifndef VYN_INTERNAL_WIZARDS
#error "this header is internal to vyn_wizards"
#endif

#include <cstdint>

#include "pki/trust.h"

namespace tokenpage {

typedef uint32_t (*IntervalFunction)(uint32_t ms);
void SetIntervalFunctionForTesting(IntervalFunction function);
uint32_t Interval(uint32_t ms);

typedef HRESULT (*TrustFactory)(iVQTrust** out, uint32_t flags, uint32_t ekuSetting);
void SetTrustFactoryForTesting(TrustFactory factory);
HRESULT CreateTrust(iVQTrust** out, uint32_t flags, uint32_t ekuSetting);

// The token list's refresh period and the first read after the page shows.
constexpr uint32_t kRefreshPeriodMs = 1000;
constexpr uint32_t kFirstRefreshMs = 1;

} // namespace tokenpage
