// The crypto service: the one object through which the rest of the system
// holds and uses keys (passwords, RSA keys of key files and tokens, generated
// pairs, symmetric content keys). Callers never see key material: they hold
// 64-bit key handles and pass them back to the service's operations.
//
// IVQCA and IVQCA2 are declared in crypto/servicerecords.h (the catalogue and
// the record helpers below this layer call them); this header declares the
// service's other interfaces, its creation functions, and the platform
// facilities that are stubs on this platform (single sign-on provider,
// key-store manager).
//
// Creating a service: CreateVynCA, then Initialize (or InitializeWithFlags),
// then any operation; Shutdown before the last Release.
#pragma once

#include <cstdint>

#include "crypto/servicerecords.h"
#include "pki/trust.h" // iVQTrustResponse, which the service answers
#include "runtime/comroot.h"
#include "runtime/strings.h"
#include "runtime/types.h"

// The password-failure lockout refuses further attempts for a while.
constexpr HRESULT E_VQ_PASSWORD_LOCKOUT = static_cast<HRESULT>(0x807A0159);

// ---- Flags of Initialize ----

constexpr uint32_t kVqcaInitAltProvider = 0x1; // the alternative crypto provider (none here)
constexpr uint32_t kVqcaInitInternal = 0x2;    // the internal crypto module; tested first
constexpr uint32_t kVqcaInitSignOnly = 0x4;    // a service for signatures only
constexpr uint32_t kVqcaInitSelectFlag = 0x10; // handed to key selection
constexpr uint32_t kVqcaInitLateP11 = 0x40;    // PKCS #11 libraries loaded on first use

// ---- Identifiers no class of this system answers ----
// They name interfaces of an outer crypto service or of a notification sink
// that the platform may provide; the service asks for them and carries on
// without them. (Identifiers that classes of this system answer are in
// runtime/interfaces.h.)

// An outer service's notification registration (an IVQCANR3).
inline constexpr IID IID_IVQCARegistration = {
    0x00000054, 0x8804, 0x4CA8, {0x88, 0x68, 0x36, 0xF5, 0x9D, 0xEF, 0xD1, 0x4D}};
// An outer service's reload control and listed keys (an IVQCA12).
inline constexpr IID IID_IVQCAReloadControl = {
    0x00000055, 0x8804, 0x4CA8, {0x88, 0x68, 0x36, 0xF5, 0x9D, 0xEF, 0xD1, 0x4D}};
// The two kinds of notification sink a registration accepts.
inline constexpr IID IID_IVQCANotifySink = {
    0x00000074, 0x8804, 0x4CA8, {0x88, 0x68, 0x36, 0xF5, 0x9D, 0xEF, 0xD1, 0x4D}};
inline constexpr IID IID_IVQCANotifySink2 = {
    0x00000286, 0x8804, 0x4CA8, {0x88, 0x68, 0x36, 0xF5, 0x9D, 0xEF, 0xD1, 0x4D}};

// ---- The platform facilities ----

// The single-sign-on password provider (a stub: it never supplies a password).
struct IVQCASP : public virtual IUnknown {
    virtual HRESULT Start(const GUID* identifier, uint32_t value) = 0;
    virtual HRESULT Stop() = 0;
    virtual HRESULT GetLogonCredentials(CountedString* user, CountedString* password,
                                        uint32_t flags) = 0;
    virtual HRESULT Unsupported4() = 0;
    virtual HRESULT Unsupported5() = 0;
    virtual HRESULT GetAccessPassword(const WCHAR* accessName, uint32_t flags,
                                      CountedString* password) = 0;
};

// The manager of the platform key store (a stub here).
struct iCspCngMgr : public virtual IUnknown {
    virtual HRESULT AcceptProviderKey(void* providerKey, uint64_t value) = 0;
    virtual void RejectProviderKey(void* providerKey, uint64_t value) = 0;
};

// A new single-sign-on provider with one reference. E_INVALIDARG for null.
HRESULT CreateSsoPwdWin(IVQCASP** provider);
// A new key-store manager, answered like a QueryInterface for iid (the
// all-zero IID gives the object). E_NOINTERFACE (out null) for other IIDs.
HRESULT CreateCspCngMgr(const IID& iid, void** out);
// The process-wide key-store manager, created on first use; out receives an
// iCspCngMgr. Call with the calling service's lock held.
HRESULT GetCspCngMgr(iCspCngMgr** out);

// ---- The service's further interfaces, in the object's order ----

struct IVQCA3 : public virtual IUnknown {
    virtual HRESULT GetTokenSlotOfKey(KEY_HANDLE handle, uint64_t* slot) = 0;
    virtual HRESULT GetProviderKeyRef(KEY_HANDLE handle, TokenKeyRef* reference) = 0;
    virtual HRESULT GenerateSecretKeyWithIv(uint32_t family, uint32_t keyLength,
                                            const uint8_t id[16], uint64_t* keyObject,
                                            CountedString* iv) = 0;
};

struct IVQCA3_EFI : public virtual IUnknown {
    virtual HRESULT Unsupported1() = 0;
};

struct IVQCA4 : public virtual IUnknown {
    virtual HRESULT SetObjectGuid(uint64_t object, const uint8_t id[16]) = 0;
    virtual HRESULT FindObjectByGuid(const uint8_t id[16], uint64_t* object) = 0;
    virtual HRESULT GetObjectGuid(uint64_t object, uint8_t id[16]) = 0;
};

struct IVQCA5 : public virtual IUnknown {
    // Writes 1 and answers 0; E_INVALIDARG for null.
    virtual HRESULT IsServiceAvailable(uint32_t* available) = 0;
    virtual HRESULT ResetTokens() = 0;
};

struct IVQCA5_MOB : public virtual IUnknown {
    virtual HRESULT ImportKeyPairWithCertificate(CountedString pkcs8, CountedString certificate,
                                                 uint32_t privateUse, KEY_HANDLE* handle) = 0;
};

struct IVQCA6 : public virtual IUnknown {
    virtual HRESULT GenerateSecretKeyEx(uint32_t family, uint32_t keyLength, const uint8_t id[16],
                                        uint64_t* keyObject, CountedString* iv,
                                        CountedString* keyBytes) = 0;
    virtual HRESULT ImportSecretKey(uint32_t family, const uint8_t id[16], CountedString keyBytes,
                                    uint64_t* keyObject) = 0;
};

struct IVQCA7 : public virtual IUnknown {
    virtual HRESULT GenerateMacKey(uint32_t zero, uint32_t keyLength, const uint8_t id[16],
                                   uint64_t* keyObject) = 0;
    virtual HRESULT WrapKeyObject(uint64_t wrappingKey, uint64_t keyObject, uint32_t wrapId,
                                  CountedString* wrapped, CountedString* iv) = 0;
    virtual HRESULT UnwrapMacKey(uint64_t unwrappingKey, uint32_t wrapId, CountedString wrapped,
                                 CountedString iv, uint32_t keyLength, const uint8_t id[16],
                                 uint64_t* keyObject) = 0;
    virtual HRESULT ComputeMac(uint64_t keyObject, uint32_t macId, CountedString data,
                               CountedString* mac) = 0;
};

struct IVQCA8 : public virtual IUnknown {
    virtual HRESULT GenerateSecretKeyEx2(uint32_t family, uint32_t keyLength, const uint8_t id[16],
                                         uint32_t selector, uint64_t* keyObject, CountedString* iv,
                                         CountedString* keyBytes) = 0;
};

struct IVQCA9 : public virtual IUnknown {
    virtual HRESULT InitializeForSession(uint32_t sessionId, uint32_t flags) = 0;
    virtual HRESULT EnumTokenCertificates(uint64_t slot, CountedString** certificates,
                                          uint32_t* count) = 0;
    virtual HRESULT Unsupported3() = 0;
};

struct IVQCA10 : public virtual IUnknown {
    virtual HRESULT LoadProviderKeys(uint32_t value, const void* reserved1, const void* reserved2,
                                     uint32_t flags, const void* reserved3) = 0;
};

struct IVQCA11 : public virtual IUnknown {
    virtual HRESULT EnumProviderKeysEx(uint32_t flags, TokenKeyRef** keys, uint32_t* count) = 0;
};

struct IVQCA12 : public virtual IUnknown {
    virtual HRESULT SuppressImmediateP11Reload() = 0;
    virtual HRESULT EnumListedKeys(uint32_t* count, KEY_HANDLE** handles) = 0;
};

struct IVQCA13 : public virtual IUnknown {
    virtual HRESULT GetTokenLibraryInfo(uint64_t slot, TokenLibraryRecord* record) = 0;
};

// Key-change notices, handed to the platform's notification registry.
struct IVQCAN2 : public virtual IUnknown {
    virtual HRESULT KeyAddedNotice(KEY_HANDLE handle) = 0;
    virtual HRESULT KeyRemovedNotice(KEY_HANDLE handle) = 0;
};

struct IVQCANR : public virtual IUnknown {
    virtual HRESULT RegisterNotificationSink(IUnknown* sink, const IID* iid, uint32_t* cookie) = 0;
    virtual HRESULT UnregisterNotificationSink(uint32_t cookie) = 0;
};

struct IVQCANR2 : public virtual IUnknown {
    virtual HRESULT QueryNotificationValue(uint32_t value, uint32_t* answer) = 0;
    virtual HRESULT SetNotificationValue(uint32_t value) = 0;
};

struct IVQCANR3 : public virtual IUnknown {
    virtual HRESULT RegisterNotificationSinkEx(IUnknown* sink, const IID* iid, uint32_t* cookie,
                                               uint32_t* count, KEY_HANDLE** handles) = 0;
    virtual HRESULT UnregisterNotificationSinkEx(uint32_t cookie) = 0;
    virtual HRESULT QueryListedKeys(uint32_t value, uint32_t* answer, uint32_t* count,
                                    KEY_HANDLE** handles, const void* reserved) = 0;
    virtual HRESULT SetNotificationValueEx(uint32_t value) = 0;
};

struct iVQCALocalApi : public virtual IUnknown {
    // Checks a PKCS #12 object's MAC and bags with a password; no lockout.
    virtual HRESULT ImportPkcs12WithPassword(IUnknown* pkcs12, const void* reserved,
                                             const WCHAR* password) = 0;
};

// ---- Creation ----

// A new service with one reference; null out is a misuse (reported).
HRESULT CreateVynCA(IVQCA** service);
// The same result, reached through the public QueryInterface.
HRESULT CreateVynCAInstance(IVQCA** service);
// CreateVynCA with positive statuses turned into 0 (the trust engine's way).
HRESULT CreateVynCAChecked(IVQCA** service);
// Registers CreateVynCAChecked as the trust engine's verifying-service factory
// (pki/trust.h). The start-up module calls it; a service that builds a trust
// engine registers it again, so the engine never goes without.
void RegisterTrustServiceFactory();
// A new, empty bridge with one reference: it forwards the IVQCA, IVQCA2,
// IVQCA3 and IVQCA4 operations, serialised, to the service attached with its
// SetParentService (E_UNEXPECTED while none is), and hands out only IVQCA.
HRESULT CreateVynCABridge(IVQCA** bridge);
// The same result, reached through the public QueryInterface.
HRESULT CreateVynCABridgeInstance(IVQCA** bridge);
