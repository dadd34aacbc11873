// Set-up of the working store "safe" and of the policy folders.
#include "pki/certstoresetup.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "config/settings.h"
#include "pki/asnobject.h"
#include "pki/certfiles.h"
#include "pki/certstoreresources.h"
#include "pki/safestorage.h"
#include "runtime/checks.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/textformats.h"

#include "pki/internal/pkiutil.h"

namespace {

// Folds every success code, such as S_FALSE, into S_OK and hands failures back unchanged, so
// callers of the set-up functions see only S_OK or a failure.
HRESULT PositiveToOk(HRESULT hr) {
    return SUCCEEDED(hr) ? S_OK : hr;
}

// Hash kinds kept in PolicyCertEntry::hashKind and passed on to LoadCertificateFile; the length is
// the byte count of a SHA-256 digest.
constexpr uint32_t kHashKindSha256 = 3;
constexpr uint32_t kHashKindSha512 = 4;
constexpr uint32_t kHashLengthSha256 = 32;

// The folders a working store always has, in the order they are made.
const WCHAR* const kWorkingFolders[] = {kTrustedFolderName, kUntrustedFolderName,
                                        kTrustedPolicyFolderName, kUntrustedPolicyFolderName};

// Which policy list feeds which folder.
const struct {
    uint32_t setting;
    const WCHAR* folder;
} kPolicyFolders[] = {{kSettingTrustedCertificates, kTrustedPolicyFolderName},
                      {kSettingDistrustedCertificates, kUntrustedPolicyFolderName}};

// Frees each element and then the array itself; the array must hold count elements.
void FreeDerArray(CountedString* ders, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        CountedStringFree(ders[i]);
    free(ders);
}

// Equal only when both byte lengths match and the bytes match; two empty strings compare equal
// without calling memcmp.
bool SameBytes(CountedString a, CountedString b) {
    const uint32_t length = CountedStringByteLen(a);
    return length == CountedStringByteLen(b) && (length == 0 || memcmp(a, b, length) == 0);
}

// Base64 text (a PEM armour line allowed) into DER bytes.
HRESULT DecodeContent(const WCHAR* text, CountedString* der) {
    char* narrow = nullptr;
    size_t length = 0;
    if (FAILED(WideToLocale(text, &narrow, &length)) || narrow == nullptr)
        return E_VQ_VQCS_CERTIFICATE_BAD_B64_CONTENT;
    HeapPtr<char> holder(narrow);
    // The decoder gets the length of the narrow text up to its terminator.
    length = strlen(narrow);
    // Three bytes for each full group of four characters plus one spare group for a partial one:
    // 100 characters give 3 * (25 + 1) = 78 bytes, above the 75 that decoding can yield.
    HeapPtr<BYTE> bytes(static_cast<BYTE*>(malloc(3 * (length / 4 + 1))));
    if (!bytes)
        return E_OUTOFMEMORY;
    uint32_t errors = 0;
    const size_t count = PemBase64Decode(narrow, length, bytes.get(), &errors);
    // Text that decodes to no bytes at all is refused like text with decoding errors.
    if (errors != 0 || count == 0)
        return E_VQ_VQCS_CERTIFICATE_BAD_B64_CONTENT;
    *der = CountedStringAllocBytes(bytes.get(), count);
    return *der != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT DecodeHash(const WCHAR* text, CountedString* hash, size_t* length) {
    BYTE* bytes = nullptr;
    size_t count = 0;
    HRESULT hr = HexTextToBytes(text, &bytes, &count);
    HeapPtr<BYTE> holder(bytes);
    // Out-of-memory is passed through; any other failure, or hex text of no bytes, reads as a
    // missing hash.
    if (hr == E_OUTOFMEMORY)
        return hr;
    if (FAILED(hr) || count == 0)
        return E_VQ_VQCS_CERTIFICATE_HASH_MISSING;
    *hash = CountedStringAllocBytes(bytes, count);
    *length = count;
    return *hash != nullptr ? S_OK : E_OUTOFMEMORY;
}

// One policy item's value into the entry's kind, hash or content.
HRESULT ParseEntryValue(const WCHAR* value, PolicyCertEntry* entry) {
    if (value == nullptr)
        return E_VQ_VQCS_CERTIFICATE_HASH_MISSING;
    // The value is written in braces, "{sha256=...}"; inside, a value may be
    // braced again to hold ";" or "=".
    HeapText inner;
    const size_t length = wcslen(value);
    // Strips one outer pair of braces: "{sha256=AB}" (11 characters) gives a 10-WCHAR buffer
    // holding the 9 characters "sha256=AB" and the terminator.
    if (length >= 2 && value[0] == L'{' && value[length - 1] == L'}') {
        auto* copy = static_cast<WCHAR*>(malloc((length - 1) * sizeof(WCHAR)));
        if (copy == nullptr)
            return E_OUTOFMEMORY;
        wmemcpy(copy, value + 1, length - 2);
        copy[length - 2] = L'\0';
        inner.reset(copy);
        value = inner.get();
    }
    PropListItem** items = nullptr;
    uint32_t count = 0;
    // Braces act as the quoting of inner values, so a braced value may contain ";" or "=".
    HRESULT hr = PropListParse(value, &items, &count, PROPLIST_LITERAL_BACKSLASH | PROPLIST_QUOTED,
                               L'{', L'}');
    if (FAILED(hr))
        return hr;
    const WCHAR* text = nullptr;
    size_t hashLength = 0;
    // Keys are tried in a fixed order: content, sha512, sha256, sha1, hash. An entry with both
    // content and a hash uses only the content. A lone sha1 is refused. The plain "hash" key is
    // taken as SHA-256 and must decode to exactly 32 bytes, so 40 hex digits (20 bytes) are
    // refused.
    if ((text = PropListFindValue(L"content", items, count)) != nullptr) {
        hr = DecodeContent(text, &entry->content);
    } else if ((text = PropListFindValue(L"sha512", items, count)) != nullptr) {
        entry->hashKind = kHashKindSha512;
        hr = DecodeHash(text, &entry->hash, &hashLength);
    } else if ((text = PropListFindValue(L"sha256", items, count)) != nullptr) {
        entry->hashKind = kHashKindSha256;
        hr = DecodeHash(text, &entry->hash, &hashLength);
    } else if (PropListFindValue(L"sha1", items, count) != nullptr) {
        hr = E_VQ_VQKI_MANDATORY_HASH_MISSING;
    } else if ((text = PropListFindValue(L"hash", items, count)) != nullptr) {
        entry->hashKind = kHashKindSha256;
        hr = DecodeHash(text, &entry->hash, &hashLength);
        if (SUCCEEDED(hr) && hashLength != kHashLengthSha256)
            hr = E_VQ_VQKI_MANDATORY_HASH_MISSING;
    } else {
        hr = E_VQ_VQCS_CERTIFICATE_HASH_MISSING;
    }
    // The parsed items are freed on every path after a successful parse.
    PropListFreeItems(items, count);
    return hr;
}

// Adds the policy's certificates to the folder and removes what it no longer
// names.
HRESULT SyncPolicyFolder(iCertStoreResources* resources, uint32_t setting, const WCHAR* folder) {
    CountedString* ders = nullptr;
    uint32_t derCount = 0;
    // Two passes over one folder. The first adds every certificate the policy names, treating
    // E_EXISTS as success so that repeated runs change nothing. The second loads each listed
    // certificate's DER and removes those that match no policy DER byte for byte. An empty policy
    // list therefore empties the folder. The first failure ends both passes.
    HRESULT hr = LoadPolicyCertificates(setting, &ders, &derCount);
    if (FAILED(hr))
        return hr;
    for (uint32_t i = 0; SUCCEEDED(hr) && i < derCount; ++i) {
        PkiRef<iAsnObject> object;
        hr = CreateAsnObject(object.put());
        if (SUCCEEDED(hr))
            hr = object->Load(ders[i], kAsnObjectCertificate, 1);
        if (SUCCEEDED(hr))
            hr = resources->AddCertificate(object.get(), folder);
        if (hr == E_EXISTS)
            hr = S_OK;
    }
    iAsnObject** listed = nullptr;
    uint32_t listedCount = 0;
    if (SUCCEEDED(hr))
        hr = resources->ListCertificates(folder, &listed, &listedCount);
    for (uint32_t i = 0; SUCCEEDED(hr) && i < listedCount; ++i) {
        CountedString der = nullptr;
        // Listed objects carry no DER, so it must be loaded before GetEncoded can give bytes to
        // compare.
        hr = resources->LoadCertificate(listed[i], folder);
        if (SUCCEEDED(hr))
            hr = listed[i]->GetEncoded(&der);
        bool named = false;
        for (uint32_t j = 0; SUCCEEDED(hr) && !named && j < derCount; ++j)
            named = SameBytes(der, ders[j]);
        CountedStringFree(der);
        if (SUCCEEDED(hr) && !named)
            hr = resources->RemoveCertificate(listed[i], folder);
    }
    // Cleanup runs whether or not a step failed; slots may be null.
    for (uint32_t i = 0; i < listedCount; ++i)
        if (listed[i])
            listed[i]->Release();
    free(listed);
    FreeDerArray(ders, derCount);
    return hr;
}

} // namespace

// A null array is accepted; each of the count entries has its name, hash and content freed.
void FreePolicyCertEntries(PolicyCertEntry* entries, uint32_t count) {
    if (entries == nullptr)
        return;
    for (uint32_t i = 0; i < count; ++i) {
        free(entries[i].name);
        CountedStringFree(entries[i].hash);
        CountedStringFree(entries[i].content);
    }
    free(entries);
}

// Items named "none" (any case) are skipped, and a null name is read as "". The array has one
// zeroed slot per item, and made counts the filled slots. Items "a", "none", "b" give 3 slots and
// a count of 2. The first failure stops the loop, but the entries made so far are still returned
// with the failure, so the caller frees them in either case.
HRESULT ReadPolicyCertEntries(uint32_t settingIndex, PolicyCertEntry** entries, uint32_t* count) {
    VQ_RUNTIME_CHECK(entries != nullptr && count != nullptr);
    if (entries == nullptr || count == nullptr)
        return E_INVALIDARG;
    *entries = nullptr;
    *count = 0;
    PolicyListItem* items = nullptr;
    uint32_t itemCount = 0;
    HRESULT hr = GetPolicyList(settingIndex, &items, &itemCount);
    if (FAILED(hr))
        return hr;
    PolicyCertEntry* list = nullptr;
    if (itemCount != 0) {
        list = static_cast<PolicyCertEntry*>(calloc(itemCount, sizeof(PolicyCertEntry)));
        if (list == nullptr)
            hr = E_OUTOFMEMORY;
    }
    uint32_t made = 0;
    for (uint32_t i = 0; SUCCEEDED(hr) && i < itemCount; ++i) {
        const WCHAR* name = items[i].name != nullptr ? items[i].name : L"";
        if (wcscasecmp(name, L"none") == 0)
            continue;
        PolicyCertEntry* entry = &list[made];
        hr = WideStrDup(name, &entry->name);
        if (SUCCEEDED(hr))
            hr = ParseEntryValue(items[i].value, entry);
        // Only the first made entries are freed by FreePolicyCertEntries, so the failed slot's
        // partial fields are freed and zeroed here.
        if (FAILED(hr)) {
            // Only whole entries are handed out.
            free(entry->name);
            CountedStringFree(entry->hash);
            CountedStringFree(entry->content);
            *entry = PolicyCertEntry{};
        } else {
            ++made;
        }
    }
    FreePolicyList(items, itemCount);
    // Entries made so far go to the caller also on a failure.
    *entries = list;
    *count = made;
    return hr;
}

// Collects DER from the policy entries. A content entry is copied. A file entry is read with its
// hash computed by the entry's kind and compared with the declared hash. Every encoding the file
// holds is appended. File-not-found becomes certificate-not-found, and any other read failure
// becomes a bad certificate. On any failure, everything collected is freed and the out-parameters
// are left untouched.
HRESULT LoadPolicyCertificates(uint32_t settingIndex, CountedString** ders, uint32_t* count) {
    VQ_RUNTIME_CHECK(ders != nullptr && count != nullptr);
    if (ders == nullptr || count == nullptr)
        return E_INVALIDARG;
    PolicyCertEntry* entries = nullptr;
    uint32_t entryCount = 0;
    HRESULT hr = ReadPolicyCertEntries(settingIndex, &entries, &entryCount);
    CountedString* collected = nullptr;
    uint32_t collectedCount = 0;
    // Grows the array by one slot and takes ownership of der, freeing it when the growth fails so
    // that nothing leaks.
    auto append = [&](CountedString der) -> HRESULT {
        auto* grown = static_cast<CountedString*>(
            realloc(collected, (collectedCount + 1) * sizeof(CountedString)));
        if (grown == nullptr) {
            CountedStringFree(der);
            return E_OUTOFMEMORY;
        }
        collected = grown;
        collected[collectedCount++] = der;
        return S_OK;
    };
    for (uint32_t i = 0; SUCCEEDED(hr) && i < entryCount; ++i) {
        const PolicyCertEntry& entry = entries[i];
        if (entry.content != nullptr) {
            CountedString copy =
                CountedStringAllocBytes(entry.content, CountedStringByteLen(entry.content));
            hr = copy != nullptr ? append(copy) : E_OUTOFMEMORY;
            continue;
        }
        CountedString* encodings = nullptr;
        uint32_t encodingCount = 0;
        CountedString fileHash = nullptr;
        hr = LoadCertificateFile(entry.name, nullptr, kReadCertKeepAll, 0, FALSE, entry.hashKind,
                                 nullptr, &encodings, &encodingCount, nullptr, &fileHash);
        if (hr == E_FILE_NOT_FOUND)
            hr = E_VQ_VQCS_CERTIFICATE_NOT_FOUND;
        else if (FAILED(hr))
            hr = E_VQ_VQCS_CERTIFICATE_BAD;
        // Only file entries are checked against a hash; content entries have none.
        if (SUCCEEDED(hr) && !SameBytes(fileHash, entry.hash))
            hr = E_VQ_VQCS_CERTIFICATE_HASH_CHECK_FAILED;
        uint32_t taken = 0;
        for (; SUCCEEDED(hr) && taken < encodingCount; ++taken) {
            hr = append(encodings[taken]);
            // Each moved encoding is nulled so that FreeDerArray frees only those not yet handed
            // over, for example after a failed append.
            encodings[taken] = nullptr;
        }
        FreeDerArray(encodings, encodingCount);
        CountedStringFree(fileHash);
    }
    FreePolicyCertEntries(entries, entryCount);
    if (FAILED(hr)) {
        FreeDerArray(collected, collectedCount);
        return hr;
    }
    *ders = collected;
    *count = collectedCount;
    return S_OK;
}

// Syncs the trusted list and then the distrusted list; a failure in the first leaves the second
// folder untouched.
HRESULT SyncPolicyStores(iCertStoreResources* resources) {
    VQ_RUNTIME_CHECK(resources != nullptr);
    if (resources == nullptr)
        return E_INVALIDARG;
    for (const auto& mapping : kPolicyFolders) {
        HRESULT hr = SyncPolicyFolder(resources, mapping.setting, mapping.folder);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

// Opens "safe", or creates it when missing. E_ALREADY_INITIALIZED is taken as success, so
// whichever store is already open is used. Missing working folders are created with
// kSafeStorageReplace, then the policy folders are synced and the index is written. The store
// stays open.
HRESULT OpenWorkingSafeStore(iCertStoreResources* resources) {
    VQ_RUNTIME_CHECK(resources != nullptr);
    if (resources == nullptr)
        return E_INVALIDARG;
    HRESULT hr = resources->OpenStore(kSafeStoreName);
    if (hr == E_NOTFOUND)
        hr = resources->CreateStore(kSafeStoreName, 0);
    else if (hr == E_ALREADY_INITIALIZED)
        hr = S_OK;
    if (FAILED(hr))
        return hr;
    for (const WCHAR* folder : kWorkingFolders) {
        BOOL isFolder = FALSE;
        hr = resources->IsFolder(folder, &isFolder);
        if (SUCCEEDED(hr) && !isFolder)
            hr = resources->CreateFolder(folder, kSafeStorageReplace);
        if (FAILED(hr))
            return hr;
    }
    hr = SyncPolicyStores(resources);
    if (SUCCEEDED(hr))
        hr = resources->SaveIndex();
    return PositiveToOk(hr);
}

// Flags 0 do not replace an existing "safe" store. Folders are made in kWorkingFolders order, and
// the first failure skips every later step, including the index write.
HRESULT CreateWorkingSafeStore(iCertStoreResources* resources) {
    VQ_RUNTIME_CHECK(resources != nullptr);
    if (resources == nullptr)
        return E_INVALIDARG;
    HRESULT hr = resources->CreateStore(kSafeStoreName, 0);
    for (const WCHAR* folder : kWorkingFolders)
        if (SUCCEEDED(hr))
            hr = resources->CreateFolder(folder, 0);
    if (SUCCEEDED(hr))
        hr = SyncPolicyStores(resources);
    if (SUCCEEDED(hr))
        hr = resources->SaveIndex();
    return PositiveToOk(hr);
}

// Uses the container kind, so E_NOTIMPL is returned while that engine is unregistered. A missing
// "safe" store gives S_FALSE with nothing rewrapped.
HRESULT RewrapSafeStore(IUnknown* cryptoService, const GUID* wrappingId, void* passThrough,
                        void* keyHandle) {
    PkiRef<iCertStoreResources> resources;
    HRESULT hr = CreateCertStoreResources(resources.put());
    if (SUCCEEDED(hr))
        hr = resources->Init(kCertStoreKindContainer);
    if (FAILED(hr))
        return hr;
    hr = resources->OpenStore(kSafeStoreName);
    if (hr == E_NOTFOUND)
        return S_FALSE;
    if (FAILED(hr))
        return hr;
    hr = resources->Rewrap(cryptoService, wrappingId, passThrough, keyHandle);
    return PositiveToOk(hr);
}
