// The key table's queries: enumeration and key-information records, the key
// GUID, name and release mask of a handle, the public-key GUID, the provider
// key reference, and the operations on plain crypto-module objects
// (duplicate, 16-byte object ids). Entry into and release from the table live
// with the service object (vqca.cpp).
#include <cstdlib>
#include <cstring>

#include "cryptoservice/internal/vqca.h"
#include "runtime/checks.h"

using namespace vqca;

namespace {

// A copy of a counted string (text or bytes), or null for null.
HRESULT CopyCounted(CountedString source, CountedString* copy) {
    *copy = nullptr;
    // A null source gives a null copy and S_OK, so a record field that has no string comes out
    // null instead of failing the whole call.
    if (source == nullptr)
        return S_OK;
    *copy = CountedStringAllocBytes(source, CountedStringByteLen(source));
    // The copy is made by byte length rather than by character count, so text and binary blobs
    // such as the certificate take the same path. A failed allocation leaves *copy null and
    // answers E_OUTOFMEMORY.
    return *copy != nullptr ? S_OK : E_OUTOFMEMORY;
}

// Decides which records EnumKeys counts and fills: only records flagged listed whose kind is no
// greater than kKindRsa. GetKeyInfo itself still answers for any live handle, listed or not.
bool IsListed(const KeyRecord* record) {
    return record->listed && record->kind <= kKindRsa;
}

} // namespace

// Fills one key-information record from this table. When the table does not hold the handle, the
// parent service answers instead and its result is returned unchanged.
HRESULT CVQCA::GetKeyInfo(KEY_HANDLE handle, KeyInfoRecord* info) {
    if (info == nullptr)
        return E_INVALIDARG;
    // The record is zeroed before the lock is taken, so every early error answer leaves the
    // caller's record empty.
    memset(info, 0, sizeof *info);
    CLockerScope lock(*this);
    KeyRecord* record = nullptr;
    auto it = keys_.find(handle);
    if (it == keys_.end()) {
        if (parent_ == nullptr)
            return E_VQ_INVALID_KEY_HANDLE;
        return parent_->GetKeyInfo(handle, info);
    }
    record = it->second;
    // A record that is being released is no longer reported, even though it is still in the map.
    if (record->releasing)
        return E_VQ_INVALID_KEY_HANDLE;
    info->keyHandle = record->handle;
    // Only two kinds are reported: 1 for a secret key and 2 for every other kind.
    info->kind = record->kind == kKindSecret ? 1 : 2;
    info->recordValues[0] = record->source;
    info->recordValues[1] = record->accessType;
    info->recordValues[2] = record->userValue;
    memcpy(info->keyId, record->keyGuid, 16);
    info->values[0] = record->createdAt;
    info->values[1] = record->lastUsedAt;
    // Each string becomes an owned copy in the caller's record. The chain stops at the first
    // failed copy.
    HRESULT hr = CopyCounted(record->name, &info->firstText);
    if (SUCCEEDED(hr))
        hr = CopyCounted(record->label, &info->secondText);
    if (SUCCEEDED(hr))
        hr = CopyCounted(record->certificate, &info->keyBlob);
    if (FAILED(hr)) {
        // Frees the strings copied so far, so a failed call hands back nothing that needs freeing.
        ClearKeyInfo(info);
        return hr;
    }
    // The certificate's status and validity values are filled only when a certificate exists;
    // otherwise they stay zero from the memset.
    if (record->certificate != nullptr) {
        info->blobValue = record->certStatus;
        // The record's second value comes first (the loaders store the
        // validity end first, readers expect its start first).
        info->blobValues[0] = record->certValue2;
        info->blobValues[1] = record->certValue1;
    }
    return S_OK;
}

// Returns the parent's listed keys followed by this table's, in one heap array that the caller
// frees with FreeKeyInfoArray. With records null, only the count is computed.
HRESULT CVQCA::EnumKeys(KeyInfoRecord** records, uint32_t* count) {
    if (count == nullptr)
        return E_INVALIDARG;
    CLockerScope lock(*this);
    KeyInfoRecord* inherited = nullptr;
    uint32_t inheritedCount = 0;
    // When the caller wants only a count, the parent is asked only for a count. A failing parent
    // counts as contributing nothing rather than failing the whole call.
    if (parent_ != nullptr &&
        FAILED(parent_->EnumKeys(records != nullptr ? &inherited : nullptr, &inheritedCount))) {
        inherited = nullptr;
        inheritedCount = 0;
    }
    uint32_t own = 0;
    for (const auto& entry : keys_)
        if (IsListed(entry.second))
            ++own;
    const uint32_t total = inheritedCount + own;
    // The count-only answer includes listed keys that are being released. A fill would skip those
    // keys, so the count can exceed what a later fill returns.
    if (total == 0 || records == nullptr) {
        if (records != nullptr)
            *records = nullptr;
        *count = total;
        FreeKeyInfoArray(inherited, inheritedCount);
        return S_OK;
    }
    KeyInfoRecord* all = static_cast<KeyInfoRecord*>(calloc(total, sizeof(KeyInfoRecord)));
    if (all == nullptr) {
        FreeKeyInfoArray(inherited, inheritedCount);
        return E_OUTOFMEMORY;
    }
    // The parent's records move to the front; their strings now belong to
    // the new array, so the parent's copy is zeroed before it is freed.
    if (inheritedCount != 0) {
        memcpy(all, inherited, inheritedCount * sizeof(KeyInfoRecord));
        memset(inherited, 0, inheritedCount * sizeof(KeyInfoRecord));
    }
    uint32_t filled = inheritedCount;
    for (const auto& entry : keys_) {
        if (!IsListed(entry.second))
            continue;
        // GetKeyInfo takes the lock again and looks the handle up again. A key it refuses, for
        // example one being released, leaves all[filled] cleared, and the next key reuses that
        // slot.
        if (SUCCEEDED(GetKeyInfo(entry.first, &all[filled])))
            ++filled;
    }
    FreeKeyInfoArray(inherited, inheritedCount);
    // Example: total 3 with one key refused gives filled 2, so the records are moved into a
    // 2-record block. With filled 0, a null array and S_OK are returned.
    if (filled == 0) {
        free(all);
        all = nullptr;
    } else if (filled < total) {
        KeyInfoRecord* shrunk = static_cast<KeyInfoRecord*>(malloc(filled * sizeof(KeyInfoRecord)));
        if (shrunk == nullptr) {
            // Frees the records already filled along with their strings and the array, so nothing
            // is left behind when the shrink fails.
            FreeKeyInfoArray(all, filled);
            return E_OUTOFMEMORY;
        }
        memcpy(shrunk, all, filled * sizeof(KeyInfoRecord));
        free(all);
        all = shrunk;
    }
    *records = all;
    *count = filled;
    return S_OK;
}

// Like GetKeyName and SetKeyReleaseMask, this rejects a value that is not shaped as a key handle
// before taking the lock. It then falls back to the parent for handles this table does not hold.
HRESULT CVQCA::GetKeyGuid(KEY_HANDLE handle, uint8_t guid[16]) {
    if (guid == nullptr)
        return E_INVALIDARG;
    if (!IsKeyHandle(handle))
        return E_VQ_INVALID_KEY_HANDLE;
    CLockerScope lock(*this);
    auto it = keys_.find(handle);
    if (it == keys_.end())
        return parent_ != nullptr ? parent_->GetKeyGuid(handle, guid) : E_VQ_INVALID_KEY_HANDLE;
    if (it->second->releasing)
        return E_VQ_INVALID_KEY_HANDLE;
    memcpy(guid, it->second->keyGuid, 16);
    return S_OK;
}

HRESULT CVQCA::GetKeyName(KEY_HANDLE handle, CountedString* name) {
    if (name == nullptr)
        return E_INVALIDARG;
    if (!IsKeyHandle(handle))
        return E_VQ_INVALID_KEY_HANDLE;
    CLockerScope lock(*this);
    auto it = keys_.find(handle);
    if (it == keys_.end())
        return parent_ != nullptr ? parent_->GetKeyName(handle, name) : E_VQ_INVALID_KEY_HANDLE;
    if (it->second->releasing)
        return E_VQ_INVALID_KEY_HANDLE;
    return CopyCounted(it->second->name, name);
}

HRESULT CVQCA::SetKeyReleaseMask(KEY_HANDLE handle, uint32_t mask) {
    if (!IsKeyHandle(handle))
        return E_VQ_INVALID_KEY_HANDLE;
    CLockerScope lock(*this);
    auto it = keys_.find(handle);
    if (it == keys_.end())
        return parent_ != nullptr ? parent_->SetKeyReleaseMask(handle, mask)
                                  : E_VQ_INVALID_KEY_HANDLE;
    if (it->second->releasing)
        return E_VQ_INVALID_KEY_HANDLE;
    // Changes the record in place under the lock. When this table holds the handle, the parent is
    // never consulted.
    it->second->releaseMask = mask;
    return S_OK;
}

HRESULT CVQCA::MakePublicKeyGuid(CountedString modulus, CountedString exponent, uint8_t guid[16]) {
    // Both blobs must be present and non-empty. No lock is taken, since no table state is read.
    if (modulus == nullptr || exponent == nullptr || guid == nullptr ||
        CountedStringByteLen(modulus) == 0 || CountedStringByteLen(exponent) == 0)
        return E_INVALIDARG;
    return ComputePublicKeyGuidFromBlobs(modulus, exponent, guid);
}

HRESULT CVQCA::GetProviderKeyRef(KEY_HANDLE handle, TokenKeyRef* reference) {
    if (reference == nullptr)
        return E_INVALIDARG;
    CLockerScope lock(*this);
    auto it = keys_.find(handle);
    // This falls back to parent3_, not parent_ as the other queries do.
    if (it == keys_.end())
        return parent3_ != nullptr ? parent3_->GetProviderKeyRef(handle, reference)
                                   : E_VQ_INVALID_KEY_HANDLE;
    const KeyRecord* record = it->second;
    // The source check comes before the releasing check, so a non-provider key that is being
    // released answers E_VQ_CRYPTO_KEYTYPE_INVALID.
    if (record->source != kSourceProvider)
        return E_VQ_CRYPTO_KEYTYPE_INVALID;
    if (record->releasing)
        return E_VQ_INVALID_KEY_HANDLE;
    if (record->providerKey == nullptr)
        return E_UNEXPECTED;
    // The platform's key store would tell the reference kind (1 or 2) of its
    // key and the strings to copy. Its stand-in here keeps no reference, so
    // any key it holds is of no known kind: a misuse.
    VQ_RUNTIME_CHECK(false && "a provider key without a reference kind");
    return E_NOT_INITIALIZED;
}

// ---- Crypto-module objects (no key record involved, no lock) ----

HRESULT CVQCA::DuplicateObject(uint64_t object, uint64_t* copy) {
    // The crypto-module operations below check only their pointers and that the module's entry
    // point was loaded. They then return the module's answer unchanged.
    if (copy == nullptr)
        return E_INVALIDARG;
    if (cryptoTable_.CryptCopyObject == nullptr)
        return E_NOT_INITIALIZED;
    return cryptoTable_.CryptCopyObject(object, copy);
}

HRESULT CVQCA::SetObjectGuid(uint64_t object, const uint8_t id[16]) {
    if (id == nullptr)
        return E_INVALIDARG;
    if (cryptoTable_.CryptSetObjectId == nullptr)
        return E_NOT_INITIALIZED;
    return cryptoTable_.CryptSetObjectId(object, id);
}

HRESULT CVQCA::FindObjectByGuid(const uint8_t id[16], uint64_t* object) {
    if (id == nullptr || object == nullptr)
        return E_INVALIDARG;
    if (cryptoTable_.CryptFindObjectById == nullptr)
        return E_NOT_INITIALIZED;
    return cryptoTable_.CryptFindObjectById(id, object);
}

HRESULT CVQCA::GetObjectGuid(uint64_t object, uint8_t id[16]) {
    if (id == nullptr)
        return E_INVALIDARG;
    if (cryptoTable_.CryptGetObjectId == nullptr)
        return E_NOT_INITIALIZED;
    uint8_t found[16] = {};
    HRESULT hr = cryptoTable_.CryptGetObjectId(object, found);
    if (FAILED(hr))
        return hr;
    static const uint8_t kNone[16] = {};
    // A module answer of all zero bytes is reported as E_NOTFOUND and leaves id unchanged. id is
    // written only from the local buffer, and only after this test.
    if (memcmp(found, kNone, 16) == 0)
        return E_NOTFOUND;
    memcpy(id, found, 16);
    return S_OK;
}

// ---- Provider-key arrays ----

namespace vqca {

void FreeProviderKeyArray(ProviderKey** keys, uint32_t count) {
    // A null array is allowed only with a zero count. Null entries inside the array are skipped,
    // and the array itself is released with free.
    VQ_RUNTIME_CHECK(keys != nullptr || count == 0);
    if (keys == nullptr)
        return;
    for (uint32_t i = 0; i < count; ++i)
        if (keys[i] != nullptr)
            ProviderKeyRelease(keys[i]);
    free(keys);
}

} // namespace vqca
