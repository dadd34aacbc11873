/*
 * Builds the certificate tab's form and fills its certificate table from files the user picks.
 * DetectPkiFileType classifies each picked file. A certificate is loaded and judged alone. A
 * PKCS#12 file is opened through the password dialog and a PKCS#7 bundle is decoded, and both then
 * pass their certificates through AddCertificateList. Any other file is tried as an access file.
 * Every row gets its own copies of path and encoding and its own reference, and judge_ judges it
 * before it enters the table. Init must run first: it stores the options and readies the judge
 * that Setup and every later row rely on.
 */
#include "accessui/PanelCertificate.h"

#include <QLabel>
#include <QLayout>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <cstdlib>
#include <string>

#include "access/accessfile.h"
#include "access/accessfileformat.h"
#include "accessui/CertificateTable.h"
#include "config/settings.h"
#include "pki/certapi.h"
#include "pki/certfiles.h"
#include "pki/p7certlist.h"
#include "runtime/catalogue.h"
#include "runtime/comroot.h"
#include "runtime/status.h"
#include "widgets/FileDialog.h"
#include "widgets/MessageBox.h"
#include "widgets/PfxPwdDialog.h"
#include "widgets/QtUIHelpers.h"

namespace {

// Catalogue ids of the texts loaded through LoadResQString, ErrorBoxById and FormatCatalogString.
constexpr uint32_t kTextSelect = 0x6005C;
constexpr uint32_t kTextOpenCaption = 0x60060;
constexpr uint32_t kTextOpenFilters = 0x60061;
constexpr uint32_t kTextNothingCheckedCaption = 0x60072;
constexpr uint32_t kTextNothingChecked = 0x60073;
constexpr uint32_t kTextCannotUseCaption = 0x602F8;
constexpr uint32_t kTextNoneUsable = 0x602FA;
// Handed unchanged to iAccessFile::LoadFromPath.
constexpr uint32_t kAccessFileLoadFlags = 6;
// Used when the attempts setting has no record or its policy value is zero.
constexpr uint32_t kDefaultPasswordAttempts = 5;

// A malloc array of counted strings with its count, freed whole.
struct CountedArray {
    CountedString* items = nullptr;
    uint32_t count = 0;
    CountedArray() = default;
    CountedArray(const CountedArray&) = delete;
    CountedArray& operator=(const CountedArray&) = delete;
    // Frees every item, then the array. Copying is deleted so that an array is freed exactly once.
    ~CountedArray() {
        for (uint32_t i = 0; items != nullptr && i < count; ++i)
            CountedStringFree(items[i]);
        free(items);
    }
};

// Owns one counted string and frees it at scope end, so each early return in AddFile releases the
// path and the file content.
struct CountedHolder {
    CountedString value = nullptr;
    CountedHolder() = default;
    CountedHolder(const CountedHolder&) = delete;
    CountedHolder& operator=(const CountedHolder&) = delete;
    ~CountedHolder() { CountedStringFree(value); }
};

// With no setting record the policy value is never read. A policy value of 0 also falls back, so 0
// gives 5 tries and 3 gives 3.
uint32_t PasswordAttempts() {
    if (GetSettingRecord(kSettingPasswordsAttempts) == nullptr)
        return kDefaultPasswordAttempts;
    const uint32_t attempts = GetPolicyDword(kSettingPasswordsAttempts);
    return attempts != 0 ? attempts : kDefaultPasswordAttempts;
}

} // namespace

CPanelCertificate::CPanelCertificate(QWidget* parent) : QWidget(parent) {}

CPanelCertificate::~CPanelCertificate() = default;

// A null options pointer is refused before anything is stored. The judge is set up before the form
// so that every row added later is judged in the configured trust mode.
HRESULT CPanelCertificate::Init(AddAccessOptions* options) {
    if (options == nullptr)
        return E_INVALIDARG;
    options_ = options;
    judge_.Init(options->trustMode);
    return Setup();
}

// Fails with E_QT_OBJECT_NOT_FOUND when BrowseCertTB is missing, even when certificate files are
// not allowed, and when CentralLayout is missing, before any table is made.
HRESULT CPanelCertificate::Setup() {
    HRESULT hr = LoadUiById(kResFormPanelCertificate, this);
    if (FAILED(hr))
        return hr;
    if (layout() != nullptr)
        layout()->setContentsMargins(9, 9, 9, 9);
    // Set before the table exists, because the table later copies this label's text as its
    // accessible name.
    SetChildLabelTextById(kTextSelect, this, "SelectLabel", nullptr, Qt::ElideNone);
    auto* browse = findChild<QToolButton*>(QStringLiteral("BrowseCertTB"));
    if (browse == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    // Hidden first and shown only when the options allow certificate files, so no browse path
    // opens otherwise.
    browse->hide();
    if (options_->allowCertificateFiles) {
        browse->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
        // A folder picture alone: named, for the eye and for a screen reader,
        // by the caption of the file dialog it opens.
        QString caption;
        LoadResQString(kTextOpenCaption, &caption);
        browse->setToolTip(caption);
        browse->setAccessibleName(caption);
        browse->show();
        connect(browse, &QToolButton::clicked, this, &CPanelCertificate::_browseCert);
    }
    auto* central = findChild<QVBoxLayout*>(QStringLiteral("CentralLayout"));
    if (central == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    // Parented to the panel, which deletes it; its key name is that of the options.
    table_ = new CCertificateTableWidget(this);
    table_->Init(options_->keyName, false);
    central->addWidget(table_);
    // A screen reader names a table by its accessible name only (a label's
    // buddy names fields): the table takes the text of the label above it.
    if (auto* select = findChild<QLabel*>(QStringLiteral("SelectLabel"))) {
        select->setBuddy(table_);
        table_->setAccessibleName(select->text());
    }
    // The table can ask for a browse too, and it reaches the same dialog as the tool button.
    connect(table_, &CCertificateTableWidget::browseFilesAsked, this,
            &CPanelCertificate::_browseCert);
    connect(table_, &CCertificateTableWidget::reCheckAsked, this, &CPanelCertificate::_reCheckCert);
    return S_OK;
}

// The filter text is one catalogue string with its entries separated by '|'. The dialog key is the
// options' key name, empty when there is none, with \OpenCertFiles appended. A cancel, a failure
// or an empty choice adds nothing.
void CPanelCertificate::_browseCert() {
    QString caption;
    QString filterText;
    LoadResQString(kTextOpenCaption, &caption);
    LoadResQString(kTextOpenFilters, &filterText);
    const QStringList filters = filterText.split(QLatin1Char('|'));
    const QString keyPath =
        QString::fromWCharArray(
            options_ != nullptr && options_->keyName != nullptr ? options_->keyName : L"") +
        QStringLiteral("\\OpenCertFiles");
    const std::wstring key = keyPath.toStdWString();
    QStringList paths;
    if (GetOpenFileNamesGuiThreadSafe(this, &caption, &filters, nullptr, key.c_str(), &paths) !=
            S_OK ||
        paths.isEmpty())
        return;
    AddFiles(paths);
}

// Unchecked rows are dropped before the new files come, so a fresh pick replaces rows left
// unchecked and keeps the checked ones. The result of each AddFile is ignored, so one bad file
// does not stop the rest.
void CPanelCertificate::AddFiles(const QStringList& paths) {
    if (table_ == nullptr)
        return;
    table_->RemoveUncheckedRows();
    for (const QString& path : paths)
        AddFile(path);
}

// Both the wide path and the content come from CountedHolder and are freed on every return. Every
// branch but the default returns from inside the switch.
HRESULT CPanelCertificate::AddFile(const QString& path) {
    if (table_ == nullptr || options_ == nullptr)
        return E_UNEXPECTED;
    CountedHolder widePath;
    HRESULT hr = QStringToCountedString(path, &widePath.value);
    if (FAILED(hr))
        return hr;
    uint32_t type = kPkiBlobUnknown;
    CountedHolder content;
    hr = DetectPkiFileType(widePath.value, &type, &content.value);
    if (FAILED(hr))
        return hr;
    switch (type) {
    case kPkiBlobCertificate:
    case kPkiBlobCertificateText: {
        iCertApi* certificate = nullptr;
        int usable = 0;
        HRESULT status = S_OK;
        // Besides the object, this gives whether the certificate may wrap a key and its check
        // status, both stored on the row.
        hr = CCertificateJudge::LoadCertificate(content.value, &certificate, &usable, &status);
        if (FAILED(hr))
            return hr;
        // Releases the load's reference at return, because AddCertificateRow takes a reference of
        // its own.
        ComRef<iCertApi> holder(certificate);
        return AddCertificateRow(certificate, content.value, widePath.value, usable, status);
    }
    case kPkiBlobPkcs12:
    case kPkiBlobPkcs12Text: {
        // The decrypted certificates land in a CountedArray, freed after AddCertificateList has
        // copied each one into its row.
        CountedArray certificates;
        hr = ExecPfxPwdDialog(this, TRUE, widePath.value, options_->cryptoService, 0,
                              PasswordAttempts(), &certificates.items, &certificates.count,
                              options_->passwordPolicyBaseId);
        if (FAILED(hr))
            return hr;
        return AddCertificateList(widePath.value, certificates.items, certificates.count);
    }
    case kPkiBlobPkcs7:
    case kPkiBlobPkcs7Text: {
        iP7CertListApi* list = nullptr;
        hr = CreateP7CertListApi(&list);
        if (FAILED(hr))
            return hr;
        ComRef<iP7CertListApi> holder(list);
        CountedArray certificates;
        hr = list->SetEncodedRef(&content.value);
        // Decode and GetCertificates run only if each step before them succeeded. The first
        // failure is returned and no row is added.
        if (SUCCEEDED(hr))
            hr = list->Decode();
        if (SUCCEEDED(hr))
            hr = list->GetCertificates(&certificates.items, &certificates.count);
        if (FAILED(hr))
            return hr;
        return AddCertificateList(widePath.value, certificates.items, certificates.count);
    }
    default:
        break;
    }
    // A file of no certificate kind is accepted only when its bytes carry an access file header;
    // otherwise, and for empty content, it is reported as of unknown format.
    BYTE* payload = nullptr;
    uint32_t payloadSize = 0;
    if (content.value == nullptr ||
        FAILED(ReadAccessFileHeader(reinterpret_cast<BYTE*>(content.value),
                                    CountedStringByteLen(content.value), &payload, &payloadSize)))
        return E_VQ_UNKNOWN_ASN_FILE_FORMAT;
    iAccessFile* accessFile = nullptr;
    hr = CreateAccessFile(&accessFile);
    if (FAILED(hr))
        return hr;
    ComRef<iAccessFile> holder(accessFile);
    // The access file is loaded again from its path; the content read above served only for the
    // header check.
    hr = accessFile->LoadFromPath(widePath.value, kAccessFileLoadFlags);
    if (FAILED(hr))
        return hr;
    return AddAccessFileRow(accessFile, widePath.value);
}

// Certificates that fail to load are skipped and the list still returns S_OK. Each row copies
// entry.der, which points into the caller's array, so the array only has to outlive this call.
HRESULT CPanelCertificate::AddCertificateList(CountedString path, const CountedString* encodings,
                                              uint32_t count) {
    struct Loaded {
        iCertApi* certificate;
        CountedString der;
        int usable;
        HRESULT status;
    };
    QList<Loaded> loaded;
    // First every authority reaches the engine, then the rows are judged: a
    // file may hold a certificate before its issuer.
    for (uint32_t i = 0; encodings != nullptr && i < count; ++i) {
        Loaded entry = {nullptr, encodings[i], 0, S_OK};
        if (FAILED(CCertificateJudge::LoadCertificate(encodings[i], &entry.certificate,
                                                      &entry.usable, &entry.status)))
            continue;
        if (entry.status == S_VQASN_CERT_IS_AN_AUTHORITY)
            judge_.AddChainCertificate(entry.der);
        // The list keeps the load's reference until the second pass releases it.
        loaded.append(entry);
    }
    for (const Loaded& entry : loaded) {
        AddCertificateRow(entry.certificate, entry.der, path, entry.usable, entry.status);
        entry.certificate->Release();
    }
    return S_OK;
}

// The row copies both strings and adds its own reference, so the caller keeps ownership of what it
// passed. usable is reduced to 0 or 1. The judge sets the row's state before the table sees it. If
// the row cannot be added, it is freed with everything it holds.
HRESULT CPanelCertificate::AddCertificateRow(iCertApi* certificate, CountedString der,
                                             CountedString path, int usable, HRESULT status) {
    auto* row = new (std::nothrow) CertificateRow;
    if (row == nullptr)
        return E_OUTOFMEMORY;
    row->kind = kCertRowFromFile;
    row->path = CountedStringAllocBytes(path, CountedStringByteLen(path));
    row->der = CountedStringAllocBytes(der, CountedStringByteLen(der));
    if (row->path == nullptr || row->der == nullptr) {
        FreeCertificateRow(row);
        return E_OUTOFMEMORY;
    }
    certificate->AddRef();
    row->certificate = certificate;
    row->usable = usable != 0 ? 1 : 0;
    judge_.JudgeNewRow(row, status, table_);
    const HRESULT hr = table_->AddRow(row);
    if (FAILED(hr)) {
        FreeCertificateRow(row);
        return hr;
    }
    table_->resizeColumnsToContents();
    return S_OK;
}

// Access file rows are marked trusted without any judging and carry no encoding, only the path and
// a reference to the loaded file.
HRESULT CPanelCertificate::AddAccessFileRow(iAccessFile* accessFile, CountedString path) {
    auto* row = new (std::nothrow) CertificateRow;
    if (row == nullptr)
        return E_OUTOFMEMORY;
    row->kind = kCertRowAccessFile;
    row->state = kCertRowTrusted;
    row->path = CountedStringAllocBytes(path, CountedStringByteLen(path));
    if (row->path == nullptr) {
        FreeCertificateRow(row);
        return E_OUTOFMEMORY;
    }
    accessFile->AddRef();
    row->accessFile = accessFile;
    const HRESULT hr = table_->AddRow(row);
    if (FAILED(hr)) {
        FreeCertificateRow(row);
        return hr;
    }
    table_->resizeColumnsToContents();
    return S_OK;
}

// Only certificate rows read from files are checked again; access file and other rows are ignored.
void CPanelCertificate::_reCheckCert() {
    CertificateRow* row = nullptr;
    if (table_ == nullptr || FAILED(table_->GetCurrentRow(&row)) || row == nullptr ||
        row->kind != kCertRowFromFile)
        return;
    judge_.ReCheckRow(row, table_);
}

// Without a table the list stays empty and the plain nothing-checked box is shown. When the table
// reports refused certificates, their text is set into the catalogue message and that box is shown
// instead.
BOOL CPanelCertificate::HasNoCheckedRow() {
    QList<CertificateRow*> rows;
    if (table_ != nullptr)
        table_->GetCheckedRows(&rows);
    if (!rows.isEmpty())
        return FALSE;
    const QString refused = table_ != nullptr ? table_->RefusedCertificates() : QString();
    if (refused.isEmpty()) {
        ErrorBoxById(this, kTextNothingChecked, kTextNothingCheckedCaption);
        return TRUE;
    }
    const std::wstring lines = refused.toStdWString();
    WCHAR* text = FormatCatalogString(kTextNoneUsable, lines.c_str());
    ErrorBoxCaptionId(this, text, kTextCannotUseCaption);
    FreeCatalogString(text);
    return TRUE;
}

// The table's checked rows go to the two callbacks, certificates to one and access files to the
// other, with the count returned through added.
HRESULT CPanelCertificate::AddAccesses(AddCertificateCallback onAddCertificate,
                                       AddAccessFileCallback onAddAccessFile, void* context,
                                       uint32_t* added) {
    return AddCheckedTableRows(this, table_, onAddCertificate, onAddAccessFile, context, added);
}
