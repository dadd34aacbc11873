/*
 * Implements the accesses control: Init clones the owner's wrappings (and rescue control) into a
 * working copy, Create walks that copy's access tree and builds a tree view and model over it, and
 * the view's signals drive the add, remove, role, replace, properties and search actions that edit
 * the working copy. The add and password dialogs call back into plain functions in
 * AccessesCtrlCallbacks, with the control or a Replace record as their context. Each successful
 * edit goes through ReportChange, which asks the owner to enable Apply and marks the control
 * modified; the owner later takes the copy with GetResult. Actions that change wrappings first get
 * an administrator key handle from the owner through EnsureKeyHandle, and the destructor gives
 * that handle back or detaches it. The calls go in this order: Init, then SetAddOptions,
 * SetPasswordParams and SetRemoveTexts as needed, then Create.
 */
#include "accessui/AccessesCtrl.h"

#include <QLayout>
#include <QMessageBox>
#include <QVBoxLayout>

#include <cstdlib>
#include <cwchar>
#include <vector>

#include "access/accesschecks.h"
#include "access/accessfile.h"
#include "access/accessops.h"
#include "access/accesstree.h"
#include "access/afloader.h"
#include "access/ctlobject.h"
#include "access/wrapping.h"
#include "accessui/AccessesTreeView.h"
#include "accessui/AddAccessDialog.h"
#include "accessui/CertPropertiesDlg.h"
#include "accessui/internal/ComSteps.h"
#include "pki/certapi.h"
#include "pki/certfiles.h"
#include "runtime/catalogue.h"
#include "runtime/checks.h"
#include "runtime/status.h"
#include "widgets/FindKafDlg.h"
#include "widgets/ReplacePwdDlg.h"

namespace {

// Catalogue string ids for the removal question and the search dialog title, passed to
// FormatCatalogString.
enum : uint32_t {
    kTextRemoveTitle = 393256,
    kTextRemoveQuestion = 393257, // %ls: the access's name
    kTextSearchTitle = 393267,    // %ls: the access file's name
};

// Values that a wrapping's GetType returns for each access kind, as compared in DoShowProperties.
enum : uint32_t { kKindPassword = 1, kKindRsa = 2, kKindIndirect = 4 };
// Bits of a wrapping's flags word: ToggleFlags treats administrator and recovery as exclusive
// roles (setting one clears the other), while the ignore-administrator bit is flipped on its own.
enum : uint32_t {
    kFlagRecovery = 0x1,
    kFlagAdministrator = 0x2,
    kFlagIgnoreAdministrator = 0x80,
};

// The flags word of a new indirect access.
constexpr uint32_t kNewAccessFileFlags = 0x80;
// The unwrap flag of the old-password check for a container's accesses.
constexpr uint32_t kOldPasswordContainerFlag = 0x10000000;
// A certificate that cannot wrap a key.
constexpr HRESULT kCertificateNotForEncryption = static_cast<HRESULT>(0x807A0075);

// The access file attached to an indirect wrapping (item 1), with a reference.
ComRef<iAccessFile> LoadedFile(iCtlWrapping* wrapping) {
    // The result is an empty reference when the wrapping is null, has no iCtlObject face or holds
    // nothing in item 1.
    ComRef<iAccessFile> file;
    ComRef<iCtlObject> object;
    if (wrapping == nullptr || FAILED(As(wrapping, IID_iCtlObject, object.out())))
        return file;
    ComRef<IUnknown> item(object->GetItem(1));
    if (item)
        As(item.p, IID_iAccessFile, file.out());
    return file;
}

// Does nothing when the target has no iCtlObject face; callers use index 1 for an indirect
// wrapping's access file and 2 for the rescue control on the wrappings collection.
void Attach(IUnknown* target, uint32_t index, IUnknown* object) {
    ComRef<iCtlObject> holder;
    if (SUCCEEDED(As(target, IID_iCtlObject, holder.out())))
        holder->SetItem(index, object);
}

// A wide format with one wide-string argument; the argument is never read as
// a format.
QString FormatWithName(const WCHAR* format, const WCHAR* name) {
    // A null format gives an empty string; a null name is formatted as an empty string.
    if (format == nullptr)
        return QString();
    if (name == nullptr)
        name = L"";
    // swprintf returns a negative value when the output does not fit (or on an encoding error), so
    // the buffer doubles from 256 up to 1 << 20 wide characters, 13 tries in all; if even the
    // largest fails, the result is empty.
    for (size_t size = 256; size <= (1u << 20); size *= 2) {
        std::vector<WCHAR> buffer(size);
        const int written = swprintf(buffer.data(), size, format, name);
        // written does not count the terminator, so exactly the formatted characters are
        // converted.
        if (written >= 0)
            return QString::fromWCharArray(buffer.data(), written);
    }
    return QString();
}

// Formats the catalogue string with the name (empty for null); a null catalogue result gives an
// empty QString, and the catalogue buffer is handed to FreeCatalogString on every path.
QString FormatCatalogWithName(uint32_t id, const WCHAR* name) {
    WCHAR* text = FormatCatalogString(id, name != nullptr ? name : L"");
    const QString result = text != nullptr ? QString::fromWCharArray(text) : QString();
    FreeCatalogString(text);
    return result;
}

// The three already-exists codes, one per access kind; BeginAdd maps them to S_FALSE and the add
// callbacks then return 1.
bool IsAlreadyPresent(HRESULT hr) {
    return hr == E_VQ_VQKI_PWD_ACCESS_ALREADY_EXISTS || hr == E_VQ_VQKI_RSA_ACCESS_ALREADY_EXISTS ||
           hr == E_VQ_VQKI_IND_ACCESS_ALREADY_EXISTS;
}

// A counted-string copy (null for null).
CountedString CopyText(CountedString text) {
    // Callers treat a null copy of a non-null source as out of memory.
    if (text == nullptr)
        return nullptr;
    return CountedStringAllocLen(text, CountedStringLen(text));
}

} // namespace

// The add-dialog and password-dialog callbacks (plain functions with the
// control as their context).
struct AccessesCtrlCallbacks {
    // Refuses an add while read-only or without the key handle; then the
    // duplicate test: 1 when the access exists.
    static HRESULT BeginAdd(CAccessesCtrl* control, const GUID* id) {
        // Returning S_FALSE for a duplicate keeps it apart from real failures: callers turn it
        // into 1, and other results that are not S_OK pass through unchanged.
        if (control->readOnly_)
            return E_DENIED;
        if (control->key_ == nullptr || !control->key_->HasKeyHandle())
            return E_UNEXPECTED;
        // The check runs against the working copy, so a duplicate can also be an access added
        // earlier in the same dialog run.
        const HRESULT hr = CheckAccessAbsent(control->wrappings_, id);
        if (IsAlreadyPresent(hr))
            return S_FALSE;
        return hr;
    }

    // Derives the access id from the login through the service, so two passwords with the same
    // login collide as duplicates; each success is counted in added_, so DoAddAccess refreshes the
    // list even if the dialog is cancelled later.
    static HRESULT OnAddPassword(void* context, CountedString login, void*,
                                 CountedString password) {
        auto* control = static_cast<CAccessesCtrl*>(context);
        // An empty login is refused before any id is made.
        if (login == nullptr || login[0] == 0)
            return E_INVALIDARG;
        GUID id = {};
        HRESULT hr = control->service_ != nullptr
                         ? control->service_->MakeNameGuid(login, reinterpret_cast<uint8_t*>(&id))
                         : E_UNEXPECTED;
        if (SUCCEEDED(hr))
            hr = BeginAdd(control, &id);
        if (hr != S_OK)
            return hr == S_FALSE ? 1 : hr;
        // The new access gets the administrator flag or none, as NewAccessFlags decides.
        hr = AddPasswordAccess(control->service_, control->wrappings_, control->key_, login, 0,
                               password, nullptr, control->NewAccessFlags(), nullptr);
        if (FAILED(hr))
            return hr;
        control->added_++;
        control->ReportChange();
        return S_OK;
    }

    // Identifies the access by a GUID made from the certificate's RSA modulus and exponent, and
    // requires the certificate to be usable for encryption before adding it; modulus, exponent and
    // subject start null and are freed on every path.
    static HRESULT OnAddCertificate(void* context, iCertApi* certificate, CountedString der, BOOL) {
        auto* control = static_cast<CAccessesCtrl*>(context);
        if (certificate == nullptr || control->service_ == nullptr)
            return E_INVALIDARG;
        CountedString modulus = nullptr, exponent = nullptr, subject = nullptr;
        GUID id = {};
        HRESULT hr = certificate->GetRsaPublicKey(&modulus, &exponent);
        if (SUCCEEDED(hr))
            hr = control->service_->MakePublicKeyGuid(modulus, exponent,
                                                      reinterpret_cast<uint8_t*>(&id));
        if (SUCCEEDED(hr))
            hr = BeginAdd(control, &id);
        // From here each step runs only while hr is exactly S_OK, so a duplicate (S_FALSE) skips
        // the subject lookup, the usage check and the add, and becomes 1 below.
        if (hr == S_OK)
            hr = certificate->GetSubjectDisplayName(&subject);
        if (hr == S_OK) {
            int usable = 0;
            // A failed check and a check that reports the certificate unusable both become
            // kCertificateNotForEncryption.
            if (FAILED(CheckCertForEncryption(certificate, 0, &usable)) || !usable)
                hr = kCertificateNotForEncryption;
        }
        if (hr == S_OK)
            hr = AddRsaAccess(control->service_, control->wrappings_, control->key_, modulus,
                              exponent, der, subject, control->NewAccessFlags(), nullptr);
        CountedStringFree(modulus);
        CountedStringFree(exponent);
        CountedStringFree(subject);
        if (hr == S_FALSE)
            return 1;
        if (FAILED(hr))
            return hr;
        control->added_++;
        control->ReportChange();
        return S_OK;
    }

    // Adds an indirect access to an access file, using the file's own id as the access id for the
    // duplicate test.
    static HRESULT OnAddAccessFile(void* context, iAccessFile* file, CountedString name,
                                   CountedString path, BOOL) {
        auto* control = static_cast<CAccessesCtrl*>(context);
        if (file == nullptr)
            return E_INVALIDARG;
        GUID id = {};
        HRESULT hr = file->GetId(&id);
        if (SUCCEEDED(hr))
            hr = BeginAdd(control, &id);
        if (hr != S_OK)
            return hr == S_FALSE ? 1 : hr;
        {
            // The file's own indirect accesses, so that its row shows them.
            ComRef<iCtlWrappings> own;
            // Uses the control's walk mode and filter, as Create does for the working copy; a
            // failure here is ignored and does not stop the add.
            if (SUCCEEDED(file->GetWrappings(own.out())) && own)
                WalkAccessTree(own.p, nullptr, static_cast<uint32_t>(control->walkMode_),
                               control->filter_, control->filterKind_);
        }
        GUID newId = {};
        // The new wrapping's id comes back in newId, so it can be found again in the working copy.
        hr = AddAccessFileAccess(control->service_, control->wrappings_, control->key_, file, name,
                                 kNewAccessFileFlags, &newId, nullptr);
        if (FAILED(hr))
            return hr;
        ComRef<iCtlWrapping> added;
        // Attaches the file as item 1 of the new wrapping, where LoadedFile reads it for the
        // properties action.
        if (SUCCEEDED(control->wrappings_->Find(&newId, added.out(), nullptr)) && added)
            Attach(added.p, 1, file);
        // Only files that came with a path are copied to the policy folders.
        if (path != nullptr)
            CopyAccessFileToPolicyFolders(path);
        control->added_++;
        control->ReportChange();
        return S_OK;
    }

    // The state of one password replacement.
    struct Replace {
        CAccessesCtrl* control;
        // The wrapping's name, taken by _replacePasswordAccess and freed there after the dialog.
        CountedString login;
        iEncryptionKey* checked; // the container key opened by the old password
    };

    // Gives the key handle back through the service and drops the reference, leaving checked null
    // so a retried check starts clean.
    static void ReleaseChecked(Replace* replace) {
        if (replace->checked == nullptr)
            return;
        replace->checked->ReleaseKeyHandle(replace->control->service_);
        ReleaseAndClear(&replace->checked);
    }

    // Each attempt first drops the key from an earlier attempt, then asks the owner for a fresh
    // container key and tries to unwrap it with the login and the old password; a wrong password
    // returns 1 rather than an error, and success keeps the key in replace->checked for
    // ApplyNewPassword.
    static HRESULT CheckOldPassword(void* context, uint32_t, CountedString password) {
        auto* replace = static_cast<Replace*>(context);
        CAccessesCtrl* control = replace->control;
        if (control->readOnly_)
            return E_DENIED;
        if (control->callback_ == nullptr)
            return E_UNEXPECTED;
        ReleaseChecked(replace);
        ComRef<iEncryptionKey> key;
        HRESULT hr = control->callback_->GetContainerKey(key.out());
        if (SUCCEEDED(hr) && !key)
            hr = E_UNEXPECTED;
        if (FAILED(hr))
            return hr;
        // In container mode the unwrap is given kOldPasswordContainerFlag; every other mode passes
        // 0.
        const uint32_t flags =
            control->mode_ == kAccessCtlModeContainer ? kOldPasswordContainerFlag : 0;
        hr = UnwrapContainerKeyWithPassword(control->service_, control->wrappings_, key.p,
                                            replace->login, password, nullptr, flags, nullptr);
        if (hr == E_VQ_CHECK_VECTOR_FAILED || hr == E_VQ_VQKI_WRONG_PWD_ACCESS)
            return 1;
        if (FAILED(hr))
            return hr;
        // detach hands the reference to the record, so the key outlives this call until
        // ReleaseChecked.
        replace->checked = key.detach();
        return S_OK;
    }

    // Replaces the password only when an earlier successful CheckOldPassword left a key with a
    // handle in checked; otherwise the result is E_UNEXPECTED.
    static HRESULT ApplyNewPassword(void* context, uint32_t, CountedString password) {
        auto* replace = static_cast<Replace*>(context);
        CAccessesCtrl* control = replace->control;
        if (control->readOnly_)
            return E_DENIED;
        if (replace->checked == nullptr || !replace->checked->HasKeyHandle())
            return E_UNEXPECTED;
        const HRESULT hr =
            ReplacePasswordAccess(control->service_, control->wrappings_, replace->checked,
                                  replace->login, 0, password, nullptr, nullptr, 0);
        if (FAILED(hr))
            return hr;
        control->ReportChange();
        return S_OK;
    }

    // Fills the dialog's middle callback slot, which this control answers with E_NOTIMPL.
    static HRESULT NotImplemented(void*, uint32_t, CountedString) { return E_NOTIMPL; }
};

// ---- Creation and settings ----

HRESULT CreateAccessesCtrl(iVQUIAccessCtl** out) {
    // The new object starts with one reference, handed out through out.
    return CVQInternalComRootTpl<CAccessesCtrl>::CreateInstance(IID_iVQUIAccessCtl,
                                                                reinterpret_cast<void**>(out));
}

// Works only on this class's own objects: any other implementation of the interface gets
// E_INVALIDARG.
HRESULT SetAccessesCtrlReadOnly(iVQUIAccessCtl* control, BOOL readOnly) {
    auto* ours = dynamic_cast<CAccessesCtrl*>(control);
    if (ours == nullptr)
        return E_INVALIDARG;
    ours->SetReadOnly(readOnly != FALSE);
    return S_OK;
}

CAccessesCtrl::CAccessesCtrl() = default;

CAccessesCtrl::~CAccessesCtrl() {
    // The view and the model go first: their rows hold the working copy's
    // wrappings, and the model asks this object whether the list changed.
    delete view_;
    view_ = nullptr;
    delete model_;
    model_ = nullptr;
    // The key handle is given back through the service only when GetKeyHandle reported it as
    // owned; otherwise it is only detached from the key.
    if (key_ != nullptr) {
        if (keyHandleOwned_)
            key_->ReleaseKeyHandle(service_);
        else
            key_->DetachKeyHandle();
    }
    // The releases come after the handle step because ReleaseKeyHandle still needs service_.
    ReleaseAndClear(&key_);
    ReleaseAndClear(&callback_);
    ReleaseAndClear(&wrappings_);
    ReleaseAndClear(&rescue_);
    ReleaseAndClear(&service_);
    FreeAddOptions();
    FreePasswordParams();
    FreeFilter();
    free(path_);
    free(removeTitle_);
    free(removeFormat_);
    CountedStringFree(text_);
}

// How the filter is freed depends on its kind, so both are reset together and the kind stays valid
// until the free.
void CAccessesCtrl::FreeFilter() {
    if (filter_ != nullptr)
        FreeAccessFileSource(filterKind_, filter_);
    filter_ = nullptr;
    filterKind_ = 0;
}

// Only the two string fields are owned copies; the rest of the options is plain data, reset to
// zero.
void CAccessesCtrl::FreeAddOptions() {
    free(addOptions_.title);
    free(addOptions_.headerArgument);
    addOptions_ = AddAccessOptions{};
    addOptionsSet_ = false;
}

// Freed in two steps: the contents by AccessCtlParamsFree, then the block itself.
void CAccessesCtrl::FreePasswordParams() {
    if (passwordParams_ == nullptr)
        return;
    AccessCtlParamsFree(passwordParams_);
    free(passwordParams_);
    passwordParams_ = nullptr;
}

HRESULT CAccessesCtrl::InitBasic(IVQCA* service, iCtlWrappings* wrappings, iCtlSos* rescue,
                                 CountedString text, int mode, AccessListOptions options,
                                 const WCHAR* folder, const WCHAR* path,
                                 iVQUI_AccessCtlCB* callback, int value, int adminForAll) {
    return Init(service, wrappings, rescue, text, mode, options, 0, folder, kAfSourceFolder, path,
                callback, value, adminForAll);
}

// Can be called again: each field is released or freed before it is replaced. A failure returns at
// once and keeps the fields set before it.
HRESULT CAccessesCtrl::Init(IVQCA* service, iCtlWrappings* wrappings, iCtlSos* rescue,
                            CountedString text, int mode, AccessListOptions options, int walkMode,
                            const void* filter, uint32_t filterKind, const WCHAR* path,
                            iVQUI_AccessCtlCB* callback, int value, int adminForAll) {
    VQ_RUNTIME_CHECK(wrappings != nullptr);
    if (wrappings == nullptr)
        return E_INVALIDARG;
    mode_ = mode;
    // AddRef comes before releasing the old callback, so passing the same object again does not
    // destroy it.
    if (callback != nullptr)
        callback->AddRef();
    ReleaseAndClear(&callback_);
    callback_ = callback;
    adminForAll_ = adminForAll;
    options_ = options;
    if (service != nullptr)
        service->AddRef();
    ReleaseAndClear(&service_);
    service_ = service;
    value_ = value;
    walkMode_ = walkMode;

    FreeFilter();
    if (filter != nullptr) {
        // The filter is deep-copied by kind; the kind is recorded only after the copy succeeds, so
        // FreeFilter never pairs a filter with the wrong kind.
        const HRESULT hr = CopyAccessFileSource(filterKind, filter, &filter_);
        if (FAILED(hr))
            return hr;
        filterKind_ = filterKind;
    }
    free(path_);
    path_ = nullptr;
    if (path != nullptr && FAILED(WideStrDup(path, &path_)))
        return E_OUTOFMEMORY;

    ReleaseAndClear(&wrappings_);
    // The control edits this clone, never the caller's collection.
    HRESULT hr = CloneAs(wrappings, IID_iCtlWrappings, &wrappings_);
    if (FAILED(hr))
        return hr;
    ReleaseAndClear(&rescue_);
    if (rescue != nullptr) {
        hr = CloneAs(rescue, IID_iCtlSos, &rescue_);
        if (FAILED(hr))
            return hr;
        Attach(wrappings_, 2, rescue_);
    }
    CountedStringFree(text_);
    text_ = CopyText(text);
    if (text != nullptr && text_ == nullptr)
        return E_OUTOFMEMORY;
    return S_OK;
}

HRESULT CAccessesCtrl::SetAddOptions(const AddAccessOptions* options, int threshold) {
    if (options == nullptr)
        return E_INVALIDARG;
    FreeAddOptions();
    // A shallow copy with its string fields cleared first, so the cleanup below frees only strings
    // this copy owns; after FreeAddOptions, a failure leaves the control with no add options set.
    AddAccessOptions copy = *options;
    copy.title = nullptr;
    copy.headerArgument = nullptr;
    if ((options->title != nullptr && FAILED(WideStrDup(options->title, &copy.title))) ||
        (options->headerArgument != nullptr &&
         FAILED(WideStrDup(options->headerArgument, &copy.headerArgument)))) {
        free(copy.title);
        free(copy.headerArgument);
        return E_OUTOFMEMORY;
    }
    addOptions_ = copy;
    addOptionsSet_ = true;
    // NewAccessFlags compares the number of administrator and recovery accesses against this
    // threshold.
    threshold_ = threshold;
    return S_OK;
}

HRESULT CAccessesCtrl::SetPasswordParams(const AccessCtlParams* params) {
    if (params == nullptr)
        return E_INVALIDARG;
    // Copies before freeing the old params, so a failed copy keeps the previous ones.
    AccessCtlParams* copy = AccessCtlParamsCopy(params);
    if (copy == nullptr)
        return E_OUTOFMEMORY;
    FreePasswordParams();
    passwordParams_ = copy;
    return S_OK;
}

HRESULT CAccessesCtrl::SetRemoveTexts(const WCHAR* title, const WCHAR* format) {
    if (title == nullptr || format == nullptr)
        return E_INVALIDARG;
    WCHAR* titleCopy = nullptr;
    WCHAR* formatCopy = nullptr;
    // Both copies are kept or neither; the previous texts stay in place on failure.
    if (FAILED(WideStrDup(title, &titleCopy)) || FAILED(WideStrDup(format, &formatCopy))) {
        free(titleCopy);
        free(formatCopy);
        return E_OUTOFMEMORY;
    }
    free(removeTitle_);
    free(removeFormat_);
    removeTitle_ = titleCopy;
    removeFormat_ = formatCopy;
    return S_OK;
}

// ---- Building ----

HRESULT CAccessesCtrl::Create(QWidget* parent) {
    // Add options and password params must be set before Create whenever their actions are enabled
    // in the options.
    VQ_RUNTIME_CHECK((options_ & eAccessCtlAdd) == 0 || addOptionsSet_);
    VQ_RUNTIME_CHECK((options_ & eAccessCtlReplacePassword) == 0 || passwordParams_ != nullptr);
    // Init must have run first, and a second Create is refused.
    if (wrappings_ == nullptr)
        return E_NOT_INITIALIZED;
    if (view_ != nullptr)
        return E_ALREADY_INITIALIZED;
    // The walk prepares the working copy before the model reads it.
    const HRESULT hr =
        WalkAccessTree(wrappings_, nullptr, static_cast<uint32_t>(walkMode_), filter_, filterKind_);
    if (FAILED(hr))
        return hr;
    BuildView(parent);
    view_->setFocus(Qt::OtherFocusReason);
    return S_OK;
}

// The model gets options_ unchanged; the view's signals are wired to the same Do methods that the
// interface calls use.
HRESULT CAccessesCtrl::BuildView(QWidget* parent) {
    view_ = new CAccessesTreeView(this);
    model_ = new CAccessesModel(this, options_, wrappings_, this);
    view_->setModel(model_);
    view_->SetReadOnly(readOnly_);
    connect(view_, &CAccessesTreeView::addAccessAsked, this, &CAccessesCtrl::_addAccess);
    connect(view_, &CAccessesTreeView::removeSelectedAccessAsked, this,
            &CAccessesCtrl::_removeSelectedAccess);
    connect(view_, &CAccessesTreeView::toggleAdminAsked, this,
            &CAccessesCtrl::_toggleAdminSelectedAccess);
    connect(view_, &CAccessesTreeView::toggleRecoveryAsked, this,
            &CAccessesCtrl::_toggleRecoverySelectedAccess);
    connect(view_, &CAccessesTreeView::toggleIgnoreAdminAsked, this,
            &CAccessesCtrl::_toggleIgnoreAdminSelectedAccess);
    connect(view_, &CAccessesTreeView::replacePasswordAccessAsked, this,
            &CAccessesCtrl::_replacePasswordAccess);
    connect(view_, &CAccessesTreeView::replaceRSAAccessAsked, this,
            &CAccessesCtrl::_replaceRSAAccess);
    connect(view_, &CAccessesTreeView::showProperties, this, &CAccessesCtrl::_showProperties);
    connect(view_, &CAccessesTreeView::currentItemChanged, this,
            &CAccessesCtrl::on_currentItemChanged);
    connect(view_, &CAccessesTreeView::searchSelectedAccess, this,
            &CAccessesCtrl::_searchSelectedAccess);
    // on_currentItemChanged is called directly, so the owner gets an initial EnableButtons for the
    // selected top row.
    const QModelIndex top = model_->index(0, 0);
    view_->expand(top);
    view_->setCurrentIndex(top);
    on_currentItemChanged();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);
    // The control joins the parent's layout when the parent has one; otherwise it is only
    // reparented.
    if (parent != nullptr) {
        if (parent->layout() != nullptr)
            parent->layout()->addWidget(this);
        else
            setParent(parent);
    }
    return S_OK;
}

// ---- State ----

HRESULT CAccessesCtrl::SetModified(int modified) {
    // Before Create there is no model: the flag is still stored, but E_UNEXPECTED is returned.
    modified_ = modified;
    return model_ != nullptr ? model_->UpdateTopItem() : E_UNEXPECTED;
}

HRESULT CAccessesCtrl::GetResult(iCtlWrappings** wrappings, iCtlSos** rescue, int* value,
                                 CountedString* text) {
    if (wrappings != nullptr) {
        *wrappings = wrappings_;
        if (wrappings_ != nullptr)
            wrappings_->AddRef();
    }
    if (rescue != nullptr) {
        *rescue = rescue_;
        if (rescue_ != nullptr)
            rescue_->AddRef();
    }
    if (value != nullptr) {
        // The value is read only in access-file mode and is the one Init stored.
        VQ_RUNTIME_CHECK(mode_ == kAccessCtlModeAccessFile);
        *value = value_;
    }
    if (text != nullptr) {
        *text = CopyText(text_);
        if (text_ != nullptr && *text == nullptr)
            return E_OUTOFMEMORY;
    }
    return S_OK;
}

void CAccessesCtrl::SetEnabled(int enabled) {
    setEnabled(enabled != 0);
}

// After Create the view is updated and the owner's button state recomputed; before Create only the
// flag is stored, for BuildView to apply.
void CAccessesCtrl::SetReadOnly(bool readOnly) {
    readOnly_ = readOnly;
    if (view_ != nullptr) {
        view_->SetReadOnly(readOnly);
        on_currentItemChanged();
    }
}

// Adding needs options from SetAddOptions, a callback, a service and the add bit in options_.
bool CAccessesCtrl::AddOptionsUsable() const {
    return addOptionsSet_ && callback_ != nullptr && service_ != nullptr &&
           (options_ & eAccessCtlAdd) != 0;
}

void CAccessesCtrl::on_currentItemChanged() {
    if (callback_ == nullptr || view_ == nullptr)
        return;
    CAccessItem* row = view_->GetSelectedItem();
    // Add is enabled only when usable and not read-only; remove and properties follow the view's
    // tests for the selected row.
    callback_->EnableButtons(AddOptionsUsable() && !readOnly_, view_->CanRemove(row),
                             view_->CanShowProperties(row));
}

// Every edit path calls this: it asks the owner to enable Apply, marks the control modified and
// refreshes the top row.
void CAccessesCtrl::ReportChange() {
    if (callback_ != nullptr)
        callback_->EnableApply();
    modified_ = 1;
    if (model_ != nullptr)
        model_->UpdateTopItem();
}

// Gets the container key once and caches it in key_. A handle already present is reused unless
// administrator rights are needed and it was got without them; then it is given back (released or
// detached, as keyHandleOwned_ says) and a new one is asked for. Example: a handle got with
// needAdmin false, then a call with true, leads to a second GetKeyHandle(1, ...).
bool CAccessesCtrl::EnsureKeyHandle(bool needAdmin) {
    if (callback_ == nullptr)
        return false;
    if (key_ == nullptr && (FAILED(callback_->GetContainerKey(&key_)) || key_ == nullptr))
        return false;
    if (key_->HasKeyHandle()) {
        if (!needAdmin || keyHandleAdmin_)
            return true;
        if (keyHandleOwned_)
            key_->ReleaseKeyHandle(service_);
        else
            key_->DetachKeyHandle();
    }
    KEY_HANDLE handle = 0;
    int owned = 0;
    // A zero handle counts as a failure even when the call succeeded.
    if (FAILED(callback_->GetKeyHandle(needAdmin ? 1 : 0, 0, &handle, &owned)) || handle == 0)
        return false;
    key_->SetKeyHandle(handle);
    keyHandleOwned_ = owned != 0;
    keyHandleAdmin_ = needAdmin;
    return true;
}

// Every new access is an administrator when adminForAll_ is set; otherwise only while
// administrators plus recoveries stay below threshold_. Example: threshold 2 with one
// administrator and no recovery gives 1 < 2, so the flag is set; with one of each, 2 < 2 fails and
// the flags are 0. The sum is taken in 64 bits, and a failed count also gives 0.
uint32_t CAccessesCtrl::NewAccessFlags() {
    if (adminForAll_)
        return kFlagAdministrator;
    uint32_t administrators = 0, recoveries = 0;
    if (SUCCEEDED(CountAccessesByFlags(wrappings_, nullptr, &administrators, &recoveries)) &&
        static_cast<int64_t>(administrators) + recoveries < threshold_)
        return kFlagAdministrator;
    return 0;
}

// Repeats the view's test after the confirmation; a false result also trips the runtime check.
bool CAccessesCtrl::CanRemove(CAccessItem* row) const {
    const bool allowed = view_ != nullptr && view_->CanRemove(row);
    VQ_RUNTIME_CHECK(allowed);
    return allowed;
}

// ---- Actions ----

HRESULT CAccessesCtrl::AddAccess() {
    return DoAddAccess();
}

void CAccessesCtrl::_addAccess() {
    DoAddAccess();
}

// E_DENIED means read-only; S_FALSE means adding was not offered (no usable options, no model or
// no key handle).
HRESULT CAccessesCtrl::DoAddAccess() {
    if (readOnly_)
        return E_DENIED;
    if (!AddOptionsUsable() || model_ == nullptr)
        return S_FALSE;
    if (!EnsureKeyHandle(true))
        return S_FALSE;
    AddAccessRequest request = {&addOptions_, AccessesCtrlCallbacks::OnAddPassword,
                                AccessesCtrlCallbacks::OnAddCertificate,
                                AccessesCtrlCallbacks::OnAddAccessFile, this};
    // Reset for each run and raised by each successful add callback.
    added_ = 0;
    const HRESULT hr = ExecAddAccessDialog(this, &request);
    // Accesses added before a later row failed stay in the working copy even
    // when the dialog is then cancelled: the list must show them as well.
    if (SUCCEEDED(hr) || added_ != 0) {
        model_->UpdateTopItem();
        model_->ReloadTopItem();
    }
    return hr;
}

HRESULT CAccessesCtrl::RemoveSelectedAccess() {
    return DoRemoveSelectedAccess();
}

void CAccessesCtrl::_removeSelectedAccess() {
    DoRemoveSelectedAccess();
}

HRESULT CAccessesCtrl::DoRemoveSelectedAccess() {
    if (readOnly_)
        return E_DENIED;
    if (view_ == nullptr)
        return S_FALSE;
    CAccessItem* row = view_->GetSelectedItem();
    if (!view_->CanRemove(row))
        return S_FALSE;
    // The row may go while the question is up: keep what the removal needs.
    ComRef<iCtlWrapping> wrapping(row->GetWrapping());
    wrapping->AddRef();
    // Uses the owner's title and format from SetRemoveTexts when given, else the catalogue texts.
    if ((options_ & eAccessCtlNoRemoveConfirm) == 0) {
        CountedString name = nullptr;
        wrapping->GetName(&name);
        const QString title = removeTitle_ != nullptr
                                  ? QString::fromWCharArray(removeTitle_)
                                  : FormatCatalogWithName(kTextRemoveTitle, L"");
        const QString text = removeFormat_ != nullptr
                                 ? FormatWithName(removeFormat_, name)
                                 : FormatCatalogWithName(kTextRemoveQuestion, name);
        CountedStringFree(name);
        // The name is the user's: shown as plain text.
        QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No,
                        this);
        box.setTextFormat(Qt::PlainText);
        if (box.exec() != QMessageBox::Yes)
            return S_FALSE;
        // The selection is read again, since the user can change it while the box is open; the
        // removal goes on only when the same wrapping is still selected.
        row = view_->GetSelectedItem();
        if (row == nullptr || row->GetWrapping() != wrapping.p)
            return S_FALSE;
    }
    // readOnly_ is tested again because it can change while the box is open.
    if (!CanRemove(row) || readOnly_)
        return S_FALSE;
    if (!EnsureKeyHandle(true))
        return S_FALSE;
    GUID id = {};
    uint32_t position = 0;
    // The wrapping is removed by its position in the working copy, looked up by its id.
    HRESULT hr = wrapping->GetId(&id);
    if (SUCCEEDED(hr))
        hr = wrappings_->Find(&id, nullptr, &position);
    if (SUCCEEDED(hr))
        hr = wrappings_->RemoveAt(position);
    if (FAILED(hr))
        return hr;
    // The parent row is reloaded so the removed child leaves the list.
    CAccessItem* parent = row->GetParent();
    ReportChange();
    if (parent != nullptr)
        parent->Reload();
    return S_OK;
}

// With flip, the set bits are toggled. Otherwise a set bit that is on is cleared, or, when off, it
// is turned on and the clear bits removed. Example: flags 0x1 (recovery) with the admin toggle
// (set 0x2, clear 0x1) give (0x1 | 0x2) & ~0x1 = 0x2.
HRESULT CAccessesCtrl::ToggleFlags(bool (CAccessesTreeView::*test)(CAccessItem*) const,
                                   uint32_t set, uint32_t clear, bool flip) {
    if (readOnly_)
        return E_DENIED;
    if (view_ == nullptr)
        return S_FALSE;
    CAccessItem* row = view_->GetSelectedItem();
    if (!(view_->*test)(row))
        return S_FALSE;
    // Role toggles are expected only with eAccessCtlRoles in the options.
    VQ_RUNTIME_CHECK((options_ & eAccessCtlRoles) != 0);
    if (!EnsureKeyHandle(true))
        return S_FALSE;
    iCtlWrapping* wrapping = row->GetWrapping();
    const uint32_t flags = wrapping->GetFlags();
    if (flip)
        wrapping->SetFlags(flags ^ set);
    else if ((flags & set) != 0)
        wrapping->SetFlags(flags & ~set);
    else
        wrapping->SetFlags((flags | set) & ~clear);
    ReportChange();
    return S_OK;
}

void CAccessesCtrl::_toggleAdminSelectedAccess() {
    ToggleFlags(&CAccessesTreeView::CanToggleAdmin, kFlagAdministrator, kFlagRecovery, false);
}

void CAccessesCtrl::_toggleRecoverySelectedAccess() {
    ToggleFlags(&CAccessesTreeView::CanToggleRecovery, kFlagRecovery, kFlagAdministrator, false);
}

void CAccessesCtrl::_toggleIgnoreAdminSelectedAccess() {
    ToggleFlags(&CAccessesTreeView::CanToggleIgnoreAdmin, kFlagIgnoreAdministrator, 0, true);
}

// Returns nothing: on any failure the list stays as it was.
void CAccessesCtrl::_replacePasswordAccess() {
    if (readOnly_ || view_ == nullptr)
        return;
    CAccessItem* row = view_->GetSelectedItem();
    if (!view_->CanReplacePassword(row) || passwordParams_ == nullptr)
        return;
    AccessesCtrlCallbacks::Replace replace = {this, nullptr, nullptr};
    if (FAILED(row->GetWrapping()->GetName(&replace.login)) || replace.login == nullptr)
        return;
    // The header is a format of the access's name for this run only.
    WCHAR* format = passwordParams_->header;
    WCHAR* header = nullptr;
    if (format != nullptr) {
        const QString text = FormatWithName(format, replace.login);
        QStringToWide(text, &header);
        // The params' header is swapped for the formatted copy during the dialog, then put back to
        // the original format and the copy freed.
        passwordParams_->header = header;
    }
    ReplacePwdRequest request = {passwordParams_,
                                 0,
                                 AccessesCtrlCallbacks::CheckOldPassword,
                                 AccessesCtrlCallbacks::NotImplemented,
                                 AccessesCtrlCallbacks::ApplyNewPassword,
                                 0,
                                 &replace};
    const HRESULT hr = ExecReplacePwdDlg(this, &request);
    passwordParams_->header = format;
    free(header);
    // Drops any key the old-password check left, whether or not the dialog succeeded.
    AccessesCtrlCallbacks::ReleaseChecked(&replace);
    CountedStringFree(replace.login);
    if (SUCCEEDED(hr))
        ReportChange();
}

// The owner's ReplaceRsaAccess does the replacement on the working copy with the container key;
// the control only reports the change and reloads the list when that call succeeds.
void CAccessesCtrl::_replaceRSAAccess() {
    if (readOnly_ || view_ == nullptr || callback_ == nullptr)
        return;
    CAccessItem* row = view_->GetSelectedItem();
    if (!view_->CanReplaceRsa(row))
        return;
    ComRef<iEncryptionKey> key;
    GUID id = {};
    if (FAILED(callback_->GetContainerKey(key.out())) || FAILED(row->GetWrapping()->GetId(&id)))
        return;
    int result = 0;
    const HRESULT hr =
        callback_->ReplaceRsaAccess(this, service_, mode_, wrappings_, key.p, &id, &result);
    if (FAILED(hr))
        return;
    ReportChange();
    model_->UpdateTopItem();
    model_->ReloadTopItem();
}

HRESULT CAccessesCtrl::ShowProperties() {
    return DoShowProperties();
}

void CAccessesCtrl::_showProperties() {
    DoShowProperties();
}

// Shows something only for RSA and indirect accesses: the certificate dialog for RSA, and the
// owner's ShowAccessFile for an indirect one with a loaded file and a location, unless
// eAccessCtlNoIndirectProperties is set. Other kinds return the GetAccessInfo result.
HRESULT CAccessesCtrl::DoShowProperties() {
    if (view_ == nullptr)
        return S_FALSE;
    CAccessItem* row = view_->GetSelectedItem();
    if (!view_->CanShowProperties(row))
        return S_FALSE;
    iCtlWrapping* wrapping = row->GetWrapping();
    VQCA_AccessInfo info = {};
    HRESULT hr = wrapping->GetAccessInfo(&info);
    if (FAILED(hr))
        return hr;
    if (wrapping->GetType() == kKindRsa) {
        hr = ShowCertificateProperties(&info.certificate);
    } else if (wrapping->GetType() == kKindIndirect &&
               (options_ & eAccessCtlNoIndirectProperties) == 0) {
        ComRef<iAccessFile> file = LoadedFile(wrapping);
        CountedString path = nullptr;
        uint32_t kind = 0;
        if (file && SUCCEEDED(file->GetLocation(&path, &kind)) && path != nullptr &&
            callback_ != nullptr)
            hr = callback_->ShowAccessFile(path);
        CountedStringFree(path);
    }
    // Frees what GetAccessInfo filled in, whatever the kind.
    ClearAccessInfoFields(&info);
    return hr;
}

// Lets the user find an indirect access's file by its name and id; the file found is attached as
// item 1 of the wrapping, and the row is renamed and reloaded.
void CAccessesCtrl::_searchSelectedAccess() {
    if (view_ == nullptr)
        return;
    CAccessItem* row = view_->GetSelectedItem();
    if (!view_->CanSearch(row))
        return;
    iCtlWrapping* wrapping = row->GetWrapping();
    ComRef<iCtlWrappingInd> indirect;
    CountedString name = nullptr;
    GUID id = {};
    if (FAILED(As(wrapping, IID_iCtlWrappingInd, indirect.out())) ||
        FAILED(indirect->GetAccessFileName(&name)) || name == nullptr ||
        FAILED(wrapping->GetId(&id))) {
        // name starts null and is freed on every early exit.
        CountedStringFree(name);
        return;
    }
    const QString title = FormatCatalogWithName(kTextSearchTitle, name);
    WCHAR* titleText = nullptr;
    QStringToWide(title, &titleText);
    iAccessFile* file = nullptr;
    const HRESULT hr = ExecFindKafDlg(this, titleText, name, &id, TRUE, nullptr, &file);
    free(titleText);
    CountedStringFree(name);
    if (FAILED(hr) || file == nullptr)
        return;
    Attach(wrapping, 1, file);
    file->Release();
    row->InitName();
    row->Reload();
}
