// The sector map scan: walks every structure of a compound file and records,
// block by block, what claims it, so that a diagnostic tool can show how the
// file uses its space and where its structures overlap.
#include <cstdlib>
#include <cstring>

#include "runtime/status.h"
#include "storage/internal/cfinternal.h"

namespace {

constexpr uint32_t kNoKind = 0xFFFFFFFFu;
constexpr uint32_t kNoValue = 0xFFFFFFFFu;
// 2^27 blocks: maps of 512 MiB each, a file of 512 GiB with 4096-byte sectors.
constexpr uint64_t kMaxBlocks = 1ull << 27;

bool IsReservedValue(uint32_t value) {
    return value >= 0xFFFFFFFAu && value <= CF_FATSECT;
}

struct Scan {
    CFFile* file;
    uint64_t blocks;
    uint32_t* kinds;
    uint32_t* order;
    uint32_t* owners;
    uint32_t counters[9];
    uint32_t entryCount;
    uint32_t entryCapacity;
    CFElementStat* entries;
    bool wantEntries;

    void Free() {
        free(kinds);
        free(order);
        free(owners);
        free(entries);
    }

    HRESULT ClaimBlock(uint64_t block, uint32_t kind, uint32_t value) {
        if (block >= blocks)
            return E_CF_OUT_OF_RANGE;
        if (kinds[block] != kNoKind) {
            kinds[block] = eCFBlockClaimedTwice;
            if (kind == eCFBlockStreamData)
                ++counters[kind];
            return E_CF_SECTOR_USED_TWICE;
        }
        kinds[block] = kind;
        if (order != nullptr)
            order[block] = counters[kind] + 1;
        if (owners != nullptr)
            owners[block] = value;
        ++counters[kind];
        return S_OK;
    }

    HRESULT Claim(uint32_t sector, uint32_t kind, uint32_t value = kNoValue) {
        return ClaimBlock(static_cast<uint64_t>(sector) + 1, kind, value);
    }

    // A claim that stops the scan: anything but a second claim.
    static bool Stops(HRESULT hr) { return FAILED(hr) && hr != E_CF_SECTOR_USED_TWICE; }

    HRESULT Next(uint32_t sector, uint32_t* next) {
        HRESULT hr = CFFatGet(file, sector, next);
        if (SUCCEEDED(hr) && IsReservedValue(*next))
            return E_CF_CORRUPT;
        return hr;
    }

    HRESULT FatSector(uint32_t sector, uint32_t pagesRead, uint8_t* page) {
        HRESULT claimed = Claim(sector, eCFBlockFat);
        if (claimed == E_CF_OUT_OF_RANGE)
            return S_OK;
        HRESULT hr = CFReadSectorInto(file, sector, page);
        if (FAILED(hr))
            return hr;
        const uint64_t base = static_cast<uint64_t>(pagesRead) * file->perSector;
        for (uint32_t i = 0; i < file->perSector; ++i) {
            if (CFGet32(page + i * 4) != CF_FREESECT || base + i + 1 >= blocks)
                continue;
            hr = ClaimBlock(base + i + 1, eCFBlockFree, kNoValue);
            if (Stops(hr))
                return hr;
        }
        return S_OK;
    }

    HRESULT DifatPass(uint8_t* page, uint8_t* difat) {
        uint32_t pagesRead = 0;
        for (uint32_t i = 0; i < CF_HEADER_DIFAT_SLOTS; ++i) {
            uint32_t sector = CFGet32(file->header + eCFHdrDifat + i * 4);
            if (sector > 0xFFFFFFFAu)
                continue;
            HRESULT hr = FatSector(sector, pagesRead++, page);
            if (FAILED(hr))
                return hr;
        }
        uint32_t sector = CFGet32(file->header + eCFHdrFirstDifatSector);
        for (uint64_t walked = 0; sector != CF_ENDOFCHAIN; ++walked) {
            if (sector > CF_MAXREGSECT || walked > blocks)
                return E_CF_CORRUPT;
            HRESULT hr = Claim(sector, eCFBlockDifat);
            if (Stops(hr))
                return hr;
            hr = CFReadSectorInto(file, sector, difat);
            if (FAILED(hr))
                return hr;
            for (uint32_t i = 0; i + 1 < file->perSector; ++i) {
                uint32_t fat = CFGet32(difat + i * 4);
                if (fat > 0xFFFFFFFAu)
                    continue;
                hr = FatSector(fat, pagesRead++, page);
                if (FAILED(hr))
                    return hr;
            }
            sector = CFGet32(difat + (file->perSector - 1) * 4);
        }
        return S_OK;
    }

    HRESULT MiniFatPass() {
        uint32_t sector = CFGet32(file->header + eCFHdrFirstMiniFatSector);
        for (uint64_t walked = 0; sector < 0xFFFFFFFBu; ++walked) {
            if (IsReservedValue(sector) || walked > blocks)
                return E_CF_CORRUPT;
            HRESULT hr = Claim(sector, eCFBlockMiniFat);
            if (Stops(hr))
                return hr;
            hr = Next(sector, &sector);
            if (FAILED(hr))
                return hr;
        }
        return S_OK;
    }

    // Claims an entry's chain; the number of sectors walked.
    HRESULT WalkChain(uint32_t start, uint32_t ordinal, uint32_t* walked) {
        counters[eCFBlockStreamData] = 0;
        uint32_t sector = start;
        while (sector <= CF_MAXREGSECT) {
            if (counters[eCFBlockStreamData] > blocks)
                return E_CF_CORRUPT; // a chain that loops
            HRESULT hr = Claim(sector, eCFBlockStreamData, ordinal);
            if (Stops(hr))
                break;
            hr = Next(sector, &sector);
            if (FAILED(hr))
                return hr;
        }
        if (IsReservedValue(sector))
            return E_CF_CORRUPT;
        *walked = counters[eCFBlockStreamData];
        return S_OK;
    }

    HRESULT AddEntry(const uint8_t* entry, uint32_t chainLength) {
        if (!wantEntries)
            return S_OK;
        if (entryCount == entryCapacity) {
            uint32_t capacity = entryCapacity == 0 ? 16 : entryCapacity * 2;
            void* grown = realloc(entries, capacity * sizeof(CFElementStat));
            if (grown == nullptr)
                return E_CF_OUT_OF_MEMORY;
            entries = static_cast<CFElementStat*>(grown);
            entryCapacity = capacity;
        }
        HRESULT hr = CFFillStat(file, &entries[entryCount], entry);
        if (SUCCEEDED(hr))
            entries[entryCount].chainLength = chainLength;
        return hr;
    }

    HRESULT DirectoryPass(uint8_t* buffer) {
        const uint32_t perSector = file->entriesPerSector();
        const uint32_t size = file->entrySize();
        const uint32_t tail = size - 0x40;
        uint32_t sector = CFGet32(file->header + eCFHdrFirstDirSector);
        uint32_t ordinal = 0;
        for (uint64_t walked = 0; sector <= 0xFFFFFFFAu; ++walked) {
            if (IsReservedValue(sector) || walked > blocks)
                return E_CF_CORRUPT;
            HRESULT hr = CFReadSectorInto(file, sector, buffer);
            if (FAILED(hr))
                return hr;
            uint32_t used = 0;
            for (uint32_t i = 0; i < perSector; ++i) {
                const uint8_t* entry = buffer + i * size;
                if (entry[tail] == 0 && entry[tail + 1] == 0 && entry[tail + 2] == 0)
                    continue;
                ++used;
                CFEntry view(const_cast<uint8_t*>(entry), file->longNames());
                uint32_t chain = 0;
                bool walk = view.type() == eCFTypeRoot || view.streamSize() > file->cutoff();
                // A stream of exactly the cutoff size where its tables put it;
                // one whose tables do not say is not walked.
                bool mini = true;
                if (view.type() == eCFTypeStream && view.streamSize() == file->cutoff())
                    walk = SUCCEEDED(CFStreamPlacement(file, entry, &mini)) && !mini;
                if (walk) {
                    hr = WalkChain(view.start(), ordinal, &chain);
                    if (FAILED(hr))
                        return hr;
                }
                hr = AddEntry(entry, chain);
                if (FAILED(hr))
                    return hr;
                ++entryCount;
                ++ordinal;
            }
            hr = Claim(sector, eCFBlockDirectory, used);
            if (Stops(hr))
                return hr;
            hr = Next(sector, &sector);
            if (FAILED(hr))
                return hr;
        }
        return S_OK;
    }
};

} // namespace

HRESULT CFScanFile(CFFile* file, uint32_t flags, CFSectorMap* map) {
    uint64_t size = 0;
    HRESULT hr = CFQuerySize(file, &size);
    if (FAILED(hr))
        return hr;
    Scan scan = {};
    scan.file = file;
    scan.blocks = size / file->sectorSize;
    // A sparse or crafted file may claim far more blocks than its structures
    // could ever name; the maps of such a file are not built.
    if (scan.blocks > kMaxBlocks)
        return E_CF_OUT_OF_MEMORY;
    scan.wantEntries = (flags & eCFScanEntries) != 0;
    const size_t cells = scan.blocks > 0 ? static_cast<size_t>(scan.blocks) : 1;
    scan.kinds = static_cast<uint32_t*>(malloc(cells * sizeof(uint32_t)));
    if (flags & eCFScanOrder)
        scan.order = static_cast<uint32_t*>(calloc(cells, sizeof(uint32_t)));
    if (flags & eCFScanOwners)
        scan.owners = static_cast<uint32_t*>(calloc(cells, sizeof(uint32_t)));
    uint8_t* page = static_cast<uint8_t*>(malloc(file->sectorSize));
    uint8_t* other = static_cast<uint8_t*>(malloc(file->sectorSize));
    CFMallocHolder pageHolder(page);
    CFMallocHolder otherHolder(other);
    if (scan.kinds == nullptr || page == nullptr || other == nullptr ||
        ((flags & eCFScanOrder) && scan.order == nullptr) ||
        ((flags & eCFScanOwners) && scan.owners == nullptr)) {
        scan.Free();
        return E_CF_OUT_OF_MEMORY;
    }
    for (size_t i = 0; i < cells; ++i)
        scan.kinds[i] = kNoKind;

    hr = scan.ClaimBlock(0, eCFBlockHeader, kNoValue);
    if (SUCCEEDED(hr))
        hr = scan.DifatPass(page, other);
    if (SUCCEEDED(hr))
        hr = scan.MiniFatPass();
    if (SUCCEEDED(hr))
        hr = scan.DirectoryPass(page);
    if (FAILED(hr)) {
        scan.Free();
        return hr;
    }
    for (uint64_t block = 1; block < scan.blocks; ++block)
        if (scan.kinds[block] == kNoKind)
            scan.ClaimBlock(block, eCFBlockUnreferenced, kNoValue);
    if (scan.blocks == 0)
        scan.kinds[0] = eCFBlockUnreferenced;

    map->scanWord = (flags & 0xFFFFFFFFu) | (static_cast<uint64_t>(file->sectorSize) << 32);
    map->blockCount = scan.blocks;
    map->kinds = scan.kinds;
    map->order = scan.order;
    map->owners = scan.owners;
    map->entryCount = scan.entryCount;
    map->entries = scan.entries;
    return S_OK;
}

HRESULT CFReadBlock(CFFile* file, uint32_t block, uint8_t** buffer, uint32_t* sectorSize) {
    *sectorSize = file->sectorSize;
    *buffer = nullptr;
    uint64_t size = 0;
    HRESULT hr = CFQuerySize(file, &size);
    if (FAILED(hr))
        return hr;
    if (block >= size / file->sectorSize)
        return E_CF_BEYOND_END;
    if (file->io->IoReadAt == nullptr)
        return E_FAIL;
    uint8_t* out = static_cast<uint8_t*>(malloc(file->sectorSize));
    if (out == nullptr)
        return E_CF_OUT_OF_MEMORY;
    DWORD done = 0;
    hr = file->io->IoReadAt(file->provider, out, file->sectorSize, &done,
                            static_cast<uint64_t>(block) * file->sectorSize);
    if (FAILED(hr) || done < file->sectorSize) {
        free(out);
        return FAILED(hr) ? E_CF_READ_FAULT : done == 0 ? E_CF_BEYOND_END : E_CF_CORRUPT;
    }
    *buffer = out;
    return S_OK;
}
