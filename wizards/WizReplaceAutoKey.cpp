/*
 * Runs the change-personal-access wizard and hands its new key out. GetStartPage loads the user's
 * access, the key kinds the policies allow and any proposed certificate. GetNextPage routes from
 * the introduction either to the proposed certificate's key prompt or through the key-kind and key
 * pages, and then to the final page. OnPageInit fills each page's record from that state. OnEnd
 * moves the chosen key, from a page record or from m_newCertKey, into the runner's
 * WizReplaceAutoKeyParams; the runner, reached through a Qt slot, passes it to the caller and
 * cleans up.
 */
#include "wizards/WizReplaceAutoKey.h"

#include <QMetaType>
#include <QWidget>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "config/settings.h"
#include "personal/PersonalAccessFile.h"
#include "personal/PersonalKey.h"
#include "runtime/catalogue.h"
#include "runtime/checks.h"
#include "runtime/status.h"
#include "widgets/MessageBox.h"
#include "widgets/OpenWndService.h"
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
using wizardkit::CountedHolder;
using wizardkit::KeyInfoHolder;

// The settings' flag that asks for failures in an error box.
constexpr uint32_t kShowErrors = 0x4;
// The prompt context of the proposed certificate's open window.
constexpr uint32_t kProposedKeyContext = 2;

// The display name and end of validity of a certificate.
HRESULT DescribeCertificate(iCertApi* certificate, CountedHolder* name, uint64_t* notAfter) {
    // Callers pass a certificate object without testing it, so a null one is reported here as
    // E_UNEXPECTED. The start of validity is read only because GetValidity returns both ends.
    if (certificate == nullptr)
        return E_UNEXPECTED;
    uint64_t notBefore = 0;
    HRESULT hr = certificate->GetSubjectDisplayName(&name->p);
    if (SUCCEEDED(hr))
        hr = certificate->GetValidity(&notBefore, notAfter);
    return hr;
}

// Warnings have no parent window and take the wizard's title as caption. No caller here looks at
// which button was pressed.
int WarningBox(uint32_t textId) {
    return MessageBoxById(nullptr, textId, kWizReplaceAutoKeyTitle, kMbIconWarning);
}

} // namespace

// A proposed key still held here was not moved out by OnEnd, so it is closed in the service that
// opened it. The caller's certificate copy and the user access reference are owned by this object
// and go with it.
CWizReplaceAutoKey::~CWizReplaceAutoKey() {
    IVQCA* service = Service();
    if (m_newCertKey != 0 && service != nullptr)
        service->ReleaseKey(m_newCertKey);
    if (m_newCertObject != nullptr)
        m_newCertObject->Release();
    CountedStringFree(m_newCert);
    if (m_userAccess != nullptr)
        m_userAccess->Release();
}

HRESULT CWizReplaceAutoKey::GetPageTable() {
    return BuildWizReplaceAutoKeyPageTable(&m_pages, &m_count);
}

// Before the pages exist: page 210's factory, then the personal access.
HRESULT CWizReplaceAutoKey::GetStartPage(int32_t* startPageId, uint32_t* reserved) {
    (void)startPageId;
    (void)reserved;
    // Page 210 always gets a factory: the caller's custom page when the block names one, otherwise
    // the introduction page's factory.
    WizReplaceAutoKeyParams* params = Params();
    const VQWizPageFactory custom = params != nullptr ? params->block.customFinalPage : nullptr;
    SetPageFactory(210, custom != nullptr ? custom : CreateIntroPage);
    const HRESULT hr = LoadPersonalKeyState();
    // Positive success codes such as S_FALSE are reported as plain S_OK. Failures pass through
    // unchanged.
    return hr > 0 ? S_OK : hr;
}

HRESULT CWizReplaceAutoKey::LoadPersonalKeyState() {
    WizReplaceAutoKeyParams* params = Params();
    if (params == nullptr)
        return E_UNEXPECTED;
    // Kept so that FinalPage can choose 210 over 601 later.
    m_customFinalPage = params->customFinalPage;
    // The user's own access is kept with one reference until the destructor. Every page init and
    // OnEnd read it, so a failure here ends the start.
    HRESULT hr = CreateUserAccess(&m_userAccess);
    if (SUCCEEDED(hr))
        hr = m_userAccess->Init();
    if (FAILED(hr))
        return hr;

    // Sets m_kindFixed and m_keyKind from the machine policies. A failure, such as
    // E_VQ_NO_ACCESS_MODE_AVAILABLE when no kind is allowed, is returned as is.
    hr = wizardkit::ChooseAllowedKeyKind(&m_kindFixed, &m_keyKind);
    if (FAILED(hr))
        return hr;

    // A caller's certificate takes precedence over the search. Its bytes are copied into
    // m_newCert, which this object owns, and decoded so that the introduction and the key prompt
    // can read its name and validity.
    if (params->newCertificate != nullptr) {
        m_newCert = CountedStringAllocBytes(params->newCertificate,
                                            CountedStringByteLen(params->newCertificate));
        if (m_newCert == nullptr)
            return E_OUTOFMEMORY;
        hr = CreateCertApi(&m_newCertObject);
        if (SUCCEEDED(hr))
            hr = m_newCertObject->SetEncodedCopy(&m_newCert);
        if (SUCCEEDED(hr))
            hr = m_newCertObject->Decode();
        if (FAILED(hr))
            return hr;
        m_newCertOrigin = kProposedByCaller;
    } else {
        BOOL active = FALSE;
        uint32_t mode = 0;
        // The search runs only when the access's settings switch it on. Mode 2 is the mode in
        // which search problems end the wizard instead of only warning.
        hr = m_userAccess->GetCertSearchMode(&active, &mode);
        if (FAILED(hr))
            return hr;
        if (active) {
            BOOL found = FALSE;
            CountedHolder der;
            iCertApi* certificate = nullptr;
            // This code owns der.p and certificate whatever the outcome. Each branch below either
            // keeps them in members or lets them go.
            hr = m_userAccess->SearchUserCertificates(0, nullptr, &found, &der.p, &certificate);
            if (FAILED(hr)) {
                if (certificate != nullptr)
                    certificate->Release();
                // A user cancel always stops the wizard, and with mode 2 any failure does.
                // Otherwise a warning is shown and the wizard continues without a proposal.
                if (hr == E_CANCEL || mode == 2)
                    return hr;
                WarningBox(kWizReplaceAutoKeySearchFailed);
            } else if (der.p != nullptr && found) {
                m_newCert = der.p;
                der.p = nullptr;
                m_newCertObject = certificate;
                certificate = nullptr;
                // The search may return only the bytes. The object is then created and decoded
                // here, as for a caller's certificate.
                if (m_newCertObject == nullptr) {
                    hr = CreateCertApi(&m_newCertObject);
                    if (SUCCEEDED(hr))
                        hr = m_newCertObject->SetEncodedCopy(&m_newCert);
                    if (SUCCEEDED(hr))
                        hr = m_newCertObject->Decode();
                    if (FAILED(hr))
                        return hr;
                }
                m_newCertOrigin = kProposedBySearch;
            } else if (der.p != nullptr) {
                if (certificate != nullptr)
                    certificate->Release();
                if (mode == 2)
                    return E_VQ_VQUI_NO_NEW_USER_CERTIFICATE_IN_AD;
                WarningBox(kWizReplaceAutoKeyNotUsable);
            } else if (certificate != nullptr) {
                certificate->Release();
            }
        }
    }

    // Decides later between the replacement-password page (206) and the new-password page (202).
    m_currentIsPassword = m_userAccess->GetKeyKind() == kAccessKindPassword ? 1 : 0;
    // Only the identity's GUID is kept. The label is fetched again wherever a page needs it.
    hr = m_userAccess->GetKeyIdentity(nullptr, &m_currentId);
    return FAILED(hr) ? hr : S_OK;
}

// Refetched before every page init rather than cached once, so each pointer is whatever the sheet
// holds at that moment. A null pointer is checked by the code that uses it.
void CWizReplaceAutoKey::FetchDatas() {
    m_intro = PageDatas<CVQUI_WPG_CWPgIntro_Datas>(200);
    m_newPwd = PageDatas<CVQUI_WPG_NewPwd_Datas>(202);
    m_replacePwd = PageDatas<CVQUI_WPG_ReplacePwd_Datas>(206);
    m_keyType = PageDatas<CVQUI_WPG_KeyType_Datas>(201);
    m_keyFile = PageDatas<CVQUI_WPG_KeyFile_Datas>(203);
    m_token = PageDatas<CVQUI_WPG_TokenP11_Datas>(204);
    m_custom = PageDatas<void>(210);
    m_change = PageDatas<_CWPgChangeAutoKey_Datas>(601);
}

HRESULT CWizReplaceAutoKey::OnInitDone() {
    FetchDatas();
    return S_OK;
}

uint32_t CWizReplaceAutoKey::ChosenKind() const {
    // When the policy fixes the kind, the key-kind page is skipped, so its record's choice would
    // be stale or zero.
    if (m_kindFixed != 0)
        return m_keyKind;
    return m_keyType != nullptr ? m_keyType->chosenKind : 0;
}

// Zero or an unknown kind maps back to the key-kind page 201, so the user stays there until a
// valid kind is chosen.
int32_t CWizReplaceAutoKey::PageOfKind(uint32_t kind) const {
    switch (kind) {
    case kKeyKindPassword:
        return m_currentIsPassword != 0 ? 206 : 202;
    case kKeyKindKeyFile:
        return 203;
    case kKeyKindToken:
        return 204;
    default:
        return 201;
    }
}

int32_t CWizReplaceAutoKey::GetNextPage(int32_t currentPageId) {
    switch (currentPageId) {
    case 200:
        // m_newCertKey is tested first, so going back and forth over page 200 prompts only until a
        // key has been opened.
        if (m_newCert != nullptr) {
            // 200 is a visited page: a key not opened keeps the user there.
            if (m_newCertKey == 0 && FAILED(OpenProposedKey()))
                return 200;
            return FinalPage();
        }
        // Without a proposal, a fixed kind jumps straight to that kind's page; for example, a
        // policy fixing the key-file kind goes from 200 to 203.
        return m_kindFixed == 0 ? 201 : PageOfKind(m_keyKind);
    case 201:
        return PageOfKind(m_keyType != nullptr ? m_keyType->chosenKind : 0);
    case 202:
    case 203:
    case 204:
    case 206:
        return FinalPage();
    // Any other page id, such as a final page, returns itself.
    default:
        return currentPageId;
    }
}

// Asks the user, in the open window, for the key of the proposed certificate.
HRESULT CWizReplaceAutoKey::OpenProposedKey() {
    // Called only from GetNextPage. The certificate's display name and the catalogue prompt text
    // make up the wording of the open window.
    IVQCA* service = Service();
    if (service == nullptr || m_newCertObject == nullptr)
        return E_UNEXPECTED;
    CountedHolder name;
    HRESULT hr = m_newCertObject->GetSubjectDisplayName(&name.p);
    if (FAILED(hr))
        return hr;
    CatalogHolder text;
    text.p = LoadCatalogString(kWizReplaceAutoKeyPromptText);
    // PrepareOpenWnd yields both the window and the flags that PromptKeyForCertificate needs next.
    ComRef<iOpenWnd> window;
    unsigned flags = 0;
    hr = PrepareOpenWnd(service, name.p, text.p, window.out(), &flags);
    if (FAILED(hr))
        return hr;
    // The prompt gets this wizard as its parent and context 2, the proposed-certificate context;
    // the reserved field stays null.
    struct {
        QWidget* parent;
        void* reserved;
        uintptr_t context;
    } promptContext = {this, nullptr, kProposedKeyContext};
    KEY_HANDLE key = 0;
    hr = PromptKeyForCertificate(service, m_newCert, m_newCertObject, flags, window.get(),
                                 &promptContext, &key);
    if (FAILED(hr))
        return hr;
    // The key is stored only on success, so a failed or cancelled prompt makes page 200 ask again
    // on the next attempt.
    m_newCertKey = key;
    return S_OK;
}

HRESULT CWizReplaceAutoKey::OnPageInit(int32_t pageId) {
    // Page records are re-read first. Every case then checks its own record pointer before writing
    // to it.
    FetchDatas();
    IVQCA* service = Service();
    WizReplaceAutoKeyParams* params = Params();
    if (params == nullptr)
        return E_UNEXPECTED;
    switch (pageId) {
    case 200:
        return PrepareIntroduction();
    case 201: {
        if (m_keyType == nullptr)
            return E_UNEXPECTED;
        // On the key-kind page, a token that is present is preselected for the user.
        wizardkit::PreselectTokenIfPresent(service, m_keyType);
        return S_OK;
    }
    case 202: {
        if (m_newPwd == nullptr)
            return E_UNEXPECTED;
        // The login shown on the new-password page is the current access's label.
        wizardkit::PrepareNewPasswordPage(m_newPwd, service, 0);
        CountedHolder label;
        HRESULT hr = m_userAccess->GetKeyIdentity(&label.p, nullptr);
        if (SUCCEEDED(hr))
            hr = m_newPwd->SetLogin(label.p);
        return hr;
    }
    case 206: {
        if (m_replacePwd == nullptr)
            return E_UNEXPECTED;
        // The service and access are dropped, any key made on an earlier visit is closed and the
        // password is cleared before they are set again. Coming back to page 206 therefore starts
        // from an empty page.
        m_replacePwd->SetCryptoService(nullptr);
        m_replacePwd->SetPersonalAccess(nullptr);
        m_replacePwd->CloseNewKey();
        m_replacePwd->ClearNewPassword();
        m_replacePwd->SetPersonalAccess(m_userAccess);
        m_replacePwd->SetCryptoService(service);
        m_replacePwd->closeVerifiedKey = 0;
        m_replacePwd->passwordPolicy = kPasswordRulesDialogBase;
        // Single sign-on follows the machine policy. refusalNotification comes from the caller's
        // block and is zero when there was no block.
        m_replacePwd->singleSignOn = GetPolicyBool(kSettingUseWindowsSsoLogin) ? 1 : 0;
        m_replacePwd->refusalNotification = params->block.refusalNotification;
        return S_OK;
    }
    case 203:
    case 204: {
        CountedHolder current;
        // Only a certificate access has a current certificate, which the key pages receive to
        // exclude it. A password access passes null.
        if (m_userAccess->GetKeyKind() == kAccessKindCertificate) {
            const HRESULT hr = m_userAccess->GetCertificate(&current.p, nullptr);
            if (FAILED(hr))
                return hr;
        }
        const wizardkit::KeyPageSettings settings =
            wizardkit::PersonalKeyPages(service, 6, 256, wizardkit::PolicyChainCheckOff());
        if (pageId == 203) {
            if (m_keyFile == nullptr)
                return E_UNEXPECTED;
            return wizardkit::PrepareKeyFilePage(m_keyFile, settings, current.p);
        }
        if (m_token == nullptr)
            return E_UNEXPECTED;
        wizardkit::PrepareTokenPage(m_token, settings, current.p);
        // The holder gives up the string so that it is not freed when this case returns; the token
        // page's record keeps it.
        current.p = nullptr;
        return S_OK;
    }
    case 601: {
        if (m_change == nullptr)
            return E_UNEXPECTED;
        m_change->SetCryptoService(nullptr);
        m_change->SetPersonalAccess(nullptr);
        // The proposed certificate's key comes first, otherwise the key on the page of the chosen
        // kind. If neither is set, the user reached page 601 without a key, which is reported as
        // E_INTERNAL.
        KEY_HANDLE key = m_newCertKey;
        if (key == 0) {
            const KEY_HANDLE* field = ChosenKeyField();
            key = field != nullptr ? *field : 0;
        }
        if (key == 0)
            return E_INTERNAL;
        m_change->SetCryptoService(service);
        m_change->SetPersonalAccess(m_userAccess);
        m_change->titleId = kWizReplaceAutoKeyHeading;
        m_change->subtitleId = kWizReplaceAutoKeyChangeSubheading;
        m_change->options[0] = 1;
        m_change->options[1] = 1;
        // The callback and its context reach the change page, which tells the caller once the
        // access has been changed.
        m_change->callback = params->block.callback;
        m_change->callbackContext = params->block.callbackContext;
        m_change->newKey = key;
        return S_OK;
    }
    case 210:
        // A caller's own final page: no caller supplies one, and its record
        // is the caller's to define.
        return E_NOTIMPL;
    default:
        return E_INTERNAL;
    }
}

// Builds the introduction text in two steps. First it describes the current access; then it builds
// the whole text, which embeds that description and, when a certificate is proposed, the proposed
// certificate's name and end date.
HRESULT CWizReplaceAutoKey::PrepareIntroduction() {
    if (m_intro == nullptr)
        return E_UNEXPECTED;
    CatalogHolder current;
    // Only certificate and password accesses can be described; any other kind fails the page.
    switch (m_userAccess->GetKeyKind()) {
    case kAccessKindCertificate: {
        ComRef<iCertApi> certificate;
        HRESULT hr = m_userAccess->GetCertificate(nullptr, certificate.out());
        CountedHolder name;
        uint64_t notAfter = 0;
        if (SUCCEEDED(hr))
            hr = DescribeCertificate(certificate.get(), &name, &notAfter);
        if (FAILED(hr))
            return hr;
        current.p = FormatCatalogString(kWizReplaceAutoKeyCertificateAccess, name.p,
                                        FormatDateStatic(&notAfter));
        break;
    }
    case kAccessKindPassword: {
        CountedHolder label;
        const HRESULT hr = m_userAccess->GetKeyIdentity(&label.p, nullptr);
        if (FAILED(hr))
            return hr;
        current.p = FormatCatalogString(kWizReplaceAutoKeyPasswordAccess,
                                        label.p != nullptr ? label.p : L"");
        break;
    }
    default:
        return E_UNEXPECTED;
    }
    // A null result from FormatCatalogString is treated as an allocation failure, both here and
    // for the full text below.
    if (current.p == nullptr)
        return E_OUTOFMEMORY;
    CatalogHolder text;
    // With a proposal, a certificate found by the search and one handed in by the caller get
    // different texts, and the page shows the proposal headings.
    if (m_newCert != nullptr) {
        CountedHolder name;
        uint64_t notAfter = 0;
        const HRESULT hr = DescribeCertificate(m_newCertObject, &name, &notAfter);
        if (FAILED(hr))
            return hr;
        // The date text is static: the current access's was used already.
        text.p = FormatCatalogString(m_newCertOrigin == kProposedBySearch
                                         ? kWizReplaceAutoKeyIntroFound
                                         : kWizReplaceAutoKeyIntroHandedIn,
                                     current.p, name.p, FormatDateStatic(&notAfter));
        m_intro->titleId = kWizReplaceAutoKeyProposedHeading;
        m_intro->subtitleId = kWizReplaceAutoKeyProposedSubheading;
    } else {
        text.p = FormatCatalogString(kWizReplaceAutoKeyIntro, current.p);
        m_intro->titleId = kWizReplaceAutoKeyHeading;
        m_intro->subtitleId = kWizReplaceAutoKeySubheading;
    }
    if (text.p == nullptr)
        return E_OUTOFMEMORY;
    return m_intro->SetText(text.p);
}

// Returns the field's address rather than its value, so that OnEnd can zero the field it takes the
// key from and the page no longer holds the key.
KEY_HANDLE* CWizReplaceAutoKey::ChosenKeyField() const {
    switch (ChosenKind()) {
    case kKeyKindPassword:
        // A password key comes from whichever password page PageOfKind chose: the replacement page
        // when the current access is a password.
        if (m_currentIsPassword != 0)
            return m_replacePwd != nullptr ? &m_replacePwd->newKeyHandle : nullptr;
        return m_newPwd != nullptr ? &m_newPwd->keyHandle : nullptr;
    case kKeyKindKeyFile:
        return m_keyFile != nullptr ? &m_keyFile->chosenKey : nullptr;
    case kKeyKindToken:
        return m_token != nullptr ? &m_token->chosenKey : nullptr;
    default:
        return nullptr;
    }
}

// After the last page changed the personal access: the key (and a key
// file's path) for the caller. From here on this function owns the key.
HRESULT CWizReplaceAutoKey::OnEnd() {
    WizReplaceAutoKeyParams* params = Params();
    IVQCA* service = Service();
    if (params == nullptr || service == nullptr)
        return E_UNEXPECTED;
    KEY_HANDLE key = 0;
    // A proposed key takes precedence. It is moved out of m_newCertKey so that the destructor does
    // not close it.
    const bool proposed = m_newCertKey != 0;
    if (proposed) {
        key = m_newCertKey;
        m_newCertKey = 0;
    } else if (KEY_HANDLE* field = ChosenKeyField()) {
        key = *field;
        *field = 0;
    }
    KeyInfoHolder info;
    // GetKeyInfo confirms that the service knows the key. A zero key that still passes this check
    // is turned into E_INTERNAL.
    HRESULT hr = service->GetKeyInfo(key, &info.r);
    if (SUCCEEDED(hr) && key == 0)
        hr = E_INTERNAL;
    // The key file's path is copied only for a key chosen on the key-file page, and the copy
    // replaces any earlier one in the record. The runner passes the path out or frees it.
    if (SUCCEEDED(hr) && !proposed && ChosenKind() == kKeyKindKeyFile && m_keyFile != nullptr &&
        m_keyFile->keyFilePath != nullptr) {
        WCHAR* copy = nullptr;
        hr = WideStrDup(m_keyFile->keyFilePath, &copy);
        if (SUCCEEDED(hr)) {
            free(params->keyFilePath);
            params->keyFilePath = copy;
        }
    }
    // When the key is wanted and no step failed, the runner takes it. Otherwise it is closed here.
    if (SUCCEEDED(hr) && params->keyWanted != 0) {
        params->key = key;
        return S_OK;
    }
    if (key != 0)
        service->ReleaseKey(key);
    return FAILED(hr) ? hr : S_OK;
}

// ===================================================================
// The runner
// ===================================================================

void CWizReplaceAutoKeyThreadSafe::on_ShowWizReplaceAutoKey(
    const VQUI_Settings* pcuiset, IVQCA* pIVQCA, BINBSTR bbNewCert, KEY_HANDLE* phKa,
    const VQUI_stChangePersonalAccessParams* pParams, WCHAR** ppwzPfx, HRESULT* phrOut) {
    // The runtime check flags a null service, and the code still handles one: keyWanted stays 0
    // and the run fails with E_INVALIDARG.
    VQ_RUNTIME_CHECK(pIVQCA != nullptr);
    QWidget* parent = pcuiset != nullptr ? reinterpret_cast<QWidget*>(pcuiset->parent) : nullptr;
    // The record lives on this stack for the whole run. The wizard reaches it through Init and
    // writes the key and keyFilePath back into it.
    WizReplaceAutoKeyParams params = {};
    params.customFinalPage = pParams != nullptr && pParams->customFinalPage != nullptr ? 1 : 0;
    params.service = pIVQCA;
    params.newCertificate = bbNewCert;
    // The caller's block is copied and the wizard reads the copy; when there is no block, the copy
    // stays zero.
    if (pParams != nullptr)
        params.block = *pParams;
    params.keyWanted = pIVQCA != nullptr && phKa != nullptr ? 1 : 0;
    HRESULT hr = pIVQCA != nullptr ? S_OK : E_INVALIDARG;
    ComRef<iVQWizSheet> sheet;
    if (SUCCEEDED(hr))
        hr = CVQInternalComRootTpl<CWizReplaceAutoKey>::CreateInstance(
            IID_iVQWizSheet, reinterpret_cast<void**>(sheet.out()));
    if (SUCCEEDED(hr))
        hr = sheet->Init(nullptr, &params);
    // Run is called on the concrete class; a failed cast fails the run with E_UNEXPECTED.
    CWizReplaceAutoKey* wizard = dynamic_cast<CWizReplaceAutoKey*>(sheet.get());
    if (SUCCEEDED(hr))
        hr = wizard != nullptr ? wizard->Run() : E_UNEXPECTED;
    if (SUCCEEDED(hr)) {
        // Values that are handed out are zeroed in the record, so the cleanup below does not close
        // or free them.
        if (params.keyWanted != 0) {
            *phKa = params.key;
            params.key = 0;
        }
        if (ppwzPfx != nullptr && params.keyFilePath != nullptr) {
            *ppwzPfx = params.keyFilePath;
            params.keyFilePath = nullptr;
        }
        hr = S_OK;
    } else if (hr != E_CANCEL && pcuiset != nullptr && (pcuiset->flags & kShowErrors) != 0) {
        ErrorBoxFormatted(parent, hr, kWizReplaceAutoKeyErrorCaption, kWizReplaceAutoKeyErrorText);
    }
    // What the run made but did not hand out.
    if (params.key != 0)
        pIVQCA->ReleaseKey(params.key);
    free(params.keyFilePath);
    // The pages are released before the last reference to the sheet is dropped.
    if (sheet)
        sheet->ReleasePages();
    sheet.reset();
    if (phrOut != nullptr)
        *phrOut = hr;
}

HRESULT ShowWizReplaceAutoKeyWithBlob(const VQUI_Settings* settings, IVQCA* service,
                                      BINBSTR newCert, KEY_HANDLE* key,
                                      const VQUI_stChangePersonalAccessParams* params,
                                      WCHAR** keyFilePath) {
    // The metatypes are registered once per process, safely across threads. The names are the
    // exact strings that Q_ARG uses for these types.
    static std::once_flag registered;
    std::call_once(registered, [] {
        RegisterWizardMetaTypes();
        qRegisterMetaType<const VQUI_Settings*>("const VQUI_Settings *");
        qRegisterMetaType<BINBSTR>("BINBSTR");
        qRegisterMetaType<const VQUI_stChangePersonalAccessParams*>(
            "const VQUI_stChangePersonalAccessParams *");
    });
    // The slot object lives on this stack. result starts as E_UNEXPECTED and keeps that value if
    // the slot never writes it.
    CWizReplaceAutoKeyThreadSafe object;
    HRESULT result = E_UNEXPECTED;
    // RunWizardSlot receives both a direct call and the slot's name with its Q_ARG arguments.
    // Whichever way the slot runs, its status comes back through result.
    return RunWizardSlot(&object, "on_ShowWizReplaceAutoKey", &result,
                         [&] {
                             object.on_ShowWizReplaceAutoKey(settings, service, newCert, key,
                                                             params, keyFilePath, &result);
                         },
                         {Q_ARG(const VQUI_Settings*, settings), Q_ARG(IVQCA*, service),
                          Q_ARG(BINBSTR, newCert), Q_ARG(KEY_HANDLE*, key),
                          Q_ARG(const VQUI_stChangePersonalAccessParams*, params),
                          Q_ARG(WCHAR**, keyFilePath), Q_ARG(HRESULT*, &result)});
}

HRESULT ShowWizReplaceAutoKey(const VQUI_Settings* settings, IVQCA* service, KEY_HANDLE* key,
                              const VQUI_stChangePersonalAccessParams* params,
                              WCHAR** keyFilePath) {
    // With no certificate handed in, the wizard proposes one only if the user-certificate search
    // finds it.
    return ShowWizReplaceAutoKeyWithBlob(settings, service, nullptr, key, params, keyFilePath);
}
