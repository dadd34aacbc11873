// The adapter for the optional crypto extension library: a shared library
// outside the system that may add one block cipher (algorithm 8, SYMEXT) and
// one random generator ("CryExt"). It is found through two exported entry
// points that hand out function lists; this module checks the lists, wraps
// them in the core's descriptors and registers those, counts the live keys
// and generator states that belong to the library, and loads the library
// file only from a place that nobody but its owner (the user or root) can
// change.
#pragma once
#ifndef VYN_INTERNAL_CRYPTO
#error "this header is internal to vyn_crypto"
#endif

#include <cstdint>

#include "runtime/types.h"

// Each entry point is called with 0 and returns its list or null. A list is
// used when its size field is at least the list's size and no entry is null.
using CryExtGetFunctionList = const void* (*)(uint32_t reserved);

// Statuses of the library: 0 OK, 1 out of memory, 3 bad key length, any other
// value an invalid argument.
struct CryExtCipherFunctionList {
    uint64_t size; // at least 64
    int32_t (*checkKeyLength)(uint32_t length);
    uint32_t (*blockSize)();
    int32_t (*createKey)(uint32_t length, void** handle);
    void (*freeKey)(void* handle);
    int32_t (*setKey)(void* handle, const uint8_t* key, uint32_t length);
    int32_t (*encryptBlock)(void* handle, const uint8_t* input, uint8_t* output);
    int32_t (*decryptBlock)(void* handle, const uint8_t* input, uint8_t* output);
};

struct CryExtRandomFunctionList {
    uint64_t size; // at least 40
    void* (*instantiate)(const uint8_t* entropy, uint32_t entropyLength,
                         const uint8_t* personalisation, uint32_t personalisationLength);
    void (*uninstantiate)(void* handle);
    int32_t (*reseed)(void* handle, const uint8_t* entropy, uint32_t entropyLength,
                      const uint8_t* additional, uint32_t additionalLength);
    int32_t (*generate)(void* handle, const uint8_t* additional, uint32_t additionalLength,
                        uint32_t count, uint8_t* output);
};

constexpr uint64_t kCryExtCipherListMinimum = 64;
constexpr uint64_t kCryExtRandomListMinimum = 40;

// The entry points' names, plain and in their decorated form.
extern const char kCryExtCipherEntry[];
extern const char kCryExtCipherEntryDecorated[];
extern const char kCryExtRandomEntry[];
extern const char kCryExtRandomEntryDecorated[];

// Opens the library at basePath followed by ".so". The path must be absolute;
// the file (after links are resolved) must be a regular file, and it and its
// directory must be owned by the user or root and writable by nobody else
// (E_BAD_PATHNAME, E_DENIED). Else OpenSharedLibrary's result.
HRESULT LoadCryptoExtensionLibrary(const WCHAR* basePath, void** library);
// Closes a library from LoadCryptoExtensionLibrary; the errno status of a
// failed close.
HRESULT CloseCryptoExtensionLibrary(void* library);

// Looks the list up under its plain name, then its decorated one, and calls
// it. S_OK and the list (null when the library returned none or the list is
// unusable); the errno status when neither name resolves and errno is set,
// else E_NOTFOUND.
HRESULT ResolveCryptoExtensionList(void* library, const char* name, const char* decorated,
                                   uint64_t minimumSize, const void** list);

// On the first call registers the acceptable lists (E_INVALIDARG when there is
// neither); later calls only count and return S_FALSE. The lists must stay
// valid until RemoveCryptoExtension unregisters them.
HRESULT InstallCryptoExtension(const CryExtCipherFunctionList* cipher,
                               const CryExtRandomFunctionList* random);
// Counts one removal (S_FALSE while installations remain); the last
// unregisters both lists (0), unless keys or
// generator states of the library are still alive (E_BUSY; the installation
// then stays as it was). E_NOT_INITIALIZED when nothing is installed.
HRESULT RemoveCryptoExtension();
// Live key objects and generator states made by the library.
int64_t CryptoExtensionLiveHandles();
