// The access operations: opening a key object (a container key or an access
// file's key) through one of the accesses of its wrappings collection, with a
// password, a key file, a token key or a key the crypto service finds, also
// through the access files that indirect accesses reach; adding password,
// certificate and indirect accesses; replacing the password or the key of an
// access. The crypto service does all cryptography; nothing is saved here:
// the caller writes the changed collection back through its owner.
//
// Opening access: a successful unwrap records on the key object which access
// opened it and whether that access counts as an administrator access (an
// administrator access, a recovery access while recovery is allowed, or an
// indirect access that counts as one and whose access file was itself opened
// by one). Adding accesses, and replacing an access other than the opening
// one, is refused with E_DENIED while the recorded opening access is not an
// administrator access; a key without a record (new, generated) may change
// freely.
#pragma once

#include <cstdint>

#include "access/accessfile.h"
#include "access/enckey.h"
#include "access/wrappings.h"
#include "crypto/servicerecords.h"
#include "runtime/status.h"
#include "runtime/types.h"

// The rule above for a change of the accesses of key's collection: S_OK when
// the key records no opening access or an administrator one, or when own names
// the recorded opening access; otherwise E_DENIED. E_INVALIDARG for a null key.
HRESULT CheckAccessChangeAllowed(iEncryptionKey* key, const GUID* own = nullptr);

// Unwrap flags.
constexpr uint32_t kUnwrapRescueMode = 0x01000000;
constexpr uint32_t kUnwrapTestOnly = 0x02000000;
constexpr uint32_t kUnwrapAdministratorOnly = 0x04000000;
constexpr uint32_t kUnwrapForContainer = 0x10000000;
constexpr uint32_t kUnwrapSearchFlag = 0x20000000;

// Replace flag: keep the replaced access, superseded by its successor.
constexpr uint32_t kReplaceKeepSuperseded = 0x1;

constexpr HRESULT E_VQ_VQKI_RSAES_UNSUPPORTED = static_cast<HRESULT>(0x807A0355);
constexpr HRESULT E_VQ_VQKI_SAME_ACCESS_FILE = static_cast<HRESULT>(0x807A0286);

// Opens key through the access with wrappingId using keyHandle (a password
// key, a private key, or an access file's private key). option goes to the
// RSA unwrap; context to the recovery restriction test. With
// kUnwrapTestOnly the key object is left unchanged.
HRESULT UnwrapWrapping(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                       const GUID* wrappingId, KEY_HANDLE keyHandle, uint32_t option,
                       uint32_t flags, void* context);
// As UnwrapWrapping, and through the access files attached to indirect
// accesses (each entered once): S_OK only when keyHandle unwrapped the key in
// this call. A key that already holds a handle answers a key that opens
// nothing as a key without one does (E_NOTFOUND, or the access's refusal) and
// keeps its handle; one that opens replaces the handle with its own.
HRESULT UnwrapContainerKey(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                           const GUID* wrappingId, KEY_HANDLE keyHandle, uint32_t option,
                           uint32_t flags, void* context);
// The password key made for login is handed out on success (or released
// when passwordKey is null); on failure it and the key's handle are released.
HRESULT UnwrapContainerKeyWithPassword(IVQCA* service, iCtlWrappings* wrappings,
                                       iEncryptionKey* key, const WCHAR* login,
                                       const WCHAR* password, const void* credential,
                                       uint32_t flags, KEY_HANDLE* passwordKey);
// keyFile is a PKCS #12 path. The key that opened is handed out (or released
// when keyHandle is null); every other key of the file is released.
HRESULT UnwrapContainerKeyWithKeyFile(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                                      const WCHAR* keyFile, const WCHAR* password,
                                      const void* credential, uint32_t flags,
                                      KEY_HANDLE* keyHandle);
// token is the slot id; pin (may be null when already logged in).
HRESULT UnwrapContainerKeyWithToken(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                                    uint64_t token, const WCHAR* pin, uint32_t flags,
                                    KEY_HANDLE* keyHandle);
HRESULT UnwrapContainerKeyWithFoundKey(IVQCA* service, iCtlWrappings* wrappings,
                                       iEncryptionKey* key, uint32_t flags, GUID* keyId,
                                       KEY_HANDLE* keyHandle);

// The password-access parameters from the policies; every out optional.
void GetPasswordAccessParameters(uint32_t* pbaAlgorithm, uint32_t* pbeAlgorithm,
                                 uint32_t* saltLength, uint32_t* pbeIterations,
                                 uint32_t* verifierLength);

// key must hold its handle. passwordKey (the caller's, kept) or password
// (or credential) gives the password.
HRESULT AddPasswordAccess(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                          const WCHAR* login, KEY_HANDLE passwordKey, const WCHAR* password,
                          const void* credential, uint32_t accessFlags, GUID* newId);
HRESULT AddRsaAccess(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                     CountedString modulus, CountedString exponent, CountedString certificate,
                     const WCHAR* label, uint32_t accessFlags, GUID* newId);
HRESULT AddRsaAccessFromInfo(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                             const VQCA_AccessInfo* info, iEncryptionKey* checkingKey);
HRESULT AddAccessFileAccess(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                            iAccessFile* file, const WCHAR* accessFileName, uint32_t accessFlags,
                            GUID* newId, iAccessFile* other);
// publicKey: the DER RSA public key of the access file.
HRESULT AddIndirectAccess(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                          CountedString publicKey, const WCHAR* name, const WCHAR* accessFileName,
                          uint32_t accessFlags, GUID* newId);
HRESULT AddIndirectAccessFromDescription(IVQCA* service, iCtlWrappings* wrappings,
                                         iEncryptionKey* key, const VQCA_AccessInfo* info,
                                         iEncryptionKey* previousKey);

HRESULT ReplacePasswordAccess(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                              const WCHAR* login, KEY_HANDLE newPasswordKey,
                              const WCHAR* newPassword, const void* newCredential,
                              KEY_HANDLE* passwordKey, uint32_t replaceFlags);
HRESULT ReplacePasswordAccessById(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                                  const GUID* wrappingId, KEY_HANDLE newPasswordKey,
                                  uint32_t replaceFlags);
HRESULT ReplaceAccessForKeyHandle(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                                  const WCHAR* login, KEY_HANDLE keyHandle, uint32_t replaceFlags);
HRESULT ReplaceAccessByIdForKeyHandle(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                                      const GUID* wrappingId, KEY_HANDLE keyHandle,
                                      uint32_t replaceFlags);
HRESULT ReplaceAccessKey(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                         const GUID* wrappingId, KEY_HANDLE keyHandle, uint32_t replaceFlags);
HRESULT ReplaceRsaAccessKey(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                            const GUID* wrappingId, CountedString certificate,
                            uint32_t replaceFlags);
HRESULT ReplacePasswordAccessKey(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                                 const GUID* wrappingId, CountedString certificate,
                                 uint32_t replaceFlags);
