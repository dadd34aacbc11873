// Compaction: the file is rebuilt without its free sectors as a second
// compound file behind its own end (through the "SUB" provider), copied back
// over its beginning through a bridge file (see Bridge) so that a crash at any
// point leaves the old file or the new, and cut to the new length; every open
// handle is renumbered and its caches refilled, so it stays valid.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <vector>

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

// The bridge: a compound file over the whole provider, numbered from its
// start, that holds the image's streams where the image holds them (behind
// the old end, `shift` sectors on) with a FAT, DIFAT and directory of its own
// behind the image. Once its header is at byte 0 the old file's sectors are
// free, and the image can be copied over them before its own header takes
// over: every write of the compaction then lands where neither the file as it
// was nor the file it becomes has anything, but the two headers, each one
// write of 512 bytes.
struct Bridge {
    uint8_t header[CF_HEADER_SIZE];
    std::vector<uint8_t> sectors; // its own sectors, from sector `first` on
    uint32_t first = 0;
};

HRESULT BuildBridge(CFFile* image, uint32_t shift, Bridge* bridge) {
    const uint32_t S = image->sectorSize;
    const uint32_t per = image->perSector;
    const uint32_t n = image->sectorCount - 1; // the image's sectors
    const uint32_t dirCount = image->dir.count;
    // Its own sectors follow the image: the directory, the FAT, the DIFAT.
    const uint64_t first = static_cast<uint64_t>(shift) + n;
    uint64_t fatPages = 1, difat = 0;
    for (;;) {
        const uint64_t total = first + dirCount + fatPages + difat;
        const uint64_t pages = (total + per - 1) / per;
        const uint64_t sectors = pages > CF_HEADER_DIFAT_SLOTS
                                     ? (pages - CF_HEADER_DIFAT_SLOTS + per - 2) / (per - 1)
                                     : 0;
        if (pages == fatPages && sectors == difat)
            break;
        fatPages = pages;
        difat = sectors;
    }
    const uint64_t total = first + dirCount + fatPages + difat;
    if (total > CF_MAXREGSECT)
        return E_CF_FILE_FULL;
    std::vector<uint32_t> fat;
    try {
        fat.assign(static_cast<size_t>(fatPages * per), CF_FREESECT);
        bridge->sectors.assign(static_cast<size_t>((total - first) * S), 0);
    } catch (const std::bad_alloc&) {
        return E_CF_OUT_OF_MEMORY;
    }
    // The image's chains, shifted; its tables and directory are the bridge's
    // own, so their sectors are free here.
    std::vector<bool> directory(n, false);
    for (uint32_t k = 0; k < dirCount; ++k)
        if (image->dir.slots[k].sector < n)
            directory[image->dir.slots[k].sector] = true;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t next = 0;
        HRESULT hr = CFFatGet(image, i, &next);
        if (FAILED(hr))
            return hr;
        if (directory[i] || next == CF_FATSECT || next == CF_DIFSECT || next == CF_FREESECT)
            continue;
        fat[shift + i] = next <= CF_MAXREGSECT ? next + shift : next;
    }
    // The directory: the image's entries with the starts of regular chains
    // shifted.
    const uint32_t dirFirst = static_cast<uint32_t>(first);
    for (uint32_t k = 0; k < dirCount; ++k) {
        uint8_t* bytes = &bridge->sectors[static_cast<size_t>(k) * S];
        for (uint32_t e = 0; e < image->entriesPerSector(); ++e) {
            uint8_t* entry = nullptr;
            HRESULT hr = CFEntryAt(image, k * image->entriesPerSector() + e, &entry);
            if (FAILED(hr))
                return hr;
            uint8_t* to = bytes + static_cast<size_t>(e) * image->entrySize();
            memcpy(to, entry, image->entrySize());
            CFEntry view(to, image->longNames());
            const bool regular = view.type() == eCFTypeRoot ||
                                 (view.type() == eCFTypeStream && !CFStreamInMini(image, entry));
            if (regular && view.start() <= CF_MAXREGSECT)
                view.setStart(view.start() + shift);
        }
        fat[dirFirst + k] = k + 1 < dirCount ? dirFirst + k + 1 : CF_ENDOFCHAIN;
    }
    const uint32_t fatFirst = dirFirst + dirCount;
    const uint32_t difatFirst = fatFirst + static_cast<uint32_t>(fatPages);
    for (uint32_t p = 0; p < fatPages; ++p)
        fat[fatFirst + p] = CF_FATSECT;
    for (uint32_t d = 0; d < difat; ++d)
        fat[difatFirst + d] = CF_DIFSECT;
    for (uint32_t p = 0; p < fatPages; ++p) {
        uint8_t* page = &bridge->sectors[static_cast<size_t>(fatFirst - first + p) * S];
        for (uint32_t j = 0; j < per; ++j)
            CFSet32(page + 4 * j, fat[static_cast<size_t>(p) * per + j]);
    }
    // The header: the image's, with the bridge's tables and directory.
    uint8_t* h = bridge->header;
    memcpy(h, image->header, CF_HEADER_SIZE);
    CFSet32(h + eCFHdrFatSectorCount, static_cast<uint32_t>(fatPages));
    CFSet32(h + eCFHdrFirstDirSector, dirFirst);
    const uint32_t miniFat = CFGet32(image->header + eCFHdrFirstMiniFatSector);
    if (miniFat <= CF_MAXREGSECT)
        CFSet32(h + eCFHdrFirstMiniFatSector, miniFat + shift);
    CFSet32(h + eCFHdrFirstDifatSector, difat > 0 ? difatFirst : CF_ENDOFCHAIN);
    CFSet32(h + eCFHdrDifatSectorCount, static_cast<uint32_t>(difat));
    for (uint32_t p = 0; p < CF_HEADER_DIFAT_SLOTS; ++p)
        CFSet32(h + eCFHdrDifat + 4 * p, p < fatPages ? fatFirst + p : CF_FREESECT);
    for (uint32_t d = 0; d < difat; ++d) {
        uint8_t* sector = &bridge->sectors[static_cast<size_t>(difatFirst - first + d) * S];
        for (uint32_t j = 0; j + 1 < per; ++j) {
            const uint64_t p = CF_HEADER_DIFAT_SLOTS + static_cast<uint64_t>(d) * (per - 1) + j;
            CFSet32(sector + 4 * j,
                    p < fatPages ? fatFirst + static_cast<uint32_t>(p) : CF_FREESECT);
        }
        CFSet32(sector + 4 * (per - 1), d + 1 < difat ? difatFirst + d + 1 : CF_ENDOFCHAIN);
    }
    bridge->first = dirFirst;
    return S_OK;
}

HRESULT WriteAt(CFFile* file, const uint8_t* data, size_t size, uint64_t offset) {
    for (size_t done = 0; done < size;) {
        const DWORD piece = static_cast<DWORD>(std::min<size_t>(size - done, kCopyPiece));
        DWORD written = 0;
        HRESULT hr =
            file->io->IoWriteAt(file->provider, data + done, piece, &written, offset + done);
        if (FAILED(hr) || written != piece)
            return E_CF_WRITE_FAULT;
        done += piece;
    }
    return S_OK;
}

// Moves the image at byte `base` (shift x sector size) to byte 0 and cuts the
// file after it, through the bridge (see Bridge): the bridge's sectors behind
// the image, the bridge's header, the image's sectors over the old file's,
// the image's header, the cut. S_FALSE, with the file as it was, when the
// image would not be smaller than the file.
HRESULT CopyBack(CFFile* file, CFStorageHandle* newRoot, uint64_t base, uint8_t* buffer) {
    CFFile* image = newRoot->file;
    const uint32_t S = file->sectorSize;
    const uint32_t shift = static_cast<uint32_t>(base / S);
    const uint64_t size = static_cast<uint64_t>(image->sectorCount) * S;
    if (image->sectorCount > shift)
        return S_FALSE;
    Bridge bridge;
    HRESULT hr = BuildBridge(image, shift, &bridge);
    if (SUCCEEDED(hr))
        hr = WriteAt(file, bridge.sectors.data(), bridge.sectors.size(),
                     (static_cast<uint64_t>(bridge.first) + 1) * S);
    if (FAILED(hr))
        return hr;
    // From here the old file's sectors are free: the bridge holds the streams.
    hr = WriteAt(file, bridge.header, CF_HEADER_SIZE, 0);
    for (uint64_t at = CF_HEADER_SIZE; SUCCEEDED(hr) && at < size; at += kCopyPiece) {
        const DWORD piece = static_cast<DWORD>(std::min<uint64_t>(size - at, kCopyPiece));
        DWORD got = 0;
        hr = file->io->IoReadAt(file->provider, buffer, piece, &got, base + at);
        if (SUCCEEDED(hr) && got != piece)
            hr = E_CF_READ_FAULT;
        if (SUCCEEDED(hr))
            hr = WriteAt(file, buffer, piece, at);
    }
    // The image's header: from here the file is the image.
    if (SUCCEEDED(hr))
        hr = WriteAt(file, image->header, CF_HEADER_SIZE, 0);
    if (SUCCEEDED(hr))
        hr = file->io->IoSetSize(file->provider, size);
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

    // The image starts on a sector boundary of the file.
    const uint64_t base = (oldSize + file->sectorSize - 1) / file->sectorSize * file->sectorSize;
    CFStorageHandle* newRoot = nullptr;
    hr = BuildImage(file, base, buffer, &newRoot);
    if (FAILED(hr)) {
        // Nothing of the old file has changed yet: the partial image goes, so
        // that the file is exactly what it was.
        file->io->IoSetSize(file->provider, oldSize);
        return hr;
    }
    hr = CopyBack(file, newRoot, base, buffer);
    CFStorageHandleFree(newRoot);
    if (hr == S_FALSE) {
        // Nothing to gain: the file stays as it was, and its waste figures
        // start afresh (as after a compaction), so that the waste rule does
        // not build the same image again at once.
        file->io->IoSetSize(file->provider, oldSize);
        for (CFStorageHandle* root = file->roots; root != nullptr; root = root->next)
            CFForgetRemap(root);
        file->providerSize = oldSize;
        CFResetWasteCounters(file);
        return S_OK;
    }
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
