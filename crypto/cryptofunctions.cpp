// The function table of the crypto module: filling it, starting the module
// for it, and the stand-in for the alternative provider, which does not exist
// on this platform.
#include "crypto/cryptofunctions.h"

#include "crypto/internal/modulestart.h"
#include "runtime/status.h"

namespace {

// Aggregate initialisation fills the fields by position, so this order must match
// CryptoFunctionList slot by slot. Moving one entry shifts every later slot.
const CryptoFunctionList kFunctionList = {
    CryptInitialize,
    CryptFinalize,
    CryptGetBlockSize,
    CryptGetOutputLength,
    CryptSeedRandom,
    CryptGenerateRandom,
    CryptCreatePasswordObject,
    CryptDeriveBytesFromPassword,
    CryptPasswordMac,
    CryptDeriveKeyFromPassword,
    CryptUnwrapKey,
    CryptWrapKey,
    CryptEncrypt,
    CryptDecrypt,
    CryptGcmEncrypt,
    CryptGcmDecrypt,
    CryptEncryptSectors,
    CryptDecryptSectors,
    CryptImportKey,
    CryptGenerateKey,
    CryptImportRsaPublicKey,
    CryptRsaUnwrapKey,
    CryptRsaWrapKey,
    CryptRsaEncrypt,
    CryptDestroyObject,
    CryptCopyObject,
    CryptGetObjectSize,
    CryptGetObjectType,
    CryptGetObjectCount,
    CryptRsaDecrypt,
    CryptDigestInit,
    CryptDigestUpdate,
    CryptDigestFinal,
    CryptSignInit,
    CryptSignUpdate,
    CryptSignFinal,
    CryptVerifyInit,
    CryptVerifyUpdate,
    CryptVerifyFinal,
    CryptCancelOperation,
    CryptCheckKeyLength,
    nullptr, // slot 41 is empty
    CryptGenerateKeyWithIv,
    CryptSetObjectId,
    CryptFindObjectById,
    CryptGetObjectId,
    CryptGenerateKeyAndCopy,
    CryptEncryptSectorStream,
    CryptDecryptSectorStream,
    CryptHmac,
    CryptGenerateKeyAndCopyAlt,
    CryptGenerateKeyEx,
};

} // namespace

// Slot 0 always fails, so callers must start the module through InitCryptoModule instead.
HRESULT CryptInitialize() {
    return E_FAIL;
}

// Returns 0 for every mechanism; only its address matters, as the slot-2 marker that
// InitCryptoModule tests.
uint32_t AltCryptGetBlockSize(uint32_t) {
    return 0;
}

// Copies the whole table by value into the caller's storage.
HRESULT FillCryptoFunctionList(CryptoFunctionList* table) {
    if (!table)
        return E_INVALIDARG;
    *table = kFunctionList;
    return S_OK;
}

// The table is left untouched.
HRESULT FillAltCryptoFunctionList(CryptoFunctionList* table) {
    (void)table;
    return E_FAIL;
}

// Tells the providers apart by the address in slot 2. A table from FillCryptoFunctionList starts
// the core with its own CryptFinalize, and any other slot-2 function gives E_UNEXPECTED.
HRESULT InitCryptoModule(const CryptoFunctionList* table) {
    if (!table)
        return E_INVALIDARG;
    if (table->CryptGetBlockSize == CryptGetBlockSize)
        return StartCryptoModule(table->CryptFinalize);
    if (table->CryptGetBlockSize == AltCryptGetBlockSize)
        return StartAltCryptoModule();
    return E_UNEXPECTED;
}
