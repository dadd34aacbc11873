/*
 * Replaces the key of a certificate (RSA) access in a container's wrappings. CWizardReplaceRSAKey
 * reads the old access's certificate at start and offers only key-file and token keys. At page 205
 * it fills the summary record with references to the service, the wrappings and the container key,
 * plus the access id and the chosen key. On its first Next, the summary page proves that the user
 * holds the old key, unwraps the container key with it and swaps in the new key. OnEnd moves the
 * new key into the runner's record, and RunReplaceRsaKeyWizard hands it to the caller or closes
 * it.
 */
#include "wizards/WizReplaceRsaKey.h"

#include <QLabel>
#include <QList>
#include <QString>
#include <QWizard>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "access/accessops.h"
#include "config/settings.h"
#include "runtime/catalogue.h"
#include "runtime/checks.h"
#include "runtime/paths.h"
#include "runtime/status.h"
#include "widgets/OpenWnd.h"
#include "widgets/OpenWndService.h"
#include "widgets/QtUIHelpers.h"
#include "wizards/WPgIntro.h"
#include "wizards/WPgKeyFile.h"
#include "wizards/WPgKeyType.h"
#include "wizards/WPgTokenP11.h"
#include "wizards/WizardPageTables.h"
#include "wizards/internal/wizardkit.h"

namespace {

using wizardkit::CatalogHolder;
using wizardkit::KeyInfoHolder;

// The context code of a container's accesses dialog, and the trust options
// its key pages use (the access-control options added to the default).
constexpr int32_t kContextContainerAccesses = 5;
constexpr uint32_t kTrustOptionsContainer = 261;
constexpr uint32_t kTrustOptionsDefault = 256;
// The prompt asks for an administrator's key, without the rescue way.
constexpr unsigned kProofPromptFlags = kOpenOptAdministrator | kOpenOptPlain;

// Clears the access record on every return. Copying is deleted, so the record is cleared exactly
// once.
struct AccessInfoHolder {
    VQCA_AccessInfo r{};
    AccessInfoHolder() = default;
    AccessInfoHolder(const AccessInfoHolder&) = delete;
    AccessInfoHolder& operator=(const AccessInfoHolder&) = delete;
    ~AccessInfoHolder() { ClearAccessInfo(&r); }
};

// Frees a malloc'd wide string, such as the result of PathLastComponent, when the holder goes out
// of scope.
struct HeapHolder {
    WCHAR* p = nullptr;
    ~HeapHolder() { free(p); }
};

// Releases the object and nulls the slot, so a second call, for example from Clear or
// FreeAccesses, does nothing.
template <class T> void ReleaseInto(T** slot) {
    if (*slot != nullptr) {
        (*slot)->Release();
        *slot = nullptr;
    }
}

// Frees the string and nulls the slot, so freeing the same member again does nothing.
void FreeCounted(CountedString* slot) {
    CountedStringFree(*slot);
    *slot = nullptr;
}

// Null in gives null out. The callers here check the source first, so a null result means the copy
// could not be allocated.
CountedString CopyBytes(CountedString source) {
    return source != nullptr ? CountedStringAllocBytes(source, CountedStringByteLen(source))
                             : nullptr;
}

// Decodes a DER certificate into a new object; its subject's display name and
// its end of validity go where asked.
HRESULT LoadCertificate(CountedString der, iCertApi** object, CountedString* subject,
                        uint64_t* notAfter) {
    // On any failure the subject string is freed and *object is left unchanged; the ComRef drops
    // the half-built object.
    ComRef<iCertApi> cert;
    HRESULT hr = CreateCertApi(cert.out());
    if (SUCCEEDED(hr))
        hr = cert->SetEncodedCopy(&der);
    if (SUCCEEDED(hr))
        hr = cert->Decode();
    if (SUCCEEDED(hr))
        hr = cert->GetSubjectDisplayName(subject);
    uint64_t notBefore = 0;
    if (SUCCEEDED(hr))
        hr = cert->GetValidity(&notBefore, notAfter);
    if (FAILED(hr)) {
        FreeCounted(subject);
        return hr;
    }
    *object = cert.detach();
    return S_OK;
}

// The handles the service holds now: the proof key the prompt hands out may
// be one of them (a key at hand), which belongs to whoever opened it.
std::vector<KEY_HANDLE> HeldKeys(IVQCA* service) {
    // The service's record array is freed once its handles are copied. If enumeration fails, the
    // list stays empty.
    std::vector<KEY_HANDLE> held;
    KeyInfoRecord* records = nullptr;
    uint32_t count = 0;
    if (SUCCEEDED(service->EnumKeys(&records, &count))) {
        for (uint32_t i = 0; i < count; ++i)
            held.push_back(records[i].keyHandle);
        FreeKeyInfoArray(records, count);
    }
    return held;
}

} // namespace

// ===================================================================
// The summary page's record
// ===================================================================

void CVQUI_WPG_CWPgReplaceRSAKey_Datas::Clear() {
    // newKey is only forgotten, not released: the key still belongs to its key page's record until
    // OnEnd takes it.
    ReleaseInto(&service);
    ReleaseInto(&wrappings);
    ReleaseInto(&containerKey);
    newKey = 0;
}

void CVQUI_WPG_CWPgReplaceRSAKey_Datas::Fill(IVQCA* service_, iCtlWrappings* wrappings_,
                                             iEncryptionKey* containerKey_, const GUID* accessId_,
                                             KEY_HANDLE newKey_) {
    // Clear first drops the references from an earlier fill, so revisiting page 205 does not leak
    // them. The new references are AddRef'd before they are stored.
    Clear();
    if (service_ != nullptr)
        service_->AddRef();
    if (wrappings_ != nullptr)
        wrappings_->AddRef();
    if (containerKey_ != nullptr)
        containerKey_->AddRef();
    service = service_;
    wrappings = wrappings_;
    containerKey = containerKey_;
    accessId = accessId_ != nullptr ? *accessId_ : GUID{};
    newKey = newKey_;
}

// ===================================================================
// The summary page
// ===================================================================

VQUI_WPG_ReplaceRSAKeyImpl::~VQUI_WPG_ReplaceRSAKeyImpl() {
    // The page's own copies of both certificates, names and objects go with it.
    FreeAccesses();
}

// Frees only the page's own copies; m_datas keeps its references until Clear.
void VQUI_WPG_ReplaceRSAKeyImpl::FreeAccesses() {
    FreeCounted(&m_oldName);
    FreeCounted(&m_oldCert);
    ReleaseInto(&m_oldCertObject);
    m_oldExpiry = 0;
    FreeCounted(&m_newName);
    FreeCounted(&m_newCert);
    ReleaseInto(&m_newCertObject);
    m_newExpiry = 0;
}

HRESULT VQUI_WPG_ReplaceRSAKeyImpl::BuildPage() {
    // Only a form that fails to load fails the page. The group titles, icons and label below are
    // decoration.
    const HRESULT hr = LoadUiById(kResFormWPgReplaceRsaKey, this);
    if (FAILED(hr))
        return hr;
    // What follows only decorates the page: a failure leaves it usable.
    (void)SetChildGroupBoxTitleById(kWPgReplaceRsaKeyOldGroup, this, "OldAccessGB");
    (void)SetChildGroupBoxTitleById(kWPgReplaceRsaKeyNewGroup, this, "NewAccessGB");
    for (const char* name : {"OldAccessIcon", "NewAccessIcon"})
        if (QWidget* icon = findChild<QWidget*>(QString::fromLatin1(name)))
            (void)SetBackgroundImage(kResImageRsaAccess, icon);
    (void)SetChildLabelTextById(kWPgReplaceRsaKeyBefore, this, "InformativeLabel", nullptr,
                                Qt::ElideNone);
    return S_OK;
}

void VQUI_WPG_ReplaceRSAKeyImpl::initializePage() {
    // The headings come from the record that page 205's init filled. A load failure ends the
    // wizard with that status.
    ShowChosenHeadings(m_datas.titleId, m_datas.subtitleId);
    const HRESULT hr = LoadAccesses();
    if (FAILED(hr))
        EndWizard(hr);
}

HRESULT VQUI_WPG_ReplaceRSAKeyImpl::LoadAccesses() {
    // Each visit starts from scratch: copies left from an earlier visit are freed first.
    FreeAccesses();
    if (m_datas.wrappings == nullptr || m_datas.service == nullptr)
        return E_UNEXPECTED;
    ComRef<iCtlWrapping> wrapping;
    uint32_t position = 0;
    // The wrapping is looked up by access id. A success that returns no wrapping counts as not
    // found.
    HRESULT hr = m_datas.wrappings->Find(&m_datas.accessId, wrapping.out(), &position);
    if (SUCCEEDED(hr) && !wrapping)
        hr = E_NOTFOUND;
    AccessInfoHolder access;
    if (SUCCEEDED(hr))
        hr = wrapping->GetAccessInfo(&access.r);
    if (FAILED(hr))
        return hr;
    // A password access has no certificate to show or prove, so it is refused with E_NOTIMPL.
    if (access.r.kind == kAccessKindPassword)
        return E_NOTIMPL;
    if (access.r.kind != kAccessKindCertificate || access.r.certificate == nullptr)
        return E_UNEXPECTED;
    // The certificate is copied because the access holder clears the record when this function
    // returns.
    m_oldCert = CopyBytes(access.r.certificate);
    if (m_oldCert == nullptr)
        return E_OUTOFMEMORY;
    hr = LoadCertificate(m_oldCert, &m_oldCertObject, &m_oldName, &m_oldExpiry);
    if (FAILED(hr))
        return hr;

    KeyInfoHolder key;
    hr = m_datas.service->GetKeyInfo(m_datas.newKey, &key.r);
    if (FAILED(hr))
        return hr;
    // The new key is shown as a certificate's name and end date or, for a password key, as its
    // label with no date.
    if (key.r.kind == kAccessKindCertificate) {
        if (key.r.keyBlob == nullptr)
            return E_UNEXPECTED;
        m_newCert = CopyBytes(key.r.keyBlob);
        if (m_newCert == nullptr)
            return E_OUTOFMEMORY;
        hr = LoadCertificate(m_newCert, &m_newCertObject, &m_newName, &m_newExpiry);
        if (FAILED(hr))
            return hr;
    } else if (key.r.kind == kAccessKindPassword) {
        m_newName = CountedStringDup(key.r.firstText != nullptr ? key.r.firstText : L"");
        if (m_newName == nullptr)
            return E_OUTOFMEMORY;
    } else {
        return E_UNEXPECTED;
    }

    // A key without certificate has no end of validity: its field stays
    // empty.
    // (FormatDateStatic answers in one buffer: each text is copied at once.)
    const QString newExpiry = m_newCertObject != nullptr
                                  ? QString::fromWCharArray(FormatDateStatic(&m_newExpiry))
                                  : QString();
    const struct {
        const char* label;
        QString text;
    } labels[] = {
        {"OldAccessLabel", QString::fromWCharArray(m_oldName)},
        {"OldAccessExpiration", QString::fromWCharArray(FormatDateStatic(&m_oldExpiry))},
        {"NewAccessLabel", QString::fromWCharArray(m_newName)},
        {"NewAccessExpiration", newExpiry},
    };
    // Every label must exist on the form. The first missing label fails the load and leaves the
    // earlier labels already set.
    for (const auto& label : labels) {
        QLabel* child = findChild<QLabel*>(QString::fromLatin1(label.label));
        if (child == nullptr)
            return E_QT_OBJECT_NOT_FOUND;
        child->setText(label.text);
    }
    return S_OK;
}

bool VQUI_WPG_ReplaceRSAKeyImpl::validatePage() {
    // Second click: the replacement is done and the page is final, so the wizard may finish.
    if (m_done != 0)
        return true;
    // First click: Replace runs and the page stays either way. After a success, the user sees the
    // done text and a Close button and clicks again.
    if (m_oldCertObject != nullptr)
        (void)Replace(); // the prompt and the services told the user themselves
    return false;
}

// Proves that the user holds the key of the access being replaced, then
// replaces that access's key in the wrappings. Stops at the first failure,
// the wrappings untouched.
HRESULT VQUI_WPG_ReplaceRSAKeyImpl::Replace() {
    // Replace needs the references that Fill put into the record; without them, nothing is
    // prompted.
    IVQCA* service = m_datas.service;
    if (service == nullptr || m_datas.wrappings == nullptr || m_datas.containerKey == nullptr)
        return E_UNEXPECTED;
    ComRef<iOpenWnd> prompt;
    // Each step runs only if the previous one succeeded, and the first failure returns before any
    // key is opened.
    HRESULT hr = CreateOpenWnd(prompt.out());
    // The replacement's prompt speaks as the container's: the same 46 texts.
    if (SUCCEEDED(hr))
        hr = prompt->Init(service, OpenPromptDefaultTexts, kOpenPromptTextCount,
                          kOpenPromptDefaultHeader);
    HeapHolder name;
    if (SUCCEEDED(hr))
        hr = PathLastComponent(m_oldName, &name.p);
    CatalogHolder title;
    if (SUCCEEDED(hr)) {
        title.p = LoadCatalogString(kWPgReplaceRsaKeyPromptTitle);
        hr = prompt->SetWndTexts(title.p, name.p, L"", L"",
                                 GetPolicyBool(kSettingConstantOpenTitle));
    }
    if (FAILED(hr))
        return hr;

    // The snapshot is taken before the prompt, so a key the service already held can be told apart
    // from one the prompt opened.
    const std::vector<KEY_HANDLE> held = HeldKeys(service);
    KEY_HANDLE proof = 0;
    // Asks for the old certificate's key in administrator mode. A cancel or a failure returns with
    // the wrappings unchanged.
    hr = PromptKeyForCertificate(service, m_oldCert, m_oldCertObject, kProofPromptFlags, prompt.p,
                                 nullptr, &proof);
    if (FAILED(hr))
        return hr;
    GUID keyId = {};
    hr = service->GetKeyGuid(proof, reinterpret_cast<uint8_t*>(&keyId));
    // Unwrapping the container key with the proof key is the proof of ownership. Only after it
    // succeeds is the access's key replaced by the new key.
    if (SUCCEEDED(hr))
        hr = UnwrapContainerKey(service, m_datas.wrappings, m_datas.containerKey, &keyId, proof, 0,
                                0, nullptr);
    if (SUCCEEDED(hr))
        hr = ReplaceAccessKey(service, m_datas.wrappings, m_datas.containerKey, &m_datas.accessId,
                              m_datas.newKey, 0);
    // The proof key was opened for this check alone, unless it is a key the
    // service already held for someone else.
    bool borrowed = false;
    // Example: with held keys {7, 9}, a proof key 9 was already open and is left alone, while a
    // proof key 12 was opened here and is closed.
    for (KEY_HANDLE h : held)
        borrowed = borrowed || h == proof;
    if (!borrowed)
        service->ReleaseKey(proof);
    if (FAILED(hr))
        return hr;

    (void)SetChildLabelTextById(kWPgReplaceRsaKeyDone, this, "InformativeLabel", nullptr,
                                Qt::ElideNone);
    // On success the page becomes final, and its only button is Finish, relabelled Close.
    setFinalPage(true);
    if (QWizard* sheet = wizard()) {
        sheet->setButtonLayout(QList<QWizard::WizardButton>()
                               << QWizard::Stretch << QWizard::FinishButton);
        QString close;
        LoadResQString(kWPgReplaceRsaKeyClose, &close);
        sheet->setButtonText(QWizard::FinishButton, close);
    }
    // Makes the next call to validatePage return true.
    m_done = 1;
    return S_OK;
}

HRESULT CreateReplaceRsaKeyPage(iVQWizPage** page) {
    return CreateWizPage<VQUI_WPG_ReplaceRSAKeyImpl>(page);
}

// ===================================================================
// The wizard
// ===================================================================

CWizardReplaceRSAKey::~CWizardReplaceRSAKey() {
    // Frees what GetStartPage loaded.
    CountedStringFree(m_oldCert);
    CountedStringFree(m_oldSubject);
    if (m_oldCertObject != nullptr)
        m_oldCertObject->Release();
}

HRESULT CWizardReplaceRSAKey::GetPageTable() {
    return BuildWizardReplaceRSAKeyPageTable(&m_pages, &m_count);
}

HRESULT CWizardReplaceRSAKey::GetStartPage(int32_t* startPageId, uint32_t* reserved) {
    (void)startPageId; // the first entry
    (void)reserved;
    VQUI_stReplaceRSAKeyParams* params = Params();
    // The runtime checks flag missing wrappings or a missing service; the test after them still
    // refuses both with E_INVALIDARG.
    VQ_RUNTIME_CHECK(params != nullptr && params->wrappings != nullptr);
    VQ_RUNTIME_CHECK(params == nullptr || params->service != nullptr);
    if (params == nullptr || params->wrappings == nullptr || params->service == nullptr)
        return E_INVALIDARG;
    m_accessId = params->accessId;

    ComRef<iCtlWrapping> wrapping;
    uint32_t position = 0;
    HRESULT hr = params->wrappings->Find(&m_accessId, wrapping.out(), &position);
    if (SUCCEEDED(hr) && !wrapping)
        hr = E_NOTFOUND;
    AccessInfoHolder access;
    if (SUCCEEDED(hr))
        hr = wrapping->GetAccessInfo(&access.r);
    // Only an access with a certificate can be replaced here. Its bytes are copied below because
    // the holder clears the record on return.
    if (SUCCEEDED(hr) && access.r.certificate == nullptr)
        hr = E_UNEXPECTED;
    if (FAILED(hr))
        return hr;
    // Earlier values are dropped first, so a repeated start does not leak them.
    CountedStringFree(m_oldCert);
    m_oldCert = CopyBytes(access.r.certificate);
    if (m_oldCert == nullptr)
        return E_OUTOFMEMORY;
    ReleaseInto(&m_oldCertObject);
    FreeCounted(&m_oldSubject);
    hr = LoadCertificate(m_oldCert, &m_oldCertObject, &m_oldSubject, &m_oldExpiry);
    if (FAILED(hr))
        return hr;

    // Example: with key files disabled and tokens allowed, m_kindForced is 1 and m_forcedKind is
    // the token kind. With both disabled, the wizard does not start.
    const bool noKeyFile = GetPolicyBool(kSettingDisableKeyFileAccess) != FALSE;
    const bool noToken = GetPolicyBool(kSettingDisableTokenAccess) != FALSE;
    if (noKeyFile && noToken)
        return E_VQ_NO_ACCESS_MODE_AVAILABLE;
    m_kindForced = noKeyFile || noToken ? 1 : 0;
    m_forcedKind = noKeyFile ? uint32_t{kKeyKindToken} : noToken ? uint32_t{kKeyKindKeyFile} : 0u;
    return S_OK;
}

void CWizardReplaceRSAKey::FetchDatas() {
    m_intro = PageDatas<CVQUI_WPG_CWPgIntro_Datas>(200);
    m_keyType = PageDatas<CVQUI_WPG_KeyType_Datas>(201);
    m_keyFile = PageDatas<CVQUI_WPG_KeyFile_Datas>(203);
    m_token = PageDatas<CVQUI_WPG_TokenP11_Datas>(204);
    m_summary = PageDatas<CVQUI_WPG_CWPgReplaceRSAKey_Datas>(205);
}

HRESULT CWizardReplaceRSAKey::OnInitDone() {
    FetchDatas();
    return S_OK;
}

// With a forced kind, the key-kind page's choice is ignored.
uint32_t CWizardReplaceRSAKey::KindInForce() const {
    if (m_kindForced != 0)
        return m_forcedKind;
    return m_keyType != nullptr ? m_keyType->chosenKind : 0;
}

int32_t CWizardReplaceRSAKey::GetNextPage(int32_t currentPageId) {
    // Only the key-kind page routes: key file goes to 203 and token to 204. Anything else, such as
    // 0 or the hidden password kind, goes back to 201.
    if (currentPageId != 201 || m_keyType == nullptr)
        return currentPageId;
    switch (m_keyType->chosenKind) {
    case kKeyKindKeyFile:
        return 203;
    case kKeyKindToken:
        return 204;
    default:
        return 201;
    }
}

// Returns the field's address so that OnEnd can take the key and zero the field. A password or
// unknown kind has no field.
KEY_HANDLE* CWizardReplaceRSAKey::NewKeyField() const {
    switch (KindInForce()) {
    case kKeyKindKeyFile:
        return m_keyFile != nullptr ? &m_keyFile->chosenKey : nullptr;
    case kKeyKindToken:
        return m_token != nullptr ? &m_token->chosenKey : nullptr;
    default:
        return nullptr;
    }
}

HRESULT CWizardReplaceRSAKey::PrepareKeyPage(uint32_t kind) {
    VQUI_stReplaceRSAKeyParams* params = Params();
    // The context code sets both the pages' context and their trust options. Key usage and
    // password rules come from the runner's arguments.
    const wizardkit::KeyPageSettings settings = {params->service,
                                                 static_cast<uint32_t>(params->contextCode),
                                                 params->contextCode == kContextContainerAccesses
                                                     ? kTrustOptionsContainer
                                                     : kTrustOptionsDefault,
                                                 wizardkit::PolicyChainCheckOff(),
                                                 params->keyUsageSetting,
                                                 params->passwordRuleSetting};
    // The old certificate is excluded: the new key must be another one.
    if (kind == kKeyKindKeyFile) {
        if (m_keyFile == nullptr)
            return E_UNEXPECTED;
        return wizardkit::PrepareKeyFilePage(m_keyFile, settings, m_oldCert);
    }
    if (m_token == nullptr)
        return E_UNEXPECTED;
    // The token page gets its own copy, which this function does not free, while the key-file page
    // gets m_oldCert itself.
    CountedString excluded = CopyBytes(m_oldCert);
    if (excluded == nullptr)
        return E_OUTOFMEMORY;
    wizardkit::PrepareTokenPage(m_token, settings, excluded);
    return S_OK;
}

HRESULT CWizardReplaceRSAKey::OnPageInit(int32_t pageId) {
    FetchDatas();
    VQUI_stReplaceRSAKeyParams* params = Params();
    if (params == nullptr)
        return E_UNEXPECTED;
    switch (pageId) {
    case 200: {
        if (m_intro == nullptr)
            return E_UNEXPECTED;
        CatalogHolder text;
        // An old certificate without a subject shows an empty name.
        text.p = FormatCatalogString(kWizReplaceRsaKeyIntroText,
                                     m_oldSubject != nullptr ? m_oldSubject : L"",
                                     FormatDateStatic(&m_oldExpiry));
        if (text.p == nullptr)
            return E_OUTOFMEMORY;
        return m_intro->SetText(text.p);
    }
    case 201: {
        if (m_keyType == nullptr)
            return E_UNEXPECTED;
        wizardkit::PreselectTokenIfPresent(params->service, m_keyType);
        // Only keys with a certificate can take an RSA access's place.
        m_keyType->hidePassword = 1;
        return S_OK;
    }
    case 203:
        return PrepareKeyPage(kKeyKindKeyFile);
    case 204:
        return PrepareKeyPage(kKeyKindToken);
    case 205: {
        if (m_summary == nullptr)
            return E_UNEXPECTED;
        // Clear before Fill drops the previous visit's references. Reaching page 205 without a key
        // on the chosen kind's page is an internal error.
        m_summary->Clear();
        KEY_HANDLE* field = NewKeyField();
        const KEY_HANDLE key = field != nullptr ? *field : 0;
        if (key == 0)
            return E_INTERNAL;
        m_summary->Fill(params->service, params->wrappings, params->containerKey, &params->accessId,
                        key);
        m_summary->titleId = kWizReplaceRsaKeyHeading;
        m_summary->subtitleId = kWizReplaceRsaKeySubheading;
        return S_OK;
    }
    default:
        return E_INTERNAL;
    }
}

// The new key leaves its page's record here: from now on the caller (when
// it asked for the key) or this function owns it.
HRESULT CWizardReplaceRSAKey::OnEnd() {
    VQUI_stReplaceRSAKeyParams* params = Params();
    // Without the runner's record there is nowhere to hand the key, and OnEnd still succeeds.
    if (params == nullptr)
        return S_OK;
    KEY_HANDLE* field = NewKeyField();
    const KEY_HANDLE key = field != nullptr ? *field : 0;
    // The field is zeroed so that the page record no longer owns the key.
    if (field != nullptr)
        *field = 0;
    // The key goes to the runner when it was asked for; otherwise it is closed here.
    if (params->wantKey != 0)
        params->newKey = key;
    else if (key != 0 && params->service != nullptr)
        params->service->ReleaseKey(key);
    return S_OK;
}

// ===================================================================
// The runner
// ===================================================================

HRESULT RunReplaceRsaKeyWizard(QWidget* parent, IVQCA* service, int contextCode,
                               iCtlWrappings* wrappings, iEncryptionKey* containerKey,
                               const GUID* accessId, KEY_HANDLE* newKey, int keyUsageSetting,
                               int passwordRuleSetting) {
    // The runtime check flags a null accessId, and the code after it still refuses one.
    VQ_RUNTIME_CHECK(accessId != nullptr);
    if (accessId == nullptr)
        return E_INVALIDARG;
    // wantKey is set only when there is both a service and an out-pointer. The access id is
    // copied, and the out key starts at 0.
    VQUI_stReplaceRSAKeyParams params = {keyUsageSetting,
                                         passwordRuleSetting,
                                         service,
                                         contextCode,
                                         wrappings,
                                         containerKey,
                                         *accessId,
                                         service != nullptr && newKey != nullptr ? 1u : 0u,
                                         0};
    ComRef<iVQWizSheet> sheet;
    HRESULT hr = CVQInternalComRootTpl<CWizardReplaceRSAKey>::CreateInstance(
        IID_iVQWizSheet, reinterpret_cast<void**>(sheet.out()));
    if (SUCCEEDED(hr))
        hr = sheet->Init(parent, &params);
    // Run is called on the concrete class; a failed cast fails the run with E_UNEXPECTED.
    CWizardReplaceRSAKey* wizard = dynamic_cast<CWizardReplaceRSAKey*>(sheet.get());
    if (SUCCEEDED(hr))
        hr = wizard != nullptr ? wizard->Run() : E_UNEXPECTED;
    if (SUCCEEDED(hr)) {
        if (params.wantKey != 0)
            *newKey = params.newKey;
        hr = S_OK;
    } else if (params.newKey != 0) {
        service->ReleaseKey(params.newKey); // a key the failed run did not hand out
    }
    // The pages hold the service, the wrappings, the container key and the
    // listed keys, and each page holds the wizard: releasing the pages and
    // then the wizard (ComRef) lets all of it go now, not with the parent.
    if (sheet)
        sheet->ReleasePages();
    return hr;
}
