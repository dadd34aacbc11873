// The container key object: generation through a crypto service over the
// real crypto module (the module's own object ids and object count as the
// witness), the algorithm choice for container and other keys, failures that
// must leave no handle behind, handle push and pop, clones, comparisons, and
// the key bytes wiped before they are freed.
#include "access/enckey.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/algcatalogue.h"
#include "crypto/cryptofunctions.h"
#include "tests/access/module_service.h"
#include "tests/access/wipe_watch.h"
#include "tests/support/crypto_service.h"
#include "tests/support/settings_override.h"

namespace {

using accesstest::ModuleService;

// An AES id of the algorithm catalogue.
constexpr uint32_t kAesCbcPad = 102;

// Holds one iEncryptionKey from CreateEncKey for the length of a test. A failed creation is
// recorded as a non-fatal expectation, and the destructor calls Release only when key_ is
// non-null, so each test drops the reference it took.
class Key {
public:
    Key() { EXPECT_EQ(CreateEncKey(&key_), S_OK); }
    ~Key() {
        if (key_ != nullptr)
            key_->Release();
    }
    iEncryptionKey* operator->() const { return key_; }
    iEncryptionKey* get() const { return key_; }

private:
    iEncryptionKey* key_ = nullptr;
};

// Owns one ModuleService per test and releases it through its IVQCA base. get() gives the IVQCA
// pointer that Generate and SelectEncryptionAlgorithm take, while operator-> reaches the test
// hooks FailNext, calls and generatedIds.
class Service {
public:
    Service() : service_(ModuleService::Create()) {}
    ~Service() { static_cast<IVQCA*>(service_)->Release(); }
    ModuleService* operator->() const { return service_; }
    IVQCA* get() const { return service_; }

private:
    ModuleService* service_;
};

// Builds a GUID with every one of its bytes set to seed, so MakeId(0x42) gives sixteen bytes of
// 0x42. Distinct seeds give distinct ids, which the comparison cases below depend on.
GUID MakeId(uint8_t seed) {
    GUID id;
    memset(&id, seed, sizeof id);
    return id;
}

// Asks the crypto module, through the table FillCryptoFunctionList fills, for the 16-byte object
// id behind a handle. If that call fails, the failure is recorded and the vector comes back as
// sixteen zeros.
std::vector<uint8_t> ModuleIdOf(KEY_HANDLE handle) {
    CryptoFunctionList table;
    FillCryptoFunctionList(&table);
    std::vector<uint8_t> id(16);
    EXPECT_EQ(table.CryptGetObjectId(handle, id.data()), S_OK);
    return id;
}

// Copies length raw bytes into a vector, so ids, key bytes and blobs compare by content and print
// readably when EXPECT_EQ fails.
std::vector<uint8_t> Bytes(const void* data, size_t length) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    return std::vector<uint8_t>(bytes, bytes + length);
}

TEST(EncKey, StartsEmpty) {
    // A null out pointer is refused before any key is made.
    EXPECT_EQ(CreateEncKey(nullptr), E_INVALIDARG);
    Key key;
    EXPECT_EQ(Bytes(key->GetIdPtr(), 16), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(key->GetAlgorithm(), 0u);
    EXPECT_EQ(key->GetKeySize(), 0u);
    EXPECT_EQ(key->GetKeyBytesPtr(), nullptr);
    EXPECT_FALSE(key->HasKeyHandle());
    EXPECT_FALSE(key->IsKeyHandlePushed());
    void* out = nullptr;
    // The key object does not answer for the encoder/decoder interface.
    EXPECT_EQ(key->QueryInterface(IID_iCtlEncoderDecoder, &out), E_NOINTERFACE);
}

// Generate is checked against the crypto module itself. The module's object count is read before
// the key exists, so the rise by one afterwards is this key's module object alone.
TEST(EncKey, GenerateGivesAServiceKeyCarryingTheKeyId) {
    vyntest::ScopedSettingsOverride settings;
    Service service;
    // Taken before the key is made, so the later objects + 1 counts only the object Generate
    // creates.
    const uint32_t objects = ModuleService::ModuleObjectCount();
    Key key;
    const GUID id = MakeId(0x42);
    key->SetId(&id);
    ASSERT_EQ(key->Generate(service.get(), TRUE), S_OK);

    // The id set before is kept and is the id the module's object carries.
    EXPECT_EQ(Bytes(key->GetIdPtr(), 16), Bytes(&id, 16));
    ASSERT_TRUE(key->HasKeyHandle());
    // With nothing pushed, the current handle is the key's own handle.
    EXPECT_EQ(key->GetKeyHandle(), key->GetCurrentKeyHandle());
    // The module's object carries the id set through SetId, so that id reached the module.
    EXPECT_EQ(ModuleIdOf(key->GetKeyHandle()), Bytes(&id, 16));
    EXPECT_EQ(ModuleService::ModuleObjectCount(), objects + 1);

    // The policy's choice with its derived fields, and one AES block of vector.
    uint32_t algorithm = 0, size = 0, family = 0, mechanism = 0, keyType = 0;
    // The selection is repeated here, and mechanism and key type are derived from its result with
    // the catalogue functions. The key's fields are therefore checked against the catalogue, not
    // against fixed numbers.
    ASSERT_EQ(SelectEncryptionAlgorithm(service.get(), 2, &algorithm, &size, &family, nullptr),
              S_OK);
    ASSERT_EQ(GetDataMechanism(algorithm, &mechanism), S_OK);
    ASSERT_EQ(GetFamilyKeyType(family, &keyType), S_OK);
    EXPECT_EQ(key->GetAlgorithm(), algorithm);
    EXPECT_EQ(key->GetKeySize(), size);
    EXPECT_EQ(key->GetFamily(), family);
    EXPECT_EQ(key->GetMechanism(), mechanism);
    EXPECT_EQ(key->GetKeyType(), keyType);
    EXPECT_EQ(key->GetKeyLength(), 16u);
    // The data pointer and the bytes pointer name the same buffer.
    EXPECT_EQ(key->GetKeyDataPtr(), key->GetKeyBytesPtr());

    // Releasing through the service removes the module object, so the count returns to its
    // starting value.
    key->ReleaseKeyHandle(service.get());
    EXPECT_FALSE(key->HasKeyHandle());
    EXPECT_EQ(ModuleService::ModuleObjectCount(), objects);
}

TEST(EncKey, GenerateDrawsAnIdOnlyWhenNoneIsSet) {
    vyntest::ScopedSettingsOverride settings;
    Service service;
    Key key;
    // No SetId was called, so the service must draw exactly one id. That id is not all zero, and
    // the key now carries it.
    ASSERT_EQ(key->Generate(service.get(), FALSE), S_OK);
    ASSERT_EQ(service->generatedIds().size(), 1u);
    EXPECT_NE(service->generatedIds()[0], std::vector<uint8_t>(16, 0));
    EXPECT_EQ(service->generatedIds()[0], Bytes(key->GetIdPtr(), 16));
    key->ReleaseKeyHandle(service.get());
}

TEST(EncKey, FailedGenerationLeavesNoHandleAndNoModuleObject) {
    vyntest::ScopedSettingsOverride settings;
    Service service;
    const uint32_t objects = ModuleService::ModuleObjectCount();
    struct Case {
        const char* operation;
        bool extra;
    };
    // There is one case per service operation, each made to fail once through FailNext. Generate
    // goes through GenerateSecretKeyWithIv and GenerateWithExtra goes through GenerateSecretKeyEx.
    for (const Case& c :
         {Case{"GenerateSecretKeyWithIv", false}, Case{"GenerateSecretKeyEx", true}}) {
        SCOPED_TRACE(c.operation);
        service->FailNext(c.operation, E_FAIL);
        Key key;
        // The sentinel value 1 shows that a failed GenerateWithExtra leaves the caller's out value
        // untouched.
        CountedString extra = reinterpret_cast<CountedString>(1);
        EXPECT_EQ(c.extra ? key->GenerateWithExtra(service.get(), TRUE, &extra)
                          : key->Generate(service.get(), TRUE),
                  E_FAIL);
        // The failure leaves neither a handle nor key bytes behind.
        EXPECT_FALSE(key->HasKeyHandle());
        EXPECT_EQ(key->GetKeyBytesPtr(), nullptr);
        if (c.extra) {
            EXPECT_EQ(extra, reinterpret_cast<CountedString>(1));
        }
    }
    // A service that cannot say which key size to use.
    Key key;
    EXPECT_EQ(key->Generate(nullptr, TRUE), E_INVALIDARG);
    // After both failed generations and the null service, the module's object count is back at its
    // start, so no module object was left over.
    EXPECT_EQ(ModuleService::ModuleObjectCount(), objects);
}

TEST(EncKey, GenerateWithExtraHandsOutTheSecondString) {
    vyntest::ScopedSettingsOverride settings;
    Service service;
    Key key;
    CountedString extra = nullptr;
    ASSERT_EQ(key->GenerateWithExtra(service.get(), TRUE, &extra), S_OK);
    // The second string is as long in bytes as the key size, while the key length stays 16.
    EXPECT_EQ(CountedStringByteLen(extra), key->GetKeySize());
    EXPECT_EQ(key->GetKeyLength(), 16u);
    EXPECT_EQ(service->calls().back(), "GenerateSecretKeyEx");
    // The caller owns the extra string and frees it.
    CountedStringFree(extra);
    // A null out pointer for the second string is refused.
    EXPECT_EQ(key->GenerateWithExtra(service.get(), TRUE, nullptr), E_INVALIDARG);
    key->ReleaseKeyHandle(service.get());
}

TEST(EncKey, KeyBytesAreCopiedAndCanBeCleared) {
    Key key;
    const BYTE bytes[4] = {1, 2, 3, 4};
    ASSERT_EQ(key->SetKeyBytes(bytes, 4), S_OK);
    // SetKeyBytes stores a copy, not the caller's array.
    EXPECT_NE(key->GetKeyBytesPtr(), bytes);
    EXPECT_EQ(Bytes(key->GetKeyBytesPtr(), key->GetKeyLength()), Bytes(bytes, 4));
    CountedString blob = nullptr;
    // GetKeyBlob hands out a further copy, which the caller frees with CountedStringFree.
    ASSERT_EQ(key->GetKeyBlob(&blob), S_OK);
    EXPECT_EQ(Bytes(blob, CountedStringByteLen(blob)), Bytes(bytes, 4));
    EXPECT_NE(reinterpret_cast<const BYTE*>(blob), key->GetKeyBytesPtr());
    CountedStringFree(blob);
    EXPECT_EQ(key->GetKeyBlob(nullptr), E_POINTER);

    // A zero length clears the bytes even with a non-null source, leaving length 0 and a null
    // pointer.
    ASSERT_EQ(key->SetKeyBytes(bytes, 0), S_OK);
    EXPECT_EQ(key->GetKeyLength(), 0u);
    EXPECT_EQ(key->GetKeyBytesPtr(), nullptr);
    // The sentinel shows that GetKeyBlob on an empty key still succeeds and writes null.
    blob = reinterpret_cast<CountedString>(1);
    EXPECT_EQ(key->GetKeyBlob(&blob), S_OK);
    EXPECT_EQ(blob, nullptr);

    ASSERT_EQ(key->SetKeyBytes(bytes, 4), S_OK);
    // SetKeyData with null also clears the stored bytes.
    ASSERT_EQ(key->SetKeyData(nullptr), S_OK);
    EXPECT_EQ(key->GetKeyLength(), 0u);
}

TEST(EncKey, KeyBytesAreWipedBeforeTheyAreFreed) {
    // WipeWatch depends on watching free(), so the test is skipped where that is not possible.
    if (!accesstest::WipeWatchAvailable())
        GTEST_SKIP() << "free() cannot be watched in this build";
    const BYTE bytes[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    {
        // The watch itself: a plain free is seen, and seen as not wiped.
        CountedString plain = CountedStringAllocBytes(bytes, 16);
        accesstest::WipeWatch watch(plain, 16);
        CountedStringFree(plain);
        EXPECT_TRUE(watch.freed());
        EXPECT_FALSE(watch.wipedBeforeFree());
    }
    {
        Key key;
        ASSERT_EQ(key->SetKeyBytes(bytes, 16), S_OK);
        // The watch is set on the current buffer before SetKeyBytes replaces it. The old buffer
        // must be wiped before it is freed.
        accesstest::WipeWatch watch(key->GetKeyBytesPtr(), 16);
        ASSERT_EQ(key->SetKeyBytes(bytes, 16), S_OK); // replaced
        EXPECT_TRUE(watch.wipedBeforeFree());
    }
    {
        // A raw pointer is used instead of Key, so Release runs inside this block while the watch
        // is still alive.
        iEncryptionKey* key = nullptr;
        ASSERT_EQ(CreateEncKey(&key), S_OK);
        ASSERT_EQ(key->SetKeyBytes(bytes, 16), S_OK);
        accesstest::WipeWatch watch(key->GetKeyBytesPtr(), 16);
        key->Release(); // destroyed
        EXPECT_TRUE(watch.wipedBeforeFree());
    }
    {
        Key key;
        ASSERT_EQ(key->SetKeyBytes(bytes, 16), S_OK);
        CountedString blob = nullptr;
        ASSERT_EQ(key->GetKeyBlob(&blob), S_OK);
        // An outstanding blob copy does not keep the key's own bytes from being wiped when they
        // are cleared. The blob is freed only after the check.
        accesstest::WipeWatch watch(key->GetKeyBytesPtr(), 16);
        ASSERT_EQ(key->SetKeyBytes(nullptr, 0), S_OK); // cleared
        EXPECT_TRUE(watch.wipedBeforeFree());
        CountedStringFree(blob);
    }
}

TEST(EncKey, AlgorithmDerivesItsFields) {
    Key key;
    const uint32_t cbcPad = kAesCbcPad;
    // SetAlgorithm fills mechanism, family and key type from the catalogue, and the expected
    // values come from those same catalogue functions.
    key->SetAlgorithm(cbcPad);
    uint32_t mechanism = 0, family = 0, keyType = 0;
    ASSERT_EQ(GetDataMechanism(cbcPad, &mechanism), S_OK);
    ASSERT_EQ(GetAlgorithmFamily(cbcPad, &family), S_OK);
    ASSERT_EQ(GetFamilyKeyType(family, &keyType), S_OK);
    EXPECT_EQ(key->GetMechanism(), mechanism);
    EXPECT_EQ(key->GetFamily(), family);
    EXPECT_EQ(key->GetKeyType(), keyType);

    // Algorithm 0 clears every derived field along with the id.
    key->SetAlgorithm(0);
    EXPECT_EQ(key->GetAlgorithm(), 0u);
    EXPECT_EQ(key->GetMechanism(), 0u);
    EXPECT_EQ(key->GetFamily(), 0u);
    EXPECT_EQ(key->GetKeyType(), 0u);

    // An id outside the catalogue: kept, with nothing derived.
    key->SetAlgorithm(299);
    EXPECT_EQ(key->GetAlgorithm(), 299u);
    EXPECT_EQ(key->GetMechanism(), 0u);
    EXPECT_EQ(key->GetFamily(), 0u);
    EXPECT_EQ(key->GetKeyType(), 0u);
}

TEST(EncKey, HandlesAreTakenDetachedPushedAndPopped) {
    Key key;
    KEY_HANDLE given = 0x1234;
    // TakeKeyHandle moves the handle into the key and zeroes the caller's variable.
    key->TakeKeyHandle(&given);
    EXPECT_EQ(given, 0u);
    EXPECT_EQ(key->GetKeyHandle(), 0x1234u);

    // A push hides the current handle. GetKeyHandle gives the pushed one until PopKeyHandle
    // returns it and 0x1234 shows again.
    key->PushKeyHandle(0x99);
    EXPECT_TRUE(key->IsKeyHandlePushed());
    EXPECT_EQ(key->GetKeyHandle(), 0x99u);
    EXPECT_EQ(key->PopKeyHandle(), 0x99u);
    EXPECT_FALSE(key->IsKeyHandlePushed());
    EXPECT_EQ(key->GetKeyHandle(), 0x1234u);

    // Without a push the current handle goes to the caller.
    EXPECT_EQ(key->PopKeyHandle(), 0x1234u);
    EXPECT_FALSE(key->HasKeyHandle());

    key->SetKeyHandle(0x55);
    key->ReleaseKeyHandle(nullptr); // no service: the handle stays
    EXPECT_EQ(key->GetKeyHandle(), 0x55u);
    // DetachKeyHandle hands back the handle without releasing it and leaves the key with none.
    EXPECT_EQ(key->DetachKeyHandle(), 0x55u);
    EXPECT_FALSE(key->HasKeyHandle());
}

TEST(EncKey, CloneCopiesTheRecordFieldsButNotTheHandle) {
    Key key;
    const GUID id = MakeId(7);
    const BYTE bytes[3] = {5, 6, 7};
    key->SetId(&id);
    const uint32_t algorithm = kAesCbcPad;
    key->SetAlgorithm(algorithm);
    key->SetKeySize(32);
    ASSERT_EQ(key->SetKeyBytes(bytes, 3), S_OK);
    // Both a handle and a pushed handle are set, so the clone shows that neither one is copied.
    key->SetKeyHandle(0x77);
    key->PushKeyHandle(0x78);

    iEncryptionKey* clone = nullptr;
    ASSERT_EQ(key->Clone(&clone), S_OK);
    EXPECT_FALSE(clone->HasKeyHandle());
    EXPECT_FALSE(clone->IsKeyHandlePushed());
    // With no handle at all, a pop returns 0.
    EXPECT_EQ(clone->PopKeyHandle(), 0u);
    EXPECT_EQ(Bytes(clone->GetIdPtr(), 16), Bytes(&id, 16));
    EXPECT_EQ(clone->GetAlgorithm(), algorithm);
    EXPECT_EQ(clone->GetMechanism(), key->GetMechanism());
    EXPECT_EQ(clone->GetKeySize(), 32u);
    // The clone's key bytes sit in a buffer of its own, yet the clone still compares as the same
    // key.
    EXPECT_NE(clone->GetKeyBytesPtr(), key->GetKeyBytesPtr());
    EXPECT_TRUE(clone->IsSameKey(key.get()));
    clone->Release();
    // A null out pointer for the clone is refused.
    EXPECT_EQ(key->Clone(nullptr), E_INVALIDARG);
}

TEST(EncKey, SameKeyComparesIdAlgorithmAndBytesOnly) {
    // The fields one key receives. Handle and size differ in the first case to show they do not
    // count in the comparison.
    struct Side {
        uint8_t id;
        uint32_t algorithm;
        std::vector<BYTE> bytes;
        KEY_HANDLE handle;
        uint32_t size;
    };
    struct Case {
        const char* name;
        Side a, b;
        BOOL same;
    };
    // In "lengths differ" the second key has one more byte, a trailing zero, so a shorter prefix
    // match is not enough.
    const Case cases[] = {
        {"no bytes, handles differ", {1, 3, {}, 10, 16}, {1, 3, {}, 20, 32}, TRUE},
        {"equal bytes", {1, 3, {1, 2}, 0, 16}, {1, 3, {1, 2}, 0, 16}, TRUE},
        {"ids differ", {1, 3, {1, 2}, 0, 16}, {2, 3, {1, 2}, 0, 16}, FALSE},
        {"algorithms differ", {1, 3, {1, 2}, 0, 16}, {1, 4, {1, 2}, 0, 16}, FALSE},
        {"only one has bytes", {1, 3, {1, 2}, 0, 16}, {1, 3, {}, 0, 16}, FALSE},
        {"lengths differ", {1, 3, {1, 2}, 0, 16}, {1, 3, {1, 2, 0}, 0, 16}, FALSE},
        {"last byte differs", {1, 3, {1, 2}, 0, 16}, {1, 3, {1, 3}, 0, 16}, FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Key a, b;
        // The same setup sequence is applied to both keys of a case.
        for (auto [key, side] : {std::pair<iEncryptionKey*, const Side*>{a.get(), &c.a},
                                 std::pair<iEncryptionKey*, const Side*>{b.get(), &c.b}}) {
            const GUID id = MakeId(side->id);
            key->SetId(&id);
            key->SetAlgorithm(side->algorithm);
            key->SetKeySize(side->size);
            ASSERT_EQ(
                key->SetKeyBytes(side->bytes.data(), static_cast<uint32_t>(side->bytes.size())),
                S_OK);
            key->SetKeyHandle(side->handle);
        }
        EXPECT_EQ(a->IsSameKey(b.get()), c.same);
        // Each case is checked in both directions, so the comparison must give the same answer
        // whichever key asks.
        EXPECT_EQ(b->IsSameKey(a.get()), c.same);
    }
}

TEST(EncKey, NullIdDrawsAFreshOne) {
    Key a, b;
    // A null id makes each key draw a new one. The result is not all zero and differs between the
    // two keys.
    a->SetId(nullptr);
    b->SetId(nullptr);
    EXPECT_NE(Bytes(a->GetIdPtr(), 16), std::vector<uint8_t>(16, 0));
    EXPECT_NE(Bytes(a->GetIdPtr(), 16), Bytes(b->GetIdPtr(), 16));
}

} // namespace
