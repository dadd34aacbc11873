// The accesses control's faces: the options word an owner gives it (and that
// the accesses model reads), the control's interface iVQUIAccessCtl and the
// owner's callback interface iVQUI_AccessCtlCB. The control edits a deep copy
// of a wrappings collection; the owner reads the copy back with GetResult and
// decides when to store it. GUI thread only.
#pragma once

#include <cstdint>

#include "access/ctlsos.h"
#include "access/enckey.h"
#include "access/wrappings.h"
#include "crypto/servicerecords.h"
#include "runtime/comroot.h"
#include "runtime/strings.h"
#include "runtime/types.h"

class QWidget;
struct AddAccessOptions;
struct AccessCtlParams;

// ---- Options word ----
// The 32-bit word an owner gives the control at initialisation; the control
// hands it to its model unchanged.
typedef uint32_t AccessListOptions;

enum : uint32_t {
    eAccessCtlAdd = 0x2,                    // the add action exists
    eAccessCtlRemove = 0x4,                 // the remove action exists
    eAccessCtlReplacePassword = 0x8,        // replacing a password access exists
    eAccessCtlReplaceRsa = 0x10,            // replacing an RSA access exists
    eAccessCtlShowRecovery = 0x20,          // recovery accesses are listed; needed to set the role
    eAccessCtlShowMandatory = 0x40,         // mandatory accesses are listed
    eAccessCtlChangeRecovery = 0x80,        // recovery accesses may be removed or replaced
    eAccessCtlChangeMandatory = 0x100,      // mandatory accesses may be removed or replaced
    eAccessCtlNoIndirectProperties = 0x800, // no properties for indirect accesses
    eAccessCtlRoles = 0x1000,               // the role actions exist
    eAccessCtlNoAdminInfo = 0x80000,        // tool tips leave out the administrator lines
    eAccessCtlNoRecoveryRole = 0x200000,    // the recovery role cannot be set
    eAccessCtlNoRemoveConfirm = 0x400000,   // removing an access asks nothing first
};

struct iVQUI_AccessCtlCB;

// ---- The control ----
// Made by CreateAccessesCtrl with one reference.
struct iVQUIAccessCtl : public virtual IUnknown {
    // Init with walk mode 0, the folder as the filter value and filter kind 1.
    virtual HRESULT InitBasic(IVQCA* crypto, iCtlWrappings* wrappings, iCtlSos* rescue,
                              CountedString text, int mode, AccessListOptions options,
                              const WCHAR* folder, const WCHAR* path, iVQUI_AccessCtlCB* callback,
                              int value, int adminAll) = 0;
    // Keeps the settings and clones the collection (and the rescue control)
    // into the working copy. filterValue is read by its kind: 1 and 128 a wide
    // string, 16 an array, 32 an object, 0, 4 and 64 the value itself.
    virtual HRESULT Init(IVQCA* crypto, iCtlWrappings* wrappings, iCtlSos* rescue,
                         CountedString text, int mode, AccessListOptions options, int walkMode,
                         const void* filterValue, uint32_t filterKind, const WCHAR* path,
                         iVQUI_AccessCtlCB* callback, int value, int adminAll) = 0;
    virtual HRESULT SetAddOptions(const AddAccessOptions* options, int threshold) = 0;
    virtual HRESULT SetPasswordParams(const AccessCtlParams* params) = 0;
    virtual HRESULT SetRemoveTexts(const WCHAR* title, const WCHAR* format) = 0;
    virtual HRESULT Reserved6() = 0; // E_NOTIMPL
    // Builds the widgets inside the parent.
    virtual HRESULT Create(QWidget* parent) = 0;
    virtual HRESULT Reserved8() = 0; // E_NOTIMPL
    virtual void Reserved9() = 0;
    virtual int IsModified() = 0;
    virtual HRESULT SetModified(int modified) = 0;
    // Each out may be null; wrappings and rescue with a reference, the text a
    // copy (null when none was given).
    virtual HRESULT GetResult(iCtlWrappings** wrappings, iCtlSos** rescue, int* value,
                              CountedString* text) = 0;
    virtual HRESULT AddAccess() = 0;
    virtual HRESULT RemoveSelectedAccess() = 0;
    virtual HRESULT ShowProperties() = 0;
    virtual void Reserved16() = 0;
    virtual void SetEnabled(int enabled) = 0;
    virtual HRESULT Reserved18() = 0; // E_NOTIMPL
};

// ---- The owner's callbacks ----
struct iVQUI_AccessCtlCB : public virtual IUnknown {
    virtual HRESULT EnableButtons(int canAdd, int canRemove, int canProperties) = 0;
    virtual HRESULT EnableApply() = 0;
    virtual HRESULT GetKeyHandle(int needAdmin, int reserved, KEY_HANDLE* handle, int* owned) = 0;
    virtual HRESULT GetContainerKey(iEncryptionKey** key) = 0;
    virtual HRESULT RescueOperation() = 0; // not called by the control
    virtual HRESULT ReplaceRsaAccess(QWidget* parent, IVQCA* crypto, int mode,
                                     iCtlWrappings* wrappings, iEncryptionKey* key,
                                     const GUID* accessId, int* result) = 0;
    virtual HRESULT ShowAccessFile(const WCHAR* path) = 0;
};
