// The container manager: what the user interface asks of one open container,
// in container paths that start at "/", over the container handle API; and
// the process-wide registry of the managers of the open containers.
#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "container/kfsapi.h"
#include "container/manager/iteminfo.h"
#include "runtime/types.h"

class CVynManager : public QObject {
    Q_OBJECT

public:
    CVynManager();
    // The owner closes the manager before deleting it.
    ~CVynManager() override;

    // flags: 0x10 shows displayName in the prompt, 0x8 fails at once on an
    // integrity failure. A failure after the handle was obtained keeps it.
    HRESULT Open(const WCHAR* path, HWND parent, const WCHAR* displayName, uint32_t flags);
    HRESULT Reopen();
    // An existing file is replaced (once the new container is complete).
    HRESULT Create(const WCHAR* path, HWND parent);
    // compact: 1 closes with compaction. The handle is gone afterwards, except
    // when the close with compaction failed before it released the container:
    // then the container stays open in the manager, with its changes. On
    // success the temporary folder is wiped and removed.
    HRESULT Close(uint32_t compact);

    HRESULT GetHandle(ContainerHandle* handle);
    // The file the manager works on: for a container opened in a tab, its
    // hidden working copy (".<name>.tmp"), which the user never sees.
    HRESULT GetContainerPath(WCHAR** path, BOOL copy);
    // The container file as the user knows it, for everything shown to the
    // user: the file set with SetDisplayPath (the container whose working copy
    // the manager works on), else the file the manager works on. It outlives
    // a close and a reopen.
    HRESULT SetDisplayPath(const WCHAR* path);
    HRESULT GetDisplayPath(WCHAR** path, BOOL copy);
    // Created (0700, with a name of its own) on first use, named after the
    // display path's file.
    HRESULT GetTempFolder(WCHAR** path, BOOL copy);

    HRESULT ItemExists(const WCHAR* path, DWORD* exists);
    HRESULT IsFolder(const WCHAR* path, DWORD* folder);
    HRESULT GetItemSize(const WCHAR* path, uint64_t* size);
    HRESULT GetItemCount(uint32_t* count);
    HRESULT GetContentSize(uint64_t* size);
    // A folder gives null and S_OK.
    HRESULT ReadFile(const WCHAR* path, CountedString* data);
    // The caller passes an empty list and frees it with FreeWideStrQList.
    HRESULT ListFolder(const WCHAR* folder, QList<WCHAR*>* list);
    // The path and its missing ancestors; an existing path gives 0x800700B7.
    HRESULT CreateFolderPath(const WCHAR* path);
    // 0x80070050 when the new name is taken.
    HRESULT RenameItem(const WCHAR* path, const WCHAR* newName);
    // Deleting and adding a tree are each one batch of the handle API: the
    // container's catalogue is committed once, at the end.
    HRESULT DeleteItem(const WCHAR* path);
    HRESULT DeleteItemTree(const WCHAR* path, uint32_t signalParent);
    HRESULT AddDiskItems(const WCHAR* diskPath, const WCHAR* containerPath,
                         ContainerProgress progress, void* context);
    HRESULT AddDiskItemsRecursive(const WCHAR* diskPath, const WCHAR* containerPath,
                                  ContainerProgress progress, void* context, uint32_t signal);

    HRESULT GetItemWriteTime(const WCHAR* path, uint64_t* time);
    HRESULT GetItemCreationTime(const WCHAR* path, uint64_t* time);
    HRESULT GetItemAccessTime(const WCHAR* path, uint64_t* time);
    // Fills path, name, stem, folder flag, size (a folder: the files below
    // it, or 0 without folderSize, for a caller that sums its own tree) and
    // times; the parent path is not touched.
    HRESULT GetItemInfo(const WCHAR* path, FileItemInfo* info, BOOL folderSize = TRUE);
    HRESULT GetFolderSize(const WCHAR* folder, uint64_t* size);
    // GetItemInfo of every child of the folder, from one listing of it (no
    // lookup of each child by its path), in ListFolder's order; the records
    // own their texts (FreeFileItemInfo) and their parent path is null.
    HRESULT ListFolderInfo(const WCHAR* folder, BOOL folderSizes, std::vector<FileItemInfo>* items);
    HRESULT OpenFileStream(const WCHAR* path, IStream** stream);
    // Matches of a folder before those of its subfolders, depth first,
    // without regard to case.
    HRESULT SearchItems(const WCHAR* pattern, const WCHAR* folder, QList<WCHAR*>* list);
    // What one extraction did: the container paths of the items that could
    // not be extracted, in the order met, and the number of files extracted.
    struct ExtractReport {
        QStringList failed;
        uint32_t extracted = 0;
    };
    // Existing disk files are replaced. An item that cannot be extracted (a
    // name the disk refuses, a damaged file) is traced, noted in the report
    // (optional) and the rest are extracted all the same; the first such
    // status is returned at the end. A stop asked by the progress callback
    // ends the extraction with the callback's status.
    HRESULT ExtractItems(const WCHAR* containerPath, const WCHAR* diskPath,
                         ContainerProgress progress, void* context,
                         ExtractReport* report = nullptr);
    // A folder is always created at the target, so copying or moving a folder
    // onto an existing one fails with 0x800700B7 before anything is copied;
    // files replace existing files. The first failure ends the operation. A
    // folder copied or moved below itself within one container is refused
    // with E_VQ_TARGET_NESTED_IN_SOURCE before anything changes.
    HRESULT CopyItemsTo(CVynManager* source, const WCHAR* sourcePath, const WCHAR* targetPath,
                        ContainerProgress progress, void* context);
    HRESULT CopyItemsWithin(const WCHAR* sourcePath, const WCHAR* targetPath,
                            ContainerProgress progress, void* context);
    // A null source means the handler's current manager.
    HRESULT MoveItemsTo(CVynManager* source, const WCHAR* sourcePath, const WCHAR* targetPath,
                        ContainerProgress progress, void* context);
    HRESULT MoveItemsWithin(const WCHAR* sourcePath, const WCHAR* targetPath);

    HRESULT Seal(ContainerProgress progress, void* context);
    HRESULT IsModified(BOOL* modified);
    BOOL IsReadOnly();
    // How many container handles this manager has released: a close and
    // reopening counts one (a new handle may have the old one's address).
    uint64_t ReleasedHandleCount() const { return releasedHandles_; }
    HRESULT GetContainerId(GUID* id);
    BOOL HasExtendedFormat();
    HRESULT GetCryptoApi(IVQCA** service);
    HRESULT GetStorage(IStorage** storage);
    HRESULT GetContainerKey(iEncryptionKey** key);
    HRESULT GetWrappings(iCtlWrappings** wrappings);
    HRESULT SetWrappings(iCtlWrappings* wrappings);
    HRESULT GetOpeningAccess(GUID* id, uint32_t* administrator);
    // The container's encryption summary for its properties: the cipher and
    // key size, whether the key is below the policy's size, the product and
    // control-file version that made it, its creation time and whether its
    // watermark is forced. Every out may be null; texts are heap texts (free),
    // a text that cannot be had is a copy of the catalogue's default text.
    HRESULT GetEncryptionInfo(WCHAR** encryption, BOOL* weak, WCHAR** product, WCHAR** creation,
                              BOOL* watermarkForced);
    HRESULT SetWatermark(const WCHAR* imagePath);
    HRESULT ExportWatermark(WCHAR** path);

    // Lets the event loop run at most once every 10 ms; never stops anything.
    static HRESULT ProgressCallback(void* context, uint64_t total, uint64_t done);

    // An operation on many items as one batch of the handle API: one commit
    // at its end instead of one per item. The batch begins on the handle the
    // manager holds when it is made, and ends on that handle only while the
    // manager still holds it: a handle closed meanwhile (a reopening, a close)
    // committed the batch with its close, and a new handle, even one at the
    // same address, never had it.
    //
    // A batch also holds the manager's dataModified signals: each path is
    // signalled once, in the order first modified, when the outermost batch
    // (or signal hold) ends, so that followers refresh a folder once per
    // operation instead of once per item.
    class Batch {
    public:
        explicit Batch(CVynManager* manager);
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;
        ~Batch() { End(); }
        // Whether a batch was begun and is not ended yet.
        bool IsOpen() const { return handle_ != nullptr; }
        // The commit's failure; S_OK when nothing was left to end. The held
        // signals go out after the commit, whatever its result.
        HRESULT End();

    private:
        CVynManager* manager_;
        uint64_t generation_ = 0;
        ContainerHandle handle_ = nullptr;
        bool holding_ = false;
    };

signals:
    // A folder's content (or an item's) changed. While a batch or a signal
    // hold is open the signal waits for its end; each path comes once.
    void dataModified(const WCHAR* path);

private:
    // The walks inside the batch their public entries open.
    HRESULT DeleteItemTreeInBatch(const WCHAR* path, uint32_t signalParent);
    HRESULT AddDiskItemsInBatch(const WCHAR* diskPath, const WCHAR* containerPath,
                                ContainerProgress progress, void* context, uint32_t signal);
    HRESULT NoHandle() const {
        return handle_ == nullptr ? static_cast<HRESULT>(0x80000006) : S_OK;
    }
    HRESULT KeepPath(const WCHAR* path);
    void EmitParent(const WCHAR* path);
    // Signals dataModified for the path, or keeps it for the end of the
    // signal hold that is open.
    void Modified(const WCHAR* path);
    void HoldSignals() { ++signalHold_; }
    // Ends one hold; the last one sends what was kept.
    void ReleaseSignals();
    struct SignalHold {
        explicit SignalHold(CVynManager* manager) : manager_(manager) { manager_->HoldSignals(); }
        SignalHold(const SignalHold&) = delete;
        SignalHold& operator=(const SignalHold&) = delete;
        ~SignalHold() { manager_->ReleaseSignals(); }
        CVynManager* manager_;
    };
    // What a folder's listing tells of each child, so that a walk over a tree
    // needs no lookup of each child by its path: known is clear for a child
    // whose name was too long for the listing, whose kind and size must be
    // asked for.
    struct FolderEntry {
        bool known;
        bool folder;
        uint64_t size; // of a file
        uint64_t created, accessed, written;
    };
    // ListFolder, with the entries in the order of the paths (entries may be
    // null).
    HRESULT ListFolderEntries(const WCHAR* folder, QList<WCHAR*>* list,
                              std::vector<FolderEntry>* entries);
    struct ExtractRun;
    HRESULT ExtractTree(const WCHAR* containerPath, const WCHAR* diskPath, ExtractRun* run);
    HRESULT ExtractEntry(const WCHAR* containerPath, const WCHAR* diskPath, bool folder,
                         ExtractRun* run);
    static void NoteExtractFailure(const WCHAR* containerPath, HRESULT status, ExtractRun* run);
    HRESULT ItemTime(const WCHAR* path, int which, uint64_t* time);
    HRESULT CopyOrMove(CVynManager* source, const WCHAR* sourcePath, const WCHAR* targetPath,
                       ContainerProgress progress, void* context, bool move);

    ContainerHandle handle_ = nullptr;
    // Counts the handles released, so that a batch begun on a handle that
    // was closed meanwhile is never ended on a new handle that the allocator
    // happened to place at the same address.
    uint64_t releasedHandles_ = 0;
    WCHAR* path_ = nullptr;
    WCHAR* displayPath_ = nullptr;
    WCHAR* tempFolder_ = nullptr;
    int64_t lastEventTime_ = 0;
    // Open signal holds, and the paths kept meanwhile: in order, and by
    // their lower-cased text (paths match without regard to case).
    uint32_t signalHold_ = 0;
    std::vector<std::wstring> heldPaths_;
    std::unordered_set<std::wstring> heldKeys_;
};

// The registry may be asked and changed from any thread: worker jobs look
// managers up (and register the one they opened) while the GUI thread
// registers, unregisters and switches the current container. A manager found
// is used only while its owner keeps it registered; a path asked for from
// another thread is asked as a copy.
// A held manager (CVynManagerHandler::FindManager): the last holder closes
// and deletes it once it left the registry.
using ManagerRef = std::shared_ptr<CVynManager>;

class CVynManagerHandler : public QObject {
    Q_OBJECT

public:
    static CVynManagerHandler* Instance();
    static void DestroyInstance();

    // The handler owns what it holds. A manager leaves with UnregisterManager
    // (or a replacement under its id): it is closed and deleted then, unless
    // someone still holds it (ManagerRef), and then when the last holder lets
    // it go.
    HRESULT RegisterManager(CVynManager* manager, const GUID* id);
    HRESULT UnregisterManager(const GUID* id);
    // The manager registered under the id, held: it stays whole, its
    // container open, for as long as the caller holds it, also after it left
    // the registry. For work that may outlast the registration (a worker job,
    // a call that lets events run).
    HRESULT FindManager(const GUID* id, ManagerRef* manager);
    HRESULT GetCurrentManager(ManagerRef* manager);
    // The plain pointer: valid only while the manager stays registered, so
    // only on the GUI thread (which alone unregisters) and only until events
    // run again.
    HRESULT FindManager(const GUID* id, CVynManager** manager);
    // The id a manager is registered under (the registry's own id, not the
    // container's); E_NOTFOUND when the manager is not registered.
    HRESULT FindManagerId(const CVynManager* manager, GUID* id);
    HRESULT GetCurrentManager(CVynManager** manager);
    HRESULT GetCurrentId(GUID* id);
    HRESULT SetCurrentId(GUID id);
    // The display path of the manager of that container id (null when none).
    HRESULT FindPathById(const GUID* containerId, WCHAR** path, BOOL copy);
    HRESULT IsIdOpen(GUID containerId, DWORD* open);

private:
    CVynManagerHandler() = default;
    ~CVynManagerHandler() override;

    // Guards managers_ and currentId_; see VynManager.cpp for what runs under it.
    std::mutex mutex_;
    QHash<QString, ManagerRef> managers_;
    // The same registrations by manager, so that a manager's id is found
    // without parsing keys back.
    QHash<const CVynManager*, GUID> ids_;
    GUID currentId_ = {};
};
