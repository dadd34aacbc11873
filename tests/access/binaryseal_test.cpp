// The binary seal: keyed tags against the published HMAC vectors and against
// openssl for keys imported with known bytes, the wrapped seal key opened by
// openssl's AES-CBC, the record bytes built by hand from the wire layout, the
// must-understand and version rules of reading, the states of sealing and
// verification, and the handles released on every failure.
#include "access/binaryseal.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/algcatalogue.h"
#include "storage/record.h"
#include "tests/access/access_fixtures.h"
#include "tests/access/module_service.h"
#include "tests/crypto/vectors.h"
#include "tests/support/crypto_service.h"
#include "tests/support/process.h"
#include "tests/support/settings_override.h"
#include "tests/support/tempdir.h"

namespace {

using accesstest::ModuleService;
using Bytes = std::vector<uint8_t>;
using accesstest::Be32;
using accesstest::Cat;
using accesstest::Item;
using cryptotest::FromHex;
using cryptotest::ToHex;

// Tests the binary seal, a keyed tag over data kept as a tagged record, made either with the
// container key directly or with a generated seal key wrapped under it. Tags from ComputeSealTag
// are checked against published HMAC vectors and against the openssl command, using keys imported
// with known bytes through a scripted module service that records its calls, can refuse a MAC id
// or fail the next named call, and counts live module objects. The seal tests build the expected
// record bytes with Item and Cat, then take the object through sealing, verifying, decoding and
// cloning, checking its state after each step and that no key outlives a failure. The last test
// repeats the seal-key round trip on the system's own crypto service.
constexpr uint32_t kAesCbcPad = 102; // the catalogue's AES CBC with padding

// ---- Small holders ----

class Counted {
public:
    // Owns a counted string copied from the bytes or text and frees it on destruction; copying is
    // deleted so it is freed only once.
    explicit Counted(const Bytes& bytes)
        : value_(CountedStringAllocBytes(bytes.data(), bytes.size())) {}
    explicit Counted(const std::string& text)
        : value_(CountedStringAllocBytes(text.data(), text.size())) {}
    ~Counted() { CountedStringFree(value_); }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    CountedString get() const { return value_; }

private:
    CountedString value_;
};

// Copies the counted string's bytes and frees it, for outputs the caller owns.
Bytes Take(CountedString value) {
    Bytes out = vyntest::BytesOf(value);
    CountedStringFree(value);
    return out;
}

class Service {
public:
    // Holds one reference to a new scripted service and drops it through IVQCA on destruction;
    // operator-> reaches the script controls such as FailNext and calls.
    Service() : service_(ModuleService::Create()) {}
    ~Service() { static_cast<IVQCA*>(service_)->Release(); }
    ModuleService* operator->() const { return service_; }
    IVQCA* get() const { return service_; }

private:
    ModuleService* service_;
};

// A container key made from known AES key bytes through the service's import.
class KnownKey {
public:
    // Makes the key the catalogue's AES CBC with padding, sized by the byte count, with every id
    // byte set to idByte, then imports the bytes through IVQCA6 and stores the handle; two
    // KnownKeys with equal bytes differ only by id.
    KnownKey(Service& service, const Bytes& keyBytes, uint8_t idByte = 0x11)
        : service_(service.get()) {
        EXPECT_EQ(CreateEncKey(&key_), S_OK);
        GUID id;
        memset(&id, idByte, sizeof id);
        key_->SetId(&id);
        key_->SetAlgorithm(kAesCbcPad);
        key_->SetKeySize(static_cast<uint32_t>(keyBytes.size()));
        IVQCA6* sixth = nullptr;
        EXPECT_EQ(service_->QueryInterface(IID_IVQCA6, reinterpret_cast<void**>(&sixth)), S_OK);
        Counted bytes(keyBytes);
        uint64_t handle = 0;
        EXPECT_EQ(sixth->ImportSecretKey(key_->GetFamily(), reinterpret_cast<uint8_t*>(&id),
                                         bytes.get(), &handle),
                  S_OK);
        sixth->Release();
        key_->SetKeyHandle(handle);
    }
    // The handle is released through the service before the key object itself.
    ~KnownKey() {
        key_->ReleaseKeyHandle(service_);
        key_->Release();
    }
    iEncryptionKey* get() const { return key_; }
    iEncryptionKey* operator->() const { return key_; }

private:
    IVQCA* service_;
    iEncryptionKey* key_ = nullptr;
};

class Seal {
public:
    // The default constructor creates a seal; the adopting one takes over a reference, such as
    // Clone's output, that the destructor then releases.
    Seal() { EXPECT_EQ(CreateBinarySeal(&seal_), S_OK); }
    explicit Seal(iVQBinarySeal* adopted) : seal_(adopted) {}
    ~Seal() {
        if (seal_ != nullptr)
            seal_->Release();
    }
    iVQBinarySeal* operator->() const { return seal_; }
    iVQBinarySeal* get() const { return seal_; }
    // The seal object also implements the codec interface, reached by dynamic_cast.
    iCtlEncoderDecoder* codec() const { return dynamic_cast<iCtlEncoderDecoder*>(seal_); }
    // Encode allocates the buffer; its bytes are copied out before it is freed with free.
    Bytes Encode() const {
        BYTE* bytes = nullptr;
        uint32_t size = 0;
        EXPECT_EQ(codec()->Encode(&bytes, &size), S_OK);
        Bytes out(bytes, bytes + size);
        free(bytes);
        return out;
    }
    HRESULT Decode(const Bytes& bytes) const {
        return codec()->Decode(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }

private:
    iVQBinarySeal* seal_ = nullptr;
};

// The text openssl prints for an HMAC, in lower case.
std::string OpensslHmac(const char* digest, const Bytes& key, const Bytes& data) {
    vyntest::TempDir dir;
    const std::string path = dir.write("data.bin", std::string(data.begin(), data.end()));
    // openssl mac takes the key as hex through -macopt and reads the data from the file.
    const vyntest::ProcessResult result =
        vyntest::RunProgram({"openssl", "mac", "-digest", digest, "-macopt", "hexkey:" + ToHex(key),
                             "-in", path, "HMAC"});
    EXPECT_EQ(result.exitCode, 0);
    std::string text;
    // Keeps only hex digits, lower-cased, so the trailing newline drops out and the text compares
    // directly with ToHex.
    for (char c : result.output)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            text += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Byte i is seed + 31 * i cut to 8 bits, so seed 7 gives 7, 38, 69, 100 and so on.
Bytes Pattern(size_t length, uint8_t seed) {
    Bytes out(length);
    for (size_t i = 0; i < length; ++i)
        out[i] = static_cast<uint8_t>(seed + i * 31);
    return out;
}

// ---- Keyed tags against outside references ----

TEST(SealTag, MatchesThePublishedVectorsAndOpenssl) {
    // Skipped unless both the published HMAC vector files and openssl are there.
    const std::string dir = cryptotest::CryptographyVectorsDir();
    if (dir.empty())
        GTEST_SKIP() << "python3-cryptography-vectors is not installed";
    if (!vyntest::HaveProgram("openssl"))
        GTEST_SKIP() << "openssl is not installed";
    struct File {
        const char* name;
        uint32_t hashType;
        const char* digest;
        size_t size;
    };
    // Pairs each hash type of ComputeSealTag with openssl's digest name and the full tag size: 2
    // with 20 bytes, 3 with 32, 4 with 64.
    const File files[] = {{"rfc-2202-sha1.txt", 2, "SHA1", 20},
                          {"rfc-4231-sha256.txt", 3, "SHA256", 32},
                          {"rfc-4231-sha512.txt", 4, "SHA512", 64}};
    Service service;
    for (const File& file : files) {
        SCOPED_TRACE(file.name);
        std::vector<cryptotest::VectorRecord> records;
        ASSERT_TRUE(cryptotest::ReadVectorFile(dir + "/HMAC/" + file.name, &records));
        int checked = 0;
        for (const cryptotest::VectorRecord& record : records) {
            if (!record.has("Key") || !record.has("Msg") || !record.has("MD"))
                continue;
            const Bytes key = FromHex(record["Key"]), data = FromHex(record["Msg"]);
            const std::string expected = record["MD"];
            // Only full-length expected tags, two hex characters per byte, are compared; shorter
            // ones are skipped.
            if (expected.size() != 2 * file.size)
                continue; // truncated outputs
            // Each record's key gets its own imported handle, released at the end of that record.
            const KEY_HANDLE handle = service->ImportMacKey(key);
            ASSERT_NE(handle, 0u);
            Counted message(data);
            CountedString tag = nullptr;
            ASSERT_EQ(ComputeSealTag(service.get(), handle, file.hashType, message.get(), &tag),
                      S_OK);
            const std::string ours = ToHex(Take(tag));
            EXPECT_EQ(ours, expected);
            EXPECT_EQ(ours, OpensslHmac(file.digest, key, data));
            service->ReleaseKey(handle);
            ++checked;
        }
        // At least five full-length records must be checked per file, so a misread file cannot
        // pass with nothing checked.
        EXPECT_GE(checked, 5);
    }
}

TEST(SealTag, PlainSealOfAnImportedKeyEqualsOpenssl) {
    if (!vyntest::HaveProgram("openssl"))
        GTEST_SKIP() << "openssl is not installed";
    Service service;
    const Bytes keyBytes = Pattern(32, 7);
    KnownKey key(service, keyBytes);
    const Bytes data = Pattern(1000, 3);
    Counted message(data);
    struct Case {
        uint32_t type;
        const char* digest;
    };
    // Seal types 51, 52 and 53 are paired here with SHA-1, SHA-256 and SHA-512.
    for (const Case& c : {Case{51, "SHA1"}, Case{52, "SHA256"}, Case{53, "SHA512"}}) {
        SCOPED_TRACE(c.digest);
        Seal seal;
        ASSERT_EQ(seal->SetSealType(c.type), S_OK);
        ASSERT_EQ(seal->Seal(service.get(), key.get(), message.get()), S_OK);
        EXPECT_EQ(seal->GetState(), kSealStateValid);
        // The tag is the last item of the record: its value ends the bytes.
        uint32_t size = 0;
        ASSERT_EQ(seal->GetSealSize(&size), S_OK);
        const Bytes record = seal.Encode();
        // For a SHA-256 seal, for example, the size is 32 and the last 32 bytes of the encoded
        // record are the tag.
        const Bytes tag(record.end() - size, record.end());
        EXPECT_EQ(ToHex(tag), OpensslHmac(c.digest, keyBytes, data));
    }
}

TEST(SealTag, TypesAndTheSecondNumbering) {
    Service service;
    const KEY_HANDLE handle = service->ImportMacKey(Pattern(20, 1));
    Counted data(std::string("payload"));
    // A non-null marker shows the output is left untouched when the type is refused.
    CountedString tag = reinterpret_cast<CountedString>(1);
    // Types 0, 1 and 5 are refused before any service call is made.
    for (uint32_t type : {0u, 1u, 5u}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(ComputeSealTag(service.get(), handle, type, data.get(), &tag),
                  E_VQ_CRYPTO_MECH_INVALID);
    }
    EXPECT_TRUE(service->calls().empty());
    EXPECT_EQ(tag, reinterpret_cast<CountedString>(1));

    // A service without the first numbering is asked once more with the second.
    CountedString first = nullptr;
    ASSERT_EQ(ComputeSealTag(service.get(), handle, 3, data.get(), &first), S_OK);
    // Refusing MAC id 52 makes hash type 3 ask again with id 32: the recorded ids are the first
    // call's 52, then the refused 52 and the 32.
    service->RefuseMacId(52);
    ASSERT_EQ(ComputeSealTag(service.get(), handle, 3, data.get(), &tag), S_OK);
    EXPECT_EQ(service->macIds(), (std::vector<uint32_t>{52, 52, 32}));
    // Both numberings give the same tag for the same key and data.
    EXPECT_EQ(Take(tag), Take(first));

    // Other failures are not retried.
    service->FailNext("ComputeMac", E_FAIL);
    // A plain ComputeMac failure comes back as is, and the recorded ids stay at three, so no
    // second numbering was tried.
    EXPECT_EQ(ComputeSealTag(service.get(), handle, 4, data.get(), &tag), E_FAIL);
    EXPECT_EQ(service->macIds().size(), 3u);
    // ComputeSealMac refuses a null service with E_INVALIDARG.
    EXPECT_EQ(ComputeSealMac(nullptr, handle, 52, data.get(), &tag), E_INVALIDARG);
    service->ReleaseKey(handle);
}

// ---- The wrapped seal key ----

TEST(SealKey, WrapRoundTripAndOpensslOpensTheWrap) {
    Service service;
    const Bytes keyBytes = Pattern(32, 0x40);
    KnownKey key(service, keyBytes);
    // Live object count before the seal key exists; the test ends by checking the count is back
    // here.
    const uint32_t objects = ModuleService::ModuleObjectCount();

    KEY_HANDLE sealKey = 0;
    CountedString wrapped = nullptr, iv = nullptr;
    uint32_t wrapAlgorithm = 0;
    GUID sealKeyId = {};
    // Generates a new seal key, wraps it under key, and hands back its handle, the wrapped bytes,
    // the IV, the wrap algorithm and the id.
    ASSERT_EQ(GenerateWrappedSealKey(service.get(), key.get(), &sealKey, &wrapped, &iv,
                                     &wrapAlgorithm, &sealKeyId),
              S_OK);
    uint32_t expectedWrap = 0;
    // The expected wrap algorithm is the one the catalogue pairs with the key's AES CBC with
    // padding.
    ASSERT_EQ(GetKeyWrapAlgorithm(kAesCbcPad, &expectedWrap), S_OK);
    EXPECT_EQ(wrapAlgorithm, expectedWrap);
    // The service generated exactly one id, and the returned seal key id is those 16 bytes.
    ASSERT_EQ(service->generatedIds().size(), 1u);
    EXPECT_EQ(service->generatedIds()[0], Bytes(reinterpret_cast<uint8_t*>(&sealKeyId),
                                                reinterpret_cast<uint8_t*>(&sealKeyId) + 16));

    KEY_HANDLE unwrapped = 0;
    ASSERT_EQ(
        UnwrapSealKey(service.get(), key.get(), wrapped, wrapAlgorithm, iv, &sealKeyId, &unwrapped),
        S_OK);
    Counted data(Pattern(300, 9));
    CountedString a = nullptr, b = nullptr;
    ASSERT_EQ(ComputeSealTag(service.get(), sealKey, 3, data.get(), &a), S_OK);
    ASSERT_EQ(ComputeSealTag(service.get(), unwrapped, 3, data.get(), &b), S_OK);
    const Bytes tagA = Take(a), tagB = Take(b);
    // Equal tags from the generated and the unwrapped handle show the unwrap gives back the same
    // key.
    EXPECT_EQ(tagA, tagB);

    // The wrap is AES-256-CBC with padding under the key: openssl recovers the
    // 32-byte seal key, and its HMAC equals the tag.
    if (vyntest::HaveProgram("openssl")) {
        vyntest::TempDir dir;
        const Bytes wrappedBytes = vyntest::BytesOf(wrapped);
        const std::string path =
            dir.write("wrapped.bin", std::string(wrappedBytes.begin(), wrappedBytes.end()));
        // Decrypting with the known key bytes and the returned IV yields the raw seal key.
        const vyntest::ProcessResult opened =
            vyntest::RunProgram({"openssl", "enc", "-d", "-aes-256-cbc", "-K", ToHex(keyBytes),
                                 "-iv", ToHex(vyntest::BytesOf(iv)), "-in", path});
        ASSERT_EQ(opened.exitCode, 0);
        const Bytes sealKeyBytes(opened.output.begin(), opened.output.end());
        EXPECT_EQ(sealKeyBytes.size(), 32u);
        EXPECT_EQ(ToHex(tagA), OpensslHmac("SHA256", sealKeyBytes, Pattern(300, 9)));
    }

    // A key without a handle.
    KEY_HANDLE other = 0;
    iEncryptionKey* bare = nullptr;
    ASSERT_EQ(CreateEncKey(&bare), S_OK);
    // A key object without a handle is refused with E_VQ_CRYPTO_KEY_INVALID by both unwrap calls.
    EXPECT_EQ(UnwrapSealKeyOfSize(service.get(), bare, wrapped, wrapAlgorithm, iv, 32, &sealKeyId,
                                  &other),
              E_VQ_CRYPTO_KEY_INVALID);
    EXPECT_EQ(UnwrapSealKey(service.get(), bare, wrapped, wrapAlgorithm, iv, &sealKeyId, &other),
              E_VQ_CRYPTO_KEY_INVALID);
    bare->Release();

    service->ReleaseKey(sealKey);
    service->ReleaseKey(unwrapped);
    CountedStringFree(wrapped);
    CountedStringFree(iv);
    // With both handles and both strings released, the count is back where it began, so nothing
    // else stayed alive.
    EXPECT_EQ(ModuleService::ModuleObjectCount(), objects);
}

TEST(SealKey, FailuresReleaseTheNewKeyAndHandOutNothing) {
    Service service;
    KnownKey key(service, Pattern(32, 1));
    const uint32_t objects = ModuleService::ModuleObjectCount();
    for (const char* failing : {"GenerateMacKey", "WrapKeyObject"}) {
        SCOPED_TRACE(failing);
        // Fails the named step once; every output starts with a marker value.
        service->FailNext(failing, E_FAIL);
        KEY_HANDLE handle = 77;
        CountedString wrapped = reinterpret_cast<CountedString>(1);
        uint32_t algorithm = 5;
        EXPECT_EQ(GenerateWrappedSealKey(service.get(), key.get(), &handle, &wrapped, nullptr,
                                         &algorithm, nullptr),
                  E_FAIL);
        // On failure no output is written and the object count is unchanged, so the generated key
        // did not stay alive.
        EXPECT_EQ(handle, 77u);
        EXPECT_EQ(wrapped, reinterpret_cast<CountedString>(1));
        EXPECT_EQ(algorithm, 5u);
        EXPECT_EQ(ModuleService::ModuleObjectCount(), objects);
    }
    // Without a handle asked for, the new key is released at once.
    ASSERT_EQ(GenerateWrappedSealKey(service.get(), key.get(), nullptr, nullptr, nullptr, nullptr,
                                     nullptr),
              S_OK);
    // All outputs null: the call still succeeds and the new key does not stay alive.
    EXPECT_EQ(ModuleService::ModuleObjectCount(), objects);
}

// ---- The seal object ----

TEST(BinarySeal, NewObjectRecordBytes) {
    EXPECT_EQ(CreateBinarySeal(nullptr), E_INVALIDARG);
    Seal seal;
    // An empty tag value, to be nested in its BINARY6 record.
    const Bytes tagRecord = Item(0x8030, RECORD_TYPE_BINARY5, {});
    // A new seal encodes as version 1 and the tag record with the empty tag, with no seal-key
    // record and no seal type.
    EXPECT_EQ(seal.Encode(), Cat({Item(0x8010, RECORD_TYPE_DWORD, Be32(1)),
                                  Item(0x8012, RECORD_TYPE_BINARY6, tagRecord)}));
    EXPECT_TRUE(seal->IsEmpty());
    EXPECT_EQ(seal->GetState(), kSealStateNotEvaluated);
    // Either output of Encode may be null.
    uint32_t size = 0;
    EXPECT_EQ(seal.codec()->Encode(nullptr, &size), S_OK);
    // 28 bytes: each item has an 8-byte header, so the version item takes 8 + 4, the tag record 8,
    // and its empty inner item 8.
    EXPECT_EQ(size, 28u);
    BYTE* bytes = nullptr;
    EXPECT_EQ(seal.codec()->Encode(&bytes, nullptr), S_OK);
    free(bytes);
}

TEST(BinarySeal, SealTypesAndSizes) {
    Seal seal;
    uint32_t type = 9, size = 0;
    // No seal type yet, so there is no size to report.
    EXPECT_EQ(seal->GetSealSize(&size), E_VQ_CRYPTO_MECH_INVALID);
    ASSERT_EQ(seal->SetSealType(52), S_OK);
    // Refused types leave the earlier type 52 in place.
    for (uint32_t bad : {0u, 32u, 50u, 54u}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(seal->SetSealType(bad), E_VQ_CRYPTO_MECH_INVALID);
        ASSERT_EQ(seal->GetSealType(&type), S_OK);
        EXPECT_EQ(type, 52u);
    }
    // Sizes follow the hash: 20, 32 and 64 bytes.
    const std::pair<uint32_t, uint32_t> sizes[] = {{51, 20}, {52, 32}, {53, 64}};
    for (auto [sealType, expected] : sizes) {
        ASSERT_EQ(seal->SetSealType(sealType), S_OK);
        ASSERT_EQ(seal->GetSealSize(&size), S_OK);
        EXPECT_EQ(size, expected);
    }

    // A decoded value's length wins over the type.
    ASSERT_EQ(seal->SetSealType(51), S_OK);
    // The record carries a 64-byte value while the type is 51 (20 bytes); after decoding, the
    // reported size is the value's 64.
    const Bytes record =
        Cat({Item(0x8010, RECORD_TYPE_DWORD, Be32(1)),
             Item(0x8012, RECORD_TYPE_BINARY6, Item(0x8030, RECORD_TYPE_BINARY5, Pattern(64, 1)))});
    ASSERT_EQ(seal.Decode(record), S_OK);
    ASSERT_EQ(seal->GetSealSize(&size), S_OK);
    EXPECT_EQ(size, 64u);
}

TEST(BinarySeal, ResetSealValue) {
    Seal fresh;
    // For a fresh type-53 seal, ResetSealValue puts in a zero tag of the type's 64 bytes, so the
    // seal is no longer empty.
    ASSERT_EQ(fresh->SetSealType(53), S_OK);
    ASSERT_EQ(fresh->ResetSealValue(), S_OK);
    EXPECT_FALSE(fresh->IsEmpty());
    EXPECT_EQ(fresh.Encode(), Cat({Item(0x8010, RECORD_TYPE_DWORD, Be32(1)),
                                   Item(0x8012, RECORD_TYPE_BINARY6,
                                        Item(0x8030, RECORD_TYPE_BINARY5, Bytes(64, 0)))}));

    Seal held;
    ASSERT_EQ(held.Decode(Cat({Item(0x8010, RECORD_TYPE_DWORD, Be32(1)),
                               Item(0x8012, RECORD_TYPE_BINARY6,
                                    Item(0x8030, RECORD_TYPE_BINARY5, Pattern(20, 5)))})),
              S_OK);
    // A decoded 20-byte value is zeroed in place, keeping its length.
    ASSERT_EQ(held->ResetSealValue(), S_OK);
    uint32_t size = 0;
    ASSERT_EQ(held->GetSealSize(&size), S_OK);
    EXPECT_EQ(size, 20u);
    const Bytes record = held.Encode();
    EXPECT_EQ(Bytes(record.end() - 20, record.end()), Bytes(20, 0));

    Seal untyped;
    // Without a type there is no length to reset to, and the seal stays empty.
    EXPECT_EQ(untyped->ResetSealValue(), E_VQ_CRYPTO_MECH_INVALID);
    EXPECT_TRUE(untyped->IsEmpty());
}

TEST(BinarySeal, PlainSealAndVerifyStates) {
    Service service;
    KnownKey key(service, Pattern(32, 2));
    Counted data(Pattern(100, 1));
    Bytes changed = Pattern(100, 1);
    // data and other differ in a single bit.
    changed[57] ^= 1;
    Counted other(changed);

    Seal seal;
    ASSERT_EQ(seal->SetSealType(52), S_OK);
    // Verifying before any seal exists gives E_VQ_VQKI_SEAL_MISSING and the no-seal state.
    EXPECT_EQ(seal->Verify(service.get(), key.get(), data.get()), E_VQ_VQKI_SEAL_MISSING);
    EXPECT_EQ(seal->GetState(), kSealStateNoSeal);

    ASSERT_EQ(seal->Seal(service.get(), key.get(), data.get()), S_OK);
    EXPECT_EQ(seal->GetState(), kSealStateValid);
    EXPECT_EQ(seal->Verify(service.get(), key.get(), data.get()), S_OK);
    EXPECT_EQ(seal->GetState(), kSealStateValid);
    // The one-bit change of the data fails verification and sets the mismatch state.
    EXPECT_EQ(seal->Verify(service.get(), key.get(), other.get()), E_VQ_VQKI_SEAL_MISMATCH);
    EXPECT_EQ(seal->GetState(), kSealStateMismatch);

    // A reader of a plain record sets the type again and verifies.
    Seal read;
    ASSERT_EQ(read.Decode(seal.Encode()), S_OK);
    // A plain record does not carry the type, so the reader sets it before Verify.
    ASSERT_EQ(read->SetSealType(52), S_OK);
    EXPECT_EQ(read->Verify(service.get(), key.get(), data.get()), S_OK);
    // Read with the wrong type: a tag of another length never matches.
    ASSERT_EQ(read->SetSealType(51), S_OK);
    // Type 51 computes a 20-byte tag, which cannot equal the stored 32 bytes.
    EXPECT_EQ(read->Verify(service.get(), key.get(), data.get()), E_VQ_VQKI_SEAL_MISMATCH);

    // A failing computation leaves the state at 0 and the value in place.
    const Bytes before = seal.Encode();
    // A failed ComputeMac in Seal keeps the old record bytes and sets the state to not evaluated;
    // the same holds for Verify below.
    service->FailNext("ComputeMac", E_FAIL);
    EXPECT_EQ(seal->Seal(service.get(), key.get(), other.get()), E_FAIL);
    EXPECT_EQ(seal->GetState(), kSealStateNotEvaluated);
    EXPECT_EQ(seal.Encode(), before);
    service->FailNext("ComputeMac", E_FAIL);
    EXPECT_EQ(seal->Verify(service.get(), key.get(), data.get()), E_FAIL);
    EXPECT_EQ(seal->GetState(), kSealStateNotEvaluated);
}

TEST(BinarySeal, ArgumentsModesAndHandles) {
    Service service;
    KnownKey key(service, Pattern(32, 3));
    iEncryptionKey* bare = nullptr;
    ASSERT_EQ(CreateEncKey(&bare), S_OK);
    Counted data(Pattern(10, 1));
    IVQCA* s = service.get();
    // Every call below runs while cases is built, so this count is taken before any of them.
    const size_t callsBefore = service->calls().size();

    Seal plain, keyed, untyped;
    ASSERT_EQ(plain->SetSealType(52), S_OK);
    ASSERT_EQ(keyed->SetSealKeyMode(TRUE), S_OK);
    ASSERT_EQ(keyed->SetSealType(52), S_OK);
    ASSERT_EQ(untyped->SetSealKeyMode(FALSE), S_OK);
    struct Case {
        const char* name;
        HRESULT got;
        HRESULT expected;
    };
    // Plain seals refuse the seal-key calls and seal-key seals the plain ones; null data gives
    // E_INVALIDARG, and a key without a handle gives E_VQ_VQKI_SEAL_NO_KEY_HANDLE.
    const Case cases[] = {
        {"plain: seal-key sealing", plain->SealWithSealKey(s, key.get(), data.get()), E_INVALIDARG},
        {"plain: seal-key verification", plain->VerifyWithSealKey(s, key.get(), data.get()),
         E_INVALIDARG},
        {"plain: seal key", plain->GenerateSealKey(s, key.get()), E_INVALIDARG},
        {"plain: null data", plain->Seal(s, key.get(), nullptr), E_INVALIDARG},
        {"plain: no handle", plain->Seal(s, bare, data.get()), E_VQ_VQKI_SEAL_NO_KEY_HANDLE},
        {"plain: verify without handle", plain->Verify(s, bare, data.get()),
         E_VQ_VQKI_SEAL_NO_KEY_HANDLE},
        {"plain: no type", untyped->Seal(s, key.get(), data.get()), E_INVALIDARG},
        {"keyed: plain sealing", keyed->Seal(s, key.get(), data.get()), E_INVALIDARG},
        {"keyed: plain verification", keyed->Verify(s, key.get(), data.get()), E_INVALIDARG},
        {"keyed: seal key without handle", keyed->GenerateSealKey(s, bare),
         E_VQ_VQKI_SEAL_NO_KEY_HANDLE},
        {"keyed: no handle", keyed->SealWithSealKey(s, bare, data.get()),
         E_VQ_VQKI_SEAL_NO_KEY_HANDLE},
        {"keyed: null data", keyed->VerifyWithSealKey(s, key.get(), nullptr), E_INVALIDARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.expected);
    }
    // None of the refused calls reached the service.
    EXPECT_EQ(service->calls().size(), callsBefore);
    bare->Release();
}

TEST(BinarySeal, SealKeyModeGeneratesOnceAndVerifiesAfterReading) {
    Service service;
    KnownKey key(service, Pattern(32, 4), 0x21);
    const uint32_t objects = ModuleService::ModuleObjectCount();
    Counted data(Pattern(700, 2));

    Seal seal;
    ASSERT_EQ(seal->SetSealKeyMode(TRUE), S_OK);
    ASSERT_EQ(seal->SetSealType(53), S_OK);
    ASSERT_EQ(seal->SealWithSealKey(service.get(), key.get(), data.get()), S_OK);
    ASSERT_EQ(seal->SealWithSealKey(service.get(), key.get(), data.get()), S_OK);
    // Two sealings under the same key generate a seal key only once.
    EXPECT_EQ(std::count(service->calls().begin(), service->calls().end(), "GenerateMacKey"), 1);
    // Every unwrapped seal key was released again.
    EXPECT_EQ(ModuleService::ModuleObjectCount(), objects);

    // The record names the wrapping key and keeps the seal type.
    Seal read;
    ASSERT_EQ(read->SetSealKeyMode(TRUE), S_OK);
    // The mode is set before Decode, so the seal-key record is read.
    ASSERT_EQ(read.Decode(seal.Encode()), S_OK);
    uint32_t type = 0;
    ASSERT_EQ(read->GetSealType(&type), S_OK);
    EXPECT_EQ(type, 53u);
    // Encoding the decoded seal again gives the same bytes.
    EXPECT_EQ(read.Encode(), seal.Encode());
    EXPECT_EQ(read->VerifyWithSealKey(service.get(), key.get(), data.get()), S_OK);
    EXPECT_EQ(read->GetState(), kSealStateValid);

    // Under another key (another id) the check fails before any service call.
    KnownKey stranger(service, Pattern(32, 4), 0x22);
    // Object count with the stranger still alive, the baseline for the check after the failing
    // MAC.
    const uint32_t withStranger = ModuleService::ModuleObjectCount();
    const size_t calls = service->calls().size();
    EXPECT_EQ(read->VerifyWithSealKey(service.get(), stranger.get(), data.get()),
              E_VQ_VQKI_SEAL_MISMATCH);
    EXPECT_EQ(read->GetState(), kSealStateMismatch);
    EXPECT_EQ(service->calls().size(), calls);

    // The seal key is released when the MAC fails too.
    service->FailNext("ComputeMac", E_FAIL);
    // The MAC failure comes back as E_FAIL and sets the state to not evaluated.
    EXPECT_EQ(read->VerifyWithSealKey(service.get(), key.get(), data.get()), E_FAIL);
    EXPECT_EQ(read->GetState(), kSealStateNotEvaluated);
    EXPECT_EQ(ModuleService::ModuleObjectCount(), withStranger);
}

TEST(BinarySeal, FailedSealKeyGenerationLeavesTheFieldsCleared) {
    Service service;
    KnownKey key(service, Pattern(32, 5));
    Counted data(Pattern(10, 2));
    Seal seal;
    ASSERT_EQ(seal->SetSealKeyMode(TRUE), S_OK);
    ASSERT_EQ(seal->SetSealType(52), S_OK);
    // A first seal key is generated; a second generation then fails at the wrap.
    ASSERT_EQ(seal->GenerateSealKey(service.get(), key.get()), S_OK);
    service->FailNext("WrapKeyObject", E_FAIL);
    EXPECT_EQ(seal->GenerateSealKey(service.get(), key.get()), E_FAIL);

    // The seal-key record now holds empty and zero fields.
    const Bytes sealKeyRecord = Cat({
        Item(0x8020, RECORD_TYPE_BINARY5, {}),
        Item(0x8021, RECORD_TYPE_DWORD, Be32(0)),
        Item(0x8022, RECORD_TYPE_BINARY5, {}),
        Item(0x8024, RECORD_TYPE_DWORD, Be32(0)),
        Item(0x8023, RECORD_TYPE_GUID, Bytes(16, 0)),
        Item(0x8025, RECORD_TYPE_GUID, Bytes(16, 0)),
    });
    // The tag record keeps the type 52 next to an empty value, while every seal-key field is empty
    // or zero.
    const Bytes tagRecord =
        Cat({Item(0x8030, RECORD_TYPE_BINARY5, {}), Item(0x8031, RECORD_TYPE_DWORD, Be32(52))});
    // Version, seal-key record and tag record, in that order.
    EXPECT_EQ(seal.Encode(), Cat({Item(0x8010, RECORD_TYPE_DWORD, Be32(1)),
                                  Item(0x8011, RECORD_TYPE_BINARY6, sealKeyRecord),
                                  Item(0x8012, RECORD_TYPE_BINARY6, tagRecord)}));
    // Sealing makes a new one.
    ASSERT_EQ(seal->SealWithSealKey(service.get(), key.get(), data.get()), S_OK);
    // Sealing after the failure makes a seal that verifies.
    EXPECT_EQ(seal->VerifyWithSealKey(service.get(), key.get(), data.get()), S_OK);
}

TEST(BinarySeal, ReadingFollowsModeVersionAndTheCodec) {
    const Bytes value = Pattern(32, 8);
    // A seal-key record with filler values in its six fields; 0x8024 holds the size 32.
    const Bytes sealKeyRecord = Cat({
        Item(0x8020, RECORD_TYPE_BINARY5, Pattern(48, 1)),
        Item(0x8021, RECORD_TYPE_DWORD, Be32(102)),
        Item(0x8022, RECORD_TYPE_BINARY5, Pattern(16, 2)),
        Item(0x8024, RECORD_TYPE_DWORD, Be32(32)),
        Item(0x8023, RECORD_TYPE_GUID, Bytes(16, 3)),
        Item(0x8025, RECORD_TYPE_GUID, Bytes(16, 4)),
    });
    const Bytes typedTag =
        Cat({Item(0x8030, RECORD_TYPE_BINARY5, value), Item(0x8031, RECORD_TYPE_DWORD, Be32(52))});
    const Bytes plainTag = Item(0x8030, RECORD_TYPE_BINARY5, value);
    // Builds a record of the given version, with the seal-key record only when one is passed, and
    // the tag record last.
    auto record = [](uint32_t version, const Bytes* sealKey, const Bytes& tag) {
        Bytes out = Item(0x8010, RECORD_TYPE_DWORD, Be32(version));
        if (sealKey != nullptr)
            out = Cat({out, Item(0x8011, RECORD_TYPE_BINARY6, *sealKey)});
        return Cat({out, Item(0x8012, RECORD_TYPE_BINARY6, tag)});
    };
    Bytes noKeySize = sealKeyRecord;
    // Removes the 0x8024 item: the first three items take 8 + 48, 8 + 4 and 8 + 16, 92 bytes, and
    // the next 12 are its header and 4-byte value.
    noKeySize.erase(noKeySize.begin() + 8 + 48 + 8 + 4 + 8 + 16,
                    noKeySize.begin() + 8 + 48 + 8 + 4 + 8 + 16 + 12);
    const Bytes written = record(1, &sealKeyRecord, typedTag);

    struct Case {
        const char* name;
        BOOL sealKeyMode;
        Bytes bytes;
        HRESULT status;
    };
    // Versions 0 and 1 are read and 2 is refused; an unknown tag with the 0x8000 bit is refused
    // and one without it skipped, and the known tags are read with or without the bit.
    const Case cases[] = {
        {"seal-key record read", TRUE, written, S_OK},
        {"version 0 accepted", FALSE, record(0, nullptr, plainTag), S_OK},
        {"version 2", FALSE, record(2, nullptr, plainTag), E_VERSION},
        {"plain record in seal-key mode", TRUE, record(1, nullptr, plainTag), E_VQ_RECORD_TOO_FEW},
        {"seal-key record in plain mode", FALSE, written, S_OK},
        {"seal key without its size", TRUE, record(1, &noKeySize, typedTag), E_NOTFOUND},
        {"seal-key mode without the seal type", TRUE, record(1, &sealKeyRecord, plainTag),
         E_NOTFOUND},
        {"no tag record", FALSE, Item(0x8010, RECORD_TYPE_DWORD, Be32(1)), E_VQ_RECORD_TOO_FEW},
        {"unknown must-understand tag", FALSE,
         Cat({record(1, nullptr, plainTag), Item(0x8013, RECORD_TYPE_DWORD, Be32(1))}),
         E_VQ_RECORD_MUST_UNDERSTAND},
        {"unknown tag without the bit", FALSE,
         Cat({record(1, nullptr, plainTag), Item(0x0013, RECORD_TYPE_DWORD, Be32(1))}), S_OK},
        {"tags written without the bit", FALSE,
         Cat({Item(0x0010, RECORD_TYPE_DWORD, Be32(1)),
              Item(0x0012, RECORD_TYPE_BINARY6, Item(0x0030, RECORD_TYPE_BINARY5, value))}),
         S_OK},
        {"unknown must-understand tag in the tag record", FALSE,
         record(1, nullptr, Cat({plainTag, Item(0x8032, RECORD_TYPE_DWORD, Be32(1))})),
         E_VQ_RECORD_MUST_UNDERSTAND},
        {"version of the wrong type", FALSE,
         Cat({Item(0x8010, RECORD_TYPE_BINARY5, Be32(1)),
              Item(0x8012, RECORD_TYPE_BINARY6, plainTag)}),
         E_VQ_RECORD_TYPE_MISMATCH},
        {"two tag records", FALSE,
         Cat({record(1, nullptr, plainTag), Item(0x8012, RECORD_TYPE_BINARY6, plainTag)}),
         E_VQ_RECORD_TOO_MANY},
        {"truncated", FALSE, Bytes(written.begin(), written.end() - 1), E_INVALID_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Seal seal;
        ASSERT_EQ(seal->SetSealKeyMode(c.sealKeyMode), S_OK);
        // Type 51 before decoding, so each case can tell whether the record changed it.
        ASSERT_EQ(seal->SetSealType(51), S_OK);
        const Bytes before = seal.Encode();
        EXPECT_EQ(seal.Decode(c.bytes), c.status);
        uint32_t type = 0, size = 0;
        ASSERT_EQ(seal->GetSealType(&type), S_OK);
        ASSERT_EQ(seal->GetSealSize(&size), S_OK);
        // A refused record leaves both the encoding and the type as they were.
        if (FAILED(c.status)) {
            // Nothing of a refused record is kept.
            EXPECT_EQ(seal.Encode(), before);
            EXPECT_EQ(type, 51u);
        } else {
            EXPECT_EQ(size, 32u);
            // The seal type travels only in seal-key mode.
            EXPECT_EQ(type, c.sealKeyMode ? 52u : 51u);
        }
    }
    // Read in seal-key mode, the record is written back unchanged.
    Seal seal;
    ASSERT_EQ(seal->SetSealKeyMode(TRUE), S_OK);
    ASSERT_EQ(seal.Decode(written), S_OK);
    // In seal-key mode a read record is written back byte for byte; in plain mode the seal-key
    // record and the tag record's type are dropped.
    EXPECT_EQ(seal.Encode(), written);
    // Read in plain mode, the seal-key record is dropped.
    Seal plain;
    ASSERT_EQ(plain.Decode(written), S_OK);
    EXPECT_EQ(plain.Encode(), record(1, nullptr, plainTag));
}

TEST(BinarySeal, CloneCopiesEveryField) {
    Service service;
    KnownKey key(service, Pattern(32, 6));
    Counted data(Pattern(64, 6));
    Seal seal;
    ASSERT_EQ(seal->SetSealKeyMode(TRUE), S_OK);
    ASSERT_EQ(seal->SetSealType(51), S_OK);
    ASSERT_EQ(seal->SealWithSealKey(service.get(), key.get(), data.get()), S_OK);

    iVQBinarySeal* copy = nullptr;
    // The clone has the same bytes and state and verifies under the same key.
    ASSERT_EQ(seal->Clone(&copy), S_OK);
    Seal clone(copy);
    EXPECT_EQ(clone.Encode(), seal.Encode());
    EXPECT_EQ(clone->GetState(), kSealStateValid);
    EXPECT_EQ(clone->VerifyWithSealKey(service.get(), key.get(), data.get()), S_OK);
    // The copy is deep: resetting one value leaves the other.
    ASSERT_EQ(clone->ResetSealValue(), S_OK);
    EXPECT_EQ(seal->VerifyWithSealKey(service.get(), key.get(), data.get()), S_OK);
    EXPECT_EQ(clone->VerifyWithSealKey(service.get(), key.get(), data.get()),
              E_VQ_VQKI_SEAL_MISMATCH);
    EXPECT_EQ(seal->Clone(nullptr), E_INVALIDARG);
}

// ---- The system's own crypto service ----

TEST(BinarySeal, SealKeyRoundTripWithTheCryptoService) {
    // Runs the seal-key round trip on the system's crypto service with a generated key: one seal
    // object seals, and another reads its encoding and verifies.
    vyntest::ScopedSettingsOverride settings;
    vyntest::CryptoService service;
    ASSERT_EQ(service.status(), S_OK);
    iEncryptionKey* key = nullptr;
    ASSERT_EQ(CreateEncKey(&key), S_OK);
    ASSERT_EQ(key->Generate(service.get(), TRUE), S_OK);
    Counted data(Pattern(256, 1));
    Seal seal;
    ASSERT_EQ(seal->SetSealKeyMode(TRUE), S_OK);
    ASSERT_EQ(seal->SetSealType(52), S_OK);
    EXPECT_EQ(seal->SealWithSealKey(service.get(), key, data.get()), S_OK);
    Seal read;
    ASSERT_EQ(read->SetSealKeyMode(TRUE), S_OK);
    ASSERT_EQ(read.Decode(seal.Encode()), S_OK);
    EXPECT_EQ(read->VerifyWithSealKey(service.get(), key, data.get()), S_OK);
    // The key's handle is released through the service before the key object.
    key->ReleaseKeyHandle(service.get());
    key->Release();
}

} // namespace
