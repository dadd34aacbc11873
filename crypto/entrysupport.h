// Small pieces the RSA, digest and HMAC entries of the function table share:
// a counted reference to a key object for the length of one entry, the stir
// of the random service with a key object's public data, the save-seed step
// that ends every entry touching keys, and a heap buffer that is wiped before
// it is freed. Header only; used inside the crypto module.
#pragma once

#include <cstdint>
#include <cstring>

#include "crypto/keyregistry.h"
#include "crypto/memory.h"

namespace cryptoentry {

// Holds one reference taken by LookupKeyObject (or a creator) and drops it on
// every path out of the entry.
class KeyObjectRef {
public:
    KeyObjectRef() = default;
    ~KeyObjectRef() { ReleaseKeyObject(object_); }
    KeyObjectRef(const KeyObjectRef&) = delete;
    KeyObjectRef& operator=(const KeyObjectRef&) = delete;
    HRESULT Lookup(uint64_t handle) { return LookupKeyObject(handle, &object_); }
    KeyObject** out() { return &object_; }
    KeyObject* get() const { return object_; }
    KeyObject* operator->() const { return object_; }

private:
    KeyObject* object_ = nullptr;
};

// Stirs the shared generator with the object's public data (the layout of
// KeyObjectPublicData: handle, id, key type, four zeros). The id may change
// under another thread, so it is read through the locked entry.
inline void StirWithKeyObject(const KeyObject* object) {
    const RandomService* service = GetRandomService();
    if (!service || !object)
        return;
    uint8_t data[32] = {};
    memcpy(data, &object->handle, 8);
    uint8_t id[16];
    if (CryptGetObjectId(object->handle, id) == 0)
        memcpy(data + 8, id, sizeof id);
    memcpy(data + 24, &object->keyType, 4);
    service->stir(data, sizeof data);
}

inline void SaveSeedStep() {
    const RandomService* service = GetRandomService();
    if (service)
        service->saveSeed();
}

// Runs the save-seed step when the entry returns, whatever its path.
class SaveSeedOnExit {
public:
    SaveSeedOnExit() = default;
    ~SaveSeedOnExit() { SaveSeedStep(); }
    SaveSeedOnExit(const SaveSeedOnExit&) = delete;
    SaveSeedOnExit& operator=(const SaveSeedOnExit&) = delete;
};

// A heap buffer from the core's allocator that is wiped before it is freed.
class WipedBuffer {
public:
    explicit WipedBuffer(uint32_t size)
        : data_(static_cast<uint8_t*>(CryptoAlloc(nullptr, size ? size : 1))), size_(size) {}
    ~WipedBuffer() { Reset(); }
    WipedBuffer(const WipedBuffer&) = delete;
    WipedBuffer& operator=(const WipedBuffer&) = delete;
    bool ok() const { return data_ != nullptr; }
    uint8_t* get() const { return data_; }
    uint32_t size() const { return size_; }
    // Hands the bytes to a new owner (a key object); nothing is wiped then.
    uint8_t* Release() {
        uint8_t* data = data_;
        data_ = nullptr;
        return data;
    }
    void Reset() {
        if (data_) {
            WipeBuffer(data_, size_);
            CryptoFree(nullptr, data_);
            data_ = nullptr;
        }
    }

private:
    uint8_t* data_;
    uint32_t size_;
};

} // namespace cryptoentry
