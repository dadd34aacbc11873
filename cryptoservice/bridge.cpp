// The crypto service bridge: creation, interface lookup, attaching and
// detaching, and the forwarding of every other operation.
#include "cryptoservice/internal/bridge.h"

#include <new>

#include "runtime/checks.h"

namespace {
// This releases the reference and nulls the member, so a later detach, such as the destructor
// running after Shutdown, skips that member instead of releasing it twice.
template <class T> void ReleaseAndClear(T*& pointer) {
    if (pointer != nullptr) {
        pointer->Release();
        pointer = nullptr;
    }
}
} // namespace

// Runs one call on an inner interface under the bridge's lock; a detached
// interface answers E_UNEXPECTED, and the inner object's positive statuses
// (S_FALSE and the informational successes) reach the caller as 0.
#define VQCA_BRIDGE_FORWARD(member, call)                                                          \
    do {                                                                                           \
        CLockerScope lock(*this);                                                                  \
        if (FAILED(lock.Status()))                                                                 \
            return lock.Status();                                                                  \
        if (member == nullptr)                                                                     \
            return E_UNEXPECTED;                                                                   \
        const HRESULT hr = member->call;                                                           \
        return FAILED(hr) ? hr : S_OK;                                                             \
    } while (0)

// This drops whatever references the bridge still holds. After Shutdown or
// SetParentService(nullptr), all four members are already null and nothing happens here.
CVQCABridge::~CVQCABridge() {
    DetachLocked();
}

// Each of the four members holds its own counted reference, even when several point at one object,
// so each is released separately. The optional interfaces go first and inner_ last.
void CVQCABridge::DetachLocked() {
    ReleaseAndClear(inner4_);
    ReleaseAndClear(inner3_);
    ReleaseAndClear(inner2_);
    ReleaseAndClear(inner_);
}

// Initialize does nothing. Until SetParentService attaches a service, every forwarded call finds
// its member null and answers E_UNEXPECTED.
HRESULT CVQCABridge::Initialize() {
    return S_OK;
}

// The lock makes the detach wait for any forwarded call in progress, since each forward holds the
// same lock across its inner call.
HRESULT CVQCABridge::Shutdown() {
    CLockerScope lock(*this);
    if (FAILED(lock.Status()))
        return lock.Status();
    // Only the bridge's references go; the attached service keeps running.
    DetachLocked();
    return S_OK;
}

// This replaces any earlier service: the old references are dropped before the new ones are taken,
// and a null service leaves the bridge detached with S_OK.
HRESULT CVQCABridge::SetParentService(IVQCA* service) {
    CLockerScope lock(*this);
    if (FAILED(lock.Status()))
        return lock.Status();
    DetachLocked();
    if (service == nullptr)
        return S_OK;
    // inner_ stores the caller's pointer directly rather than a queried one, so the bridge takes
    // its own reference here. Shutdown or the next SetParentService releases it.
    service->AddRef();
    inner_ = service;
    // Each optional interface is queried separately, and a failed query is forced to null so that
    // DetachLocked never releases a pointer the service did not hand out. For example, a service
    // answering IID_IVQCA2 but neither 3 nor 4 leaves inner3_ and inner4_ null; the calls routed
    // to them then answer E_UNEXPECTED while the IVQCA2 calls forward.
    if (FAILED(service->QueryInterface(IID_IVQCA2, reinterpret_cast<void**>(&inner2_))))
        inner2_ = nullptr;
    if (FAILED(service->QueryInterface(IID_IVQCA3, reinterpret_cast<void**>(&inner3_))))
        inner3_ = nullptr;
    if (FAILED(service->QueryInterface(IID_IVQCA4, reinterpret_cast<void**>(&inner4_))))
        inner4_ = nullptr;
    // Success does not depend on any optional interface being found; only inner_ is required.
    return S_OK;
}

// Each forward holds the bridge lock for the whole inner call, so calls through one bridge are
// serialized with each other and with attach and detach. The bridge neither fills, copies nor
// frees what the service returns through records and count.
HRESULT CVQCABridge::EnumKeys(KeyInfoRecord** records, uint32_t* count) {
    VQCA_BRIDGE_FORWARD(inner_, EnumKeys(records, count));
}

// A failed lock acquisition is returned as is and the service is not called. The handle passes
// through untouched, so its meaning is the attached service's.
HRESULT CVQCABridge::GetKeyInfo(KEY_HANDLE handle, KeyInfoRecord* record) {
    VQCA_BRIDGE_FORWARD(inner_, GetKeyInfo(handle, record));
}

// The accesses array and count pass through unchecked; a null array or a zero count is left for
// the service to judge.
HRESULT CVQCABridge::OpenAccessKey(const VQCA_AccessInfo* accesses, uint32_t count,
                                   KeyInfoRecord* chosen) {
    VQCA_BRIDGE_FORWARD(inner_, OpenAccessKey(accesses, count, chosen));
}

// The new key object's identifier comes back through keyObject as the service set it. The bridge
// keeps no record of the objects it carries.
HRESULT CVQCABridge::UnwrapWithRsaKey(KEY_HANDLE handle, uint32_t scheme, CountedString wrapped,
                                      uint32_t family, uint32_t keyLength, uint32_t providerOption,
                                      uint64_t* keyObject) {
    VQCA_BRIDGE_FORWARD(inner_, UnwrapWithRsaKey(handle, scheme, wrapped, family, keyLength,
                                                 providerOption, keyObject));
}

// On an inner failure the bridge returns that exact HRESULT, so the service's own error codes
// reach the caller unchanged.
HRESULT CVQCABridge::UnwrapWithPasswordKey(KEY_HANDLE handle, uint32_t derivationId,
                                           CountedString salt, uint32_t iterations, uint32_t wrapId,
                                           CountedString wrapped, uint32_t family,
                                           uint32_t keyLength, uint64_t* keyObject) {
    VQCA_BRIDGE_FORWARD(inner_,
                        UnwrapWithPasswordKey(handle, derivationId, salt, iterations, wrapId,
                                              wrapped, family, keyLength, keyObject));
}

// The credential pointer is opaque to the bridge: it is handed on without being read.
HRESULT CVQCABridge::OpenPasswordKeyFromCredential(const WCHAR* name, const void* credential,
                                                   uint32_t listed, uint32_t checkId,
                                                   CountedString expectedCheck,
                                                   CountedString checkSalt, uint32_t checkParameter,
                                                   const uint8_t* keyGuid, KEY_HANDLE* handle) {
    VQCA_BRIDGE_FORWARD(inner_, OpenPasswordKeyFromCredential(name, credential, listed, checkId,
                                                              expectedCheck, checkSalt,
                                                              checkParameter, keyGuid, handle));
}

// The password string is handed to the service as the caller's pointer. The bridge makes no copy
// of it and uses it only during the locked call.
HRESULT CVQCABridge::OpenPasswordKey(const WCHAR* name, const WCHAR* password, uint32_t listed,
                                     uint32_t checkId, CountedString expectedCheck,
                                     CountedString checkSalt, uint32_t checkParameter,
                                     const uint8_t* keyGuid, KEY_HANDLE* handle) {
    VQCA_BRIDGE_FORWARD(inner_, OpenPasswordKey(name, password, listed, checkId, expectedCheck,
                                                checkSalt, checkParameter, keyGuid, handle));
}

// This is forwarded like any other method, with both pointers passed on untouched.
HRESULT CVQCABridge::Reserved10(const void* first, const void* second) {
    VQCA_BRIDGE_FORWARD(inner_, Reserved10(first, second));
}

// handles and count are filled by the service. On a failure the bridge does not clear them, so
// their contents are whatever the service left.
HRESULT CVQCABridge::LoadKeyFile(const WCHAR* path, const WCHAR* password, KEY_HANDLE** handles,
                                 uint32_t* count) {
    VQCA_BRIDGE_FORWARD(inner_, LoadKeyFile(path, password, handles, count));
}

// This takes the same path as LoadKeyFile, with the extra certificate and name lists. reserved is
// passed through rather than checked.
HRESULT CVQCABridge::LoadKeyFileEx(const WCHAR* path, const void* reserved, const WCHAR* password,
                                   KEY_HANDLE** handles, uint32_t* count,
                                   CountedString** certificates, CountedString** names) {
    VQCA_BRIDGE_FORWARD(
        inner_, LoadKeyFileEx(path, reserved, password, handles, count, certificates, names));
}

// The bridge does not translate slot values in either direction, so a slot read here reaches
// GetTokenInfo, LoginToken and LoadTokenKeys exactly as the caller passes it.
HRESULT CVQCABridge::EnumTokenSlots(uint64_t** slots, uint32_t* count) {
    VQCA_BRIDGE_FORWARD(inner_, EnumTokenSlots(slots, count));
}

HRESULT CVQCABridge::EnumTokens(TokenListRecord** records, uint32_t* count) {
    VQCA_BRIDGE_FORWARD(inner_, EnumTokens(records, count));
}

HRESULT CVQCABridge::GetTokenInfo(uint64_t slot, TokenListRecord* record) {
    VQCA_BRIDGE_FORWARD(inner_, GetTokenInfo(slot, record));
}

// The PIN pointer is handed on unchanged. Because the lock is held across the call, other calls
// through this bridge wait until the service returns from the login.
HRESULT CVQCABridge::LoginToken(uint64_t slot, const WCHAR* pin) {
    VQCA_BRIDGE_FORWARD(inner_, LoginToken(slot, pin));
}

HRESULT CVQCABridge::LoadTokenKeys(uint64_t slot, KEY_HANDLE** handles, uint32_t* count) {
    VQCA_BRIDGE_FORWARD(inner_, LoadTokenKeys(slot, handles, count));
}

HRESULT CVQCABridge::LoadTokenKeysEx(uint64_t slot, KEY_HANDLE** handles, uint32_t* count,
                                     CountedString** certificates, CountedString** names) {
    VQCA_BRIDGE_FORWARD(inner_, LoadTokenKeysEx(slot, handles, count, certificates, names));
}

HRESULT CVQCABridge::EnumProviderKeys(TokenKeyRef** keys, uint32_t* count) {
    VQCA_BRIDGE_FORWARD(inner_, EnumProviderKeys(keys, count));
}

HRESULT CVQCABridge::OpenProviderKey(const WCHAR* name, const void* reserved1,
                                     const void* reserved2, const WCHAR* secondName,
                                     const uint8_t* keyGuid, CountedString certificate,
                                     KEY_HANDLE* handle) {
    VQCA_BRIDGE_FORWARD(inner_, OpenProviderKey(name, reserved1, reserved2, secondName, keyGuid,
                                                certificate, handle));
}

HRESULT CVQCABridge::ImportRsaKey(uint32_t wrapId, CountedString iv, uint64_t decryptionKey,
                                  CountedString encipheredKey, KEY_HANDLE* handle) {
    VQCA_BRIDGE_FORWARD(inner_, ImportRsaKey(wrapId, iv, decryptionKey, encipheredKey, handle));
}

// This releases a key on the attached service. The bridge's own references to the service are not
// touched; only Shutdown and SetParentService drop those.
HRESULT CVQCABridge::ReleaseKey(KEY_HANDLE handle) {
    VQCA_BRIDGE_FORWARD(inner_, ReleaseKey(handle));
}

HRESULT CVQCABridge::ReleaseKeysByCategory(uint32_t category) {
    VQCA_BRIDGE_FORWARD(inner_, ReleaseKeysByCategory(category));
}

HRESULT CVQCABridge::GetKeyGuid(KEY_HANDLE handle, uint8_t guid[16]) {
    VQCA_BRIDGE_FORWARD(inner_, GetKeyGuid(handle, guid));
}

HRESULT CVQCABridge::GetKeyName(KEY_HANDLE handle, CountedString* name) {
    VQCA_BRIDGE_FORWARD(inner_, GetKeyName(handle, name));
}

HRESULT CVQCABridge::MakeNameGuid(const WCHAR* name, uint8_t guid[16]) {
    VQCA_BRIDGE_FORWARD(inner_, MakeNameGuid(name, guid));
}

HRESULT CVQCABridge::MakePublicKeyGuid(CountedString modulus, CountedString exponent,
                                       uint8_t guid[16]) {
    VQCA_BRIDGE_FORWARD(inner_, MakePublicKeyGuid(modulus, exponent, guid));
}

// GenerateSecretKey runs on inner_ and needs no optional interface, whereas
// GenerateSecretKeyWithIv, which takes an id, needs IVQCA3.
HRESULT CVQCABridge::GenerateSecretKey(uint32_t family, uint32_t keyLength, uint64_t* keyObject) {
    VQCA_BRIDGE_FORWARD(inner_, GenerateSecretKey(family, keyLength, keyObject));
}

HRESULT CVQCABridge::NewRsaKeyPair(uint32_t modulusBits, CountedString exponent, uint32_t wrapId,
                                   CountedString iv, uint64_t wrappingKey, CountedString* publicKey,
                                   CountedString* encipheredPrivateKey, uint8_t* guid) {
    VQCA_BRIDGE_FORWARD(inner_, NewRsaKeyPair(modulusBits, exponent, wrapId, iv, wrappingKey,
                                              publicKey, encipheredPrivateKey, guid));
}

HRESULT CVQCABridge::ComputePasswordCheck(KEY_HANDLE handle, uint32_t checkId,
                                          CountedString checkSalt, uint32_t checkParameter,
                                          uint32_t length, CountedString* check) {
    VQCA_BRIDGE_FORWARD(
        inner_, ComputePasswordCheck(handle, checkId, checkSalt, checkParameter, length, check));
}

HRESULT CVQCABridge::VerifyPassword(KEY_HANDLE handle, uint32_t checkId, CountedString checkSalt,
                                    uint32_t checkParameter, CountedString expectedCheck) {
    VQCA_BRIDGE_FORWARD(inner_,
                        VerifyPassword(handle, checkId, checkSalt, checkParameter, expectedCheck));
}

HRESULT CVQCABridge::WrapWithPasswordKey(uint64_t keyObject, KEY_HANDLE handle,
                                         uint32_t derivationId, CountedString salt,
                                         uint32_t iterations, uint32_t wrapId,
                                         CountedString* wrapped) {
    VQCA_BRIDGE_FORWARD(inner_, WrapWithPasswordKey(keyObject, handle, derivationId, salt,
                                                    iterations, wrapId, wrapped));
}

HRESULT CVQCABridge::RsaEncryptWithKey(CountedString data, KEY_HANDLE handle, uint32_t scheme,
                                       CountedString* encrypted) {
    VQCA_BRIDGE_FORWARD(inner_, RsaEncryptWithKey(data, handle, scheme, encrypted));
}

HRESULT CVQCABridge::RsaEncryptWithPublicKey(CountedString data, uint32_t scheme,
                                             CountedString modulus, CountedString exponent,
                                             CountedString* encrypted) {
    VQCA_BRIDGE_FORWARD(inner_,
                        RsaEncryptWithPublicKey(data, scheme, modulus, exponent, encrypted));
}

// The random bytes are produced by the attached service into bytes; the bridge adds none of its
// own.
HRESULT CVQCABridge::GenerateRandom(uint32_t length, CountedString* bytes) {
    VQCA_BRIDGE_FORWARD(inner_, GenerateRandom(length, bytes));
}

HRESULT CVQCABridge::OpenAccessKeyEx(const VQCA_AccessInfo* accesses, uint32_t count,
                                     const KEY_HANDLE* excluded, uint32_t excludedCount,
                                     KeyInfoRecord* chosen) {
    VQCA_BRIDGE_FORWARD(inner_, OpenAccessKeyEx(accesses, count, excluded, excludedCount, chosen));
}

HRESULT CVQCABridge::EnumP11Libraries(TokenDetailRecord** records, uint32_t* count) {
    VQCA_BRIDGE_FORWARD(inner_, EnumP11Libraries(records, count));
}

// The iv out-parameter is filled by the service, while DecryptData below takes the IV by value.
// The bridge forwards both without pairing them.
HRESULT CVQCABridge::EncryptData(uint64_t keyObject, uint32_t dataId, CountedString data,
                                 CountedString* iv, CountedString* encrypted) {
    VQCA_BRIDGE_FORWARD(inner_, EncryptData(keyObject, dataId, data, iv, encrypted));
}

HRESULT CVQCABridge::DecryptData(uint64_t keyObject, uint32_t dataId, CountedString data,
                                 CountedString iv, CountedString* decrypted) {
    VQCA_BRIDGE_FORWARD(inner_, DecryptData(keyObject, dataId, data, iv, decrypted));
}

HRESULT CVQCABridge::GetKeyFileCertificates(const WCHAR* path, const void* reserved,
                                            const WCHAR* password, CountedString** certificates,
                                            uint32_t* count) {
    VQCA_BRIDGE_FORWARD(inner_,
                        GetKeyFileCertificates(path, reserved, password, certificates, count));
}

HRESULT CVQCABridge::MakeKeyCheckVector(uint64_t keyObject, CountedString modulus,
                                        CountedString exponent, uint32_t algorithmId,
                                        CountedString* vector, CountedString* check) {
    VQCA_BRIDGE_FORWARD(
        inner_, MakeKeyCheckVector(keyObject, modulus, exponent, algorithmId, vector, check));
}

HRESULT CVQCABridge::VerifyKeyCheckVector(uint64_t keyObject, CountedString modulus,
                                          CountedString exponent, uint32_t algorithmId,
                                          CountedString vector, CountedString check) {
    VQCA_BRIDGE_FORWARD(
        inner_, VerifyKeyCheckVector(keyObject, modulus, exponent, algorithmId, vector, check));
}

HRESULT CVQCABridge::OpenAccessKeyEx2(const VQCA_AccessInfo* accesses, uint32_t count,
                                      const KEY_HANDLE* excluded, uint32_t excludedCount,
                                      uint32_t flag, uint32_t interaction, KeyInfoRecord* chosen) {
    VQCA_BRIDGE_FORWARD(inner_, OpenAccessKeyEx2(accesses, count, excluded, excludedCount, flag,
                                                 interaction, chosen));
}

HRESULT CVQCABridge::GetKeyTrust(KEY_HANDLE handle, uint32_t* level, CountedString* text) {
    VQCA_BRIDGE_FORWARD(inner_, GetKeyTrust(handle, level, text));
}

HRESULT CVQCABridge::DuplicateObject(uint64_t object, uint64_t* copy) {
    VQCA_BRIDGE_FORWARD(inner_, DuplicateObject(object, copy));
}

// This runs entirely in the attached service under the bridge lock, so every other call through
// this bridge waits until the reload returns.
HRESULT CVQCABridge::ReloadTokens() {
    VQCA_BRIDGE_FORWARD(inner_, ReloadTokens());
}

// The provider pointer is set by the service, and the bridge does nothing further with it.
HRESULT CVQCABridge::GetSsoProvider(IVQCASP** provider) {
    VQCA_BRIDGE_FORWARD(inner_, GetSsoProvider(provider));
}

HRESULT CVQCABridge::CheckTokenKey(KEY_HANDLE handle, uint32_t release) {
    VQCA_BRIDGE_FORWARD(inner_, CheckTokenKey(handle, release));
}

HRESULT CVQCABridge::FindKeyByGuid(const uint8_t guid[16], KEY_HANDLE* handle) {
    VQCA_BRIDGE_FORWARD(inner_, FindKeyByGuid(guid, handle));
}

HRESULT CVQCABridge::SetKeyReleaseMask(KEY_HANDLE handle, uint32_t mask) {
    VQCA_BRIDGE_FORWARD(inner_, SetKeyReleaseMask(handle, mask));
}

HRESULT CVQCABridge::DeriveKeyFromPassword(KEY_HANDLE handle, uint32_t derivationId,
                                           CountedString salt, uint32_t iterations,
                                           uint32_t ivAlgorithmId, uint32_t family,
                                           uint32_t keyLength, CountedString* iv,
                                           uint64_t* keyObject) {
    VQCA_BRIDGE_FORWARD(inner_,
                        DeriveKeyFromPassword(handle, derivationId, salt, iterations, ivAlgorithmId,
                                              family, keyLength, iv, keyObject));
}

HRESULT CVQCABridge::WrapKeyWithRsa(uint64_t keyObject, uint32_t scheme, CountedString modulus,
                                    CountedString exponent, CountedString* wrapped) {
    VQCA_BRIDGE_FORWARD(inner_, WrapKeyWithRsa(keyObject, scheme, modulus, exponent, wrapped));
}

// From here on the calls route to inner2_, which is filled only when the service answered
// IID_IVQCA2. Against a service without that interface they answer E_UNEXPECTED even while inner_
// is attached. Unlike Initialize, which does nothing, this call reaches the service.
HRESULT CVQCABridge::InitializeWithFlags(uint32_t flags) {
    VQCA_BRIDGE_FORWARD(inner2_, InitializeWithFlags(flags));
}

HRESULT CVQCABridge::OpenAccessKeyFlags(const VQCA_AccessInfo* accesses, uint32_t count,
                                        const KEY_HANDLE* excluded, uint32_t excludedCount,
                                        uint32_t flags, uint32_t interaction,
                                        KeyInfoRecord* chosen) {
    VQCA_BRIDGE_FORWARD(inner2_, OpenAccessKeyFlags(accesses, count, excluded, excludedCount, flags,
                                                    interaction, chosen));
}

// The bridge keeps no table of operations: a handle goes to whichever service is attached at the
// moment of the call. So after SetParentService swaps services, an older handle is handed to the
// new one.
HRESULT CVQCABridge::CloseOperation(VQCA_OP_HANDLE operation) {
    VQCA_BRIDGE_FORWARD(inner2_, CloseOperation(operation));
}

// Each sign and verify step takes the lock on its own, so calls from other threads may interleave
// between BeginSign and FinishSign on the same operation handle. The lock does not span the
// sequence.
HRESULT CVQCABridge::BeginSign(uint32_t scheme, uint32_t hashIndex, KEY_HANDLE handle,
                               VQCA_OP_HANDLE* operation) {
    VQCA_BRIDGE_FORWARD(inner2_, BeginSign(scheme, hashIndex, handle, operation));
}

HRESULT CVQCABridge::UpdateSign(VQCA_OP_HANDLE operation, CountedString data) {
    VQCA_BRIDGE_FORWARD(inner2_, UpdateSign(operation, data));
}

HRESULT CVQCABridge::FinishSign(VQCA_OP_HANDLE operation, CountedString* signature) {
    VQCA_BRIDGE_FORWARD(inner2_, FinishSign(operation, signature));
}

HRESULT CVQCABridge::BeginVerify(uint32_t scheme, uint32_t hashIndex, CountedString modulus,
                                 CountedString exponent, CountedString signature,
                                 VQCA_OP_HANDLE* operation) {
    VQCA_BRIDGE_FORWARD(inner2_,
                        BeginVerify(scheme, hashIndex, modulus, exponent, signature, operation));
}

HRESULT CVQCABridge::UpdateVerify(VQCA_OP_HANDLE operation, CountedString data) {
    VQCA_BRIDGE_FORWARD(inner2_, UpdateVerify(operation, data));
}

// The outcome of the verification comes back only as the returned status: a failure code from the
// service, or S_OK for any success.
HRESULT CVQCABridge::FinishVerify(VQCA_OP_HANDLE operation) {
    VQCA_BRIDGE_FORWARD(inner2_, FinishVerify(operation));
}

// usableBits and blockSize are written by the service, and the bridge returns them as left,
// including on failure.
HRESULT CVQCABridge::GetSecretKeyLength(uint32_t family, uint32_t bits, uint32_t* usableBits,
                                        uint64_t* blockSize) {
    VQCA_BRIDGE_FORWARD(inner2_, GetSecretKeyLength(family, bits, usableBits, blockSize));
}

// These three calls route to inner3_, which is present only when the service answered IID_IVQCA3.
HRESULT CVQCABridge::GetTokenSlotOfKey(KEY_HANDLE handle, uint64_t* slot) {
    VQCA_BRIDGE_FORWARD(inner3_, GetTokenSlotOfKey(handle, slot));
}

HRESULT CVQCABridge::GetProviderKeyRef(KEY_HANDLE handle, TokenKeyRef* reference) {
    VQCA_BRIDGE_FORWARD(inner3_, GetProviderKeyRef(handle, reference));
}

HRESULT CVQCABridge::GenerateSecretKeyWithIv(uint32_t family, uint32_t keyLength,
                                             const uint8_t id[16], uint64_t* keyObject,
                                             CountedString* iv) {
    VQCA_BRIDGE_FORWARD(inner3_, GenerateSecretKeyWithIv(family, keyLength, id, keyObject, iv));
}

// The GUID calls route to inner4_. It is queried on attach independently of inner2_ and inner3_,
// so it may be present while they are absent.
HRESULT CVQCABridge::SetObjectGuid(uint64_t object, const uint8_t id[16]) {
    VQCA_BRIDGE_FORWARD(inner4_, SetObjectGuid(object, id));
}

HRESULT CVQCABridge::FindObjectByGuid(const uint8_t id[16], uint64_t* object) {
    VQCA_BRIDGE_FORWARD(inner4_, FindObjectByGuid(id, object));
}

HRESULT CVQCABridge::GetObjectGuid(uint64_t object, uint8_t id[16]) {
    VQCA_BRIDGE_FORWARD(inner4_, GetObjectGuid(object, id));
}

#undef VQCA_BRIDGE_FORWARD

// The null IID, IID_IUnknown and IID_IVQCA are all answered with the same IVQCA pointer.
// IID_IVQCA2, IID_IVQCA3 and IID_IVQCA4 get E_NOINTERFACE here, whatever the attached service
// supports.
HRESULT CVYNCABridge::InternalQueryInterface(const IID& iid, void** out) {
    if (out == nullptr)
        return E_INVALIDARG;
    if (IsNullIID(iid) || IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IVQCA)) {
        *out = static_cast<IVQCA*>(this);
        return S_OK;
    }
    *out = nullptr;
    // The out-pointer was cleared just above, so a caller that releases whatever it got back never
    // releases a stale value.
    return E_NOINTERFACE;
}

// This builds the bridge through the COM root template and asks it for IID_IVQCA.
HRESULT CreateVynCABridge(IVQCA** bridge) {
    VQ_RUNTIME_CHECK(bridge != nullptr);
    // The explicit test after the check still yields E_INVALIDARG wherever VQ_RUNTIME_CHECK lets
    // execution go on.
    if (bridge == nullptr)
        return E_INVALIDARG;
    void* out = nullptr;
    // out starts null and is copied to *bridge whatever hr is. The caller therefore receives
    // whatever CreateInstance stored, or null if it stored nothing, and hr tells whether it
    // succeeded.
    const HRESULT hr = CVQInternalComRootTpl<CVYNCABridge>::CreateInstance(IID_IVQCA, &out);
    *bridge = static_cast<IVQCA*>(out);
    return hr;
}

// This builds the object directly instead of through CreateInstance, with *bridge cleared first so
// that every failure path leaves it null.
HRESULT CreateVynCABridgeInstance(IVQCA** bridge) {
    VQ_RUNTIME_CHECK(bridge != nullptr);
    if (bridge == nullptr)
        return E_INVALIDARG;
    *bridge = nullptr;
    // The nothrow form turns an allocation failure into E_OUTOFMEMORY, with *bridge already null,
    // instead of an exception.
    CVYNCABridge* object = new (std::nothrow) CVYNCABridge();
    if (object == nullptr)
        return E_OUTOFMEMORY;
    // The temporary reference keeps the new object alive across QueryInterface. By COM convention
    // a successful query adds the reference handed to the caller, so releasing the temporary
    // leaves the caller as the only owner. On a failed query, this Release drops the last
    // reference.
    object->CVQInternalComRootTpl<CVYNCABridge>::AddRef();
    HRESULT hr = object->QueryInterface(IID_IVQCA, reinterpret_cast<void**>(bridge));
    object->CVQInternalComRootTpl<CVYNCABridge>::Release();
    return hr;
}
