// The access-file property sheet's parts: the page that shows one access file
// and owns its accesses control (CVQAF_AfPage behind iVQAF_AfPropPage), and
// the modal dialog around it (CVQAF_AfSheet, iVQAF_AfPropPageCB).
//
// The page edits a deep copy of the file's accesses in the control and writes
// them into the file only on Apply; it keeps a clone of the file as last
// saved (the previous version) for the change log. A read-only page (a file
// in a policy copy folder, or one whose owner may only read it) offers no
// change at all: the control is read-only and Apply refuses to write.
//
// The sheet lives on its caller's stack: its reference count only counts,
// and the page (a child widget of the sheet) is released before the dialog
// destroys its children. GUI thread only.
#pragma once
#ifndef VYN_INTERNAL_ACCESSUI
#error "this header is internal to vyn_accessui"
#endif

#include <QDialog>
#include <QWidget>

#include <cstdint>

#include "access/accessfile.h"
#include "accessui/AccessCtl.h"
#include "crypto/servicerecords.h"
#include "runtime/comroot.h"
#include "runtime/strings.h"
#include "runtime/types.h"

class QAbstractButton;
class QTimer;
struct AddAccessOptions;

enum : int {
    kResFormAfPropPage = 0x78,
    kResFormAfPropSheet = 0x79,
    kResIconAccessFile = 165,
    kResImageAccessFile = 166,
};

// What the page tells its sheet.
struct iVQAF_AfPropPageCB : public virtual IUnknown {
    virtual HRESULT EnableApply() = 0;
    // The file was written (path null: an object without a file).
    virtual HRESULT SetChanged(const WCHAR* path, iAccessFile* file) = 0;
};

struct iVQAF_AfPropPage : public virtual IUnknown {
    // Either the path or the access file must be given.
    virtual HRESULT Init(IVQCA* crypto, const WCHAR* path, iAccessFile* file,
                         iVQAF_AfPropPageCB* callback, uint32_t options, int value) = 0;
    virtual HRESULT Reserved2() = 0; // E_NOTIMPL
    virtual HRESULT GetWidget(QWidget** widget) = 0;
    virtual HRESULT Apply() = 0;
};

// A new page with one reference. E_INVALIDARG for a null out.
HRESULT CreateAfPage(iVQAF_AfPropPage** out);

class CVQAF_AfPage : public QWidget,
                     public virtual iVQAF_AfPropPage,
                     public virtual CVQInternalComRootTpl<CVQAF_AfPage>,
                     public virtual iVQUI_AccessCtlCB {
    Q_OBJECT

public:
    VQ_COM_ROOT_IUNKNOWN(CVQAF_AfPage)
    VQ_INTERFACE_MAP_BEGIN(iVQAF_AfPropPage)
    VQ_INTERFACE_ENTRY(iVQAF_AfPropPage)
    VQ_INTERFACE_ENTRY(iVQUI_AccessCtlCB)
    VQ_INTERFACE_MAP_END()

    CVQAF_AfPage();
    ~CVQAF_AfPage() override;

    // iVQAF_AfPropPage
    HRESULT Init(IVQCA* crypto, const WCHAR* path, iAccessFile* file, iVQAF_AfPropPageCB* callback,
                 uint32_t options, int value) override;
    HRESULT Reserved2() override { return E_NOTIMPL; }
    HRESULT GetWidget(QWidget** widget) override;
    HRESULT Apply() override;

    // iVQUI_AccessCtlCB
    HRESULT EnableButtons(int canAdd, int canRemove, int canProperties) override;
    HRESULT EnableApply() override;
    HRESULT GetKeyHandle(int needAdmin, int flag, KEY_HANDLE* handle, int* owned) override;
    HRESULT GetContainerKey(iEncryptionKey** key) override;
    HRESULT RescueOperation() override { return E_NOTIMPL; }
    HRESULT ReplaceRsaAccess(QWidget* parent, IVQCA* crypto, int mode, iCtlWrappings* wrappings,
                             iEncryptionKey* key, const GUID* accessId, int* result) override;
    HRESULT ShowAccessFile(const WCHAR* path) override;

    // Closes the file key's handle and releases the control. The control
    // holds the page as its callback, so the page's owner calls this before
    // its last release.
    void Close();

    // State, for the sheet and for tests.
    bool IsReadOnly() const { return readOnly_; }
    bool IsInPolicyFolder() const { return inPolicyFolder_; }
    bool IsFailed() const { return failed_; }
    bool IsLoading() const { return loading_; }
    iAccessFile* accessFile() const { return file_; }
    iVQUIAccessCtl* accessesControl() const { return control_; }
    // The options word handed to the control.
    AccessListOptions ControlOptions() const;

public slots:
    void _on_HashCB_currentIndexChanged(int index);
    void _on_AddPB_clicked();
    void _on_RemovePB_clicked();
    void _on_PropertyPB_clicked();
    void _on_timer_timeout();

private:
    HRESULT SetupForm();
    HRESULT LoadOrPrepare();
    HRESULT CreateNewFile();
    void UpdateView();
    void ShowList(bool shown);
    HRESULT BuildControl();
    void FillHashCombo();
    void ShowHashValue();
    void SetBusy(bool busy);
    void ReleaseKeyHandle();

    IVQCA* crypto_ = nullptr;
    iAccessFile* file_ = nullptr;
    iAccessFile* previous_ = nullptr; // the file as last saved
    WCHAR* path_ = nullptr;
    iVQAF_AfPropPageCB* callback_ = nullptr;
    uint32_t options_ = 0;
    int value_ = 0;
    bool loading_ = false; // a new file is prepared, and not saved yet
    bool readOnly_ = false;
    bool inPolicyFolder_ = false;
    bool failed_ = false;
    iVQUIAccessCtl* control_ = nullptr;
    bool busy_ = false;
    QTimer* timer_ = nullptr;
};

class CVQAF_AfSheet : public QDialog,
                      public virtual CVQInternalComRootTpl<CVQAF_AfSheet>,
                      public virtual iVQAF_AfPropPageCB {
    Q_OBJECT

public:
    // Built on the stack: references are counted, the last one deletes nothing.
    uint32_t AddRef() override { return ++references_; }
    uint32_t Release() override { return references_ > 0 ? --references_ : 0; }
    HRESULT QueryInterface(const IID& iid, void** out) override {
        return CVQInternalComRootTpl<CVQAF_AfSheet>::QueryInterface(iid, out);
    }
    VQ_INTERFACE_MAP_BEGIN(iVQAF_AfPropPageCB)
    VQ_INTERFACE_ENTRY(iVQAF_AfPropPageCB)
    VQ_INTERFACE_MAP_END()

    CVQAF_AfSheet();
    ~CVQAF_AfSheet() override;

    HRESULT Init(IVQCA* crypto, const WCHAR* path, iAccessFile* file, uint32_t options, int value);

    HRESULT EnableApply() override;
    HRESULT SetChanged(const WCHAR* path, iAccessFile* file) override;

    bool saved() const { return saved_ != 0; }
    iVQAF_AfPropPage* page() const { return page_; }

public slots:
    void _on_ButtonBox_clicked(QAbstractButton* button);

private:
    WCHAR* title_ = nullptr;
    iVQAF_AfPropPage* page_ = nullptr;
    int saved_ = 0;
    uint32_t references_ = 0;
};
