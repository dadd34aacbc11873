/*
 * Runs the key-file page in two phases: a first Next loads the keys of the chosen file with its
 * password through the record's crypto service and lists them, and a later Next accepts the listed
 * key that is current, storing its handle and the file's path in the record. m_keysListed tells
 * the phases apart, and editing either line edit returns the page to the first phase. m_complete
 * enables Next; it is set from the password text and then by the key list as it fills and as
 * evaluations arrive through Respond. A trust engine is built on each visit unless chain checking
 * is off, and the list evaluates keys against it.
 */
#include "wizards/WPgKeyFile.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QStringList>
#include <QStyle>
#include <QToolButton>

#include <cstdlib>

#include "config/settings.h"
#include "pki/certfiles.h"
#include "runtime/catalogue.h"
#include "runtime/fileutil.h"
#include "runtime/status.h"
#include "widgets/FileDialog.h"
#include "widgets/MessageBox.h"
#include "widgets/QtUIHelpers.h"
#include "widgets/SecureEdit.h"
#include "wizards/internal/keylist.h"
#include "wizards/internal/passwordpages.h"

using namespace wizpwd;

namespace {

// The service's refusals of a key file's form: an unsupported algorithm, key
// type or parameters, damaged content.
bool IsKeyFileFormatRefusal(HRESULT hr) {
    // Only these five codes count as a refusal of the file's form; LoadKeys handles a wrong
    // password and other failures separately.
    return hr == E_VQASN_UNSUPPORTED_ALGORITHM || hr == E_VQASN_INVALID_FILE ||
           hr == E_VQASN_INVALID_ALGORITHM_PARAMS || hr == E_VQASN_INVALID_CONTENT ||
           hr == E_VQASN_UNSUPPORTED_KEY_TYPE;
}

// The arrays LoadKeyFileEx hands out; the handles themselves go to the key
// list (or are closed by it).
struct LoadedKeys {
    KEY_HANDLE* handles = nullptr;
    uint32_t count = 0;
    CountedString* certificates = nullptr;
    CountedString* names = nullptr;
    LoadedKeys() = default;
    LoadedKeys(const LoadedKeys&) = delete;
    LoadedKeys& operator=(const LoadedKeys&) = delete;
    // count bounds both string arrays, and a null array is skipped; the stored handle values are
    // not closed here, only the array holding them is freed.
    ~LoadedKeys() {
        for (uint32_t i = 0; i < count; ++i) {
            if (certificates != nullptr)
                CountedStringFree(certificates[i]);
            if (names != nullptr)
                CountedStringFree(names[i]);
        }
        free(certificates);
        free(names);
        free(handles);
    }
};

// Frees the string when the holder leaves scope, so early returns in LoadKeys need no cleanup.
struct CountedText {
    CountedString p = nullptr;
    ~CountedText() { CountedStringFree(p); }
};

} // namespace

// ---- The record ----

CVQUI_WPG_KeyFile_Datas::~CVQUI_WPG_KeyFile_Datas() {
    ClearPath();
    CountedStringFree(excludedCertificate);
    SetCryptoService(nullptr);
}

void CVQUI_WPG_KeyFile_Datas::SetCryptoService(IVQCA* service) {
    // AddRef comes before Release so that passing the pointer already held never drops its last
    // reference.
    if (service != nullptr)
        service->AddRef();
    if (cryptoService != nullptr)
        cryptoService->Release();
    cryptoService = service;
}

HRESULT CVQUI_WPG_KeyFile_Datas::SetExcludedCertificate(CountedString der) {
    // The copy is made by byte length, since the certificate is binary DER; on a failed copy the
    // old certificate stays.
    CountedString copy = nullptr;
    if (der != nullptr &&
        (copy = CountedStringAllocBytes(der, CountedStringByteLen(der))) == nullptr)
        return E_OUTOFMEMORY;
    CountedStringFree(excludedCertificate);
    excludedCertificate = copy;
    return S_OK;
}

void CVQUI_WPG_KeyFile_Datas::ClearPath() {
    // Resetting to null lets ClearPath run again (from Accept and then the destructor) without a
    // double free.
    free(keyFilePath);
    keyFilePath = nullptr;
}

// ---- The page ----

VQUI_WPG_KeyFileImpl::VQUI_WPG_KeyFileImpl()
    : m_keys(new wizkeys::CKeyList(this, &m_datas.chosenKey, wizkeys::KeyListStyle())) {}

// The list closes its keys while the child widgets still exist.
VQUI_WPG_KeyFileImpl::~VQUI_WPG_KeyFileImpl() {
    m_keys.reset();
}

HRESULT VQUI_WPG_KeyFileImpl::BuildPage() {
    HRESULT hr = LoadUiById(kResFormWPgKeyFile, this);
    if (FAILED(hr))
        return hr;
    QToolButton* browse = findChild<QToolButton*>(QStringLiteral("BrowseTB"));
    QLineEdit* path = findChild<QLineEdit*>(QStringLiteral("KeyFileLE"));
    QLineEdit* password = findChild<QLineEdit*>(QStringLiteral("KeyFilePWDLE"));
    QWidget* pad = findChild<QWidget*>(QStringLiteral("PasswordPad"));
    // Every widget is checked before anything is changed, so a form missing one leaves the page
    // untouched.
    if (browse == nullptr || path == nullptr || password == nullptr || pad == nullptr ||
        findChild<QComboBox*>(QStringLiteral("AvailableKeyCB")) == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    for (const auto& label : {std::make_pair("KeyFileLabel", kWPgKeyFileLabel),
                              std::make_pair("KeyFilePWDLabel", kWPgKeyFilePasswordLabel)}) {
        hr = SetChildLabelTextById(label.second, this, label.first, nullptr, Qt::ElideNone);
        if (FAILED(hr))
            return hr;
    }
    browse->setIcon(QApplication::style()->standardIcon(QStyle::SP_DirOpenIcon));
    QString text;
    LoadResQString(kWPgKeyFileBrowseTip, &text);
    browse->setToolTip(text);
    // A folder picture alone: a screen reader names it by its tip.
    browse->setAccessibleName(text);
    connect(browse, &QToolButton::clicked, this, &VQUI_WPG_KeyFileImpl::_on_browseTB_clicked);
    connect(path, &QLineEdit::textChanged, this, &VQUI_WPG_KeyFileImpl::_on_lineEdit_textChanged);
    // The password field takes the record's password policy.
    hr = SecureEditAttach(password, 0, kSecureEditDuration, nullptr,
                          static_cast<uint32_t>(m_datas.passwordPolicy));
    if (FAILED(hr))
        return hr;
    connect(password, &QLineEdit::textChanged, this,
            &VQUI_WPG_KeyFileImpl::_on_lineEdit_textChanged);
    // The pad starts red, as for an empty password, until the first text change rates it.
    PaintStrengthPad(kPadRed, pad);
    LoadResQString(kWPgKeyFilePadTip, &text);
    pad->setToolTip(text);
    hr = SetChildLabelTextById(kWPgKeyFileKeysLabel, this, "AvailableKeyLabel", nullptr,
                               Qt::ElideNone);
    if (FAILED(hr))
        return hr;
    // The key list and its notes stay hidden until LoadKeys fills them.
    for (const char* name : {"AvailableKeyLabel", "InformativeLabelTitle", "InformativeLabelText",
                             "InformativeIcon", "AvailableKeyCB"}) {
        hr = SetChildVisible(this, name, 0);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

void VQUI_WPG_KeyFileImpl::initializePage() {
    // The engine of an earlier visit is dropped; with chain checking off m_trust stays null and
    // the list gets no engine.
    m_trust.reset();
    if (m_datas.chainCheckOff == 0) {
        // Without an engine no key would ever become usable; a failure to
        // make one ends the wizard instead of leaving Next dead.
        const HRESULT hr = CreateConfiguredTrust(m_trust.out(), m_datas.trustOptions,
                                                 static_cast<uint32_t>(m_datas.keyUsageSetting));
        if (FAILED(hr)) {
            EndWizard(hr);
            return;
        }
    }
    m_keys->SetTrust(m_trust.get());
    m_keys->SetContextCode(m_datas.contextCode);
    QWizardPage::initializePage();
}

bool VQUI_WPG_KeyFileImpl::isComplete() const {
    // Nonzero either because the password is not empty or because the key list reported a usable
    // key.
    return m_complete != 0;
}

void VQUI_WPG_KeyFileImpl::_on_browseTB_clicked() {
    QString caption;
    QString filters;
    LoadResQString(kWPgKeyFileBrowseCaption, &caption);
    LoadResQString(kWPgKeyFileFilters, &filters);
    // Empty parts are kept so that each description stays paired with its pattern.
    const QStringList filterList = filters.split(QLatin1Char('|'), Qt::KeepEmptyParts);
    QString chosen;
    const HRESULT hr =
        GetOpenFileNameGuiThreadSafe(this, &caption, &filterList, nullptr, nullptr, &chosen);
    // Any result but S_OK, or an empty choice, leaves both fields as they were.
    if (hr != S_OK || chosen.isEmpty())
        return;
    QLineEdit* path = findChild<QLineEdit*>(QStringLiteral("KeyFileLE"));
    QLineEdit* password = findChild<QLineEdit*>(QStringLiteral("KeyFilePWDLE"));
    if (path == nullptr || password == nullptr)
        return;
    // Setting the text fires textChanged, which returns the page to the first phase if keys were
    // listed.
    path->setText(chosen);
    password->setFocus();
}

void VQUI_WPG_KeyFileImpl::_on_lineEdit_textChanged() {
    QLineEdit* password = findChild<QLineEdit*>(QStringLiteral("KeyFilePWDLE"));
    QWidget* pad = findChild<QWidget*>(QStringLiteral("PasswordPad"));
    if (password == nullptr || pad == nullptr)
        return;
    // Editing after a listing throws away the listed keys and the chosen handle, and brings back
    // the password field and its pad.
    if (m_keysListed) {
        m_keys->Reset();
        m_datas.chosenKey = 0;
        pad->setVisible(true);
        password->setEnabled(true);
        m_keysListed = false;
    }
    // Only the password decides here; an empty or missing path is caught later in LoadKeys with a
    // message box.
    m_complete = password->text().isEmpty() ? 0 : 1;
    uint32_t level = 0;
    // A failed rating leaves the pad in its previous colour.
    if (SUCCEEDED(SecureEditRatePassword(password, &level, nullptr)))
        PaintStrengthPad(LevelColour(level), pad);
    emit completeChanged();
}

bool VQUI_WPG_KeyFileImpl::validatePage() {
    const HRESULT hr = Validate();
    // S_OK moves on, S_FALSE keeps the page for another try, and any failure ends the wizard with
    // that status.
    if (FAILED(hr)) {
        EndWizard(hr);
        return false;
    }
    return hr == S_OK;
}

HRESULT VQUI_WPG_KeyFileImpl::Validate() {
    if (findChild<QComboBox*>(QStringLiteral("AvailableKeyCB")) == nullptr ||
        findChild<QLineEdit*>(QStringLiteral("KeyFileLE")) == nullptr ||
        findChild<QLineEdit*>(QStringLiteral("KeyFilePWDLE")) == nullptr ||
        findChild<QWidget*>(QStringLiteral("PasswordPad")) == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    // Second phase: only a current key that the list marked usable may be accepted.
    if (m_keysListed) {
        const wizkeys::KeyRecord* key = m_keys->Current();
        if (key == nullptr || key->usable == 0)
            return E_INTERNAL;
        return Accept();
    }
    return LoadKeys();
}

HRESULT VQUI_WPG_KeyFileImpl::LoadKeys() {
    QLineEdit* pathEdit = findChild<QLineEdit*>(QStringLiteral("KeyFileLE"));
    QLineEdit* password = findChild<QLineEdit*>(QStringLiteral("KeyFilePWDLE"));
    QWidget* pad = findChild<QWidget*>(QStringLiteral("PasswordPad"));
    QComboBox* combo = findChild<QComboBox*>(QStringLiteral("AvailableKeyCB"));
    CountedText path;
    HRESULT hr = QStringToCountedString(pathEdit->text(), &path.p);
    if (FAILED(hr))
        return hr;
    // An empty path and a path to no file get the same box, and the user stays on the page.
    if (CountedStringLen(path.p) == 0 || IsExistingFile(path.p) == 0) {
        ErrorBoxById(this, kWPgKeyFileMissingText, kWPgKeyFileMissingCaption);
        return S_FALSE;
    }
    if (m_datas.cryptoService == nullptr)
        return E_UNEXPECTED;

    LoadedKeys loaded;
    {
        // The block ends the secret holder's life right after the load, so the password is held
        // only for that call.
        Taken secret;
        hr = SecureEditTakeText(password, &secret.text);
        if (FAILED(hr))
            return hr;
        hr = m_datas.cryptoService->LoadKeyFileEx(path.p, nullptr, secret.text, &loaded.handles,
                                                  &loaded.count, &loaded.certificates,
                                                  &loaded.names);
    }
    // A file of another kind, of a form the service does not read (openssl's
    // default AES form, say) or damaged: the box names the reason and the
    // user may choose another file.
    if (hr == E_VQ_KEYFILE_NOT_KEYFILE || IsKeyFileFormatRefusal(hr)) {
        ErrorBoxFormatted(this, hr, kWPgKeyFileRefusedCaption, kWPgKeyFileRefusedCaption);
        return S_FALSE;
    }
    if (hr == E_VQ_WRONG_KEYFILE_PASSWORD) {
        // Each wrong password is counted; reaching the limit returns a failure, which validatePage
        // turns into the end of the wizard.
        const HRESULT counted = m_tries.CountWrongToLimit();
        if (FAILED(counted))
            return counted;
        ErrorBoxById(this, kWPgKeyFileWrongText, kWPgKeyFileWrongCaption);
        return S_FALSE;
    }
    if (FAILED(hr))
        return hr;
    // A load that succeeds with no key is explained by its success code: an expired certificate, a
    // trust warning, or otherwise no key at all.
    if (loaded.count == 0) {
        if (hr == S_VQASN_CERT_NOT_VALID_ANYMORE)
            ErrorBoxById(this, kWPgKeyFileExpiredText, kWPgKeyFileExpiredCaption);
        else if (hr == S_VQTRUST_CERT_WARNING)
            ErrorBoxById(this, kWPgKeyFileWarningText, kWPgKeyFileWarningCaption);
        else
            ErrorBoxById(this, kWPgKeyFileNoKeyText, kWPgKeyFileNoKeyCaption);
        return S_FALSE;
    }

    hr = m_keys->Fill(m_datas.cryptoService, loaded.handles, loaded.certificates, loaded.count,
                      QIcon(), &m_complete);
    if (FAILED(hr))
        return hr;
    // Evaluation results come back later through Respond, which may change m_complete.
    m_keys->RequestEvaluations(this);
    if (combo->count() == 0)
        return S_FALSE; // nothing usable was listed; the user may try another file
    password->setEnabled(false);
    pad->setVisible(false);
    combo->setFocus();
    m_keysListed = true;
    // Resetting the title refreshes the page's heading.
    setTitle(title());
    // With an engine the evaluations are still pending, and with several keys the user must
    // choose, so only a single key without an engine is accepted at once.
    if (m_trust || combo->count() != 1)
        return S_FALSE;
    return Accept();
}

HRESULT VQUI_WPG_KeyFileImpl::Accept() {
    wizkeys::KeyRecord* key = m_keys->Current();
    if (key == nullptr)
        return E_INTERNAL;
    // A key whose certificate equals the excluded one is refused with the same-keys message, and
    // the page stays.
    if (m_datas.excludedCertificate != nullptr &&
        CompareBlobs(m_datas.excludedCertificate, key->certificate) == 0) {
        ErrorBoxFormatted(this, E_VQ_SAME_KEYS, kWPgKeyFileRefusedCaption,
                          kWPgKeyFileRefusedCaption);
        return S_FALSE;
    }
    QLineEdit* pathEdit = findChild<QLineEdit*>(QStringLiteral("KeyFileLE"));
    WCHAR* path = nullptr;
    const HRESULT hr = QStringToWide(pathEdit->text(), &path);
    if (FAILED(hr))
        return hr;
    // The old path is freed before the new heap copy takes its place.
    m_datas.ClearPath();
    m_datas.keyFilePath = path;
    m_datas.chosenKey = key->keyHandle;
    // The list is told that this key's handle now belongs to the record's chosenKey.
    m_keys->MarkHandedOut(key);
    setTitle(title());
    return S_OK;
}

void VQUI_WPG_KeyFileImpl::Respond(uint64_t cookie, uint32_t requestId, IUnknown* result) {
    (void)cookie;
    // The cookie is ignored; the request id alone matches the result to its key.
    m_keys->Respond(requestId, result, &m_complete);
}

HRESULT CreateKeyFilePage(iVQWizPage** page) {
    // The page is built through the shared wizard-page factory.
    return CreateWizPage<VQUI_WPG_KeyFileImpl>(page);
}
