/*
 * Checks the add-access dialog's certificate rows. LoadCertificate decodes DER bytes and runs the
 * fitness check. JudgeNewRow hands authorities to the trust engine, then either makes unfit rows
 * error rows or evaluates them. ReCheckRow repeats the evaluation with refreshed policy values.
 * The engine answers through OnTrustResult, which gets the table and row back as the two 64-bit
 * context values Evaluate passed, and sets the row's state and tool tip. Init must run first: it
 * reads the chain-control policy and creates the one engine every later call shares.
 */
#include "accessui/CertificateJudge.h"

#include <cstdlib>

#include "accessui/CertificateTable.h"
#include "config/settings.h"
#include "pki/certapi.h"
#include "pki/certfiles.h"
#include "pki/trust.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"

namespace {

constexpr uint32_t kTextNotJudged = 0x60065;
constexpr uint32_t kTextUnknownStatus = 0x60050;
constexpr uint32_t kContainerTrustFlags = kTrustFlagPinsNotAnchors | kTrustFlagRelax;
// The texts of the fitness check's verdicts, in the order of their codes:
// success codes, which the error-message table need not know.
constexpr HRESULT kFirstFitnessVerdict = S_VQASN_CERT_WITH_UNSUPPORTED_CRITICAL_EXTENSION;
constexpr HRESULT kLastFitnessVerdict = S_VQASN_CERT_NOT_VALID_ANYMORE;
constexpr uint32_t kTextFirstFitnessVerdict = 0x602FC;

// Replaces the row's tool tip by a copy of text (a catalogue heap text, freed).
void TakeStatusText(CertificateRow* row, WCHAR* text) {
    // The old tool tip is kept when text is null or cannot be copied; text is freed in every case,
    // so callers may pass a catalogue load directly.
    WCHAR* copy = nullptr;
    if (text != nullptr && SUCCEEDED(WideStrDup(text, &copy))) {
        free(row->statusText);
        row->statusText = copy;
    }
    FreeCatalogString(text);
}

// A null row still releases the result, so the engine's reference is dropped on every path.
void OnTrustResult(uint64_t table, uint64_t rowValue, uint32_t, iVQTrustResult* result) {
    auto* row = reinterpret_cast<CertificateRow*>(rowValue);
    if (row == nullptr) {
        if (result != nullptr)
            result->Release();
        return;
    }
    uint32_t level = kTrustLevelNotTrusted;
    // A missing result counts as a failure; the short-circuit below then keeps GetTrustLevel from
    // being called on null.
    const HRESULT status = result != nullptr ? result->GetHResult() : E_UNEXPECTED;
    if (FAILED(status) || FAILED(result->GetTrustLevel(&level)))
        level = kTrustLevelNotTrusted;
    // A level that normalizes to 0 is not a state the row can show, so the row becomes an error
    // row.
    row->state = NormalizeTrustLevel(level) == 0 ? kCertRowError : level;
    if (FAILED(status)) {
        CCertificateJudge::MakeErrorRow(row, status);
    } else if (level == kTrustLevelWarnings || level == kTrustLevelNotTrusted) {
        WCHAR* text = nullptr;
        if (result->GetText(&text, TRUE) == S_OK)
            TakeStatusText(row, text);
    }
    if (result != nullptr)
        result->Release();
    if (table != 0)
        reinterpret_cast<CCertificateTableWidget*>(table)->UpdateRow(row);
}

} // namespace

CCertificateJudge::~CCertificateJudge() {
    if (trust_ != nullptr)
        trust_->Release();
}

void CCertificateJudge::Init(uint32_t trustMode) {
    chainControlDisabled_ = GetSettingRecord(kSettingDisableCertChainControl) != nullptr &&
                            GetPolicyBool(kSettingDisableCertChainControl);
    // A second Init with an engine already made keeps that engine and its status.
    if (chainControlDisabled_ || trust_ != nullptr)
        return;
    trustStatus_ = trustMode == 5
                       ? CreateConfiguredTrust(&trust_, kContainerTrustFlags,
                                               kSettingRestrictCertExtendedKeyUsageForVyn)
                       : CreateConfiguredTrust(&trust_, 0, kSettingRestrictCertExtendedKeyUsage);
    // The failed status stays in trustStatus_, which Evaluate returns for every row.
    if (FAILED(trustStatus_))
        trust_ = nullptr;
}

HRESULT CCertificateJudge::LoadCertificate(CountedString der, iCertApi** certificate, int* usable,
                                           HRESULT* checkStatus) {
    if (certificate == nullptr || usable == nullptr || checkStatus == nullptr || der == nullptr)
        return E_INVALIDARG;
    iCertApi* object = nullptr;
    HRESULT hr = CreateCertApi(&object);
    if (FAILED(hr))
        return hr;
    // The bytes are copied, so der need not outlive the object; on a decode failure the object is
    // released and nothing is returned.
    hr = object->SetEncodedCopy(&der);
    if (SUCCEEDED(hr))
        hr = object->Decode();
    if (FAILED(hr)) {
        object->Release();
        return hr;
    }
    *usable = 0;
    *checkStatus = CheckCertForEncryption(object, 0, usable);
    *certificate = object;
    // A failed fitness check still returns S_OK: its status goes out in *checkStatus, and the
    // caller owns the object.
    return S_OK;
}

void CCertificateJudge::AddChainCertificate(CountedString der) {
    if (trust_ != nullptr)
        trust_->AddAdditionalCertificate(der);
}

void CCertificateJudge::MakeErrorRow(CertificateRow* row, HRESULT status) {
    row->state = kCertRowError;
    row->checked = false;
    // Verdicts map linearly onto catalogue texts: the first verdict gives 0x602FC, the next
    // 0x602FD, and so on.
    if (status >= kFirstFitnessVerdict && status <= kLastFitnessVerdict) {
        TakeStatusText(row,
                       LoadCatalogString(kTextFirstFitnessVerdict +
                                         static_cast<uint32_t>(status - kFirstFitnessVerdict)));
        return;
    }
    WCHAR* fallback = LoadCatalogString(kTextUnknownStatus);
    // The fallback is freed right after formatting; the formatted text is a separate string that
    // TakeStatusText frees.
    WCHAR* text = FormatErrorMessage(static_cast<uint32_t>(status), fallback);
    FreeCatalogString(fallback);
    TakeStatusText(row, text);
}

HRESULT CCertificateJudge::Evaluate(CertificateRow* row, CCertificateTableWidget* table) {
    if (chainControlDisabled_) {
        TakeStatusText(row, LoadCatalogString(kTextNotJudged));
        row->state = kCertRowNotJudged;
        return S_OK;
    }
    if (trust_ == nullptr)
        return FAILED(trustStatus_) ? trustStatus_ : E_UNEXPECTED;
    // The table and row pointers travel as integers and come back unchanged to OnTrustResult.
    return trust_->EvaluateWithCallback(row->der, nullptr, OnTrustResult,
                                        reinterpret_cast<uint64_t>(table),
                                        reinterpret_cast<uint64_t>(row), &row->trustRequest, TRUE);
}

void CCertificateJudge::JudgeNewRow(CertificateRow* row, HRESULT checkStatus,
                                    CCertificateTableWidget* table) {
    if (row == nullptr)
        return;
    // The authority is offered as an issuer before its own judgement, so it is available for
    // chains built afterwards.
    if (checkStatus == S_VQASN_CERT_IS_AN_AUTHORITY)
        AddChainCertificate(row->der);
    if (!row->usable) {
        // A row that is not usable but whose check answered S_OK still gets a message, that of
        // E_FAIL.
        MakeErrorRow(row, checkStatus != S_OK ? checkStatus : E_FAIL);
        return;
    }
    const HRESULT hr = Evaluate(row, table);
    // No UpdateRow here: a new row is not yet in the table.
    if (FAILED(hr))
        MakeErrorRow(row, hr);
}

HRESULT CCertificateJudge::ReCheckRow(CertificateRow* row, CCertificateTableWidget* table) {
    if (row == nullptr || (row->kind != kCertRowFromFile && row->kind != kCertRowDirectory) ||
        !row->usable || chainControlDisabled_ || trust_ == nullptr)
        return S_FALSE;
    // Each evaluation answers before EvaluateWithCallback returns: there is
    // never one pending to cancel.
    row->trustRequest = 0;
    ApplyPolicySettings(trust_);
    const HRESULT hr = Evaluate(row, table);
    if (FAILED(hr)) {
        MakeErrorRow(row, hr);
        // A failed evaluation never reaches OnTrustResult, so the table is updated here instead.
        if (table != nullptr)
            table->UpdateRow(row);
    }
    return hr;
}
