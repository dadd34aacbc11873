// Part of the portable-path test program: masks every processor extension
// off before anything makes a key, so that the vector tests linked with it run
// on the table AES, the table GHASH and the portable hashes.
#include <gtest/gtest.h>

#include "crypto/aes.h"
#include "crypto/internal/cpufeatures.h"
#include "tests/crypto/codepaths.h"

namespace {

// A static object, so that even keys made by other initialisers or global
// environments take the portable path; it lasts as long as the program.
const cryptotest::ScopedCpuFeatureMask g_masked(kCpuFeatureAll);

TEST(PortablePaths, EveryExtensionIsOffAndKeysUseTheTables) {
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
