/*
 * Provides a wizard page that shows the current access key and the chosen new key side by side
 * and, on the first Finish, replaces the old key. The shared record holds counted references to
 * the crypto service and the personal access object, plus the new key handle and a completion
 * callback. initializePage rebuilds both descriptions into page-owned labels and certificate
 * objects. validatePage runs Replace once. After that, m_done switches the page from making the
 * change to letting the wizard close.
 */
#include "wizards/WPgChangeAutoKey.h"

#include <QLabel>
#include <QList>
#include <QString>
#include <QWidget>
#include <QWizard>

#include <cstring>

#include "personal/PersonalAccessFile.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "widgets/QtUIHelpers.h"
#include "wizards/internal/wizardkit.h"

namespace {

using wizardkit::KeyInfoHolder;

// The pointer is nulled after release, so a later call on the same field does nothing; the
// destructor relies on this after earlier drops.
template <class T> void ReleaseInto(T** held) {
    if (*held != nullptr)
        (*held)->Release();
    *held = nullptr;
}

void FreeInto(CountedString* held) {
    CountedStringFree(*held);
    *held = nullptr;
}

// *access is nulled first, so failures leave no stale interface.
HRESULT UserAccessOf(IUnknown* object, iVQUserAccess** access) {
    *access = nullptr;
    if (object == nullptr)
        return E_UNEXPECTED;
    return object->QueryInterface(IID_iVQUserAccess, reinterpret_cast<void**>(access));
}

} // namespace

// ---- The record ----

_CWPgChangeAutoKey_Datas::~_CWPgChangeAutoKey_Datas() {
    // Setting null releases whatever each field still holds.
    SetPersonalAccess(nullptr);
    SetCryptoService(nullptr);
}

void _CWPgChangeAutoKey_Datas::SetCryptoService(IVQCA* service) {
    // The new object is referenced before the old one is released, so setting the same object
    // again cannot drop its last reference.
    if (service != nullptr)
        service->AddRef();
    ReleaseInto(&cryptoService);
    cryptoService = service;
}

void _CWPgChangeAutoKey_Datas::SetPersonalAccess(IUnknown* access) {
    if (access != nullptr)
        access->AddRef();
    ReleaseInto(&personalAccess);
    personalAccess = access;
}

// ---- The page ----

CWPgChangeAutoKeyImpl::~CWPgChangeAutoKeyImpl() {
    DropCertificates();
    FreeInto(&m_oldLabel);
    FreeInto(&m_newLabel);
}

void CWPgChangeAutoKeyImpl::DropCertificates() {
    FreeInto(&m_oldCertificate);
    ReleaseInto(&m_oldCertObject);
    FreeInto(&m_newCertificate);
    ReleaseInto(&m_newCertObject);
}

HRESULT CWPgChangeAutoKeyImpl::BuildPage() {
    // Only a failure to load the form fails the build.
    const HRESULT hr = LoadUiById(kResFormWPgConclusion, this);
    if (FAILED(hr))
        return hr;
    // Texts that cannot be set leave the form's own: the page still works.
    SetChildGroupBoxTitleById(kWPgChangeAutoKeyOldTitle, this, "OldAccessGB");
    SetChildGroupBoxTitleById(kWPgChangeAutoKeyNewTitle, this, "NewAccessGB");
    SetChildLabelTextById(kWPgChangeAutoKeyInformative, this, "InformativeLabel", nullptr,
                          Qt::ElideNone);
    return S_OK;
}

void CWPgChangeAutoKeyImpl::initializePage() {
    ShowChosenHeadings(m_datas.titleId, m_datas.subtitleId);
    const HRESULT hr = DescribeAccesses();
    // If a side cannot be described, the wizard ends with that error and the base initialization
    // is skipped.
    if (FAILED(hr)) {
        EndWizard(hr);
        return;
    }
    QWizardPage::initializePage();
}

HRESULT CWPgChangeAutoKeyImpl::DescribeAccesses() {
    // Earlier results are dropped first, because initializePage can run again when the page is
    // revisited.
    DropCertificates();
    FreeInto(&m_oldLabel);
    FreeInto(&m_newLabel);
    m_newClass = 0;
    ComRef<iVQUserAccess> access;
    HRESULT hr = UserAccessOf(m_datas.personalAccess, access.out());
    if (FAILED(hr))
        return hr;
    if (m_datas.cryptoService == nullptr)
        return E_UNEXPECTED;
    hr = access->GetKeyIdentity(&m_oldLabel, nullptr);
    if (FAILED(hr))
        return hr;
    // The old side must be a certificate or password access. Only a certificate access brings a
    // certificate and decoded object; a password access keeps just its label.
    const uint32_t oldClass = access->GetKeyKind();
    if (oldClass == kAccessKindCertificate) {
        hr = access->GetCertificate(&m_oldCertificate, &m_oldCertObject);
        if (FAILED(hr))
            return hr;
    } else if (oldClass != kAccessKindPassword) {
        return E_UNEXPECTED;
    }

    KeyInfoHolder info;
    hr = m_datas.cryptoService->GetKeyInfo(m_datas.newKey, &info.r);
    if (FAILED(hr))
        return hr;
    m_newClass = info.r.kind;
    if (m_newClass == kAccessKindCertificate) {
        if (info.r.keyBlob == nullptr)
            return E_UNEXPECTED;
        // The page keeps its own copy of the new key's certificate. Replace later passes this copy
        // to ReplaceKeyEx.
        m_newCertificate =
            CountedStringAllocBytes(info.r.keyBlob, CountedStringByteLen(info.r.keyBlob));
        if (m_newCertificate == nullptr)
            return E_OUTOFMEMORY;
        hr = CreateCertApi(&m_newCertObject);
        if (SUCCEEDED(hr))
            hr = m_newCertObject->SetEncodedCopy(&m_newCertificate);
        if (SUCCEEDED(hr))
            hr = m_newCertObject->Decode();
        if (SUCCEEDED(hr))
            hr = m_newCertObject->GetSubjectDisplayName(&m_newLabel);
        if (FAILED(hr))
            return hr;
    } else if (m_newClass == kAccessKindPassword) {
        // The label falls back from the first text to the second, then to an empty string.
        const WCHAR* name = info.r.firstText != nullptr ? info.r.firstText : info.r.secondText;
        m_newLabel = CountedStringDup(name != nullptr ? name : L"");
        if (m_newLabel == nullptr)
            return E_OUTOFMEMORY;
    } else {
        return E_UNEXPECTED;
    }

    hr = ShowSide("OldAccessLabel", "OldAccessExpiration", "OldAccessIcon", oldClass, m_oldLabel,
                  m_oldCertObject);
    // The new side is shown only if the old side was shown without error.
    if (SUCCEEDED(hr))
        hr = ShowSide("NewAccessLabel", "NewAccessExpiration", "NewAccessIcon", m_newClass,
                      m_newLabel, m_newCertObject);
    return hr;
}

HRESULT CWPgChangeAutoKeyImpl::ShowSide(const char* labelName, const char* expirationName,
                                        const char* iconName, uint32_t accessClass,
                                        const WCHAR* label, iCertApi* certificate) {
    // Only the expiration label is required. The access label and the icon may be missing without
    // failing.
    auto* expiration = findChild<QLabel*>(QString::fromLatin1(expirationName));
    if (expiration == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    SetChildLabelText(label != nullptr ? label : L"", this, labelName, nullptr, Qt::ElideNone);
    auto* icon = findChild<QWidget*>(QString::fromLatin1(iconName));
    uint64_t notBefore = 0, notAfter = 0;
    // The expiry date is shown only for a certificate access whose validity can be read; otherwise
    // the label is hidden.
    if (accessClass == kAccessKindCertificate && certificate != nullptr &&
        SUCCEEDED(certificate->GetValidity(&notBefore, &notAfter))) {
        expiration->setText(QString::fromWCharArray(FormatDateStatic(&notAfter)));
        expiration->show();
    } else {
        expiration->hide();
    }
    // A missing image leaves the icon empty.
    if (icon != nullptr)
        SetBackgroundImage(accessClass == kAccessKindCertificate ? kResImageCertificateAccess
                                                                 : kResImagePasswordAccess,
                           icon);
    return S_OK;
}

// The first Finish: the change. The page stays in every case; after a
// change it shows its conclusion and the next Finish closes the wizard.
bool CWPgChangeAutoKeyImpl::validatePage() {
    if (m_done != 0)
        return true;
    // A failed change keeps the wizard on this page.
    if (FAILED(Replace()))
        return false;
    SetChildLabelTextById(kWPgChangeAutoKeyDone, this, "InformativeLabel", nullptr, Qt::ElideNone);
    if (QWizard* owner = wizard()) {
        // Only the Finish button remains, renamed for closing.
        owner->setButtonLayout(
            QList<QWizard::WizardButton>{QWizard::Stretch, QWizard::FinishButton});
        QString text;
        LoadResQString(kWPgChangeAutoKeyFinish, &text);
        owner->setButtonText(QWizard::FinishButton, text);
    }
    setFinalPage(true);
    m_done = 1;
    // Returning false keeps the wizard on the page to show the conclusion. The next Finish takes
    // the m_done path.
    return false;
}

HRESULT CWPgChangeAutoKeyImpl::Replace() {
    IVQCA* service = m_datas.cryptoService;
    // A zero new key handle means no key was chosen.
    if (service == nullptr || m_datas.newKey == 0)
        return E_UNEXPECTED;
    ComRef<iVQUserAccess> access;
    HRESULT hr = UserAccessOf(m_datas.personalAccess, access.out());
    GUID oldId{};
    if (SUCCEEDED(hr))
        hr = access->GetKeyIdentity(nullptr, &oldId);
    KeyInfoHolder info;
    if (SUCCEEDED(hr))
        hr = service->GetKeyInfo(m_datas.newKey, &info.r);
    if (FAILED(hr))
        return hr;
    GUID newId{};
    static_assert(sizeof newId == sizeof info.r.keyId, "a key id is a GUID");
    // The new key's id is copied byte for byte from the key info into a GUID for ReplaceKey and
    // the callback.
    memcpy(&newId, info.r.keyId, sizeof newId);
    // A personal access file is wrapped again with its own key, which the
    // user's current access opens first.
    if (access->GetType() == kUserAccessFile) {
        hr = access->Unlock(service, 0, 0, 0, nullptr, nullptr, nullptr);
        if (FAILED(hr))
            return hr;
    }
    // m_newCertificate is set by DescribeAccesses only for a certificate key. That choice of call
    // therefore depends on initializePage having run first.
    if (m_newCertificate == nullptr)
        hr = access->ReplaceKey(service, m_datas.newKey, &newId, 0, TRUE);
    else
        hr = access->ReplaceKeyEx(service, m_newCertificate, m_datas.newKey, &newId, 0, TRUE,
                                  nullptr);
    if (FAILED(hr))
        return hr;
    // The callback runs only after a successful replacement, with both the old and new key ids.
    if (m_datas.callback != nullptr)
        m_datas.callback(m_datas.callbackContext, 0, service, &oldId, &newId, m_datas.newKey,
                         m_datas.callbackArgument, 0);
    return S_OK;
}

// Creates the page through the shared wizard page factory.
HRESULT CreateChangeAutoKeyPage(iVQWizPage** page) {
    return CreateWizPage<CWPgChangeAutoKeyImpl>(page);
}
