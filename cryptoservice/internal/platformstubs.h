// The platform facilities of the crypto service that this platform does not
// have: a key store with its own RSA keys, a notification registry, a key
// timer and a key-store registration. Each is a stateless stand-in with fixed
// answers; the service's operations branch on those answers, so a real
// facility must keep the calls and the meaning of each answer.
#pragma once
#ifndef VYN_INTERNAL_CRYPTOSERVICE
#error "this header is internal to vyn_cryptoservice"
#endif

#include <cstdint>

#include "crypto/servicerecords.h"
#include "runtime/types.h"

class CVQCA;

namespace vqca {

// A key of the platform key store. A plain count (callers hold the service
// lock), starting at 1; no stub ever creates one.
struct ProviderKey {
    uint32_t references = 1;
};

struct KeyStore {};
struct NotifyRegistry {};
struct KeyStoreRegistration {};
struct KeyTimer {};

// The callback the key store would call about its keys; never called here.
typedef HRESULT (*KeyStoreCallback)(CVQCA* service, uint32_t event);

// ---- Key store and provider keys ----
void KeyStoreInit(KeyStore* store);
void KeyStoreSetCallback(KeyStore* store, KeyStoreCallback callback, CVQCA* service);
void KeyStoreDestroy(KeyStore* store);
// No keys: null and 0, status 0.
HRESULT KeyStoreEnumKeys(KeyStore* store, uint32_t signOnly, TokenKeyRef** keys, uint32_t* count);
HRESULT KeyStoreEnumKeysEx(KeyStore* store, const void* table, uint32_t flags, TokenKeyRef** keys,
                           uint32_t* count);
// E_NOTFOUND.
HRESULT KeyStoreFindCertificateKeys(KeyStore* store, const void* table, CountedString certificate,
                                    uint32_t mode, uint32_t flag, void* context,
                                    ProviderKey*** keys, uint32_t* count);
HRESULT KeyStoreFindKey(KeyStore* store, const WCHAR* name, const WCHAR* secondName,
                        ProviderKey** key);

void ProviderKeyAddRef(ProviderKey* key);
void ProviderKeyRelease(ProviderKey* key);
// Each answers E_NOTIMPL.
HRESULT ProviderKeyCanUse(ProviderKey* key);
HRESULT ProviderKeyDecrypt(ProviderKey* key);
HRESULT ProviderKeyClose(ProviderKey* key);
HRESULT ProviderKeySetContext(ProviderKey* key);
HRESULT ProviderKeySignInit(ProviderKey* key);
HRESULT ProviderKeySignUpdate(ProviderKey* key);
HRESULT ProviderKeySignFinal(ProviderKey* key);
HRESULT ProviderKeyAbort(ProviderKey* key);
// 0.
HRESULT ProviderKeyPrepare();

// ---- Notification registry ----
void NotifyInit(NotifyRegistry* registry);
HRESULT NotifyStart(NotifyRegistry* registry);
void NotifyStop(NotifyRegistry* registry);
void NotifyDestroy(NotifyRegistry* registry);
HRESULT NotifyAddSink(NotifyRegistry* registry, IUnknown* sink, uint32_t* cookie);
HRESULT NotifySetSink(NotifyRegistry* registry, uint32_t value);
// 0, and the value reported is 0.
HRESULT NotifyQuery(NotifyRegistry* registry, uint32_t value, uint32_t* answer);
HRESULT NotifyValue();
HRESULT NotifyKeyAdded(NotifyRegistry* registry, KEY_HANDLE handle);
HRESULT NotifyKeyRemoved(NotifyRegistry* registry, KEY_HANDLE handle);

// ---- Key timer (never created in this system) ----
HRESULT KeyTimerCreate(uint32_t timeout, void (*callback)(CVQCA*), CVQCA* service,
                       KeyTimer** timer);
HRESULT KeyTimerTouch(KeyTimer* timer, KEY_HANDLE handle);
HRESULT KeyTimerForget(KeyTimer* timer, KEY_HANDLE handle);
void KeyTimerStop(KeyTimer* timer);

// ---- Key-store registration ----
// A misuse report when *registration already holds an object; then a new one.
HRESULT KeyStoreRegister(IVQCA* service, KeyStoreRegistration** registration);
HRESULT KeyStoreKeyAdded(KeyStoreRegistration* registration, KEY_HANDLE handle, uint32_t index,
                         uint32_t zero);
HRESULT KeyStoreKeyRemoved(KeyStoreRegistration* registration, KEY_HANDLE handle);
// Deletes the object.
void KeyStoreUnregister(KeyStoreRegistration* registration);

} // namespace vqca
