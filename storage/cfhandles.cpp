// The handle tree of an open compound file: opening children, orphaning the
// handles under a storage when an element goes away beneath them, releasing
// handles (a storage waits for its children), enumeration, and the element
// changes destroy, rename, set class and set times.
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "runtime/status.h"
#include "runtime/strings.h"
#include "storage/internal/cfinternal.h"

namespace {

// Removes h from the doubly linked list at *head by joining its neighbours, moving *head on only
// when h was its first element. It then clears both links, so h can be pushed onto another list
// right away, as the orphaning loops do.
template <typename Handle> void Unlink(Handle** head, Handle* h) {
    if (h->prev != nullptr)
        h->prev->next = h->next;
    else if (*head == h)
        *head = h->next;
    if (h->next != nullptr)
        h->next->prev = h->prev;
    h->prev = h->next = nullptr;
}

// Inserts h at the front in constant time, so each list holds its handles newest first, and an
// earlier list membership of h is simply overwritten.
template <typename Handle> void Push(Handle** head, Handle* h) {
    h->prev = nullptr;
    h->next = *head;
    if (*head != nullptr)
        (*head)->prev = h;
    *head = h;
}

// A storage with any handle still under it, live or orphaned, cannot be freed yet; the release
// paths mark it pending instead and retry when the last of these handles goes.
bool HasHandles(const CFStorageHandle* s) {
    return s->streams != nullptr || s->enums != nullptr || s->children != nullptr ||
           s->orphanStreams != nullptr || s->orphanEnums != nullptr || s->orphanStorages != nullptr;
}

// Moves every live handle under s into s's orphan lists, recursively.
void OrphanAll(CFStorageHandle* s) {
    while (s->streams != nullptr) {
        CFStreamHandle* h = s->streams;
        Unlink(&s->streams, h);
        h->flags |= eCFHandleOrphaned;
        Push(&s->orphanStreams, h);
    }
    while (s->enums != nullptr) {
        CFEnumHandle* e = s->enums;
        Unlink(&s->enums, e);
        e->flags |= eCFHandleOrphaned;
        Push(&s->orphanEnums, e);
    }
    while (s->children != nullptr) {
        CFStorageHandle* c = s->children;
        Unlink(&s->children, c);
        // Each child is flagged and its own subtree orphaned before it joins s's orphan list, so
        // every handle at any depth fails the CFValid checks from now on.
        c->flags |= eCFHandleOrphaned;
        OrphanAll(c);
        Push(&s->orphanStorages, c);
    }
}

// An orphaned storage goes before handles that were orphaned under it: they
// move up to its parent's orphan lists, which keeps the file open (and every
// pointer they hold valid) until their holders release them too.
void HandOrphansUp(CFStorageHandle* s) {
    CFStorageHandle* up = s->parent;
    // OrphanAll runs first so that live handles under s are also flagged and swept into its orphan
    // lists, then all three lists are moved to the parent. The parent must exist: FreeChild calls
    // this only for a child storage.
    OrphanAll(s);
    while (s->orphanStreams != nullptr) {
        CFStreamHandle* h = s->orphanStreams;
        Unlink(&s->orphanStreams, h);
        // The back pointer is rewritten so that a later CFReleaseStreamHandle unlinks h from up's
        // list rather than from the record about to be freed.
        h->s.parent = up;
        Push(&up->orphanStreams, h);
    }
    while (s->orphanEnums != nullptr) {
        CFEnumHandle* e = s->orphanEnums;
        Unlink(&s->orphanEnums, e);
        e->storage = up;
        Push(&up->orphanEnums, e);
    }
    while (s->orphanStorages != nullptr) {
        CFStorageHandle* c = s->orphanStorages;
        Unlink(&s->orphanStorages, c);
        c->parent = up;
        Push(&up->orphanStorages, c);
    }
}

void FreeStorageRecord(CFStorageHandle* s) {
    // Zeroing the tags before free means the record no longer passes the CFTaggedStorage tag test.
    CFTreeFree(&s->tree);
    s->tagHead = s->tagTail = 0;
    free(s);
}

// Takes a child storage out of its parent's list and frees it.
void FreeChild(CFStorageHandle* s) {
    CFStorageHandle* parent = s->parent;
    // An orphaned storage sits in its parent's orphan list and may still carry orphans of its own,
    // which are handed up before its record goes away; a live child sits in children.
    if (s->flags & eCFHandleOrphaned) {
        HandOrphansUp(s);
        Unlink(&parent->orphanStorages, s);
    } else {
        Unlink(&parent->children, s);
    }
    FreeStorageRecord(s);
}

// Declared ahead because ContinueParent and ReleaseNode call each other.
void ReleaseNode(CFStorageHandle* node);

// After a handle below `parent` went: a parent whose own release waits for its
// children goes on with it.
void ContinueParent(CFStorageHandle* parent) {
    if (parent != nullptr && (parent->flags & eCFHandleReleasePending))
        ReleaseNode(parent);
}

// Climbs the tree as long as ancestors are waiting. Example: root R is pending with only child C
// left; releasing C finds no handles, frees C, sees R pending, loops with node = R, finds R empty
// and takes the root branch.
void ReleaseNode(CFStorageHandle* node) {
    for (;;) {
        if (HasHandles(node)) {
            node->flags |= eCFHandleReleasePending;
            return;
        }
        CFStorageHandle* parent = node->parent;
        if (parent != nullptr) {
            FreeChild(node);
            if (!(parent->flags & eCFHandleReleasePending))
                return;
            node = parent;
            continue;
        }
        CFFile* file = node->file;
        // Compaction runs only for writable files that allow it, and its result is ignored.
        if (!(file->flags & (eCFReadOnly | eCFNoCompaction)))
            CFCompactIfWasteful(file); // the release reports its own result
        Unlink(&file->roots, node);
        FreeStorageRecord(node);
        // The file itself is freed only when its last root handle goes; otherwise it is marked as
        // outliving this root.
        if (file->roots == nullptr) {
            CFSelfCheck(file, "the close");
            CFFreeFile(file, 1);
        } else
            file->flags |= eCFOutlivesRoot;
        return;
    }
}

HRESULT NameToUtf16(const WCHAR* name, uint32_t maxName, uint16_t** utf16, uint32_t* units) {
    // The length is checked twice, once in wide characters before converting and once in UTF-16
    // units after. The unit count can be larger, for example when a character outside the basic
    // plane becomes a surrogate pair. On failure nothing is left allocated; on success the caller
    // frees *utf16.
    if (wcslen(name) > maxName)
        return E_CF_NAME_TOO_LONG;
    size_t n = 0;
    if (FAILED(WideToUtf16(name, utf16, &n)))
        return E_OUTOFMEMORY;
    if (n > maxName) {
        free(*utf16);
        *utf16 = nullptr;
        return E_CF_NAME_TOO_LONG;
    }
    *units = static_cast<uint32_t>(n);
    return S_OK;
}

// Every enumerator of the storage about to return entry `index` moves on.
void MoveEnumeratorsOn(CFStorageHandle* storage, uint32_t index) {
    // Enumerators whose next entry is index step past it, with no stat filled, before that entry
    // is changed or removed.
    for (CFEnumHandle* e = storage->enums; e != nullptr; e = e->next)
        if (e->entryIndex == index)
            CFEnumAdvance(e, nullptr);
}

// Follows a chain to its end, freeing each unit on the way when `free`.
HRESULT FollowChain(CFFile* file, bool mini, uint32_t unit, bool free) {
    // The limit is the number of units the file can hold. For example, 100 sectors of 512 bytes
    // with 64 byte mini sectors give 800 mini units. A walk longer than that must loop, so it is
    // reported as corrupt instead of spinning forever.
    uint64_t left =
        mini ? static_cast<uint64_t>(file->sectorCount) * (file->sectorSize / file->miniSectorSize)
             : file->sectorCount;
    while (unit != CF_ENDOFCHAIN) {
        if (unit > CF_MAXREGSECT || left-- == 0)
            return E_CF_CORRUPT;
        uint32_t next = 0;
        // The next link is read before the unit is marked free, so the walk can go on after the
        // link is overwritten.
        HRESULT hr = mini ? CFMiniFatGet(file, unit, &next) : CFFatGet(file, unit, &next);
        if (SUCCEEDED(hr) && free)
            hr = mini ? CFMiniFatLink(file, unit, CF_FREESECT) : CFFatLink(file, unit, CF_FREESECT);
        if (FAILED(hr))
            return hr;
        unit = next;
    }
    return S_OK;
}

HRESULT WalkChain(CFFile* file, bool mini, uint32_t unit) {
    // Only validates that the chain ends properly; no table is changed.
    return FollowChain(file, mini, unit, false);
}

HRESULT FreeChain(CFFile* file, bool mini, uint32_t unit) {
    return FollowChain(file, mini, unit, true);
}

// Writes entry `index` as destroyed through its parent's tree.
HRESULT ClearEntry(CFStorageHandle* parent, uint32_t index) {
    // The entry is built in a zeroed buffer of the long size, and its three tree links are set to
    // CF_NOSTREAM, so everything but the links is zero. It is written through the parent's tree
    // and the directory is flushed.
    uint8_t bytes[CF_LONG_ENTRY_SIZE] = {};
    CFEntry cleared(bytes, parent->file->longNames());
    cleared.setLeft(CF_NOSTREAM);
    cleared.setRight(CF_NOSTREAM);
    cleared.setChild(CF_NOSTREAM);
    HRESULT hr = CFWriteEntry(parent, index, bytes);
    if (SUCCEEDED(hr))
        hr = CFDirFlush(parent->file);
    return hr;
}

HRESULT DestroyStorage(CFStorageHandle* parent, const WCHAR* name, uint32_t index) {
    CFStorageHandle* inner = nullptr;
    // The take-over open first orphans every live handle under parent, then opens the child as
    // inner.
    HRESULT hr = CFOpenStorageChild(parent, name, eCFHandleTakeOver, &inner);
    if (FAILED(hr))
        return hr;
    // Repeatedly destroys the first remaining child, which recurses through CFDestroyChild for
    // nested storages, until the tree is empty or a step fails.
    for (;;) {
        CFTreeNode* first = nullptr;
        hr = CFTreeFirst(inner, &first);
        if (FAILED(hr) || first == nullptr)
            break;
        CFElementStat stat;
        hr = CFFillStat(inner->file, &stat, first->entry);
        if (SUCCEEDED(hr))
            hr = CFDestroyChild(inner, stat.name);
        if (FAILED(hr))
            break;
    }
    // inner is released whether or not emptying succeeded. The entry is cleared only when every
    // child is gone.
    CFReleaseInternal(inner);
    if (FAILED(hr))
        return hr;
    return ClearEntry(parent, index);
}

HRESULT DestroyStream(CFStorageHandle* parent, uint32_t index, const uint8_t* entry) {
    CFFile* file = parent->file;
    CFEntry view(const_cast<uint8_t*>(entry), file->longNames());
    const uint32_t start = view.start();
    // A stream whose units the tables do not place, or a chain that cannot be
    // followed to its end (beyond the file, beyond the mini FAT), is left in
    // place, its handles open: freeing units it may not own, or part of its
    // chain after its entry is gone, would leave the rest claimed by nothing.
    bool mini = false;
    // The placement decides whether the chain runs through the mini FAT or the regular FAT, and
    // the whole chain is validated before anything changes.
    HRESULT hr = CFStreamPlacement(file, entry, &mini);
    if (SUCCEEDED(hr))
        hr = WalkChain(file, mini, start);
    if (FAILED(hr))
        return hr;
    // The take-over: every open handle of this stream is cut off.
    for (CFStreamHandle* h = parent->streams; h != nullptr;) {
        CFStreamHandle* next = h->next;
        if (h->s.entryIndex == index) {
            Unlink(&parent->streams, h);
            h->flags |= eCFHandleOrphaned;
            Push(&parent->orphanStreams, h);
        }
        h = next;
    }
    // The entry is cleared before the chain is freed. A failure here leaves every unit still
    // allocated.
    hr = ClearEntry(parent, index);
    if (FAILED(hr))
        return hr;
    hr = FreeChain(file, mini, start);
    // Both tables are flushed even if freeing stopped partway. A freeing error is reported before
    // a flush error.
    HRESULT flushed = CFMiniFatFlush(file);
    if (SUCCEEDED(flushed))
        flushed = CFFatFlush(file);
    return FAILED(hr) ? hr : flushed;
}

} // namespace

// ---- Handle tests ----

bool CFTaggedStorage(const CFStorageHandle* s) {
    // Each handle type carries a head and tail tag pair; a null pointer or mismatched tags fail.
    return s != nullptr && s->tagHead == CF_TAG_STG1 && s->tagTail == CF_TAG_STG2;
}
bool CFTaggedStream(const CFStreamHandle* s) {
    return s != nullptr && s->tagHead == CF_TAG_STM1 && s->tagTail == CF_TAG_STM2;
}
bool CFTaggedEnum(const CFEnumHandle* e) {
    return e != nullptr && e->tagHead == CF_TAG_STE1 && e->tagTail == CF_TAG_STE2;
}

// A handle that is waiting on its children or has been cut off still has intact tags but is no
// longer valid for use.
constexpr uint32_t kDeadFlags = eCFHandleReleasePending | eCFHandleOrphaned;

bool CFValidStorage(const CFStorageHandle* s) {
    return CFTaggedStorage(s) && !(s->flags & kDeadFlags);
}
bool CFValidStream(const CFStreamHandle* s) {
    return CFTaggedStream(s) && !(s->flags & kDeadFlags);
}
bool CFValidEnum(const CFEnumHandle* e) {
    return CFTaggedEnum(e) && !(e->flags & kDeadFlags);
}

// ---- Opening and releasing ----

HRESULT CFOpenStorageChild(CFStorageHandle* parent, const WCHAR* name, uint32_t flags,
                           CFStorageHandle** storage) {
    if (flags & eCFHandleTakeOver) {
        uint32_t index = 0;
        // The lookup comes first, so a name that does not exist orphans nothing.
        HRESULT hr = CFLookup(parent, name, nullptr, &index);
        if (FAILED(hr))
            return hr;
        // The take-over cuts off every live handle under parent, not only those of this child. The
        // flag is then stripped before the entry is opened.
        OrphanAll(parent);
    }
    return CFOpenStorageEntry(parent, name, flags & ~eCFHandleTakeOver, storage);
}

HRESULT CFOpenStreamChild(CFStorageHandle* parent, const WCHAR* name, uint32_t flags,
                          CFStreamHandle** stream) {
    if (flags & eCFHandleTakeOver) {
        uint32_t index = 0;
        HRESULT hr = CFLookup(parent, name, nullptr, &index);
        if (FAILED(hr))
            return hr;
        // For streams, the take-over orphans only the handles open on this same entry index.
        for (CFStreamHandle* h = parent->streams; h != nullptr;) {
            CFStreamHandle* next = h->next;
            if (h->s.entryIndex == index) {
                Unlink(&parent->streams, h);
                h->flags |= eCFHandleOrphaned;
                Push(&parent->orphanStreams, h);
            }
            h = next;
        }
    }
    return CFOpenStreamEntry(parent, name, flags & ~eCFHandleTakeOver, stream);
}

void CFReleaseInternal(CFStorageHandle* s) {
    // The holder count never goes below zero. At zero the storage is either marked pending or
    // freed at once.
    if (s->holders > 0)
        --s->holders;
    if (s->holders > 0)
        return;
    if (HasHandles(s))
        s->flags |= eCFHandleReleasePending;
    else
        FreeChild(s);
}

HRESULT CFReleaseStorageHolder(CFStorageHandle* s) {
    // Only the last holder actually releases. An orphaned storage is freed at once with its own
    // orphans handed up, and a waiting parent then continues.
    if (s->holders > 1) {
        --s->holders;
        return S_OK;
    }
    s->holders = 0;
    if (s->flags & eCFHandleOrphaned) {
        CFStorageHandle* parent = s->parent;
        FreeChild(s);
        ContinueParent(parent);
        return S_OK;
    }
    ReleaseNode(s);
    return S_OK;
}

void CFReleaseStreamHandle(CFStreamHandle* h) {
    CFStorageHandle* parent = h->s.parent;
    // The list to unlink from is chosen by the orphaned flag. The parent is kept so its pending
    // release can continue after h is freed.
    if (parent != nullptr)
        Unlink((h->flags & eCFHandleOrphaned) ? &parent->orphanStreams : &parent->streams, h);
    h->s.parent = nullptr;
    CFStreamHandleFree(h);
    ContinueParent(parent);
}

void CFReleaseEnumHandle(CFEnumHandle* e) {
    CFStorageHandle* parent = e->storage;
    if (parent != nullptr)
        Unlink((e->flags & eCFHandleOrphaned) ? &parent->orphanEnums : &parent->enums, e);
    // Tags are cleared before free, as for storages, so the record no longer passes CFTaggedEnum.
    e->tagHead = e->tagTail = 0;
    free(e);
    ContinueParent(parent);
}

// ---- Enumeration ----

HRESULT CFEnumCreate(CFStorageHandle* storage, CFElementStat* stat, CFEnumHandle** out) {
    // Returns the first element's stat at once and leaves the enumerator on the second element.
    // For a single element, entryIndex becomes CF_NOSTREAM and the next advance reports no more
    // elements. An empty storage creates no handle.
    CFTreeNode* node = nullptr;
    HRESULT hr = CFTreeFirst(storage, &node);
    if (FAILED(hr))
        return hr;
    if (node == nullptr)
        return E_CF_NO_MORE_ELEMENTS;
    hr = CFFillStat(storage->file, stat, node->entry);
    CFTreeNode* next = nullptr;
    if (SUCCEEDED(hr))
        hr = CFTreeNext(storage, node, &next);
    if (FAILED(hr))
        return hr;
    auto* e = static_cast<CFEnumHandle*>(calloc(1, sizeof(CFEnumHandle)));
    if (e == nullptr)
        return E_CF_OUT_OF_MEMORY;
    e->tagHead = CF_TAG_STE1;
    e->tagTail = CF_TAG_STE2;
    e->storage = storage;
    e->entryIndex = e->pendingIndex = next != nullptr ? next->index : CF_NOSTREAM;
    Push(&storage->enums, e);
    *out = e;
    return S_OK;
}

HRESULT CFEnumAdvance(CFEnumHandle* e, CFElementStat* stat) {
    if (e->entryIndex == CF_NOSTREAM)
        return E_CF_NO_MORE_ELEMENTS;
    CFStorageHandle* storage = e->storage;
    CFTreeNode* node = nullptr;
    // stat may be null, as in MoveEnumeratorsOn; the position still moves to the following tree
    // node.
    HRESULT hr = CFTreeNodeOf(storage, e->entryIndex, &node);
    if (SUCCEEDED(hr) && stat != nullptr)
        hr = CFFillStat(storage->file, stat, node->entry);
    CFTreeNode* next = nullptr;
    if (SUCCEEDED(hr))
        hr = CFTreeNext(storage, node, &next);
    if (FAILED(hr))
        return hr;
    e->entryIndex = e->pendingIndex = next != nullptr ? next->index : CF_NOSTREAM;
    return S_OK;
}

// ---- Element changes ----

HRESULT CFDestroyChild(CFStorageHandle* storage, const WCHAR* name) {
    uint8_t entry[CF_LONG_ENTRY_SIZE];
    uint32_t index = 0;
    HRESULT hr = CFLookup(storage, name, entry, &index);
    if (FAILED(hr))
        return hr;
    // Enumerators are moved on before the entry is removed, so none is left pointing at a cleared
    // index.
    MoveEnumeratorsOn(storage, index);
    switch (CFEntry(entry, storage->file->longNames()).type()) {
    case eCFTypeStorage:
        return DestroyStorage(storage, name, index);
    case eCFTypeStream:
        return DestroyStream(storage, index, entry);
    default:
        return E_CF_UNEXPECTED_TYPE;
    }
}

HRESULT CFRenameChild(CFStorageHandle* storage, const WCHAR* oldName, const WCHAR* newName) {
    CFFile* file = storage->file;
    // The new name must be free; any lookup error other than E_CF_NOT_FOUND is passed on
    // unchanged.
    HRESULT hr = CFLookup(storage, newName, nullptr, nullptr);
    if (SUCCEEDED(hr))
        return E_CF_EXISTS;
    if (hr != E_CF_NOT_FOUND)
        return hr;
    uint8_t entry[CF_LONG_ENTRY_SIZE];
    uint32_t index = 0;
    hr = CFLookup(storage, oldName, entry, &index);
    if (FAILED(hr))
        return hr;
    CFEntry view(entry, file->longNames());
    // Renaming is refused while a live handle of the element is open directly under this storage;
    // orphaned handles do not block it.
    if (view.type() == eCFTypeStorage) {
        for (CFStorageHandle* c = storage->children; c != nullptr; c = c->next)
            if (c->entryIndex == index)
                return E_CF_SHARING_VIOLATION;
    } else if (view.type() == eCFTypeStream) {
        for (CFStreamHandle* s = storage->streams; s != nullptr; s = s->next)
            if (s->s.entryIndex == index)
                return E_CF_SHARING_VIOLATION;
    } else {
        return E_CF_UNEXPECTED_TYPE;
    }
    uint16_t* utf16 = nullptr;
    uint32_t units = 0;
    hr = NameToUtf16(newName, file->maxName(), &utf16, &units);
    if (FAILED(hr))
        return hr;
    // Enumerators move on before the entry is rewritten with its new name.
    MoveEnumeratorsOn(storage, index);
    view.setName(utf16, units);
    free(utf16);
    hr = CFWriteEntry(storage, index, entry);
    if (SUCCEEDED(hr))
        hr = CFDirFlush(file);
    return hr;
}

HRESULT CFSetStorageClass(CFStorageHandle* storage, const CLSID* clsid, uint32_t alsoInHeader) {
    CFFile* file = storage->file;
    uint8_t* entry = nullptr;
    HRESULT hr = CFEntryAt(file, storage->entryIndex, &entry);
    if (FAILED(hr))
        return hr;
    // The name does not change, so the entry is replaced where it is.
    memcpy(CFEntry(entry, file->longNames()).classId(), clsid, sizeof *clsid);
    CFDirSetDirty(file, storage->entryIndex);
    hr = CFDirFlush(file);
    if (FAILED(hr))
        return hr;
    // With alsoInHeader zero, setting the root entry (index 0) records the entry as the root class
    // source. Otherwise the class id is also copied into the header and the header is written.
    if (!alsoInHeader) {
        if (storage->entryIndex == 0)
            file->rootClassSource = eCFClassInEntry;
        return hr;
    }
    memcpy(file->header + eCFHdrClassId, clsid, sizeof *clsid);
    file->rootClassSource = eCFClassInHeader;
    return CFWriteHeader(file);
}

HRESULT CFSetChildTimes(CFStorageHandle* storage, const WCHAR* name, const uint64_t* creation,
                        const uint64_t* modification) {
    CFFile* file = storage->file;
    uint32_t index = 0;
    HRESULT hr = CFLookup(storage, name, nullptr, &index);
    uint8_t* entry = nullptr;
    if (SUCCEEDED(hr))
        hr = CFEntryAt(file, index, &entry);
    if (FAILED(hr))
        return hr;
    CFEntry view(entry, file->longNames());
    // A null pointer leaves that time unchanged. The entry is still marked dirty and flushed when
    // both are null.
    if (creation != nullptr)
        view.setCreationTime(*creation);
    if (modification != nullptr)
        view.setModificationTime(*modification);
    CFDirSetDirty(file, index);
    return CFDirFlush(file);
}
