// The add-access dialog: a modal dialog with up to three tabs (password,
// certificates, directory) through which the user adds accesses to the
// container or access file whose accesses the owner shows. The dialog creates
// no access itself: OK asks the current tab to hand its input, item by item,
// to the callbacks of the owner's AddAccessRequest, reports what already
// existed, and closes; a refused input keeps it open. GUI thread only.
#pragma once

#include <QDialog>

#include "accessui/AddAccessOptions.h"
#include "runtime/types.h"

class QAbstractButton;
class CPanelPassword;
class CPanelCertificate;
class CPanelLDAP;

enum : int { kResFormAddAccessDialog = 0x77, kResImageAddAccess = 0xA4 };

class CAddAccessDialog : public QDialog {
    Q_OBJECT

public:
    explicit CAddAccessDialog(QWidget* parent = nullptr);
    ~CAddAccessDialog() override;

    // Keeps the request (not owned) and builds the form and its tabs; a tab
    // whose own set-up fails is still shown. E_QT_OBJECT_NOT_FOUND without
    // the OK or Cancel button.
    HRESULT Init(AddAccessRequest* request);
    // The modal run: S_OK when accepted, E_CANCEL otherwise. The events still
    // posted to the application afterwards are discarded.
    HRESULT Run();
    // The OK action of the current tab; S_OK means the dialog may close.
    HRESULT AddFromCurrentTab();

    CPanelPassword* passwordPanel() const { return password_; }
    CPanelCertificate* certificatePanel() const { return certificate_; }
    CPanelLDAP* directoryPanel() const { return directory_; }

public slots:
    void _on_ButtonBox_clicked(QAbstractButton* button);

private:
    AddAccessRequest* request_ = nullptr;
    CPanelPassword* password_ = nullptr;
    CPanelCertificate* certificate_ = nullptr;
    CPanelLDAP* directory_ = nullptr;
};

// Builds and runs the dialog over parent: S_OK when accepted (the owner then
// refreshes its list), E_CANCEL when closed otherwise, or the failure of Init.
HRESULT ExecAddAccessDialog(QWidget* parent, AddAccessRequest* request);
