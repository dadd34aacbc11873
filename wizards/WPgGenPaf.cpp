#include "wizards/WPgGenPaf.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QGroupBox>
#include <QLabel>
#include <QString>
#include <QWidget>
#include <QWizard>

#include "access/accessfile.h"
#include "access/accessops.h"
#include "access/enckey.h"
#include "access/wrappings.h"
#include "personal/PersonalAccessFile.h"
#include "personal/UserAccess.h"
#include "runtime/catalogue.h"
#include "runtime/fileutil.h"
#include "runtime/paths.h"
#include "runtime/status.h"
#include "widgets/QtUIHelpers.h"
#include "wizards/WPgKeyType.h"
#include "wizards/internal/wizardkit.h"

namespace {

using wizardkit::CountedHolder;
using wizardkit::KeyInfoHolder;

// The key-kind strip is cut as the key-type page cuts it (its tiles are
// 25 pixels wide: tile n is the key of source n + 1).
constexpr int kKeyKindTileSize = 25;
constexpr int kAccessFileTileSize = 24;
// How a key was presented (the key description's second record value).
constexpr uint32_t kKeySourcePassword = 1;
constexpr uint32_t kKeySourceToken = 3;
// The proof opens the file as the personal access does.
constexpr uint32_t kOpenForProof = 3;

const QString kBlue = QStringLiteral("color: rgb(0, 0, 255);");
const QString kBlack = QStringLiteral("color: rgb(0, 0, 0);");

// The wait cursor over the whole application while the holder lives.
struct WaitCursor {
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
};

} // namespace

// ---- The record ----

CVQUI_WPG_GenPaf_Datas::~CVQUI_WPG_GenPaf_Datas() {
    SetCryptoService(nullptr);
    CountedStringFree(path);
}

void CVQUI_WPG_GenPaf_Datas::SetCryptoService(IVQCA* service) {
    if (service != nullptr)
        service->AddRef();
    if (cryptoService != nullptr)
        cryptoService->Release();
    cryptoService = service;
}

HRESULT CVQUI_WPG_GenPaf_Datas::SetPath(const WCHAR* value) {
    CountedString copy = nullptr;
    if (value != nullptr && (copy = CountedStringDup(value)) == nullptr)
        return E_OUTOFMEMORY;
    CountedStringFree(path);
    path = copy;
    return S_OK;
}

// ---- The page ----

HRESULT CWPgGenPafImpl::BuildPage() {
    HRESULT hr = LoadUiById(kResFormWPgGenPaf, this);
    if (FAILED(hr))
        return hr;
    SetChildGroupBoxTitleById(kWPgGenPafKeyGroup, this, "KeyGroupBox");
    SetChildGroupBoxTitleById(kWPgGenPafFileGroup, this, "PafGroupBox");
    SetChildLabelText(L"", this, "KeyLabel", nullptr, Qt::ElideNone);
    SetChildLabelText(L"", this, "PafLabel", nullptr, Qt::ElideNone);
    QWidget* icon = findChild<QWidget*>(QStringLiteral("PafIconWidget"));
    if (icon == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    SetBackgroundTile(kResImageAccessFiles24, kAccessFileTileSize, kAccessFileTileSize,
                      kAccessFileTile, icon);
    return S_OK;
}

void CWPgGenPafImpl::initializePage() {
    const HRESULT hr = ShowSummary();
    if (FAILED(hr)) {
        EndWizard(hr);
        return;
    }
    QWizardPage::initializePage();
}

// The file and the key, before anything is written.
HRESULT CWPgGenPafImpl::ShowSummary() {
    IVQCA* service = m_datas.cryptoService;
    if (service == nullptr || m_datas.keyHandle == 0)
        return E_INTERNAL;
    CountedHolder defaultPath;
    const WCHAR* path = m_datas.path;
    if (path == nullptr) {
        const HRESULT hr = GetDefaultPersonalAccessFilePath(&defaultPath.p, nullptr);
        if (FAILED(hr))
            return hr;
        path = defaultPath.p;
    }
    SetChildLabelText(PathFileNamePart(path), this, "PafLabel", nullptr, Qt::ElideNone);
    SetChildToolTip(path, this, "PafLabel");

    KeyInfoHolder info;
    HRESULT hr = service->GetKeyInfo(m_datas.keyHandle, &info.r);
    if (FAILED(hr))
        return hr;
    const uint32_t source = info.r.recordValues[1];
    if (source < kKeySourcePassword || source > kKeySourceToken)
        return E_NOTIMPL;
    SetChildLabelText(info.r.firstText != nullptr ? info.r.firstText : L"", this, "KeyLabel",
                      nullptr, Qt::ElideNone);
    if (source == kKeySourcePassword)
        SetChildToolTipById(kWPgGenPafPasswordTip, this, "KeyLabel");
    else
        SetChildToolTip(info.r.secondText != nullptr ? info.r.secondText : L"", this, "KeyLabel");
    QWidget* icon = findChild<QWidget*>(QStringLiteral("KeyIconWidget"));
    if (icon == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    SetBackgroundTile(kResImageKeyKinds, kKeyKindTileSize, kKeyKindTileSize,
                      static_cast<int>(source - 1), icon);
    SetChildLabelTextById(kWPgGenPafReady, this, "ConclusionLabel", &kBlue, Qt::ElideNone);
    return S_OK;
}

void CWPgGenPafImpl::SetButtonsEnabled(bool enabled) {
    QWizard* sheet = wizard();
    if (sheet == nullptr)
        return;
    for (QWizard::WizardButton which :
         {QWizard::CancelButton, QWizard::BackButton, QWizard::FinishButton}) {
        if (QAbstractButton* button = sheet->button(which))
            button->setEnabled(enabled);
    }
}

HRESULT CWPgGenPafImpl::Create(CountedString* written) {
    IVQCA* service = m_datas.cryptoService;
    const KEY_HANDLE key = m_datas.keyHandle;
    if (service == nullptr || key == 0)
        return E_INTERNAL;
    HRESULT hr = CreatePersonalAccessFile(service, m_datas.path, key, 0, written, nullptr);
    if (FAILED(hr))
        return hr;
    // The personal access catches up with the new file; what it finds does
    // not change the outcome.
    SyncNewPersonalAccessFile();

    // The proof: the file as written opens with the chosen key.
    ComRef<iAccessFile> file;
    ComRef<iCtlWrappings> wrappings;
    hr = CreateAccessFile(file.out());
    if (SUCCEEDED(hr))
        hr = file->LoadFromPath(*written, kOpenForProof);
    if (SUCCEEDED(hr))
        hr = file->GetWrappings(wrappings.out());
    iEncryptionKey* fileKey = SUCCEEDED(hr) ? file->GetKeyPtr() : nullptr;
    if (SUCCEEDED(hr) && fileKey == nullptr)
        hr = E_UNEXPECTED;
    GUID id{};
    if (SUCCEEDED(hr))
        hr = service->GetKeyGuid(key, reinterpret_cast<uint8_t*>(&id));
    if (SUCCEEDED(hr))
        hr = UnwrapContainerKey(service, wrappings.get(), fileKey, &id, key, 0, 0, nullptr);
    if (fileKey != nullptr && fileKey->HasKeyHandle())
        fileKey->ReleaseKeyHandle(service);
    return hr;
}

bool CWPgGenPafImpl::validatePage() {
    if (m_state == 2)
        return true;
    if (m_state == 1)
        return false;
    // Busy before the event loop runs: whatever it delivers now finds the
    // creation under way and is refused.
    m_state = 1;
    SetButtonsEnabled(false);
    SetChildLabelTextById(kWPgGenPafCreating, this, "ConclusionLabel", &kBlack, Qt::ElideNone);
    QCoreApplication::processEvents();

    // The file that was not there before and is after a failure was written
    // by this attempt, whether or not the creation handed its path out.
    CountedHolder target;
    if (m_datas.path != nullptr)
        target.p = CountedStringDup(m_datas.path);
    else
        GetDefaultPersonalAccessFilePath(&target.p, nullptr);
    const bool existed = target.p != nullptr && IsExistingFile(target.p);

    CountedHolder written;
    HRESULT hr = S_OK;
    {
        WaitCursor wait;
        hr = Create(&written.p);
        if (SUCCEEDED(hr))
            hr = m_datas.SetPath(written.p);
    }
    if (FAILED(hr)) {
        if (written.p != nullptr)
            RemoveFileIfExists(written.p);
        else if (!existed && target.p != nullptr)
            RemoveFileIfExists(target.p);
        m_state = 0;
        EndWizard(hr);
        SetButtonsEnabled(true);
        return false;
    }
    SetChildLabelTextById(kWPgGenPafCreated, this, "ConclusionLabel", &kBlack, Qt::ElideNone);
    SetChildToolTip(written.p, this, "PafLabel");
    setFinalPage(true);
    QString finish;
    LoadResQString(kWPgGenPafFinish, &finish);
    setButtonText(QWizard::FinishButton, finish);
    if (QWizard* sheet = wizard()) {
        sheet->setButtonLayout({QWizard::Stretch, QWizard::FinishButton});
        if (QAbstractButton* button = sheet->button(QWizard::FinishButton))
            button->setEnabled(true);
    }
    m_state = 2;
    return false; // the user presses Finish again to leave
}

HRESULT CreateGenPafPage(iVQWizPage** page) {
    return CreateWizPage<CWPgGenPafImpl>(page);
}
