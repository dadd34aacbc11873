// The crypto module's key objects and the process-wide registry that names
// them by random 64-bit handles: creation, look-up by handle or by the 16-byte
// id a client attaches, reference counts that keep an object alive while a
// thread still uses it after it was destroyed, and the wipe of its key
// material when the last reference goes. Beside it: the key-length check, the
// link to the shared random service, and the table entries that manage
// objects and draw random bytes.
#pragma once
#ifndef VYN_INTERNAL_CRYPTO
#error "this header is internal to vyn_crypto"
#endif

#include <cstdint>

#include <pthread.h>

#include "crypto/cryptofunctions.h"
#include "crypto/descriptors.h"
#include "crypto/rsa.h"
#include "runtime/types.h"

// Answered by the random entries while no random service is installed.
constexpr HRESULT kNoRandomService = static_cast<HRESULT>(0x80070032u);

// The shared random generator as the module core sees it.
struct RandomService {
    HRESULT (*generate)(uint32_t count, uint8_t* output);
    HRESULT (*addEntropy)(const void* data, uint32_t length, int* enough);
    void (*stir)(const void* data, uint32_t length);
    void (*saveSeed)();
};

// The link to the shared random service, set by the module start (null while
// none runs); the random entries and the handle draws go through it.
void SetRandomService(const RandomService* service);
const RandomService* GetRandomService();

struct KeyObject {
    // Registry list; an unlinked object points at itself.
    KeyObject* next;
    KeyObject* previous;
    uint32_t references; // changed only atomically
    uint64_t handle;     // never 0 while registered
    uint8_t id[16];      // all zero until the client sets one (under the registry mutex)
    uint32_t keyType;
    // SymKeyClass for a secret key, AsymKeyClass for an asymmetric one, null
    // for a password.
    const void* keyClass;
    void* asymKey; // asymmetric types only; owned through the class
    // Every other type:
    uint32_t keyLength;
    uint8_t* keyBytes;    // owned, wiped when released
    void* schedule;       // from all bytes, or the first half of a double key
    void* secondSchedule; // from the second half of a double key
};

inline bool IsAsymKeyType(uint32_t keyType) {
    return (keyType & CRYPTO_KEYTYPE_ASYM) != 0;
}
inline bool IsDoubleKeyType(uint32_t keyType) {
    return (keyType & (CRYPTO_KEYTYPE_SYM | CRYPTO_KEYFLAG_DOUBLE)) ==
           (CRYPTO_KEYTYPE_SYM | CRYPTO_KEYFLAG_DOUBLE);
}

// ---- Registry ----

HRESULT InitKeyRegistry();
HRESULT ShutdownKeyRegistry();
// keyClass: a SymKeyClass, or null for a password. On success the object owns
// the bytes; on failure the caller keeps them.
HRESULT CreateKeyObject(const SymKeyClass* keyClass, uint32_t keyType, uint32_t keyLength,
                        uint8_t* keyBytes, KeyObject** object);
// On success the object owns the key structure.
HRESULT CreateAsymKeyObject(const AsymKeyClass* keyClass, uint32_t keyType, void* key,
                            KeyObject** object);
// The object carries one reference for the caller.
HRESULT LookupKeyObject(uint64_t handle, KeyObject** object);
// The oldest object with that id.
HRESULT FindKeyObjectById(const uint8_t* id, KeyObject** object);
// A new object with a copy of the key material, a new handle and a zero id.
HRESULT DuplicateKeyObject(uint64_t handle, KeyObject** object);
// Unlinks the object and drops the registry's reference: S_OK for the one
// caller that did, S_FALSE for any other that raced it.
HRESULT RemoveKeyObject(KeyObject* object);
void ReleaseKeyObject(KeyObject* object);
HRESULT SetKeyObjectId(uint64_t handle, const uint8_t* id);
HRESULT CountKeyObjects(uint32_t* count);
HRESULT ValidateKeyLength(uint32_t keyType, uint32_t keyLength);
uint32_t MechanismAlgorithm(uint32_t mechanism);
// The object's public data fed to the random service after operations: handle,
// id, key type and four zero bytes.
void KeyObjectPublicData(const KeyObject* object, uint8_t data[32]);

// The table entries that manage objects and draw random bytes are declared
// with the others in crypto/cryptofunctions.h.
