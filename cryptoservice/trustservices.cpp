// Trust of the certificates that come with keys: the synchronous check when a
// key is selected for use (CheckKeyCertificate, CheckCertificateTrust) and
// the asynchronous evaluation of keys already in the table, whose result the
// trust engine hands to the service's Respond and GetKeyTrust reads. Both obey
// the machine policies DisableCertChainControl and UserKeyTrustControl, which
// the shipped settings leave at "off". Also the single-sign-on provider.
#include <cstdlib>

#include "config/settings.h"
#include "cryptoservice/internal/vqca.h"
#include "pki/certapi.h"
#include "pki/certfiles.h"
#include "pki/trust.h"
#include "runtime/catalogue.h"
#include "runtime/system.h"

using namespace vqca;

namespace {

// Trust states of a key record.
constexpr uint32_t kTrustNotEvaluated = 0;
constexpr uint32_t kTrustRunning = 1;
constexpr uint32_t kTrustEvaluated = 2;
constexpr uint32_t kTrustNotSubject = 3;

// A result older than this is evaluated again.
constexpr uint64_t kTrustResultLifetime = kFileTimeDay;

// The machine's trust control; a process without a settings table (a tool, a
// unit test) has the shipped values, which turn trust checks off.
BOOL ChainControlDisabled() {
    return GetSettingRecord(kSettingDisableCertChainControl) != nullptr &&
           GetPolicyBool(kSettingDisableCertChainControl);
}
uint32_t UserKeyTrustControl() {
    return GetSettingRecord(kSettingUserKeyTrustControl) != nullptr
               ? GetPolicyDword(kSettingUserKeyTrustControl)
               : 0;
}

// The asynchronous evaluation runs unless the machine turns it off.
bool AsyncTrustOff() {
    return ChainControlDisabled() || UserKeyTrustControl() == 0;
}

// The synchronous check runs only with trust control 1 or 3.
bool SyncTrustOff() {
    const uint32_t control = UserKeyTrustControl();
    return ChainControlDisabled() || (control != 1 && control != 3);
}

// Only these error bits (no revocation check, the reserved bit 24) may be
// overlooked under trust control 3.
constexpr uint32_t kOverlookableErrors = 0x01000040u;

iVQTrust* EngineOf(IUnknown* trust) {
    void* out = nullptr;
    if (trust == nullptr || FAILED(trust->QueryInterface(IID_iVQTrust, &out)))
        return nullptr;
    return static_cast<iVQTrust*>(out);
}

iVQTrustResult* ResultOf(IUnknown* result) {
    void* out = nullptr;
    if (result == nullptr || FAILED(result->QueryInterface(IID_iVQTrustResult, &out)))
        return nullptr;
    return static_cast<iVQTrustResult*>(out);
}

uint64_t Now() {
    uint64_t now = 0;
    FileTimeNow(&now);
    return now;
}

} // namespace

namespace vqca {

HRESULT ServiceCreateTrust(uint32_t options, uint32_t ekuSetting, IUnknown** trust) {
    if (trust == nullptr)
        return E_INVALIDARG;
    *trust = nullptr;
    // The engine verifies issuer signatures with a service of this kind.
    RegisterTrustServiceFactory();
    iVQTrust* engine = nullptr;
    HRESULT hr = CreateConfiguredTrust(&engine, options, ekuSetting);
    if (FAILED(hr))
        return hr;
    *trust = engine;
    return S_OK;
}

HRESULT ServiceApplyTrustPolicy(IUnknown* trust) {
    iVQTrust* engine = EngineOf(trust);
    if (engine == nullptr)
        return E_INVALIDARG;
    HRESULT hr = ApplyPolicySettings(engine);
    engine->Release();
    return hr;
}

} // namespace vqca

// ===================================================================
// Synchronous checks
// ===================================================================

HRESULT CVQCA::CheckCertificateTrust(CountedString certificate, const CountedString* additional,
                                     uint32_t additionalCount, BOOL privateUse) {
    if (SyncTrustOff())
        return S_OK;
    IUnknown* created = nullptr;
    HRESULT hr = CreateTrust(&created, privateUse);
    if (hr == E_NOTIMPL)
        return S_OK;
    if (FAILED(hr))
        return hr;
    iVQTrust* engine = EngineOf(created);
    created->Release();
    if (engine == nullptr)
        return E_NOINTERFACE;
    for (uint32_t i = 0; additional != nullptr && i < additionalCount; ++i)
        if (additional[i] != nullptr)
            engine->AddAdditionalCertificate(additional[i]);
    iVQTrustResult* result = nullptr;
    hr = engine->Evaluate(certificate, nullptr, &result, TRUE);
    engine->Release();
    if (FAILED(hr))
        return hr;
    uint32_t level = kTrustLevelNotTrusted;
    // An evaluation that ended in a failure has no error bits to read: it is
    // never one whose errors may be overlooked.
    uint32_t errors = 0xFFFFFFFFu;
    result->GetTrustLevel(&level);
    result->GetErrors(&errors);
    result->Release();
    switch (level) {
    case kTrustLevelTrusted:
        return S_OK;
    case kTrustLevelWarnings:
        return S_VQTRUST_CERT_WARNING;
    default:
        if (UserKeyTrustControl() == 3 && (errors & ~kOverlookableErrors) == 0)
            return S_VQTRUST_CERT_WARNING;
        return E_VQTRUST_CERT_ERROR;
    }
}

HRESULT CVQCA::CheckKeyCertificate(CountedString certificate, uint32_t privateUse,
                                   CountedString* name, uint64_t* notBefore, uint64_t* notAfter,
                                   uint8_t* keyGuid) {
    if (certificate == nullptr || notBefore == nullptr || notAfter == nullptr)
        return E_INVALIDARG;
    iCertApi* cert = nullptr;
    HRESULT hr = CreateCertApi(&cert);
    if (FAILED(hr))
        return hr;
    struct Releaser {
        iCertApi* p;
        ~Releaser() { p->Release(); }
    } releaser{cert};
    CountedString encoding = certificate;
    hr = cert->SetEncodedCopy(&encoding);
    if (SUCCEEDED(hr))
        hr = cert->CheckEncoding();
    if (SUCCEEDED(hr))
        hr = cert->Decode();
    if (FAILED(hr))
        return hr;
    if (name != nullptr) {
        *name = nullptr;
        cert->GetSubjectDisplayName(name);
    }
    if (keyGuid != nullptr) {
        CountedString modulus = nullptr, exponent = nullptr;
        hr = cert->GetRsaPublicKey(&modulus, &exponent);
        if (SUCCEEDED(hr))
            hr = ComputePublicKeyGuidFromBlobs(modulus, exponent, keyGuid);
        CountedStringFree(modulus);
        CountedStringFree(exponent);
        if (FAILED(hr))
            return hr;
    }

    const int forPrivUse = privateUse ? 1 : 0;
    int usable = 0;
    HRESULT status = signOnly_ ? CheckCertForSignature(cert, forPrivUse, &usable)
                               : CheckCertForEncryption(cert, forPrivUse, &usable);
    if (!usable)
        return E_FAIL;
    hr = cert->GetValidity(notBefore, notAfter);
    if (FAILED(hr))
        return hr;
    status = signOnly_
                 ? CheckExpiredCertGraceNoLimit(status, forPrivUse, notBefore, notAfter, &usable)
                 : CheckExpiredCertGrace(status, forPrivUse, notBefore, notAfter, &usable);
    if (!usable)
        return E_FAIL;
    hr = CheckCertificateTrust(certificate, nullptr, 0, privateUse ? TRUE : FALSE);
    if (FAILED(hr))
        return hr;
    return status;
}

// ===================================================================
// Asynchronous evaluation of keys in the table
// ===================================================================

HRESULT CVQCA::StartKeyTrustEvaluation(KeyRecord* record) {
    CLockerScope lock(*this);
    auto notSubject = [record]() {
        record->trustState = kTrustNotSubject;
        record->trustStatus = S_FALSE;
        record->trustRequest = 0;
        record->trustTime = Now();
        return S_FALSE;
    };
    if (record->kind == kKindSecret || record->certificate == nullptr)
        return notSubject();
    if (record->trustResult != nullptr) {
        record->trustResult->Release();
        record->trustResult = nullptr;
    }
    if (AsyncTrustOff())
        return notSubject();

    iVQTrustResponse* responder = nullptr;
    HRESULT hr = QueryInterfaceHook(IID_iVQTrustResponse, reinterpret_cast<void**>(&responder));
    if (FAILED(hr))
        return hr;
    hr = ApplyTrustPolicy(trust_);
    if (FAILED(hr) && hr != E_NOTIMPL) {
        responder->Release();
        return hr;
    }
    iVQTrust* engine = EngineOf(trust_);
    if (engine == nullptr) {
        responder->Release();
        record->trustState = kTrustEvaluated;
        record->trustStatus = S_OK;
        return S_OK;
    }
    record->trustState = kTrustRunning;
    // The engine answers through Respond before it returns; the record is
    // found there by its address.
    hr = engine->EvaluateWithResponse(record->certificate, nullptr, responder,
                                      reinterpret_cast<uint64_t>(record), &record->trustRequest,
                                      TRUE);
    engine->Release();
    responder->Release();
    record->trustStatus = hr;
    if (FAILED(hr))
        record->trustState = kTrustEvaluated;
    return hr;
}

void CVQCA::Respond(uint64_t context, uint32_t, IUnknown* result) {
    CLockerScope lock(*this);
    for (auto& entry : keys_) {
        KeyRecord* record = entry.second;
        if (reinterpret_cast<uint64_t>(record) != context)
            continue;
        iVQTrustResult* typed = ResultOf(result);
        if (record->trustResult != nullptr)
            record->trustResult->Release();
        record->trustResult = typed; // the reference QueryInterface added
        record->trustStatus = typed != nullptr ? typed->GetHResult() : E_NOINTERFACE;
        record->trustState = kTrustEvaluated;
        record->trustRequest = 0;
        record->trustTime = Now();
        return;
    }
    // The key was released meanwhile: the late answer is dropped.
}

HRESULT CVQCA::GetKeyTrust(KEY_HANDLE handle, uint32_t* level, CountedString* text) {
    if (!IsKeyHandle(handle))
        return E_VQ_INVALID_KEY_HANDLE;
    CLockerScope lock(*this);
    KeyRecord* record = FindRecord(handle);
    if (record == nullptr) {
        if (parent_ != nullptr)
            return parent_->GetKeyTrust(handle, level, text);
        return E_VQ_INVALID_KEY_HANDLE;
    }
    if (record->releasing)
        return E_VQ_INVALID_KEY_HANDLE;
    auto trusted = [level, text]() {
        if (level != nullptr)
            *level = kTrustLevelTrusted;
        if (text != nullptr)
            *text = nullptr;
        return S_OK;
    };
    if (record->kind == kKindSecret)
        return trusted();

    bool start = false;
    switch (record->trustState) {
    case kTrustRunning:
        return E_PENDING;
    case kTrustNotSubject:
        if (AsyncTrustOff() || record->certificate == nullptr)
            return trusted();
        record->trustState = kTrustNotEvaluated;
        start = true;
        break;
    case kTrustNotEvaluated:
        start = true;
        break;
    default: // evaluated
        start = Now() - record->trustTime > kTrustResultLifetime;
        break;
    }
    if (start) {
        const HRESULT started = StartKeyTrustEvaluation(record);
        if (record->trustState == kTrustNotSubject)
            return trusted();
        if (SUCCEEDED(started))
            return E_PENDING;
        // A start that failed is answered from the record as it stands.
    }

    if (FAILED(record->trustStatus))
        return record->trustStatus;
    iVQTrustResult* result = ResultOf(record->trustResult);
    if (result == nullptr)
        return E_FAIL;
    uint32_t found = kTrustLevelNotTrusted;
    result->GetTrustLevel(&found);
    HRESULT hr = S_OK;
    if (text != nullptr) {
        *text = nullptr;
        WCHAR* wide = nullptr;
        if (found != kTrustLevelTrusted && SUCCEEDED(result->GetText(&wide, TRUE)) &&
            wide != nullptr) {
            *text = CountedStringDup(wide);
            FreeCatalogString(wide);
            if (*text == nullptr)
                hr = E_OUTOFMEMORY;
        }
    }
    result->Release();
    if (level != nullptr)
        *level = found;
    return hr;
}

// ===================================================================
// The single-sign-on provider
// ===================================================================

HRESULT CVQCA::GetSsoProvider(IVQCASP** provider) {
    if (provider == nullptr)
        return E_INVALIDARG;
    if (ssoProvider_ == nullptr) {
        *provider = nullptr;
        return S_FALSE;
    }
    return ssoProvider_->QueryInterface(IID_IVQCASP, reinterpret_cast<void**>(provider));
}
