// The key registry and the object and random entries of the function table.
#include "crypto/internal/keyregistry.h"

#include <atomic>
#include <cstring>

#include "crypto/random.h"
#include "runtime/status.h"

namespace {

// The objects by handle: open addressing with linear probing, at most half
// full, so that a look-up costs the same with one key or thousands. The list
// beside it keeps the order of creation (FindKeyObjectById wants the oldest,
// the shutdown goes newest first). A free slot has a null object and handle
// 0; a slot whose object was removed keeps a nonzero handle as a marker, so
// that probes go past it.
struct HandleTable {
    uint64_t* handles = nullptr;
    KeyObject** objects = nullptr;
    size_t capacity = 0; // a power of two, or 0 before the first insert
    size_t live = 0;
    size_t filled = 0; // live slots and markers
};

struct Registry {
    KeyObject head; // only its links are used
    pthread_mutex_t mutex;
    std::atomic<int32_t> starts{0};
    HandleTable table; // under the mutex
};

Registry g_registry;
std::atomic<const RandomService*> g_randomService{nullptr};

class RegistryLock {
public:
    RegistryLock() { pthread_mutex_lock(&g_registry.mutex); }
    ~RegistryLock() { pthread_mutex_unlock(&g_registry.mutex); }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;
};

bool RegistryStarted() {
    return g_registry.starts.load() > 0;
}

void AddReference(KeyObject* object) {
    __atomic_add_fetch(&object->references, 1, __ATOMIC_ACQ_REL);
}

bool IsLinked(const KeyObject* object) {
    return object->next != object;
}

// Handles are random already; the mix only spreads any that are not.
size_t Slot(uint64_t handle, size_t capacity) {
    handle ^= handle >> 31;
    handle *= 0x9E3779B97F4A7C15ull;
    return size_t(handle >> 17) & (capacity - 1);
}

// Under the mutex. The slot of the handle, or of the free slot that ends its
// probe sequence.
size_t Probe(const HandleTable& t, uint64_t handle) {
    size_t i = Slot(handle, t.capacity);
    while (t.objects[i] ? t.handles[i] != handle : t.handles[i] != 0)
        i = (i + 1) & (t.capacity - 1);
    return i;
}

void FreeTable(HandleTable* t) {
    CryptoFree(nullptr, t->handles);
    CryptoFree(nullptr, t->objects);
    *t = HandleTable{};
}

// Under the mutex: room for one more, rebuilt without markers when it would
// pass half full. False when the memory cannot be had (nothing changes).
bool ReserveSlot(HandleTable* t) {
    if (t->capacity != 0 && (t->filled + 1) * 2 <= t->capacity)
        return true;
    size_t capacity = 16;
    while (capacity < (t->live + 1) * 4)
        capacity *= 2;
    HandleTable bigger;
    bigger.handles = static_cast<uint64_t*>(CryptoAlloc(nullptr, capacity * sizeof(uint64_t)));
    bigger.objects = static_cast<KeyObject**>(CryptoAlloc(nullptr, capacity * sizeof(KeyObject*)));
    if (!bigger.handles || !bigger.objects) {
        FreeTable(&bigger);
        return false;
    }
    memset(bigger.handles, 0, capacity * sizeof(uint64_t));
    memset(bigger.objects, 0, capacity * sizeof(KeyObject*));
    bigger.capacity = capacity;
    for (size_t i = 0; i < t->capacity; ++i) {
        if (!t->objects[i])
            continue;
        const size_t j = Probe(bigger, t->handles[i]);
        bigger.handles[j] = t->handles[i];
        bigger.objects[j] = t->objects[i];
        ++bigger.live;
        ++bigger.filled;
    }
    FreeTable(t);
    *t = bigger;
    return true;
}

// Under the mutex, after ReserveSlot; the handle is not in the table.
void TableInsert(HandleTable* t, KeyObject* object) {
    const size_t i = Probe(*t, object->handle);
    t->handles[i] = object->handle;
    t->objects[i] = object;
    ++t->live;
    ++t->filled;
}

void TableRemove(HandleTable* t, uint64_t handle) {
    if (t->capacity == 0)
        return;
    const size_t i = Probe(*t, handle);
    if (!t->objects[i])
        return;
    t->objects[i] = nullptr; // the handle stays as the marker
    --t->live;
}

void Unlink(KeyObject* object) {
    TableRemove(&g_registry.table, object->handle);
    object->previous->next = object->next;
    object->next->previous = object->previous;
    object->next = object;
    object->previous = object;
}

// Under the mutex.
KeyObject* FindByHandle(uint64_t handle) {
    const HandleTable& t = g_registry.table;
    if (t.capacity == 0 || handle == 0)
        return nullptr;
    return t.objects[Probe(t, handle)];
}

KeyObject* NewRecord(uint32_t keyType, const void* keyClass) {
    auto* object = static_cast<KeyObject*>(CryptoAlloc(nullptr, sizeof(KeyObject)));
    if (!object)
        return nullptr;
    ZeroBuffer(object, sizeof *object);
    object->next = object;
    object->previous = object;
    object->references = 1;
    object->keyType = keyType;
    object->keyClass = keyClass;
    return object;
}

// Frees what a record owns; the record itself goes last.
void DestroyRecord(KeyObject* object) {
    if (IsAsymKeyType(object->keyType)) {
        const auto* keyClass = static_cast<const AsymKeyClass*>(object->keyClass);
        if (object->asymKey && keyClass && keyClass->freeKey)
            keyClass->freeKey(object->asymKey);
    } else {
        if (object->keyBytes) {
            WipeBuffer(object->keyBytes, object->keyLength);
            CryptoFree(nullptr, object->keyBytes);
        }
        const auto* keyClass = static_cast<const SymKeyClass*>(object->keyClass);
        if (keyClass && keyClass->free) {
            keyClass->free(nullptr, object->schedule);
            keyClass->free(nullptr, object->secondSchedule);
        }
    }
    WipeBuffer(object, sizeof *object);
    CryptoFree(nullptr, object);
}

// Gives the filled record a fresh handle and links it. A handle is drawn with
// the record's contents as extra entropy until it is nonzero and unused.
HRESULT InsertKeyObject(KeyObject* object) {
    for (;;) {
        uint64_t handle = 0;
        // A broken entropy source would turn the redraw into an endless loop
        // of zeros: its failure is the creator's failure instead.
        const HRESULT hr =
            GenerateRandomBytes(nullptr, object, sizeof *object, sizeof handle, &handle);
        if (FAILED(hr))
            return hr;
        if (handle == 0)
            continue;
        RegistryLock lock;
        if (FindByHandle(handle))
            continue;
        if (!ReserveSlot(&g_registry.table))
            return E_OUTOFMEMORY;
        object->handle = handle;
        TableInsert(&g_registry.table, object);
        object->next = g_registry.head.next;
        object->previous = &g_registry.head;
        g_registry.head.next->previous = object;
        g_registry.head.next = object;
        AddReference(object); // the registry's
        return S_OK;
    }
}

void Stir(const KeyObject* object) {
    const RandomService* service = GetRandomService();
    if (!service)
        return;
    uint8_t data[32];
    {
        RegistryLock lock; // the id may be changing
        KeyObjectPublicData(object, data);
    }
    service->stir(data, sizeof data);
}

void SaveSeed() {
    const RandomService* service = GetRandomService();
    if (service)
        service->saveSeed();
}

// Holds one counted reference for the length of an entry.
class ObjectRef {
public:
    ObjectRef() = default;
    ~ObjectRef() { ReleaseKeyObject(object_); }
    ObjectRef(const ObjectRef&) = delete;
    ObjectRef& operator=(const ObjectRef&) = delete;
    KeyObject** out() { return &object_; }
    KeyObject* operator->() const { return object_; }
    KeyObject* get() const { return object_; }

private:
    KeyObject* object_ = nullptr;
};

} // namespace

// ---- Random service ----

void SetRandomService(const RandomService* service) {
    g_randomService.store(service);
}

const RandomService* GetRandomService() {
    return g_randomService.load();
}

// ---- Registry ----

HRESULT InitKeyRegistry() {
    if (g_registry.starts.fetch_add(1) != 0)
        return S_FALSE;
    pthread_mutex_init(&g_registry.mutex, nullptr);
    g_registry.head.next = &g_registry.head;
    g_registry.head.previous = &g_registry.head;
    return S_OK;
}

HRESULT ShutdownKeyRegistry() {
    const int32_t before = g_registry.starts.fetch_sub(1);
    if (before <= 0) {
        g_registry.starts.store(0);
        return E_NOT_INITIALIZED;
    }
    if (before > 1)
        return S_FALSE;
    // Newest first; objects that a client still holds live on until released.
    while (g_registry.head.next != &g_registry.head) {
        KeyObject* object = g_registry.head.next;
        Unlink(object);
        ReleaseKeyObject(object);
    }
    FreeTable(&g_registry.table);
    pthread_mutex_destroy(&g_registry.mutex);
    return S_OK;
}

HRESULT CreateKeyObject(const SymKeyClass* keyClass, uint32_t keyType, uint32_t keyLength,
                        uint8_t* keyBytes, KeyObject** object) {
    if (!object || !keyBytes || keyLength == 0 || IsAsymKeyType(keyType))
        return E_INVALIDARG;
    if (!RegistryStarted())
        return E_NOT_INITIALIZED;
    KeyObject* record = NewRecord(keyType, keyClass);
    if (!record)
        return E_OUTOFMEMORY;
    record->keyLength = keyLength;
    if (keyClass && keyClass->create) {
        CryptoResult result;
        if (IsDoubleKeyType(keyType)) {
            if (keyLength % 2 != 0) {
                DestroyRecord(record);
                return E_VQ_CRYPTO_KEYLEN_INVALID;
            }
            const uint32_t half = keyLength / 2;
            result = keyClass->create(nullptr, nullptr, keyBytes, half, &record->schedule);
            if (result == CryptoResult::OK)
                result = keyClass->create(nullptr, nullptr, keyBytes + half, half,
                                          &record->secondSchedule);
        } else {
            result = keyClass->create(nullptr, nullptr, keyBytes, keyLength, &record->schedule);
        }
        if (result != CryptoResult::OK) {
            DestroyRecord(record);
            return E_FAIL;
        }
    }
    // Complete before it is linked: from then on other threads can find it
    // (by handle, or by its still all-zero id).
    record->keyBytes = keyBytes;
    const HRESULT hr = InsertKeyObject(record);
    if (FAILED(hr)) {
        record->keyBytes = nullptr; // the caller keeps its bytes
        DestroyRecord(record);
        return hr;
    }
    *object = record;
    return S_OK;
}

HRESULT CreateAsymKeyObject(const AsymKeyClass* keyClass, uint32_t keyType, void* key,
                            KeyObject** object) {
    if (!key || !keyClass || !object || !IsAsymKeyType(keyType))
        return E_INVALIDARG;
    if (!RegistryStarted())
        return E_NOT_INITIALIZED;
    KeyObject* record = NewRecord(keyType, keyClass);
    if (!record)
        return E_OUTOFMEMORY;
    record->asymKey = key;
    const HRESULT hr = InsertKeyObject(record);
    if (FAILED(hr)) {
        record->asymKey = nullptr; // the caller keeps its key
        DestroyRecord(record);
        return hr;
    }
    *object = record;
    return S_OK;
}

HRESULT LookupKeyObject(uint64_t handle, KeyObject** object) {
    if (!object)
        return E_INVALIDARG;
    if (!RegistryStarted())
        return E_NOT_INITIALIZED;
    if (handle == 0)
        return E_VQ_CRYPTO_KEY_INVALID;
    RegistryLock lock;
    KeyObject* found = FindByHandle(handle);
    if (!found)
        return E_VQ_CRYPTO_KEY_INVALID;
    AddReference(found);
    *object = found;
    return S_OK;
}

HRESULT FindKeyObjectById(const uint8_t* id, KeyObject** object) {
    if (!id || !object)
        return E_INVALIDARG;
    if (!RegistryStarted())
        return E_NOT_INITIALIZED;
    RegistryLock lock;
    // The list is newest first: walk it backwards so that the oldest match wins.
    for (KeyObject* o = g_registry.head.previous; o != &g_registry.head; o = o->previous) {
        if (memcmp(o->id, id, sizeof o->id) == 0) {
            AddReference(o);
            *object = o;
            return S_OK;
        }
    }
    return E_NOTFOUND;
}

HRESULT DuplicateKeyObject(uint64_t handle, KeyObject** object) {
    if (!object)
        return E_INVALIDARG;
    ObjectRef source;
    HRESULT hr = LookupKeyObject(handle, source.out());
    if (FAILED(hr))
        return hr;
    if (IsAsymKeyType(source->keyType)) {
        const auto* keyClass = static_cast<const AsymKeyClass*>(source->keyClass);
        void* copy = nullptr;
        if (!keyClass || !keyClass->duplicateKey ||
            keyClass->duplicateKey(nullptr, source->asymKey, &copy) != CryptoResult::OK)
            return E_FAIL;
        hr = CreateAsymKeyObject(keyClass, source->keyType, copy, object);
        if (FAILED(hr))
            keyClass->freeKey(copy);
        return hr;
    }
    if (source->keyLength == 0)
        return E_VQ_CRYPTO_KEY_INVALID;
    auto* bytes = static_cast<uint8_t*>(CryptoAlloc(nullptr, source->keyLength));
    if (!bytes)
        return E_OUTOFMEMORY;
    memcpy(bytes, source->keyBytes, source->keyLength);
    hr = CreateKeyObject(static_cast<const SymKeyClass*>(source->keyClass), source->keyType,
                         source->keyLength, bytes, object);
    if (FAILED(hr)) {
        WipeBuffer(bytes, source->keyLength);
        CryptoFree(nullptr, bytes);
    }
    return hr;
}

HRESULT RemoveKeyObject(KeyObject* object) {
    if (!object)
        return E_INVALIDARG;
    if (!RegistryStarted())
        return E_NOT_INITIALIZED;
    bool unlinked = false;
    {
        RegistryLock lock;
        if (IsLinked(object)) {
            Unlink(object);
            unlinked = true;
        }
    }
    // Two threads destroying one handle must not both drop the registry's reference.
    if (!unlinked)
        return S_FALSE;
    ReleaseKeyObject(object);
    return S_OK;
}

void ReleaseKeyObject(KeyObject* object) {
    if (!object)
        return;
    const uint32_t left = __atomic_sub_fetch(&object->references, 1, __ATOMIC_ACQ_REL);
    if (left == 0 || left > 0x7FFFFFFFu)
        DestroyRecord(object);
}

HRESULT SetKeyObjectId(uint64_t handle, const uint8_t* id) {
    if (!id)
        return E_INVALIDARG;
    if (!RegistryStarted())
        return E_NOT_INITIALIZED;
    RegistryLock lock;
    KeyObject* found = handle ? FindByHandle(handle) : nullptr;
    if (!found)
        return E_VQ_CRYPTO_KEY_INVALID;
    memcpy(found->id, id, sizeof found->id);
    return S_OK;
}

HRESULT CountKeyObjects(uint32_t* count) {
    if (!count)
        return E_INVALIDARG;
    if (!RegistryStarted())
        return E_NOT_INITIALIZED;
    RegistryLock lock;
    uint32_t n = 0;
    for (KeyObject* o = g_registry.head.next; o != &g_registry.head; o = o->next)
        ++n;
    *count = n;
    return S_OK;
}

HRESULT ValidateKeyLength(uint32_t keyType, uint32_t keyLength) {
    if (keyType == CRYPTO_KEYTYPE_PWD)
        return keyLength >= 2 && keyLength % 2 == 0 ? S_OK : E_VQ_CRYPTO_KEYLEN_INVALID;
    const SymKeyClass* keyClass = nullptr;
    const HRESULT hr = GetSymKeyClass(keyType & 0xFFFFu, &keyClass);
    if (FAILED(hr))
        return hr;
    if (!keyClass || !keyClass->checkKeyLength)
        return E_VQ_CRYPTO_KEYLEN_INVALID;
    if (IsDoubleKeyType(keyType))
        return keyLength % 2 == 0 && keyClass->checkKeyLength(keyLength / 2) == CryptoResult::OK
                   ? S_OK
                   : E_VQ_CRYPTO_KEYLEN_INVALID;
    return keyClass->checkKeyLength(keyLength) == CryptoResult::OK ? S_OK
                                                                   : E_VQ_CRYPTO_KEYLEN_INVALID;
}

uint32_t MechanismAlgorithm(uint32_t mechanism) {
    return mechanism & 0xFFFFu;
}

void KeyObjectPublicData(const KeyObject* object, uint8_t data[32]) {
    ZeroBuffer(data, 32);
    memcpy(data, &object->handle, 8);
    memcpy(data + 8, object->id, 16);
    memcpy(data + 24, &object->keyType, 4);
}

// ---- Table entries ----

HRESULT CryptSeedRandom(const void* data, uint32_t length) {
    const RandomService* service = GetRandomService();
    if (!service)
        return kNoRandomService;
    return service->addEntropy(data, length, nullptr);
}

HRESULT CryptGenerateRandom(void* buffer, uint32_t length) {
    if (!buffer && length)
        return E_INVALIDARG;
    const RandomService* service = GetRandomService();
    if (!service)
        return kNoRandomService;
    service->stir(&length, sizeof length);
    const HRESULT hr = service->generate(length, static_cast<uint8_t*>(buffer));
    service->saveSeed();
    return hr;
}

HRESULT CryptDestroyObject(uint64_t handle) {
    if (handle == 0)
        return E_VQ_CRYPTO_KEY_INVALID;
    HRESULT hr;
    {
        ObjectRef object;
        hr = LookupKeyObject(handle, object.out());
        if (FAILED(hr))
            return hr;
        // A thread still using the object keeps it alive; its material is
        // wiped when that use ends.
        hr = RemoveKeyObject(object.get());
        Stir(object.get());
    }
    SaveSeed();
    return hr;
}

HRESULT CryptCopyObject(uint64_t handle, uint64_t* copy) {
    if (!copy)
        return E_INVALIDARG;
    ObjectRef object;
    const HRESULT hr = DuplicateKeyObject(handle, object.out());
    if (FAILED(hr))
        return hr;
    Stir(object.get());
    *copy = object->handle;
    SaveSeed();
    return S_OK;
}

HRESULT CryptGetObjectSize(uint64_t handle, uint32_t* size) {
    if (!size)
        return E_INVALIDARG;
    ObjectRef object;
    const HRESULT hr = LookupKeyObject(handle, object.out());
    if (FAILED(hr))
        return hr;
    if (IsAsymKeyType(object->keyType)) {
        const auto* keyClass = static_cast<const AsymKeyClass*>(object->keyClass);
        *size = keyClass && keyClass->modulusLength ? keyClass->modulusLength(object->asymKey) : 0;
    } else {
        *size = object->keyLength;
    }
    return S_OK;
}

HRESULT CryptGetObjectType(uint64_t handle, uint32_t* type) {
    if (!type)
        return E_INVALIDARG;
    ObjectRef object;
    const HRESULT hr = LookupKeyObject(handle, object.out());
    if (FAILED(hr))
        return hr;
    *type = object->keyType;
    return S_OK;
}

HRESULT CryptGetObjectCount(uint32_t* count) {
    return CountKeyObjects(count);
}

HRESULT CryptCheckKeyLength(uint32_t keyType, uint32_t keyLength) {
    return ValidateKeyLength(keyType, keyLength);
}

HRESULT CryptSetObjectId(uint64_t handle, const uint8_t* id) {
    return SetKeyObjectId(handle, id);
}

HRESULT CryptFindObjectById(const uint8_t* id, uint64_t* handle) {
    if (!id || !handle)
        return E_INVALIDARG;
    ObjectRef object;
    const HRESULT hr = FindKeyObjectById(id, object.out());
    if (FAILED(hr))
        return hr;
    *handle = object->handle;
    return S_OK;
}

HRESULT CryptGetObjectId(uint64_t handle, uint8_t* id) {
    if (!id)
        return E_INVALIDARG;
    ObjectRef object;
    const HRESULT hr = LookupKeyObject(handle, object.out());
    if (FAILED(hr))
        return hr;
    {
        // The id is the one field that changes after creation.
        RegistryLock lock;
        memcpy(id, object->id, sizeof object->id);
    }
    return S_OK;
}
