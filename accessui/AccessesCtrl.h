// The accesses control: the reusable widget that lists and edits the accesses
// of a container or of an access file. It shows the accesses model in a tree
// view with a context menu and edits its own deep copy of the wrappings
// collection: adding password, certificate and access-file accesses, removing
// an access, switching the administrator, recovery and ignore-administrator
// roles, replacing a password or an RSA key, and resolving an indirect access
// whose access file was not found. The owner (the container accesses dialog or
// the access-file page) reads the copy back with GetResult and decides when to
// store it; it answers the control through iVQUI_AccessCtlCB (the container
// key, its handle, and the dialogs only the owner can run).
//
// Read-only: a control set read-only (SetAccessesCtrlReadOnly) refuses every change,
// whatever the path (its actions, the context menu, the keyboard, the public
// slots and methods): the collection stays as it was. Properties and the
// search for a missing access file stay available.
//
// GUI thread only.
#pragma once

#include <QWidget>

#include <cstdint>

#include "access/ctlsos.h"
#include "access/enckey.h"
#include "access/wrappings.h"
#include "accessui/AccessCtl.h"
#include "accessui/AccessesModel.h"
#include "accessui/AddAccessOptions.h"
#include "crypto/servicerecords.h"
#include "runtime/comroot.h"
#include "runtime/strings.h"
#include "runtime/types.h"

class CAccessesTreeView;
struct AccessCtlParams;

// The modes an owner gives at initialisation.
enum : int { kAccessCtlModeAccessFile = 2, kAccessCtlModeContainer = 5 };

// A new control with one reference. E_INVALIDARG for a null out.
HRESULT CreateAccessesCtrl(iVQUIAccessCtl** out);

// Sets a control made by CreateAccessesCtrl read-only, or editable again. While
// it is read-only, every change is refused (E_DENIED from the methods, nothing
// from the slots and the menu) and the owner is told that nothing can be added
// or removed. E_INVALIDARG for another object.
HRESULT SetAccessesCtrlReadOnly(iVQUIAccessCtl* control, BOOL readOnly);

// The control. Created only by CreateAccessesCtrl; the owner's release
// destroys the widget.
class CAccessesCtrl : public QWidget,
                      public virtual CVQInternalComRootTpl<CAccessesCtrl>,
                      public virtual iVQUIAccessCtl {
    Q_OBJECT

public:
    VQ_COM_ROOT_IUNKNOWN(CAccessesCtrl)
    VQ_INTERFACE_MAP_BEGIN(iVQUIAccessCtl)
    VQ_INTERFACE_ENTRY(iVQUIAccessCtl)
    VQ_INTERFACE_MAP_END()

    CAccessesCtrl();
    ~CAccessesCtrl() override;

    HRESULT InitBasic(IVQCA* service, iCtlWrappings* wrappings, iCtlSos* rescue, CountedString text,
                      int mode, AccessListOptions options, const WCHAR* folder, const WCHAR* path,
                      iVQUI_AccessCtlCB* callback, int value, int adminForAll) override;
    HRESULT Init(IVQCA* service, iCtlWrappings* wrappings, iCtlSos* rescue, CountedString text,
                 int mode, AccessListOptions options, int walkMode, const void* filter,
                 uint32_t filterKind, const WCHAR* path, iVQUI_AccessCtlCB* callback, int value,
                 int adminForAll) override;
    HRESULT SetAddOptions(const AddAccessOptions* options, int threshold) override;
    HRESULT SetPasswordParams(const AccessCtlParams* params) override;
    HRESULT SetRemoveTexts(const WCHAR* title, const WCHAR* format) override;
    HRESULT Reserved6() override { return E_NOTIMPL; }
    HRESULT Create(QWidget* parent) override;
    HRESULT Reserved8() override { return E_NOTIMPL; }
    void Reserved9() override {}
    int IsModified() override { return modified_; }
    HRESULT SetModified(int modified) override;
    HRESULT GetResult(iCtlWrappings** wrappings, iCtlSos** rescue, int* value,
                      CountedString* text) override;
    HRESULT AddAccess() override;
    HRESULT RemoveSelectedAccess() override;
    HRESULT ShowProperties() override;
    void Reserved16() override {}
    void SetEnabled(int enabled) override;
    HRESULT Reserved18() override { return E_NOTIMPL; }
    void SetReadOnly(bool readOnly);
    bool IsReadOnly() const { return readOnly_; }

    CAccessesTreeView* treeView() const { return view_; }
    CAccessesModel* accessesModel() const { return model_; }

public slots:
    void _addAccess();
    void _removeSelectedAccess();
    void _toggleAdminSelectedAccess();
    void _toggleRecoverySelectedAccess();
    void _toggleIgnoreAdminSelectedAccess();
    void _replacePasswordAccess();
    void _replaceRSAAccess();
    void _showProperties();
    void on_currentItemChanged();
    void _searchSelectedAccess();

private:
    friend struct AccessesCtrlCallbacks;

    HRESULT BuildView(QWidget* parent);
    // Whether the key object holds a handle (with administrator rights when
    // needAdmin is set), asking the owner for what is missing.
    bool EnsureKeyHandle(bool needAdmin);
    // The options test of a removal, repeated before the change.
    bool CanRemove(CAccessItem* row) const;
    bool AddOptionsUsable() const;
    // EnableApply, the modified flag, the top row shown again.
    void ReportChange();
    // The flags of a new access (administrator or none).
    uint32_t NewAccessFlags();
    HRESULT DoAddAccess();
    HRESULT DoRemoveSelectedAccess();
    HRESULT DoShowProperties();
    HRESULT ToggleFlags(bool (CAccessesTreeView::*test)(CAccessItem*) const, uint32_t set,
                        uint32_t clear, bool flip);
    void FreeFilter();
    void FreeAddOptions();
    void FreePasswordParams();

    int mode_ = 0;
    AccessListOptions options_ = 0;
    int walkMode_ = 0;
    const void* filter_ = nullptr;
    uint32_t filterKind_ = 0;
    iVQUI_AccessCtlCB* callback_ = nullptr;
    IVQCA* service_ = nullptr;
    iCtlWrappings* wrappings_ = nullptr; // the working copy
    iCtlSos* rescue_ = nullptr;
    CountedString text_ = nullptr;
    int value_ = 0;
    WCHAR* path_ = nullptr;
    int modified_ = 0;
    bool readOnly_ = false;
    CAccessesTreeView* view_ = nullptr;
    CAccessesModel* model_ = nullptr;

    AddAccessOptions addOptions_ = {};
    bool addOptionsSet_ = false;
    int threshold_ = 0;
    AccessCtlParams* passwordParams_ = nullptr;
    WCHAR* removeTitle_ = nullptr;
    WCHAR* removeFormat_ = nullptr;
    int adminForAll_ = 0;

    int added_ = 0; // accesses added during the current add dialog
    iEncryptionKey* key_ = nullptr;
    bool keyHandleOwned_ = false;
    bool keyHandleAdmin_ = false;
};
