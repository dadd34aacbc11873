// File objects: the shared base, the local-disk kind and the container kind.
#include "browser/FileObjects.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <vector>

#include <sys/stat.h>

#include "container/manager/VynManager.h"
#include "runtime/catalogue.h"
#include "runtime/checks.h"
#include "runtime/fileutil.h"
#include "runtime/fslayer.h"
#include "runtime/heap.h"
#include "runtime/paths.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/tempfiles.h"

namespace {

// A heap copy that keeps null as null; *copy is null after a failure.
HRESULT DupOrNull(const WCHAR* text, WCHAR** copy) {
    *copy = nullptr;
    // A null text is not an error: the copy stays null and the call succeeds, so optional strings
    // such as the parent path of a root pass through unchanged.
    if (!text)
        return S_OK;
    const HRESULT hr = WideStrDup(text, copy);
    // Resetting here keeps the rule that *copy is null after any failure, whatever WideStrDup left
    // in it.
    if (FAILED(hr))
        *copy = nullptr;
    return hr;
}

// The object's own string, or a copy of it.
HRESULT HandOut(WCHAR* own, WCHAR** out, BOOL copy) {
    // Without copy the caller borrows the object's own string. It stays valid only until
    // CommitInit, CommitInfo or the destructor frees it, and the caller must not free it.
    if (!copy) {
        *out = own;
        return S_OK;
    }
    return DupOrNull(own, out);
}

// A record that frees the strings it holds when it goes out of scope.
struct OwnedInfo {
    // Value-initialised so the destructor frees only the strings actually filled in; once
    // CommitInfo has taken them it clears the record, and the destructor frees nothing.
    FileItemInfo info{};
    ~OwnedInfo() { FreeFileItemInfo(&info); }
};

using ObjectPtr = std::unique_ptr<CAbstractFile>;

// The checks a query starts with: E_INVALIDARG for a null output, then
// E_NOT_INITIALIZED for an object without path.
HRESULT CheckQuery(const void* out, const WCHAR* path) {
    VQ_RUNTIME_CHECK(out != nullptr);
    if (!out)
        return E_INVALIDARG;
    return path ? S_OK : E_NOT_INITIALIZED;
}

// A local path made only of '/': the root, which has no parent folder.
bool IsLocalRoot(const WCHAR* path) {
    // An empty path is not the root, so it goes on to the parent lookup; "/" and "///" are roots.
    if (!*path)
        return false;
    for (; *path; ++path)
        if (*path != L'/')
            return false;
    return true;
}

// Whether the path is a symbolic link itself, and whether it is one that
// leads nowhere (its target missing, or a loop of links).
struct LinkState {
    bool link = false;
    bool dangling = false;
};

// A path that cannot be converted gives both flags false. lstat looks at the link itself, stat at
// its target. Only ENOENT, ENOTDIR or ELOOP mark it dangling; another stat failure such as a
// denied permission leaves it listed. errno is read straight after stat, before free can change
// it.
LinkState ExamineLink(const WCHAR* path) {
    LinkState state;
    char* native = nullptr;
    if (FAILED(WideToLocale(path, &native, nullptr)))
        return state;
    struct stat st;
    state.link = lstat(native, &st) == 0 && S_ISLNK(st.st_mode);
    if (state.link && stat(native, &st) != 0)
        state.dangling = errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
    free(native);
    return state;
}

} // namespace

// ---- CAbstractFile ----

CAbstractFile::CAbstractFile(BOOL withParent) : m_withParent(withParent) {}

// The strings are heap copies made by the runtime and freed with free. The object owns its parent
// object and deletes it with itself.
CAbstractFile::~CAbstractFile() {
    free(m_path);
    free(m_parentPath);
    free(m_name);
    free(m_baseName);
    delete m_parent;
}

HRESULT CAbstractFile::GetPath(WCHAR** path, BOOL copy) {
    if (const HRESULT checked = CheckQuery(path, m_path); FAILED(checked))
        return checked;
    return HandOut(m_path, path, copy);
}

// Counts the files below a folder, recursively; a file counts 1 and an empty folder 0. Example: a
// folder holding two files and a subfolder with one file gives 3. A child not entered by walks
// adds nothing, not even 1. After the first failing child the rest are skipped, that status is
// returned and *count is left untouched.
HRESULT CAbstractFile::CountFiles(DWORD* count) {
    VQ_RUNTIME_CHECK(count != nullptr);
    if (!count)
        return E_INVALIDARG;
    if (!m_path || !m_infoLoaded)
        return E_NOT_INITIALIZED;
    if (!m_isFolder) {
        *count = 1;
        return S_OK;
    }
    QList<CAbstractFile*> children;
    HRESULT hr = ListChildren(&children);
    if (FAILED(hr))
        return hr;
    DWORD total = 0;
    for (CAbstractFile* child : children) {
        // The holder is made before the skip test so that every listed child is deleted, including
        // those skipped after a failure.
        ObjectPtr holder(child);
        if (FAILED(hr) || !child->IsEnteredByWalks())
            continue;
        DWORD below = 0;
        hr = child->CountFiles(&below);
        total += below;
    }
    if (SUCCEEDED(hr))
        *count = total;
    return hr;
}

// A null manager is ignored: the object keeps the one it has, so this call cannot clear it.
HRESULT CAbstractFile::SetManager(CVynManager* manager) {
    if (!m_path)
        return E_NOT_INITIALIZED;
    if (manager)
        m_manager = manager;
    return S_OK;
}

HRESULT CAbstractFile::GetManager(CVynManager** manager) {
    if (const HRESULT checked = CheckQuery(manager, m_path); FAILED(checked))
        return checked;
    *manager = m_manager;
    return S_OK;
}

// The object takes ownership of parent and deletes the one it held before; passing the current
// parent again keeps it alive. A null parent is refused by CheckQuery with E_INVALIDARG.
HRESULT CAbstractFile::SetParentObject(CAbstractFile* parent) {
    if (const HRESULT checked = CheckQuery(parent, m_path); FAILED(checked))
        return checked;
    if (parent != m_parent) {
        delete m_parent;
        m_parent = parent;
    }
    return S_OK;
}

// Every string is copied first, so an allocation failure leaves the object as it was, and
// OwnedInfo frees the partial copies. The path must be copied before the commit because it may be
// m_path itself, which CommitInfo frees.
HRESULT CAbstractFile::SetInfo(const FileItemInfo* info) {
    VQ_RUNTIME_CHECK(info != nullptr);
    if (!info)
        return E_INVALIDARG;
    const WCHAR* path = info->path ? info->path : m_path;
    if (!path)
        return E_INVALIDARG;
    OwnedInfo copy;
    if (FAILED(DupOrNull(path, &copy.info.path)) ||
        FAILED(DupOrNull(info->parentPath, &copy.info.parentPath)) ||
        FAILED(DupOrNull(info->name, &copy.info.name)) ||
        FAILED(DupOrNull(info->baseName, &copy.info.baseName)))
        return E_OUTOFMEMORY;
    copy.info.isFolder = info->isFolder;
    copy.info.size = info->size;
    copy.info.lastAccessTime = info->lastAccessTime;
    copy.info.lastWriteTime = info->lastWriteTime;
    copy.info.creationTime = info->creationTime;
    CommitInfo(&copy.info);
    return S_OK;
}

// With copy set the caller frees the record with FreeFileItemInfo; without it the strings are
// borrowed. Only the path is required: an object whose information is not loaded hands out null
// names and zero values. *info is written only on success.
HRESULT CAbstractFile::GetInfo(FileItemInfo* info, BOOL copy) {
    if (const HRESULT checked = CheckQuery(info, m_path); FAILED(checked))
        return checked;
    FileItemInfo out{};
    if (FAILED(HandOut(m_path, &out.path, copy)) ||
        FAILED(HandOut(m_parentPath, &out.parentPath, copy)) ||
        FAILED(HandOut(m_name, &out.name, copy)) ||
        FAILED(HandOut(m_baseName, &out.baseName, copy))) {
        FreeFileItemInfo(&out); // only reached with copies
        return E_OUTOFMEMORY;
    }
    out.isFolder = m_isFolder;
    out.size = m_size;
    out.lastAccessTime = m_lastAccessTime;
    out.lastWriteTime = m_lastWriteTime;
    out.creationTime = m_creationTime;
    *info = out;
    return S_OK;
}

HRESULT CAbstractFile::IsInfoLoaded(DWORD* loaded) {
    if (const HRESULT checked = CheckQuery(loaded, m_path); FAILED(checked))
        return checked;
    *loaded = m_infoLoaded;
    return S_OK;
}

namespace {

// The getters of cached information share their checks.
template <typename T> HRESULT LoadedValue(const WCHAR* path, DWORD loaded, T value, T* out) {
    if (const HRESULT checked = CheckQuery(out, path); FAILED(checked))
        return checked;
    if (!loaded)
        return E_NOT_INITIALIZED;
    *out = value;
    return S_OK;
}

} // namespace

HRESULT CAbstractFile::IsFolder(DWORD* folder) {
    return LoadedValue(m_path, m_infoLoaded, m_isFolder, folder);
}

HRESULT CAbstractFile::GetSize(uint64_t* size) {
    return LoadedValue(m_path, m_infoLoaded, m_size, size);
}

HRESULT CAbstractFile::GetCreationTime(uint64_t* time) {
    return LoadedValue(m_path, m_infoLoaded, m_creationTime, time);
}

HRESULT CAbstractFile::GetLastWriteTime(uint64_t* time) {
    return LoadedValue(m_path, m_infoLoaded, m_lastWriteTime, time);
}

HRESULT CAbstractFile::GetLastAccessTime(uint64_t* time) {
    return LoadedValue(m_path, m_infoLoaded, m_lastAccessTime, time);
}

HRESULT CAbstractFile::GetName(WCHAR** name, BOOL copy) {
    VQ_RUNTIME_CHECK(name != nullptr);
    if (!name)
        return E_INVALIDARG;
    // The name is known only once the information is; handing out null
    // with success would only move the failure into the caller.
    if (!m_path || !m_name)
        return E_NOT_INITIALIZED;
    return HandOut(m_name, name, copy);
}

HRESULT CAbstractFile::GetBaseName(WCHAR** baseName, BOOL copy) {
    VQ_RUNTIME_CHECK(baseName != nullptr);
    if (!baseName)
        return E_INVALIDARG;
    if (!m_path || !m_baseName)
        return E_NOT_INITIALIZED;
    return HandOut(m_baseName, baseName, copy);
}

// Takes ownership of both paths and resets every cached value, so the object counts as not loaded
// until Refresh or SetInfo. Unlike SetManager it stores the manager even when it is null.
void CAbstractFile::CommitInit(WCHAR* path, WCHAR* parentPath, CVynManager* manager,
                               CAbstractFile* parent) {
    free(m_path);
    free(m_parentPath);
    free(m_name);
    free(m_baseName);
    m_path = path;
    m_parentPath = parentPath;
    m_name = nullptr;
    m_baseName = nullptr;
    m_isFolder = 0;
    m_size = 0;
    m_lastAccessTime = m_lastWriteTime = m_creationTime = 0;
    m_infoLoaded = 0;
    m_manager = manager;
    if (parent != m_parent) {
        delete m_parent;
        m_parent = parent;
    }
}

// Takes ownership of the record's strings and then clears the record, so the caller's OwnedInfo
// does not free them a second time. It leaves the parent object and the manager alone.
void CAbstractFile::CommitInfo(FileItemInfo* owned) {
    free(m_path);
    free(m_parentPath);
    free(m_name);
    free(m_baseName);
    m_path = owned->path;
    m_parentPath = owned->parentPath;
    m_name = owned->name;
    m_baseName = owned->baseName;
    m_isFolder = owned->isFolder;
    m_size = owned->size;
    m_lastAccessTime = owned->lastAccessTime;
    m_lastWriteTime = owned->lastWriteTime;
    m_creationTime = owned->creationTime;
    m_infoLoaded = 1;
    *owned = FileItemInfo{};
}

// The base kind knows no parent: a null parent path, which MakeRelative turns into no parent
// object.
HRESULT CAbstractFile::ParentPathOf(const WCHAR* /*path*/, WCHAR** parentPath) const {
    *parentPath = nullptr;
    return S_OK;
}

// A null path gives success with no object, which is how a root ends up without a parent. The
// manager is passed only when the kind says so, and an object whose Init fails is freed.
HRESULT CAbstractFile::MakeRelative(const WCHAR* path, BOOL withParent, CVynManager* manager,
                                    CAbstractFile** made) const {
    *made = nullptr;
    if (!path)
        return S_OK;
    ObjectPtr object(NewSameKind(withParent));
    if (!object)
        return E_OUTOFMEMORY;
    const HRESULT hr = object->Init(path, PassesManagerOn() ? manager : nullptr);
    if (FAILED(hr))
        return hr;
    *made = object.release();
    return S_OK;
}

// *parentPath belongs to the caller as soon as it is set, even when making the parent object fails
// afterwards.
HRESULT CAbstractFile::MakeParentOf(const WCHAR* path, BOOL withParent, CVynManager* manager,
                                    WCHAR** parentPath, CAbstractFile** parent) const {
    *parentPath = nullptr;
    *parent = nullptr;
    const HRESULT hr = ParentPathOf(path, parentPath);
    if (FAILED(hr))
        return hr;
    return MakeRelative(*parentPath, withParent, manager, parent);
}

// The parent object is made without a parent of its own, so each Init builds one level above the
// item rather than a chain up to the root.
HRESULT CAbstractFile::InitPath(const WCHAR* path, CVynManager* manager) {
    WCHAR* raw = nullptr;
    HRESULT hr = WideStrDup(path, &raw);
    if (FAILED(hr))
        return hr;
    HeapText copy(raw);
    HeapText parentPath;
    CAbstractFile* parent = nullptr;
    if (m_withParent) {
        raw = nullptr;
        hr = MakeParentOf(path, FALSE, manager, &raw, &parent);
        // The path is taken into parentPath before the status is tested, so a path handed back
        // together with a failing parent object is still freed.
        parentPath.reset(raw);
        if (FAILED(hr))
            return hr;
    }
    // Nothing is committed until every step has succeeded, so a failing Init leaves the object in
    // its former state.
    CommitInit(copy.release(), parentPath.release(), manager, parent);
    return S_OK;
}

// With joinTo null the entries are used as full paths. Each child is made with the parent flag set
// and refreshed. One failure that the kind does not leave out abandons the whole listing, freeing
// the children made so far, and *children is written only on success.
HRESULT CAbstractFile::MakeChildren(const WCHAR* joinTo, const QList<WCHAR*>& entries,
                                    QList<CAbstractFile*>* children) const {
    // The objects made so far are freed on every way out.
    struct Made {
        QList<CAbstractFile*> list;
        ~Made() { qDeleteAll(list); }
    } made;
    for (const WCHAR* entry : entries) {
        HeapText joined;
        if (joinTo) {
            WCHAR* raw = nullptr;
            const HRESULT hr = PathJoin(joinTo, entry, &raw);
            if (FAILED(hr))
                return hr;
            joined.reset(raw);
        }
        const WCHAR* childPath = joinTo ? joined.get() : entry;
        ObjectPtr child(NewSameKind(TRUE));
        if (!child)
            return E_OUTOFMEMORY;
        HRESULT hr = child->Init(childPath, PassesManagerOn() ? m_manager : nullptr);
        if (SUCCEEDED(hr))
            hr = child->Refresh();
        // Only a child that failed is asked about; a child that refreshed successfully is always
        // kept.
        if (FAILED(hr) && LeavesOutOfListing(childPath))
            continue;
        if (FAILED(hr))
            return hr;
        // The child is appended before the unique_ptr lets go of it, so if the append throws the
        // child is still freed.
        made.list.append(child.get());
        child.release();
    }
    children->swap(made.list);
    made.list.clear();
    return S_OK;
}

// Without newObject the cached parent is borrowed and stays owned by this object; with it a fresh
// object is built, which the caller deletes. A root gives E_NOT_INITIALIZED either way.
HRESULT CAbstractFile::GetParent(CAbstractFile** parent, BOOL newObject) {
    VQ_RUNTIME_CHECK(parent != nullptr);
    if (!parent)
        return E_INVALIDARG;
    *parent = nullptr;
    if (!m_path)
        return E_NOT_INITIALIZED;
    if (!newObject) {
        if (!m_parent)
            return E_NOT_INITIALIZED;
        *parent = m_parent;
        return S_OK;
    }
    if (!m_parentPath)
        return E_NOT_INITIALIZED;
    return MakeRelative(m_parentPath, TRUE, m_manager, parent);
}

// Builds a new object of the same kind on the same path and manager and copies the cached
// information when it is loaded. A root's E_NOT_INITIALIZED simply leaves the clone without a
// parent. Any other failure frees the partial clone and returns null.
CAbstractFile* CAbstractFile::Clone() {
    if (!m_path)
        return nullptr;
    ObjectPtr clone(NewSameKind(TRUE));
    if (!clone || FAILED(clone->Init(m_path, m_manager)))
        return nullptr;
    if (m_infoLoaded) {
        FileItemInfo info{};
        if (FAILED(GetInfo(&info, FALSE)) || FAILED(clone->SetInfo(&info)))
            return nullptr;
    }
    CAbstractFile* parent = nullptr;
    const HRESULT hr = GetParent(&parent, TRUE);
    if (SUCCEEDED(hr))
        clone->SetParentObject(parent);
    else if (hr != E_NOT_INITIALIZED)
        return nullptr;
    return clone.release();
}

// ---- CFSFile ----

CFSFile::CFSFile(BOOL withParent) : CAbstractFile(withParent) {}

CFSFile::~CFSFile() = default;

// nothrow makes an allocation failure return null, which the callers turn into E_OUTOFMEMORY.
CAbstractFile* CFSFile::NewSameKind(BOOL withParent) const {
    return new (std::nothrow) CFSFile(withParent);
}

// A link to a folder is not descended: a link pointing back to one of its own ancestors would
// otherwise make CountFiles recurse without end. Links to files still count as files.
bool CFSFile::IsEnteredByWalks() const {
    return !(m_isLink && m_isFolder);
}

// A root has no parent: success with a null path.
HRESULT CFSFile::ParentPathOf(const WCHAR* path, WCHAR** parentPath) const {
    *parentPath = nullptr;
    return IsLocalRoot(path) ? S_OK : PathGetParent(path, parentPath);
}

bool CFSFile::LeavesOutOfListing(const WCHAR* childPath) const {
    // A dangling link names nothing that could be listed, sized or copied.
    return ExamineLink(childPath).dangling;
}

HRESULT CFSFile::Init(const WCHAR* path, CVynManager* manager) {
    VQ_RUNTIME_CHECK(path != nullptr);
    // Local items are named by absolute paths: a relative one would name
    // whatever the process's current folder holds, and has no parent folder
    // that the path could tell.
    if (!path || path[0] != L'/')
        return E_INVALIDARG;
    const HRESULT hr = InitPath(path, manager);
    if (FAILED(hr))
        return hr;
    // InitPath leaves the link flag as it was, so it is cleared here until Refresh determines it.
    m_isLink = 0;
    return S_OK;
}

// Unlike InitPath, the parent object built here has its own parent and no manager. All the
// information is gathered into fresh before anything is committed, so a failing refresh keeps the
// old state.
HRESULT CFSFile::Refresh() {
    if (!m_path)
        return E_NOT_INITIALIZED;
    OwnedInfo fresh;
    FileItemInfo& info = fresh.info;
    HRESULT hr = WideStrDup(m_path, &info.path);
    if (FAILED(hr))
        return hr;
    CAbstractFile* made = nullptr;
    // MakeParentOf stores the parent path in the record even when it then fails, and OwnedInfo
    // frees it.
    hr = MakeParentOf(m_path, TRUE, nullptr, &info.parentPath, &made);
    if (FAILED(hr))
        return hr;
    ObjectPtr parent(made);
    hr = PathLastComponent(m_path, &info.name);
    if (SUCCEEDED(hr))
        hr = MakeBaseName(info.name, &info.baseName);
    if (FAILED(hr))
        return hr;

    BOOL isDirectory = FALSE;
    hr = FsIsDirectory(m_path, &isDirectory);
    if (FAILED(hr))
        return hr;
    hr = FsGetInfo(m_path, nullptr, &info.creationTime, &info.lastAccessTime, &info.lastWriteTime,
                   &info.size);
    if (FAILED(hr))
        return hr;
    info.isFolder = isDirectory ? 1 : 0;
    if (isDirectory) {
        // A folder's size is that of its whole tree, so refreshing a folder walks everything
        // beneath it.
        hr = GetDirTreeSize(m_path, &info.size);
        if (FAILED(hr))
            return hr;
    }
    // The link flag comes from lstat, independently of the directory and size queries.
    const DWORD isLink = ExamineLink(m_path).link ? 1 : 0;

    CommitInfo(&info);
    delete m_parent;
    m_parent = parent.release();
    m_isLink = isLink;
    return S_OK;
}

HRESULT CFSFile::Exists(DWORD* exists) {
    if (const HRESULT checked = CheckQuery(exists, m_path); FAILED(checked))
        return checked;
    *exists = (IsExistingDir(m_path) || IsExistingFile(m_path)) ? 1 : 0;
    return S_OK;
}

// Always 0 for the local kind, as long as the object has a path.
HRESULT CFSFile::IsInContainer(DWORD* inContainer) {
    if (const HRESULT checked = CheckQuery(inContainer, m_path); FAILED(checked))
        return checked;
    *inContainer = 0;
    return S_OK;
}

// The names come from the runtime and the listing only borrows them; the held struct frees them
// after MakeChildren has copied what it needs. An allocation failure thrown by QList becomes
// E_OUTOFMEMORY.
HRESULT CFSFile::ListChildren(QList<CAbstractFile*>* children) try {
    if (const HRESULT checked = CheckQuery(children, m_path); FAILED(checked))
        return checked;
    WCHAR** names = nullptr;
    uint32_t count = 0;
    const HRESULT hr = ListDirNames(m_path, &names, &count);
    if (FAILED(hr))
        return hr;
    // The names are freed on every way out.
    struct Names {
        WCHAR** names;
        uint32_t count;
        ~Names() {
            for (uint32_t i = 0; i < count; ++i)
                free(names[i]);
            free(names);
        }
    } held{names, count};
    QList<WCHAR*> entries;
    for (uint32_t i = 0; i < count; ++i)
        entries.append(names[i]);
    return MakeChildren(m_path, entries, children);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

// The base Clone goes through Init, which clears the link flag, so the flag is copied back here.
CAbstractFile* CFSFile::Clone() {
    CAbstractFile* clone = CAbstractFile::Clone();
    if (clone)
        static_cast<CFSFile*>(clone)->m_isLink = m_isLink;
    return clone;
}

// Depends on the loaded flag; after a SetInfo without a Refresh it reports the 0 that Init set.
HRESULT CFSFile::IsSymbolicLink(DWORD* link) {
    return LoadedValue(m_path, m_infoLoaded, m_isLink, link);
}

// ---- CVynFile ----

namespace {

// The status of an operation that needs an open container when none is open.
constexpr HRESULT kNoOpenContainer = static_cast<HRESULT>(0x80000006);

// A failing root test counts as not a root, so such a path goes on to the parent lookup.
bool IsContainerRoot(const WCHAR* path) {
    int root = 0;
    return SUCCEEDED(IsRootPath(path, &root)) && root != 0;
}

} // namespace

CVynFile::CVynFile(BOOL withParent) : CAbstractFile(withParent) {}

CVynFile::~CVynFile() = default;

// Copies m_folderSizes, so children and parents query the manager in the same way as the object
// that made them.
CAbstractFile* CVynFile::NewSameKind(BOOL withParent) const {
    auto* made = new (std::nothrow) CVynFile(withParent);
    if (made)
        made->m_folderSizes = m_folderSizes;
    return made;
}

// The object's own manager comes first. Otherwise the current container's manager is looked up
// again on every call, so an object without its own manager follows whichever container is current
// at that moment.
HRESULT CVynFile::ResolveManager(CVynManager** manager) const {
    *manager = m_manager;
    if (*manager)
        return S_OK;
    const HRESULT hr = CVynManagerHandler::Instance()->GetCurrentManager(manager);
    if (FAILED(hr))
        return hr;
    return *manager ? S_OK : kNoOpenContainer;
}

HRESULT CVynFile::ParentPathOf(const WCHAR* path, WCHAR** parentPath) const {
    *parentPath = nullptr;
    return IsContainerRoot(path) ? S_OK : PathGetParentInternal(path, parentPath);
}

// Unlike disk paths, container paths need not begin with '/'; only an empty path is refused.
HRESULT CVynFile::Init(const WCHAR* path, CVynManager* manager) {
    VQ_RUNTIME_CHECK(path != nullptr);
    if (!path || !*path)
        return E_INVALIDARG;
    return InitPath(path, manager);
}

HRESULT CVynFile::Refresh() {
    if (!m_path)
        return E_NOT_INITIALIZED;
    CVynManager* manager = nullptr;
    HRESULT hr = ResolveManager(&manager);
    if (FAILED(hr))
        return hr;
    OwnedInfo fresh;
    FileItemInfo& info = fresh.info;
    hr = manager->GetItemInfo(m_path, &info, m_folderSizes);
    if (FAILED(hr))
        return hr;
    // Parents keep the child's manager: without it a parent of an item of a
    // container that is not the current one would name an item of another
    // container.
    free(info.parentPath);
    CAbstractFile* made = nullptr;
    hr = MakeParentOf(m_path, FALSE, manager, &info.parentPath, &made);
    if (FAILED(hr))
        return hr;
    ObjectPtr parent(made);
    CommitInfo(&info);
    // After a refresh the object keeps the manager it used, so later calls stay on this container
    // even when the current one changes.
    m_manager = manager;
    delete m_parent;
    m_parent = parent.release();
    return S_OK;
}

// Asks the container's manager rather than the disk; E_NOT_INITIALIZED comes first, then
// kNoOpenContainer.
HRESULT CVynFile::Exists(DWORD* exists) {
    if (const HRESULT checked = CheckQuery(exists, m_path); FAILED(checked))
        return checked;
    CVynManager* manager = nullptr;
    HRESULT hr = ResolveManager(&manager);
    if (FAILED(hr))
        return hr;
    DWORD found = 0;
    hr = manager->ItemExists(m_path, &found);
    if (FAILED(hr))
        return hr;
    *exists = found ? 1 : 0;
    return S_OK;
}

// Always 1 for the container kind, as long as the object has a path.
HRESULT CVynFile::IsInContainer(DWORD* inContainer) {
    if (const HRESULT checked = CheckQuery(inContainer, m_path); FAILED(checked))
        return checked;
    *inContainer = 1;
    return S_OK;
}

HRESULT CVynFile::ListChildren(QList<CAbstractFile*>* children) try {
    if (const HRESULT checked = CheckQuery(children, m_path); FAILED(checked))
        return checked;
    CVynManager* manager = nullptr;
    HRESULT hr = ResolveManager(&manager);
    if (FAILED(hr))
        return hr;
    // One listing gives every child's information: no lookup of each child
    // by its path (a folder of many items would pay one search of the
    // catalogue each).
    struct Infos {
        std::vector<FileItemInfo> list;
        ~Infos() {
            for (FileItemInfo& info : list)
                FreeFileItemInfo(&info);
        }
    } infos;
    hr = manager->ListFolderInfo(m_path, m_folderSizes, &infos.list);
    if (FAILED(hr))
        return hr;
    struct Made {
        QList<CAbstractFile*> list;
        ~Made() { qDeleteAll(list); }
    } made;
    // The reservation can throw, and the handler at the end turns that into E_OUTOFMEMORY.
    made.list.reserve(static_cast<int>(infos.list.size()));
    for (FileItemInfo& info : infos.list) {
        std::unique_ptr<CVynFile> child(static_cast<CVynFile*>(NewSameKind(TRUE)));
        if (!child)
            return E_OUTOFMEMORY;
        // Children get the manager this listing used, so they stay on the same container; Init
        // also builds each child's parent object.
        hr = child->Init(info.path, manager);
        if (FAILED(hr))
            return hr;
        // The parent path Init found; the rest from the listing.
        hr = WideStrDup(child->m_parentPath, &info.parentPath);
        if (FAILED(hr))
            return hr;
        // The child takes the listing's strings and the record is cleared, so the Infos destructor
        // frees nothing for it.
        child->CommitInfo(&info);
        made.list.append(child.release());
    }
    children->swap(made.list);
    return S_OK;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}
