// The PKCS#12 reader: takes one PFX file held in memory, decodes it, checks
// its password-integrity MAC, decrypts its encrypted SafeContents and its
// shrouded keys, and hands out the X.509 certificates and RSA private keys it
// holds. Every password-dependent step is a call on a callback; the built-in
// callback does them with a password given to Import. Only the legacy SHA-1
// forms are read: PBE-SHA1 with RC4, triple DES or RC2 and an HMAC-SHA-1 MAC.
#pragma once

#include <cstdint>

#include "runtime/comroot.h"
#include "runtime/strings.h"

class iVQPdu;

// Mechanism ids of the crypto core named by the records.
enum : uint32_t {
    kP12MechSha1Pbe = 0x00020002,
    kP12MechSha1Hmac = 0x00410002,
    kP12CipherRc4 = 0x00200006,
    kP12CipherDesCbcPad = 0x00180004,
    kP12CipherRc2CbcPad = 0x00180005,
};

// Iteration counts above this are refused (MAC and PBE alike), so that a
// hostile file cannot keep the caller busy for hours.
constexpr uint32_t kP12MaxIterations = 10000000;

// The parameters of one password-based decryption.
struct P12PbeParams {
    uint32_t mechanism; // always kP12MechSha1Pbe
    uint32_t cipher;    // kP12Cipher*
    CountedString iv;   // always null: the PBE derives its IV
    uint32_t keyLength; // bytes
    CountedString salt; // null when empty
    uint32_t iterations;
};

// What is known of a shrouded key: its first friendlyName (wide text) and
// first localKeyId (bytes), each null when absent.
struct P12KeyAttributes {
    CountedString friendlyName;
    CountedString localKeyId;
};

// One RSA private key, big-endian integers without leading zero bytes.
struct RsaPrivateKeyParts {
    CountedString modulus;
    CountedString publicExponent;
    CountedString privateExponent;
    CountedString prime1;
    CountedString prime2;
    CountedString exponent1;
    CountedString exponent2;
    CountedString coefficient;
};

struct iP12ApiCallback : public virtual IUnknown {
    virtual HRESULT SetPassword(const WCHAR* password) = 0;
    // S_OK when HMAC(key from password, salt, iterations; data) == expectedMac.
    virtual HRESULT CheckMac(uint32_t macMechanism, CountedString salt, uint32_t iterations,
                             CountedString expectedMac, const uint8_t* data,
                             uint32_t dataLength) = 0;
    // On success *plain is a malloc buffer (or null when nothing was
    // decrypted) that the caller wipes and frees.
    virtual HRESULT DecryptSafeContents(const P12PbeParams* params, const uint8_t* encrypted,
                                        uint32_t length, uint8_t** plain,
                                        uint32_t* plainLength) = 0;
    virtual HRESULT DecryptKey(const P12PbeParams* params, const P12KeyAttributes* attributes,
                               CountedString encrypted, uint32_t length, uint8_t** plain,
                               uint32_t* plainLength) = 0;
    // Called last with the import's status; its result is Import's.
    virtual HRESULT Finish(HRESULT status) = 0;
};

struct iP12Api : public virtual IUnknown {
    // Reads the PFX through the caller's variable from now on; drops the tree.
    virtual HRESULT SetEncodedRef(CountedString* encoding) = 0;
    virtual HRESULT CheckEncoding() = 0;
    // callback null: the built-in one, with password (null: the empty password).
    // S_OK only when every certificate and key of the file was read (a key
    // whose plaintext the callback kept, answering S_OK, counts as read and
    // as proof of the password). A file that is
    // damaged, holds nothing or whose outer content is not data gives
    // E_VQASN_INVALID_FILE, also when its MAC does not match but the password
    // deciphers its contents; a MAC that does not match otherwise gives the
    // callback's status (the built-in one: E_INVALID_DATA). A file without a
    // MAC that the password deciphers nowhere gives E_VQ_WRONG_KEYFILE_PASSWORD.
    // A plain key bag or nested SafeContents, which are not read, and an
    // unsupported algorithm give E_VQASN_UNSUPPORTED_ALGORITHM.
    virtual HRESULT Import(iP12ApiCallback* callback, const WCHAR* password) = 0;
    // A malloc array of counted strings (each freed with CountedStringFree).
    virtual HRESULT GetCertificates(CountedString** certificates, uint32_t* count) = 0;
    // A malloc array of records whose parts the caller wipes and frees.
    virtual HRESULT GetRsaKeys(RsaPrivateKeyParts** keys, uint32_t* count) = 0;
    // The modulus and both exponents of a DER PKCS#8 PrivateKeyInfo.
    virtual HRESULT ExtractRsaKey(const uint8_t* privateKeyInfo, uint32_t length,
                                  CountedString* modulus, CountedString* publicExponent,
                                  CountedString* privateExponent) = 0;
    virtual HRESULT GetPdu(iVQPdu** pdu) = 0;
};

HRESULT CreateP12Api(iP12Api** out);
// The built-in password callback, asked for by interface id.
HRESULT CreateP12ApiCallback(const IID& iid, void** out);
// Wipes and frees what GetRsaKeys handed out.
void FreeRsaKeyParts(RsaPrivateKeyParts* keys, uint32_t count);
