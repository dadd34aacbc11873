// Start and stop of the crypto module (its core, which runs the self tests and
// holds the key registry and the operation list, and the whole module), and its
// shared random generator.
//
// The module starts once per process: it chooses the generator from the
// RandomGenerator setting, loads the crypto extension library named by the
// CryptoExtension setting, brings up the shared generator from the seed state
// that earlier runs left in the current user's registry, and starts the module
// core, which runs the self tests. Later starts and stops only count; the last
// stop writes the seed state back.
//
// The shared generator serves every random draw made through the function
// table. Its seed state (up to 256 bytes) is refreshed from a separate
// SHA-256 Hash_DRBG on every twentieth save request, at the end of the last
// open batch that saw save requests (CryptBeginSeedSaveBatch) and at stop, and stored
// under the current user's product key, whose hive file is kept readable by
// its owner only. Lock A guards the main generator, lock B the seed generator,
// the seed state and the save counter; the two are never held together. The
// count of open batches has a lock of its own, never held with A or B.
#pragma once
#ifndef VYN_INTERNAL_CRYPTO
#error "this header is internal to vyn_crypto"
#endif

#include <cstdint>

#include <pthread.h>

#include "crypto/cryptofunctions.h"
#include "runtime/types.h"

// Flags of CryptoCoreStart.
constexpr uint32_t kCoreStartMode1 = 0x1;     // the optional hardware mode (never available)
constexpr uint32_t kCoreStartSelfTests = 0x2; // run the known-answer tests
constexpr uint32_t kCoreStartStrict = 0x4;    // refuse the built-in AES

// ---- Module core ----

// 0 on the first start, 1 on later ones (their flags are ignored), or the
// failing self test's status, after which nothing stays started.
HRESULT CryptoCoreStart(uint32_t flags);
// 0 on the last stop, 1 while starts remain, E_NOT_INITIALIZED when not started.
HRESULT CryptoCoreStop();
uint32_t CryptoCoreFlags();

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

// Kinds of SharedRandomStart.
constexpr uint32_t kSharedRandomHashSha256 = 1;
constexpr uint32_t kSharedRandomHashSha512 = 2;
constexpr uint32_t kSharedRandomHmacSha256 = 3;
constexpr uint32_t kSharedRandomHmacSha512 = 4;
constexpr uint32_t kSharedRandomCtrAes256Df = 5;
constexpr uint32_t kSharedRandomExternal = 6; // the extension's generator, when there is one

// Flags of SharedRandomStart.
constexpr uint32_t kSharedRandomKnownAnswerTests = 0x2;
constexpr uint32_t kSharedRandomContinuousTest = 0x4;

// The draw's answer while the chosen external generator does not exist.
constexpr HRESULT kNoExternalGenerator = static_cast<HRESULT>(0x80000001u);

// The registry value under the current user's product key that keeps the seed state.
extern const WCHAR kSeedStateValueName[];

using SeedSaveCallback = HRESULT (*)(const void* data, uint32_t length);

// finalize must be this module's CryptFinalize (the stop entry of the caller's
// function table), else E_UNEXPECTED. S_FALSE when the module was already
// started (nothing else is done); else the start sequence: 0, or the module
// core's failure, after which nothing stays started and a later call starts
// afresh.
HRESULT StartCryptoModule(void (*finalize)());
// The alternative provider does not exist on this platform: E_FAIL.
HRESULT StartAltCryptoModule();

// Writes the bytes as the seed-state value and keeps the hive file private.
HRESULT SaveSeedState(const void* data, uint32_t length);

HRESULT SharedRandomStart(uint32_t kind, uint32_t flags, uint32_t maxSeedLen,
                          const uint8_t* additionalInput, uint32_t additionalLength,
                          const uint8_t* seedState, uint32_t seedStateLength,
                          SeedSaveCallback save);
// S_FALSE while other starts remain; else 0 after the final save.
HRESULT SharedRandomStop();
HRESULT SharedRandomGenerate(uint32_t count, uint8_t* output);
// enough (may be null) tells whether more than 63 caller bytes were added since start.
HRESULT SharedRandomAddEntropy(const void* data, uint32_t length, int* enough);
void SharedRandomStir(const void* data, uint32_t length);
void SharedRandomSaveSeed();

// For tests: the name of the main generator's descriptor (null when stopped)
// and whether it stands in for an external generator not yet registered.
const char* SharedRandomGeneratorName(int* interim);
