// The trust engine: decides whether a certificate can be trusted. Given one
// DER certificate it builds the chain up to a trust anchor from the
// certificate stores ("safe" with its folders "trusted", "untrusted",
// "trusted_pol", "untrusted_pol", and the directory store "cache") and from
// certificates handed in by the caller, checks every certificate and every
// issuer link, and answers a result: a status, a trust level (1 trusted,
// 2 trusted with warnings, 3 not trusted) and two bit sets, errors and
// warnings, that say why.
//
// Engines are made by CreateConfiguredTrust, which turns the caller's flags and
// the administrator's trust policies (RelaxCertChainErrors, RestrictCertRoots,
// RestrictCertExtendedKeyUsage, ForceCRLRefresh, the out-of-date policies)
// into the engine's settings, pinned root digests and required extended key
// usages.
//
// The climb up the chain is bounded (kTrustMaxChainDepth certificates) and
// never visits a certificate twice, so certificates that name each other as
// issuer end the climb instead of recursing forever. Each issuer signature is
// verified with the hash its signature algorithm names (through a crypto
// service); a signature that cannot be verified counts as a bad one.
//
// No lock: an engine is used by one thread at a time. Results are reference
// counted and may be passed between threads once complete.
#pragma once

#include <cstdint>

#include "crypto/servicerecords.h"
#include "runtime/comroot.h"
#include "runtime/strings.h"
#include "runtime/types.h"

// ---- Settings of an engine, copied in and out whole ----

struct TrustSettings {
    uint32_t options;        // kTrustOption* bits
    uint32_t marker;         // carried for the factory's caller, not read by the engine
    uint64_t evaluationTime; // FILETIME at which validity is judged; 0 = now, per evaluation
    uint32_t graceDays;      // days after notAfter an end certificate only draws a warning
    uint32_t reserved1;
    uint32_t crlRefresh; // seconds; carried for the engine's owner, not read by the engine
    uint32_t reserved2;
};

enum : uint32_t {
    kTrustOptionCarried = 0x1,        // carried, not read by the engine
    kTrustOptionRelax = 0x4,          // some chain errors become warnings
    kTrustOptionPinsNotAnchors = 0x8, // pinned digests do not restrict trust anchors
    kTrustOptionNoEkuCheck = 0x10,    // the required-EKU check is skipped
    kTrustOptionPrivateUse = 0x20,    // the out-of-date policy for private use applies
};

// Error and warning bits (the same values serve in both sets).
enum : uint32_t {
    kTrustBitValidity = 0x1,         // outside validity (warning: within the grace days)
    kTrustBitNesting = 0x2,          // warning: validity not within the issuer's
    kTrustBitRevoked = 0x4,          // not set by the engine; the texts know it
    kTrustBitSignature = 0x8,        // a signature of the chain does not verify
    kTrustBitUsage = 0x10,           // issuer without keyCertSign, or no required EKU
    kTrustBitNoAnchor = 0x20,        // no trust anchor, or a distrusted certificate
    kTrustBitNoRevocation = 0x40,    // warning, always: revocation is not checked
    kTrustBitNotCa = 0x400,          // an issuer is not a certification authority
    kTrustBitDistrusted = 0x4000000, // a certificate is in "untrusted" or "untrusted_pol"
    kTrustBitCritical = 0x8000000,   // a critical extension the engine does not process
};

enum : uint32_t { kTrustLevelTrusted = 1, kTrustLevelWarnings = 2, kTrustLevelNotTrusted = 3 };

// Hash kinds of pinned root digests.
enum : uint32_t { kTrustPinSha1 = 1, kTrustPinSha256 = 2, kTrustPinSha512 = 3 };

// The longest chain the engine builds, end certificate included.
constexpr uint32_t kTrustMaxChainDepth = 16;

// An ambiguous issuer: two or more candidates in one store set.
constexpr HRESULT E_VQTRUST_AMBIGUOUS_ISSUER = static_cast<HRESULT>(0x807A0008);

// ---- Results ----

struct iVQTrustResult : public virtual IUnknown {
    virtual HRESULT GetHResult() = 0;
    // A failed status gives level 3 and is returned.
    virtual HRESULT GetTrustLevel(uint32_t* level) = 0;
    // The catalogue text for the errors (or, with none, the warnings); a heap
    // text freed with FreeCatalogString. No bits: null and S_FALSE. A failed
    // status is returned with no text.
    virtual HRESULT GetText(WCHAR** text, BOOL longForm) = 0;
    // These three return a failed status instead of the value.
    virtual HRESULT GetErrors(uint32_t* bits) = 0;
    virtual HRESULT GetWarnings(uint32_t* bits) = 0;
    virtual HRESULT GetReserved(uint32_t* value) = 0;
};

// How the engine fills a result.
struct iVQTrustResultInternal : public virtual IUnknown {
    virtual HRESULT Reset() = 0;
    virtual HRESULT AddErrors(uint32_t bits) = 0;
    virtual HRESULT ClearErrors(uint32_t bits) = 0;
    virtual HRESULT AddWarnings(uint32_t bits) = 0;
    virtual HRESULT ClearWarnings(uint32_t bits) = 0;
    virtual HRESULT SetHResult(HRESULT status) = 0;
    virtual HRESULT SetTrustLevel(uint32_t level) = 0;
};

// Where an evaluation delivers its result; the result is borrowed (an
// iVQTrustResult), the receiver adds a reference to keep it.
struct iVQTrustResponse : public virtual IUnknown {
    virtual void Respond(uint64_t context, uint32_t requestId, IUnknown* result) = 0;
};

// The callback of EvaluateWithCallback; it takes over the result's reference.
typedef void (*TrustCallback)(uint64_t userValue1, uint64_t userValue2, uint32_t requestId,
                              iVQTrustResult* result);

// ---- The engine ----

struct iVQTrust : public virtual IUnknown {
    // Creates the engine state and reads DisableLocalCertStore; call once first.
    virtual HRESULT Init() = 0;
    virtual void Unused6() = 0;
    // Null clears the settings.
    virtual HRESULT SetSettings(const TrustSettings* settings) = 0;
    virtual HRESULT GetSettings(TrustSettings* settings) = 0;
    // kind kTrustPin*, the digest of a root's whole DER; a length that does not
    // match the kind, or another kind, is E_INVALIDARG. The first call
    // restricts trust anchors to pinned ones even when it fails.
    virtual HRESULT AddPinnedRoot(uint32_t kind, const uint8_t* digest, uint32_t length) = 0;
    // An OID in dotted form that end certificates must carry as extended key
    // usage (any one of those added).
    virtual HRESULT AddRequiredEku(const WCHAR* oid) = 0;
    // A certificate the chain may use as an issuer.
    virtual HRESULT AddAdditionalCertificate(CountedString der) = 0;
    // requestId receives the evaluation's number, also passed to the callback.
    virtual HRESULT EvaluateWithCallback(CountedString der, const TrustSettings* settings,
                                         TrustCallback callback, uint64_t userValue1,
                                         uint64_t userValue2, uint32_t* requestId,
                                         BOOL useLocalStores) = 0;
    // requestId may be null. Respond is called before this returns S_OK (also
    // when the stores cannot be opened: the result then carries that status).
    virtual HRESULT EvaluateWithResponse(CountedString der, const TrustSettings* settings,
                                         iVQTrustResponse* response, uint64_t context,
                                         uint32_t* requestId, BOOL useLocalStores) = 0;
    virtual HRESULT Unused14() = 0;
    virtual HRESULT Unused15() = 0;
    virtual void Unused16() = 0;
    // The synchronous form; the caller owns the result.
    virtual HRESULT Evaluate(CountedString der, const TrustSettings* settings,
                             iVQTrustResult** result, BOOL useLocalStores) = 0;
};

// A new engine with one reference; null out: E_INVALIDARG.
HRESULT CreateTrustEngine(iVQTrust** out);
// A new result (status E_INTERNAL until set); null out: E_INVALIDARG.
HRESULT CreateTrustResult(iVQTrustResult** out);
// 1, 2 and 3 stay; anything else becomes 0.
uint32_t NormalizeTrustLevel(uint32_t level);
// The personal access file's last step of one operation: E_NOTIMPL.
HRESULT PersonalAccessTrustHook(IUnknown* object);

// ---- Configured engines ----

// Caller flags of CreateConfiguredTrust.
enum : uint32_t {
    kTrustFlagPinsNotAnchors = 0x1, // options kTrustOptionPinsNotAnchors
    kTrustFlagNoEkuCheck = 0x2,     // options kTrustOptionNoEkuCheck
    kTrustFlagRelax = 0x4,          // options kTrustOptionRelax
    kTrustFlagStrict = 0x8,         // no relax, unless kTrustFlagRelax
    kTrustFlagMarker = 0x10,        // marker = 1
    kTrustFlagCarried = 0x100,      // options kTrustOptionCarried
    kTrustFlagPrivateUse = 0x200,   // options kTrustOptionPrivateUse
};

// Creates, initialises and configures an engine from the flags and the trust
// policies; ekuSetting is the index of the list setting of required extended
// key usages (kSettingRestrictCertExtendedKeyUsage for most callers). A
// defined list that yields nothing restricts to nothing (a pin of 32 zero
// bytes, the EKU text "0").
HRESULT CreateConfiguredTrust(iVQTrust** out, uint32_t flags, uint32_t ekuSetting);
// Refreshes the grace days and the CRL refresh of the engine's settings from
// the out-of-date and CRL policies.
HRESULT ApplyPolicySettings(iVQTrust* trust);

// ---- The crypto service that verifies signatures ----

// The engine verifies issuer signatures through a crypto service of the layer
// above, created on first use with this factory (CreateVynCAChecked) and
// started for signatures. The crypto service registers it; without one every
// signature counts as unverifiable (error kTrustBitSignature).
typedef HRESULT (*TrustServiceFactory)(IVQCA** service);
void SetTrustServiceFactory(TrustServiceFactory factory);
// The registered factory, or null.
TrustServiceFactory GetTrustServiceFactory();
