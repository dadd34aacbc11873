// The access-file finder: a file dialog that accepts only the access file an
// indirect access points to, the file of the expected name (compared
// case-sensitively) whose access-file id is the expected one. A wrong choice
// shows an error and leaves the dialog open; Cancel answers E_CANCEL.
//
// The name checked is the name of the file that is really read: a symbolic
// link is accepted only when its target carries the expected name as well and
// is a regular file, so a link inside the folder the user browses cannot hand
// over a file from elsewhere under the expected name. GUI thread only.
#pragma once

#include <QFileDialog>
#include <QString>

#include "access/accessfile.h"
#include "runtime/types.h"

class CFindKafDlg : public QFileDialog {
    Q_OBJECT

public:
    CFindKafDlg(QWidget* parent, const QString& expectedName, const GUID& expectedId);
    ~CFindKafDlg() override;

    // The accepted path and loaded file (a reference the caller releases);
    // empty and null until the dialog accepted.
    const QString& SelectedPath() const { return path_; }
    iAccessFile* TakeAccessFile();
    // Runs the dialog; removes the events posted to the application object.
    HRESULT ExecDialog();

public slots:
    void accept() override;

private:
    QString expectedName_;
    GUID expectedId_;
    QString path_;
    iAccessFile* file_ = nullptr;
};

// S_OK with the outputs asked for (path: a heap wide string the caller frees;
// file: a reference the caller releases), E_CANCEL when cancelled,
// E_OUTOFMEMORY when the path cannot be copied. With copy set the accepted
// file is copied into the policy's access-file folders (its result unused).
HRESULT ExecFindKafDlg(QWidget* parent, const WCHAR* title, const WCHAR* expectedName,
                       const GUID* expectedId, BOOL copy, WCHAR** path, iAccessFile** file);
