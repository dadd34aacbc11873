// The core's floor: buffer clearing, the allocator hook, the generic secret
// key, the lookups by id and the process-wide settings.
#include "crypto/descriptors.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/internal/dh.h"
#include "crypto/internal/secretkey.h"
#include "crypto/memory.h"
#include "crypto/rsa.h"
#include "runtime/status.h"
#include "tests/crypto/test_allocator.h"

namespace {

using cryptotest::g_stats;
using cryptotest::kCountingAllocator;
using cryptotest::ResetAllocator;

// Each buffer is filled with 0xA5 and WipeBuffer clears length bytes starting at offset. Every
// byte outside that span, including the two spare bytes at the end, must keep 0xA5. The lengths
// sit just under, at and just over 8, plus a long odd tail of 4097. The offsets start the span off
// alignment.
TEST(CryptoMemory, WipeAndZeroClearEveryByte) {
    for (size_t length : {1u, 7u, 8u, 9u, 4097u})
        for (size_t offset : {0u, 1u, 3u}) { // unaligned starts too
            std::vector<unsigned char> buffer(length + offset + 2, 0xA5);
            WipeBuffer(buffer.data() + offset, length);
            for (size_t i = 0; i < buffer.size(); ++i) {
                const bool inside = i >= offset && i < offset + length;
                ASSERT_EQ(buffer[i], inside ? 0 : 0xA5) << length << " at " << i;
            }
            // The buffer is refilled with a second pattern so ZeroBuffer is checked on nonzero
            // bytes rather than on what the wipe left behind. ZeroBuffer must also return the
            // start pointer it was given.
            std::fill(buffer.begin(), buffer.end(), 0x5A);
            EXPECT_EQ(ZeroBuffer(buffer.data() + offset, length), buffer.data() + offset);
            for (size_t i = offset; i < offset + length; ++i)
                ASSERT_EQ(buffer[i], 0);
            // Only the byte right after the span is checked here. The full guard check was done in
            // the WipeBuffer loop above.
            EXPECT_EQ(buffer[offset + length], 0x5A);
        }
    // A zero length must leave the byte untouched for both functions. WipeBuffer must also accept
    // a null pointer when the length is zero; ZeroBuffer is not tried with null.
    unsigned char untouched = 0x77;
    WipeBuffer(&untouched, 0);
    ZeroBuffer(&untouched, 0);
    EXPECT_EQ(untouched, 0x77);
    WipeBuffer(nullptr, 0);
}

// The count is in 16-bit units, so 3 means 6 bytes, and the bytes of each pair trade places.
// Swapping twice gives back the input, and the second call passes the same buffer as source and
// destination.
TEST(CryptoMemory, SwapBytes16) {
    const unsigned char in[] = {1, 2, 3, 4, 5, 6};
    unsigned char out[6] = {};
    SwapBytes16(in, 3, out);
    const unsigned char expected[] = {2, 1, 4, 3, 6, 5};
    EXPECT_EQ(memcmp(out, expected, 6), 0);
    SwapBytes16(out, 3, out); // in place
    EXPECT_EQ(memcmp(out, in, 6), 0);
}

// ResetAllocator clears g_stats. The live count rises on each counting allocation and falls on its
// free. The counting allocator is used once, so made ends at 1: the calls through the null-member
// record and the null pointer below do not reach its hooks.
TEST(CryptoMemory, AllocatorHookAndDefaults) {
    ResetAllocator();
    void* p = CryptoAlloc(&kCountingAllocator, 40);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(g_stats.live, 1);
    CryptoFree(&kCountingAllocator, p);
    EXPECT_EQ(g_stats.live, 0);
    // A record with null members, or no record, means malloc and free.
    const CryptoAllocator empty = {nullptr, nullptr};
    for (const CryptoAllocator* allocator :
         {&empty, static_cast<const CryptoAllocator*>(nullptr)}) {
        void* q = CryptoAlloc(allocator, 16);
        ASSERT_NE(q, nullptr);
        CryptoFree(allocator, q);
    }
    EXPECT_EQ(g_stats.made, 1);
}

// SecretKeyCreate must copy the caller's bytes into storage taken from the given allocator. The
// key's byte pointer therefore differs from the input while its contents match.
TEST(SecretKey, CreateCopiesAndFreeReleases) {
    const uint8_t bytes[] = {9, 8, 7, 6, 5};
    ResetAllocator();
    void* key = nullptr;
    ASSERT_EQ(SecretKeyCreate(&kCountingAllocator, nullptr, bytes, sizeof bytes, &key),
              CryptoResult::OK);
    auto* secret = static_cast<SecretKey*>(key);
    EXPECT_NE(secret->bytes, bytes);
    EXPECT_EQ(memcmp(secret->bytes, bytes, sizeof bytes), 0);
    EXPECT_EQ(SecretKeyLength(key), 5u);
    // The class table's keyLength and free reach the same key as the direct functions. Freeing
    // through the class with the counting allocator must bring live back to zero.
    EXPECT_EQ(kSecretKeyClass.keyLength(key), 5u);
    kSecretKeyClass.free(&kCountingAllocator, key);
    EXPECT_EQ(g_stats.live, 0);

    // SecretKeyLength of null is 0, and SecretKeyFree accepts a null allocator and a null key.
    EXPECT_EQ(SecretKeyLength(nullptr), 0u);
    SecretKeyFree(nullptr, nullptr);
    // SecretKeyCheckLength accepts both 0 and 100000, yet SecretKeyCreate still refuses a zero
    // length. The empty case is therefore rejected by Create itself, not by the length check.
    EXPECT_EQ(SecretKeyCheckLength(0), CryptoResult::OK);
    EXPECT_EQ(SecretKeyCheckLength(100000), CryptoResult::OK);
    // ARG covers a zero length, null bytes with a nonzero length, and a null out pointer.
    EXPECT_EQ(SecretKeyCreate(nullptr, nullptr, bytes, 0, &key), CryptoResult::ARG);
    EXPECT_EQ(SecretKeyCreate(nullptr, nullptr, nullptr, 5, &key), CryptoResult::ARG);
    EXPECT_EQ(SecretKeyCreate(nullptr, nullptr, bytes, 5, nullptr), CryptoResult::ARG);

    // The lambda always frees k, so SecretKeyFree must cope with whatever k holds after a failed
    // create. The helper is told that MEM is the expected failure and reports trouble in problem.
    // Its returned count must be 2.
    std::string problem;
    const long allocations = cryptotest::CheckEveryAllocationFailure(
        [&] {
            void* k = nullptr;
            CryptoResult r = SecretKeyCreate(&kCountingAllocator, nullptr, bytes, 5, &k);
            SecretKeyFree(&kCountingAllocator, k);
            return r;
        },
        CryptoResult::MEM, &problem);
    EXPECT_EQ(allocations, 2) << problem;
}

// Each row is an id with its expected block and digest sizes. For example, id 11 must report a
// 128-byte block and a 64-byte digest.
TEST(Descriptors, HashAndDerivationLookups) {
    const struct {
        uint32_t id;
        uint32_t block, digest;
    } hashes[] = {{1, 64, 16}, {2, 64, 20}, {9, 64, 32}, {11, 128, 64}};
    for (const auto& h : hashes) {
        const HashDescriptor* d = GetHashDescriptor(h.id);
        ASSERT_NE(d, nullptr) << h.id;
        EXPECT_EQ(d->kind, CRYPTO_KIND_HASH);
        EXPECT_EQ(d->blockSize(), h.block);
        EXPECT_EQ(d->digestSize(), h.digest);
    }
    // The gaps between the hash ids must return null, including 10, the generic secret's id, and
    // the largest 32-bit value.
    for (uint32_t id : {0u, 3u, 4u, 5u, 6u, 7u, 8u, 10u, 12u, 13u, 20u, 0xFFFFFFFFu})
        EXPECT_EQ(GetHashDescriptor(id), nullptr) << id;

    // Only id 20 is a MAC. KDFs fill exactly ids 21 through 24, so 20 and 25 must both be null.
    ASSERT_NE(GetMacDescriptor(20), nullptr);
    EXPECT_EQ(GetMacDescriptor(20)->kind, CRYPTO_KIND_MAC);
    EXPECT_EQ(GetMacDescriptor(9), nullptr);
    EXPECT_EQ(GetMacDescriptor(21), nullptr);
    for (uint32_t id = 21; id <= 24; ++id) {
        ASSERT_NE(GetKdfDescriptor(id), nullptr) << id;
        EXPECT_EQ(GetKdfDescriptor(id)->kind, CRYPTO_KIND_KDF);
    }
    EXPECT_EQ(GetKdfDescriptor(20), nullptr);
    EXPECT_EQ(GetKdfDescriptor(25), nullptr);
}

TEST(Descriptors, CipherLookups) {
    const CipherDescriptor* cipher = nullptr;
    const SymKeyClass* keyClass = nullptr;
    // The generic secret has a key class but no cipher; RSA has neither.
    EXPECT_EQ(GetCipherDescriptor(10, &cipher), E_VQ_CRYPTO_MECH_INVALID);
    ASSERT_EQ(GetSymKeyClass(10, &keyClass), S_OK);
    EXPECT_EQ(keyClass, &kSecretKeyClass);
    EXPECT_EQ(keyClass->kind, CRYPTO_KIND_SYM_KEY_CLASS);
    for (uint32_t id : {0u, 1u, 7u, 9u, 12u, 19u, 20u}) {
        // Both out pointers are preset to a sentinel of 1, so any write on a failed lookup would
        // show in the checks below.
        cipher = reinterpret_cast<const CipherDescriptor*>(1);
        keyClass = reinterpret_cast<const SymKeyClass*>(1);
        EXPECT_EQ(GetCipherDescriptor(id, &cipher), E_VQ_CRYPTO_MECH_INVALID) << id;
        EXPECT_EQ(GetSymKeyClass(id, &keyClass), E_VQ_CRYPTO_MECH_INVALID) << id;
        // The out values are written only on success.
        EXPECT_EQ(cipher, reinterpret_cast<const CipherDescriptor*>(1));
        EXPECT_EQ(keyClass, reinterpret_cast<const SymKeyClass*>(1));
    }
}

TEST(Descriptors, ExternalCipherRegistration) {
    const CipherDescriptor* cipher = reinterpret_cast<const CipherDescriptor*>(1);
    const SymKeyClass* keyClass = nullptr;
    // Nothing registered: a null descriptor, and no key class to read from it.
    ASSERT_EQ(GetCipherDescriptor(CRYPTO_ALG_SYMEXT, &cipher), S_OK);
    EXPECT_EQ(cipher, nullptr);
    EXPECT_EQ(GetSymKeyClass(CRYPTO_ALG_SYMEXT, &keyClass), E_VQ_CRYPTO_MECH_INVALID);

    // These are static because the registry returns the very pointer it was given, so they must
    // outlive the registration. Only the kind and the link to externalClass are read; every
    // function slot stays null.
    static const SymKeyClass externalClass = {CRYPTO_KIND_SYM_KEY_CLASS, nullptr, nullptr, nullptr,
                                              nullptr};
    static const CipherDescriptor external = {
        CRYPTO_KIND_BLOCK_CIPHER, &externalClass, nullptr, nullptr, nullptr, nullptr};
    // Registering under AES, a built-in id, is refused with ARG, and the SYMEXT slot stays empty.
    EXPECT_EQ(SetExternalCipherDescriptor(CRYPTO_ALG_AES, &external), CryptoResult::ARG);
    ASSERT_EQ(GetCipherDescriptor(CRYPTO_ALG_SYMEXT, &cipher), S_OK);
    EXPECT_EQ(cipher, nullptr);

    // Once registered, the SYMEXT key class is the one linked from the registered descriptor.
    ASSERT_EQ(SetExternalCipherDescriptor(CRYPTO_ALG_SYMEXT, &external), CryptoResult::OK);
    ASSERT_EQ(GetCipherDescriptor(CRYPTO_ALG_SYMEXT, &cipher), S_OK);
    EXPECT_EQ(cipher, &external);
    ASSERT_EQ(GetSymKeyClass(CRYPTO_ALG_SYMEXT, &keyClass), S_OK);
    EXPECT_EQ(keyClass, &externalClass);

    // Passing null clears the process-wide slot. This returns it to the empty state this test
    // expects at its start.
    ASSERT_EQ(SetExternalCipherDescriptor(CRYPTO_ALG_SYMEXT, nullptr), CryptoResult::OK);
    ASSERT_EQ(GetCipherDescriptor(CRYPTO_ALG_SYMEXT, &cipher), S_OK);
    EXPECT_EQ(cipher, nullptr);
}

TEST(Descriptors, ExternalRandomAndModeOne) {
    EXPECT_EQ(GetExternalRandomDescriptor(), nullptr);
    // The pointer is an unrelated object recast. It is only stored and read back, never called,
    // and it is cleared again at the end.
    const auto* fake = reinterpret_cast<const RandomDescriptor*>(&kSecretKeyClass);
    EXPECT_EQ(SetExternalRandomDescriptor(fake), CryptoResult::OK);
    EXPECT_EQ(GetExternalRandomDescriptor(), fake);
    EXPECT_EQ(SetExternalRandomDescriptor(nullptr), CryptoResult::OK);
    EXPECT_EQ(GetExternalRandomDescriptor(), nullptr);

    // Mode 1 is unavailable, so asking for it returns 3 and leaves state as it was. Asking for 0
    // returns 0 and writes 0 to state, and a null state pointer is accepted with 0.
    EXPECT_EQ(IsMode1Available(), 0);
    uint32_t state = 7;
    EXPECT_EQ(SetMode1(1, &state), 3u);
    EXPECT_EQ(state, 7u);
    EXPECT_EQ(SetMode1(0, &state), 0u);
    EXPECT_EQ(state, 0u);
    EXPECT_EQ(SetMode1(0, nullptr), 0u);
}

// Strict mode cannot be cleared, so it is switched on in a child process.
TEST(Descriptors, StrictModeRefusesOnlyAes) {
    // Every check in the child is folded into one flag and reported through the exit code.
    // aesBefore must not already be the AES-NI error, so the refusal seen afterwards comes from
    // SetStrictMode. DES must return the same result as before, and the generic secret class and
    // SHA-256 must still be found.
    EXPECT_EXIT(
        {
            const CipherDescriptor* cipher = nullptr;
            const SymKeyClass* keyClass = nullptr;
            const HRESULT aesBefore = GetCipherDescriptor(CRYPTO_ALG_AES, &cipher);
            const HRESULT desBefore = GetCipherDescriptor(CRYPTO_ALG_DES, &cipher);
            SetStrictMode();
            bool ok = aesBefore != E_VQ_CRYPTO_NO_AESNI_INSTRUCTIONS_SET;
            ok &= GetCipherDescriptor(CRYPTO_ALG_AES, &cipher) ==
                  E_VQ_CRYPTO_NO_AESNI_INSTRUCTIONS_SET;
            ok &=
                GetSymKeyClass(CRYPTO_ALG_AES, &keyClass) == E_VQ_CRYPTO_NO_AESNI_INSTRUCTIONS_SET;
            ok &= GetCipherDescriptor(CRYPTO_ALG_DES, &cipher) == desBefore;
            ok &= GetSymKeyClass(CRYPTO_ALG_SECRET, &keyClass) == S_OK;
            ok &= GetHashDescriptor(CRYPTO_ALG_SHA256) != nullptr;
            exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace

TEST(Descriptors, AsymmetricKeyClassLookups) {
    // The RSA class must provide both generation and import.
    const AsymKeyClass* rsa = GetAsymKeyClass(CRYPTO_ALG_RSA);
    ASSERT_NE(rsa, nullptr);
    EXPECT_EQ(rsa->kind, CRYPTO_KIND_ASYM_KEY_CLASS);
    EXPECT_NE(rsa->generate, nullptr) << "the RSA class must be able to generate keys";
    EXPECT_NE(rsa->importKey, nullptr);
    // The generic asymmetric lookup for DH must return the same pointer as the DH-specific lookup,
    // and it must not be null.
    EXPECT_EQ(GetAsymKeyClass(CRYPTO_ALG_DH), GetDhKeyClass(CRYPTO_ALG_DH));
    EXPECT_NE(GetAsymKeyClass(CRYPTO_ALG_DH), nullptr);
    // The listed ids, from 0 up to 0xFFFF, have no asymmetric class.
    for (uint32_t other : {0u, 3u, 6u, 8u, 18u, 20u, 0xFFFFu})
        EXPECT_EQ(GetAsymKeyClass(other), nullptr) << other;
}
