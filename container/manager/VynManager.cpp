/*
 * Keeps one open container handle behind CVynManager and answers the item queries, listings,
 * additions, deletions, copies, moves and extractions of the tabs and workers against it, plus the
 * registry of managers keyed by container id. Open or Create stores the handle in handle_ and the
 * path in path_, and each item call first passes NoHandle; Close gives the handle back, and Reopen
 * uses Close with compaction followed by Open. Changes are reported through dataModified: while a
 * Batch or a signal hold is active, Modified queues each path once and the outermost release emits
 * them after the batch has committed. CVynManagerHandler maps each id's text form to a shared
 * ManagerRef and each manager back to its id, both under mutex_, and closes and deletes a manager
 * only once its last holder lets it go.
 */
#include "container/manager/VynManager.h"

#include <QCoreApplication>
#include <QDateTime>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <wchar.h>
#include <wctype.h>

#include <mutex>
#include <new>
#include <vector>

#include "config/product.h"
#include "config/settings.h"
#include "container/manager/workcopy.h"
#include "crypto/algcatalogue.h"
#include "runtime/catalogue.h"
#include "runtime/comroot.h"
#include "runtime/fileutil.h"
#include "runtime/fslayer.h"
#include "runtime/paths.h"
#include "runtime/securewipe.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/tempfiles.h"
#include "runtime/trace.h"

namespace {

// Added to the caller's flags on every Open, so each opening may be interactive and may prompt.
constexpr uint32_t kOpenAlways = kOpenInteractive | kOpenPromptAllowed;
// The attribute bit FsGetInfo reports for a read-only file; when it is set, Open adds
// kOpenReadOnly.
constexpr DWORD kReadOnlyAttribute = 0x1;

// A failing IsRootPath counts as "not the root", so each caller then goes on to ask the container
// about the path.
bool IsRoot(const WCHAR* path) {
    int root = 0;
    return SUCCEEDED(IsRootPath(path, &root)) && root != 0;
}

// Folds every positive (informational) success status into S_OK, so callers only ever see S_OK or
// a failure: 1 (S_FALSE) becomes 0, while 0x80004005 is returned unchanged.
HRESULT Positive(HRESULT hr) {
    return hr > 0 ? S_OK : hr;
}

// One heap string, freed on leaving the scope.
struct Owned {
    WCHAR* p = nullptr;
    ~Owned() { free(p); }
};

// A symbolic link that leads nowhere (its target missing, or a loop of
// links): it names nothing that could be added, so a folder's walk leaves it
// out, as the browser's listing of a disk folder does.
bool IsDanglingLink(const WCHAR* path) {
    // A path that cannot be converted to the locale encoding is not called dangling, so the walk
    // keeps it and lets the add report whatever goes wrong.
    char* native = nullptr;
    if (FAILED(WideToLocale(path, &native, nullptr)))
        return false;
    struct stat st;
    bool dangling = false;
    // lstat looks at the link itself and stat follows it. Only a link whose target is missing,
    // whose route passes through a non-folder, or that loops is skipped; any other stat error,
    // such as a denied access, keeps the item.
    if (lstat(native, &st) == 0 && S_ISLNK(st.st_mode) && stat(native, &st) != 0)
        dangling = errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
    free(native);
    return dangling;
}

// The names in a disk folder, freed on leaving the scope.
struct DirNames {
    WCHAR** names = nullptr;
    uint32_t count = 0;
    // Each name and then the array are freed; count bounds the loop, so an empty listing frees
    // only the array.
    ~DirNames() {
        for (uint32_t i = 0; i < count; ++i)
            free(names[i]);
        free(names);
    }
};

// Whether the container path inner lies strictly below outer: outer's names
// are the first of inner's, compared as the catalogue compares names (each
// character lower-cased), so "/Dir2/x" is not below "/Dir" but "/dir/x" is.
bool IsBelow(const WCHAR* inner, const WCHAR* outer) {
    // A leading separator is skipped on both sides, so "/a" and "a" compare alike.
    if (*inner == L'/')
        ++inner;
    if (*outer == L'/')
        ++outer;
    // Any non-empty path lies below the root, while the root does not lie below itself.
    if (*outer == 0)
        return *inner != 0; // everything lies below the root
    // When inner is the shorter of the two, its terminating zero fails to match outer's next
    // character and the comparison ends with false.
    for (; *outer != 0; ++inner, ++outer)
        if (towlower(static_cast<wint_t>(*inner)) != towlower(static_cast<wint_t>(*outer)))
            return false;
    // After outer's names, inner has to go on with a separator and at least one more character:
    // for outer "/dir", "/dir/x" is below it, but "/dir", "/dir/" and "/dirx" are not.
    return *inner == L'/' && inner[1] != 0;
}

} // namespace

// Takes a snapshot of the handle and of releasedHandles_ before holding signals. If the batch
// cannot begin, handle_ is cleared, so End commits nothing but still releases the hold.
CVynManager::Batch::Batch(CVynManager* manager)
    : manager_(manager), generation_(manager != nullptr ? manager->releasedHandles_ : 0),
      handle_(manager != nullptr ? manager->handle_ : nullptr) {
    if (manager_ != nullptr) {
        manager_->HoldSignals();
        holding_ = true;
    }
    if (handle_ != nullptr && FAILED(BeginContainerBatch(handle_)))
        handle_ = nullptr;
}

// The batch is ended only on the same handle it began on and only if no handle has been released
// since, since Close increments releasedHandles_. A Reopen inside the batch therefore leaves the
// new handle alone, even when it has the same value as the old one.
HRESULT CVynManager::Batch::End() {
    HRESULT hr = S_OK;
    if (handle_ != nullptr && manager_->handle_ == handle_ &&
        manager_->releasedHandles_ == generation_)
        hr = EndContainerBatch(handle_);
    // Cleared so that a second End does not touch the container again.
    handle_ = nullptr;
    // After the commit: a follower that reads the container then sees what
    // the batch wrote.
    if (holding_) {
        holding_ = false;
        manager_->ReleaseSignals();
    }
    return hr;
}

// With no hold active, the signal goes out at once. While one is held, each path is queued only
// once, compared with every character lower-cased, and the spelling seen first is kept: "/A/b"
// followed by "/a/B" emits "/A/b" a single time.
void CVynManager::Modified(const WCHAR* path) {
    if (path == nullptr)
        return;
    if (signalHold_ == 0) {
        emit dataModified(path);
        return;
    }
    std::wstring key(path);
    for (wchar_t& c : key)
        c = static_cast<wchar_t>(towlower(static_cast<wint_t>(c)));
    if (heldKeys_.insert(std::move(key)).second)
        heldPaths_.emplace_back(path);
}

void CVynManager::ReleaseSignals() {
    // Holds nest: only the release that brings signalHold_ back to zero emits, and a release made
    // with no hold active is ignored.
    if (signalHold_ == 0 || --signalHold_ != 0)
        return;
    std::vector<std::wstring> paths;
    // The queue is moved out before anything is emitted, so a slot that holds signals again starts
    // with an empty queue and this loop's copy stays as it was.
    paths.swap(heldPaths_);
    heldKeys_.clear();
    // A follower may start another operation from its slot: it holds and
    // keeps its own paths, which this loop does not touch.
    for (const std::wstring& path : paths)
        emit dataModified(path.c_str());
}

// Created without a Qt parent; its lifetime is governed by the handler's ManagerRef, whose deleter
// is CloseAndDelete.
CVynManager::CVynManager() : QObject(nullptr) {}

// Frees only the strings. The handle is given back by Close, which CloseAndDelete calls before
// deleting.
CVynManager::~CVynManager() {
    free(path_);
    free(displayPath_);
    free(tempFolder_);
}

// If the copy fails, path_ and tempFolder_ stay as they were. Otherwise the temporary folder name
// is dropped, so the next GetTempFolder makes a new folder for the new path.
HRESULT CVynManager::KeepPath(const WCHAR* path) {
    WCHAR* copy = nullptr;
    if (FAILED(WideStrDup(path, &copy)) || copy == nullptr)
        return E_OUTOFMEMORY;
    free(path_);
    path_ = copy;
    free(tempFolder_);
    tempFolder_ = nullptr; // made on first use, with a name of its own
    return S_OK;
}

// Fails with FsGetInfo's status when the file cannot be queried. Otherwise it opens the handle,
// read-only when the file's attribute says so, stores the path, and returns the result of the
// unlock prompt with positive statuses folded into S_OK.
HRESULT CVynManager::Open(const WCHAR* path, HWND parent, const WCHAR* displayName,
                          uint32_t flags) {
    if (path == nullptr)
        return E_INVALIDARG;
    // Stays all ones when FsGetInfo leaves it unfilled, and the read-only test below skips that
    // value.
    DWORD attributes = 0xFFFFFFFFu;
    HRESULT hr = FsGetInfo(path, &attributes, nullptr, nullptr, nullptr, nullptr);
    if (FAILED(hr))
        return hr;
    uint32_t openFlags = flags | kOpenAlways;
    if (attributes != 0xFFFFFFFFu && (attributes & kReadOnlyAttribute) != 0)
        openFlags |= kOpenReadOnly;
    ContainerHandle handle = nullptr;
    // The display name reaches the engine only when the caller asked for it with
    // kOpenShowDisplayName.
    hr = OpenContainerHandle(path, openFlags, nullptr, nullptr, parent,
                             (flags & kOpenShowDisplayName) != 0 ? displayName : nullptr, &handle);
    if (FAILED(hr))
        return hr;
    handle_ = handle;
    hr = KeepPath(path);
    if (FAILED(hr))
        return hr;
    return Positive(PromptContainerUnlock(handle_));
}

HRESULT CVynManager::Reopen() {
    Owned copy;
    // The path is copied first because Close frees path_. Close(1) compacts the container before
    // the same path is opened again, with no parent window.
    if (path_ == nullptr || FAILED(WideStrDup(path_, &copy.p)))
        return E_OUTOFMEMORY;
    HRESULT hr = Close(1);
    if (FAILED(hr))
        return hr;
    // A prompt names the container file, not the working copy reopened.
    if (displayPath_ != nullptr)
        return Open(copy.p, nullptr, PathFileNamePart(displayPath_), kOpenShowDisplayName);
    return Open(copy.p, nullptr, nullptr, 0);
}

HRESULT CVynManager::Create(const WCHAR* path, HWND parent) {
    if (path == nullptr)
        return E_INVALIDARG;
    ContainerHandle handle = nullptr;
    // Creates the container and takes its handle; path_ is set only if the engine succeeds.
    HRESULT hr = CreateContainerHandle(path, 1, parent, &handle);
    if (FAILED(hr))
        return hr;
    handle_ = handle;
    return KeepPath(path);
}

// Without a handle there is nothing to close and the call succeeds. releasedHandles_ counts each
// handle given back, which is how a Batch notices that its handle is gone.
HRESULT CVynManager::Close(uint32_t compact) {
    if (handle_ == nullptr)
        return S_OK;
    // Nothing reaches the handle while it is being closed (the progress
    // callback lets the event loop run). The plain close always releases the
    // container; the close with compaction does so from its commit on. A
    // close that failed before that leaves the handle open: the manager
    // keeps it.
    ContainerHandle handle = handle_;
    handle_ = nullptr;
    BOOL released = TRUE;
    HRESULT hr = compact != 0 ? CloseAndCompactContainer(handle, ProgressCallback, this, &released)
                              : CloseContainerHandle(handle, ProgressCallback, this);
    // The engine kept the container, so the manager takes the handle back and can close it later.
    if (!released)
        handle_ = handle;
    else
        ++releasedHandles_;
    // A failure is returned before the cleanup below, so path_ and the temporary folder name
    // remain after it.
    if (FAILED(hr))
        return hr;
    // The temporary folder made for this container is wiped only after a successful close.
    if (tempFolder_ != nullptr)
        WipeFolderTree(tempFolder_, TRUE);
    free(path_);
    free(tempFolder_);
    path_ = nullptr;
    tempFolder_ = nullptr;
    return S_OK;
}

// May return a null handle, meaning that no container is open.
HRESULT CVynManager::GetHandle(ContainerHandle* handle) {
    if (handle == nullptr)
        return E_INVALIDARG;
    *handle = handle_;
    return S_OK;
}

// With copy FALSE the caller borrows path_, which stays valid until the next KeepPath or Close.
// With copy TRUE it gets its own heap copy, and a null path gives null with S_OK.
HRESULT CVynManager::GetContainerPath(WCHAR** path, BOOL copy) {
    if (path == nullptr)
        return E_INVALIDARG;
    if (!copy) {
        *path = path_;
        return S_OK;
    }
    *path = nullptr;
    if (path_ != nullptr && (FAILED(WideStrDup(path_, path)) || *path == nullptr))
        return E_OUTOFMEMORY;
    return S_OK;
}

// A null path clears the display path, so GetDisplayPath falls back to path_ again.
HRESULT CVynManager::SetDisplayPath(const WCHAR* path) {
    WCHAR* copy = nullptr;
    if (path != nullptr && (FAILED(WideStrDup(path, &copy)) || copy == nullptr))
        return E_OUTOFMEMORY;
    free(displayPath_);
    displayPath_ = copy;
    return S_OK;
}

HRESULT CVynManager::GetDisplayPath(WCHAR** path, BOOL copy) {
    if (path == nullptr)
        return E_INVALIDARG;
    // The display path wins whenever one is set; otherwise the real path is shown, which may be
    // null.
    const WCHAR* shown = displayPath_ != nullptr ? displayPath_ : path_;
    if (!copy) {
        *path = const_cast<WCHAR*>(shown);
        return S_OK;
    }
    *path = nullptr;
    if (shown != nullptr && (FAILED(WideStrDup(shown, path)) || *path == nullptr))
        return E_OUTOFMEMORY;
    return S_OK;
}

// Fails with E_HANDLE when no container is open. The folder is made on first use, named after the
// display path when one is set, so a working copy's folder still follows the container file.
HRESULT CVynManager::GetTempFolder(WCHAR** path, BOOL copy) {
    if (path == nullptr)
        return E_INVALIDARG;
    *path = nullptr;
    if (path_ == nullptr)
        return E_HANDLE;
    if (tempFolder_ == nullptr) {
        HRESULT hr =
            CreateContainerTempFolder(displayPath_ != nullptr ? displayPath_ : path_, &tempFolder_);
        if (FAILED(hr))
            return hr;
    }
    if (!copy) {
        *path = tempFolder_;
        return S_OK;
    }
    return FAILED(WideStrDup(tempFolder_, path)) ? E_OUTOFMEMORY : S_OK;
}

// The root always exists. Any failure of the find is taken to mean "missing" and still gives S_OK;
// only bad arguments or a missing handle make the call fail.
HRESULT CVynManager::ItemExists(const WCHAR* path, DWORD* exists) {
    if (path == nullptr || exists == nullptr)
        return E_INVALIDARG;
    HRESULT hr = NoHandle();
    if (FAILED(hr))
        return hr;
    if (IsRoot(path)) {
        *exists = 1;
        return S_OK;
    }
    ContainerFind* find = nullptr;
    ContainerFindData data = {};
    hr = FindFirstContainerItem(handle_, path, &find, &data);
    *exists = SUCCEEDED(hr) ? 1 : 0;
    if (find != nullptr)
        CloseContainerFind(find);
    return S_OK;
}

// The root is always a folder. Unlike ItemExists, this returns the engine's failure for a missing
// item.
HRESULT CVynManager::IsFolder(const WCHAR* path, DWORD* folder) {
    if (path == nullptr || folder == nullptr)
        return E_INVALIDARG;
    HRESULT hr = NoHandle();
    if (FAILED(hr))
        return hr;
    if (IsRoot(path)) {
        *folder = 1;
        return S_OK;
    }
    ContainerItemInfo info = {};
    hr = GetContainerItemInfo(handle_, path, &info);
    if (FAILED(hr))
        return hr;
    *folder = (info.attributes & kContainerItemFolder) != 0 ? 1 : 0;
    return S_OK;
}

// The root reports size 0; for other items the size comes from the engine's item information.
HRESULT CVynManager::GetItemSize(const WCHAR* path, uint64_t* size) {
    if (path == nullptr || size == nullptr)
        return E_INVALIDARG;
    HRESULT hr = NoHandle();
    if (FAILED(hr))
        return hr;
    if (IsRoot(path)) {
        *size = 0;
        return S_OK;
    }
    ContainerItemInfo info = {};
    hr = GetContainerItemInfo(handle_, path, &info);
    if (SUCCEEDED(hr))
        *size = info.size;
    return Positive(hr);
}

// Passes through to the engine once the handle has been checked, folding positive statuses into
// S_OK.
HRESULT CVynManager::GetItemCount(uint32_t* count) {
    HRESULT hr = NoHandle();
    return FAILED(hr) ? hr : Positive(GetContainerItemCount(handle_, count));
}

HRESULT CVynManager::GetContentSize(uint64_t* size) {
    HRESULT hr = NoHandle();
    return FAILED(hr) ? hr : Positive(GetContainerContentSize(handle_, size));
}

// IsFolder also checks for a missing handle. A folder gives S_OK with *data left null, since only
// files are read.
HRESULT CVynManager::ReadFile(const WCHAR* path, CountedString* data) {
    if (path == nullptr || data == nullptr)
        return E_INVALIDARG;
    *data = nullptr;
    DWORD folder = 0;
    HRESULT hr = IsFolder(path, &folder);
    if (FAILED(hr) || folder != 0)
        return hr;
    return Positive(ReadContainerFileToMemory(handle_, path, data, 0, nullptr, nullptr));
}

HRESULT CVynManager::ListFolder(const WCHAR* folder, QList<WCHAR*>* list) {
    return ListFolderEntries(folder, list, nullptr);
}

// Lists the folder's direct children as full paths built from folder plus name, with entries
// running parallel to list, one record for each path at the same index. An empty folder
// (E_FILE_NOT_FOUND with no matches) succeeds with nothing added. On failure nothing is appended
// and the paths built so far are freed.
HRESULT CVynManager::ListFolderEntries(const WCHAR* folder, QList<WCHAR*>* list,
                                       std::vector<FolderEntry>* entries) {
    if (folder == nullptr || list == nullptr)
        return E_INVALIDARG;
    HRESULT hr = NoHandle();
    if (FAILED(hr))
        return hr;
    Owned pattern;
    hr = PathJoin(folder, L"*", &pattern.p);
    if (FAILED(hr))
        return hr;
    const WCHAR* search = pattern.p[0] == L'/' ? pattern.p + 1 : pattern.p;
    QList<WCHAR*> found;
    std::vector<FolderEntry> kinds;
    ContainerFind* find = nullptr;
    ContainerFindData data = {};
    hr = FindFirstContainerItem(handle_, search, &find, &data);
    for (;;) {
        // A name too long for the find data is taken whole from the find, so
        // that one such item does not hide its folder; its kind and size are
        // then asked for by its path.
        Owned longName;
        // Filled from the find data of this round, with known set to true until a long name proves
        // otherwise.
        FolderEntry kind = {true, false, data.size, data.created, data.accessed, data.written};
        kind.folder = (data.attributes & kContainerItemFolder) != 0;
        // When the very first find fails, find stays null, the error remains in hr, and the loop
        // ends at the test below.
        if (hr == E_BAD_PATHNAME && find != nullptr) {
            hr = GetContainerFindName(find, &longName.p);
            kind.known = false;
        }
        if (FAILED(hr))
            break;
        WCHAR* child = nullptr;
        hr = PathJoin(folder, longName.p != nullptr ? longName.p : data.name, &child);
        if (FAILED(hr))
            break;
        found.append(child);
        if (entries != nullptr)
            kinds.push_back(kind);
        hr = FindNextContainerItem(find, &data);
    }
    if (find != nullptr)
        CloseContainerFind(find);
    // E_NO_MORE_FILES is the normal end of a listing. Only at this point does the caller's list
    // grow.
    if (hr == E_NO_MORE_FILES || (hr == E_FILE_NOT_FOUND && found.isEmpty())) {
        list->append(found);
        if (entries != nullptr)
            entries->insert(entries->end(), kinds.begin(), kinds.end());
        return S_OK;
    }
    FreeWideStrQList(&found);
    return hr;
}

// Signals the folder that holds path. If the parent cannot be worked out, no signal is sent.
void CVynManager::EmitParent(const WCHAR* path) {
    Owned parent;
    if (SUCCEEDED(PathGetParentInternal(path, &parent.p)) && parent.p != nullptr)
        Modified(parent.p);
}

HRESULT CVynManager::CreateFolderPath(const WCHAR* path) {
    // Container paths start at the root: the walk up a relative path would
    // never reach it.
    if (path == nullptr || path[0] != L'/')
        return E_INVALIDARG;
    HRESULT hr = NoHandle();
    if (FAILED(hr))
        return hr;
    // The path and its missing ancestors, deepest first.
    std::vector<WCHAR*> missing;
    WCHAR* current = nullptr;
    hr = WideStrDup(path, &current);
    // Climbs from the path until it reaches the root or an ancestor that already exists. Example:
    // with "/a" present, "/a/b/c" collects "/a/b/c" and "/a/b". If the parent cannot be computed,
    // hr fails and no folder is made.
    while (SUCCEEDED(hr)) {
        missing.push_back(current);
        DWORD exists = 0;
        WCHAR* parent = nullptr;
        if (IsRoot(current) || FAILED(hr = PathGetParentInternal(current, &parent)))
            break;
        hr = ItemExists(parent, &exists);
        if (FAILED(hr) || exists != 0) {
            free(parent);
            break;
        }
        current = parent;
    }
    // Walks the list in reverse, so the shallowest missing folder is created first and every
    // parent exists before its child.
    for (auto it = missing.rbegin(); SUCCEEDED(hr) && it != missing.rend(); ++it)
        hr = Positive(CreateContainerFolder(handle_, *it));
    for (WCHAR* p : missing)
        free(p);
    // The parent of the requested path is signalled whatever the outcome.
    EmitParent(path);
    return hr;
}

// Only the last name of newName is used, and the target stays in the item's own folder: "/d/a.txt"
// with "x/b.txt" becomes "/d/b.txt".
HRESULT CVynManager::RenameItem(const WCHAR* path, const WCHAR* newName) {
    if (path == nullptr || newName == nullptr)
        return E_INVALIDARG;
    HRESULT hr = NoHandle();
    if (FAILED(hr))
        return hr;
    Owned parent, current, name, target;
    hr = PathGetParentInternal(path, &parent.p);
    if (SUCCEEDED(hr))
        hr = PathLastComponent(path, &current.p);
    if (SUCCEEDED(hr))
        hr = PathLastComponent(newName, &name.p);
    if (SUCCEEDED(hr))
        hr = PathJoin(parent.p, name.p, &target.p);
    if (FAILED(hr))
        return hr;
    // Names match without regard to case: a new name that differs from the
    // item's own only in letter case names the item itself, not another one.
    if (wcscasecmp(current.p, name.p) != 0) {
        DWORD exists = 0;
        hr = ItemExists(target.p, &exists);
        if (FAILED(hr))
            return hr;
        if (exists != 0)
            return E_FILE_EXISTS;
    }
    // Replacement is allowed here because an existing target has already been refused above,
    // except for the item itself renamed in its letter case.
    return Positive(MoveContainerItem(handle_, path, target.p, kContainerReplace));
}

// A plain delete also signals the parent of the deleted item.
HRESULT CVynManager::DeleteItem(const WCHAR* path) {
    return DeleteItemTree(path, 1);
}

HRESULT CVynManager::DeleteItemTree(const WCHAR* path, uint32_t signalParent) {
    if (path == nullptr)
        return E_INVALIDARG;
    // The whole tree is deleted in one batch. The deletion's own failure is returned ahead of the
    // commit's status.
    Batch batch(this);
    HRESULT hr = DeleteItemTreeInBatch(path, signalParent);
    HRESULT committed = batch.End();
    return FAILED(hr) ? hr : committed;
}

// Deletes children before their folder, depth first. Children get signalParent 0, since their
// folder is signalled once, before it goes, and its parent after. A single file signals its parent
// only when signalParent asks for it.
HRESULT CVynManager::DeleteItemTreeInBatch(const WCHAR* path, uint32_t signalParent) {
    DWORD folder = 0;
    HRESULT hr = IsFolder(path, &folder);
    if (FAILED(hr))
        return hr;
    if (folder != 0) {
        QList<WCHAR*> children;
        hr = ListFolder(path, &children);
        for (int i = 0; SUCCEEDED(hr) && i < children.size(); ++i)
            hr = DeleteItemTreeInBatch(children[i], 0);
        FreeWideStrQList(&children);
        if (FAILED(hr))
            return hr;
        Modified(path);
        hr = Positive(DeleteContainerItem(handle_, path));
        if (FAILED(hr))
            return hr;
        EmitParent(path);
    } else {
        hr = Positive(DeleteContainerItem(handle_, path));
        if (FAILED(hr))
            return hr;
        if (signalParent != 0)
            EmitParent(path);
    }
    // An emptied container is compacted and opened again, so that it shrinks.
    QList<WCHAR*> rest;
    // This check runs after every deletion the recursion makes, so the step that empties the root
    // is the one that reopens the container.
    hr = ListFolder(L"/", &rest);
    const bool empty = SUCCEEDED(hr) && rest.isEmpty();
    FreeWideStrQList(&rest);
    if (FAILED(hr))
        return hr;
    return empty ? Reopen() : S_OK;
}

HRESULT CVynManager::AddDiskItems(const WCHAR* diskPath, const WCHAR* containerPath,
                                  ContainerProgress progress, void* context) {
    // The parent of the top item is signalled.
    return AddDiskItemsRecursive(diskPath, containerPath, progress, context, 1);
}

HRESULT CVynManager::AddDiskItemsRecursive(const WCHAR* diskPath, const WCHAR* containerPath,
                                           ContainerProgress progress, void* context,
                                           uint32_t signal) {
    if (diskPath == nullptr || containerPath == nullptr)
        return E_INVALIDARG;
    // The whole disk tree is added inside one batch, and the add's own failure wins over the
    // commit's status.
    Batch batch(this);
    HRESULT hr = AddDiskItemsInBatch(diskPath, containerPath, progress, context, signal);
    HRESULT committed = batch.End();
    return FAILED(hr) ? hr : committed;
}

HRESULT CVynManager::AddDiskItemsInBatch(const WCHAR* diskPath, const WCHAR* containerPath,
                                         ContainerProgress progress, void* context,
                                         uint32_t signal) {
    HRESULT hr = NoHandle();
    if (FAILED(hr))
        return hr;
    // Disk items are named by absolute paths: a relative one would name
    // whatever the process's current folder holds. Links are followed.
    if (diskPath[0] != L'/')
        return E_INVALIDARG;
    BOOL folder = FALSE;
    // A folder is recreated in the container, missing ancestors included, and then filled name by
    // name. Anything else is added as a single file.
    hr = FsIsDirectory(diskPath, &folder);
    if (SUCCEEDED(hr) && folder) {
        hr = CreateFolderPath(containerPath);
        DirNames children;
        if (SUCCEEDED(hr))
            hr = ListDirNames(diskPath, &children.names, &children.count);
        for (uint32_t i = 0; SUCCEEDED(hr) && i < children.count; ++i) {
            Owned childPath, target;
            hr = PathJoin(diskPath, children.names[i], &childPath.p);
            // A dangling link is skipped and leaves hr as a success, so the walk goes on with the
            // next name.
            if (SUCCEEDED(hr) && IsDanglingLink(childPath.p))
                continue;
            if (SUCCEEDED(hr))
                hr = PathJoin(containerPath, children.names[i], &target.p);
            if (SUCCEEDED(hr))
                hr = AddDiskItemsInBatch(childPath.p, target.p, progress, context, 1);
        }
        // The folder itself and then its parent are signalled, once all of its children have been
        // added.
        if (SUCCEEDED(hr)) {
            Modified(containerPath);
            EmitParent(containerPath);
        }
    } else if (SUCCEEDED(hr)) {
        // An existing container file of the same name is replaced.
        hr = Positive(AddDiskFileToContainer(handle_, diskPath, containerPath, kContainerReplace,
                                             progress, context));
        if (SUCCEEDED(hr) && signal != 0)
            EmitParent(containerPath);
    }
    return hr;
}

// which picks the time: 0 is write, 1 is creation, and any other value is access. The root reports
// 0.
HRESULT CVynManager::ItemTime(const WCHAR* path, int which, uint64_t* time) {
    if (path == nullptr || time == nullptr)
        return E_INVALIDARG;
    HRESULT hr = NoHandle();
    if (FAILED(hr))
        return hr;
    if (IsRoot(path)) {
        *time = 0;
        return S_OK;
    }
    ContainerItemInfo info = {};
    hr = GetContainerItemInfo(handle_, path, &info);
    if (SUCCEEDED(hr))
        *time = which == 0 ? info.written : which == 1 ? info.created : info.accessed;
    return Positive(hr);
}

HRESULT CVynManager::GetItemWriteTime(const WCHAR* path, uint64_t* time) {
    return ItemTime(path, 0, time);
}

HRESULT CVynManager::GetItemCreationTime(const WCHAR* path, uint64_t* time) {
    return ItemTime(path, 1, time);
}

HRESULT CVynManager::GetItemAccessTime(const WCHAR* path, uint64_t* time) {
    return ItemTime(path, 2, time);
}

// Fills a FileItemInfo whose strings become owned by the caller. For the root, only the path, the
// names "root" and the folder flag are set, and the other fields keep what the caller put there.
HRESULT CVynManager::GetItemInfo(const WCHAR* path, FileItemInfo* info, BOOL folderSize) {
    if (path == nullptr || info == nullptr)
        return E_INVALIDARG;
    HRESULT hr = NoHandle();
    if (FAILED(hr))
        return hr;
    Owned copy, name, stem;
    if (FAILED(WideStrDup(path, &copy.p)))
        return E_OUTOFMEMORY;
    if (IsRoot(path)) {
        if (FAILED(WideStrDup(L"root", &name.p)) || FAILED(WideStrDup(L"root", &stem.p)))
            return E_OUTOFMEMORY;
        info->path = copy.p;
        info->name = name.p;
        info->baseName = stem.p;
        info->isFolder = 1;
        // Nulling the holders hands the strings over to info, so leaving the scope does not free
        // them.
        copy.p = name.p = stem.p = nullptr;
        return S_OK;
    }
    ContainerItemInfo item = {};
    hr = GetContainerItemInfo(handle_, path, &item);
    if (SUCCEEDED(hr))
        hr = PathLastComponent(path, &name.p);
    if (SUCCEEDED(hr))
        hr = MakeBaseName(name.p, &stem.p);
    const bool folder = (item.attributes & kContainerItemFolder) != 0;
    uint64_t size = item.size;
    if (SUCCEEDED(hr) && folder)
        hr = folderSize ? GetFolderSize(path, &size) : (size = 0, S_OK);
    if (FAILED(hr))
        return hr;
    info->path = copy.p;
    info->name = name.p;
    info->baseName = stem.p;
    copy.p = name.p = stem.p = nullptr;
    info->isFolder = folder ? 1 : 0;
    info->size = size;
    info->lastAccessTime = item.accessed;
    info->lastWriteTime = item.written;
    info->creationTime = item.created;
    return S_OK;
}

// Builds one record per child, mostly from the listing's find data. bad_alloc thrown by the
// vectors becomes E_OUTOFMEMORY.
HRESULT CVynManager::ListFolderInfo(const WCHAR* folder, BOOL folderSizes,
                                    std::vector<FileItemInfo>* items) try {
    if (folder == nullptr || items == nullptr)
        return E_INVALIDARG;
    QList<WCHAR*> paths;
    std::vector<FolderEntry> entries;
    HRESULT hr = ListFolderEntries(folder, &paths, &entries);
    std::vector<FileItemInfo> made;
    made.reserve(paths.size());
    for (int i = 0; SUCCEEDED(hr) && i < paths.size(); ++i) {
        FileItemInfo info = {};
        // Safe to index by i because ListFolderEntries pushes one entry for every path it appends.
        const FolderEntry& entry = entries[size_t(i)];
        if (!entry.known) {
            // A name too long for the listing: asked for by its path.
            hr = GetItemInfo(paths[i], &info, folderSizes);
        } else {
            info.isFolder = entry.folder ? 1 : 0;
            // A folder's own size is taken as 0; its contents are counted only when folderSizes
            // asks for them.
            info.size = entry.folder ? 0 : entry.size;
            info.creationTime = entry.created;
            info.lastAccessTime = entry.accessed;
            info.lastWriteTime = entry.written;
            hr = PathLastComponent(paths[i], &info.name);
            if (SUCCEEDED(hr))
                hr = MakeBaseName(info.name, &info.baseName);
            if (SUCCEEDED(hr) && entry.folder && folderSizes)
                hr = GetFolderSize(paths[i], &info.size);
            if (SUCCEEDED(hr)) {
                info.path = paths[i];
                // The path moves into the record, so the FreeWideStrQList below skips it.
                paths[i] = nullptr; // the record owns it
            }
        }
        if (FAILED(hr)) {
            FreeFileItemInfo(&info);
            break;
        }
        made.push_back(info);
    }
    FreeWideStrQList(&paths);
    // All or nothing: on any failure the records built so far are freed and items is left
    // untouched.
    if (FAILED(hr)) {
        for (FileItemInfo& info : made)
            FreeFileItemInfo(&info);
        return hr;
    }
    items->insert(items->end(), made.begin(), made.end());
    return S_OK;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

// Adds up the sizes of every file below the folder, recursively; folders contribute nothing of
// their own. Example: a.txt of 10 bytes plus sub/b of 5 bytes gives 15.
HRESULT CVynManager::GetFolderSize(const WCHAR* folder, uint64_t* size) {
    if (folder == nullptr || size == nullptr)
        return E_INVALIDARG;
    QList<WCHAR*> children;
    std::vector<FolderEntry> entries;
    HRESULT hr = ListFolderEntries(folder, &children, &entries);
    uint64_t total = 0;
    for (int i = 0; SUCCEEDED(hr) && i < children.size(); ++i) {
        DWORD isFolder = entries[i].folder ? 1 : 0;
        uint64_t one = entries[i].size;
        // An entry whose name was too long for the find data has its kind and size asked for by
        // path.
        if (!entries[i].known)
            hr = IsFolder(children[i], &isFolder);
        if (SUCCEEDED(hr) && isFolder != 0)
            hr = GetFolderSize(children[i], &one);
        else if (SUCCEEDED(hr) && !entries[i].known)
            hr = GetItemSize(children[i], &one);
        total += one;
    }
    FreeWideStrQList(&children);
    // *size is written only on success, even though the running total keeps growing after a
    // failure.
    if (SUCCEEDED(hr))
        *size = total;
    return hr;
}

HRESULT CVynManager::OpenFileStream(const WCHAR* path, IStream** stream) {
    HRESULT hr = NoHandle();
    return FAILED(hr) ? hr : Positive(OpenContainerFileStream(handle_, path, stream));
}

// Appends to list every item matching pattern in folder itself, then in each subfolder, depth
// first, each as folder plus name. A pattern the find rejects outright (E_INVALIDARG) ends the
// search at once.
HRESULT CVynManager::SearchItems(const WCHAR* pattern, const WCHAR* folder, QList<WCHAR*>* list) {
    if (pattern == nullptr || folder == nullptr || list == nullptr)
        return E_INVALIDARG;
    HRESULT hr = NoHandle();
    if (FAILED(hr))
        return hr;
    Owned search;
    hr = PathJoin(folder, pattern, &search.p);
    if (FAILED(hr))
        return hr;
    ContainerFind* find = nullptr;
    ContainerFindData data = {};
    hr = FindFirstContainerItem(handle_, search.p, &find, &data);
    if (hr == E_INVALIDARG)
        return hr;
    while (SUCCEEDED(hr)) {
        WCHAR* match = nullptr;
        hr = PathJoin(folder, data.name, &match);
        if (FAILED(hr))
            break;
        list->append(match);
        hr = FindNextContainerItem(find, &data);
    }
    if (find != nullptr)
        CloseContainerFind(find);
    // Finding no match is normal; any other find failure is returned before subfolders are
    // searched.
    if (hr != E_FILE_NOT_FOUND && hr != E_NO_MORE_FILES)
        return hr;

    // Then every subfolder, depth first.
    QList<WCHAR*> children;
    hr = ListFolder(folder, &children);
    for (int i = 0; SUCCEEDED(hr) && i < children.size(); ++i) {
        DWORD isFolder = 0;
        hr = IsFolder(children[i], &isFolder);
        if (SUCCEEDED(hr) && isFolder != 0)
            SearchItems(pattern, children[i], list);
    }
    FreeWideStrQList(&children);
    return hr;
}

// The caller's progress callback, watched: a stop it asks for ends the whole
// extraction, while an item that cannot be written only ends that item.
struct CVynManager::ExtractRun {
    ContainerProgress progress = nullptr;
    void* context = nullptr;
    HRESULT stopped = S_OK;
    HRESULT first = S_OK; // the first item's failure
    ExtractReport* report = nullptr;

    // With no callback the extraction simply goes on. A failing callback is recorded as a stop,
    // and its status goes back to the engine, which ends the current file.
    static HRESULT Forward(void* self, uint64_t total, uint64_t done) {
        ExtractRun* run = static_cast<ExtractRun*>(self);
        if (run->progress == nullptr)
            return S_OK;
        const HRESULT hr = run->progress(run->context, total, done);
        if (FAILED(hr))
            run->stopped = hr;
        return hr;
    }
};

// The status returned is, in this order: a stop asked by the callback, the first item's failure,
// the walk's own failure, and finally the batch's commit.
HRESULT CVynManager::ExtractItems(const WCHAR* containerPath, const WCHAR* diskPath,
                                  ContainerProgress progress, void* context,
                                  ExtractReport* report) {
    if (containerPath == nullptr || diskPath == nullptr)
        return E_INVALIDARG;
    ExtractRun run;
    run.progress = progress;
    run.context = context;
    run.report = report;
    // One batch: the seal checks' key operations save the random seed state
    // once, at its end, not every few files.
    Batch batch(this);
    const HRESULT hr = ExtractTree(containerPath, diskPath, &run);
    const HRESULT ended = batch.End();
    if (FAILED(run.stopped))
        return run.stopped;
    if (FAILED(run.first))
        return run.first;
    return FAILED(hr) ? hr : ended;
}

// Extracts one item, a folder with everything in it. An item that fails is
// traced and recorded, and its siblings are extracted all the same; only a
// stop asked by the progress callback ends the walk.
HRESULT CVynManager::ExtractTree(const WCHAR* containerPath, const WCHAR* diskPath,
                                 ExtractRun* run) {
    DWORD folder = 0;
    const HRESULT hr = IsFolder(containerPath, &folder);
    if (FAILED(hr)) {
        // After a stop, later failures are consequences of it and are not recorded.
        if (SUCCEEDED(run->stopped))
            NoteExtractFailure(containerPath, hr, run);
        return hr;
    }
    return ExtractEntry(containerPath, diskPath, folder != 0, run);
}

// The walk below ExtractTree: each folder's listing tells its children's
// kinds, so no child is looked up by its path before it is extracted.
HRESULT CVynManager::ExtractEntry(const WCHAR* containerPath, const WCHAR* diskPath, bool folder,
                                  ExtractRun* run) {
    HRESULT hr = S_OK;
    if (!folder) {
        // Each file successfully written counts once in the report.
        hr = Positive(ExtractContainerFileToDisk(handle_, containerPath, diskPath, 1,
                                                 &ExtractRun::Forward, run));
        if (SUCCEEDED(hr) && run->report != nullptr)
            ++run->report->extracted;
    } else {
        // The disk folder is made before its children are listed; if that fails, the folder is
        // recorded as failed and the children are skipped.
        hr = EnsureDirTree(diskPath);
        QList<WCHAR*> children;
        std::vector<FolderEntry> entries;
        if (SUCCEEDED(hr))
            hr = ListFolderEntries(containerPath, &children, &entries);
        // Results of the children are ignored, so a failed child does not keep its siblings from
        // being extracted; only a stop ends the loop.
        for (int i = 0; SUCCEEDED(hr) && i < children.size() && SUCCEEDED(run->stopped); ++i) {
            Owned name, target;
            HRESULT child = PathLastComponent(children[i], &name.p);
            if (SUCCEEDED(child))
                child = PathJoin(diskPath, name.p, &target.p);
            if (FAILED(child))
                NoteExtractFailure(children[i], child, run);
            else if (entries[i].known)
                ExtractEntry(children[i], target.p, entries[i].folder, run);
            else
                ExtractTree(children[i], target.p, run);
        }
        FreeWideStrQList(&children);
    }
    if (FAILED(hr) && SUCCEEDED(run->stopped))
        NoteExtractFailure(containerPath, hr, run);
    // Positive statuses are folded into S_OK, as elsewhere in this file.
    return FAILED(hr) ? hr : S_OK;
}

// Keeps only the first failure's status, but appends every failed path to the report and traces
// each one when the trace is open.
void CVynManager::NoteExtractFailure(const WCHAR* containerPath, HRESULT status, ExtractRun* run) {
    if (SUCCEEDED(run->first))
        run->first = status;
    if (run->report != nullptr)
        run->report->failed.append(QString::fromWCharArray(containerPath));
    if (TraceIsOpen())
        TraceWrite(TraceGetGlobal(), 3, L"Could not extract %ls: 0x%08X", containerPath,
                   static_cast<unsigned>(status));
}

// Copies or moves one item from source, which may be this manager or another, to targetPath in
// this manager. Folders go child by child; in a move each child is moved in turn and the emptied
// source folder is deleted at the end. Example: moving "/a" holding f to "/b" creates "/b", moves
// "/a/f" to "/b/f", then deletes "/a".
HRESULT CVynManager::CopyOrMove(CVynManager* source, const WCHAR* sourcePath,
                                const WCHAR* targetPath, ContainerProgress progress, void* context,
                                bool move) {
    if (sourcePath == nullptr || targetPath == nullptr)
        return E_INVALIDARG;
    if (source == nullptr || source->handle_ == nullptr || handle_ == nullptr)
        return E_HANDLE;
    DWORD folder = 0;
    HRESULT hr = source->IsFolder(sourcePath, &folder);
    if (FAILED(hr))
        return hr;
    // A folder copied or moved below itself would list the copy made in it
    // again and again, without end: refused before anything is made.
    if (folder != 0 && source->handle_ == handle_ && IsBelow(targetPath, sourcePath))
        return E_VQ_TARGET_NESTED_IN_SOURCE;
    if (folder != 0) {
        hr = CreateFolderPath(targetPath);
        QList<WCHAR*> children;
        if (SUCCEEDED(hr))
            hr = source->ListFolder(sourcePath, &children);
        for (int i = 0; SUCCEEDED(hr) && i < children.size(); ++i) {
            Owned name, target;
            hr = PathLastComponent(children[i], &name.p);
            if (SUCCEEDED(hr))
                hr = PathJoin(targetPath, name.p, &target.p);
            if (SUCCEEDED(hr))
                hr = CopyOrMove(source, children[i], target.p, progress, context, move);
        }
        FreeWideStrQList(&children);
        if (SUCCEEDED(hr) && move)
            hr = source->DeleteItemTree(sourcePath, 1);
    } else if (move && source == this) {
        // Within one container a file is moved, not copied and deleted: a
        // target that names the source itself (names match without regard
        // to case) would otherwise receive the copy the deletion then takes.
        hr = Positive(MoveContainerItem(handle_, sourcePath, targetPath, kContainerReplace));
        if (SUCCEEDED(hr))
            EmitParent(sourcePath);
    } else {
        // Copies within one handle, or across two handles for different managers, replacing the
        // target either way. A move across managers then deletes the source.
        hr = source == this
                 ? Positive(CopyItemWithinContainer(handle_, sourcePath, targetPath,
                                                    kContainerReplace, progress, context))
                 : Positive(CopyItemBetweenContainers(source->handle_, handle_, sourcePath,
                                                      targetPath, kContainerReplace, progress,
                                                      context));
        if (SUCCEEDED(hr) && move) {
            hr = source->DeleteItemTree(sourcePath, 1);
            if (SUCCEEDED(hr))
                source->EmitParent(sourcePath);
        }
    }
    // Every successful copy or move signals the target's parent.
    if (SUCCEEDED(hr))
        EmitParent(targetPath);
    return hr;
}

HRESULT CVynManager::CopyItemsTo(CVynManager* source, const WCHAR* sourcePath,
                                 const WCHAR* targetPath, ContainerProgress progress,
                                 void* context) {
    // The hold is taken on this manager, the target; a different source manager's signals are not
    // held here.
    SignalHold hold(this);
    return CopyOrMove(source, sourcePath, targetPath, progress, context, false);
}

HRESULT CVynManager::CopyItemsWithin(const WCHAR* sourcePath, const WCHAR* targetPath,
                                     ContainerProgress progress, void* context) {
    SignalHold hold(this);
    return CopyOrMove(this, sourcePath, targetPath, progress, context, false);
}

HRESULT CVynManager::MoveItemsTo(CVynManager* source, const WCHAR* sourcePath,
                                 const WCHAR* targetPath, ContainerProgress progress,
                                 void* context) {
    // A null source means the current container in the handler. The lookup returns a plain
    // pointer, which may still be null, and CopyOrMove then fails with E_HANDLE.
    if (source == nullptr)
        CVynManagerHandler::Instance()->GetCurrentManager(&source);
    SignalHold hold(this);
    return CopyOrMove(source, sourcePath, targetPath, progress, context, true);
}

// A single file becomes one rename in the container that signals both parents; a folder goes
// through CopyOrMove under a signal hold.
HRESULT CVynManager::MoveItemsWithin(const WCHAR* sourcePath, const WCHAR* targetPath) {
    if (sourcePath == nullptr || targetPath == nullptr)
        return E_INVALIDARG;
    DWORD folder = 0;
    HRESULT hr = IsFolder(sourcePath, &folder);
    if (FAILED(hr))
        return hr;
    if (folder != 0) {
        SignalHold hold(this);
        return CopyOrMove(this, sourcePath, targetPath, nullptr, nullptr, true);
    }
    hr = Positive(MoveContainerItem(handle_, sourcePath, targetPath, kContainerReplace));
    if (SUCCEEDED(hr)) {
        EmitParent(sourcePath);
        EmitParent(targetPath);
    }
    return hr;
}

BOOL CVynManager::HasExtendedFormat() {
    // With no handle open, this reports FALSE rather than failing.
    return handle_ != nullptr ? HasExtendedCtlFormat(handle_) : FALSE;
}

HRESULT CVynManager::GetCryptoApi(IVQCA** service) {
    HRESULT hr = NoHandle();
    return FAILED(hr) ? hr : Positive(GetContainerCryptoApi(handle_, service));
}

HRESULT CVynManager::GetStorage(IStorage** storage) {
    HRESULT hr = NoHandle();
    return FAILED(hr) ? hr : Positive(GetContainerStorage(handle_, storage));
}

HRESULT CVynManager::GetContainerKey(iEncryptionKey** key) {
    HRESULT hr = NoHandle();
    return FAILED(hr) ? hr : Positive(::GetContainerKey(handle_, key));
}

HRESULT CVynManager::GetWrappings(iCtlWrappings** wrappings) {
    HRESULT hr = NoHandle();
    return FAILED(hr) ? hr : Positive(GetContainerWrappings(handle_, wrappings));
}

HRESULT CVynManager::SetWrappings(iCtlWrappings* wrappings) {
    HRESULT hr = NoHandle();
    return FAILED(hr) ? hr : Positive(SetContainerWrappings(handle_, wrappings));
}

HRESULT CVynManager::GetOpeningAccess(GUID* id, uint32_t* administrator) {
    HRESULT hr = NoHandle();
    return FAILED(hr) ? hr : Positive(GetContainerOpeningAccess(handle_, id, administrator));
}

namespace {

// Catalogue text ids; the product text is filled with the product code's version and the control
// file's version.
constexpr uint32_t kTextProductAndFormat = 0x110164; // product text, control-file version
constexpr uint32_t kTextUnknown = 0x110165;
constexpr uint32_t kTextKeyBits = 0x110166; // bits

// A heap copy of text, or of the default text when text is null.
WCHAR* TextOrDefault(WCHAR* text) {
    if (text != nullptr)
        return text;
    WCHAR* fallback = LoadCatalogString(kTextUnknown);
    WCHAR* copy = fallback != nullptr ? wcsdup(fallback) : nullptr;
    FreeCatalogString(fallback);
    return copy;
}

// A catalogue text moved into a plain heap block.
WCHAR* HeapCopy(WCHAR* catalogText) {
    WCHAR* copy = catalogText != nullptr ? wcsdup(catalogText) : nullptr;
    FreeCatalogString(catalogText);
    return copy;
}

} // namespace

// Builds three display texts (algorithm with key bits, product, creation time) and the weak and
// watermark flags. Each text that could not be built is replaced by the default text. Every out
// pointer is optional, and texts nobody asked for are freed.
HRESULT CVynManager::GetEncryptionInfo(WCHAR** encryption, BOOL* weak, WCHAR** product,
                                       WCHAR** creation, BOOL* watermarkForced) {
    HRESULT hr = NoHandle();
    if (FAILED(hr))
        return hr;
    ComRef<iEncryptionKey> key;
    ComRef<iEncryptedFileProperties> properties;
    hr = ::GetContainerKey(handle_, key.out());
    if (SUCCEEDED(hr))
        hr = GetContainerFileProperties(handle_, properties.out());
    if (FAILED(hr))
        return hr;

    WCHAR* productText = nullptr;
    CountedString code = nullptr;
    // A product text appears only when the product code is present and not empty.
    if (SUCCEEDED(properties->GetProductCode(&code)) && code != nullptr && code[0] != 0) {
        WCHAR* version = nullptr;
        if (SUCCEEDED(FormatProductCodeVersion(code, &version)) && version != nullptr)
            productText = HeapCopy(FormatCatalogString(kTextProductAndFormat, version,
                                                       GetContainerCtlVersion(handle_)));
        free(version);
    }
    CountedStringFree(code);

    // The key size, in bytes, times eight: a 16-byte key gives 128 bits.
    const uint32_t bits = key->GetKeySize() * 8;
    WCHAR* encryptionText = nullptr;
    CountedString algorithm = nullptr;
    if (SUCCEEDED(GetAlgorithmDisplayName(key->GetAlgorithm(), &algorithm)) &&
        algorithm != nullptr) {
        WCHAR* size = FormatCatalogString(kTextKeyBits, bits);
        if (size != nullptr)
            FormatAlloc(&encryptionText, L"%ls - %ls", algorithm, size);
        FreeCatalogString(size);
    }
    CountedStringFree(algorithm);

    WCHAR* creationText = nullptr;
    uint64_t created = 0;
    // A creation time of 0 is taken as unknown and leaves the default text.
    if (SUCCEEDED(properties->GetCreationTime(&created)) && created != 0)
        FormatFileTimeAlloc(&created, &creationText);

    uint32_t forced = 0;
    hr = properties->GetWatermarkForced(&forced);
    // Only the watermark query makes the whole call fail; the texts built so far are freed first.
    if (FAILED(hr)) {
        free(productText);
        free(encryptionText);
        free(creationText);
        return hr;
    }

    if (encryption != nullptr)
        *encryption = TextOrDefault(encryptionText);
    else
        free(encryptionText);
    if (weak != nullptr)
        *weak = bits < GetPolicyDword(kSettingEncryptionKeySize) ? TRUE : FALSE;
    if (product != nullptr)
        *product = TextOrDefault(productText);
    else
        free(productText);
    if (creation != nullptr)
        *creation = TextOrDefault(creationText);
    else
        free(creationText);
    if (watermarkForced != nullptr)
        *watermarkForced = forced != 0 ? TRUE : FALSE;
    return S_OK;
}

HRESULT CVynManager::SetWatermark(const WCHAR* imagePath) {
    HRESULT hr = NoHandle();
    return FAILED(hr) ? hr : Positive(SetContainerWatermark(handle_, imagePath));
}

HRESULT CVynManager::ExportWatermark(WCHAR** path) {
    HRESULT hr = NoHandle();
    return FAILED(hr) ? hr : Positive(ExportContainerWatermark(handle_, path));
}

// Seals the container through the engine, with the caller's progress callback.
HRESULT CVynManager::Seal(ContainerProgress progress, void* context) {
    HRESULT hr = NoHandle();
    return FAILED(hr) ? hr : Positive(SealContainerHandle(handle_, progress, context));
}

HRESULT CVynManager::IsModified(BOOL* modified) {
    HRESULT hr = NoHandle();
    return FAILED(hr) ? hr : Positive(IsContainerModified(handle_, modified));
}

// With no handle open, the container is reported as not read-only.
BOOL CVynManager::IsReadOnly() {
    return handle_ != nullptr ? IsContainerReadOnly(handle_) : FALSE;
}

HRESULT CVynManager::GetContainerId(GUID* id) {
    HRESULT hr = NoHandle();
    return FAILED(hr) ? hr : Positive(::GetContainerId(handle_, id));
}

// Lets the event loop run during long engine work, at most once every 10 milliseconds, and always
// answers S_OK, so it never stops the work itself.
HRESULT CVynManager::ProgressCallback(void* context, uint64_t, uint64_t) {
    if (context == nullptr)
        return E_INVALIDARG;
    auto* manager = static_cast<CVynManager*>(context);
    if (manager->handle_ == nullptr)
        return S_OK;
    const int64_t now = QDateTime::currentMSecsSinceEpoch();
    // lastEventTime_ is per manager: with a last run at 100 ms, a call at 105 skips while one at
    // 111 runs the loop.
    if (now - manager->lastEventTime_ > 10) {
        manager->lastEventTime_ = now;
        QCoreApplication::processEvents();
    }
    return S_OK;
}

// ---- The handler ----
//
// The GUI thread registers and unregisters managers and sets the current
// container; worker jobs look them up. The table and the current id are
// guarded by mutex_, held only for the table's own work and for the managers'
// plain getters (container id, display path), which take no other lock and
// never ask the user. A manager leaves the table under the lock and is closed
// and deleted after it, so a reader holding the lock never meets one half gone;
// a caller that holds it (ManagerRef) keeps it whole until it lets it go, and
// the last holder closes and deletes it.

namespace {
// Guards only the handler pointer; the table inside the handler has a mutex of its own.
std::mutex g_handlerMutex; // guards g_handler itself
CVynManagerHandler* g_handler = nullptr;

// An id of all zero bytes stands for "no container": registering it does nothing, and looking it
// up finds nothing.
bool IsZero(const GUID* id) {
    static const GUID zero = {};
    return memcmp(id, &zero, sizeof zero) == 0;
}

// The id's text form serves as the hash key of managers_.
QString Key(const GUID* id) {
    return QString::fromLatin1(FormatGuidStatic(id));
}

// The deleter of every ManagerRef: closes without compaction, then deletes.
void CloseAndDelete(CVynManager* manager) {
    if (manager == nullptr)
        return;
    manager->Close(0);
    delete manager;
}
} // namespace

// Made on first use under the lock; the pointer stays valid until DestroyInstance.
CVynManagerHandler* CVynManagerHandler::Instance() {
    std::lock_guard<std::mutex> lock(g_handlerMutex);
    if (g_handler == nullptr)
        g_handler = new CVynManagerHandler();
    return g_handler;
}

// The pointer is taken out under the lock and the handler deleted after it, so its destructor's
// work runs without g_handlerMutex held.
void CVynManagerHandler::DestroyInstance() {
    CVynManagerHandler* gone = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_handlerMutex);
        gone = g_handler;
        g_handler = nullptr;
    }
    delete gone;
}

// The table is emptied under mutex_, but references are dropped only after the lock is released,
// so closing the managers never runs under it.
CVynManagerHandler::~CVynManagerHandler() {
    QHash<QString, ManagerRef> held;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held.swap(managers_);
        ids_.clear();
    }
    // Each closed and deleted here, or by its last holder.
    held.clear();
}

// Files manager under id, taking ownership of it. A manager registered already reuses its existing
// holder, so all of its keys share a single deleter. Example: M under A, then under B, leaves A
// and B holding the same reference and ids_ giving B for M.
HRESULT CVynManagerHandler::RegisterManager(CVynManager* manager, const GUID* id) try {
    if (manager == nullptr || id == nullptr)
        return E_INVALIDARG;
    // A zero id is ignored with S_OK, and the manager is not taken over.
    if (IsZero(id))
        return S_OK;
    const QString key = Key(id);
    ManagerRef old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // One owner per manager: one registered already keeps its holder.
        ManagerRef held;
        const auto known = ids_.constFind(manager);
        if (known != ids_.constEnd())
            held = managers_.value(Key(&known.value()));
        if (held == nullptr)
            held = ManagerRef(manager, CloseAndDelete);
        old = managers_.value(key);
        managers_.insert(key, held);
        // The reverse entry is dropped only when another manager loses this key; registering a
        // manager again under its own key keeps its entry.
        if (old != nullptr && old.get() != manager)
            ids_.remove(old.get());
        ids_.insert(manager, *id);
    }
    // A replaced manager is closed and deleted (here, or by its last holder),
    // not leaked.
    old.reset();
    return S_OK;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

// An unknown id still succeeds. The reference leaves the table under the lock, and the close and
// delete happen outside it.
HRESULT CVynManagerHandler::UnregisterManager(const GUID* id) {
    if (id == nullptr)
        return E_INVALIDARG;
    const QString key = Key(id);
    ManagerRef manager;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        manager = managers_.take(key);
        if (manager != nullptr)
            ids_.remove(manager.get());
    }
    manager.reset(); // closed and deleted here, unless someone still holds it
    return S_OK;
}

// The returned reference keeps the manager whole after the lock is released, even if it is
// unregistered meanwhile.
HRESULT CVynManagerHandler::FindManager(const GUID* id, ManagerRef* manager) {
    if (id == nullptr || manager == nullptr)
        return E_INVALIDARG;
    manager->reset();
    if (IsZero(id))
        return S_OK;
    const QString key = Key(id);
    std::lock_guard<std::mutex> lock(mutex_);
    *manager = managers_.value(key);
    return S_OK;
}

HRESULT CVynManagerHandler::GetCurrentManager(ManagerRef* manager) {
    GUID id = {};
    GetCurrentId(&id);
    return FindManager(&id, manager);
}

// Unlike the ManagerRef form, nothing keeps the manager alive once the lock is released; the
// pointer is good only while the manager stays registered.
HRESULT CVynManagerHandler::FindManager(const GUID* id, CVynManager** manager) {
    if (id == nullptr || manager == nullptr)
        return E_INVALIDARG;
    if (IsZero(id)) {
        *manager = nullptr;
        return S_OK;
    }
    const QString key = Key(id);
    std::lock_guard<std::mutex> lock(mutex_);
    *manager = managers_.value(key).get();
    return S_OK;
}

// The reverse lookup: the id a manager was last registered under, or E_NOTFOUND.
HRESULT CVynManagerHandler::FindManagerId(const CVynManager* manager, GUID* id) {
    if (manager == nullptr || id == nullptr)
        return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = ids_.constFind(manager);
    if (found == ids_.constEnd())
        return E_NOTFOUND;
    *id = found.value();
    return S_OK;
}

HRESULT CVynManagerHandler::GetCurrentManager(CVynManager** manager) {
    GUID id = {};
    GetCurrentId(&id);
    return FindManager(&id, manager);
}

// Copied under the lock, so a concurrent SetCurrentId never yields a half-written id.
HRESULT CVynManagerHandler::GetCurrentId(GUID* id) {
    if (id == nullptr)
        return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mutex_);
    *id = currentId_;
    return S_OK;
}

HRESULT CVynManagerHandler::SetCurrentId(GUID id) {
    std::lock_guard<std::mutex> lock(mutex_);
    currentId_ = id;
    return S_OK;
}

// Compares each open container's id with containerId while the lock is held, and returns the first
// match's display path, borrowed or copied as copy says. With no match it succeeds and leaves
// *path untouched; a manager whose id query fails ends the search with that status.
HRESULT CVynManagerHandler::FindPathById(const GUID* containerId, WCHAR** path, BOOL copy) {
    if (containerId == nullptr || path == nullptr)
        return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const ManagerRef& manager : managers_) {
        GUID id = {};
        HRESULT hr = manager->GetContainerId(&id);
        if (FAILED(hr))
            return hr;
        if (memcmp(&id, containerId, sizeof id) == 0)
            return manager->GetDisplayPath(path, copy);
    }
    return S_OK;
}

// *open is 1 only when some registered manager's container has this id; a failing id query ends
// the walk with its status and leaves *open at 0.
HRESULT CVynManagerHandler::IsIdOpen(GUID containerId, DWORD* open) {
    if (open == nullptr)
        return E_INVALIDARG;
    *open = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const ManagerRef& manager : managers_) {
        GUID id = {};
        HRESULT hr = manager->GetContainerId(&id);
        if (FAILED(hr))
            return hr;
        if (memcmp(&id, &containerId, sizeof id) == 0) {
            *open = 1;
            break;
        }
    }
    return S_OK;
}
