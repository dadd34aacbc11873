// A crypto service for the access tests, built directly over the crypto
// module's function table: the key operations the access-control objects call
// (symmetric and MAC key generation, import, wrapping, HMAC, release), with
// switches that make one operation fail or refuse a MAC id, and a log of the
// calls; object copies (DuplicateObject) come from the module too. Every other operation answers
// E_NOTIMPL. Handles are the module's own object handles, so the module's object count shows
// whether every handle was released.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cryptoservice/cryptoservice.h"
#include "runtime/comroot.h"

namespace accesstest {

class ModuleService : public virtual CVQInternalComRootTpl<ModuleService>,
                      public virtual IVQCA,
                      public virtual IVQCA2,
                      public virtual IVQCA3,
                      public virtual IVQCA6,
                      public virtual IVQCA7 {
public:
    VQ_COM_ROOT_IUNKNOWN(ModuleService)
    VQ_INTERFACE_MAP_BEGIN(IVQCA)
    VQ_INTERFACE_ENTRY(IVQCA)
    VQ_INTERFACE_ENTRY(IVQCA2)
    VQ_INTERFACE_ENTRY(IVQCA3)
    VQ_INTERFACE_ENTRY(IVQCA6)
    VQ_INTERFACE_ENTRY(IVQCA7)
    VQ_INTERFACE_MAP_END()

    // A new service with one reference (as IVQCA: Release it through that).
    static ModuleService* Create();
    // The same for a program that starts the crypto module itself (a benchmark).
    static ModuleService* CreateOverStartedModule();

    // ---- Test controls ----
    // The named operation ("GenerateMacKey", "WrapKeyObject", ...) fails once
    // with status, before it touches the module.
    void FailNext(const std::string& operation, HRESULT status) { failures_[operation] = status; }
    // ComputeMac refuses this id as unsupported (E_VQ_CRYPTO_MECH_INVALID).
    void RefuseMacId(uint32_t id) { refusedMacIds_.insert(id); }
    // Names of the operations called, in order.
    const std::vector<std::string>& calls() const { return calls_; }
    // MAC ids ComputeMac was asked for, in order.
    const std::vector<uint32_t>& macIds() const { return macIds_; }
    // Ids given to the generation operations, in order.
    const std::vector<std::vector<uint8_t>>& generatedIds() const { return generatedIds_; }
    // A MAC key of the given bytes, as a handle to release with ReleaseKey.
    KEY_HANDLE ImportMacKey(const std::vector<uint8_t>& bytes);
    // Modulus sizes NewRsaKeyPair was asked for, in order.
    const std::vector<uint32_t>& rsaBits() const { return rsaBits_; }
    // The next GenerateMacKey makes its key of these bytes (once), so that a
    // test can check tags made under a generated key with outside tools.
    void SetNextMacKeyBytes(const std::vector<uint8_t>& bytes) { nextMacKey_ = bytes; }
    // The same for the next generated secret (symmetric) key.
    void SetNextSecretKeyBytes(const std::vector<uint8_t>& bytes) { nextSecretKey_ = bytes; }
    // The module's count of live objects.
    static uint32_t ModuleObjectCount();

    // ---- IVQCA ----
    HRESULT Initialize() override { return S_OK; }
    HRESULT Shutdown() override { return S_OK; }
    HRESULT EnumKeys(KeyInfoRecord**, uint32_t*) override { return E_NOTIMPL; }
    HRESULT GetKeyInfo(KEY_HANDLE, KeyInfoRecord*) override { return E_NOTIMPL; }
    HRESULT OpenAccessKey(const VQCA_AccessInfo*, uint32_t, KeyInfoRecord*) override {
        return E_NOTIMPL;
    }
    HRESULT UnwrapWithRsaKey(KEY_HANDLE, uint32_t, CountedString, uint32_t, uint32_t, uint32_t,
                             uint64_t*) override {
        return E_NOTIMPL;
    }
    HRESULT UnwrapWithPasswordKey(KEY_HANDLE, uint32_t, CountedString, uint32_t, uint32_t,
                                  CountedString, uint32_t, uint32_t, uint64_t*) override {
        return E_NOTIMPL;
    }
    HRESULT OpenPasswordKeyFromCredential(const WCHAR*, const void*, uint32_t, uint32_t,
                                          CountedString, CountedString, uint32_t, const uint8_t*,
                                          KEY_HANDLE*) override {
        return E_NOTIMPL;
    }
    HRESULT OpenPasswordKey(const WCHAR*, const WCHAR*, uint32_t, uint32_t, CountedString,
                            CountedString, uint32_t, const uint8_t*, KEY_HANDLE*) override {
        return E_NOTIMPL;
    }
    HRESULT Reserved10(const void*, const void*) override { return E_NOTIMPL; }
    HRESULT LoadKeyFile(const WCHAR*, const WCHAR*, KEY_HANDLE**, uint32_t*) override {
        return E_NOTIMPL;
    }
    HRESULT LoadKeyFileEx(const WCHAR*, const void*, const WCHAR*, KEY_HANDLE**, uint32_t*,
                          CountedString**, CountedString**) override {
        return E_NOTIMPL;
    }
    HRESULT EnumTokenSlots(uint64_t**, uint32_t*) override { return E_NOTIMPL; }
    HRESULT EnumTokens(TokenListRecord**, uint32_t*) override { return E_NOTIMPL; }
    HRESULT GetTokenInfo(uint64_t, TokenListRecord*) override { return E_NOTIMPL; }
    HRESULT LoginToken(uint64_t, const WCHAR*) override { return E_NOTIMPL; }
    HRESULT LoadTokenKeys(uint64_t, KEY_HANDLE**, uint32_t*) override { return E_NOTIMPL; }
    HRESULT LoadTokenKeysEx(uint64_t, KEY_HANDLE**, uint32_t*, CountedString**,
                            CountedString**) override {
        return E_NOTIMPL;
    }
    HRESULT EnumProviderKeys(TokenKeyRef**, uint32_t*) override { return E_NOTIMPL; }
    HRESULT OpenProviderKey(const WCHAR*, const void*, const void*, const WCHAR*, const uint8_t*,
                            CountedString, KEY_HANDLE*) override {
        return E_NOTIMPL;
    }
    HRESULT ImportRsaKey(uint32_t, CountedString, uint64_t, CountedString, KEY_HANDLE*) override {
        return E_NOTIMPL;
    }
    HRESULT ReleaseKey(KEY_HANDLE handle) override;
    HRESULT ReleaseKeysByCategory(uint32_t) override { return E_NOTIMPL; }
    HRESULT GetKeyGuid(KEY_HANDLE, uint8_t*) override { return E_NOTIMPL; }
    HRESULT GetKeyName(KEY_HANDLE, CountedString*) override { return E_NOTIMPL; }
    HRESULT MakeNameGuid(const WCHAR*, uint8_t*) override { return E_NOTIMPL; }
    HRESULT MakePublicKeyGuid(CountedString, CountedString, uint8_t*) override { return E_NOTIMPL; }
    HRESULT GenerateSecretKey(uint32_t, uint32_t, uint64_t*) override { return E_NOTIMPL; }
    // A fresh RSA pair of the crypto core; the private key (PKCS#1 DER) is
    // enciphered with the data mechanism of wrapId under wrappingKey, the
    // first 16 bytes of iv as the vector.
    HRESULT NewRsaKeyPair(uint32_t modulusBits, CountedString exponent, uint32_t wrapId,
                          CountedString iv, uint64_t wrappingKey, CountedString* publicKey,
                          CountedString* encipheredPrivateKey, uint8_t* guid) override;
    HRESULT ComputePasswordCheck(KEY_HANDLE, uint32_t, CountedString, uint32_t, uint32_t,
                                 CountedString*) override {
        return E_NOTIMPL;
    }
    HRESULT VerifyPassword(KEY_HANDLE, uint32_t, CountedString, uint32_t, CountedString) override {
        return E_NOTIMPL;
    }
    HRESULT WrapWithPasswordKey(uint64_t, KEY_HANDLE, uint32_t, CountedString, uint32_t, uint32_t,
                                CountedString*) override {
        return E_NOTIMPL;
    }
    HRESULT RsaEncryptWithKey(CountedString, KEY_HANDLE, uint32_t, CountedString*) override {
        return E_NOTIMPL;
    }
    HRESULT RsaEncryptWithPublicKey(CountedString, uint32_t, CountedString, CountedString,
                                    CountedString*) override {
        return E_NOTIMPL;
    }
    HRESULT GenerateRandom(uint32_t, CountedString*) override { return E_NOTIMPL; }
    HRESULT OpenAccessKeyEx(const VQCA_AccessInfo*, uint32_t, const KEY_HANDLE*, uint32_t,
                            KeyInfoRecord*) override {
        return E_NOTIMPL;
    }
    HRESULT SetParentService(IVQCA*) override { return E_NOTIMPL; }
    HRESULT EnumP11Libraries(TokenDetailRecord**, uint32_t*) override { return E_NOTIMPL; }
    HRESULT EncryptData(uint64_t, uint32_t, CountedString, CountedString*,
                        CountedString*) override {
        return E_NOTIMPL;
    }
    HRESULT DecryptData(uint64_t, uint32_t, CountedString, CountedString, CountedString*) override {
        return E_NOTIMPL;
    }
    HRESULT GetKeyFileCertificates(const WCHAR*, const void*, const WCHAR*, CountedString**,
                                   uint32_t*) override {
        return E_NOTIMPL;
    }
    HRESULT MakeKeyCheckVector(uint64_t, CountedString, CountedString, uint32_t, CountedString*,
                               CountedString*) override {
        return E_NOTIMPL;
    }
    HRESULT VerifyKeyCheckVector(uint64_t, CountedString, CountedString, uint32_t, CountedString,
                                 CountedString) override {
        return E_NOTIMPL;
    }
    HRESULT OpenAccessKeyEx2(const VQCA_AccessInfo*, uint32_t, const KEY_HANDLE*, uint32_t,
                             uint32_t, uint32_t, KeyInfoRecord*) override {
        return E_NOTIMPL;
    }
    HRESULT GetKeyTrust(KEY_HANDLE, uint32_t*, CountedString*) override { return E_NOTIMPL; }
    HRESULT DuplicateObject(uint64_t object, uint64_t* copy) override;
    HRESULT ReloadTokens() override { return E_NOTIMPL; }
    HRESULT GetSsoProvider(IVQCASP**) override { return E_NOTIMPL; }
    HRESULT CheckTokenKey(KEY_HANDLE, uint32_t) override { return E_NOTIMPL; }
    HRESULT FindKeyByGuid(const uint8_t*, KEY_HANDLE*) override { return E_NOTIMPL; }
    HRESULT SetKeyReleaseMask(KEY_HANDLE, uint32_t) override { return E_NOTIMPL; }
    HRESULT DeriveKeyFromPassword(KEY_HANDLE, uint32_t, CountedString, uint32_t, uint32_t, uint32_t,
                                  uint32_t, CountedString*, uint64_t*) override {
        return E_NOTIMPL;
    }
    HRESULT WrapKeyWithRsa(uint64_t, uint32_t, CountedString, CountedString,
                           CountedString*) override {
        return E_NOTIMPL;
    }
    // ---- IVQCA2 ----
    HRESULT InitializeWithFlags(uint32_t) override { return E_NOTIMPL; }
    HRESULT OpenAccessKeyFlags(const VQCA_AccessInfo*, uint32_t, const KEY_HANDLE*, uint32_t,
                               uint32_t, uint32_t, KeyInfoRecord*) override {
        return E_NOTIMPL;
    }
    HRESULT CloseOperation(VQCA_OP_HANDLE) override { return E_NOTIMPL; }
    HRESULT BeginSign(uint32_t, uint32_t, KEY_HANDLE, VQCA_OP_HANDLE*) override {
        return E_NOTIMPL;
    }
    HRESULT UpdateSign(VQCA_OP_HANDLE, CountedString) override { return E_NOTIMPL; }
    HRESULT FinishSign(VQCA_OP_HANDLE, CountedString*) override { return E_NOTIMPL; }
    HRESULT BeginVerify(uint32_t, uint32_t, CountedString, CountedString, CountedString,
                        VQCA_OP_HANDLE*) override {
        return E_NOTIMPL;
    }
    HRESULT UpdateVerify(VQCA_OP_HANDLE, CountedString) override { return E_NOTIMPL; }
    HRESULT FinishVerify(VQCA_OP_HANDLE) override { return E_NOTIMPL; }
    HRESULT GetSecretKeyLength(uint32_t family, uint32_t bits, uint32_t* usableBits,
                               uint64_t* blockSize) override;
    // ---- IVQCA3 ----
    HRESULT GetTokenSlotOfKey(KEY_HANDLE, uint64_t*) override { return E_NOTIMPL; }
    HRESULT GetProviderKeyRef(KEY_HANDLE, TokenKeyRef*) override { return E_NOTIMPL; }
    HRESULT GenerateSecretKeyWithIv(uint32_t family, uint32_t keyLength, const uint8_t id[16],
                                    uint64_t* keyObject, CountedString* iv) override;
    // ---- IVQCA6 ----
    HRESULT GenerateSecretKeyEx(uint32_t family, uint32_t keyLength, const uint8_t id[16],
                                uint64_t* keyObject, CountedString* iv,
                                CountedString* keyBytes) override;
    HRESULT ImportSecretKey(uint32_t family, const uint8_t id[16], CountedString keyBytes,
                            uint64_t* keyObject) override;
    // ---- IVQCA7 ----
    HRESULT GenerateMacKey(uint32_t zero, uint32_t keyLength, const uint8_t id[16],
                           uint64_t* keyObject) override;
    HRESULT WrapKeyObject(uint64_t wrappingKey, uint64_t keyObject, uint32_t wrapId,
                          CountedString* wrapped, CountedString* iv) override;
    HRESULT UnwrapMacKey(uint64_t unwrappingKey, uint32_t wrapId, CountedString wrapped,
                         CountedString iv, uint32_t keyLength, const uint8_t id[16],
                         uint64_t* keyObject) override;
    HRESULT ComputeMac(uint64_t keyObject, uint32_t macId, CountedString data,
                       CountedString* mac) override;

private:
    ModuleService() = default;
    friend class CVQInternalComRootTpl<ModuleService>;
    // The status to fail with for operation (and the call logged), or S_OK.
    HRESULT Enter(const char* operation);
    HRESULT GenerateSymmetric(uint32_t family, uint32_t keyLength, const uint8_t* id,
                              uint64_t* keyObject, CountedString* iv, CountedString* keyBytes);

    std::map<std::string, HRESULT> failures_;
    std::set<uint32_t> refusedMacIds_;
    std::vector<std::string> calls_;
    std::vector<uint32_t> macIds_;
    std::vector<std::vector<uint8_t>> generatedIds_;
    std::vector<uint32_t> rsaBits_;
    std::vector<uint8_t> nextMacKey_;
    std::vector<uint8_t> nextSecretKey_;
};

} // namespace accesstest
