// The processor's instruction-set extensions that the cryptographic core can
// use (AES-NI, carry-less multiplication, the SHA extensions, AVX2, VAES,
// MULX, ADX and AVX-512 IFMA),
// read once from CPUID. Each algorithm chooses its code path from these when
// its descriptor or key is set up, never per block. Tests and benchmarks mask
// features off to run and measure the portable fallback on the same machine.
#pragma once
#ifndef VYN_INTERNAL_CRYPTO
#error "this header is internal to vyn_crypto"
#endif

#include <cstdint>

struct CpuFeatures {
    bool ssse3;
    bool sse41;
    bool aesni;      // AESENC/AESDEC and friends
    bool pclmul;     // PCLMULQDQ
    bool avx2;       // with the OS saving the YMM state
    bool sha;        // SHA-1 and SHA-256 extensions
    bool vaes;       // VEX-encoded AES on YMM registers
    bool vpclmul;    // VEX-encoded PCLMULQDQ on YMM registers
    bool bmi2;       // MULX and friends
    bool adx;        // ADCX/ADOX: two independent carry chains
    bool avx512ifma; // 52-bit multiply-add on ZMM registers, with the OS saving them
};

// The features in force: those the processor and OS support, less any masked
// off by SetCpuFeatureMaskForTesting.
const CpuFeatures& GetCpuFeatures();

// Feature bits for the mask.
constexpr uint32_t kCpuFeatureAesNi = 1u << 0;
constexpr uint32_t kCpuFeaturePclmul = 1u << 1;
constexpr uint32_t kCpuFeatureSha = 1u << 2;
constexpr uint32_t kCpuFeatureAvx2 = 1u << 3;
constexpr uint32_t kCpuFeatureSsse3 = 1u << 4;
constexpr uint32_t kCpuFeatureSse41 = 1u << 5;
constexpr uint32_t kCpuFeatureVaes = 1u << 6;
constexpr uint32_t kCpuFeatureVpclmul = 1u << 7;
constexpr uint32_t kCpuFeatureBmi2 = 1u << 8;
constexpr uint32_t kCpuFeatureAdx = 1u << 9;
constexpr uint32_t kCpuFeatureAvx512Ifma = 1u << 10;
constexpr uint32_t kCpuFeatureAll = 0x7FFu;

// Test and benchmark seam: turn the given features off (0 restores what the
// machine has). Code paths already chosen for existing keys or contexts keep
// theirs; callers set the mask before they set up what they measure.
void SetCpuFeatureMaskForTesting(uint32_t disabled);
// The mask in force, so that a test can put it back as it found it.
uint32_t GetCpuFeatureMaskForTesting();
