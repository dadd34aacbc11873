// The rescue wizard: its sheet, its runner and its mode-selection page.
#include "wizards/WizSosHelp.h"

#include <QCoreApplication>
#include <QLayout>
#include <QMetaType>
#include <QRadioButton>
#include <QString>
#include <QWidget>

#include <cstdlib>
#include <mutex>

#include "access/rescueaccess.h"
#include "pki/certapi.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "widgets/MessageBox.h"
#include "widgets/QtUIHelpers.h"
#include "wizards/HelpdeskCtrl.h"
#include "wizards/WPgIntro.h"
#include "wizards/WPgOtaEnterPwd.h"
#include "wizards/WPgSosEnterPwd.h"
#include "wizards/WPgSosNewPwd.h"
#include "wizards/WizardPageTables.h"
#include "wizards/WizardRunner.h"
#include "wizards/internal/wizardkit.h"

namespace {

using wizardkit::CatalogHolder;
using wizardkit::CountedHolder;
using wizardkit::DatasOf;

// Bit of settings->flags that lets the runner show an error box for a failure; without it,
// failures only reach the caller as a status.
constexpr uint32_t kRunnerShowErrors = 0x4;
// Flags passed to LoadFromPath when the caller names an access file instead of letting the access
// initialise itself.
constexpr uint32_t kOpenPathFlags = 6;

} // namespace

// ===================================================================
// Page 218
// ===================================================================

HRESULT CWpgSosSelectMode::BuildPage() {
    // Any child missing from the form stops the build with E_QT_OBJECT_NOT_FOUND before a policy
    // is applied or a text is set.
    HRESULT hr = LoadUiById(kResFormWPgSosSelectMode, this);
    if (FAILED(hr))
        return hr;
    QRadioButton* ota = findChild<QRadioButton*>(QStringLiteral("otaRB"));
    QRadioButton* sos = findChild<QRadioButton*>(QStringLiteral("sosRB"));
    QLayout* info = findChild<QLayout*>(QStringLiteral("infoLayout"));
    if (ota == nullptr || sos == nullptr || info == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    // A way the policies refuse loses both its radio button and its icon; validatePage later
    // ignores hidden buttons, so a refused way cannot be chosen.
    const bool otaAllowed = IsOtaAllowed() != FALSE;
    const bool sosAllowed = IsSosPasswordAllowed() != FALSE;
    if (!otaAllowed) {
        SetChildVisible(this, "otaIcon", 0);
        ota->hide();
    }
    if (!sosAllowed) {
        SetChildVisible(this, "sosIcon", 0);
        sos->hide();
    }
    // Missing images leave the icons empty: the page still works.
    (void)SetChildBackgroundImage(kResImageSosOta, this, "otaIcon");
    (void)SetChildBackgroundImage(kResImageSosPassword, this, "sosIcon");
    SetChildButtonTextById(kWPgSosSelectModeOta, this, "otaRB");
    SetChildButtonTextById(kWPgSosSelectModeSos, this, "sosRB");
    int hasInformation = 0;
    // The helpdesk control is placed in infoLayout, and the hasInformation it reports decides the
    // default way below.
    hr = CreateHelpdeskCtrl(info, FALSE, &hasInformation);
    if (FAILED(hr))
        return hr;
    // The one-time access when the helpdesk can be reached, else the first
    // way shown: never a hidden one.
    if (otaAllowed && (hasInformation != 0 || !sosAllowed))
        ota->toggle();
    else
        sos->toggle();
    // Worked case: OTA allowed, no helpdesk information, SOS allowed, so the SOS button is
    // toggled; with SOS refused, the OTA button is toggled instead.
    return S_OK;
}

// Maps the checked, visible button to the record's mode, which GetNextPage, ChosenRecord and
// PrepareConclusion read later.
bool CWpgSosSelectMode::validatePage() {
    QRadioButton* ota = findChild<QRadioButton*>(QStringLiteral("otaRB"));
    QRadioButton* sos = findChild<QRadioButton*>(QStringLiteral("sosRB"));
    // SOS is tested first; a button that is checked but hidden does not count.
    if (sos != nullptr && sos->isChecked() && !sos->isHidden()) {
        m_datas.mode = _eSHM_SosPwd;
        return true;
    }
    if (ota != nullptr && ota->isChecked() && !ota->isHidden()) {
        m_datas.mode = _eSHM_OtaPwd;
        return true;
    }
    // With no usable choice the mode becomes none and returning false keeps the user on this page.
    m_datas.mode = _eSHM_None;
    return false;
}

HRESULT CreateSosSelectModePage(iVQWizPage** page) {
    return CreateWizPage<CWpgSosSelectMode>(page);
}

// ===================================================================
// The sheet
// ===================================================================

CWizSosHelp::~CWizSosHelp() {
    // Both objects come from CreatePAF in GetStartPage and stay null if setup failed before that
    // call.
    if (m_userAccessFile != nullptr)
        m_userAccessFile->Release();
    if (m_userAccess != nullptr)
        m_userAccess->Release();
}

HRESULT CWizSosHelp::GetPageTable() {
    return BuildWizSosHelpPageTable(&m_pages, &m_count);
}

// The start page id is left as it is; the method only prepares the state the later pages need, and
// any failure here is returned to the sheet.
HRESULT CWizSosHelp::GetStartPage(int32_t* startPageId, uint32_t* reserved) {
    (void)startPageId;
    (void)reserved;
    SosHelpParams* params = Params();
    if (params == nullptr || params->service == nullptr)
        return E_INVALIDARG;
    IVQCA* service = params->service;
    // A rescue key left loaded by an earlier rescue goes first.
    GUID sosId{};
    // The rescue key's GUID is derived from a fixed label, so a rescue key loaded by an earlier
    // run is found under the same GUID and released. A missing key is normal; any other lookup
    // failure stops the setup.
    HRESULT hr = service->MakeNameGuid(kSosLabel, reinterpret_cast<uint8_t*>(&sosId));
    if (FAILED(hr))
        return hr;
    KEY_HANDLE stale = 0;
    hr = service->FindKeyByGuid(reinterpret_cast<const uint8_t*>(&sosId), &stale);
    if (SUCCEEDED(hr) && stale != 0)
        service->ReleaseKey(stale);
    else if (FAILED(hr) && hr != E_VQ_ACCESSKEY_NOTFOUND)
        return hr;

    hr = CreatePAF(&m_userAccess, &m_userAccessFile);
    if (FAILED(hr))
        return hr;
    // A caller-given path loads that access file; otherwise the user's own access is initialised.
    if (params->accessFilePath != nullptr)
        hr = m_userAccessFile->LoadFromPath(params->accessFilePath, kOpenPathFlags);
    else
        hr = m_userAccess->Init();
    if (FAILED(hr))
        return hr;
    // An access that is not present cannot be rescued, so setup fails with E_UNEXPECTED.
    if (!m_userAccess->IsPresent())
        return E_UNEXPECTED;
    m_accessKind = m_userAccess->GetKeyKind();
    // The new-password page is offered only for a password access that is writable and only when
    // the caller asked. Example: a certificate access with offerNewPassword set gives 0, so the
    // password pages lead straight to page 201.
    m_newPassword = m_accessKind == kPersonalKeyPassword && params->offerNewPassword &&
                            m_userAccess->IsWritable()
                        ? 1
                        : 0;
    return S_OK;
}

HRESULT CWizSosHelp::OnInitDone() {
    // Records are found by page id; a page absent from the table leaves its pointer null, which
    // OnPageInit and OnEnd check. Pages 200 and 201 share one record type.
    for (uint32_t i = 0; i < m_count; ++i) {
        iVQWizPage* page = m_pages[i].page;
        switch (m_pages[i].pageId) {
        case 200:
            m_intro = DatasOf<CVQUI_WPG_CWPgIntro_Datas>(page);
            break;
        case 218:
            m_mode = DatasOf<CVQUI_WPG_Sos_SelectMode_Datas>(page);
            break;
        case 216:
            m_sosPwd = DatasOf<CVQUI_WPG_Sos_EnterPwd_Datas>(page);
            break;
        case 215:
            m_otaPwd = DatasOf<CVQUI_WPG_Ota_EnterPwd_Datas>(page);
            break;
        case 217:
            m_newPwd = DatasOf<CVQUI_WPG_Sos_NewPwd_Datas>(page);
            break;
        case 201:
            m_end = DatasOf<CVQUI_WPG_CWPgIntro_Datas>(page);
            break;
        default:
            break;
        }
    }
    return S_OK;
}

// The SOS record only when SOS was chosen; any other mode, including none, yields the OTA record.
CVQUI_WPG_Sos_EnterPwd_Datas* CWizSosHelp::ChosenRecord() const {
    if (m_mode != nullptr && m_mode->mode == _eSHM_SosPwd)
        return m_sosPwd;
    return m_otaPwd;
}

int32_t CWizSosHelp::GetNextPage(int32_t currentPageId) {
    switch (currentPageId) {
    case 218:
        // After the mode page the chosen way's password page follows: 216 for SOS, 215 otherwise.
        return m_mode != nullptr && m_mode->mode == _eSHM_SosPwd ? 216 : 215;
    case 216:
    case 215:
        return m_newPassword != 0 ? 217 : 201;
    default:
        return currentPageId;
    }
}

HRESULT CWizSosHelp::PrepareIntro() {
    // The start page is prepared while the pages are being made, before
    // OnInitDone collects the records.
    if (m_intro == nullptr) {
        // Falls back to searching the page table because OnInitDone may not have filled m_intro
        // yet.
        const VQWizPageEntry* entry = FindEntry(200);
        m_intro = entry != nullptr ? DatasOf<CVQUI_WPG_CWPgIntro_Datas>(entry->page) : nullptr;
    }
    if (m_intro == nullptr)
        return E_UNEXPECTED;
    m_intro->titleId = kWizSosHelpIntroTitle;
    m_intro->subtitleId = kWizSosHelpIntroSubtitle;
    CatalogHolder text;
    // The text depends on the access kind: a password access shows its key identity, a certificate
    // access shows the subject name and end of validity. Any other kind fails the page with
    // E_UNEXPECTED.
    if (m_accessKind == kPersonalKeyPassword) {
        CountedHolder label;
        HRESULT hr = m_userAccess->GetKeyIdentity(&label.p, nullptr);
        if (FAILED(hr))
            return hr;
        text.p = FormatCatalogString(kWizSosHelpIntroPassword, label.p != nullptr ? label.p : L"");
    } else if (m_accessKind == kPersonalKeyCertificate) {
        ComRef<iCertApi> certificate;
        HRESULT hr = m_userAccess->GetCertificate(nullptr, certificate.out());
        CountedHolder name;
        uint64_t notAfter = 0;
        if (SUCCEEDED(hr))
            hr = certificate->GetSubjectDisplayName(&name.p);
        if (SUCCEEDED(hr))
            hr = certificate->GetValidity(nullptr, &notAfter);
        if (FAILED(hr))
            return hr;
        const WCHAR* date = FormatDateStatic(&notAfter);
        text.p = FormatCatalogString(kWizSosHelpIntroCertificate, name.p != nullptr ? name.p : L"",
                                     date != nullptr ? date : L"");
    } else {
        return E_UNEXPECTED;
    }
    // A null formatted string is reported as E_OUTOFMEMORY.
    if (text.p == nullptr)
        return E_OUTOFMEMORY;
    return m_intro->SetText(text.p);
}

// Catalogue texts joined with "<br>".
HRESULT CWizSosHelp::PrepareConclusion() {
    // Traced: offer set, password access, OTA mode gives NewPassword, two breaks, ByOta, two
    // breaks, OtaNewPassword, a break, OtaNewPassword2. No offer, certificate access, SOS mode
    // gives Kept, two breaks, NoNewPassword, a break, BySosPwd, two breaks, Certificate.
    if (m_end == nullptr)
        return E_UNEXPECTED;
    const SosHelpParams* params = Params();
    const bool offer = params != nullptr && params->offerNewPassword;
    const bool p = offer && m_accessKind == kPersonalKeyPassword;
    // A missing mode page counts as no mode, which selects the OTA wording at the ByOta step.
    const uint32_t mode = m_mode != nullptr ? m_mode->mode : _eSHM_None;
    StrBuf text;
    StrBufInit(&text);
    const WCHAR* br = L"<br>";
    HRESULT hr = StrBufAppendCatalog(&text, p ? kWizSosHelpEndNewPassword : kWizSosHelpEndKept);
    if (SUCCEEDED(hr))
        hr = StrBufAppend(&text, br);
    if (SUCCEEDED(hr) && !p) {
        hr = StrBufAppend(&text, br);
        if (SUCCEEDED(hr))
            hr = StrBufAppendCatalog(&text, kWizSosHelpEndNoNewPassword);
    }
    if (SUCCEEDED(hr))
        hr = StrBufAppend(&text, br);
    if (SUCCEEDED(hr))
        hr = StrBufAppendCatalog(&text, mode == _eSHM_SosPwd ? kWizSosHelpEndBySosPwd
                                                             : kWizSosHelpEndByOta);
    if (SUCCEEDED(hr))
        hr = StrBufAppend(&text, br);
    if (SUCCEEDED(hr) && p && mode == _eSHM_SosPwd) {
        hr = StrBufAppend(&text, br);
        if (SUCCEEDED(hr))
            hr = StrBufAppendCatalog(&text, kWizSosHelpEndSosNewPassword);
    }
    if (SUCCEEDED(hr) && p && mode == _eSHM_OtaPwd) {
        hr = StrBufAppend(&text, br);
        if (SUCCEEDED(hr))
            hr = StrBufAppendCatalog(&text, kWizSosHelpEndOtaNewPassword);
        if (SUCCEEDED(hr))
            hr = StrBufAppend(&text, br);
        if (SUCCEEDED(hr))
            hr = StrBufAppendCatalog(&text, kWizSosHelpEndOtaNewPassword2);
    }
    if (SUCCEEDED(hr) && !offer && m_accessKind != kPersonalKeyPassword) {
        hr = StrBufAppend(&text, br);
        if (SUCCEEDED(hr))
            hr = StrBufAppendCatalog(&text, kWizSosHelpEndCertificate);
    }
    // The first failing append skips every later step; the buffer is freed on every path.
    WCHAR* joined = nullptr;
    if (SUCCEEDED(hr))
        hr = StrBufCopyText(&text, &joined);
    StrBufFree(&text);
    if (FAILED(hr))
        return hr;
    m_end->titleId = kWizSosHelpEndTitle;
    m_end->subtitleId = kWizSosHelpEndSubtitle;
    hr = m_end->SetText(joined);
    // joined is freed as soon as SetText returns.
    free(joined);
    return hr;
}

HRESULT CWizSosHelp::OnPageInit(int32_t pageId) {
    IVQCA* service = Params() != nullptr ? Params()->service : nullptr;
    switch (pageId) {
    case 200:
        return PrepareIntro();
    case 218:
        // Clearing the mode on each visit stops a choice from an earlier pass from surviving a
        // return to this page; only validatePage sets it again.
        if (m_mode != nullptr)
            m_mode->mode = _eSHM_None;
        return S_OK;
    case 216:
    case 215: {
        CVQUI_WPG_Sos_EnterPwd_Datas* record = pageId == 216 ? m_sosPwd : m_otaPwd;
        if (record == nullptr)
            return E_UNEXPECTED;
        // Each password page works on the service and the access file that GetStartPage loaded.
        record->SetObjects(service, m_userAccessFile);
        return S_OK;
    }
    case 217: {
        CVQUI_WPG_Sos_EnterPwd_Datas* chosen = ChosenRecord();
        if (m_newPwd == nullptr || chosen == nullptr)
            return E_UNEXPECTED;
        m_newPwd->SetObjects(service, m_userAccessFile);
        // The new-password page receives the access-file key that the chosen password page
        // obtained.
        m_newPwd->accessFileKey = chosen->accessFileKey;
        return S_OK;
    }
    case 201:
        return PrepareConclusion();
    default:
        // A page id this wizard does not know fails its initialisation.
        return E_INTERNAL;
    }
}

// The result is taken out of the records (and cleared there) only when the
// caller wants the key; whatever stays is closed when the records die.
HRESULT CWizSosHelp::OnEnd() {
    // Without params or a chosen record nothing is handed out.
    SosHelpParams* params = Params();
    CVQUI_WPG_Sos_EnterPwd_Datas* chosen = ChosenRecord();
    if (params == nullptr || chosen == nullptr)
        return S_OK;
    // After a new password the new access replaces the rescue access. The rescue key is released
    // and zeroed so the records do not close it a second time, and only the new key can go to the
    // caller.
    if (m_newPassword != 0 && m_newPwd != nullptr) {
        params->accessId = m_newPwd->accessId;
        if (chosen->rescueKey != 0 && chosen->service != nullptr)
            chosen->service->ReleaseKey(chosen->rescueKey);
        chosen->rescueKey = 0;
        if (params->keyWanted != 0) {
            params->keyHandle = m_newPwd->newKey;
            m_newPwd->newKey = 0;
        }
    } else {
        params->accessId = chosen->accessId;
        if (params->keyWanted != 0) {
            params->keyHandle = chosen->rescueKey;
            chosen->rescueKey = 0;
        }
    }
    return S_OK;
}

// ===================================================================
// The runner
// ===================================================================

void CWizSosHelpGuiThreadSafe::on_ShowWizHelpSos(const VQUI_Settings* settings, IVQCA* service,
                                                 const WCHAR* path, BOOL offerNewPassword,
                                                 KEY_HANDLE* key, GUID* accessId, HRESULT* result) {
    // A null settings block means no parent window and no error box.
    QWidget* parent = settings != nullptr ? reinterpret_cast<QWidget*>(settings->parent) : nullptr;
    const bool showErrors = settings != nullptr && (settings->flags & kRunnerShowErrors) != 0;
    HRESULT hr = S_OK;
    // Availability is checked first, so a disabled rescue reports that status even when service is
    // null.
    if (!IsSosAvailable()) {
        hr = E_VQ_VQUI_SOS_ACCESS_DISABLED;
    } else if (service == nullptr) {
        hr = E_INVALIDARG;
    } else {
        // keyWanted is 1 only when the caller supplied somewhere to put the key; keyHandle starts
        // at 0 and is filled only by OnEnd.
        SosHelpParams params{service, offerNewPassword, key != nullptr ? 1u : 0u, path, 0, GUID{}};
        ComRef<iVQWizSheet> sheet;
        hr = CVQInternalComRootTpl<CWizSosHelp>::CreateInstance(
            IID_iVQWizSheet, reinterpret_cast<void**>(sheet.out()));
        if (SUCCEEDED(hr))
            hr = sheet->Init(parent, &params);
        // Run is a member of the concrete wizard, not of the interface, hence the cast.
        CWizSosHelp* wizard = dynamic_cast<CWizSosHelp*>(sheet.get());
        if (SUCCEEDED(hr))
            hr = wizard != nullptr ? wizard->Run() : E_UNEXPECTED;
        if (SUCCEEDED(hr)) {
            if (accessId != nullptr)
                *accessId = params.accessId;
            if (key != nullptr)
                *key = params.keyHandle;
            // Zeroing after the hand-over keeps the release below from closing a key the caller
            // now owns.
            params.keyHandle = 0;
        }
        // A key the run produced but did not hand out.
        if (params.keyHandle != 0)
            service->ReleaseKey(params.keyHandle);
        // Pages are released whether the run succeeded or not.
        if (sheet)
            sheet->ReleasePages();
    }
    // Cancelling never shows an error box.
    if (FAILED(hr) && hr != E_CANCEL && showErrors)
        ErrorBoxFormatted(parent, hr, kWizSosHelpErrorCaption, kWizSosHelpErrorText);
    if (result != nullptr)
        *result = hr;
}

HRESULT ShowWizSosHelp(const VQUI_Settings* settings, IVQCA* service, const WCHAR* path,
                       BOOL offerNewPassword, KEY_HANDLE* key, GUID* accessId) {
    // call_once registers the meta types once per process, even when several threads call here.
    static std::once_flag registered;
    std::call_once(registered, [] {
        RegisterWizardMetaTypes();
        qRegisterMetaType<const VQUI_Settings*>("const VQUI_Settings *");
    });
    // result stays E_UNEXPECTED if the slot never runs; the slot writes the run's status through
    // the pointer it is given.
    CWizSosHelpGuiThreadSafe object;
    HRESULT result = E_UNEXPECTED;
    return RunWizardSlot(&object, "on_ShowWizHelpSos", &result,
                         [&] {
                             object.on_ShowWizHelpSos(settings, service, path, offerNewPassword,
                                                      key, accessId, &result);
                         },
                         {Q_ARG(const VQUI_Settings*, settings), Q_ARG(IVQCA*, service),
                          Q_ARG(const WCHAR*, path), Q_ARG(BOOL, offerNewPassword),
                          Q_ARG(KEY_HANDLE*, key), Q_ARG(GUID*, accessId),
                          Q_ARG(HRESULT*, &result)});
}
