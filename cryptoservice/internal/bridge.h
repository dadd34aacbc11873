// The crypto service bridge: one stable IVQCA that forwards every call, under
// a recursive lock of its own, to the crypto service attached to it. A holder
// hands the bridge out while the service behind it is attached (through
// SetParentService), detached (Shutdown, or SetParentService with null) or
// replaced; a detached bridge answers E_UNEXPECTED.
//
// Lock order: the bridge's lock, then the attached service's own lock.
#pragma once
#ifndef VYN_INTERNAL_CRYPTOSERVICE
#error "this header is internal to vyn_cryptoservice"
#endif

#include "cryptoservice/cryptoservice.h"
#include "runtime/comroot.h"
#include "runtime/threads.h"

// The lock is a protected base, so only the bridge's own members can take it. The four interfaces
// are virtual bases, and each of them inherits IUnknown virtually, so the object has a single
// IUnknown, which CVYNCABridge's COM root supplies. Beyond the lock, the class holds only the four
// inner pointers. Every key handle, object handle and operation handle a caller passes therefore
// means whatever the attached service says it means.
class CVQCABridge : protected CLockerMutex,
                    public virtual IVQCA,
                    public virtual IVQCA2,
                    public virtual IVQCA3,
                    public virtual IVQCA4 {
public:
    // All four inner pointers start null. A freshly made bridge is therefore detached, and its
    // forwarded calls answer E_UNEXPECTED until SetParentService attaches a service.
    CVQCABridge() = default;
    ~CVQCABridge() override;
    // Copying is deleted because a copy would hold the same raw inner pointers, and DetachLocked
    // in each bridge would then drop the same four references again.
    CVQCABridge(const CVQCABridge&) = delete;
    CVQCABridge& operator=(const CVQCABridge&) = delete;

    // ---- IVQCA ----
    HRESULT Initialize() override;
    // The bridge stays usable after Shutdown. A holder may keep handing it out, and a later
    // SetParentService can attach a service again.
    HRESULT Shutdown() override;
    HRESULT EnumKeys(KeyInfoRecord** records, uint32_t* count) override;
    HRESULT GetKeyInfo(KEY_HANDLE handle, KeyInfoRecord* record) override;
    HRESULT OpenAccessKey(const VQCA_AccessInfo* accesses, uint32_t count,
                          KeyInfoRecord* chosen) override;
    HRESULT UnwrapWithRsaKey(KEY_HANDLE handle, uint32_t scheme, CountedString wrapped,
                             uint32_t family, uint32_t keyLength, uint32_t providerOption,
                             uint64_t* keyObject) override;
    HRESULT UnwrapWithPasswordKey(KEY_HANDLE handle, uint32_t derivationId, CountedString salt,
                                  uint32_t iterations, uint32_t wrapId, CountedString wrapped,
                                  uint32_t family, uint32_t keyLength,
                                  uint64_t* keyObject) override;
    HRESULT OpenPasswordKeyFromCredential(const WCHAR* name, const void* credential,
                                          uint32_t listed, uint32_t checkId,
                                          CountedString expectedCheck, CountedString checkSalt,
                                          uint32_t checkParameter, const uint8_t* keyGuid,
                                          KEY_HANDLE* handle) override;
    // Two threads opening password keys through one bridge are serialised by the bridge lock.
    // Their attempts therefore reach the service one after the other, never side by side.
    HRESULT OpenPasswordKey(const WCHAR* name, const WCHAR* password, uint32_t listed,
                            uint32_t checkId, CountedString expectedCheck, CountedString checkSalt,
                            uint32_t checkParameter, const uint8_t* keyGuid,
                            KEY_HANDLE* handle) override;
    HRESULT Reserved10(const void* first, const void* second) override;
    HRESULT LoadKeyFile(const WCHAR* path, const WCHAR* password, KEY_HANDLE** handles,
                        uint32_t* count) override;
    HRESULT LoadKeyFileEx(const WCHAR* path, const void* reserved, const WCHAR* password,
                          KEY_HANDLE** handles, uint32_t* count, CountedString** certificates,
                          CountedString** names) override;
    HRESULT EnumTokenSlots(uint64_t** slots, uint32_t* count) override;
    HRESULT EnumTokens(TokenListRecord** records, uint32_t* count) override;
    HRESULT GetTokenInfo(uint64_t slot, TokenListRecord* record) override;
    // The bridge lock stays held for the whole forwarded login. Every other thread's call on this
    // bridge, even a quick one such as GetKeyInfo, waits until the token answers.
    HRESULT LoginToken(uint64_t slot, const WCHAR* pin) override;
    HRESULT LoadTokenKeys(uint64_t slot, KEY_HANDLE** handles, uint32_t* count) override;
    HRESULT LoadTokenKeysEx(uint64_t slot, KEY_HANDLE** handles, uint32_t* count,
                            CountedString** certificates, CountedString** names) override;
    HRESULT EnumProviderKeys(TokenKeyRef** keys, uint32_t* count) override;
    HRESULT OpenProviderKey(const WCHAR* name, const void* reserved1, const void* reserved2,
                            const WCHAR* secondName, const uint8_t* keyGuid,
                            CountedString certificate, KEY_HANDLE* handle) override;
    HRESULT ImportRsaKey(uint32_t wrapId, CountedString iv, uint64_t decryptionKey,
                         CountedString encipheredKey, KEY_HANDLE* handle) override;
    // Key handles belong to whichever service is attached when they are used. After
    // SetParentService replaces the service, a handle obtained from the earlier one is passed to
    // the new one unchanged.
    HRESULT ReleaseKey(KEY_HANDLE handle) override;
    HRESULT ReleaseKeysByCategory(uint32_t category) override;
    HRESULT GetKeyGuid(KEY_HANDLE handle, uint8_t guid[16]) override;
    HRESULT GetKeyName(KEY_HANDLE handle, CountedString* name) override;
    HRESULT MakeNameGuid(const WCHAR* name, uint8_t guid[16]) override;
    HRESULT MakePublicKeyGuid(CountedString modulus, CountedString exponent,
                              uint8_t guid[16]) override;
    HRESULT GenerateSecretKey(uint32_t family, uint32_t keyLength, uint64_t* keyObject) override;
    HRESULT NewRsaKeyPair(uint32_t modulusBits, CountedString exponent, uint32_t wrapId,
                          CountedString iv, uint64_t wrappingKey, CountedString* publicKey,
                          CountedString* encipheredPrivateKey, uint8_t* guid) override;
    HRESULT ComputePasswordCheck(KEY_HANDLE handle, uint32_t checkId, CountedString checkSalt,
                                 uint32_t checkParameter, uint32_t length,
                                 CountedString* check) override;
    HRESULT VerifyPassword(KEY_HANDLE handle, uint32_t checkId, CountedString checkSalt,
                           uint32_t checkParameter, CountedString expectedCheck) override;
    HRESULT WrapWithPasswordKey(uint64_t keyObject, KEY_HANDLE handle, uint32_t derivationId,
                                CountedString salt, uint32_t iterations, uint32_t wrapId,
                                CountedString* wrapped) override;
    HRESULT RsaEncryptWithKey(CountedString data, KEY_HANDLE handle, uint32_t scheme,
                              CountedString* encrypted) override;
    HRESULT RsaEncryptWithPublicKey(CountedString data, uint32_t scheme, CountedString modulus,
                                    CountedString exponent, CountedString* encrypted) override;
    HRESULT GenerateRandom(uint32_t length, CountedString* bytes) override;
    HRESULT OpenAccessKeyEx(const VQCA_AccessInfo* accesses, uint32_t count,
                            const KEY_HANDLE* excluded, uint32_t excludedCount,
                            KeyInfoRecord* chosen) override;
    // Attaching, replacing and detaching all happen under the bridge lock. A forwarded call
    // already running on another thread therefore finishes against the old service first, and no
    // call sees a mix of old and new inner pointers. Because the lock is recursive, a callback
    // from the attached service that re-enters the bridge on the same thread does not block on it.
    HRESULT SetParentService(IVQCA* parent) override;
    HRESULT EnumP11Libraries(TokenDetailRecord** records, uint32_t* count) override;
    HRESULT EncryptData(uint64_t keyObject, uint32_t dataId, CountedString data, CountedString* iv,
                        CountedString* encrypted) override;
    HRESULT DecryptData(uint64_t keyObject, uint32_t dataId, CountedString data, CountedString iv,
                        CountedString* decrypted) override;
    HRESULT GetKeyFileCertificates(const WCHAR* path, const void* reserved, const WCHAR* password,
                                   CountedString** certificates, uint32_t* count) override;
    HRESULT MakeKeyCheckVector(uint64_t keyObject, CountedString modulus, CountedString exponent,
                               uint32_t algorithmId, CountedString* vector,
                               CountedString* check) override;
    HRESULT VerifyKeyCheckVector(uint64_t keyObject, CountedString modulus, CountedString exponent,
                                 uint32_t algorithmId, CountedString vector,
                                 CountedString check) override;
    HRESULT OpenAccessKeyEx2(const VQCA_AccessInfo* accesses, uint32_t count,
                             const KEY_HANDLE* excluded, uint32_t excludedCount, uint32_t flag,
                             uint32_t interaction, KeyInfoRecord* chosen) override;
    HRESULT GetKeyTrust(KEY_HANDLE handle, uint32_t* level, CountedString* text) override;
    HRESULT DuplicateObject(uint64_t object, uint64_t* copy) override;
    HRESULT ReloadTokens() override;
    HRESULT GetSsoProvider(IVQCASP** provider) override;
    HRESULT CheckTokenKey(KEY_HANDLE handle, uint32_t release) override;
    HRESULT FindKeyByGuid(const uint8_t guid[16], KEY_HANDLE* handle) override;
    HRESULT SetKeyReleaseMask(KEY_HANDLE handle, uint32_t mask) override;
    HRESULT DeriveKeyFromPassword(KEY_HANDLE handle, uint32_t derivationId, CountedString salt,
                                  uint32_t iterations, uint32_t ivAlgorithmId, uint32_t family,
                                  uint32_t keyLength, CountedString* iv,
                                  uint64_t* keyObject) override;
    HRESULT WrapKeyWithRsa(uint64_t keyObject, uint32_t scheme, CountedString modulus,
                           CountedString exponent, CountedString* wrapped) override;
    // ---- IVQCA2 ----
    HRESULT InitializeWithFlags(uint32_t flags) override;
    // QueryInterface never hands out IVQCA2, IVQCA3 or IVQCA4 from the bridge. These overrides are
    // reached only through a pointer to the bridge class itself, not by asking the bridge for the
    // interface.
    HRESULT OpenAccessKeyFlags(const VQCA_AccessInfo* accesses, uint32_t count,
                               const KEY_HANDLE* excluded, uint32_t excludedCount, uint32_t flags,
                               uint32_t interaction, KeyInfoRecord* chosen) override;
    // Operation handles come from BeginSign or BeginVerify of the attached service. The bridge
    // keeps no table of them.
    HRESULT CloseOperation(VQCA_OP_HANDLE operation) override;
    // Signing is BeginSign for a key handle, then UpdateSign with the data, then FinishSign for
    // the signature. Each step takes the bridge lock on its own, so sequences on different
    // operation handles from several threads can interleave between steps.
    HRESULT BeginSign(uint32_t scheme, uint32_t hashIndex, KEY_HANDLE handle,
                      VQCA_OP_HANDLE* operation) override;
    HRESULT UpdateSign(VQCA_OP_HANDLE operation, CountedString data) override;
    HRESULT FinishSign(VQCA_OP_HANDLE operation, CountedString* signature) override;
    // Verification takes the key as modulus and exponent, and the expected signature, at the
    // start. FinishVerify therefore has only a status to give back, while UpdateVerify carries the
    // data as UpdateSign does.
    HRESULT BeginVerify(uint32_t scheme, uint32_t hashIndex, CountedString modulus,
                        CountedString exponent, CountedString signature,
                        VQCA_OP_HANDLE* operation) override;
    HRESULT UpdateVerify(VQCA_OP_HANDLE operation, CountedString data) override;
    HRESULT FinishVerify(VQCA_OP_HANDLE operation) override;
    HRESULT GetSecretKeyLength(uint32_t family, uint32_t bits, uint32_t* usableBits,
                               uint64_t* blockSize) override;
    // ---- IVQCA3 ----
    HRESULT GetTokenSlotOfKey(KEY_HANDLE handle, uint64_t* slot) override;
    HRESULT GetProviderKeyRef(KEY_HANDLE handle, TokenKeyRef* reference) override;
    HRESULT GenerateSecretKeyWithIv(uint32_t family, uint32_t keyLength, const uint8_t id[16],
                                    uint64_t* keyObject, CountedString* iv) override;
    // ---- IVQCA4 ----
    HRESULT SetObjectGuid(uint64_t object, const uint8_t id[16]) override;
    HRESULT FindObjectByGuid(const uint8_t id[16], uint64_t* object) override;
    HRESULT GetObjectGuid(uint64_t object, uint8_t id[16]) override;

private:
    // Drops the four inner references; the caller holds the lock.
    void DetachLocked();

    // Each inner pointer is read and changed only with the bridge lock held. DetachLocked drops
    // all four references together, so the pointers are always attached and detached as a set.
    IVQCA* inner_ = nullptr;
    // The attached service's other interfaces are kept so that the IVQCA2, IVQCA3 and IVQCA4
    // overrides can reach it through the matching interface.
    IVQCA2* inner2_ = nullptr;
    IVQCA3* inner3_ = nullptr;
    IVQCA4* inner4_ = nullptr;
};

// This class adds the COM root's reference counting and QueryInterface to the bridge;
// CreateVynCABridge returns one with a single reference. Virtual inheritance of CVQCABridge keeps
// one bridge sub-object, with its lock and inner pointers, in the object.
class CVYNCABridge : public virtual CVQCABridge,
                     public virtual CVQInternalComRootTpl<CVYNCABridge> {
public:
    CVYNCABridge() = default;
    ~CVYNCABridge() override = default;

    VQ_COM_ROOT_IUNKNOWN(CVYNCABridge)
    // The all-zero IID, IUnknown and IVQCA give the IVQCA; nothing else is
    // handed out, not even IVQCA2 to IVQCA4.
    HRESULT InternalQueryInterface(const IID& iid, void** out) override;
};
