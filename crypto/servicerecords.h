// The plain records in which the crypto service describes keys, accesses and
// PKCS #11 tokens to the rest of the system, with the functions that clear,
// free and copy them; the 16-byte ids under which public keys and names are
// found (MD5 of the key's modulus and exponent, or of a name's UTF-16LE
// bytes); and the conversion of a password to UTF-16 for the core's password
// objects.
//
// Owned fields are counted strings (runtime/strings.h): text fields hold wide
// characters, byte fields raw bytes, null means absent. Arrays of records are
// single heap blocks, allocated zeroed by their producer and released with
// free by the functions below.
#pragma once

#include <cstdint>

#include "runtime/comroot.h"
#include "runtime/strings.h"
#include "runtime/types.h"

// A key handle of the crypto module (64-bit, never 0 for a live key).
typedef uint64_t KEY_HANDLE;

// ---- Records ----

// A key held by the crypto service.
struct KeyInfoRecord {
    KEY_HANDLE keyHandle;
    uint32_t kind;            // 1 or 2
    uint32_t recordValues[3]; // copied from the key's record
    CountedString firstText;
    CountedString secondText;
    uint8_t keyId[16];
    uint64_t values[2];
    CountedString keyBlob; // optional; may hold key material
    // Set only together with keyBlob.
    uint32_t blobValue;
    uint64_t blobValues[2];
};

// Kinds of an access.
constexpr uint32_t kAccessKindPassword = 1;
constexpr uint32_t kAccessKindCertificate = 2;
constexpr uint32_t kAccessKindIndirect = 4;

// One access of an access file, as the wrappings describe it.
struct VQCA_AccessInfo {
    uint32_t kind;
    CountedString name;
    uint8_t accessId[16];
    uint64_t wrappingValue;
    CountedString secondText;
    uint32_t values[2];
    CountedString firstBytes;
    CountedString secondBytes;
    uint64_t value;
    CountedString certificate; // DER certificate of a certificate access
    CountedString thirdText;
    CountedString fourthBytes;
    uint64_t lastValues[2];
};

// One PKCS #11 token. The texts are the token's blank-padded fields with
// trailing blanks and control characters removed.
struct TokenListRecord {
    CountedString label;
    uint64_t slotId;
    uint32_t present; // 1: token present, or a removable device
    uint32_t userPinFinalTry;
    uint32_t userPinCountLow;
    uint32_t protectedAuthenticationPath;
    CountedString manufacturer;
    CountedString serialNumber;
    uint32_t statusBits; // bit 0: user PIN locked
};

constexpr uint32_t kTokenStatusUserPinLocked = 0x1;

// One PKCS #11 library.
struct TokenDetailRecord {
    CountedString libraryPath;
    CountedString manufacturer;
    CountedString description;
    CountedString versionText;
};

// One PKCS #11 library as the crypto service's extended interface lists it.
struct TokenLibraryRecord {
    CountedString libraryPath;
    CountedString manufacturer;
    CountedString description;
    CountedString versionText;
    uint64_t values[2];
};

// A key on a token.
struct TokenKeyRef {
    uint32_t kind;            // 1 or 2
    CountedString firstText;  // kinds 1 and 2 only
    CountedString secondText; // kinds 1 and 2 only
    uint64_t value;           // kind 1 only
    CountedString keyName;
    CountedString keyBlob; // may hold key material
    uint8_t keyId[16];
};

// ---- The crypto service's two first interfaces ----
//
// The crypto service object lives in a higher layer (cryptoservice/), but the
// catalogue and the helpers below call it, so its two first interfaces are
// declared here, in their full operation order, and the service implements
// exactly these declarations. Everything else of the service is declared in
// cryptoservice/cryptoservice.h.

// A running signature or verification of the service (1, 2, 3, ...).
typedef uint64_t VQCA_OP_HANDLE;

struct IVQCASP;

// The primary interface of the crypto service; an IVQCA pointer is the
// service's IUnknown. Key handles are 64-bit values whose high word has one of
// the bits 0xB0000000; crypto-module object handles pass where noted. Counted
// strings given in are borrowed; those handed out belong to the caller.
struct IVQCA : public virtual IUnknown {
    virtual HRESULT Initialize() = 0;
    virtual HRESULT Shutdown() = 0;
    virtual HRESULT EnumKeys(KeyInfoRecord** records, uint32_t* count) = 0;
    virtual HRESULT GetKeyInfo(KEY_HANDLE handle, KeyInfoRecord* record) = 0;
    virtual HRESULT OpenAccessKey(const VQCA_AccessInfo* accesses, uint32_t count,
                                  KeyInfoRecord* chosen) = 0;
    virtual HRESULT UnwrapWithRsaKey(KEY_HANDLE handle, uint32_t scheme, CountedString wrapped,
                                     uint32_t family, uint32_t keyLength, uint32_t providerOption,
                                     uint64_t* keyObject) = 0;
    virtual HRESULT UnwrapWithPasswordKey(KEY_HANDLE handle, uint32_t derivationId,
                                          CountedString salt, uint32_t iterations, uint32_t wrapId,
                                          CountedString wrapped, uint32_t family,
                                          uint32_t keyLength, uint64_t* keyObject) = 0;
    virtual HRESULT OpenPasswordKeyFromCredential(const WCHAR* name, const void* credential,
                                                  uint32_t listed, uint32_t checkId,
                                                  CountedString expectedCheck,
                                                  CountedString checkSalt, uint32_t checkParameter,
                                                  const uint8_t* keyGuid, KEY_HANDLE* handle) = 0;
    virtual HRESULT OpenPasswordKey(const WCHAR* name, const WCHAR* password, uint32_t listed,
                                    uint32_t checkId, CountedString expectedCheck,
                                    CountedString checkSalt, uint32_t checkParameter,
                                    const uint8_t* keyGuid, KEY_HANDLE* handle) = 0;
    virtual HRESULT Reserved10(const void* first, const void* second) = 0;
    virtual HRESULT LoadKeyFile(const WCHAR* path, const WCHAR* password, KEY_HANDLE** handles,
                                uint32_t* count) = 0;
    virtual HRESULT LoadKeyFileEx(const WCHAR* path, const void* reserved, const WCHAR* password,
                                  KEY_HANDLE** handles, uint32_t* count,
                                  CountedString** certificates, CountedString** names) = 0;
    virtual HRESULT EnumTokenSlots(uint64_t** slots, uint32_t* count) = 0;
    virtual HRESULT EnumTokens(TokenListRecord** records, uint32_t* count) = 0;
    virtual HRESULT GetTokenInfo(uint64_t slot, TokenListRecord* record) = 0;
    virtual HRESULT LoginToken(uint64_t slot, const WCHAR* pin) = 0;
    virtual HRESULT LoadTokenKeys(uint64_t slot, KEY_HANDLE** handles, uint32_t* count) = 0;
    virtual HRESULT LoadTokenKeysEx(uint64_t slot, KEY_HANDLE** handles, uint32_t* count,
                                    CountedString** certificates, CountedString** names) = 0;
    virtual HRESULT EnumProviderKeys(TokenKeyRef** keys, uint32_t* count) = 0;
    virtual HRESULT OpenProviderKey(const WCHAR* name, const void* reserved1, const void* reserved2,
                                    const WCHAR* secondName, const uint8_t* keyGuid,
                                    CountedString certificate, KEY_HANDLE* handle) = 0;
    virtual HRESULT ImportRsaKey(uint32_t wrapId, CountedString iv, uint64_t decryptionKey,
                                 CountedString encipheredKey, KEY_HANDLE* handle) = 0;
    virtual HRESULT ReleaseKey(KEY_HANDLE handle) = 0;
    virtual HRESULT ReleaseKeysByCategory(uint32_t category) = 0;
    virtual HRESULT GetKeyGuid(KEY_HANDLE handle, uint8_t guid[16]) = 0;
    virtual HRESULT GetKeyName(KEY_HANDLE handle, CountedString* name) = 0;
    virtual HRESULT MakeNameGuid(const WCHAR* name, uint8_t guid[16]) = 0;
    virtual HRESULT MakePublicKeyGuid(CountedString modulus, CountedString exponent,
                                      uint8_t guid[16]) = 0;
    virtual HRESULT GenerateSecretKey(uint32_t family, uint32_t keyLength, uint64_t* keyObject) = 0;
    virtual HRESULT NewRsaKeyPair(uint32_t modulusBits, CountedString exponent, uint32_t wrapId,
                                  CountedString iv, uint64_t wrappingKey, CountedString* publicKey,
                                  CountedString* encipheredPrivateKey, uint8_t* guid) = 0;
    virtual HRESULT ComputePasswordCheck(KEY_HANDLE handle, uint32_t checkId,
                                         CountedString checkSalt, uint32_t checkParameter,
                                         uint32_t length, CountedString* check) = 0;
    virtual HRESULT VerifyPassword(KEY_HANDLE handle, uint32_t checkId, CountedString checkSalt,
                                   uint32_t checkParameter, CountedString expectedCheck) = 0;
    virtual HRESULT WrapWithPasswordKey(uint64_t keyObject, KEY_HANDLE handle,
                                        uint32_t derivationId, CountedString salt,
                                        uint32_t iterations, uint32_t wrapId,
                                        CountedString* wrapped) = 0;
    virtual HRESULT RsaEncryptWithKey(CountedString data, KEY_HANDLE handle, uint32_t scheme,
                                      CountedString* encrypted) = 0;
    virtual HRESULT RsaEncryptWithPublicKey(CountedString data, uint32_t scheme,
                                            CountedString modulus, CountedString exponent,
                                            CountedString* encrypted) = 0;
    virtual HRESULT GenerateRandom(uint32_t length, CountedString* bytes) = 0;
    virtual HRESULT OpenAccessKeyEx(const VQCA_AccessInfo* accesses, uint32_t count,
                                    const KEY_HANDLE* excluded, uint32_t excludedCount,
                                    KeyInfoRecord* chosen) = 0;
    virtual HRESULT SetParentService(IVQCA* parent) = 0;
    virtual HRESULT EnumP11Libraries(TokenDetailRecord** records, uint32_t* count) = 0;
    virtual HRESULT EncryptData(uint64_t keyObject, uint32_t dataId, CountedString data,
                                CountedString* iv, CountedString* encrypted) = 0;
    virtual HRESULT DecryptData(uint64_t keyObject, uint32_t dataId, CountedString data,
                                CountedString iv, CountedString* decrypted) = 0;
    virtual HRESULT GetKeyFileCertificates(const WCHAR* path, const void* reserved,
                                           const WCHAR* password, CountedString** certificates,
                                           uint32_t* count) = 0;
    virtual HRESULT MakeKeyCheckVector(uint64_t keyObject, CountedString modulus,
                                       CountedString exponent, uint32_t algorithmId,
                                       CountedString* vector, CountedString* check) = 0;
    virtual HRESULT VerifyKeyCheckVector(uint64_t keyObject, CountedString modulus,
                                         CountedString exponent, uint32_t algorithmId,
                                         CountedString vector, CountedString check) = 0;
    virtual HRESULT OpenAccessKeyEx2(const VQCA_AccessInfo* accesses, uint32_t count,
                                     const KEY_HANDLE* excluded, uint32_t excludedCount,
                                     uint32_t flag, uint32_t interaction,
                                     KeyInfoRecord* chosen) = 0;
    virtual HRESULT GetKeyTrust(KEY_HANDLE handle, uint32_t* level, CountedString* text) = 0;
    virtual HRESULT DuplicateObject(uint64_t object, uint64_t* copy) = 0;
    virtual HRESULT ReloadTokens() = 0;
    virtual HRESULT GetSsoProvider(IVQCASP** provider) = 0;
    virtual HRESULT CheckTokenKey(KEY_HANDLE handle, uint32_t release) = 0;
    // The first key (in handle order) whose 16-byte key id equals guid, else
    // the parent's answer, else E_VQ_ACCESSKEY_NOTFOUND.
    virtual HRESULT FindKeyByGuid(const uint8_t guid[16], KEY_HANDLE* handle) = 0;
    virtual HRESULT SetKeyReleaseMask(KEY_HANDLE handle, uint32_t mask) = 0;
    virtual HRESULT DeriveKeyFromPassword(KEY_HANDLE handle, uint32_t derivationId,
                                          CountedString salt, uint32_t iterations,
                                          uint32_t ivAlgorithmId, uint32_t family,
                                          uint32_t keyLength, CountedString* iv,
                                          uint64_t* keyObject) = 0;
    // A symmetric key object wrapped to an RSA public key (modulus and
    // exponent, big-endian) with the scheme's mechanism (1 PKCS #1 v1.5, 2..4
    // OAEP with SHA-1, SHA-256, SHA-512): the counterpart of UnwrapWithRsaKey.
    virtual HRESULT WrapKeyWithRsa(uint64_t keyObject, uint32_t scheme, CountedString modulus,
                                   CountedString exponent, CountedString* wrapped) = 0;
};

// The second interface (IID_IVQCA2): start-up with flags, multi-part
// signatures and verifications, and the key-size question of the algorithm
// catalogue.
struct IVQCA2 : public virtual IUnknown {
    virtual HRESULT InitializeWithFlags(uint32_t flags) = 0;
    virtual HRESULT OpenAccessKeyFlags(const VQCA_AccessInfo* accesses, uint32_t count,
                                       const KEY_HANDLE* excluded, uint32_t excludedCount,
                                       uint32_t flags, uint32_t interaction,
                                       KeyInfoRecord* chosen) = 0;
    virtual HRESULT CloseOperation(VQCA_OP_HANDLE operation) = 0;
    virtual HRESULT BeginSign(uint32_t scheme, uint32_t hashIndex, KEY_HANDLE handle,
                              VQCA_OP_HANDLE* operation) = 0;
    virtual HRESULT UpdateSign(VQCA_OP_HANDLE operation, CountedString data) = 0;
    virtual HRESULT FinishSign(VQCA_OP_HANDLE operation, CountedString* signature) = 0;
    virtual HRESULT BeginVerify(uint32_t scheme, uint32_t hashIndex, CountedString modulus,
                                CountedString exponent, CountedString signature,
                                VQCA_OP_HANDLE* operation) = 0;
    virtual HRESULT UpdateVerify(VQCA_OP_HANDLE operation, CountedString data) = 0;
    virtual HRESULT FinishVerify(VQCA_OP_HANDLE operation) = 0;
    // The key size to use for a cipher family: the module's key-length check
    // of the family's key type with bits / 8 bytes; *usableBits is bits rounded
    // down to a multiple of 8 and *blockSize the CBC block size of the type (0
    // for double-length types). Callers that keep 32 bits take the low word.
    virtual HRESULT GetSecretKeyLength(uint32_t family, uint32_t bits, uint32_t* usableBits,
                                       uint64_t* blockSize) = 0;
};

// ---- Clearing, freeing, copying ----

// Each Clear function frees the owned fields and zeroes the record; key blobs
// are wiped before they are freed. A null record is accepted where noted.

void ClearKeyInfo(KeyInfoRecord* record); // null accepted
// Clears each record and frees the array; a null array or a count of 0 leaves
// everything alone.
void FreeKeyInfoArray(KeyInfoRecord* array, uint32_t count);

void ClearAccessInfoFields(VQCA_AccessInfo* record);
void ClearAccessInfo(VQCA_AccessInfo* record);                    // null accepted
void FreeAccessInfoArray(VQCA_AccessInfo* array, uint32_t count); // as FreeKeyInfoArray
// A deep copy: every owned field of destination becomes its own duplicate of
// the source's. destination's earlier contents are overwritten, not freed.
// E_POINTER for a null record. E_OUTOFMEMORY leaves destination holding the
// duplicates made so far and null in every other owned field, so that
// clearing it never touches the source.
HRESULT CopyAccessInfo(VQCA_AccessInfo* destination, const VQCA_AccessInfo* source);

void ClearTokenInfo(TokenListRecord* record);                    // null accepted
void FreeTokenInfoArray(TokenListRecord* array, uint32_t count); // as FreeKeyInfoArray
void ClearTokenDetail(TokenDetailRecord* record);                // null accepted
// Clear each record, then free the array (a null array is accepted).
void FreeP11LibraryInfoArray(TokenDetailRecord* array, uint32_t count);
// The two 64-bit values of each record are left as they are.
void FreeTokenLibraryInfoArray(TokenLibraryRecord* array, uint32_t count);
// Frees the first and second texts only for kinds 1 and 2 (in other kinds
// those fields are not owned); always frees key name and key blob.
void ClearTokenKeyRef(TokenKeyRef* record); // null accepted
void FreeTokenKeyRefArray(TokenKeyRef* array, uint32_t count);

// ---- Ids of public keys and names ----

// The id of an RSA public key: MD5 over the modulus and then the exponent,
// each without its leading zero bytes. modulusBits is not used. E_INVALIDARG
// (and nothing written) for a null pointer or a zero length.
HRESULT ComputePublicKeyGuid(const uint8_t* modulus, uint32_t modulusLength, uint32_t modulusBits,
                             const uint8_t* exponent, uint32_t exponentLength, uint8_t guid[16]);
// The same over byte counted strings, with their stored lengths.
HRESULT ComputePublicKeyGuidFromBlobs(CountedString modulus, CountedString exponent,
                                      uint8_t guid[16]);
// The same digest with hash index 1..4 (MD5, SHA-1, SHA-256, SHA-512) into a
// new counted string of the digest size.
HRESULT ComputePublicKeyDigest(uint32_t hashIndex, const uint8_t* modulus, uint32_t modulusLength,
                               const uint8_t* exponent, uint32_t exponentLength,
                               CountedString* digest);
// MD5 of the text's UTF-16LE code units, without terminator.
HRESULT ComputeNameGuid(const WCHAR* text, uint8_t guid[16]);
// True when the service holds the key of the rescue access (the key whose id
// is the name id of "**SOS**"; FindKeyByGuid).
bool HasSosAccess(IVQCA* service);

// ---- Passwords ----

// The password with its terminator as UTF-16 (a new buffer released with
// FreeUtf16 after the caller wiped it); *length counts the 16-bit units
// without the terminator.
HRESULT PasswordToUtf16(CountedString password, uint16_t** utf16, uint32_t* length);
