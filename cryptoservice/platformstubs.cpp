// The platform facilities that are stubs on this platform, with their fixed
// answers, and the service operations that exist only for platform-provider
// keys.
#include "cryptoservice/internal/platformstubs.h"

#include <cstring>
#include <new>

#include "cryptoservice/internal/vqca.h"
#include "runtime/checks.h"
#include "runtime/system.h"

namespace vqca {

// ---- Key store and provider keys ----

void KeyStoreInit(KeyStore*) {}
// The callback and the service pointer are dropped, so the key store never calls back into the
// service.
void KeyStoreSetCallback(KeyStore*, KeyStoreCallback, CVQCA*) {}
void KeyStoreDestroy(KeyStore*) {}

// Each out pointer is optional; whatever is given receives an empty list, namely a null array and
// a count of 0, and the call succeeds.
HRESULT KeyStoreEnumKeys(KeyStore*, uint32_t, TokenKeyRef** keys, uint32_t* count) {
    if (keys != nullptr)
        *keys = nullptr;
    if (count != nullptr)
        *count = 0;
    return S_OK;
}

// The store, table and flags are dropped, and the call forwards to KeyStoreEnumKeys, so it gives
// the same empty answer.
HRESULT KeyStoreEnumKeysEx(KeyStore*, const void*, uint32_t, TokenKeyRef** keys, uint32_t* count) {
    return KeyStoreEnumKeys(nullptr, 0, keys, count);
}

// No certificate ever matches, and the key-array and count out pointers are left unwritten.
HRESULT KeyStoreFindCertificateKeys(KeyStore*, const void*, CountedString, uint32_t, uint32_t,
                                    void*, ProviderKey***, uint32_t*) {
    return E_NOTFOUND;
}

// Every lookup fails with E_NOTFOUND and leaves the key pointer unwritten; OpenProviderKey returns
// this result as its own.
HRESULT KeyStoreFindKey(KeyStore*, const WCHAR*, const WCHAR*, ProviderKey**) {
    return E_NOTFOUND;
}

// A null key is ignored, so callers may pass an unset pointer.
void ProviderKeyAddRef(ProviderKey* key) {
    if (key != nullptr)
        ++key->references;
}

// A count of 1 or less deletes the key instead of decrementing it, so a key holding one reference
// is freed by a single release, and a count of 0 also deletes.
void ProviderKeyRelease(ProviderKey* key) {
    if (key == nullptr)
        return;
    if (key->references <= 1)
        delete key;
    else
        --key->references;
}

// All eight key operations from here on refuse with E_NOTIMPL, whatever key they are given.
HRESULT ProviderKeyCanUse(ProviderKey*) {
    return E_NOTIMPL;
}
HRESULT ProviderKeyDecrypt(ProviderKey*) {
    return E_NOTIMPL;
}
HRESULT ProviderKeyClose(ProviderKey*) {
    return E_NOTIMPL;
}
HRESULT ProviderKeySetContext(ProviderKey*) {
    return E_NOTIMPL;
}
HRESULT ProviderKeySignInit(ProviderKey*) {
    return E_NOTIMPL;
}
HRESULT ProviderKeySignUpdate(ProviderKey*) {
    return E_NOTIMPL;
}
HRESULT ProviderKeySignFinal(ProviderKey*) {
    return E_NOTIMPL;
}
HRESULT ProviderKeyAbort(ProviderKey*) {
    return E_NOTIMPL;
}
// Preparation succeeds without doing any work.
HRESULT ProviderKeyPrepare() {
    return S_OK;
}

// ---- Notification registry ----

void NotifyInit(NotifyRegistry*) {}
// Starting always succeeds, and nothing is started.
HRESULT NotifyStart(NotifyRegistry*) {
    return S_OK;
}
void NotifyStop(NotifyRegistry*) {}
void NotifyDestroy(NotifyRegistry*) {}

// The sink is not stored; every sink receives cookie 0, so cookies cannot tell sinks apart.
HRESULT NotifyAddSink(NotifyRegistry*, IUnknown*, uint32_t* cookie) {
    if (cookie != nullptr)
        *cookie = 0;
    return S_OK;
}

HRESULT NotifySetSink(NotifyRegistry*, uint32_t) {
    return S_OK;
}

// Every query answers 0 when an answer pointer is given, and succeeds.
HRESULT NotifyQuery(NotifyRegistry*, uint32_t, uint32_t* answer) {
    if (answer != nullptr)
        *answer = 0;
    return S_OK;
}

HRESULT NotifyValue() {
    return S_OK;
}
HRESULT NotifyKeyAdded(NotifyRegistry*, KEY_HANDLE) {
    return S_OK;
}
HRESULT NotifyKeyRemoved(NotifyRegistry*, KEY_HANDLE) {
    return S_OK;
}

// ---- Key timer ----

namespace {
// One object shared by the whole process stands for every key timer.
KeyTimer g_fixedTimer;
}

// Each creation returns the address of the same shared object; the interval, callback and service
// are dropped, so no callback is ever called.
HRESULT KeyTimerCreate(uint32_t, void (*)(CVQCA*), CVQCA*, KeyTimer** timer) {
    if (timer != nullptr)
        *timer = &g_fixedTimer;
    return S_OK;
}
// Touching and forgetting keys have no effect and always succeed.
HRESULT KeyTimerTouch(KeyTimer*, KEY_HANDLE) {
    return S_OK;
}
HRESULT KeyTimerForget(KeyTimer*, KEY_HANDLE) {
    return S_OK;
}
void KeyTimerStop(KeyTimer*) {}

// ---- Key-store registration ----

HRESULT KeyStoreRegister(IVQCA*, KeyStoreRegistration** registration) {
    if (registration == nullptr)
        return E_INVALIDARG;
    // The caller's pointer must be null on entry, so a registration is never overwritten by a
    // second call.
    VQ_RUNTIME_CHECK(*registration == nullptr);
    *registration = new (std::nothrow) KeyStoreRegistration();
    // The object is allocated without throwing; a failed allocation leaves null in the caller's
    // pointer and returns E_OUTOFMEMORY.
    return *registration != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT KeyStoreKeyAdded(KeyStoreRegistration*, KEY_HANDLE, uint32_t, uint32_t) {
    return S_OK;
}
HRESULT KeyStoreKeyRemoved(KeyStoreRegistration*, KEY_HANDLE) {
    return S_OK;
}
void KeyStoreUnregister(KeyStoreRegistration* registration) {
    // The registration made by KeyStoreRegister is deleted here; null is accepted, since delete
    // ignores it.
    delete registration;
}

} // namespace vqca

using namespace vqca;

// ===================================================================
// The single-sign-on provider
// ===================================================================

namespace {

// The single-sign-on provider: Start and Stop succeed, and every other method refuses or finds
// nothing.
class CSsoPwdWin : public virtual CVQInternalComRootTpl<CSsoPwdWin>, public virtual IVQCASP {
public:
    VQ_COM_ROOT_IUNKNOWN(CSsoPwdWin)
    VQ_INTERFACE_MAP_BEGIN(IVQCASP)
    VQ_INTERFACE_ENTRY(IVQCASP)
    VQ_INTERFACE_MAP_END()

    HRESULT Start(const GUID*, uint32_t) override { return S_OK; }
    HRESULT Stop() override { return S_OK; }
    HRESULT GetLogonCredentials(CountedString*, CountedString*, uint32_t) override {
        return E_NOTIMPL;
    }
    HRESULT Unsupported4() override { return E_NOTIMPL; }
    HRESULT Unsupported5() override { return E_NOTIMPL; }
    // No password is ever supplied by single sign-on on this platform.
    HRESULT GetAccessPassword(const WCHAR*, uint32_t, CountedString*) override {
        // The password out pointer is left unwritten on this answer.
        return E_NOTFOUND;
    }
};

// ===================================================================
// The key-store manager
// ===================================================================

class CCspCngMgr;
// The process-wide manager; holds no reference of its own. Read and written
// under the calling service's lock.
CCspCngMgr* g_manager = nullptr;

class CCspCngMgr : public virtual CVQInternalComRootTpl<CCspCngMgr>, public virtual iCspCngMgr {
public:
    CCspCngMgr() = default;
    // g_manager is cleared only when it points at this object, so a later GetCspCngMgr creates a
    // new manager instead of reaching a destroyed one.
    ~CCspCngMgr() override {
        if (g_manager == this)
            g_manager = nullptr;
    }

    VQ_COM_ROOT_IUNKNOWN(CCspCngMgr)
    VQ_INTERFACE_MAP_BEGIN(iCspCngMgr)
    VQ_INTERFACE_ENTRY(iCspCngMgr)
    VQ_INTERFACE_MAP_END()

    HRESULT AcceptProviderKey(void*, uint64_t) override { return E_NOTIMPL; }
    // Rejection has no effect and gives no result.
    void RejectProviderKey(void*, uint64_t) override {}

private:
    CLockerCriticalSection lock_;
};

} // namespace

HRESULT CreateSsoPwdWin(IVQCASP** provider) {
    if (provider == nullptr)
        return E_INVALIDARG;
    // The new object is returned through the IVQCASP interface; failures come straight from
    // CreateInstance.
    return CVQInternalComRootTpl<CSsoPwdWin>::CreateInstance(IID_IVQCASP,
                                                             reinterpret_cast<void**>(provider));
}

HRESULT CreateCspCngMgr(const IID& iid, void** out) {
    if (out == nullptr)
        return E_INVALIDARG;
    return CVQInternalComRootTpl<CCspCngMgr>::CreateInstance(iid, out);
}

// The process-wide manager is reused when one exists; otherwise one is created and recorded in
// g_manager without adding a reference of its own.
HRESULT GetCspCngMgr(iCspCngMgr** out) {
    if (out == nullptr)
        return E_INVALIDARG;
    if (g_manager != nullptr) {
        HRESULT hr = g_manager->QueryInterface(IID_iCspCngMgr, reinterpret_cast<void**>(out));
        // Any success code from QueryInterface is reduced to S_OK, and the interface it returns
        // carries the caller's reference, as COM requires.
        return FAILED(hr) ? hr : S_OK;
    }
    void* created = nullptr;
    HRESULT hr = CreateCspCngMgr(IID_iCspCngMgr, &created);
    if (FAILED(hr))
        return hr;
    iCspCngMgr* manager = static_cast<iCspCngMgr*>(created);
    // The concrete class is recovered so that the destructor can compare g_manager with this.
    g_manager = dynamic_cast<CCspCngMgr*>(manager);
    *out = manager;
    return S_OK;
}

// ===================================================================
// The service operations for provider keys
// ===================================================================

HRESULT CVQCA::OpenProviderKey(const WCHAR* name, const void*, const void*, const WCHAR* secondName,
                               const uint8_t* keyGuid, CountedString, KEY_HANDLE* handle) {
    // Both keyGuid and handle are required even though, with this key store, the result is always
    // KeyStoreFindKey's E_NOTFOUND and handle is never written.
    if (keyGuid == nullptr || handle == nullptr)
        return E_INVALIDARG;
    CLockerScope lock(*this);
    ProviderKey* key = nullptr;
    // With a real key store the found key's certificate would be checked and
    // the key registered with RegisterProviderKey.
    return KeyStoreFindKey(keyStoreStub_, name, secondName, &key);
}

HRESULT CVQCA::LoadProviderKeys(uint32_t, const void*, const void* table, uint32_t flags,
                                const void*) {
    CLockerScope lock(*this);
    // The manager is fetched once and kept in providerManager_ for later calls.
    if (providerManager_ == nullptr) {
        HRESULT hr = GetCspCngMgr(&providerManager_);
        if (FAILED(hr))
            return hr;
    }
    TokenKeyRef* keys = nullptr;
    uint32_t count = 0;
    HRESULT hr = KeyStoreEnumKeysEx(keyStoreStub_, table, flags, &keys, &count);
    if (FAILED(hr))
        return hr;
    // The stub answers no keys; a real store's keys would be checked and
    // registered here.
    FreeTokenKeyRefArray(keys, count);
    // The result is E_NOTFOUND even when enumeration succeeded, because no key was registered.
    return E_NOTFOUND;
}

HRESULT CVQCA::EnumProviderKeys(TokenKeyRef** keys, uint32_t* count) {
    // signOnly_ is passed as the flags value to the enumeration.
    return KeyStoreEnumKeys(keyStoreStub_, signOnly_, keys, count);
}

HRESULT CVQCA::EnumProviderKeysEx(uint32_t flags, TokenKeyRef** keys, uint32_t* count) {
    // Only bit 0 of the caller's flags is merged in; for example, flags 3 with signOnly_ 0 passes
    // 1.
    return KeyStoreEnumKeys(keyStoreStub_, signOnly_ | (flags & 1), keys, count);
}

HRESULT CVQCA::RegisterProviderKey(ProviderKey* key, const uint8_t* keyGuid, const WCHAR* label,
                                   const WCHAR* name, CountedString certificate,
                                   uint32_t checkStatus, uint64_t notBefore, uint64_t notAfter,
                                   KEY_HANDLE* handle) {
    // keyGuid is required by the runtime check but not by the argument test that follows, so a
    // null keyGuid only leaves the record's keyGuid field as constructed.
    VQ_RUNTIME_CHECK(key != nullptr && keyGuid != nullptr && handle != nullptr);
    if (key == nullptr || handle == nullptr)
        return E_INVALIDARG;
    CLockerScope lock(*this);
    KeyRecord* record = new (std::nothrow) KeyRecord();
    if (record == nullptr)
        return E_OUTOFMEMORY;
    // The handle carries the provider mark, so it can be told apart from handles of password keys.
    record->handle = NewKeyHandle(kHandleMarkProvider);
    record->kind = kKindRsa;
    record->source = kSourceProvider;
    record->accessType = kAccessProvider;
    if (keyGuid != nullptr)
        memcpy(record->keyGuid, keyGuid, 16);
    HRESULT hr = S_OK;
    // Unlike CreatePasswordKeyRecord, each allocation is attempted even after an earlier one
    // failed; hr only remembers that some allocation failed.
    if (label != nullptr && (record->label = CountedStringDup(label)) == nullptr)
        hr = E_OUTOFMEMORY;
    if (name != nullptr && (record->name = CountedStringDup(name)) == nullptr)
        hr = E_OUTOFMEMORY;
    if (certificate != nullptr && (record->certificate = CountedStringAllocBytes(
                                       certificate, CountedStringByteLen(certificate))) == nullptr)
        hr = E_OUTOFMEMORY;
    if (FAILED(hr)) {
        FreeKeyRecord(record, kCategoryPlain);
        return hr;
    }
    // The reference is taken only after every allocation has succeeded, so the early failure
    // return above holds no reference to the key.
    ProviderKeyAddRef(key);
    record->providerKey = key;
    record->certStatus = checkStatus;
    // notAfter goes into certValue1 and notBefore into certValue2, the reverse of the parameter
    // order.
    record->certValue1 = notAfter;
    record->certValue2 = notBefore;
    uint64_t now = 0;
    // The timestamps here come from FileTimeNow, not from Now as in CreatePasswordKeyRecord.
    FileTimeNow(&now);
    record->createdAt = record->lastUsedAt = now;
    record->listed = TRUE;
    // Inserting into keys_ can throw bad_alloc; the throw is caught, the record is freed, and
    // E_OUTOFMEMORY is returned.
    try {
        keys_[record->handle] = record;
    } catch (const std::bad_alloc&) {
        FreeKeyRecord(record, kCategoryPlain);
        return E_OUTOFMEMORY;
    }
    // The trust state of the key's certificate is started with the trust
    // services of the service.
    if (notifyStub_ != nullptr)
        NotifyKeyAdded(notifyStub_, record->handle);
    // The results of the notification and timer calls are ignored; with these stubs both calls
    // always return S_OK.
    KeyTimerTouch(keyTimer_, record->handle);
    *handle = record->handle;
    return S_OK;
}
