// The file manager: the one process-wide object through which the browser
// obtains file objects, and through which it will create, rename, delete, copy
// and move items. It makes both kinds of file object: disk items (CFSFile)
// and items inside an open container, which it reaches through the container
// manager below it. Container items are not built yet: that kind answers
// E_NOTIMPL.
#pragma once

#include <QObject>

#include "browser/FileObjects.h"
#include "runtime/types.h"

// The kinds of CFileManager::CreateFileObject.
enum : DWORD {
    eFileObjectDisk = 0,      // CFSFile: an item on the local disk
    eFileObjectContainer = 1, // an item inside an open container
};

class CFileManager : public QObject {
    Q_OBJECT

public:
    // The single instance, made on first use and destroyed at process exit.
    // It belongs to the application's main thread whichever thread asks first.
    static CFileManager* Instance();

    // A new object of the kind, constructed with the parent flag set and
    // initialised with the path and no manager; the caller deletes it.
    // E_INVALIDARG for a null path or output or another kind; E_NOTIMPL for
    // the container kind (not built yet); E_OUTOFMEMORY;
    // a failing Init deletes the object and returns its status (a disk path
    // must be absolute). *file is null after a failure.
    HRESULT CreateFileObject(const WCHAR* path, DWORD kind, CAbstractFile** file);

private:
    CFileManager();
};
