// The open-container instance: what a container tab holds for one container
// file. It works on a hidden working copy beside the container (unless the
// settings switch working copies off or the file is read-only), opens it
// through a new container manager registered in the handler under a fresh id,
// and on closing puts the working copy in the container's place in one atomic
// rename. From opening to closing it holds a lock on the container file, so a
// second opening of the same file, in this process or another, is refused
// (E_SHARING_VIOLATION) instead of working on a second copy.
#pragma once

#include <QObject>

#include <cstdint>

#include "runtime/messages.h"
#include "runtime/types.h"
#include "storage/stginterfaces.h"

class CVynManager;

// The parent-window record an instance hands the container engine as the
// parent window of the prompts it may show (the unlock prompt, the integrity
// questions, the key-length warning): the instance's parent in the first two
// fields, the kind 6 and 0. The engine passes it on untouched to the user
// services that show the prompts; it lives as long as the instance.
struct ContainerParentRecord {
    QObject* parent;
    QObject* owner;
    uint32_t kind;
    uint32_t reserved;
};
constexpr uint32_t kParentRecordKind = 6;

class CContainerInstance : public QObject {
    Q_OBJECT

public:
    explicit CContainerInstance(QObject* parent);
    // Unregisters (closes and deletes) the manager, frees the paths, releases
    // the lock.
    ~CContainerInstance() override;

    HRESULT Init(QObject* parent, const WCHAR* path);
    HRESULT Open();
    HRESULT CreateNew();
    HRESULT Close();
    HRESULT SaveCopyAs(const WCHAR* newPath);

    HRESULT GetPath(const WCHAR** path);
    HRESULT GetFileName(const WCHAR** name);
    HRESULT GetContainerId(GUID* id);
    // Null when working copies are off.
    const WCHAR* GetWorkingPath() const { return workingPath_; }
    bool UsesWorkingCopy() const { return useWorkingCopy_ != 0; }

private:
    HRESULT OpenWorkingCopy(CVynManager* manager);
    // Keeps the leftover working copy aside with keep (KeepDamagedWorkingCopy
    // or a sibling), tells the user once (caption and text of the catalogue,
    // given the container's path and the kept one) and traces why. A copy
    // that cannot be kept stays where it is and its status is returned.
    HRESULT KeepLeftoverAside(HRESULT (*keep)(const WCHAR*, const WCHAR*, WCHAR**),
                              uint32_t caption, uint32_t text, const WCHAR* why);
    HRESULT OpenFreshCopy(CVynManager* manager);
    // *replaced: the working copy took the container's place.
    HRESULT WriteBack(bool* replaced);
    void ReleaseLock();
    QObject* ParentObject() const;
    // The parent-window record, filled, as the engine's parent window.
    HWND ParentWindow();

    uint32_t initialised_ = 0;
    QObject* parent_ = nullptr;
    WCHAR* path_ = nullptr;
    const WCHAR* fileName_ = nullptr;
    WCHAR* workingPath_ = nullptr;
    GUID instanceId_ = {};
    uint32_t useWorkingCopy_ = 0;
    IStorage* lock_ = nullptr;
    // The descriptor that holds the container file's lock while the instance
    // has it open (LockContainerFile), or -1.
    int fileLock_ = -1;
    ContainerParentRecord parentRecord_ = {};
};

// The user chooses a container to open, from any thread, through the
// registered way of asking the user (ChooseFile; E_NOTIMPL without one): the
// chosen path as a new wide string. A cancel gives 0x800704C7 and no path.
// parent: the window to show over (a QWidget for the GUI form).
HRESULT ChooseContainerToOpen(QObject* parent, WCHAR** path);
// The user chooses the path of a new container, starting on the desktop
// (confirming when it would replace a file); ".vyn" is appended unless the
// name already ends with it (in any case).
HRESULT ChooseNewContainerPath(QObject* parent, WCHAR** path);

// The id of a container file's control file, read without unlocking it. The
// path is taken as it stands (a "$" in it is part of a name).
HRESULT ReadContainerIdFromFile(const WCHAR* path, GUID* id);
