// The algorithm catalogue: the small algorithm ids (1..299) that containers,
// access files and wrapping records store in place of the core's mechanism
// words. It maps each id to its cipher family, key type and core mechanism,
// maps RSA, signature, password and HMAC scheme numbers to core and PKCS #11
// mechanisms, chooses the id and key size of new containers and access files
// from the security policies, and names every id for the user.
//
// Everything here is a pure lookup, apart from the policy reads, the message
// catalogue and the one question put to the crypto service (the key size of a
// cipher family). No function changes an output when it fails.
#pragma once

#include <cstdint>

#include "runtime/comroot.h"
#include "runtime/strings.h"
#include "runtime/types.h"

// ---- Numbers ----

// Cipher families (32-bit ids) of GetAlgorithmFamily.
constexpr uint32_t kFamilyAes = 1;
constexpr uint32_t kFamilyDes = 2;
constexpr uint32_t kFamilyRc2 = 3;
constexpr uint32_t kFamilyRc4 = 4;
constexpr uint32_t kFamilySymExt = 5;
constexpr uint32_t kFamilyAesDouble = 10;
constexpr uint32_t kFamilySymExtDouble = 11;
constexpr uint32_t kFamilySeed = 16;
constexpr uint32_t kFamilyAria = 17;
constexpr uint32_t kFamilySeedDouble = 18;
constexpr uint32_t kFamilyAriaDouble = 19;
constexpr uint32_t kFamilyMkv128 = 20;
constexpr uint32_t kFamilyMkv128Double = 21;

// RSA schemes (catalogue ids 1..5).
constexpr uint32_t kRsaSchemePkcs1 = 1;
constexpr uint32_t kRsaSchemeOaepSha1 = 2;
constexpr uint32_t kRsaSchemeOaepSha256 = 3;
constexpr uint32_t kRsaSchemeOaepSha512 = 4;
constexpr uint32_t kRsaSchemePss = 5;

// Hash indexes 1..4 of the signature and digest functions.
constexpr uint32_t kHashIndexMd5 = 1;
constexpr uint32_t kHashIndexSha1 = 2;
constexpr uint32_t kHashIndexSha256 = 3;
constexpr uint32_t kHashIndexSha512 = 4;

// Flags of the two policy choices.
constexpr uint32_t kSelectPaddedCbc = 0x1; // access files only: the CBC|PAD id
constexpr uint32_t kSelectContainer = 0x2; // read the container's mode policy
constexpr uint32_t kSelectGcm = 0x4;

// PKCS #11 numbers that the catalogue hands out (the token interface's own
// values; CK_ULONG is 64 bits on this platform).
constexpr uint64_t kP11MechRsaPkcs = 0x1;
constexpr uint64_t kP11MechRsaPkcsOaep = 0x9;
constexpr uint64_t kP11MechMd5RsaPkcs = 0x5;
constexpr uint64_t kP11MechSha1RsaPkcs = 0x6;
constexpr uint64_t kP11MechSha1RsaPkcsPss = 0xE;
constexpr uint64_t kP11MechSha256RsaPkcs = 0x40;
constexpr uint64_t kP11MechSha512RsaPkcs = 0x42;
constexpr uint64_t kP11MechSha256RsaPkcsPss = 0x43;
constexpr uint64_t kP11MechSha512RsaPkcsPss = 0x45;
constexpr uint64_t kP11MechSha1 = 0x220;
constexpr uint64_t kP11MechSha256 = 0x250;
constexpr uint64_t kP11MechSha512 = 0x270;
constexpr uint64_t kP11MgfSha1 = 1;
constexpr uint64_t kP11MgfSha256 = 2;
constexpr uint64_t kP11MgfSha512 = 4;
constexpr uint64_t kP11OaepSourceDataSpecified = 1;

// The PKCS #11 OAEP and PSS parameter blocks, laid out as the token interface
// lays out its CK_RSA_PKCS_OAEP_PARAMS and CK_RSA_PKCS_PSS_PARAMS.
struct P11OaepParams {
    uint64_t hashAlg;
    uint64_t mgf;
    uint64_t source;
    void* sourceData;
    uint64_t sourceDataLength;
};
struct P11PssParams {
    uint64_t hashAlg;
    uint64_t mgf;
    uint64_t saltLength;
};
static_assert(sizeof(P11OaepParams) == 40, "OAEP parameters are five 64-bit fields");
static_assert(sizeof(P11PssParams) == 24, "PSS parameters are three 64-bit fields");

// ---- Ids to mechanisms, families and key types ----

// Data-encryption mechanism of a cipher id: ECB, CBC, CBC|PAD, CBC|STREAM,
// CBC|CTS, sector mode, XTS, GCM and RC4. E_VQ_CRYPTO_MECH_INVALID for other ids.
HRESULT GetDataMechanism(uint32_t id, uint32_t* mechanism);
// Key-wrapping mechanism of a cipher id: ECB, CBC, CBC|PAD, CBC|STREAM,
// CBC|CTS, KWP, XTS_WRAP and RC4.
HRESULT GetKeyWrapMechanism(uint32_t id, uint32_t* mechanism);
// GetDataMechanism of an id, or of the id of an AES or DES mechanism word.
HRESULT ResolveDataMechanism(uint32_t idOrMechanism, uint32_t* mechanism);
HRESULT GetAlgorithmFamily(uint32_t id, uint32_t* family);
// The CBC|PAD id of the family row of id (AES, SYMEXT, SEED, ARIA, MKV128).
HRESULT GetFamilyDefaultAlgorithm(uint32_t id, uint32_t* defaultId);
// The id under which a key of algorithm id is wrapped.
HRESULT GetKeyWrapAlgorithm(uint32_t id, uint32_t* wrapId);
HRESULT GetFamilyKeyType(uint32_t family, uint32_t* keyType);
HRESULT GetKeyTypeFamily(uint32_t keyType, uint32_t* family);
// A double (XTS) key type gives its single type and half the length; a single
// type passes unchanged.
HRESULT SplitDoubleKeyType(uint32_t keyType, uint32_t keyLength, uint32_t* singleType,
                           uint32_t* singleLength);
// 1 -> RSA public key type, 2 -> RSA private key type.
HRESULT GetRsaKeyType(uint32_t which, uint32_t* keyType);
HRESULT GetPbeMechanism(uint32_t id, uint32_t* mechanism);
HRESULT GetPbaMechanism(uint32_t id, uint32_t* mechanism);
HRESULT GetHmacMechanism(uint32_t id, uint32_t* mechanism);
// Hash index 1..4 to the core's hash algorithm id.
HRESULT GetHashIdByIndex(uint32_t hashIndex, uint32_t* hashId);

// ---- RSA and signature schemes ----

// The core mechanism of RSA scheme 1..5 and, when asked for, its PKCS #11
// mechanism and OAEP parameter block. The block is a new heap block that the
// caller releases with free; *parameterLength is its size (0 when none was
// handed out). PSS has no PKCS #11 encryption mechanism: asking for one gives
// E_INVALIDARG.
HRESULT GetRsaMechanism(uint32_t scheme, uint32_t* mechanism, uint64_t* p11Mechanism,
                        void** parameters, uint64_t* parameterLength);
// The PKCS #11 signature mechanism of scheme 1 (PKCS #1 v1.5, hash index
// 1..4) or 5 (PSS, hash index 2..4, with a new PSS parameter block released
// with free; both parameter outputs are required then).
HRESULT GetP11SignMechanism(uint32_t scheme, uint32_t hashIndex, uint64_t* p11Mechanism,
                            void** parameters, uint64_t* parameterLength);
// The signature scheme the policy asks for: 1 (PKCS #1 v1.5) or 5 (PSS).
HRESULT GetPolicySignatureScheme(uint32_t* scheme);

// ---- Policy choice for new containers and access files ----

// Id, key size in bytes, family and the service's extra value (the cipher's
// CBC block size) for new data encryption. flags: kSelectContainer,
// kSelectGcm. Every output may be null. service is asked for the key size
// through IID_IVQCA2 (QueryServiceKeySize).
HRESULT SelectEncryptionAlgorithm(IUnknown* service, uint32_t flags, uint32_t* id,
                                  uint32_t* keyBytes, uint32_t* family, uint32_t* extra);
// The same for access files and wrappings. flags: kSelectPaddedCbc,
// kSelectContainer, kSelectGcm (GCM together with padded CBC is refused).
HRESULT SelectAccessFileAlgorithm(IUnknown* service, uint32_t flags, uint32_t* id,
                                  uint32_t* keyBytes, uint32_t* family, uint32_t* extra);
// Asks the service which key size to use for a family: its IVQCA2
// (crypto/servicerecords.h) GetSecretKeyLength; the extra value is the low 32
// bits of the block size it answers.
HRESULT QueryServiceKeySize(IUnknown* service, uint32_t family, uint32_t bits, uint32_t* keyBytes,
                            uint32_t* extra);

// ---- Display names ----

// A new counted string (CountedStringFree) with the localised name of an id;
// ids without a name of their own get the catalogue's "unknown" text.
HRESULT GetAlgorithmDisplayName(uint32_t id, CountedString* text);
HRESULT GetHashDisplayName(uint32_t hashIndex, CountedString* text);
