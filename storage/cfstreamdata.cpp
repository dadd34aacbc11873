// Stream data of the compound-file engine: stream handles, chain walks, reading,
// writing and resizing in regular sectors or 64-byte mini sectors, the switch
// between the two, and the mini-stream container through which every mini
// sector is read and written.
//
// A stream below the cutoff size (4096 bytes) is written to the mini stream, one
// of the cutoff size or more to regular sectors, as the published layout has
// it; a stream keeps its layout until its size changes. The engine's older
// files hold streams of exactly the cutoff size in the mini stream; those are
// read from there where the tables say so (CFStreamPlacement).
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/status.h"
#include "runtime/system.h"
#include "storage/internal/cfengine.h"

namespace {

// The most sectors one write call carries while a stream grows.
constexpr uint32_t kMaxRunUnits = 256;

uint64_t RoundUp(uint64_t value, uint32_t unit) {
    return (value + unit - 1) / unit * unit;
}

bool IsReservedValue(uint32_t value) {
    return value >= 0xFFFFFFFAu && value <= CF_FATSECT;
}

// The most units a chain of this kind can have in the file as it is: every
// regular unit is a sector, every mini unit lies in a sector.
uint64_t MaxUnits(const CFFile* file, bool mini) {
    uint64_t sectors = file->sectorCount;
    return mini ? sectors * (file->sectorSize / file->miniSectorSize) : sectors;
}

HRESULT Successor(CFFile* file, bool mini, uint32_t unit, uint32_t* next) {
    return mini ? CFMiniFatGet(file, unit, next) : CFFatGet(file, unit, next);
}

HRESULT Link(CFFile* file, bool mini, uint32_t prev, uint32_t next) {
    return mini ? CFMiniFatLink(file, prev, next) : CFFatLink(file, prev, next);
}

HRESULT Alloc(CFFile* file, bool mini, uint32_t* unit) {
    return mini ? CFMiniFatAlloc(file, unit) : CFFatAlloc(file, unit);
}

HRESULT StartOf(CFStreamRecord* record, uint32_t* start) {
    if (record->move.start != CF_NO_UNIT) {
        *start = record->move.start;
        return S_OK;
    }
    uint8_t* entry = nullptr;
    HRESULT hr = CFEntryAt(record->file, record->entryIndex, &entry);
    if (SUCCEEDED(hr))
        *start = CFEntry(entry, record->file->longNames()).start();
    return hr;
}

// Finds the unit that holds byte `target`, which must not lie beyond `limit`.
// Every walk is bounded by the absolute unit number, so that a crafted chain
// that loops cannot keep a reader busy for longer than the file is long.
HRESULT ChainLocate(CFStreamRecord* record, uint64_t target, uint64_t limit, uint32_t* unit,
                    uint64_t* unitOffset) {
    if (target > limit)
        return E_CF_OUT_OF_RANGE;
    CFFile* file = record->file;
    const bool mini = record->mini != 0;
    const uint32_t size = record->unitSize;
    if (target / size >= MaxUnits(file, mini) && target != 0)
        return E_CF_CORRUPT;
    uint32_t current;
    uint64_t offset;
    const CFCachedUnit& hint = record->cache;
    if (hint.unit < 0xFFFFFFFAu && hint.offset <= target) {
        current = hint.unit;
        offset = hint.offset;
    } else {
        HRESULT hr = StartOf(record, &current);
        if (FAILED(hr))
            return hr;
        offset = 0;
    }
    for (uint64_t steps = (target - offset) / size; steps > 0; --steps) {
        if (current == CF_ENDOFCHAIN)
            return E_CF_READ_FAULT; // the entry's size exceeds its chain
        if (current > CF_MAXREGSECT)
            return E_CF_CORRUPT;
        uint32_t next = 0;
        HRESULT hr = Successor(file, mini, current, &next);
        if (FAILED(hr))
            return hr;
        if (IsReservedValue(next))
            return E_CF_CORRUPT;
        current = next;
        offset += size;
    }
    *unit = current;
    *unitOffset = offset;
    return S_OK;
}

// A located unit must be a real one before it is read or written.
HRESULT CheckUnit(uint32_t unit) {
    if (unit == CF_ENDOFCHAIN)
        return E_CF_READ_FAULT;
    if (unit > CF_MAXREGSECT)
        return E_CF_CORRUPT;
    return S_OK;
}

// Moves the unit record without loading: the cached bytes go, so that the
// buffer never holds another unit than the record names.
void MoveRecord(CFStreamRecord* record, uint32_t unit, uint64_t offset) {
    free(record->cache.buffer);
    record->cache.buffer = nullptr;
    record->cache.dirty = 0;
    record->cache.unit = unit;
    record->cache.offset = offset;
}

HRESULT CacheLoad(CFStreamRecord* record, uint32_t unit, uint64_t offset) {
    CFCachedUnit& c = record->cache;
    if (c.buffer != nullptr && c.unit == unit) {
        c.offset = offset;
        return S_OK;
    }
    HRESULT hr = CFCacheFlush(record);
    if (FAILED(hr))
        return hr;
    CFCacheDrop(record);
    uint8_t* buffer = nullptr;
    hr = record->mini ? CFMiniRead(record->file, unit, &buffer)
                      : CFLoadSector(record->file, unit, &buffer);
    if (FAILED(hr))
        return hr;
    c.buffer = buffer;
    c.unit = unit;
    c.offset = offset;
    c.dirty = 0;
    return S_OK;
}

HRESULT ReadUnit(CFFile* file, bool mini, uint32_t unit, uint8_t* work) {
    if (!mini)
        return CFReadSectorInto(file, unit, work);
    uint8_t* bytes = nullptr;
    HRESULT hr = CFMiniRead(file, unit, &bytes);
    if (SUCCEEDED(hr)) {
        memcpy(work, bytes, file->miniSectorSize);
        free(bytes);
    }
    return hr;
}

HRESULT WriteUnit(CFFile* file, bool mini, uint32_t unit, const uint8_t* work) {
    return mini ? CFMiniWrite(file, unit, work) : CFWriteSector(file, unit, work, eCFKindStream);
}

// Frees a chain unit by unit.
HRESULT FreeChain(CFFile* file, bool mini, uint32_t unit) {
    uint64_t left = MaxUnits(file, mini);
    while (unit != CF_ENDOFCHAIN) {
        if (unit > CF_MAXREGSECT || left-- == 0)
            return E_CF_CORRUPT;
        uint32_t next = 0;
        HRESULT hr = Successor(file, mini, unit, &next);
        if (SUCCEEDED(hr))
            hr = Link(file, mini, unit, CF_FREESECT);
        if (FAILED(hr))
            return hr;
        unit = next;
    }
    return S_OK;
}

// Writes `count` bytes as a new chain of units of one kind, the last unit padded
// with zeros; *start is the chain's first unit (CF_ENDOFCHAIN when empty). On
// failure the units taken so far are given back.
HRESULT WriteNewChain(CFFile* file, bool mini, const uint8_t* data, uint32_t count,
                      uint32_t* start) {
    const uint32_t unitSize = mini ? file->miniSectorSize : file->sectorSize;
    uint8_t* work = static_cast<uint8_t*>(malloc(unitSize));
    if (work == nullptr)
        return E_CF_OUT_OF_MEMORY;
    CFMallocHolder workHolder(work);
    uint32_t first = CF_ENDOFCHAIN;
    uint32_t last = CF_ENDOFCHAIN;
    HRESULT hr = S_OK;
    for (uint32_t done = 0; done < count;) {
        uint32_t unit = 0;
        hr = Alloc(file, mini, &unit);
        if (FAILED(hr))
            break;
        uint32_t take = count - done < unitSize ? count - done : unitSize;
        memcpy(work, data + done, take);
        memset(work + take, 0, unitSize - take);
        hr = WriteUnit(file, mini, unit, work);
        if (SUCCEEDED(hr))
            hr = Link(file, mini, last, unit);
        if (FAILED(hr))
            break;
        if (first == CF_ENDOFCHAIN)
            first = unit;
        last = unit;
        done += take;
    }
    if (FAILED(hr)) {
        FreeChain(file, mini, first);
        return hr;
    }
    *start = first;
    return S_OK;
}

// After the entry names the new chain: the old mini chain goes.
HRESULT CompleteMove(CFStreamRecord* record) {
    if (record->move.start == CF_NO_UNIT)
        return S_OK;
    uint32_t old = record->move.oldStart;
    record->move.start = CF_NO_UNIT;
    record->move.oldStart = CF_NO_UNIT;
    return FreeChain(record->file, true, old);
}

// Whether a chain of exactly `units` units starts at `start` and ends there:
// every unit inside the file (a mini unit inside the mini stream) and
// readable. A walk that fails answers false.
bool ChainHasLength(CFFile* file, bool mini, uint32_t start, uint32_t units) {
    uint32_t unit = start;
    for (uint32_t n = 0; n < units; ++n) {
        if (unit > CF_MAXREGSECT)
            return false;
        if (mini ? (static_cast<uint64_t>(unit) + 1) * file->miniSectorSize > file->miniStream.size
                 : static_cast<uint64_t>(unit) + 1 >= file->sectorCount)
            return false;
        if (FAILED(Successor(file, mini, unit, &unit)))
            return false;
    }
    return unit == CF_ENDOFCHAIN;
}

HRESULT NewStreamHandle(CFStorageHandle* parent, uint32_t index, uint32_t flags,
                        CFStreamHandle** out) {
    CFFile* file = parent->file;
    uint8_t* entry = nullptr;
    HRESULT hr = CFEntryAt(file, index, &entry);
    bool mini = false;
    if (SUCCEEDED(hr))
        hr = CFStreamPlacement(file, entry, &mini);
    if (FAILED(hr))
        return hr;
    auto* h = static_cast<CFStreamHandle*>(calloc(1, sizeof(CFStreamHandle)));
    if (h == nullptr)
        return E_CF_OUT_OF_MEMORY;
    h->tagHead = CF_TAG_STM1;
    h->tagTail = CF_TAG_STM2;
    h->flags = flags & (eCFHandleReadOnly | eCFHandleKeep);
    CFStreamRecord& s = h->s;
    s.entryIndex = s.pendingIndex = index;
    s.parent = parent;
    s.file = file;
    s.size = CFEntry(entry, file->longNames()).streamSize();
    s.mini = mini ? 1 : 0;
    s.unitSize = s.mini ? file->miniSectorSize : file->sectorSize;
    s.position = 0;
    s.cache.unit = CF_NO_UNIT;
    s.move.start = CF_NO_UNIT;
    s.move.oldStart = CF_NO_UNIT;
    h->next = parent->streams;
    if (parent->streams != nullptr)
        parent->streams->prev = h;
    parent->streams = h;
    *out = h;
    return S_OK;
}

// Writes the cached units and table pages.
HRESULT FlushTables(CFStreamRecord* s) {
    HRESULT hr = CFCacheFlush(&s->file->miniStream);
    if (SUCCEEDED(hr))
        hr = CFCacheFlush(s);
    if (SUCCEEDED(hr))
        hr = CFMiniFatFlush(s->file);
    if (SUCCEEDED(hr))
        hr = CFFatFlush(s->file);
    return hr;
}

// Ends a change of a stream. New units and their links reach the file before
// the entry that names them (linksFirst); units an entry no longer names are
// freed on disk only after the entry. `entryWritten` says that the entry now
// names the stream's current chain, so that a pending move can end.
HRESULT FinishChange(CFStreamRecord* s, bool linksFirst, bool entryWritten) {
    HRESULT hr = linksFirst ? FlushTables(s) : S_OK;
    if (SUCCEEDED(hr))
        hr = CFDirFlush(s->file);
    if (SUCCEEDED(hr) && entryWritten)
        hr = CompleteMove(s);
    if (SUCCEEDED(hr))
        hr = FlushTables(s);
    return hr;
}

} // namespace

// ---- Opening ----

namespace {

// Whether unit `start` of the regular sectors (mini: of the mini stream)
// belongs to an owner other than the entry `self`: the header's directory or
// mini FAT chain, the root's mini stream, a stream whose size puts it there,
// or the chain of any unit whose table entry leads to it. A table that cannot
// be read counts as an owner: nothing then proves the unit free.
bool OwnedElsewhere(CFFile* file, const uint8_t* self, bool mini, uint32_t start) {
    const uint32_t cutoff = file->cutoff();
    if (!mini && (CFGet32(file->header + eCFHdrFirstDirSector) == start ||
                  CFGet32(file->header + eCFHdrFirstMiniFatSector) == start))
        return true;
    const uint64_t entries = static_cast<uint64_t>(file->dir.count) * file->entriesPerSector();
    for (uint64_t i = 0; i < entries; ++i) {
        uint8_t* entry = nullptr;
        if (FAILED(CFEntryAt(file, static_cast<uint32_t>(i), &entry)))
            return true;
        CFEntry view(entry, file->longNames());
        if (entry == self || view.start() != start)
            continue;
        const uint64_t size = view.streamSize();
        if (view.type() == eCFTypeRoot && !mini)
            return true;
        if (view.type() == eCFTypeStream && size > 0 && (mini ? size < cutoff : size > cutoff))
            return true;
    }
    const uint64_t units = MaxUnits(file, mini);
    const uint64_t inFile = mini ? file->miniStream.size / file->miniSectorSize
                                 : (file->sectorCount > 0 ? file->sectorCount - 1 : 0);
    for (uint64_t unit = 0; unit < inFile && unit < units; ++unit) {
        uint32_t next = 0;
        if (FAILED(Successor(file, mini, static_cast<uint32_t>(unit), &next)))
            return true;
        if (next == start && unit != start)
            return true;
    }
    return false;
}

} // namespace

HRESULT CFStreamPlacement(CFFile* file, const uint8_t* entry, bool* mini) {
    CFEntry view(const_cast<uint8_t*>(entry), file->longNames());
    const uint64_t size = view.streamSize();
    const uint32_t cutoff = file->cutoff();
    *mini = size < cutoff;
    if (size != cutoff)
        return S_OK;
    // Exactly the cutoff: regular sectors, as the published layout has it and
    // as this engine now writes it. Files this engine wrote before keep such a
    // stream in the mini stream, where their tables put it: a mini chain of
    // cutoff / 64 units from the stream's start. When both chains are there,
    // one of the two belongs to another owner in a sound file; when the
    // tables do not say which, the stream is not read at all.
    const bool inMini = ChainHasLength(file, true, view.start(), cutoff / file->miniSectorSize);
    const bool inRegular = ChainHasLength(file, false, view.start(),
                                          (cutoff + file->sectorSize - 1) / file->sectorSize);
    if (inMini != inRegular) {
        *mini = inMini;
        return S_OK;
    }
    if (!inMini)
        return E_CF_CORRUPT;
    const bool miniTaken = OwnedElsewhere(file, entry, true, view.start());
    const bool regularTaken = OwnedElsewhere(file, entry, false, view.start());
    if (miniTaken == regularTaken)
        return E_CF_CORRUPT;
    *mini = regularTaken;
    return S_OK;
}

bool CFStreamInMini(CFFile* file, const uint8_t* entry) {
    bool mini = false;
    return SUCCEEDED(CFStreamPlacement(file, entry, &mini)) && mini;
}

HRESULT CFOpenStreamEntry(CFStorageHandle* parent, const WCHAR* name, uint32_t flags,
                          CFStreamHandle** stream) {
    uint32_t index = 0;
    HRESULT hr = CFLookup(parent, name, nullptr, &index);
    if (hr == E_CF_NOT_FOUND && (flags & eCFHandleCreate))
        hr = CFCreateEntry(parent, name, eCFTypeStream, &index);
    if (FAILED(hr))
        return hr;
    for (CFStreamHandle* s = parent->streams; s != nullptr && !(flags & eCFHandleInternal);
         s = s->next)
        if (s->s.entryIndex == index && !(s->flags & eCFHandleOrphaned))
            return E_CF_SHARING_VIOLATION;
    hr = CFCheckStreamReadable(parent->file, index);
    if (FAILED(hr))
        return hr;
    return NewStreamHandle(parent, index, flags, stream);
}

HRESULT CFCreateStreamEntry(CFStorageHandle* parent, const WCHAR* name, uint32_t flags,
                            CFStreamHandle** stream) {
    HRESULT hr = CFCreateEntry(parent, name, eCFTypeStream, nullptr);
    if (FAILED(hr))
        return hr;
    return CFOpenStreamEntry(parent, name, flags, stream);
}

void CFStreamHandleFree(CFStreamHandle* stream) {
    if (stream == nullptr)
        return;
    CFCacheDrop(&stream->s);
    CFStorageHandle* parent = stream->s.parent;
    if (stream->prev != nullptr)
        stream->prev->next = stream->next;
    else if (parent != nullptr)
        parent->streams = stream->next;
    if (stream->next != nullptr)
        stream->next->prev = stream->prev;
    stream->tagHead = stream->tagTail = 0;
    free(stream);
}

// ---- Chain walks and the unit cache ----

HRESULT CFChainSeek(CFStreamRecord* record, uint64_t offset, uint32_t* unit, uint64_t* unitOffset) {
    return ChainLocate(record, offset, record->size, unit, unitOffset);
}

namespace {

// CFChainSeek to a unit that is then read or written, so must be a real one.
HRESULT SeekUnit(CFStreamRecord* record, uint64_t offset, uint32_t* unit, uint64_t* unitOffset) {
    HRESULT hr = CFChainSeek(record, offset, unit, unitOffset);
    return SUCCEEDED(hr) ? CheckUnit(*unit) : hr;
}

// How many units from unit on follow each other in the file (at most
// `wanted` and kMaxRunUnits), by the chain.
HRESULT ConsecutiveRun(CFStreamRecord* s, uint32_t unit, uint64_t wanted, uint32_t* run) {
    uint32_t n = 1;
    uint32_t current = unit;
    while (n < wanted && n < kMaxRunUnits) {
        uint32_t next = 0;
        HRESULT hr = Successor(s->file, false, current, &next);
        if (FAILED(hr))
            return hr;
        if (next > CF_MAXREGSECT || next != current + 1)
            break;
        current = next;
        ++n;
    }
    *run = wanted == 0 ? 0 : n;
    return S_OK;
}

// While writes are held, the unit of the stream at `offset` that the file on
// disk still gives to the stream is not written over: a unit taken afresh
// takes its place in the chain (the entry's start, or its predecessor's
// link), and the old one is freed (withheld until the held writes are out).
// *unit becomes the new unit; `entry` is the caller's copy of the entry.
HRESULT ReplaceUnit(CFStreamRecord* s, CFEntry& entry, uint64_t offset, uint32_t* unit) {
    CFFile* file = s->file;
    const bool mini = s->mini != 0;
    const uint32_t old = *unit;
    uint32_t previous = CF_ENDOFCHAIN;
    HRESULT hr = S_OK;
    if (offset > 0) {
        uint64_t previousOffset = 0;
        hr = SeekUnit(s, offset - s->unitSize, &previous, &previousOffset);
    }
    uint32_t next = 0;
    if (SUCCEEDED(hr))
        hr = Successor(file, mini, old, &next);
    uint32_t fresh = 0;
    if (SUCCEEDED(hr))
        hr = Alloc(file, mini, &fresh);
    if (SUCCEEDED(hr))
        hr = mini ? CFMiniFatSet(file, fresh, next) : CFFatSet(file, fresh, next);
    if (FAILED(hr))
        return hr;
    if (previous == CF_ENDOFCHAIN) {
        // Chain walks start from the stored entry.
        uint8_t* stored = nullptr;
        hr = CFEntryAt(file, s->entryIndex, &stored);
        if (FAILED(hr))
            return hr;
        CFEntry(stored, file->longNames()).setStart(fresh);
        CFDirSetDirty(file, s->entryIndex);
        entry.setStart(fresh);
    } else {
        hr = mini ? CFMiniFatSet(file, previous, fresh) : CFFatSet(file, previous, fresh);
        if (FAILED(hr))
            return hr;
    }
    MoveRecord(s, fresh, offset);
    *unit = fresh;
    return Link(file, mini, old, CF_FREESECT);
}

// Reads the stream's directory entry for a change made now: a start the
// stream has moved to since stands in for the stored one.
HRESULT ReadEntryForChange(CFStreamRecord* s, uint8_t* bytes, uint64_t* now) {
    HRESULT hr = CFReadEntry(s->file, s->entryIndex, bytes);
    if (FAILED(hr))
        return hr;
    if (s->move.start != CF_NO_UNIT)
        CFEntry(bytes, s->file->longNames()).setStart(s->move.start);
    return FileTimeNow(now);
}

} // namespace

HRESULT CFCacheFlush(CFStreamRecord* record) {
    if (record->mini)
        return CFCacheFlush(&record->file->miniStream);
    CFCachedUnit& c = record->cache;
    if (!c.dirty || c.buffer == nullptr)
        return S_OK;
    HRESULT hr = CFWriteSector(record->file, c.unit, c.buffer, eCFKindStream);
    if (SUCCEEDED(hr))
        c.dirty = 0;
    return hr;
}

void CFCacheDrop(CFStreamRecord* record) {
    free(record->cache.buffer);
    record->cache.buffer = nullptr;
    record->cache.unit = CF_NO_UNIT;
    record->cache.offset = 0;
    record->cache.dirty = 0;
}

void CFDropCaches(CFStorageHandle* storage) {
    for (CFStreamHandle* s = storage->streams; s != nullptr; s = s->next)
        CFCacheDrop(&s->s);
    for (CFStorageHandle* c = storage->children; c != nullptr; c = c->next)
        CFDropCaches(c);
}

// ---- Reading ----

HRESULT CFStreamReadData(CFStreamHandle* stream, void* buffer, uint32_t count, uint32_t* read) {
    CFStreamRecord* s = &stream->s;
    if (count == 0) {
        *read = 0;
        return S_OK;
    }
    if (buffer == nullptr)
        return E_CF_INVALID_ARGUMENT;
    if (s->position >= s->size) {
        *read = 0;
        return S_OK;
    }
    if (s->size - s->position < count)
        count = static_cast<uint32_t>(s->size - s->position);
    uint8_t* out = static_cast<uint8_t*>(buffer);
    uint32_t copied = 0;
    while (copied < count) {
        uint32_t unit = 0;
        uint64_t unitOffset = 0;
        HRESULT hr = SeekUnit(s, s->position, &unit, &unitOffset);
        if (FAILED(hr))
            return hr;
        // Whole sectors that follow each other in the file are read with one
        // call, straight into the caller's buffer.
        uint32_t run = 0;
        if (!s->mini && s->position == unitOffset) {
            hr = ConsecutiveRun(s, unit, (count - copied) / s->unitSize, &run);
            if (FAILED(hr))
                return hr;
        }
        if (run >= 2) {
            hr = CFCacheFlush(s);
            if (SUCCEEDED(hr))
                hr = CFReadSectors(s->file, unit, run, out + copied);
            if (FAILED(hr))
                return hr;
            const uint64_t bytes = static_cast<uint64_t>(run) * s->unitSize;
            MoveRecord(s, unit + run - 1, unitOffset + bytes - s->unitSize);
            copied += static_cast<uint32_t>(bytes);
            s->position += bytes;
            continue;
        }
        hr = CacheLoad(s, unit, unitOffset);
        if (FAILED(hr))
            return hr;
        uint32_t inUnit = static_cast<uint32_t>(s->position - unitOffset);
        uint32_t take = s->unitSize - inUnit;
        if (take > count - copied)
            take = count - copied;
        memcpy(out + copied, s->cache.buffer + inUnit, take);
        copied += take;
        s->position += take;
    }
    *read = copied;
    return S_OK;
}

// ---- Writing ----

HRESULT CFStreamWriteData(CFStreamHandle* stream, const void* data, uint32_t count,
                          uint32_t* written) {
    CFStreamRecord* s = &stream->s;
    CFFile* file = s->file;
    HRESULT hr = S_OK;
    if (s->position > s->size) {
        hr = CFStreamResize(stream, s->position, 0);
        if (FAILED(hr))
            return hr;
    }
    // A stream that grows to the cutoff size or beyond leaves the mini stream;
    // one written within its size keeps its layout (the engine's older files
    // hold streams of exactly the cutoff size there).
    const uint64_t end = s->position + count;
    if (s->mini && end > s->size && end >= file->cutoff()) {
        if (s->size > 0) {
            hr = CFStreamConvert(stream, 0);
            if (FAILED(hr))
                return hr;
        } else {
            s->mini = 0;
            s->unitSize = file->sectorSize;
            CFCacheDrop(s);
        }
    }
    if (count > 0) {
        if (data == nullptr)
            return E_CF_INVALID_ARGUMENT;
        const bool mini = s->mini != 0;
        const uint32_t unitSize = s->unitSize;
        const uint8_t* in = static_cast<const uint8_t*>(data);
        uint8_t* work = static_cast<uint8_t*>(malloc(unitSize));
        if (work == nullptr)
            return E_CF_OUT_OF_MEMORY;
        CFMallocHolder workHolder(work);
        uint8_t bytes[CF_LONG_ENTRY_SIZE];
        uint64_t now = 0;
        hr = ReadEntryForChange(s, bytes, &now);
        if (FAILED(hr))
            return hr;
        CFEntry entry(bytes, file->longNames());

        uint64_t p = s->position;
        uint32_t done = 0;
        // Overwrite what the allocated units already hold.
        const uint64_t end = RoundUp(s->size, unitSize);
        bool overwrote = false;
        while (p < end && done < count) {
            uint32_t unit = 0;
            uint64_t unitOffset = 0;
            hr = SeekUnit(s, p, &unit, &unitOffset);
            if (FAILED(hr))
                return hr;
            uint32_t inUnit = static_cast<uint32_t>(p - unitOffset);
            uint32_t take = unitSize - inUnit;
            if (take > count - done)
                take = count - done;
            if (take < unitSize) {
                hr = ReadUnit(file, mini, unit, work);
                if (FAILED(hr))
                    return hr;
            }
            memcpy(work + inUnit, in + done, take);
            if (CFUnitNamedOnDisk(file, mini, unit)) {
                hr = ReplaceUnit(s, entry, unitOffset, &unit);
                if (FAILED(hr))
                    return hr;
            }
            hr = WriteUnit(file, mini, unit, work);
            if (FAILED(hr))
                return hr;
            MoveRecord(s, unit, unitOffset);
            if (entry.start() == CF_ENDOFCHAIN)
                entry.setStart(unit);
            p += take;
            done += take;
            overwrote = true;
        }
        if (overwrote) {
            if (p > s->size)
                s->size = p;
            entry.setStreamSize(s->size);
            entry.setModificationTime(now);
        }
        // Append new units after the last one.
        if (done < count) {
            uint32_t last = CF_ENDOFCHAIN;
            if (s->size > 0) {
                uint64_t lastOffset = 0;
                hr = SeekUnit(s, s->size - 1, &last, &lastOffset);
                if (FAILED(hr))
                    return hr;
            }
            // Units are taken and linked one by one (a unit counts as taken
            // only once linked); a run of consecutive sectors is then written
            // with one call. A unit taken that does not continue the run
            // starts the next one.
            uint32_t pending = CF_NO_UNIT;
            while (done < count) {
                uint32_t first = pending;
                pending = CF_NO_UNIT;
                if (first == CF_NO_UNIT) {
                    hr = Alloc(file, mini, &first);
                    if (SUCCEEDED(hr))
                        hr = Link(file, mini, last, first);
                    if (FAILED(hr))
                        return hr;
                }
                if (last == CF_ENDOFCHAIN)
                    entry.setStart(first);
                const uint32_t wanted = (count - done + unitSize - 1) / unitSize;
                uint32_t units = 1;
                while (!mini && units < wanted && units < kMaxRunUnits) {
                    uint32_t unit = 0;
                    hr = Alloc(file, mini, &unit);
                    if (SUCCEEDED(hr))
                        hr = Link(file, mini, first + units - 1, unit);
                    if (FAILED(hr))
                        return hr;
                    if (unit != first + units) {
                        pending = unit;
                        break;
                    }
                    ++units;
                }
                const uint64_t room = static_cast<uint64_t>(units) * unitSize;
                const uint32_t take =
                    count - done < room ? count - done : static_cast<uint32_t>(room);
                const uint32_t whole = mini ? 0 : take / unitSize;
                if (whole > 0) {
                    hr = CFWriteSectors(file, first, whole, in + done);
                    if (FAILED(hr))
                        return hr;
                }
                const uint32_t rest = take - whole * unitSize;
                if (rest > 0) {
                    memcpy(work, in + done + whole * unitSize, rest);
                    memset(work + rest, 0, unitSize - rest);
                    hr = WriteUnit(file, mini, first + whole, work);
                    if (FAILED(hr))
                        return hr;
                }
                last = first + units - 1;
                MoveRecord(s, last, p + static_cast<uint64_t>(units - 1) * unitSize);
                p += take;
                done += take;
                s->size = p;
                entry.setStreamSize(p);
                entry.setModificationTime(now);
            }
            if (pending != CF_NO_UNIT)
                return E_CF_CORRUPT; // linked past the data: cannot happen
        }
        hr = FlushTables(s);
        if (SUCCEEDED(hr))
            hr = CFWriteEntry(s->parent, s->entryIndex, bytes);
        if (SUCCEEDED(hr))
            hr = FinishChange(s, false, true);
    } else {
        hr = FlushTables(s);
    }
    if (FAILED(hr))
        return hr;
    s->position += count;
    if (written != nullptr)
        *written = count;
    return S_OK;
}

// ---- Size changes ----

HRESULT CFStreamResize(CFStreamHandle* stream, uint64_t size, int noConversion) {
    CFStreamRecord* s = &stream->s;
    CFFile* file = s->file;
    HRESULT hr = S_OK;
    // Only a change of size moves the data: a stream set to the size it has
    // keeps its layout, whoever wrote it.
    if (!noConversion && size != s->size) {
        if (s->mini && size >= file->cutoff())
            hr = CFStreamConvert(stream, 0);
        else if (!s->mini && size < file->cutoff())
            hr = CFStreamConvert(stream, 1);
        if (FAILED(hr))
            return hr;
    }
    if (size == s->size)
        return S_OK;
    const bool mini = s->mini != 0;
    const uint32_t unitSize = s->unitSize;
    uint8_t bytes[CF_LONG_ENTRY_SIZE];
    uint64_t now = 0;
    hr = ReadEntryForChange(s, bytes, &now);
    if (FAILED(hr))
        return hr;
    CFEntry entry(bytes, file->longNames());
    entry.setModificationTime(now);
    const uint64_t end = RoundUp(s->size, unitSize);
    const bool grows = size > end;

    if (size < s->size && size > 0) {
        s->size = size;
        entry.setStreamSize(size);
        hr = CFWriteEntry(s->parent, s->entryIndex, bytes);
        uint32_t last = 0;
        uint64_t lastOffset = 0;
        if (SUCCEEDED(hr))
            hr = SeekUnit(s, size - 1, &last, &lastOffset);
        uint32_t next = 0;
        if (SUCCEEDED(hr))
            hr = Successor(file, mini, last, &next);
        if (SUCCEEDED(hr))
            hr = Link(file, mini, last, CF_ENDOFCHAIN);
        if (FAILED(hr))
            return hr;
        MoveRecord(s, last, lastOffset);
        if (IsReservedValue(next))
            return E_CF_CORRUPT;
        hr = FreeChain(file, mini, next);
    } else if (size == 0) {
        uint32_t start = entry.start();
        s->size = 0;
        entry.setStart(CF_ENDOFCHAIN);
        entry.setStreamSize(0);
        hr = CFWriteEntry(s->parent, s->entryIndex, bytes);
        CFCacheDrop(s);
        if (SUCCEEDED(hr))
            hr = FreeChain(file, mini, start);
    } else if (size <= end) {
        s->size = size;
        entry.setStreamSize(size);
        hr = CFWriteEntry(s->parent, s->entryIndex, bytes);
    } else {
        s->size = end;
        uint32_t last = CF_ENDOFCHAIN;
        if (end > 0) {
            uint64_t lastOffset = 0;
            hr = SeekUnit(s, end - 1, &last, &lastOffset);
        }
        while (SUCCEEDED(hr) && s->size < size) {
            uint32_t unit = 0;
            hr = Alloc(file, mini, &unit);
            if (FAILED(hr))
                break;
            if (!mini) {
                hr = CFEnsureSector(file, unit);
            } else if ((static_cast<uint64_t>(unit) + 1) * file->miniSectorSize >
                       file->miniStream.size) {
                hr = CFMiniWrite(file, unit, nullptr);
            }
            if (SUCCEEDED(hr))
                hr = Link(file, mini, last, unit);
            if (FAILED(hr))
                break;
            if (last == CF_ENDOFCHAIN)
                entry.setStart(unit);
            MoveRecord(s, unit, s->size);
            last = unit;
            s->size = size - s->size < unitSize ? size : s->size + unitSize;
        }
        // A stream that has just left the mini stream keeps its old entry
        // until it has all its new size: a shorter one would read as mini.
        if (SUCCEEDED(hr) || s->move.start == CF_NO_UNIT) {
            entry.setStreamSize(s->size);
            HRESULT written = CFWriteEntry(s->parent, s->entryIndex, bytes);
            if (SUCCEEDED(hr))
                hr = written;
        }
    }
    HRESULT finished = FinishChange(s, grows, SUCCEEDED(hr));
    return FAILED(hr) ? hr : finished;
}

HRESULT CFStreamConvert(CFStreamHandle* stream, int toMini) {
    CFStreamRecord* s = &stream->s;
    CFFile* file = s->file;
    const uint64_t position = s->position;
    // What moves into the mini stream stays below the cutoff, so that even the
    // state between the move and the shrink that follows it is laid out as
    // other readers expect.
    const uint32_t limit = toMini ? file->cutoff() - 1 : file->cutoff();
    const uint32_t count = s->size < limit ? static_cast<uint32_t>(s->size) : limit;
    uint8_t* buffer = static_cast<uint8_t*>(malloc(count > 0 ? count : 1));
    if (buffer == nullptr)
        return E_CF_OUT_OF_MEMORY;
    CFMallocHolder bufferHolder(buffer);

    s->position = 0;
    uint32_t got = 0;
    HRESULT hr = CFStreamReadData(stream, buffer, count, &got);
    s->position = position;
    if (FAILED(hr))
        return hr;

    // The copy is written before the old chain is freed: a failure on the way
    // leaves the stream as it was.
    uint32_t start = CF_ENDOFCHAIN;
    hr = WriteNewChain(file, toMini != 0, buffer, got, &start);
    // The new chain and its links reach the file before the entry points to it.
    if (SUCCEEDED(hr))
        hr = CFCacheFlush(&file->miniStream);
    if (SUCCEEDED(hr))
        hr = CFMiniFatFlush(file);
    if (SUCCEEDED(hr))
        hr = CFFatFlush(file);
    if (FAILED(hr))
        return hr;
    uint32_t oldStart = CF_ENDOFCHAIN;
    hr = StartOf(s, &oldStart);
    if (FAILED(hr))
        return hr;
    const bool oldMini = s->mini != 0;
    if (!toMini) {
        s->move.start = start;
        s->move.oldStart = oldStart;
        s->mini = 0;
        s->unitSize = file->sectorSize;
        s->size = got;
        CFCacheDrop(s);
        return S_OK;
    }
    uint8_t bytes[CF_LONG_ENTRY_SIZE];
    hr = CFReadEntry(file, s->entryIndex, bytes);
    if (FAILED(hr))
        return hr;
    CFEntry entry(bytes, file->longNames());
    uint64_t now = 0;
    hr = FileTimeNow(&now);
    if (FAILED(hr))
        return hr;
    entry.setStart(start);
    entry.setStreamSize(got);
    entry.setModificationTime(now);
    hr = CFWriteEntry(s->parent, s->entryIndex, bytes);
    if (SUCCEEDED(hr))
        hr = CFDirFlush(file);
    if (FAILED(hr))
        return hr;

    s->mini = 1;
    s->unitSize = file->miniSectorSize;
    s->size = got;
    CFCacheDrop(s);
    hr = FreeChain(file, oldMini, oldStart);
    // A move to regular sectors still pending: its mini chain goes as well.
    s->move.start = CF_NO_UNIT;
    if (s->move.oldStart != CF_NO_UNIT) {
        HRESULT freed = FreeChain(file, true, s->move.oldStart);
        s->move.oldStart = CF_NO_UNIT;
        if (SUCCEEDED(hr))
            hr = freed;
    }
    HRESULT flushed = CFCacheFlush(&file->miniStream);
    if (SUCCEEDED(flushed))
        flushed = CFMiniFatFlush(file);
    if (SUCCEEDED(flushed))
        flushed = CFFatFlush(file);
    return FAILED(hr) ? hr : flushed;
}

// ---- The mini-stream container ----

HRESULT CFMiniStreamInit(CFFile* file) {
    uint8_t* root = nullptr;
    HRESULT hr = CFEntryAt(file, 0, &root);
    if (FAILED(hr))
        return hr;
    CFStreamRecord& c = file->miniStream;
    free(c.cache.buffer);
    memset(&c, 0, sizeof c);
    c.entryIndex = c.pendingIndex = 0;
    c.file = file;
    c.size = CFEntry(root, file->longNames()).streamSize();
    c.mini = 0;
    c.unitSize = file->sectorSize;
    c.cache.unit = CF_NO_UNIT;
    c.move.start = CF_NO_UNIT;
    c.move.oldStart = CF_NO_UNIT;
    return S_OK;
}

HRESULT CFMiniStreamReset(CFFile* file) {
    CFCacheDrop(&file->miniStream);
    uint8_t* root = nullptr;
    HRESULT hr = CFEntryAt(file, 0, &root);
    if (SUCCEEDED(hr))
        file->miniStream.size = CFEntry(root, file->longNames()).streamSize();
    return hr;
}

HRESULT CFMiniRead(CFFile* file, uint32_t miniSector, uint8_t** buffer) {
    CFStreamRecord* c = &file->miniStream;
    const uint32_t mini = file->miniSectorSize;
    const uint64_t o = static_cast<uint64_t>(miniSector) * mini;
    const CFCachedUnit& cache = c->cache;
    if (!(cache.buffer != nullptr && o >= cache.offset && o + mini <= cache.offset + c->unitSize)) {
        uint32_t unit = 0;
        uint64_t unitOffset = 0;
        HRESULT hr = SeekUnit(c, o, &unit, &unitOffset);
        if (SUCCEEDED(hr))
            hr = CacheLoad(c, unit, unitOffset);
        if (FAILED(hr))
            return hr;
    }
    uint8_t* out = static_cast<uint8_t*>(malloc(mini));
    if (out == nullptr)
        return E_CF_OUT_OF_MEMORY;
    memcpy(out, c->cache.buffer + (o - c->cache.offset), mini);
    *buffer = out;
    return S_OK;
}

HRESULT CFMiniWrite(CFFile* file, uint32_t miniSector, const uint8_t* bytes) {
    CFStreamRecord* c = &file->miniStream;
    const uint32_t mini = file->miniSectorSize;
    const uint32_t sectorSize = file->sectorSize;
    uint8_t root[CF_LONG_ENTRY_SIZE];
    HRESULT hr = CFReadEntry(file, 0, root);
    if (FAILED(hr))
        return hr;
    CFEntry entry(root, file->longNames());
    uint64_t now = 0;
    hr = FileTimeNow(&now);
    if (FAILED(hr))
        return hr;
    const uint64_t rootSize = c->size;
    const uint64_t o = static_cast<uint64_t>(miniSector) * mini;
    const uint64_t allocated = RoundUp(rootSize, sectorSize);
    if (o < allocated) {
        uint32_t unit = 0;
        uint64_t unitOffset = 0;
        hr = ChainLocate(c, o, allocated - 1, &unit, &unitOffset);
        if (SUCCEEDED(hr))
            hr = CheckUnit(unit);
        if (SUCCEEDED(hr))
            hr = CacheLoad(c, unit, unitOffset);
        if (FAILED(hr))
            return hr;
    } else if (o == allocated) {
        // Mini sectors are taken lowest first, so the mini stream grows by at
        // most one sector at a time.
        uint32_t last = CF_ENDOFCHAIN;
        if (rootSize > 0) {
            uint64_t lastOffset = 0;
            hr = SeekUnit(c, rootSize - 1, &last, &lastOffset);
            if (FAILED(hr))
                return hr;
        }
        hr = CFCacheFlush(c);
        if (FAILED(hr))
            return hr;
        uint32_t sector = 0;
        hr = CFFatAlloc(file, &sector);
        if (SUCCEEDED(hr))
            hr = CFEnsureSector(file, sector);
        if (SUCCEEDED(hr))
            hr = CFFatLink(file, last, sector);
        if (FAILED(hr))
            return hr;
        if (c->cache.buffer == nullptr) {
            c->cache.buffer = static_cast<uint8_t*>(malloc(sectorSize));
            if (c->cache.buffer == nullptr) {
                c->cache.unit = CF_NO_UNIT;
                return E_CF_OUT_OF_MEMORY;
            }
        }
        memset(c->cache.buffer, 0, sectorSize);
        c->cache.unit = sector;
        c->cache.offset = o;
        c->cache.dirty = 0;
        if (entry.start() >= CF_ENDOFCHAIN)
            entry.setStart(sector);
    } else {
        return E_CF_CORRUPT; // a free mini sector far beyond the mini stream's end
    }
    uint8_t* target = c->cache.buffer + (o - c->cache.offset);
    if (bytes != nullptr)
        memcpy(target, bytes, mini);
    else
        memset(target, 0, mini);
    c->cache.dirty = 1;
    if (o + mini > c->size)
        c->size = o + mini;
    entry.setStreamSize(c->size);
    entry.setModificationTime(now);
    uint8_t* stored = nullptr;
    hr = CFEntryAt(file, 0, &stored);
    if (FAILED(hr))
        return hr;
    // The root's name never changes, so the entry is replaced in place and the
    // tree fields stay as they are.
    CFEntry current(stored, file->longNames());
    entry.setLeft(current.left());
    entry.setRight(current.right());
    entry.setColour(current.colour());
    entry.setChild(current.child());
    memcpy(stored, root, file->entrySize());
    CFDirSetDirty(file, 0);
    return S_OK;
}
