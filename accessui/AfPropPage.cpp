// The access-file page: one access file shown with its accesses (in an
// accesses control), a description and the file's digest; Apply writes the
// edited accesses into the file and saves it.
#include <QApplication>
#include <QComboBox>
#include <QFileInfo>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QTimer>

#include <sys/stat.h>

#include <cstdlib>
#include <cwchar>

#include "access/accesschecks.h"
#include "access/accesstree.h"
#include "access/afloader.h"
#include "access/afutils.h"
#include "access/ctlobject.h"
#include "access/rescueaccess.h"
#include "accessui/AccessesCtrl.h"
#include "accessui/AccessesTreeView.h"
#include "accessui/AddAccessOptions.h"
#include "accessui/AfPropSheet.h"
#include "accessui/internal/AfPropSheet.h"
#include "accessui/internal/ComSteps.h"
#include "config/settings.h"
#include "crypto/algcatalogue.h"
#include "personal/AccessUnlock.h"
#include "personal/MandatoryAccesses.h"
#include "personal/PersonalAccessFile.h"
#include "personal/UserAccess.h"
#include "runtime/catalogue.h"
#include "runtime/fileutil.h"
#include "runtime/status.h"
#include "widgets/MessageBox.h"
#include "widgets/QtUIHelpers.h"
#include "widgets/ReplacePwdDlg.h"

namespace {

// Texts of the page.
enum : uint32_t {
    // The Plain and Policy variants are chosen by whether the path lies in a policy folder, and
    // the Named variants when the file has a non-empty name, which is formatted into the text.
    kTextDescPlainNamed = 852018, // %ls: the display text
    kTextDescPlain = 852019,
    kTextDescPolicyNamed = 852020, // %ls
    kTextDescPolicy = 852021,
    kTextDescPlainOptionalNamed = 852024, // %ls
    kTextDescPlainOptional = 852025,
    kTextDescPolicyOptionalNamed = 852026, // %ls
    kTextDescPolicyOptional = 852027,
    kTextDescPlainMode = 852022,
    kTextDescPolicyMode = 852023,
    kTextDescPlainModeOptional = 852028,
    kTextDescPolicyModeOptional = 852029,
    kTextNoFile = 852030,
    kTextFailed = 852031,
    kTextPreparing = 852032,
    kTextAccessListTitle = 852034,
    kTextAdd = 852035,
    kTextRemove = 852036,
    kTextProperties = 852037,
    kTextHashTitle = 852038,
    kTextNoDigest = 852039,
    kTextAddTitle = 852040,
    kTextAddHeader = 852041, // %ls: the file name
    kTextPasswordTitle = 852042,
    kTextPasswordHeader = 852043,
    kTextPasswordTitleMode = 852044,
    kTextPasswordHeaderMode = 852045,
    kTextError = 852046,
    kTextApplyCaption = 852047,
    kTextNewFileCaption = 852048,
    kTextErrorFallback = 852049,
    kTextUnlockCaption = 852050,
    kTextUnlockPrompt = 852051,
    kTextAddHeaderNoPath = 852052,
};

// The add-access dialog's texts for an access file.
const AddAccessTexts kPageAddTexts = {{0x6004C, 0x6004D, 0x6004E, 0x6004F, 0x60050, 0x60051,
                                       0x60052, 0x60053, 0x60054, 0x60055, 0x60056, 0x60057,
                                       0x60058, 0x60059, 0x6005A, 0x6005B}};

// Control option bits the page sets that the control hands on unread.
enum : uint32_t {
    kCtlAlways = 0x1,
    kCtlRoleSwitch = 0x2000,
    kCtlNoSosPassword = 0x4000,
    kCtlBit8000 = 0x8000,
    // Set in place of all editing bits when the page is read-only.
    kCtlReadOnly = 0x10000,
    kCtlBit40000 = 0x40000,
};

// Prompt flags of the unlock.
constexpr uint32_t kPromptNoAdmin = 0x200;
// Added to the unlock prompt flags, and kUnwrapFlagged to the unwrap flags, only when the control
// asks for a key handle with its flag set.
constexpr uint32_t kPromptFlagged = 0x400000;
constexpr uint32_t kUnwrapFlagged = 0x1000000;

// The wait lets the page show its preparing text and wait cursor before the new file is created.
constexpr int kNewFileDelayMs = 500;

// Returned by CreateNewFile when the page options do not allow creating a new file.
constexpr HRESULT kNewFileRefused = static_cast<HRESULT>(0x807A0356);
// Counted as absence by PathIsAbsent, along with E_FILE_NOT_FOUND.
constexpr HRESULT kPathNotFound = static_cast<HRESULT>(0x80070003);

// Frees its counted string on scope exit, so every early return in the methods below releases what
// a getter handed out.
struct CountedHolder {
    CountedString p = nullptr;
    ~CountedHolder() { CountedStringFree(p); }
};

QString FromCounted(CountedString text) {
    if (text == nullptr)
        return QString();
    // The length comes from the counted string, not from a terminator.
    return QString::fromWCharArray(text, static_cast<int>(CountedStringLen(text)));
}

QString FormatCatalog(uint32_t id, const WCHAR* argument) {
    // A null argument is formatted as an empty string; a failed format yields an empty QString.
    WCHAR* text = FormatCatalogString(id, argument != nullptr ? argument : L"");
    const QString result = text != nullptr ? QString::fromWCharArray(text) : QString();
    FreeCatalogString(text);
    return result;
}

// A heap wide copy of a QString (null when it cannot be made).
WCHAR* WideCopy(const QString& text) {
    WCHAR* copy = nullptr;
    if (FAILED(QStringToWide(text, &copy)))
        return nullptr;
    return copy;
}

// The folder of a path (null when it has none); heap copy.
WCHAR* FolderOf(const WCHAR* path) {
    if (path == nullptr)
        return nullptr;
    const WCHAR* slash = wcsrchr(path, L'/');
    if (slash == nullptr)
        return nullptr;
    // A slash at the start keeps the root: "/x.kaf" gives "/", and "/a/b.kaf" gives "/a".
    const size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
    auto* folder = static_cast<WCHAR*>(malloc((length + 1) * sizeof(WCHAR)));
    if (folder == nullptr)
        return nullptr;
    wmemcpy(folder, path, length);
    folder[length] = 0;
    return folder;
}

bool HasAccessFileExtension(const WCHAR* path) {
    const size_t length = wcslen(path);
    // Case-insensitive, and at least one character must precede the extension: "a.kaf" (length 5)
    // passes, ".kaf" alone does not.
    return length >= 5 && wcscasecmp(path + length - 4, L".kaf") == 0;
}

// Nothing at the path: no entry, or a missing folder on the way.
bool PathIsAbsent(const WCHAR* path) {
    struct stat info = {};
    const HRESULT hr = StatPath(path, &info);
    // Any other stat failure, such as a denied folder, counts as present, so LoadOrPrepare returns
    // the load's own status.
    return hr == E_FILE_NOT_FOUND || hr == kPathNotFound;
}

bool InPolicyFolder(const WCHAR* path) {
    WCHAR** folders = nullptr;
    uint32_t count = 0;
    if (FAILED(ReadAccessFileCopyFolderList(&folders, &count, nullptr)) || folders == nullptr)
        return false;
    bool inside = false;
    for (uint32_t i = 0; i < count; ++i) {
        // A case-insensitive prefix test. Empty entries are skipped, and the loop runs to the end
        // even after a match so that every entry is freed.
        if (folders[i] != nullptr && folders[i][0] != 0 &&
            wcsncasecmp(path, folders[i], wcslen(folders[i])) == 0)
            inside = true;
        free(folders[i]);
    }
    free(folders);
    return inside;
}

// Only the owner's bits count: r-- for the owner makes the page read-only.
bool OwnerMayOnlyRead(const WCHAR* path) {
    struct stat info = {};
    // Only the owner bits are compared: mode 0444 masks to 0400 and is read-only, while 0600 or
    // 0500 is not. A failed stat counts as not read-only.
    return SUCCEEDED(StatPath(path, &info)) && (info.st_mode & 0700) == 0400;
}

} // namespace

HRESULT CreateAfPage(iVQAF_AfPropPage** out) {
    return CVQInternalComRootTpl<CVQAF_AfPage>::CreateInstance(IID_iVQAF_AfPropPage,
                                                               reinterpret_cast<void**>(out));
}

CVQAF_AfPage::CVQAF_AfPage() = default;

CVQAF_AfPage::~CVQAF_AfPage() {
    // The control is a child widget of "AccessFrame": released here, before
    // QWidget's destructor deletes the children.
    Close();
    ReleaseAndClear(&callback_);
    ReleaseAndClear(&previous_);
    ReleaseAndClear(&file_);
    ReleaseAndClear(&crypto_);
    free(path_);
    if (busy_)
        QApplication::restoreOverrideCursor();
}

void CVQAF_AfPage::Close() {
    // The key handle is released while file_ and crypto_ are still held. ReleaseAndClear nulls
    // control_, so the destructor can call Close after an earlier one.
    ReleaseKeyHandle();
    ReleaseAndClear(&control_);
}

void CVQAF_AfPage::ReleaseKeyHandle() {
    // Releasing needs both the file's key and the crypto service; a key without a handle is left
    // alone.
    if (file_ == nullptr || crypto_ == nullptr)
        return;
    iEncryptionKey* key = file_->GetKeyPtr();
    if (key != nullptr && key->HasKeyHandle())
        key->ReleaseKeyHandle(crypto_);
}

void CVQAF_AfPage::SetBusy(bool busy) {
    // Only a real change pushes or pops the override cursor, so pushes and pops stay paired and
    // the destructor pops at most one.
    if (busy == busy_)
        return;
    busy_ = busy;
    if (busy)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QApplication::restoreOverrideCursor();
}

HRESULT CVQAF_AfPage::GetWidget(QWidget** widget) {
    if (widget == nullptr)
        return E_INVALIDARG;
    *widget = this;
    return S_OK;
}

HRESULT CVQAF_AfPage::SetupForm() {
    HRESULT hr = LoadUiById(kResFormAfPropPage, this);
    if (FAILED(hr))
        return hr;
    auto* add = findChild<QPushButton*>(QStringLiteral("AddPB"));
    auto* remove = findChild<QPushButton*>(QStringLiteral("RemovePB"));
    auto* properties = findChild<QPushButton*>(QStringLiteral("PropertyPB"));
    auto* hash = findChild<QComboBox*>(QStringLiteral("HashCB"));
    // Every widget the page later looks up by name is checked here. A form that lacks one fails
    // Init with E_QT_OBJECT_NOT_FOUND before any reference is taken.
    if (add == nullptr || remove == nullptr || properties == nullptr || hash == nullptr ||
        findChild<QGroupBox*>(QStringLiteral("AccessListGB")) == nullptr ||
        findChild<QGroupBox*>(QStringLiteral("HashGB")) == nullptr ||
        findChild<QLabel*>(QStringLiteral("HashValueLbl")) == nullptr ||
        findChild<QLabel*>(QStringLiteral("MainDescLbl")) == nullptr ||
        findChild<QWidget*>(QStringLiteral("AccessFileIcon")) == nullptr ||
        findChild<QWidget*>(QStringLiteral("AccessFrame")) == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    SetChildGroupBoxTitleById(kTextAccessListTitle, this, "AccessListGB");
    SetChildGroupBoxTitleById(kTextHashTitle, this, "HashGB");
    SetChildButtonTextById(kTextAdd, this, "AddPB");
    SetChildButtonTextById(kTextRemove, this, "RemovePB");
    SetChildButtonTextById(kTextProperties, this, "PropertyPB");
    connect(hash, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &CVQAF_AfPage::_on_HashCB_currentIndexChanged);
    connect(add, &QPushButton::clicked, this, &CVQAF_AfPage::_on_AddPB_clicked);
    connect(remove, &QPushButton::clicked, this, &CVQAF_AfPage::_on_RemovePB_clicked);
    connect(properties, &QPushButton::clicked, this, &CVQAF_AfPage::_on_PropertyPB_clicked);
    // Single-shot and owned by the page; it is started only by LoadOrPrepare for a file that is
    // yet to be created.
    timer_ = new QTimer(this);
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, &CVQAF_AfPage::_on_timer_timeout);
    return S_OK;
}

HRESULT CVQAF_AfPage::Init(IVQCA* crypto, const WCHAR* path, iAccessFile* file,
                           iVQAF_AfPropPageCB* callback, uint32_t options, int value) {
    // Runs once. A second call is refused while a file is held or a new file is still being
    // prepared.
    if (file_ != nullptr || loading_)
        return E_ALREADY_INITIALIZED;
    HRESULT hr = SetupForm();
    if (FAILED(hr))
        return hr;
    // AddRef comes before the release of the old pointer, so passing the same object again cannot
    // drop it to zero.
    if (crypto != nullptr)
        crypto->AddRef();
    ReleaseAndClear(&crypto_);
    crypto_ = crypto;
    if (path != nullptr && FAILED(WideStrDup(path, &path_)))
        return E_OUTOFMEMORY;
    if (callback != nullptr)
        callback->AddRef();
    ReleaseAndClear(&callback_);
    callback_ = callback;
    value_ = value;
    // These two bits of the caller's options are cleared here, so no later test on options_ sees
    // them.
    options_ = options & ~static_cast<uint32_t>(0x20 | 0x800);

    if (file != nullptr) {
        file->AddRef();
        file_ = file;
    } else {
        hr = LoadOrPrepare();
        // A file still being prepared returns S_OK with file_ null. Init ends here for it: the
        // snapshot, the folder walk and the read-only test are skipped, and the timer completes
        // the file.
        if (FAILED(hr) || file_ == nullptr)
            return hr;
    }

    // previous_ is the state before any edit. Apply hands it to LogAccessFileCommand and then
    // renews it.
    hr = CloneAccessFile(file_, &previous_);
    if (SUCCEEDED(hr)) {
        ComRef<iCtlWrappings> wrappings;
        WCHAR* folder = FolderOf(path_);
        // The walk is given the file's folder as its source, or kAfSourceNone when the path has no
        // slash. A failure to get the wrappings skips the walk without failing Init.
        if (SUCCEEDED(file_->GetWrappings(wrappings.out())) && wrappings)
            WalkAccessTree(wrappings.p, nullptr, 0, folder,
                           folder != nullptr ? kAfSourceFolder : kAfSourceNone);
        free(folder);
    }
    if (FAILED(hr)) {
        // Dropping the file lets a later Init pass the guard at the top again.
        ReleaseAndClear(&file_);
        return hr;
    }
    if (path_ != nullptr) {
        inPolicyFolder_ = InPolicyFolder(path_);
        // Computed only for a path; the control and Apply both follow readOnly_.
        readOnly_ = inPolicyFolder_ || OwnerMayOnlyRead(path_);
    }
    UpdateView();
    return S_OK;
}

// Loads the file at the path. An absent path with the access-file extension
// is the place of a new file, prepared by the timer. A file that exists but
// does not load (not an access file, truncated, tampered) is refused with
// the load's status and never touched.
HRESULT CVQAF_AfPage::LoadOrPrepare() {
    if (path_ == nullptr)
        return E_INVALIDARG;
    ComRef<iAccessFile> loaded;
    HRESULT hr = CreateAccessFile(loaded.out());
    if (FAILED(hr))
        return hr;
    hr = loaded->LoadFromPath(path_, kAfLocationPath);
    if (SUCCEEDED(hr)) {
        file_ = loaded.detach();
        return S_OK;
    }
    if (!HasAccessFileExtension(path_))
        return PathIsAbsent(path_) ? E_VQ_VQKI_ACCFILE_INVALID : hr;
    // An existing file with the extension that fails to load is refused with the load's status,
    // and is never overwritten.
    if (!PathIsAbsent(path_))
        return hr;
    // loading_ is set before UpdateView so the description reads "preparing". file_ is still null,
    // so the list and digest stay hidden until the timer fires.
    loading_ = true;
    SetBusy(true);
    UpdateView();
    timer_->start(kNewFileDelayMs);
    return S_OK;
}

void CVQAF_AfPage::_on_timer_timeout() {
    // A second cursor is pushed on top of the busy one and popped before SetBusy(false) pops the
    // first, so both pairs stay balanced.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const HRESULT hr = CreateNewFile();
    if (FAILED(hr)) {
        // failed_ makes UpdateView show the failure text and hide the list and digest, and makes
        // Apply return S_OK without writing.
        failed_ = true;
        ErrorBoxWithHResult(this, kTextError, hr, kTextNewFileCaption, kTextErrorFallback);
    }
    UpdateView();
    QApplication::restoreOverrideCursor();
    SetBusy(false);
}

HRESULT CVQAF_AfPage::CreateNewFile() {
    if (crypto_ == nullptr || path_ == nullptr || file_ != nullptr)
        return E_UNEXPECTED;
    // Steps run in a fixed order: a new id, the name, the keys, the mandatory accesses, then the
    // rescue wrapping. The first failure stops the chain.
    if ((options_ & eAfPageCreateNew) == 0)
        return kNewFileRefused;
    ComRef<iAccessFile> made;
    HRESULT hr = CreateAccessFile(made.out());
    if (SUCCEEDED(hr))
        hr = made->Initialize(nullptr); // a new random id
    if (SUCCEEDED(hr)) {
        // The display text: the file name without folder and last extension.
        WCHAR* name = WideCopy(QFileInfo(QString::fromWCharArray(path_)).completeBaseName());
        hr = name != nullptr ? made->SetName(name) : E_OUTOFMEMORY;
        free(name);
    }
    if (SUCCEEDED(hr))
        hr = made->GenerateKeys(crypto_);
    if (FAILED(hr))
        return hr;
    iEncryptionKey* key = made->GetKeyPtr();
    ComRef<iCtlWrappings> wrappings;
    hr = made->GetWrappings(wrappings.out());
    if (SUCCEEDED(hr))
        hr = ApplyMandatoryAccesses(crypto_, wrappings.p, key, kSettingMandatoryMembers,
                                    NoAccessListFilter, nullptr);
    // A rescue control already in the file is reused; otherwise one is created and attached before
    // its wrapping is added.
    if (SUCCEEDED(hr) && IsSosAvailable()) {
        ComRef<iCtlSos> rescue;
        hr = made->GetSos(rescue.out());
        if (SUCCEEDED(hr) && !rescue) {
            hr = CreateCtlSos(rescue.out());
            if (SUCCEEDED(hr))
                hr = made->SetSos(rescue.p);
        }
        if (SUCCEEDED(hr))
            hr = AddSosWrapping(crypto_, wrappings.p, rescue.p, key, TRUE, nullptr, nullptr,
                                nullptr);
    }
    if (FAILED(hr)) {
        // After a failure once the keys exist, the key handle is released. The half-built file is
        // dropped by the ComRef, and file_ stays null.
        key->ReleaseKeyHandle(crypto_);
        return hr;
    }
    // Only success sets file_ and enables Apply. loading_ stays true, so Apply writes the new file
    // even when the list was not edited.
    file_ = made.detach();
    if (callback_ != nullptr)
        callback_->EnableApply();
    failed_ = false;
    return S_OK;
}

AccessListOptions CVQAF_AfPage::ControlOptions() const {
    // Maps the page options to control options. For a read-only page with add allowed, the result
    // is kCtlAlways and kCtlReadOnly plus the display bits, with no add, remove, role or password
    // bit.
    AccessListOptions options = kCtlAlways;
    // Read-only: nothing that changes the list is offered at all.
    if (!readOnly_) {
        if (options_ & eAfPageAdd)
            options |= eAccessCtlAdd;
        if (options_ & eAfPageRemove)
            options |= eAccessCtlRemove;
        if (options_ & eAfPageRoles)
            options |= eAccessCtlRoles | kCtlRoleSwitch;
        if (options_ & eAfPageReplacePassword)
            options |= eAccessCtlReplacePassword;
        if (options_ & eAfPageControlBit40000)
            options |= kCtlBit40000;
    } else {
        options |= kCtlReadOnly;
    }
    if (options_ & eAfPageShowMandatory)
        options |= eAccessCtlShowMandatory;
    if (options_ & eAfPageShowRecovery)
        options |= eAccessCtlShowRecovery;
    // Set by default; only the page's suppressing option leaves it out.
    if ((options_ & eAfPageNoControlBit8000) == 0)
        options |= kCtlBit8000;
    if (!IsSosPasswordAllowed())
        options |= kCtlNoSosPassword;
    // Bit 0x100000 (rescue replacement) needs a non-zero mode value, which
    // no access file of this system holds.
    return options;
}

void CVQAF_AfPage::UpdateView() {
    QIcon icon;
    if (SUCCEEDED(LoadIconFromResource(kResIconAccessFile, &icon)))
        setWindowIcon(icon);
    SetChildBackgroundImage(kResImageAccessFile, this, "AccessFileIcon");

    QString description;
    // Precedence: a failure, then no file (preparing or none), then the file's own description.
    if (failed_) {
        LoadResQString(kTextFailed, &description);
    } else if (file_ == nullptr) {
        LoadResQString(loading_ ? kTextPreparing : kTextNoFile, &description);
    } else {
        // The access files of this system hold neither a mode value nor an
        // optional value: both read as 0, and the name is the display text.
        CountedHolder name;
        file_->GetName(&name.p);
        // A name counts only when it is non-empty; an empty name uses the unformatted texts.
        const bool named = name.p != nullptr && CountedStringLen(name.p) != 0;
        uint32_t id;
        if (named)
            id = inPolicyFolder_ ? kTextDescPolicyNamed : kTextDescPlainNamed;
        else
            id = inPolicyFolder_ ? kTextDescPolicy : kTextDescPlain;
        if (named) {
            const QString text = FromCounted(name.p);
            WCHAR* wide = WideCopy(text);
            description = FormatCatalog(id, wide);
            free(wide);
        } else {
            LoadResQString(id, &description);
        }
    }
    if (auto* label = findChild<QLabel*>(QStringLiteral("MainDescLbl")))
        label->setText(description);

    // The list follows the same state as the description: a loaded file, no failure, and not
    // hidden by the options.
    ShowList(file_ != nullptr && !failed_ && (options_ & eAfPageHideList) == 0);
    FillHashCombo();
}

void CVQAF_AfPage::ShowList(bool shown) {
    SetChildVisible(this, "AccessListGB", shown);
    SetChildVisible(this, "PropertyPB", shown);
    // The control is built lazily, the first time the list is shown. After a failed build control_
    // stays null, the error box appears, and the add and remove buttons stay hidden.
    if (shown && control_ == nullptr) {
        const HRESULT hr = BuildControl();
        if (FAILED(hr))
            ErrorBoxWithHResult(this, kTextError, hr, kTextApplyCaption, kTextErrorFallback);
    }
    const bool buttons = shown && control_ != nullptr && (options_ & eAfPageHideAddRemove) == 0;
    SetChildVisible(this, "AddPB", buttons);
    SetChildVisible(this, "RemovePB", buttons);
    // The frame is hidden only once it holds a control.
    if (!shown && control_ != nullptr)
        SetChildVisible(this, "AccessFrame", 0);
}

HRESULT CVQAF_AfPage::BuildControl() {
    if (file_ == nullptr)
        return E_UNEXPECTED;
    ComRef<iCtlWrappings> wrappings;
    ComRef<iCtlSos> rescue;
    CountedHolder name;
    // Wrappings, rescue control and name are all required; the first failure returns before
    // anything is allocated.
    HRESULT hr = file_->GetWrappings(wrappings.out());
    if (SUCCEEDED(hr))
        hr = file_->GetSos(rescue.out());
    if (SUCCEEDED(hr))
        hr = file_->GetName(&name.p);
    if (FAILED(hr))
        return hr;
    // Held at 0: it selects the non-mode password texts and goes to InitBasic as the mode.
    const int modeValue = 0;

    AddAccessOptions add = {};
    WCHAR* title = nullptr;
    WCHAR* header = nullptr;
    const bool withAdd = (options_ & eAfPageAdd) != 0;
    if (withAdd) {
        QString text;
        LoadResQString(kTextAddTitle, &text);
        title = WideCopy(text);
        if (path_ != nullptr) {
            WCHAR* fileName = WideCopy(QFileInfo(QString::fromWCharArray(path_)).fileName());
            // The file name goes into the add header format, and the result becomes the dialog's
            // header argument. For example, "/a/team.kaf" gives "team.kaf".
            header = WideCopy(FormatCatalog(kTextAddHeader, fileName));
            free(fileName);
        } else {
            LoadResQString(kTextAddHeaderNoPath, &text);
            header = WideCopy(text);
        }
        add.title = title;
        add.headerArgument = header;
        add.cryptoService = crypto_;
        add.texts = &kPageAddTexts;
        add.textCount = 16;
        // Every access file shares this per-user sub-key.
        add.keyName = L"(common)";
        add.secureEditFlags = 0; // no secure keyboard on this platform
        add.allowPassword = (options_ & eAfPageAllowPassword) != 0;
        add.allowCertificateFiles = (options_ & eAfPageAllowCertFiles) != 0;
        add.allowCertificateStore = (options_ & eAfPageAllowCertStore) != 0;
        add.allowDirectory = (options_ & eAfPageAllowDirectory) != 0;
        add.reserved3[0] = (options_ & eAfPageAllowAccessFile) != 0 ? 1 : 0;
        add.reserved3[1] = 1;
        add.reserved3[2] = 1;
        add.trustMode = kAddAccessTrustAccessFile;
        // Init's value is the first password policy id, both for the add dialog and for password
        // replacement.
        add.passwordPolicyBaseId = static_cast<uint32_t>(value_);
    }

    AccessCtlParams params = {};
    const bool withPassword = (options_ & eAfPageReplacePassword) != 0 && !readOnly_;
    if (withPassword) {
        QString text;
        LoadResQString(modeValue != 0 ? kTextPasswordTitleMode : kTextPasswordTitle, &text);
        params.title = WideCopy(text);
        LoadResQString(modeValue != 0 ? kTextPasswordHeaderMode : kTextPasswordHeader, &text);
        params.header = WideCopy(text);
        // A rescue password is set up when the rescue control holds an entry.
        params.valueA = IsSosPasswordAllowed() && rescue && rescue->GetCount() != 0 ? 1 : 0;
        params.flags = 0; // no secure keyboard on this platform
        params.oldAttempts = GetPolicyDword(kSettingPasswordsAttempts);
        params.policyBase = static_cast<uint32_t>(value_);
    }

    WCHAR* folder = FolderOf(path_);
    ComRef<iVQUIAccessCtl> control;
    hr = CreateAccessesCtrl(control.out());
    if (SUCCEEDED(hr))
        hr = control->InitBasic(crypto_, wrappings.p, rescue.p, name.p, kAccessCtlModeAccessFile,
                                ControlOptions(), folder, path_,
                                static_cast<iVQUI_AccessCtlCB*>(this), modeValue,
                                (options_ & eAfPageAdminForAll) != 0 ? 1 : 0);
    // The folder, titles and headers are freed right after being handed over, so the control has
    // to keep its own copies.
    free(folder);
    if (SUCCEEDED(hr) && withAdd)
        hr = control->SetAddOptions(&add, 1);
    if (SUCCEEDED(hr) && withPassword)
        hr = control->SetPasswordParams(&params);
    free(title);
    free(header);
    free(params.title);
    free(params.header);
    // The control is also marked read-only here, in addition to kCtlReadOnly in its options.
    if (SUCCEEDED(hr) && readOnly_)
        hr = SetAccessesCtrlReadOnly(control.p, TRUE);
    auto* frame = findChild<QWidget*>(QStringLiteral("AccessFrame"));
    if (SUCCEEDED(hr) && frame == nullptr)
        hr = E_QT_OBJECT_NOT_FOUND;
    if (SUCCEEDED(hr))
        hr = control->Create(frame);
    if (FAILED(hr))
        return hr;
    // The list has no label of its own: a screen reader names it by the
    // title of the group around it.
    auto* group = findChild<QGroupBox*>(QStringLiteral("AccessListGB"));
    // The tree view exists only after Create has built the control into the frame.
    auto* list = frame->findChild<CAccessesTreeView*>();
    if (group != nullptr && list != nullptr)
        list->setAccessibleName(group->title().remove(QLatin1Char('&')));
    // control_ is set only after every step has succeeded; on any failure the ComRef releases the
    // half-built control.
    control_ = control.detach();
    return S_OK;
}

void CVQAF_AfPage::FillHashCombo() {
    auto* group = findChild<QGroupBox*>(QStringLiteral("HashGB"));
    auto* combo = findChild<QComboBox*>(QStringLiteral("HashCB"));
    if (group == nullptr || combo == nullptr)
        return;
    if (file_ == nullptr || failed_) {
        group->setVisible(false);
        return;
    }
    group->setVisible(true);
    // SHA-256 is always offered, and SHA-512 only when policy chooses it. With SHA-512 chosen
    // there are two items and the second is current. Any other policy value finds no item, leaves
    // the index at -1, and shows an empty digest.
    const uint32_t chosen = GetPolicyDword(kSettingHashAlgorithm);
    {
        // Signals are blocked during the refill so the digest is computed once, by the call after
        // the block.
        const QSignalBlocker blocker(combo);
        combo->clear();
        for (uint32_t kind : {kAfDigestSha256, kAfDigestSha512}) {
            if (kind == kAfDigestSha512 && chosen != kAfDigestSha512)
                continue;
            CountedHolder name;
            GetHashDisplayName(kind, &name.p);
            combo->addItem(FromCounted(name.p), QVariant(kind));
        }
        combo->setCurrentIndex(combo->findData(QVariant(chosen)));
    }
    ShowHashValue();
}

void CVQAF_AfPage::_on_HashCB_currentIndexChanged(int) {
    ShowHashValue();
}

void CVQAF_AfPage::ShowHashValue() {
    auto* combo = findChild<QComboBox*>(QStringLiteral("HashCB"));
    auto* label = findChild<QLabel*>(QStringLiteral("HashValueLbl"));
    if (combo == nullptr || label == nullptr)
        return;
    // With no current item, kind is 0, which the test below treats as unsupported.
    const uint32_t kind = combo->currentIndex() >= 0 ? combo->currentData().toUInt() : 0;
    if (file_ == nullptr || (kind != kAfDigestSha256 && kind != kAfDigestSha512)) {
        label->setText(QString());
        return;
    }
    CountedHolder digest;
    WCHAR* text = nullptr;
    // A missing digest, or a failure to format it, shows the no-digest text instead of an empty
    // label.
    if (FAILED(file_->GetDigest(kind, &digest.p)) || digest.p == nullptr ||
        FAILED(FormatHexDumpCrLf(reinterpret_cast<const BYTE*>(digest.p),
                                 CountedStringByteLen(digest.p), 0, 1, 0, &text))) {
        QString none;
        LoadResQString(kTextNoDigest, &none);
        label->setText(none);
        return;
    }
    // One line of bytes separated by one blank, nothing after the last.
    label->setText(QString::fromWCharArray(text).trimmed());
    free(text);
}

// ---- The control's owner ----

HRESULT CVQAF_AfPage::EnableButtons(int canAdd, int canRemove, int canProperties) {
    // Called by the control; a non-zero flag enables a button, and a button missing from the form
    // is skipped.
    if (auto* add = findChild<QPushButton*>(QStringLiteral("AddPB")))
        add->setEnabled(canAdd != 0);
    if (auto* remove = findChild<QPushButton*>(QStringLiteral("RemovePB")))
        remove->setEnabled(canRemove != 0);
    if (auto* properties = findChild<QPushButton*>(QStringLiteral("PropertyPB")))
        properties->setEnabled(canProperties != 0);
    return S_OK;
}

HRESULT CVQAF_AfPage::EnableApply() {
    return callback_ != nullptr ? callback_->EnableApply() : S_OK;
}

// owned is always 0, so the handle stays owned by the file's key. A handle the key already holds
// is handed out without a prompt; otherwise the user is prompted to unlock the file.
HRESULT CVQAF_AfPage::GetKeyHandle(int needAdmin, int flag, KEY_HANDLE* handle, int* owned) {
    if (handle == nullptr || owned == nullptr)
        return E_INVALIDARG;
    *handle = 0;
    *owned = 0;
    HRESULT hr = S_OK;
    if (crypto_ == nullptr || file_ == nullptr) {
        hr = E_UNEXPECTED;
    } else if (file_->GetKeyPtr() == nullptr) {
        hr = E_UNEXPECTED;
    } else if (file_->GetKeyPtr()->HasKeyHandle()) {
        *handle = file_->GetKeyPtr()->GetKeyHandle();
        return S_OK;
    } else {
        uint32_t flags = 0;
        // Starts from the flags CreateAccessOpenWnd fills in, then adds the no-admin bit when no
        // admin is needed and the flagged bit when the flag is set.
        CreateAccessOpenWnd(crypto_, nullptr, nullptr, nullptr, &flags);
        if (!needAdmin)
            flags |= kPromptNoAdmin;
        if (flag)
            flags |= kPromptFlagged;
        WCHAR* prompt = LoadCatalogString(kTextUnlockPrompt);
        const VQUI_Settings context = {nullptr, nullptr, 0};
        hr = UnlockAccessFile(crypto_, file_, nullptr, path_, prompt, flag ? kUnwrapFlagged : 0,
                              flags, &context, nullptr);
        FreeCatalogString(prompt);
        if (SUCCEEDED(hr)) {
            *handle = file_->GetKeyPtr()->GetKeyHandle();
            // An unlock that succeeds but leaves no handle returns E_UNEXPECTED without an error
            // box.
            return *handle != 0 ? S_OK : E_UNEXPECTED;
        }
    }
    // A cancel by the user stays silent; every other failure here is shown.
    if (hr != E_CANCEL)
        ErrorBoxWithHResult(this, kTextError, hr, kTextUnlockCaption, kTextErrorFallback);
    return hr;
}

HRESULT CVQAF_AfPage::GetContainerKey(iEncryptionKey** key) {
    if (key == nullptr)
        return E_INVALIDARG;
    *key = nullptr;
    if (file_ == nullptr || file_->GetKeyPtr() == nullptr)
        return E_UNEXPECTED;
    // A copy: the control drops the handle of the key it holds when it needs
    // administrator rights and asks GetKeyHandle again, which hands out the
    // handle the file's own key keeps (that of a new file included).
    return file_->GetKeyPtr()->Clone(key);
}

HRESULT CVQAF_AfPage::ReplaceRsaAccess(QWidget*, IVQCA*, int, iCtlWrappings*, iEncryptionKey*,
                                       const GUID*, int*) {
    // Replacing an RSA access is refused with E_NOTIMPL on this page.
    return E_NOTIMPL;
}

HRESULT CVQAF_AfPage::ShowAccessFile(const WCHAR* path) {
    const HRESULT hr =
        ShowAccessFileProperties(nullptr, crypto_, path, nullptr, options_, value_, nullptr);
    // Positive statuses of the property sheet fold into S_OK.
    return hr > 0 ? S_OK : hr;
}

void CVQAF_AfPage::_on_AddPB_clicked() {
    if (file_ == nullptr || control_ == nullptr)
        return;
    // While busy, Apply returns S_OK without writing, so a save cannot run in the middle of an add
    // or remove.
    SetBusy(true);
    control_->AddAccess();
    SetBusy(false);
}

void CVQAF_AfPage::_on_RemovePB_clicked() {
    if (file_ == nullptr || control_ == nullptr)
        return;
    SetBusy(true);
    control_->RemoveSelectedAccess();
    SetBusy(false);
}

void CVQAF_AfPage::_on_PropertyPB_clicked() {
    if (file_ != nullptr && control_ != nullptr)
        control_->ShowProperties();
}

// ---- Apply ----

HRESULT CVQAF_AfPage::Apply() {
    // Order: edited result, non-empty check, admin-count policy, copies into the file, name, save,
    // after-save round, notification, log. A failure at any step skips the rest. A failed page or
    // an unedited existing file returns S_OK without writing, while a new file is written even
    // when unedited.
    if (failed_)
        return S_OK;
    if (file_ == nullptr || control_ == nullptr)
        return E_UNEXPECTED;
    if (busy_ || (!control_->IsModified() && !loading_))
        return S_OK;
    HRESULT hr = S_OK;
    if (readOnly_) {
        // The control refuses every change of a read-only file; this stops
        // any other road to the file as well.
        hr = E_DENIED;
    }
    ComRef<iCtlWrappings> edited;
    ComRef<iCtlSos> editedRescue;
    ComRef<iCtlWrappings> wrappings;
    ComRef<iCtlSos> rescue;
    int value = 0;
    CountedHolder text;
    if (SUCCEEDED(hr))
        hr = control_->GetResult(edited.out(), editedRescue.out(), &value, &text.p);
    // An empty list is refused, so a file is never saved without any access.
    if (SUCCEEDED(hr) && (!edited || edited->GetCount() == 0))
        hr = E_VQ_VQKI_WRAPPINGS_EMPTY;
    if (SUCCEEDED(hr))
        hr = CheckAdminAccessCountPolicy(edited.p, 0);
    // The file gets copies: the control goes on editing its own.
    if (SUCCEEDED(hr))
        hr = CloneAs(edited.p, IID_iCtlWrappings, wrappings.out());
    if (SUCCEEDED(hr) && editedRescue) {
        // The rescue copy is attached to the file, and it is also set as item 2 of the copied
        // wrappings.
        hr = CloneAs(editedRescue.p, IID_iCtlSos, rescue.out());
        ComRef<iCtlObject> holder;
        if (SUCCEEDED(hr) && SUCCEEDED(wrappings->QueryInterface(
                                 IID_iCtlObject, reinterpret_cast<void**>(holder.out()))))
            holder->SetItem(2, rescue.p);
    }
    if (SUCCEEDED(hr)) {
        file_->SetWrappings(wrappings.p);
        if (rescue)
            file_->SetSos(rescue.p);
        // An empty result text leaves the file's name as it was.
        if (text.p != nullptr && CountedStringLen(text.p) != 0) {
            WCHAR* name = WideCopy(FromCounted(text.p));
            hr = name != nullptr ? file_->SetName(name) : E_OUTOFMEMORY;
            free(name);
        }
    }
    if (SUCCEEDED(hr)) {
        if (path_ != nullptr) {
            hr = file_->SaveToPath(path_);
            if (SUCCEEDED(hr)) {
                // The personal access file gets its whole after-save round
                // (checksum, backups, sync check); any other file its policy
                // copies only, never a personal backup or history entry.
                if (IsPersonalAccessFileName(path_)) {
                    AfterAccessFileSaved(file_, path_, 0);
                } else {
                    AfterAccessFileSaved(file_, path_, kAfterSaveNoBackup);
                    CopyAccessFileToPolicyFolders(path_);
                }
                // The callback learns the saved path and the file after the save and the
                // after-save round.
                if (callback_ != nullptr)
                    callback_->SetChanged(path_, file_);
                // For a new file previous_ is null, so its first save is not logged.
                if (previous_ != nullptr)
                    LogAccessFileCommand(path_, previous_, file_, hr);
            }
        } else {
            // Without a path, the callback is the only destination of the file; with no callback
            // the result is E_FAIL.
            hr = callback_ != nullptr ? callback_->SetChanged(nullptr, file_) : E_FAIL;
        }
    }
    if (SUCCEEDED(hr)) {
        iAccessFile* copy = nullptr;
        // The snapshot is renewed so the next log compares against what was just saved; if the
        // copy fails, the older snapshot stays.
        if (SUCCEEDED(CloneAccessFile(file_, &copy))) {
            ReleaseAndClear(&previous_);
            previous_ = copy;
        }
        control_->SetModified(0);
        loading_ = false;
        // The digest is recomputed from the file as it was just saved.
        FillHashCombo();
        return S_OK;
    }
    // E_UNEXPECTED and a cancel stay silent; E_DENIED for a read-only file and every other failure
    // are shown.
    if (hr != E_UNEXPECTED && hr != E_CANCEL)
        ErrorBoxWithHResult(this, kTextError, hr, kTextApplyCaption, kTextErrorFallback);
    return hr;
}
