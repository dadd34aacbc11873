#include "container/manager/workcopy.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "container/cfstgseal.h"
#include "runtime/fileutil.h"
#include "runtime/fslayer.h"
#include "runtime/paths.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/tempfiles.h"
#include "runtime/trace.h"

namespace {

const HRESULT kNoFileName = static_cast<HRESULT>(0x8007054F);

HRESULT Narrow(const WCHAR* path, std::string* out) {
    char* utf8 = nullptr;
    HRESULT hr = WideToUtf8(path, &utf8, nullptr);
    if (FAILED(hr))
        return hr;
    out->assign(utf8);
    free(utf8);
    return S_OK;
}

HRESULT Wide(const std::string& path, WCHAR** out) {
    return Utf8ToWide(path.c_str(), out, nullptr);
}

// Folder and file name of a narrow path ("." for a bare name).
bool SplitPath(const std::string& path, std::string* folder, std::string* name) {
    const size_t slash = path.find_last_of('/');
    *name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name->empty())
        return false;
    *folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return true;
}

HRESULT FsyncPath(const std::string& path, int flags) {
    const int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        return HResultFromErrno(errno);
    HRESULT hr = fsync(fd) == 0 ? S_OK : HResultFromErrno(errno);
    close(fd);
    return hr;
}

} // namespace

HRESULT BuildWorkingCopyPath(const WCHAR* containerPath, WCHAR** workingPath) {
    if (containerPath == nullptr || workingPath == nullptr)
        return E_INVALIDARG;
    *workingPath = nullptr;
    std::string path, folder, name;
    HRESULT hr = Narrow(containerPath, &path);
    if (FAILED(hr))
        return hr;
    if (!SplitPath(path, &folder, &name))
        return kNoFileName;
    const size_t slash = path.find_last_of('/');
    const std::string prefix = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    return Wide(prefix + "." + name + ".tmp", workingPath);
}

HRESULT SetFileHidden(const WCHAR* path, BOOL hide) {
    DWORD attributes = 0xFFFFFFFFu;
    if (FAILED(FsGetInfo(path, &attributes, nullptr, nullptr, nullptr, nullptr)) ||
        attributes == 0xFFFFFFFFu)
        return S_OK;
    const bool hidden = (attributes & kFileAttributeHiddenBit) != 0;
    if (hide && !hidden)
        return FsSetAttributes(path, attributes | kFileAttributeHiddenBit);
    if (!hide && hidden)
        return FsSetAttributes(path, attributes & ~kFileAttributeHiddenBit);
    return S_OK;
}

namespace {

void (*g_madeHook)(const WCHAR* workingPath) = nullptr;
void (*g_pieceHook)(uint64_t copied, uint64_t size) = nullptr;

// Each piece of the copy, once written, goes to the hasher: the seal check of
// the copy then finds its chunks hashed, from the copy's own bytes.
HRESULT HashWhileCopying(void* context, int destination, uint64_t copied, uint64_t size) {
    auto* hasher = static_cast<CFSTGSealChunkHasher*>(context);
    if (copied == 0)
        (void)hasher->Start(destination, size); // without it the check hashes itself
    else
        hasher->Ready(copied);
    if (copied > 0 && g_pieceHook != nullptr)
        g_pieceHook(copied, size);
    return S_OK;
}

} // namespace

void SetWorkingCopyMadeHookForTesting(void (*hook)(const WCHAR* workingPath)) {
    g_madeHook = hook;
}

void SetWorkingCopyPieceHookForTesting(void (*hook)(uint64_t copied, uint64_t size)) {
    g_pieceHook = hook;
}

HRESULT MakeWorkingCopy(const WCHAR* containerPath, const WCHAR* workingPath) {
    if (containerPath == nullptr || workingPath == nullptr)
        return E_INVALIDARG;
    // Not flushed: the copy is flushed when it is written back (and an
    // unchanged one is removed at close without ever reaching the disk). One
    // that a power loss left incomplete is older than the container, so the
    // next opening copies afresh instead of trusting it. The copy holds the
    // whole container: the user's alone from its first byte on, whatever the
    // container's own mode.
    CFSTGSealChunkHasher hasher;
    HRESULT hr = CopyRegularFileWithProgress(containerPath, workingPath, FALSE,
                                             kCopyNoFlush | kCopyWriteTimeBefore | kCopyOwnerOnly,
                                             HashWhileCopying, &hasher);
    if (SUCCEEDED(hr))
        hr = SetFileHidden(workingPath, TRUE);
    if (FAILED(hr)) {
        RemoveFileIfExists(workingPath);
        return hr;
    }
    // The copy is complete, its metadata too: the digests are offered keyed to
    // it as it is now (a failure only leaves the hashing to the seal check).
    (void)hasher.Offer();
    if (g_madeHook != nullptr)
        g_madeHook(workingPath);
    return S_OK;
}

HRESULT ReplaceContainerWithWorkingCopy(const WCHAR* containerPath, const WCHAR* workingPath,
                                        BOOL keepBackup) {
    if (containerPath == nullptr || workingPath == nullptr)
        return E_INVALIDARG;
    std::string path, working, folder, name;
    HRESULT hr = Narrow(containerPath, &path);
    if (SUCCEEDED(hr))
        hr = Narrow(workingPath, &working);
    if (FAILED(hr))
        return hr;
    if (!SplitPath(path, &folder, &name))
        return kNoFileName;

    // The new file keeps the container's permission bits, then reaches the disk
    // before it can take the container's place.
    const int fd = open(working.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return HResultFromErrno(errno);
    struct stat old = {};
    if (stat(path.c_str(), &old) == 0 && fchmod(fd, old.st_mode & 07777) != 0)
        hr = HResultFromErrno(errno);
    if (SUCCEEDED(hr) && fsync(fd) != 0)
        hr = HResultFromErrno(errno);
    close(fd);
    if (FAILED(hr))
        return hr;

    if (keepBackup) {
        // A second name for the old file: the container path itself is never
        // without a file.
        const std::string backup = path + ".bak";
        if (unlink(backup.c_str()) != 0 && errno != ENOENT)
            return HResultFromErrno(errno);
        if (link(path.c_str(), backup.c_str()) != 0 && errno != ENOENT)
            return HResultFromErrno(errno);
    }
    if (rename(working.c_str(), path.c_str()) != 0)
        return HResultFromErrno(errno);
    // The rename itself must survive a power loss.
    hr = FsyncPath(folder, O_RDONLY | O_DIRECTORY);
    SetFileHidden(containerPath, FALSE);
    return hr;
}

namespace {

// Gives the working copy the first free name that nameFor(n) makes (n from
// 1) in folder: link() never replaces, so an earlier file of that name stays
// as it is; then the working copy's own name goes.
template <class NameFor>
HRESULT LinkAside(const std::string& working, const std::string& folder, NameFor nameFor,
                  unsigned first, std::string* kept) {
    for (unsigned n = first; n < first + 10000; ++n) {
        *kept = folder + "/" + nameFor(n);
        if (link(working.c_str(), kept->c_str()) != 0) {
            if (errno == EEXIST)
                continue;
            return HResultFromErrno(errno);
        }
        if (unlink(working.c_str()) != 0) {
            const HRESULT hr = HResultFromErrno(errno);
            unlink(kept->c_str());
            return hr;
        }
        FsyncPath(folder, O_RDONLY | O_DIRECTORY);
        return S_OK;
    }
    return HResultFromErrno(EEXIST);
}

// The working copy's path and the container's folder and file name, narrow,
// for the ways a working copy is set aside beside its container.
HRESULT AsideNames(const WCHAR* containerPath, const WCHAR* workingPath, WCHAR** keptPath,
                   std::string* working, std::string* folder, std::string* name) {
    if (containerPath == nullptr || workingPath == nullptr)
        return E_INVALIDARG;
    if (keptPath != nullptr)
        *keptPath = nullptr;
    std::string path;
    HRESULT hr = Narrow(containerPath, &path);
    if (SUCCEEDED(hr))
        hr = Narrow(workingPath, working);
    if (FAILED(hr))
        return hr;
    return SplitPath(path, folder, name) ? S_OK : kNoFileName;
}

} // namespace

HRESULT SetWorkingCopyAside(const WCHAR* containerPath, const WCHAR* workingPath,
                            WCHAR** keptPath) {
    std::string working, folder, name, kept;
    HRESULT hr = AsideNames(containerPath, workingPath, keptPath, &working, &folder, &name);
    if (FAILED(hr))
        return hr;
    hr = LinkAside(
        working, folder,
        [&name](unsigned n) { return "." + name + ".kept-" + std::to_string(n) + ".tmp"; }, 1,
        &kept);
    if (FAILED(hr))
        return hr;
    return keptPath != nullptr ? Wide(kept, keptPath) : S_OK;
}

namespace {

// Moves an entry that is not a regular file (a link, a folder, a pipe) to the
// first free name from nameFor(n) (n from first) as it is: renamed, never
// followed, never over another entry.
template <class NameFor>
HRESULT RenameAside(const std::string& working, const std::string& folder, NameFor nameFor,
                    unsigned first, std::string* kept) {
    for (unsigned n = first; n < first + 10000; ++n) {
        *kept = folder + "/" + nameFor(n);
        if (renameat2(AT_FDCWD, working.c_str(), AT_FDCWD, kept->c_str(), RENAME_NOREPLACE) != 0) {
            if (errno == EEXIST)
                continue;
            if (errno != EINVAL && errno != ENOSYS)
                return HResultFromErrno(errno);
            // A file system without the flag: looked at first, then renamed.
            struct stat there = {};
            if (lstat(kept->c_str(), &there) == 0)
                continue;
            if (rename(working.c_str(), kept->c_str()) != 0)
                return HResultFromErrno(errno);
        }
        FsyncPath(folder, O_RDONLY | O_DIRECTORY);
        return S_OK;
    }
    return HResultFromErrno(EEXIST);
}

// The number n of a kept name "<base>" (1) or "<base>-<n>", else 0.
unsigned KeptNumber(const std::string& entry, const std::string& base) {
    if (entry.compare(0, base.size(), base) != 0)
        return 0;
    if (entry.size() == base.size())
        return 1;
    if (entry[base.size()] != '-' || entry.size() == base.size() + 1 ||
        entry.size() > base.size() + 6)
        return 0;
    unsigned n = 0;
    for (size_t i = base.size() + 1; i < entry.size(); ++i) {
        if (entry[i] < '0' || entry[i] > '9')
            return 0;
        n = n * 10 + static_cast<unsigned>(entry[i] - '0');
    }
    return n >= 2 ? n : 0;
}

// The entries of folder named "<prefix>YYYY-MM-DD" or "<prefix>YYYY-MM-DD-<n>",
// as (day, n, name).
struct KeptEntry {
    std::string day;
    unsigned n;
    std::string name;
};
std::vector<KeptEntry> ListKept(const std::string& folder, const std::string& prefix) {
    std::vector<KeptEntry> found;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return found;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() < prefix.size() + 10 || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string day = name.substr(prefix.size(), 10);
        bool isDay = true;
        for (size_t i = 0; i < day.size(); ++i)
            isDay = isDay && (i == 4 || i == 7 ? day[i] == '-' : day[i] >= '0' && day[i] <= '9');
        const unsigned n = isDay ? KeptNumber(name, prefix + day) : 0;
        if (n != 0)
            found.push_back({day, n, name});
    }
    closedir(dir);
    return found;
}

// Of the damaged copies kept beside a container, only the newest
// kDamagedWorkingCopiesKept stay (the day in the name, then its number):
// older ones, regular files of this user, are removed; anything else under
// such a name (a link, a folder) is never touched. `keep` is never removed.
void RemoveOldDamagedCopies(const std::string& folder, const std::string& prefix,
                            const std::string& keep) {
    std::vector<KeptEntry> kept;
    for (KeptEntry& entry : ListKept(folder, prefix)) {
        struct stat st = {};
        if (lstat((folder + "/" + entry.name).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == geteuid())
            kept.push_back(entry);
    }
    std::sort(kept.begin(), kept.end(), [](const KeptEntry& a, const KeptEntry& b) {
        return a.day != b.day ? a.day > b.day : a.n > b.n;
    });
    bool removed = false;
    for (size_t i = kDamagedWorkingCopiesKept; i < kept.size(); ++i) {
        if (kept[i].name == keep)
            continue;
        const std::string path = folder + "/" + kept[i].name;
        if (unlink(path.c_str()) == 0) {
            removed = true;
            if (TraceIsOpen())
                TraceWrite(TraceGetGlobal(), 3, L"Older damaged working copy %hs removed",
                           path.c_str());
        }
    }
    if (removed)
        FsyncPath(folder, O_RDONLY | O_DIRECTORY);
}

// Keeps a working copy under a free "<file name>.<kind>-<YYYY-MM-DD>[-<n>]"
// beside the container (KeepDamagedWorkingCopy tells the rest).
HRESULT KeepWorkingCopyAs(const WCHAR* containerPath, const WCHAR* workingPath, const char* kind,
                          bool pruned, WCHAR** keptPath) {
    std::string working, folder, name, kept;
    HRESULT hr = AsideNames(containerPath, workingPath, keptPath, &working, &folder, &name);
    if (FAILED(hr))
        return hr;
    // A regular file is made the user's alone before it takes its visible
    // name: a copy made by hand may be readable by others, and the name must
    // not show it to them. Anything else (a link, a folder, a pipe) is moved
    // aside as it is, never followed.
    struct stat named = {};
    if (lstat(working.c_str(), &named) != 0)
        return HResultFromErrno(errno);
    const bool regular = S_ISREG(named.st_mode);
    if (regular) {
        const int fd =
            open(working.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            return HResultFromErrno(errno);
        struct stat st = {};
        hr = fstat(fd, &st) != 0    ? HResultFromErrno(errno)
             : !S_ISREG(st.st_mode) ? HResultFromErrno(EINVAL)
                                    : S_OK;
        if (FAILED(hr)) {
            close(fd);
            return hr;
        }
        if (fchmod(fd, 0600) != 0 && TraceIsOpen())
            TraceWrite(TraceGetGlobal(), 3,
                       L"The damaged working copy %ls keeps its mode (errno %d)", workingPath,
                       errno);
        close(fd);
    }
    // The day it was found in the name, so that the user can tell it from the
    // container and knows when it was set aside.
    char day[16] = "";
    const time_t now = time(nullptr);
    struct tm local = {};
    if (localtime_r(&now, &local) == nullptr || strftime(day, sizeof day, "%Y-%m-%d", &local) == 0)
        strcpy(day, "0000-00-00");
    const std::string prefix = name + "." + kind + "-";
    const std::string base = prefix + day;
    // Numbered after the day's last one, so that the numbers tell the order
    // in which they were kept.
    unsigned first = 1;
    for (const KeptEntry& entry : ListKept(folder, prefix))
        if (entry.day == day && entry.n >= first)
            first = entry.n + 1;
    auto nameFor = [&base](unsigned n) { return n == 1 ? base : base + "-" + std::to_string(n); };
    hr = regular ? LinkAside(working, folder, nameFor, first, &kept)
                 : RenameAside(working, folder, nameFor, first, &kept);
    if (FAILED(hr))
        return hr;
    if (pruned)
        RemoveOldDamagedCopies(folder, prefix, kept.substr(folder.size() + 1));
    return keptPath != nullptr ? Wide(kept, keptPath) : S_OK;
}

} // namespace

HRESULT KeepDamagedWorkingCopy(const WCHAR* containerPath, const WCHAR* workingPath,
                               WCHAR** keptPath) {
    return KeepWorkingCopyAs(containerPath, workingPath, "damaged-copy", true, keptPath);
}

HRESULT KeepOtherContainersWorkingCopy(const WCHAR* containerPath, const WCHAR* workingPath,
                                       WCHAR** keptPath) {
    return KeepWorkingCopyAs(containerPath, workingPath, "other-container-copy", false, keptPath);
}

HRESULT CreateContainerTempFolder(const WCHAR* containerPath, WCHAR** folder) {
    if (containerPath == nullptr || folder == nullptr)
        return E_INVALIDARG;
    *folder = nullptr;
    std::string path, parent, name, base;
    HRESULT hr = Narrow(containerPath, &path);
    if (FAILED(hr))
        return hr;
    if (!SplitPath(path, &parent, &name))
        return kNoFileName;
    WCHAR* privateDir = nullptr;
    hr = GetPrivateTempDir(&privateDir);
    if (FAILED(hr))
        return hr;
    hr = Narrow(privateDir, &base);
    free(privateDir);
    if (FAILED(hr))
        return hr;
    std::string pattern = base + "/" + name + ".XXXXXX";
    // mkdtemp makes the folder 0700 under a name nobody else holds.
    if (mkdtemp(&pattern[0]) == nullptr)
        return HResultFromErrno(errno);
    return Wide(pattern, folder);
}

namespace {

// Closes a descriptor on a thread of its own (here when no thread can start).
void CloseLater(int fd) {
    try {
        std::thread([fd] { close(fd); }).detach();
    } catch (const std::exception&) {
        close(fd);
    }
}

} // namespace

void UnlockReplacedContainerFile(int* fd) {
    if (fd == nullptr || *fd < 0)
        return;
    const int held = *fd;
    *fd = -1;
    CloseLater(held);
}

void WorkingCopyFlush::Start(const WCHAR* workingPath) {
    Wait();
    std::string working;
    if (workingPath == nullptr || FAILED(Narrow(workingPath, &working)))
        return;
    fd_ = open(working.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0)
        return;
    try {
        const int fd = fd_;
        thread_ = std::thread([fd] { fdatasync(fd); });
    } catch (const std::exception&) {
        close(fd_);
        fd_ = -1;
    }
}

void WorkingCopyFlush::Wait() {
    if (thread_.joinable())
        thread_.join();
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

HRESULT RemoveWorkingCopy(const WCHAR* workingPath) {
    if (workingPath == nullptr)
        return E_INVALIDARG;
    std::string working;
    HRESULT hr = Narrow(workingPath, &working);
    if (FAILED(hr))
        return hr;
    // The name goes at once; the file itself, and its pages in the cache, when
    // the descriptor opened here is closed.
    const int held = open(working.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (unlink(working.c_str()) != 0 && errno != ENOENT) {
        hr = HResultFromErrno(errno);
        if (held >= 0)
            close(held);
        return hr;
    }
    if (held >= 0)
        CloseLater(held);
    return S_OK;
}
