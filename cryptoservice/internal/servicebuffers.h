// Small helpers the service's operations share: the current time, the bytes
// of a counted string, a comparison in constant time, wiped heap buffers, crypto-module objects
// destroyed on every path, the IV size of a mechanism, and the arrays a key load hands out.
#pragma once
#ifndef VYN_INTERNAL_CRYPTOSERVICE
#error "this header is internal to vyn_cryptoservice"
#endif

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crypto/cryptofunctions.h"
#include "crypto/servicerecords.h"
#include "runtime/strings.h"
#include "runtime/system.h"

namespace vqca {

inline uint64_t Now() {
    uint64_t now = 0;
    FileTimeNow(&now);
    return now;
}

inline const uint8_t* Bytes(CountedString value) {
    return reinterpret_cast<const uint8_t*>(value);
}

// Equal when both hold the same bytes; the time taken depends on the length
// only, so that a secret compared with a guess tells nothing of where they
// differ.
inline bool EqualInConstantTime(const uint8_t* a, const uint8_t* b, uint32_t length) {
    uint8_t difference = 0;
    for (uint32_t i = 0; i < length; ++i)
        difference |= static_cast<uint8_t>(a[i] ^ b[i]);
    return difference == 0;
}

// Wipes a counted string's bytes and frees it.
inline void WipeCounted(CountedString value) {
    if (value != nullptr) {
        explicit_bzero(value, CountedStringByteLen(value));
        CountedStringFree(value);
    }
}

// A zeroed heap buffer, wiped before it is freed on every path.
class SecretBytes {
public:
    explicit SecretBytes(uint32_t size)
        : size_(size), bytes_(size ? static_cast<uint8_t*>(calloc(1, size)) : nullptr) {}
    ~SecretBytes() {
        if (bytes_ != nullptr) {
            explicit_bzero(bytes_, size_);
            free(bytes_);
        }
    }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    bool ok() const { return size_ == 0 || bytes_ != nullptr; }
    uint8_t* get() { return bytes_; }
    const uint8_t* get() const { return bytes_; }
    uint32_t size() const { return size_; }

private:
    uint32_t size_;
    uint8_t* bytes_;
};

// A crypto-module object destroyed on every path unless released.
class ModuleObject {
public:
    explicit ModuleObject(const CryptoFunctionList& table) : table_(table) {}
    ~ModuleObject() {
        if (handle_ != 0)
            table_.CryptDestroyObject(handle_);
    }
    ModuleObject(const ModuleObject&) = delete;
    ModuleObject& operator=(const ModuleObject&) = delete;
    uint64_t* out() { return &handle_; }
    uint64_t get() const { return handle_; }
    // Hands the object over; it is no longer destroyed here.
    uint64_t release() {
        const uint64_t handle = handle_;
        handle_ = 0;
        return handle;
    }

private:
    const CryptoFunctionList& table_;
    uint64_t handle_ = 0;
};

// The IV a wrapping or data mechanism takes: the block size for a CBC mode,
// 8 bytes for the XTS key-wrap mode, none otherwise.
inline uint32_t IvSizeOfMechanism(const CryptoFunctionList& table, uint32_t mechanism) {
    if ((mechanism >> 16) == CRYPTO_MODE_XTS_WRAP)
        return 8;
    if (CryptoModeTakesIv(mechanism >> 16))
        return table.CryptGetBlockSize(mechanism);
    return 0;
}

// The arrays a key load (key file, token) fills and hands out only at the end:
// slots entries allocated zeroed, filled of them used; whatever was not handed
// out is freed.
struct KeyLoadOutputs {
    KEY_HANDLE* handles = nullptr;
    CountedString* certificates = nullptr;
    CountedString* names = nullptr;
    uint32_t slots = 0;
    uint32_t filled = 0;
    KeyLoadOutputs() = default;
    KeyLoadOutputs(const KeyLoadOutputs&) = delete;
    KeyLoadOutputs& operator=(const KeyLoadOutputs&) = delete;
    ~KeyLoadOutputs() {
        free(handles);
        for (uint32_t i = 0; i < slots; ++i) {
            if (certificates != nullptr)
                CountedStringFree(certificates[i]);
            if (names != nullptr)
                CountedStringFree(names[i]);
        }
        free(certificates);
        free(names);
    }
};

} // namespace vqca
