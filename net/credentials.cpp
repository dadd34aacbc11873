// Credential protection and cache. The cache is a std::map behind one mutex;
// protection and unprotection run outside it, and the callbacks are called
// without it. Every clear copy of a secret and every protected value leaving
// the map is overwritten with zeros before it is freed.
#include "net/credentials.h"
#include "net/internal/oldsecrets.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "access/accesstree.h"
#include "config/registry.h"
#include "config/settings.h"
#include "crypto/aes.h"
#include "crypto/ids.h"
#include "crypto/memory.h"
#include "crypto/modes.h"
#include "crypto/random.h"
#include "runtime/checks.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "runtime/textformats.h"
#include "runtime/trace.h"

namespace {

constexpr uint32_t kIvLength = 16;
constexpr uint32_t kKeyLength = 16;
constexpr uint32_t kUserKeyLength = 32;
constexpr uint32_t kNonceLength = 12;
constexpr uint32_t kTagLength = 16;
constexpr uint32_t kLabelLength = 4;

// The key of the old form.
// It is the same in every copy of the program, so it protects nothing: it is
// kept only to read values written before the sealed form, which are written
// anew in the sealed form at their next save.
constexpr uint8_t kBuiltInCredentialKey[kKeyLength] = {
    0x5B, 0x1E, 0xC4, 0x73, 0x09, 0xA8, 0x62, 0xD5, 0x3F, 0x90, 0x2C, 0xE1, 0x47, 0xB6, 0x18, 0x8D};

// The key material of one protection or unprotection, wiped when it goes.
struct KeyBytes {
    uint8_t bytes[kUserKeyLength] = {};
    uint32_t length = 0;
    ~KeyBytes() { WipeBuffer(bytes, sizeof bytes); }
};

// The administrator's key from the reserved value: S_FALSE (nothing in key)
// when it is not set, E_INVALID_DATA when it is not 32 hexadecimal digits.
HRESULT AdministratorKey(KeyBytes* key) {
    HeapText text(GetReservedValue(kReservedCredentialKey));
    if (text == nullptr || text.get()[0] == 0)
        return S_FALSE;
    size_t count = 0;
    HRESULT hr = HexTextToBytesW(text.get(), wcslen(text.get()), kKeyLength, key->bytes, &count);
    WipeBuffer(text.get(), wcslen(text.get()) * sizeof(WCHAR));
    if (FAILED(hr) || count != kKeyLength) {
        WipeBuffer(key->bytes, sizeof key->bytes);
        return E_INVALID_DATA;
    }
    key->length = kKeyLength;
    return S_OK;
}

// ---- The user's credential key ----
//
// 32 random bytes in "$HOME/.tolva/credential.key", made on first use. The
// folder must belong to the user and be closed to others (it is made 0700
// when it is missing); the file is opened without following a link, must be a
// regular file of the user, mode 0600 or narrower, of exactly 32 bytes.
// Anything else is refused (E_DENIED for a link or foreign or open file,
// E_INVALID_DATA for a wrong size): the key is never read from, or written
// to, a place another user controls.
constexpr char kUserKeyFolder[] = ".tolva";
constexpr char kUserKeyFile[] = "credential.key";

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            close(fd);
    }
};

HRESULT ErrnoStatus(int error) {
    switch (error) {
    case ENOENT:
        return E_FILE_NOT_FOUND;
    case ELOOP:
    case EACCES:
    case EPERM:
    case ENOTDIR:
        return E_DENIED;
    case ENOMEM:
        return E_OUTOFMEMORY;
    default:
        return E_FAIL;
    }
}

// Owned by this user and closed to group and others.
bool IsPrivate(const struct stat& info) {
    return info.st_uid == geteuid() && (info.st_mode & 077) == 0;
}

HRESULT OpenKeyFolder(Fd* folder) {
    const char* home = getenv("HOME");
    if (home == nullptr || home[0] == 0)
        return E_NOT_INITIALIZED;
    const std::string path = std::string(home) + "/" + kUserKeyFolder;
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return errno == ENOENT ? E_NOT_INITIALIZED : ErrnoStatus(errno);
    folder->fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder->fd < 0)
        return ErrnoStatus(errno);
    struct stat info;
    if (fstat(folder->fd, &info) != 0)
        return ErrnoStatus(errno);
    return IsPrivate(info) && S_ISDIR(info.st_mode) ? S_OK : E_DENIED;
}

HRESULT ReadKeyFile(int folder, KeyBytes* key) {
    Fd file;
    file.fd = openat(folder, kUserKeyFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (file.fd < 0)
        return ErrnoStatus(errno);
    struct stat info;
    if (fstat(file.fd, &info) != 0)
        return ErrnoStatus(errno);
    if (!S_ISREG(info.st_mode) || !IsPrivate(info))
        return E_DENIED;
    if (info.st_size != kUserKeyLength)
        return E_INVALID_DATA;
    size_t done = 0;
    while (done < kUserKeyLength) {
        const ssize_t got = read(file.fd, key->bytes + done, kUserKeyLength - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            WipeBuffer(key->bytes, sizeof key->bytes);
            return got == 0 ? E_INVALID_DATA : ErrnoStatus(errno);
        }
        done += static_cast<size_t>(got);
    }
    key->length = kUserKeyLength;
    return S_OK;
}

// Writes a fresh key under a private temporary name, then links it into place:
// the link fails when another process made the key first, and that key is
// the one read back. S_OK when this call put its key in place, S_FALSE when
// another one was there first.
HRESULT CreateKeyFile(int folder) {
    uint8_t fresh[kUserKeyLength];
    HRESULT hr = GenerateRandomBytes(nullptr, nullptr, 0, kUserKeyLength, fresh);
    if (FAILED(hr))
        return hr;
    // Unique to this process and call: two threads making the key at once
    // never share a temporary file.
    static std::atomic<unsigned> made{0};
    char temporary[64];
    snprintf(temporary, sizeof temporary, ".%s.%ld.%u", kUserKeyFile, static_cast<long>(getpid()),
             made.fetch_add(1));
    unlinkat(folder, temporary, 0);
    Fd file;
    file.fd = openat(folder, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file.fd < 0) {
        WipeBuffer(fresh, sizeof fresh);
        return ErrnoStatus(errno);
    }
    size_t done = 0;
    while (done < kUserKeyLength && SUCCEEDED(hr)) {
        const ssize_t put = write(file.fd, fresh + done, kUserKeyLength - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            hr = E_WRITE_FAULT;
        else
            done += static_cast<size_t>(put);
    }
    WipeBuffer(fresh, sizeof fresh);
    if (SUCCEEDED(hr) && fsync(file.fd) != 0)
        hr = E_WRITE_FAULT;
    if (SUCCEEDED(hr) && linkat(folder, temporary, folder, kUserKeyFile, 0) != 0)
        hr = errno == EEXIST ? S_FALSE : ErrnoStatus(errno);
    unlinkat(folder, temporary, 0);
    return hr;
}

// The mark in the user's store that it has held a sealed value: set by every
// seal, never taken away, so that the end of the old form is told by the store
// itself and not only by the key file (which may be deleted, or not be where
// HOME now points).
constexpr WCHAR kCredentialsKey[] = L"Credentials";
constexpr WCHAR kSealedFormMark[] = L"SealedForm";

bool StoreIsMarkedSealed() {
    DWORD mark = 0;
    return SUCCEEDED(RegReadDword(kRegRootUserProduct, kCredentialsKey, kSealedFormMark, &mark)) &&
           mark != 0;
}

// Best effort: a store that cannot be written (none set up, no HOME) leaves
// the decision to the key file, the administrator's key and the values.
void MarkStoreSealed() {
    if (!StoreIsMarkedSealed())
        RegWriteDword(kRegRootUserProduct, kCredentialsKey, kSealedFormMark, 1);
}

// Whether the store has ended the old form, whatever stands at the key file:
// the administrator's key is set (well-formed or not), the store carries the
// mark of the sealed form, or one of its values is sealed.
bool StoreEndedOldForm() {
    KeyBytes admin;
    if (AdministratorKey(&admin) != S_FALSE)
        return true;
    return StoreIsMarkedSealed() || WebAuthStoreHoldsSealedSecret();
}

// Whether a deciphered old value reads as text: whole wide characters, each
// a Unicode scalar value other than NUL. A sealed value relabelled as old, or
// one read under another key, deciphers to bytes that almost never do.
bool IsSecretText(const WCHAR* counted) {
    const uint32_t length = CountedStringByteLen(counted);
    if (length % sizeof(WCHAR) != 0)
        return false;
    for (uint32_t i = 0; i < length / sizeof(WCHAR); ++i) {
        const uint32_t unit = static_cast<uint32_t>(counted[i]);
        if (unit == 0 || unit > 0x10FFFF || (unit >= 0xD800 && unit <= 0xDFFF))
            return false;
    }
    return true;
}

// Serialises the making of the key and the migration that follows it within
// the process: a thread that would make the key waits for the one making it.
std::mutex gKeyMaking;

// The user's key; made when it is missing and create is set. The call that
// puts the key in place seals every stored value of the old form anew
// (MigrateOldFormSecrets) before it returns: from then on the old form is
// refused. A process that ends between the two leaves its old values
// unreadable, which costs the user typing them again, never a wrong secret.
HRESULT UserKey(bool create, KeyBytes* key) {
    Fd folder;
    HRESULT hr = OpenKeyFolder(&folder);
    if (FAILED(hr))
        return hr;
    hr = ReadKeyFile(folder.fd, key);
    if (hr != E_FILE_NOT_FOUND || !create)
        return hr;
    std::lock_guard<std::mutex> lock(gKeyMaking);
    hr = ReadKeyFile(folder.fd, key);
    if (hr != E_FILE_NOT_FOUND)
        return hr;
    hr = CreateKeyFile(folder.fd);
    if (FAILED(hr))
        return hr;
    const bool madeHere = hr == S_OK;
    hr = ReadKeyFile(folder.fd, key);
    // Where the store already ended the old form (the key file was deleted,
    // HOME moved), an old value can only be planted or relabelled: nothing
    // is migrated, and such values stay refused.
    if (SUCCEEDED(hr) && madeHere && !StoreEndedOldForm())
        MigrateOldFormSecrets();
    return hr;
}

// Whether the user has a key, told without making anything: the old form is
// read only while nothing stands at the key's place. Anything there, even a
// file that is refused as a key, counts as a key.
HRESULT UserHasKey(bool* has) {
    *has = true;
    const char* home = getenv("HOME");
    if (home == nullptr || home[0] == 0)
        return E_NOT_INITIALIZED;
    const std::string path = std::string(home) + "/" + kUserKeyFolder + "/" + kUserKeyFile;
    struct stat info;
    if (lstat(path.c_str(), &info) == 0)
        return S_OK;
    if (errno == ENOENT || errno == ENOTDIR) {
        *has = false;
        return S_OK;
    }
    return ErrnoStatus(errno);
}

// The key of the sealed form: the administrator's when set, else the user's.
// Sealing (create) makes the user's key even under the administrator's, so
// that the key file too tells that the old form is over for this user should
// the administrator's key be taken away.
HRESULT SealingKey(bool create, KeyBytes* key) {
    HRESULT hr = AdministratorKey(key);
    if (hr != S_FALSE) {
        if (SUCCEEDED(hr) && create) {
            // A user key that cannot be made (a folder open to others)
            // seals under the administrator's key all the same; the old
            // form stays refused by that key and by the store's mark.
            KeyBytes userKey;
            UserKey(true, &userKey);
        }
        return hr;
    }
    hr = UserKey(create, key);
    // No key file yet: nothing sealed for this user can be read.
    return hr == E_FILE_NOT_FOUND ? E_INVALID_DATA : hr;
}

// The key of the old form: the built-in one (under the administrator's key
// the old form is never read).
HRESULT OldFormKey(KeyBytes* key) {
    memcpy(key->bytes, kBuiltInCredentialKey, kKeyLength);
    key->length = kKeyLength;
    return S_OK;
}

struct AesKeyHolder {
    void* key = nullptr;
    ~AesKeyHolder() { AesFreeKey(nullptr, key); }
};

// [label "_vq2"][12-byte nonce][ciphertext][16-byte tag], the label as
// additional data.
HRESULT Seal(const void* bytes, uint32_t length, const KeyBytes& key, CountedString* out) {
    *out = nullptr;
    uint8_t nonce[kNonceLength];
    HRESULT hr = GenerateRandomBytes(nullptr, nullptr, 0, kNonceLength, nonce);
    if (FAILED(hr))
        return hr;
    AesKeyHolder schedule;
    if (AesCreateKey(nullptr, nullptr, key.bytes, key.length, &schedule.key) != CryptoResult::OK)
        return E_FAIL;
    const uint32_t total = kLabelLength + kNonceLength + length + kTagLength;
    CountedString result = CountedStringAllocBytes(nullptr, total);
    if (result == nullptr)
        return E_OUTOFMEMORY;
    uint8_t* data = reinterpret_cast<uint8_t*>(result);
    memcpy(data, kSealedLabel, kLabelLength);
    memcpy(data + kLabelLength, nonce, kNonceLength);
    uint8_t* body = data + kLabelLength + kNonceLength;
    if (GcmEncryptById(CRYPTO_ALG_AES, schedule.key, static_cast<const uint8_t*>(bytes), length,
                       data, kLabelLength, nonce, kNonceLength, body, body + length,
                       kTagLength) != CryptoResult::OK) {
        WipeCountedString(result);
        return E_FAIL;
    }
    *out = result;
    return S_OK;
}

HRESULT Unseal(const uint8_t* data, uint32_t length, const KeyBytes& key, CountedString* out) {
    *out = nullptr;
    if (length < kLabelLength + kNonceLength + kTagLength)
        return E_INVALID_DATA;
    const uint32_t secretLength = length - kLabelLength - kNonceLength - kTagLength;
    AesKeyHolder schedule;
    if (AesCreateKey(nullptr, nullptr, key.bytes, key.length, &schedule.key) != CryptoResult::OK)
        return E_FAIL;
    CountedString result = CountedStringAllocBytes(nullptr, secretLength);
    if (result == nullptr)
        return E_OUTOFMEMORY;
    const uint8_t* body = data + kLabelLength + kNonceLength;
    const CryptoResult status = GcmDecryptById(
        CRYPTO_ALG_AES, schedule.key, body, secretLength, body + secretLength, kTagLength, data,
        kLabelLength, data + kLabelLength, kNonceLength, reinterpret_cast<uint8_t*>(result));
    if (status != CryptoResult::OK) {
        WipeCountedString(result);
        return status == CryptoResult::DATA ? E_INVALID_DATA : E_FAIL;
    }
    *out = result;
    return S_OK;
}

struct NoCaseLess {
    bool operator()(const std::wstring& a, const std::wstring& b) const {
        return wcscasecmp(a.c_str(), b.c_str()) < 0;
    }
};

std::mutex gCacheMutex;
std::map<std::wstring, CountedString, NoCaseLess> gCache;
CredentialStoreCallback gStore = nullptr;
CredentialFetchCallback gFetch = nullptr;

struct WipedCounted {
    CountedString p = nullptr;
    ~WipedCounted() { WipeCountedString(p); }
};

} // namespace

void WipeCountedString(CountedString handle) {
    if (handle == nullptr)
        return;
    WipeBuffer(handle, CountedStringByteLen(handle));
    CountedStringFree(handle);
}

HRESULT ProtectBytes(const void* bytes, uint32_t length, const uint8_t* key, uint32_t keyLength,
                     const char* label, CountedString* out) {
    VQ_RUNTIME_CHECK(out != nullptr && key != nullptr && (bytes != nullptr || length == 0));
    if (out == nullptr || key == nullptr || (bytes == nullptr && length != 0))
        return E_INVALIDARG;
    *out = nullptr;
    const size_t labelLength = label != nullptr ? strlen(label) : 0;
    uint8_t iv[kIvLength];
    HRESULT hr = GenerateRandomBytes(nullptr, nullptr, 0, kIvLength, iv);
    if (FAILED(hr))
        return hr;
    AesKeyHolder schedule;
    if (AesCreateKey(nullptr, nullptr, key, keyLength, &schedule.key) != CryptoResult::OK)
        return E_FAIL;
    CountedString result = CountedStringAllocBytes(nullptr, labelLength + kIvLength + length);
    if (result == nullptr)
        return E_OUTOFMEMORY;
    uint8_t* data = reinterpret_cast<uint8_t*>(result);
    if (labelLength != 0)
        memcpy(data, label, labelLength);
    memcpy(data + labelLength, iv, kIvLength);
    if (length != 0 &&
        CbcStreamEncryptById(CRYPTO_ALG_AES, schedule.key, static_cast<const uint8_t*>(bytes),
                             length, iv, kIvLength, data + labelLength + kIvLength,
                             length) != CryptoResult::OK) {
        WipeCountedString(result);
        return E_FAIL;
    }
    *out = result;
    return S_OK;
}

HRESULT UnprotectBytes(const void* bytes, uint32_t length, const uint8_t* key, uint32_t keyLength,
                       const char* label, CountedString* out) {
    VQ_RUNTIME_CHECK(out != nullptr && key != nullptr && (bytes != nullptr || length == 0));
    if (out == nullptr || key == nullptr || (bytes == nullptr && length != 0))
        return E_INVALIDARG;
    *out = nullptr;
    const size_t labelLength = label != nullptr ? strlen(label) : 0;
    const uint8_t* data = static_cast<const uint8_t*>(bytes);
    if (length < labelLength + kIvLength ||
        (labelLength != 0 && memcmp(data, label, labelLength) != 0))
        return E_INVALID_DATA;
    const uint32_t secretLength = static_cast<uint32_t>(length - labelLength - kIvLength);
    AesKeyHolder schedule;
    if (secretLength != 0 &&
        AesCreateKey(nullptr, nullptr, key, keyLength, &schedule.key) != CryptoResult::OK)
        return E_FAIL;
    CountedString result = CountedStringAllocBytes(nullptr, secretLength);
    if (result == nullptr)
        return E_OUTOFMEMORY;
    if (secretLength != 0 &&
        CbcStreamDecryptById(CRYPTO_ALG_AES, schedule.key, data + labelLength + kIvLength,
                             secretLength, data + labelLength, kIvLength,
                             reinterpret_cast<uint8_t*>(result),
                             secretLength) != CryptoResult::OK) {
        WipeCountedString(result);
        return E_FAIL;
    }
    *out = result;
    return S_OK;
}

HRESULT ProtectText(const WCHAR* counted, CountedString* out) {
    VQ_RUNTIME_CHECK(out != nullptr);
    if (out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    KeyBytes key;
    HRESULT hr = SealingKey(true, &key);
    if (SUCCEEDED(hr))
        hr = Seal(counted, CountedStringByteLen(counted), key, out);
    if (SUCCEEDED(hr))
        MarkStoreSealed();
    return hr;
}

namespace {

void TraceOldFormRefused(const WCHAR* why) {
    if (TraceIsOpen())
        TraceWrite(TraceGetGlobal(), 3,
                   L"Credentials: a stored value of the old form is refused (%ls)", why);
}

} // namespace

HRESULT UnprotectText(const WCHAR* counted, CountedString* out) {
    VQ_RUNTIME_CHECK(out != nullptr);
    if (out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    const uint32_t length = static_cast<uint32_t>(CountedStringByteLen(counted));
    const uint8_t* data = reinterpret_cast<const uint8_t*>(counted);
    KeyBytes key;
    if (length >= kLabelLength && memcmp(data, kSealedLabel, kLabelLength) == 0) {
        HRESULT hr = SealingKey(false, &key);
        return SUCCEEDED(hr) ? Unseal(data, length, key, out) : hr;
    }
    // The old form has no integrity check: once the sealed form is in use (the
    // user has a key, the store has held a sealed value, or the administrator
    // set a key) a value in it can only be a planted or relabelled one, and is
    // refused.
    bool hasKey = true;
    HRESULT hr = UserHasKey(&hasKey);
    if (FAILED(hr))
        return hr;
    if (hasKey || StoreEndedOldForm()) {
        TraceOldFormRefused(L"the sealed form is in use");
        return E_INVALID_DATA;
    }
    return UnprotectOldForm(counted, out);
}

bool IsOldFormSecret(const WCHAR* counted) {
    const uint32_t length = static_cast<uint32_t>(CountedStringByteLen(counted));
    return counted != nullptr && length >= kLabelLength + kIvLength &&
           memcmp(counted, kProtectedLabel, kLabelLength) == 0;
}

HRESULT UnprotectOldForm(const WCHAR* counted, CountedString* out) {
    if (out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    KeyBytes key;
    HRESULT hr = OldFormKey(&key);
    if (SUCCEEDED(hr))
        hr = UnprotectBytes(counted, static_cast<uint32_t>(CountedStringByteLen(counted)),
                            key.bytes, key.length, kProtectedLabel, out);
    // Deciphered bytes that are not text were never a secret of this system:
    // a value sealed elsewhere and relabelled, or one under another key.
    if (SUCCEEDED(hr) && !IsSecretText(*out)) {
        WipeCountedString(*out);
        *out = nullptr;
        TraceOldFormRefused(L"it does not read as text");
        hr = E_INVALID_DATA;
    }
    return hr;
}

HRESULT ResealOldFormSecret(const WCHAR* counted, CountedString* sealed) {
    if (sealed == nullptr)
        return E_INVALIDARG;
    *sealed = nullptr;
    if (!IsOldFormSecret(counted))
        return S_FALSE;
    WipedCounted clear;
    HRESULT hr = UnprotectOldForm(counted, &clear.p);
    if (SUCCEEDED(hr))
        hr = ProtectText(clear.p, sealed);
    return hr;
}

void MigrateOldFormSecrets() {
    MigrateWebAuthSecrets();
}

HRESULT ProtectSecret(const WCHAR* counted, CountedString* out) {
    HRESULT hr = ProtectText(counted, out);
    return hr > 0 ? S_OK : hr;
}

HRESULT UnprotectSecret(const WCHAR* counted, CountedString* out) {
    HRESULT hr = UnprotectText(counted, out);
    return hr > 0 ? S_OK : hr;
}

void SetCredentialStoreCallbacks(CredentialStoreCallback store, CredentialFetchCallback fetch) {
    gStore = store;
    gFetch = fetch;
}

HRESULT PutCachedCredential(const WCHAR* key, const WCHAR* counted) try {
    VQ_RUNTIME_CHECK(key != nullptr);
    if (key == nullptr)
        return E_INVALIDARG;
    WipedCounted protectedSecret;
    if (counted != nullptr) {
        HRESULT hr = ProtectText(counted, &protectedSecret.p);
        if (FAILED(hr))
            return hr;
    }
    if (gStore != nullptr)
        return gStore(key, protectedSecret.p);

    std::wstring name(key);
    CountedString copy = nullptr;
    if (protectedSecret.p != nullptr) {
        copy = CountedStringAllocBytes(protectedSecret.p, CountedStringByteLen(protectedSecret.p));
        if (copy == nullptr)
            return E_OUTOFMEMORY;
    }
    std::lock_guard<std::mutex> lock(gCacheMutex);
    auto found = gCache.find(name);
    if (copy != nullptr && found != gCache.end()) {
        // Replace in place: the old entry's key keeps its spelling, which
        // does not matter since lookups ignore case.
        WipeCountedString(found->second);
        found->second = copy;
        return S_OK;
    }
    if (found != gCache.end()) {
        WipeCountedString(found->second);
        gCache.erase(found);
    }
    if (copy != nullptr) {
        try {
            gCache.emplace(std::move(name), copy);
        } catch (const std::bad_alloc&) {
            WipeCountedString(copy);
            return E_OUTOFMEMORY;
        }
    }
    return S_OK;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT GetCachedCredential(const WCHAR* key, CountedString* counted) try {
    VQ_RUNTIME_CHECK(key != nullptr);
    if (key == nullptr)
        return E_INVALIDARG;
    if (counted != nullptr)
        *counted = nullptr;
    WipedCounted protectedSecret;
    if (gFetch != nullptr) {
        HRESULT hr = gFetch(key, &protectedSecret.p);
        if (FAILED(hr))
            return hr;
    } else {
        std::wstring name(key);
        std::lock_guard<std::mutex> lock(gCacheMutex);
        auto found = gCache.find(name);
        if (found == gCache.end())
            return E_NOTFOUND;
        if (counted == nullptr)
            return S_OK;
        protectedSecret.p =
            CountedStringAllocBytes(found->second, CountedStringByteLen(found->second));
        if (protectedSecret.p == nullptr)
            return E_OUTOFMEMORY;
    }
    if (counted == nullptr)
        return S_OK;
    return UnprotectText(protectedSecret.p, counted);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

BOOL IsNoUIAuthenticationOnError(HRESULT status) {
    HeapText value(GetReservedValue(kReservedNoUIAuthenticationOnError));
    if (value == nullptr || value.get()[0] == 0)
        return FALSE;
    PropListItem** items = nullptr;
    uint32_t count = 0;
    if (FAILED(PropListParse(value.get(), &items, &count, 0, 0, 0)))
        return FALSE;
    BOOL match = FALSE;
    for (uint32_t i = 0; i < count && !match; ++i) {
        const WCHAR* name = items[i]->name;
        if (name == nullptr)
            continue;
        if (wcscmp(name, L"*") == 0) {
            match = TRUE;
            break;
        }
        uint64_t number = 0;
        ParseUInt64(name, nullptr, 0, &number);
        if (TraceIsOpen())
            TraceWrite(TraceGetGlobal(), 3,
                       L"P449-NoUIAuthenticationOnError : P499 value string <%ls> and value "
                       L"unsigned <%lld>",
                       name, static_cast<long long>(number));
        const uint32_t mapped =
            number <= 0xFFFF ? 0x80750000u + static_cast<uint32_t>(number) : 0x8075CF0Du;
        if (mapped == static_cast<uint32_t>(status)) {
            if (TraceIsOpen())
                TraceWrite(TraceGetGlobal(), 3,
                           L"P449-NoUIAuthenticationOnError : %lld value found ! Authentication "
                           L"windows is not displayed",
                           static_cast<long long>(number));
            match = TRUE;
        }
    }
    PropListFreeItems(items, count);
    return match;
}

void InitDomainAliasMap(DomainAliasMap* map) {
    VQ_RUNTIME_CHECK(map != nullptr);
    if (map != nullptr)
        *map = DomainAliasMap{0, nullptr, 0};
}

void FreeDomainAliasMap(DomainAliasMap* map) {
    if (map == nullptr)
        return;
    FreePolicyList(map->items, map->count);
    *map = DomainAliasMap{0, nullptr, 0};
}

HRESULT LoadDomainAliasMap(DomainAliasMap* map) {
    VQ_RUNTIME_CHECK(map != nullptr);
    if (map == nullptr)
        return E_INVALIDARG;
    FreeDomainAliasMap(map);
    HeapText value(GetReservedValue(kReservedDomainAliases));
    if (value != nullptr && value.get()[0] != 0) {
        PropListItem** items = nullptr;
        uint32_t count = 0;
        HRESULT hr = PropListParse(value.get(), &items, &count, 0, 0, 0);
        if (FAILED(hr))
            return hr;
        if (count != 0) {
            auto* list = static_cast<PolicyListItem*>(calloc(count, sizeof(PolicyListItem)));
            if (list == nullptr) {
                PropListFreeItems(items, count);
                return E_OUTOFMEMORY;
            }
            // The parsed texts change owner: the items' own records are freed
            // without them.
            for (uint32_t i = 0; i < count; ++i) {
                list[i].name = items[i]->name;
                list[i].value = items[i]->value;
                list[i].origin = 1;
                items[i]->name = nullptr;
                items[i]->value = nullptr;
            }
            PropListFreeItems(items, count);
            map->items = list;
            map->count = count;
        }
    }
    map->loaded = 1;
    return S_OK;
}

namespace {

// Splits user@domain at its last '@'.
HRESULT SplitAddress(const DomainAliasMap* map, const WCHAR* address, std::wstring* user,
                     const WCHAR** domain) {
    VQ_RUNTIME_CHECK(map != nullptr && address != nullptr);
    if (map == nullptr || address == nullptr)
        return E_INVALIDARG;
    if (!map->loaded)
        return E_NOT_INITIALIZED;
    const WCHAR* at = wcsrchr(address, L'@');
    if (at == nullptr || at[1] == 0)
        return E_INVALIDARG;
    user->assign(address, static_cast<size_t>(at - address));
    *domain = at + 1;
    return S_OK;
}

} // namespace

HRESULT ExpandUserDomainAliases(const DomainAliasMap* map, const WCHAR* address, WCHAR*** aliases,
                                uint32_t* count) try {
    VQ_RUNTIME_CHECK(aliases != nullptr && count != nullptr);
    if (aliases == nullptr || count == nullptr)
        return E_INVALIDARG;
    *aliases = nullptr;
    *count = 0;
    std::wstring user;
    const WCHAR* domain = nullptr;
    HRESULT hr = SplitAddress(map, address, &user, &domain);
    if (FAILED(hr))
        return hr;
    uint32_t matches = 0;
    for (uint32_t i = 0; i < map->count; ++i)
        if (map->items[i].value != nullptr && wcscasecmp(map->items[i].value, domain) == 0)
            ++matches;
    if (matches == 0)
        return S_OK;
    auto* array = static_cast<WCHAR**>(calloc(matches, sizeof(WCHAR*)));
    if (array == nullptr)
        return E_OUTOFMEMORY;
    uint32_t made = 0;
    for (uint32_t i = 0; i < map->count && SUCCEEDED(hr); ++i) {
        const PolicyListItem& item = map->items[i];
        if (item.value == nullptr || wcscasecmp(item.value, domain) != 0)
            continue;
        if (item.name == nullptr || item.name[0] == 0)
            hr = static_cast<HRESULT>(0x8007054F);
        else
            hr = FormatAlloc(&array[made], L"%ls@%ls", user.c_str(), item.name);
        if (SUCCEEDED(hr))
            ++made;
    }
    if (FAILED(hr)) {
        for (uint32_t i = 0; i < made; ++i)
            free(array[i]);
        free(array);
        return hr;
    }
    *aliases = array;
    *count = made;
    return S_OK;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT MapUserDomain(const DomainAliasMap* map, const WCHAR* address, WCHAR** mapped) try {
    VQ_RUNTIME_CHECK(mapped != nullptr);
    if (mapped == nullptr)
        return E_INVALIDARG;
    *mapped = nullptr;
    std::wstring user;
    const WCHAR* domain = nullptr;
    HRESULT hr = SplitAddress(map, address, &user, &domain);
    if (FAILED(hr))
        return hr;
    for (uint32_t i = 0; i < map->count; ++i) {
        const PolicyListItem& item = map->items[i];
        if (item.name == nullptr || wcscasecmp(item.name, domain) != 0)
            continue;
        if (item.value == nullptr || item.value[0] == 0)
            return static_cast<HRESULT>(0x8007054F);
        return FormatAlloc(mapped, L"%ls@%ls", user.c_str(), item.value);
    }
    return E_NOTFOUND;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

BOOL IsRecoveryAccessAllowRestricted(void* context) {
    return !IsQuickAnalysisModeOn() &&
           IsRestrictListSet(context, kSettingRestrictAllowRecoveryAccess);
}

BOOL IsRecoveryAccessShowRestricted(void* context) {
    return !IsQuickAnalysisModeOn() &&
           IsRestrictListSet(context, kSettingRestrictShowRecoveryAccess);
}

BOOL IsMandatoryShowRestricted(void* context) {
    return !IsQuickAnalysisModeOn() && IsRestrictListSet(context, kSettingRestrictShowMandatory);
}
