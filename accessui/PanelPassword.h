// The password tab of the add-access dialog: a login and a password typed
// twice in secure edits, with two pads that show the password's strength
// against the password rules and whether the confirmation matches. OK checks
// the login, the pair and the strength, then hands the login and password to
// the add-password callback; the password fields are emptied after every
// attempt that reached the callback, and the password copy is wiped.
// GUI thread only.
#pragma once

#include <QWidget>

#include <cstdint>

#include "accessui/AddAccessOptions.h"
#include "runtime/types.h"

enum : int { kResFormPanelPassword = 0x85 };

class CPanelPassword : public QWidget {
    Q_OBJECT

public:
    explicit CPanelPassword(QWidget* parent = nullptr);
    ~CPanelPassword() override;

    // Builds the form; a failure leaves the tab as far as it got.
    HRESULT Init(AddAccessOptions* options);
    // The OK action. E_INVALID_DATA after a refused input (its box shown);
    // S_OK when the callback added the access or it already existed (*added,
    // optional, tells which); the callback's failure otherwise.
    HRESULT AddAccess(AddPasswordCallback onAddPassword, void* context, BOOL* added);

public slots:
    void _on_PasswordLE_textEdited();

private:
    HRESULT AttachEdits(bool again);

    AddAccessOptions* options_ = nullptr;
};
