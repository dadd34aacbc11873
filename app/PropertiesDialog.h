// The container properties dialog: the facts of the container that is current
// in the main window (its file path, its size on disk, its creation date, the
// product and format that made it and its encryption, the encryption in red
// when its key is shorter than policy asks). Read-only, one button box; any
// button closes it as accepted. GUI thread only.
//
// The page asks the container manager for the current container each time it
// fills or resizes, so what it shows is never a stale copy. Without a current
// container, or when one of the manager's or the file object's calls fails,
// the page stays partly filled and the dialog still opens.
//
// The path is a file name chosen by whoever made the file: its label and its
// tool tip show it as text, never as markup, and keep every character. The
// dialog opens as wide as its values need, and wider for the whole path up to
// most of the screen's width; a path longer than that, or a dialog made
// narrower, shows the path elided in the middle (the whole in the tool tip
// and in the label's accessible name).
#pragma once

#include <QDialog>
#include <QWidget>

#include "runtime/types.h"

class QAbstractButton;
class QResizeEvent;
class QShowEvent;

enum : int {
    kResFormPropertiesDialog = 0x5E,
    kResFormPropertiesPage = 0x5F,
};

// Builds the dialog over parent and runs it modally: 0 when it is accepted,
// 0x800704C7 when it is closed otherwise, or the failure of its set-up
// (nothing is shown then).
HRESULT ShowPropertiesDialog(QWidget* parent);

class CPropertiesPage : public QWidget {
    Q_OBJECT

public:
    explicit CPropertiesPage(QWidget* parent = nullptr);

    // Loads the form and fills it from the current container. Ends at the
    // first step that fails with its status: the form's, 0x80620021 for a
    // missing "IconLbl" or label, the manager's, the file object's, or
    // 0x8007000E when the size text cannot be made.
    HRESULT Init();
    // The pixels the path's label lacks to show the whole path; 0 when it
    // shows whole.
    int PathShortfall() const;

protected:
    // Sets the path again, so that its middle elision follows the width.
    void resizeEvent(QResizeEvent* event) override;
};

class CPropertiesDialog : public QDialog {
    Q_OBJECT

public:
    CPropertiesDialog();

    // 0; the form's loading failure; 0x80620021 when "CentralLayout" or
    // "buttonBox" is missing. The page's own result does not matter.
    HRESULT Init(QWidget* parent);
    CPropertiesPage* page() const { return m_page; }

protected:
    void showEvent(QShowEvent* event) override;

private slots:
    void _on_buttonbox_clicked(QAbstractButton* button);

private:
    CPropertiesPage* m_page = nullptr;
};
