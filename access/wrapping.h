// The access wrappings: one wrapped copy of a container key per access, with
// what names and qualifies that access. Three kinds share the interface
// iCtlWrapping and the record rules: password (1, CWrappingPwd), certificate
// (2, CWrappingRSA) and indirect (4, CWrappingInd, the key wrapped for another
// access file's RSA key). The objects only hold, encode and decode data; the
// access operations compute the wrapped keys and checks through the crypto
// service.
//
// Every buffer a wrapping holds is wiped when it is dropped (wrapped keys,
// verifiers, salts and extension values are secrets or close to them).
#pragma once

#include <cstdint>

#include "access/ctlobject.h"
#include "crypto/servicerecords.h"
#include "runtime/comroot.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/types.h"

// ---- Kinds, flag bits, times ----

constexpr uint32_t kWrappingKindPassword = 1;
constexpr uint32_t kWrappingKindCertificate = 2;
constexpr uint32_t kWrappingKindIndirect = 4;

constexpr uint32_t kAccessFlagRecovery = 0x001;
constexpr uint32_t kAccessFlagAdministrator = 0x002;
constexpr uint32_t kAccessFlagMandatory = 0x004;
constexpr uint32_t kAccessFlagStored3 = 0x008;
constexpr uint32_t kAccessFlagRescue = 0x010;
constexpr uint32_t kAccessFlagListed5 = 0x020;
constexpr uint32_t kAccessFlagRescueModeOnly = 0x040;
constexpr uint32_t kAccessFlagIndirectNotAdmin = 0x080;
constexpr uint32_t kAccessFlagSuperseded = 0x100;

// 2004-01-01 00:00:00 UTC: stands for "no time" in access records.
constexpr uint64_t kNoAccessTime = 0x01C3CFFA32F20000ull;

// The key-check method the crypto service knows (0: no key check).
constexpr uint32_t kKeyCheckMethod160 = 160;

// ---- Description records ----
// Every record begins with label, id, flags and wrapped key. Strings are
// counted strings owned by the record (wide text for texts, bytes otherwise).

struct PwdWrappingInfo {
    CountedString label;
    GUID id;
    uint32_t flags;
    CountedString wrappedKey;
    uint32_t pbeAlgorithm;
    CountedString pbeSalt;
    uint32_t pbeIterations;
    uint32_t pbaAlgorithm;
    CountedString verifier;
    CountedString pbaSalt;
    uint32_t pbaIterations;
    uint32_t wrapAlgorithm;
    uint64_t creationTime;
    uint64_t modificationTime;
    uint32_t optionalIdPresent;
    GUID optionalId;
};

struct RsaWrappingInfo {
    CountedString label;
    GUID id;
    uint32_t flags;
    CountedString wrappedKey;
    uint32_t scheme;
    CountedString certificate;
    uint64_t creationTime;
    uint64_t modificationTime;
    uint32_t keyCheckMethod;
    CountedString keyCheckBlock;
    CountedString keyCheckValue;
    uint32_t optionalIdPresent;
    GUID optionalId;
};

struct IndWrappingInfo {
    CountedString label;
    GUID id;
    uint32_t flags;
    CountedString wrappedKey;
    uint32_t scheme;
    CountedString publicKey;
    CountedString accessFileName;
    uint64_t creationTime;
    uint64_t modificationTime;
    uint32_t keyCheckMethod;
    CountedString keyCheckBlock;
    CountedString keyCheckValue;
};

// Clear: free (wiping) every buffer and zero the record. Free: the same, null
// accepted. Copy: zero the destination and deep-copy the source into it; on
// E_OUTOFMEMORY the destination is left cleared.
void ClearPwdWrappingInfo(PwdWrappingInfo* info);
void ClearRsaWrappingInfo(RsaWrappingInfo* info);
void ClearIndWrappingInfo(IndWrappingInfo* info);
void FreePwdWrappingInfo(PwdWrappingInfo* info);
void FreeRsaWrappingInfo(RsaWrappingInfo* info);
void FreeIndWrappingInfo(IndWrappingInfo* info);
HRESULT CopyPwdWrappingInfo(const PwdWrappingInfo* source, PwdWrappingInfo* destination);
// Always gives a wrapped-key buffer (empty when the source has none); copies
// the certificate only when it is not empty.
HRESULT CopyRsaWrappingInfo(const RsaWrappingInfo* source, RsaWrappingInfo* destination);
HRESULT CopyIndWrappingInfo(const IndWrappingInfo* source, IndWrappingInfo* destination);

// ---- Interfaces ----

struct iCtlWrapping : public virtual IUnknown {
    // Fills the access description (kind, label, id, flags, description, check
    // fields, certificate, access-file name, public key, times).
    virtual HRESULT GetAccessInfo(VQCA_AccessInfo* info) = 0;
    virtual HRESULT GetName(CountedString* text) = 0;
    // The label itself; valid until the description record changes.
    virtual const WCHAR* GetNamePtr() = 0;
    virtual HRESULT GetId(GUID* id) = 0;
    virtual uint32_t TestFlagBit0() = 0; // the indirect kind: always 0
    virtual uint32_t TestFlagBit1() = 0; // the indirect kind: always 0
    virtual uint32_t TestFlagBit3() = 0;
    virtual uint32_t TestFlagBit2() = 0;
    virtual uint32_t GetFlags() = 0;
    virtual void SetFlags(uint32_t flags) = 0;
    // A copy (an empty buffer when there is none).
    virtual HRESULT GetWrappedKey(CountedString* bytes) = 0;
    virtual uint32_t GetType() = 0;
    virtual HRESULT GetCreationTime(uint64_t* fileTime) = 0;
    virtual HRESULT GetModificationTime(uint64_t* fileTime) = 0;
    // Object-only text and value (never in the record); null clears the text.
    virtual HRESULT SetDescription(const WCHAR* text, uint32_t value) = 0;
    virtual HRESULT GetDescription(CountedString* text, uint32_t* value) = 0;
    // E_NOTFOUND when absent (always for the indirect kind).
    virtual HRESULT GetOptionalId(GUID* id) = 0;
    virtual HRESULT SetOptionalId(const GUID* id) = 0;
};

struct iCtlWrappingPwd : public virtual IUnknown {
    virtual uint32_t GetFlags() = 0;
    virtual void SetFlags(uint32_t flags) = 0;
    virtual HRESULT GetKeyDerivation(uint32_t* pbeAlgorithm, CountedString* pbeSalt,
                                     uint32_t* pbeIterations) = 0;
    virtual HRESULT GetPasswordCheck(CountedString* verifier, uint32_t* pbaAlgorithm,
                                     CountedString* pbaSalt, uint32_t* pbaIterations) = 0;
    virtual HRESULT GetWrapAlgorithm(uint32_t* wrapAlgorithm) = 0;
    virtual HRESULT SetInfo(const PwdWrappingInfo* info) = 0;
    virtual HRESULT GetInfo(PwdWrappingInfo* info) = 0;
    virtual HRESULT GetCreationTime(uint64_t* fileTime) = 0;
    virtual HRESULT GetModificationTime(uint64_t* fileTime) = 0;
};

struct iCtlWrappingRSA : public virtual IUnknown {
    virtual uint32_t GetFlags() = 0;
    virtual void SetFlags(uint32_t flags) = 0;
    virtual HRESULT GetKeyCheck(uint32_t* method, CountedString* block, CountedString* value) = 0;
    virtual HRESULT GetScheme(uint32_t* scheme) = 0;
    // A copy, or null with S_OK when there is none.
    virtual HRESULT GetCertificate(CountedString* bytes) = 0;
    virtual HRESULT SetInfo(const RsaWrappingInfo* info) = 0;
    virtual HRESULT GetInfo(RsaWrappingInfo* info) = 0;
    virtual HRESULT GetCreationTime(uint64_t* fileTime) = 0;
    virtual HRESULT GetModificationTime(uint64_t* fileTime) = 0;
};

struct iCtlWrappingInd : public virtual IUnknown {
    virtual uint32_t GetFlags() = 0;
    virtual void SetFlags(uint32_t flags) = 0;
    virtual HRESULT GetKeyCheck(uint32_t* method, CountedString* block, CountedString* value) = 0;
    virtual HRESULT GetScheme(uint32_t* scheme) = 0;
    // Refuses a bad access-file name (CheckAccessFileName) with nothing changed.
    virtual HRESULT SetInfo(const IndWrappingInfo* info) = 0;
    virtual HRESULT GetInfo(IndWrappingInfo* info) = 0;
    virtual HRESULT GetAccessFileName(CountedString* text) = 0;
    virtual HRESULT SetAccessFileName(CountedString text) = 0;
    virtual HRESULT GetPublicKey(CountedString* bytes) = 0;
    virtual uint32_t TestFlagBit7() = 0;
    virtual HRESULT GetCreationTime(uint64_t* fileTime) = 0;
    virtual HRESULT GetModificationTime(uint64_t* fileTime) = 0;
};

// ---- Factories ----
// A new empty wrapping as its kind interface with one reference; E_INVALIDARG
// for a null out.
HRESULT CreateWrappingPwd(iCtlWrappingPwd** out);
HRESULT CreateWrappingRSA(iCtlWrappingRSA** out);
HRESULT CreateWrappingInd(iCtlWrappingInd** out);

// Whether a name may serve as an access file's file name: E_INVALIDARG for
// length 0, E_INVALID_NAME for a bad name (too long, trailing blank or dot,
// control or reserved characters, a device name). The reserved value
// DisableAfNameCheck lets bad names pass, except names that hold a path
// separator or are "." or ".." : a name read from a container never reaches
// another folder.
HRESULT CheckAccessFileName(const WCHAR* text, uint32_t length);
