// The container file tracker of one container tab: opens a container item in
// place (extracts it into a private temporary file, opens that with the
// desktop's default application and has the temporary-file tracker watch it)
// and, each time the file has been saved, hands the tab on the GUI thread the
// file objects with which it writes the new contents back into the container
// (WriteBack).
//
// Copies live at root / "FileTracker" / {container id} / {GUID} / name, the
// root being the application setting "Location", else the user's private
// temporary directory. Their folders are 0700 and the copies 0600. Close wipes
// the whole per-container folder.
#pragma once

#include <QObject>
#include <QSet>
#include <QString>

#include <cstdint>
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
    HRESULT Init(const GUID* containerId);
    // Extracts the item (unless it is tracked already), opens and watches it.
    HRESULT OpenItem(CAbstractFile* item);
    DWORD IsInitialised() const { return m_initialised; }
    HRESULT GetContainerId(GUID* id) const;
    HRESULT TrackFile(const WCHAR* itemPath, const WCHAR* fileName, WCHAR** tempPath);
    // Delivers what a suspension held back, then wipes the folder and
    // releases the temporary-file tracker. Returns 0.
    HRESULT Close();
    QObject* GetQObject() { return this; }

    // Called on the temporary-file tracker's worker thread.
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
    // is returned and copyUnusable is emitted once for that copy.
    HRESULT WriteBack(CAbstractFile* original, CAbstractFile* tempFile, CAbstractFile* backup,
                      CAbstractFile* parentFolder, CAbstractFile* newItem);

    // For test programs only: the root used instead of "Location" (null: none).
    static void SetRootForTesting(const WCHAR* root);

signals:
    // Five new objects owned by the receiver (all null when the item is no
    // longer in the container); the id points at the tracker's container id.
    void on_vynChanged(CAbstractFile* pAFVynOriginalFile, CAbstractFile* pAFTempFile,
                       CAbstractFile* pAFVynBackupFile, CAbstractFile* pAFParentFolderPath,
                       CAbstractFile* pAFNewVynFile, const GUID* pguidVYN);
    void copyUnusable(const QString& tempPath, HRESULT status);

private:
    HRESULT MakeChange(const WCHAR* itemPath, const WCHAR* tempPath);

    GUID m_id = {};
    iTmpFileTracker* m_tracker = nullptr;
    DWORD m_initialised = 0;
    std::wstring m_folder;
    std::mutex m_pendingLock;
    int m_suspended = 0;
    std::set<std::pair<std::wstring, std::wstring>> m_pending;
    QSet<QString> m_reported;
};
