// Part of the portable-path test program: masks every processor extension
// off before anything makes a key, so that the vector tests linked with it run
// on the table AES, the table GHASH and the portable hashes.
#include <gtest/gtest.h>

#include "crypto/aes.h"
#include "crypto/internal/cpufeatures.h"

namespace {

// A static initialiser, so that even keys made by other initialisers or
// global environments take the portable path.
const bool g_masked = [] {
    SetCpuFeatureMaskForTesting(kCpuFeatureAll);
    return true;
}();

TEST(PortablePaths, EveryExtensionIsOffAndKeysUseTheTables) {
    ASSERT_TRUE(g_masked);
    const CpuFeatures& cpu = GetCpuFeatures();
    EXPECT_FALSE(cpu.aesni || cpu.pclmul || cpu.sha || cpu.avx2 || cpu.ssse3 || cpu.sse41 ||
                 cpu.vaes || cpu.vpclmul);
    const uint8_t bytes[32] = {1, 2, 3};
    for (uint32_t length : {16u, 24u, 32u}) {
        void* key = nullptr;
        ASSERT_EQ(AesCreateKey(nullptr, nullptr, bytes, length, &key), CryptoResult::OK);
        EXPECT_EQ(static_cast<const AesKey*>(key)->accelerated, 0) << length;
        AesFreeKey(nullptr, key);
    }
}

} // namespace
