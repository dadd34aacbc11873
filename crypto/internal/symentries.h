// What the cipher, sector, key and password entries of the function table
// share inside the module beyond crypto/internal/entrysupport.h: the key-type tests, the
// mapping of primitive results to status codes, and the two mode dispatchers
// that the one-buffer entries and the sector-stream entries run.
#pragma once
#ifndef VYN_INTERNAL_CRYPTO
#error "this header is internal to vyn_crypto"
#endif

#include <cstdint>
#include <cstring>

#include "crypto/descriptors.h"
#include "crypto/internal/entrysupport.h"
#include "crypto/internal/keyregistry.h"
#include "runtime/status.h"

namespace symentry {

using KeyRef = cryptoentry::KeyObjectRef;
using SecretBuffer = cryptoentry::WipedBuffer;
using cryptoentry::SaveSeedOnExit;
using cryptoentry::SaveSeedStep;
using cryptoentry::StirWithKeyObject;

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

// The status of a failed primitive: allocation failures keep their meaning,
// every other failure is E_FAIL.
inline HRESULT PrimitiveStatus(CryptoResult result) {
    if (result == CryptoResult::OK)
        return S_OK;
    return result == CryptoResult::MEM ? E_OUTOFMEMORY : E_FAIL;
}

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
