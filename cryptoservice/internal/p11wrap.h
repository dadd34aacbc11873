// One PKCS #11 token library loaded into the process (CP11Wrap, interface
// iP11Wrapper). Every function of the library's CK_FUNCTION_LIST is offered
// under its standard name and arguments, answering a status code instead of a
// CK_RV: CKR_OK is 0, any other value v is 0x80790000 plus the low 16 bits of
// v (of -v for the vendor range, read as a signed 32-bit number).
//
// Each call is packed into one self-contained heap request (its arguments and
// a copy of every buffer the library reads or writes) and run at once on the
// calling thread; the library only ever sees the request's copies, so a
// library that writes past the length it was given cannot reach the caller's
// memory, and the outputs reach the caller only by the copy-back rules of
// each operation. All calls into one library are serialised by the wrapper's
// recursive lock. Requests are wiped before they are freed: they may hold
// PINs, plaintext or key bytes.
//
// Libraries are loaded only from absolute paths, so that the loader's search
// path (LD_LIBRARY_PATH, the working directory) never decides which code runs.
// After a successful C_Login a wrapper made with keep-alive holds one serial
// session of its own, so that the token stays logged in while the caller's
// sessions come and go.
#pragma once
#ifndef VYN_INTERNAL_CRYPTOSERVICE
#error "this header is internal to vyn_cryptoservice"
#endif

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <p11-kit/pkcs11.h>

#include "runtime/comroot.h"
#include "runtime/threads.h"
#include "runtime/types.h"

// The PKCS #11 operations shared by a library wrapper and the collection, in
// their interface order. TAIL is "= 0" in the interfaces and "override" in the
// classes.
#define VYN_P11_OPERATIONS(TAIL)                                                                   \
    virtual HRESULT C_Initialize(CK_VOID_PTR pInitArgs) TAIL;                                      \
    virtual HRESULT C_Finalize(CK_VOID_PTR pReserved) TAIL;                                        \
    virtual HRESULT C_GetInfo(CK_INFO_PTR pInfo) TAIL;                                             \
    virtual HRESULT C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList,                 \
                                  CK_ULONG_PTR pulCount) TAIL;                                     \
    virtual HRESULT C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) TAIL;                 \
    virtual HRESULT C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) TAIL;               \
    virtual HRESULT C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot,                       \
                                       CK_VOID_PTR pReserved) TAIL;                                \
    virtual HRESULT C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,    \
                                       CK_ULONG_PTR pulCount) TAIL;                                \
    virtual HRESULT C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,                  \
                                       CK_MECHANISM_INFO_PTR pInfo) TAIL;                          \
    virtual HRESULT C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,        \
                                CK_UTF8CHAR_PTR pLabel) TAIL;                                      \
    virtual HRESULT C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) \
        TAIL;                                                                                      \
    virtual HRESULT C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin,                  \
                             CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) TAIL;  \
    virtual HRESULT C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication,     \
                                  CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession) TAIL;         \
    virtual HRESULT C_CloseSession(CK_SESSION_HANDLE hSession) TAIL;                               \
    virtual HRESULT C_CloseAllSessions(CK_SLOT_ID slotID) TAIL;                                    \
    virtual HRESULT C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) TAIL;  \
    virtual HRESULT C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,   \
                                        CK_ULONG_PTR pulOperationStateLen) TAIL;                   \
    virtual HRESULT C_SetOperationState(                                                           \
        CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, CK_ULONG ulOperationStateLen,     \
        CK_OBJECT_HANDLE hEncryptionKey, CK_OBJECT_HANDLE hAuthenticationKey) TAIL;                \
    virtual HRESULT C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType,                     \
                            CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) TAIL;                         \
    virtual HRESULT C_Logout(CK_SESSION_HANDLE hSession) TAIL;                                     \
    virtual HRESULT C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,         \
                                   CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject) TAIL;          \
    virtual HRESULT C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,             \
                                 CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,                     \
                                 CK_OBJECT_HANDLE_PTR phNewObject) TAIL;                           \
    virtual HRESULT C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) TAIL;    \
    virtual HRESULT C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,          \
                                    CK_ULONG_PTR pulSize) TAIL;                                    \
    virtual HRESULT C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,      \
                                        CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) TAIL;        \
    virtual HRESULT C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,      \
                                        CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) TAIL;        \
    virtual HRESULT C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,      \
                                      CK_ULONG ulCount) TAIL;                                      \
    virtual HRESULT C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,       \
                                  CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) TAIL;    \
    virtual HRESULT C_FindObjectsFinal(CK_SESSION_HANDLE hSession) TAIL;                           \
    virtual HRESULT C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,         \
                                  CK_OBJECT_HANDLE hKey) TAIL;                                     \
    virtual HRESULT C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,   \
                              CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) TAIL;  \
    virtual HRESULT C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,                 \
                                    CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,                \
                                    CK_ULONG_PTR pulEncryptedPartLen) TAIL;                        \
    virtual HRESULT C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,     \
                                   CK_ULONG_PTR pulLastEncryptedPartLen) TAIL;                     \
    virtual HRESULT C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,         \
                                  CK_OBJECT_HANDLE hKey) TAIL;                                     \
    virtual HRESULT C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,              \
                              CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData,                      \
                              CK_ULONG_PTR pulDataLen) TAIL;                                       \
    virtual HRESULT C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,        \
                                    CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,                \
                                    CK_ULONG_PTR pulPartLen) TAIL;                                 \
    virtual HRESULT C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart,              \
                                   CK_ULONG_PTR pulLastPartLen) TAIL;                              \
    virtual HRESULT C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) TAIL;    \
    virtual HRESULT C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,    \
                             CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) TAIL;                 \
    virtual HRESULT C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,                  \
                                   CK_ULONG ulPartLen) TAIL;                                       \
    virtual HRESULT C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) TAIL;           \
    virtual HRESULT C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest,                 \
                                  CK_ULONG_PTR pulDigestLen) TAIL;                                 \
    virtual HRESULT C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,            \
                               CK_OBJECT_HANDLE hKey) TAIL;                                        \
    virtual HRESULT C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,      \
                           CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) TAIL;             \
    virtual HRESULT C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,                    \
                                 CK_ULONG ulPartLen) TAIL;                                         \
    virtual HRESULT C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,                \
                                CK_ULONG_PTR pulSignatureLen) TAIL;                                \
    virtual HRESULT C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,          \
                                 CK_OBJECT_HANDLE hKey) TAIL;                                      \
    virtual HRESULT C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,    \
                             CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) TAIL;                \
    virtual HRESULT C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,                  \
                                   CK_ULONG ulPartLen) TAIL;                                       \
    virtual HRESULT C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,              \
                                  CK_ULONG ulSignatureLen) TAIL;                                   \
    virtual HRESULT C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,             \
                              CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey,                \
                              CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen) TAIL;        \
    virtual HRESULT C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,           \
                                CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,          \
                                CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,              \
                                CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) TAIL;       \
    virtual HRESULT C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,         \
                                  CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,                    \
                                  CK_OBJECT_HANDLE_PTR phKey) TAIL;                                \
    virtual HRESULT C_GenerateKeyPair(                                                             \
        CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,                                   \
        CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,                   \
        CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,                 \
        CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) TAIL;                 \
    virtual HRESULT C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed,                    \
                                 CK_ULONG ulSeedLen) TAIL;                                         \
    virtual HRESULT C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData,           \
                                     CK_ULONG ulRandomLen) TAIL;                                   \
    virtual HRESULT C_CancelFunction(CK_SESSION_HANDLE hSession) TAIL;                             \
    virtual HRESULT C_DigestEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,           \
                                          CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,          \
                                          CK_ULONG_PTR pulEncryptedPartLen) TAIL;                  \
    virtual HRESULT C_DecryptDigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,  \
                                          CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,          \
                                          CK_ULONG_PTR pulPartLen) TAIL;                           \
    virtual HRESULT C_DecryptVerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,  \
                                          CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,          \
                                          CK_ULONG_PTR pulPartLen) TAIL;                           \
    virtual HRESULT C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,           \
                                CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate,             \
                                CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) TAIL;       \
    virtual HRESULT C_GetFunctionStatus(CK_SESSION_HANDLE hSession) TAIL;                          \
    virtual HRESULT C_SignEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,             \
                                        CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,            \
                                        CK_ULONG_PTR pulEncryptedPartLen) TAIL;                    \
    virtual HRESULT C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,     \
                                      CK_OBJECT_HANDLE hKey) TAIL;                                 \
    virtual HRESULT C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData,                   \
                                  CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,                      \
                                  CK_ULONG_PTR pulSignatureLen) TAIL;                              \
    virtual HRESULT C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,   \
                                        CK_OBJECT_HANDLE hKey) TAIL;                               \
    virtual HRESULT C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,            \
                                    CK_ULONG ulSignatureLen, CK_BYTE_PTR pData,                    \
                                    CK_ULONG_PTR pulDataLen) TAIL;

// The PKCS #11 functions under their standard names (for both interfaces).
struct iP11Functions : public virtual IUnknown {
    VYN_P11_OPERATIONS(= 0)
};

struct iP11Wrapper : public virtual iP11Functions {
    // Stores the path and the keep-alive switch used by the next C_Initialize.
    // Takes no lock. E_OUTOFMEMORY when the copy fails.
    virtual HRESULT SetLibrary(const WCHAR* path, BOOL keepAlive) = 0;
    // A heap copy of the path (free it), or null when none is set. No lock.
    virtual HRESULT GetLibraryPath(WCHAR** path) = 0;
};

// The status of a CK_RV (see the top of this file).
HRESULT P11StatusFromRv(CK_RV rv);

// A new wrapper of the library at path, with one reference. The library is
// loaded once as a probe and must export "C_GetFunctionList"; the probe is never
// unloaded, so a library once probed stays mapped for the life of the process
// (libraries that start threads or register exit handlers cannot be unmapped
// safely). E_INVALIDARG for a null out or a path that is not absolute, E_FAIL
// for a library that cannot be loaded or has no "C_GetFunctionList".
HRESULT CreateP11Wrap(iP11Wrapper** wrapper, const WCHAR* path, BOOL keepAlive);

// Where tests watch a request block just before it goes back to the heap
// (after it was wiped). Null switches the observer off.
typedef void (*P11RequestFreeObserver)(const void* block, size_t size);
void SetP11RequestFreeObserverForTesting(P11RequestFreeObserver observer);

namespace p11 {
struct Request;
}

class CP11Wrap : public CLockerMutex,
                 public CVQFakeThreadAPITpl<CP11Wrap>,
                 public virtual CVQInternalComRootTpl<CP11Wrap>,
                 public virtual iP11Wrapper {
public:
    CP11Wrap();
    ~CP11Wrap() override;

    VQ_COM_ROOT_IUNKNOWN(CP11Wrap)
    VQ_INTERFACE_MAP_BEGIN(iP11Wrapper)
    VQ_INTERFACE_ENTRY(iP11Wrapper)
    VQ_INTERFACE_MAP_END()

    HRESULT SetLibrary(const WCHAR* path, BOOL keepAlive) override;
    HRESULT GetLibraryPath(WCHAR** path) override;
    VYN_P11_OPERATIONS(override)

    // The steps of the thread interface: Init loads the library, Exit unloads
    // it, OnExecute runs one request.
    HRESULT Init();
    void Exit(DWORD timeoutMs, BOOL force);
    HRESULT OnExecute(uint32_t command, p11::Request* request, DWORD timeoutMs);

    // ---- For tests ----
    bool loaded() const { return state_ == 1; }
    CK_SESSION_HANDLE keepAliveSession() const { return keepAliveSession_; }

private:
    HRESULT Load();
    void Unload();
    HRESULT P11Dispatch(uint32_t command, p11::Request* request);
    // Whether the library's function list has the entry of a command.
    bool HasEntry(uint32_t command) const;
    // The shared frame of the operations: lock, state and entry tests, the
    // request built by fill, run, the outputs copied back by back (given the
    // status), the request dropped.
    template <class Fill, class Back>
    HRESULT Run(uint32_t command, Fill fill, Back back, DWORD timeoutMs = 20000);
    // The operations whose output is a byte buffer with its length.
    template <class Fill>
    HRESULT RunWithOutput(uint32_t command, Fill fill, CK_BYTE_PTR out, CK_ULONG_PTR outLen);
    // Closes the keep-alive session (CKR_OK clears it).
    HRESULT CloseKeepAlive();

    WCHAR* path_ = nullptr;
    uint32_t keepAlive_ = 0;
    CK_SESSION_HANDLE keepAliveSession_ = 0;
    void* library_ = nullptr;
    CK_FUNCTION_LIST_PTR functions_ = nullptr;
    uint32_t state_ = 0;
};
