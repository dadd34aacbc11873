// The token key loader: reads the RSA private keys of one token slot through
// the service's PKCS #11 collection, pairs each with its certificate (same
// CKA_ID, same public key), and keeps one open session per key for the later
// private-key operations. The private key never leaves the token; what the
// loader hands on is the token's object handle, the session and a copy of the
// public key imported into the crypto module.
//
// The loader is a plain object that lives for one load. Whatever it still
// owns when it is deleted (sessions no key record took over, public-key
// objects, strings) is closed, destroyed and freed then.
#pragma once
#ifndef VYN_INTERNAL_CRYPTOSERVICE
#error "this header is internal to vyn_cryptoservice"
#endif

#include <cstdint>
#include <vector>

#include "crypto/cryptofunctions.h"
#include "cryptoservice/internal/p11coll.h"
#include "runtime/strings.h"

namespace vqca {

// One private key of the token.
struct TokenKeyRecord {
    CK_SESSION_HANDLE session = 0;       // opened for this key; 0 when none
    CK_OBJECT_HANDLE object = 0;         // the private key on the token
    uint64_t publicObject = 0;           // crypto-module public key; 0 when none
    CountedString certificate = nullptr; // DER; null when no certificate was kept
    CountedString name = nullptr;        // the certificate's display name
    uint64_t notBefore = 0;
    uint64_t notAfter = 0;
    uint8_t guid[16] = {};
    HRESULT status = E_FAIL; // check status of the kept certificate
};

class TokenKeyLoader {
public:
    TokenKeyLoader(const CryptoFunctionList* table, BOOL signOnly);
    ~TokenKeyLoader();
    TokenKeyLoader(const TokenKeyLoader&) = delete;
    TokenKeyLoader& operator=(const TokenKeyLoader&) = delete;

    // Reads the token's certificates and the usable private keys of a slot.
    HRESULT LoadKeys(iP11Collection* collection, uint64_t slot);
    // Reads the key's id, modulus and exponent, finds its certificate and
    // imports the public key into the crypto module.
    HRESULT LoadKeyInfo(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, TokenKeyRecord* record);
    // Every certificate of the token (CKA_VALUE), replacing those held.
    HRESULT LoadCertificates(CK_SESSION_HANDLE session);
    // Only the certificates of a slot, in a session of its own.
    HRESULT LoadTokenCertificates(iP11Collection* collection, uint64_t slot);

    // The records in order, as a malloc array of pointers the loader still
    // owns (null when there is none or no array is asked for).
    HRESULT GetKeys(TokenKeyRecord*** records, uint32_t* count);
    // Copies of every certificate; E_UNEXPECTED before a load.
    HRESULT GetCertificates(CountedString** certificates, uint32_t* count);

private:
    void Keep(iP11Collection* collection);
    void FreeRecord(TokenKeyRecord* record);
    // The key may be used: CKA_SIGN readable (sign-only), or CKA_DECRYPT true,
    // or set to true where the machine allows it ("Special1").
    bool Usable(uint64_t slot, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key);
    // Sets CKA_DECRYPT on a key. A token object is changed only in a
    // read-write session, so one is opened for this step alone.
    HRESULT PatchDecrypt(uint64_t slot, CK_OBJECT_HANDLE key);

    const CryptoFunctionList* table_;
    BOOL signOnly_;
    iP11Collection* collection_ = nullptr;
    std::vector<TokenKeyRecord*> records_;
    std::vector<CountedString> certificates_;
    bool certificatesLoaded_ = false;
    int special1_ = -1; // "Special1" once read: 0 or 1
};

} // namespace vqca
