// The file manager: the one process-wide object through which the browser
// obtains file objects and creates, renames, deletes, copies and moves items,
// on the disk and inside open containers. It runs on the GUI thread, asks the
// user through message boxes, and shows long operations in the progress
// dialog. File contents move only through the container manager; local
// folders are made and removed through the runtime.
//
// One operation runs at a time: CreateFolder, DeleteItems, RenameItem,
// CopyItems and MoveItems answer 0x80070005 at once while another runs (the
// progress dialog lets events run, so a second request can arrive), and
// 0x807A0002 before Init gave a dialog parent.
//
// Copies and moves are planned whole before anything is transferred: a target
// for every source, sources that would land inside themselves, and every name
// collision settled with the user (files: skip or replace, one by one or all;
// folders: skip or merge, the merge asking again for what collides inside).
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <vector>

#include "browser/FileObjects.h"
#include "container/manager/VynManager.h"
#include "runtime/types.h"

class CProgressBar;

// The kinds of CFileManager::CreateFileObject.
enum : DWORD {
    eFileObjectDisk = 0,      // CFSFile: an item on the local disk
    eFileObjectContainer = 1, // CVynFile: an item inside an open container
};

// The answers of CFileManager::AskFileCollision.
enum : int {
    kCollisionCancel = 0,
    kCollisionSkip = 1,
    kCollisionReplace = 2,
    kCollisionSkipAll = 3,
    kCollisionReplaceAll = 4,
};

// What an operation hands the container manager with onOperationProgress.
struct ProgressContext {
    CProgressBar* dialog;
    WCHAR* itemText; // owned: the item's name, or for a move its source path
    uint64_t itemSize;
    uint32_t titleId;
};

class CFileManager : public QObject {
    Q_OBJECT

public:
    // The single instance, made on first use and destroyed at process exit.
    // It belongs to the application's main thread whichever thread asks first.
    static CFileManager* Instance();

    // The widget that parents every message box and progress dialog, and the
    // object whose slots on_progressBarStarted() and on_progressBarEnded()
    // follow the progress dialogs. Both required (E_INVALIDARG).
    HRESULT Init(QWidget* dialogParent, QObject* progressRelay);

    // A new object of the kind, constructed with the parent flag set and
    // initialised with the path and no manager; the caller deletes it.
    // E_INVALIDARG for a null path or output or another kind; E_OUTOFMEMORY;
    // a failing Init deletes the object and returns its status (a disk path
    // must be absolute). *file is null after a failure.
    HRESULT CreateFileObject(const WCHAR* path, DWORD kind, CAbstractFile** file);

    // Creates the folder the object names (missing parents too). 0x80070050
    // when the item exists.
    HRESULT CreateFolder(CAbstractFile* folder, const GUID* containerId);
    // Deletes one item, a folder with everything below it; no prompt, no
    // progress. A container item is deleted through the manager given, else
    // its own (null: the current container's). E_INVALIDARG for a missing
    // item. Emits itemHasBeenDeleted on success.
    HRESULT DeleteItem(CAbstractFile* item, CVynManager* manager);
    // Deletes a list after a confirmation (unless noConfirmation), with
    // progress. 0x80070103 for an empty list, 0x800704C7 for No or Cancel.
    // With stopOnError clear a failing item does not stop the others.
    HRESULT DeleteItems(const QList<CAbstractFile*>* items, BOOL noConfirmation, BOOL stopOnError,
                        const GUID* containerId);
    // Renames a container item to the last component of newItem's path, in
    // its folder. An existing newItem is refused (0x80070050) after a
    // message box; disk items are refused (E_INVALIDARG).
    HRESULT RenameItem(CAbstractFile* item, CAbstractFile* newItem, const GUID* containerId);
    // Transfers the sources into the destination folder: adds disk items to a
    // container, extracts container items to disk, copies or moves within
    // one container or between two. The container id (all zero: the current
    // container) names the container written to, or read from for an
    // extract. Returns 0 or the first failure; transfers done before stay.
    // The first failure ends the request, except an extraction's items that
    // could not be extracted: the request goes on past them.
    HRESULT CopyItems(const QList<CAbstractFile*>* sources, CAbstractFile* destination,
                      const GUID* containerId, BOOL notify);
    HRESULT MoveItems(const QList<CAbstractFile*>* sources, CAbstractFile* destination,
                      const GUID* containerId, BOOL notify);

    // What the last copy or move extracted from a container: the container
    // paths of the items it could not extract (a damaged file; the request
    // went on past them and kept what it extracted) and the number of files
    // it did extract. No failures when every extraction succeeded.
    HRESULT GetExtractReport(QStringList* failed, uint32_t* extracted) const;

    // Asks what to do with a file whose target exists: kCollision*. Three
    // buttons for one collision, five for more. 0 when a text cannot be made.
    static int AskFileCollision(QWidget* parent, const WCHAR* sourcePath,
                                const WCHAR* destinationFolder, int collisions);
    // All zero: the current container's manager; else the one registered for
    // the id. Null (with S_OK) when no such container is open.
    static HRESULT FindContainerManager(const GUID* containerId, CVynManager** manager);
    // The progress callback of every transfer (context: a ProgressContext).
    static HRESULT onOperationProgress(void* context, uint64_t itemTotal, uint64_t itemDone);

signals:
    void itemHasBeenDeleted(const WCHAR* pcwzPath);

private:
    CFileManager();

    struct FilePair {
        std::unique_ptr<CAbstractFile> source;
        std::unique_ptr<CAbstractFile> target;
    };
    using FilePairs = std::vector<FilePair>;

    // The guarded operations' entry checks; sets the busy flag on success.
    HRESULT EnterOperation();
    void ConnectRelay(CProgressBar* dialog);
    HRESULT Transfer(const QList<CAbstractFile*>* sources, CAbstractFile* destination,
                     const GUID* containerId, BOOL notify, bool move);
    HRESULT BuildTargets(const QList<CAbstractFile*>& sources, CAbstractFile* destination,
                         CVynManager* manager, FilePairs* candidates);
    HRESULT CheckDestinationInsideSource(CAbstractFile* source, CAbstractFile* destination,
                                         CVynManager* manager, DWORD* skip);
    HRESULT MakeTargetItem(CAbstractFile* source, const WCHAR* destinationPath,
                           DWORD destinationInContainer, CVynManager* manager,
                           CAbstractFile** target);
    HRESULT SortTargets(FilePairs* candidates, CVynManager* manager, FilePairs* work);
    HRESULT AskFolderCollision(FilePair* pair, CVynManager* manager, FilePairs* work);
    HRESULT ResolveFileCollisions(FilePairs* work);
    HRESULT TransferAll(FilePairs* work, CProgressBar* dialog, CVynManager* manager);
    // The container's batch for the whole request, when one applies (null
    // otherwise): the destination's, or for an extraction its source's. The
    // caller ends it.
    std::unique_ptr<CVynManager::Batch> OpenRequestBatch(const FilePairs& work,
                                                         CVynManager* manager);
    HRESULT CopyItem(CAbstractFile* source, CAbstractFile* target, CProgressBar* dialog,
                     CVynManager* manager);
    HRESULT MoveItem(CAbstractFile* source, CAbstractFile* target, CProgressBar* dialog,
                     CVynManager* manager);
    // Extracts through the source's manager into the report; *partial tells
    // a failure that left the items it could extract on the disk.
    HRESULT Extract(CVynManager* source, const WCHAR* from, const WCHAR* to, void* context,
                    bool* partial);
    static HRESULT SumSizes(const FilePairs& work, uint64_t* total);
    HRESULT RemoveEmptiedMergedFolders(CVynManager* manager);

    QPointer<QWidget> m_dialogParent;
    QPointer<QObject> m_progressRelay;
    uint8_t m_moveMode = 0;
    uint8_t m_replaceAllFiles = 0;
    uint8_t m_skipAllFiles = 0;
    uint8_t m_skipAllFolders = 0;
    uint8_t m_mergeAllFolders = 0;
    uint8_t m_skipAllInsideSource = 0;
    FilePairs m_collisions;
    CVynManager::ExtractReport m_extractReport;
    // Innermost merged folders first.
    std::vector<std::unique_ptr<CAbstractFile>> m_mergedFolders;
    uint8_t m_busy = 0;
};
