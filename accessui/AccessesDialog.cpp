/*
 * Runs the container accesses dialog. Init gets the current container manager and, from it, the
 * crypto service, the wrappings, the display path and the storage, then creates an accesses
 * control over them with options narrowed by policy settings and the read-only state. It then
 * loads the form and gives the control its add-access and password-replacement parameters. Run
 * places the control in the form's central frame, runs the dialog modally and always releases the
 * control afterwards. The control calls back through iVQUI_AccessCtlCB for button states, the
 * container key and the RSA-key replacement. Apply and OK go through Commit and StoreResult, which
 * check the edited collection before the manager receives a clone of it.
 */
#include "accessui/AccessesDialog.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFrame>
#include <QLabel>
#include <QPushButton>

#include <atomic>
#include <cstdlib>

#include "access/accesschecks.h"
#include "access/afloader.h"
#include "access/ctlobject.h"
#include "accessui/AccessesCtrl.h"
#include "accessui/AccessesTreeView.h"
#include "accessui/AddAccessOptions.h"
#include "accessui/AfPropSheet.h"
#include "config/settings.h"
#include "container/manager/VynManager.h"
#include "runtime/catalogue.h"
#include "runtime/paths.h"
#include "runtime/status.h"
#include "widgets/MessageBox.h"
#include "widgets/QtUIHelpers.h"
#include "widgets/ReplacePwdDlg.h"

namespace {

enum : uint32_t {
    kTextErrorCaption = 0x110091,
    kTextErrorMessage = 0x110092,
    kTextWindowTitle = 0x110119,
    kTextAdd = 0x11011A,
    kTextRemove = 0x11011B,
    kTextProperties = 0x11011C,
    kTextTitle = 0x11011D,
    kTextAddTitle = 0x11011E, // format: the container's file name
    kTextReplacePasswordTitle = 0x11011F,
    kTextReplacePasswordHeader = 0x110120, // format: the access's name
};

// The texts of the add-access dialog and its password tab for a container.
const AddAccessTexts kAddTexts = {{0x110121, 0x6004D, 0x6004E, 0x6004F, 0x60050, 0x60051, 0x60052,
                                   0x110128, 0x110129, 0x11012A, 0x11012B, 0x60057, 0x60058,
                                   0x11012E, 0x11012F, 0x6005B}};

// Add, remove, replace password and the role actions (with bits 0x1, 0x4000
// and 0x8000); no recovery role, and the recovery and mandatory accesses can
// be neither removed nor replaced. The RSA-key replacement is added when its
// wizard is registered.
constexpr AccessListOptions kDialogOptions = 0x20D00F;
// Compile-time check that kDialogOptions includes every change the dialog offers; editing the
// constant so that one of them is dropped fails the build.
static_assert((kDialogOptions & (eAccessCtlAdd | eAccessCtlRemove | eAccessCtlReplacePassword |
                                 eAccessCtlRoles | eAccessCtlNoRecoveryRole)) ==
                  (eAccessCtlAdd | eAccessCtlRemove | eAccessCtlReplacePassword | eAccessCtlRoles |
                   eAccessCtlNoRecoveryRole),
              "the dialog's changes");
// The RSA-key replacement must stay out of the constant because InitControl adds it only when a
// wizard is registered; the recovery and mandatory changes are never offered.
static_assert((kDialogOptions &
               (eAccessCtlReplaceRsa | eAccessCtlChangeRecovery | eAccessCtlChangeMandatory)) == 0,
              "what the dialog leaves alone");
// What a container opened read-only does not offer.
constexpr AccessListOptions kChangeOptions = eAccessCtlAdd | eAccessCtlRemove | eAccessCtlRoles;

// The add-access dialog's password rules and the replacement's.
constexpr uint32_t kAddPasswordPolicyBase = 84;
constexpr uint32_t kReplacePasswordPolicyBase = 0x62;
// The two settings the RSA-key replacement reads (key usages, password rules).
constexpr int kReplaceRsaKeyUsage = 38;
constexpr int kReplaceRsaPasswordRules = 98;

// Atomic, so that the start-up can register while dialogs read it. It is read at two different
// times: InitControl reads it to decide whether to offer the replacement, and ReplaceRsaAccess
// reads it to run the wizard. If the hook is cleared in between, an offered replacement answers
// E_NOTIMPL.
std::atomic<ReplaceRsaKeyWizardFunction> g_replaceRsaKeyWizard{nullptr};

// Clears the out first so that callers see null on every failure. A missing handler, or a success
// that yields no manager, becomes E_UNEXPECTED, so a caller may use the manager after SUCCEEDED.
HRESULT CurrentManager(CVynManager** manager) {
    *manager = nullptr;
    CVynManagerHandler* handler = CVynManagerHandler::Instance();
    if (handler == nullptr)
        return E_UNEXPECTED;
    const HRESULT hr = handler->GetCurrentManager(manager);
    if (SUCCEEDED(hr) && *manager == nullptr)
        return E_UNEXPECTED;
    return hr;
}

// Frees its buffer with free at scope exit; CatalogueText below does the same with
// FreeCatalogString, so each must hold a buffer from the matching allocator.
struct HeapText {
    WCHAR* p = nullptr;
    ~HeapText() { free(p); }
};

struct CatalogueText {
    WCHAR* p = nullptr;
    ~CatalogueText() { FreeCatalogString(p); }
};

} // namespace

// Affects the offer only for dialogs initialised afterwards, but affects the replacement call at
// once.
void RegisterReplaceRsaKeyWizard(ReplaceRsaKeyWizardFunction run) {
    g_replaceRsaKeyWizard.store(run);
}

ReplaceRsaKeyWizardFunction GetReplaceRsaKeyWizard() {
    return g_replaceRsaKeyWizard.load();
}

HRESULT CreateAccessesDialog(iSyncDialog** out) {
    return CVQInternalComRootTpl<CAccessesDialog>::CreateInstance(IID_iSyncDialog,
                                                                  reinterpret_cast<void**>(out));
}

CAccessesDialog::CAccessesDialog() = default;

// Drops the control first, then the crypto service taken in InitControl. The container path is
// freed with free, the same way InitControl frees it before asking again.
CAccessesDialog::~CAccessesDialog() {
    ReleaseControl();
    if (crypto_ != nullptr)
        crypto_->Release();
    free(containerPath_);
}

void CAccessesDialog::ReleaseControl() {
    // The control holds a reference to this dialog as its owner: releasing it
    // is what lets the dialog go.
    iVQUIAccessCtl* control = control_;
    // The member is cleared before Release, so anything reached during Release sees no control and
    // cannot release it a second time.
    control_ = nullptr;
    if (control != nullptr)
        control->Release();
}

// ---- iSyncDialog ----

HRESULT CAccessesDialog::Init(QWidget* parent) {
    // With Qt::Dialog the dialog stays a top-level window over the parent rather than becoming a
    // child widget inside it.
    setParent(parent, Qt::Dialog);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    // The order is required: SetUpForm reads readOnly_, and both option calls use control_ and
    // containerPath_, all set by InitControl. Any failure releases the control, so a later Run
    // answers E_NOT_INITIALIZED.
    HRESULT hr = InitControl();
    if (SUCCEEDED(hr))
        hr = SetUpForm();
    if (SUCCEEDED(hr))
        hr = SetAddOptions();
    if (SUCCEEDED(hr))
        hr = SetPasswordParams();
    if (FAILED(hr)) {
        ReleaseControl();
        return hr;
    }
    resize(300, 350);
    return S_OK;
}

// Can run again on the same dialog: the earlier crypto service, path and control are each released
// before being replaced.
HRESULT CAccessesDialog::InitControl() {
    CVynManager* manager = nullptr;
    HRESULT hr = CurrentManager(&manager);
    if (FAILED(hr))
        return hr;
    if (crypto_ != nullptr)
        crypto_->Release();
    crypto_ = nullptr;
    hr = manager->GetCryptoApi(&crypto_);
    if (FAILED(hr))
        return hr;
    ComRef<iCtlWrappings> wrappings;
    hr = manager->GetWrappings(wrappings.out());
    if (FAILED(hr))
        return hr;
    // Read once here. The same two settings are read again in ShowAccessFile for the access-file
    // sheet.
    const BOOL showMandatory = IsRestrictShowMandatorySet(nullptr);
    const BOOL showRecovery = IsRestrictShowRecoveryAccessSet(nullptr);

    free(containerPath_);
    containerPath_ = nullptr;
    // The container file, also while the manager works on its working copy:
    // the dialogs name it, and the access files of its accesses lie beside it.
    hr = manager->GetDisplayPath(&containerPath_, TRUE);
    if (FAILED(hr))
        return hr;
    HeapText folder;
    // The folder stays null if there is no path or if PathGetParent fails; only the storage source
    // is then added.
    if (containerPath_ != nullptr)
        PathGetParent(containerPath_, &folder.p);

    // Releases an earlier control before creating a new one, which also drops that control's
    // reference to this dialog.
    ReleaseControl();
    hr = CreateAccessesCtrl(&control_);
    if (FAILED(hr))
        return hr;
    // The dialog is its own callback. The reference taken here is held by the ComRef and dropped
    // on return; the control keeps its own.
    ComRef<iVQUI_AccessCtlCB> callback;
    hr = QueryInterface(IID_iVQUI_AccessCtlCB, reinterpret_cast<void**>(callback.out()));
    if (FAILED(hr))
        return hr;

    // Where the control finds the access files of indirect accesses: beside
    // the container, then in the container's own storage (never copied into
    // the user's cache).
    // The manager hands out its storage without a reference; the control
    // takes one of its own.
    IStorage* storage = nullptr;
    manager->GetStorage(&storage);
    AccessFileSource filter[3] = {};
    int sources = 0;
    // An empty parent folder is skipped like a null one, so the folder entry is added only when it
    // names something.
    if (folder.p != nullptr && folder.p[0] != 0)
        filter[sources++] = {kAfSourceFolder, folder.p, 0, nullptr, nullptr};
    if (storage != nullptr)
        filter[sources++] = {kAfSourceCache, storage, kAfSourceNoCacheCopy, nullptr, nullptr};

    // Stored as 0 or 1, and read later by SetUpForm, EnableButtons and StoreResult.
    readOnly_ = manager->IsReadOnly() ? 1 : 0;
    // Example: with the mandatory restriction set and a wizard registered, options = 0x20D00F |
    // eAccessCtlShowMandatory | eAccessCtlReplaceRsa. For a read-only container, add, remove,
    // roles and RSA are then cleared. The replace-password bit survives, but the read-only setting
    // below refuses it anyway.
    AccessListOptions options = kDialogOptions;
    if (showMandatory)
        options |= eAccessCtlShowMandatory;
    if (showRecovery)
        options |= eAccessCtlShowRecovery;
    // The RSA-key replacement is offered once the start-up registered its
    // wizard.
    if (g_replaceRsaKeyWizard.load() != nullptr)
        options |= eAccessCtlReplaceRsa;
    // A container opened read-only is never changed: the control does not
    // even offer a change.
    if (readOnly_)
        options &= ~(kChangeOptions | eAccessCtlReplaceRsa);
    // There is no rescue collection and no text; walk mode, value and adminForAll are 0. The
    // filter array is passed as kAfSourceArray together with the container path.
    hr = control_->Init(crypto_, wrappings.p, nullptr, nullptr, kAccessCtlModeContainer, options, 0,
                        filter, kAfSourceArray, containerPath_, callback.p, 0, 0);
    // Set only after a successful Init, so that the control also tells the owner that nothing can
    // be added or removed.
    if (SUCCEEDED(hr) && readOnly_)
        hr = SetAccessesCtrlReadOnly(control_, TRUE);
    return hr;
}

HRESULT CAccessesDialog::SetUpForm() {
    // The form is loaded into this dialog itself, and its children are then found by object name.
    // A missing button or button box fails Init with E_QT_OBJECT_NOT_FOUND.
    HRESULT hr = LoadUiById(kResFormAccessesDialog, this);
    if (FAILED(hr))
        return hr;
    SetWindowTitleById(kTextWindowTitle, this);
    hr = SetChildLabelTextById(kTextTitle, this, "TitleLabel", nullptr, Qt::ElideNone);
    if (SUCCEEDED(hr))
        hr = SetChildButtonTextById(kTextAdd, this, "AddPB");
    if (SUCCEEDED(hr))
        hr = SetChildButtonTextById(kTextRemove, this, "RemovePB");
    if (SUCCEEDED(hr))
        hr = SetChildButtonTextById(kTextProperties, this, "PropertyPB");
    if (FAILED(hr))
        return hr;

    auto* add = findChild<QPushButton*>(QStringLiteral("AddPB"));
    auto* remove = findChild<QPushButton*>(QStringLiteral("RemovePB"));
    auto* properties = findChild<QPushButton*>(QStringLiteral("PropertyPB"));
    auto* box = findChild<QDialogButtonBox*>(QStringLiteral("ButtonBox"));
    if (add == nullptr || remove == nullptr || properties == nullptr || box == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    connect(add, &QPushButton::clicked, this, &CAccessesDialog::_on_AddPB_clicked);
    connect(remove, &QPushButton::clicked, this, &CAccessesDialog::_on_RemovePB_clicked);
    connect(properties, &QPushButton::clicked, this, &CAccessesDialog::_on_PropertyPB_clicked);
    add->setEnabled(!readOnly_);
    remove->setEnabled(!readOnly_);

    QPushButton* apply = box->button(QDialogButtonBox::Apply);
    if (apply == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    // Apply starts disabled. The control's EnableApply turns it on after a change, and a
    // successful Apply turns it off again.
    apply->setEnabled(false);
    connect(box, &QDialogButtonBox::clicked, this, &CAccessesDialog::_on_ButtonBox_clicked);
    return S_OK;
}

HRESULT CAccessesDialog::SetAddOptions() {
    // Only the file-name part of the path is used, or an empty string when there is no path. The
    // formatted title is freed when this returns, so the control cannot keep the title pointer
    // beyond SetAddOptions.
    const WCHAR* name = containerPath_ != nullptr ? PathFileNamePtr(containerPath_) : L"";
    CatalogueText title;
    title.p = FormatCatalogString(kTextAddTitle, name);

    AddAccessOptions options = {};
    options.title = title.p;
    options.headerArgument = const_cast<WCHAR*>(name);
    options.cryptoService = crypto_;
    options.texts = &kAddTexts;
    options.textCount = 16;
    options.keyName = L"KEP";
    options.secureEditFlags = 0;
    // Password accesses are offered unless a policy either disables them or hides the add choice.
    options.allowPassword =
        !GetPolicyBool(kSettingDisablePasswordAccess) && !GetPolicyBool(kSettingHideAddPassword);
    // At least one of key file, token or CSP must be allowed before any certificate or directory
    // choice appears. Example: all three disabled leaves someKeyAccess false, so no certificate
    // files, store or directory, whatever the hide settings.
    const bool someKeyAccess = !GetPolicyBool(kSettingDisableKeyFileAccess) ||
                               !GetPolicyBool(kSettingDisableTokenAccess) ||
                               !GetPolicyBool(kSettingDisableCspAccess);
    options.allowCertificateFiles = someKeyAccess && !GetPolicyBool(kSettingHideAddCertFile);
    options.allowCertificateStore = someKeyAccess && !GetPolicyBool(kSettingHideAddCertStore);
    options.allowDirectory = someKeyAccess && !GetPolicyBool(kSettingHideAddLDAP);
    options.trustMode = kAddAccessTrustContainer;
    options.passwordPolicyBaseId = kAddPasswordPolicyBase;
    // Threshold 0 goes with these options.
    return control_->SetAddOptions(&options, 0);
}

HRESULT CAccessesDialog::SetPasswordParams() {
    AccessCtlParams params = {};
    // Both strings are freed right after the call, so the control has to keep what it needs during
    // SetPasswordParams.
    params.title = LoadCatalogString(kTextReplacePasswordTitle);
    params.header = LoadCatalogString(kTextReplacePasswordHeader);
    params.valueA = 1;
    params.flags = 0;
    params.oldAttempts = GetPolicyDword(kSettingPasswordsAttempts);
    params.valueB = 0;
    params.policyBase = kReplacePasswordPolicyBase;
    const HRESULT hr = control_->SetPasswordParams(&params);
    FreeCatalogString(params.title);
    FreeCatalogString(params.header);
    return hr;
}

// A null control means Init failed or Run already ran, since Run always releases the control. The
// control builds its widgets inside the form's centralFrame.
HRESULT CAccessesDialog::Run() {
    HRESULT hr = E_UNEXPECTED;
    auto* frame = findChild<QFrame*>(QStringLiteral("centralFrame"));
    if (control_ == nullptr)
        hr = E_NOT_INITIALIZED;
    else if (frame == nullptr)
        hr = E_QT_OBJECT_NOT_FOUND;
    else
        hr = control_->Create(frame);
    if (SUCCEEDED(hr))
        NameAccessList(frame);
    if (SUCCEEDED(hr)) {
        const int result = exec();
        // Events still posted to the application object when the modal loop ends are dropped
        // before the control is released.
        QCoreApplication::removePostedEvents(QCoreApplication::instance());
        hr = result == QDialog::Accepted ? S_OK : E_CANCEL;
    }
    // Released on every outcome, so a second Run answers E_NOT_INITIALIZED.
    ReleaseControl();
    return hr;
}

// The control's list has no label of its own, and Qt names a list by its
// accessible name alone: it takes the title above it, which says whom it
// lists.
void CAccessesDialog::NameAccessList(QWidget* frame) {
    auto* title = findChild<QLabel*>(QStringLiteral("TitleLabel"));
    auto* list = frame->findChild<CAccessesTreeView*>();
    if (title != nullptr && list != nullptr)
        list->setAccessibleName(title->text());
}

// ---- iVQUI_AccessCtlCB ----

HRESULT CAccessesDialog::EnableButtons(int canAdd, int canRemove, int canProperties) {
    // The read-only flag overrides what the control reports for add and remove; Properties follows
    // the control alone.
    if (auto* add = findChild<QPushButton*>(QStringLiteral("AddPB")))
        add->setEnabled(canAdd != 0 && !readOnly_);
    if (auto* remove = findChild<QPushButton*>(QStringLiteral("RemovePB")))
        remove->setEnabled(canRemove != 0 && !readOnly_);
    if (auto* properties = findChild<QPushButton*>(QStringLiteral("PropertyPB")))
        properties->setEnabled(canProperties != 0);
    return S_OK;
}

HRESULT CAccessesDialog::EnableApply() {
    if (QPushButton* apply = ApplyButton())
        apply->setEnabled(true);
    return S_OK;
}

// When an administrator is needed and the policy does not disable that mode, the container must
// have been opened with an administrator access. Every failure is shown to the user and also
// returned.
HRESULT CAccessesDialog::GetKeyHandle(int needAdmin, int /*reserved*/, KEY_HANDLE* handle,
                                      int* owned) {
    if (handle == nullptr || owned == nullptr)
        return E_INVALIDARG;
    CVynManager* manager = nullptr;
    HRESULT hr = CurrentManager(&manager);
    // On failure the manager is null; each later step tests hr first, so it is never used.
    if (SUCCEEDED(hr) && needAdmin && !GetPolicyBool(kSettingDisableSOCommandsMode)) {
        GUID opening = {};
        uint32_t administrator = 0;
        hr = manager->GetOpeningAccess(&opening, &administrator);
        if (SUCCEEDED(hr) && administrator == 0)
            hr = E_VQ_KFS_NOT_OPENED_AS_ADMIN;
    }
    ComRef<iEncryptionKey> key;
    if (SUCCEEDED(hr))
        hr = manager->GetContainerKey(key.out());
    if (SUCCEEDED(hr) && !key)
        hr = E_UNEXPECTED;
    if (FAILED(hr)) {
        ShowHResultMessage(hr, this, kTextErrorCaption, nullptr, kTextErrorMessage);
        return hr;
    }
    // The container keeps the key, and with it the handle.
    *handle = key->GetKeyHandle();
    *owned = 0;
    return S_OK;
}

// The control receives a clone made by the container key's Clone, not the key object the manager
// handed out.
HRESULT CAccessesDialog::GetContainerKey(iEncryptionKey** key) {
    if (key == nullptr)
        return E_INVALIDARG;
    *key = nullptr;
    CVynManager* manager = nullptr;
    HRESULT hr = CurrentManager(&manager);
    ComRef<iEncryptionKey> own;
    if (SUCCEEDED(hr))
        hr = manager->GetContainerKey(own.out());
    if (SUCCEEDED(hr) && !own)
        hr = E_UNEXPECTED;
    return FAILED(hr) ? hr : own->Clone(key);
}

HRESULT CAccessesDialog::ReplaceRsaAccess(QWidget* parent, IVQCA* crypto, int mode,
                                          iCtlWrappings* wrappings, iEncryptionKey* key,
                                          const GUID* accessId, int* result) {
    const ReplaceRsaKeyWizardFunction run = g_replaceRsaKeyWizard.load();
    if (run == nullptr)
        return E_NOTIMPL;
    const HRESULT hr = run(parent, crypto, mode, wrappings, key, accessId, result,
                           kReplaceRsaKeyUsage, kReplaceRsaPasswordRules);
    // Positive success codes are folded to S_OK; failures, E_CANCEL among them, pass through
    // unchanged.
    return hr > 0 ? S_OK : hr;
}

HRESULT CAccessesDialog::ShowAccessFile(const WCHAR* path) {
    // The access file behind an indirect access, shown to be looked at: the
    // sheet offers no change of it from here.
    uint32_t options = 0;
    if (IsRestrictShowMandatorySet(nullptr))
        options |= eAfPageShowMandatory;
    if (IsRestrictShowRecoveryAccessSet(nullptr))
        options |= eAfPageShowRecovery;
    // No parent window and no further data are passed; a positive result is folded to S_OK as
    // above.
    const HRESULT hr =
        ShowAccessFileProperties(nullptr, crypto_, path, nullptr, options, 0, nullptr);
    return hr > 0 ? S_OK : hr;
}

// ---- Buttons ----

void CAccessesDialog::_on_AddPB_clicked() {
    if (control_ != nullptr)
        control_->AddAccess();
}

void CAccessesDialog::_on_RemovePB_clicked() {
    if (control_ != nullptr)
        control_->RemoveSelectedAccess();
}

void CAccessesDialog::_on_PropertyPB_clicked() {
    if (control_ != nullptr)
        control_->ShowProperties();
}

// Apply stores and disables itself only when storing succeeds; otherwise Commit has already shown
// the error and Apply stays on. OK closes only after a successful store. Cancel rejects without
// storing.
void CAccessesDialog::_on_ButtonBox_clicked(QAbstractButton* button) {
    auto* box = findChild<QDialogButtonBox*>(QStringLiteral("ButtonBox"));
    if (box == nullptr)
        return;
    switch (box->standardButton(button)) {
    case QDialogButtonBox::Apply:
        if (SUCCEEDED(Commit()))
            if (QPushButton* apply = ApplyButton())
                apply->setEnabled(false);
        break;
    case QDialogButtonBox::Ok:
        if (SUCCEEDED(Commit()))
            accept();
        break;
    case QDialogButtonBox::Cancel:
        reject();
        break;
    default:
        break;
    }
}

QPushButton* CAccessesDialog::ApplyButton() const {
    auto* box = findChild<QDialogButtonBox*>(QStringLiteral("ButtonBox"));
    return box != nullptr ? box->button(QDialogButtonBox::Apply) : nullptr;
}

// ---- Storing ----

HRESULT CAccessesDialog::Commit() {
    const HRESULT hr = StoreResult();
    if (FAILED(hr))
        ShowHResultMessage(hr, this, kTextErrorCaption, nullptr, kTextErrorMessage);
    return hr;
}

// Refuses a read-only container both by the flag read at Init and by the manager's current state.
// Only the collection is requested from the control; the other outputs are passed as null.
HRESULT CAccessesDialog::StoreResult() {
    if (control_ == nullptr)
        return E_UNEXPECTED;
    CVynManager* manager = nullptr;
    HRESULT hr = CurrentManager(&manager);
    if (FAILED(hr))
        return hr;
    // The control offers no change in a read-only container; nothing is
    // written to one whatever asks.
    if (readOnly_ || manager->IsReadOnly())
        return E_DENIED;
    ComRef<iCtlWrappings> edited;
    hr = control_->GetResult(edited.out(), nullptr, nullptr, nullptr);
    if (FAILED(hr))
        return hr;
    // An empty result fails with E_VQ_KFS_NO_ACCESS_LEFT before the administrator count is checked
    // against the minimum from GetMinimalAdminCount.
    if (!edited || edited->GetCount() == 0)
        return E_VQ_KFS_NO_ACCESS_LEFT;
    hr = CheckAdminAccessCount(edited.p, GetMinimalAdminCount(0));
    if (FAILED(hr))
        return hr;

    // The container takes a copy of its own: the control goes on editing its
    // working copy.
    ComRef<iCtlObject> source;
    // The clone is made through iCtlObject and queried back to iCtlWrappings for the manager.
    hr = edited->QueryInterface(IID_iCtlObject, reinterpret_cast<void**>(source.out()));
    if (FAILED(hr))
        return hr;
    ComRef<IUnknown> copy;
    hr = source->Clone(copy.out());
    if (FAILED(hr))
        return hr;
    ComRef<iCtlWrappings> stored;
    hr = copy->QueryInterface(IID_iCtlWrappings, reinterpret_cast<void**>(stored.out()));
    if (FAILED(hr))
        return hr;
    hr = manager->SetWrappings(stored.p);
    if (FAILED(hr))
        return hr;
    // Cleared only after the manager took the collection; any earlier failure leaves the control
    // marked modified.
    control_->SetModified(0);
    return S_OK;
}
