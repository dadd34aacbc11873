// The crypto service object: construction, interface lookup, start-up and
// shutdown, the parent service, the key table's entry and exit (AddKeyRecord,
// ReleaseKey), the notification operations and the power events.
#include "cryptoservice/internal/vqca.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "config/settings.h"
#include "crypto/algcatalogue.h"
#include "cryptoservice/internal/p11setup.h"
#include "cryptoservice/internal/powerlistener.h"
#include "runtime/checks.h"
#include "runtime/system.h"

using namespace vqca;

namespace {

void PowerEventToService(void* service, uint32_t event) {
    CVQCA::OnPowerEvent(static_cast<CVQCA*>(service), event);
}
// Returns the listener thread through an opaque pointer, so ServiceHooks need not know the
// listener's type. `*listener` is written even when `hr` fails: it holds whatever
// StartPowerEventListener left in `thread`, which is null if that call never set it.
HRESULT StartServicePowerListener(CVQCA* service, void** listener) {
    _PowerEvtListenerThread* thread = nullptr;
    HRESULT hr = StartPowerEventListener(PowerEventToService, service, &thread);
    *listener = thread;
    return hr;
}
// Casts the opaque pointer from StartServicePowerListener back to the listener thread before
// stopping it.
void StopServicePowerListener(void* listener) {
    StopPowerEventListener(static_cast<_PowerEvtListenerThread*>(listener));
}

// These are the default entries for trust creation, trust policy, P11 loading, and starting and
// stopping the power listener. `g_hooks` starts as a copy of them, so single entries can be
// swapped through Hooks() and restored from DefaultHooks().
const ServiceHooks kDefaultHooks = {ServiceCreateTrust, ServiceApplyTrustPolicy,
                                    LoadConfiguredP11Libraries, StartServicePowerListener,
                                    StopServicePowerListener};
ServiceHooks g_hooks = kDefaultHooks;

// The key store's callback: the store never calls it on this platform.
HRESULT KeyStoreEvent(CVQCA*, uint32_t) {
    return S_OK;
}

// Nulling the pointer after Release makes a second call on the same member a no-op.
template <class T> void ReleaseAndClear(T*& pointer) {
    if (pointer != nullptr) {
        pointer->Release();
        pointer = nullptr;
    }
}

} // namespace

namespace vqca {
// Returns the table by mutable reference. InitializeInternal, Shutdown, CreateTrust and
// ApplyTrustPolicy read the entry at each call, so a replaced entry takes effect on the next call.
ServiceHooks& Hooks() {
    return g_hooks;
}
const ServiceHooks& DefaultHooks() {
    return kDefaultHooks;
}
} // namespace vqca

// ===================================================================
// Construction and destruction
// ===================================================================

CVQCA::CVQCA() : sessionId_(GetSessionId()) {}

// Releases what InitializeInternal created and Shutdown leaves in place: the trust engine, the SSO
// provider, the provider manager, the key store and the lockout.
CVQCA::~CVQCA() {
    ReleaseAndClear(trust_);
    ReleaseAndClear(ssoProvider_);
    ReleaseAndClear(providerManager_);
    // The store was allocated by InitializeInternal; KeyStoreDestroy tears down its contents
    // before the object itself is deleted.
    if (keyStoreStub_ != nullptr) {
        KeyStoreDestroy(keyStoreStub_);
        delete keyStoreStub_;
    }
    delete lockout_;
    // Records left in the table belong to an owner that never called
    // Shutdown; their crypto-module objects die with the module.
    keys_.clear();
    operations_.clear();
}

// ===================================================================
// Start-up and shutdown
// ===================================================================

uint32_t CVQCA::ProbeFlags() {
    // Selects the alternate provider when IsDeviceNodeOpenable reports true, otherwise the
    // internal crypto table.
    return IsDeviceNodeOpenable("") ? kVqcaInitAltProvider : kVqcaInitInternal;
}

// Success codes other than S_OK are flattened to S_OK; failures pass through unchanged.
HRESULT CVQCA::Initialize() {
    HRESULT hr = InitializeInternal(ProbeFlags());
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CVQCA::InitializeWithFlags(uint32_t flags) {
    HRESULT hr = InitializeInternal(flags);
    return FAILED(hr) ? hr : S_OK;
}

// The probed flags are ORed into the caller's, so both provider bits can end up set;
// InitializeInternal then prefers the internal table. The session id is stored only after
// initialization succeeds, and from then on it goes into the upper word of each handle from
// NewKeyHandle.
HRESULT CVQCA::InitializeForSession(uint32_t sessionId, uint32_t flags) {
    HRESULT hr = InitializeInternal(flags | ProbeFlags());
    if (FAILED(hr))
        return hr;
    CLockerScope lock(*this);
    sessionId_ = sessionId;
    return S_OK;
}

// Builds the service in this order: crypto table, key store, lockout, notification registry, P11
// libraries unless deferred, crypto module, trust engine, SSO provider, power listener, and
// finally the key-store registration. Any failure returns at once and leaves the members built so
// far in place.
HRESULT CVQCA::InitializeInternal(uint32_t flags) {
    CLockerScope lock(*this);
    // If the lock cannot be taken, the method returns before any member changes.
    if (FAILED(lock.Status()))
        return lock.Status();
    initFlags_ = flags;
    HRESULT hr;
    // The internal bit is tested first. With both bits set (for example internal plus alternate
    // from InitializeForSession), the internal table is filled.
    if (flags & kVqcaInitInternal)
        hr = FillCryptoFunctionList(&cryptoTable_);
    else if (flags & kVqcaInitAltProvider)
        hr = FillAltCryptoFunctionList(&cryptoTable_);
    else
        hr = E_INVALIDARG;
    if (FAILED(hr))
        return hr;
    tableFilled_ = true;
    // Bit 2 of `flags` (0x4) makes the service sign-only. CheckKeyCertificate then uses the
    // signature check with unlimited grace, and ReportSignOnlyUse trips its runtime check.
    signOnly_ = (flags >> 2) & 1;

    // Uses nothrow allocation so that running out of memory becomes E_OUTOFMEMORY instead of an
    // exception.
    keyStoreStub_ = new (std::nothrow) KeyStore();
    if (keyStoreStub_ == nullptr)
        return E_OUTOFMEMORY;
    KeyStoreInit(keyStoreStub_);
    KeyStoreSetCallback(keyStoreStub_, KeyStoreEvent, this);

    lockout_ = new (std::nothrow) PasswordLockout();
    if (lockout_ == nullptr)
        return E_OUTOFMEMORY;

    notifyStub_ = new (std::nothrow) NotifyRegistry();
    if (notifyStub_ == nullptr)
        return E_OUTOFMEMORY;
    NotifyInit(notifyStub_);
    hr = NotifyStart(notifyStub_);
    if (FAILED(hr))
        return hr;

    // Loading is deferred either by bit 6 of `flags` (0x40) or by IsLateP11Init. The CVYNCA
    // version of IsLateP11Init defaults to 1, so with the setting absent loading is deferred even
    // when the bit is clear.
    p11Deferred_ = (flags >> 6) & 1;
    if (IsLateP11Init() != 0)
        p11Deferred_ = TRUE;
    if (!p11Deferred_) {
        hr = LoadP11Libraries();
        if (FAILED(hr))
            return hr;
    }

    // `moduleStarted_` is set only after InitCryptoModule succeeds, and Shutdown calls
    // CryptFinalize only while it is set.
    hr = InitCryptoModule(&cryptoTable_);
    if (FAILED(hr))
        return hr;
    moduleStarted_ = true;

    // The trust engine lives in a layer that may not be there yet: its
    // absence (E_NOTIMPL) leaves the service without one.
    hr = CreateTrust(&trust_, TRUE);
    // When no engine exists, `trust_` stays null. StartKeyTrustEvaluation then finds no engine and
    // marks records as evaluated with S_OK.
    if (FAILED(hr) && hr != E_NOTIMPL)
        return hr;

    // Unlike the trust engine and the power listener, the SSO provider is required: failing to
    // create it aborts initialization.
    hr = CreateSsoPwdWin(&ssoProvider_);
    if (FAILED(hr))
        return hr;
    const GUID none{};
    ssoProvider_->Start(&none, 0);

    // Likewise the power-event listener.
    hr = Hooks().startPowerEventListener(this, &powerThread_);
    if (FAILED(hr) && hr != E_NOTIMPL)
        return hr;

    // Read once here. FreeKeyRecord consults it to decide whether provider keys are closed when
    // they are released.
    keepProviderKeys_ = KeepProviderKeysHook();

    // Registration with the key store comes last, after everything it could reach is up. Shutdown
    // undoes it first once the lock is held.
    IVQCA* self = static_cast<IVQCA*>(this);
    hr = KeyStoreRegister(self, &keyStoreRegistration_);
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CVQCA::Shutdown() {
    // The listener first, and outside the lock: a power event being handled
    // waits for this lock, and a shutdown holding it while waiting for the
    // listener would give up on a thread that then runs into a freed service.
    if (powerThread_ != nullptr) {
        Hooks().stopPowerEventListener(powerThread_);
        powerThread_ = nullptr;
    }
    // Keys are freed before CryptFinalize because FreeKeyRecord destroys module objects through
    // `cryptoTable_`. Nested locking here, as in ReleaseKeyInCategory, relies on CLockerScope
    // being re-entrant on the same thread.
    CLockerScope lock(*this);
    if (keyStoreRegistration_ != nullptr) {
        KeyStoreUnregister(keyStoreRegistration_);
        keyStoreRegistration_ = nullptr;
    }
    // Takes the first entry afresh each round, because each release erases an entry from `keys_`
    // and would invalidate a held iterator. The plain category means provider keys are closed
    // unless `keepProviderKeys_` is set.
    while (!keys_.empty())
        ReleaseKeyInCategory(keys_.begin()->first, kCategoryPlain);
    if (ssoProvider_ != nullptr)
        ssoProvider_->Stop();
    ReleaseAndClear(p11_);
    // Clearing `moduleStarted_` keeps a second Shutdown from finalizing the module again.
    if (moduleStarted_ && cryptoTable_.CryptFinalize != nullptr) {
        cryptoTable_.CryptFinalize();
        moduleStarted_ = false;
    }
    ReleaseAndClear(parent2_);
    ReleaseAndClear(parent3_);
    // Withdraws this service's sink from the parent using the cookie saved by SetParentService,
    // then shuts the parent down and drops the reference.
    if (parent_ != nullptr) {
        IVQCANR3* registration = nullptr;
        if (SUCCEEDED(parent_->QueryInterface(IID_IVQCARegistration,
                                              reinterpret_cast<void**>(&registration))) &&
            registration != nullptr) {
            registration->UnregisterNotificationSinkEx(parentCookie_);
            registration->Release();
        }
        parent_->Shutdown();
        ReleaseAndClear(parent_);
    }
    // The registry is stopped before it is destroyed. Nulling the pointer makes every notification
    // method answer E_NOT_INITIALIZED afterwards.
    if (notifyStub_ != nullptr) {
        NotifyStop(notifyStub_);
        NotifyDestroy(notifyStub_);
        delete notifyStub_;
        notifyStub_ = nullptr;
    }
    if (keyTimer_ != nullptr) {
        KeyTimerStop(keyTimer_);
        keyTimer_ = nullptr;
    }
    // Operations still running are abandoned (CloseOperation frees them).
    while (!operations_.empty())
        CloseOperation(operations_.begin()->first);
    return S_OK;
}

// ===================================================================
// The parent service
// ===================================================================

HRESULT CVQCA::SetParentService(IVQCA* newParent) {
    // Any previous parent is shut down and released first; passing null just detaches it.
    CLockerScope lock(*this);
    ReleaseAndClear(parent2_);
    ReleaseAndClear(parent3_);
    if (parent_ != nullptr) {
        parent_->Shutdown();
        ReleaseAndClear(parent_);
    }
    if (newParent == nullptr)
        return S_OK;
    // The service keeps its own reference, which is dropped later through ReleaseAndClear.
    newParent->AddRef();
    parent_ = newParent;
    // Both are optional interfaces. The pointers are set to null explicitly when the query fails,
    // so later code can test them.
    if (FAILED(newParent->QueryInterface(IID_IVQCA2, reinterpret_cast<void**>(&parent2_))))
        parent2_ = nullptr;
    if (FAILED(newParent->QueryInterface(IID_IVQCA3, reinterpret_cast<void**>(&parent3_))))
        parent3_ = nullptr;

    // Registers this service as a sink with the parent. The parent returns its listed keys, which
    // are announced as added through this service's own registry, so local sinks also learn of
    // inherited keys. The array is released with `free`, matching the `malloc` in
    // RegisterNotificationSinkEx.
    IVQCANR3* registration = nullptr;
    if (SUCCEEDED(newParent->QueryInterface(IID_IVQCARegistration,
                                            reinterpret_cast<void**>(&registration))) &&
        registration != nullptr) {
        IUnknown* self = nullptr;
        // The reference obtained here is released at the end of this block, after registration.
        HRESULT hr = QueryInterfaceHook(IID_IUnknown, reinterpret_cast<void**>(&self));
        if (FAILED(hr)) {
            registration->Release();
            return hr;
        }
        uint32_t count = 0;
        KEY_HANDLE* handles = nullptr;
        if (SUCCEEDED(registration->RegisterNotificationSinkEx(self, &IID_IVQCANotifySink2,
                                                               &parentCookie_, &count, &handles))) {
            for (uint32_t i = 0; handles != nullptr && i < count; ++i)
                if (notifyStub_ != nullptr)
                    NotifyKeyAdded(notifyStub_, handles[i]);
        }
        free(handles);
        self->Release();
        registration->Release();
    }
    IVQCA12* reload = nullptr;
    if (SUCCEEDED(
            newParent->QueryInterface(IID_IVQCAReloadControl, reinterpret_cast<void**>(&reload))) &&
        reload != nullptr) {
        reload->SuppressImmediateP11Reload();
        reload->Release();
    }
    return S_OK;
}

// ===================================================================
// The key table: handles, entry and exit
// ===================================================================

KEY_HANDLE CVQCA::NewKeyHandle(uint32_t mark) {
    // The upper 32 bits are `sessionId_ | mark` and the lower bits are the serial. For example,
    // session 5, mark 0x100 and serial 7 give 0x0000010500000007. The lock keeps serials from
    // being handed out twice.
    CLockerScope lock(*this);
    ++handleSerial_;
    return (static_cast<uint64_t>(sessionId_ | mark) << 32) | handleSerial_;
}

// The record is stored under its own handle; through `operator[]`, a handle already present is
// overwritten in the map. Only listed records are announced to sinks.
HRESULT CVQCA::AddKeyRecord(KeyRecord* record) {
    if (record == nullptr)
        return E_INVALIDARG;
    CLockerScope lock(*this);
    try {
        keys_[record->handle] = record;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    if (record->listed && notifyStub_ != nullptr)
        NotifyKeyAdded(notifyStub_, record->handle);
    KeyTimerTouch(keyTimer_, record->handle);
    return S_OK;
}

// Takes no lock of its own; callers such as GetKeyTrust already hold it.
KeyRecord* CVQCA::FindRecord(KEY_HANDLE handle) {
    auto it = keys_.find(handle);
    return it == keys_.end() ? nullptr : it->second;
}

// `releasing` is set before anything is freed, so GetKeyTrust and ReleaseKeyInCategory reject the
// handle from then on. The runtime check catches a second free of the same record.
void CVQCA::FreeKeyRecord(KeyRecord* record, uint32_t category) {
    if (record == nullptr)
        return;
    VQ_RUNTIME_CHECK(!record->releasing);
    record->releasing = TRUE;
    switch (record->source) {
    // A secret key holds one module object; a key pair holds a private and a public object. Zero
    // ids are skipped.
    case kSourceModule:
        if (cryptoTable_.CryptDestroyObject != nullptr) {
            if (record->kind == kKindSecret) {
                if (record->secretObject != 0)
                    cryptoTable_.CryptDestroyObject(record->secretObject);
            } else {
                if (record->privateObject != 0)
                    cryptoTable_.CryptDestroyObject(record->privateObject);
                if (record->publicObject != 0)
                    cryptoTable_.CryptDestroyObject(record->publicObject);
            }
        }
        break;
    case kSourceToken:
        // The last key of a token logs the token out; the others only
        // close their own session.
        if (iP11Collection* collection = P11();
            collection != nullptr && record->tokenSession != 0) {
            // The record is still in `keys_` at this point, because ReleaseKeyInCategory erases it
            // only afterwards. That is why the record itself is excluded from the search.
            bool another = false;
            for (const auto& entry : keys_)
                if (entry.second != record && entry.second->source == kSourceToken &&
                    entry.second->tokenSlot == record->tokenSlot)
                    another = true;
            if (!another)
                collection->Logout(record->tokenSession);
            collection->C_CloseSession(record->tokenSession);
        }
        if (record->publicObject != 0 && cryptoTable_.CryptDestroyObject != nullptr)
            cryptoTable_.CryptDestroyObject(record->publicObject);
        break;
    case kSourceProvider:
        // Provider keys survive a suspend-category release and are also kept when
        // `keepProviderKeys_` is set. The provider key handle itself is released at 773 in every
        // case.
        if (category != kCategorySuspend && !keepProviderKeys_ && record->providerKey != nullptr)
            ProviderKeyClose(record->providerKey);
        break;
    default:
        break;
    }
    if (record->providerKey != nullptr)
        ProviderKeyRelease(record->providerKey);
    // After the delete, the pointer left in `keys_` is stale until the caller erases the entry.
    CountedStringFree(record->name);
    CountedStringFree(record->label);
    CountedStringFree(record->certificate);
    if (record->trustResult != nullptr)
        record->trustResult->Release();
    delete record;
}

HRESULT CVQCA::ReleaseKey(KEY_HANDLE handle) {
    HRESULT hr = ReleaseKeyInCategory(handle, kCategoryPlain);
    return FAILED(hr) ? hr : S_OK;
}

// A handle not found in the table goes to the parent if there is one. Without a parent, the handle
// is passed to the module's CryptDestroyObject as an object id.
HRESULT CVQCA::ReleaseKeyInCategory(KEY_HANDLE handle, uint32_t category) {
    CLockerScope lock(*this);
    auto it = keys_.find(handle);
    if (it == keys_.end()) {
        HRESULT hr;
        if (parent_ != nullptr)
            hr = parent_->ReleaseKey(handle);
        else if (cryptoTable_.CryptDestroyObject != nullptr)
            hr = cryptoTable_.CryptDestroyObject(handle);
        else
            hr = E_VQ_INVALID_KEY_HANDLE;
        return FAILED(hr) ? hr : S_OK;
    }
    KeyRecord* record = it->second;
    // A record that is already being released answers as an unknown handle, so a re-entrant call
    // cannot free it twice.
    if (record->releasing)
        return E_VQ_INVALID_KEY_HANDLE;
    // These are copied because FreeKeyRecord deletes the record.
    const BOOL listed = record->listed;
    const uint32_t source = record->source;
    FreeKeyRecord(record, category);
    keys_.erase(it);
    if (listed) {
        if (notifyStub_ != nullptr)
            NotifyKeyRemoved(notifyStub_, handle);
        if (source == kSourceToken && keyStoreRegistration_ != nullptr)
            KeyStoreKeyRemoved(keyStoreRegistration_, handle);
    }
    // The key timer is told to forget the handle except when the release comes in the key-timeout
    // category.
    if (category != kCategoryKeyTimeout)
        KeyTimerForget(keyTimer_, handle);
    return S_OK;
}

HRESULT CVQCA::ReleaseKeysByCategory(uint32_t category) {
    CLockerScope lock(*this);
    // The category picks one bit of each record's `releaseMask`, modulo 32: category 33 gives bit
    // value 2. The scan restarts after every release because the release erases from `keys_`. The
    // parent is asked to do the same last.
    const uint32_t bit = 1u << (category & 31);
    for (;;) {
        KEY_HANDLE next = 0;
        bool found = false;
        for (const auto& entry : keys_) {
            if (!entry.second->releasing && (entry.second->releaseMask & bit) != 0) {
                next = entry.first;
                found = true;
                break;
            }
        }
        if (!found)
            break;
        ReleaseKeyInCategory(next, category);
    }
    if (parent_ != nullptr)
        parent_->ReleaseKeysByCategory(category);
    return S_OK;
}

// Linear scan; the first match in map order wins, and the parent is asked only if no local key
// matches.
HRESULT CVQCA::FindKeyByGuid(const uint8_t guid[16], KEY_HANDLE* handle) {
    if (guid == nullptr || handle == nullptr)
        return E_INVALIDARG;
    CLockerScope lock(*this);
    for (const auto& entry : keys_) {
        if (memcmp(entry.second->keyGuid, guid, 16) == 0) {
            *handle = entry.first;
            return S_OK;
        }
    }
    if (parent_ != nullptr)
        return parent_->FindKeyByGuid(guid, handle);
    return E_VQ_ACCESSKEY_NOTFOUND;
}

HRESULT CVQCA::MakeNameGuid(const WCHAR* name, uint8_t guid[16]) {
    // Runs before the argument checks, so in sign-only mode the runtime check fires even for
    // invalid arguments.
    ReportSignOnlyUse();
    if (name == nullptr || name[0] == 0 || guid == nullptr)
        return E_INVALIDARG;
    return ComputeNameGuid(name, guid);
}

// Lists only keys that are both listed and of kind at most kKindRsa. The array comes from
// `malloc`, and callers release it with `free`. With no keys, the method returns S_OK with a count
// of 0 and a null array.
HRESULT CVQCA::EnumListedKeys(uint32_t* count, KEY_HANDLE** handles) {
    if (count == nullptr || handles == nullptr)
        return E_INVALIDARG;
    CLockerScope lock(*this);
    std::vector<KEY_HANDLE> listed;
    for (const auto& entry : keys_)
        if (entry.second->listed && entry.second->kind <= kKindRsa)
            listed.push_back(entry.first);
    *count = 0;
    *handles = nullptr;
    if (listed.empty())
        return S_OK;
    KEY_HANDLE* array = static_cast<KEY_HANDLE*>(malloc(listed.size() * sizeof(KEY_HANDLE)));
    if (array == nullptr)
        return E_OUTOFMEMORY;
    memcpy(array, listed.data(), listed.size() * sizeof(KEY_HANDLE));
    *handles = array;
    *count = static_cast<uint32_t>(listed.size());
    return S_OK;
}

// Trips the runtime check whenever the service was initialized sign-only.
void CVQCA::ReportSignOnlyUse() const {
    VQ_RUNTIME_CHECK(!signOnly_);
}

// ===================================================================
// Small operations of the object itself
// ===================================================================

HRESULT CVQCA::Reserved10(const void* first, const void* second) {
    if (first == nullptr || second == nullptr)
        return E_INVALIDARG;
    return E_NOTIMPL;
}

// Always reports the service as available.
HRESULT CVQCA::IsServiceAvailable(uint32_t* available) {
    if (available == nullptr)
        return E_INVALIDARG;
    *available = 1;
    return S_OK;
}

HRESULT CVQCA::Unsupported1() {
    return E_NOTIMPL;
}

HRESULT CVQCA::Unsupported3() {
    return E_NOTIMPL;
}

// The length is checked in bytes, and the usable bits are rounded down to a multiple of 8. For
// example, bits 130 checks 16 bytes and reports 128. The block size is that of the CBC mechanism
// for the key type's algorithm.
HRESULT CVQCA::GetSecretKeyLength(uint32_t family, uint32_t bits, uint32_t* usableBits,
                                  uint64_t* blockSize) {
    if (usableBits == nullptr || blockSize == nullptr)
        return E_INVALIDARG;
    if (!tableFilled_)
        return E_NOT_INITIALIZED;
    uint32_t keyType = 0;
    HRESULT hr = GetFamilyKeyType(family, &keyType);
    if (FAILED(hr))
        return hr;
    hr = cryptoTable_.CryptCheckKeyLength(keyType, bits / 8);
    if (FAILED(hr))
        return hr;
    // Double-length (XTS) key types have no CBC block size.
    uint64_t block = 0;
    if ((keyType & CRYPTO_KEYFLAG_DOUBLE) == 0)
        block = cryptoTable_.CryptGetBlockSize(
            CryptoMechanism(CRYPTO_MODE_CBC, CryptoKeyTypeAlgorithm(keyType)));
    *usableBits = bits & ~7u;
    *blockSize = block;
    return S_OK;
}

// ===================================================================
// Notification operations (the registry is a stub on this platform)
// ===================================================================

namespace {
// Only the two notify-sink interfaces are accepted.
bool IsSinkIid(const IID* iid) {
    return iid != nullptr &&
           (IsEqualIID(*iid, IID_IVQCANotifySink) || IsEqualIID(*iid, IID_IVQCANotifySink2));
}
} // namespace

// The sink is queried for the requested interface, and that pointer goes to the registry. The
// reference from QueryInterface is released once NotifyAddSink returns.
HRESULT CVQCA::RegisterNotificationSink(IUnknown* sink, const IID* iid, uint32_t* cookie) {
    if (notifyStub_ == nullptr)
        return E_NOT_INITIALIZED;
    if (sink == nullptr || cookie == nullptr || !IsSinkIid(iid))
        return E_INVALIDARG;
    IUnknown* asked = nullptr;
    HRESULT hr = sink->QueryInterface(*iid, reinterpret_cast<void**>(&asked));
    if (FAILED(hr))
        return hr;
    hr = NotifyAddSink(notifyStub_, asked, cookie);
    asked->Release();
    return hr;
}

HRESULT CVQCA::UnregisterNotificationSink(uint32_t value) {
    if (notifyStub_ == nullptr)
        return E_NOT_INITIALIZED;
    return NotifySetSink(notifyStub_, value);
}

HRESULT CVQCA::QueryNotificationValue(uint32_t value, uint32_t* answer) {
    if (notifyStub_ == nullptr)
        return E_NOT_INITIALIZED;
    if (value == 0 || answer == nullptr)
        return E_INVALIDARG;
    return NotifyQuery(notifyStub_, value, answer);
}

HRESULT CVQCA::SetNotificationValue(uint32_t) {
    if (notifyStub_ == nullptr)
        return E_NOT_INITIALIZED;
    return NotifyValue();
}

// The lock is held across registration and enumeration, so the returned list matches the moment of
// registration. Own keys come first, then the parent's: 2 own and 3 inherited give 5 entries, with
// the inherited keys at indexes 2 to 4. A null `handles` skips the list entirely.
HRESULT CVQCA::RegisterNotificationSinkEx(IUnknown* sink, const IID* iid, uint32_t* cookie,
                                          uint32_t* count, KEY_HANDLE** handles) {
    CLockerScope lock(*this);
    HRESULT hr = RegisterNotificationSink(sink, iid, cookie);
    if (FAILED(hr) || handles == nullptr)
        return hr;
    uint32_t own = 0;
    KEY_HANDLE* ownHandles = nullptr;
    hr = EnumListedKeys(&own, &ownHandles);
    if (FAILED(hr))
        return hr;
    uint32_t inherited = 0;
    KEY_HANDLE* inheritedHandles = nullptr;
    IVQCA12* reload = nullptr;
    if (parent_ != nullptr &&
        SUCCEEDED(
            parent_->QueryInterface(IID_IVQCAReloadControl, reinterpret_cast<void**>(&reload))) &&
        reload != nullptr) {
        // If the parent's enumeration fails, it is treated as having no inherited keys.
        if (FAILED(reload->EnumListedKeys(&inherited, &inheritedHandles)))
            inherited = 0;
        reload->Release();
    }
    const uint32_t total = own + inherited;
    KEY_HANDLE* all = nullptr;
    if (total != 0) {
        all = static_cast<KEY_HANDLE*>(malloc(total * sizeof(KEY_HANDLE)));
        if (all == nullptr) {
            free(ownHandles);
            free(inheritedHandles);
            return E_OUTOFMEMORY;
        }
        if (own != 0)
            memcpy(all, ownHandles, own * sizeof(KEY_HANDLE));
        if (inherited != 0)
            memcpy(all + own, inheritedHandles, inherited * sizeof(KEY_HANDLE));
    }
    free(ownHandles);
    free(inheritedHandles);
    *handles = all;
    if (count != nullptr)
        *count = total;
    return S_OK;
}

HRESULT CVQCA::UnregisterNotificationSinkEx(uint32_t value) {
    CLockerScope lock(*this);
    if (notifyStub_ == nullptr)
        return E_NOT_INITIALIZED;
    return NotifySetSink(notifyStub_, value);
}

// Unlike RegisterNotificationSinkEx, this returns only this service's own listed keys, never the
// parent's.
HRESULT CVQCA::QueryListedKeys(uint32_t value, uint32_t* answer, uint32_t* count,
                               KEY_HANDLE** handles, const void*) {
    CLockerScope lock(*this);
    if (notifyStub_ == nullptr)
        return E_NOT_INITIALIZED;
    if (value == 0 || answer == nullptr)
        return E_INVALIDARG;
    HRESULT hr = NotifyQuery(notifyStub_, value, answer);
    if (FAILED(hr) || handles == nullptr)
        return hr;
    uint32_t own = 0;
    hr = EnumListedKeys(&own, handles);
    if (SUCCEEDED(hr) && count != nullptr)
        *count = own;
    return hr;
}

HRESULT CVQCA::SetNotificationValueEx(uint32_t) {
    CLockerScope lock(*this);
    if (notifyStub_ == nullptr)
        return E_NOT_INITIALIZED;
    return NotifyValue();
}

// Without a registry, the notice is dropped and the method reports success.
HRESULT CVQCA::KeyAddedNotice(KEY_HANDLE handle) {
    CLockerScope lock(*this);
    return notifyStub_ != nullptr ? NotifyKeyAdded(notifyStub_, handle) : S_OK;
}

HRESULT CVQCA::KeyRemovedNotice(KEY_HANDLE handle) {
    CLockerScope lock(*this);
    return notifyStub_ != nullptr ? NotifyKeyRemoved(notifyStub_, handle) : S_OK;
}

// ===================================================================
// Power events
// ===================================================================

void CVQCA::OnPowerEvent(CVQCA* service, uint32_t event) {
    if (service == nullptr)
        return;
    // Runs on the listener thread; event codes not handled here are ignored.
    switch (event) {
    case 4: // suspend ("Hibernate")
    case 6:
        service->ReleaseKeysByCategory(kCategorySuspend);
        break;
    case 7: // resumed ("Thaw")
        service->ReloadTokens();
        break;
    default:
        break;
    }
}

// ===================================================================
// CVYNCA: the object root, the lookup and the product hooks
// ===================================================================

HRESULT CVYNCA::InternalQueryInterface(const IID& iid, void** out) {
    if (out == nullptr)
        return E_INVALIDARG;
    void* answer = nullptr;
    // A null IID, IUnknown and IVQCA all return the same IVQCA pointer. An unknown IID leaves
    // `*out` null and returns E_NOINTERFACE.
    if (IsNullIID(iid) || IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IVQCA))
        answer = static_cast<IVQCA*>(this);
    else if (IsEqualIID(iid, IID_IVQCA2))
        answer = static_cast<IVQCA2*>(this);
    else if (IsEqualIID(iid, IID_IVQCA3))
        answer = static_cast<IVQCA3*>(this);
    else if (IsEqualIID(iid, IID_IVQCA4))
        answer = static_cast<IVQCA4*>(this);
    else if (IsEqualIID(iid, IID_IVQCA5))
        answer = static_cast<IVQCA5*>(this);
    else if (IsEqualIID(iid, IID_IVQCA6))
        answer = static_cast<IVQCA6*>(this);
    else if (IsEqualIID(iid, IID_IVQCA7))
        answer = static_cast<IVQCA7*>(this);
    else if (IsEqualIID(iid, IID_IVQCANR))
        answer = static_cast<IVQCANR*>(this);
    else if (IsEqualIID(iid, IID_iVQCALocalApi))
        answer = static_cast<iVQCALocalApi*>(this);
    else if (IsEqualIID(iid, IID_iVQTrustResponse))
        answer = static_cast<iVQTrustResponse*>(this);
    *out = answer;
    return answer != nullptr ? S_OK : E_NOINTERFACE;
}

// Callers treat the result as a counted reference and release it.
HRESULT CVYNCA::QueryInterfaceHook(const IID& iid, void** out) {
    return QueryInterface(iid, out);
}

// Evaluation mode passes options 512, otherwise 0; the second value is passed through unchanged.
// InitializeInternal asks for evaluation, while CheckCertificateTrust passes its `privateUse`
// flag.
HRESULT CVYNCA::CreateTrust(IUnknown** trust, BOOL evaluation) {
    return Hooks().createConfiguredTrust(evaluation ? 512 : 0, 37, trust);
}

// StartKeyTrustEvaluation tolerates E_NOTIMPL from this hook.
HRESULT CVYNCA::ApplyTrustPolicy(IUnknown* trust) {
    return Hooks().applyPolicySettings(trust);
}

// The setting defaults to 1 when it is absent, so P11 loading is deferred unless the setting is 0.
uint32_t CVYNCA::IsLateP11Init() {
    return static_cast<uint32_t>(GetTechnicalsNumber(L"LateP11Init", 1));
}

BOOL CVYNCA::RecoveryAllowedHook() {
    return IsRestrictAllowRecoveryAccessSet(nullptr);
}

// ===================================================================
// Creation
// ===================================================================

HRESULT CreateVynCA(IVQCA** service) {
    // A null out pointer is both reported by the runtime check and answered with E_INVALIDARG.
    VQ_RUNTIME_CHECK(service != nullptr);
    if (service == nullptr)
        return E_INVALIDARG;
    void* out = nullptr;
    // `*service` receives whatever CreateInstance left in `out`, which stays null if `out` was
    // never set.
    const HRESULT hr = CVQInternalComRootTpl<CVYNCA>::CreateInstance(IID_IVQCA, &out);
    *service = static_cast<IVQCA*>(out);
    return hr;
}

HRESULT CreateVynCAInstance(IVQCA** service) {
    VQ_RUNTIME_CHECK(service != nullptr);
    if (service == nullptr)
        return E_INVALIDARG;
    *service = nullptr;
    CVYNCA* object = new (std::nothrow) CVYNCA();
    if (object == nullptr)
        return E_OUTOFMEMORY;
    // The temporary reference keeps the object alive during QueryInterface. Dropping it afterwards
    // leaves only the caller's reference on success, and none on failure.
    object->CVQInternalComRootTpl<CVYNCA>::AddRef();
    HRESULT hr = object->QueryInterface(IID_IVQCA, reinterpret_cast<void**>(service));
    object->CVQInternalComRootTpl<CVYNCA>::Release();
    return hr;
}

// Success codes are flattened to S_OK; this is the form registered as the trust service factory.
HRESULT CreateVynCAChecked(IVQCA** service) {
    HRESULT hr = CreateVynCA(service);
    return FAILED(hr) ? hr : S_OK;
}

// ServiceCreateTrust calls this before each engine creation, so repeated calls set the same
// factory again.
void RegisterTrustServiceFactory() {
    SetTrustServiceFactory(CreateVynCAChecked);
}
