// The container handle API (see kfsapi.h).
#include "container/kfsapi.h"
#include "runtime/comroot.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <new>
#include <string>

#include "access/ctlcontent.h"
#include "config/appsettings.h"
#include "config/product.h"
#include "config/registry.h"
#include "container/cfstgseal.h"
#include "container/containerlock.h"
#include "container/internal/kfsobject.h"
#include "container/kfsstatus.h"
#include "container/kfsstream.h"
#include "container/vynstorage.h"
#include "crypto/memory.h"
#include "runtime/fileutil.h"
#include "runtime/paths.h"
#include "runtime/status.h"
#include "runtime/system.h"
#include "runtime/tempfiles.h"
#include "runtime/wildcard.h"
#include "storage/filestream.h"

const ContainerHandle kInvalidContainerHandle =
    reinterpret_cast<ContainerHandle>(~static_cast<uintptr_t>(0));

struct ContainerFind {
    KfsEntryInfo* entries;
    WildcardPattern* pattern;
    uint32_t count;
    int32_t index;
};

namespace {

constexpr uint32_t kBlockSize = 32768;
// Entries are read from their streams this many bytes at a time.
constexpr uint32_t kReadSize = 32 * kBlockSize;
const GUID kRootId = {};

struct Counted {
    CountedString s = nullptr;
    Counted() = default;
    explicit Counted(CountedString v) : s(v) {}
    Counted(const Counted&) = delete;
    ~Counted() { CountedStringFree(s); }
    CountedString release() {
        CountedString out = s;
        s = nullptr;
        return out;
    }
};

struct HeapText {
    WCHAR* p = nullptr;
    ~HeapText() { free(p); }
};

bool Bad(ContainerHandle handle) {
    return handle == nullptr || handle == kInvalidContainerHandle || handle->container == nullptr;
}

HRESULT AsResult(HRESULT hr) {
    return SUCCEEDED(hr) ? S_OK : hr;
}

// Unlock first: a silent interactive unlock; E_UNEXPECTED does not stop.
HRESULT UnlockFirst(iKFS* container) {
    HRESULT hr = container->UnlockInteractive(0, nullptr);
    if (FAILED(hr) && hr != E_UNEXPECTED)
        return hr;
    return S_OK;
}

HRESULT Catalogue(iKFS* container, iKFSCat** cat) {
    return container->GetCatalog(cat);
}

// The folder part of a container path resolved to an id; *name points into path.
HRESULT ResolveFolder(iKFSCat* cat, const WCHAR* path, GUID* folder, const WCHAR** name) {
    if (path == nullptr)
        return E_INVALIDARG;
    const WCHAR* last = PathFileNamePtr(path);
    *name = last;
    *folder = kRootId;
    if (last == path)
        return S_OK;
    size_t length = static_cast<size_t>(last - path) - 1; // without the last '/'
    WCHAR* part = static_cast<WCHAR*>(malloc((length + 1) * sizeof(WCHAR)));
    if (part == nullptr)
        return E_OUTOFMEMORY;
    memcpy(part, path, length * sizeof(WCHAR));
    part[length] = 0;
    HRESULT hr = cat->ResolvePath(part, folder);
    free(part);
    return AsResult(hr);
}

// Frees an entry copy on every path.
struct EntryInfo {
    KfsEntryInfo info = {};
    ~EntryInfo() { FreeKfsEntryInfo(&info); }
};

HRESULT ReadEntry(iKFSCat* cat, const WCHAR* path, GUID* id, KfsEntryInfo* info) {
    HRESULT hr = cat->ResolvePath(path, id);
    if (FAILED(hr))
        return hr;
    return cat->GetEntryInfo(id, info);
}

HRESULT Report(ContainerProgress progress, void* context, uint64_t total, uint64_t done) {
    if (progress == nullptr)
        return S_OK;
    HRESULT hr = progress(context, total, done);
    return FAILED(hr) ? hr : S_OK;
}

// The sealing engine reports (done, total); the API's callers expect (total, done).
struct SealProgressBridge {
    ContainerProgress progress;
    void* context;
    static HRESULT Call(void* self, uint64_t done, uint64_t total) {
        auto* bridge = static_cast<SealProgressBridge*>(self);
        return bridge->progress(bridge->context, total, done);
    }
};

HRESULT SealNow(iKFS* container, ContainerProgress progress, void* context) {
    HRESULT hr = container->ResizeStorage(1);
    if (FAILED(hr))
        return hr;
    SealProgressBridge bridge = {progress, context};
    return AsResult(container->Seal(progress != nullptr ? SealProgressBridge::Call : nullptr,
                                    progress != nullptr ? &bridge : nullptr));
}

// Commit (and seal) a writable, modified container; the first failure.
HRESULT CommitForClose(iKFS* container, ContainerProgress progress, void* context) {
    if (container->IsReadOnly() || !container->IsModified())
        return S_OK;
    HRESULT hr = container->Commit();
    if (FAILED(hr))
        return hr;
    if (container->IsStorageSealFormat())
        return SealNow(container, progress, context);
    return S_OK;
}

// A name for an entry under construction, unique within the catalogue in practice.
void TemporaryItemName(WCHAR* buffer, size_t capacity) {
    GUID id = {};
    GenerateGuid(&id);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&id);
    swprintf(buffer, capacity, L"~vyn-part-%02x%02x%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2],
             b[3], b[4], b[5], b[6], b[7]);
}

// After an item changed: a commit now, or at the end of the open batch.
HRESULT CommitChange(iKFS* container) {
    CKfs* engine = dynamic_cast<CKfs*>(container);
    return engine != nullptr ? engine->CommitChange() : container->Commit();
}

// The stream of an entry gone from the catalogue: now, or after the batch's commit.
HRESULT DestroyRemovedStream(iKFS* container, const GUID* id) {
    CKfs* engine = dynamic_cast<CKfs*>(container);
    return engine != nullptr ? engine->DestroyStreamOfRemovedEntry(id)
                             : container->DestroyStream(id);
}

HRESULT DeleteEntryAndStream(iKFS* container, iKFSCat* cat, const GUID* id, BOOL isFolder) {
    HRESULT hr = cat->DeleteEntry(id);
    if (FAILED(hr))
        return hr;
    if (!isFolder) {
        HRESULT destroyed = DestroyRemovedStream(container, id);
        if (FAILED(destroyed) && destroyed != E_FILE_NOT_FOUND)
            return destroyed;
    }
    return S_OK;
}

// The source of a write: one of a disk stream, a memory buffer or a container stream.
struct Source {
    IStream* stream = nullptr;      // disk or container
    const uint8_t* bytes = nullptr; // memory
    uint64_t size = 0;
    uint64_t created = 0, written = 0, accessed = 0;
    ~Source() {
        if (stream != nullptr)
            stream->Release();
    }
};

// Writes the source into target/path. The new data always goes into a new
// entry; an existing item is removed only after the new entry is complete,
// so a failure at any point leaves the old item as it was.
HRESULT WriteItem(iKFS* target, Source* source, const WCHAR* path, uint32_t flags,
                  ContainerProgress progress, void* context) {
    ComRef<iKFSCat> cat;
    HRESULT hr = Catalogue(target, cat.put());
    if (FAILED(hr))
        return hr;
    GUID folder = {};
    const WCHAR* name = nullptr;
    hr = ResolveFolder(cat.p, path, &folder, &name);
    if (FAILED(hr))
        return hr;
    GUID newId = {}, replacedId = {}, existingId = {};
    bool replacing = false;
    WCHAR temporary[64];
    hr = cat->CreateEntry(name, &folder, FALSE, &source->size, &source->created, &source->written,
                          &source->accessed, TRUE, &newId, &replacedId);
    if (hr == E_EXISTS) {
        if ((flags & kContainerReplace) == 0)
            return E_EXISTS;
        EntryInfo existing;
        hr = ReadEntry(cat.p, path, &existingId, &existing.info);
        if (FAILED(hr))
            return hr;
        // Replacing a folder by a file would orphan the folder's contents.
        if (existing.info.isFolder)
            return E_EXISTS;
        replacing = true;
        TemporaryItemName(temporary, 64);
        hr = cat->CreateEntry(temporary, &folder, FALSE, &source->size, &source->created,
                              &source->written, &source->accessed, TRUE, &newId, &replacedId);
    }
    if (FAILED(hr))
        return hr;

    auto rollBack = [&](HRESULT failure) {
        DeleteEntryAndStream(target, cat.p, &newId, FALSE);
        CommitChange(target);
        return failure;
    };

    ComRef<IStream> out;
    hr = target->CreateFileStream(&newId, out.put());
    if (FAILED(hr))
        return rollBack(hr);
    hr = Report(progress, context, source->size, 0);
    if (FAILED(hr))
        return rollBack(hr);
    uint64_t done = 0;
    if (source->stream == nullptr) {
        // Memory: the whole buffer in blocks (an empty buffer is one write of 0 bytes).
        do {
            uint64_t left = source->size - done;
            DWORD count = static_cast<DWORD>(left < kBlockSize ? left : kBlockSize);
            DWORD wrote = 0;
            hr = out->Write(source->bytes + done, count, &wrote);
            if (SUCCEEDED(hr) && wrote != count)
                hr = E_FAIL;
            if (FAILED(hr))
                return rollBack(hr);
            done += wrote;
            hr = Report(progress, context, source->size, done);
            if (FAILED(hr))
                return rollBack(hr);
        } while (done < source->size);
    } else {
        // A file smaller than a block is read into a buffer one byte larger
        // than its size: the short read that ends the loop comes at once, and
        // a small file does not cost a whole block to allocate and wipe. A
        // file that grew since its size was taken goes on in whole blocks.
        DWORD block = source->size < kBlockSize ? static_cast<DWORD>(source->size) + 1 : kBlockSize;
        uint8_t* buffer = static_cast<uint8_t*>(malloc(block));
        if (buffer == nullptr)
            return rollBack(E_OUTOFMEMORY);
        for (;;) {
            DWORD got = 0;
            hr = source->stream->Read(buffer, block, &got);
            if (FAILED(hr))
                break;
            DWORD wrote = 0;
            hr = out->Write(buffer, got, &wrote);
            if (SUCCEEDED(hr) && wrote != got)
                hr = E_FAIL;
            if (FAILED(hr))
                break;
            done += wrote;
            hr = Report(progress, context, source->size, done);
            if (FAILED(hr) || got != block)
                break;
            if (block < kBlockSize) {
                ZeroBuffer(buffer, block);
                free(buffer);
                block = kBlockSize;
                buffer = static_cast<uint8_t*>(malloc(block));
                if (buffer == nullptr)
                    return rollBack(E_OUTOFMEMORY);
            }
        }
        ZeroBuffer(buffer, block);
        free(buffer);
        if (FAILED(hr))
            return rollBack(hr);
    }
    hr = out->Seek(0, STREAM_SEEK_SET, nullptr);
    if (SUCCEEDED(hr))
        hr = out->Commit(10);
    if (FAILED(hr))
        return rollBack(hr);
    // A disk file that changed size while it was read: the entry tells what was stored.
    if (done != source->size) {
        hr = cat->SetEntrySize(&newId, done);
        if (FAILED(hr))
            return rollBack(hr);
    }
    if (target->GetCtlVersion() > 1) {
        ComRef<iKFSStreamInfo> info;
        hr = out->QueryInterface(IID_iKFSStreamInfo, reinterpret_cast<void**>(info.put()));
        Counted seal1, seal2;
        if (SUCCEEDED(hr))
            hr = info->GetStreamInfo(&seal1.s, &seal2.s, nullptr);
        KEY_HANDLE sealKey = 0;
        if (SUCCEEDED(hr))
            hr = target->GetSealKey(&sealKey);
        if (SUCCEEDED(hr))
            hr = cat->SetEntrySealTags(&newId, sealKey, seal1.s, seal2.s);
        if (FAILED(hr))
            return rollBack(hr);
    }
    out.reset();
    if (replacing) {
        // The new entry is whole: only now does the old one give up its name.
        // The catalogue changes first and reaches the file with the commit;
        // the old stream is destroyed only after that, so that a failure or
        // a crash at any point leaves one of the two items readable.
        WCHAR aside[64];
        TemporaryItemName(aside, 64);
        hr = cat->MoveEntry(&existingId, &folder, aside);
        if (FAILED(hr))
            return rollBack(hr);
        hr = cat->MoveEntry(&newId, &folder, name);
        if (FAILED(hr)) {
            cat->MoveEntry(&existingId, &folder, name);
            return rollBack(hr);
        }
        hr = cat->DeleteEntry(&existingId);
        if (FAILED(hr)) {
            cat->MoveEntry(&newId, &folder, temporary);
            cat->MoveEntry(&existingId, &folder, name);
            return rollBack(hr);
        }
    }
    hr = CommitChange(target);
    if (FAILED(hr))
        return hr;
    // An old stream left behind (a failure here) belongs to no entry and is
    // removed when the container is next opened. In a batch it goes after
    // the batch's commit, as the file's catalogue still names it until then.
    if (replacing)
        DestroyRemovedStream(target, &existingId);
    return S_OK;
}

// The user's file-creation mode mask, read without changing it.
mode_t CurrentUmask() {
    mode_t mask = 077;
    FILE* f = fopen("/proc/self/status", "r");
    if (f == nullptr)
        return mask;
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) {
        unsigned value = 0;
        if (sscanf(line, "Umask: %o", &value) == 1) {
            mask = static_cast<mode_t>(value);
            break;
        }
    }
    fclose(f);
    return mask;
}

// A new file "<path>.~vynXXXXXX" beside path, created exclusively (0600).
HRESULT CreateSiblingTemporary(const WCHAR* path, const char* suffix, int* fd, WCHAR** tempPath) {
    char* narrow = nullptr;
    HRESULT hr = WideToUtf8(path, &narrow, nullptr);
    if (FAILED(hr))
        return hr;
    size_t length = strlen(narrow) + strlen(suffix) + 8;
    char* name = static_cast<char*>(malloc(length));
    if (name == nullptr) {
        free(narrow);
        return E_OUTOFMEMORY;
    }
    // Named after the target, unless that name would grow past what a folder
    // entry can hold: then a bare hidden name in the same folder.
    const char* slash = strrchr(narrow, '/');
    const size_t folder = slash != nullptr ? static_cast<size_t>(slash - narrow) + 1 : 0;
    if (strlen(narrow + folder) + strlen(suffix) + 6 > NAME_MAX)
        snprintf(name, length, "%.*s%sXXXXXX", static_cast<int>(folder), narrow, suffix);
    else
        snprintf(name, length, "%s%sXXXXXX", narrow, suffix);
    free(narrow);
    int opened = mkstemp(name);
    if (opened < 0) {
        hr = HResultFromErrno(errno);
        free(name);
        return hr;
    }
    hr = Utf8ToWide(name, tempPath, nullptr);
    if (FAILED(hr)) {
        close(opened);
        unlink(name);
        free(name);
        return hr;
    }
    free(name);
    *fd = opened;
    return S_OK;
}

HRESULT WriteAll(int fd, const uint8_t* bytes, size_t count) {
    while (count > 0) {
        ssize_t n = write(fd, bytes, count);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return HResultFromErrno(errno);
        }
        bytes += n;
        count -= static_cast<size_t>(n);
    }
    return S_OK;
}

// ---- Handles that work on a copy (kOpenOnCopy) ----

// "<file>" + kCopySuffix + six random characters, beside the file.
constexpr char kCopySuffix[] = ".~vyncopy";

struct NarrowText {
    char* p = nullptr;
    NarrowText() = default;
    NarrowText(const NarrowText&) = delete;
    ~NarrowText() { free(p); }
};

HRESULT FsyncFolderOf(const char* path) {
    const char* slash = strrchr(path, '/');
    std::string folder = slash == nullptr ? "." : slash == path ? "/" : std::string(path, slash);
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return HResultFromErrno(errno);
    const HRESULT hr = fsync(fd) == 0 ? S_OK : HResultFromErrno(errno);
    close(fd);
    return hr;
}

// Copies of this file that a killed process left: their writer's lock on the
// file is gone with it, and the caller holds that lock now, so no live
// handle works on any of them.
void RemoveLeftCopies(const char* path) {
    const char* slash = strrchr(path, '/');
    const std::string folder = slash == nullptr ? "."
                               : slash == path  ? "/"
                                                : std::string(path, slash);
    const std::string prefix = std::string(slash == nullptr ? path : slash + 1) + kCopySuffix;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return;
    while (const dirent* entry = readdir(dir)) {
        const size_t length = strlen(entry->d_name);
        struct stat st = {};
        if (length == prefix.size() + 6 &&
            strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0 &&
            fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode) && st.st_uid == geteuid())
            unlinkat(dirfd(dir), entry->d_name, 0);
    }
    closedir(dir);
}

// What killed writers of the file left beside it: copies of handles on a copy
// (also of a create that replaces the file) and compaction images, under the
// name the file was opened by and under its real one. The caller holds the
// file's writer lock.
void RemoveLeftWorkOf(const WCHAR* name) {
    NarrowText narrow;
    if (SUCCEEDED(WideToUtf8(name, &narrow.p, nullptr)))
        RemoveLeftCopies(narrow.p);
    RemoveLeftCompactionImages(name);
}

void RemoveLeftWork(const WCHAR* path) {
    RemoveLeftWorkOf(path);
    HeapText real;
    if (SUCCEEDED(RealPathWide(path, &real.p)) && wcscmp(real.p, path) != 0)
        RemoveLeftWorkOf(real.p);
}

HRESULT CopyBytes(int from, int to) {
    uint8_t* buffer = static_cast<uint8_t*>(malloc(kReadSize));
    if (buffer == nullptr)
        return E_OUTOFMEMORY;
    HRESULT hr = S_OK;
    for (;;) {
        const ssize_t n = read(from, buffer, kReadSize);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            hr = n < 0 ? HResultFromErrno(errno) : S_OK;
            break;
        }
        hr = WriteAll(to, buffer, static_cast<size_t>(n));
        if (FAILED(hr))
            break;
    }
    free(buffer);
    return hr;
}

} // namespace

// The file a handle opened with kOpenOnCopy stands for, and the copy its
// container works on.
struct ContainerFileCopy {
    WCHAR* filePath = nullptr;
    WCHAR* copyPath = nullptr;
    int lock = -1;         // the file's writer lock, held from the opening to the close
    struct stat made = {}; // the copy as made
    bool changed = false;  // written by a commit, a seal or a compaction
    // A new container made to replace the file (CreateContainerHandle): it
    // keeps its own permission bits and takes the file's place also when the
    // file is gone meanwhile.
    bool created = false;
    ContainerFileCopy() = default;
    ContainerFileCopy(const ContainerFileCopy&) = delete;
    ~ContainerFileCopy() {
        free(filePath);
        free(copyPath);
        UnlockContainerFile(&lock);
    }
};

namespace {

// Removes the copy; the file stays as it was.
void DropFileCopy(ContainerFileCopy* copy) {
    if (copy == nullptr)
        return;
    if (copy->copyPath != nullptr)
        RemoveFileIfExists(copy->copyPath);
    delete copy;
}

// Under the file's writer lock, a copy of the file beside it (0600).
HRESULT MakeFileCopy(const WCHAR* path, ContainerFileCopy** out) {
    *out = nullptr;
    ContainerFileCopy* copy = new (std::nothrow) ContainerFileCopy;
    if (copy == nullptr)
        return E_OUTOFMEMORY;
    // The file itself, not a link to it: the copy goes beside it and takes
    // its place, and the link stays as it is.
    NarrowText narrow;
    HRESULT hr = RealPathWide(path, &copy->filePath);
    if (SUCCEEDED(hr))
        hr = LockContainerFile(copy->filePath, &copy->lock);
    if (SUCCEEDED(hr))
        hr = WideToUtf8(copy->filePath, &narrow.p, nullptr);
    if (FAILED(hr)) {
        delete copy;
        return hr;
    }
    if (copy->lock >= 0) // without a lock, a copy beside the file may be a live one
        RemoveLeftWorkOf(copy->filePath);
    int to = -1;
    hr = CreateSiblingTemporary(copy->filePath, kCopySuffix, &to, &copy->copyPath);
    if (FAILED(hr)) {
        delete copy;
        return hr;
    }
    const int from = open(narrow.p, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    hr = from < 0 ? HResultFromErrno(errno) : CopyBytes(from, to);
    if (from >= 0)
        close(from);
    if (SUCCEEDED(hr) && fstat(to, &copy->made) != 0)
        hr = HResultFromErrno(errno);
    close(to);
    if (FAILED(hr)) {
        DropFileCopy(copy);
        return hr;
    }
    *out = copy;
    return S_OK;
}

// The end of a handle on a copy whose container is released: after a close
// that failed (closed) the copy goes and the file stays as it was; otherwise
// a copy that changed takes the file's place (its permission bits, flushed,
// one rename, the folder flushed), and an unchanged one goes. Changed: the
// engine said so, or the copy is not the file it was made as (a write within
// one tick of the file system's clock can leave its time as it was, which is
// why the engine's word comes first).
HRESULT FinishFileCopy(ContainerFileCopy* copy, HRESULT closed) {
    if (copy == nullptr)
        return closed;
    if (FAILED(closed)) {
        DropFileCopy(copy);
        return closed;
    }
    NarrowText from, to;
    HRESULT hr = WideToUtf8(copy->copyPath, &from.p, nullptr);
    if (SUCCEEDED(hr))
        hr = WideToUtf8(copy->filePath, &to.p, nullptr);
    struct stat now = {}, file = {};
    if (SUCCEEDED(hr) && (stat(from.p, &now) != 0 || (!copy->created && stat(to.p, &file) != 0)))
        hr = HResultFromErrno(errno);
    if (SUCCEEDED(hr) && !copy->changed && now.st_ino == copy->made.st_ino &&
        now.st_size == copy->made.st_size && now.st_mtim.tv_sec == copy->made.st_mtim.tv_sec &&
        now.st_mtim.tv_nsec == copy->made.st_mtim.tv_nsec) {
        DropFileCopy(copy);
        return S_OK;
    }
    if (SUCCEEDED(hr)) {
        const int fd = open(from.p, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0 || (!copy->created && fchmod(fd, file.st_mode & 07777) != 0) || fsync(fd) != 0)
            hr = HResultFromErrno(errno);
        if (fd >= 0)
            close(fd);
    }
    if (SUCCEEDED(hr) && rename(from.p, to.p) != 0)
        hr = HResultFromErrno(errno);
    if (FAILED(hr)) {
        DropFileCopy(copy);
        return hr;
    }
    FsyncFolderOf(to.p);
    delete copy; // the lock on the replaced file goes with it
    return S_OK;
}

} // namespace

// ===================================================================
// Process-wide
// ===================================================================

HRESULT InitContainerApi() {
    // The certificate stores keep their container kind through this API.
    RegisterVynStorage();
    return PrepareContainerCryptoService();
}

void ReleaseContainerApi() {
    ReleaseContainerCryptoService();
}

HRESULT CompactContainerFile(const WCHAR* path) {
    if (path == nullptr)
        return E_INVALIDARG;
    // Whether the file carries a storage seal, read without unlocking it. A
    // compound file that is no container has no seal to keep.
    bool sealed = false;
    {
        ComRef<iKFS> probe;
        if (SUCCEEDED(OpenContainer(path, TRUE, nullptr, nullptr, probe.put())))
            sealed = probe->IsStorageSealFormat() != 0;
    }
    if (!sealed)
        return CompactContainer(path);
    // The seal covers every byte of the file, so the compacted file is sealed
    // again, with the container's seal key: the container is unlocked with a
    // key the crypto service holds (never asking the user). One whose seal
    // already fails is not sealed over, and one that cannot be unlocked is
    // left as it is. The close commits before it compacts, which writes the
    // container's blobs again: on a copy (kOpenOnCopy), so that the file is
    // the sealed old container until the sealed new one takes its place.
    ContainerHandle handle = nullptr;
    HRESULT hr = OpenContainerHandle(path, kOpenInteractive | kOpenFailOnIntegrity | kOpenOnCopy,
                                     nullptr, nullptr, nullptr, nullptr, &handle);
    if (FAILED(hr))
        return hr;
    BOOL released = FALSE;
    hr = CloseAndCompactContainer(handle, nullptr, nullptr, &released);
    if (!released)
        CloseContainerHandle(handle, nullptr, nullptr);
    return hr;
}

HRESULT RemoveLeftContainerFiles(const WCHAR* path) {
    if (path == nullptr)
        return E_INVALIDARG;
    RemoveLeftWork(path);
    return S_OK;
}

HRESULT ResetPersonalKeyValues() {
    static const WCHAR* const kValues[] = {L"PersonalKeyType", L"PersonalKey",
                                           L"PersonalKeyChecksum", L"PersonalKeySaved"};
    RegKeyHandle root, misc;
    RegKeyInit(&root);
    RegKeyInit(&misc);
    HRESULT hr = RegKeyOpenUserRoot(&root, kRegAllAccess, FALSE);
    if (SUCCEEDED(hr)) {
        hr = RegKeyOpenIn(&misc, &root, L"Misc", kRegReadWrite);
        if (hr == E_FILE_NOT_FOUND)
            hr = S_OK; // nothing was ever kept
        else
            // A value that is already gone is reset; any other failure stops.
            for (size_t i = 0; SUCCEEDED(hr) && i < sizeof kValues / sizeof kValues[0]; ++i) {
                hr = RegKeyDeleteValue(&misc, kValues[i]);
                if (hr == E_FILE_NOT_FOUND)
                    hr = S_OK;
            }
    }
    RegKeyClose(&misc);
    RegKeyClose(&root);
    return FAILED(hr) ? hr : S_OK;
}

// ===================================================================
// Opening and closing
// ===================================================================

HRESULT OpenContainerHandle(const WCHAR* path, uint32_t flags, const WCHAR* first,
                            const WCHAR* second, HWND parent, const WCHAR* displayName,
                            ContainerHandle* handle) {
    if (handle == nullptr || path == nullptr)
        return E_INVALIDARG;
    *handle = nullptr;
    if (!IsExistingFile(path))
        return E_FILE_NOT_FOUND;
    {
        char* narrow = nullptr;
        HRESULT hr = WideToUtf8(path, &narrow, nullptr);
        if (FAILED(hr))
            return hr;
        int fd = open(narrow, O_RDONLY | O_CLOEXEC);
        free(narrow);
        if (fd < 0)
            return HResultFromErrno(errno);
        struct stat st;
        const bool empty = fstat(fd, &st) == 0 && st.st_size == 0;
        close(fd);
        if (empty)
            return E_VQ_KFS_EMPTY_FILE;
    }
    // Released after the container on every failure: the copy goes with it.
    struct CopyHolder {
        ContainerFileCopy* p = nullptr;
        ~CopyHolder() { DropFileCopy(p); }
    } copy;
    if ((flags & (kOpenOnCopy | kOpenReadOnly)) == kOpenOnCopy) {
        HRESULT hr = MakeFileCopy(path, &copy.p);
        if (FAILED(hr))
            return hr;
        // What the user is shown names the file, not its copy.
        if (displayName == nullptr)
            displayName = PathFileNamePart(path);
    }
    ComRef<iKFS> container;
    HRESULT hr = OpenContainer(copy.p != nullptr ? copy.p->copyPath : path,
                               (flags & kOpenReadOnly) != 0, parent, displayName, container.put());
    if (FAILED(hr))
        return hr;
    // Opened in place for writing, the container holds the file's writer
    // lock: no other writer is at work, and what killed ones left goes.
    if (copy.p == nullptr && (flags & kOpenReadOnly) == 0) {
        const CKfs* engine = dynamic_cast<const CKfs*>(container.p);
        if (engine != nullptr && engine->HoldsFileLock())
            RemoveLeftWork(path);
    }
    bool unlocked = false;
    if ((flags & (kOpenWithPassword | kOpenWithKey)) != 0) {
        Counted c1(CountedStringDup(first)), c2(CountedStringDup(second));
        if (c1.s == nullptr || c2.s == nullptr) {
            if (c2.s != nullptr)
                ZeroBuffer(c2.s, CountedStringByteLen(c2.s));
            return E_OUTOFMEMORY;
        }
        if ((flags & kOpenWithPassword) != 0)
            hr = container->UnlockWithPassword(c1.s, c2.s);
        else
            hr = container->UnlockWithKey(c1.s, c2.s);
        ZeroBuffer(c2.s, CountedStringByteLen(c2.s));
        if (FAILED(hr)) {
            if (container->IsTampered())
                return E_VQ_KFS_INTEGRITY; // whatever the refusal's own status, the data is damaged
            // Credentials the caller gave are the only ones tried: a refusal
            // never falls through to the keys the crypto service already
            // holds, and an unknown login is refused like a wrong password,
            // so that the answer does not tell which logins exist.
            if ((flags & kOpenWithPassword) != 0 && hr == E_VQ_ACCESSKEY_NOTFOUND)
                return E_VQ_CHECK_VECTOR_FAILED;
            return hr;
        }
        unlocked = true;
    }
    if (!unlocked && (flags & kOpenReadOnly) == 0) {
        if ((flags & kOpenInteractive) == 0)
            return E_VQ_ACCESSKEY_NOTFOUND;
        hr = container->UnlockInteractive(flags & 0x10000018, parent);
        if (FAILED(hr))
            return hr;
    }
    ContainerHandle cell = new (std::nothrow) ContainerHandleCell{container.p, copy.p};
    if (cell == nullptr)
        return E_OUTOFMEMORY;
    container.p = nullptr;
    copy.p = nullptr;
    *handle = cell;
    return S_OK;
}

HRESULT CreateContainerHandle(const WCHAR* path, uint32_t flags, HWND parent,
                              ContainerHandle* handle) {
    if (handle == nullptr || path == nullptr)
        return E_INVALIDARG;
    *handle = nullptr;
    Counted image, transparent, extension;
    uint32_t forced = 0;
    HRESULT hr =
        ResolveWatermarkImage(nullptr, nullptr, &image.s, &transparent.s, &extension.s, &forced);
    if (hr == E_VQ_WATERMARK_FILE_BAD)
        return hr;
    if (FAILED(hr))
        forced = 0;

    const bool exists = IsExistingFile(path) != 0;
    if (exists && (flags & kContainerReplace) == 0)
        return E_FILE_EXISTS;
    // Over an existing file the new container is built beside it, as a copy
    // of a handle opened on a copy is (kOpenOnCopy), and takes the file's
    // place at its close, once it is committed and sealed: until then the
    // file stays as it was, also when the process ends without a close. A
    // file that another writer has open is not replaced under it (its changes
    // would go to the replaced file): its writer lock is held from here to
    // the close.
    struct CopyHolder {
        ContainerFileCopy* p = nullptr;
        ~CopyHolder() { DropFileCopy(p); }
    } copy;
    if (exists) {
        copy.p = new (std::nothrow) ContainerFileCopy;
        if (copy.p == nullptr)
            return E_OUTOFMEMORY;
        copy.p->created = true;
        copy.p->changed = true;
        hr = WideStrDup(path, &copy.p->filePath);
        if (SUCCEEDED(hr) && LockContainerFile(path, &copy.p->lock) == E_SHARING_VIOLATION)
            hr = E_SHARING_VIOLATION;
        if (SUCCEEDED(hr) && copy.p->lock >= 0)
            RemoveLeftWork(path); // a replacing create that was killed, among others
        int fd = -1;
        if (SUCCEEDED(hr))
            hr = CreateSiblingTemporary(path, kCopySuffix, &fd, &copy.p->copyPath);
        if (FAILED(hr))
            return hr;
        close(fd);
        NarrowText narrow;
        if (SUCCEEDED(WideToUtf8(copy.p->copyPath, &narrow.p, nullptr)))
            unlink(narrow.p); // CreateContainer makes the file itself, exclusively
    }
    const WCHAR* buildPath = exists ? copy.p->copyPath : path;
    ComRef<iKFS> container;
    hr = CreateContainer(buildPath, parent, container.put());
    if (FAILED(hr))
        return hr;
    // Nothing half-made stays: the new file goes with the failure (with the
    // copy holder, when it is built beside the file).
    auto discard = [&](HRESULT failure) {
        container.reset();
        if (!exists)
            RemoveFileIfExists(path);
        return failure;
    };
    container->SetReadOnly(FALSE);
    if (image.s != nullptr) {
        hr = container->SetWatermark(image.s, extension.s);
        if (FAILED(hr))
            return discard(hr);
    }
    {
        ComRef<iKFSCtl> ctl;
        ComRef<iEncryptedFile> file;
        ComRef<iEncryptedFileProperties> properties;
        hr = container->GetCtl(ctl.put());
        if (SUCCEEDED(hr))
            hr = ctl->GetEncFile(file.put());
        if (SUCCEEDED(hr))
            hr = file->GetProperties(properties.put());
        if (SUCCEEDED(hr))
            hr = properties->SetWatermarkForced(forced);
        if (FAILED(hr))
            return discard(hr);
    }
    if (exists) {
        // The blobs make it a container: written now, so that a container
        // that cannot be written fails its creation, not its close.
        hr = container->Commit();
        if (FAILED(hr))
            return discard(hr);
    }
    ContainerHandle cell = new (std::nothrow) ContainerHandleCell{container.p, copy.p};
    if (cell == nullptr)
        return discard(E_OUTOFMEMORY);
    container.p = nullptr;
    copy.p = nullptr;
    *handle = cell;
    return S_OK;
}

HRESULT PromptContainerUnlock(ContainerHandle handle) {
    if (Bad(handle))
        return E_HANDLE;
    HRESULT hr = handle->container->UnlockInteractive(kOpenPromptAllowed, nullptr);
    return hr == E_UNEXPECTED ? S_OK : AsResult(hr);
}

HRESULT CloseContainerHandle(ContainerHandle handle, ContainerProgress progress, void* context) {
    if (Bad(handle))
        return E_HANDLE;
    // A container that became read-only (a tampered one accepted as it is)
    // is not written: its copy never takes the file's place.
    const bool readOnly = handle->container->IsReadOnly() != 0;
    if (handle->copy != nullptr && !readOnly && handle->container->IsModified())
        handle->copy->changed = true;
    HRESULT hr = CommitForClose(handle->container, progress, context);
    handle->container->Release();
    if (readOnly) {
        DropFileCopy(handle->copy);
        handle->copy = nullptr;
    }
    hr = FinishFileCopy(handle->copy, hr);
    delete handle;
    return hr;
}

HRESULT CloseAndCompactContainer(ContainerHandle handle, ContainerProgress progress, void* context,
                                 BOOL* released) {
    if (released != nullptr)
        *released = FALSE;
    if (Bad(handle))
        return E_HANDLE;
    iKFS* container = handle->container;
    if (container->IsReadOnly()) {
        container->Release();
        DropFileCopy(handle->copy);
        delete handle;
        if (released != nullptr)
            *released = TRUE;
        return S_OK;
    }
    HeapText path;
    if (FAILED(WideStrDup(container->GetPath(), &path.p)))
        return E_OUTOFMEMORY;
    ComRef<IVQCA> service;
    ComRef<iEncryptionKey> sealKey;
    ComRef<iVQCFSTGSeal> seal;
    HRESULT hr = S_OK;
    if (container->IsStorageSealFormat()) {
        KEY_HANDLE handleOfSeal = 0, copy = 0;
        ComRef<iKFSCtl> ctl;
        ComRef<iEncryptedFile> file;
        hr = container->GetCryptoApi(service.put());
        if (SUCCEEDED(hr))
            hr = container->GetSealKey(&handleOfSeal);
        if (SUCCEEDED(hr))
            hr = container->GetCtl(ctl.put());
        if (SUCCEEDED(hr))
            hr = ctl->GetEncFile(file.put());
        if (SUCCEEDED(hr))
            hr = CreateEncKey(sealKey.put());
        if (SUCCEEDED(hr))
            hr = service->DuplicateObject(handleOfSeal, &copy);
        if (SUCCEEDED(hr))
            sealKey->SetKeyHandle(copy);
        if (SUCCEEDED(hr))
            hr = CreateCFSTGSeal(seal.put());
        if (SUCCEEDED(hr))
            hr = seal->Init(FALSE, kCFSTGSealStreamName);
        if (SUCCEEDED(hr))
            hr = seal->SetHashType(file->GetHashType());
        if (SUCCEEDED(hr))
            hr = seal->SetSealType(file->GetMacMechanism());
        if (FAILED(hr)) {
            if (sealKey.p != nullptr && service.p != nullptr)
                sealKey->ReleaseKeyHandle(service.p);
            return hr;
        }
    }
    // The commit must reach the file before it is copied: its failure is the result.
    HRESULT committed = container->Commit();
    // The writer lock goes from the container to the compaction, so that no
    // other writer opens the file between the two.
    CKfs* engine = dynamic_cast<CKfs*>(container);
    int lock = engine != nullptr ? engine->TakeFileLock() : -1;
    container->Release();
    ContainerFileCopy* copy = handle->copy;
    if (copy != nullptr)
        copy->changed = true; // committed, then compacted
    delete handle;
    if (released != nullptr)
        *released = TRUE;
    if (FAILED(committed)) {
        UnlockContainerFile(&lock);
        if (sealKey.p != nullptr)
            sealKey->ReleaseKeyHandle(service.p);
        return FinishFileCopy(copy, committed);
    }
    SealProgressBridge bridge = {progress, context};
    const CFSTGSealProgress report = progress != nullptr ? SealProgressBridge::Call : nullptr;
    void* reportTo = progress != nullptr ? &bridge : nullptr;
    if (lock >= 0)
        hr = CompactLockedContainer(path.p, seal.p, sealKey.p, service.p, report, reportTo);
    else if (seal.p != nullptr)
        hr = CompactAndSealContainer(path.p, seal.p, sealKey.p, service.p, report, reportTo);
    else
        hr = CompactContainer(path.p);
    UnlockContainerFile(&lock);
    if (seal.p != nullptr)
        sealKey->ReleaseKeyHandle(service.p);
    return AsResult(FinishFileCopy(copy, hr));
}

HRESULT SealContainerHandle(ContainerHandle handle, ContainerProgress progress, void* context) {
    if (Bad(handle))
        return E_HANDLE;
    iKFS* container = handle->container;
    if (!container->IsStorageSealFormat() || container->IsReadOnly() || !container->IsModified())
        return S_OK;
    // The seal covers the file as it is: the catalogue of an open batch first.
    CKfs* engine = dynamic_cast<CKfs*>(container);
    if (engine != nullptr && engine->CommitDue()) {
        HRESULT hr = container->Commit();
        if (FAILED(hr))
            return hr;
    }
    if (handle->copy != nullptr)
        handle->copy->changed = true;
    return SealNow(container, progress, context);
}

HRESULT BeginContainerBatch(ContainerHandle handle) {
    if (Bad(handle))
        return E_HANDLE;
    CKfs* engine = dynamic_cast<CKfs*>(handle->container);
    if (engine == nullptr)
        return E_NOTIMPL;
    engine->BeginBatch();
    return S_OK;
}

HRESULT EndContainerBatch(ContainerHandle handle) {
    if (Bad(handle))
        return E_HANDLE;
    CKfs* engine = dynamic_cast<CKfs*>(handle->container);
    if (engine == nullptr)
        return E_NOTIMPL;
    return AsResult(engine->EndBatch());
}

HRESULT IsContainerModified(ContainerHandle handle, BOOL* modified) {
    if (Bad(handle))
        return E_HANDLE;
    if (modified == nullptr)
        return E_INVALIDARG;
    *modified = handle->container->IsReadOnly() ? FALSE : (handle->container->IsModified() ? 1 : 0);
    return S_OK;
}

BOOL IsContainerReadOnly(ContainerHandle handle) {
    return Bad(handle) ? FALSE : handle->container->IsReadOnly();
}

BOOL HasExtendedCtlFormat(ContainerHandle handle) {
    return Bad(handle) ? FALSE : handle->container->AreStreamSealsOn();
}

uint32_t GetContainerCtlVersion(ContainerHandle handle) {
    return Bad(handle) ? 0 : handle->container->GetCtlVersion();
}

// ===================================================================
// Parts of the container
// ===================================================================

namespace {
HRESULT EncFile(iKFS* container, iEncryptedFile** file) {
    ComRef<iKFSCtl> ctl;
    HRESULT hr = container->GetCtl(ctl.put());
    if (FAILED(hr))
        return hr;
    return ctl->GetEncFile(file);
}
HRESULT Ctl(ContainerHandle handle, iKFSCtl** ctl) {
    if (Bad(handle))
        return E_HANDLE;
    return handle->container->GetCtl(ctl);
}
} // namespace

HRESULT GetContainerCryptoApi(ContainerHandle handle, IVQCA** service) {
    if (Bad(handle))
        return E_HANDLE;
    if (service == nullptr)
        return E_INVALIDARG;
    return AsResult(handle->container->GetCryptoApi(service));
}

HRESULT GetContainerKey(ContainerHandle handle, iEncryptionKey** key) {
    if (Bad(handle))
        return E_HANDLE;
    if (key == nullptr)
        return E_INVALIDARG;
    return AsResult(handle->container->GetKey(key));
}

HRESULT GetContainerStorage(ContainerHandle handle, IStorage** storage) {
    if (Bad(handle))
        return E_HANDLE;
    if (storage != nullptr)
        *storage = handle->container->GetStorage();
    return S_OK;
}

HRESULT GetContainerFileProperties(ContainerHandle handle, iEncryptedFileProperties** properties) {
    if (Bad(handle))
        return E_HANDLE;
    if (properties == nullptr)
        return E_INVALIDARG;
    ComRef<iEncryptedFile> file;
    HRESULT hr = EncFile(handle->container, file.put());
    if (SUCCEEDED(hr))
        hr = file->GetProperties(properties);
    return AsResult(hr);
}

HRESULT GetContainerId(ContainerHandle handle, GUID* id) {
    if (Bad(handle))
        return E_HANDLE;
    if (id == nullptr)
        return E_INVALIDARG;
    ComRef<iEncryptedFile> file;
    HRESULT hr = EncFile(handle->container, file.put());
    if (SUCCEEDED(hr))
        hr = file->GetId(id);
    return AsResult(hr);
}

HRESULT SetContainerId(ContainerHandle handle, const GUID* id) {
    if (Bad(handle))
        return E_HANDLE;
    ComRef<iEncryptedFile> file;
    HRESULT hr = EncFile(handle->container, file.put());
    if (SUCCEEDED(hr))
        hr = file->SetId(id);
    return AsResult(hr);
}

HRESULT IsSecureMailContainer(ContainerHandle handle, uint32_t* isMail, CountedString* text,
                              GUID* id) {
    ComRef<iKFSCtl> ctl;
    HRESULT hr = Ctl(handle, ctl.put());
    if (SUCCEEDED(hr))
        hr = ctl->GetMailInfo(isMail, text, id);
    return AsResult(hr);
}

HRESULT SetContainerMailInfo(ContainerHandle handle, const WCHAR* text, const GUID* id) {
    if (Bad(handle))
        return E_HANDLE;
    if (text == nullptr || id == nullptr)
        return E_INVALIDARG;
    ComRef<iKFSCtl> ctl;
    HRESULT hr = Ctl(handle, ctl.put());
    if (SUCCEEDED(hr))
        hr = ctl->SetMailInfo(text, id);
    if (SUCCEEDED(hr))
        handle->container->SetModified();
    return AsResult(hr);
}

HRESULT GetContainerWrappings(ContainerHandle handle, iCtlWrappings** wrappings) {
    if (Bad(handle))
        return E_HANDLE;
    if (wrappings == nullptr)
        return E_INVALIDARG;
    ComRef<iKFSCtl> ctl;
    HRESULT hr = Ctl(handle, ctl.put());
    if (SUCCEEDED(hr))
        hr = ctl->GetWrappingsCopy(wrappings);
    return AsResult(hr);
}

HRESULT SetContainerWrappings(ContainerHandle handle, iCtlWrappings* wrappings) {
    if (Bad(handle))
        return E_HANDLE;
    if (wrappings == nullptr)
        return E_INVALIDARG;
    if (handle->container->IsReadOnly())
        return E_DENIED;
    ComRef<iKFSCtl> ctl;
    HRESULT hr = Ctl(handle, ctl.put());
    if (SUCCEEDED(hr))
        hr = ctl->SetWrappings(wrappings);
    if (SUCCEEDED(hr))
        hr = handle->container->Commit();
    return AsResult(hr);
}

HRESULT GetContainerOpeningAccess(ContainerHandle handle, GUID* id, uint32_t* administrator) {
    ComRef<iKFSCtl> ctl;
    HRESULT hr = Ctl(handle, ctl.put());
    if (SUCCEEDED(hr))
        hr = ctl->GetOpeningAccess(id, administrator);
    return AsResult(hr);
}

// ===================================================================
// Items
// ===================================================================

HRESULT FindNextContainerItem(ContainerFind* find, ContainerFindData* data) {
    if (find == nullptr || data == nullptr)
        return E_INVALIDARG;
    for (;;) {
        if (find->index + 1 >= static_cast<int32_t>(find->count)) {
            find->index = static_cast<int32_t>(find->count);
            return E_NO_MORE_FILES;
        }
        ++find->index;
        const KfsEntryInfo& entry = find->entries[find->index];
        const WCHAR* name = entry.plainName != nullptr ? entry.plainName : entry.storedName;
        if (name == nullptr)
            continue;
        WCHAR* lower = nullptr;
        if (FAILED(WideStrDup(name, &lower)))
            return E_OUTOFMEMORY;
        WideStrToLower(lower);
        int match = MatchWildcard(find->pattern, lower, wcslen(lower));
        free(lower);
        if (match == 1)
            continue;
        if (match != 0)
            return E_FAIL;
        size_t length = wcslen(name);
        if (length >= 260)
            return E_BAD_PATHNAME;
        memset(data, 0, sizeof *data);
        data->attributes = entry.isFolder ? kContainerItemFolder : 0;
        data->created = entry.created;
        data->accessed = entry.accessed;
        data->written = entry.written;
        data->size = entry.size;
        memcpy(data->name, name, (length + 1) * sizeof(WCHAR));
        return S_OK;
    }
}

HRESULT GetContainerFindName(ContainerFind* find, WCHAR** name) {
    if (find == nullptr || name == nullptr)
        return E_INVALIDARG;
    *name = nullptr;
    if (find->index < 0 || find->index >= static_cast<int32_t>(find->count))
        return E_NO_MORE_FILES;
    const KfsEntryInfo& entry = find->entries[find->index];
    const WCHAR* text = entry.plainName != nullptr ? entry.plainName : entry.storedName;
    if (text == nullptr)
        return E_NO_MORE_FILES;
    return WideStrDup(text, name);
}

HRESULT FindFirstContainerItem(ContainerHandle handle, const WCHAR* pattern, ContainerFind** find,
                               ContainerFindData* data) {
    if (find != nullptr)
        *find = nullptr;
    if (Bad(handle))
        return E_HANDLE;
    if (pattern == nullptr || find == nullptr || data == nullptr)
        return E_INVALIDARG;
    ComRef<iKFSCat> cat;
    HRESULT hr = Catalogue(handle->container, cat.put());
    if (FAILED(hr))
        return hr;
    GUID folder = {};
    const WCHAR* name = nullptr;
    hr = ResolveFolder(cat.p, pattern, &folder, &name);
    if (FAILED(hr))
        return hr;
    ContainerFind* context = static_cast<ContainerFind*>(calloc(1, sizeof(ContainerFind)));
    if (context == nullptr)
        return E_OUTOFMEMORY;
    *find = context;
    hr = cat->ListEntries(kKfsListFolders | kKfsListFiles, &folder, &context->entries,
                          &context->count);
    if (FAILED(hr))
        return hr;
    WCHAR* lower = nullptr;
    if (FAILED(WideStrDup(name, &lower)))
        return E_OUTOFMEMORY;
    WideStrToLower(lower);
    int compiled = CompileWildcard(nullptr, nullptr, lower, wcslen(lower), &context->pattern);
    free(lower);
    if (compiled != eWildcardOk)
        return compiled == eWildcardNoMemory ? E_OUTOFMEMORY : E_INVALIDARG;
    context->index = -1;
    return FindNextContainerItem(context, data);
}

HRESULT CloseContainerFind(ContainerFind* find) {
    if (find == nullptr)
        return S_OK;
    FreeKfsEntryInfoArray(find->entries, find->count);
    if (find->pattern != nullptr)
        FreeWildcard(nullptr, find->pattern);
    free(find);
    return S_OK;
}

HRESULT GetContainerItemInfo(ContainerHandle handle, const WCHAR* path, ContainerItemInfo* info) {
    if (Bad(handle))
        return E_HANDLE;
    if (path == nullptr || info == nullptr)
        return E_INVALIDARG;
    ComRef<iKFSCat> cat;
    HRESULT hr = Catalogue(handle->container, cat.put());
    if (FAILED(hr))
        return hr;
    GUID id = {};
    EntryInfo entry;
    hr = ReadEntry(cat.p, path, &id, &entry.info);
    if (FAILED(hr))
        return hr;
    info->attributes = entry.info.isFolder ? kContainerItemFolder : 0;
    info->created = entry.info.created;
    info->accessed = entry.info.accessed;
    info->written = entry.info.written;
    info->size = entry.info.size;
    return S_OK;
}

HRESULT GetContainerItemAttributes(ContainerHandle handle, const WCHAR* path,
                                   uint32_t* attributes) {
    if (attributes == nullptr)
        return E_INVALIDARG;
    ContainerItemInfo info = {};
    HRESULT hr = GetContainerItemInfo(handle, path, &info);
    if (SUCCEEDED(hr))
        *attributes = info.attributes;
    return hr;
}

HRESULT GetContainerItemCount(ContainerHandle handle, uint32_t* count) {
    if (Bad(handle))
        return E_HANDLE;
    if (count == nullptr)
        return E_INVALIDARG;
    ComRef<iKFSCat> cat;
    HRESULT hr = Catalogue(handle->container, cat.put());
    if (SUCCEEDED(hr))
        hr = cat->GetEntryCount(count);
    return AsResult(hr);
}

HRESULT CountContainerEntries(ContainerHandle handle, uint32_t* count) {
    return GetContainerItemCount(handle, count);
}

HRESULT GetContainerContentSize(ContainerHandle handle, uint64_t* size) {
    uint32_t count = 0;
    HRESULT hr = GetContainerItemCount(handle, &count);
    if (FAILED(hr))
        return hr;
    if (size == nullptr)
        return E_INVALIDARG;
    ComRef<iKFSCat> cat;
    hr = Catalogue(handle->container, cat.put());
    if (FAILED(hr))
        return hr;
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        GUID id = {};
        EntryInfo entry;
        hr = cat->GetEntryIdByIndex(i, &id);
        if (SUCCEEDED(hr))
            hr = cat->GetEntryInfo(&id, &entry.info);
        if (FAILED(hr))
            return hr;
        total += entry.info.size;
    }
    *size = total;
    return S_OK;
}

HRESULT CreateContainerFolder(ContainerHandle handle, const WCHAR* path) {
    if (Bad(handle))
        return E_HANDLE;
    if (handle->container->IsReadOnly())
        return E_DENIED;
    ComRef<iKFSCat> cat;
    HRESULT hr = Catalogue(handle->container, cat.put());
    if (FAILED(hr))
        return hr;
    GUID folder = {}, newId = {}, replaced = {};
    const WCHAR* name = nullptr;
    hr = ResolveFolder(cat.p, path, &folder, &name);
    if (FAILED(hr))
        return hr;
    uint64_t now = 0;
    FileTimeNow(&now);
    hr = cat->CreateEntry(name, &folder, TRUE, nullptr, nullptr, &now, nullptr, TRUE, &newId,
                          &replaced);
    if (FAILED(hr))
        return hr;
    return AsResult(CommitChange(handle->container));
}

HRESULT DeleteContainerItem(ContainerHandle handle, const WCHAR* path) {
    if (Bad(handle))
        return E_HANDLE;
    if (handle->container->IsReadOnly())
        return E_DENIED;
    if (path == nullptr)
        return E_INVALIDARG;
    ComRef<iKFSCat> cat;
    HRESULT hr = Catalogue(handle->container, cat.put());
    if (FAILED(hr))
        return hr;
    GUID id = {};
    EntryInfo entry;
    hr = ReadEntry(cat.p, path, &id, &entry.info);
    if (SUCCEEDED(hr))
        hr = DeleteEntryAndStream(handle->container, cat.p, &id, entry.info.isFolder);
    if (FAILED(hr))
        return hr;
    return AsResult(CommitChange(handle->container));
}

HRESULT DeleteContainerRootFiles(ContainerHandle handle) {
    if (Bad(handle))
        return E_HANDLE;
    ContainerFind* find = nullptr;
    ContainerFindData data;
    HRESULT hr = FindFirstContainerItem(handle, L"*", &find, &data);
    if (hr == E_NO_MORE_FILES) {
        CloseContainerFind(find);
        return S_FALSE;
    }
    while (SUCCEEDED(hr)) {
        if ((data.attributes & kContainerItemFolder) == 0) {
            hr = DeleteContainerItem(handle, data.name);
            if (FAILED(hr))
                break;
        }
        hr = FindNextContainerItem(find, &data);
    }
    CloseContainerFind(find);
    if (hr != E_NO_MORE_FILES && FAILED(hr))
        return hr;
    uint32_t count = 0;
    return GetContainerItemCount(handle, &count);
}

namespace {
// Whether an entry answers to name as the catalogue compares names: the name
// it shows (the plain name once known, else the stored one), equal after
// lower-casing each character.
bool NameMatches(const KfsEntryInfo& entry, const WCHAR* name) {
    auto equal = [name](const WCHAR* held) {
        if (held == nullptr || wcslen(held) != wcslen(name))
            return false;
        for (size_t i = 0; held[i] != 0; ++i)
            if (towlower(static_cast<wint_t>(held[i])) != towlower(static_cast<wint_t>(name[i])))
                return false;
        return true;
    };
    return equal(entry.plainName != nullptr ? entry.plainName : entry.storedName);
}

// Gives an entry a name that differs from its own only in letter case. The
// catalogue refuses a name that any child of the folder holds, the entry
// itself included, so the entry passes through a name of its own first.
HRESULT RenameInPlace(iKFS* container, iKFSCat* cat, const GUID* id, const KfsEntryInfo& entry,
                      const WCHAR* name) {
    const WCHAR* current = entry.plainName != nullptr ? entry.plainName : entry.storedName;
    if (current == nullptr)
        return E_UNEXPECTED;
    if (wcscmp(current, name) == 0)
        return S_OK;
    WCHAR aside[64];
    TemporaryItemName(aside, 64);
    HRESULT hr = cat->MoveEntry(id, nullptr, aside);
    if (FAILED(hr))
        return hr;
    hr = cat->MoveEntry(id, nullptr, name);
    if (FAILED(hr)) {
        cat->MoveEntry(id, nullptr, current);
        return hr;
    }
    return AsResult(CommitChange(container));
}
} // namespace

HRESULT MoveContainerItem(ContainerHandle handle, const WCHAR* source, const WCHAR* target,
                          uint32_t flags) {
    if (Bad(handle))
        return E_HANDLE;
    if (handle->container->IsReadOnly())
        return E_DENIED;
    if (source == nullptr || target == nullptr)
        return E_INVALIDARG;
    ComRef<iKFSCat> cat;
    HRESULT hr = Catalogue(handle->container, cat.put());
    if (FAILED(hr))
        return hr;
    GUID id = {}, folder = {};
    const WCHAR* name = nullptr;
    hr = cat->ResolvePath(source, &id);
    if (FAILED(hr))
        return hr;
    hr = ResolveFolder(cat.p, target, &folder, &name);
    if (FAILED(hr))
        return hr;
    hr = cat->MoveEntry(&id, &folder, name);
    if (hr == E_EXISTS) {
        // Names match without regard to case, so the item that holds the
        // target name may be the source itself: that is a rename in place
        // (or nothing at all), never a replacement.
        EntryInfo moved;
        hr = cat->GetEntryInfo(&id, &moved.info);
        if (FAILED(hr))
            return hr;
        if (memcmp(&moved.info.parentId, &folder, sizeof folder) == 0 &&
            NameMatches(moved.info, name))
            return RenameInPlace(handle->container, cat.p, &id, moved.info, name);
        if ((flags & kContainerReplace) == 0)
            return E_EXISTS;
        GUID existingId = {};
        EntryInfo existing;
        hr = ReadEntry(cat.p, target, &existingId, &existing.info);
        if (FAILED(hr))
            return hr;
        // Replacing a folder would orphan the folder's contents.
        if (existing.info.isFolder)
            return E_EXISTS;
        hr = DeleteContainerItem(handle, target);
        if (SUCCEEDED(hr))
            hr = cat->MoveEntry(&id, &folder, name);
    }
    if (FAILED(hr))
        return hr;
    return AsResult(CommitChange(handle->container));
}

namespace {
HRESULT WritableUnlocked(ContainerHandle handle) {
    if (Bad(handle))
        return E_HANDLE;
    if (handle->container->IsReadOnly())
        return E_DENIED;
    return UnlockFirst(handle->container);
}

HRESULT ContainerSource(iKFS* container, const WCHAR* path, Source* source) {
    ComRef<iKFSCat> cat;
    HRESULT hr = Catalogue(container, cat.put());
    if (FAILED(hr))
        return hr;
    GUID id = {};
    EntryInfo entry;
    hr = ReadEntry(cat.p, path, &id, &entry.info);
    if (FAILED(hr))
        return hr;
    if (entry.info.isFolder)
        return E_INVALIDARG;
    source->size = entry.info.size;
    source->created = entry.info.created;
    source->written = entry.info.written;
    source->accessed = entry.info.accessed;
    return container->OpenFileStream(&id, &source->stream);
}
} // namespace

HRESULT AddDiskFileToContainer(ContainerHandle handle, const WCHAR* diskPath,
                               const WCHAR* containerPath, uint32_t flags,
                               ContainerProgress progress, void* context) {
    HRESULT hr = WritableUnlocked(handle);
    if (FAILED(hr))
        return hr;
    if (diskPath == nullptr || containerPath == nullptr)
        return E_INVALIDARG;
    Source source;
    hr = CreateFileStream(diskPath, 0, 0, 0, 0, nullptr, &source.stream);
    if (FAILED(hr))
        return hr;
    STATSTG stat = {};
    hr = source.stream->Stat(&stat, STATFLAG_NONAME);
    if (FAILED(hr))
        return hr;
    source.size = stat.cbSize;
    source.created = stat.ctime;
    source.written = stat.mtime;
    source.accessed = stat.atime;
    return WriteItem(handle->container, &source, containerPath, flags, progress, context);
}

HRESULT WriteContainerFileFromMemory(ContainerHandle handle, CountedString data,
                                     const WCHAR* containerPath, uint32_t flags,
                                     ContainerProgress progress, void* context) {
    HRESULT hr = WritableUnlocked(handle);
    if (FAILED(hr))
        return hr;
    if (containerPath == nullptr)
        return E_INVALIDARG;
    Source source;
    source.bytes = reinterpret_cast<const uint8_t*>(data);
    source.size = data != nullptr ? CountedStringByteLen(data) : 0;
    uint64_t now = 0;
    FileTimeNow(&now);
    source.created = source.written = source.accessed = now;
    return WriteItem(handle->container, &source, containerPath, flags, progress, context);
}

HRESULT CopyItemBetweenContainers(ContainerHandle sourceHandle, ContainerHandle target,
                                  const WCHAR* sourcePath, const WCHAR* targetPath, uint32_t flags,
                                  ContainerProgress progress, void* context) {
    if (Bad(sourceHandle) || Bad(target))
        return E_HANDLE;
    if (sourcePath == nullptr || targetPath == nullptr)
        return E_INVALIDARG;
    HRESULT hr = WritableUnlocked(target);
    if (SUCCEEDED(hr))
        hr = UnlockFirst(sourceHandle->container);
    if (FAILED(hr))
        return hr;
    Source source;
    hr = ContainerSource(sourceHandle->container, sourcePath, &source);
    if (FAILED(hr))
        return hr;
    return WriteItem(target->container, &source, targetPath, flags, progress, context);
}

HRESULT CopyItemWithinContainer(ContainerHandle handle, const WCHAR* sourcePath,
                                const WCHAR* targetPath, uint32_t flags, ContainerProgress progress,
                                void* context) {
    return CopyItemBetweenContainers(handle, handle, sourcePath, targetPath, flags, progress,
                                     context);
}

namespace {
// Opens the entry's stream for reading; its size and times.
HRESULT OpenForReading(ContainerHandle handle, const WCHAR* path, Source* source) {
    if (Bad(handle))
        return E_HANDLE;
    if (path == nullptr)
        return E_INVALIDARG;
    HRESULT hr = UnlockFirst(handle->container);
    if (FAILED(hr))
        return hr;
    return ContainerSource(handle->container, path, source);
}

// Reads the whole entry into sink in blocks. A stream that ends before or
// runs past the catalogue's size is damaged: it is never served as whole.
// The stream is read several blocks at a time (long reads go to the
// engine's workers); the sink and the progress still see one block at a time.
template <class Sink>
HRESULT ReadBlocks(Source* source, ContainerProgress progress, void* context, Sink sink) {
    HRESULT hr = Report(progress, context, source->size, 0);
    if (FAILED(hr))
        return hr;
    // A small entry gets a buffer of its size and one byte more (the byte that
    // shows a stream longer than the catalogue says), not the whole megabyte:
    // extracting many small files must not allocate and wipe a megabyte each.
    const DWORD readSize =
        source->size < kReadSize ? static_cast<DWORD>(source->size) + 1 : kReadSize;
    uint8_t* buffer = static_cast<uint8_t*>(malloc(readSize));
    if (buffer == nullptr)
        return E_OUTOFMEMORY;
    uint64_t done = 0;
    for (bool more = true; more;) {
        DWORD got = 0;
        hr = source->stream->Read(buffer, readSize, &got);
        if (FAILED(hr) || got == 0)
            break;
        if (done + got > source->size) {
            hr = E_VQ_KFS_INTEGRITY;
            break;
        }
        more = got == readSize;
        for (DWORD at = 0; at < got;) {
            const DWORD block = std::min<DWORD>(kBlockSize, got - at);
            hr = sink(buffer + at, block);
            if (FAILED(hr))
                break;
            done += block;
            at += block;
            hr = Report(progress, context, source->size, done);
            if (FAILED(hr))
                break;
        }
        if (FAILED(hr))
            break;
    }
    ZeroBuffer(buffer, readSize);
    free(buffer);
    if (SUCCEEDED(hr) && done != source->size)
        hr = E_VQ_KFS_INTEGRITY;
    return FAILED(hr) ? hr : S_OK;
}
} // namespace

HRESULT ExtractContainerFileToDisk(ContainerHandle handle, const WCHAR* containerPath,
                                   const WCHAR* diskPath, uint32_t overwrite,
                                   ContainerProgress progress, void* context) {
    if (diskPath == nullptr)
        return Bad(handle) ? E_HANDLE : E_INVALIDARG;
    Source source;
    HRESULT hr = OpenForReading(handle, containerPath, &source);
    if (FAILED(hr))
        return hr;
    const bool replacing = IsExistingFile(diskPath);
    if (replacing && overwrite != 1)
        return E_FILE_EXISTS;
    // The data goes to a new file beside the target, which becomes the target
    // only once every byte was read and checked. A file it replaces is
    // replaced only by data on the disk (flushed first), so that a crash never
    // costs the old content; a new target is not flushed one by one: a crash
    // that loses it loses a copy whose original is still in the container,
    // and a flush per file would make extracting many small files wait on
    // the disk for each.
    int fd = -1;
    HeapText temporary;
    hr = CreateSiblingTemporary(diskPath, ".~vyn", &fd, &temporary.p);
    if (FAILED(hr))
        return hr;
    hr = ReadBlocks(&source, progress, context,
                    [fd](const uint8_t* bytes, DWORD count) { return WriteAll(fd, bytes, count); });
    if (SUCCEEDED(hr) && replacing && fsync(fd) != 0)
        hr = HResultFromErrno(errno);
    if (SUCCEEDED(hr) && fchmod(fd, 0666 & ~CurrentUmask()) != 0)
        hr = HResultFromErrno(errno);
    if (close(fd) != 0 && SUCCEEDED(hr))
        hr = HResultFromErrno(errno);
    if (SUCCEEDED(hr))
        hr = SetPathTimes(temporary.p, source.accessed, source.written);
    if (SUCCEEDED(hr))
        hr = RenameFile(temporary.p, diskPath, overwrite == 1);
    if (FAILED(hr)) {
        RemoveFileIfExists(temporary.p);
        return hr;
    }
    return S_OK;
}

HRESULT ReadContainerFileToMemory(ContainerHandle handle, const WCHAR* containerPath,
                                  CountedString* data, uint32_t, ContainerProgress progress,
                                  void* context) {
    if (data == nullptr)
        return Bad(handle) ? E_HANDLE : E_INVALIDARG;
    *data = nullptr;
    Source source;
    HRESULT hr = OpenForReading(handle, containerPath, &source);
    if (FAILED(hr))
        return hr;
    if (source.size > 0x7FFFFFF0u)
        return E_OUTOFMEMORY;
    Counted buffer(CountedStringAllocBytes(nullptr, static_cast<size_t>(source.size)));
    if (buffer.s == nullptr)
        return E_OUTOFMEMORY;
    uint8_t* bytes = reinterpret_cast<uint8_t*>(buffer.s);
    uint64_t filled = 0;
    hr = ReadBlocks(&source, progress, context, [&](const uint8_t* block, DWORD count) {
        memcpy(bytes + filled, block, count);
        filled += count;
        return S_OK;
    });
    if (FAILED(hr)) {
        ZeroBuffer(buffer.s, static_cast<size_t>(filled));
        return hr;
    }
    *data = buffer.release();
    return S_OK;
}

HRESULT OpenContainerFileStream(ContainerHandle handle, const WCHAR* path, IStream** stream) {
    if (Bad(handle))
        return E_HANDLE;
    if (path == nullptr || stream == nullptr)
        return E_INVALIDARG;
    ComRef<iKFSCat> cat;
    HRESULT hr = Catalogue(handle->container, cat.put());
    if (FAILED(hr))
        return hr;
    GUID id = {};
    hr = cat->ResolvePath(path, &id);
    if (FAILED(hr))
        return hr;
    return AsResult(handle->container->OpenFileStream(&id, stream));
}

// ===================================================================
// Watermark
// ===================================================================

namespace {
HRESULT Properties(iKFS* container, iEncryptedFileProperties** properties) {
    ComRef<iEncryptedFile> file;
    HRESULT hr = EncFile(container, file.put());
    if (SUCCEEDED(hr))
        hr = file->GetProperties(properties);
    return hr;
}

// E_VQ_WATERMARK_FORCED when the container's watermark may not be changed.
HRESULT CheckWatermarkNotForced(ContainerHandle handle) {
    if (handle == nullptr || handle->container == nullptr)
        return S_OK;
    ComRef<iEncryptedFileProperties> properties;
    HRESULT hr = Properties(handle->container, properties.put());
    if (FAILED(hr))
        return hr;
    uint32_t fixed = 0;
    if (SUCCEEDED(properties->GetWatermarkForced(&fixed)) && fixed != 0)
        return E_VQ_WATERMARK_FORCED;
    return S_OK;
}

// The image file the user chose, kept byte for byte: it is decoded once to
// prove it is a picture, but what is stored (and later exported) are the
// file's own bytes, never a re-encoding that would differ from them. The
// bytes are read once, so the ones checked are the ones stored.
HRESULT LoadChosenWatermark(const WCHAR* path, CountedString* image, CountedString* extension) {
    if (!IsExistingFile(path))
        return E_NOTFOUND;
    const WCHAR* dot = PathExtensionPtr(path);
    if (dot == nullptr || *dot == 0)
        return E_INVALID_NAME;
    Counted ext(CountedStringDup(dot));
    if (ext.s == nullptr)
        return E_OUTOFMEMORY;
    Counted bytes;
    HRESULT hr = ReadWholeFileCountedString(path, &bytes.s);
    if (FAILED(hr))
        return hr;
    if (bytes.s == nullptr)
        return E_INVALID_DATA;
    Counted flat, alpha;
    hr = PrepareWatermarkImage(bytes.s, dot, &flat.s, &alpha.s);
    if (FAILED(hr))
        return hr;
    *image = bytes.release();
    *extension = ext.release();
    return S_OK;
}
} // namespace

HRESULT ResolveWatermarkImage(ContainerHandle handle, const WCHAR* imagePath, CountedString* image,
                              CountedString* transparent, CountedString* extension,
                              uint32_t* forced) {
    if (handle == kInvalidContainerHandle)
        return E_HANDLE;
    if (image == nullptr || transparent == nullptr || extension == nullptr || forced == nullptr)
        return E_INVALIDARG;
    HRESULT fixed = CheckWatermarkNotForced(handle);
    if (FAILED(fixed))
        return fixed;
    Counted png;
    if (SUCCEEDED(GetDefaultWatermarkPng(&png.s)) && png.s != nullptr) {
        Counted flat, alpha, ext(CountedStringDup(L"png"));
        if (ext.s == nullptr)
            return E_OUTOFMEMORY;
        HRESULT hr = PrepareWatermarkImage(png.s, L"png", &flat.s, &alpha.s);
        if (FAILED(hr))
            return hr;
        *image = flat.release();
        *transparent = alpha.release();
        *extension = ext.release();
        *forced = 0;
        return S_OK;
    }
    return ResolveWatermarkFile(imagePath, image, transparent, extension, forced);
}

HRESULT ResolveWatermarkFile(const WCHAR* imagePath, CountedString* image,
                             CountedString* transparent, CountedString* extension,
                             uint32_t* forced) {
    if (image == nullptr || transparent == nullptr || extension == nullptr || forced == nullptr)
        return E_INVALIDARG;
    // The path given, else the policy's file, else the user's own choice.
    struct LoadedSettings {
        AppSettings s;
        LoadedSettings() {
            AppSettingsInit(&s);
            AppSettingsLoad(&s);
        }
        ~LoadedSettings() { AppSettingsFree(&s); }
    } loaded;
    AppSettings& settings = loaded.s;
    HeapText userFile;
    const WCHAR* source = imagePath;
    uint32_t policyForced = 0;
    if (source == nullptr) {
        const WCHAR* policyFile = AppSettingsGetWatermarkFile(&settings);
        if (policyFile != nullptr && *policyFile != 0 &&
            AppSettingsCheckWatermarkFile(&settings, nullptr)) {
            source = policyFile;
            policyForced = AppSettingsIsWatermarkFileForced(&settings);
        } else if (policyFile != nullptr && *policyFile != 0 &&
                   AppSettingsIsWatermarkFileForced(&settings)) {
            return E_VQ_WATERMARK_FILE_BAD;
        } else if (SUCCEEDED(
                       RegReadString(kRegRootUserProduct, L"KEP", L"Watermark", &userFile.p)) &&
                   userFile.p != nullptr && *userFile.p != 0) {
            source = userFile.p;
        }
    }
    if (source == nullptr || !IsExistingFile(source))
        return E_NOTFOUND;
    const WCHAR* dot = PathExtensionPtr(source);
    if (dot == nullptr || *dot == 0)
        return E_INVALID_NAME;
    Counted flat, alpha, ext(CountedStringDup(dot));
    if (ext.s == nullptr)
        return E_OUTOFMEMORY;
    HRESULT hr = LoadWatermarkFile(source, &flat.s, &alpha.s);
    if (FAILED(hr))
        return hr;
    *image = flat.release();
    *transparent = alpha.release();
    *extension = ext.release();
    *forced = policyForced;
    return S_OK;
}

HRESULT SetContainerWatermark(ContainerHandle handle, const WCHAR* imagePath) {
    if (Bad(handle))
        return E_HANDLE;
    if (handle->container->IsReadOnly())
        return E_DENIED;
    Counted image, transparent, extension;
    uint32_t forced = 0;
    HRESULT hr;
    if (imagePath != nullptr) {
        // The user's own choice wins over the built-in picture.
        hr = CheckWatermarkNotForced(handle);
        if (SUCCEEDED(hr))
            hr = LoadChosenWatermark(imagePath, &image.s, &extension.s);
    } else {
        hr =
            ResolveWatermarkImage(handle, nullptr, &image.s, &transparent.s, &extension.s, &forced);
    }
    if (FAILED(hr))
        return hr;
    hr = handle->container->SetWatermark(transparent.s != nullptr ? transparent.s : image.s,
                                         extension.s);
    if (FAILED(hr))
        return hr;
    ComRef<iEncryptedFileProperties> properties;
    hr = Properties(handle->container, properties.put());
    if (SUCCEEDED(hr))
        hr = properties->SetWatermarkForced(forced);
    if (SUCCEEDED(hr))
        hr = handle->container->Commit();
    return AsResult(hr);
}

HRESULT ExportContainerWatermark(ContainerHandle handle, WCHAR** path) {
    if (Bad(handle))
        return E_HANDLE;
    if (path == nullptr)
        return E_INVALIDARG;
    *path = nullptr;
    {
        AppSettings settings;
        AppSettingsInit(&settings);
        AppSettingsLoad(&settings);
        const bool disabled = AppSettingsGetDisableWatermark(&settings, nullptr) != 0;
        AppSettingsFree(&settings);
        if (disabled)
            return E_VQ_WATERMARK_DISABLED;
    }
    if (!handle->container->IsWatermarkTrusted())
        return E_FILE_NOT_FOUND;
    Counted image;
    HRESULT hr = handle->container->GetWatermark(&image.s);
    if (FAILED(hr))
        return hr;
    // Created exclusively in the user's private folder and written through
    // the descriptor that created it: the name is never reopened.
    HeapText directory;
    hr = GetPrivateTempDir(&directory.p);
    if (FAILED(hr))
        return hr;
    HeapText base;
    hr = PathJoin(directory.p, L"~vq", &base.p);
    if (FAILED(hr))
        return hr;
    int fd = -1;
    HeapText file;
    hr = CreateSiblingTemporary(base.p, "", &fd, &file.p);
    if (FAILED(hr))
        return hr;
    hr = WriteAll(fd, reinterpret_cast<const uint8_t*>(image.s), CountedStringByteLen(image.s));
    if (close(fd) != 0 && SUCCEEDED(hr))
        hr = HResultFromErrno(errno);
    if (FAILED(hr)) {
        RemoveFileIfExists(file.p);
        return hr;
    }
    *path = file.p;
    file.p = nullptr;
    return S_OK;
}

// ===================================================================
// Accesses
// ===================================================================

namespace {
template <class Change> HRESULT ChangeAccess(ContainerHandle handle, Change change) {
    ComRef<iKFSCtl> ctl;
    HRESULT hr = Ctl(handle, ctl.put());
    if (SUCCEEDED(hr))
        hr = change(ctl.p);
    if (SUCCEEDED(hr))
        handle->container->SetModified();
    return AsResult(hr);
}
} // namespace

HRESULT AddContainerPasswordAccess(ContainerHandle handle, const WCHAR* label,
                                   const WCHAR* password, GUID* id) {
    return ChangeAccess(handle,
                        [&](iKFSCtl* ctl) { return ctl->AddPasswordAccess(label, password, id); });
}

HRESULT AddContainerCertificateAccess(ContainerHandle handle, const void* certificate,
                                      uint32_t length, GUID* id) {
    if (Bad(handle))
        return E_HANDLE;
    Counted copy(CountedStringAllocBytes(certificate, length));
    if (copy.s == nullptr)
        return E_OUTOFMEMORY;
    return ChangeAccess(handle,
                        [&](iKFSCtl* ctl) { return ctl->AddCertificateAccess(copy.s, id); });
}

HRESULT AddContainerAccessFileAccess(ContainerHandle handle, const WCHAR* location, GUID* id) {
    if (Bad(handle))
        return E_HANDLE;
    if (location == nullptr)
        return E_INVALIDARG;
    return ChangeAccess(handle,
                        [&](iKFSCtl* ctl) { return ctl->AddAccessFileAccess(location, id); });
}

HRESULT RemoveContainerAccess(ContainerHandle handle, const GUID* id) {
    if (Bad(handle))
        return E_HANDLE;
    if (id == nullptr)
        return E_INVALIDARG;
    return ChangeAccess(handle, [&](iKFSCtl* ctl) { return ctl->RemoveAccess(id); });
}

HRESULT RenameContainerAccess(ContainerHandle handle, const GUID* id, const WCHAR* label,
                              GUID* newId) {
    if (Bad(handle))
        return E_HANDLE;
    if (id == nullptr || label == nullptr)
        return E_INVALIDARG;
    return ChangeAccess(handle, [&](iKFSCtl* ctl) { return ctl->RenameAccess(id, label, newId); });
}

HRESULT GetContainerAccessIds(ContainerHandle handle, GUID** ids, uint32_t* count) {
    if (Bad(handle))
        return E_HANDLE;
    if (ids == nullptr || count == nullptr)
        return E_INVALIDARG;
    ComRef<iKFSCtl> ctl;
    HRESULT hr = Ctl(handle, ctl.put());
    if (SUCCEEDED(hr))
        hr = ctl->GetAccessIds(ids, count);
    return AsResult(hr);
}

HRESULT GetContainerAccessInfo(ContainerHandle handle, const GUID* id, ContainerAccessInfo* info) {
    if (Bad(handle))
        return E_HANDLE;
    if (id == nullptr || info == nullptr)
        return E_INVALIDARG;
    ComRef<iKFSCtl> ctl;
    HRESULT hr = Ctl(handle, ctl.put());
    if (FAILED(hr))
        return hr;
    VQCA_AccessInfo record = {};
    hr = ctl->GetAccessInfo(id, &record);
    if (FAILED(hr)) {
        ClearAccessInfoFields(&record);
        return hr;
    }
    memset(info, 0, sizeof *info);
    memcpy(&info->id, record.accessId, sizeof info->id);
    info->kind = record.kind;
    info->label = record.name;
    record.name = nullptr;
    if (record.kind == 4) {
        info->accessFileName = record.thirdText;
        record.thirdText = nullptr;
    }
    if (record.kind == 2) {
        info->certificate = record.certificate;
        record.certificate = nullptr;
    }
    ClearAccessInfoFields(&record);
    return S_OK;
}

void FreeContainerAccessInfo(ContainerAccessInfo* info) {
    if (info == nullptr)
        return;
    CountedStringFree(info->label);
    CountedStringFree(info->accessFileName);
    CountedStringFree(info->certificate);
    info->label = info->accessFileName = info->certificate = nullptr;
}
