// The personal key's store: saving a key with its checksum, moving a replaced
// key into the history, and reading the history back.
#include <cstdlib>
#include <cstring>
#include <new>

#include "crypto/sha1.h"
#include "personal/internal/holders.h"
#include "personal/internal/pak.h"
#include "pki/certfiles.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "runtime/system.h"

using personal::Counted;
using personal::Heap;
using personal::RegKey;

namespace {

const WCHAR kMisc[] = L"Misc";
// Key paths of the store separate their levels with "/"; a backslash belongs
// to a key's name. The history is the one key "Misc\PersonalKeyHistory" of
// the product key, beside "Misc\PersonalKafAccHist".
const WCHAR kHistory[] = L"Misc\\PersonalKeyHistory";
// Where earlier versions wrote it: a key "PersonalKeyHistory" inside "Misc".
const WCHAR kNestedHistory[] = L"Misc/PersonalKeyHistory";

// A binary value as a counted string; S_FALSE (and null) when it is absent.
HRESULT ReadBinary(RegKeyHandle* key, const WCHAR* name, CountedString* out) {
    *out = nullptr;
    // Any failure of RegValueGetBinary, not only a missing value, is reported as S_FALSE with the
    // output left null.
    void* data = nullptr;
    DWORD type = 0, size = 0;
    if (FAILED(RegValueGetBinary(key, name, &type, &data, &size)))
        return S_FALSE;
    *out = CountedStringAllocBytes(data, size);
    free(data);
    // A zero-byte value counts as S_OK even when the allocation gives null, so callers test the
    // output for null rather than the result.
    return *out != nullptr || size == 0 ? S_OK : E_OUTOFMEMORY;
}

bool SameBytes(CountedString a, CountedString b) {
    const uint32_t length = CountedStringByteLen(a);
    // Lengths are compared first, so two empty or null strings are equal without reading any
    // bytes.
    return length == CountedStringByteLen(b) && (length == 0 || memcmp(a, b, length) == 0);
}

// Appends a copy of blob to a malloc'ed array.
HRESULT AppendBlob(CountedString** blobs, uint32_t* count, const void* data, uint32_t size) {
    CountedString copy = CountedStringAllocBytes(data, size);
    if (copy == nullptr)
        return E_OUTOFMEMORY;
    // The array grows by one slot per call; when realloc fails the old array stays valid and owned
    // by the caller, and only the new copy is freed.
    void* grown = realloc(*blobs, (*count + 1) * sizeof(CountedString));
    if (grown == nullptr) {
        CountedStringFree(copy);
        return E_OUTOFMEMORY;
    }
    *blobs = static_cast<CountedString*>(grown);
    (*blobs)[(*count)++] = copy;
    return S_OK;
}

// Walks the binary values of at least two bytes of key in index order.
template <class Visit> HRESULT WalkHistory(RegKeyHandle* key, Visit visit) {
    // Values are enumerated by index until E_NO_MORE_ITEMS. Values that are not binary are
    // skipped, and a failure from visit stops the walk after the data is freed.
    for (DWORD index = 0;; ++index) {
        Heap name;
        DWORD type = 0;
        HRESULT hr = RegKeyEnumValue(key, index, name.out(), &type);
        if (hr == E_NO_MORE_ITEMS)
            return S_OK;
        if (FAILED(hr))
            return hr;
        if (type != kRegTypeBinary)
            continue;
        void* data = nullptr;
        DWORD size = 0;
        hr = RegValueGetBinary(key, name.p, &type, &data, &size);
        if (FAILED(hr))
            return hr;
        // Values of zero or one byte are read but never passed to visit.
        if (size >= 2)
            hr = visit(data, size);
        free(data);
        if (FAILED(hr))
            return hr;
    }
}

// Moves a history left in the nested key into the history key and removes
// the nested key; 0 when there is none. A value whose name the history key
// already holds is not overwritten. On failure the nested key stays (what
// was copied stays too), so a later call finishes the move.
HRESULT MoveNestedHistory(RegKeyHandle* product) {
    RegKey nested;
    // With no nested key there is nothing to move, and no history key is created.
    if (FAILED(RegKeyOpenIn(&nested.h, product, kNestedHistory, kRegReadWrite)))
        return S_OK;
    RegKey history;
    // The history key is created even when the nested key turns out to hold no values.
    HRESULT hr = RegKeyCreateIn(&history.h, product, kHistory, kRegReadWrite);
    if (FAILED(hr))
        return hr;
    for (DWORD index = 0;; ++index) {
        Heap name;
        DWORD type = 0;
        hr = RegKeyEnumValue(&nested.h, index, name.out(), &type);
        if (hr == E_NO_MORE_ITEMS)
            break;
        if (FAILED(hr))
            return hr;
        // This only probes whether the value exists; a name the history key already has keeps its
        // current value.
        if (SUCCEEDED(RegValueGetBinary(&history.h, name.p, nullptr, nullptr, nullptr)))
            continue;
        void* data = nullptr;
        DWORD size = 0;
        hr = RegValueGetBinary(&nested.h, name.p, &type, &data, &size);
        // The value is copied with the type it was read with.
        if (SUCCEEDED(hr))
            hr = RegValueSet(&history.h, name.p, type, data, size);
        free(data);
        if (FAILED(hr))
            return hr;
    }
    RegKeyClose(&nested.h);
    // The tree is deleted by its path under the product key, so the nested handle is not needed
    // after this point.
    return RegKeyDeleteTree(product, kNestedHistory);
}

// Walks the history key and, while a move has not finished, the nested key
// too; S_FALSE when neither exists.
template <class Visit> HRESULT WalkStoredHistory(Visit visit) {
    bool found = false;
    // The history key is walked first and the nested key second. A nested key that still exists
    // after a failed move is walked as well, so its values are not lost to readers.
    for (const WCHAR* path : {kHistory, kNestedHistory}) {
        RegKey key;
        if (FAILED(RegKeyOpen(&key.h, kRegRootUserProduct, path, kRegRead)))
            continue;
        found = true;
        const HRESULT hr = WalkHistory(&key.h, visit);
        if (FAILED(hr))
            return hr;
    }
    // S_FALSE is returned only when neither key opens; empty keys still give S_OK.
    return found ? S_OK : S_FALSE;
}

} // namespace

namespace personal {

HRESULT OpenUserProductKey(RegKeyHandle* key) {
    // The product key is created when it is absent, with full access; every writer in this file
    // opens it this way.
    return RegKeyCreate(key, kRegRootUserProduct, nullptr, kRegAllAccess);
}

// Each entry is freed and then the array, matching the ownership rule of GetHistoryBlobs; a null
// array does nothing.
void FreeBlobArray(CountedString* blobs, uint32_t count) {
    if (blobs == nullptr)
        return;
    for (uint32_t i = 0; i < count; ++i)
        CountedStringFree(blobs[i]);
    free(blobs);
}

// The object argument is unused. The digest is SHA-1 over the blob's byte length, which gives 20
// bytes, and a failure of Sha1Digest maps to E_FAIL.
HRESULT ComputeKeyChecksum(CPAK*, CountedString blob, CountedString* digest) {
    if (digest == nullptr)
        return E_INVALIDARG;
    *digest = nullptr;
    uint8_t value[20];
    if (Sha1Digest(blob, CountedStringByteLen(blob), value) != CryptoResult::OK)
        return E_FAIL;
    *digest = CountedStringAllocBytes(value, sizeof value);
    return *digest != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT SavePersonalKey(CPAK* object, uint32_t type, CountedString blob,
                        const uint64_t* savedTime) {
    if (object == nullptr || blob == nullptr)
        return E_INVALIDARG;
    RegKey product, misc;
    HRESULT hr = OpenUserProductKey(&product.h);
    if (SUCCEEDED(hr))
        hr = RegKeyCreateIn(&misc.h, &product.h, kMisc, kRegReadWrite);
    Counted digest, stored;
    if (SUCCEEDED(hr))
        hr = ComputeKeyChecksum(object, blob, digest.out());
    if (FAILED(hr))
        return hr;
    // An absent checksum leaves stored null, so the save goes on.
    hr = ReadBinary(&misc.h, L"PersonalKeyChecksum", stored.out());
    if (FAILED(hr))
        return hr;
    if (stored.p != nullptr && SameBytes(stored.p, digest.p))
        return S_OK;
    // A certificate byte-equal to the one the object holds is also left as it is, even when the
    // stored checksum differs or is missing.
    if (type == kPersonalKeyCertificate && object->keyType == kPersonalKeyCertificate &&
        object->certificateData != nullptr && SameBytes(object->certificateData, blob))
        return S_OK;

    // The current key is moved into the history before the new values overwrite it, and the result
    // of that move is ignored. The four writes that follow run in order, and the first failure
    // stops the rest.
    RemovePersonalKey(object);
    uint64_t time = 0;
    // A given time is stored as it is; otherwise the current file time is used. Either way it is
    // written as the eight bytes of the uint64.
    if (savedTime != nullptr)
        time = *savedTime;
    else
        FileTimeNow(&time);
    hr = RegValueSetDword(&misc.h, L"PersonalKeyType", type);
    if (SUCCEEDED(hr))
        hr = RegValueSetBinary(&misc.h, L"PersonalKey", blob, CountedStringByteLen(blob));
    if (SUCCEEDED(hr))
        hr = RegValueSetBinary(&misc.h, L"PersonalKeyChecksum", digest.p, digest.size());
    if (SUCCEEDED(hr))
        hr = RegValueSetBinary(&misc.h, L"PersonalKeySaved", &time, sizeof time);
    if (FAILED(hr))
        return hr;
    // The object's savedTime changes only after all four writes succeed.
    object->savedTime = time;
    return S_OK;
}

HRESULT RemovePersonalKey(CPAK* object) {
    RegKey product, misc;
    HRESULT hr = OpenUserProductKey(&product.h);
    if (FAILED(hr))
        return hr;
    // Without a Misc key there is nothing to remove, and the call succeeds.
    if (FAILED(RegKeyOpenIn(&misc.h, &product.h, kMisc, kRegReadWrite)))
        return S_OK;
    DWORD type = kPersonalKeyCertificate;
    // A missing type counts as a certificate, which is the store's default.
    if (FAILED(RegValueGetDword(&misc.h, L"PersonalKeyType", &type)))
        type = kPersonalKeyCertificate;
    Counted data;
    hr = ReadBinary(&misc.h, L"PersonalKey", data.out());
    if (FAILED(hr))
        return hr;
    // An absent or short key is left in place: a value of 4 bytes or fewer returns S_OK, and
    // nothing is deleted or added to the history.
    if (data.size() <= 4)
        return S_OK;
    Heap keyFile;
    DWORD textType = 0;
    // The result is ignored, so keyFile stays null when the key has no key file name.
    RegValueGetString(&misc.h, L"PersonalPfxName", keyFile.out(), &textType);
    for (const WCHAR* name :
         {L"PersonalKey", L"PersonalKeyType", L"PersonalKeyChecksum", L"PersonalKeySaved"}) {
        // The first failed delete returns before the key is added to the history.
        hr = RegKeyDeleteValue(&misc.h, name);
        if (FAILED(hr))
            return hr;
    }
    // The key-file name may be absent, so a failed delete here is not an error.
    RegKeyDeleteValue(&misc.h, L"PersonalPfxName");
    // The history result is ignored; the key has already left the current values.
    AddPersonalKeyHistory(object, type, data.p, keyFile.p);
    return S_OK;
}

HRESULT AddPersonalKeyHistory(CPAK*, uint32_t type, CountedString blob, const WCHAR* keyFileName) {
    RegKey product, misc;
    HRESULT hr = OpenUserProductKey(&product.h);
    if (FAILED(hr))
        return hr;
    if (FAILED(RegKeyOpenIn(&misc.h, &product.h, kMisc, kRegReadWrite)))
        return S_OK;
    // The previous-key values are cleared first. Type and key-file name are written only if the
    // key write succeeds, so values left from an older key cannot be paired with the new one.
    RegKeyDeleteValue(&misc.h, L"PreviousPersonalKey");
    RegKeyDeleteValue(&misc.h, L"PreviousPersonalKeyType");
    RegKeyDeleteValue(&misc.h, L"PreviousPersonalPfxName");
    if (SUCCEEDED(
            RegValueSetBinary(&misc.h, L"PreviousPersonalKey", blob, CountedStringByteLen(blob)))) {
        RegValueSetDword(&misc.h, L"PreviousPersonalKeyType", type);
        if (keyFileName != nullptr)
            RegValueSetString(&misc.h, L"PreviousPersonalPfxName", keyFileName);
    }
    Heap name;
    // The value name joins the FormatNowStatic text and the type, for example
    // "PreviousPersonalKey-<now>-2" for a certificate.
    hr = FormatAlloc(name.out(), L"PreviousPersonalKey-%ls-%u", FormatNowStatic(), type);
    if (FAILED(hr))
        return hr;
    // A history still in the nested key moves first; when it cannot, the
    // readers still find it there.
    MoveNestedHistory(&product.h);
    RegKey history;
    hr = RegKeyCreateIn(&history.h, &product.h, kHistory, kRegReadWrite);
    if (FAILED(hr))
        return hr;
    // When another value already has the same name, the delete and the write leave the later key
    // in its place.
    RegKeyDeleteValue(&history.h, name.p);
    RegValueSetBinary(&history.h, name.p, blob, CountedStringByteLen(blob));
    return S_OK;
}

HRESULT ReadKeyHistory(CPAK* object, CountedString** blobs, uint32_t* count) {
    if (blobs == nullptr || count == nullptr)
        return E_INVALIDARG;
    *blobs = nullptr;
    *count = 0;
    RegKey product;
    HRESULT hr = OpenUserProductKey(&product.h);
    if (FAILED(hr))
        return hr;
    MoveNestedHistory(&product.h);
    CountedString* collected = nullptr;
    uint32_t size = 0;
    // Entries are filtered out only when the object holds a certificate key; otherwise every
    // stored entry is returned.
    const CountedString own = object != nullptr && object->keyType == kPersonalKeyCertificate
                                  ? object->certificateData
                                  : nullptr;
    hr = WalkStoredHistory([&](const void* data, DWORD length) -> HRESULT {
        if (own != nullptr) {
            Counted value;
            // The raw bytes are copied into a counted string for CompareBlobs, and Counted frees
            // that copy on each return.
            value.p = CountedStringAllocBytes(data, length);
            if (value.p == nullptr)
                return E_OUTOFMEMORY;
            if (CompareBlobs(value.p, own) == 0)
                return S_OK;
        }
        return AppendBlob(&collected, &size, data, length);
    });
    // Entries collected before the failure are freed, so the outputs stay null and 0.
    if (FAILED(hr)) {
        FreeBlobArray(collected, size);
        return hr;
    }
    *blobs = collected;
    *count = size;
    return S_OK;
}

} // namespace personal

// ---- The object's history methods ----

HRESULT CPAK::ReadFileData(CountedString* blob) {
    if (blob == nullptr)
        return E_INVALIDARG;
    *blob = nullptr;
    // The checks run in order: null output, loaded object, key present. Only then is the stored
    // value read from the store, not taken from the object.
    if (!isLoaded)
        return E_NOT_INITIALIZED;
    if (!hasKey)
        return E_NOTFOUND;
    RegKey misc;
    HRESULT hr = RegKeyOpen(&misc.h, kRegRootUserProduct, kMisc, kRegRead);
    if (FAILED(hr))
        return hr;
    hr = ReadBinary(&misc.h, L"PersonalKey", blob);
    // An absent stored key is reported as E_NOTFOUND rather than S_FALSE.
    return hr == S_FALSE ? E_NOTFOUND : hr;
}

HRESULT CPAK::LoadHistory(uint32_t* count) {
    if (count == nullptr)
        return E_INVALIDARG;
    *count = 0;
    // Each call rebuilds the cache from the store. The entries GetHistoryItem indexes are what
    // this call left.
    personal::FreeBlobArray(keyHistory, keyHistoryCount);
    keyHistory = nullptr;
    keyHistoryCount = 0;
    Counted previous;
    {
        RegKey misc;
        if (SUCCEEDED(RegKeyOpen(&misc.h, kRegRootUserProduct, kMisc, kRegRead))) {
            HRESULT hr = ReadBinary(&misc.h, L"PreviousPersonalKey", previous.out());
            if (FAILED(hr))
                return hr;
        }
    }
    // The previous key, when stored, becomes entry 0.
    if (previous.p != nullptr) {
        HRESULT hr = AppendBlob(&keyHistory, &keyHistoryCount, previous.p, previous.size());
        if (FAILED(hr))
            return hr;
    }
    {
        RegKey nested, product;
        // The nested key is opened only to test that it exists; the move needs the product key
        // opened with full access.
        if (SUCCEEDED(RegKeyOpen(&nested.h, kRegRootUserProduct, kNestedHistory, kRegRead)) &&
            SUCCEEDED(personal::OpenUserProductKey(&product.h))) {
            RegKeyClose(&nested.h);
            MoveNestedHistory(&product.h);
        }
    }
    HRESULT hr = WalkStoredHistory([&](const void* data, DWORD length) -> HRESULT {
        // Only an entry byte-equal to the previous key is skipped, so that key is not listed
        // twice; other duplicates stay.
        if (previous.p != nullptr && length == previous.size() &&
            memcmp(data, previous.p, length) == 0)
            return S_OK;
        return AppendBlob(&keyHistory, &keyHistoryCount, data, length);
    });
    if (FAILED(hr))
        return hr;
    *count = keyHistoryCount;
    return S_OK;
}

HRESULT CPAK::GetHistoryItem(uint32_t index, iVQUserAccessKey** item) {
    if (item == nullptr)
        return E_INVALIDARG;
    *item = nullptr;
    // The index is checked against the cache built by LoadHistory.
    if (index >= keyHistoryCount)
        return E_NO_MORE_ITEMS;
    ComRef<iVQUserAccessKey> made;
    HRESULT hr = CreatePAK(nullptr, &made.p);
    CPAK* other = nullptr;
    if (SUCCEEDED(hr))
        hr = made.p->QueryInterface(kNullIid, reinterpret_cast<void**>(&other));
    if (FAILED(hr))
        return hr;
    other->Release();
    // If loading fails, made releases the new object when it goes out of scope.
    hr = other->LoadKeyFromBlob(keyHistory[index]);
    if (FAILED(hr))
        return hr;
    *item = made.detach();
    return S_OK;
}

HRESULT CPAK::GetHistoryBlobs(CountedString** blobs, uint32_t* count) {
    // Unlike LoadHistory, this reads the store afresh, leaves out the previous-key value and skips
    // the object's own certificate.
    return personal::ReadKeyHistory(this, blobs, count);
}

HRESULT CPAK::GetAccessHistory(GUID** ids, uint32_t* count) {
    if (ids == nullptr || count == nullptr)
        return E_INVALIDARG;
    *ids = nullptr;
    *count = 0;
    if (!isLoaded)
        return E_NOT_INITIALIZED;
    CountedString* blobs = nullptr;
    uint32_t blobCount = 0;
    // Each history entry that decodes as a certificate yields the GUID of its RSA public key, in
    // history order.
    HRESULT hr = personal::ReadKeyHistory(this, &blobs, &blobCount);
    if (FAILED(hr))
        return hr;
    GUID* found = nullptr;
    uint32_t size = 0;
    for (uint32_t i = 0; SUCCEEDED(hr) && i < blobCount; ++i) {
        ComRef<iCertApi> cert;
        hr = CreateCertApi(&cert.p);
        if (FAILED(hr))
            break;
        CountedString blob = blobs[i];
        // Entries that do not decode as certificates, such as password wrappings, are skipped. A
        // failure while reading the public key or making its GUID stops the whole call.
        if (FAILED(cert.p->SetEncodedCopy(&blob)) || FAILED(cert.p->Decode()))
            continue;
        Counted modulus, exponent;
        GUID id{};
        hr = cert.p->GetRsaPublicKey(modulus.out(), exponent.out());
        if (SUCCEEDED(hr))
            hr = ComputePublicKeyGuidFromBlobs(modulus.p, exponent.p,
                                               reinterpret_cast<uint8_t*>(&id));
        if (FAILED(hr))
            break;
        void* grown = realloc(found, (size + 1) * sizeof(GUID));
        if (grown == nullptr) {
            hr = E_OUTOFMEMORY;
            break;
        }
        found = static_cast<GUID*>(grown);
        found[size++] = id;
    }
    // The blobs are freed on success and on failure alike; on failure the partial GUID array is
    // freed as well.
    personal::FreeBlobArray(blobs, blobCount);
    if (FAILED(hr)) {
        free(found);
        return hr;
    }
    *ids = found;
    *count = size;
    return S_OK;
}
