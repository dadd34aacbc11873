// The accesses dialog of the container shown in the current container tab: it
// lists the container's accesses in an accesses control over a copy of the
// container's wrappings and lets the user add, remove and change them. Nothing
// reaches the container before Apply or OK: then the whole edited collection
// replaces the container's collection in one step, through the container
// manager. Cancel drops the copy.
//
// The collection stored is never empty and always keeps an administrator or
// a recovery access; a container opened read-only is never written (the
// control offers no change and Apply refuses as well).
//
// Callers: CreateAccessesDialog, iSyncDialog::Init, iSyncDialog::Run (only
// after a successful Init), Release. GUI thread only; the dialog is modal.
#pragma once

#include <QDialog>

#include <cstdint>

#include "access/enckey.h"
#include "access/wrappings.h"
#include "accessui/AccessCtl.h"
#include "crypto/servicerecords.h"
#include "runtime/comroot.h"
#include "runtime/interfaces.h"
#include "runtime/types.h"

class QAbstractButton;
class QPushButton;

// No access would be left in the container.
constexpr HRESULT E_VQ_KFS_NO_ACCESS_LEFT = static_cast<HRESULT>(0x807B1130u);
// A change that needs an administrator access, in a container opened with
// another access.
constexpr HRESULT E_VQ_KFS_NOT_OPENED_AS_ADMIN = static_cast<HRESULT>(0x807B1224u);

enum : int { kResFormAccessesDialog = 0x57 };

// A modal dialog run in two steps by its caller.
struct iSyncDialog : public virtual IUnknown {
    // Prepares the dialog over the parent window. A failure or S_OK.
    virtual HRESULT Init(QWidget* parent) = 0;
    // Runs the dialog modally: S_OK when it was accepted, E_CANCEL otherwise.
    virtual HRESULT Run() = 0;
};

// The RSA-key replacement wizard, which lives above this library: the start-up
// registers it. (parent, crypto service, mode, collection, container key,
// access id, &result, key-usage list setting, password-rule setting) → status,
// E_CANCEL when the user cancels.
typedef HRESULT (*ReplaceRsaKeyWizardFunction)(QWidget* parent, IVQCA* crypto, int mode,
                                               iCtlWrappings* wrappings, iEncryptionKey* key,
                                               const GUID* accessId, int* result, int keyUsage,
                                               int passwordRules);
// Null clears the hook; without it the dialog does not offer the replacement
// and the replacement answers E_NOTIMPL.
void RegisterReplaceRsaKeyWizard(ReplaceRsaKeyWizardFunction run);
// The registered wizard, or null.
ReplaceRsaKeyWizardFunction GetReplaceRsaKeyWizard();

// A new dialog with one reference on its iSyncDialog. E_INVALIDARG for a null
// out.
HRESULT CreateAccessesDialog(iSyncDialog** out);

class CAccessesDialog : public QDialog,
                        public virtual CVQInternalComRootTpl<CAccessesDialog>,
                        public virtual iVQUI_AccessCtlCB,
                        public virtual iSyncDialog {
    Q_OBJECT

public:
    VQ_COM_ROOT_IUNKNOWN(CAccessesDialog)
    VQ_INTERFACE_MAP_BEGIN(iSyncDialog)
    VQ_INTERFACE_ENTRY(iSyncDialog)
    VQ_INTERFACE_ENTRY(iVQUI_AccessCtlCB)
    VQ_INTERFACE_MAP_END()

    CAccessesDialog();
    ~CAccessesDialog() override;

    // iSyncDialog
    HRESULT Init(QWidget* parent) override;
    HRESULT Run() override;

    // iVQUI_AccessCtlCB
    HRESULT EnableButtons(int canAdd, int canRemove, int canProperties) override;
    HRESULT EnableApply() override;
    HRESULT GetKeyHandle(int needAdmin, int reserved, KEY_HANDLE* handle, int* owned) override;
    HRESULT GetContainerKey(iEncryptionKey** key) override;
    HRESULT RescueOperation() override { return S_OK; }
    HRESULT ReplaceRsaAccess(QWidget* parent, IVQCA* crypto, int mode, iCtlWrappings* wrappings,
                             iEncryptionKey* key, const GUID* accessId, int* result) override;
    HRESULT ShowAccessFile(const WCHAR* path) override;

    // The control while the dialog runs (null before Init and after Run).
    iVQUIAccessCtl* control() const { return control_; }
    // The read-only flag read at Init.
    bool IsContainerReadOnly() const { return readOnly_ != 0; }

private slots:
    void _on_AddPB_clicked();
    void _on_RemovePB_clicked();
    void _on_PropertyPB_clicked();
    void _on_ButtonBox_clicked(QAbstractButton* button);

private:
    HRESULT InitControl();
    HRESULT SetUpForm();
    // Names the control's list, made in the frame, for a screen reader.
    void NameAccessList(QWidget* frame);
    HRESULT SetAddOptions();
    HRESULT SetPasswordParams();
    // Stores the edited collection in the container; a failure is shown.
    HRESULT Commit();
    HRESULT StoreResult();
    QPushButton* ApplyButton() const;
    void ReleaseControl();

    iVQUIAccessCtl* control_ = nullptr;
    IVQCA* crypto_ = nullptr;
    int readOnly_ = 0;
    WCHAR* containerPath_ = nullptr;
};
