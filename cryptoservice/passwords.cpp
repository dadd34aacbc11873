// Password keys: a password enters the service as text, becomes a password
// object of the crypto module inside a key record, and is used from then on
// by handle to derive wrapping keys and check values. Every converted copy of
// the password is wiped before it is freed; check values are compared in
// constant time, so a wrong guess learns nothing from the time taken.
#include <cstdlib>
#include <cstring>
#include <new>

#include "crypto/algcatalogue.h"
#include "cryptoservice/internal/servicebuffers.h"
#include "cryptoservice/internal/vqca.h"
#include "runtime/checks.h"
#include "runtime/system.h"

using namespace vqca;

// ===================================================================
// Password key records
// ===================================================================

HRESULT CVQCA::CreatePasswordKeyRecord(const WCHAR* name, const void* credential,
                                       const WCHAR* password, const WCHAR* label,
                                       uint32_t userValue, uint32_t checkId,
                                       CountedString expectedCheck, CountedString checkSalt,
                                       uint32_t checkParameter, const uint8_t* keyGuid,
                                       KeyRecord** out) {
    // The out pointer is cleared before any other work, so on every failure path below the caller
    // is left holding null and never a partly built record.
    if (out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    // OpenPasswordKey calls this method while it already holds the same service lock, so the lock
    // is taken a second time on that path.
    CLockerScope lock(*this);
    KeyRecord* record = new (std::nothrow) KeyRecord();
    if (record == nullptr)
        return E_OUTOFMEMORY;
    // The new record starts with trustStatus E_FAIL, every bit of releaseMask set, and listed
    // TRUE; OpenPasswordKey later overwrites listed with its own argument.
    record->handle = NewKeyHandle();
    record->trustStatus = E_FAIL;
    record->kind = kKindSecret;
    record->source = kSourceModule;
    record->accessType = kAccessPassword;
    record->listed = TRUE;
    record->releaseMask = 0xFFFFFFFFu;
    record->userValue = userValue;
    // Both timestamps come from one Now() reading; the operations below move lastUsedAt forward
    // when they use the key.
    record->createdAt = record->lastUsedAt = Now();

    HRESULT hr = S_OK;
    // The label falls back to the name. For example, name "Backup" with no label fills both fields
    // with "Backup", while a null name and a null label leave both fields unset.
    const WCHAR* shown = label != nullptr ? label : name;
    if (shown != nullptr && (record->label = CountedStringDup(shown)) == nullptr)
        hr = E_OUTOFMEMORY;
    // Each later step runs only while hr still holds success, so the first failure's HRESULT is
    // the one returned and the remaining allocations are skipped.
    if (SUCCEEDED(hr) && name != nullptr && (record->name = CountedStringDup(name)) == nullptr)
        hr = E_OUTOFMEMORY;
    if (SUCCEEDED(hr)) {
        // A supplied GUID is copied as 16 bytes. Otherwise a non-empty name produces one through
        // ComputeNameGuid. With neither, keyGuid keeps whatever the KeyRecord constructor left
        // there.
        if (keyGuid != nullptr)
            memcpy(record->keyGuid, keyGuid, 16);
        else if (name != nullptr && name[0] != 0)
            hr = ComputeNameGuid(name, record->keyGuid);
    }
    // This path takes no credential: any non-null credential fails the whole call with E_NOTIMPL,
    // and the label and name already allocated are released with the record below.
    if (SUCCEEDED(hr) && credential != nullptr)
        hr = E_NOTIMPL;

    // The password as UTF-16 for the module; every copy is wiped.
    if (SUCCEEDED(hr)) {
        // The password is duplicated into a counted string and converted to UTF-16 with a unit
        // count. The counted copy is wiped straight after the conversion, whether it succeeded or
        // not. If duplication fails, the result is E_OUTOFMEMORY and no conversion is tried.
        CountedString counted = CountedStringDup(password);
        uint16_t* utf16 = nullptr;
        uint32_t units = 0;
        hr = counted != nullptr ? PasswordToUtf16(counted, &utf16, &units) : E_OUTOFMEMORY;
        WipeCounted(counted);
        if (SUCCEEDED(hr)) {
            // The module turns the UTF-16 units into a password object whose handle lands in
            // secretObject; every derive and check operation in this file reads the password only
            // through that handle.
            hr = cryptoTable_.CryptCreatePasswordObject(utf16, units, &record->secretObject);
            // The wipe covers units plus one UTF-16 units; for example, 8 units clear 18 bytes. It
            // runs before FreeUtf16 whether or not the module accepted the password.
            explicit_bzero(utf16, (static_cast<size_t>(units) + 1) * sizeof(uint16_t));
            FreeUtf16(utf16);
        }
    }

    // Verification happens only when an expected check value is supplied; without one, any
    // password yields a record.
    if (SUCCEEDED(hr) && expectedCheck != nullptr) {
        // The lockout is consulted before any derivation, so while it refuses, no check value is
        // computed and its HRESULT becomes the result.
        hr = CheckLockout();
        if (SUCCEEDED(hr)) {
            hr = CompareCheckValue(checkId, expectedCheck, checkSalt, checkParameter, record);
            // Only a mismatch is reported to the lockout; an unknown checkId or a failed
            // allocation returns its error without counting as a failed guess.
            if (hr == E_VQ_CHECK_VECTOR_FAILED)
                RecordFailure(record->accessType, record->label);
        }
    }
    // On any failure the record, which has not yet been added to the key table, is handed to
    // FreeKeyRecord together with whatever it owns.
    if (FAILED(hr)) {
        FreeKeyRecord(record, kCategoryPlain);
        return hr;
    }
    *out = record;
    return S_OK;
}

// Recomputes the check value from the record's password object with the mechanism named by
// checkId, then compares it with the expected bytes; a difference gives E_VQ_CHECK_VECTOR_FAILED.
HRESULT CVQCA::CompareCheckValue(uint32_t checkId, CountedString expectedCheck,
                                 CountedString checkSalt, uint32_t checkParameter,
                                 const KeyRecord* record) {
    if (expectedCheck == nullptr || record == nullptr)
        return E_INVALIDARG;
    uint32_t mechanism = 0;
    // An unknown checkId fails here, before any buffer is allocated or the module is asked for
    // work.
    HRESULT hr = GetPbaMechanism(checkId, &mechanism);
    if (FAILED(hr))
        return hr;
    // The derived length is taken from the expected value, so exactly as many bytes are produced
    // as are compared; a 32-byte expected check leads to 32 derived bytes.
    const uint32_t length = CountedStringByteLen(expectedCheck);
    SecretBytes computed(length);
    if (!computed.ok())
        return E_OUTOFMEMORY;
    hr = cryptoTable_.CryptDeriveBytesFromPassword(
        mechanism, record->secretObject, Bytes(checkSalt), CountedStringByteLen(checkSalt),
        checkParameter, computed.get(), length);
    if (FAILED(hr))
        return hr;
    // The comparison covers all length bytes in constant time, and the computed value stays in a
    // SecretBytes buffer from derivation to return.
    return EqualInConstantTime(computed.get(), Bytes(expectedCheck), length)
               ? S_OK
               : E_VQ_CHECK_VECTOR_FAILED;
}

// Only a record that exists, is not being released, and is of kind kKindSecret is accepted. Every
// other case gives the same error as an unknown handle and leaves out unwritten.
HRESULT CVQCA::FindPasswordKey(KEY_HANDLE handle, KeyRecord** out) {
    KeyRecord* record = FindRecord(handle);
    if (record == nullptr || record->releasing || record->kind != kKindSecret)
        return E_VQ_INVALID_KEY_HANDLE;
    *out = record;
    return S_OK;
}

// ===================================================================
// The operations
// ===================================================================

HRESULT CVQCA::OpenPasswordKey(const WCHAR* name, const WCHAR* password, uint32_t listed,
                               uint32_t checkId, CountedString expectedCheck,
                               CountedString checkSalt, uint32_t checkParameter,
                               const uint8_t* keyGuid, KEY_HANDLE* handle) {
    CLockerScope lock(*this);
    // This is reached before the password is checked, so even a call rejected with E_INVALIDARG
    // reports sign-only use.
    ReportSignOnlyUse();
    if (password == nullptr)
        return E_INVALIDARG;
    KeyRecord* record = nullptr;
    // No credential, no label, and a userValue of 0 are used; check-value verification and the
    // lockout run inside CreatePasswordKeyRecord.
    HRESULT hr =
        CreatePasswordKeyRecord(name, nullptr, password, nullptr, 0, checkId, expectedCheck,
                                checkSalt, checkParameter, keyGuid, &record);
    if (FAILED(hr))
        return hr;
    record->listed = listed;
    // The handle is copied before the record is given to AddKeyRecord, so the value returned to
    // the caller is not read from the record afterwards.
    const KEY_HANDLE created = record->handle;
    hr = AddKeyRecord(record);
    // When the table refuses the record, it is freed here; the record is not referenced anywhere
    // else at this point.
    if (FAILED(hr)) {
        FreeKeyRecord(record, kCategoryPlain);
        return hr;
    }
    // The handle out pointer is optional: with null, the key is still opened and listed, but the
    // caller does not learn its handle.
    if (handle != nullptr)
        *handle = created;
    return S_OK;
}

// Only the credential is examined; every other argument is unnamed and ignored, no lock is taken,
// and a non-null credential still gives E_NOTIMPL.
HRESULT CVQCA::OpenPasswordKeyFromCredential(const WCHAR*, const void* credential, uint32_t,
                                             uint32_t, CountedString, CountedString, uint32_t,
                                             const uint8_t*, KEY_HANDLE*) {
    ReportSignOnlyUse();
    if (credential == nullptr)
        return E_INVALIDARG;
    return E_NOTIMPL;
}

HRESULT CVQCA::UnwrapWithPasswordKey(KEY_HANDLE handle, uint32_t derivationId, CountedString salt,
                                     uint32_t iterations, uint32_t wrapId, CountedString wrapped,
                                     uint32_t family, uint32_t keyLength, uint64_t* keyObject) {
    CLockerScope lock(*this);
    ReportSignOnlyUse();
    if (wrapped == nullptr || keyObject == nullptr)
        return E_INVALIDARG;
    // A handle of valid form that is not in this service's table is forwarded unchanged to
    // parent_; with no parent it is rejected as invalid.
    if (!IsKeyHandle(handle))
        return E_VQ_INVALID_KEY_HANDLE;
    if (FindRecord(handle) == nullptr) {
        if (parent_ == nullptr)
            return E_VQ_INVALID_KEY_HANDLE;
        return parent_->UnwrapWithPasswordKey(handle, derivationId, salt, iterations, wrapId,
                                              wrapped, family, keyLength, keyObject);
    }
    uint32_t keyType = 0, derivation = 0, wrapping = 0, derivedType = 0, derivedLength = 0;
    // The family, derivation id and wrap id are mapped in that order, and the first failure is
    // returned before the record is looked up.
    HRESULT hr = GetFamilyKeyType(family, &keyType);
    if (SUCCEEDED(hr))
        hr = GetPbeMechanism(derivationId, &derivation);
    if (SUCCEEDED(hr))
        hr = GetKeyWrapMechanism(wrapId, &wrapping);
    if (SUCCEEDED(hr))
        hr = SplitDoubleKeyType(keyType, keyLength, &derivedType, &derivedLength);
    if (FAILED(hr))
        return hr;
    KeyRecord* record = nullptr;
    // The kind check comes after the mechanism mapping, so a handle of a non-password key fails
    // only here.
    hr = FindPasswordKey(handle, &record);
    if (FAILED(hr))
        return hr;
    // The IV buffer is sized for the wrap mechanism; derivation fills it along with the key, and
    // the same bytes are then given to the unwrap.
    SecretBytes iv(IvSizeOfMechanism(cryptoTable_, wrapping));
    if (!iv.ok())
        return E_OUTOFMEMORY;
    ModuleObject derived(cryptoTable_);
    hr = cryptoTable_.CryptDeriveKeyFromPassword(
        derivation, record->secretObject, Bytes(salt), CountedStringByteLen(salt), iterations,
        derivedType, derivedLength, derived.out(), iv.get(), iv.size());
    // The unwrap runs only if derivation succeeded, and the module writes the new key object
    // straight to keyObject.
    if (SUCCEEDED(hr))
        hr = cryptoTable_.CryptUnwrapKey(wrapping, derived.get(), Bytes(wrapped),
                                         CountedStringByteLen(wrapped), iv.get(), iv.size(),
                                         keyType, keyLength, keyObject);
    // This line is reached on success and on failure alike, so even a failed unwrap marks the key
    // as used.
    record->lastUsedAt = Now();
    return hr;
}

HRESULT CVQCA::WrapWithPasswordKey(uint64_t keyObject, KEY_HANDLE handle, uint32_t derivationId,
                                   CountedString salt, uint32_t iterations, uint32_t wrapId,
                                   CountedString* wrapped) {
    CLockerScope lock(*this);
    ReportSignOnlyUse();
    if (wrapped == nullptr)
        return E_INVALIDARG;
    if (!IsKeyHandle(handle))
        return E_VQ_INVALID_KEY_HANDLE;
    if (FindRecord(handle) == nullptr) {
        if (parent_ == nullptr)
            return E_VQ_INVALID_KEY_HANDLE;
        return parent_->WrapWithPasswordKey(keyObject, handle, derivationId, salt, iterations,
                                            wrapId, wrapped);
    }
    uint32_t keyType = 0, keyLength = 0, derivation = 0, wrapping = 0;
    uint32_t derivedType = 0, derivedLength = 0;
    // Unlike the unwrap, the type and size of the key come from the module object being wrapped
    // rather than from the caller.
    HRESULT hr = cryptoTable_.CryptGetObjectType(keyObject, &keyType);
    if (SUCCEEDED(hr))
        hr = cryptoTable_.CryptGetObjectSize(keyObject, &keyLength);
    if (SUCCEEDED(hr))
        hr = GetPbeMechanism(derivationId, &derivation);
    if (SUCCEEDED(hr))
        hr = GetKeyWrapMechanism(wrapId, &wrapping);
    if (SUCCEEDED(hr))
        hr = SplitDoubleKeyType(keyType, keyLength, &derivedType, &derivedLength);
    if (FAILED(hr))
        return hr;
    KeyRecord* record = nullptr;
    hr = FindPasswordKey(handle, &record);
    if (FAILED(hr))
        return hr;
    SecretBytes iv(IvSizeOfMechanism(cryptoTable_, wrapping));
    // The module gives the output size for this mechanism and key length; length then serves as
    // the capacity for CryptWrapKey, which sets it to the number of bytes actually written.
    uint32_t length = cryptoTable_.CryptGetOutputLength(wrapping, keyLength);
    SecretBytes output(length);
    // Both buffers are checked together, so a failure of either one gives E_OUTOFMEMORY before any
    // derivation.
    if (!iv.ok() || !output.ok())
        return E_OUTOFMEMORY;
    ModuleObject derived(cryptoTable_);
    hr = cryptoTable_.CryptDeriveKeyFromPassword(
        derivation, record->secretObject, Bytes(salt), CountedStringByteLen(salt), iterations,
        derivedType, derivedLength, derived.out(), iv.get(), iv.size());
    if (SUCCEEDED(hr))
        hr = cryptoTable_.CryptWrapKey(wrapping, derived.get(), keyObject, 0, iv.get(), iv.size(),
                                       output.get(), &length);
    // The key is marked as used before the result is checked, so a failed wrap also moves
    // lastUsedAt.
    record->lastUsedAt = Now();
    if (FAILED(hr))
        return hr;
    // Only the length bytes that were written are copied into a new counted string for the caller;
    // the working buffer remains a SecretBytes.
    CountedString result = CountedStringAllocBytes(output.get(), length);
    if (result == nullptr)
        return E_OUTOFMEMORY;
    *wrapped = result;
    return S_OK;
}

HRESULT CVQCA::DeriveKeyFromPassword(KEY_HANDLE handle, uint32_t derivationId, CountedString salt,
                                     uint32_t iterations, uint32_t ivAlgorithmId, uint32_t family,
                                     uint32_t keyLength, CountedString* iv, uint64_t* keyObject) {
    CLockerScope lock(*this);
    ReportSignOnlyUse();
    if (keyObject == nullptr)
        return E_INVALIDARG;
    if (!IsKeyHandle(handle))
        return E_VQ_INVALID_KEY_HANDLE;
    if (FindRecord(handle) == nullptr) {
        if (parent_ == nullptr)
            return E_VQ_INVALID_KEY_HANDLE;
        return parent_->DeriveKeyFromPassword(handle, derivationId, salt, iterations, ivAlgorithmId,
                                              family, keyLength, iv, keyObject);
    }
    // Here the kind check comes before the mechanism mapping, the reverse of the order in wrap and
    // unwrap.
    KeyRecord* record = nullptr;
    HRESULT hr = FindPasswordKey(handle, &record);
    if (FAILED(hr))
        return hr;
    uint32_t derivation = 0, keyType = 0, ivSize = 0;
    hr = GetPbeMechanism(derivationId, &derivation);
    if (SUCCEEDED(hr))
        hr = GetFamilyKeyType(family, &keyType);
    // An IV is produced only when the caller asks for one. The id is tried first as a wrap
    // mechanism and then as a data mechanism, and the IV size follows whichever matches. With iv
    // null, ivSize stays 0.
    if (SUCCEEDED(hr) && iv != nullptr) {
        uint32_t mechanism = 0;
        // When the wrap lookup fails, hr comes only from the data lookup, so an id unknown to both
        // fails with the data lookup's error.
        if (FAILED(GetKeyWrapMechanism(ivAlgorithmId, &mechanism)))
            hr = GetDataMechanism(ivAlgorithmId, &mechanism);
        if (SUCCEEDED(hr))
            ivSize = IvSizeOfMechanism(cryptoTable_, mechanism);
    }
    if (FAILED(hr))
        return hr;
    SecretBytes ivBytes(ivSize);
    if (!ivBytes.ok())
        return E_OUTOFMEMORY;
    // The derived key object is held as a raw value until it is handed over, so the failure path
    // below must destroy it explicitly.
    uint64_t derived = 0;
    hr = cryptoTable_.CryptDeriveKeyFromPassword(
        derivation, record->secretObject, Bytes(salt), CountedStringByteLen(salt), iterations,
        keyType, keyLength, &derived, ivBytes.get(), ivBytes.size());
    // The use time is recorded before the derivation result is checked, so it moves even on
    // failure.
    record->lastUsedAt = Now();
    if (FAILED(hr))
        return hr;
    if (iv != nullptr) {
        CountedString copy = CountedStringAllocBytes(ivBytes.get(), ivBytes.size());
        if (copy == nullptr) {
            // If the IV copy cannot be allocated, the key object just derived is destroyed, so the
            // failed call leaves no key object behind.
            cryptoTable_.CryptDestroyObject(derived);
            return E_OUTOFMEMORY;
        }
        *iv = copy;
    }
    *keyObject = derived;
    return S_OK;
}

// Uses the same checkId mapping and derivation call as CompareCheckValue, but the caller chooses
// the output length instead of having it taken from an expected value.
HRESULT CVQCA::ComputePasswordCheck(KEY_HANDLE handle, uint32_t checkId, CountedString checkSalt,
                                    uint32_t checkParameter, uint32_t length,
                                    CountedString* check) {
    CLockerScope lock(*this);
    ReportSignOnlyUse();
    if (check == nullptr)
        return E_INVALIDARG;
    if (!IsKeyHandle(handle))
        return E_VQ_INVALID_KEY_HANDLE;
    if (FindRecord(handle) == nullptr) {
        if (parent_ == nullptr)
            return E_VQ_INVALID_KEY_HANDLE;
        return parent_->ComputePasswordCheck(handle, checkId, checkSalt, checkParameter, length,
                                             check);
    }
    KeyRecord* record = nullptr;
    HRESULT hr = FindPasswordKey(handle, &record);
    if (FAILED(hr))
        return hr;
    uint32_t mechanism = 0;
    hr = GetPbaMechanism(checkId, &mechanism);
    if (FAILED(hr))
        return hr;
    SecretBytes value(length);
    if (!value.ok())
        return E_OUTOFMEMORY;
    hr = cryptoTable_.CryptDeriveBytesFromPassword(
        mechanism, record->secretObject, Bytes(checkSalt), CountedStringByteLen(checkSalt),
        checkParameter, value.get(), length);
    if (FAILED(hr))
        return hr;
    // Unlike wrap, unwrap and derive, the use time moves here only after a successful derivation.
    record->lastUsedAt = Now();
    CountedString result = CountedStringAllocBytes(value.get(), length);
    if (result == nullptr)
        return E_OUTOFMEMORY;
    *check = result;
    return S_OK;
}

HRESULT CVQCA::VerifyPassword(KEY_HANDLE handle, uint32_t checkId, CountedString checkSalt,
                              uint32_t checkParameter, CountedString expectedCheck) {
    CLockerScope lock(*this);
    ReportSignOnlyUse();
    if (expectedCheck == nullptr)
        return E_INVALIDARG;
    if (!IsKeyHandle(handle))
        return E_VQ_INVALID_KEY_HANDLE;
    if (FindRecord(handle) == nullptr) {
        if (parent_ == nullptr)
            return E_VQ_INVALID_KEY_HANDLE;
        return parent_->VerifyPassword(handle, checkId, checkSalt, checkParameter, expectedCheck);
    }
    KeyRecord* record = nullptr;
    HRESULT hr = FindPasswordKey(handle, &record);
    if (FAILED(hr))
        return hr;
    // While the lockout refuses, the call returns without deriving anything, so no comparison
    // takes place.
    hr = CheckLockout();
    if (FAILED(hr))
        return hr;
    hr = CompareCheckValue(checkId, expectedCheck, checkSalt, checkParameter, record);
    // A mismatch is recorded against the record's access type and label, and the mismatch code is
    // returned to the caller.
    if (hr == E_VQ_CHECK_VECTOR_FAILED) {
        RecordFailure(record->accessType, record->label);
        return hr;
    }
    // The use time moves only on a match; other errors leave it unchanged.
    if (SUCCEEDED(hr))
        record->lastUsedAt = Now();
    return hr;
}

// ===================================================================
// The lockout
// ===================================================================

HRESULT CVQCA::CheckLockout() {
    CLockerScope lock(*this);
    // With no lockout_ object, every check passes; this method takes the service lock again even
    // when called from methods that already hold it.
    return lockout_ != nullptr ? lockout_->CheckLockout() : S_OK;
}

HRESULT CVQCA::RecordFailure(uint32_t type, const WCHAR* name) {
    CLockerScope lock(*this);
    // With no lockout_ object, failures are not counted anywhere and S_OK is returned.
    return lockout_ != nullptr ? lockout_->RecordFailure(type, name) : S_OK;
}
