// The lock that marks a container file as open for writing. Every opening of a
// container file for writing takes it (the container object, a compaction, a
// create that replaces a file, the open-container instance), so that two
// writers never work on one file at once, whether they are in one process or
// in two: the second is refused with E_SHARING_VIOLATION (0x80070020).
//
// The lock is an open-file-description lock (F_OFD_SETLK) on the whole file.
// Unlike a classic record lock it belongs to the descriptor that took it, not
// to the process, so two openings in one process exclude each other too, and
// closing some other descriptor of the same file never drops it. It is
// advisory: read-only openings take none and open while a writer holds it.
#pragma once

#include "runtime/types.h"

// Takes the lock on the file `path` names: an exclusive lock, or a shared one
// on a file that cannot be opened for writing (which still keeps writers out).
// E_SHARING_VIOLATION (with a trace line naming the file) while another
// opening holds it. *fd receives the descriptor that holds the lock; it stays
// -1 (and the call succeeds) on a file system that offers no such locks.
HRESULT LockContainerFile(const WCHAR* path, int* fd);
// Releases the lock (closing the descriptor) and sets *fd to -1.
void UnlockContainerFile(int* fd);
