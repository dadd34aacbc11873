// The code paths that the crypto core chooses from the processor's features:
// the machine's own (instruction-set extensions where it has them) and the
// portable fallback, forced by masking every feature off. Tests that check
// published vectors run them through both.
#pragma once

#include <cstdint>
#include <string>

#include "crypto/internal/cpufeatures.h"

namespace cryptotest {

struct CodePath {
    const char* name;
    uint32_t disabledFeatures;
};

constexpr CodePath kCodePaths[] = {{"Machine", 0}, {"Portable", kCpuFeatureAll}};

// Masks features off for its lifetime; what is set up meanwhile keeps the
// path it chose.
class ScopedCpuFeatureMask {
public:
    explicit ScopedCpuFeatureMask(uint32_t disabled) { SetCpuFeatureMaskForTesting(disabled); }
    ~ScopedCpuFeatureMask() { SetCpuFeatureMaskForTesting(0); }
    ScopedCpuFeatureMask(const ScopedCpuFeatureMask&) = delete;
    ScopedCpuFeatureMask& operator=(const ScopedCpuFeatureMask&) = delete;
};

} // namespace cryptotest
