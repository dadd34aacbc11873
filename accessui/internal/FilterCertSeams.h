// The seams of the certificate selection that tests replace: the clock the
// wait dialog's minimum time is measured with, the length in milliseconds of
// a hold of whole seconds, and the maker of the trust engine.
#pragma once
#ifndef VYN_INTERNAL_ACCESSUI
#error "this header is internal to vyn_accessui"
#endif

#include <cstdint>

#include "pki/trust.h"
#include "runtime/types.h"

struct FilterCertSeams {
    // Whole seconds since 1970.
    uint32_t (*nowSeconds)();
    // The hold timer's interval for that many seconds.
    int (*holdMilliseconds)(uint32_t seconds);
    // CreateConfiguredTrust's form.
    HRESULT (*createTrust)(iVQTrust** out, uint32_t flags, uint32_t ekuSetting);
};

// Installs the non-null entries over the real ones (null: all real again) and
// returns the seams in force before.
FilterCertSeams SetFilterCertSeamsForTesting(const FilterCertSeams* seams);
