// What the cipher, sector, key and password entries of the function table
// share inside the module: a holder for one counted key-object reference, the
// two calls to the random service that every key entry makes (stir with an
// object's public data, save-seed step), the key-type tests, the mapping of
// primitive results to status codes, and the two mode dispatchers that the
// one-buffer entries and the sector-stream entries run.
#pragma once

#include <cstdint>
#include <cstring>

#include "crypto/descriptors.h"
#include "crypto/keyregistry.h"
#include "runtime/status.h"

namespace symentry {

// Holds one counted reference for the length of an entry.
class KeyRef {
public:
    KeyRef() = default;
    ~KeyRef() { ReleaseKeyObject(object_); }
    KeyRef(const KeyRef&) = delete;
    KeyRef& operator=(const KeyRef&) = delete;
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

inline uint32_t KeyTypeAlgorithm(uint32_t keyType) {
    return keyType & 0xFFFFu;
}

inline uint32_t MechanismMode(uint32_t mechanism) {
    return mechanism >> 16;
}

// A secret key that is neither a double key (the HMAC bit is allowed).
inline bool IsPlainSecretKey(uint32_t keyType) {
    return (keyType & (CRYPTO_KEYTYPE_SYM | CRYPTO_KEYFLAG_DOUBLE)) == CRYPTO_KEYTYPE_SYM;
}

inline bool IsPasswordKey(uint32_t keyType) {
    return keyType == CRYPTO_KEYTYPE_PWD;
}

// Modes 8, 0x18, 0x28, 0x58 and 0x88 take an IV of exactly the block size.
inline bool ModeTakesIv(uint32_t mode) {
    return (mode & 0x0008u) != 0;
}

// Feeds the random service with the object's public data (handle, id, key
// type, four zero bytes). The id is read through the registry, which guards it.
inline void StirWithObject(const KeyObject* object) {
    const RandomService* service = GetRandomService();
    if (!service || !object)
        return;
    uint8_t data[32] = {};
    memcpy(data, &object->handle, 8);
    if (FAILED(CryptGetObjectId(object->handle, data + 8)))
        memset(data + 8, 0, 16);
    memcpy(data + 24, &object->keyType, 4);
    service->stir(data, sizeof data);
}

inline void SaveSeedStep() {
    const RandomService* service = GetRandomService();
    if (service)
        service->saveSeed();
}

// The status of a failed primitive: allocation failures keep their meaning,
// every other failure is E_FAIL.
inline HRESULT PrimitiveStatus(CryptoResult result) {
    if (result == CryptoResult::OK)
        return S_OK;
    return result == CryptoResult::MEM ? E_OUTOFMEMORY : E_FAIL;
}

// Runs the random service's save-seed step when the entry returns, on every
// path after its first argument checks.
class SaveSeedOnExit {
public:
    SaveSeedOnExit() = default;
    ~SaveSeedOnExit() { SaveSeedStep(); }
    SaveSeedOnExit(const SaveSeedOnExit&) = delete;
    SaveSeedOnExit& operator=(const SaveSeedOnExit&) = delete;
};

// A heap buffer for key material, password copies and derived bytes: wiped
// and freed when the holder goes, unless its bytes were handed on.
class SecretBuffer {
public:
    SecretBuffer() = default;
    ~SecretBuffer() { Reset(); }
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    // False when the memory cannot be had; a size of 0 allocates nothing.
    bool Allocate(uint32_t size) {
        Reset();
        if (size == 0)
            return true;
        bytes_ = static_cast<uint8_t*>(CryptoAlloc(nullptr, size));
        if (!bytes_)
            return false;
        size_ = size;
        return true;
    }
    void Reset() {
        if (bytes_) {
            WipeBuffer(bytes_, size_);
            CryptoFree(nullptr, bytes_);
        }
        bytes_ = nullptr;
        size_ = 0;
    }
    // The new owner frees the bytes with CryptoFree after wiping them.
    uint8_t* Release() {
        uint8_t* bytes = bytes_;
        bytes_ = nullptr;
        size_ = 0;
        return bytes;
    }
    uint8_t* get() const { return bytes_; }
    uint32_t size() const { return size_; }

private:
    uint8_t* bytes_ = nullptr;
    uint32_t size_ = 0;
};

// Removes a key object that was registered but whose handle never reached
// the caller, and drops the creator's reference.
inline void DiscardKeyObject(KeyObject* object) {
    if (!object)
        return;
    RemoveKeyObject(object);
    ReleaseKeyObject(object);
}

} // namespace symentry

// The one-buffer modes by mode number over a cipher and its first key
// schedule: 0x18 CBC with padding, 0x28 CBC with a stream tail, 0x88
// ciphertext stealing, 0x20 RC4, 8 CBC, 4 ECB (GCM needs its additional data
// and tag, so only the GCM entries run it). length holds the capacity on entry
// and the bytes written on success; every mode but padding writes exactly the
// input length. E_TOO_SMALL below that, E_VQ_CRYPTO_MECH_INVALID for any
// other mode, E_FAIL when the primitive fails.
HRESULT EncryptDispatch(uint32_t mode, const CipherDescriptor* cipher, void* schedule,
                        const uint8_t* input, uint32_t inputLength, const uint8_t* iv,
                        uint32_t ivLength, uint8_t* output, uint32_t* length);
HRESULT DecryptDispatch(uint32_t mode, const CipherDescriptor* cipher, void* schedule,
                        const uint8_t* input, uint32_t inputLength, const uint8_t* iv,
                        uint32_t ivLength, uint8_t* output, uint32_t* length);
