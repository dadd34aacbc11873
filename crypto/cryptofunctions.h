// The crypto module as the rest of the system sees it: one table of 52 entry
// points, filled by FillCryptoFunctionList and started by InitCryptoModule.
// Clients hold 64-bit handles of key objects and of running digest, sign and
// verify operations, and name algorithms by the mechanism and key-type words
// of crypto/ids.h; key bytes leave the module only through the few entries
// made to copy them out. Every entry of the table is declared here, whichever
// source implements it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/ids.h"
#include "runtime/types.h"

// ---- Values the entries share ----

constexpr uint32_t kCryptoFunctionCount = 52;

// Mode bit 3 (bit 19 of the mechanism word) marks a mode that takes an IV of
// exactly the cipher's block size.
constexpr uint32_t kCryptoModeIvBit = 0x0008;
constexpr bool CryptoModeTakesIv(uint32_t mode) {
    return (mode & kCryptoModeIvBit) != 0;
}

// Raw RSA (the public operation without padding); only CryptRsaEncrypt serves it.
constexpr uint32_t CRYPTO_MODE_RSA_RAW = 0x0000;

// PKCS#1 v1.5 block types of the RSA entries.
constexpr uint32_t kRsaBlockTypeSignature = 1;
constexpr uint32_t kRsaBlockTypeEncryption = 2;

// Key-type tests the entries make: both bits of a public or private
// asymmetric key; secret (incl. double and HMAC) key bits.
constexpr uint32_t kKeyTypePublicAsym = CRYPTO_KEYTYPE_ASYM | CRYPTO_KEYFLAG_PUBLIC;
constexpr uint32_t kKeyTypePrivateAsym = CRYPTO_KEYTYPE_ASYM | CRYPTO_KEYFLAG_PRIVATE;
// A key type that has none of these bits cannot key an HMAC.
constexpr uint32_t kKeyTypeHmacCapable = 0x2400000Au;

// Kinds of digest, sign and verify operations.
constexpr uint32_t kOperationDigest = 0;
constexpr uint32_t kOperationSign = 1;
constexpr uint32_t kOperationVerify = 2;

// ---- Slot types, in slot order ----

using CryptInitializeFn = HRESULT (*)();
using CryptFinalizeFn = void (*)();
using CryptGetBlockSizeFn = uint32_t (*)(uint32_t mechanism);
using CryptGetOutputLengthFn = uint32_t (*)(uint32_t mechanism, uint32_t inputLength);
using CryptSeedRandomFn = HRESULT (*)(const void* data, uint32_t length);
using CryptGenerateRandomFn = HRESULT (*)(void* buffer, uint32_t length);
// text: UTF-16 units in machine order, units counted without a terminator.
using CryptCreatePasswordObjectFn = HRESULT (*)(const WORD* text, uint32_t units, uint64_t* handle);
using CryptDeriveBytesFromPasswordFn = HRESULT (*)(uint32_t mechanism, uint64_t password,
                                                   const uint8_t* salt, uint32_t saltLength,
                                                   uint32_t iterations, uint8_t* output,
                                                   uint32_t outputLength);
using CryptPasswordMacFn = HRESULT (*)(uint32_t mechanism, uint64_t password, const uint8_t* salt,
                                       uint32_t saltLength, uint32_t iterations,
                                       const uint8_t* data, uint32_t dataLength, uint8_t* mac,
                                       uint32_t macLength);
using CryptDeriveKeyFromPasswordFn = HRESULT (*)(uint32_t mechanism, uint64_t password,
                                                 const uint8_t* salt, uint32_t saltLength,
                                                 uint32_t iterations, uint32_t keyType,
                                                 uint32_t keyLength, uint64_t* handle, uint8_t* iv,
                                                 uint32_t ivLength);
using CryptUnwrapKeyFn = HRESULT (*)(uint32_t mechanism, uint64_t wrappingKey,
                                     const uint8_t* wrapped, uint32_t wrappedLength,
                                     const uint8_t* iv, uint32_t ivLength, uint32_t keyType,
                                     uint32_t expectedKeyLength, uint64_t* handle);
using CryptWrapKeyFn = HRESULT (*)(uint32_t mechanism, uint64_t wrappingKey, uint64_t keyToWrap,
                                   uint32_t generateIv, uint8_t* iv, uint32_t ivLength,
                                   uint8_t* output, uint32_t* length);
using CryptEncryptFn = HRESULT (*)(uint32_t mechanism, uint64_t key, uint32_t generateIv,
                                   uint8_t* iv, uint32_t ivLength, const uint8_t* input,
                                   uint32_t inputLength, uint8_t* output, uint32_t* length);
using CryptDecryptFn = HRESULT (*)(uint32_t mechanism, uint64_t key, const uint8_t* iv,
                                   uint32_t ivLength, const uint8_t* input, uint32_t inputLength,
                                   uint8_t* output, uint32_t* length);
using CryptGcmEncryptFn = HRESULT (*)(uint32_t mechanism, uint64_t key, uint32_t generateIv,
                                      uint8_t* iv, uint32_t ivLength, const uint8_t* input,
                                      uint32_t inputLength, const uint8_t* additional,
                                      uint32_t additionalLength, uint8_t* output, uint32_t* length,
                                      uint8_t* tag, uint32_t tagLength);
using CryptGcmDecryptFn = HRESULT (*)(uint32_t mechanism, uint64_t key, const uint8_t* iv,
                                      uint32_t ivLength, const uint8_t* input, uint32_t inputLength,
                                      const uint8_t* additional, uint32_t additionalLength,
                                      const uint8_t* tag, uint32_t tagLength, uint8_t* output,
                                      uint32_t* length);
// outputLength must equal inputLength.
using CryptSectorsFn = HRESULT (*)(uint32_t mechanism, uint64_t key, uint64_t firstSector,
                                   uint32_t sectorSize, const uint8_t* ivBase,
                                   uint32_t ivBaseLength, const uint8_t* input,
                                   uint32_t inputLength, uint8_t* output, uint32_t outputLength);
using CryptImportKeyFn = HRESULT (*)(uint32_t keyType, const uint8_t* key, uint32_t length,
                                     uint64_t* handle);
using CryptGenerateKeyFn = HRESULT (*)(uint32_t keyType, uint32_t keyLength, uint64_t* handle);
using CryptImportRsaPublicKeyFn = HRESULT (*)(uint32_t keyType, const uint8_t* modulus,
                                              uint32_t modulusLength, const uint8_t* exponent,
                                              uint32_t exponentLength, uint64_t* handle);
using CryptRsaUnwrapKeyFn = HRESULT (*)(uint32_t mechanism, uint64_t privateKey,
                                        const uint8_t* input, uint32_t inputLength,
                                        uint32_t keyType, uint32_t keyLength, uint64_t* handle);
// Writes modulus-length bytes; the length is not returned.
using CryptRsaWrapKeyFn = HRESULT (*)(uint32_t mechanism, uint64_t publicKey, uint64_t keyToWrap,
                                      uint8_t* output, uint32_t capacity);
// Writes modulus-length bytes.
using CryptRsaEncryptFn = HRESULT (*)(uint32_t mechanism, uint64_t publicKey, uint32_t blockType,
                                      const uint8_t* input, uint32_t inputLength, uint8_t* output,
                                      uint32_t capacity);
using CryptDestroyObjectFn = HRESULT (*)(uint64_t handle);
using CryptCopyObjectFn = HRESULT (*)(uint64_t handle, uint64_t* copy);
using CryptGetObjectSizeFn = HRESULT (*)(uint64_t handle, uint32_t* size);
using CryptGetObjectTypeFn = HRESULT (*)(uint64_t handle, uint32_t* type);
using CryptGetObjectCountFn = HRESULT (*)(uint32_t* count);
using CryptRsaDecryptFn = HRESULT (*)(uint32_t mechanism, uint64_t privateKey, uint32_t blockType,
                                      const uint8_t* input, uint32_t inputLength, uint8_t* output,
                                      uint32_t* length);
using CryptDigestInitFn = HRESULT (*)(uint32_t hashId, uint64_t* operation);
using CryptOperationUpdateFn = HRESULT (*)(uint64_t operation, const void* data, uint32_t length);
using CryptDigestFinalFn = HRESULT (*)(uint64_t operation, uint8_t* digest, uint32_t digestLength);
using CryptSignInitFn = HRESULT (*)(uint32_t mechanism, uint32_t hashId, uint64_t privateKey,
                                    uint64_t* operation);
// Writes a modulus-length signature; digest may be null.
using CryptSignFinalFn = HRESULT (*)(uint64_t operation, uint8_t* signature, uint32_t capacity,
                                     uint8_t* digest, uint32_t digestLength);
using CryptVerifyInitFn = HRESULT (*)(uint32_t mechanism, uint32_t hashId, uint64_t publicKey,
                                      const uint8_t* signature, uint32_t signatureLength,
                                      uint64_t* operation);
// 0 for a valid signature, E_VQ_CRYPTO_VERIFY_SIGN_FAILED otherwise; digest may be null.
using CryptVerifyFinalFn = HRESULT (*)(uint64_t operation, uint8_t* digest, uint32_t digestLength);
using CryptCancelOperationFn = HRESULT (*)(uint64_t operation);
using CryptCheckKeyLengthFn = HRESULT (*)(uint32_t keyType, uint32_t keyLength);
using CryptReservedFn = void (*)();
using CryptGenerateKeyWithIvFn = HRESULT (*)(uint32_t keyType, uint32_t keyLength, uint64_t* handle,
                                             uint8_t* iv, uint32_t ivLength);
using CryptSetObjectIdFn = HRESULT (*)(uint64_t handle, const uint8_t* id);
using CryptFindObjectByIdFn = HRESULT (*)(const uint8_t* id, uint64_t* handle);
using CryptGetObjectIdFn = HRESULT (*)(uint64_t handle, uint8_t* id);
// keyCopy (may be null) receives keyLength bytes.
using CryptGenerateKeyAndCopyFn = HRESULT (*)(uint32_t keyType, uint32_t keyLength,
                                              uint64_t* handle, uint8_t* iv, uint32_t ivLength,
                                              uint8_t* keyCopy);
// output receives inputLength bytes.
using CryptSectorStreamFn = HRESULT (*)(uint32_t mechanism, uint64_t key, uint64_t firstSector,
                                        uint32_t sectorSize, const uint8_t* ivBase,
                                        uint32_t ivBaseLength, const uint8_t* context,
                                        uint32_t contextLength, const uint8_t* input,
                                        uint32_t inputLength, uint8_t* output);
// output receives the digest-size HMAC.
using CryptHmacFn = HRESULT (*)(uint64_t key, uint32_t mechanism, const void* data, uint32_t length,
                                uint8_t* output);
using CryptGenerateKeyExFn = HRESULT (*)(uint32_t keyType, uint32_t keyLength, uint32_t flag,
                                         uint64_t* handle, uint8_t* iv, uint32_t ivLength,
                                         uint8_t* keyCopy);

// ---- The table ----

struct CryptoFunctionList {
    CryptInitializeFn CryptInitialize;                           // 0
    CryptFinalizeFn CryptFinalize;                               // 1
    CryptGetBlockSizeFn CryptGetBlockSize;                       // 2
    CryptGetOutputLengthFn CryptGetOutputLength;                 // 3
    CryptSeedRandomFn CryptSeedRandom;                           // 4
    CryptGenerateRandomFn CryptGenerateRandom;                   // 5
    CryptCreatePasswordObjectFn CryptCreatePasswordObject;       // 6
    CryptDeriveBytesFromPasswordFn CryptDeriveBytesFromPassword; // 7
    CryptPasswordMacFn CryptPasswordMac;                         // 8
    CryptDeriveKeyFromPasswordFn CryptDeriveKeyFromPassword;     // 9
    CryptUnwrapKeyFn CryptUnwrapKey;                             // 10
    CryptWrapKeyFn CryptWrapKey;                                 // 11
    CryptEncryptFn CryptEncrypt;                                 // 12
    CryptDecryptFn CryptDecrypt;                                 // 13
    CryptGcmEncryptFn CryptGcmEncrypt;                           // 14
    CryptGcmDecryptFn CryptGcmDecrypt;                           // 15
    CryptSectorsFn CryptEncryptSectors;                          // 16
    CryptSectorsFn CryptDecryptSectors;                          // 17
    CryptImportKeyFn CryptImportKey;                             // 18
    CryptGenerateKeyFn CryptGenerateKey;                         // 19
    CryptImportRsaPublicKeyFn CryptImportRsaPublicKey;           // 20
    CryptRsaUnwrapKeyFn CryptRsaUnwrapKey;                       // 21
    CryptRsaWrapKeyFn CryptRsaWrapKey;                           // 22
    CryptRsaEncryptFn CryptRsaEncrypt;                           // 23
    CryptDestroyObjectFn CryptDestroyObject;                     // 24
    CryptCopyObjectFn CryptCopyObject;                           // 25
    CryptGetObjectSizeFn CryptGetObjectSize;                     // 26
    CryptGetObjectTypeFn CryptGetObjectType;                     // 27
    CryptGetObjectCountFn CryptGetObjectCount;                   // 28
    CryptRsaDecryptFn CryptRsaDecrypt;                           // 29
    CryptDigestInitFn CryptDigestInit;                           // 30
    CryptOperationUpdateFn CryptDigestUpdate;                    // 31
    CryptDigestFinalFn CryptDigestFinal;                         // 32
    CryptSignInitFn CryptSignInit;                               // 33
    CryptOperationUpdateFn CryptSignUpdate;                      // 34
    CryptSignFinalFn CryptSignFinal;                             // 35
    CryptVerifyInitFn CryptVerifyInit;                           // 36
    CryptOperationUpdateFn CryptVerifyUpdate;                    // 37
    CryptVerifyFinalFn CryptVerifyFinal;                         // 38
    CryptCancelOperationFn CryptCancelOperation;                 // 39
    CryptCheckKeyLengthFn CryptCheckKeyLength;                   // 40
    CryptReservedFn reserved41;                                  // 41, always null
    CryptGenerateKeyWithIvFn CryptGenerateKeyWithIv;             // 42
    CryptSetObjectIdFn CryptSetObjectId;                         // 43
    CryptFindObjectByIdFn CryptFindObjectById;                   // 44
    CryptGetObjectIdFn CryptGetObjectId;                         // 45
    CryptGenerateKeyAndCopyFn CryptGenerateKeyAndCopy;           // 46
    CryptSectorStreamFn CryptEncryptSectorStream;                // 47
    CryptSectorStreamFn CryptDecryptSectorStream;                // 48
    CryptHmacFn CryptHmac;                                       // 49
    CryptGenerateKeyAndCopyFn CryptGenerateKeyAndCopyAlt;        // 50
    CryptGenerateKeyExFn CryptGenerateKeyEx;                     // 51
};
static_assert(sizeof(CryptoFunctionList) == kCryptoFunctionCount * sizeof(void (*)()),
              "the function table is 52 consecutive entry pointers");

// ---- Obtaining and starting the table ----

// E_INVALIDARG for null; else stores the 52 entries and returns 0. Does not
// start the module.
HRESULT FillCryptoFunctionList(CryptoFunctionList* table);
// The alternative provider does not exist on this platform: fills nothing, E_FAIL.
HRESULT FillAltCryptoFunctionList(CryptoFunctionList* table);
// Starts the module for a table of this provider: 0 on the first start, 1
// (S_FALSE) on later ones, or the start's failure. E_INVALIDARG for null,
// E_UNEXPECTED for a table of neither provider. Each success is matched by
// one call of the table's CryptFinalize.
HRESULT InitCryptoModule(const CryptoFunctionList* table);
// Slot 2 of an alternative provider's table; InitCryptoModule recognises it.
uint32_t AltCryptGetBlockSize(uint32_t mechanism);

// ---- Seed-state saves held for a batch ----
// Outside the table. While one or more batches are open anywhere in the
// process, the save requests that key operations make are not counted one by
// one: they are remembered, and the end of the last open batch makes one save
// request that writes the seed state when any came in. Every begin is matched
// by one end, also when the batch's work failed; an end without a begin does
// nothing. Batches of different callers may overlap and may end on other
// threads than they began on.
void CryptBeginSeedSaveBatch();
void CryptEndSeedSaveBatch();

// ---- The entries ----
HRESULT CryptInitialize();
// Drops one start; the last stops the core, the shared generator (writing the
// seed state) and the extension.
void CryptFinalize();

// Random bytes from the shared generator, objects by handle, the key-length
// check and the 16-byte ids clients attach to objects.
HRESULT CryptSeedRandom(const void* data, uint32_t length);
HRESULT CryptGenerateRandom(void* buffer, uint32_t length);
HRESULT CryptDestroyObject(uint64_t handle);
HRESULT CryptCopyObject(uint64_t handle, uint64_t* copy);
HRESULT CryptGetObjectSize(uint64_t handle, uint32_t* size);
HRESULT CryptGetObjectType(uint64_t handle, uint32_t* type);
HRESULT CryptGetObjectCount(uint32_t* count);
HRESULT CryptCheckKeyLength(uint32_t keyType, uint32_t keyLength);
HRESULT CryptSetObjectId(uint64_t handle, const uint8_t* id);
HRESULT CryptFindObjectById(const uint8_t* id, uint64_t* handle);
HRESULT CryptGetObjectId(uint64_t handle, uint8_t* id);

// Symmetric encryption.
uint32_t CryptGetBlockSize(uint32_t mechanism);
uint32_t CryptGetOutputLength(uint32_t mechanism, uint32_t inputLength);
HRESULT CryptEncrypt(uint32_t mechanism, uint64_t key, uint32_t generateIv, uint8_t* iv,
                     uint32_t ivLength, const uint8_t* input, uint32_t inputLength, uint8_t* output,
                     uint32_t* length);
HRESULT CryptDecrypt(uint32_t mechanism, uint64_t key, const uint8_t* iv, uint32_t ivLength,
                     const uint8_t* input, uint32_t inputLength, uint8_t* output, uint32_t* length);
HRESULT CryptGcmEncrypt(uint32_t mechanism, uint64_t key, uint32_t generateIv, uint8_t* iv,
                        uint32_t ivLength, const uint8_t* input, uint32_t inputLength,
                        const uint8_t* additional, uint32_t additionalLength, uint8_t* output,
                        uint32_t* length, uint8_t* tag, uint32_t tagLength);
HRESULT CryptGcmDecrypt(uint32_t mechanism, uint64_t key, const uint8_t* iv, uint32_t ivLength,
                        const uint8_t* input, uint32_t inputLength, const uint8_t* additional,
                        uint32_t additionalLength, const uint8_t* tag, uint32_t tagLength,
                        uint8_t* output, uint32_t* length);

// Sector encryption.
HRESULT CryptEncryptSectors(uint32_t mechanism, uint64_t key, uint64_t firstSector,
                            uint32_t sectorSize, const uint8_t* ivBase, uint32_t ivBaseLength,
                            const uint8_t* input, uint32_t inputLength, uint8_t* output,
                            uint32_t outputLength);
HRESULT CryptDecryptSectors(uint32_t mechanism, uint64_t key, uint64_t firstSector,
                            uint32_t sectorSize, const uint8_t* ivBase, uint32_t ivBaseLength,
                            const uint8_t* input, uint32_t inputLength, uint8_t* output,
                            uint32_t outputLength);
HRESULT CryptEncryptSectorStream(uint32_t mechanism, uint64_t key, uint64_t firstSector,
                                 uint32_t sectorSize, const uint8_t* ivBase, uint32_t ivBaseLength,
                                 const uint8_t* context, uint32_t contextLength,
                                 const uint8_t* input, uint32_t inputLength, uint8_t* output);
HRESULT CryptDecryptSectorStream(uint32_t mechanism, uint64_t key, uint64_t firstSector,
                                 uint32_t sectorSize, const uint8_t* ivBase, uint32_t ivBaseLength,
                                 const uint8_t* context, uint32_t contextLength,
                                 const uint8_t* input, uint32_t inputLength, uint8_t* output);

// Key generation, import and wrapping.
HRESULT CryptImportKey(uint32_t keyType, const uint8_t* key, uint32_t length, uint64_t* handle);
HRESULT CryptGenerateKeyEx(uint32_t keyType, uint32_t keyLength, uint32_t flag, uint64_t* handle,
                           uint8_t* iv, uint32_t ivLength, uint8_t* keyCopy);
HRESULT CryptGenerateKey(uint32_t keyType, uint32_t keyLength, uint64_t* handle);
HRESULT CryptGenerateKeyWithIv(uint32_t keyType, uint32_t keyLength, uint64_t* handle, uint8_t* iv,
                               uint32_t ivLength);
HRESULT CryptGenerateKeyAndCopy(uint32_t keyType, uint32_t keyLength, uint64_t* handle, uint8_t* iv,
                                uint32_t ivLength, uint8_t* keyCopy);
HRESULT CryptGenerateKeyAndCopyAlt(uint32_t keyType, uint32_t keyLength, uint64_t* handle,
                                   uint8_t* iv, uint32_t ivLength, uint8_t* keyCopy);
HRESULT CryptImportRsaPublicKey(uint32_t keyType, const uint8_t* modulus, uint32_t modulusLength,
                                const uint8_t* exponent, uint32_t exponentLength, uint64_t* handle);
HRESULT CryptWrapKey(uint32_t mechanism, uint64_t wrappingKey, uint64_t keyToWrap,
                     uint32_t generateIv, uint8_t* iv, uint32_t ivLength, uint8_t* output,
                     uint32_t* length);
HRESULT CryptUnwrapKey(uint32_t mechanism, uint64_t wrappingKey, const uint8_t* wrapped,
                       uint32_t wrappedLength, const uint8_t* iv, uint32_t ivLength,
                       uint32_t keyType, uint32_t expectedKeyLength, uint64_t* handle);

// Passwords.
HRESULT CryptCreatePasswordObject(const WORD* text, uint32_t units, uint64_t* handle);
HRESULT CryptDeriveBytesFromPassword(uint32_t mechanism, uint64_t password, const uint8_t* salt,
                                     uint32_t saltLength, uint32_t iterations, uint8_t* output,
                                     uint32_t outputLength);
HRESULT CryptPasswordMac(uint32_t mechanism, uint64_t password, const uint8_t* salt,
                         uint32_t saltLength, uint32_t iterations, const uint8_t* data,
                         uint32_t dataLength, uint8_t* mac, uint32_t macLength);
HRESULT CryptDeriveKeyFromPassword(uint32_t mechanism, uint64_t password, const uint8_t* salt,
                                   uint32_t saltLength, uint32_t iterations, uint32_t keyType,
                                   uint32_t keyLength, uint64_t* handle, uint8_t* iv,
                                   uint32_t ivLength);

// RSA encryption and key transport.
HRESULT CryptRsaWrapKey(uint32_t mechanism, uint64_t publicKey, uint64_t keyToWrap, uint8_t* output,
                        uint32_t capacity);
HRESULT CryptRsaUnwrapKey(uint32_t mechanism, uint64_t privateKey, const uint8_t* input,
                          uint32_t inputLength, uint32_t keyType, uint32_t keyLength,
                          uint64_t* handle);
HRESULT CryptRsaEncrypt(uint32_t mechanism, uint64_t publicKey, uint32_t blockType,
                        const uint8_t* input, uint32_t inputLength, uint8_t* output,
                        uint32_t capacity);
HRESULT CryptRsaDecrypt(uint32_t mechanism, uint64_t privateKey, uint32_t blockType,
                        const uint8_t* input, uint32_t inputLength, uint8_t* output,
                        uint32_t* length);

// Digests, signatures and HMAC.
HRESULT CryptDigestInit(uint32_t hashId, uint64_t* operation);
HRESULT CryptDigestUpdate(uint64_t operation, const void* data, uint32_t length);
HRESULT CryptDigestFinal(uint64_t operation, uint8_t* digest, uint32_t digestLength);
HRESULT CryptSignInit(uint32_t mechanism, uint32_t hashId, uint64_t privateKey,
                      uint64_t* operation);
HRESULT CryptSignUpdate(uint64_t operation, const void* data, uint32_t length);
HRESULT CryptSignFinal(uint64_t operation, uint8_t* signature, uint32_t capacity, uint8_t* digest,
                       uint32_t digestLength);
HRESULT CryptVerifyInit(uint32_t mechanism, uint32_t hashId, uint64_t publicKey,
                        const uint8_t* signature, uint32_t signatureLength, uint64_t* operation);
HRESULT CryptVerifyUpdate(uint64_t operation, const void* data, uint32_t length);
HRESULT CryptVerifyFinal(uint64_t operation, uint8_t* digest, uint32_t digestLength);
HRESULT CryptCancelOperation(uint64_t operation);
HRESULT CryptHmac(uint64_t key, uint32_t mechanism, const void* data, uint32_t length,
                  uint8_t* output);
