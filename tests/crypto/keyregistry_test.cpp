// The key registry and the object entries: handles, ids, reference counts
// that outlive a destroy, the wipe at the last release, the key-length check,
// the random entries over a recording random service, and the module core's
// start count.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/aes.h"
#include "crypto/internal/keyregistry.h"
#include "crypto/internal/modulestart.h"
#include "crypto/internal/selftest.h"
#include "crypto/random.h"
#include "runtime/status.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A key class whose schedules count themselves and remember the bytes they saw.
int g_liveSchedules = 0;
// When set, TestCreate fails with CryptoResult::MEM before allocating anything;
// CreateArgumentsAndSchedules expects CreateKeyObject to report that failure as E_FAIL.
bool g_failCreate = false;

// Keeps a copy of the exact bytes the registry handed to the class, so a test can tell which part
// of a key each schedule was made from, for example the two halves of a double key.
struct TestSchedule {
    Bytes bytes;
};

// Each successful call raises g_liveSchedules by one; TearDown expects the count back at zero, so
// every schedule the registry makes must reach TestFree exactly once.
CryptoResult TestCreate(const CryptoAllocator*, const void*, const uint8_t* key, uint32_t length,
                        void** object) {
    if (g_failCreate)
        return CryptoResult::MEM;
    *object = new TestSchedule{Bytes(key, key + length)};
    ++g_liveSchedules;
    return CryptoResult::OK;
}
// A null object is ignored without touching the count, so freeing an absent schedule (such as the
// second schedule of a single key) leaves the balance intact.
void TestFree(const CryptoAllocator*, void* object) {
    if (!object)
        return;
    delete static_cast<TestSchedule*>(object);
    --g_liveSchedules;
}
uint32_t TestLength(const void* object) {
    return object ? static_cast<uint32_t>(static_cast<const TestSchedule*>(object)->bytes.size())
                  : 0;
}
// Accepts every length, so the length refusals in these tests come from the registry's own checks
// and not from the class.
CryptoResult TestCheck(uint32_t) {
    return CryptoResult::OK;
}
const SymKeyClass kTestClass = {CRYPTO_KIND_SYM_KEY_CLASS, TestCreate, TestFree, TestLength,
                                TestCheck};

// Key bytes are passed to CreateKeyObject in a CryptoAlloc buffer; the tests never free it after a
// successful creation but free it themselves after a failed one.
uint8_t* CopyOf(const Bytes& bytes) {
    auto* copy = static_cast<uint8_t*>(CryptoAlloc(nullptr, bytes.size()));
    memcpy(copy, bytes.data(), bytes.size());
    return copy;
}

class KeyRegistry : public ::testing::Test {
protected:
    // Every test starts with a zero schedule count, creation enabled and the core started once.
    void SetUp() override {
        g_liveSchedules = 0;
        g_failCreate = false;
        ASSERT_EQ(CryptoCoreStart(0), S_OK);
    }
    void TearDown() override {
        // Clears the recording random service and the failing entropy source so that neither leaks
        // into the next test.
        SetRandomService(nullptr);
        SetEntropySource(nullptr);
        // started_ is false only in StopReleasesEverything between its final stop and its restart,
        // so TearDown does not stop an already stopped core.
        if (started_) {
            EXPECT_EQ(CryptoCoreStop(), S_OK);
        }
        EXPECT_EQ(g_liveSchedules, 0);
    }
    // A registered secret key of the test class; returns its handle.
    uint64_t NewKey(const Bytes& bytes, uint32_t keyType = CRYPTO_KEYTYPE_AES) {
        KeyObject* object = nullptr;
        uint8_t* copy = CopyOf(bytes);
        EXPECT_EQ(CreateKeyObject(&kTestClass, keyType, static_cast<uint32_t>(bytes.size()), copy,
                                  &object),
                  S_OK);
        // A failed creation leaves the copy with the caller, so it is freed here, and 0 is
        // returned, a value HandlesAreDistinctAndLookedUp never accepts as a handle.
        if (!object) {
            CryptoFree(nullptr, copy);
            return 0;
        }
        const uint64_t handle = object->handle;
        // The created object comes back holding the caller's reference as well as the registry's
        // (references is 2 in CreateArgumentsAndSchedules); dropping the caller's one leaves the
        // object alive until it is destroyed.
        ReleaseKeyObject(object);
        return handle;
    }
    bool started_ = true;
};

TEST_F(KeyRegistry, HandlesAreDistinctAndLookedUp) {
    const uint64_t a = NewKey(Bytes(16, 1));
    const uint64_t b = NewKey(Bytes(16, 2));
    EXPECT_NE(a, 0u);
    EXPECT_NE(b, 0u);
    EXPECT_NE(a, b);
    uint32_t count = 0;
    EXPECT_EQ(CryptGetObjectCount(&count), S_OK);
    EXPECT_EQ(count, 2u);
    uint32_t size = 0, type = 0;
    EXPECT_EQ(CryptGetObjectSize(b, &size), S_OK);
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(CryptGetObjectType(b, &type), S_OK);
    EXPECT_EQ(type, CRYPTO_KEYTYPE_AES);
    // A null out-parameter is refused even for a valid handle.
    EXPECT_EQ(CryptGetObjectSize(b, nullptr), E_INVALIDARG);
    EXPECT_EQ(CryptGetObjectType(12345, &type), E_VQ_CRYPTO_KEY_INVALID);
    KeyObject* object = nullptr;
    EXPECT_EQ(LookupKeyObject(0, &object), E_VQ_CRYPTO_KEY_INVALID);
    EXPECT_EQ(LookupKeyObject(a, nullptr), E_INVALIDARG);
    EXPECT_EQ(CryptDestroyObject(0), E_VQ_CRYPTO_KEY_INVALID);
    EXPECT_EQ(CryptDestroyObject(a), S_OK);
    // The first destroy removed the handle, so a second destroy of the same handle finds nothing.
    EXPECT_EQ(CryptDestroyObject(a), E_VQ_CRYPTO_KEY_INVALID);
    EXPECT_EQ(CryptDestroyObject(b), S_OK);
    EXPECT_EQ(CryptGetObjectCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
}

// Thousands of keys, with destroys between the creations, so that the handle
// table grows, is rebuilt and probes past removed entries: every live handle
// finds its own object, every destroyed one is refused, and the oldest-id
// search still sees creation order.
TEST_F(KeyRegistry, ManyKeysEachFoundByItsHandle) {
    std::vector<uint64_t> live, destroyed;
    for (uint32_t i = 0; i < 3000; ++i) {
        Bytes bytes(16, 0);
        // The first four bytes carry i, so all 3000 keys differ.
        memcpy(bytes.data(), &i, sizeof i);
        live.push_back(NewKey(bytes));
        if (i % 3 == 2) { // destroy one of the older keys
            // Multiplying by 7919 scatters the victims across the list: at i = 2 the list holds 3
            // handles and 2 * 7919 = 15838 gives 15838 % 3 = 1. The branch runs for i = 2, 5, ...,
            // 2999, that is 1000 times, leaving 2000 live keys.
            const size_t victim = (i * 7919u) % live.size();
            ASSERT_EQ(CryptDestroyObject(live[victim]), S_OK);
            destroyed.push_back(live[victim]);
            // erase keeps the remaining handles in creation order, which the id search below
            // depends on.
            live.erase(live.begin() + long(victim));
        }
    }
    uint32_t count = 0;
    ASSERT_EQ(CryptGetObjectCount(&count), S_OK);
    EXPECT_EQ(count, live.size());
    for (uint64_t handle : live) {
        KeyObject* object = nullptr;
        ASSERT_EQ(LookupKeyObject(handle, &object), S_OK);
        EXPECT_EQ(object->handle, handle);
        ReleaseKeyObject(object);
    }
    for (uint64_t handle : destroyed) {
        uint32_t type = 0;
        EXPECT_EQ(CryptGetObjectType(handle, &type), E_VQ_CRYPTO_KEY_INVALID);
    }
    const uint8_t id[16] = {7};
    // Index 1000 is tagged first and index 666 second; the search must return live[666], created
    // earlier, which shows that creation order decides and not the order of tagging.
    ASSERT_EQ(CryptSetObjectId(live[live.size() / 2], id), S_OK);
    ASSERT_EQ(CryptSetObjectId(live[live.size() / 3], id), S_OK);
    uint64_t found = 0;
    ASSERT_EQ(CryptFindObjectById(id, &found), S_OK);
    EXPECT_EQ(found, live[live.size() / 3]);
    for (uint64_t handle : live)
        ASSERT_EQ(CryptDestroyObject(handle), S_OK);
}

TEST_F(KeyRegistry, CreateArgumentsAndSchedules) {
    Bytes key(32);
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<uint8_t>(i);
    KeyObject* object = nullptr;
    // bytes and out choose whether the key pointer and the out-pointer are passed or replaced by
    // null.
    const struct {
        const char* name;
        const SymKeyClass* keyClass;
        uint32_t keyType;
        uint32_t length;
        bool bytes;
        bool out;
        HRESULT expected;
    } cases[] = {
        {"null out", &kTestClass, CRYPTO_KEYTYPE_AES, 16, true, false, E_INVALIDARG},
        {"null bytes", &kTestClass, CRYPTO_KEYTYPE_AES, 16, false, true, E_INVALIDARG},
        {"length 0", &kTestClass, CRYPTO_KEYTYPE_AES, 0, true, true, E_INVALIDARG},
        {"asymmetric type", &kTestClass, CRYPTO_KEYTYPE_RSA_PRIV, 16, true, true, E_INVALIDARG},
        {"odd double key", &kTestClass, CRYPTO_KEYTYPE_AES_DOUBLE, 31, true, true,
         E_VQ_CRYPTO_KEYLEN_INVALID},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CreateKeyObject(c.keyClass, c.keyType, c.length, c.bytes ? key.data() : nullptr,
                                  c.out ? &object : nullptr),
                  c.expected)
            << c.name;
    }
    // The class fails to build a schedule; the vector's bytes stay with the test because the
    // creation fails.
    g_failCreate = true;
    EXPECT_EQ(CreateKeyObject(&kTestClass, CRYPTO_KEYTYPE_AES, 16, key.data(), &object), E_FAIL);
    g_failCreate = false;

    // A double key makes one schedule from each half.
    uint8_t* copy = CopyOf(key);
    // 32 bytes of a double key yield two schedules, from bytes 0-15 and 16-31; references is 2,
    // one held by the registry and one by this caller.
    ASSERT_EQ(CreateKeyObject(&kTestClass, CRYPTO_KEYTYPE_AES_DOUBLE, 32, copy, &object), S_OK);
    EXPECT_EQ(static_cast<TestSchedule*>(object->schedule)->bytes,
              Bytes(key.begin(), key.begin() + 16));
    EXPECT_EQ(static_cast<TestSchedule*>(object->secondSchedule)->bytes,
              Bytes(key.begin() + 16, key.end()));
    EXPECT_EQ(object->references, 2u);
    const uint64_t handle = object->handle;
    ReleaseKeyObject(object);

    // A password has no class and no schedule.
    ASSERT_EQ(
        CreateKeyObject(nullptr, CRYPTO_KEYTYPE_PWD, 4, CopyOf(Bytes{'a', 0, 'b', 0}), &object),
        S_OK);
    EXPECT_EQ(object->schedule, nullptr);
    const uint64_t password = object->handle;
    ReleaseKeyObject(object);
    // Only the two halves of the double key have schedules; the password added none.
    EXPECT_EQ(g_liveSchedules, 2);
    EXPECT_EQ(CryptDestroyObject(handle), S_OK);
    EXPECT_EQ(CryptDestroyObject(password), S_OK);
    // Destroying the double key freed both of its schedules, since no other reference remained.
    EXPECT_EQ(g_liveSchedules, 0);
}

// A destroy while another user holds the object succeeds at once; the user
// keeps working on intact material, and the last release frees everything.
TEST_F(KeyRegistry, DestroyWhileInUse) {
    const Bytes bytes(16, 0x5A);
    const uint64_t handle = NewKey(bytes);
    KeyObject* inUse = nullptr;
    // The lookup takes a reference of its own, which keeps the object alive across the destroy
    // below.
    ASSERT_EQ(LookupKeyObject(handle, &inUse), S_OK);
    EXPECT_EQ(CryptDestroyObject(handle), S_OK);
    uint32_t type = 0;
    EXPECT_EQ(CryptGetObjectType(handle, &type), E_VQ_CRYPTO_KEY_INVALID);
    EXPECT_EQ(Bytes(inUse->keyBytes, inUse->keyBytes + inUse->keyLength), bytes);
    EXPECT_EQ(static_cast<TestSchedule*>(inUse->schedule)->bytes, bytes);
    // The schedule survives the destroy because inUse still holds a reference.
    EXPECT_EQ(g_liveSchedules, 1);
    // A second removal of the same object must not drop the registry's
    // reference again.
    EXPECT_EQ(RemoveKeyObject(inUse), S_FALSE);
    // Only inUse's reference remains, so the next release is the last one and frees the schedule.
    EXPECT_EQ(inUse->references, 1u);
    ReleaseKeyObject(inUse);
    EXPECT_EQ(g_liveSchedules, 0);
}

TEST_F(KeyRegistry, IdsCopiesAndSearch) {
    const uint64_t first = NewKey(Bytes(16, 1));
    const uint64_t second = NewKey(Bytes(16, 2));
    const uint8_t id[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    uint64_t found = 0;
    // No object has an id yet, so the search finds nothing.
    EXPECT_EQ(CryptFindObjectById(id, &found), E_NOTFOUND);
    EXPECT_EQ(CryptSetObjectId(second, id), S_OK);
    EXPECT_EQ(CryptSetObjectId(first, id), S_OK); // ids need not be unique
    EXPECT_EQ(CryptFindObjectById(id, &found), S_OK);
    // first was created before second, so it wins even though second was tagged first.
    EXPECT_EQ(found, first); // the oldest wins

    uint64_t copy = 0;
    ASSERT_EQ(CryptCopyObject(first, &copy), S_OK);
    EXPECT_NE(copy, first);
    uint8_t copyId[16];
    // Filling with 0xFF first shows that the zero id below was actually written; the copy does not
    // take over first's id.
    memset(copyId, 0xFF, sizeof copyId);
    EXPECT_EQ(CryptGetObjectId(copy, copyId), S_OK);
    EXPECT_EQ(Bytes(copyId, copyId + 16), Bytes(16, 0));
    EXPECT_EQ(CryptDestroyObject(first), S_OK);
    // With first gone, the remaining holder of the id is found.
    EXPECT_EQ(CryptFindObjectById(id, &found), S_OK);
    EXPECT_EQ(found, second);

    KeyObject* object = nullptr;
    ASSERT_EQ(LookupKeyObject(copy, &object), S_OK);
    // The copy keeps first's key bytes after first was destroyed.
    EXPECT_EQ(Bytes(object->keyBytes, object->keyBytes + 16), Bytes(16, 1));
    ReleaseKeyObject(object);

    // The calls run while the array is initialised, in the listed order; 77 serves as a handle
    // that was never registered.
    const struct {
        HRESULT got;
        HRESULT expected;
    } errors[] = {
        {CryptSetObjectId(second, nullptr), E_INVALIDARG},
        {CryptSetObjectId(77, id), E_VQ_CRYPTO_KEY_INVALID},
        {CryptFindObjectById(nullptr, &found), E_INVALIDARG},
        {CryptFindObjectById(id, nullptr), E_INVALIDARG},
        {CryptGetObjectId(second, nullptr), E_INVALIDARG},
        {CryptCopyObject(second, nullptr), E_INVALIDARG},
        {CryptCopyObject(77, &copy), E_VQ_CRYPTO_KEY_INVALID},
    };
    for (const auto& e : errors)
        EXPECT_EQ(e.got, e.expected);
    EXPECT_EQ(CryptDestroyObject(second), S_OK);
    EXPECT_EQ(CryptDestroyObject(copy), S_OK);
}

TEST_F(KeyRegistry, RsaObjectReportsModulusLength) {
    const RsaPssTestVector& v = SelfTestRsaPssVector();
    RsaKey* key = nullptr;
    ASSERT_EQ(RsaCreateKeyFromBytes(nullptr, v.modulus, v.modulusLength, v.publicExponent,
                                    v.publicExponentLength, RSA_KEY_PUBLIC, nullptr, 0, &key),
              CryptoResult::OK);
    KeyObject* object = nullptr;
    // An asymmetric object refuses a symmetric key type even with an RSA class.
    EXPECT_EQ(CreateAsymKeyObject(GetRsaKeyClass(), CRYPTO_KEYTYPE_AES, key, &object),
              E_INVALIDARG);
    ASSERT_EQ(CreateAsymKeyObject(GetRsaKeyClass(), CRYPTO_KEYTYPE_RSA_PUB, key, &object), S_OK);
    const uint64_t handle = object->handle;
    ReleaseKeyObject(object);
    uint32_t size = 0;
    EXPECT_EQ(CryptGetObjectSize(handle, &size), S_OK);
    // The size reported is the modulus length, 256 bytes for this vector, and the copy below
    // reports the same after the original is destroyed.
    EXPECT_EQ(size, 256u);
    uint64_t copy = 0;
    ASSERT_EQ(CryptCopyObject(handle, &copy), S_OK);
    EXPECT_EQ(CryptDestroyObject(handle), S_OK);
    EXPECT_EQ(CryptGetObjectSize(copy, &size), S_OK);
    EXPECT_EQ(size, 256u);
    EXPECT_EQ(CryptDestroyObject(copy), S_OK);
}

TEST_F(KeyRegistry, KeyLengthCheck) {
    const struct {
        uint32_t keyType;
        uint32_t length;
        HRESULT expected;
    } cases[] = {
        {CRYPTO_KEYTYPE_PWD, 3, E_VQ_CRYPTO_KEYLEN_INVALID},
        {CRYPTO_KEYTYPE_PWD, 0, E_VQ_CRYPTO_KEYLEN_INVALID},
        {CRYPTO_KEYTYPE_PWD, 2, S_OK},
        {CRYPTO_KEYTYPE_AES, 16, S_OK},
        {CRYPTO_KEYTYPE_AES, 32, S_OK},
        {CRYPTO_KEYTYPE_AES, 15, E_VQ_CRYPTO_KEYLEN_INVALID},
        {CRYPTO_KEYTYPE_AES_DOUBLE, 64, S_OK},
        {CRYPTO_KEYTYPE_AES_DOUBLE, 33, E_VQ_CRYPTO_KEYLEN_INVALID},
        {CRYPTO_KEYTYPE_AES_DOUBLE, 30, E_VQ_CRYPTO_KEYLEN_INVALID},
        {CRYPTO_KEYTYPE_SYM | 99, 16, E_VQ_CRYPTO_MECH_INVALID},
        {CRYPTO_KEYTYPE_SYMEXT, 16, E_VQ_CRYPTO_MECH_INVALID}, // no extension registered
    };
    // Passwords of 2 bytes pass while 0 and 3 are refused; AES takes 16 and 32 but not 15; a
    // double key takes 64 but not 33 or 30; an unknown symmetric algorithm or an unregistered
    // extension is a mechanism error rather than a length error.
    for (const auto& c : cases)
        EXPECT_EQ(CryptCheckKeyLength(c.keyType, c.length), c.expected)
            << std::hex << c.keyType << " " << std::dec << c.length;
    // The algorithm of 0x00180003 is 3, the value in its lowest byte.
    EXPECT_EQ(MechanismAlgorithm(0x00180003u), 3u);
}

// Records the random service calls in order.
std::string g_calls;
// Fills the whole output with 0xAB so the test can see that the service's bytes reached the
// caller's buffer.
HRESULT RecordGenerate(uint32_t count, uint8_t* output) {
    g_calls += "generate(" + std::to_string(count) + ")";
    memset(output, 0xAB, count);
    return S_OK;
}
// Fails on purpose, so the test can see that CryptSeedRandom returns the service's own error.
HRESULT RecordAddEntropy(const void*, uint32_t length, int*) {
    g_calls += "add(" + std::to_string(length) + ")";
    return E_OUTOFMEMORY;
}
// For 4-byte data the value is recorded as well, which shows the stirred length of a draw, for
// example "stir(4=16)" for a 16-byte draw.
void RecordStir(const void* data, uint32_t length) {
    g_calls += "stir(" + std::to_string(length);
    if (length == 4) {
        uint32_t value;
        memcpy(&value, data, 4);
        g_calls += "=" + std::to_string(value);
    }
    g_calls += ")";
}
void RecordSave() {
    g_calls += "save";
}
const RandomService kRecorder = {RecordGenerate, RecordAddEntropy, RecordStir, RecordSave};

TEST_F(KeyRegistry, RandomEntriesGoThroughTheService) {
    uint8_t buffer[16] = {};
    // Without a service, both entries report kNoRandomService.
    EXPECT_EQ(CryptGenerateRandom(buffer, 16), kNoRandomService);
    EXPECT_EQ(CryptSeedRandom(buffer, 16), kNoRandomService);
    SetRandomService(&kRecorder);
    g_calls.clear();
    // A null buffer is refused before the service is called at all.
    EXPECT_EQ(CryptGenerateRandom(nullptr, 16), E_INVALIDARG);
    EXPECT_EQ(g_calls, "");
    EXPECT_EQ(CryptGenerateRandom(buffer, 16), S_OK);
    // A draw first stirs in its requested count, then generates, then saves.
    EXPECT_EQ(g_calls, "stir(4=16)generate(16)save");
    EXPECT_EQ(buffer[15], 0xAB);
    g_calls.clear();
    EXPECT_EQ(CryptSeedRandom(buffer, 7), E_OUTOFMEMORY);
    // Entropy is passed straight to the service; after the failure there is neither a stir nor a
    // save.
    EXPECT_EQ(g_calls, "add(7)");
    // Object entries feed the object's public data.
    const uint64_t handle = NewKey(Bytes(16, 3));
    // NewKey's own stir and save were recorded before this clear; from here on the copy and the
    // two destroys each give one 32-byte stir and one save.
    g_calls.clear();
    uint64_t copy = 0;
    ASSERT_EQ(CryptCopyObject(handle, &copy), S_OK);
    EXPECT_EQ(CryptDestroyObject(handle), S_OK);
    EXPECT_EQ(CryptDestroyObject(copy), S_OK);
    EXPECT_EQ(g_calls, "stir(32)savestir(32)savestir(32)save");
}

// Every request for entropy fails, so no random handle can ever be drawn.
int FailingEntropy(void*, size_t) {
    return EIO;
}

// Without operating-system entropy no handle can be drawn: creation fails
// instead of drawing zeros for ever, and the caller keeps its bytes.
TEST_F(KeyRegistry, HandleDrawFailureFailsCreation) {
    SetEntropySource(FailingEntropy);
    KeyObject* object = nullptr;
    uint8_t* bytes = CopyOf(Bytes(16, 9));
    EXPECT_TRUE(FAILED(CreateKeyObject(&kTestClass, CRYPTO_KEYTYPE_AES, 16, bytes, &object)));
    EXPECT_EQ(object, nullptr);
    // The failed creation leaves the caller's bytes unwiped and still owned by the caller, which
    // frees them next.
    EXPECT_EQ(bytes[0], 9);
    CryptoFree(nullptr, bytes);
    EXPECT_EQ(g_liveSchedules, 0);
}

// Objects still registered at the last stop are released (the ones nobody
// holds are freed), and every handle is unknown to the stopped registry.
TEST_F(KeyRegistry, StopReleasesEverything) {
    // The fixture already started the core, so this second start only raises the start count and
    // reports S_FALSE.
    EXPECT_EQ(CryptoCoreStart(0), S_FALSE);
    const uint64_t a = NewKey(Bytes(16, 1));
    // This handle is dropped; only the final stop can free this key.
    NewKey(Bytes(24, 2));
    EXPECT_EQ(g_liveSchedules, 2);
    // The first stop only lowers the count; the registry and both schedules stay.
    EXPECT_EQ(CryptoCoreStop(), S_FALSE);
    EXPECT_EQ(g_liveSchedules, 2);
    EXPECT_EQ(CryptoCoreStop(), S_OK);
    // TearDown must not stop the core again while it is stopped.
    started_ = false;
    EXPECT_EQ(g_liveSchedules, 0);
    uint32_t value = 0;
    KeyObject* object = nullptr;
    uint8_t id[16] = {};
    // Every entry, whether it takes a handle, an id or nothing, reports E_NOT_INITIALIZED once the
    // registry is stopped.
    const HRESULT after[] = {
        CryptGetObjectType(a, &value), CryptGetObjectSize(a, &value),  CryptDestroyObject(a),
        CryptGetObjectCount(&value),   CryptSetObjectId(a, id),        CryptGetObjectId(a, id),
        LookupKeyObject(a, &object),   FindKeyObjectById(id, &object),
    };
    for (HRESULT hr : after)
        EXPECT_EQ(hr, E_NOT_INITIALIZED);
    EXPECT_EQ(CryptoCoreStop(), E_NOT_INITIALIZED);
    EXPECT_EQ(ShutdownKeyRegistry(), E_NOT_INITIALIZED);
    // Restarting lets TearDown stop the core as in every other test.
    EXPECT_EQ(CryptoCoreStart(kCoreStartSelfTests), S_OK);
    started_ = true;
}

} // namespace
