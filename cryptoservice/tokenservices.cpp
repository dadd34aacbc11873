// The token services of the crypto service: loading the PKCS #11 libraries
// on first use, listing tokens, slots and libraries, the PIN login, the
// presence check of a token key, and dropping and reloading everything
// token-related (after a resume, or on request).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

#include "cryptoservice/internal/p11setup.h"
#include "cryptoservice/internal/tokenkeys.h"
#include "cryptoservice/internal/vqca.h"
#include "runtime/checks.h"
#include "runtime/status.h"

using namespace vqca;

namespace {

// Releases the object and nulls the caller's pointer through the reference, so a second call on
// the same member does nothing and a null pointer is left as it is.
template <class T> void ReleaseAndClear(T*& pointer) {
    if (pointer != nullptr) {
        pointer->Release();
        pointer = nullptr;
    }
}

// Path, manufacturer, description and version of one library wrapper, into
// the four texts of a library record. A failing C_GetInfo is returned.
HRESULT DescribeLibrary(iP11Wrapper* wrapper, const WCHAR* path, CountedString* pathText,
                        CountedString* manufacturer, CountedString* description,
                        CountedString* version) {
    CK_INFO info;
    memset(&info, 0, sizeof info);
    *pathText = CountedStringDup(path != nullptr ? path : L"");
    if (*pathText == nullptr)
        return E_OUTOFMEMORY;
    // If this fails, pathText is already allocated; both callers free whatever texts were set in
    // the record.
    HRESULT hr = wrapper->C_GetInfo(&info);
    if (FAILED(hr))
        return hr;
    *manufacturer = P11FieldText(info.manufacturerID, sizeof info.manufacturerID);
    *description = P11FieldText(info.libraryDescription, sizeof info.libraryDescription);
    // The version is written as major.minor in decimal, so major 2 and minor 40 give L"2.40"; 32
    // wide characters hold two unsigned numbers of at most ten digits each plus the dot.
    WCHAR text[32];
    swprintf(text, 32, L"%u.%u", static_cast<unsigned>(info.libraryVersion.major),
             static_cast<unsigned>(info.libraryVersion.minor));
    *version = CountedStringDup(text);
    // All three texts are allocated before a single check, so any one that failed is null while
    // the others stay set for the caller to free.
    if (*manufacturer == nullptr || *description == nullptr || *version == nullptr)
        return E_OUTOFMEMORY;
    return S_OK;
}

} // namespace

// ===================================================================
// The collection
// ===================================================================

iP11Collection* CVQCA::P11() const {
    // The member is held as IUnknown; the cast yields null when the loaded object is not an
    // iP11Collection, and callers turn that into E_UNEXPECTED.
    return p11_ != nullptr ? dynamic_cast<iP11Collection*>(p11_) : nullptr;
}

HRESULT CVQCA::LoadP11Libraries() {
    CLockerScope lock(*this);
    // This states the precondition that any previous collection was dropped before loading.
    VQ_RUNTIME_CHECK(p11_ == nullptr);
    ReleaseAndClear(p11_);
    IUnknown* collection = nullptr;
    HRESULT hr = Hooks().loadP11Libraries(this, &collection);
    // The pointer is stored even when the hook fails, so whatever it returned is owned here and
    // released by the next ReleaseAndClear.
    p11_ = collection;
    if (FAILED(hr))
        return hr;
    if (P11() == nullptr)
        return E_UNEXPECTED;
    // Once through the tokens, so that every slot with a token is known to
    // the collection from the start.
    EnumTokens(nullptr, nullptr);
    return S_OK;
}

// Every public token method calls this while already holding the lock, so the lock is taken again
// here by the same thread.
HRESULT CVQCA::EnsureP11Libraries() {
    CLockerScope lock(*this);
    if (p11_ == nullptr) {
        HRESULT hr = LoadP11Libraries();
        if (FAILED(hr))
            return hr;
    }
    // After a hook failure p11_ may hold an object that is not a collection; each later call then
    // returns E_UNEXPECTED rather than loading again.
    return P11() != nullptr ? S_OK : E_UNEXPECTED;
}

// ===================================================================
// Slots, tokens and libraries
// ===================================================================

HRESULT CVQCA::EnumTokenSlots(uint64_t** slots, uint32_t* count) {
    // The list output is cleared before the argument check, so the caller sees null on every
    // failure; slots may be null when only the count is wanted.
    if (slots != nullptr)
        *slots = nullptr;
    if (count == nullptr)
        return E_INVALIDARG;
    *count = 0;
    CLockerScope lock(*this);
    HRESULT hr = EnsureP11Libraries();
    if (FAILED(hr))
        return hr;
    return ListTokenSlots(P11(), slots, count);
}

HRESULT CVQCA::EnumTokens(TokenListRecord** records, uint32_t* count) {
    CLockerScope lock(*this);
    // Both outputs are optional; LoadP11Libraries passes null for both.
    if (records != nullptr)
        *records = nullptr;
    if (count != nullptr)
        *count = 0;
    HRESULT hr = EnsureP11Libraries();
    if (FAILED(hr))
        return hr;
    return BuildTokenList(static_cast<IVQCA*>(this), nullptr, records, count);
}

HRESULT CVQCA::GetTokenInfo(uint64_t slot, TokenListRecord* record) {
    if (record == nullptr)
        return E_INVALIDARG;
    CLockerScope lock(*this);
    HRESULT hr = EnsureP11Libraries();
    if (SUCCEEDED(hr))
        hr = DescribeToken(P11(), slot, record);
    if (SUCCEEDED(hr))
        hr = ApplyLibraryOptions(P11(), this, slot, record);
    // A failure at either step clears the record, so a partly described record never comes back
    // with an error.
    if (FAILED(hr))
        ClearTokenInfo(record);
    return hr;
}

HRESULT CVQCA::LoginToken(uint64_t slot, const WCHAR* pin) {
    if (slot == 0)
        return E_INVALIDARG;
    CLockerScope lock(*this);
    HRESULT hr = EnsureP11Libraries();
    if (FAILED(hr))
        return hr;
    return LoginTokenWithPin(P11(), slot, pin);
}

HRESULT CVQCA::EnumP11Libraries(TokenDetailRecord** records, uint32_t* count) {
    if (records != nullptr)
        *records = nullptr;
    if (count != nullptr)
        *count = 0;
    CLockerScope lock(*this);
    HRESULT hr = EnsureP11Libraries();
    if (FAILED(hr))
        return hr;
    WCHAR** paths = nullptr;
    iP11Wrapper** wrappers = nullptr;
    uint32_t n = 0;
    // The collection hands back parallel arrays of n paths and n wrapper references, which this
    // method must free and release.
    hr = P11()->GetLibraries(&paths, &wrappers, &n);
    if (FAILED(hr))
        return hr;
    TokenDetailRecord* array = nullptr;
    // calloc zeroes the records, so after a failure at, say, index 1 of 3, records 1 and 2 hold
    // null texts and the whole array can be freed with n.
    if (n > 0 && (array = static_cast<TokenDetailRecord*>(calloc(n, sizeof *array))) == nullptr)
        hr = E_OUTOFMEMORY;
    for (uint32_t i = 0; SUCCEEDED(hr) && i < n; ++i)
        hr = DescribeLibrary(wrappers[i], paths[i], &array[i].libraryPath, &array[i].manufacturer,
                             &array[i].description, &array[i].versionText);
    // Paths and wrapper references are released in every case, including when the describe loop
    // stopped early.
    for (uint32_t i = 0; i < n; ++i) {
        free(paths[i]);
        wrappers[i]->Release();
    }
    free(paths);
    free(wrappers);
    // With records null the array is built and then freed, yet the count still reports n, so three
    // libraries give a count of 3 and no records.
    if (FAILED(hr) || records == nullptr) {
        if (array != nullptr)
            FreeP11LibraryInfoArray(array, n);
        if (FAILED(hr))
            return hr;
    } else {
        *records = array;
    }
    if (count != nullptr)
        *count = n;
    return S_OK;
}

HRESULT CVQCA::GetTokenLibraryInfo(uint64_t slot, TokenLibraryRecord* record) {
    CLockerScope lock(*this);
    HRESULT hr = EnsureP11Libraries();
    if (FAILED(hr))
        return hr;
    iP11Wrapper* wrapper = nullptr;
    // The wrapper reference obtained here is released after its library is described.
    hr = P11()->GetSlotWrapper(slot, &wrapper);
    if (FAILED(hr))
        return hr;
    WCHAR* path = nullptr;
    hr = wrapper->GetLibraryPath(&path);
    // Zero-initialized so the cleanup below frees only texts that were actually set.
    TokenLibraryRecord made{};
    if (SUCCEEDED(hr))
        hr = DescribeLibrary(wrapper, path, &made.libraryPath, &made.manufacturer,
                             &made.description, &made.versionText);
    free(path);
    wrapper->Release();
    // A null record also lands here: the texts are freed and hr, which is then S_OK, is returned.
    if (FAILED(hr) || record == nullptr) {
        CountedStringFree(made.libraryPath);
        CountedStringFree(made.manufacturer);
        CountedStringFree(made.description);
        CountedStringFree(made.versionText);
        return hr;
    }
    *record = made;
    return S_OK;
}

HRESULT CVQCA::EnumTokenCertificates(uint64_t slot, CountedString** certificates, uint32_t* count) {
    if (certificates != nullptr)
        *certificates = nullptr;
    if (slot == 0 || count == nullptr)
        return E_INVALIDARG;
    *count = 0;
    CLockerScope lock(*this);
    HRESULT hr = EnsureP11Libraries();
    if (FAILED(hr))
        return hr;
    TokenKeyLoader loader(&cryptoTable_, signOnly_);
    hr = loader.LoadTokenCertificates(P11(), slot);
    if (FAILED(hr))
        return hr;
    // The loader takes the certificates of the given slot that match the crypto table and the
    // signOnly_ setting it was built with.
    return loader.GetCertificates(certificates, count);
}

// ===================================================================
// Token keys
// ===================================================================

HRESULT CVQCA::GetTokenSlotOfKey(KEY_HANDLE handle, uint64_t* slot) {
    if (slot == nullptr)
        return E_INVALIDARG;
    CLockerScope lock(*this);
    auto it = keys_.find(handle);
    // Handles unknown to this object are passed to parent3_ when one is set.
    if (it == keys_.end())
        return parent3_ != nullptr ? parent3_->GetTokenSlotOfKey(handle, slot)
                                   : E_VQ_INVALID_KEY_HANDLE;
    const KeyRecord* record = it->second;
    if (record->releasing)
        return E_VQ_INVALID_KEY_HANDLE;
    if (record->source != kSourceToken)
        return E_VQ_CRYPTO_KEYTYPE_INVALID;
    *slot = record->tokenSlot;
    return S_OK;
}

// With release nonzero, a key whose token is gone is released and S_FALSE returned; with zero it
// stays and E_NOTFOUND is returned.
HRESULT CVQCA::CheckTokenKey(KEY_HANDLE handle, uint32_t release) {
    if (!IsKeyHandle(handle))
        return E_VQ_INVALID_KEY_HANDLE;
    CLockerScope lock(*this);
    auto it = keys_.find(handle);
    if (it == keys_.end())
        return parent_ != nullptr ? parent_->CheckTokenKey(handle, release)
                                  : E_VQ_INVALID_KEY_HANDLE;
    const KeyRecord* record = it->second;
    if (record->releasing || record->kind != kKindRsa || record->source != kSourceToken)
        return E_VQ_INVALID_KEY_HANDLE;
    bool present = false;
    if (iP11Collection* collection = P11()) {
        // A null value with length 0 asks only for the attribute's size, which checks that the
        // object still exists without copying the modulus.
        CK_ATTRIBUTE modulus = {CKA_MODULUS, nullptr, 0};
        CK_SESSION_INFO session;
        CK_TOKEN_INFO token;
        memset(&session, 0, sizeof session);
        // The checks run in order and stop at the first failure; without a collection the key
        // counts as absent.
        present = SUCCEEDED(collection->C_GetAttributeValue(record->tokenSession,
                                                            record->tokenObject, &modulus, 1)) &&
                  SUCCEEDED(collection->C_GetSessionInfo(record->tokenSession, &session)) &&
                  (session.state & 3) != 0 &&
                  SUCCEEDED(collection->C_GetTokenInfo(record->tokenSlot, &token));
    }
    if (present)
        return S_OK;
    if (!release)
        return E_NOTFOUND;
    // A failed release is reported as an invalid handle, a successful one as S_FALSE.
    return FAILED(ReleaseKeyInCategory(handle, kCategoryPlain)) ? E_VQ_INVALID_KEY_HANDLE : S_FALSE;
}

// ===================================================================
// Reload and reset
// ===================================================================

HRESULT CVQCA::ReloadTokens() {
    CLockerScope lock(*this);
    // Token keys first, while their sessions still have a collection.
    for (;;) {
        KEY_HANDLE next = 0;
        for (const auto& entry : keys_) {
            if (entry.second->source == kSourceToken && !entry.second->releasing) {
                next = entry.first;
                break;
            }
        }
        if (next == 0)
            break;
        ReleaseKeyInCategory(next, kCategoryPlain);
    }
    ReleaseAndClear(p11_);
    // With loading deferred or suppressed, the collection stays empty until the next
    // EnsureP11Libraries call loads it.
    if (p11Deferred_ || noImmediateP11Reload_)
        return S_OK;
    return LoadP11Libraries();
}

// Unlike ReloadTokens, this keeps token keys and does not consult noImmediateP11Reload_.
HRESULT CVQCA::ResetTokens() {
    CLockerScope lock(*this);
    ReleaseAndClear(p11_);
    if (p11Deferred_)
        return S_OK;
    return LoadP11Libraries();
}

HRESULT CVQCA::SuppressImmediateP11Reload() {
    CLockerScope lock(*this);
    // Only ReloadTokens reads this flag, and nothing in this file clears it.
    noImmediateP11Reload_ = TRUE;
    return S_OK;
}
