// The authentication dialog: asks for a user name and a password (with an
// optional "remember" box and an optional error line saying why it asks
// again), from any thread. PromptSimpleAuthentication builds the dialog on the
// GUI thread through CThreadSafeSimpleAuthenticationDialog, presets the
// fields, runs it and reads the fields back; a worker blocks meanwhile.
//
// The password field is a secure edit: its text leaves the field once (the
// field is emptied) and the caller's earlier password is wiped before it is
// freed. A dialog that is not accepted is emptied as well, so no typed
// password stays in the field while the dialog waits for its deletion.
#pragma once

#include <QDialog>
#include <QString>

#include <cstdint>

#include "runtime/types.h"
#include "widgets/GuiThreadSafe.h"

class QCheckBox;
class QLineEdit;
class QPushButton;

enum : int { kResFormSimpleAuthentication = 0x99 };

// The caller's texts; an id of 0 takes the default. hrError: only a failure
// code shows an error line.
struct stVQQtSimpleAuthDlgParams {
    uint32_t uTitleId;
    uint32_t uSubTitleId;
    uint32_t uUserNameHintId;
    uint32_t uPasswordHintId;
    HRESULT hrError;
};

class CSimpleAuthenticationDialog : public QDialog {
    Q_OBJECT

public:
    CSimpleAuthenticationDialog();
    ~CSimpleAuthenticationDialog() override;

public slots:
    void on_InitAsked(QWidget* pParent, BOOL bShowRememberPwd,
                      const stVQQtSimpleAuthDlgParams* pcstParams, HRESULT* phrOut);
    void on_ExecAsked(HRESULT* phrOut);
    void on_SetInfosAsked(WCHAR* pwzUserName, WCHAR* pwzPassword, BOOL bRememberPwd,
                          HRESULT* phrOut);
    void on_GetInfosAsked(WCHAR** ppwzUserName, WCHAR** ppwzPassword, BOOL* pbRememberPwd,
                          HRESULT* phrOut);
    void _on_actionValueChange(const QString& qsText);

private:
    HRESULT BuildForm(BOOL showRemember, const stVQQtSimpleAuthDlgParams* params);

    uint32_t initialised_ = 0;
    QLineEdit* userName_ = nullptr;
    QLineEdit* password_ = nullptr;
    QPushButton* accept_ = nullptr;
    QPushButton* reject_ = nullptr;
    QCheckBox* remember_ = nullptr;
    bool offersRemember_ = false;
};

class CThreadSafeSimpleAuthenticationDialog
    : public CVQQtGuiThreadSafeTpl<CSimpleAuthenticationDialog> {
public:
    // Each answers the status its slot wrote (E_NOT_INITIALIZED until then).
    HRESULT Init(QWidget* parent, BOOL showRemember, const stVQQtSimpleAuthDlgParams* params);
    HRESULT SetInfos(WCHAR* userName, WCHAR* password, BOOL remember);
    HRESULT Exec();
    HRESULT GetInfos(WCHAR** userName, WCHAR** password, BOOL* remember);
};

// userName and password point at the caller's heap strings (either may hold
// null) and receive new ones on success; the old password is wiped before it
// is freed. remember may be null. E_CANCEL (0x800704C7) when the user
// rejects; the caller's strings are then left as they were.
HRESULT PromptSimpleAuthentication(WCHAR** userName, WCHAR** password, BOOL* remember,
                                   BOOL showRemember, QWidget* parent,
                                   const stVQQtSimpleAuthDlgParams* params);
