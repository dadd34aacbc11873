// The lock of a container file open for writing (see containerlock.h).
#include "container/containerlock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/trace.h"

HRESULT LockContainerFile(const WCHAR* path, int* fd) {
    if (path == nullptr || fd == nullptr)
        return E_INVALIDARG;
    *fd = -1;
    char* narrow = nullptr;
    HRESULT hr = WideToUtf8(path, &narrow, nullptr);
    if (FAILED(hr))
        return hr;
    hr = E_SHARING_VIOLATION;
    // The lock belongs to the file the path names when it is taken: a write
    // back or compaction that renamed another file over the path in the
    // meantime makes the lock worthless, so it is taken again on the new file.
    for (int attempt = 0; attempt < 8; ++attempt) {
        bool shared = false;
        int held = open(narrow, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (held < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
            shared = true;
            held = open(narrow, O_RDONLY | O_NOCTTY | O_CLOEXEC);
        }
        if (held < 0) {
            hr = HResultFromErrno(errno);
            break;
        }
        struct flock lock = {};
        lock.l_type = shared ? F_RDLCK : F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (fcntl(held, F_OFD_SETLK, &lock) != 0) {
            const int err = errno;
            close(held);
            if (err != EAGAIN && err != EACCES) {
                // A file system without such locks: the container still opens,
                // unguarded, as it did before locks were taken.
                if (TraceIsOpen())
                    TraceWrite(TraceGetGlobal(), 3,
                               L"The container file %ls cannot be locked (errno %d)", path, err);
                hr = S_OK;
                break;
            }
            if (TraceIsOpen())
                TraceWrite(TraceGetGlobal(), 3,
                           L"The container file %ls is in use: another opening holds it", path);
            hr = E_SHARING_VIOLATION;
            break;
        }
        struct stat opened = {}, named = {};
        if (fstat(held, &opened) == 0 && stat(narrow, &named) == 0 &&
            opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
            *fd = held;
            hr = S_OK;
            break;
        }
        close(held);
    }
    free(narrow);
    return hr;
}

void UnlockContainerFile(int* fd) {
    if (fd != nullptr && *fd >= 0) {
        close(*fd); // closing the last descriptor of the description drops its lock
        *fd = -1;
    }
}
