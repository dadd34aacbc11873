// Secure wipe: plain-text copies of container files (files extracted for
// editing, temporary folders, temporary stream files) are overwritten on the
// device before they are deleted. A wipe writes the whole file once per pattern
// byte, in 1 MiB direct (uncached) writes from a page-aligned buffer, the last
// block rounded up to the sector size, then may truncate and delete the file.
//
// A wipe runs on the caller's thread (synchronous), on a worker thread that the
// caller stops and frees through a handle (asynchronous), or on a worker thread
// that frees itself (detached).
//
// Symbolic links are never followed: a link given as the file to wipe is
// refused, and a link inside a wiped folder tree is removed as a link while its
// target stays untouched. Only regular files are overwritten.
//
// Where the file system refuses direct I/O, the wipe writes through the page
// cache instead and forces each pass to the device before the next one starts.
#pragma once

#include <cstdint>

#include "runtime/types.h"

// A wipe's state, as reported in WipeProgress::state.
enum : DWORD {
    eWipeRunning = 0,
    eWipeFinished = 1,
    eWipeCancelled = 2,
    eWipeFailed = 3,
};

// Bytes per write; the buffer has this size.
constexpr uint32_t kWipeBlockSize = 1u << 20;

// One progress report.
struct WipeProgress {
    DWORD state;
    HRESULT status;
    const WCHAR* streamName; // the current data stream; "" for the file itself
    DWORD pass;              // index of the running pass
    uint64_t done;           // bytes written so far (sector rounding not counted)
    uint64_t total;          // passes x file size
};

// Called on the thread that runs the wipe, after every block and once at the
// end, while the wipe's lock is held. It is not called again once the wipe has
// been asked to stop. It must not call CloseWipe on its own wipe.
typedef void (*WipeProgressCallback)(const WipeProgress* progress, void* data);

// A running or ended asynchronous wipe.
struct WipeContext;
typedef WipeContext* WipeHandle;

// The cancel flag is the caller's: non-zero asks the wipe to stop. The wipe
// reads it atomically, so a caller on another thread stores it atomically
// (__atomic_store_n).
typedef const int32_t* WipeCancelFlag;

// Options of SecureWipeFileSync.
struct WipeSyncOptions {
    DWORD sectorSize; // 0: the file system's block size
    WipeCancelFlag cancel;
    BOOL deleteAfter;
};

// Overwrites path once per byte of pattern (in order), then with deleteAfter
// truncates it to 0 and deletes it.
//
// Synchronous (asynchronous 0): returns the final status: 0 when every pass was
// written and flushed (and the file deleted when asked); E_CANCEL when the wipe
// was stopped (the file is still truncated and deleted with deleteAfter);
// the failure of a write or flush (the file stays, partly overwritten) or of the
// deletion. handle must be null.
//
// Asynchronous: starts a worker thread and returns 0 at once. With a handle the
// caller reads, stops and frees the wipe through it (CloseWipe always); without
// one the worker frees the wipe itself, as SecureWipeFileDetached does.
//
// E_INVALIDARG for a null path, an empty pattern or a handle without the
// asynchronous mode; E_OUTOFMEMORY; the status of opening the file (a symbolic
// link gives HResultFromErrno(ELOOP), a folder HResultFromErrno(EISDIR), another
// kind of non-regular file E_DENIED) or of mapping the buffer, nothing written.
HRESULT SecureWipeFile(const WCHAR* path, const BYTE* pattern, DWORD patternLength,
                       WipeProgressCallback callback, void* data, BOOL asynchronous,
                       WipeCancelFlag cancel, WipeHandle* handle, BOOL deleteAfter);

// Asynchronous; the worker frees the wipe itself and nobody may reach it.
HRESULT SecureWipeFileDetached(const WCHAR* path, const BYTE* pattern, DWORD patternLength,
                               WipeProgressCallback callback, void* data, WipeCancelFlag cancel,
                               BOOL deleteAfter);

// Synchronous; a non-zero options->sectorSize replaces the file system's (the
// same bounds apply to both). options may be null (all zero).
HRESULT SecureWipeFileSync(const WCHAR* path, const BYTE* pattern, DWORD patternLength,
                           WipeProgressCallback callback, void* data,
                           const WipeSyncOptions* options);

// S_FALSE when the wipe has ended or was already asked to stop; otherwise asks
// it to stop and waits for its worker thread: S_OK, or the join's failure.
HRESULT StopWipe(WipeHandle handle);

// The wipe's lock (a recursive lock: take and release it on one thread). The
// worker holds it around every report, so a caller holding it sees one
// consistent state between reports.
HRESULT LockWipe(WipeHandle handle);
void UnlockWipe(WipeHandle handle);

// The wipe's current progress record, read under its lock.
HRESULT GetWipeProgress(WipeHandle handle, WipeProgress* progress);

// Stops the wipe when it still runs, waits for its worker thread and frees it.
// Null is accepted.
void CloseWipe(WipeHandle handle);

// One pass of 0x00. The pattern is a constant that is never freed.
HRESULT GetDefaultWipePattern(const BYTE** pattern, DWORD* length);

// Wipes (one pass of 0x00, then deletes) every regular file below folder,
// removes its subfolders and, with removeFolder, the folder itself. A file that
// cannot be wiped is deleted plainly; symbolic links and other non-regular
// entries are removed without being followed; a failure never stops the
// procedure. S_OK when nothing is left behind (also for a missing folder);
// S_FALSE when a file could only be deleted plainly, or an entry or folder
// could not be removed, or folder is itself a symbolic link (then only the link
// is removed, with removeFolder); a failure only when the pattern or a path
// cannot be built.
HRESULT WipeFolderTree(const WCHAR* folder, BOOL removeFolder);

// For test programs only: makes every wipe behave as on a file system that
// refuses direct I/O (FALSE restores the default).
void SetWipeDirectIoRefusedForTesting(BOOL refused);
