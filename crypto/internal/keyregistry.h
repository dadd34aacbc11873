// The crypto module's key objects and the process-wide registry that names
// them by random 64-bit handles: creation, look-up by handle or by the 16-byte
// id a client attaches, reference counts that keep an object alive while a
// thread still uses it after it was destroyed, and the wipe of its key
// material when the last reference goes. Beside it: the start and stop of the
// module core (which runs the self tests), the link to the shared random
// service, the key-length check, and the table entries that manage objects
// and draw random bytes.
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

// Flags of CryptoCoreStart.
constexpr uint32_t kCoreStartMode1 = 0x1;     // the optional hardware mode (never available)
constexpr uint32_t kCoreStartSelfTests = 0x2; // run the known-answer tests
constexpr uint32_t kCoreStartStrict = 0x4;    // refuse the built-in AES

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

// The shared random generator as the module core sees it.
struct RandomService {
    HRESULT (*generate)(uint32_t count, uint8_t* output);
    HRESULT (*addEntropy)(const void* data, uint32_t length, int* enough);
    void (*stir)(const void* data, uint32_t length);
    void (*saveSeed)();
};

// ---- Module core ----

// 0 on the first start, 1 on later ones (their flags are ignored), or the
// failing self test's status, after which nothing stays started.
HRESULT CryptoCoreStart(uint32_t flags);
// 0 on the last stop, 1 while starts remain, E_NOT_INITIALIZED when not started.
HRESULT CryptoCoreStop();
uint32_t CryptoCoreFlags();
void SetRandomService(const RandomService* service);
const RandomService* GetRandomService();

// ---- Operation list ----
// The running digest, sign and verify operations begin with this link; the
// list, newest first, is part of the core state and lives from the core's
// start to its stop.
struct OperationListEntry {
    OperationListEntry* next;
    OperationListEntry* previous;
};
struct OperationList {
    OperationListEntry head; // its own neighbour when empty
    pthread_mutex_t mutex;
    uint64_t nextHandle; // the first operation gets 1
};
OperationList* CryptoOperationList();
// Called for every operation still open at the core's last stop, after it
// was unlinked; without one such operations are only unlinked.
using OperationAbandonFunction = void (*)(OperationListEntry* operation);
void SetOperationAbandonFunction(OperationAbandonFunction abandon);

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
