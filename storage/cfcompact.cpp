// Compaction: the file is rebuilt without its free sectors as a second
// compound file behind its own end (through the "SUB" provider), copied back
// over its beginning and cut to the new length; every open handle is renumbered
// and its caches refilled, so it stays valid.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "runtime/status.h"
#include "storage/internal/cfinternal.h"

namespace {

constexpr uint32_t kCopyPiece = 1048576;

// Class id, state bits and times of an element survive its copy.
HRESULT CopyEntryDetails(CFFile* from, uint32_t fromIndex, CFFile* to, uint32_t toIndex) {
    uint8_t* source = nullptr;
    uint8_t* target = nullptr;
    HRESULT hr = CFEntryAt(from, fromIndex, &source);
    if (SUCCEEDED(hr))
        hr = CFEntryAt(to, toIndex, &target);
    if (FAILED(hr))
        return hr;
    // Class id (16), state bits (4), creation and modification time (8 + 8).
    memcpy(CFEntry(target, to->longNames()).classId(), CFEntry(source, from->longNames()).classId(),
           36);
    CFDirSetDirty(to, toIndex);
    return CFDirFlush(to);
}

HRESULT CopyStream(CFStorageHandle* source, CFStorageHandle* target, const WCHAR* name,
                   uint8_t* buffer) {
    CFStreamHandle* d = nullptr;
    CFStreamHandle* s = nullptr;
    HRESULT hr = CFCreateStreamEntry(target, name, 0, &d);
    if (SUCCEEDED(hr))
        hr = CFOpenStreamEntry(source, name, eCFHandleInternal, &s);
    uint64_t total = 0;
    while (SUCCEEDED(hr)) {
        uint32_t got = 0;
        hr = CFStreamReadData(s, buffer, kCopyPiece, &got);
        if (FAILED(hr) || got == 0)
            break;
        uint32_t written = 0;
        hr = CFStreamWriteData(d, buffer, got, &written);
        if (SUCCEEDED(hr) && written != got)
            hr = E_CF_WRITE_FAULT;
        total += got;
        if (got < kCopyPiece)
            break;
    }
    if (SUCCEEDED(hr))
        hr = CFStreamResize(d, total, 0);
    if (SUCCEEDED(hr))
        hr = CopyEntryDetails(source->file, s->s.entryIndex, target->file, d->s.entryIndex);
    if (SUCCEEDED(hr))
        CFRemapIndex(source, s->s.entryIndex, d->s.entryIndex);
    CFStreamHandleFree(s);
    CFStreamHandleFree(d);
    return hr;
}

HRESULT CopyTree(CFStorageHandle* source, CFStorageHandle* target, uint8_t* buffer);

HRESULT CopyStorage(CFStorageHandle* source, CFStorageHandle* target, const WCHAR* name,
                    uint8_t* buffer) {
    CFStorageHandle* d = nullptr;
    CFStorageHandle* s = nullptr;
    HRESULT hr = CFOpenStorageEntry(target, name, eCFHandleCreate, &d);
    if (FAILED(hr))
        return hr;
    hr = CFOpenStorageEntry(source, name, 0, &s);
    if (SUCCEEDED(hr)) {
        hr = CopyTree(s, d, buffer);
        if (SUCCEEDED(hr))
            hr = CopyEntryDetails(source->file, s->entryIndex, target->file, d->entryIndex);
        if (SUCCEEDED(hr))
            CFRemapIndex(source, s->entryIndex, d->entryIndex);
        CFReleaseInternal(s);
    }
    CFReleaseInternal(d);
    return hr;
}

// Streams first, then storages, each in the tree's order.
HRESULT CopyTree(CFStorageHandle* source, CFStorageHandle* target, uint8_t* buffer) {
    for (uint8_t pass : {eCFTypeStream, eCFTypeStorage}) {
        CFTreeNode* node = nullptr;
        HRESULT hr = CFTreeFirst(source, &node);
        while (SUCCEEDED(hr) && node != nullptr) {
            if (CFEntry(node->entry, source->file->longNames()).type() == pass) {
                CFElementStat stat;
                hr = CFFillStat(source->file, &stat, node->entry);
                if (SUCCEEDED(hr))
                    hr = pass == eCFTypeStream ? CopyStream(source, target, stat.name, buffer)
                                               : CopyStorage(source, target, stat.name, buffer);
            }
            if (SUCCEEDED(hr))
                hr = CFTreeNext(source, node, &node);
        }
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

// Builds the compacted image behind the end of the file: the new file's root
// in *newRoot (on success) and its "SUB" window.
HRESULT BuildImage(CFFile* file, uint64_t oldSize, uint8_t* buffer, CFStorageHandle** newRoot) {
    const CFIoTable* sub = CFGetSubIoTable();
    CFSubIoDescriptor descriptor = {oldSize, file->io};
    CFIoHandle window = nullptr;
    HRESULT hr = sub->IoAttach(file->provider, &descriptor, &window);
    if (FAILED(hr))
        return hr;
    CFStorageHandle* root = nullptr;
    hr = CFFormatFile(
        nullptr, window, sub,
        (file->flags & (eCFBigSectors | eCFLongNames | eCFKeepFlag)) | eCFNoCompaction, &root);
    if (FAILED(hr)) {
        sub->IoRelease(window);
        return hr;
    }
    CFStorageHandle* oldRoot = file->roots;
    hr = CopyTree(oldRoot, root, buffer);
    if (SUCCEEDED(hr))
        hr = CopyEntryDetails(file, 0, root->file, 0);
    if (FAILED(hr)) {
        CFStorageHandleFree(root);
        return hr;
    }
    // The header's class id is kept. The root gets the class id last set,
    // whichever way: the one last written into the header (a storage's class
    // id is stored there too), unless the root's own was set without the
    // header flag after that. A file that had no class id set since it was
    // loaded keeps its root's own when the header holds none. Best effort, as
    // for the copy of the other details.
    CLSID header;
    memcpy(&header, file->header + eCFHdrClassId, sizeof header);
    CFSetStorageClass(root, &header, 1);
    uint8_t* entry = nullptr;
    if (SUCCEEDED(CFEntryAt(file, 0, &entry))) {
        CLSID own;
        memcpy(&own, CFEntry(entry, file->longNames()).classId(), sizeof own);
        static const CLSID kNone = {};
        const bool headerEmpty = memcmp(&header, &kNone, sizeof header) == 0;
        if (file->rootClassSource == eCFClassInEntry ||
            (file->rootClassSource == eCFClassUnset && headerEmpty))
            CFSetStorageClass(root, &own, 0);
    }
    *newRoot = root;
    return S_OK;
}

// Moves the image at byte oldSize to byte 0 and cuts the file after it.
HRESULT CopyBack(CFFile* file, CFStorageHandle* newRoot, uint8_t* buffer) {
    CFFile* image = newRoot->file;
    const CFIoTable* in = image->io;
    const CFIoTable* out = file->io;
    HRESULT hr = in->IoSeek(image->provider, 0, nullptr, eCFIoSeekSet);
    if (SUCCEEDED(hr))
        hr = out->IoSeek(file->provider, 0, nullptr, eCFIoSeekSet);
    uint64_t total = 0;
    while (SUCCEEDED(hr)) {
        DWORD got = 0;
        hr = in->IoRead(image->provider, buffer, kCopyPiece, &got);
        if (FAILED(hr) || got == 0)
            break;
        DWORD written = 0;
        hr = out->IoWrite(file->provider, buffer, got, &written);
        if (SUCCEEDED(hr) && written != got)
            hr = E_CF_WRITE_FAULT;
        total += written;
        if (written != kCopyPiece)
            break;
    }
    if (SUCCEEDED(hr))
        hr = out->IoSetSize(file->provider, total);
    return hr > 0 ? S_OK : hr;
}

// Reads the rewritten file into the same file object and rebuilds everything
// that pointed into the old one.
HRESULT Reload(CFFile* file) {
    uint8_t header[CF_HEADER_SIZE];
    HRESULT hr = CFReadHeader(file->provider, file->io, header);
    if (FAILED(hr))
        return hr;
    uint64_t size = 0;
    hr = CFQuerySize(file, &size);
    if (FAILED(hr))
        return hr;
    file->sectorCount = CFClampCount(size / file->sectorSize);
    memcpy(file->header, header, CF_HEADER_SIZE);
    file->headerDirty = 0;
    file->providerSize = size;

    CFFatCache& fat = file->fat;
    fat.sector = CF_NO_UNIT;
    fat.dirty = 0;
    fat.freeHint = CF_FREESECT;
    fat.netFreed = 0;
    fat.difat.sector = CF_NO_UNIT;
    fat.difat.freePosition = CF_FREESECT;
    fat.difat.freeSector = CF_NO_UNIT;
    CFMiniFatCache& mini = file->miniFat;
    mini.sector = CF_NO_UNIT;
    mini.dirty = 0;
    mini.freeHint = CF_FREESECT;
    mini.furthestSector = CF_NO_UNIT;
    mini.netFreed = 0;
    CFDirFree(file);

    hr = CFDirLoad(file);
    if (SUCCEEDED(hr))
        hr = CFMiniStreamReset(file);
    if (SUCCEEDED(hr))
        CFResetWasteCounters(file);
    for (CFStorageHandle* root = file->roots; root != nullptr && SUCCEEDED(hr); root = root->next) {
        hr = CFTreeReset(root);
        if (SUCCEEDED(hr))
            hr = CFTreeResetAll(root);
        if (SUCCEEDED(hr))
            CFDropCaches(root);
    }
    return hr;
}

} // namespace

HRESULT CFCompactIfWasteful(CFFile* file) {
    uint64_t size = 0;
    if (FAILED(CFQuerySize(file, &size)) || file->providerSize == 0)
        return S_OK;
    const uint64_t freed =
        static_cast<uint64_t>(static_cast<int64_t>(file->fat.netFreed) * file->sectorSize +
                              static_cast<int64_t>(file->miniFat.netFreed) * file->miniSectorSize);
    if (file->providerSize - freed >= size)
        return S_OK;
    const uint64_t waste = (size + freed - file->providerSize) * 100 / size;
    static const struct {
        uint64_t upTo;
        uint64_t least;
    } kRule[] = {
        {104857600, 25}, {314572800, 28}, {524288000, 30}, {1048576000, 32}, {2097152000, 35},
    };
    bool compact = waste >= 40;
    for (const auto& step : kRule) {
        if (size <= step.upTo) {
            compact = compact || waste >= step.least;
            break;
        }
    }
    if (!compact)
        return S_OK;
    HRESULT hr = CFCompactFile(file);
    return FAILED(hr) ? hr : S_OK;
}

namespace {

HRESULT CompactFile(CFFile* file) {
    uint64_t oldSize = 0;
    HRESULT hr = CFQuerySize(file, &oldSize);
    if (FAILED(hr))
        return hr;
    const CFIoTable* sub = CFGetSubIoTable();
    if (sub->IoSeek == nullptr || sub->IoRead == nullptr || file->io->IoSeek == nullptr ||
        file->io->IoWrite == nullptr || file->io->IoSetSize == nullptr ||
        file->io->IoGetSize == nullptr)
        return E_FAIL;
    uint8_t* buffer = static_cast<uint8_t*>(malloc(kCopyPiece));
    if (buffer == nullptr)
        return E_CF_OUT_OF_MEMORY;
    CFMallocHolder bufferHolder(buffer);

    CFStorageHandle* newRoot = nullptr;
    hr = BuildImage(file, oldSize, buffer, &newRoot);
    if (FAILED(hr)) {
        // Nothing of the old file has changed yet: the partial image goes, so
        // that the file is exactly what it was.
        file->io->IoSetSize(file->provider, oldSize);
        return hr;
    }
    hr = CopyBack(file, newRoot, buffer);
    CFStorageHandleFree(newRoot);
    if (FAILED(hr)) {
        file->writeFailed = 1;
        return hr;
    }
    for (CFStorageHandle* root = file->roots; root != nullptr; root = root->next)
        CFCommitRemap(root);
    hr = Reload(file);
    if (SUCCEEDED(hr))
        CFSelfCheck(file, "a compaction");
    return hr;
}

} // namespace

HRESULT CFCompactFile(CFFile* file) {
    if (file->roots == nullptr || file->provider == nullptr || file->io == nullptr)
        return E_UNEXPECTED;
    // The copy reads, rewrites and shortens the file itself: nothing is held
    // meanwhile.
    HRESULT hr = CFFlushHeldWrites(file);
    if (FAILED(hr))
        return hr;
    CFHeldWrites* const held = file->held;
    file->held = nullptr;
    hr = CompactFile(file);
    file->held = held;
    if (held != nullptr)
        held->forgetMarks(); // the copy numbers sectors afresh and writes everything through
    return hr;
}
