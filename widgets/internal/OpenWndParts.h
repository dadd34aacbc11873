// The container-open prompt's pure steps, which its tests reach without a
// dialog: which accesses a request may use or show, the remembered logins,
// key files and tokens ("LastKas"), and the one place every timer interval of
// the prompt passes through.
#pragma once
#ifndef VYN_INTERNAL_WIDGETS
#error "this header is internal to vyn_widgets"
#endif

#include <cstdint>

#include "crypto/servicerecords.h"
#include "runtime/types.h"

namespace openwnd {

// Access flags (the low word of an access description's flags value).
enum : uint32_t {
    kAccessRecovery = 0x1,
    kAccessAdministrator = 0x2,
    kAccessMandatory = 0x4,
    kAccessSpecial = 0x10,
    kAccessHelpdeskOnly = 0x40,
};

uint32_t AccessFlags(const VQCA_AccessInfo& access);
// Whether a request with these options may open the access; keepSpecial
// lets accesses with flag 0x10 through.
bool IsAccessUsable(const VQCA_AccessInfo& access, uint32_t options, bool keepSpecial);
// Whether the access is listed (logins, tooltips, remembered key files).
bool IsAccessShown(const VQCA_AccessInfo& access, uint32_t options);

// "LastKas" under the user's product key: one sub-key per access id (braced
// upper-case GUID text) with the values "Password" (login), "KeyFile" (path)
// and "Card" (token name).
enum : uint32_t { kLastKasAny = 0, kLastKasLogin = 1, kLastKasKeyFile = 2, kLastKasCard = 3 };
// Reads "Card" (kind 0 or 3), then "KeyFile" (0 or 2), then "Password" (0 or
// 1); the first value found gives *found and a heap copy in *value.
// E_FILE_NOT_FOUND when the key or every value asked for is missing.
HRESULT ReadLastKas(const uint8_t id[16], uint32_t kind, uint32_t* found, WCHAR** value);
HRESULT WriteLastKas(const uint8_t id[16], uint32_t kind, const WCHAR* value);
// A missing value counts as success, a missing key is E_FILE_NOT_FOUND.
HRESULT DeleteLastKas(const uint8_t id[16], uint32_t kind);

// Every interval of the prompt's timers, in milliseconds, passes through
// here. Tests install a function that records and shortens them; null puts
// the real clock back.
typedef uint32_t (*IntervalFunction)(uint32_t ms);
void SetIntervalFunctionForTesting(IntervalFunction function);
uint32_t Interval(uint32_t ms);

} // namespace openwnd
