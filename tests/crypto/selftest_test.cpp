// The module's known-answer tests: they pass on the built-in vectors, a
// changed expected value of any group makes them (and the module core's start)
// fail, malformed descriptors are refused before any vector is tried, and the
// built-in RSA-PSS vector is the published one.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/aes.h"
#include "crypto/internal/keyregistry.h"
#include "crypto/internal/modulestart.h"
#include "crypto/internal/selftest.h"
#include "runtime/status.h"
#include "tests/crypto/test_allocator.h"
#include "tests/crypto/vectors.h"

namespace {

using Bytes = std::vector<uint8_t>;

class SelfTest : public ::testing::Test {
protected:
    // SetSelfTestFault takes no handle, so the injected fault is shared state that outlives the
    // test that set it. It is cleared here as well, so a test that ends early on an ASSERT still
    // leaves later tests with every group passing.
    void TearDown() override { SetSelfTestFault(kSelfTestFaultNone); }
};

// Covers the algorithm groups run together, the random-generator group, and the AES descriptor run
// alone under a name.
TEST_F(SelfTest, BuiltInVectorsPass) {
    EXPECT_EQ(RunCryptoSelfTests(), S_OK);
    EXPECT_EQ(SelfTestDrbgs(), S_OK);
    EXPECT_EQ(SelfTestBlockCipher("AES soft", &kAesDescriptor), S_OK);
}

// A changed byte in any stored expected value fails its group and, for the
// algorithm tests, the start of the module core, which then holds nothing.
TEST_F(SelfTest, CorruptedVectorFailsStart) {
    // Each row pairs an injected fault group with that group's own test. coreStart is true only
    // for groups that RunCryptoSelfTests and core start also run; the generator row is the only
    // false one.
    const struct {
        SelfTestFault group;
        HRESULT (*test)();
        bool coreStart;
    } cases[] = {
        {kSelfTestFaultBlockCipher, SelfTestBlockCiphers, true},
        {kSelfTestFaultHash, SelfTestHashes, true},
        {kSelfTestFaultHmac, SelfTestHmac, true},
        {kSelfTestFaultRsaPss, SelfTestRsaPss, true},
        {kSelfTestFaultDrbg, SelfTestDrbgs, false},
    };
    // Per row: inject, see the group's test fail, check the combined run and the core, then clear
    // and see the group pass again. That order means no row hands its fault to the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.group);
        SetSelfTestFault(c.group);
        EXPECT_EQ(c.test(), E_FAIL);
        if (c.coreStart) {
            EXPECT_EQ(RunCryptoSelfTests(), E_FAIL);
            // After a failed start the core stays unstarted, so both the object count and stop
            // answer E_NOT_INITIALIZED rather than reporting an empty registry.
            EXPECT_EQ(CryptoCoreStart(kCoreStartSelfTests), E_FAIL);
            uint32_t count = 0;
            EXPECT_EQ(CryptGetObjectCount(&count), E_NOT_INITIALIZED);
            EXPECT_EQ(CryptoCoreStop(), E_NOT_INITIALIZED);
        } else {
            EXPECT_EQ(RunCryptoSelfTests(), S_OK); // the generators are not the core's
        }
        // Cleared inside the loop, so each row sees exactly one corrupted group.
        SetSelfTestFault(kSelfTestFaultNone);
        EXPECT_EQ(c.test(), S_OK);
    }
    // With no fault left, a start must succeed after all the refused ones, so the failures left
    // nothing behind that blocks a start. The stop pairs with it.
    ASSERT_EQ(CryptoCoreStart(kCoreStartSelfTests), S_OK);
    EXPECT_EQ(CryptoCoreStop(), S_OK);
}

// Has the AES encrypt's behaviour but is a different function, so the descriptor below has an
// encrypt pointer other than the built-in one.
CryptoResult Encrypt(void* key, const uint8_t* in, uint8_t* out, size_t length) {
    return kAesDescriptor.encrypt(key, in, out, length);
}
// This and FourBytes return block sizes other than the 16 bytes of AES.
uint32_t TwelveBytes() {
    return 12;
}
uint32_t FourBytes() {
    return 4;
}

TEST_F(SelfTest, MalformedDescriptorsFailBeforeAnyVector) {
    const uint8_t zero[16] = {};
    // A vector that would fail if it were tried.
    const KnownAnswerVector wrong[] = {{16, zero, zero, zero, nullptr}, {0, {}, {}, {}, {}}};
    // The rest of the descriptor is AES, so the refusal here comes from the wrong vector itself
    // and not from the descriptor.
    CipherDescriptor base = kAesDescriptor;
    base.knownAnswers = wrong;
    EXPECT_EQ(BlockCipherKnownAnswerTest(nullptr, &base), CryptoResult::SELFTEST_FAIL);

    // A copy of the AES key class with its length check removed, so the shared built-in class is
    // never changed.
    SymKeyClass noCheck = *kAesDescriptor.keyClass;
    noCheck.checkKeyLength = nullptr;
    // Each case breaks one field. Both the direct test and the named wrapper must refuse it, and
    // the wrapper reports the refusal as E_FAIL.
    const struct {
        const char* name;
        void (*change)(CipherDescriptor*, const SymKeyClass*);
    } cases[] = {
        {"block size 12",
         [](CipherDescriptor* d, const SymKeyClass*) { d->blockSize = TwelveBytes; }},
        {"block size 4", [](CipherDescriptor* d, const SymKeyClass*) { d->blockSize = FourBytes; }},
        {"no decrypt", [](CipherDescriptor* d, const SymKeyClass*) { d->decrypt = nullptr; }},
        {"no encrypt", [](CipherDescriptor* d, const SymKeyClass*) { d->encrypt = nullptr; }},
        {"no block size", [](CipherDescriptor* d, const SymKeyClass*) { d->blockSize = nullptr; }},
        {"stream kind", [](CipherDescriptor* d, const SymKeyClass*) { d->kind = 3; }},
        {"no key class", [](CipherDescriptor* d, const SymKeyClass*) { d->keyClass = nullptr; }},
        {"no length check", [](CipherDescriptor* d, const SymKeyClass* k) { d->keyClass = k; }},
    };
    for (const auto& c : cases) {
        // A fresh copy per case, so each case has exactly one fault.
        CipherDescriptor d = kAesDescriptor;
        c.change(&d, &noCheck);
        EXPECT_EQ(BlockCipherKnownAnswerTest(nullptr, &d), CryptoResult::SELFTEST_FAIL) << c.name;
        EXPECT_EQ(SelfTestBlockCipher(c.name, &d), E_FAIL) << c.name;
    }
    // With no vector list there is nothing to compare, and the result is OK even though encrypt is
    // not the built-in function.
    CipherDescriptor noVectors = kAesDescriptor;
    noVectors.knownAnswers = nullptr;
    noVectors.encrypt = Encrypt;
    EXPECT_EQ(BlockCipherKnownAnswerTest(nullptr, &noVectors), CryptoResult::OK);
    // A null descriptor is refused rather than dereferenced.
    EXPECT_EQ(BlockCipherKnownAnswerTest(nullptr, nullptr), CryptoResult::SELFTEST_FAIL);
}

TEST_F(SelfTest, BlockCipherKeysAreReleased) {
    // Called without an argument the allocator has no limit. Called with 0 it refuses every
    // allocation, as the MEM result below shows.
    cryptotest::ResetAllocator();
    EXPECT_EQ(BlockCipherKnownAnswerTest(&cryptotest::kCountingAllocator, &kAesDescriptor),
              CryptoResult::OK);
    // made > 0 shows that the keys went through this allocator, and live == 0 shows that every key
    // made was released.
    EXPECT_GT(cryptotest::g_stats.made, 0);
    EXPECT_EQ(cryptotest::g_stats.live, 0);
    cryptotest::ResetAllocator(0);
    EXPECT_EQ(BlockCipherKnownAnswerTest(&cryptotest::kCountingAllocator, &kAesDescriptor),
              CryptoResult::MEM);
    // A failed allocation also leaves nothing live.
    EXPECT_EQ(cryptotest::g_stats.live, 0);
}

// Variations of the RSA-PSS vector: each one must fail the test.
TEST_F(SelfTest, RsaPssChecks) {
    const RsaPssTestVector& original = SelfTestRsaPssVector();
    EXPECT_EQ(RsaPssKnownAnswerTest(original), S_OK);
    // Owned copy of the built-in signature. The lambdas point vector fields into this copy and
    // into changed, and both live through the loop. Byte 100 lies inside the signature because the
    // vector is 2048-bit (256 bytes).
    const Bytes signature(original.signature, original.signature + original.modulusLength);
    Bytes changed = signature;
    changed[100] ^= 0x10;
    // The lambdas capture nothing so they convert to function pointers, which is why the byte
    // buffers are passed in as arguments.
    const struct {
        const char* name;
        void (*change)(RsaPssTestVector*, const Bytes&, const Bytes&);
    } cases[] = {
        {"other salt length expected",
         [](RsaPssTestVector* v, const Bytes&, const Bytes&) { v->reportedSaltLength = 32; }},
        {"changed salt",
         [](RsaPssTestVector* v, const Bytes&, const Bytes&) { v->salt = v->message; }},
        {"changed signature",
         [](RsaPssTestVector* v, const Bytes&, const Bytes& c) { v->signature = c.data(); }},
        {"invalid value that verifies",
         [](RsaPssTestVector* v, const Bytes& s, const Bytes&) { v->invalid = s.data(); }},
        {"invalid value above the modulus",
         [](RsaPssTestVector* v, const Bytes&, const Bytes&) { v->invalid = v->modulus; }},
    };
    for (const auto& c : cases) {
        // A shallow copy: the lambdas only reassign pointers and never write through them, so the
        // module's own vector is never changed.
        RsaPssTestVector v = original;
        c.change(&v, signature, changed);
        EXPECT_EQ(RsaPssKnownAnswerTest(v), E_FAIL) << c.name;
    }
}

TEST_F(SelfTest, HashAndHmacTables) {
    // Two bytes of "abc" with a one-byte expected digest. This fails with SHA-1 and with a null
    // descriptor. A null table with count 0 has nothing to check and passes.
    const HashTestVector wrongLength[] = {{reinterpret_cast<const uint8_t*>("abc"), 2, {0xa9}}};
    EXPECT_EQ(HashKnownAnswerTest(GetHashDescriptor(CRYPTO_ALG_SHA1), wrongLength, 1), E_FAIL);
    EXPECT_EQ(HashKnownAnswerTest(nullptr, wrongLength, 1), E_FAIL);
    EXPECT_EQ(HashKnownAnswerTest(GetHashDescriptor(CRYPTO_ALG_SHA1), nullptr, 0), S_OK);

    const uint8_t key[20] = {};
    const uint8_t mac[20] = {};
    // Fields run: hash id, key, key length, message (9 bytes of the key buffer), message length,
    // expected MAC, MAC length. 99 names no known hash.
    const HmacTestVector unknownHash[] = {{99, key, 20, key, 9, mac, 20}};
    EXPECT_EQ(HmacKnownAnswerTest(unknownHash, 1), E_FAIL);
    const HmacTestVector wrongMac[] = {{CRYPTO_ALG_SHA1, key, 20, key, 9, mac, 20}};
    EXPECT_EQ(HmacKnownAnswerTest(wrongMac, 1), E_FAIL);
}

TEST_F(SelfTest, DrbgTestReportsEachFailure) {
    RandomDescriptor noVectors = kHashSha256RandomDescriptor;
    noVectors.knownAnswers = nullptr;
    // No vector list: nothing runs and the result is S_OK.
    EXPECT_EQ(DrbgKnownAnswerTest(nullptr, &noVectors), S_OK);

    // The first vector with its expected output taken from the second.
    const DrbgTestVector* const* builtIn = kHashSha256RandomDescriptor.knownAnswers;
    // ASSERT rather than EXPECT, so the dereferences below never run on a null list or a list with
    // fewer than two entries.
    ASSERT_TRUE(builtIn && builtIn[0] && builtIn[1]);
    DrbgTestVector swapped = *builtIn[0];
    swapped.expected = builtIn[1]->expected;
    // Null-terminated, in the same form as the built-in knownAnswers list.
    const DrbgTestVector* const list[] = {&swapped, nullptr};
    RandomDescriptor wrong = kHashSha256RandomDescriptor;
    wrong.knownAnswers = list;
    EXPECT_EQ(DrbgKnownAnswerTest(nullptr, &wrong), E_FAIL);

    // An allocation failure is reported as E_OUTOFMEMORY here, while the block-cipher test reports
    // it as MEM.
    cryptotest::ResetAllocator(0);
    EXPECT_EQ(DrbgKnownAnswerTest(&cryptotest::kCountingAllocator, &kHashSha256RandomDescriptor),
              E_OUTOFMEMORY);
    // The CTR-AES-256 generator also passes through the counting allocator and releases everything
    // it made.
    cryptotest::ResetAllocator();
    EXPECT_EQ(DrbgKnownAnswerTest(&cryptotest::kCountingAllocator, &kCtrAes256DfRandomDescriptor),
              S_OK);
    EXPECT_EQ(cryptotest::g_stats.live, 0);
}

// Passes file hex through FromHex and ToHex, so it has the same form as ToHex of the vector's
// bytes.
std::string Normalised(const std::string& hex) {
    return cryptotest::ToHex(cryptotest::FromHex(hex));
}

// The built-in RSA-PSS vector is the 2048-bit SHA-256 case of the published
// FIPS 186-2 RSASSA-PSS signature-generation file.
TEST_F(SelfTest, RsaPssVectorIsThePublishedOne) {
    // An empty path means the vector files were not found, and the test is skipped rather than
    // failed.
    const std::string dir = cryptotest::CryptographyVectorsDir();
    if (dir.empty())
        GTEST_SKIP() << "python3-cryptography-vectors is not installed";
    std::vector<cryptotest::VectorRecord> records;
    ASSERT_TRUE(cryptotest::ReadVectorFile(dir + "/asymmetric/RSA/FIPS_186-2/SigGenPSS_186-2.txt",
                                           &records));
    // Key records ("n", "e", "d") precede the signature records of their modulus size.
    std::string n, e, d;
    // Points into records, which is not modified after reading, so the pointer stays valid after
    // the loop.
    const cryptotest::VectorRecord* match = nullptr;
    // n, e and d are overwritten as key records pass. When the loop stops, they hold the last key
    // seen before the first 2048-bit SHA-256 signature record.
    for (const auto& r : records) {
        if (r.has("n"))
            n = r["n"];
        if (r.has("e"))
            e = r["e"];
        if (r.has("d"))
            d = r["d"];
        if (r.section == "mod = 2048" && r.has("SHAAlg") && r["SHAAlg"] == "SHA256") {
            match = &r;
            break;
        }
    }
    ASSERT_NE(match, nullptr);
    const RsaPssTestVector& v = SelfTestRsaPssVector();
    EXPECT_EQ(cryptotest::ToHex(v.modulus, v.modulusLength), Normalised(n));
    EXPECT_EQ(cryptotest::ToHex(v.privateExponent, v.privateExponentLength), Normalised(d));
    // Leading zero bytes are dropped because the module stores the exponent without them and the
    // file's e may include them.
    Bytes exponent = cryptotest::FromHex(e);
    while (!exponent.empty() && exponent[0] == 0)
        exponent.erase(exponent.begin());
    EXPECT_EQ(cryptotest::ToHex(v.publicExponent, v.publicExponentLength),
              cryptotest::ToHex(exponent));
    EXPECT_EQ(cryptotest::ToHex(v.message, v.messageLength), Normalised((*match)["Msg"]));
    EXPECT_EQ(cryptotest::ToHex(v.salt, v.saltLength), Normalised((*match)["SaltVal"]));
    // The signature length is the modulus length.
    EXPECT_EQ(cryptotest::ToHex(v.signature, v.modulusLength), Normalised((*match)["S"]));
}

} // namespace
