// Digests by hash type against coreutils' md5sum, sha1sum, sha256sum and
// sha512sum over the same bytes.
#include "access/hashbuffer.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "runtime/status.h"
#include "tests/support/bytes.h"
#include "tests/support/process.h"
#include "tests/support/settings_override.h"
#include "tests/support/tempdir.h"

namespace {
using vyntest::Hex;

TEST(HashBufferByType, MatchesCoreutils) {
    vyntest::TempDir dir;
    std::string data;
    // Builds 1000 bytes of the pattern (i*7+3) & 0xFF. For example, i = 0 gives 3, i = 1 gives 10,
    // and i = 36 gives 255.
    for (int i = 0; i < 1000; ++i)
        data += static_cast<char>((i * 7 + 3) & 0xFF);
    // The bytes are written to a file so the coreutils tool hashes exactly the same data.
    const std::string path = dir.write("data.bin", data);
    struct Case {
        uint32_t type;
        const char* tool;
        uint32_t size;
    };
    const Case cases[] = {{kHashTypeMd5, "md5sum", 16},
                          {kHashTypeSha1, "sha1sum", 20},
                          {kHashTypeSha256, "sha256sum", 32},
                          {kHashTypeSha512, "sha512sum", 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        const vyntest::ProcessResult result = vyntest::RunProgram({c.tool, path});
        ASSERT_EQ(result.exitCode, 0);
        BYTE* digest = nullptr;
        uint32_t size = 0;
        ASSERT_EQ(HashBufferByType(c.type, reinterpret_cast<const BYTE*>(data.data()),
                                   static_cast<uint32_t>(data.size()), &digest, &size),
                  S_OK);
        EXPECT_EQ(size, c.size);
        // The tool prints the hex digest followed by a space and the path, so only the text before
        // the first space is compared.
        EXPECT_EQ(Hex(digest, size), result.output.substr(0, result.output.find(' ')));
        // The caller owns the digest buffer and releases it with free.
        free(digest);
    }
}

TEST(HashBufferByType, UnknownTypesAndArguments) {
    const BYTE data[4] = {1, 2, 3, 4};
    BYTE* digest = reinterpret_cast<BYTE*>(1);
    uint32_t size = 77;
    // Each of these type ids is refused with E_VQ_CRYPTO_MECH_INVALID, and both outputs keep their
    // sentinel values.
    for (uint32_t type : {0u, 5u, 9u, 11u}) {
        EXPECT_EQ(HashBufferByType(type, data, 4, &digest, &size), E_VQ_CRYPTO_MECH_INVALID);
        EXPECT_EQ(digest, reinterpret_cast<BYTE*>(1)) << "outputs untouched";
        EXPECT_EQ(size, 77u);
    }
    // A null data pointer with a non-zero length is refused, and so is a null digest pointer.
    EXPECT_EQ(HashBufferByType(kHashTypeSha256, nullptr, 4, &digest, &size), E_INVALIDARG);
    EXPECT_EQ(HashBufferByType(kHashTypeSha256, data, 4, nullptr, &size), E_INVALIDARG);
    // No bytes: reported as misuse, then the digest of nothing.
    ASSERT_EQ(HashBufferByType(kHashTypeSha256, data, 0, &digest, &size), S_OK);
    EXPECT_EQ(Hex(digest, size),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    free(digest);
}

TEST(HashBufferByPolicy, TakesTheTypeOfTheHashAlgorithmPolicy) {
    vyntest::ScopedSettingsOverride settings;
    settings.Unfix(kSettingHashAlgorithm); // the shipped table fixes it at 3
    const BYTE data[3] = {'a', 'b', 'c'};
    struct Case {
        uint32_t policy; // 0: not set (the default, SHA-256)
        HRESULT status;
        uint32_t size;
    };
    // With no policy set the result is the SHA-256 size of 32. Policies 4 and 2 give 64 and 20
    // bytes, and policy 9 is refused.
    const Case cases[] = {
        {0, S_OK, 32}, {4, S_OK, 64}, {2, S_OK, 20}, {9, E_VQ_CRYPTO_MECH_INVALID, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.policy);
        // Clear makes each case start from an unset policy.
        settings.Clear();
        if (c.policy != 0) {
            ASSERT_EQ(settings.SetDword(kSettingHashAlgorithm, c.policy), S_OK);
        }
        BYTE* digest = nullptr;
        // The type is preset to 77 to show that a failed call leaves it untouched.
        uint32_t size = 0, type = 77;
        EXPECT_EQ(HashBufferByPolicy(data, 3, &digest, &size, &type), c.status);
        if (c.status == S_OK) {
            EXPECT_EQ(size, c.size);
            // The reported type is the policy value, or the SHA-256 type when no policy is set.
            EXPECT_EQ(type, c.policy != 0 ? c.policy : kHashTypeSha256);
        } else {
            EXPECT_EQ(type, 77u);
        }
        free(digest);
    }
}

} // namespace
