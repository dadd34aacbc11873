// Crypto-service records and key ids: the ids of real RSA keys made by openssl
// against openssl's own digests of the key's bytes, name ids against Python's
// hashlib over UTF-16LE, the rescue-access question put to a stand-in
// service, the password conversion, and the record helpers (deep copy,
// clearing, freeing; the sanitizer build finds double frees and leaks).
#include "crypto/servicerecords.h"

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/status.h"
#include "runtime/strings.h"
#include "tests/support/bytes.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace {
using vyntest::Hex;
using vyntest::Unhex;

using Bytes = std::vector<uint8_t>;

// Returns the first whitespace-separated word. This drops the file name that openssl dgst -r
// appends and the trailing newline after the modulus.
std::string FirstWord(const std::string& text) {
    std::istringstream in(text);
    std::string word;
    in >> word;
    return word;
}

// Used to check that the clear functions zero every byte of a record.
bool AllZero(const void* data, size_t length) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < length; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

// Text duplicates a wide string. Blob copies the bytes of a C string without its terminator. The
// caller frees both.
CountedString Text(const WCHAR* text) {
    return CountedStringDup(text);
}
CountedString Blob(const char* bytes) {
    return CountedStringAllocBytes(bytes, strlen(bytes));
}

// ---------------------------------------------------------------------------
// Public-key ids against openssl

class OpensslKeys : public testing::Test {
protected:
    void SetUp() override {
        if (!vyntest::HaveProgram("openssl"))
            GTEST_SKIP() << "openssl is not installed";
    }

    // Generates a key and returns its modulus and public exponent, minimal.
    void MakeKey(const std::string& exponentOption, int bits, Bytes* modulus, Bytes* exponent) {
        // The exponent option is part of the file name, so each key made in the loop gets its own
        // file.
        const std::string path = dir_.file("key" + exponentOption + ".pem");
        ASSERT_EQ(vyntest::RunProgram(
                      {"openssl", "genrsa", exponentOption, "-out", path, std::to_string(bits)})
                      .exitCode,
                  0);
        vyntest::ProcessResult m =
            vyntest::RunProgram({"openssl", "rsa", "-in", path, "-noout", "-modulus"});
        ASSERT_EQ(m.exitCode, 0);
        // rfind(..., 0) == 0 tests that the output starts with the prefix. substr(8) then skips
        // the 8 characters of "Modulus=".
        ASSERT_EQ(m.output.rfind("Modulus=", 0), 0u) << m.output;
        *modulus = Unhex(FirstWord(m.output.substr(8)));
        vyntest::ProcessResult t =
            vyntest::RunProgram({"openssl", "rsa", "-in", path, "-noout", "-text"});
        ASSERT_EQ(t.exitCode, 0);
        // The exponent is the hex between "(0x" and ")" after the publicExponent label. If "(0x"
        // is missing, find from npos also returns npos, so the check on close covers both.
        const size_t at = t.output.find("publicExponent:");
        ASSERT_NE(at, std::string::npos);
        const size_t open = t.output.find("(0x", at);
        const size_t close = t.output.find(')', open);
        ASSERT_NE(close, std::string::npos);
        *exponent = Unhex(t.output.substr(open + 3, close - open - 3));
    }

    // openssl's digest of bytes, in hex.
    static std::string OpensslDigest(const std::string& hash, const Bytes& bytes) {
        // The bytes go in on stdin. With -r the digest is the first word of the output.
        vyntest::ProcessResult r = vyntest::RunProgram({"openssl", "dgst", "-" + hash, "-r"},
                                                       std::string(bytes.begin(), bytes.end()));
        EXPECT_EQ(r.exitCode, 0);
        return FirstWord(r.output);
    }

    vyntest::TempDir dir_;
};

// -F4 and -3 are openssl's options for public exponents 65537 and 3.
TEST_F(OpensslKeys, KeyIdsAndDigestsMatchOpenssl) {
    const struct {
        const char* exponentOption;
        int bits;
    } keys[] = {{"-F4", 1024}, {"-3", 768}};
    // The position in this list matches the digest index used below: 1 is md5 and 4 is sha512.
    const char* const hashes[] = {"md5", "sha1", "sha256", "sha512"};
    for (const auto& key : keys) {
        SCOPED_TRACE(key.exponentOption);
        Bytes modulus, exponent;
        MakeKey(key.exponentOption, key.bits, &modulus, &exponent);
        // An ASSERT inside MakeKey returns only from MakeKey, so its fatal failure must be checked
        // here before the outputs are used.
        ASSERT_FALSE(HasFatalFailure());
        // The modulus as openssl prints it is exactly bits/8 bytes, e.g. 128 bytes for the
        // 1024-bit key and 96 for the 768-bit key.
        ASSERT_EQ(modulus.size(), static_cast<size_t>(key.bits / 8));
        // The minimal modulus followed by the minimal exponent: openssl hashes these bytes for the
        // expected values.
        Bytes keyBytes = modulus;
        keyBytes.insert(keyBytes.end(), exponent.begin(), exponent.end());

        // As DER integers and fixed-width fields hand them over: with leading zeros.
        Bytes paddedModulus = {0, 0};
        paddedModulus.insert(paddedModulus.end(), modulus.begin(), modulus.end());
        // Always between 5 and 8 zero bytes of padding. A 3-byte exponent such as 01 00 01 gets
        // 4-3+4 = 5 zeros (8 bytes in all), and a 1-byte exponent 03 gets 7.
        Bytes paddedExponent(4 - exponent.size() % 4 + 4, 0);
        paddedExponent.insert(paddedExponent.end(), exponent.begin(), exponent.end());

        uint8_t guid[16];
        ASSERT_EQ(ComputePublicKeyGuid(
                      paddedModulus.data(), static_cast<uint32_t>(paddedModulus.size()), key.bits,
                      paddedExponent.data(), static_cast<uint32_t>(paddedExponent.size()), guid),
                  S_OK);
        // The key id is the MD5 of the key bytes with leading zeros stripped, so it matches
        // openssl's digest of the minimal bytes.
        EXPECT_EQ(Hex(guid, 16), OpensslDigest("md5", keyBytes));

        // The blob form gets the padded modulus but the minimal exponent, so one call covers both
        // forms, and both must give the same id.
        CountedString modulusBlob =
            CountedStringAllocBytes(paddedModulus.data(), paddedModulus.size());
        CountedString exponentBlob = CountedStringAllocBytes(exponent.data(), exponent.size());
        uint8_t fromBlobs[16] = {};
        EXPECT_EQ(ComputePublicKeyGuidFromBlobs(modulusBlob, exponentBlob, fromBlobs), S_OK);
        EXPECT_EQ(memcmp(fromBlobs, guid, 16), 0);
        CountedStringFree(modulusBlob);
        CountedStringFree(exponentBlob);

        // Indices 1 to 4 choose the hash, in the order of the hashes list.
        for (uint32_t index = 1; index <= 4; ++index) {
            CountedString digest = nullptr;
            ASSERT_EQ(ComputePublicKeyDigest(index, paddedModulus.data(),
                                             static_cast<uint32_t>(paddedModulus.size()),
                                             paddedExponent.data(),
                                             static_cast<uint32_t>(paddedExponent.size()), &digest),
                      S_OK);
            // The digest's byte length is the digest size, so the whole counted string is
            // compared.
            EXPECT_EQ(Hex(reinterpret_cast<const uint8_t*>(digest), CountedStringByteLen(digest)),
                      OpensslDigest(hashes[index - 1], keyBytes))
                << hashes[index - 1];
            CountedStringFree(digest);
        }
    }
}

TEST_F(OpensslKeys, LeadingZerosAreStrippedAndBadInputWritesNothing) {
    // Stripping gives modulus AB CD and exponent 01 00 01, so the id must be the MD5 of AB CD 01
    // 00 01.
    const uint8_t modulus[] = {0x00, 0x00, 0xAB, 0xCD};
    const uint8_t exponent[] = {0x00, 0x01, 0x00, 0x01};
    const uint8_t zeros[] = {0, 0, 0};
    uint8_t guid[16];
    ASSERT_EQ(ComputePublicKeyGuid(modulus, 4, 16, exponent, 4, guid), S_OK);
    EXPECT_EQ(Hex(guid, 16), OpensslDigest("md5", {0xAB, 0xCD, 0x01, 0x00, 0x01}));
    // An all-zero value contributes nothing.
    ASSERT_EQ(ComputePublicKeyGuid(modulus, 4, 16, zeros, 3, guid), S_OK);
    EXPECT_EQ(Hex(guid, 16), OpensslDigest("md5", {0xAB, 0xCD}));

    const struct {
        const uint8_t* modulus;
        uint32_t modulusLength;
        const uint8_t* exponent;
        uint32_t exponentLength;
    } bad[] = {{modulus, 0, exponent, 4},
               {modulus, 4, exponent, 0},
               {nullptr, 4, exponent, 4},
               {modulus, 4, nullptr, 4}};
    // Each case has a zero length or a null pointer. The 0x5A fill, checked at both ends, shows
    // the 16-byte output is left unwritten on E_INVALIDARG.
    for (const auto& b : bad) {
        uint8_t untouched[16];
        memset(untouched, 0x5A, sizeof untouched);
        EXPECT_EQ(ComputePublicKeyGuid(b.modulus, b.modulusLength, 0, b.exponent, b.exponentLength,
                                       untouched),
                  E_INVALIDARG);
        EXPECT_EQ(untouched[0], 0x5A);
        EXPECT_EQ(untouched[15], 0x5A);
    }
    // The bit count passed is 0 in these calls; only the buffer arguments are being tested.
    EXPECT_EQ(ComputePublicKeyGuid(modulus, 4, 0, exponent, 4, nullptr), E_INVALIDARG);
    uint8_t untouched[16] = {};
    EXPECT_EQ(ComputePublicKeyGuidFromBlobs(nullptr, nullptr, untouched), E_INVALIDARG);

    CountedString digest = nullptr;
    // Indices outside 1..4 give the mechanism error, and a null output gives E_INVALIDARG. In each
    // case digest stays null.
    EXPECT_EQ(ComputePublicKeyDigest(0, modulus, 4, exponent, 4, &digest),
              E_VQ_CRYPTO_MECH_INVALID);
    EXPECT_EQ(ComputePublicKeyDigest(5, modulus, 4, exponent, 4, &digest),
              E_VQ_CRYPTO_MECH_INVALID);
    EXPECT_EQ(ComputePublicKeyDigest(1, modulus, 4, exponent, 4, nullptr), E_INVALIDARG);
    EXPECT_EQ(digest, nullptr);
}

// ---------------------------------------------------------------------------
// Name ids against Python

struct NameCase {
    const char* utf8;
    const WCHAR* wide;
};
// Each name appears twice: the UTF-8 bytes go to Python, the wide form to ComputeNameGuid. The
// list covers ASCII, an empty name, Latin-1 letters, a character outside the Basic Multilingual
// Plane, and CJK.
const NameCase kNames[] = {
    {"**SOS**", L"**SOS**"},
    {"", L""},
    {"John Smith", L"John Smith"},
    {"\xC3\x9Cn\xC3\xAF"
     "c\xC3\xB8"
     "d\xC3\xA9",
     L"\u00DCn\u00EFc\u00F8d\u00E9"},
    {"\xF0\x9D\x84\x9E clef", L"\U0001D11E clef"}, // a surrogate pair in UTF-16
    {"\xE6\x97\xA5\xE6\x9C\xAC", L"\u65E5\u672C"},
};

TEST(NameIds, MatchPythonMd5OfUtf16le) {
    // Names are sent as hex of their UTF-8, one per line, so empty and non-ASCII names survive
    // stdin. Python's [:-1] drops the empty piece after the final newline.
    std::string input;
    for (const NameCase& name : kNames)
        input += Hex(reinterpret_cast<const uint8_t*>(name.utf8), strlen(name.utf8)) + "\n";
    vyntest::ProcessResult python =
        vyntest::RunProgram({vyntest::kPython, "-c",
                             "import sys, hashlib\n"
                             "for line in sys.stdin.read().split('\\n')[:-1]:\n"
                             "    text = bytes.fromhex(line).decode('utf-8')\n"
                             "    print(hashlib.md5(text.encode('utf-16-le')).hexdigest())\n"},
                            input);
    ASSERT_EQ(python.exitCode, 0);
    std::istringstream expected(python.output);
    // Python prints one digest per line, in the same order as kNames.
    for (const NameCase& name : kNames) {
        std::string digest;
        ASSERT_TRUE(expected >> digest);
        uint8_t guid[16];
        // The expected value is MD5 over UTF-16LE. The clef must therefore hash as its surrogate
        // pair whatever width WCHAR has.
        ASSERT_EQ(ComputeNameGuid(name.wide, guid), S_OK) << name.utf8;
        EXPECT_EQ(Hex(guid, 16), digest) << name.utf8;
    }
    uint8_t guid[16];
    EXPECT_EQ(ComputeNameGuid(nullptr, guid), E_INVALIDARG);
}

// The rescue access (HasSosAccess) is tested against the real crypto service
// in tests/cryptoservice.

// ---------------------------------------------------------------------------
// Passwords

TEST(PasswordConversion, KeepsTheTerminatorAndCountsUnitsWithoutIt) {
    // units holds the UTF-16 code units including the terminator. The reported length excludes it,
    // so "abc" gives 4 units and a length of 3.
    const struct {
        const WCHAR* password;
        std::vector<uint16_t> units; // with the terminator
    } cases[] = {
        {L"", {0}},
        {L"abc", {'a', 'b', 'c', 0}},
        {L"p\u00E4ss", {'p', 0xE4, 's', 's', 0}},
        {L"\U0001D11E!", {0xD834, 0xDD1E, '!', 0}},
    };
    for (const auto& c : cases) {
        CountedString password = CountedStringDup(c.password);
        uint16_t* utf16 = nullptr;
        // The 0xAA sentinel shows that length is written on success and left unchanged on failure.
        uint32_t length = 0xAA;
        ASSERT_EQ(PasswordToUtf16(password, &utf16, &length), S_OK);
        ASSERT_EQ(length, c.units.size() - 1);
        EXPECT_EQ(std::vector<uint16_t>(utf16, utf16 + c.units.size()), c.units);
        // Writes across every unit, terminator included, so the sanitizer build catches a buffer
        // that is too short. It also zeroes the buffer before it is freed.
        memset(utf16, 0, c.units.size() * 2);
        FreeUtf16(utf16);
        CountedStringFree(password);
    }

    uint16_t* utf16 = nullptr;
    uint32_t length = 0xAA;
    // Null password, null output buffer and null length are each refused.
    EXPECT_EQ(PasswordToUtf16(nullptr, &utf16, &length), E_INVALIDARG);
    CountedString password = CountedStringDup(L"x");
    EXPECT_EQ(PasswordToUtf16(password, nullptr, &length), E_INVALIDARG);
    EXPECT_EQ(PasswordToUtf16(password, &utf16, nullptr), E_INVALIDARG);
    CountedStringFree(password);
    // A code point that UTF-16 cannot carry: no buffer is handed out.
    const WCHAR bad[] = {L'a', static_cast<WCHAR>(0x110000), 0};
    password = CountedStringDup(bad);
    // On failure utf16 stays null and length keeps the sentinel, so the caller has nothing to
    // free.
    EXPECT_TRUE(FAILED(PasswordToUtf16(password, &utf16, &length)));
    EXPECT_EQ(utf16, nullptr);
    EXPECT_EQ(length, 0xAAu);
    CountedStringFree(password);
}

// ---------------------------------------------------------------------------
// Records

VQCA_AccessInfo FullAccess() {
    // Zeroed first so padding and unset fields are zero. Every CountedString field listed in
    // kOwned is then set.
    VQCA_AccessInfo info;
    memset(&info, 0, sizeof info);
    info.kind = kAccessKindCertificate;
    info.name = Text(L"Jane Doe");
    for (int i = 0; i < 16; ++i)
        info.accessId[i] = static_cast<uint8_t>(i + 1);
    info.wrappingValue = 0x1122334455667788ull;
    info.secondText = Text(L"second");
    info.values[0] = 7;
    info.values[1] = 9;
    info.firstBytes = Blob("first");
    info.secondBytes = Blob("second bytes");
    info.value = 42;
    info.certificate = Blob("\x30\x82\x01\x0A");
    info.thirdText = Text(L"third \u00E9");
    info.fourthBytes = Blob("4");
    info.lastValues[0] = 1;
    info.lastValues[1] = 2;
    return info;
}

// Pointers to every CountedString member the record owns. The copy test walks this list, so a new
// owned field must be added here.
CountedString VQCA_AccessInfo::*const kOwned[] = {
    &VQCA_AccessInfo::name,        &VQCA_AccessInfo::secondText,  &VQCA_AccessInfo::firstBytes,
    &VQCA_AccessInfo::secondBytes, &VQCA_AccessInfo::certificate, &VQCA_AccessInfo::thirdText,
    &VQCA_AccessInfo::fourthBytes};

TEST(AccessRecords, CopyIsDeepAndClearingEachSideIsIndependent) {
    // Only name is set, so the other owned fields are null and must be copied as null rather than
    // allocated.
    VQCA_AccessInfo nameOnly;
    memset(&nameOnly, 0, sizeof nameOnly);
    nameOnly.kind = kAccessKindPassword;
    nameOnly.name = Text(L"only a name");

    // The heap source is deleted after it is cleared; the stack one is not.
    for (VQCA_AccessInfo* source : {new VQCA_AccessInfo(FullAccess()), &nameOnly}) {
        VQCA_AccessInfo copy;
        // The destination starts as 0xEE garbage, so the copy must write every field without
        // reading or freeing what was there.
        memset(&copy, 0xEE, sizeof copy);
        ASSERT_EQ(CopyAccessInfo(&copy, source), S_OK);
        EXPECT_EQ(copy.kind, source->kind);
        EXPECT_EQ(memcmp(copy.accessId, source->accessId, 16), 0);
        EXPECT_EQ(copy.wrappingValue, source->wrappingValue);
        EXPECT_EQ(copy.values[1], source->values[1]);
        EXPECT_EQ(copy.value, source->value);
        EXPECT_EQ(copy.lastValues[1], source->lastValues[1]);
        for (CountedString VQCA_AccessInfo::*field : kOwned) {
            const CountedString original = source->*field;
            const CountedString duplicate = copy.*field;
            if (original == nullptr) {
                EXPECT_EQ(duplicate, nullptr);
                continue;
            }
            ASSERT_NE(duplicate, nullptr);
            // A different pointer with equal bytes shows that each owned field is a fresh
            // allocation.
            EXPECT_NE(duplicate, original);
            ASSERT_EQ(CountedStringByteLen(duplicate), CountedStringByteLen(original));
            EXPECT_EQ(memcmp(duplicate, original, CountedStringByteLen(original)), 0);
        }
        // Clearing the copy leaves the source intact, and the other way round.
        ClearAccessInfo(&copy);
        EXPECT_TRUE(AllZero(&copy, sizeof copy));
        // The source's name is still whole after the copy is cleared, so the two records share no
        // memory.
        EXPECT_EQ(wcslen(source->name), CountedStringLen(source->name));
        ClearAccessInfo(source);
        EXPECT_TRUE(AllZero(source, sizeof *source));
        if (source != &nameOnly)
            delete source;
    }

    VQCA_AccessInfo record = FullAccess();
    // Copying a record onto itself succeeds. A null on either side gives E_POINTER, and clearing
    // null does nothing.
    EXPECT_EQ(CopyAccessInfo(&record, &record), S_OK);
    EXPECT_EQ(CopyAccessInfo(nullptr, &record), E_POINTER);
    EXPECT_EQ(CopyAccessInfo(&record, nullptr), E_POINTER);
    ClearAccessInfo(&record);
    ClearAccessInfo(nullptr);
}

TEST(AccessRecords, ArraysAreClearedAndFreed) {
    // calloc leaves the middle element all zero, so freeing must skip null fields. The array
    // itself is never freed afterwards, so FreeAccessInfoArray releases it too.
    auto* array = static_cast<VQCA_AccessInfo*>(calloc(3, sizeof(VQCA_AccessInfo)));
    array[0] = FullAccess();
    array[2] = FullAccess();
    FreeAccessInfoArray(array, 3);
    FreeAccessInfoArray(nullptr, 3);

    // A count of 0 leaves the array alone: it is still the caller's.
    array = static_cast<VQCA_AccessInfo*>(calloc(1, sizeof(VQCA_AccessInfo)));
    array[0] = FullAccess();
    FreeAccessInfoArray(array, 0);
    // The name is still readable: "Jane Doe" has 8 characters.
    EXPECT_EQ(CountedStringLen(array[0].name), 8u);
    FreeAccessInfoArray(array, 1);
}

TEST(KeyRecords, ClearingFreesOwnedFieldsAndZeroes) {
    // keys[1] owns only firstText, so its other owned fields are null when the array is freed.
    auto* keys = static_cast<KeyInfoRecord*>(calloc(2, sizeof(KeyInfoRecord)));
    keys[0].keyHandle = 5;
    keys[0].kind = 1;
    keys[0].firstText = Text(L"label");
    keys[0].secondText = Text(L"subject");
    keys[0].keyBlob = Blob("secret key blob");
    keys[0].blobValue = 3;
    keys[1].kind = 2;
    keys[1].firstText = Text(L"only text");

    // The struct copy starts sharing keys[0]'s pointers. Each owned field is replaced (secondText
    // with null) before clearing, so the clear frees only what single owns.
    KeyInfoRecord single = keys[0];
    single.firstText = Text(L"copy");
    single.secondText = nullptr;
    single.keyBlob = Blob("another blob");
    ClearKeyInfo(&single);
    EXPECT_TRUE(AllZero(&single, sizeof single));
    ClearKeyInfo(nullptr);

    // A count of 0 frees nothing, so keys[0] is still readable on the next line.
    FreeKeyInfoArray(keys, 0); // left alone
    EXPECT_EQ(keys[0].keyHandle, 5u);
    FreeKeyInfoArray(keys, 2);
    FreeKeyInfoArray(nullptr, 2);
}

TEST(TokenRecords, ClearingFreesOwnedFieldsAndZeroes) {
    auto* tokens = static_cast<TokenListRecord*>(calloc(2, sizeof(TokenListRecord)));
    tokens[0].label = Text(L"My token");
    tokens[0].slotId = 7;
    tokens[0].present = 1;
    tokens[0].manufacturer = Text(L"Maker");
    tokens[0].serialNumber = Text(L"0001");
    tokens[0].statusBits = kTokenStatusUserPinLocked;
    tokens[1].label = Text(L"Other");
    // As with single above, the copy's one owned field, label, is replaced so the clear frees
    // nothing of tokens[1].
    TokenListRecord one = tokens[1];
    one.label = Text(L"single");
    ClearTokenInfo(&one);
    EXPECT_TRUE(AllZero(&one, sizeof one));
    ClearTokenInfo(nullptr);
    FreeTokenInfoArray(tokens, 0); // left alone
    EXPECT_EQ(tokens[0].slotId, 7u);
    FreeTokenInfoArray(tokens, 2);

    auto* details = static_cast<TokenDetailRecord*>(calloc(2, sizeof(TokenDetailRecord)));
    // Fields are in declaration order, libraryPath first.
    details[0] = {Text(L"/usr/lib/p11.so"), Text(L"Maker"), Text(L"A library"), Text(L"2.40")};
    details[1].libraryPath = Text(L"/usr/lib/other.so");
    // Two null fields show that clearing skips them.
    TokenDetailRecord detail = {Text(L"a"), nullptr, Text(L"c"), nullptr};
    ClearTokenDetail(&detail);
    EXPECT_TRUE(AllZero(&detail, sizeof detail));
    ClearTokenDetail(nullptr);
    FreeP11LibraryInfoArray(details, 2);
    FreeP11LibraryInfoArray(nullptr, 1);

    auto* libraries = static_cast<TokenLibraryRecord*>(calloc(2, sizeof(TokenLibraryRecord)));
    // The null third field shows that freeing skips it.
    libraries[0] = {Text(L"/usr/lib/p11.so"), Text(L"Maker"), nullptr, Text(L"1.0"), {1, 2}};
    libraries[1].description = Text(L"description");
    FreeTokenLibraryInfoArray(libraries, 2);
    FreeTokenLibraryInfoArray(nullptr, 2);
}

// Kinds 1 and 2 own their two texts; in any other kind those fields are not
// the record's to free (the sanitizer build reports a double free or a leak
// if this goes wrong).
TEST(TokenRecords, KeyRefsFreeTheirTextsOnlyForKindsOneAndTwo) {
    // For kinds 1 and 2 the clear frees both texts. For 3 and 0 it must leave them, and the test
    // frees them itself.
    for (uint32_t kind : {1u, 2u, 3u, 0u}) {
        SCOPED_TRACE(kind);
        const bool owned = kind == 1 || kind == 2;
        TokenKeyRef ref;
        memset(&ref, 0, sizeof ref);
        ref.kind = kind;
        ref.firstText = Text(L"first");
        ref.secondText = Text(L"second");
        ref.value = 99;
        ref.keyName = Text(L"key name");
        ref.keyBlob = Blob("blob");
        ref.keyId[3] = 1;
        // Saved before the clear, because ClearTokenKeyRef zeroes every field of ref.
        CountedString first = ref.firstText, second = ref.secondText;
        ClearTokenKeyRef(&ref);
        EXPECT_TRUE(AllZero(&ref, sizeof ref));
        if (!owned) {
            // Length 5 for "first" shows the text survived the clear for a kind that does not own
            // it.
            EXPECT_EQ(CountedStringLen(first), 5u);
            CountedStringFree(first);
            CountedStringFree(second);
        }
    }
    ClearTokenKeyRef(nullptr);

    // Each element has a kind that owns its texts, so freeing the array also frees those texts.
    auto* refs = static_cast<TokenKeyRef*>(calloc(2, sizeof(TokenKeyRef)));
    refs[0].kind = 1;
    refs[0].firstText = Text(L"a");
    refs[0].keyName = Text(L"n");
    refs[1].kind = 2;
    refs[1].secondText = Text(L"b");
    refs[1].keyBlob = Blob("k");
    FreeTokenKeyRefArray(refs, 2);
    FreeTokenKeyRefArray(nullptr, 2);
}

} // namespace
