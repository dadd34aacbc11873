// A stand-in crypto service for tests of code that calls one (the bridge, a
// parent service): every operation of IVQCA to IVQCA4 counts the call, runs
// the test's hook and answers the status the test chose. It takes no lock of
// its own, so calls that reach it at the same time show up in `maxInside`
// (and as a data race under ThreadSanitizer).
#pragma once

#include <functional>
#include <string>

#include "cryptoservice/cryptoservice.h"
#include "runtime/comroot.h"

namespace cstest {

// The fake keeps no keys, tokens or operations. Its only state is the fields below, which tests
// set and read directly.
class FakeService : public virtual CVQInternalComRootTpl<FakeService>,
                    public virtual IVQCA,
                    public virtual IVQCA2,
                    public virtual IVQCA3,
                    public virtual IVQCA4 {
public:
    VQ_COM_ROOT_IUNKNOWN(FakeService)
    // IVQCA always; IVQCA2 to IVQCA4 only while `full` is set.
    HRESULT InternalQueryInterface(const IID& iid, void** out) override;

    // A new fake with one reference.
    static FakeService* Create(bool full = true);

    // Read at each query: clearing it later hides IVQCA2 to IVQCA4 from new queries, while
    // pointers already handed out still work.
    bool full = true;
    // Read after the hook returns, so a hook that changes it alters the answer of the very call
    // that ran it.
    HRESULT answer = S_OK;
    // Run inside every operation with the operation's name.
    std::function<void(const char*)> onCall;
    int calls = 0;
    // Depth of operations now in progress. It is 1 inside the hook of a single call.
    int inside = 0;
    // Highest depth seen. A value of 2 means a second operation began before the first returned,
    // by reentry from the hook or from another thread.
    int maxInside = 0;
    // With nesting it holds the innermost call: if Initialize's hook calls Shutdown, it reads
    // "Shutdown" afterwards.
    std::string lastCall;

    // ---- IVQCA ----
    HRESULT Initialize() override { return Enter("Initialize"); }
    // Clears nothing: operations after Shutdown answer as before.
    HRESULT Shutdown() override { return Enter("Shutdown"); }
    // No operation reads its arguments or writes an output. With S_OK the caller's array pointer
    // and count stay as the caller set them.
    HRESULT EnumKeys(KeyInfoRecord**, uint32_t*) override { return Enter("EnumKeys"); }
    HRESULT GetKeyInfo(KEY_HANDLE, KeyInfoRecord*) override { return Enter("GetKeyInfo"); }
    HRESULT OpenAccessKey(const VQCA_AccessInfo*, uint32_t, KeyInfoRecord*) override {
        return Enter("OpenAccessKey");
    }
    HRESULT UnwrapWithRsaKey(KEY_HANDLE, uint32_t, CountedString, uint32_t, uint32_t, uint32_t,
                             uint64_t*) override {
        return Enter("UnwrapWithRsaKey");
    }
    HRESULT UnwrapWithPasswordKey(KEY_HANDLE, uint32_t, CountedString, uint32_t, uint32_t,
                                  CountedString, uint32_t, uint32_t, uint64_t*) override {
        return Enter("UnwrapWithPasswordKey");
    }
    HRESULT OpenPasswordKeyFromCredential(const WCHAR*, const void*, uint32_t, uint32_t,
                                          CountedString, CountedString, uint32_t, const uint8_t*,
                                          KEY_HANDLE*) override {
        return Enter("OpenPasswordKeyFromCredential");
    }
    HRESULT OpenPasswordKey(const WCHAR*, const WCHAR*, uint32_t, uint32_t, CountedString,
                            CountedString, uint32_t, const uint8_t*, KEY_HANDLE*) override {
        return Enter("OpenPasswordKey");
    }
    // Counted and answered like any other operation.
    HRESULT Reserved10(const void*, const void*) override { return Enter("Reserved10"); }
    // The handle array is never allocated, so on success the caller's pointer is still whatever it
    // passed.
    HRESULT LoadKeyFile(const WCHAR*, const WCHAR*, KEY_HANDLE**, uint32_t*) override {
        return Enter("LoadKeyFile");
    }
    HRESULT LoadKeyFileEx(const WCHAR*, const void*, const WCHAR*, KEY_HANDLE**, uint32_t*,
                          CountedString**, CountedString**) override {
        return Enter("LoadKeyFileEx");
    }
    HRESULT EnumTokenSlots(uint64_t**, uint32_t*) override { return Enter("EnumTokenSlots"); }
    HRESULT EnumTokens(TokenListRecord**, uint32_t*) override { return Enter("EnumTokens"); }
    HRESULT GetTokenInfo(uint64_t, TokenListRecord*) override { return Enter("GetTokenInfo"); }
    HRESULT LoginToken(uint64_t, const WCHAR*) override { return Enter("LoginToken"); }
    HRESULT LoadTokenKeys(uint64_t, KEY_HANDLE**, uint32_t*) override {
        return Enter("LoadTokenKeys");
    }
    HRESULT LoadTokenKeysEx(uint64_t, KEY_HANDLE**, uint32_t*, CountedString**,
                            CountedString**) override {
        return Enter("LoadTokenKeysEx");
    }
    HRESULT EnumProviderKeys(TokenKeyRef**, uint32_t*) override {
        return Enter("EnumProviderKeys");
    }
    HRESULT OpenProviderKey(const WCHAR*, const void*, const void*, const WCHAR*, const uint8_t*,
                            CountedString, KEY_HANDLE*) override {
        return Enter("OpenProviderKey");
    }
    HRESULT ImportRsaKey(uint32_t, CountedString, uint64_t, CountedString, KEY_HANDLE*) override {
        return Enter("ImportRsaKey");
    }
    // With no key table, any handle, even one never handed out, gets `answer`.
    HRESULT ReleaseKey(KEY_HANDLE) override { return Enter("ReleaseKey"); }
    HRESULT ReleaseKeysByCategory(uint32_t) override { return Enter("ReleaseKeysByCategory"); }
    HRESULT GetKeyGuid(KEY_HANDLE, uint8_t*) override { return Enter("GetKeyGuid"); }
    HRESULT GetKeyName(KEY_HANDLE, CountedString*) override { return Enter("GetKeyName"); }
    HRESULT MakeNameGuid(const WCHAR*, uint8_t*) override { return Enter("MakeNameGuid"); }
    HRESULT MakePublicKeyGuid(CountedString, CountedString, uint8_t*) override {
        return Enter("MakePublicKeyGuid");
    }
    HRESULT GenerateSecretKey(uint32_t, uint32_t, uint64_t*) override {
        return Enter("GenerateSecretKey");
    }
    HRESULT NewRsaKeyPair(uint32_t, CountedString, uint32_t, CountedString, uint64_t,
                          CountedString*, CountedString*, uint8_t*) override {
        return Enter("NewRsaKeyPair");
    }
    HRESULT ComputePasswordCheck(KEY_HANDLE, uint32_t, CountedString, uint32_t, uint32_t,
                                 CountedString*) override {
        return Enter("ComputePasswordCheck");
    }
    HRESULT VerifyPassword(KEY_HANDLE, uint32_t, CountedString, uint32_t, CountedString) override {
        return Enter("VerifyPassword");
    }
    HRESULT WrapWithPasswordKey(uint64_t, KEY_HANDLE, uint32_t, CountedString, uint32_t, uint32_t,
                                CountedString*) override {
        return Enter("WrapWithPasswordKey");
    }
    HRESULT RsaEncryptWithKey(CountedString, KEY_HANDLE, uint32_t, CountedString*) override {
        return Enter("RsaEncryptWithKey");
    }
    HRESULT RsaEncryptWithPublicKey(CountedString, uint32_t, CountedString, CountedString,
                                    CountedString*) override {
        return Enter("RsaEncryptWithPublicKey");
    }
    // Writes no bytes, even when it answers S_OK.
    HRESULT GenerateRandom(uint32_t, CountedString*) override { return Enter("GenerateRandom"); }
    HRESULT OpenAccessKeyEx(const VQCA_AccessInfo*, uint32_t, const KEY_HANDLE*, uint32_t,
                            KeyInfoRecord*) override {
        return Enter("OpenAccessKeyEx");
    }
    // The given service is neither kept nor called.
    HRESULT SetParentService(IVQCA*) override { return Enter("SetParentService"); }
    HRESULT EnumP11Libraries(TokenDetailRecord**, uint32_t*) override {
        return Enter("EnumP11Libraries");
    }
    HRESULT EncryptData(uint64_t, uint32_t, CountedString, CountedString*,
                        CountedString*) override {
        return Enter("EncryptData");
    }
    HRESULT DecryptData(uint64_t, uint32_t, CountedString, CountedString, CountedString*) override {
        return Enter("DecryptData");
    }
    HRESULT GetKeyFileCertificates(const WCHAR*, const void*, const WCHAR*, CountedString**,
                                   uint32_t*) override {
        return Enter("GetKeyFileCertificates");
    }
    HRESULT MakeKeyCheckVector(uint64_t, CountedString, CountedString, uint32_t, CountedString*,
                               CountedString*) override {
        return Enter("MakeKeyCheckVector");
    }
    HRESULT VerifyKeyCheckVector(uint64_t, CountedString, CountedString, uint32_t, CountedString,
                                 CountedString) override {
        return Enter("VerifyKeyCheckVector");
    }
    HRESULT OpenAccessKeyEx2(const VQCA_AccessInfo*, uint32_t, const KEY_HANDLE*, uint32_t,
                             uint32_t, uint32_t, KeyInfoRecord*) override {
        return Enter("OpenAccessKeyEx2");
    }
    HRESULT GetKeyTrust(KEY_HANDLE, uint32_t*, CountedString*) override {
        return Enter("GetKeyTrust");
    }
    HRESULT DuplicateObject(uint64_t, uint64_t*) override { return Enter("DuplicateObject"); }
    HRESULT ReloadTokens() override { return Enter("ReloadTokens"); }
    // The provider pointer is left untouched, even with S_OK.
    HRESULT GetSsoProvider(IVQCASP**) override { return Enter("GetSsoProvider"); }
    HRESULT CheckTokenKey(KEY_HANDLE, uint32_t) override { return Enter("CheckTokenKey"); }
    HRESULT FindKeyByGuid(const uint8_t*, KEY_HANDLE*) override { return Enter("FindKeyByGuid"); }
    HRESULT SetKeyReleaseMask(KEY_HANDLE, uint32_t) override { return Enter("SetKeyReleaseMask"); }
    HRESULT DeriveKeyFromPassword(KEY_HANDLE, uint32_t, CountedString, uint32_t, uint32_t, uint32_t,
                                  uint32_t, CountedString*, uint64_t*) override {
        return Enter("DeriveKeyFromPassword");
    }
    HRESULT WrapKeyWithRsa(uint64_t, uint32_t, CountedString, CountedString,
                           CountedString*) override {
        return Enter("WrapKeyWithRsa");
    }
    // ---- IVQCA2 ----
    HRESULT InitializeWithFlags(uint32_t) override { return Enter("InitializeWithFlags"); }
    // IVQCA2 methods are reached by query only while `full` is set. Called on the object itself,
    // they answer anyway.
    HRESULT OpenAccessKeyFlags(const VQCA_AccessInfo*, uint32_t, const KEY_HANDLE*, uint32_t,
                               uint32_t, uint32_t, KeyInfoRecord*) override {
        return Enter("OpenAccessKeyFlags");
    }
    HRESULT CloseOperation(VQCA_OP_HANDLE) override { return Enter("CloseOperation"); }
    // No operation handle is written, and no operation state is kept, so Update and Finish calls
    // answer alike for any handle.
    HRESULT BeginSign(uint32_t, uint32_t, KEY_HANDLE, VQCA_OP_HANDLE*) override {
        return Enter("BeginSign");
    }
    HRESULT UpdateSign(VQCA_OP_HANDLE, CountedString) override { return Enter("UpdateSign"); }
    HRESULT FinishSign(VQCA_OP_HANDLE, CountedString*) override { return Enter("FinishSign"); }
    HRESULT BeginVerify(uint32_t, uint32_t, CountedString, CountedString, CountedString,
                        VQCA_OP_HANDLE*) override {
        return Enter("BeginVerify");
    }
    HRESULT UpdateVerify(VQCA_OP_HANDLE, CountedString) override { return Enter("UpdateVerify"); }
    // With `answer` at S_OK, every verification passes.
    HRESULT FinishVerify(VQCA_OP_HANDLE) override { return Enter("FinishVerify"); }
    HRESULT GetSecretKeyLength(uint32_t, uint32_t, uint32_t*, uint64_t*) override {
        return Enter("GetSecretKeyLength");
    }
    // ---- IVQCA3 ----
    HRESULT GetTokenSlotOfKey(KEY_HANDLE, uint64_t*) override { return Enter("GetTokenSlotOfKey"); }
    // The reference record is left as the caller passed it.
    HRESULT GetProviderKeyRef(KEY_HANDLE, TokenKeyRef*) override {
        return Enter("GetProviderKeyRef");
    }
    HRESULT GenerateSecretKeyWithIv(uint32_t, uint32_t, const uint8_t*, uint64_t*,
                                    CountedString*) override {
        return Enter("GenerateSecretKeyWithIv");
    }
    // ---- IVQCA4 ----
    HRESULT SetObjectGuid(uint64_t, const uint8_t*) override { return Enter("SetObjectGuid"); }
    // No object is found or written. The status alone is the test's choice.
    HRESULT FindObjectByGuid(const uint8_t*, uint64_t*) override {
        return Enter("FindObjectByGuid");
    }
    HRESULT GetObjectGuid(uint64_t, uint8_t*) override { return Enter("GetObjectGuid"); }

private:
    // Shared by every operation above and takes no lock, so concurrent calls race on the counters.
    HRESULT Enter(const char* name);
};

} // namespace cstest
