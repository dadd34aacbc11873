// The software-notices dialog: one framed entry per notice (the terms under
// which the application and the software it contains are distributed), each
// with a name above a description; a left click on an entry opens its notice
// file with the desktop's default application. The dialog is a
// reference-counted object (iVQQtLicensesDialog) deleted with its last
// reference. GUI thread only.
//
// The notices the application ships are text files in the resource folder's
// "notices" directory, listed in "notices/notices.list" (GetShippedNotices).
#pragma once

#include <QDialog>
#include <QFrame>
#include <QList>
#include <QString>

#include <cstdint>

#include "runtime/comroot.h"
#include "runtime/interfaces.h"
#include "runtime/types.h"

class QAbstractButton;
class QMouseEvent;
class QVBoxLayout;

enum : int { kResFormLicensesDialog = 0x98 };

// One notice. The relative file (under the documentation folder) is used when
// not empty, else the absolute file.
struct NoticeEntry {
    QString name;
    uint32_t descriptionId = 0;
    QString relativeFile;
    QString absoluteFile;
};

struct iVQQtLicensesDialog : public virtual IUnknown {
    virtual HRESULT Init(QWidget* parent, const QList<NoticeEntry>& entries, uint32_t titleId) = 0;
    // S_OK when accepted, E_CANCEL otherwise.
    virtual HRESULT Exec() = 0;
    virtual HRESULT SetStyleSheet(int resourceId) = 0;
};

// A frame that turns a left-button press into MousePressed(path).
class _CClickableFrame : public QFrame {
    Q_OBJECT

public:
    _CClickableFrame(const QString& filePath, QWidget* parent);
    const QString& FilePath() const { return path_; }

signals:
    void MousePressed(QString qstrFilePath);

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    QString path_;
};

class CLicensesDialog : public QDialog,
                        public virtual CVQInternalComRootTpl<CLicensesDialog>,
                        public virtual iVQQtLicensesDialog {
    Q_OBJECT

public:
    VQ_COM_ROOT_IUNKNOWN(CLicensesDialog)
    VQ_INTERFACE_MAP_BEGIN(iVQQtLicensesDialog)
    VQ_INTERFACE_ENTRY(iVQQtLicensesDialog)
    VQ_INTERFACE_MAP_END()

    HRESULT Init(QWidget* parent, const QList<NoticeEntry>& entries, uint32_t titleId) override;
    HRESULT Exec() override;
    HRESULT SetStyleSheet(int resourceId) override;

protected:
    void showEvent(QShowEvent* event) override;

private slots:
    void _on_itemClicked(QString qstrFilePath);
    void _on_buttonbox_clicked(QAbstractButton* button);

private:
    friend class CVQInternalComRootTpl<CLicensesDialog>;
    CLicensesDialog();
    ~CLicensesDialog() override;

    HRESULT AddEntry(QVBoxLayout* central, const NoticeEntry& entry);
};

// E_INVALIDARG for a null out; else a new dialog with one reference.
HRESULT CreateLicensesDialog(iVQQtLicensesDialog** out);

// The notices the application ships: the entries of "notices/notices.list" in
// the resource folder, in file order, each with the absolute path of its text
// file there. A line is "<file>|<description id in hex>|<name>"; blank lines and
// lines starting with "#" are skipped. A file name with a path separator or
// "..", and a line that does not parse, are refused (E_INVALID_DATA).
HRESULT GetShippedNotices(QList<NoticeEntry>* entries);
