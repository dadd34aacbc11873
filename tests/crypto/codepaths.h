// The code paths that the crypto core chooses from the processor's features:
// the machine's own (instruction-set extensions where it has them) and the
// portable fallback, forced by masking every feature off. Tests that check
// published vectors run them through both; the portable test programs mask
// every feature off for the whole program (portable_paths.cpp).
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

// Masks features off for its lifetime, on top of those already masked, and
// then puts the mask back as it found it (so a scope inside a program that
// masks everything never turns the extensions back on). What is set up
// meanwhile keeps the path it chose.
class ScopedCpuFeatureMask {
public:
    explicit ScopedCpuFeatureMask(uint32_t disabled) : previous_(GetCpuFeatureMaskForTesting()) {
        SetCpuFeatureMaskForTesting(previous_ | disabled);
    }
    ~ScopedCpuFeatureMask() { SetCpuFeatureMaskForTesting(previous_); }
    ScopedCpuFeatureMask(const ScopedCpuFeatureMask&) = delete;
    ScopedCpuFeatureMask& operator=(const ScopedCpuFeatureMask&) = delete;

private:
    uint32_t previous_;
};

} // namespace cryptotest
