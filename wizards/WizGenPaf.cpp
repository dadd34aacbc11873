/*
 * Runs the personal-access-file wizard. The runner checks the access-file policies, copies the
 * proposed path into a stack block, creates and runs the sheet, then copies the written path and
 * the key back to the caller and frees the rest. The sheet's callbacks refresh the page-record
 * pointers through FetchDatas and route from the introduction, through the kind page unless a kind
 * is fixed, to the chosen kind's page. Creation page 211 gets the chosen key and the path. OnEnd
 * moves the key out of its record and the written path into the block. reject keeps the window
 * from being cancelled once creation has started.
 */
#include "wizards/WizGenPaf.h"

#include <QMetaType>
#include <QWidget>

#include <mutex>

#include "config/settings.h"
#include "personal/PasswordRules.h"
#include "personal/PersonalAccessFile.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "widgets/MessageBox.h"
#include "wizards/WPgGenPaf.h"
#include "wizards/WPgIntro.h"
#include "wizards/WPgKeyFile.h"
#include "wizards/WPgKeyType.h"
#include "wizards/WPgNewPwd.h"
#include "wizards/WPgTokenP11.h"
#include "wizards/WizardPageTables.h"
#include "wizards/WizardRunner.h"
#include "wizards/internal/wizardkit.h"

namespace {

using wizardkit::CatalogHolder;
using wizardkit::KeyInfoHolder;

// The calling context the key pages give the trust engine for this wizard.
constexpr uint32_t kGenPafKeyContext = 2;
constexpr uint32_t kGenPafTrustOptions = 256;

// The key-file page and the token page get the same settings, with policy chain checking turned
// off.
wizardkit::KeyPageSettings KeyPages(IVQCA* service) {
    return wizardkit::PersonalKeyPages(service, kGenPafKeyContext, kGenPafTrustOptions,
                                       wizardkit::PolicyChainCheckOff());
}

} // namespace

HRESULT CWizGenPaf::GetPageTable() {
    return BuildWizGenPafPageTable(&m_pages, &m_count);
}

void CWizGenPaf::FetchDatas() {
    m_intro = PageDatas<CVQUI_WPG_CWPgIntro_Datas>(200);
    m_keyType = PageDatas<CVQUI_WPG_KeyType_Datas>(201);
    m_newPwd = PageDatas<CVQUI_WPG_NewPwd_Datas>(202);
    m_keyFile = PageDatas<CVQUI_WPG_KeyFile_Datas>(203);
    m_token = PageDatas<CVQUI_WPG_TokenP11_Datas>(204);
    // The creation page's record, at id 211.
    m_genPaf = PageDatas<CVQUI_WPG_GenPaf_Datas>(211);
}

// The one allowed kind; with two or more the user chooses on page 201.
HRESULT CWizGenPaf::OnInitDone() {
    FetchDatas();
    // A failure status from ChooseAllowedKeyKind becomes the result of initialisation.
    return wizardkit::ChooseAllowedKeyKind(&m_kindFixed, &m_keyKind);
}

uint32_t CWizGenPaf::ChosenKind() const {
    if (m_kindFixed != 0)
        return m_keyKind;
    return m_keyType != nullptr ? m_keyType->chosenKind : 0;
}

int32_t CWizGenPaf::GetNextPage(int32_t currentPageId) {
    // From the introduction with no fixed kind, the next page is the kind page. From the
    // introduction with a fixed kind, or from page 201, ChosenKind decides. For example, with only
    // passwords allowed, page 200 goes to 202.
    if (currentPageId == 200 && m_kindFixed == 0)
        return 201;
    // Only pages 200 and 201 route here. Every other page returns its own id.
    if (currentPageId != 200 && currentPageId != 201)
        return currentPageId;
    switch (ChosenKind()) {
    case kKeyKindPassword:
        return 202;
    case kKeyKindKeyFile:
        return 203;
    case kKeyKindToken:
        return 204;
    default:
        // With no choice made (kind 0), the wizard stays on page 201.
        return 201;
    }
}

// Returns the field's address so OnEnd can clear it on taking the key. Returns null for kind 0 or
// a missing record.
KEY_HANDLE* CWizGenPaf::ChosenKeyField() const {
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

HRESULT CWizGenPaf::OnPageInit(int32_t pageId) {
    FetchDatas();
    GenPafParams* params = Params();
    IVQCA* service = params != nullptr ? params->service : nullptr;
    switch (pageId) {
    case 200: {
        if (m_intro == nullptr)
            return E_UNEXPECTED;
        CatalogHolder text;
        text.p = LoadCatalogString(kWizGenPafIntroText);
        const HRESULT hr = m_intro->SetText(text.p);
        if (FAILED(hr))
            return hr;
        m_intro->titleId = kWizGenPafHeading;
        m_intro->subtitleId = kWizGenPafSubheading;
        return S_OK;
    }
    case 201: {
        if (m_keyType == nullptr)
            return E_UNEXPECTED;
        m_keyType->preselectedKind = 0;
        m_keyType->hidePassword = 0;
        m_keyType->ignorePolicies = 0;
        m_keyType->chosenKind = 0;
        // The wait cursor covers the token probe, which may take time.
        setCursor(Qt::WaitCursor);
        wizardkit::PreselectTokenIfPresent(service, m_keyType);
        setCursor(Qt::ArrowCursor);
        return S_OK;
    }
    case 202: {
        if (m_newPwd == nullptr)
            return E_UNEXPECTED;
        // Service and login are cleared before being set again, so every visit starts from the
        // same defaults. Single sign-on follows the policy.
        m_newPwd->SetCryptoService(nullptr);
        m_newPwd->SetLogin(nullptr);
        m_newPwd->proposeUserName = 0;
        m_newPwd->singleSignOn = 0;
        m_newPwd->hideLogin = 0;
        m_newPwd->SetCryptoService(service);
        m_newPwd->passwordPolicy = kPasswordRulesDialogBase;
        m_newPwd->proposeUserName = 1;
        m_newPwd->singleSignOn = GetPolicyBool(kSettingUseWindowsSsoLogin) ? 1 : 0;
        return S_OK;
    }
    case 203: {
        if (m_keyFile == nullptr)
            return E_UNEXPECTED;
        return wizardkit::PrepareKeyFilePage(m_keyFile, KeyPages(service), nullptr);
    }
    case 204: {
        if (m_token == nullptr)
            return E_UNEXPECTED;
        wizardkit::PrepareTokenPage(m_token, KeyPages(service), nullptr);
        return S_OK;
    }
    case 211: {
        if (m_genPaf == nullptr)
            return E_UNEXPECTED;
        m_genPaf->SetCryptoService(service);
        // The creation page gets a copy of the handle value, not ownership. OnEnd clears that copy
        // when it takes the key.
        const KEY_HANDLE* field = ChosenKeyField();
        m_genPaf->keyHandle = field != nullptr ? *field : 0;
        const HRESULT hr = m_genPaf->SetPath(params != nullptr ? params->path : nullptr);
        if (FAILED(hr))
            return hr;
        // The path is set before the key is checked. Reaching creation with no key is an internal
        // error.
        return m_genPaf->keyHandle != 0 ? S_OK : E_INTERNAL;
    }
    default:
        return E_INTERNAL;
    }
}

// The key leaves its page's record here: it goes to the block when the caller
// wants it, else it is closed.
HRESULT CWizGenPaf::OnEnd() {
    GenPafParams* params = Params();
    KEY_HANDLE* field = ChosenKeyField();
    if (params == nullptr || params->service == nullptr || field == nullptr || *field == 0)
        return E_INTERNAL;
    IVQCA* service = params->service;
    const KEY_HANDLE key = *field;
    *field = 0;
    // The creation page holds the same handle value, so clearing it as well means only this
    // function now refers to the key.
    if (m_genPaf != nullptr && m_genPaf->keyHandle == key)
        m_genPaf->keyHandle = 0;
    KeyInfoHolder info;
    HRESULT hr = service->GetKeyInfo(key, &info.r);
    // The old path is freed only after the copy succeeds, so if memory runs out the block keeps
    // its previous path.
    if (SUCCEEDED(hr) && m_genPaf != nullptr && m_genPaf->path != nullptr) {
        CountedString copy = CountedStringDup(m_genPaf->path);
        if (copy == nullptr) {
            hr = E_OUTOFMEMORY;
        } else {
            CountedStringFree(params->path);
            params->path = copy;
        }
    }
    // The key goes to the block only when every step succeeded and the caller asked for it.
    // Otherwise it is released.
    if (SUCCEEDED(hr) && params->keyWanted != 0) {
        params->key = key;
        return S_OK;
    }
    service->ReleaseKey(key);
    return FAILED(hr) ? hr : S_OK;
}

uint32_t CWizGenPaf::CreationState() const {
    // Reads the state from the creation page's implementation. Returns 0 when page 211 or its
    // implementation cannot be found.
    const VQWizPageEntry* entry = FindEntry(211);
    const auto* page = entry != nullptr ? dynamic_cast<CWPgGenPafImpl*>(entry->page) : nullptr;
    return page != nullptr ? page->CreationState() : 0;
}

void CWizGenPaf::reject() {
    // While the wizard's status is a success, the creation state decides the outcome. A page error
    // skips this and closes the window normally.
    if (SUCCEEDED(m_status)) {
        switch (CreationState()) {
        case 1:
            return; // the file is being written
        case 2:
            accept(); // the file exists: closing is finishing
            return;
        default:
            break;
        }
    }
    QWizard::reject();
}

// ===================================================================
// The runner
// ===================================================================

void CWizGenPafGuiThreadSafe::on_ShowWizGenPaf(const VQUI_Settings* settings, IVQCA* service,
                                               UNIBSTR proposedPath, UNIBSTR* path, KEY_HANDLE* key,
                                               HRESULT* result) {
    // The settings' parent becomes the wizard's parent and the parent of any error box.
    QWidget* parent = settings != nullptr ? reinterpret_cast<QWidget*>(settings->parent) : nullptr;
    HRESULT hr = S_OK;
    // The policies are checked in order: access files are disabled first, then creation is
    // disallowed.
    if (GetPolicyBool(kSettingDisablePersonalAccessFile)) {
        hr = E_VQ_VQUA_PERSONAL_LIST_MODE_DISABLED;
    } else if (GetPolicyBool(kSettingDisallowPersonalAccessFileCreation)) {
        hr = E_VQ_VQUA_PERSONAL_FILE_MISSING_DISABLED;
    } else if (service == nullptr) {
        hr = E_INVALIDARG;
    } else {
        // keyWanted follows the key pointer alone, and key starts at 0 until OnEnd sets it.
        GenPafParams params{service, nullptr, key != nullptr ? 1u : 0u, 0};
        // If the copy runs out of memory, the sheet is never created, but cleanup below still
        // runs.
        if (proposedPath != nullptr && (params.path = CountedStringDup(proposedPath)) == nullptr)
            hr = E_OUTOFMEMORY;
        ComRef<iVQWizSheet> sheet;
        if (SUCCEEDED(hr))
            hr = CVQInternalComRootTpl<CWizGenPaf>::CreateInstance(
                IID_iVQWizSheet, reinterpret_cast<void**>(sheet.out()));
        if (SUCCEEDED(hr))
            hr = sheet->Init(parent, &params);
        CWizGenPaf* wizard = dynamic_cast<CWizGenPaf*>(sheet.get());
        if (SUCCEEDED(hr))
            hr = wizard != nullptr ? wizard->Run() : E_UNEXPECTED;
        // The caller gets its own copy, because params.path is freed below on every path.
        if (SUCCEEDED(hr) && path != nullptr && params.path != nullptr) {
            *path = CountedStringDup(params.path);
            if (*path == nullptr)
                hr = E_OUTOFMEMORY;
        }
        if (SUCCEEDED(hr)) {
            if (key != nullptr)
                *key = params.key;
            // params.key is zeroed once the key is handed out. If the path copy failed after OnEnd
            // stored a key, hr has failed, so the key stays set and is released below.
            params.key = 0;
            hr = S_OK;
        }
        // A key the run produced but did not hand out.
        if (params.key != 0)
            service->ReleaseKey(params.key);
        CountedStringFree(params.path);
        if (sheet)
            sheet->ReleasePages();
    }
    // Every failure except a cancel is shown to the user before it is returned.
    if (FAILED(hr) && hr != E_CANCEL)
        ErrorBoxFormatted(parent, hr, kWizGenPafErrorCaption, kWizGenPafErrorText);
    if (result != nullptr)
        *result = hr;
}

HRESULT ShowWizGenPaf(const VQUI_Settings* settings, IVQCA* service, UNIBSTR proposedPath,
                      UNIBSTR* path, KEY_HANDLE* key) {
    static std::once_flag registered;
    std::call_once(registered, [] {
        RegisterWizardMetaTypes();
        qRegisterMetaType<const VQUI_Settings*>("const VQUI_Settings *");
        qRegisterMetaType<UNIBSTR>("UNIBSTR");
        qRegisterMetaType<UNIBSTR*>("UNIBSTR*");
    });
    // Outputs are cleared before dispatch, so a failure or a slot that never runs leaves them null
    // and 0.
    if (path != nullptr)
        *path = nullptr;
    if (key != nullptr)
        *key = 0;
    CWizGenPafGuiThreadSafe object;
    HRESULT result = E_UNEXPECTED;
    return RunWizardSlot(
        &object, "on_ShowWizGenPaf", &result,
        [&] { object.on_ShowWizGenPaf(settings, service, proposedPath, path, key, &result); },
        {Q_ARG(const VQUI_Settings*, settings), Q_ARG(IVQCA*, service),
         Q_ARG(UNIBSTR, proposedPath), Q_ARG(UNIBSTR*, path), Q_ARG(KEY_HANDLE*, key),
         Q_ARG(HRESULT*, &result)});
}

void RegisterPersonalAccessFileWizard() {
    // Starts from the current hooks, so only the ShowWizGenPaf entry is replaced.
    PersonalAccessFileHooks hooks = CurrentPersonalAccessFileHooks();
    hooks.ShowWizGenPaf = [](IVQCA* service, const VQUI_Settings* context, CountedString* path) {
        // The hook passes no proposed path and no key pointer, so keyWanted is 0 and OnEnd
        // releases the key.
        return ShowWizGenPaf(context, service, nullptr, path, nullptr);
    };
    RegisterPersonalAccessFileHooks(&hooks);
}
