// The container file tracker of one container tab: opens a container item in
// place (extracts it into a private temporary file, opens that with the
// desktop's default application and has the temporary-file tracker watch it)
// and, each time the file has been saved, hands the tab on the GUI thread the
// file objects with which it writes the new contents back into the container
// (WriteBack).
//
// Copies live at root / "FileTracker" / {store id} / {GUID} / name, the
// root being the application setting "Location", else the user's private
// temporary directory. Their folders are 0700 and the copies 0600.
//
// Close makes a last check while the container is still open (the tab closes
// its tracker before its container), delivers what it finds, and then wipes
// every copy whose saves are all in the container. A copy holding a save that
// did not go in (the write-back failed or was refused, the item was removed,
// the container was gone) is kept, with its record, where the user can reach
// it; the next Init for the container finds it again (RestoredCopies) until
// it is written back or let go.
#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "browser/FileObjects.h"
#include "browser/TmpFileTracker.h"
#include "runtime/types.h"

class CFileTracker : public QObject, public iTmpFileTrackerCB {
    Q_OBJECT

public:
    explicit CFileTracker(QObject* parent = nullptr);
    ~CFileTracker() override;

    // 0 at once when already initialised; E_INVALIDARG for a null id.
    // containerId: the opening's id, by which the file manager finds the
    // container; storeId (optional): the container's own id, which names the
    // folder and records of the copies across openings.
    HRESULT Init(const GUID* containerId, const GUID* storeId = nullptr);
    // Extracts the item (unless it is tracked already), opens and watches it.
    HRESULT OpenItem(CAbstractFile* item);
    DWORD IsInitialised() const { return m_initialised; }
    HRESULT GetContainerId(GUID* id) const;
    HRESULT TrackFile(const WCHAR* itemPath, const WCHAR* fileName, WCHAR** tempPath);
    // Checks the copies at once, delivers what the check and a suspension
    // held back, then wipes the copies whose saves are all written back (the
    // whole folder when no copy is kept) and releases the temporary-file
    // tracker. Returns 0; a second call does nothing.
    HRESULT Close();
    // Whether the item's copy holds a save that is not in the container.
    bool HasUnsavedCopy(const WCHAR* itemPath) const;
    // The user lets the copy's unsaved changes go: it is wiped at Close.
    void LetGo(const WCHAR* itemPath);
    // Copies kept by an earlier run for this container (restored by Init):
    // the items' paths and the copies' paths, in the same order.
    HRESULT RestoredCopies(QStringList* items, QStringList* copies);
    // Offers a restored copy for its write-back as a save (on_vynChanged).
    HRESULT DeliverRestored(const WCHAR* itemPath, const WCHAR* tempPath);
    // Discards a restored copy with its record.
    HRESULT DiscardRestored(const WCHAR* itemPath);
    QObject* GetQObject() { return this; }

    // Called on the temporary-file tracker's worker thread (or in Close):
    // the change is made on the tracker's own thread, where its container is
    // used.
    HRESULT OnFileModified(const WCHAR* itemPath, const WCHAR* tempPath,
                           uint64_t lastWrite) override;

    // While suspended (a write-back runs, or the receiver is not connected),
    // notifications are kept as pending instead of emitted; Resume emits one
    // on_vynChanged for each pending item, on the calling thread.
    void Suspend();
    void Resume();

    // The write-back with the objects of on_vynChanged, on the GUI thread:
    // the item is renamed to the backup name, the copy added into the parent
    // folder, the backup deleted (or given its name back when the add fails).
    // The copy must still be a readable regular file of its own (not a link,
    // not a folder); otherwise nothing in the container changes, the status
    // is returned and copyUnusable is emitted once for that copy. A copy
    // whose write-back fails otherwise is kept at Close, unless saved again
    // and written back, or let go.
    HRESULT WriteBack(CAbstractFile* original, CAbstractFile* tempFile, CAbstractFile* backup,
                      CAbstractFile* parentFolder, CAbstractFile* newItem);

    // For test programs only: the root used instead of "Location" (null: none).
    static void SetRootForTesting(const WCHAR* root);

signals:
    // Five new objects owned by the receiver; the id points at the tracker's
    // container id. When the item is no longer in the container the original,
    // the backup, the parent and the id are null, while the copy (pAFTempFile)
    // and the item's path (pAFNewVynFile) are still given.
    void on_vynChanged(CAbstractFile* pAFVynOriginalFile, CAbstractFile* pAFTempFile,
                       CAbstractFile* pAFVynBackupFile, CAbstractFile* pAFParentFolderPath,
                       CAbstractFile* pAFNewVynFile, const GUID* pguidVYN);
    void copyUnusable(const QString& tempPath, HRESULT status);

private:
    HRESULT MakeChange(const WCHAR* itemPath, const WCHAR* tempPath);
    // Makes the pending changes unless suspended.
    void Deliver();
    void MarkUnsaved(const std::wstring& itemPath, bool unsaved);

    GUID m_id = {};
    iTmpFileTracker* m_tracker = nullptr;
    DWORD m_initialised = 0;
    std::wstring m_folder;
    std::mutex m_pendingLock;
    int m_suspended = 0;
    std::set<std::pair<std::wstring, std::wstring>> m_pending;
    QSet<QString> m_reported;
    // The items opened in place, with their copies' paths.
    std::map<std::wstring, std::wstring> m_opened;
    // The items whose copies hold a save not (yet) in the container.
    std::set<std::wstring> m_unsaved;
    std::wstring m_storeId;
};
