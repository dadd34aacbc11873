// The compound-file engine core: a tree of storages and streams kept in one
// file of fixed-size sectors, in the published compound-file layout (versions 3
// and 4: 512- and 4096-byte sectors) and in its long-name variant (signature
// ending E2, 576-byte directory entries holding names of up to 255 characters,
// 4096-byte sectors only). The engine reaches its bytes only through a byte I/O
// provider (storage/cfio.h) and writes every change through at once: there is
// no transaction, commit step or journal.
//
// Where the engine's files knowingly differ from the published layout, and
// stored files rely on it:
//   - a stream of exactly the cutoff size (4096 bytes) that the engine's older
//     files keep in the mini stream is read from there (CFStreamPlacement);
//     the engine now writes such a stream to regular sectors;
//   - siblings are ordered by a fixed lower-case mapping, not by upper-casing;
//   - the header class id may hold a storage's class id;
//   - the unused entries of a new file's first directory sector are all zero;
//   - entry sizes are 64-bit values also in version 3 files.
//
// Both directory layouts are served by this one engine: the file's variant flag
// (eCFLongNames) selects the entry layout.
//
// This header is the engine's inside, for the handle API built over it and for
// tests. Nothing here takes a lock: a file and everything open in it are used by
// one thread at a time.
#pragma once
#ifndef VYN_INTERNAL_STORAGE
#error "this header is internal to vyn_storage"
#endif

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "runtime/types.h"
#include "storage/cfio.h"
#include "storage/cfstatus.h"
#include "storage/cftypes.h"

// ---- Special sector values ----
constexpr uint32_t CF_FREESECT = 0xFFFFFFFFu;
constexpr uint32_t CF_ENDOFCHAIN = 0xFFFFFFFEu;
constexpr uint32_t CF_FATSECT = 0xFFFFFFFDu;
constexpr uint32_t CF_DIFSECT = 0xFFFFFFFCu;
constexpr uint32_t CF_MAXREGSECT = 0xFFFFFFF9u;    // the largest real sector number
constexpr uint32_t CF_NO_UNIT = 0xFFFFFFFBu;       // "nothing cached"
constexpr uint32_t CF_NOSTREAM = 0xFFFFFFFFu;      // no sibling / child entry
constexpr uint32_t CF_HEADER_SECTOR = 0xFFFFFFFFu; // CFWriteSector: the header

constexpr uint32_t CF_HEADER_SIZE = 512;
constexpr uint32_t CF_HEADER_DIFAT_SLOTS = 109;
constexpr uint32_t CF_MINI_CUTOFF = 4096;
constexpr uint32_t CF_MINI_SECTOR_SIZE = 64;

// Header fields (byte offsets).
enum : uint32_t {
    eCFHdrSignature = 0x00,
    eCFHdrClassId = 0x08,
    eCFHdrMinorVersion = 0x18,
    eCFHdrMajorVersion = 0x1A,
    eCFHdrByteOrder = 0x1C,
    eCFHdrSectorShift = 0x1E,
    eCFHdrMiniSectorShift = 0x20,
    eCFHdrDirSectorCount = 0x28,
    eCFHdrFatSectorCount = 0x2C,
    eCFHdrFirstDirSector = 0x30,
    eCFHdrTransaction = 0x34,
    eCFHdrMiniCutoff = 0x38,
    eCFHdrFirstMiniFatSector = 0x3C,
    eCFHdrMiniFatSectorCount = 0x40,
    eCFHdrFirstDifatSector = 0x44,
    eCFHdrDifatSectorCount = 0x48,
    eCFHdrDifat = 0x4C,
};

// A file flag the engine keeps for itself (the others are in storage/cftypes.h).
enum : uint32_t {
    eCFOutlivesRoot = 0x10000000,
};

// Handle flags the engine keeps for itself (the others are in storage/cftypes.h).
enum : uint32_t {
    eCFHandleInternal = 0x80000000, // open: the engine's own second handle on a stream
    eCFHandleReleasePending = 0x10000000,
    eCFHandleOrphaned = 0x40000000,
};

// The labels of CFWriteSector.
enum : uint32_t {
    eCFKindHeader = 1,
    eCFKindDifat = 2,
    eCFKindFat = 3,
    eCFKindMiniFat = 4,
    eCFKindDirectory = 5,
    eCFKindStream = 6,
    eCFKindRangeLock = 7,
};

// Handle tags: four ASCII characters read as a little-endian number.
constexpr uint32_t CF_TAG_STG1 = 0x31475453u;
constexpr uint32_t CF_TAG_STG2 = 0x32475453u;
constexpr uint32_t CF_TAG_STM1 = 0x314D5453u;
constexpr uint32_t CF_TAG_STM2 = 0x324D5453u;
constexpr uint32_t CF_TAG_STE1 = 0x31455453u;
constexpr uint32_t CF_TAG_STE2 = 0x32455453u;

// Directory entries: 128 bytes (standard) or 576 bytes (long-name variant, the
// name field widened to 256 UTF-16 units; the last 64 bytes keep the standard
// order).
constexpr uint32_t CF_ENTRY_SIZE = 128;
constexpr uint32_t CF_LONG_ENTRY_SIZE = 576;
constexpr uint32_t CF_MAX_NAME = 31;       // characters, standard variant
constexpr uint32_t CF_LONG_MAX_NAME = 255; // characters, long-name variant

// Little-endian fields of the on-disk structures.
inline uint16_t CFGet16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t CFGet32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t CFGet64(const uint8_t* p) {
    return CFGet32(p) | (static_cast<uint64_t>(CFGet32(p + 4)) << 32);
}
inline void CFSet16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void CFSet32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void CFSet64(uint8_t* p, uint64_t v) {
    CFSet32(p, static_cast<uint32_t>(v));
    CFSet32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Owns a malloc block for the length of a scope.
class CFMallocHolder {
public:
    explicit CFMallocHolder(void* block) : block_(block) {}
    ~CFMallocHolder() { free(block_); }
    CFMallocHolder(const CFMallocHolder&) = delete;
    CFMallocHolder& operator=(const CFMallocHolder&) = delete;

private:
    void* block_;
};

// A sector count as the file object keeps it (32 bits, saturated).
inline uint32_t CFClampCount(uint64_t count) {
    return count > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(count);
}

struct CFFile;

// A view of one directory entry in either layout.
class CFEntry {
public:
    CFEntry(uint8_t* bytes, bool longNames) : p_(bytes), tail_(longNames ? 0x200 : 0x40) {}

    uint8_t* bytes() const { return p_; }
    uint32_t size() const { return tail_ + 0x40; }
    uint32_t nameCapacity() const { return tail_ / 2; } // UTF-16 units, terminator included

    uint16_t nameUnit(uint32_t i) const { return Get16(2 * i); }
    void setNameUnit(uint32_t i, uint16_t unit) { Set16(2 * i, unit); }
    // Units before the terminator (at most the field's capacity).
    uint32_t nameLength() const;
    uint16_t nameLengthField() const { return Get16(tail_); }
    void setNameLengthField(uint16_t v) { Set16(tail_, v); }
    uint8_t type() const { return p_[tail_ + 2]; }
    void setType(uint8_t v) { p_[tail_ + 2] = v; }
    uint8_t colour() const { return p_[tail_ + 3]; }
    void setColour(uint8_t v) { p_[tail_ + 3] = v; }
    uint32_t left() const { return Get32(tail_ + 0x04); }
    void setLeft(uint32_t v) { Set32(tail_ + 0x04, v); }
    uint32_t right() const { return Get32(tail_ + 0x08); }
    void setRight(uint32_t v) { Set32(tail_ + 0x08, v); }
    uint32_t child() const { return Get32(tail_ + 0x0C); }
    void setChild(uint32_t v) { Set32(tail_ + 0x0C, v); }
    uint8_t* classId() const { return p_ + tail_ + 0x10; }
    uint32_t state() const { return Get32(tail_ + 0x20); }
    uint64_t creationTime() const { return Get64(tail_ + 0x24); }
    void setCreationTime(uint64_t v) { Set64(tail_ + 0x24, v); }
    uint64_t modificationTime() const { return Get64(tail_ + 0x2C); }
    void setModificationTime(uint64_t v) { Set64(tail_ + 0x2C, v); }
    uint32_t start() const { return Get32(tail_ + 0x34); }
    void setStart(uint32_t v) { Set32(tail_ + 0x34, v); }
    uint64_t streamSize() const { return Get64(tail_ + 0x38); }
    void setStreamSize(uint64_t v) { Set64(tail_ + 0x38, v); }

    // Stores a UTF-16 name of `units` units (it must fit) with its terminator
    // and length field.
    void setName(const uint16_t* name, uint32_t units);

private:
    uint16_t Get16(uint32_t o) const;
    uint32_t Get32(uint32_t o) const;
    uint64_t Get64(uint32_t o) const;
    void Set16(uint32_t o, uint16_t v);
    void Set32(uint32_t o, uint32_t v);
    void Set64(uint32_t o, uint64_t v);

    uint8_t* p_;
    uint32_t tail_;
};

// ---- Tables ----

struct CFDifatCache {
    uint32_t sector;   // the cached DIFAT sector, CF_NO_UNIT when none
    uint32_t position; // its position in the DIFAT chain
    uint8_t* buffer;
    uint32_t freePosition; // DIFAT position of the last free slot found, CF_FREESECT = the header
    uint32_t freeSector;
};

struct CFFatCache {
    uint32_t sector; // FAT sector of the cached page, CF_NO_UNIT when none
    uint32_t page;
    uint8_t* buffer;
    uint32_t dirty;
    uint32_t freeHint; // lowest page that may hold a free entry, CF_FREESECT = search from 0
    uint32_t sectorSize;
    uint32_t perSector;
    // Entries set free since the file was loaded, less free entries taken
    // again: what compaction could give back. Only entries of sectors that
    // existed at the load count: sectors added since then are the file's
    // growth, which the waste rule counts through the size.
    int32_t netFreed;
    uint32_t countedBelow;
    CFDifatCache difat;
};

struct CFMiniFatCache {
    uint32_t sector; // mini FAT sector of the cached page, CF_NO_UNIT when none
    uint32_t page;
    uint8_t* buffer;
    uint32_t dirty;
    uint32_t freeHint;
    uint32_t furthestPage;   // the furthest page reached so far and its sector,
    uint32_t furthestSector; // to continue chain walks (CF_NO_UNIT = none)
    uint32_t sectorSize;
    uint32_t perSector;
    int32_t netFreed;
    uint32_t countedBelow; // mini sectors of the mini stream at the load
};

// ---- Directory ----

struct CFDirSlot {
    uint32_t sector;
    uint8_t* buffer; // null until the sector is first used
    uint32_t nextDirty;
    uint32_t dirty;
};

// A queue of entry indices known to be free.
struct CFIndexQueue {
    uint32_t* items;
    uint32_t head;
    uint32_t count;
    uint32_t capacity;
};

struct CFDirectory {
    uint32_t count;
    uint32_t capacity; // grows by 50 slots
    CFDirSlot* slots;
    uint32_t dirtyHead; // CF_NOSTREAM = empty
    uint32_t sectorSize;
    CFIndexQueue freeEntries;
};

// One node of a storage's sibling tree. A link is loaded lazily: while the
// node pointer is null only the index is known.
struct CFTreeNode {
    uint32_t index;
    uint32_t parentIndex;
    CFTreeNode* parent;
    uint32_t leftIndex;
    CFTreeNode* left;
    uint32_t rightIndex;
    CFTreeNode* right;
    uint32_t red;
    uint8_t* entry; // the entry in its cached directory sector (key and data)
    CFTreeNode* nextQueued;
    uint32_t queued;
    CFTreeNode* prevAll; // every node of the tree, so that freeing needs no walk
    CFTreeNode* nextAll;
};

// A set of entry indices, one bit each.
struct CFIndexSet {
    uint8_t* bits;
    uint32_t capacity; // in indices
};

// The red-black tree of one storage's children over their sibling fields. The
// header node's left link is the root (the storage entry's child field); the
// nil node is black. An entry has at most one node per tree, which is what
// keeps a crafted cyclic or shared sibling link from looping.
struct CFSiblingTree {
    uint32_t owner; // the storage's entry index
    CFFile* file;
    CFTreeNode header;
    CFTreeNode nil;
    CFTreeNode* queue; // nodes waiting for write-back
    CFTreeNode* all;
    CFIndexSet present;
};

// ---- Handles ----

// The cached unit of a stream: the starting point of the next chain walk and,
// with a buffer, a read cache for that unit.
struct CFCachedUnit {
    uint32_t unit;   // CF_NO_UNIT = none
    uint64_t offset; // stream offset of the unit's first byte
    uint8_t* buffer;
    uint32_t dirty;
};

// A move from the mini stream to regular sectors whose entry is not written
// yet. On disk a stream below the cutoff size is a mini stream, so the
// entry keeps naming the old chain until the operation that made the stream
// larger writes it; only then is the old chain freed.
struct CFPendingMove {
    uint32_t start;    // the new regular chain; CF_NO_UNIT = no move pending
    uint32_t oldStart; // the mini chain the entry still names
};

// The part of a stream handle that the data operations work on; the mini-stream
// container of a file is a record of its own over entry 0.
struct CFStreamRecord {
    uint32_t entryIndex;
    CFStorageHandle* parent;
    CFFile* file;
    uint32_t pendingIndex;
    uint64_t size;
    uint32_t mini;
    uint32_t unitSize;
    uint64_t position;
    CFCachedUnit cache;
    CFPendingMove move;
};

struct CFStreamHandle {
    uint32_t tagHead; // CF_TAG_STM1
    CFStreamHandle* prev;
    CFStreamHandle* next;
    uint32_t flags;
    CFStreamRecord s;
    uint32_t tagTail; // CF_TAG_STM2
};

// An enumerator remembers the element it returns next by entry index, not by
// tree node: nodes come and go as the tree changes, an index survives every
// change but the destroy of that element (which moves the enumerator on) and
// is renumbered by compaction.
struct CFEnumHandle {
    uint32_t tagHead; // CF_TAG_STE1
    CFEnumHandle* prev;
    CFEnumHandle* next;
    uint32_t flags;
    uint32_t entryIndex; // CF_NOSTREAM at the end
    CFStorageHandle* storage;
    uint32_t pendingIndex;
    uint32_t tagTail; // CF_TAG_STE2
};

struct CFStorageHandle {
    uint32_t tagHead; // CF_TAG_STG1
    CFStorageHandle* prev;
    CFStorageHandle* next;
    uint32_t flags;
    uint32_t entryIndex;
    CFStorageHandle* parent; // null for a root handle
    CFFile* file;
    uint32_t pendingIndex;
    CFSiblingTree tree;
    CFStreamHandle* streams;
    CFEnumHandle* enums;
    CFStorageHandle* children;
    // Handles cut off by a destroy that wait for their holders' release.
    CFStreamHandle* orphanStreams;
    CFEnumHandle* orphanEnums;
    CFStorageHandle* orphanStorages;
    // Opens of this very handle not yet released: a child storage that is
    // opened again hands out the same handle, and each holder releases it once.
    uint32_t holders;
    uint32_t tagTail; // CF_TAG_STG2
};

// ---- The file object ----

// CFFile::survey: nothing asked yet, a sound file, a damaged one surveyed, and a
// damaged one where nothing can be vouched for (its directory chain is lost).
enum : uint32_t {
    eCFSurveyNone = 0,
    eCFSurveySound = 1,
    eCFSurveyDone = 2,
    eCFSurveyNothingSound = 3,
};

enum : uint32_t { eCFClassUnset = 0, eCFClassInEntry = 1, eCFClassInHeader = 2 };

// Sector writes held in memory (CFHoldWrites): the last bytes written to each
// sector, by sector number, and the header's.
//
// While writes are held, the file on disk keeps the state it had when held
// writes were last written out in full (between two changes): its header,
// tables, directory and every stream those name. Nothing written before the
// next full write-out touches a sector of that state:
//   - a sector or mini sector freed while holding is withheld: the tables
//     mark it free, but it is not taken again until the next full write-out
//     (a write-out on the way, when too much is held, does not count);
//   - a unit that the file on disk may give to a stream (one not taken while
//     holding) is not written over: a stream's data written there goes to a
//     unit taken afresh, which takes its place in the chain (the stream layer
//     asks CFUnitNamedOnDisk); the mini stream's sectors may be written, as
//     every mini sector that changes was taken while holding;
//   - a held table, DIFAT or directory sector on a sector the file on disk
//     uses moves, at the full write-out, to a sector taken afresh (and the
//     table, DIFAT, header or directory chain that named it names the new
//     one).
// The full write-out then writes every held sector, each on a sector the
// file on disk leaves free (or a mini stream sector whose changed mini
// sectors it leaves free), and last the header, in one 512-byte write: the
// one write that moves the file from the old state to the new. A crash at
// any point leaves one of the two, whole. A write-out on the way writes only
// stream data and sectors taken while holding, which the old state does not
// name, and keeps the rest held.
struct CFHeldSector {
    std::unique_ptr<uint8_t[]> bytes;
    uint32_t kind = 0; // eCFKind... of the last write
};

struct CFHeldWrites {
    std::map<uint32_t, CFHeldSector> sectors;
    size_t bytes = 0; // in sectors
    bool headerHeld = false;
    uint8_t header[CF_HEADER_SIZE];
    std::vector<bool> withheld;     // by sector: freed while holding
    std::vector<bool> withheldMini; // by mini sector: freed while holding
    std::vector<bool> fresh;        // by sector: taken while holding
    std::vector<bool> freshMini;    // by mini sector: taken while holding
    bool marked = false;            // any of the sets has a bit set
    uint32_t lowestWithheld = CF_FREESECT;
    uint32_t lowestWithheldMini = CF_FREESECT;

    // After a full write-out: the file on disk is the file as it is now, so
    // every sector may be taken again and none counts as taken while holding.
    void forgetMarks() {
        withheld.clear();
        withheldMini.clear();
        fresh.clear();
        freshMini.clear();
        marked = false;
        lowestWithheld = lowestWithheldMini = CF_FREESECT;
    }
};

struct CFFile {
    uint32_t flags;
    uint32_t sectorSize;
    uint32_t miniSectorSize;
    uint32_t perSector; // FAT entries per sector
    WCHAR* sourceName;
    CFIoHandle provider;
    const CFIoTable* io;
    uint32_t sectorCount; // floor(provider size / sector size), kept up to date
    uint8_t header[CF_HEADER_SIZE];
    uint32_t headerDirty;
    CFFatCache fat;
    CFMiniFatCache miniFat;
    CFDirectory dir;
    CFStreamRecord miniStream;
    CFStorageHandle* roots;
    uint64_t providerSize; // at load
    // The self-check of debug and sanitizer builds (CFSelfCheck): the flags of
    // the integrity check the file passed when it was loaded (CF_NO_UNIT when
    // it passed none), and whether a write to the provider has failed since,
    // which may leave sectors over that nothing claims.
    uint32_t selfCheck;
    uint32_t writeFailed;
    // Where the root's class id was last set since the file was loaded, for
    // the compaction to keep it: eCFClassUnset, eCFClassInEntry (on the root
    // without the header flag) or eCFClassInHeader (any storage, with it).
    uint32_t rootClassSource;
    // Sector writes held in memory (CFHoldWrites), null while writes go
    // through at once.
    CFHeldWrites* held;
    // Read-only files only: whether the integrity check found the file
    // damaged, and then which stream entries the survey refuses (one byte per
    // entry, nonzero = refused; see CFCheckStreamReadable).
    uint32_t survey;
    uint8_t* unsound;
    uint32_t unsoundCount;

    bool longNames() const { return (flags & eCFLongNames) != 0; }
    uint32_t entrySize() const { return longNames() ? CF_LONG_ENTRY_SIZE : CF_ENTRY_SIZE; }
    uint32_t entriesPerSector() const { return sectorSize / (longNames() ? 1024 : 128); }
    uint32_t maxName() const { return longNames() ? CF_LONG_MAX_NAME : CF_MAX_NAME; }
    uint32_t cutoff() const;
};

// ---- Header, sectors and allocation tables ----

// Creates a new compound file on an emptied provider (three sectors: header,
// FAT, directory with the root entry), then loads it. Creation flags:
// eCFBigSectors, eCFLongNames (only with eCFBigSectors), plus the mode bits of
// CFLoadFile. On success the file owns the provider handle; on failure the
// caller still does.
HRESULT CFFormatFile(const WCHAR* sourceName, CFIoHandle provider, const CFIoTable* io,
                     uint32_t flags, CFStorageHandle** root);
// Checks the header, builds the file object and loads the directory and the
// root. Only 512- and 4096-byte sectors with 64-byte mini sectors and a 4096-byte
// cutoff are accepted, and the long-name variant only with 4096-byte sectors.
// A file opened for writing is refused with E_CF_CORRUPT when the integrity
// check (storage/cfcheck.h) finds it damaged; it opens read-only.
HRESULT CFLoadFile(const WCHAR* sourceName, CFIoHandle provider, const CFIoTable* io, uint32_t mode,
                   CFStorageHandle** root);
// Frees the caches and the object; with releaseProvider the provider handle too.
// Starts the waste figures of the waste rule afresh from the file as it is now
// (after the load, and after a compaction).
void CFResetWasteCounters(CFFile* file);
void CFFreeFile(CFFile* file, int releaseProvider);

HRESULT CFReadHeader(CFIoHandle provider, const CFIoTable* io, uint8_t* header);
// Rewrites the 512-byte header image.
HRESULT CFWriteHeader(CFFile* file);
// Reads sector i into a fresh malloc block.
HRESULT CFLoadSector(CFFile* file, uint32_t sector, uint8_t** buffer);
// The same into a caller's buffer of one sector.
HRESULT CFReadSectorInto(CFFile* file, uint32_t sector, uint8_t* buffer);
HRESULT CFWriteSector(CFFile* file, uint32_t sector, const uint8_t* buffer, uint32_t kind);
// Reads count consecutive sectors from first on with one call (stream data).
HRESULT CFReadSectors(CFFile* file, uint32_t first, uint32_t count, uint8_t* buffer);
// Writes count consecutive sectors from first on with one call (stream data).
HRESULT CFWriteSectors(CFFile* file, uint32_t first, uint32_t count, const uint8_t* data);
// Grows the provider so that the sector exists; S_FALSE when it did already.
HRESULT CFEnsureSector(CFFile* file, uint32_t sector);

// Held writes. While held, a whole-sector write (CFWriteSector) to a sector
// the file already holds, or to the header, is kept in memory instead of
// written: later writes of the same sector replace it, reads of it are served
// from it, and CFFlushHeldWrites writes them all in offset order, adjacent
// sectors in one write (at most a few MiB are kept: more is written out on
// the way, see CFHeldWrites). A sector beyond the file's end and a run of
// sectors (CFWriteSectors) are written through as ever; the run drops what
// was held for its sectors. Whatever reads or resizes the file other than
// through the sector reads writes held sectors out first. Turning holding
// off, and freeing the file, write them out. Sectors freed while holding are
// not taken again before that, and the header goes out last, in one write.
HRESULT CFHoldWrites(CFFile* file, bool hold);
HRESULT CFFlushHeldWrites(CFFile* file);
// While writes are held: whether the file on disk may give this sector (or
// mini sector) to a stream, as it was not taken while holding. Such a unit is
// not written over (see CFHeldWrites). False while writes go through.
bool CFUnitNamedOnDisk(const CFFile* file, bool mini, uint32_t unit);

// The FAT. CFFatLink(p, n): p = CF_ENDOFCHAIN starts a one-sector chain at n;
// n = CF_FREESECT frees p; n = CF_ENDOFCHAIN ends the chain at p; otherwise
// FAT[p] = n and FAT[n] = CF_ENDOFCHAIN. CFFatAlloc finds the lowest free
// sector (none withheld while holding) and leaves its entry unchanged.
HRESULT CFFatGet(CFFile* file, uint32_t sector, uint32_t* next);
HRESULT CFFatLink(CFFile* file, uint32_t prev, uint32_t next);
HRESULT CFFatAlloc(CFFile* file, uint32_t* sector);
HRESULT CFFatFlush(CFFile* file);
// Sets one entry as it is (a link inside a chain), with none of CFFatLink's
// rules.
HRESULT CFFatSet(CFFile* file, uint32_t sector, uint32_t value);
// The provider's size now.
HRESULT CFQuerySize(CFFile* file, uint64_t* size);
// The mini FAT, with the same rules.
HRESULT CFMiniFatGet(CFFile* file, uint32_t sector, uint32_t* next);
HRESULT CFMiniFatLink(CFFile* file, uint32_t prev, uint32_t next);
HRESULT CFMiniFatAlloc(CFFile* file, uint32_t* sector);
HRESULT CFMiniFatFlush(CFFile* file);
HRESULT CFMiniFatSet(CFFile* file, uint32_t sector, uint32_t value);

// ---- Directory ----

// Orders sibling names: fewer UTF-16 units first, then by the code points
// lower-cased with a fixed mapping (towlower of a UTF-8 locale, frozen at
// Unicode 15.0). Lengths exclude the terminator.
int CFNameCompare(const uint16_t* a, uint32_t aLength, const uint16_t* b, uint32_t bLength);
// The fixed lower-case mapping behind CFNameCompare.
uint32_t CFLowerCase(uint32_t codePoint);

HRESULT CFDirLoad(CFFile* file);
void CFDirFree(CFFile* file);
// The entry in its cached directory sector (loaded on first use).
HRESULT CFEntryAt(CFFile* file, uint32_t index, uint8_t** entry);
// Copies one entry (CFFile::entrySize() bytes).
HRESULT CFReadEntry(CFFile* file, uint32_t index, uint8_t* entry);
// Writes an entry through its parent storage, keeping the parent's tree in order.
HRESULT CFWriteEntry(CFStorageHandle* parent, uint32_t index, const uint8_t* entry);
void CFDirSetDirty(CFFile* file, uint32_t index);
HRESULT CFDirFlush(CFFile* file);
// A free entry, adding a directory sector when none is left; the entry is not
// changed.
HRESULT CFDirAllocEntry(CFFile* file, uint32_t* index);

HRESULT CFTreeInit(CFStorageHandle* storage, uint32_t entryIndex);
HRESULT CFTreeReset(CFStorageHandle* storage);
void CFTreeFree(CFSiblingTree* tree);
// Finds a child: E_CF_NOT_FOUND when absent. Both outputs are optional.
HRESULT CFLookup(CFStorageHandle* storage, const WCHAR* name, uint8_t* entry, uint32_t* index);
// The node of child entry `index` (E_CF_NOT_FOUND when it is not a child).
HRESULT CFTreeNodeOf(CFStorageHandle* storage, uint32_t index, CFTreeNode** node);
// In-order walk: *node is null at the end.
HRESULT CFTreeFirst(CFStorageHandle* storage, CFTreeNode** node);
HRESULT CFTreeNext(CFStorageHandle* storage, CFTreeNode* node, CFTreeNode** next);
HRESULT CFFillStat(CFFile* file, CFElementStat* stat, const uint8_t* entry);

// Renumbering of open handles while compaction rewrites the file.
void CFRemapIndex(CFStorageHandle* storage, uint32_t oldIndex, uint32_t newIndex);
void CFCommitRemap(CFStorageHandle* storage);
// Drops the pending indices (a compaction that changed nothing).
void CFForgetRemap(CFStorageHandle* storage);
HRESULT CFTreeResetAll(CFStorageHandle* storage);

// Creates a child entry (eCFTypeStream or eCFTypeStorage) named `name`.
HRESULT CFCreateEntry(CFStorageHandle* parent, const WCHAR* name, uint8_t type, uint32_t* index);

// Opening, creating and freeing storage handles: the minimum the handle API
// builds on. A child storage that already has a handle is not opened twice:
// the existing handle is returned with one more holder.
HRESULT CFOpenStorageEntry(CFStorageHandle* parent, const WCHAR* name, uint32_t flags,
                           CFStorageHandle** storage);
HRESULT CFCreateStorageEntry(CFStorageHandle* parent, const WCHAR* name, uint32_t flags,
                             CFStorageHandle** storage);
// Frees the handle with everything still open below it (orphans included),
// whatever its holders; the last root handle of a file frees the file and
// releases its provider.
void CFStorageHandleFree(CFStorageHandle* storage);

// ---- Stream data ----

// A stream may be open through one handle only (E_CF_SHARING_VIOLATION),
// unless the open is the engine's own (eCFHandleInternal).
HRESULT CFOpenStreamEntry(CFStorageHandle* parent, const WCHAR* name, uint32_t flags,
                          CFStreamHandle** stream);
HRESULT CFCreateStreamEntry(CFStorageHandle* parent, const WCHAR* name, uint32_t flags,
                            CFStreamHandle** stream);
void CFStreamHandleFree(CFStreamHandle* stream);
// Where the stream of this entry lives: a stream below the cutoff in the mini
// stream, one of the cutoff size or more in regular sectors. A stream of
// exactly the cutoff size that this engine's older files keep in the mini
// stream is read from there when the tables say so (a mini chain of the right
// length that no other owner names); when the tables contradict each other
// (both chains or neither), E_CF_CORRUPT. Stream opens and destroys ask this.
HRESULT CFStreamPlacement(CFFile* file, const uint8_t* entry, bool* mini);
// CFStreamPlacement for a file this engine has just written (the compaction's
// image): false also where the tables do not say.
bool CFStreamInMini(CFFile* file, const uint8_t* entry);

HRESULT CFStreamReadData(CFStreamHandle* stream, void* buffer, uint32_t count, uint32_t* read);
HRESULT CFStreamWriteData(CFStreamHandle* stream, const void* data, uint32_t count,
                          uint32_t* written);
HRESULT CFStreamResize(CFStreamHandle* stream, uint64_t size, int noConversion);
// Moves the data between mini and regular storage. The new chain is written
// before the old one is freed, so a failure leaves the stream as it was. A move
// to regular sectors leaves the entry to the caller's next write of it (see
// CFPendingMove); CFStreamWriteData and CFStreamResize write it.
HRESULT CFStreamConvert(CFStreamHandle* stream, int toMini);

HRESULT CFChainSeek(CFStreamRecord* record, uint64_t offset, uint32_t* unit, uint64_t* unitOffset);
HRESULT CFCacheFlush(CFStreamRecord* record);
void CFCacheDrop(CFStreamRecord* record);
// One mini sector out of (into a fresh buffer) / into the mini stream; null
// bytes write zeros.
HRESULT CFMiniRead(CFFile* file, uint32_t miniSector, uint8_t** buffer);
HRESULT CFMiniWrite(CFFile* file, uint32_t miniSector, const uint8_t* bytes);
HRESULT CFMiniStreamInit(CFFile* file);
HRESULT CFMiniStreamReset(CFFile* file);
void CFDropCaches(CFStorageHandle* storage);

// ---- Self-check ----

// In debug and sanitizer builds (VYN_CF_SELFCHECK) a file is checked with the
// integrity check (storage/cfcheck.h) when it is loaded, and again after each
// commit, compaction and close: a file that was sound must still be sound, or
// the process reports the fault and aborts. Files damaged at the load and
// files whose provider failed a write are not checked again. In other builds
// these do nothing.
void CFSelfCheckLoaded(CFFile* file);
void CFSelfCheck(CFFile* file, const char* when);
// True in the builds that run the self-check.
bool CFSelfCheckBuilt();

// Whether a stream of a file opened read-only may be read: the first asking
// runs the integrity check, and for a damaged file the survey of its streams
// (storage/cfcheck.cpp), so that a file whose tables hold a damaged byte is
// still served where its chains are whole. E_CF_CORRUPT for a stream whose
// chain runs through the damage (its bytes would be someone else's, or none),
// and for every stream when the directory itself is lost. A file opened for
// writing passed the check at its load: always S_OK.
HRESULT CFCheckStreamReadable(CFFile* file, uint32_t index);
