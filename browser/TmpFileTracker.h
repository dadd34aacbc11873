// The temporary-file tracker: the list of temporary files that were extracted
// from a container and opened with a desktop application. It opens them,
// notices each save (a file-system watcher and a periodic check on a worker
// thread) and tells the file's callback once per new last write time, so that
// the new contents can be written back. Every tracked file is recorded in the
// registry-style store (key = the key path, one string value per file, named
// by the temporary path, holding "FileId" and "LastWrite"); files saved but not
// written back before the program ended are found again by the next Init.
//
// Files live at root / key path / braced GUID / file name. The folders that
// hold the copies are made private to the user (0700) whatever their parent's
// mode, so that the decrypted copies are never readable by others.
#pragma once

#include <cstdint>

#include "runtime/types.h"

// Told about changes of a tracked file. OnFileModified runs on the tracker's
// worker thread, with the tracker's lock released.
class iTmpFileTrackerCB {
public:
    virtual HRESULT OnFileModified(const WCHAR* itemKey, const WCHAR* tempPath,
                                   uint64_t lastWrite) = 0;
    // Never called by the tracker.
    virtual HRESULT OnFileReserved() { return 0; }

protected:
    ~iTmpFileTrackerCB() = default;
};

// Discards one temporary file instead of a plain delete.
typedef HRESULT (*TmpFileWipeFn)(const WCHAR* path, void* argument);

// Record states.
enum : DWORD {
    eTmpFileCreated = 1,
    eTmpFileOpened = 2,
    eTmpFileChangedOnDisk = 3,
    eTmpFileRestored = 4,
};

// Init flag: discard every file restored from an earlier run.
constexpr DWORD kTmpFileDiscardRestored = 0x1;

// What GetState reports.
struct TmpFileState {
    DWORD changed;
    uint64_t lastWrite;
    uint64_t size;
};

// Every operation answers 0x80070490 when no record has the key.
class iTmpFileTracker {
public:
    virtual ~iTmpFileTracker() = default;
    // keyPath: relative folder below the root and registry key. A null root
    // means the user's private temporary directory; a missing one 0x80070002.
    virtual HRESULT Init(const WCHAR* keyPath, const WCHAR* root, TmpFileWipeFn wipe,
                         void* wipeArgument, DWORD flags, iTmpFileTrackerCB* defaultCallback) = 0;
    // A new record with a new private folder; *tempPath is a heap copy the
    // caller frees. 0x800700B7 when the key is already tracked.
    virtual HRESULT Track(const WCHAR* itemKey, const WCHAR* fileName, WCHAR** tempPath) = 0;
    // Stamps (a just created record), opens with the desktop's default
    // application and watches the file.
    virtual HRESULT Open(const WCHAR* itemKey, iTmpFileTrackerCB* callback, uint64_t lastWrite) = 0;
    virtual HRESULT ReleaseCallback(const WCHAR* itemKey) = 0;
    virtual HRESULT Acknowledge(const WCHAR* itemKey, uint64_t lastWrite) = 0;
    virtual HRESULT GetState(const WCHAR* itemKey, TmpFileState* state) = 0;
    // Heap arrays of heap strings (free each and the arrays).
    virtual HRESULT ListRestored(WCHAR*** keys, WCHAR*** tempPaths, DWORD* count) = 0;
    virtual HRESULT Remove(const WCHAR* itemKey) = 0;
    virtual HRESULT Rename(const WCHAR* oldKey, const WCHAR* newKey) = 0;
    virtual HRESULT Untrack(const WCHAR* itemKey, BOOL discard) = 0;
    // Runs the change check and the notifications at once on the calling
    // thread, so that a save not yet seen by the periodic check is not lost
    // (before the copies are discarded, say). A periodic check running on
    // the worker thread ends first, with its notifications.
    virtual void CheckNow() = 0;
};

// A new tracker; the caller deletes it (which stops its thread and timer,
// saves the records and leaves the files on disk).
HRESULT CreateTmpFileTracker(iTmpFileTracker** tracker);

// For test programs only: the period of the change check in ms (0: the
// default of 2000 ms). Applies to trackers initialised afterwards.
void SetTmpFileTrackerIntervalForTesting(int ms);

// Makes path a folder of the user's own with mode 0700 (created when missing,
// its mode set when it exists); a symbolic link or another user's folder is
// refused. Missing parents are made the same way.
HRESULT EnsurePrivateDirTree(const WCHAR* path);
