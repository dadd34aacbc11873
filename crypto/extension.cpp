// The crypto extension library's adapter: loading, list checks, the wrapping
// descriptors and their registration.
#include "crypto/internal/extension.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "crypto/descriptors.h"
#include "crypto/random.h"
#include "runtime/files.h"
#include "runtime/status.h"
#include "runtime/strings.h"

// The plain and decorated symbol names for the cipher list and the random list;
// ResolveCryptoExtensionList tries the plain one first and falls back to the decorated one.
const char kCryExtCipherEntry[] = "CryExt_GetFunctionList";
const char kCryExtCipherEntryDecorated[] = "_CryExt_GetFunctionList@4";
const char kCryExtRandomEntry[] = "CryExt_GetFunctionList_RND";
const char kCryExtRandomEntryDecorated[] = "_CryExt_GetFunctionList_RND@4";

namespace {

// The installed lists. Each wrapper loads its pointer once per call and returns ARG when it is
// null, so once these are cleared, later calls fail instead of reaching the library.
std::atomic<const CryExtCipherFunctionList*> g_cipher{nullptr};
std::atomic<const CryExtRandomFunctionList*> g_random{nullptr};
// Counts InstallCryptoExtension calls not yet matched by RemoveCryptoExtension; only the call that
// raises it from zero stores the lists and descriptors.
std::atomic<int32_t> g_installs{0};
// Number of key records and generator states created through the library and not yet freed;
// RemoveCryptoExtension refuses the final removal while this is above zero.
std::atomic<int64_t> g_live{0};

// Translates a library status into a CryptoResult: 0, 1 and 3 have their own results, and any
// other value, such as 2 or a negative number, becomes ARG.
CryptoResult MapStatus(int32_t status) {
    switch (status) {
    case 0:
        return CryptoResult::OK;
    case 1:
        return CryptoResult::MEM;
    case 3:
        return CryptoResult::KEYLEN;
    default:
        return CryptoResult::ARG;
    }
}

// A list is usable only when it is non-null, declares a size of at least the minimum, and has
// every function the wrappers call.
bool CipherListUsable(const CryExtCipherFunctionList* l) {
    return l && l->size >= kCryExtCipherListMinimum && l->checkKeyLength && l->blockSize &&
           l->createKey && l->freeKey && l->setKey && l->encryptBlock && l->decryptBlock;
}

bool RandomListUsable(const CryExtRandomFunctionList* l) {
    return l && l->size >= kCryExtRandomListMinimum && l->instantiate && l->uninstantiate &&
           l->reseed && l->generate;
}

// ---- The cipher ----

// The library's key handle and the length it was set with.
struct ExtensionKey {
    const CryptoAllocator* allocator;
    void* handle;
    uint32_t length;
};

// Creates a library key for keyLength bytes and sets it from key. If setting fails, the library
// key is freed, and on any failure the record goes back to the allocator without being counted as
// live.
CryptoResult ExtCreateKey(const CryptoAllocator* allocator, const void*, const uint8_t* key,
                          uint32_t keyLength, void** keyObject) {
    const CryExtCipherFunctionList* l = g_cipher.load();
    if (!l || !key || !keyObject)
        return CryptoResult::ARG;
    auto* record = static_cast<ExtensionKey*>(CryptoAlloc(allocator, sizeof(ExtensionKey)));
    if (!record)
        return CryptoResult::MEM;
    // The allocator is kept in the record because ExtFreeKey ignores its own allocator argument
    // and frees with this one.
    record->allocator = allocator;
    record->handle = nullptr;
    record->length = keyLength;
    CryptoResult result = MapStatus(l->createKey(keyLength, &record->handle));
    if (result == CryptoResult::OK) {
        result = MapStatus(l->setKey(record->handle, key, keyLength));
        if (result != CryptoResult::OK)
            l->freeKey(record->handle);
    }
    if (result != CryptoResult::OK) {
        CryptoFree(allocator, record);
        return result;
    }
    // Counted only after both library calls succeed, matching the decrement in ExtFreeKey.
    g_live.fetch_add(1);
    *keyObject = record;
    return CryptoResult::OK;
}

// Frees the library key, then wipes the record before freeing it; a null record is ignored and
// leaves the live count unchanged.
void ExtFreeKey(const CryptoAllocator*, void* keyObject) {
    auto* record = static_cast<ExtensionKey*>(keyObject);
    if (!record)
        return;
    const CryExtCipherFunctionList* l = g_cipher.load();
    if (l)
        l->freeKey(record->handle);
    g_live.fetch_sub(1);
    // Read before the wipe, which clears the saved allocator along with the handle and length.
    const CryptoAllocator* allocator = record->allocator;
    WipeBuffer(record, sizeof *record);
    CryptoFree(allocator, record);
}

// Returns the length the key was created with, or 0 for a null object.
uint32_t ExtKeyLength(const void* keyObject) {
    return keyObject ? static_cast<const ExtensionKey*>(keyObject)->length : 0;
}

CryptoResult ExtCheckKeyLength(uint32_t length) {
    const CryExtCipherFunctionList* l = g_cipher.load();
    return l ? MapStatus(l->checkKeyLength(length)) : CryptoResult::ARG;
}

uint32_t ExtBlockSize() {
    const CryExtCipherFunctionList* l = g_cipher.load();
    return l ? l->blockSize() : 0;
}

// The length argument is ignored; the library works on one block per call, whose size ExtBlockSize
// reports.
CryptoResult ExtEncrypt(void* keyObject, const uint8_t* input, uint8_t* output, size_t) {
    const CryExtCipherFunctionList* l = g_cipher.load();
    if (!l || !keyObject)
        return CryptoResult::ARG;
    return MapStatus(l->encryptBlock(static_cast<ExtensionKey*>(keyObject)->handle, input, output));
}

CryptoResult ExtDecrypt(void* keyObject, const uint8_t* input, uint8_t* output, size_t) {
    const CryExtCipherFunctionList* l = g_cipher.load();
    if (!l || !keyObject)
        return CryptoResult::ARG;
    return MapStatus(l->decryptBlock(static_cast<ExtensionKey*>(keyObject)->handle, input, output));
}

// These descriptors route the core's symmetric-key and block-cipher calls to the wrappers above;
// InstallCryptoExtension registers the cipher under CRYPTO_ALG_SYMEXT.
const SymKeyClass kExtensionKeyClass = {CRYPTO_KIND_SYM_KEY_CLASS, ExtCreateKey, ExtFreeKey,
                                        ExtKeyLength, ExtCheckKeyLength};
const CipherDescriptor kExtensionCipher = {
    CRYPTO_KIND_BLOCK_CIPHER, &kExtensionKeyClass, ExtBlockSize, ExtEncrypt, ExtDecrypt, nullptr};

// ---- The generator ----

CryptoResult ExtInstantiate(const CryptoAllocator*, uint32_t flags, const uint8_t* entropy,
                            uint32_t entropyLength, const uint8_t*, uint32_t,
                            const uint8_t* personalisation, uint32_t personalisationLength,
                            void** state) {
    const CryExtRandomFunctionList* l = g_random.load();
    // Only flag values 0 and 1 are accepted. The nonce and its length are not passed to the
    // library.
    if (flags >= 2 || !l || !state)
        return CryptoResult::ARG;
    // The library's handle itself serves as the state, so a null handle is reported as MEM.
    void* handle = l->instantiate(entropy, entropyLength, personalisation, personalisationLength);
    if (!handle)
        return CryptoResult::MEM;
    g_live.fetch_add(1);
    *state = handle;
    return CryptoResult::OK;
}

// A null state is ignored and not uncounted, which mirrors ExtInstantiate counting only non-null
// handles.
void ExtUninstantiate(void* state) {
    const CryExtRandomFunctionList* l = g_random.load();
    if (!state)
        return;
    if (l)
        l->uninstantiate(state);
    g_live.fetch_sub(1);
}

CryptoResult ExtReseed(void* state, const uint8_t* entropy, uint32_t entropyLength,
                       const uint8_t* additional, uint32_t additionalLength) {
    const CryExtRandomFunctionList* l = g_random.load();
    if (!l || !state)
        return CryptoResult::ARG;
    return MapStatus(l->reseed(state, entropy, entropyLength, additional, additionalLength));
}

CryptoResult ExtGenerate(void* state, const uint8_t* additional, uint32_t additionalLength,
                         uint32_t count, uint8_t* output) {
    const CryExtRandomFunctionList* l = g_random.load();
    if (!l || !state)
        return CryptoResult::ARG;
    return MapStatus(l->generate(state, additional, additionalLength, count, output));
}

// Registered as the external random descriptor under the name "CryExt".
const RandomDescriptor kExtensionRandom = {"CryExt",  ExtInstantiate, ExtUninstantiate,
                                           ExtReseed, ExtGenerate,    nullptr};

// ---- Loading ----

// Owned by the user or root and writable by nobody else.
bool IsTrustedEntry(const struct stat& st) {
    // Only the owner and the group and other write bits are examined. For example, root-owned mode
    // 0755 passes, while 0775 or a file owned by another user fails.
    return (st.st_uid == geteuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

// Appends ".so" to the converted base path and resolves it to an absolute path without symbolic
// links. It then checks the file and its parent directory, and opens the resolved name rather than
// the given one.
HRESULT LoadCryptoExtensionLibrary(const WCHAR* basePath, void** library) try {
    if (!basePath || !library)
        return E_INVALIDARG;
    char* base = nullptr;
    HRESULT hr = WideToLocale(basePath, &base, nullptr);
    if (FAILED(hr))
        return hr;
    const std::string path = std::string(base) + ".so";
    // base is freed here, before any early return below; path already holds its own copy.
    free(base);
    // A relative name would be searched for by the loader, in places the
    // user does not control.
    if (path[0] != '/')
        return E_BAD_PATHNAME;
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved))
        return HResultFromErrno(errno);
    struct stat file, directory;
    if (stat(resolved, &file) != 0)
        return HResultFromErrno(errno);
    std::string parent(resolved);
    // Cuts at the last slash, so "/usr/lib/x.so" gives "/usr/lib". A file directly under the root,
    // such as "/x.so", gives an empty string, which becomes "/".
    parent.erase(parent.rfind('/'));
    if (parent.empty())
        parent = "/";
    if (stat(parent.c_str(), &directory) != 0)
        return HResultFromErrno(errno);
    if (!S_ISREG(file.st_mode))
        return E_DENIED;
    // Code from a file that someone else may replace would run as the user.
    if (!IsTrustedEntry(file) || !IsTrustedEntry(directory))
        return E_DENIED;
    WCHAR* wide = nullptr;
    hr = LocaleToWide(resolved, &wide, nullptr);
    if (FAILED(hr))
        return hr;
    hr = OpenSharedLibrary(wide, library);
    free(wide);
    return hr;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT CloseCryptoExtensionLibrary(void* library) {
    if (!library)
        return E_INVALIDARG;
    // errno is cleared so a failure is not reported with a stale value; if dlclose fails without
    // setting errno, E_FAIL is returned.
    errno = 0;
    if (dlclose(library) == 0)
        return S_OK;
    return errno ? HResultFromErrno(errno) : E_FAIL;
}

HRESULT ResolveCryptoExtensionList(void* library, const char* name, const char* decorated,
                                   uint64_t minimumSize, const void** list) {
    // Only bad arguments or a missing symbol are errors. An entry that returns null, or a list
    // that fails the checks, still gives S_OK with *list left null.
    if (!library || !name || !list)
        return E_INVALIDARG;
    *list = nullptr;
    errno = 0;
    void* symbol = dlsym(library, name);
    if (!symbol && decorated)
        symbol = dlsym(library, decorated);
    if (!symbol)
        return errno ? HResultFromErrno(errno) : E_NOTFOUND;
    const auto entry = reinterpret_cast<CryExtGetFunctionList>(symbol);
    const void* candidate = entry(0);
    if (!candidate)
        return S_OK;
    // minimumSize selects the kind of list: a value of at least the cipher minimum is checked as a
    // cipher list, and a smaller one as a random list.
    const bool usable =
        minimumSize >= kCryExtCipherListMinimum
            ? CipherListUsable(static_cast<const CryExtCipherFunctionList*>(candidate))
            : RandomListUsable(static_cast<const CryExtRandomFunctionList*>(candidate));
    // The first eight bytes of the list are read as its declared size, which must also reach the
    // caller's minimum, not only the kind's own minimum.
    if (usable && *static_cast<const uint64_t*>(candidate) >= minimumSize)
        *list = candidate;
    return S_OK;
}

HRESULT InstallCryptoExtension(const CryExtCipherFunctionList* cipher,
                               const CryExtRandomFunctionList* random) {
    // While already installed, a further call only raises the count and returns S_FALSE; its lists
    // are ignored.
    if (g_installs.load() > 0) {
        g_installs.fetch_add(1);
        return S_FALSE;
    }
    // An unusable list is dropped rather than rejected, so one usable kind is enough; when neither
    // is usable, nothing changes and E_INVALIDARG is returned.
    if (!CipherListUsable(cipher))
        cipher = nullptr;
    if (!RandomListUsable(random))
        random = nullptr;
    if (!cipher && !random)
        return E_INVALIDARG;
    g_installs.store(1);
    if (cipher) {
        g_cipher.store(cipher);
        SetExternalCipherDescriptor(CRYPTO_ALG_SYMEXT, &kExtensionCipher);
    }
    if (random) {
        g_random.store(random);
        SetExternalRandomDescriptor(&kExtensionRandom);
    }
    return S_OK;
}

// Each call undoes one install. Only the call that takes the count from one to zero detaches the
// descriptors and clears the lists, and only while nothing is live.
HRESULT RemoveCryptoExtension() {
    const int32_t before = g_installs.load();
    if (before <= 0) {
        // A count of zero or below is reset to zero, and the call reports that nothing was
        // installed.
        g_installs.store(0);
        return E_NOT_INITIALIZED;
    }
    if (before > 1) {
        g_installs.fetch_sub(1);
        return S_FALSE;
    }
    // The library must stay mapped while its code backs a live key or state.
    if (g_live.load() > 0)
        return E_BUSY;
    g_installs.store(0);
    SetExternalCipherDescriptor(CRYPTO_ALG_SYMEXT, nullptr);
    SetExternalRandomDescriptor(nullptr);
    g_cipher.store(nullptr);
    g_random.store(nullptr);
    return S_OK;
}

// Reports the live count, letting a caller see why RemoveCryptoExtension returned E_BUSY.
int64_t CryptoExtensionLiveHandles() {
    return g_live.load();
}
