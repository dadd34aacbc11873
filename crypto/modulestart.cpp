// Module start and stop (the module core and the whole module), seed
// persistence and the shared random generator.
#include "crypto/internal/modulestart.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include <pthread.h>
#include <sys/stat.h>

#include "config/registry.h"
#include "config/settings.h"
#include "crypto/internal/drbg.h"
#include "crypto/internal/extension.h"
#include "crypto/internal/keyregistry.h"
#include "crypto/internal/selftest.h"
#include "crypto/random.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/trace.h"

const WCHAR kSeedStateValueName[] = L"RandomSeedState";

namespace {

constexpr uint32_t kMaxAdditionalInput = 48;
constexpr uint32_t kSeedStateSize = 256;
// The rhythm of the seed-state writes. Outside batches every twentieth save
// request writes the state (one store write with its disk flushes). Inside a
// batch (CryptBeginSeedSaveBatch) the requests are only remembered, and the
// end of the last open batch writes once when any came in: adding a folder of
// thousands of files then costs one write instead of one per ten files. A
// state that is one batch older after a power cut gives nothing away: every
// start takes fresh entropy from the system (getrandom) besides the stored
// state, which only adds to it.
constexpr uint32_t kSavesPerWrite = 20;
const WCHAR kCommonKey[] = L"(common)";

// ---- Module core state ----

std::atomic<int32_t> g_coreStarts{0};
std::atomic<uint32_t> g_coreFlags{0};
OperationList g_operations;
std::atomic<OperationAbandonFunction> g_abandon{nullptr};

void InitOperationList() {
    pthread_mutex_init(&g_operations.mutex, nullptr);
    g_operations.head.next = &g_operations.head;
    g_operations.head.previous = &g_operations.head;
    g_operations.nextHandle = 1;
}

// At the last stop no entry runs any more: the list is drained without its lock.
void AbandonOperations() {
    const OperationAbandonFunction abandon = g_abandon.load();
    while (g_operations.head.next != &g_operations.head) {
        OperationListEntry* operation = g_operations.head.next;
        g_operations.head.next = operation->next;
        operation->next->previous = &g_operations.head;
        operation->next = operation;
        operation->previous = operation;
        if (abandon)
            abandon(operation);
    }
    pthread_mutex_destroy(&g_operations.mutex);
}

// ---- Shared generator state ----

struct SharedRandom {
    std::atomic<int32_t> starts{0};
    uint32_t flags = 0;
    SeedSaveCallback save = nullptr;
    uint8_t additional[kMaxAdditionalInput] = {};
    uint32_t additionalLength = 0;
    // Lock A:
    RandomGeneratorObject* main = nullptr;
    std::atomic<bool> interim{false};
    uint64_t entropyTotal = 0;
    // Lock B:
    RandomGeneratorObject* seedGenerator = nullptr;
    uint32_t saveCounter = 0;
    uint8_t seedState[kSeedStateSize] = {};
    // Fixed while started:
    uint32_t maxSeedLen = kSeedStateSize;
    pthread_mutex_t lockA;
    pthread_mutex_t lockB;
};

SharedRandom g_shared;

// The open batches of the whole process (the generator is process-wide) and
// whether a save request came in while any was open. Its own lock, taken
// with neither A nor B held, and valid whether or not the generator runs.
struct SeedSaveBatches {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    uint64_t open = 0;
    bool requested = false;
};

SeedSaveBatches g_batches;

class Lock {
public:
    explicit Lock(pthread_mutex_t* mutex) : mutex_(mutex) { pthread_mutex_lock(mutex_); }
    ~Lock() { pthread_mutex_unlock(mutex_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    pthread_mutex_t* mutex_;
};

const RandomService kRandomService = {SharedRandomGenerate, SharedRandomAddEntropy,
                                      SharedRandomStir, SharedRandomSaveSeed};

const RandomDescriptor* DescriptorForKind(uint32_t kind, bool* known) {
    *known = true;
    switch (kind) {
    case kSharedRandomHashSha256:
        return &kHashSha256RandomDescriptor;
    case kSharedRandomHashSha512:
        return &kHashSha512RandomDescriptor;
    case kSharedRandomHmacSha256:
        return &kHmacSha256RandomDescriptor;
    case kSharedRandomHmacSha512:
        return &kHmacSha512RandomDescriptor;
    case kSharedRandomCtrAes256Df:
        return &kCtrAes256DfRandomDescriptor;
    case kSharedRandomExternal:
        return GetExternalRandomDescriptor();
    default:
        *known = false;
        return nullptr;
    }
}

// A generator seeded as every generator of the shared record is: the first
// MaxSeedLen bytes of the given seed state, and the AdditionalInput.
CryptoResult MakeGenerator(const RandomDescriptor* descriptor, uint32_t flags,
                           const uint8_t* seedState, RandomGeneratorObject** generator) {
    return CreateRandomGenerator(descriptor, nullptr, flags, seedState, g_shared.maxSeedLen,
                                 g_shared.additional, g_shared.additionalLength, generator);
}

uint32_t ContinuousFlag() {
    return (g_shared.flags & kSharedRandomContinuousTest) ? ContinuousTest : 0;
}

void SnapshotSeedState(uint8_t* copy) {
    Lock b(&g_shared.lockB);
    memcpy(copy, g_shared.seedState, kSeedStateSize);
}

// Replaces the interim generator by the extension's, under lock A. The new
// one is seeded like the interim one was and then from 256 of its bytes.
HRESULT SwitchGeneratorLocked(const uint8_t* seedState) {
    if (!g_shared.interim.load())
        return S_OK;
    const RandomDescriptor* external = GetExternalRandomDescriptor();
    if (!external)
        return kNoExternalGenerator;
    RandomGeneratorObject* replacement = nullptr;
    if (MakeGenerator(external, ContinuousFlag(), seedState, &replacement) != CryptoResult::OK)
        return E_FAIL;
    uint8_t carry[256];
    CryptoResult result = GenerateRandom(g_shared.main, g_shared.additional,
                                         g_shared.additionalLength, sizeof carry, carry);
    if (result == CryptoResult::OK)
        result = ReseedRandomGenerator(replacement, carry, sizeof carry, g_shared.additional,
                                       g_shared.additionalLength);
    WipeBuffer(carry, sizeof carry);
    if (result != CryptoResult::OK) {
        FreeRandomGenerator(replacement);
        return E_FAIL;
    }
    FreeRandomGenerator(g_shared.main);
    g_shared.main = replacement;
    g_shared.interim.store(false);
    return S_OK;
}

// Takes the seed state under lock B before lock A, so that the two are never
// held together; the interim flag is tested again under A.
HRESULT SwitchGeneratorIfInterim() {
    if (!g_shared.interim.load())
        return S_OK;
    uint8_t seedState[kSeedStateSize];
    SnapshotSeedState(seedState);
    HRESULT hr;
    {
        Lock a(&g_shared.lockA);
        hr = SwitchGeneratorLocked(seedState);
    }
    WipeBuffer(seedState, sizeof seedState);
    return hr;
}

void ReleaseSharedGenerators() {
    FreeRandomGenerator(g_shared.main);
    FreeRandomGenerator(g_shared.seedGenerator);
    g_shared.main = nullptr;
    g_shared.seedGenerator = nullptr;
    g_shared.interim.store(false);
    WipeBuffer(g_shared.seedState, sizeof g_shared.seedState);
    WipeBuffer(g_shared.additional, sizeof g_shared.additional);
    g_shared.additionalLength = 0;
    g_shared.entropyTotal = 0;
}

// The save step; the caller has checked that the generator is (still) set up.
// write: the state is written now, whatever the count of requests.
void SaveSeedStep(bool write) {
    uint8_t drawn[16];
    {
        Lock a(&g_shared.lockA);
        if (!g_shared.main)
            return;
        if (GenerateRandom(g_shared.main, nullptr, 0, sizeof drawn, drawn) != CryptoResult::OK)
            return;
    }
    uint8_t state[kSeedStateSize];
    uint32_t length = 0;
    {
        Lock b(&g_shared.lockB);
        ReseedRandomGenerator(g_shared.seedGenerator, drawn, sizeof drawn, nullptr, 0);
        WipeBuffer(drawn, sizeof drawn);
        if (!write && ++g_shared.saveCounter < kSavesPerWrite)
            return;
        g_shared.saveCounter = 0;
        uint8_t fresh[kSeedStateSize];
        if (GenerateRandom(g_shared.seedGenerator, nullptr, 0, g_shared.maxSeedLen, fresh) ==
            CryptoResult::OK) {
            for (uint32_t i = 0; i < g_shared.maxSeedLen; ++i)
                g_shared.seedState[i] ^= fresh[i];
            memcpy(state, g_shared.seedState, g_shared.maxSeedLen);
            length = g_shared.maxSeedLen;
        }
        WipeBuffer(fresh, sizeof fresh);
    }
    // Written outside the lock: the registry store does file I/O. A failed
    // write is tried again at the next twentieth request, batch end or stop.
    if (length && g_shared.save)
        g_shared.save(state, length);
    WipeBuffer(state, sizeof state);
}

// ---- Module start ----

int64_t g_moduleStarts = 0;
void* g_extensionLibrary = nullptr;

void Trace(const WCHAR* format, ...) {
    if (!TraceIsOpen())
        return;
    va_list arguments;
    va_start(arguments, format);
    TraceWriteV(TraceGetGlobal(), 3, format, arguments);
    va_end(arguments);
}

// The traced name and the shared generator kind of a RandomGenerator value.
void ChooseGenerator(uint32_t value, const WCHAR** name, uint32_t* kind) {
    switch (value) {
    case 1:
        *name = L"DRBG HASH SHA512";
        *kind = kSharedRandomHashSha512;
        return;
    case 2:
        *name = L"DRBG HMAC SHA512";
        *kind = kSharedRandomHmacSha512;
        return;
    case 3:
        *name = L"DRBG CTR AES256DF";
        *kind = kSharedRandomCtrAes256Df;
        return;
    case 5:
        *name = L"DRBG EXTERNAL";
        *kind = kSharedRandomExternal;
        return;
    case 4:
        Trace(L"[VQCC] P385: will not use DRBG Dual EC Custom because it is deprecated, using "
              L"value DRBG HASH SHA512 instead.");
        break;
    default:
        Trace(L"[VQCC] Unknown value %d for P385, using default", static_cast<int>(value));
        break;
    }
    *name = L"DRBG HASH SHA512";
    *kind = kSharedRandomHashSha512;
}

// A stored value's bytes; empty when absent or unreadable. Wiped when released.
class StoredBytes {
public:
    StoredBytes(uint64_t root, const WCHAR* keyPath, const WCHAR* name) {
        if (FAILED(RegReadStringCounted(root, keyPath, name, &value_)))
            value_ = nullptr;
    }
    ~StoredBytes() {
        if (value_) {
            WipeBuffer(value_, CountedStringByteLen(value_));
            CountedStringFree(value_);
        }
    }
    StoredBytes(const StoredBytes&) = delete;
    StoredBytes& operator=(const StoredBytes&) = delete;
    const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(value_); }
    uint32_t size() const { return value_ ? CountedStringByteLen(value_) : 0; }

private:
    CountedString value_ = nullptr;
};

void LoadExtension(const WCHAR* basePath) {
    void* library = nullptr;
    if (FAILED(LoadCryptoExtensionLibrary(basePath, &library)))
        return;
    const void* cipher = nullptr;
    const void* random = nullptr;
    ResolveCryptoExtensionList(library, kCryExtCipherEntry, kCryExtCipherEntryDecorated,
                               kCryExtCipherListMinimum, &cipher);
    ResolveCryptoExtensionList(library, kCryExtRandomEntry, kCryExtRandomEntryDecorated,
                               kCryExtRandomListMinimum, &random);
    if (FAILED(InstallCryptoExtension(static_cast<const CryExtCipherFunctionList*>(cipher),
                                      static_cast<const CryExtRandomFunctionList*>(random)))) {
        CloseCryptoExtensionLibrary(library);
        return;
    }
    g_extensionLibrary = library;
}

void UnloadExtension() {
    if (g_extensionLibrary && RemoveCryptoExtension() == S_OK) {
        CloseCryptoExtensionLibrary(g_extensionLibrary);
        g_extensionLibrary = nullptr;
    }
}

// The seed state must not be readable by anybody but the user. The store
// creates hive files with the default mode and keeps a file's mode when it
// replaces it, so the current user's hive is narrowed to 0600 once.
void KeepUserHivePrivate(const char* path) {
    struct stat st;
    if (path && stat(path, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600)
        chmod(path, 0600);
}

std::string UserHivePath() {
    WCHAR *machine = nullptr, *user = nullptr, *users = nullptr;
    std::string path;
    if (SUCCEEDED(RegistryDefaultHivePaths(&machine, &user, &users)) && user) {
        char* native = nullptr;
        if (SUCCEEDED(WideToLocale(user, &native, nullptr)))
            path = native;
        free(native);
    }
    free(machine);
    free(user);
    free(users);
    return path;
}

} // namespace

// ---- Module core ----

HRESULT CryptoCoreStart(uint32_t flags) {
    if (g_coreStarts.fetch_add(1) != 0)
        return S_FALSE;
    g_coreFlags.store(flags);
    InitOperationList();
    if (flags & kCoreStartStrict)
        SetStrictMode();
    if ((flags & kCoreStartMode1) && IsMode1Available())
        SetMode1(1, nullptr);
    HRESULT hr = InitKeyRegistry();
    if (SUCCEEDED(hr) && (flags & kCoreStartSelfTests))
        hr = RunCryptoSelfTests();
    if (FAILED(hr)) {
        g_coreStarts.fetch_sub(1);
        ShutdownKeyRegistry();
        AbandonOperations();
        return hr;
    }
    return S_OK;
}

HRESULT CryptoCoreStop() {
    const int32_t before = g_coreStarts.fetch_sub(1);
    if (before <= 0) {
        g_coreStarts.store(0);
        return E_NOT_INITIALIZED;
    }
    if (before > 1)
        return S_FALSE;
    ShutdownKeyRegistry();
    AbandonOperations();
    return S_OK;
}

uint32_t CryptoCoreFlags() {
    return g_coreFlags.load();
}

OperationList* CryptoOperationList() {
    return &g_operations;
}

void SetOperationAbandonFunction(OperationAbandonFunction abandon) {
    g_abandon.store(abandon);
}

// ---- Module start and stop ----

HRESULT StartCryptoModule(void (*finalize)()) {
    if (finalize != CryptFinalize)
        return E_UNEXPECTED;
    if (g_moduleStarts++ != 0)
        return S_FALSE;

    WCHAR* extension = GetPolicyString(kSettingCryptoExtension, 0, 0);
    const WCHAR* name = nullptr;
    uint32_t kind = 0;
    ChooseGenerator(GetPolicyDword(kSettingRandomGenerator), &name, &kind);
    Trace(L"[VQCC] Random generator algorithm used: %ls", name);

    StoredBytes additional(kRegRootMachineProduct, kCommonKey, L"AdditionalInput");
    DWORD maxSeedLen = 0;
    if (FAILED(RegReadDword(kRegRootMachineProduct, kCommonKey, L"MaxSeedLen", &maxSeedLen)))
        maxSeedLen = 0;
    StoredBytes seedState(kRegRootUserProduct, nullptr, kSeedStateValueName);

    if (extension && extension[0] && !g_extensionLibrary)
        LoadExtension(extension);
    free(extension);

    // Without a shared generator the module still starts; its random entries
    // then answer that no random service exists.
    SharedRandomStart(kind, kSharedRandomKnownAnswerTests, maxSeedLen, additional.data(),
                      additional.size(), seedState.data(), seedState.size(), SaveSeedState);

    const HRESULT hr = CryptoCoreStart(kCoreStartSelfTests);
    if (FAILED(hr)) {
        // A module that failed its start must not count as started: a later
        // start would otherwise answer success for a module that serves nothing.
        SharedRandomStop();
        UnloadExtension();
        g_moduleStarts = 0;
        return hr;
    }
    return S_OK;
}

void CryptFinalize() {
    const int64_t before = g_moduleStarts--;
    if (before <= 0) {
        g_moduleStarts = 0;
        return;
    }
    if (before != 1)
        return;
    CryptoCoreStop();
    SharedRandomStop();
    UnloadExtension();
}

HRESULT StartAltCryptoModule() {
    return E_FAIL;
}

HRESULT SaveSeedState(const void* data, uint32_t length) {
    const std::string hive = UserHivePath();
    struct stat st;
    if (!hive.empty() && stat(hive.c_str(), &st) != 0) {
        // A hive made by this write would be readable by others until the
        // chmod: make it first with an empty value, narrow it, then write.
        const HRESULT hr = RegWriteBinary(kRegRootUserProduct, nullptr, kSeedStateValueName, "", 0);
        if (FAILED(hr))
            return hr;
    }
    KeepUserHivePrivate(hive.empty() ? nullptr : hive.c_str());
    return RegWriteBinary(kRegRootUserProduct, nullptr, kSeedStateValueName, data, length);
}

// ---- Shared generator ----

HRESULT SharedRandomStart(uint32_t kind, uint32_t flags, uint32_t maxSeedLen,
                          const uint8_t* additionalInput, uint32_t additionalLength,
                          const uint8_t* seedState, uint32_t seedStateLength,
                          SeedSaveCallback save) {
    if (g_shared.starts.fetch_add(1) != 0)
        return S_FALSE;
    pthread_mutex_init(&g_shared.lockA, nullptr);
    pthread_mutex_init(&g_shared.lockB, nullptr);
    auto fail = [](HRESULT status) {
        ReleaseSharedGenerators();
        pthread_mutex_destroy(&g_shared.lockA);
        pthread_mutex_destroy(&g_shared.lockB);
        g_shared.starts.store(0);
        return status;
    };
    bool known = false;
    const RandomDescriptor* chosen = DescriptorForKind(kind, &known);
    if (!known)
        return fail(E_INVALIDARG);
    g_shared.flags = flags;
    g_shared.save = save;
    g_shared.saveCounter = 0;
    if (flags & kSharedRandomKnownAnswerTests) {
        const HRESULT hr = SelfTestDrbgs();
        if (FAILED(hr))
            return fail(hr);
    }
    g_shared.additionalLength =
        additionalInput
            ? (additionalLength < kMaxAdditionalInput ? additionalLength : kMaxAdditionalInput)
            : 0;
    if (g_shared.additionalLength)
        memcpy(g_shared.additional, additionalInput, g_shared.additionalLength);
    g_shared.maxSeedLen = maxSeedLen == 0               ? kSeedStateSize
                          : maxSeedLen < 128            ? 128
                          : maxSeedLen > kSeedStateSize ? kSeedStateSize
                                                        : maxSeedLen;
    ZeroBuffer(g_shared.seedState, sizeof g_shared.seedState);
    if (seedState && seedStateLength)
        memcpy(g_shared.seedState, seedState,
               seedStateLength < kSeedStateSize ? seedStateLength : kSeedStateSize);

    if (MakeGenerator(&kHashSha256RandomDescriptor, 0, g_shared.seedState,
                      &g_shared.seedGenerator) != CryptoResult::OK)
        return fail(E_FAIL);
    if (chosen) {
        if (MakeGenerator(chosen, ContinuousFlag(), g_shared.seedState, &g_shared.main) !=
            CryptoResult::OK)
            g_shared.main = nullptr;
    } else if (kind == kSharedRandomExternal) {
        if (MakeGenerator(&kHashSha512RandomDescriptor, ContinuousFlag(), g_shared.seedState,
                          &g_shared.main) == CryptoResult::OK)
            g_shared.interim.store(true);
    }
    if (!g_shared.main)
        return fail(E_FAIL);
    AddSystemEntropy(g_shared.main, nullptr, 0);
    AddSystemEntropy(g_shared.seedGenerator, nullptr, 0);
    SaveSeedStep(true);
    // The stored state and the stack and clock are no secret to somebody who
    // can read the user's files: fresh bytes from the system are required.
    uint8_t fresh[16];
    HRESULT hr = ReadUrandom(sizeof fresh, fresh);
    if (SUCCEEDED(hr) &&
        ReseedRandomGenerator(g_shared.main, fresh, sizeof fresh, g_shared.additional,
                              g_shared.additionalLength) != CryptoResult::OK)
        hr = E_FAIL;
    WipeBuffer(fresh, sizeof fresh);
    if (FAILED(hr))
        return fail(hr);
    SetRandomService(&kRandomService);
    return S_OK;
}

HRESULT SharedRandomStop() {
    const int32_t before = g_shared.starts.fetch_sub(1);
    if (before <= 0) {
        g_shared.starts.store(0);
        return E_NOT_INITIALIZED;
    }
    if (before != 1)
        return S_FALSE;
    SetRandomService(nullptr);
    {
        // This write also covers the requests of batches still open.
        Lock batches(&g_batches.mutex);
        g_batches.requested = false;
    }
    SaveSeedStep(true); // the count is already down: the public entry would do nothing
    ReleaseSharedGenerators();
    pthread_mutex_destroy(&g_shared.lockA);
    pthread_mutex_destroy(&g_shared.lockB);
    return S_OK;
}

HRESULT SharedRandomGenerate(uint32_t count, uint8_t* output) {
    if (g_shared.starts.load() <= 0)
        return E_NOT_INITIALIZED;
    if (count && !output)
        return E_INVALIDARG;
    HRESULT hr = SwitchGeneratorIfInterim();
    if (FAILED(hr))
        return hr;
    Lock a(&g_shared.lockA);
    // A generator gives at most kDrbgMaxRequest bytes per call.
    for (uint32_t done = 0; done < count;) {
        const uint32_t n = count - done < kDrbgMaxRequest ? count - done : kDrbgMaxRequest;
        if (GenerateRandom(g_shared.main, nullptr, 0, n, output + done) != CryptoResult::OK)
            return E_OUTOFMEMORY;
        done += n;
    }
    return S_OK;
}

HRESULT SharedRandomAddEntropy(const void* data, uint32_t length, int* enough) {
    if (g_shared.starts.load() <= 0)
        return E_NOT_INITIALIZED;
    SwitchGeneratorIfInterim();
    Lock a(&g_shared.lockA);
    g_shared.entropyTotal += length;
    AddSystemEntropy(g_shared.main, nullptr, 0);
    if (ReseedRandomGenerator(g_shared.main, static_cast<const uint8_t*>(data), length,
                              g_shared.additional, g_shared.additionalLength) != CryptoResult::OK)
        return E_OUTOFMEMORY;
    if (enough)
        *enough = g_shared.entropyTotal > 63 ? 1 : 0;
    return S_OK;
}

void SharedRandomStir(const void* data, uint32_t length) {
    if (g_shared.starts.load() <= 0)
        return;
    Lock a(&g_shared.lockA);
    if (g_shared.main)
        AddSystemEntropy(g_shared.main, static_cast<const uint8_t*>(data), length);
}

void SharedRandomSaveSeed() {
    if (g_shared.starts.load() <= 0)
        return;
    {
        Lock batches(&g_batches.mutex);
        if (g_batches.open != 0) {
            g_batches.requested = true;
            return;
        }
    }
    SaveSeedStep(false);
}

void CryptBeginSeedSaveBatch() {
    Lock batches(&g_batches.mutex);
    ++g_batches.open;
}

void CryptEndSeedSaveBatch() {
    {
        Lock batches(&g_batches.mutex);
        if (g_batches.open == 0 || --g_batches.open != 0 || !g_batches.requested)
            return;
        g_batches.requested = false;
    }
    if (g_shared.starts.load() > 0)
        SaveSeedStep(true);
}

const char* SharedRandomGeneratorName(int* interim) {
    if (interim)
        *interim = g_shared.interim.load() ? 1 : 0;
    if (g_shared.starts.load() <= 0)
        return nullptr;
    Lock a(&g_shared.lockA);
    return g_shared.main ? g_shared.main->descriptor->name : nullptr;
}
