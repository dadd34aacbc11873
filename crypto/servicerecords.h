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

// ---- The crypto service, as far as these helpers ask it ----

// The key look-up of the crypto service object. The service's IVQCA
// interface derives from IVQCAKeyLookup, so an IVQCA pointer is passed where
// one of these is wanted.
struct IVQCAKeyLookup : public virtual IUnknown {
    // Under the service's lock: the handle of the loaded key whose id equals
    // id, else the answer of the service it delegates to, else
    // E_VQ_ACCESSKEY_NOTFOUND. E_INVALIDARG for null arguments.
    virtual HRESULT FindKeyById(const uint8_t id[16], KEY_HANDLE* handle) = 0;
};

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
// is the name id of "**SOS**").
bool HasSosAccess(IVQCAKeyLookup* service);

// ---- Passwords ----

// The password with its terminator as UTF-16 (a new buffer released with
// FreeUtf16 after the caller wiped it); *length counts the 16-bit units
// without the terminator.
HRESULT PasswordToUtf16(CountedString password, uint16_t** utf16, uint32_t* length);
