// The crypto service object: CVQCA holds all behaviour, CVYNCA adds the
// object root, the interface lookup and the product hooks.
#pragma once
#ifndef VYN_INTERNAL_CRYPTOSERVICE
#error "this header is internal to vyn_cryptoservice"
#endif

#include <cstdint>
#include <map>

#include "crypto/cryptofunctions.h"
#include "cryptoservice/cryptoservice.h"
#include "cryptoservice/internal/lockout.h"
#include "cryptoservice/internal/platformstubs.h"
#include "runtime/comroot.h"
#include "runtime/threads.h"

namespace vqca {

// Kinds, sources and access types of a key record.
constexpr uint32_t kKindSecret = 0;
constexpr uint32_t kKindRsa = 1;
constexpr uint32_t kSourceModule = 1;
constexpr uint32_t kSourceToken = 2;
constexpr uint32_t kSourceProvider = 3;
constexpr uint32_t kAccessPassword = 1;
constexpr uint32_t kAccessKeyFile = 2;
constexpr uint32_t kAccessToken = 3;
constexpr uint32_t kAccessProvider = 4;

// Release categories with a meaning of their own.
constexpr uint32_t kCategoryPlain = 0;
constexpr uint32_t kCategorySuspend = 8;
constexpr uint32_t kCategoryKeyTimeout = 12;

// Key handles: the session id with one of these in the high word, a serial
// in the low word.
constexpr uint32_t kHandleMarkModule = 0xB0010000u;
constexpr uint32_t kHandleMarkProvider = 0xB0030000u;
constexpr uint32_t kHandleMarkToken = 0xB0020000u;
constexpr uint32_t kHandleTestBits = 0xB0000000u;

inline bool IsKeyHandle(KEY_HANDLE value) {
    return ((value >> 32) & kHandleTestBits) != 0;
}

// One key of the service, owned by the key table from AddKeyRecord to its
// release.
struct KeyRecord {
    uint32_t trustState = 0;
    uint64_t trustTime = 0;
    HRESULT trustStatus = E_FAIL;
    IUnknown* trustResult = nullptr;
    uint32_t trustRequest = 0;
    KEY_HANDLE handle = 0;
    uint8_t keyGuid[16] = {};
    CountedString name = nullptr;
    CountedString certificate = nullptr;
    uint64_t createdAt = 0;
    uint64_t lastUsedAt = 0;
    CountedString label = nullptr;
    uint32_t userValue = 0;
    uint32_t kind = kKindSecret;
    uint32_t source = kSourceModule;
    uint32_t accessType = 0;
    uint64_t secretObject = 0;
    uint64_t privateObject = 0;
    uint64_t publicObject = 0;
    uint64_t tokenSession = 0;
    uint64_t tokenObject = 0;
    uint64_t tokenSlot = 0;
    ProviderKey* providerKey = nullptr;
    uint32_t certStatus = 0;
    uint64_t certValue1 = 0;
    uint64_t certValue2 = 0;
    BOOL listed = FALSE;
    uint32_t releaseMask = 0xFFFFFFFFu;
    BOOL releasing = FALSE;
};

// What the service calls in other layers and parts, replaceable by tests. A
// part that is not there yet answers E_NOTIMPL; Initialize tolerates that
// answer from the trust engine and the power-event listener.
struct ServiceHooks {
    // The configured trust engine (options 512 or 0, and 37).
    HRESULT (*createConfiguredTrust)(uint32_t options, uint32_t usage, IUnknown** trust);
    HRESULT (*applyPolicySettings)(IUnknown* trust);
    // Loads the configured PKCS #11 libraries into a new collection.
    HRESULT (*loadP11Libraries)(CVQCA* service, IUnknown** collection);
    // Starts and stops the power-event listener that calls OnPowerEvent.
    HRESULT (*startPowerEventListener)(CVQCA* service, void** listener);
    void (*stopPowerEventListener)(void* listener);
};
// The hooks in use; tests replace them and put the defaults back.
ServiceHooks& Hooks();
const ServiceHooks& DefaultHooks();

// ---- Multi-part signatures and verifications ----
constexpr uint32_t kOperationKindSign = 1;
constexpr uint32_t kOperationKindVerify = 2;
// One running operation of the operations table, owned by it.
struct OperationRecord {
    uint32_t opKind = 0;
    // Signature: the signing key's handle. Verification: the module operation.
    uint64_t opKey = 0;
    // Signature with a software key: the module operation. Verification: the
    // imported public key.
    uint64_t opObject = 0;
    // Signature with a platform provider key.
    ProviderKey* opProvider = nullptr;
};

// ---- Trust of key certificates ----
// The service's configured trust engine (CreateConfiguredTrust with the
// options and EKU setting given) and the policy refresh of an engine; the
// default trust hooks.
HRESULT ServiceCreateTrust(uint32_t options, uint32_t ekuSetting, IUnknown** trust);
HRESULT ServiceApplyTrustPolicy(IUnknown* trust);

// Releases each non-null key of an array the key store handed out, then the
// array; a null array with a count is a misuse.
void FreeProviderKeyArray(ProviderKey** keys, uint32_t count);

} // namespace vqca

struct iP11Collection;

class CVQCA : public CLockerMutex,
              public virtual IVQCA,
              public virtual IVQCA2,
              public virtual IVQCA3,
              public virtual IVQCA3_EFI,
              public virtual IVQCA4,
              public virtual IVQCA5,
              public virtual IVQCA5_MOB,
              public virtual IVQCA6,
              public virtual IVQCA7,
              public virtual IVQCA8,
              public virtual IVQCA9,
              public virtual IVQCA10,
              public virtual IVQCA11,
              public virtual IVQCA12,
              public virtual IVQCA13,
              public virtual IVQCAN2,
              public virtual IVQCANR,
              public virtual IVQCANR2,
              public virtual IVQCANR3,
              public virtual iVQCALocalApi,
              public virtual iVQTrustResponse {
public:
    CVQCA();
    ~CVQCA() override;
    CVQCA(const CVQCA&) = delete;
    CVQCA& operator=(const CVQCA&) = delete;

    // ---- IVQCA ----
    HRESULT Initialize() override;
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
    HRESULT OpenAccessKeyFlags(const VQCA_AccessInfo* accesses, uint32_t count,
                               const KEY_HANDLE* excluded, uint32_t excludedCount, uint32_t flags,
                               uint32_t interaction, KeyInfoRecord* chosen) override;
    HRESULT CloseOperation(VQCA_OP_HANDLE operation) override;
    HRESULT BeginSign(uint32_t scheme, uint32_t hashIndex, KEY_HANDLE handle,
                      VQCA_OP_HANDLE* operation) override;
    HRESULT UpdateSign(VQCA_OP_HANDLE operation, CountedString data) override;
    HRESULT FinishSign(VQCA_OP_HANDLE operation, CountedString* signature) override;
    HRESULT BeginVerify(uint32_t scheme, uint32_t hashIndex, CountedString modulus,
                        CountedString exponent, CountedString signature,
                        VQCA_OP_HANDLE* operation) override;
    HRESULT UpdateVerify(VQCA_OP_HANDLE operation, CountedString data) override;
    HRESULT FinishVerify(VQCA_OP_HANDLE operation) override;
    HRESULT GetSecretKeyLength(uint32_t family, uint32_t bits, uint32_t* usableBits,
                               uint64_t* blockSize) override;

    // ---- IVQCA3 .. IVQCA13 ----
    HRESULT GetTokenSlotOfKey(KEY_HANDLE handle, uint64_t* slot) override;
    HRESULT GetProviderKeyRef(KEY_HANDLE handle, TokenKeyRef* reference) override;
    HRESULT GenerateSecretKeyWithIv(uint32_t family, uint32_t keyLength, const uint8_t id[16],
                                    uint64_t* keyObject, CountedString* iv) override;
    HRESULT Unsupported1() override;
    HRESULT SetObjectGuid(uint64_t object, const uint8_t id[16]) override;
    HRESULT FindObjectByGuid(const uint8_t id[16], uint64_t* object) override;
    HRESULT GetObjectGuid(uint64_t object, uint8_t id[16]) override;
    HRESULT IsServiceAvailable(uint32_t* available) override;
    HRESULT ResetTokens() override;
    HRESULT ImportKeyPairWithCertificate(CountedString pkcs8, CountedString certificate,
                                         uint32_t privateUse, KEY_HANDLE* handle) override;
    HRESULT GenerateSecretKeyEx(uint32_t family, uint32_t keyLength, const uint8_t id[16],
                                uint64_t* keyObject, CountedString* iv,
                                CountedString* keyBytes) override;
    HRESULT ImportSecretKey(uint32_t family, const uint8_t id[16], CountedString keyBytes,
                            uint64_t* keyObject) override;
    HRESULT GenerateMacKey(uint32_t zero, uint32_t keyLength, const uint8_t id[16],
                           uint64_t* keyObject) override;
    HRESULT WrapKeyObject(uint64_t wrappingKey, uint64_t keyObject, uint32_t wrapId,
                          CountedString* wrapped, CountedString* iv) override;
    HRESULT UnwrapMacKey(uint64_t unwrappingKey, uint32_t wrapId, CountedString wrapped,
                         CountedString iv, uint32_t keyLength, const uint8_t id[16],
                         uint64_t* keyObject) override;
    HRESULT ComputeMac(uint64_t keyObject, uint32_t macId, CountedString data,
                       CountedString* mac) override;
    HRESULT GenerateSecretKeyEx2(uint32_t family, uint32_t keyLength, const uint8_t id[16],
                                 uint32_t selector, uint64_t* keyObject, CountedString* iv,
                                 CountedString* keyBytes) override;
    HRESULT InitializeForSession(uint32_t sessionId, uint32_t flags) override;
    HRESULT EnumTokenCertificates(uint64_t slot, CountedString** certificates,
                                  uint32_t* count) override;
    HRESULT Unsupported3() override;
    HRESULT LoadProviderKeys(uint32_t value, const void* reserved1, const void* reserved2,
                             uint32_t flags, const void* reserved3) override;
    HRESULT EnumProviderKeysEx(uint32_t flags, TokenKeyRef** keys, uint32_t* count) override;
    HRESULT SuppressImmediateP11Reload() override;
    HRESULT EnumListedKeys(uint32_t* count, KEY_HANDLE** handles) override;
    HRESULT GetTokenLibraryInfo(uint64_t slot, TokenLibraryRecord* record) override;

    // ---- Notifications ----
    HRESULT KeyAddedNotice(KEY_HANDLE handle) override;
    HRESULT KeyRemovedNotice(KEY_HANDLE handle) override;
    HRESULT RegisterNotificationSink(IUnknown* sink, const IID* iid, uint32_t* cookie) override;
    HRESULT UnregisterNotificationSink(uint32_t cookie) override;
    HRESULT QueryNotificationValue(uint32_t value, uint32_t* answer) override;
    HRESULT SetNotificationValue(uint32_t value) override;
    HRESULT RegisterNotificationSinkEx(IUnknown* sink, const IID* iid, uint32_t* cookie,
                                       uint32_t* count, KEY_HANDLE** handles) override;
    HRESULT UnregisterNotificationSinkEx(uint32_t cookie) override;
    HRESULT QueryListedKeys(uint32_t value, uint32_t* answer, uint32_t* count, KEY_HANDLE** handles,
                            const void* reserved) override;
    HRESULT SetNotificationValueEx(uint32_t value) override;

    // ---- iVQCALocalApi, iVQTrustResponse ----
    HRESULT ImportPkcs12WithPassword(IUnknown* pkcs12, const void* reserved,
                                     const WCHAR* password) override;
    void Respond(uint64_t context, uint32_t requestId, IUnknown* result) override;

    // ---- Product hooks ----
    virtual HRESULT QueryInterfaceHook(const IID& iid, void** out) = 0;
    virtual HRESULT CreateTrust(IUnknown** trust, BOOL evaluation) = 0;
    virtual HRESULT ApplyTrustPolicy(IUnknown* trust) = 0;
    virtual uint32_t IsLateP11Init() = 0;
    virtual BOOL KeepProviderKeysHook() = 0;
    virtual BOOL RecoveryAllowedHook() = 0;
    virtual BOOL FlagTestBit4(uint32_t value) = 0;
    virtual BOOL FlagTestBit6(uint32_t value) = 0;
    virtual BOOL FlagTestBit0(uint32_t value) = 0;
    virtual HRESULT KeyTimeoutHook() = 0;
    virtual BOOL AcceptP11Library(const WCHAR* path, const WCHAR* options) = 0;

    // ---- Internal operations of the service's parts ----
    // The next key handle (the serial grows first).
    KEY_HANDLE NewKeyHandle(uint32_t mark = vqca::kHandleMarkModule);
    // Puts a record into the key table under its handle and tells the stubs.
    HRESULT AddKeyRecord(vqca::KeyRecord* record);
    // Releases a handle in a category (see ReleaseKey); positive statuses stay.
    HRESULT ReleaseKeyInCategory(KEY_HANDLE handle, uint32_t category);
    // Frees a record's objects and strings and the record itself.
    void FreeKeyRecord(vqca::KeyRecord* record, uint32_t category);
    // The record of a handle still in use, or null.
    vqca::KeyRecord* FindRecord(KEY_HANDLE handle);

    HRESULT CreatePasswordKeyRecord(const WCHAR* name, const void* credential,
                                    const WCHAR* password, const WCHAR* label, uint32_t userValue,
                                    uint32_t checkId, CountedString expectedCheck,
                                    CountedString checkSalt, uint32_t checkParameter,
                                    const uint8_t* keyGuid, vqca::KeyRecord** record);
    HRESULT CompareCheckValue(uint32_t checkId, CountedString expectedCheck,
                              CountedString checkSalt, uint32_t checkParameter,
                              const vqca::KeyRecord* record);
    HRESULT CheckLockout();
    HRESULT RecordFailure(uint32_t type, const WCHAR* name);
    HRESULT RegisterProviderKey(vqca::ProviderKey* key, const uint8_t* keyGuid, const WCHAR* label,
                                const WCHAR* name, CountedString certificate, uint32_t checkStatus,
                                uint64_t notBefore, uint64_t notAfter, KEY_HANDLE* handle);

    // ---- Tokens ----
    // Builds the PKCS #11 collection (the loader hook) and enumerates the
    // tokens once; p11 must be empty.
    HRESULT LoadP11Libraries();
    // Loads the libraries when no collection is there (first use).
    HRESULT EnsureP11Libraries();
    // The collection, or null while none is loaded.
    iP11Collection* P11() const;
    // The keys of a token slot as key records (private use or not).
    HRESULT LoadKeysFromToken(uint64_t slot, BOOL privateUse, KEY_HANDLE** handles, uint32_t* count,
                              CountedString** certificates, CountedString** names);

    // ---- RSA and content keys, key files, key selection ----
    // A password object of the crypto module from password text (the UTF-16
    // copy is wiped).
    HRESULT CreatePasswordObject(const WCHAR* password, uint64_t* object);
    // The keys of a PKCS #12 key file that have a usable, trusted certificate
    // enter the table; every out is optional.
    HRESULT LoadKeysFromKeyFile(const WCHAR* path, uint64_t password, uint32_t privateUse,
                                KEY_HANDLE** handles, uint32_t* count, CountedString** certificates,
                                CountedString** names);
    // A key that opens one of the accesses: own keys, the parent, single
    // sign-on, then the platform provider.
    HRESULT SelectAccessKey(const VQCA_AccessInfo* accesses, uint32_t count,
                            const KEY_HANDLE* excluded, uint32_t excludedCount, uint32_t flags,
                            uint32_t interaction, KeyInfoRecord* chosen);
    // 1 when a provider-key record that is not being released holds the key.
    BOOL ProviderKeyExists(const vqca::ProviderKey* key);
    // Replaces the single-sign-on provider (tests stand in for the platform's).
    void SetSsoProviderForTesting(IVQCASP* provider);

    // ---- Trust of key certificates ----
    // Judges a key's certificate for use (signature in a sign-only service,
    // else encryption; privateUse selects the private-use out-of-date
    // policy), then its trust. name, keyGuid (16 bytes) optional. S_OK or
    // S_VQASN_CERT_NOT_VALID_ANYMORE; E_FAIL when the certificate is not
    // usable; a trust failure (E_VQTRUST_CERT_ERROR or the engine's).
    HRESULT CheckKeyCertificate(CountedString certificate, uint32_t privateUse, CountedString* name,
                                uint64_t* notBefore, uint64_t* notAfter, uint8_t* keyGuid);
    // S_OK, S_VQTRUST_CERT_WARNING or E_VQTRUST_CERT_ERROR under the machine's
    // trust-control policies (S_OK while they turn checks off).
    HRESULT CheckCertificateTrust(CountedString certificate, const CountedString* additional,
                                  uint32_t additionalCount, BOOL privateUse);
    // Starts the evaluation of a record in trust state 0; S_FALSE when the
    // record is not subject to evaluation (state 3).
    HRESULT StartKeyTrustEvaluation(vqca::KeyRecord* record);

    // Called on the power-event thread: 4 and 6 release the suspend category,
    // 7 reloads the tokens.
    static void OnPowerEvent(CVQCA* service, uint32_t event);

    // ---- State, for the service's parts and tests ----
    const CryptoFunctionList& cryptoTable() const { return cryptoTable_; }
    uint32_t sessionId() const { return sessionId_; }
    uint32_t initFlags() const { return initFlags_; }
    BOOL signOnly() const { return signOnly_; }
    BOOL p11Deferred() const { return p11Deferred_; }
    IUnknown* trust() const { return trust_; }
    IVQCASP* ssoProvider() const { return ssoProvider_; }
    iCspCngMgr* providerManager() const { return providerManager_; }
    vqca::PasswordLockout* lockout() const { return lockout_; }
    IVQCA* parent() const { return parent_; }
    bool notifyPresent() const { return notifyStub_ != nullptr; }
    size_t keyCount() const { return keys_.size(); }

protected:
    HRESULT InitializeInternal(uint32_t flags);
    // The flags Initialize uses without arguments: 1 when the device probe
    // succeeds, else 2.
    static uint32_t ProbeFlags();

private:
    // A misuse report for operations that decipher in a sign-only service.
    void ReportSignOnlyUse() const;
    // The password key of a handle: kind 0, not being released.
    HRESULT FindPasswordKey(KEY_HANDLE handle, vqca::KeyRecord** record);

    CryptoFunctionList cryptoTable_{};
    bool tableFilled_ = false;
    bool moduleStarted_ = false;
    IVQCA* parent_ = nullptr;
    IVQCA2* parent2_ = nullptr;
    IVQCA3* parent3_ = nullptr;
    uint32_t parentCookie_ = 0;
    iCspCngMgr* providerManager_ = nullptr;
    vqca::KeyStore* keyStoreStub_ = nullptr;
    IUnknown* p11_ = nullptr;
    BOOL p11Deferred_ = TRUE;
    IUnknown* trust_ = nullptr;
    IVQCASP* ssoProvider_ = nullptr;
    uint32_t sessionId_ = 0;
    uint32_t handleSerial_ = 0;
    uint64_t opSerial_ = 0;
    uint32_t initFlags_ = 0;
    BOOL signOnly_ = FALSE;
    BOOL keepProviderKeys_ = FALSE;
    std::map<KEY_HANDLE, vqca::KeyRecord*> keys_;
    std::map<VQCA_OP_HANDLE, vqca::OperationRecord*> operations_;
    vqca::NotifyRegistry* notifyStub_ = nullptr;
    void* powerThread_ = nullptr;
    vqca::KeyTimer* keyTimer_ = nullptr;
    uint32_t keyTimeout_ = 0;
    vqca::KeyStoreRegistration* keyStoreRegistration_ = nullptr;
    BOOL noImmediateP11Reload_ = FALSE;
    vqca::PasswordLockout* lockout_ = nullptr;
};

class CVYNCA : public virtual CVQCA, public virtual CVQInternalComRootTpl<CVYNCA> {
public:
    CVYNCA() = default;
    ~CVYNCA() override = default;

    VQ_COM_ROOT_IUNKNOWN(CVYNCA)
    HRESULT InternalQueryInterface(const IID& iid, void** out) override;

    HRESULT QueryInterfaceHook(const IID& iid, void** out) override;
    HRESULT CreateTrust(IUnknown** trust, BOOL evaluation) override;
    HRESULT ApplyTrustPolicy(IUnknown* trust) override;
    uint32_t IsLateP11Init() override;
    BOOL KeepProviderKeysHook() override { return FALSE; }
    BOOL RecoveryAllowedHook() override;
    BOOL FlagTestBit4(uint32_t value) override { return (value >> 4) & 1; }
    BOOL FlagTestBit6(uint32_t value) override { return (value >> 6) & 1; }
    BOOL FlagTestBit0(uint32_t value) override { return value & 1; }
    HRESULT KeyTimeoutHook() override { return E_NOTIMPL; }
    BOOL AcceptP11Library(const WCHAR*, const WCHAR*) override { return TRUE; }
};
