// File objects: small objects that each name one item, on the local disk or
// inside an open container, and cache its information (folder or file, size,
// times). Every file operation of the browser and the container manager's
// import of disk trees work on them; they never read or write contents.
//
// CAbstractFile is the common base with one virtual interface. CFSFile is an
// item on the local disk. CVynFile is an item inside an open container: it
// keeps a container manager (null: the current container's) and a
// '/'-separated path inside the container whose root is "/"; its information
// comes from the container manager.
//
// The objects are plain (not reference-counted): whoever creates or receives
// one deletes it. Deleting an object deletes its parent object. After Init
// only the path is known; name, base name, folder flag, size and times come
// with Refresh or SetInfo, and stay a snapshot until the next Refresh.
//
// Unless a method says otherwise it answers E_NOT_INITIALIZED when the object
// has no path yet, E_INVALIDARG for a null output and E_OUTOFMEMORY when a copy
// cannot be made. Text getters hand out a heap copy that the caller frees when
// the copy flag is set, else the object's own string, valid while the object
// lives and until its next Refresh, SetInfo or Init.
#pragma once

#include <cstdint>

#include <QList>

#include "container/manager/iteminfo.h"
#include "runtime/types.h"

// The container manager of one open container.
class CVynManager;

class CAbstractFile {
public:
    virtual ~CAbstractFile();
    CAbstractFile(const CAbstractFile&) = delete;
    CAbstractFile& operator=(const CAbstractFile&) = delete;

    virtual HRESULT GetPath(WCHAR** path, BOOL copy);
    // 1 for a file; for a folder the sum over its children (0 when empty).
    // E_NOT_INITIALIZED before the information is loaded.
    virtual HRESULT CountFiles(DWORD* count);
    // A null manager changes nothing.
    virtual HRESULT SetManager(CVynManager* manager);
    virtual HRESULT GetManager(CVynManager** manager);
    // The object takes ownership of parent (and deletes the one it held);
    // E_INVALIDARG for null.
    virtual HRESULT SetParentObject(CAbstractFile* parent);
    // Takes copies of the record's strings and its flag, size and times and
    // marks the information loaded. A record without a path keeps the object's
    // own path. On failure the object is unchanged.
    virtual HRESULT SetInfo(const FileItemInfo* info);
    // With the copy flag every string is a heap copy (null stays null) and
    // the caller frees the record with FreeFileItemInfo.
    virtual HRESULT GetInfo(FileItemInfo* info, BOOL copy);
    virtual HRESULT IsInfoLoaded(DWORD* loaded);
    // These and the three times answer E_NOT_INITIALIZED before the
    // information is loaded.
    virtual HRESULT IsFolder(DWORD* folder);
    virtual HRESULT GetSize(uint64_t* size);
    virtual HRESULT GetName(WCHAR** name, BOOL copy);
    virtual HRESULT GetBaseName(WCHAR** baseName, BOOL copy);
    virtual HRESULT GetCreationTime(uint64_t* time);
    virtual HRESULT GetLastWriteTime(uint64_t* time);
    virtual HRESULT GetLastAccessTime(uint64_t* time);

    // Takes a copy of the path and keeps the manager; with the parent flag given
    // at construction it also builds the parent object. E_INVALIDARG for a null
    // or empty path. A failure leaves the object as it was.
    virtual HRESULT Init(const WCHAR* path, CVynManager* manager) = 0;
    // Reads the item's current information and replaces the cached one; a
    // failure (E_FILE_NOT_FOUND for a missing item) leaves it unchanged.
    virtual HRESULT Refresh() = 0;
    // 1 when the item exists now.
    virtual HRESULT Exists(DWORD* exists) = 0;
    // 0 for a local item, 1 for an item inside a container.
    virtual HRESULT IsInContainer(DWORD* inContainer) = 0;
    // The folder's children as new objects (parent flag set), each initialised
    // and refreshed, appended in listing order. On success the list holds only
    // them: its previous pointers are dropped, not deleted (they are the
    // caller's). The first failure is returned and the list left as it was.
    // The caller deletes the new objects.
    virtual HRESULT ListChildren(QList<CAbstractFile*>* children) = 0;
    // With newObject clear the held parent object, owned by this object and
    // valid until its next Refresh or its deletion; set, a new object for the
    // parent path that the caller deletes (with this object's manager where the
    // kind passes it on). E_NOT_INITIALIZED when there is no parent (a root, or
    // an object built without the parent flag and not refreshed).
    virtual HRESULT GetParent(CAbstractFile** parent, BOOL newObject);
    // A new object of the same kind for the same item, with the same manager,
    // the same information (when it is loaded) and a parent of its own; null
    // when it cannot be made. The caller deletes it.
    virtual CAbstractFile* Clone();

protected:
    explicit CAbstractFile(BOOL withParent);

    // A new, empty object of the same kind; null when out of memory.
    virtual CAbstractFile* NewSameKind(BOOL withParent) const = 0;
    // Whether CountFiles counts this child (a file) or walks into it (a folder).
    virtual bool IsEnteredByWalks() const { return true; }

    // The parent path of path as a heap string, null for an item that has no
    // parent (a root). By default no item has one.
    virtual HRESULT ParentPathOf(const WCHAR* path, WCHAR** parentPath) const;
    // Whether parents and children made by this object get its manager.
    virtual bool PassesManagerOn() const { return true; }
    // Whether a child whose Init or Refresh failed is left out of the listing
    // instead of failing it.
    virtual bool LeavesOutOfListing(const WCHAR* /*childPath*/) const { return false; }

    // The steps the kinds share. Init's end: takes the heap strings path and
    // parentPath (null when unknown) and the parent object (may be null),
    // keeps the manager and forgets the cached information.
    void CommitInit(WCHAR* path, WCHAR* parentPath, CVynManager* manager, CAbstractFile* parent);
    // Init's common part: takes a copy of path, and with the parent flag its
    // parent path and a parent object (no parent flag), then CommitInit. A
    // failure leaves the object as it was.
    HRESULT InitPath(const WCHAR* path, CVynManager* manager);
    // Replaces the cached information with the record's and marks it loaded,
    // taking the record's heap strings (the record is cleared).
    void CommitInfo(FileItemInfo* owned);
    // A new object of the same kind for path (null path: null and S_OK),
    // initialised with the given parent flag and manager (see PassesManagerOn).
    HRESULT MakeRelative(const WCHAR* path, BOOL withParent, CVynManager* manager,
                         CAbstractFile** made) const;
    // The parent path of path (a heap string the caller frees, also after a
    // failure) and a new parent object for it; both null for a root.
    HRESULT MakeParentOf(const WCHAR* path, BOOL withParent, CVynManager* manager,
                         WCHAR** parentPath, CAbstractFile** parent) const;
    // ListChildren's end: a refreshed child for every entry (a child path, or a
    // name below joinTo when it is given), in order; see ListChildren.
    HRESULT MakeChildren(const WCHAR* joinTo, const QList<WCHAR*>& entries,
                         QList<CAbstractFile*>* children) const;

    BOOL m_withParent;
    WCHAR* m_path = nullptr;
    WCHAR* m_parentPath = nullptr;
    WCHAR* m_name = nullptr;
    WCHAR* m_baseName = nullptr;
    DWORD m_isFolder = 0;
    uint64_t m_size = 0;
    uint64_t m_lastAccessTime = 0;
    uint64_t m_lastWriteTime = 0;
    uint64_t m_creationTime = 0;
    DWORD m_infoLoaded = 0;
    CVynManager* m_manager = nullptr;
    CAbstractFile* m_parent = nullptr;
};

// An item on the local disk, named by an absolute path. Symbolic links are
// followed for the item itself (a link to a folder is a folder, its size that of
// the folder behind it), but CountFiles does not walk into a link to a folder
// below the item, as the folder size does not count what lies behind one, so a
// link loop cannot make a walk endless. A folder's entries that are dangling
// links (the target missing, or a loop of links) name nothing and are left out
// of its listing.
class CFSFile : public CAbstractFile {
public:
    explicit CFSFile(BOOL withParent);
    ~CFSFile() override;

    // E_INVALIDARG also for a path that is not absolute. A root ("/") has no
    // parent object.
    HRESULT Init(const WCHAR* path, CVynManager* manager) override;
    HRESULT Refresh() override;
    HRESULT Exists(DWORD* exists) override;
    HRESULT IsInContainer(DWORD* inContainer) override;
    HRESULT ListChildren(QList<CAbstractFile*>* children) override;
    CAbstractFile* Clone() override;

    // 1 when the item itself is a symbolic link, as of the last Refresh.
    // E_NOT_INITIALIZED before the information is loaded.
    HRESULT IsSymbolicLink(DWORD* link);

protected:
    CAbstractFile* NewSameKind(BOOL withParent) const override;
    bool IsEnteredByWalks() const override;
    HRESULT ParentPathOf(const WCHAR* path, WCHAR** parentPath) const override;
    // Parents and children are made without manager.
    bool PassesManagerOn() const override { return false; }
    // Dangling links.
    bool LeavesOutOfListing(const WCHAR* childPath) const override;

private:
    DWORD m_isLink = 0;
};

// An item inside an open container, named by its path from the root "/". Its
// manager is the container manager of its container; an object without one
// uses the current container's (Refresh keeps the one it found). Without any
// open container the operations that ask the container answer 0x80000006.
class CVynFile : public CAbstractFile {
public:
    explicit CVynFile(BOOL withParent);
    ~CVynFile() override;

    // The root ("/") has no parent object.
    HRESULT Init(const WCHAR* path, CVynManager* manager) override;
    // The root is a folder named "root" (base name too), size 0, no parent.
    HRESULT Refresh() override;
    // The root exists whenever a container is open.
    HRESULT Exists(DWORD* exists) override;
    HRESULT IsInContainer(DWORD* inContainer) override;
    // Children get this object's manager and its folder-size switch.
    HRESULT ListChildren(QList<CAbstractFile*>* children) override;
    // Off: a folder's size is left at 0 (no walk of the files below it), for
    // a caller that sums the sizes of the tree it loads itself.
    void SetFolderSizes(BOOL on) { m_folderSizes = on; }

protected:
    CAbstractFile* NewSameKind(BOOL withParent) const override;
    HRESULT ParentPathOf(const WCHAR* path, WCHAR** parentPath) const override;

private:
    // The held manager, else the current container's; 0x80000006 when no
    // container is open.
    HRESULT ResolveManager(CVynManager** manager) const;

    BOOL m_folderSizes = TRUE;
};
