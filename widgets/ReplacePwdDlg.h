// The password-replacement dialog: the old password, the new one twice, live
// strength and match lights and the policy's rule text. The caller's
// callbacks test the old password and apply the new one; the dialog refuses a
// new password that is not rated strong, a confirmation that differs and a
// new password equal to the old one before it asks the callbacks. Wrong old
// passwords are counted per run; reaching the allowed number ends the dialog's
// use (only Cancel is left). User errors never close it; Cancel answers
// E_CANCEL. Every password taken out of a field is wiped before it is freed.
//
// Also the copy and free functions of the accesses control's record of
// password-replacement parameters (AccessCtlParams). GUI thread only.
#pragma once

#include <QDialog>

#include <cstdint>

#include "runtime/strings.h"
#include "runtime/types.h"

class QAbstractButton;
class QDialogButtonBox;
class QLineEdit;

enum : int {
    kResFormReplacePwdDlg = 135,
    kResImageReplacePwdHeader = 164,
};

// The accesses control's parameters of a password replacement. The control
// formats header with the access label before it runs the dialog; `further`
// holds its own values, which the dialog does not read (copied bit for bit).
struct AccessCtlParams {
    WCHAR* title;  // owned
    WCHAR* header; // owned
    uint64_t further[4];
    uint32_t valueA;
    uint32_t flags;       // secure-edit flags of the three fields
    uint32_t oldAttempts; // wrong old passwords allowed
    uint32_t valueB;
    CountedString oldPassword; // owned, may be null; wiped before it is freed
    uint32_t policyBase;
};

// A new deep copy (free it with AccessCtlParamsFree, then free()); null for a
// null record or when memory runs out.
AccessCtlParams* AccessCtlParamsCopy(const AccessCtlParams* params);
// Frees the two texts, wipes and frees the old password and zeroes the
// record; the record's own memory is the owner's.
void AccessCtlParamsFree(AccessCtlParams* params);

// Callbacks: (context, 0, password). CheckOldPassword answers 1 for a wrong
// old password, 0 for the right one, a failure otherwise; ApplyNewPassword a
// non-negative status when the new password was applied.
typedef HRESULT (*ReplacePwdCallback)(void* context, uint32_t reserved, CountedString password);

struct ReplacePwdRequest {
    AccessCtlParams* params;
    uintptr_t reserved1;
    ReplacePwdCallback CheckOldPassword;
    ReplacePwdCallback further; // not called by the dialog
    ReplacePwdCallback ApplyNewPassword;
    uintptr_t reserved2;
    void* context;
};

// The dialog's state, built by ExecReplacePwdDlg.
struct ReplacePwdParams {
    const WCHAR* title;
    const WCHAR* header;
    uint32_t valueA;
    uint32_t flags;
    uint32_t oldAttempts;
    uint32_t valueB;
    CountedString oldPassword;
    uint32_t policyBase;
    ReplacePwdCallback checkOldPassword;
    ReplacePwdCallback further;
    ReplacePwdCallback applyNewPassword;
    void* context;
};

class CReplacePwdDlg : public QDialog {
    Q_OBJECT

public:
    CReplacePwdDlg(QWidget* parent, ReplacePwdParams* params);
    ~CReplacePwdDlg() override;

    // Builds the form; E_QT_OBJECT_NOT_FOUND for a missing child.
    HRESULT Init();
    // Runs the dialog; S_OK when accepted, E_CANCEL otherwise.
    HRESULT ExecDialog();

private slots:
    void _on_PasswordLE_textEdited();
    void _on_buttonbox_clicked(QAbstractButton* button);

private:
    // 0 accepts; anything else keeps the dialog open.
    HRESULT CheckAndApply();
    void ShowFailure(HRESULT hr);

    ReplacePwdParams* params_;
    int secureKeyboard_ = 0;
    uint32_t wrongOld_ = 0;
    uint32_t lastLevel_ = 0;
    QLineEdit* old_ = nullptr;
    QLineEdit* new1_ = nullptr;
    QLineEdit* new2_ = nullptr;
    QWidget* pad1_ = nullptr;
    QWidget* pad2_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
};

// S_OK when the new password was applied, E_CANCEL when cancelled, or the
// failure of building the dialog.
HRESULT ExecReplacePwdDlg(QWidget* parent, const ReplacePwdRequest* request);
