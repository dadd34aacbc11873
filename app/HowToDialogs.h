// The two small help dialogs, built on one form and one style sheet: how to
// open a container (the main window's help menu) and how to send one to
// someone (a container tab's share action). The second also shows the
// instructions the recipient needs and copies them to the clipboard, as rich
// text and as plain text in one clipboard entry, ready to paste into a
// message. Their texts are the catalogue's only: nothing of a container or a
// file name goes into them. Each is created by its caller, set up with Init,
// run with Exec when Init succeeded and deleted afterwards. GUI thread only.
#pragma once

#include <QDialog>
#include <QString>

#include "runtime/types.h"

class QAbstractButton;
class QShowEvent;

enum : int {
    kResFormHowToSendContainer = 0x6D,
    kResStyleHowToSendContainer = 0x73,
};

class HowToOpenContainerDialog : public QDialog {
    Q_OBJECT

public:
    HowToOpenContainerDialog();

    // 0; the form's or the style sheet's loading failure; 0x80620021 for a
    // missing child of the form.
    HRESULT Init(QWidget* parent);
    // 0 when accepted, 0x800704C7 otherwise.
    HRESULT Exec();

protected:
    void showEvent(QShowEvent* event) override;

private slots:
    void _on_ButtonBox_clicked(QAbstractButton* button);
};

class HowToSendContainerDialog : public QDialog {
    Q_OBJECT

public:
    HowToSendContainerDialog();

    // As HowToOpenContainerDialog::Init.
    HRESULT Init(QWidget* parent);
    HRESULT Exec();

    // The two forms the copy button puts on the clipboard: the how-to-open
    // title in bold, a line break and the instructions; and the same as plain
    // text, where a list starts on a new line and each item stands on a line
    // of its own after "- ".
    QString ClipboardHtml() const;
    static QString PlainTextOf(const QString& html);

protected:
    void showEvent(QShowEvent* event) override;

private slots:
    void _on_ButtonBox_clicked(QAbstractButton* button);
    void _on_Copy_clicked();

private:
    QString m_openTitle;
    QString m_openText;
    QAbstractButton* m_copyButton = nullptr;
};

// The how-to dialogs run from a parent: created, set up, run and deleted. The
// result of Exec, or the failure of Init (nothing is shown then).
HRESULT RunHowToOpenContainerDialog(QWidget* parent);
HRESULT RunHowToSendContainerDialog(QWidget* parent);
