// Multi-part RSA signatures with a key of the service (software, token or
// platform provider key) and multi-part verifications with a public key given
// as modulus and exponent. Each running operation is a record in the
// operations table under a handle from opSerial, which only grows, so a handle
// is never reused; finishing or closing an operation removes its record
// whatever the outcome.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "crypto/algcatalogue.h"
#include "cryptoservice/internal/p11coll.h"
#include "cryptoservice/internal/vqca.h"

using namespace vqca;

namespace {

// The counted string's bytes, or an empty span for null.
struct Bytes {
    // Points straight into the counted string's own bytes, so it is valid only while that string
    // lives.
    const uint8_t* data;
    uint32_t length;
};
// Reads the counted string pointer as raw bytes and takes the length from CountedStringByteLen; a
// null string gives a null pointer with length 0, which callers reject before they use it.
Bytes BytesOf(CountedString value) {
    if (value == nullptr)
        return {nullptr, 0};
    return {reinterpret_cast<const uint8_t*>(value), CountedStringByteLen(value)};
}

// The service's PKCS #11 collection with a reference, or null.
iP11Collection* CollectionOf(IUnknown* p11) {
    // With no collection pointer, null is returned without calling QueryInterface.
    if (p11 == nullptr)
        return nullptr;
    void* out = nullptr;
    // A successful QueryInterface hands back an interface that holds a reference; CollectionRef
    // releases it.
    if (FAILED(p11->QueryInterface(IID_iP11Collection, &out)))
        return nullptr;
    return static_cast<iP11Collection*>(out);
}

// Scope owner of the queried collection: it gets it on construction and releases it on
// destruction, so each early return inside a switch case leaves no reference behind. Copying is
// deleted so that the reference is released exactly once.
struct CollectionRef {
    explicit CollectionRef(IUnknown* p11) : collection(CollectionOf(p11)) {}
    ~CollectionRef() {
        if (collection != nullptr)
            collection->Release();
    }
    CollectionRef(const CollectionRef&) = delete;
    CollectionRef& operator=(const CollectionRef&) = delete;
    iP11Collection* collection;
};

} // namespace

// ===================================================================
// Signatures
// ===================================================================

HRESULT CVQCA::BeginSign(uint32_t scheme, uint32_t hashIndex, KEY_HANDLE handle,
                         VQCA_OP_HANDLE* operation) {
    // The output pointer is checked before the lock is taken.
    if (operation == nullptr)
        return E_INVALIDARG;
    CLockerScope lock(*this);
    // Signing runs only while signOnly_ is set; in any other mode every sign call returns
    // E_UNEXPECTED.
    if (!signOnly_)
        return E_UNEXPECTED;
    // FindRecord is asked only about values that IsKeyHandle accepts; a key that is being released
    // counts as missing.
    KeyRecord* key = IsKeyHandle(handle) ? FindRecord(handle) : nullptr;
    if (key == nullptr || key->releasing)
        return E_VQ_INVALID_KEY_HANDLE;
    if (key->kind == kKindSecret)
        return E_VQ_KEY_CANNOT_SIGN;

    // The nothrow new turns an allocation failure into E_OUTOFMEMORY instead of an exception.
    OperationRecord* record = new (std::nothrow) OperationRecord();
    if (record == nullptr)
        return E_OUTOFMEMORY;
    record->opKind = kOperationKindSign;
    record->opKey = handle;
    HRESULT hr;
    // Each key source starts the operation its own way: a token key starts a PKCS #11 sign on the
    // key's own session, a provider key through ProviderKeySignInit, and a module key starts a
    // crypto-table operation whose handle lands in opObject.
    switch (key->source) {
    case kSourceToken: {
        uint64_t p11Mechanism = 0;
        void* parameters = nullptr;
        uint64_t parameterLength = 0;
        // GetP11SignMechanism may allocate parameters, which are freed after the switch on success
        // and on failure alike.
        hr = GetP11SignMechanism(scheme, hashIndex, &p11Mechanism, &parameters, &parameterLength);
        if (SUCCEEDED(hr)) {
            CollectionRef p11(p11_);
            if (p11.collection == nullptr) {
                hr = E_UNEXPECTED;
            } else {
                CK_MECHANISM mechanism{static_cast<CK_MECHANISM_TYPE>(p11Mechanism), parameters,
                                       static_cast<CK_ULONG>(parameterLength)};
                hr = p11.collection->C_SignInit(key->tokenSession, &mechanism, key->tokenObject);
            }
        }
        free(parameters);
        break;
    }
    case kSourceProvider:
        // The provider key is copied into the record, so the update, finish and close steps use it
        // without reading the key record again.
        record->opProvider = key->providerKey;
        hr = ProviderKeySignInit(key->providerKey);
        break;
    case kSourceModule: {
        uint32_t mechanism = 0;
        uint32_t hashId = 0;
        // Only the mechanism is needed here; the other outputs are passed as null.
        hr = GetRsaMechanism(scheme, &mechanism, nullptr, nullptr, nullptr);
        if (SUCCEEDED(hr))
            hr = GetHashIdByIndex(hashIndex, &hashId);
        if (SUCCEEDED(hr))
            hr = cryptoTable_.CryptSignInit(mechanism, hashId, key->privateObject,
                                            &record->opObject);
        break;
    }
    default:
        hr = E_UNEXPECTED;
        break;
    }
    // Any failure during init drops the record before a handle is taken, so a failed BeginSign
    // uses up no serial number.
    if (FAILED(hr)) {
        delete record;
        return hr;
    }
    // The handle is the serial after it is incremented: a serial of 7 gives handle 8 and leaves
    // the serial at 8. If the insertion below throws, the serial stays advanced and 8 is skipped
    // for good.
    const VQCA_OP_HANDLE assigned = ++opSerial_;
    try {
        operations_[assigned] = record;
    } catch (const std::bad_alloc&) {
        // The map insertion failed after init succeeded, so a module or provider operation is
        // cancelled here; the token route sends nothing.
        if (key->source == kSourceModule)
            cryptoTable_.CryptCancelOperation(record->opObject);
        else if (key->source == kSourceProvider)
            ProviderKeyAbort(key->providerKey);
        delete record;
        return E_OUTOFMEMORY;
    }
    // The key's timer is touched only after the operation is registered.
    KeyTimerTouch(keyTimer_, handle);
    *operation = assigned;
    return S_OK;
}

// Feeds one chunk to a running sign; it may be called any number of times between BeginSign and
// FinishSign, and the record stays in the table whatever the result.
HRESULT CVQCA::UpdateSign(VQCA_OP_HANDLE operation, CountedString data) {
    CLockerScope lock(*this);
    if (!signOnly_)
        return E_UNEXPECTED;
    // Only a null string is rejected; an empty counted string passes through with length 0.
    if (data == nullptr)
        return E_INVALIDARG;
    auto it = operations_.find(operation);
    if (it == operations_.end())
        return E_VQ_INVALID_VQCA_OP_HANDLE;
    OperationRecord* record = it->second;
    // A verify handle given here is refused and not treated as a sign.
    if (record->opKind != kOperationKindSign)
        return E_UNEXPECTED;
    // The key is looked up on every call because it may have been released since BeginSign.
    KeyRecord* key = FindRecord(record->opKey);
    if (key == nullptr || key->releasing)
        return E_VQ_INVALID_KEY_HANDLE;
    const Bytes bytes = BytesOf(data);
    switch (key->source) {
    case kSourceToken: {
        CollectionRef p11(p11_);
        if (p11.collection == nullptr)
            return E_UNEXPECTED;
        // The cast is needed only because C_SignUpdate takes a non-const data pointer.
        return p11.collection->C_SignUpdate(key->tokenSession, const_cast<uint8_t*>(bytes.data),
                                            bytes.length);
    }
    case kSourceProvider:
        return ProviderKeySignUpdate(record->opProvider);
    case kSourceModule:
        return cryptoTable_.CryptSignUpdate(record->opObject, bytes.data, bytes.length);
    default:
        return E_UNEXPECTED;
    }
}

// The record leaves the table before any work is done and is owned by a unique_ptr, so every
// return frees it. A failed finish cannot be retried with the same handle.
HRESULT CVQCA::FinishSign(VQCA_OP_HANDLE operation, CountedString* signature) {
    CLockerScope lock(*this);
    if (!signOnly_)
        return E_UNEXPECTED;
    if (signature == nullptr)
        return E_INVALIDARG;
    auto it = operations_.find(operation);
    if (it == operations_.end())
        return E_VQ_INVALID_VQCA_OP_HANDLE;
    OperationRecord* record = it->second;
    if (record->opKind != kOperationKindSign)
        return E_UNEXPECTED;
    operations_.erase(it);
    std::unique_ptr<OperationRecord> owned(record);

    KeyRecord* key = FindRecord(record->opKey);
    // opObject is nonzero only when BeginSign took the module route.
    if (key == nullptr || key->releasing) {
        // The key went while the operation ran: its module operation cannot
        // finish, so it is dropped.
        if (record->opObject != 0)
            cryptoTable_.CryptCancelOperation(record->opObject);
        return E_VQ_INVALID_KEY_HANDLE;
    }
    std::vector<uint8_t> buffer;
    HRESULT hr;
    try {
        switch (key->source) {
        case kSourceToken: {
            CollectionRef p11(p11_);
            if (p11.collection == nullptr)
                return E_UNEXPECTED;
            // Two-call PKCS #11 pattern: with a null buffer C_SignFinal reports the length it
            // needs, the second call fills the buffer, and the second resize trims to the length
            // actually written, for example 256 bytes for a 2048-bit key.
            CK_ULONG length = 0;
            hr = p11.collection->C_SignFinal(key->tokenSession, nullptr, &length);
            if (FAILED(hr))
                return hr;
            buffer.resize(length);
            hr = p11.collection->C_SignFinal(key->tokenSession, buffer.data(), &length);
            if (FAILED(hr))
                return hr;
            buffer.resize(length);
            break;
        }
        case kSourceProvider:
            hr = ProviderKeySignFinal(record->opProvider);
            if (FAILED(hr))
                return hr;
            return E_UNEXPECTED; // a provider that succeeds does not exist here
        case kSourceModule: {
            uint32_t size = 0;
            // The module route sizes the buffer from the private key object's size, and a size of
            // 0 counts as E_UNEXPECTED. On a sizing failure the operation is cancelled here,
            // because CryptSignFinal never ran to end it.
            hr = cryptoTable_.CryptGetObjectSize(key->privateObject, &size);
            if (SUCCEEDED(hr) && size == 0)
                hr = E_UNEXPECTED;
            if (FAILED(hr)) {
                cryptoTable_.CryptCancelOperation(record->opObject);
                return hr;
            }
            buffer.resize(size);
            // No written length comes back, so all size bytes of the buffer become the signature.
            hr = cryptoTable_.CryptSignFinal(record->opObject, buffer.data(), size, nullptr, 0);
            if (FAILED(hr))
                return hr;
            break;
        }
        default:
            return E_UNEXPECTED;
        }
    } catch (const std::bad_alloc&) {
        // A bad_alloc from resize leaves a module operation open, so it is cancelled; a token
        // operation is left to its session.
        if (key->source == kSourceModule)
            cryptoTable_.CryptCancelOperation(record->opObject);
        return E_OUTOFMEMORY;
    }
    // The signature is handed back in a new counted string; *signature is written only when
    // everything succeeded.
    CountedString out = CountedStringAllocBytes(buffer.data(), buffer.size());
    if (out == nullptr)
        return E_OUTOFMEMORY;
    *signature = out;
    KeyTimerTouch(keyTimer_, key->handle);
    return S_OK;
}

// ===================================================================
// Verifications
// ===================================================================

HRESULT CVQCA::BeginVerify(uint32_t scheme, uint32_t hashIndex, CountedString modulus,
                           CountedString exponent, CountedString signature,
                           VQCA_OP_HANDLE* operation) {
    // Only the PKCS #1 and PSS schemes and hash indices 2 to 4 are accepted, checked before the
    // lock.
    if ((scheme != kRsaSchemePkcs1 && scheme != kRsaSchemePss) || hashIndex < 2 || hashIndex > 4 ||
        modulus == nullptr || exponent == nullptr || signature == nullptr || operation == nullptr)
        return E_INVALIDARG;
    const Bytes n = BytesOf(modulus);
    const Bytes e = BytesOf(exponent);
    const Bytes s = BytesOf(signature);
    // Empty counted strings are rejected as well as null ones.
    if (n.length == 0 || e.length == 0 || s.length == 0)
        return E_INVALIDARG;
    CLockerScope lock(*this);
    // Verification needs a filled crypto table but, unlike signing, does not depend on signOnly_.
    if (!tableFilled_)
        return E_NOT_INITIALIZED;
    uint32_t mechanism = 0;
    uint32_t hashId = 0;
    HRESULT hr = GetRsaMechanism(scheme, &mechanism, nullptr, nullptr, nullptr);
    if (SUCCEEDED(hr))
        hr = GetHashIdByIndex(hashIndex, &hashId);
    if (FAILED(hr))
        return hr;

    // In a verify record the fields take other roles: opObject holds the imported public key
    // object and opKey holds the crypto table's verify operation, not a key handle.
    OperationRecord* record = new (std::nothrow) OperationRecord();
    if (record == nullptr)
        return E_OUTOFMEMORY;
    record->opKind = kOperationKindVerify;
    hr = cryptoTable_.CryptImportRsaPublicKey(CRYPTO_KEYTYPE_RSA_PUB, n.data, n.length, e.data,
                                              e.length, &record->opObject);
    if (SUCCEEDED(hr))
        hr = cryptoTable_.CryptVerifyInit(mechanism, hashId, record->opObject, s.data, s.length,
                                          &record->opKey);
    if (SUCCEEDED(hr)) {
        try {
            // The record goes in under the next serial before the serial moves: with the serial at
            // 8 it is stored under 9, and 9 is then returned and becomes the serial. If the
            // insertion throws, the serial is untouched and no number is skipped.
            operations_[opSerial_ + 1] = record;
        } catch (const std::bad_alloc&) {
            // Init has succeeded, so the verify operation is cancelled here; the public key is
            // destroyed in the shared failure path below.
            cryptoTable_.CryptCancelOperation(record->opKey);
            hr = E_OUTOFMEMORY;
        }
    }
    if (FAILED(hr)) {
        // A nonzero opObject means the import succeeded, so this covers a failure at import, at
        // init or at insertion.
        if (record->opObject != 0)
            cryptoTable_.CryptDestroyObject(record->opObject);
        delete record;
        return hr;
    }
    *operation = ++opSerial_;
    return S_OK;
}

HRESULT CVQCA::UpdateVerify(VQCA_OP_HANDLE operation, CountedString data) {
    // A null data string is rejected before the lock; the bytes go to the verify operation held in
    // opKey, and the record stays registered.
    if (data == nullptr)
        return E_INVALIDARG;
    CLockerScope lock(*this);
    auto it = operations_.find(operation);
    if (it == operations_.end())
        return E_VQ_INVALID_VQCA_OP_HANDLE;
    if (it->second->opKind != kOperationKindVerify)
        return E_UNEXPECTED;
    const Bytes bytes = BytesOf(data);
    return cryptoTable_.CryptVerifyUpdate(it->second->opKey, bytes.data, bytes.length);
}

HRESULT CVQCA::FinishVerify(VQCA_OP_HANDLE operation) {
    // The record leaves the table first; CryptVerifyFinal's result is returned as it is, and the
    // public key object and the record are freed whatever that result.
    CLockerScope lock(*this);
    auto it = operations_.find(operation);
    if (it == operations_.end())
        return E_VQ_INVALID_VQCA_OP_HANDLE;
    OperationRecord* record = it->second;
    if (record->opKind != kOperationKindVerify)
        return E_UNEXPECTED;
    operations_.erase(it);
    // The signature was given to BeginVerify; the final step only compares.
    const HRESULT hr = cryptoTable_.CryptVerifyFinal(record->opKey, nullptr, 0);
    cryptoTable_.CryptDestroyObject(record->opObject);
    delete record;
    return hr;
}

// ===================================================================
// Abandoning an operation
// ===================================================================

HRESULT CVQCA::CloseOperation(VQCA_OP_HANDLE operation) {
    // Abandons an operation of either kind without a result; the handle is invalid afterwards
    // whatever is returned.
    CLockerScope lock(*this);
    auto it = operations_.find(operation);
    if (it == operations_.end())
        return E_VQ_INVALID_VQCA_OP_HANDLE;
    // Ownership is taken before the erase, so every return below frees the record.
    std::unique_ptr<OperationRecord> record(it->second);
    operations_.erase(it);
    // A verify record has no key record: its table operation in opKey is cancelled and its public
    // key object destroyed.
    if (record->opKind == kOperationKindVerify) {
        cryptoTable_.CryptCancelOperation(record->opKey);
        cryptoTable_.CryptDestroyObject(record->opObject);
        return S_OK;
    }
    // For a sign record the key's source decides how the operation is cancelled.
    KeyRecord* key = FindRecord(record->opKey);
    if (key == nullptr || key->releasing) {
        // The module operation outlives its key in the module's list until
        // it is cancelled.
        if (record->opObject != 0)
            cryptoTable_.CryptCancelOperation(record->opObject);
        // The error is reported, but the record has already been removed and freed.
        return E_VQ_INVALID_KEY_HANDLE;
    }
    switch (key->source) {
    case kSourceModule:
        cryptoTable_.CryptCancelOperation(record->opObject);
        break;
    case kSourceProvider:
        ProviderKeyAbort(record->opProvider);
        break;
    default: // a token operation ends with its session; nothing is sent
        break;
    }
    return S_OK;
}
