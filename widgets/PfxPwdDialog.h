// The key-file password dialog: asks for the password of a PKCS #12 key file
// and has the crypto service open the file with it, under the service's
// password-failure lockout. The caller allows a number of wrong passwords per
// run (1 when it passes 0); after the last one, and after any refusal of the
// service (the lockout's, a key file of a kind it cannot read), a message box
// says why and the dialog closes itself with that status, so that the page
// that asked for the file is usable again at once. Every password taken out of
// the field is wiped before it is freed. GUI thread only.
#pragma once

#include <QDialog>

#include <cstdint>

#include "crypto/servicerecords.h"
#include "runtime/types.h"

class QAbstractButton;
class QDialogButtonBox;
class QLineEdit;

enum : int { kResFormPfxPwdDialog = 134 };

// The dialog's state, filled by ExecPfxPwdDialog.
struct PfxPwdParams {
    WCHAR* path;
    IVQCA* service;
    uint32_t flags;      // secure-edit flags of the password field
    uint32_t attempts;   // wrong passwords still allowed
    CountedString* data; // out: the key file's certificates, as the service hands them
    uint32_t dataLength; // out: their count
    uint32_t policyBase; // password-quality base of the secure edit
};

class CPfxPwdDialog : public QDialog {
    Q_OBJECT

public:
    CPfxPwdDialog(QWidget* parent, PfxPwdParams* params);
    ~CPfxPwdDialog() override;

    // Builds the form; E_QT_OBJECT_NOT_FOUND for a missing child.
    HRESULT Init();
    // Runs the dialog; removes the events posted to the application object.
    // S_OK when accepted, the refusal that closed it, or E_CANCEL.
    HRESULT ExecDialog();

private slots:
    void _on_buttonbox_clicked(QAbstractButton* button);
    void _on_passwordle_textChanged(const QString& text);

private:
    // 0: the file opened; 1: a wrong password with attempts left; else the
    // failure that ended the dialog's use.
    HRESULT CheckPassword();

    PfxPwdParams* params_;
    QLineEdit* password_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
    HRESULT refusal_ = S_OK; // the failure that closed the dialog
};

// S_OK with the data handed out (the caller frees each counted string and the
// array), E_CANCEL when cancelled, the refusal that closed the dialog (already
// shown to the user), or the failure of building the dialog.
// Path, service and both outputs are required (E_INVALIDARG).
HRESULT ExecPfxPwdDialog(QWidget* parent, BOOL modal, const WCHAR* path, IVQCA* service,
                         uint32_t flags, uint32_t attempts, CountedString** data,
                         uint32_t* dataLength, uint32_t policyBase);
