// The file object, the header, sector I/O and the allocation tables (FAT, DIFAT,
// mini FAT) of the compound-file engine.
#include "storage/internal/cfengine.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/system.h"
#include "storage/cfcheck.h"

namespace {

// The most bytes of sectors held before they are written out on the way,
// and the most that one write of adjacent held sectors takes (it copies
// them into one buffer).
constexpr size_t kMostHeldBytes = 2u << 20;
constexpr size_t kMostRunBytes = 256u << 10;

const uint8_t kSignature[7] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A};
constexpr uint8_t kSignatureStandard = 0xE1;
constexpr uint8_t kSignatureLongNames = 0xE2;

uint32_t HeaderGet(const CFFile* file, uint32_t offset) {
    return CFGet32(file->header + offset);
}
void HeaderSet(CFFile* file, uint32_t offset, uint32_t value) {
    CFSet32(file->header + offset, value);
    file->headerDirty = 1;
}

// A value in FFFFFFFA..FFFFFFFD inside a chain makes the file corrupt.
bool IsReservedValue(uint32_t value) {
    return value >= 0xFFFFFFFAu && value <= CF_FATSECT;
}

// ---- Held writes: what was freed and taken while holding ----

bool Marked(const std::vector<bool>& bits, uint32_t index) {
    return index < bits.size() && bits[index];
}

// Sets a bit of one of the held writes' sets; false without memory for it.
bool Mark(CFHeldWrites* held, std::vector<bool>* bits, uint32_t index) {
    try {
        if (index >= bits->size())
            bits->resize(static_cast<size_t>(index) + 1);
    } catch (const std::bad_alloc&) {
        return false;
    }
    (*bits)[index] = true;
    held->marked = true;
    return true;
}

// Whether a free sector or mini sector may not be taken yet (see CFHeldWrites).
bool Withheld(const CFFile* file, uint32_t sector) {
    return file->held != nullptr && Marked(file->held->withheld, sector);
}
bool WithheldMini(const CFFile* file, uint32_t sector) {
    return file->held != nullptr && Marked(file->held->withheldMini, sector);
}

// A sector the FAT gives out while holding: nothing on disk names it yet.
HRESULT MarkFresh(CFFile* file, uint32_t sector) {
    CFHeldWrites* held = file->held;
    if (held == nullptr || Mark(held, &held->fresh, sector))
        return S_OK;
    return E_CF_OUT_OF_MEMORY;
}
HRESULT MarkFreshMini(CFFile* file, uint32_t sector) {
    CFHeldWrites* held = file->held;
    if (held == nullptr || Mark(held, &held->freshMini, sector))
        return S_OK;
    return E_CF_OUT_OF_MEMORY;
}

// Whether a held sector may reach the file before the header does: stream
// data (a stream's own sectors are never written over while holding, and the
// mini stream's change only mini sectors the file on disk leaves free) and
// sectors taken while holding.
bool WritableOnTheWay(const CFHeldWrites& held, uint32_t sector, uint32_t kind) {
    return kind == eCFKindStream || kind == eCFKindRangeLock || Marked(held.fresh, sector);
}

// ---- FAT pages ----

// Brings DIFAT sector number `position` of the DIFAT chain into the cache.
HRESULT DifatLoad(CFFile* file, uint32_t position) {
    CFDifatCache& d = file->fat.difat;
    if (d.buffer != nullptr && d.sector != CF_NO_UNIT && d.position == position)
        return S_OK;
    uint32_t at;
    uint32_t sector;
    if (d.buffer != nullptr && d.sector != CF_NO_UNIT && d.position < position) {
        at = d.position + 1;
        sector = CFGet32(d.buffer + (file->perSector - 1) * 4);
    } else {
        at = 0;
        sector = HeaderGet(file, eCFHdrFirstDifatSector);
    }
    for (;;) {
        if (IsReservedValue(sector))
            return E_CF_CORRUPT;
        // Every position asked for is below the header's count of DIFAT
        // sectors: a chain that ends before it is damage of the file.
        if (sector > CF_MAXREGSECT)
            return E_CF_CORRUPT;
        if (d.buffer == nullptr) {
            d.buffer = static_cast<uint8_t*>(malloc(file->sectorSize));
            if (d.buffer == nullptr)
                return E_CF_OUT_OF_MEMORY;
        }
        d.sector = CF_NO_UNIT;
        HRESULT hr = CFReadSectorInto(file, sector, d.buffer);
        if (FAILED(hr))
            return hr;
        d.sector = sector;
        d.position = at;
        if (at == position)
            return S_OK;
        sector = CFGet32(d.buffer + (file->perSector - 1) * 4);
        ++at;
    }
}

// The FAT sector that holds page k. A page is only ever asked for a sector
// that a chain or a table of the file names (new pages are listed before
// they are used), so a page the tables do not list is damage of the file.
HRESULT FatPageSector(CFFile* file, uint32_t page, uint32_t* sector) {
    uint32_t s;
    if (page < CF_HEADER_DIFAT_SLOTS) {
        s = HeaderGet(file, eCFHdrDifat + page * 4);
    } else {
        uint32_t j = page - CF_HEADER_DIFAT_SLOTS;
        uint32_t position = j / (file->perSector - 1);
        // Every DIFAT sector is a sector of the file: a position beyond either
        // count names no page.
        if (position >= HeaderGet(file, eCFHdrDifatSectorCount) || position >= file->sectorCount)
            return E_CF_CORRUPT;
        HRESULT hr = DifatLoad(file, position);
        if (FAILED(hr))
            return hr;
        s = CFGet32(file->fat.difat.buffer + (j % (file->perSector - 1)) * 4);
    }
    if (s > CF_MAXREGSECT)
        return E_CF_CORRUPT;
    *sector = s;
    return S_OK;
}

// Finds a DIFAT slot holding CF_FREESECT; *slot is the page index it stands for.
// S_FALSE when every slot is taken.
HRESULT FindFreeDifatSlot(CFFile* file, uint32_t* slot) {
    CFDifatCache& d = file->fat.difat;
    uint32_t perDifat = file->perSector - 1;
    uint32_t position = d.freePosition;
    if (position == CF_FREESECT) {
        for (uint32_t i = 0; i < CF_HEADER_DIFAT_SLOTS; ++i) {
            if (HeaderGet(file, eCFHdrDifat + i * 4) == CF_FREESECT) {
                *slot = i;
                return S_OK;
            }
        }
        position = 0;
    }
    uint32_t count = HeaderGet(file, eCFHdrDifatSectorCount);
    for (; position < count && position < file->sectorCount; ++position) {
        HRESULT hr = DifatLoad(file, position);
        if (FAILED(hr))
            return hr;
        for (uint32_t i = 0; i < perDifat; ++i) {
            if (CFGet32(d.buffer + i * 4) == CF_FREESECT) {
                d.freePosition = position;
                d.freeSector = d.sector;
                *slot = CF_HEADER_DIFAT_SLOTS + position * perDifat + i;
                return S_OK;
            }
        }
    }
    return S_FALSE;
}

// Adds a FAT page; at that moment every sector the FAT covers is in use, so the
// new page's own first sector (and, with a new DIFAT sector, the second) holds
// the new table sectors. Returns the new page's index.
HRESULT AddFatSector(CFFile* file, uint32_t* newPage) {
    const uint32_t perSector = file->perSector;
    uint8_t* page = static_cast<uint8_t*>(malloc(file->sectorSize));
    if (page == nullptr)
        return E_CF_OUT_OF_MEMORY;
    CFMallocHolder pageHolder(page);
    memset(page, 0xFF, file->sectorSize);

    uint32_t slot = 0;
    HRESULT hr = FindFreeDifatSlot(file, &slot);
    if (FAILED(hr))
        return hr;
    if (hr == S_OK) {
        uint64_t first = static_cast<uint64_t>(slot) * perSector;
        if (first > CF_MAXREGSECT)
            return E_CF_FILE_FULL;
        uint32_t f = static_cast<uint32_t>(first);
        CFSet32(page, CF_FATSECT);
        hr = MarkFresh(file, f);
        if (SUCCEEDED(hr))
            hr = CFWriteSector(file, f, page, eCFKindFat);
        if (FAILED(hr))
            return hr;
        if (slot < CF_HEADER_DIFAT_SLOTS) {
            HeaderSet(file, eCFHdrDifat + slot * 4, f);
        } else {
            CFDifatCache& d = file->fat.difat;
            uint32_t j = slot - CF_HEADER_DIFAT_SLOTS;
            hr = DifatLoad(file, j / (perSector - 1));
            if (FAILED(hr))
                return hr;
            CFSet32(d.buffer + (j % (perSector - 1)) * 4, f);
            hr = CFWriteSector(file, d.sector, d.buffer, eCFKindDifat);
            if (FAILED(hr))
                return hr;
        }
        HeaderSet(file, eCFHdrFatSectorCount, HeaderGet(file, eCFHdrFatSectorCount) + 1);
        hr = CFWriteHeader(file);
        if (FAILED(hr))
            return hr;
        *newPage = slot;
        return S_OK;
    }

    // Every slot is taken: a new DIFAT sector D, then the FAT sector F = D + 1,
    // both covered by the new page.
    uint32_t difatCount = HeaderGet(file, eCFHdrDifatSectorCount);
    uint64_t pageIndex =
        CF_HEADER_DIFAT_SLOTS + static_cast<uint64_t>(difatCount) * (perSector - 1);
    uint64_t first = pageIndex * perSector;
    if (first + 1 > CF_MAXREGSECT)
        return E_CF_FILE_FULL;
    uint32_t dSector = static_cast<uint32_t>(first);
    uint32_t fSector = dSector + 1;
    CFSet32(page, fSector);
    CFSet32(page + (perSector - 1) * 4, CF_ENDOFCHAIN);
    hr = MarkFresh(file, dSector);
    if (SUCCEEDED(hr))
        hr = MarkFresh(file, fSector);
    if (SUCCEEDED(hr))
        hr = CFWriteSector(file, dSector, page, eCFKindDifat);
    if (FAILED(hr))
        return hr;
    memset(page, 0xFF, file->sectorSize);
    CFSet32(page, CF_DIFSECT);
    CFSet32(page + 4, CF_FATSECT);
    hr = CFWriteSector(file, fSector, page, eCFKindFat);
    if (FAILED(hr))
        return hr;
    if (difatCount == 0) {
        HeaderSet(file, eCFHdrFirstDifatSector, dSector);
        HeaderSet(file, eCFHdrDifatSectorCount, 0);
    } else {
        CFDifatCache& d = file->fat.difat;
        hr = DifatLoad(file, difatCount - 1);
        if (FAILED(hr))
            return hr;
        CFSet32(d.buffer + (perSector - 1) * 4, dSector);
        hr = CFWriteSector(file, d.sector, d.buffer, eCFKindDifat);
        if (FAILED(hr))
            return hr;
    }
    HeaderSet(file, eCFHdrDifatSectorCount, difatCount + 1);
    HeaderSet(file, eCFHdrFatSectorCount, HeaderGet(file, eCFHdrFatSectorCount) + 1);
    hr = CFWriteHeader(file);
    if (FAILED(hr))
        return hr;
    file->fat.difat.freePosition = difatCount;
    file->fat.difat.freeSector = dSector;
    *newPage = static_cast<uint32_t>(pageIndex);
    return S_OK;
}

// The first free entry of a loaded page, or CF_NO_UNIT. A growing file takes
// every new sector through this scan, so it skips taken entries four at a
// time (a free entry is all one bits in either byte order).
uint32_t FirstFree(const uint8_t* page, uint32_t perSector, uint32_t from = 0) {
    uint32_t i = from;
    for (; i + 4 <= perSector; i += 4) {
        uint32_t w[4];
        memcpy(w, page + i * 4, sizeof w);
        if ((w[0] == CF_FREESECT) | (w[1] == CF_FREESECT) | (w[2] == CF_FREESECT) |
            (w[3] == CF_FREESECT))
            break;
    }
    for (; i < perSector; ++i)
        if (CFGet32(page + i * 4) == CF_FREESECT)
            return i;
    return CF_NO_UNIT;
}

// ---- Mini FAT pages ----

HRESULT MiniFatPageSector(CFFile* file, uint32_t page, uint32_t* sector) {
    CFMiniFatCache& c = file->miniFat;
    if (page >= HeaderGet(file, eCFHdrMiniFatSectorCount) || page >= file->sectorCount)
        return E_CF_BEYOND_END;
    uint32_t start = HeaderGet(file, eCFHdrFirstMiniFatSector);
    if (start == CF_ENDOFCHAIN)
        return E_NOTFOUND;
    uint32_t at;
    uint32_t s;
    if (c.sector != CF_NO_UNIT && c.page <= page) {
        at = c.page;
        s = c.sector;
    } else if (c.furthestSector != CF_NO_UNIT && c.furthestPage <= page) {
        at = c.furthestPage;
        s = c.furthestSector;
    } else {
        at = 0;
        s = start;
    }
    while (at < page) {
        if (s > CF_MAXREGSECT)
            return IsReservedValue(s) ? E_CF_CORRUPT : E_CF_READ_FAULT;
        uint32_t next = 0;
        HRESULT hr = CFFatGet(file, s, &next);
        if (FAILED(hr))
            return hr;
        if (IsReservedValue(next))
            return E_CF_CORRUPT;
        s = next;
        ++at;
    }
    if (s > CF_MAXREGSECT)
        return IsReservedValue(s) ? E_CF_CORRUPT : E_CF_READ_FAULT;
    if (c.furthestSector == CF_NO_UNIT || page > c.furthestPage) {
        c.furthestPage = page;
        c.furthestSector = s;
    }
    *sector = s;
    return S_OK;
}

// The FAT and the mini FAT each keep one page of their table in a cache of the
// same layout; a table names its cache, where its pages lie, which of its free
// units may not be taken yet and how its cached page is written back.

struct FatTable {
    static CFFatCache& Cache(CFFile* file) { return file->fat; }
    static bool Withheld(const CFFile* file, uint32_t sector) { return ::Withheld(file, sector); }
    static HRESULT PageSector(CFFile* file, uint32_t page, uint32_t* sector) {
        return FatPageSector(file, page, sector);
    }
    static HRESULT Flush(CFFile* file) { return CFFatFlush(file); }
    static constexpr uint32_t kKind = eCFKindFat;
};

struct MiniFatTable {
    static CFMiniFatCache& Cache(CFFile* file) { return file->miniFat; }
    static bool Withheld(const CFFile* file, uint32_t sector) { return WithheldMini(file, sector); }
    static HRESULT PageSector(CFFile* file, uint32_t page, uint32_t* sector) {
        return MiniFatPageSector(file, page, sector);
    }
    static HRESULT Flush(CFFile* file) { return CFMiniFatFlush(file); }
    static constexpr uint32_t kKind = eCFKindMiniFat;
};

template <typename Table> HRESULT TableLoadPage(CFFile* file, uint32_t page) {
    auto& c = Table::Cache(file);
    if (c.buffer != nullptr && c.sector != CF_NO_UNIT && c.page == page)
        return S_OK;
    uint32_t sector = 0;
    HRESULT hr = Table::PageSector(file, page, &sector);
    if (FAILED(hr))
        return hr;
    hr = Table::Flush(file);
    if (FAILED(hr))
        return hr;
    if (c.buffer == nullptr) {
        c.buffer = static_cast<uint8_t*>(malloc(file->sectorSize));
        if (c.buffer == nullptr)
            return E_CF_OUT_OF_MEMORY;
    }
    c.sector = CF_NO_UNIT;
    hr = CFReadSectorInto(file, sector, c.buffer);
    if (FAILED(hr))
        return hr;
    c.sector = sector;
    c.page = page;
    c.dirty = 0;
    return S_OK;
}

// Stores one entry of the cached page, counting what is given back and taken.
template <typename Cache> void TableStore(Cache& c, uint32_t index, uint32_t value) {
    uint8_t* slot = c.buffer + (index % c.perSector) * 4;
    const uint32_t old = CFGet32(slot);
    if (index >= c.countedBelow)
        ; // a unit added since the load: growth, not given back or taken again
    else if (value == CF_FREESECT && old != CF_FREESECT)
        ++c.netFreed;
    else if (value != CF_FREESECT && old == CF_FREESECT)
        --c.netFreed;
    CFSet32(slot, value);
    c.dirty = 1;
}

// Sets entry a = va and, when b is not CF_NO_UNIT, entry b = vb.
template <typename Table>
HRESULT TableSet(CFFile* file, uint32_t a, uint32_t va, uint32_t b, uint32_t vb) {
    if (a > CF_MAXREGSECT || (b != CF_NO_UNIT && b > CF_MAXREGSECT))
        return E_FAIL;
    auto& c = Table::Cache(file);
    uint32_t page = a / c.perSector;
    HRESULT hr = TableLoadPage<Table>(file, page);
    if (FAILED(hr))
        return hr;
    TableStore(c, a, va);
    if (va == CF_FREESECT && c.freeHint != CF_FREESECT && page < c.freeHint)
        c.freeHint = page;
    if (b == CF_NO_UNIT)
        return S_OK;
    if (b / c.perSector != page) {
        hr = TableLoadPage<Table>(file, b / c.perSector);
        if (FAILED(hr))
            return hr;
    }
    TableStore(c, b, vb);
    return S_OK;
}

template <typename Table> HRESULT TableGet(CFFile* file, uint32_t sector, uint32_t* next) {
    if (sector > CF_MAXREGSECT)
        return E_FAIL;
    auto& c = Table::Cache(file);
    HRESULT hr = TableLoadPage<Table>(file, sector / c.perSector);
    if (FAILED(hr))
        return hr;
    uint32_t value = CFGet32(c.buffer + (sector % c.perSector) * 4);
    if (value == sector)
        return E_CF_CORRUPT; // a chain that points to itself
    *next = value;
    return S_OK;
}

template <typename Table> HRESULT TableLink(CFFile* file, uint32_t prev, uint32_t next) {
    if (prev == CF_ENDOFCHAIN)
        return TableSet<Table>(file, next, CF_ENDOFCHAIN, CF_NO_UNIT, 0);
    if (next == CF_FREESECT || next == CF_ENDOFCHAIN)
        return TableSet<Table>(file, prev, next, CF_NO_UNIT, 0);
    return TableSet<Table>(file, prev, next, next, CF_ENDOFCHAIN);
}

template <typename Table> HRESULT TableFlush(CFFile* file) {
    auto& c = Table::Cache(file);
    if (!c.dirty || c.buffer == nullptr || c.sector == CF_NO_UNIT)
        return S_OK;
    HRESULT hr = CFWriteSector(file, c.sector, c.buffer, Table::kKind);
    if (SUCCEEDED(hr))
        c.dirty = 0;
    return hr;
}

// Looks for a free entry in the pages from the free hint up to limit; S_FALSE
// when every one of them is taken.
template <typename Table> HRESULT TableFindFree(CFFile* file, uint32_t limit, uint32_t* sector) {
    auto& c = Table::Cache(file);
    for (uint32_t page = c.freeHint == CF_FREESECT ? 0 : c.freeHint; page < limit; ++page) {
        HRESULT hr = TableLoadPage<Table>(file, page);
        if (FAILED(hr))
            return hr;
        const uint64_t base = static_cast<uint64_t>(page) * c.perSector;
        uint32_t i = FirstFree(c.buffer, c.perSector);
        while (i != CF_NO_UNIT && base + i <= CF_MAXREGSECT &&
               Table::Withheld(file, static_cast<uint32_t>(base + i)))
            i = FirstFree(c.buffer, c.perSector, i + 1);
        if (i == CF_NO_UNIT)
            continue;
        c.freeHint = page;
        uint64_t found = base + i;
        if (found > CF_MAXREGSECT)
            return E_CF_FILE_FULL;
        *sector = static_cast<uint32_t>(found);
        return S_OK;
    }
    return S_FALSE;
}

HRESULT FatLoadPage(CFFile* file, uint32_t page) {
    return TableLoadPage<FatTable>(file, page);
}

HRESULT FatSet(CFFile* file, uint32_t a, uint32_t va, uint32_t b, uint32_t vb) {
    return TableSet<FatTable>(file, a, va, b, vb);
}

// ---- Formatting ----

void BuildHeader(uint8_t* header, bool bigSectors, bool longNames) {
    memset(header, 0, CF_HEADER_SIZE);
    memcpy(header, kSignature, sizeof kSignature);
    header[7] = longNames ? kSignatureLongNames : kSignatureStandard;
    CFSet16(header + eCFHdrMinorVersion, 0x003E);
    CFSet16(header + eCFHdrMajorVersion, bigSectors ? 4 : 3);
    CFSet16(header + eCFHdrByteOrder, 0xFFFE);
    CFSet16(header + eCFHdrSectorShift, bigSectors ? 12 : 9);
    CFSet16(header + eCFHdrMiniSectorShift, 6);
    CFSet32(header + eCFHdrDirSectorCount, bigSectors ? 1 : 0);
    CFSet32(header + eCFHdrFatSectorCount, 1);
    CFSet32(header + eCFHdrFirstDirSector, 1);
    CFSet32(header + eCFHdrMiniCutoff, CF_MINI_CUTOFF);
    CFSet32(header + eCFHdrFirstMiniFatSector, CF_ENDOFCHAIN);
    CFSet32(header + eCFHdrFirstDifatSector, CF_ENDOFCHAIN);
    memset(header + eCFHdrDifat, 0xFF, CF_HEADER_DIFAT_SLOTS * 4);
    CFSet32(header + eCFHdrDifat, 0);
}

HRESULT WriteWhole(CFIoHandle provider, const CFIoTable* io, const uint8_t* data, uint32_t size) {
    DWORD done = 0;
    HRESULT hr = io->IoWrite(provider, data, size, &done);
    if (FAILED(hr) || done != size)
        return E_CF_WRITE_FAULT;
    return S_OK;
}

// ---- Freeing ----

void FreeRootHandle(CFStorageHandle* root) {
    if (root == nullptr)
        return;
    CFTreeFree(&root->tree);
    root->tagHead = root->tagTail = 0;
    free(root);
}

HRESULT WriteOutHeld(CFFile* file);
HRESULT WriteOutOnTheWay(CFFile* file);
HRESULT FatTake(CFFile* file, uint32_t* sector);
HRESULT MiniFatTake(CFFile* file, uint32_t* sector);

// Keeps a whole-sector write (or the header's) in memory: S_OK when held,
// S_FALSE when it must be written through (no memory for it), or the status
// of writing out what was held when too much was.
HRESULT HoldSector(CFFile* file, uint32_t sector, const uint8_t* buffer, uint32_t kind) {
    CFHeldWrites& held = *file->held;
    if (sector == CF_HEADER_SECTOR) {
        memcpy(held.header, buffer, CF_HEADER_SIZE);
        held.headerHeld = true;
        return S_OK;
    }
    auto at = held.sectors.find(sector);
    if (at == held.sectors.end()) {
        try {
            CFHeldSector copy;
            copy.bytes.reset(new uint8_t[file->sectorSize]);
            at = held.sectors.emplace(sector, std::move(copy)).first;
        } catch (const std::bad_alloc&) {
            return S_FALSE;
        }
        held.bytes += file->sectorSize;
    }
    memcpy(at->second.bytes.get(), buffer, file->sectorSize);
    at->second.kind = kind;
    // Written out in the middle of a change: only what the file on disk does
    // not name, and the sectors freed stay withheld.
    return held.bytes > kMostHeldBytes ? WriteOutOnTheWay(file) : S_OK;
}

} // namespace

// ---- Entries ----

uint16_t CFEntry::Get16(uint32_t o) const {
    return CFGet16(p_ + o);
}
uint32_t CFEntry::Get32(uint32_t o) const {
    return CFGet32(p_ + o);
}
uint64_t CFEntry::Get64(uint32_t o) const {
    return CFGet64(p_ + o);
}
void CFEntry::Set16(uint32_t o, uint16_t v) {
    CFSet16(p_ + o, v);
}
void CFEntry::Set32(uint32_t o, uint32_t v) {
    CFSet32(p_ + o, v);
}
void CFEntry::Set64(uint32_t o, uint64_t v) {
    CFSet64(p_ + o, v);
}

uint32_t CFEntry::nameLength() const {
    uint32_t capacity = nameCapacity();
    uint32_t n = 0;
    while (n < capacity && nameUnit(n) != 0)
        ++n;
    return n;
}

void CFEntry::setName(const uint16_t* name, uint32_t units) {
    memset(p_, 0, tail_);
    for (uint32_t i = 0; i < units; ++i)
        setNameUnit(i, name[i]);
    setNameLengthField(static_cast<uint16_t>((units + 1) * 2));
}

uint32_t CFFile::cutoff() const {
    return CFGet32(header + eCFHdrMiniCutoff);
}

// ---- Sector input and output ----

HRESULT CFReadHeader(CFIoHandle provider, const CFIoTable* io, uint8_t* header) {
    if (io->IoReadAt == nullptr)
        return E_FAIL;
    DWORD done = 0;
    HRESULT hr = io->IoReadAt(provider, header, CF_HEADER_SIZE, &done, 0);
    if (FAILED(hr))
        return E_CF_READ_FAULT;
    if (done < CF_HEADER_SIZE)
        return E_CF_NOT_COMPOUND_FILE;
    return S_OK;
}

HRESULT CFWriteHeader(CFFile* file) {
    file->headerDirty = 1;
    HRESULT hr = CFWriteSector(file, CF_HEADER_SECTOR, file->header, eCFKindHeader);
    if (SUCCEEDED(hr))
        file->headerDirty = 0;
    return hr;
}

HRESULT CFReadSectorInto(CFFile* file, uint32_t sector, uint8_t* buffer) {
    if (file->provider == nullptr || file->io == nullptr)
        return E_UNEXPECTED;
    if (file->io->IoReadAt == nullptr)
        return E_FAIL;
    if (static_cast<uint64_t>(sector) + 1 >= file->sectorCount)
        return E_CF_BEYOND_END;
    if (file->held != nullptr) {
        const auto at = file->held->sectors.find(sector);
        if (at != file->held->sectors.end()) {
            memcpy(buffer, at->second.bytes.get(), file->sectorSize);
            return S_OK;
        }
    }
    DWORD done = 0;
    HRESULT hr = file->io->IoReadAt(file->provider, buffer, file->sectorSize, &done,
                                    (static_cast<uint64_t>(sector) + 1) * file->sectorSize);
    if (FAILED(hr))
        return E_CF_READ_FAULT;
    if (done == 0)
        return E_CF_BEYOND_END;
    if (done < file->sectorSize)
        return E_CF_CORRUPT;
    return S_OK;
}

HRESULT CFLoadSector(CFFile* file, uint32_t sector, uint8_t** buffer) {
    if (file->provider == nullptr || file->io == nullptr)
        return E_UNEXPECTED;
    if (static_cast<uint64_t>(sector) + 1 >= file->sectorCount)
        return E_CF_BEYOND_END;
    uint8_t* fresh = static_cast<uint8_t*>(malloc(file->sectorSize));
    if (fresh == nullptr)
        return E_CF_OUT_OF_MEMORY;
    HRESULT hr = CFReadSectorInto(file, sector, fresh);
    if (FAILED(hr)) {
        free(fresh);
        return hr;
    }
    *buffer = fresh;
    return S_OK;
}

HRESULT CFWriteSector(CFFile* file, uint32_t sector, const uint8_t* buffer, uint32_t kind) {
    if (file->provider == nullptr || file->io == nullptr)
        return E_UNEXPECTED;
    if (file->io->IoWriteAt == nullptr)
        return E_FAIL;
    if (file->held != nullptr &&
        (sector == CF_HEADER_SECTOR || static_cast<uint64_t>(sector) + 1 < file->sectorCount)) {
        const HRESULT held = HoldSector(file, sector, buffer, kind);
        if (held != S_FALSE)
            return held;
    }
    uint32_t size = sector == CF_HEADER_SECTOR ? CF_HEADER_SIZE : file->sectorSize;
    uint64_t offset =
        sector == CF_HEADER_SECTOR ? 0 : (static_cast<uint64_t>(sector) + 1) * file->sectorSize;
    DWORD done = 0;
    HRESULT hr = file->io->IoWriteAt(file->provider, buffer, size, &done, offset);
    if (FAILED(hr) || done != size) {
        file->writeFailed = 1;
        return E_CF_WRITE_FAULT;
    }
    if (sector != CF_HEADER_SECTOR && static_cast<uint64_t>(sector) + 2 > file->sectorCount)
        file->sectorCount = CFClampCount(static_cast<uint64_t>(sector) + 2);
    return S_OK;
}

HRESULT CFReadSectors(CFFile* file, uint32_t first, uint32_t count, uint8_t* buffer) {
    if (file->provider == nullptr || file->io == nullptr)
        return E_UNEXPECTED;
    if (file->io->IoReadAt == nullptr)
        return E_FAIL;
    const uint64_t size = static_cast<uint64_t>(count) * file->sectorSize;
    if (count == 0 || size > UINT32_MAX)
        return E_CF_INVALID_ARGUMENT;
    if (static_cast<uint64_t>(first) + count >= file->sectorCount)
        return E_CF_BEYOND_END;
    DWORD done = 0;
    HRESULT hr = file->io->IoReadAt(file->provider, buffer, static_cast<DWORD>(size), &done,
                                    (static_cast<uint64_t>(first) + 1) * file->sectorSize);
    if (FAILED(hr))
        return E_CF_READ_FAULT;
    if (done < size)
        return E_CF_CORRUPT;
    if (file->held != nullptr) {
        // What is held is newer than what the file holds.
        auto& sectors = file->held->sectors;
        for (auto at = sectors.lower_bound(first); at != sectors.end() && at->first - first < count;
             ++at)
            memcpy(buffer + static_cast<size_t>(at->first - first) * file->sectorSize,
                   at->second.bytes.get(), file->sectorSize);
    }
    return S_OK;
}

HRESULT CFWriteSectors(CFFile* file, uint32_t first, uint32_t count, const uint8_t* data) {
    if (file->provider == nullptr || file->io == nullptr)
        return E_UNEXPECTED;
    if (file->io->IoWriteAt == nullptr)
        return E_FAIL;
    const uint64_t size = static_cast<uint64_t>(count) * file->sectorSize;
    if (count == 0 || size > UINT32_MAX)
        return E_CF_INVALID_ARGUMENT;
    if (file->held != nullptr) {
        // These bytes replace whatever was held for the same sectors.
        CFHeldWrites& held = *file->held;
        auto at = held.sectors.lower_bound(first);
        while (at != held.sectors.end() && at->first - first < count) {
            held.bytes -= file->sectorSize;
            at = held.sectors.erase(at);
        }
    }
    DWORD done = 0;
    HRESULT hr = file->io->IoWriteAt(file->provider, data, static_cast<DWORD>(size), &done,
                                     (static_cast<uint64_t>(first) + 1) * file->sectorSize);
    if (FAILED(hr) || done != size) {
        file->writeFailed = 1;
        return E_CF_WRITE_FAULT;
    }
    const uint64_t reached = static_cast<uint64_t>(first) + count + 1;
    if (reached > file->sectorCount)
        file->sectorCount = CFClampCount(reached);
    return S_OK;
}

HRESULT CFEnsureSector(CFFile* file, uint32_t sector) {
    if (static_cast<uint64_t>(sector) + 1 < file->sectorCount)
        return S_FALSE;
    if (file->provider == nullptr || file->io == nullptr)
        return E_UNEXPECTED;
    if (file->io->IoSetSize == nullptr)
        return E_FAIL;
    HRESULT hr =
        file->io->IoSetSize(file->provider, (static_cast<uint64_t>(sector) + 2) * file->sectorSize);
    if (FAILED(hr)) {
        file->writeFailed = 1;
        return E_CF_WRITE_FAULT;
    }
    file->sectorCount = CFClampCount(static_cast<uint64_t>(sector) + 2);
    return S_OK;
}

// ---- Held writes ----

HRESULT CFHoldWrites(CFFile* file, bool hold) {
    if (hold) {
        if (file->held == nullptr)
            file->held = new (std::nothrow) CFHeldWrites();
        return file->held != nullptr ? S_OK : E_CF_OUT_OF_MEMORY;
    }
    if (file->held == nullptr)
        return S_OK;
    const HRESULT hr = CFFlushHeldWrites(file);
    delete file->held;
    file->held = nullptr;
    return hr;
}

HRESULT CFFlushHeldWrites(CFFile* file) {
    HRESULT hr = WriteOutHeld(file);
    CFHeldWrites* held = file->held;
    if (FAILED(hr) || held == nullptr || !held->marked)
        return hr;
    // With no table, directory or mini-stream change left in the caches, the
    // file on disk is the file as it is now: it names none of the withheld
    // sectors, which may be taken again, and every sector taken is named.
    if (file->fat.dirty || file->miniFat.dirty || file->dir.dirtyHead != CF_NOSTREAM ||
        file->miniStream.cache.dirty)
        return S_OK;
    auto lower = [](uint32_t* hint, uint32_t lowest, uint32_t perSector) {
        if (lowest != CF_FREESECT && *hint != CF_FREESECT && lowest / perSector < *hint)
            *hint = lowest / perSector;
    };
    lower(&file->fat.freeHint, held->lowestWithheld, file->perSector);
    lower(&file->miniFat.freeHint, held->lowestWithheldMini, file->perSector);
    held->forgetMarks();
    return S_OK;
}

bool CFUnitNamedOnDisk(const CFFile* file, bool mini, uint32_t unit) {
    const CFHeldWrites* held = file->held;
    return held != nullptr && !Marked(mini ? held->freshMini : held->fresh, unit);
}

namespace {

// Writes the listed sectors (in offset order), adjacent ones in one write of
// at most kMostRunBytes.
HRESULT WriteSectorList(CFFile* file,
                        const std::vector<std::pair<uint32_t, const uint8_t*>>& list) {
    std::vector<uint8_t> run;
    for (size_t i = 0; i < list.size();) {
        const uint32_t first = list[i].first;
        uint32_t count = 0;
        run.clear();
        while (i < list.size() && list[i].first == first + count && run.size() < kMostRunBytes) {
            run.insert(run.end(), list[i].second, list[i].second + file->sectorSize);
            ++count;
            ++i;
        }
        DWORD done = 0;
        HRESULT hr =
            file->io->IoWriteAt(file->provider, run.data(), static_cast<DWORD>(run.size()), &done,
                                (static_cast<uint64_t>(first) + 1) * file->sectorSize);
        if (FAILED(hr) || done != run.size())
            return E_CF_WRITE_FAULT;
        const uint64_t reached = static_cast<uint64_t>(first) + count + 1;
        if (reached > file->sectorCount)
            file->sectorCount = CFClampCount(reached);
    }
    return S_OK;
}

// ---- Moving held table and directory sectors off the file on disk ----

// Where page `page` of the FAT is listed: a header slot (*difatPosition =
// CF_FREESECT) or a slot of DIFAT sector number *difatPosition.
HRESULT FatPageOf(CFFile* file, uint32_t sector, uint32_t* page) {
    const uint32_t count = HeaderGet(file, eCFHdrFatSectorCount);
    for (uint32_t k = 0; k < count; ++k) {
        uint32_t s = 0;
        HRESULT hr = FatPageSector(file, k, &s);
        if (FAILED(hr))
            return hr;
        if (s == sector) {
            *page = k;
            return S_OK;
        }
    }
    return E_CF_CORRUPT;
}

// Lists `value` as the sector of FAT page `page`.
HRESULT SetFatPageSector(CFFile* file, uint32_t page, uint32_t value) {
    if (page < CF_HEADER_DIFAT_SLOTS) {
        HeaderSet(file, eCFHdrDifat + page * 4, value);
        return CFWriteHeader(file);
    }
    const uint32_t j = page - CF_HEADER_DIFAT_SLOTS;
    HRESULT hr = DifatLoad(file, j / (file->perSector - 1));
    if (FAILED(hr))
        return hr;
    CFDifatCache& d = file->fat.difat;
    CFSet32(d.buffer + (j % (file->perSector - 1)) * 4, value);
    return CFWriteSector(file, d.sector, d.buffer, eCFKindDifat);
}

// Moves the held sector `from` to `to` (a sector taken afresh).
HRESULT MoveHeld(CFFile* file, uint32_t from, uint32_t to) {
    CFHeldWrites& held = *file->held;
    auto at = held.sectors.find(from);
    if (at == held.sectors.end())
        return E_UNEXPECTED;
    CFHeldSector moved = std::move(at->second);
    held.sectors.erase(at);
    held.sectors[to] = std::move(moved);
    // Reads of the new sector are served from what is held.
    HRESULT hr = CFEnsureSector(file, to);
    return FAILED(hr) ? hr : S_OK;
}

// Moves one held table, DIFAT or directory sector that the file on disk uses
// to a sector taken afresh; whatever named it names the new sector, and the
// old one is freed (withheld until the write-out is done).
HRESULT Relocate(CFFile* file, uint32_t sector, uint32_t kind) {
    uint32_t to = 0;
    HRESULT hr = CFFatAlloc(file, &to);
    if (FAILED(hr))
        return hr;
    if (kind == eCFKindFat) {
        // The table's own page moves: its slot, then the marks of both sectors.
        uint32_t page = 0;
        hr = FatPageOf(file, sector, &page);
        if (SUCCEEDED(hr))
            hr = CFFatFlush(file);
        if (SUCCEEDED(hr))
            hr = MoveHeld(file, sector, to);
        if (FAILED(hr))
            return hr;
        if (file->fat.sector == sector)
            file->fat.sector = to;
        hr = SetFatPageSector(file, page, to);
        if (SUCCEEDED(hr))
            hr = CFFatSet(file, to, CF_FATSECT);
        return SUCCEEDED(hr) ? CFFatLink(file, sector, CF_FREESECT) : hr;
    }
    if (kind == eCFKindDifat) {
        CFDifatCache& d = file->fat.difat;
        const uint32_t count = HeaderGet(file, eCFHdrDifatSectorCount);
        uint32_t position = 0;
        for (; position < count; ++position) {
            hr = DifatLoad(file, position);
            if (FAILED(hr))
                return hr;
            if (d.sector == sector)
                break;
        }
        if (position == count)
            return E_CF_CORRUPT;
        hr = MoveHeld(file, sector, to);
        if (FAILED(hr))
            return hr;
        d.sector = to;
        if (d.freeSector == sector)
            d.freeSector = to;
        if (position == 0) {
            HeaderSet(file, eCFHdrFirstDifatSector, to);
            hr = CFWriteHeader(file);
        } else {
            hr = DifatLoad(file, position - 1);
            if (SUCCEEDED(hr)) {
                CFSet32(d.buffer + (file->perSector - 1) * 4, to);
                hr = CFWriteSector(file, d.sector, d.buffer, eCFKindDifat);
            }
        }
        if (SUCCEEDED(hr))
            hr = CFFatSet(file, to, CF_DIFSECT);
        return SUCCEEDED(hr) ? CFFatLink(file, sector, CF_FREESECT) : hr;
    }
    // A sector of the directory chain or of the mini FAT chain.
    uint32_t previous = CF_ENDOFCHAIN;
    uint32_t headerField = 0;
    if (kind == eCFKindDirectory) {
        uint32_t k = 0;
        while (k < file->dir.count && file->dir.slots[k].sector != sector)
            ++k;
        if (k == file->dir.count)
            return E_CF_CORRUPT;
        if (k > 0)
            previous = file->dir.slots[k - 1].sector;
        else
            headerField = eCFHdrFirstDirSector;
        file->dir.slots[k].sector = to;
    } else {
        const uint32_t count = HeaderGet(file, eCFHdrMiniFatSectorCount);
        uint32_t k = 0;
        uint32_t s = 0;
        for (; k < count; ++k) {
            hr = MiniFatPageSector(file, k, &s);
            if (FAILED(hr))
                return hr;
            if (s == sector)
                break;
            previous = s;
        }
        if (k == count)
            return E_CF_CORRUPT;
        if (k == 0)
            headerField = eCFHdrFirstMiniFatSector;
        CFMiniFatCache& c = file->miniFat;
        if (c.sector == sector)
            c.sector = to;
        c.furthestSector = CF_NO_UNIT;
    }
    uint32_t next = 0;
    hr = CFFatGet(file, sector, &next);
    if (SUCCEEDED(hr))
        hr = MoveHeld(file, sector, to);
    if (FAILED(hr))
        return hr;
    if (headerField != 0) {
        HeaderSet(file, headerField, to);
        hr = CFWriteHeader(file);
    } else {
        hr = CFFatSet(file, previous, to);
    }
    if (SUCCEEDED(hr))
        hr = CFFatSet(file, to, next);
    return SUCCEEDED(hr) ? CFFatLink(file, sector, CF_FREESECT) : hr;
}

// Until no held table, DIFAT or directory sector lies on a sector the file on
// disk uses. Each move takes a fresh sector and changes tables that may in
// turn be held on such sectors; every sector moves at most once.
HRESULT RelocateHeldTables(CFFile* file) {
    CFHeldWrites& held = *file->held;
    for (;;) {
        HRESULT hr = CFMiniFatFlush(file);
        if (SUCCEEDED(hr))
            hr = CFFatFlush(file);
        if (FAILED(hr))
            return hr;
        uint32_t sector = CF_NO_UNIT;
        uint32_t kind = 0;
        for (const auto& [s, h] : held.sectors) {
            if (!WritableOnTheWay(held, s, h.kind)) {
                sector = s;
                kind = h.kind;
                break;
            }
        }
        if (sector == CF_NO_UNIT)
            return S_OK;
        hr = Relocate(file, sector, kind);
        if (FAILED(hr))
            return hr;
    }
}

// Lets go of what was held (written or not: a failed write leaves the file as
// a failed write-through would, and is noted as one).
HRESULT EndWriteOut(CFFile* file, HRESULT hr) {
    if (FAILED(hr)) {
        file->writeFailed = 1;
        return hr == E_CF_OUT_OF_MEMORY ? hr : E_CF_WRITE_FAULT;
    }
    return S_OK;
}

// The full write-out (see CFHeldWrites): every change in the caches is held,
// the held tables and directory move off the sectors the file on disk uses,
// every held sector is written, and then the header.
HRESULT WriteOutHeld(CFFile* file) {
    CFHeldWrites* held = file->held;
    if (held == nullptr || (held->sectors.empty() && !held->headerHeld))
        return S_OK;
    if (file->provider == nullptr || file->io == nullptr || file->io->IoWriteAt == nullptr)
        return EndWriteOut(file, E_UNEXPECTED);
    HRESULT hr = CFCacheFlush(&file->miniStream);
    if (SUCCEEDED(hr))
        hr = CFDirFlush(file);
    if (SUCCEEDED(hr))
        hr = RelocateHeldTables(file);
    std::vector<std::pair<uint32_t, const uint8_t*>> list;
    for (const auto& [sector, h] : held->sectors)
        list.emplace_back(sector, h.bytes.get());
    if (SUCCEEDED(hr))
        hr = WriteSectorList(file, list);
    if (SUCCEEDED(hr) && held->headerHeld) {
        DWORD done = 0;
        hr = file->io->IoWriteAt(file->provider, held->header, CF_HEADER_SIZE, &done, 0);
        if (SUCCEEDED(hr) && done != CF_HEADER_SIZE)
            hr = E_CF_WRITE_FAULT;
    }
    held->sectors.clear();
    held->bytes = 0;
    held->headerHeld = false;
    return EndWriteOut(file, hr);
}

// The write-out on the way, in the middle of a change: stream data and the
// sectors taken while holding, which the file on disk does not name. The
// rest stays held, and so do the marks.
HRESULT WriteOutOnTheWay(CFFile* file) {
    CFHeldWrites* held = file->held;
    if (file->provider == nullptr || file->io == nullptr || file->io->IoWriteAt == nullptr)
        return EndWriteOut(file, E_UNEXPECTED);
    std::vector<std::pair<uint32_t, const uint8_t*>> list;
    for (const auto& [sector, h] : held->sectors)
        if (WritableOnTheWay(*held, sector, h.kind))
            list.emplace_back(sector, h.bytes.get());
    HRESULT hr = WriteSectorList(file, list);
    for (const auto& [sector, bytes] : list) {
        held->sectors.erase(sector);
        held->bytes -= file->sectorSize;
    }
    return EndWriteOut(file, hr);
}

} // namespace

// ---- FAT ----

HRESULT CFFatGet(CFFile* file, uint32_t sector, uint32_t* next) {
    return TableGet<FatTable>(file, sector, next);
}

HRESULT CFFatLink(CFFile* file, uint32_t prev, uint32_t next) {
    CFHeldWrites* held = file->held;
    if (held != nullptr && next == CF_FREESECT && prev <= CF_MAXREGSECT) {
        // Until the held table and directory are written out, the file on
        // disk may still give this sector to its old owner.
        if (!Mark(held, &held->withheld, prev))
            return E_CF_OUT_OF_MEMORY;
        if (held->lowestWithheld == CF_FREESECT || prev < held->lowestWithheld)
            held->lowestWithheld = prev;
    }
    return TableLink<FatTable>(file, prev, next);
}

HRESULT CFFatAlloc(CFFile* file, uint32_t* sector) {
    HRESULT hr = FatTake(file, sector);
    return SUCCEEDED(hr) ? MarkFresh(file, *sector) : hr;
}

namespace {

// CFFatAlloc without the marking of what it gives out.
HRESULT FatTake(CFFile* file, uint32_t* sector) {
    CFFatCache& c = file->fat;
    uint32_t count = HeaderGet(file, eCFHdrFatSectorCount);
    // Every FAT page is a sector of the file, which bounds the scan of a file
    // whose header claims more pages than it can hold.
    uint32_t limit = count < file->sectorCount ? count : file->sectorCount;
    uint32_t s = 0;
    HRESULT hr = TableFindFree<FatTable>(file, limit, &s);
    if (FAILED(hr))
        return hr;
    if (hr == S_OK) {
        // The sector covering the last bytes below 2 GiB is never used for
        // data (other implementations lock byte ranges there).
        const uint32_t rangeLock = 0x80000000u / file->sectorSize - 2;
        if (s == rangeLock) {
            uint8_t* filler = static_cast<uint8_t*>(calloc(1, file->sectorSize));
            if (filler == nullptr)
                return E_CF_OUT_OF_MEMORY;
            CFMallocHolder fillerHolder(filler);
            hr = CFWriteSector(file, rangeLock, filler, eCFKindRangeLock);
            if (SUCCEEDED(hr))
                hr = CFWriteSector(file, rangeLock + 1, filler, eCFKindRangeLock);
            if (SUCCEEDED(hr))
                hr = FatSet(file, rangeLock, CF_ENDOFCHAIN, CF_NO_UNIT, 0);
            uint32_t added = 0;
            if (SUCCEEDED(hr))
                hr = AddFatSector(file, &added);
            if (FAILED(hr))
                return hr;
            *sector = rangeLock + 1;
            return S_OK;
        }
        *sector = s;
        return S_OK;
    }
    uint32_t added = 0;
    hr = AddFatSector(file, &added);
    if (FAILED(hr))
        return hr;
    hr = FatLoadPage(file, added);
    if (FAILED(hr))
        return hr;
    uint32_t i = FirstFree(c.buffer, c.perSector);
    if (i == CF_NO_UNIT)
        return E_CF_CORRUPT;
    c.freeHint = added;
    uint64_t found = static_cast<uint64_t>(added) * c.perSector + i;
    if (found > CF_MAXREGSECT)
        return E_CF_FILE_FULL;
    *sector = static_cast<uint32_t>(found);
    return S_OK;
}

} // namespace

HRESULT CFFatFlush(CFFile* file) {
    return TableFlush<FatTable>(file);
}

HRESULT CFFatSet(CFFile* file, uint32_t sector, uint32_t value) {
    return TableSet<FatTable>(file, sector, value, CF_NO_UNIT, 0);
}

HRESULT CFMiniFatSet(CFFile* file, uint32_t sector, uint32_t value) {
    return TableSet<MiniFatTable>(file, sector, value, CF_NO_UNIT, 0);
}

HRESULT CFQuerySize(CFFile* file, uint64_t* size) {
    if (file->provider == nullptr || file->io == nullptr)
        return E_UNEXPECTED;
    if (file->io->IoGetSize == nullptr)
        return E_FAIL;
    HRESULT hr = file->io->IoGetSize(file->provider, size);
    return hr > 0 ? S_OK : hr;
}

// ---- Mini FAT ----

HRESULT CFMiniFatGet(CFFile* file, uint32_t sector, uint32_t* next) {
    return TableGet<MiniFatTable>(file, sector, next);
}

HRESULT CFMiniFatLink(CFFile* file, uint32_t prev, uint32_t next) {
    CFHeldWrites* held = file->held;
    if (held != nullptr && next == CF_FREESECT && prev <= CF_MAXREGSECT) {
        if (!Mark(held, &held->withheldMini, prev))
            return E_CF_OUT_OF_MEMORY;
        if (held->lowestWithheldMini == CF_FREESECT || prev < held->lowestWithheldMini)
            held->lowestWithheldMini = prev;
    }
    return TableLink<MiniFatTable>(file, prev, next);
}

HRESULT CFMiniFatAlloc(CFFile* file, uint32_t* sector) {
    HRESULT hr = MiniFatTake(file, sector);
    return SUCCEEDED(hr) ? MarkFreshMini(file, *sector) : hr;
}

namespace {

// CFMiniFatAlloc without the marking of what it gives out.
HRESULT MiniFatTake(CFFile* file, uint32_t* sector) {
    CFMiniFatCache& c = file->miniFat;
    uint32_t count = HeaderGet(file, eCFHdrMiniFatSectorCount);
    uint32_t limit = count < file->sectorCount ? count : file->sectorCount;
    HRESULT hr = TableFindFree<MiniFatTable>(file, limit, sector);
    if (hr != S_FALSE)
        return hr;
    // The mini FAT is full: one more page at the end of its chain.
    uint64_t first = static_cast<uint64_t>(count) * c.perSector;
    if (first > CF_MAXREGSECT)
        return E_CF_FILE_FULL;
    uint32_t s = 0;
    hr = CFFatAlloc(file, &s);
    if (FAILED(hr))
        return hr;
    uint8_t* page0 = static_cast<uint8_t*>(malloc(file->sectorSize));
    if (page0 == nullptr)
        return E_CF_OUT_OF_MEMORY;
    CFMallocHolder pageHolder(page0);
    memset(page0, 0xFF, file->sectorSize);
    hr = CFWriteSector(file, s, page0, eCFKindMiniFat);
    if (FAILED(hr))
        return hr;
    if (count == 0 || HeaderGet(file, eCFHdrFirstMiniFatSector) == CF_ENDOFCHAIN) {
        hr = CFFatLink(file, CF_ENDOFCHAIN, s);
        if (FAILED(hr))
            return hr;
        HeaderSet(file, eCFHdrFirstMiniFatSector, s);
    } else {
        uint32_t last = 0;
        hr = MiniFatPageSector(file, count - 1, &last);
        if (FAILED(hr))
            return hr;
        hr = CFFatLink(file, last, s);
        if (FAILED(hr))
            return hr;
    }
    HeaderSet(file, eCFHdrMiniFatSectorCount, count + 1);
    hr = CFWriteHeader(file);
    if (FAILED(hr))
        return hr;
    c.freeHint = count;
    *sector = static_cast<uint32_t>(first);
    return S_OK;
}

} // namespace

HRESULT CFMiniFatFlush(CFFile* file) {
    return TableFlush<MiniFatTable>(file);
}

// ---- Creating, loading and freeing ----

HRESULT CFFormatFile(const WCHAR* sourceName, CFIoHandle provider, const CFIoTable* io,
                     uint32_t flags, CFStorageHandle** root) {
    if (provider == nullptr || io == nullptr || root == nullptr)
        return E_CF_INVALID_ARGUMENT;
    const bool big = (flags & eCFBigSectors) != 0;
    const bool longNames = (flags & eCFLongNames) != 0;
    // A 576-byte entry does not fit a 512-byte directory sector.
    if (longNames && !big)
        return E_CF_INVALID_ARGUMENT;
    if (io->IoSeek == nullptr || io->IoWrite == nullptr)
        return E_FAIL;
    const uint32_t size = big ? 4096 : 512;
    uint8_t* block = static_cast<uint8_t*>(calloc(1, size));
    if (block == nullptr)
        return E_CF_OUT_OF_MEMORY;
    CFMallocHolder blockHolder(block);

    uint64_t now = 0;
    HRESULT hr = FileTimeNow(&now);
    if (FAILED(hr))
        return hr;
    if (io->IoSetSize != nullptr && FAILED(io->IoSetSize(provider, 0)))
        return E_CF_WRITE_FAULT;
    if (FAILED(io->IoSeek(provider, 0, nullptr, eCFIoSeekSet)))
        return E_CF_WRITE_FAULT;

    BuildHeader(block, big, longNames);
    hr = WriteWhole(provider, io, block, size);
    if (FAILED(hr))
        return hr;

    memset(block, 0xFF, size);
    CFSet32(block, CF_FATSECT);
    CFSet32(block + 4, CF_ENDOFCHAIN);
    hr = WriteWhole(provider, io, block, size);
    if (FAILED(hr))
        return hr;

    memset(block, 0, size);
    static const char kRootName[] = "Root Entry";
    uint16_t name[sizeof kRootName];
    for (size_t i = 0; i < sizeof kRootName; ++i)
        name[i] = static_cast<uint8_t>(kRootName[i]);
    CFEntry entry(block, longNames);
    entry.setName(name, sizeof kRootName - 1);
    entry.setType(eCFTypeRoot);
    entry.setColour(0);
    entry.setLeft(CF_NOSTREAM);
    entry.setRight(CF_NOSTREAM);
    entry.setChild(CF_NOSTREAM);
    entry.setCreationTime(now);
    entry.setModificationTime(now);
    entry.setStart(CF_ENDOFCHAIN);
    entry.setStreamSize(0);
    hr = WriteWhole(provider, io, block, size);
    if (FAILED(hr))
        return hr;

    hr =
        CFLoadFile(sourceName, provider, io, flags & ~(eCFBigSectors | 0x04u | eCFLongNames), root);
    return hr > 0 ? S_OK : hr;
}

HRESULT CFLoadFile(const WCHAR* sourceName, CFIoHandle provider, const CFIoTable* io, uint32_t mode,
                   CFStorageHandle** root) {
    if (io == nullptr || root == nullptr || provider == nullptr)
        return E_CF_INVALID_ARGUMENT;
    CFFile* file = static_cast<CFFile*>(calloc(1, sizeof(CFFile)));
    CFStorageHandle* handle = static_cast<CFStorageHandle*>(calloc(1, sizeof(CFStorageHandle)));
    if (file == nullptr || handle == nullptr) {
        free(file);
        free(handle);
        return E_CF_OUT_OF_MEMORY;
    }
    file->flags = mode & (eCFReadOnly | eCFNoCompaction | eCFKeepFlag);
    file->provider = provider;
    file->io = io;
    file->fat.sector = CF_NO_UNIT;
    file->fat.freeHint = CF_FREESECT;
    file->fat.difat.sector = CF_NO_UNIT;
    file->fat.difat.freePosition = CF_FREESECT;
    file->fat.difat.freeSector = CF_NO_UNIT;
    file->miniFat.sector = CF_NO_UNIT;
    file->miniFat.freeHint = CF_FREESECT;
    file->miniFat.furthestSector = CF_NO_UNIT;
    file->dir.dirtyHead = CF_NOSTREAM;
    file->miniStream.cache.unit = CF_NO_UNIT;

    handle->tagHead = CF_TAG_STG1;
    handle->tagTail = CF_TAG_STG2;
    handle->flags = mode & (eCFHandleReadOnly | eCFHandleKeep);
    handle->file = file;

    auto fail = [&](HRESULT hr) {
        FreeRootHandle(handle);
        if (file->roots != nullptr)
            file->flags |= eCFOutlivesRoot;
        else
            CFFreeFile(file, 0);
        return hr;
    };

    if (io->IoRead == nullptr || io->IoGetSize == nullptr)
        return fail(E_FAIL);
    if (sourceName != nullptr && FAILED(WideStrDup(sourceName, &file->sourceName)))
        return fail(E_CF_OUT_OF_MEMORY);

    HRESULT hr = CFReadHeader(provider, io, file->header);
    if (FAILED(hr))
        return fail(hr);
    const uint8_t* header = file->header;
    uint16_t shift = CFGet16(header + eCFHdrSectorShift);
    uint32_t sectorSize = 1u << (shift % 32);
    uint64_t providerSize = 0;
    if (FAILED(io->IoGetSize(provider, &providerSize)))
        return fail(E_CF_READ_FAULT);
    file->headerDirty = 0;

    // Only the two sizes of the published layout: any other shift would let a
    // crafted header ask for huge sector buffers.
    if (sectorSize != 512 && sectorSize != 4096)
        return fail(E_CF_NOT_COMPOUND_FILE);
    uint16_t miniShift = CFGet16(header + eCFHdrMiniSectorShift);
    file->miniSectorSize = 1u << (miniShift % 32);
    if (file->miniSectorSize != CF_MINI_SECTOR_SIZE)
        return fail(E_CF_NOT_COMPOUND_FILE);
    if (memcmp(header, kSignature, sizeof kSignature) != 0)
        return fail(E_CF_NOT_COMPOUND_FILE);
    if (header[7] == kSignatureLongNames)
        file->flags |= eCFLongNames;
    else if (header[7] != kSignatureStandard)
        return fail(E_CF_NOT_COMPOUND_FILE);
    if (sectorSize == 4096)
        file->flags |= eCFBigSectors;
    else if (file->longNames())
        return fail(E_CF_NOT_COMPOUND_FILE);
    // The conversion between mini and regular storage holds a cutoff's worth
    // of data in memory; files of this layout always have 4096.
    if (file->cutoff() != CF_MINI_CUTOFF)
        return fail(E_CF_NOT_COMPOUND_FILE);

    // A file the integrity check finds damaged is not written into: with a
    // sector or mini sector claimed twice a change of one stream (even a
    // rename) would change another's bytes, with a wrong chain a destroy would
    // free units the stream does not own, and with tables that name sectors
    // beyond the file's end the tables written back would no longer describe
    // the file. It can still be opened for reading. Header fields the engine
    // does not interpret, and units in use that nothing claims (a crash can
    // leave those), do not count. A file the engine cannot load at all is
    // refused below with the load's own status.
    bool damaged = false;
    if (!(file->flags & eCFReadOnly) && io->IoReadAt != nullptr) {
        CFCheckReport report;
        damaged = CFCheckProvider(provider, io, 0, &report) == E_CF_CORRUPT &&
                  (report.crossLinked || report.wrongChain || report.damagedTables);
    }

    file->sectorSize = sectorSize;
    file->perSector = sectorSize / 4;
    file->sectorCount = CFClampCount(providerSize / sectorSize);
    file->providerSize = providerSize;
    file->fat.sectorSize = sectorSize;
    file->fat.perSector = file->perSector;
    file->miniFat.sectorSize = sectorSize;
    file->miniFat.perSector = file->perSector;
    file->dir.sectorSize = sectorSize;

    hr = CFDirLoad(file);
    if (FAILED(hr))
        return fail(hr);
    // A first directory sector that points elsewhere (at a FAT page, at stream
    // data) would otherwise read as an empty file.
    uint8_t* rootEntry = nullptr;
    hr = CFEntryAt(file, 0, &rootEntry);
    if (FAILED(hr))
        return fail(hr);
    if (CFEntry(rootEntry, file->longNames()).type() != eCFTypeRoot)
        return fail(E_CF_CORRUPT);
    hr = CFMiniStreamInit(file);
    if (FAILED(hr))
        return fail(hr);
    if (damaged)
        return fail(E_CF_CORRUPT);
    CFResetWasteCounters(file);
    CFSelfCheckLoaded(file);
    handle->entryIndex = 0;
    handle->pendingIndex = 0;
    hr = CFTreeInit(handle, 0);
    if (FAILED(hr))
        return fail(hr);
    handle->next = file->roots;
    if (file->roots != nullptr)
        file->roots->prev = handle;
    file->roots = handle;
    *root = handle;
    return S_OK;
}

void CFResetWasteCounters(CFFile* file) {
    file->fat.netFreed = 0;
    file->fat.countedBelow = file->sectorCount;
    file->miniFat.netFreed = 0;
    const uint64_t miniUnits = file->miniStream.size / file->miniSectorSize;
    file->miniFat.countedBelow =
        miniUnits > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(miniUnits);
}

void CFFreeFile(CFFile* file, int releaseProvider) {
    if (file == nullptr)
        return;
    CFHoldWrites(file, false); // a failure is noted in writeFailed
    free(file->fat.buffer);
    free(file->fat.difat.buffer);
    free(file->miniFat.buffer);
    free(file->miniStream.cache.buffer);
    free(file->unsound);
    CFDirFree(file);
    free(file->sourceName);
    if (releaseProvider && file->io != nullptr && file->io->IoRelease != nullptr)
        file->io->IoRelease(file->provider);
    free(file);
}
