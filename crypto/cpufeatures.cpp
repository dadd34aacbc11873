/*
 * Detects once which instruction-set extensions the processor offers and hands out that set with
 * any features switched off by a process-wide mask. The first call of MachineFeatures runs the
 * detection through a function-local static. GetCpuFeatures returns that static directly while the
 * mask is zero. Otherwise it copies it, clears the masked features and keeps the copy in a
 * thread-local. The mask can only hide features, never add them; on other architectures every
 * feature stays false.
 */
#include "crypto/internal/cpufeatures.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

CpuFeatures DetectCpuFeatures() {
    CpuFeatures f{};
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    // A processor without leaf 1 leaves every feature false.
    if (!__get_cpuid(1, &a, &b, &c, &d)) {
        return f;
    }
    f.ssse3 = (c >> 9) & 1;
    f.sse41 = (c >> 19) & 1;
    f.pclmul = (c >> 1) & 1;
    f.aesni = (c >> 25) & 1;
    const bool osxsave = (c >> 27) & 1;
    const bool avx = (c >> 28) & 1;
    bool ymmSaved = false, zmmSaved = false;
    // XGETBV may run only when OSXSAVE is set, and the wide-register features count only when the
    // operating system saves those registers.
    if (osxsave && avx) {
        unsigned lo = 0, hi = 0;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        ymmSaved = (lo & 0x6) == 0x6;   // XMM and YMM state enabled by the OS
        zmmSaved = (lo & 0xE6) == 0xE6; // and the opmask and ZMM state
    }
    unsigned maxLeaf = __get_cpuid_max(0, nullptr);
    // Leaf 7 is queried only when the processor reports it as available.
    if (maxLeaf >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        // AVX2, VAES and VPCLMUL need saved YMM state and IFMA needs saved ZMM state; SHA, BMI2
        // and ADX do not depend on it.
        f.avx2 = ymmSaved && ((b >> 5) & 1);
        f.sha = (b >> 29) & 1;
        f.vaes = ymmSaved && ((c >> 9) & 1);
        f.vpclmul = ymmSaved && ((c >> 10) & 1);
        f.bmi2 = (b >> 8) & 1;
        f.adx = (b >> 19) & 1;
        f.avx512ifma = zmmSaved && ((b >> 16) & 1) && ((b >> 21) & 1); // AVX512F and IFMA
    }
#endif
    return f;
}

const CpuFeatures& MachineFeatures() {
    static const CpuFeatures features = DetectCpuFeatures();
    return features;
}

std::atomic<uint32_t> g_mask{0};
thread_local CpuFeatures t_view{};

} // namespace

const CpuFeatures& GetCpuFeatures() {
    // A relaxed load is enough because the mask is one word and publishes no other data.
    const uint32_t m = g_mask.load(std::memory_order_relaxed);
    if (m == 0) {
        return MachineFeatures();
    }
    CpuFeatures f = MachineFeatures();
    f.aesni = f.aesni && !(m & kCpuFeatureAesNi);
    f.pclmul = f.pclmul && !(m & kCpuFeaturePclmul);
    f.sha = f.sha && !(m & kCpuFeatureSha);
    f.avx2 = f.avx2 && !(m & kCpuFeatureAvx2);
    f.ssse3 = f.ssse3 && !(m & kCpuFeatureSsse3);
    f.sse41 = f.sse41 && !(m & kCpuFeatureSse41);
    f.vaes = f.vaes && !(m & kCpuFeatureVaes);
    f.vpclmul = f.vpclmul && !(m & kCpuFeatureVpclmul);
    f.bmi2 = f.bmi2 && !(m & kCpuFeatureBmi2);
    f.adx = f.adx && !(m & kCpuFeatureAdx);
    f.avx512ifma = f.avx512ifma && !(m & kCpuFeatureAvx512Ifma);
    // The copy goes into the thread-local so a reference can be returned; the next masked call on
    // the same thread overwrites it.
    t_view = f;
    return t_view;
}

// Each set bit hides one feature from later GetCpuFeatures calls; zero restores the detected set.
void SetCpuFeatureMaskForTesting(uint32_t disabled) {
    g_mask.store(disabled, std::memory_order_relaxed);
}

uint32_t GetCpuFeatureMaskForTesting() {
    return g_mask.load(std::memory_order_relaxed);
}
