/*
 * Runs the personal-key wizard. The runner builds a parameter block on its stack, creates the
 * sheet and runs it. The sheet's callbacks route between pages and fill each page's record.
 * GetNextPage sends the introduction either to the kind page or, when the policies fixed a kind,
 * straight to that kind's page. PrepareConclusion names the chosen key from the service's key
 * info. OnEnd takes the key out of its page record, records it as the personal key through a new
 * user-access object, and then hands it to the block or releases it. ShowWizAutoKey registers the
 * Qt meta types once and passes the slot to RunWizardSlot both as a direct call and as a Q_ARG
 * list.
 */
#include "wizards/WizAutoKey.h"

#include <QMetaType>

#include <mutex>

#include "config/settings.h"
#include "personal/PersonalKey.h"
#include "runtime/catalogue.h"
#include "runtime/checks.h"
#include "runtime/status.h"
#include "wizards/WPgIntro.h"
#include "wizards/WPgKeyFile.h"
#include "wizards/WPgKeyType.h"
#include "wizards/WPgNewPwd.h"
#include "wizards/WPgTokenP11.h"
#include "wizards/WizardPageTables.h"
#include "wizards/WizardRunner.h"
#include "wizards/internal/wizardkit.h"

using wizardkit::CatalogHolder;
using wizardkit::CountedHolder;
using wizardkit::KeyInfoHolder;

CWizAutoKey::~CWizAutoKey() {
    // The certificate object is created only when the conclusion is prepared, and it can still be
    // held when the wizard is destroyed, so it is released here.
    if (m_conclusionCert != nullptr)
        m_conclusionCert->Release();
}

HRESULT CWizAutoKey::GetPageTable() {
    return BuildWizAutoKeyPageTable(&m_pages, &m_count);
}

// Looks up each page's record by page id and refreshes the pointers on every call instead of
// caching them once. The end page 220 reuses the introduction's record type.
void CWizAutoKey::FetchDatas() {
    m_intro = PageDatas<CVQUI_WPG_CWPgIntro_Datas>(200);
    m_keyType = PageDatas<CVQUI_WPG_KeyType_Datas>(201);
    m_newPwd = PageDatas<CVQUI_WPG_NewPwd_Datas>(202);
    m_keyFile = PageDatas<CVQUI_WPG_KeyFile_Datas>(203);
    m_token = PageDatas<CVQUI_WPG_TokenP11_Datas>(204);
    m_end = PageDatas<CVQUI_WPG_CWPgIntro_Datas>(220);
}

HRESULT CWizAutoKey::OnInitDone() {
    FetchDatas();
    // Sets m_kindFixed and m_keyKind from the allowed kinds. A failure status from
    // ChooseAllowedKeyKind becomes the result of initialisation.
    return wizardkit::ChooseAllowedKeyKind(&m_kindFixed, &m_keyKind);
    return S_OK;
}

// A fixed kind wins. Otherwise the kind page's selection is used, which is 0 before the user
// chooses or when that page's record is missing.
uint32_t CWizAutoKey::ChosenKind() const {
    if (m_kindFixed != 0)
        return m_keyKind;
    return m_keyType != nullptr ? m_keyType->chosenKind : 0;
}

int32_t CWizAutoKey::GetNextPage(int32_t currentPageId) {
    // Any unknown kind, 0 included, maps back to the kind page 201, so Next from 201 without a
    // choice stays on 201.
    auto byKind = [](uint32_t kind) -> int32_t {
        switch (kind) {
        case kKeyKindPassword:
            return 202;
        case kKeyKindKeyFile:
            return 203;
        case kKeyKindToken:
            return 204;
        default:
            return 201;
        }
    };
    // The kind page is shown only when no kind is fixed. For example, if the policies allow only
    // tokens, m_kindFixed is set and m_keyKind is the token kind, so page 200 goes straight to
    // 204.
    if (currentPageId == 200)
        return m_kindFixed == 0 ? 201 : byKind(m_keyKind);
    if (currentPageId == 201)
        return byKind(m_keyType != nullptr ? m_keyType->chosenKind : 0);
    return currentPageId;
}

// Each case first checks that its page record exists and returns E_UNEXPECTED if it does not. An
// unknown page id gives E_INTERNAL.
HRESULT CWizAutoKey::OnPageInit(int32_t pageId) {
    FetchDatas();
    WizAutoKeyParams* params = Params();
    IVQCA* service = params != nullptr ? params->service : nullptr;
    switch (pageId) {
    case 200: {
        if (m_intro == nullptr)
            return E_UNEXPECTED;
        HRESULT hr = S_OK;
        // Intro text supplied by the caller takes precedence over the catalogue text.
        if (params != nullptr && params->introText != nullptr) {
            hr = m_intro->SetText(params->introText);
        } else {
            CatalogHolder text;
            text.p = LoadCatalogString(kWizAutoKeyIntroText);
            hr = m_intro->SetText(text.p);
        }
        if (FAILED(hr))
            return hr;
        m_intro->titleId = kWizAutoKeyHeading;
        m_intro->subtitleId = kWizAutoKeySubheading;
        return S_OK;
    }
    case 201: {
        if (m_keyType == nullptr)
            return E_UNEXPECTED;
        // Every selection is reset on each entry to the page, so a choice from an earlier visit is
        // not carried over. A token that is present may then be preselected.
        m_keyType->preselectedKind = 0;
        m_keyType->hidePassword = 0;
        m_keyType->ignorePolicies = 0;
        m_keyType->chosenKind = 0;
        wizardkit::PreselectTokenIfPresent(service, m_keyType);
        return S_OK;
    }
    case 202: {
        if (m_newPwd == nullptr)
            return E_UNEXPECTED;
        wizardkit::PrepareNewPasswordPage(m_newPwd, service, 1);
        return S_OK;
    }
    case 203: {
        if (m_keyFile == nullptr)
            return E_UNEXPECTED;
        return wizardkit::PrepareKeyFilePage(
            m_keyFile,
            wizardkit::PersonalKeyPages(service, 6, 256, wizardkit::PolicyChainCheckOff()),
            nullptr);
    }
    case 204: {
        if (m_token == nullptr)
            return E_UNEXPECTED;
        // As the key-file record, but a token key is never judged here.
        wizardkit::PrepareTokenPage(m_token, wizardkit::PersonalKeyPages(service, 6, 256, 1),
                                    nullptr);
        return S_OK;
    }
    case 220:
        return PrepareConclusion();
    default:
        return E_INTERNAL;
    }
}

// Returns the field's address rather than its value, so callers can both read the handle and clear
// it when they take the key. Returns null for kind 0 or a missing record.
KEY_HANDLE* CWizAutoKey::ChosenKeyField() const {
    switch (ChosenKind()) {
    case kKeyKindPassword:
        return m_newPwd != nullptr ? &m_newPwd->keyHandle : nullptr;
    case kKeyKindKeyFile:
        return m_keyFile != nullptr ? &m_keyFile->chosenKey : nullptr;
    case kKeyKindToken:
        return m_token != nullptr ? &m_token->chosenKey : nullptr;
    default:
        return nullptr;
    }
}

HRESULT CWizAutoKey::PrepareConclusion() {
    // A certificate object left from an earlier visit to the conclusion is released before a new
    // one is made.
    if (m_conclusionCert != nullptr) {
        m_conclusionCert->Release();
        m_conclusionCert = nullptr;
    }
    WizAutoKeyParams* params = Params();
    KEY_HANDLE* field = ChosenKeyField();
    // A zero handle means the chosen page opened no key, and reaching the conclusion that way is
    // an internal error.
    if (m_end == nullptr || params == nullptr || params->service == nullptr || field == nullptr ||
        *field == 0)
        return E_INTERNAL;
    KeyInfoHolder info;
    HRESULT hr = params->service->GetKeyInfo(*field, &info.r);
    if (FAILED(hr))
        return hr;
    CountedHolder subject;
    CatalogHolder key;
    // The key is named as a key. A password key's own name is the login the
    // user typed beside it, not the key: it is named by its kind alone.
    if (info.r.kind != kAccessKindCertificate) {
        key.p = LoadCatalogString(kWizAutoKeyNewPassword);
    } else {
        // Certificate keys are named from their encoded certificate, so the blob is required.
        if (info.r.keyBlob == nullptr)
            return E_INTERNAL;
        hr = CreateCertApi(&m_conclusionCert);
        // The object borrows the bytes; it keeps its own copy.
        if (SUCCEEDED(hr))
            hr = m_conclusionCert->SetEncodedCopy(&info.r.keyBlob);
        if (SUCCEEDED(hr))
            hr = m_conclusionCert->Decode();
        if (SUCCEEDED(hr))
            hr = m_conclusionCert->GetSubjectDisplayName(&subject.p);
        if (FAILED(hr))
            return hr;
        // Uses the certificate's subject display name, or the key info's first text if there is
        // none, or an empty string if neither exists, so the format always gets a string.
        const WCHAR* name = subject.p != nullptr ? subject.p : info.r.firstText;
        key.p = FormatCatalogString(ChosenKind() == kKeyKindToken ? kWizAutoKeyTokenKeyNamed
                                                                  : kWizAutoKeyKeyFileKeyNamed,
                                    name != nullptr ? name : L"");
    }
    // Covers both the load path and the format path: a null string is taken as out of memory.
    if (key.p == nullptr)
        return E_OUTOFMEMORY;
    CatalogHolder text;
    text.p = FormatCatalogString(kWizAutoKeyConclusion, key.p);
    if (text.p == nullptr)
        return E_OUTOFMEMORY;
    hr = m_end->SetText(text.p);
    if (FAILED(hr))
        return hr;
    m_end->titleId = kWizAutoKeyHeading;
    m_end->subtitleId = kWizAutoKeySubheading;
    return S_OK;
}

// The key leaves its page's record here: from now on this function (and the
// runner, for a key handed out) owns it.
HRESULT CWizAutoKey::OnEnd() {
    WizAutoKeyParams* params = Params();
    KEY_HANDLE* field = ChosenKeyField();
    if (params == nullptr || params->service == nullptr || field == nullptr || *field == 0)
        return E_INTERNAL;
    IVQCA* service = params->service;
    // The record's field is cleared first, so the page no longer holds the key. From here every
    // path either hands the key to the block or releases it.
    const KEY_HANDLE key = *field;
    *field = 0;
    ComRef<iVQUserAccess> userAccess;
    // Each step runs only if the previous one succeeded. ReplaceKey uses the key id from the key
    // info, read as a GUID.
    HRESULT hr = CreatePAK(userAccess.out(), nullptr);
    if (SUCCEEDED(hr))
        hr = userAccess->Init();
    KeyInfoHolder info;
    if (SUCCEEDED(hr))
        hr = service->GetKeyInfo(key, &info.r);
    if (SUCCEEDED(hr))
        hr = userAccess->ReplaceKey(service, key, reinterpret_cast<const GUID*>(info.r.keyId), 0,
                                    TRUE);
    // The key goes to the block only when every step succeeded and the caller asked for it.
    // Otherwise it is released and the first failure, or S_OK, is returned.
    if (SUCCEEDED(hr) && params->keyWanted != 0) {
        params->key = key;
        return S_OK;
    }
    service->ReleaseKey(key);
    return FAILED(hr) ? hr : S_OK;
}

// ===================================================================
// The runner
// ===================================================================

void CWizAutoKeyGuiThreadSafe::on_ShowWizAutoKey(const VQUI_Settings* pcUI, IVQCA* pIVQCA,
                                                 KEY_HANDLE* phKa, const WCHAR* pcwzIntroText,
                                                 HRESULT* phrOut) {
    (void)pcUI; // the wizard has no parent window
    VQ_RUNTIME_CHECK(pIVQCA != nullptr);
    HRESULT hr = S_OK;
    // The whole wizard is gated on the personal key mode policy.
    if (!GetPolicyBool(kSettingAllowPersonalKeyMode)) {
        hr = E_VQ_VQUA_PERSONAL_KEY_MODE_DISABLED;
    } else {
        // keyWanted is 1 only when there is both a service and an out pointer. key starts at 0, so
        // the failure branch below can tell whether OnEnd stored one.
        WizAutoKeyParams params{pIVQCA, pIVQCA != nullptr && phKa != nullptr ? 1u : 0u, 0,
                                pcwzIntroText};
        ComRef<iVQWizSheet> sheet;
        hr = CVQInternalComRootTpl<CWizAutoKey>::CreateInstance(
            IID_iVQWizSheet, reinterpret_cast<void**>(sheet.out()));
        if (SUCCEEDED(hr))
            hr = sheet->Init(nullptr, &params);
        // Run is called on the concrete wizard rather than on the interface. If Init failed, Run
        // is skipped but the pages are still released below.
        CWizAutoKey* wizard = dynamic_cast<CWizAutoKey*>(sheet.get());
        if (SUCCEEDED(hr))
            hr = wizard != nullptr ? wizard->Run() : E_UNEXPECTED;
        if (SUCCEEDED(hr)) {
            if (params.keyWanted != 0)
                *phKa = params.key;
            hr = S_OK;
        } else if (params.key != 0) {
            pIVQCA->ReleaseKey(params.key); // a key the failed run did not hand out
        }
        // Pages are released on every path once the sheet exists, so their records close whatever
        // keys they still hold.
        if (sheet)
            sheet->ReleasePages();
    }
    // hr is written back even on the policy failure, which is what RunWizardSlot reads through its
    // result pointer.
    if (phrOut != nullptr)
        *phrOut = hr;
}

// The hook ignores its last argument and passes no intro text, so the catalogue introduction is
// shown.
void RegisterPersonalKeyWizard() {
    PersonalKeyCreationHooks hooks = {};
    hooks.ShowWizAutoKey = [](const VQUI_Settings* settings, IVQCA* service, KEY_HANDLE* key,
                              void*) { return ShowWizAutoKey(settings, service, key, nullptr); };
    RegisterPersonalKeyCreationHooks(&hooks);
}

HRESULT ShowWizAutoKey(const VQUI_Settings* settings, IVQCA* service, KEY_HANDLE* key,
                       const WCHAR* introText) {
    // Meta types are registered once across all threads, before any queued Q_ARG of these types is
    // used.
    static std::once_flag registered;
    std::call_once(registered, [] {
        RegisterWizardMetaTypes();
        qRegisterMetaType<const VQUI_Settings*>("const VQUI_Settings *");
    });
    CWizAutoKeyGuiThreadSafe object;
    // E_UNEXPECTED stays the result if the slot never runs.
    HRESULT result = E_UNEXPECTED;
    return RunWizardSlot(
        &object, "on_ShowWizAutoKey", &result,
        [&] { object.on_ShowWizAutoKey(settings, service, key, introText, &result); },
        {Q_ARG(const VQUI_Settings*, settings), Q_ARG(IVQCA*, service), Q_ARG(KEY_HANDLE*, key),
         Q_ARG(WCHAR const*, introText), Q_ARG(HRESULT*, &result)});
}
