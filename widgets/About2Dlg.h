// The about dialog: the product's image and name, its version, build and
// edition, a link to the product's web site and the group of installed
// products. Modal, on the GUI thread. A set-up that fails part-way still
// shows what it filled; ShowAboutDialog always answers 0 once it is closed.
#pragma once

#include <QDialog>

#include "runtime/types.h"

enum : int { kResFormAbout2Dlg = 118 };

// The web address the dialog links to.
extern const char kProductWebAddress[];

class CAbout2Dlg : public QDialog {
    Q_OBJECT

public:
    explicit CAbout2Dlg(QWidget* centreOn);
    QWidget* CentreWidget() const { return centre_; }

public slots:
    // Opens the text of the link label "_url_" with the desktop's browser.
    void _OnUrlClicked();

private:
    QWidget* centre_;
};

// Fills the dialog from its form; E_QT_OBJECT_NOT_FOUND for a missing form or
// child, E_OUTOFMEMORY for a text that cannot be made (the rest is skipped).
HRESULT SetupAboutDialog(CAbout2Dlg* dialog);
HRESULT ShowAboutDialog(QWidget* parent, QWidget* centreOn, BOOL modal);
