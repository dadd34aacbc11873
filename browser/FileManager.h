// The file manager: the one process-wide object through which the browser and
// the container manager obtain file objects, and through which the browser
// will create, rename, delete, copy and move items.
//
// File objects of items inside an open container are made by the container
// browser, which sits above the container manager; it registers their
// constructor here at start-up (SetContainerItemConstructor), so that this
// library needs nothing above the runtime and the container manager can use it
// for disk items. Until one is registered such objects are refused with
// E_NOTIMPL.
#pragma once

#include <QObject>

#include "browser/files/FileObjects.h"
#include "runtime/types.h"

// The kinds of CFileManager::CreateFileObject.
enum : DWORD {
    eFileObjectDisk = 0,      // CFSFile: an item on the local disk
    eFileObjectContainer = 1, // an item inside an open container
};

// Constructs an empty file object of the container kind with the given parent
// flag (new (std::nothrow): null when out of memory).
using ContainerItemConstructor = CAbstractFile* (*)(BOOL withParent);

class CFileManager : public QObject {
    Q_OBJECT

public:
    // The single instance, made on first use and destroyed at process exit.
    // It belongs to the application's main thread whichever thread asks first.
    static CFileManager* Instance();

    // A new object of the kind, constructed with the parent flag set and
    // initialised with the path and no manager; the caller deletes it.
    // E_INVALIDARG for a null path or output or another kind; E_NOTIMPL for
    // the container kind while no constructor is registered; E_OUTOFMEMORY;
    // a failing Init deletes the object and returns its status (a disk path
    // must be absolute). *file is null after a failure.
    HRESULT CreateFileObject(const WCHAR* path, DWORD kind, CAbstractFile** file);

    // Registers (or, with null, removes) the container kind's constructor.
    // Safe to call from any thread.
    static void SetContainerItemConstructor(ContainerItemConstructor constructor);

private:
    CFileManager();
};
