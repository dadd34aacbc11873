// The working copy of a container file: a hidden copy beside the container
// (".<name>.tmp") that every change goes to, written back over the container
// only when the container is closed, so that a crash in the middle of the
// engine's writes never damages the user's file.
//
// The write back is atomic: the copy is flushed to disk, then renamed over the
// container in one step, then the folder is flushed; at every moment the
// container's path holds either the old or the new container.
#pragma once

#include <cstdint>
#include <thread>

#include "container/containerlock.h"
#include "runtime/types.h"

// Hidden attribute bit of the file layer.
constexpr DWORD kFileAttributeHiddenBit = 0x2;

// "<folder of path>/.<file name>.tmp". E_INVALIDARG for a null path,
// 0x8007054F when the path has no file name.
HRESULT BuildWorkingCopyPath(const WCHAR* containerPath, WCHAR** workingPath);

// Sets or clears the hidden attribute; nothing when the attributes cannot be
// read or already are as asked.
HRESULT SetFileHidden(const WCHAR* path, BOOL hide);

// Copies the container file to the working path (an old copy there is
// replaced), readable and writable by the user only (0600), hidden. A failure
// leaves no working copy. The copy is a clone where the file system offers
// one; it is not flushed to disk here (the write back flushes it), and its
// write time is one second before the container's, so that a copy found
// after a crash is never taken for an up-to-date one.
//
// The copy's chunks are hashed as it is written, from the copy's own bytes,
// and the digests offered to its next seal check (CFSTGSealChunkHasher), so
// that opening the copy right after reads it no second time.
HRESULT MakeWorkingCopy(const WCHAR* containerPath, const WCHAR* workingPath);
// Called at the end of every MakeWorkingCopy that succeeds, after the digests
// were offered (null: none).
void SetWorkingCopyMadeHookForTesting(void (*hook)(const WCHAR* workingPath));
// Called each time a piece of a working copy is in its part file, before the
// copy goes on (copied: the bytes in the part so far, of size); a test's
// writer says there where its copy is (null: none).
void SetWorkingCopyPieceHookForTesting(void (*hook)(uint64_t copied, uint64_t size));

// Removes a working copy that is not written back. Its name is gone when the
// call returns; the release of its data (a large copy's pages) is left to a
// thread of its own.
HRESULT RemoveWorkingCopy(const WCHAR* workingPath);

// Moves the working copy over the container file: the copy takes the
// container's permission bits and is flushed, the old container is linked to
// "<path>.bak" when keepBackup is set, one rename replaces the container, and
// the folder is flushed. On failure the container file is unchanged and the
// working copy stays where it was.
HRESULT ReplaceContainerWithWorkingCopy(const WCHAR* containerPath, const WCHAR* workingPath,
                                        BOOL keepBackup);

// Flushes a working copy to disk on a thread of its own, from Start until
// Wait (or the destructor); a flush that cannot start is left to the write
// back, which flushes the copy in any case before it replaces the container.
class WorkingCopyFlush {
public:
    WorkingCopyFlush() = default;
    ~WorkingCopyFlush() { Wait(); }
    WorkingCopyFlush(const WorkingCopyFlush&) = delete;
    WorkingCopyFlush& operator=(const WorkingCopyFlush&) = delete;

    void Start(const WCHAR* workingPath);
    void Wait();

private:
    int fd_ = -1;
    std::thread thread_;
};

// Puts a working copy that cannot be used aside instead of deleting it: it is
// renamed to the first free ".<file name>.kept-<n>.tmp" beside it (n from 1),
// never over another file. keptPath (optional) receives the new path.
HRESULT SetWorkingCopyAside(const WCHAR* containerPath, const WCHAR* workingPath, WCHAR** keptPath);

// How many damaged working copies of one container are kept beside it: the
// newest, older ones are removed as a new one is kept.
constexpr unsigned kDamagedWorkingCopiesKept = 3;

// Keeps a working copy that cannot be opened at all where the user finds it:
// renamed to "<file name>.damaged-copy-<YYYY-MM-DD>" beside the container (a
// second one of the same day "...-2", numbered after the day's last one), a
// visible name, never over another file, the file's bytes as they are. A
// regular file is made the user's alone (0600) before it takes that name;
// anything else (a link, a folder, a pipe) is renamed as it is, never
// followed. Then only the newest kDamagedWorkingCopiesKept damaged copies of
// the container stay: older ones (regular files of this user under such a
// name; the day in the name, then its number, tell the order) are removed.
// keptPath (optional) receives the new path.
HRESULT KeepDamagedWorkingCopy(const WCHAR* containerPath, const WCHAR* workingPath,
                               WCHAR** keptPath);

// KeepDamagedWorkingCopy for a working copy that belongs to another
// container (one that had this container's name while an earlier session had
// it open): kept as "<file name>.other-container-copy-<YYYY-MM-DD>" (and so
// on), under the same rules, but none removed: each may hold another
// container's only unsaved work.
HRESULT KeepOtherContainersWorkingCopy(const WCHAR* containerPath, const WCHAR* workingPath,
                                       WCHAR** keptPath);

// A new, empty folder private to one open container: "<private temporary
// folder>/<file name>.XXXXXX", mode 0700, its name unique so that two open
// containers of the same file name never share (or wipe) one folder.
HRESULT CreateContainerTempFolder(const WCHAR* containerPath, WCHAR** folder);

// LockContainerFile and UnlockContainerFile (container/containerlock.h) mark
// the container file as open while its working copy is worked on.

// UnlockContainerFile for a container file that a write back has replaced:
// the lock no longer guards the path, and its descriptor holds the old file's
// last reference, whose release frees all of that file's blocks. That takes a
// while for a large file, so the descriptor is closed on a thread of its own.
void UnlockReplacedContainerFile(int* fd);
