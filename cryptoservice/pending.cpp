// Operations of the service whose parts are built later (RSA and content
// keys, trust, tokens, signatures, key files and key selection). Until each
// lands it answers E_NOTIMPL, so a caller sees a clear refusal instead of a
// wrong answer.
#include "cryptoservice/internal/vqca.h"

using namespace vqca;

// The macro expands to a CVQCA member definition with the given name and parameter list, whose
// body only returns E_NOTIMPL. The parameters are unnamed, so no argument is read, checked or
// written: out pointers keep whatever the caller put there, and no lock is taken. Each use below
// therefore differs only in its signature, which must match the declaration in vqca.h exactly, or
// the expansion defines a member the class does not declare.
#define VQCA_PENDING(signature)                                                                    \
    HRESULT CVQCA::signature {                                                                     \
        return E_NOTIMPL;                                                                          \
    }

// ---- IVQCA ----
VQCA_PENDING(OpenAccessKey(const VQCA_AccessInfo*, uint32_t, KeyInfoRecord*))
VQCA_PENDING(UnwrapWithRsaKey(KEY_HANDLE, uint32_t, CountedString, uint32_t, uint32_t, uint32_t,
                              uint64_t*))
VQCA_PENDING(LoadKeyFile(const WCHAR*, const WCHAR*, KEY_HANDLE**, uint32_t*))
VQCA_PENDING(LoadKeyFileEx(const WCHAR*, const void*, const WCHAR*, KEY_HANDLE**, uint32_t*,
                           CountedString**, CountedString**))
VQCA_PENDING(EnumTokenSlots(uint64_t**, uint32_t*))
VQCA_PENDING(EnumTokens(TokenListRecord**, uint32_t*))
VQCA_PENDING(GetTokenInfo(uint64_t, TokenListRecord*))
VQCA_PENDING(LoginToken(uint64_t, const WCHAR*))
VQCA_PENDING(LoadTokenKeys(uint64_t, KEY_HANDLE**, uint32_t*))
VQCA_PENDING(LoadTokenKeysEx(uint64_t, KEY_HANDLE**, uint32_t*, CountedString**, CountedString**))
VQCA_PENDING(ImportRsaKey(uint32_t, CountedString, uint64_t, CountedString, KEY_HANDLE*))
VQCA_PENDING(GenerateSecretKey(uint32_t, uint32_t, uint64_t*))
VQCA_PENDING(NewRsaKeyPair(uint32_t, CountedString, uint32_t, CountedString, uint64_t,
                           CountedString*, CountedString*, uint8_t*))
VQCA_PENDING(RsaEncryptWithKey(CountedString, KEY_HANDLE, uint32_t, CountedString*))
VQCA_PENDING(RsaEncryptWithPublicKey(CountedString, uint32_t, CountedString, CountedString,
                                     CountedString*))
VQCA_PENDING(GenerateRandom(uint32_t, CountedString*))
VQCA_PENDING(OpenAccessKeyEx(const VQCA_AccessInfo*, uint32_t, const KEY_HANDLE*, uint32_t,
                             KeyInfoRecord*))
VQCA_PENDING(EnumP11Libraries(TokenDetailRecord**, uint32_t*))
VQCA_PENDING(EncryptData(uint64_t, uint32_t, CountedString, CountedString*, CountedString*))
VQCA_PENDING(DecryptData(uint64_t, uint32_t, CountedString, CountedString, CountedString*))
VQCA_PENDING(MakeKeyCheckVector(uint64_t, CountedString, CountedString, uint32_t, CountedString*,
                                CountedString*))
VQCA_PENDING(VerifyKeyCheckVector(uint64_t, CountedString, CountedString, uint32_t, CountedString,
                                  CountedString))
VQCA_PENDING(OpenAccessKeyEx2(const VQCA_AccessInfo*, uint32_t, const KEY_HANDLE*, uint32_t,
                              uint32_t, uint32_t, KeyInfoRecord*))
VQCA_PENDING(ReloadTokens())
VQCA_PENDING(CheckTokenKey(KEY_HANDLE, uint32_t))

// ---- IVQCA2 ----
VQCA_PENDING(OpenAccessKeyFlags(const VQCA_AccessInfo*, uint32_t, const KEY_HANDLE*, uint32_t,
                                uint32_t, uint32_t, KeyInfoRecord*))

// ---- IVQCA3 .. IVQCA13 ----
VQCA_PENDING(GetTokenSlotOfKey(KEY_HANDLE, uint64_t*))
VQCA_PENDING(GenerateSecretKeyWithIv(uint32_t, uint32_t, const uint8_t*, uint64_t*, CountedString*))
VQCA_PENDING(ResetTokens())
VQCA_PENDING(ImportKeyPairWithCertificate(CountedString, CountedString, uint32_t, KEY_HANDLE*))
VQCA_PENDING(GenerateSecretKeyEx(uint32_t, uint32_t, const uint8_t*, uint64_t*, CountedString*,
                                 CountedString*))
VQCA_PENDING(ImportSecretKey(uint32_t, const uint8_t*, CountedString, uint64_t*))
VQCA_PENDING(GenerateMacKey(uint32_t, uint32_t, const uint8_t*, uint64_t*))
VQCA_PENDING(WrapKeyObject(uint64_t, uint64_t, uint32_t, CountedString*, CountedString*))
VQCA_PENDING(UnwrapMacKey(uint64_t, uint32_t, CountedString, CountedString, uint32_t,
                          const uint8_t*, uint64_t*))
VQCA_PENDING(ComputeMac(uint64_t, uint32_t, CountedString, CountedString*))
VQCA_PENDING(GenerateSecretKeyEx2(uint32_t, uint32_t, const uint8_t*, uint32_t, uint64_t*,
                                  CountedString*, CountedString*))
VQCA_PENDING(EnumTokenCertificates(uint64_t, CountedString**, uint32_t*))
VQCA_PENDING(GetTokenLibraryInfo(uint64_t, TokenLibraryRecord*))

HRESULT CVQCA::SuppressImmediateP11Reload() {
    // Unlike the refusing operations above, this one changes service state, so it takes the
    // service lock before writing the flag.
    CLockerScope lock(*this);
    // The flag is only ever set in this file, never cleared; repeated calls leave it TRUE.
    noImmediateP11Reload_ = TRUE;
    // Success is returned unconditionally; the call has no failure path.
    return S_OK;
}
