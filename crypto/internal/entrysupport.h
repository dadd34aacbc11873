// Small pieces every entry of the function table shares: a counted reference
// to a key object for the length of one entry, the stir of the random service
// with a key object's public data, the save-seed step that ends every entry
// touching keys, and a heap buffer for key material that is wiped before it is
// freed. Header only; used inside the crypto module.
#pragma once
#ifndef VYN_INTERNAL_CRYPTO
#error "this header is internal to vyn_crypto"
#endif

#include <cstdint>
#include <cstring>

#include "crypto/internal/keyregistry.h"
#include "crypto/internal/modulestart.h"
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
    // Gives the reference up without releasing it.
    KeyObject* Detach() {
        KeyObject* object = object_;
        object_ = nullptr;
        return object;
    }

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

// A heap buffer from the core's allocator for key material, password copies
// and derived bytes: wiped and freed when the holder goes, unless its bytes
// were handed to a new owner.
class WipedBuffer {
public:
    WipedBuffer() = default;
    // Allocates at once; a size of 0 still takes one byte, so that ok() tells
    // whether the memory could be had.
    explicit WipedBuffer(uint32_t size)
        : data_(static_cast<uint8_t*>(CryptoAlloc(nullptr, size ? size : 1))),
          size_(data_ ? size : 0) {}
    ~WipedBuffer() { Reset(); }
    WipedBuffer(const WipedBuffer&) = delete;
    WipedBuffer& operator=(const WipedBuffer&) = delete;
    // False when the memory cannot be had; a size of 0 allocates nothing.
    bool Allocate(uint32_t size) {
        Reset();
        if (size == 0)
            return true;
        data_ = static_cast<uint8_t*>(CryptoAlloc(nullptr, size));
        if (!data_)
            return false;
        size_ = size;
        return true;
    }
    bool ok() const { return data_ != nullptr; }
    uint8_t* get() const { return data_; }
    uint32_t size() const { return size_; }
    // Hands the bytes to a new owner (a key object), which wipes and frees
    // them with CryptoFree; nothing is wiped here then.
    uint8_t* Release() {
        uint8_t* data = data_;
        data_ = nullptr;
        size_ = 0;
        return data;
    }
    void Reset() {
        if (data_) {
            WipeBuffer(data_, size_);
            CryptoFree(nullptr, data_);
        }
        data_ = nullptr;
        size_ = 0;
    }

private:
    uint8_t* data_ = nullptr;
    uint32_t size_ = 0;
};

} // namespace cryptoentry
