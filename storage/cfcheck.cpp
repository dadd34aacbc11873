// The compound-file integrity check. It reads the header, the FAT (through the
// header's DIFAT slots and the DIFAT chain), the directory and the mini FAT
// into memory, never stream data, and keeps one owner per sector and per mini
// sector: a second claim is a fault, which also ends every loop in a chain.
#include "storage/cfcheck.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "runtime/status.h"
#include "storage/internal/cfengine.h"

namespace {

// Owners of a sector; an entry's chain is kOwnerEntry + its index.
enum : uint32_t {
    kOwnerNone = 0,
    kOwnerFat,
    kOwnerDifat,
    kOwnerDirectory,
    kOwnerMiniFat,
    kOwnerMiniStream,
    kOwnerEntry,
};

std::string OwnerName(uint32_t owner) {
    switch (owner) {
    case kOwnerFat:
        return "the FAT";
    case kOwnerDifat:
        return "the DIFAT";
    case kOwnerDirectory:
        return "the directory";
    case kOwnerMiniFat:
        return "the mini FAT";
    case kOwnerMiniStream:
        return "the mini stream";
    default:
        return "entry " + std::to_string(owner - kOwnerEntry);
    }
}

class Checker {
public:
    Checker(CFIoHandle provider, const CFIoTable* io, uint32_t flags)
        : provider_(provider), io_(io), flags_(flags) {}

    HRESULT Run();
    const std::string& fault() const { return fault_; }
    bool crossLinked() const { return crossLinked_; }
    bool wrongChain() const { return wrongChain_; }
    bool damagedTables() const { return damagedTables_; }

private:
    HRESULT Fail(HRESULT hr, const char* format, ...) __attribute__((format(printf, 3, 4)));
    HRESULT ReadSector(uint32_t sector, uint8_t* buffer);
    HRESULT Header();
    HRESULT LoadFat();
    HRESULT Chain(uint32_t start, uint32_t owner, std::vector<uint32_t>* sectors);
    HRESULT Directory();
    HRESULT MiniFat();
    HRESULT Entries();
    HRESULT Tree(uint32_t storage, std::vector<uint32_t>* storages);
    HRESULT StreamData(uint32_t index);
    bool ChainOfLength(bool mini, uint32_t start, uint32_t units) const;
    bool OwnedElsewhere(uint32_t self, bool mini, uint32_t start);
    HRESULT Placement(uint32_t index, bool* mini);
    HRESULT Accounting();

    uint32_t Fat(uint32_t sector) const { return fat_[sector]; }
    uint8_t* Entry(uint32_t index) { return &directory_[static_cast<size_t>(index) * entrySize_]; }
    CFEntry View(uint32_t index) { return CFEntry(Entry(index), longNames_); }

    CFIoHandle provider_;
    const CFIoTable* io_;
    uint32_t flags_;
    std::string fault_;
    bool crossLinked_ = false;
    bool wrongChain_ = false; // a stream's chain that does not match its size
    // While the tables, the directory and the chains are read: a fault found
    // then is one in the file's tables (damagedTables_).
    bool readingTables_ = false;
    bool damagedTables_ = false;

    uint8_t header_[CF_HEADER_SIZE] = {};
    bool longNames_ = false;
    uint32_t sectorSize_ = 0;
    uint32_t perSector_ = 0; // FAT entries per sector
    uint32_t sectors_ = 0;   // sectors that exist
    uint32_t entrySize_ = 0;
    uint32_t entriesPerSector_ = 0;
    uint32_t entries_ = 0;
    uint64_t miniSectors_ = 0; // mini sectors the mini stream holds
    std::vector<uint32_t> fat_;
    std::vector<uint32_t> owner_;
    std::vector<uint32_t> miniFat_;
    std::vector<uint32_t> miniOwner_;
    std::vector<uint8_t> directory_;
    std::vector<uint8_t> reached_;
    std::vector<uint32_t> blackHeight_; // black entries on each path down, this one included
    std::vector<uint32_t> fatSectors_;
    std::vector<uint32_t> difatSectors_;
    std::vector<uint8_t> buffer_;
};

HRESULT Checker::Fail(HRESULT hr, const char* format, ...) {
    char text[sizeof(CFCheckReport::fault)];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    fault_ = text;
    damagedTables_ = hr == E_CF_CORRUPT && readingTables_;
    return hr;
}

HRESULT Checker::ReadSector(uint32_t sector, uint8_t* buffer) {
    DWORD done = 0;
    const uint64_t offset = (static_cast<uint64_t>(sector) + 1) * sectorSize_;
    HRESULT hr = io_->IoReadAt(provider_, buffer, sectorSize_, &done, offset);
    if (FAILED(hr))
        return Fail(hr, "sector %u could not be read", sector);
    if (done != sectorSize_)
        return Fail(E_CF_CORRUPT, "sector %u is short", sector);
    return S_OK;
}

HRESULT Checker::Header() {
    uint64_t size = 0;
    HRESULT hr = io_->IoGetSize(provider_, &size);
    if (FAILED(hr))
        return Fail(hr, "the size could not be read");
    DWORD done = 0;
    hr = io_->IoReadAt(provider_, header_, CF_HEADER_SIZE, &done, 0);
    if (FAILED(hr))
        return Fail(hr, "the header could not be read");
    if (done != CF_HEADER_SIZE)
        return Fail(E_CF_NOT_COMPOUND_FILE, "the header is short");
    static const uint8_t kSignature[7] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A};
    if (memcmp(header_, kSignature, sizeof kSignature) != 0 ||
        (header_[7] != 0xE1 && header_[7] != 0xE2))
        return Fail(E_CF_NOT_COMPOUND_FILE, "foreign signature");
    longNames_ = header_[7] == 0xE2;
    // The engine reads the shift modulo 32, as it reads the file; a writer
    // never puts more than 12 there.
    const uint16_t shift = CFGet16(header_ + eCFHdrSectorShift);
    if (shift % 32 != 9 && shift % 32 != 12)
        return Fail(E_CF_NOT_COMPOUND_FILE, "sector shift %u", shift);
    if (shift >= 32)
        return Fail(E_CF_CORRUPT, "sector shift %u", shift);
    sectorSize_ = 1u << shift;
    perSector_ = sectorSize_ / 4;
    if (CFGet16(header_ + eCFHdrMiniSectorShift) != 6)
        return Fail(E_CF_NOT_COMPOUND_FILE, "mini sector shift %u",
                    CFGet16(header_ + eCFHdrMiniSectorShift));
    if (CFGet32(header_ + eCFHdrMiniCutoff) != CF_MINI_CUTOFF)
        return Fail(E_CF_NOT_COMPOUND_FILE, "mini stream cutoff %u",
                    CFGet32(header_ + eCFHdrMiniCutoff));
    if (longNames_ && sectorSize_ != 4096)
        return Fail(E_CF_NOT_COMPOUND_FILE, "long names in 512-byte sectors");
    const uint16_t major = CFGet16(header_ + eCFHdrMajorVersion);
    if (major != (sectorSize_ == 512 ? 3 : 4))
        return Fail(E_CF_CORRUPT, "major version %u with %u-byte sectors", major, sectorSize_);
    if (CFGet16(header_ + eCFHdrByteOrder) != 0xFFFE)
        return Fail(E_CF_CORRUPT, "byte order mark %04X", CFGet16(header_ + eCFHdrByteOrder));
    const uint64_t whole = size / sectorSize_;
    sectors_ = whole == 0 ? 0 : CFClampCount(whole - 1);
    entrySize_ = longNames_ ? CF_LONG_ENTRY_SIZE : CF_ENTRY_SIZE;
    entriesPerSector_ = sectorSize_ / (longNames_ ? 1024 : 128);
    buffer_.resize(sectorSize_);
    return S_OK;
}

// The FAT sectors from the header's slots and the DIFAT chain, then the FAT.
HRESULT Checker::LoadFat() {
    const uint32_t fatCount = CFGet32(header_ + eCFHdrFatSectorCount);
    const uint32_t difatCount = CFGet32(header_ + eCFHdrDifatSectorCount);
    if (fatCount == 0 || fatCount > sectors_)
        return Fail(E_CF_CORRUPT, "%u FAT sectors in a file of %u sectors", fatCount, sectors_);
    const uint32_t slotsPerDifat = perSector_ - 1;
    const uint32_t beyondHeader =
        fatCount > CF_HEADER_DIFAT_SLOTS ? fatCount - CF_HEADER_DIFAT_SLOTS : 0;
    const uint32_t difatNeeded = (beyondHeader + slotsPerDifat - 1) / slotsPerDifat;
    if (difatCount != difatNeeded)
        return Fail(E_CF_CORRUPT, "%u DIFAT sectors where %u FAT sectors need %u", difatCount,
                    fatCount, difatNeeded);
    for (uint32_t k = 0; k < CF_HEADER_DIFAT_SLOTS; ++k) {
        const uint32_t slot = CFGet32(header_ + eCFHdrDifat + 4 * k);
        if (k < fatCount)
            fatSectors_.push_back(slot);
        else if (slot != CF_FREESECT)
            return Fail(E_CF_CORRUPT, "header DIFAT slot %u beyond the FAT count holds %08X", k,
                        slot);
    }
    uint32_t difat = CFGet32(header_ + eCFHdrFirstDifatSector);
    if (difatCount == 0 && difat != CF_ENDOFCHAIN && difat != CF_FREESECT)
        return Fail(E_CF_CORRUPT, "first DIFAT sector %08X without DIFAT sectors", difat);
    for (uint32_t d = 0; d < difatCount; ++d) {
        if (difat >= sectors_)
            return Fail(E_CF_CORRUPT, "DIFAT sector %u of the chain is %08X", d, difat);
        for (uint32_t seen : difatSectors_)
            if (seen == difat)
                return Fail(E_CF_CORRUPT, "the DIFAT chain loops at sector %u", difat);
        difatSectors_.push_back(difat);
        HRESULT hr = ReadSector(difat, buffer_.data());
        if (FAILED(hr))
            return hr;
        for (uint32_t j = 0; j < slotsPerDifat; ++j) {
            const uint32_t slot = CFGet32(&buffer_[4 * j]);
            if (fatSectors_.size() < fatCount)
                fatSectors_.push_back(slot);
            else if (slot != CF_FREESECT)
                return Fail(E_CF_CORRUPT, "DIFAT sector %u holds %08X beyond the FAT count", difat,
                            slot);
        }
        difat = CFGet32(&buffer_[4 * slotsPerDifat]);
    }
    if (difatCount != 0 && difat != CF_ENDOFCHAIN && difat != CF_FREESECT)
        return Fail(E_CF_CORRUPT, "the DIFAT chain goes on after its count, to %08X", difat);

    fat_.reserve(static_cast<size_t>(fatCount) * perSector_);
    for (uint32_t fatSector : fatSectors_) {
        if (fatSector >= sectors_)
            return Fail(E_CF_CORRUPT, "FAT sector %08X beyond the end of the file", fatSector);
        HRESULT hr = ReadSector(fatSector, buffer_.data());
        if (FAILED(hr))
            return hr;
        for (uint32_t j = 0; j < perSector_; ++j)
            fat_.push_back(CFGet32(&buffer_[4 * j]));
    }
    for (size_t i = sectors_; i < fat_.size(); ++i)
        if (fat_[i] != CF_FREESECT)
            return Fail(E_CF_CORRUPT, "FAT entry %zu beyond the end of the file holds %08X", i,
                        fat_[i]);

    // Bytes behind what the FAT covers are outside the compound file (raw
    // writes behind its end put them there): only covered sectors count.
    if (fat_.size() < sectors_)
        sectors_ = static_cast<uint32_t>(fat_.size());
    owner_.assign(sectors_, kOwnerNone);
    for (uint32_t s : fatSectors_) {
        if (owner_[s] != kOwnerNone)
            return Fail(E_CF_CORRUPT, "sector %u is listed twice as a FAT sector", s);
        if (Fat(s) != CF_FATSECT)
            return Fail(E_CF_CORRUPT, "FAT sector %u is marked %08X in the FAT", s, Fat(s));
        owner_[s] = kOwnerFat;
    }
    for (uint32_t s : difatSectors_) {
        if (owner_[s] != kOwnerNone) {
            crossLinked_ = true;
            return Fail(E_CF_CORRUPT, "DIFAT sector %u also belongs to %s", s,
                        OwnerName(owner_[s]).c_str());
        }
        if (Fat(s) != CF_DIFSECT)
            return Fail(E_CF_CORRUPT, "DIFAT sector %u is marked %08X in the FAT", s, Fat(s));
        owner_[s] = kOwnerDifat;
    }
    return S_OK;
}

// Claims every sector of a chain for owner; the walk ends for sure, as a
// sector can be claimed once.
HRESULT Checker::Chain(uint32_t start, uint32_t owner, std::vector<uint32_t>* sectors) {
    for (uint32_t s = start; s != CF_ENDOFCHAIN; s = Fat(s)) {
        if (s > CF_MAXREGSECT)
            return Fail(E_CF_CORRUPT, "the chain of %s holds %08X", OwnerName(owner).c_str(), s);
        if (s >= sectors_)
            return Fail(E_CF_CORRUPT, "the chain of %s reaches sector %u beyond the end",
                        OwnerName(owner).c_str(), s);
        if (owner_[s] == owner)
            return Fail(E_CF_CORRUPT, "the chain of %s loops at sector %u",
                        OwnerName(owner).c_str(), s);
        if (owner_[s] != kOwnerNone) {
            crossLinked_ = true;
            return Fail(E_CF_CORRUPT, "sector %u belongs to %s and to %s", s,
                        OwnerName(owner_[s]).c_str(), OwnerName(owner).c_str());
        }
        owner_[s] = owner;
        if (sectors != nullptr)
            sectors->push_back(s);
    }
    return S_OK;
}

HRESULT Checker::Directory() {
    const uint32_t first = CFGet32(header_ + eCFHdrFirstDirSector);
    if (first > CF_MAXREGSECT)
        return Fail(E_CF_NOT_COMPOUND_FILE, "no directory (first sector %08X)", first);
    std::vector<uint32_t> chain;
    HRESULT hr = Chain(first, kOwnerDirectory, &chain);
    if (FAILED(hr))
        return hr;
    const uint32_t counted = CFGet32(header_ + eCFHdrDirSectorCount);
    const uint32_t expected = sectorSize_ == 512 ? 0 : static_cast<uint32_t>(chain.size());
    if (counted != expected) {
        // A count the engine never reads, only keeps up to date.
        Fail(E_CF_CORRUPT, "the header counts %u directory sectors where %u belong", counted,
             expected);
        damagedTables_ = false;
        return E_CF_CORRUPT;
    }
    entries_ = static_cast<uint32_t>(chain.size()) * entriesPerSector_;
    directory_.resize(static_cast<size_t>(entries_) * entrySize_);
    for (size_t i = 0; i < chain.size(); ++i) {
        hr = ReadSector(chain[i], buffer_.data());
        if (FAILED(hr))
            return hr;
        for (uint32_t e = 0; e < entriesPerSector_; ++e)
            memcpy(Entry(static_cast<uint32_t>(i * entriesPerSector_ + e)),
                   &buffer_[static_cast<size_t>(e) * entrySize_], entrySize_);
    }
    return S_OK;
}

HRESULT Checker::MiniFat() {
    const uint32_t first = CFGet32(header_ + eCFHdrFirstMiniFatSector);
    const uint32_t counted = CFGet32(header_ + eCFHdrMiniFatSectorCount);
    std::vector<uint32_t> chain;
    if (first != CF_ENDOFCHAIN) {
        HRESULT hr = Chain(first, kOwnerMiniFat, &chain);
        if (FAILED(hr))
            return hr;
    }
    if (chain.size() != counted)
        return Fail(E_CF_CORRUPT, "the mini FAT chain has %zu sectors, the header counts %u",
                    chain.size(), counted);
    for (uint32_t s : chain) {
        HRESULT hr = ReadSector(s, buffer_.data());
        if (FAILED(hr))
            return hr;
        for (uint32_t j = 0; j < perSector_; ++j)
            miniFat_.push_back(CFGet32(&buffer_[4 * j]));
    }
    return S_OK;
}

bool Checker::ChainOfLength(bool mini, uint32_t start, uint32_t units) const {
    uint32_t unit = start;
    for (uint32_t n = 0; n < units; ++n) {
        if (mini ? unit >= miniSectors_ || unit >= miniFat_.size()
                 : unit >= sectors_ || unit >= fat_.size())
            return false;
        unit = mini ? miniFat_[unit] : fat_[unit];
    }
    return unit == CF_ENDOFCHAIN;
}

// Whether another owner than entry `self` names unit `start` of the regular
// sectors (mini: of the mini stream): the header's directory or mini FAT
// chain, the root, a stream whose size puts it there, or the table entry of
// another unit.
bool Checker::OwnedElsewhere(uint32_t self, bool mini, uint32_t start) {
    if (!mini && (CFGet32(header_ + eCFHdrFirstDirSector) == start ||
                  CFGet32(header_ + eCFHdrFirstMiniFatSector) == start))
        return true;
    for (uint32_t i = 0; i < entries_; ++i) {
        CFEntry e = View(i);
        if (i == self || e.start() != start)
            continue;
        const uint64_t size = e.streamSize();
        if (e.type() == eCFTypeRoot && !mini)
            return true;
        if (e.type() == eCFTypeStream && size > 0 &&
            (mini ? size < CF_MINI_CUTOFF : size > CF_MINI_CUTOFF))
            return true;
    }
    const std::vector<uint32_t>& table = mini ? miniFat_ : fat_;
    const uint64_t units = mini ? miniSectors_ : sectors_;
    for (uint64_t u = 0; u < units && u < table.size(); ++u)
        if (table[u] == start && u != start)
            return true;
    return false;
}

// Where a stream keeps its data, as the engine reads it (CFStreamPlacement):
// below the cutoff in the mini stream, above it in regular sectors; at exactly
// the cutoff in regular sectors, or in the mini stream where the engine's
// older files put it, decided by which chain exists and, when both do, by
// which one another owner names. Tables that leave it open are a fault.
HRESULT Checker::Placement(uint32_t index, bool* mini) {
    CFEntry e = View(index);
    const uint64_t size = e.streamSize();
    *mini = size < CF_MINI_CUTOFF;
    if (size != CF_MINI_CUTOFF)
        return S_OK;
    const uint32_t start = e.start();
    const bool inMini = ChainOfLength(true, start, CF_MINI_CUTOFF / CF_MINI_SECTOR_SIZE);
    const bool inRegular =
        ChainOfLength(false, start, (CF_MINI_CUTOFF + sectorSize_ - 1) / sectorSize_);
    if (inMini != inRegular) {
        *mini = inMini;
    } else if (inMini) {
        const bool miniTaken = OwnedElsewhere(index, true, start);
        const bool regularTaken = OwnedElsewhere(index, false, start);
        if (miniTaken != regularTaken) {
            *mini = regularTaken;
        } else {
            wrongChain_ = true;
            return Fail(E_CF_CORRUPT,
                        "entry %u of the cutoff size starts both a mini chain and a chain of "
                        "sectors of its length, and the tables do not say which is its own",
                        index);
        }
    }
    if (*mini && (flags_ & eCFCheckCutoffInSectors))
        return Fail(E_CF_CORRUPT, "entry %u of the cutoff size lies in the mini stream", index);
    return S_OK;
}

// One stream's data: regular sectors above the cutoff, mini sectors up to it.
// A chain that does not match the size is a wrong chain.
HRESULT Checker::StreamData(uint32_t index) {
    CFEntry e = View(index);
    const uint64_t size = e.streamSize();
    const uint32_t start = e.start();
    if (size == 0) {
        if (start != CF_ENDOFCHAIN) {
            wrongChain_ = true;
            return Fail(E_CF_CORRUPT, "empty stream entry %u starts at %08X", index, start);
        }
        return S_OK;
    }
    bool mini = false;
    HRESULT placed = Placement(index, &mini);
    if (FAILED(placed))
        return placed;
    if (!mini) {
        std::vector<uint32_t> chain;
        HRESULT hr = Chain(start, kOwnerEntry + index, &chain);
        if (FAILED(hr)) {
            wrongChain_ = !crossLinked_;
            return hr;
        }
        const uint64_t need = (size + sectorSize_ - 1) / sectorSize_;
        if (chain.size() != need) {
            wrongChain_ = true;
            return Fail(E_CF_CORRUPT, "entry %u of %llu bytes has %zu sectors, not %llu", index,
                        static_cast<unsigned long long>(size), chain.size(),
                        static_cast<unsigned long long>(need));
        }
        return S_OK;
    }
    const uint64_t need = (size + CF_MINI_SECTOR_SIZE - 1) / CF_MINI_SECTOR_SIZE;
    uint64_t count = 0;
    for (uint32_t m = start; m != CF_ENDOFCHAIN; m = miniFat_[m]) {
        if (m >= miniSectors_ || m >= miniFat_.size()) {
            wrongChain_ = true;
            return Fail(E_CF_CORRUPT,
                        "the mini chain of entry %u reaches %08X outside the mini "
                        "stream of %llu mini sectors",
                        index, m, static_cast<unsigned long long>(miniSectors_));
        }
        if (miniOwner_[m] == kOwnerEntry + index) {
            wrongChain_ = true;
            return Fail(E_CF_CORRUPT, "the mini chain of entry %u loops at %u", index, m);
        }
        if (miniOwner_[m] != kOwnerNone) {
            crossLinked_ = true;
            return Fail(E_CF_CORRUPT, "mini sector %u belongs to %s and to entry %u", m,
                        OwnerName(miniOwner_[m]).c_str(), index);
        }
        miniOwner_[m] = kOwnerEntry + index;
        ++count;
    }
    if (count != need) {
        wrongChain_ = true;
        return Fail(E_CF_CORRUPT, "entry %u of %llu bytes has %llu mini sectors, not %llu", index,
                    static_cast<unsigned long long>(size), static_cast<unsigned long long>(count),
                    static_cast<unsigned long long>(need));
    }
    return S_OK;
}

// The children of one storage: reached once each, storages and streams only,
// a red-black tree in name order. Child storages are added to *storages.
HRESULT Checker::Tree(uint32_t storage, std::vector<uint32_t>* storages) {
    const uint32_t top = View(storage).child();
    if (top == CF_NOSTREAM)
        return S_OK;
    // Pre-order: every node after its parent, so the reverse order visits
    // children before parents.
    std::vector<uint32_t> order;
    std::vector<uint32_t> pending = {top};
    while (!pending.empty()) {
        const uint32_t i = pending.back();
        pending.pop_back();
        if (i >= entries_)
            return Fail(E_CF_CORRUPT,
                        "a link in the tree of entry %u leads to %u, beyond the %u "
                        "entries",
                        storage, i, entries_);
        CFEntry e = View(i);
        if (e.type() == eCFTypeRoot || i == 0)
            return Fail(E_CF_CORRUPT, "a root entry (%u) is a child of entry %u", i, storage);
        if (reached_[i])
            return Fail(E_CF_CORRUPT, "entry %u is reached twice (again below entry %u)", i,
                        storage);
        reached_[i] = 1;
        if (e.type() != eCFTypeStorage && e.type() != eCFTypeStream)
            return Fail(E_CF_CORRUPT, "entry %u of type %u is a child of entry %u", i, e.type(),
                        storage);
        if (e.colour() > 1)
            return Fail(E_CF_CORRUPT, "entry %u has colour %u", i, e.colour());
        const uint32_t units = e.nameLength();
        if (units == 0 || units >= e.nameCapacity() || e.nameLengthField() != (units + 1) * 2)
            return Fail(E_CF_CORRUPT, "entry %u has a name of %u units with length field %u", i,
                        units, e.nameLengthField());
        order.push_back(i);
        if (e.type() == eCFTypeStorage) {
            storages->push_back(i);
        } else {
            if (e.child() != CF_NOSTREAM)
                return Fail(E_CF_CORRUPT, "stream entry %u has a child (%u)", i, e.child());
            HRESULT hr = StreamData(i);
            if (FAILED(hr))
                return hr;
        }
        if (e.right() != CF_NOSTREAM)
            pending.push_back(e.right());
        if (e.left() != CF_NOSTREAM)
            pending.push_back(e.left());
    }
    // Name order: a left subtree's names all below its node, a right one's all
    // above. The in-order walk of a finite tree must rise strictly.
    std::vector<uint16_t> previous;
    uint32_t previousIndex = CF_NOSTREAM;
    std::vector<uint32_t> path;
    uint32_t at = top;
    while (at != CF_NOSTREAM || !path.empty()) {
        while (at != CF_NOSTREAM) {
            path.push_back(at);
            at = View(at).left();
        }
        const uint32_t i = path.back();
        path.pop_back();
        CFEntry e = View(i);
        std::vector<uint16_t> name(e.nameLength());
        for (uint32_t u = 0; u < name.size(); ++u)
            name[u] = e.nameUnit(u);
        if (previousIndex != CF_NOSTREAM &&
            CFNameCompare(previous.data(), static_cast<uint32_t>(previous.size()), name.data(),
                          static_cast<uint32_t>(name.size())) >= 0)
            return Fail(E_CF_CORRUPT,
                        "entries %u and %u below entry %u are out of order or share a name",
                        previousIndex, i, storage);
        previous.swap(name);
        previousIndex = i;
        at = e.right();
    }
    // Red-black: no red node with a red child, and as many black nodes on
    // every path down. Children first, from the reverse of the pre-order.
    for (size_t k = order.size(); k-- > 0;) {
        const uint32_t i = order[k];
        CFEntry e = View(i);
        const bool red = e.colour() == 0;
        uint32_t h[2];
        const uint32_t links[2] = {e.left(), e.right()};
        for (int side = 0; side < 2; ++side) {
            const uint32_t c = links[side];
            h[side] = c == CF_NOSTREAM ? 1 : blackHeight_[c];
            if (red && c != CF_NOSTREAM && View(c).colour() == 0 &&
                (flags_ & eCFCheckBalancedTrees))
                return Fail(E_CF_CORRUPT, "red entry %u has a red child %u", i, c);
        }
        if (h[0] != h[1] && (flags_ & eCFCheckBalancedTrees))
            return Fail(E_CF_CORRUPT, "the subtrees of entry %u hold %u and %u black entries", i,
                        h[0] - 1, h[1] - 1);
        blackHeight_[i] = h[0] + (red ? 0 : 1);
    }
    return S_OK;
}

HRESULT Checker::Entries() {
    if (entries_ == 0)
        return Fail(E_CF_CORRUPT, "the directory holds no entry");
    CFEntry root = View(0);
    if (root.type() != eCFTypeRoot)
        return Fail(E_CF_CORRUPT, "entry 0 is of type %u, not the root", root.type());
    if (root.left() != CF_NOSTREAM || root.right() != CF_NOSTREAM)
        return Fail(E_CF_CORRUPT, "the root entry has siblings (%08X, %08X)", root.left(),
                    root.right());
    // The mini stream: the root entry's data in regular sectors.
    const uint64_t miniSize = root.streamSize();
    if (miniSize % CF_MINI_SECTOR_SIZE != 0)
        return Fail(E_CF_CORRUPT, "the mini stream's size %llu is not whole mini sectors",
                    static_cast<unsigned long long>(miniSize));
    std::vector<uint32_t> chain;
    if (miniSize == 0) {
        if (root.start() != CF_ENDOFCHAIN)
            return Fail(E_CF_CORRUPT, "an empty mini stream starts at %08X", root.start());
    } else {
        HRESULT hr = Chain(root.start(), kOwnerMiniStream, &chain);
        if (FAILED(hr)) {
            wrongChain_ = !crossLinked_;
            return hr;
        }
        const uint64_t need = (miniSize + sectorSize_ - 1) / sectorSize_;
        wrongChain_ = chain.size() != need;
        if (chain.size() != need)
            return Fail(E_CF_CORRUPT, "the mini stream of %llu bytes has %zu sectors, not %llu",
                        static_cast<unsigned long long>(miniSize), chain.size(),
                        static_cast<unsigned long long>(need));
    }
    miniSectors_ = miniSize / CF_MINI_SECTOR_SIZE;
    miniOwner_.assign(miniFat_.size(), kOwnerNone);

    reached_.assign(entries_, 0);
    reached_[0] = 1;
    blackHeight_.assign(entries_, 0);
    std::vector<uint32_t> storages = {0};
    while (!storages.empty()) {
        const uint32_t s = storages.back();
        storages.pop_back();
        HRESULT hr = Tree(s, &storages);
        if (FAILED(hr))
            return hr;
    }
    for (uint32_t i = 1; i < entries_; ++i)
        if (!reached_[i] && View(i).type() != eCFTypeFree)
            return Fail(E_CF_CORRUPT, "entry %u of type %u is not reachable from the root", i,
                        View(i).type());
    return S_OK;
}

// Every sector and mini sector nobody claims must be free.
HRESULT Checker::Accounting() {
    // The sector that covers the bytes just below 2 GiB is never used for data;
    // files that reach past it mark it end-of-chain.
    const uint32_t rangeLock = 0x80000000u / sectorSize_ - 2;
    for (uint32_t s = 0; s < sectors_; ++s) {
        if (owner_[s] != kOwnerNone || Fat(s) == CF_FREESECT)
            continue;
        if (s == rangeLock && Fat(s) == CF_ENDOFCHAIN)
            continue;
        return Fail(E_CF_CORRUPT, "sector %u is marked %08X but belongs to nothing", s, Fat(s));
    }
    for (size_t m = 0; m < miniFat_.size(); ++m) {
        if (miniOwner_[m] == kOwnerNone && miniFat_[m] != CF_FREESECT)
            return Fail(E_CF_CORRUPT, "mini sector %zu is marked %08X but belongs to nothing", m,
                        miniFat_[m]);
    }
    return S_OK;
}

HRESULT Checker::Run() {
    if (io_ == nullptr || io_->IoReadAt == nullptr || io_->IoGetSize == nullptr)
        return Fail(E_CF_INVALID_ARGUMENT, "the provider cannot read");
    try {
        HRESULT hr = Header();
        readingTables_ = true;
        if (SUCCEEDED(hr))
            hr = LoadFat();
        if (SUCCEEDED(hr))
            hr = Directory();
        if (SUCCEEDED(hr))
            hr = MiniFat();
        if (SUCCEEDED(hr))
            hr = Entries();
        readingTables_ = false;
        if (SUCCEEDED(hr))
            hr = Accounting();
        return hr;
    } catch (const std::bad_alloc&) {
        return Fail(E_CF_OUT_OF_MEMORY, "out of memory");
    }
}

// ---- The survey of a damaged file ----
//
// A file opened read-only that the check finds damaged is still read where
// it can be: the survey tells, for each stream entry, whether its data can be
// found as the tables say, and refuses every other. It reads the same
// structures as the check but stops at no fault:
//   - a FAT page whose DIFAT slot is lost (beyond the file, named twice, not
//     marked as a FAT sector) is unknown, and so is every entry on it;
//   - a chain is sound when its first units, as many as its owner's size
//     needs (all that a reader reads), never reach an unknown entry, leave
//     the file or come back on itself (a tail after them, as a failed write
//     may leave, is neither read nor claimed);
//   - a unit claimed by two sound chains (or by a chain and a table) belongs
//     to neither: both owners are refused, as nothing tells which is right;
//   - a sector that two FAT entries name is contested: one of the two links
//     into it is wrong, and nothing tells which, so a stream whose chain
//     runs through it is refused;
//   - a stream of exactly the cutoff size is sound only when exactly one of
//     its two possible chains is;
//   - where the mini FAT's own chain, or the mini stream's, is broken, a
//     mini stream whose chain reaches past the break is not sound. These two
//     chains are read by position (the n-th sector holds the n-th part), so
//     a link that skips ahead shifts every part after it while the shorter
//     chain still looks whole: each is trusted only up to its first
//     contested sector (the skipped sector still names the one after it);
//   - a directory whose chain is not sound fails the survey.
// Nothing here judges the bytes: a sound chain may still hold damaged data,
// which the stream's owner checks (the container's seals).
class Survey {
public:
    Survey(CFIoHandle provider, const CFIoTable* io) : provider_(provider), io_(io) {}
    HRESULT Run(std::vector<uint8_t>* unsound);

private:
    static constexpr uint32_t kUnknown = 0xFFFFFFFAu; // a FAT entry that was not read
    HRESULT Read(uint32_t sector, uint8_t* buffer);
    HRESULT LoadFat();
    // The chain from start, when it is sound: with need 0 up to its end mark;
    // else its first need units, which are all a reader of the owner's size
    // reads (exact: and the end mark right after them).
    bool Walk(bool mini, uint32_t start, uint64_t need, bool exact, std::vector<uint32_t>* units);
    // Of a table's regular chain (the mini FAT's, the mini stream's), the
    // units that can be trusted: the whole chain's first need units, or the
    // part before the damage, which ends before the first unit that two FAT
    // entries name.
    void SoundPrefix(uint32_t start, uint64_t need, std::vector<uint32_t>* units);
    // The first unit of a regular chain after its start that a second FAT
    // entry names (units.size() when none): one of the two links is damaged,
    // and nothing tells which, so from there on the chain may be running
    // through another owner's sectors, or have skipped some of its own.
    size_t FirstContested(const std::vector<uint32_t>& units) const;
    static void Claim(std::vector<uint8_t>* claims, const std::vector<uint32_t>& units) {
        for (uint32_t u : units)
            if (u < claims->size() && (*claims)[u] < 2)
                ++(*claims)[u];
    }
    static bool Shared(const std::vector<uint8_t>& claims, const std::vector<uint32_t>& units) {
        for (uint32_t u : units)
            if (u < claims.size() && claims[u] > 1)
                return true;
        return false;
    }

    CFIoHandle provider_;
    const CFIoTable* io_;
    uint8_t header_[CF_HEADER_SIZE] = {};
    uint32_t sectorSize_ = 0;
    uint32_t perSector_ = 0;
    uint32_t sectors_ = 0;
    uint64_t miniSectors_ = 0;
    std::vector<uint32_t> fat_;
    std::vector<uint8_t> named_; // by sector: how many known FAT entries name it (at most 2)
    std::vector<uint32_t> miniFat_;
    std::vector<uint32_t> tables_; // FAT and DIFAT sectors
    std::vector<uint32_t> stamp_;
    std::vector<uint32_t> miniStamp_;
    uint32_t walks_ = 0;
    std::vector<uint8_t> buffer_;
};

HRESULT Survey::Read(uint32_t sector, uint8_t* buffer) {
    DWORD done = 0;
    const uint64_t offset = (static_cast<uint64_t>(sector) + 1) * sectorSize_;
    HRESULT hr = io_->IoReadAt(provider_, buffer, sectorSize_, &done, offset);
    if (FAILED(hr))
        return hr;
    return done == sectorSize_ ? S_OK : E_CF_CORRUPT;
}

HRESULT Survey::LoadFat() {
    const uint32_t fatCount = CFGet32(header_ + eCFHdrFatSectorCount);
    const uint32_t difatCount = CFGet32(header_ + eCFHdrDifatSectorCount);
    if (fatCount == 0 || fatCount > sectors_)
        return E_CF_CORRUPT;
    std::vector<uint32_t> pages;
    for (uint32_t k = 0; k < CF_HEADER_DIFAT_SLOTS && k < fatCount; ++k)
        pages.push_back(CFGet32(header_ + eCFHdrDifat + 4 * k));
    uint32_t difat = CFGet32(header_ + eCFHdrFirstDifatSector);
    std::vector<uint8_t> seen(sectors_, 0);
    for (uint32_t d = 0; d < difatCount && pages.size() < fatCount; ++d) {
        if (difat >= sectors_ || seen[difat])
            break; // the rest of the DIFAT is lost: its pages stay unknown
        seen[difat] = 1;
        tables_.push_back(difat);
        HRESULT hr = Read(difat, buffer_.data());
        if (FAILED(hr))
            return hr;
        for (uint32_t j = 0; j + 1 < perSector_ && pages.size() < fatCount; ++j)
            pages.push_back(CFGet32(&buffer_[4 * j]));
        difat = CFGet32(&buffer_[4 * (perSector_ - 1)]);
    }
    pages.resize(fatCount, CF_FREESECT);
    fat_.assign(static_cast<size_t>(fatCount) * perSector_, kUnknown);
    std::vector<uint8_t> named(sectors_, 0);
    for (uint32_t s : pages)
        if (s < sectors_ && named[s] < 2)
            ++named[s];
    std::vector<bool> known(fatCount, false);
    for (uint32_t k = 0; k < fatCount; ++k) {
        const uint32_t s = pages[k];
        if (s >= sectors_ || named[s] != 1)
            continue;
        HRESULT hr = Read(s, buffer_.data());
        if (FAILED(hr))
            return hr;
        for (uint32_t j = 0; j < perSector_; ++j)
            fat_[static_cast<size_t>(k) * perSector_ + j] = CFGet32(&buffer_[4 * j]);
        known[k] = true;
        tables_.push_back(s);
    }
    // A page the FAT itself does not mark as a FAT sector may be any sector.
    for (uint32_t k = 0; k < fatCount; ++k) {
        const uint32_t s = pages[k];
        if (known[k] && fat_[s] != CF_FATSECT)
            std::fill(fat_.begin() + static_cast<size_t>(k) * perSector_,
                      fat_.begin() + static_cast<size_t>(k + 1) * perSector_, kUnknown);
    }
    if (fat_.size() < sectors_)
        sectors_ = static_cast<uint32_t>(fat_.size());
    named_.assign(sectors_, 0);
    for (uint32_t s = 0; s < sectors_; ++s)
        if (fat_[s] < sectors_ && named_[fat_[s]] < 2)
            ++named_[fat_[s]];
    return S_OK;
}

bool Survey::Walk(bool mini, uint32_t start, uint64_t need, bool exact,
                  std::vector<uint32_t>* units) {
    units->clear();
    const std::vector<uint32_t>& table = mini ? miniFat_ : fat_;
    std::vector<uint32_t>& stamp = mini ? miniStamp_ : stamp_;
    const uint64_t limit = mini ? std::min<uint64_t>(miniSectors_, miniFat_.size()) : sectors_;
    const uint32_t walk = ++walks_;
    for (uint32_t u = start; u != CF_ENDOFCHAIN; u = table[u]) {
        if (u >= limit || table[u] == kUnknown || stamp[u] == walk)
            return false;
        stamp[u] = walk;
        units->push_back(u);
        if (need != 0 && units->size() == need)
            return !exact || table[u] == CF_ENDOFCHAIN;
    }
    return need == 0;
}

size_t Survey::FirstContested(const std::vector<uint32_t>& units) const {
    for (size_t k = 1; k < units.size(); ++k)
        if (named_[units[k]] > 1)
            return k;
    return units.size();
}

void Survey::SoundPrefix(uint32_t start, uint64_t need, std::vector<uint32_t>* units) {
    const bool whole = Walk(false, start, need, false, units);
    // The units before a contested one were reached by links nothing
    // contradicts.
    const size_t contested = FirstContested(*units);
    if (contested < units->size()) {
        units->resize(contested);
        return;
    }
    // The last unit reached may be where the damage led (a free sector,
    // whose link is no link): only the units before it are kept.
    if (!whole && !units->empty())
        units->pop_back();
}

HRESULT Survey::Run(std::vector<uint8_t>* unsound) {
    DWORD done = 0;
    uint64_t size = 0;
    HRESULT hr = io_->IoGetSize(provider_, &size);
    if (SUCCEEDED(hr))
        hr = io_->IoReadAt(provider_, header_, CF_HEADER_SIZE, &done, 0);
    if (FAILED(hr))
        return hr;
    if (done != CF_HEADER_SIZE)
        return E_CF_CORRUPT;
    const uint16_t shift = CFGet16(header_ + eCFHdrSectorShift);
    if (shift != 9 && shift != 12)
        return E_CF_CORRUPT;
    const bool longNames = header_[7] == 0xE2;
    sectorSize_ = 1u << shift;
    perSector_ = sectorSize_ / 4;
    const uint64_t whole = size / sectorSize_;
    sectors_ = whole == 0 ? 0 : CFClampCount(whole - 1);
    buffer_.resize(sectorSize_);
    hr = LoadFat();
    if (FAILED(hr))
        return hr;
    stamp_.assign(sectors_, 0);
    std::vector<uint8_t> claims(sectors_, 0);
    Claim(&claims, tables_);

    // The directory: without it nothing can be found.
    std::vector<uint32_t> directory;
    if (!Walk(false, CFGet32(header_ + eCFHdrFirstDirSector), 0, false, &directory))
        return E_CF_CORRUPT;
    Claim(&claims, directory);
    const uint32_t entrySize = longNames ? CF_LONG_ENTRY_SIZE : CF_ENTRY_SIZE;
    const uint32_t perDirSector = sectorSize_ / (longNames ? 1024 : 128);
    std::vector<uint8_t> entries(directory.size() * perDirSector * entrySize);
    for (size_t i = 0; i < directory.size(); ++i) {
        hr = Read(directory[i], buffer_.data());
        if (FAILED(hr))
            return hr;
        for (uint32_t e = 0; e < perDirSector; ++e)
            memcpy(&entries[(i * perDirSector + e) * entrySize], &buffer_[e * entrySize],
                   entrySize);
    }
    const uint32_t count = static_cast<uint32_t>(entries.size() / entrySize);
    if (count == 0)
        return E_CF_CORRUPT;
    auto view = [&](uint32_t i) { return CFEntry(&entries[size_t{i} * entrySize], longNames); };

    // The mini FAT and the mini stream, as far as their chains can be
    // trusted: a mini sector beyond either is in no sound chain.
    std::vector<uint32_t> miniFatChain, miniChain;
    const uint32_t miniFatStart = CFGet32(header_ + eCFHdrFirstMiniFatSector);
    const uint32_t miniFatCount = CFGet32(header_ + eCFHdrMiniFatSectorCount);
    if (miniFatStart != CF_ENDOFCHAIN && miniFatCount != 0)
        SoundPrefix(miniFatStart, miniFatCount, &miniFatChain);
    const uint64_t miniSize = view(0).streamSize();
    if (miniSize != 0)
        SoundPrefix(view(0).start(), (miniSize + sectorSize_ - 1) / sectorSize_, &miniChain);
    for (uint32_t s : miniFatChain) {
        hr = Read(s, buffer_.data());
        if (FAILED(hr))
            return hr;
        for (uint32_t j = 0; j < perSector_; ++j)
            miniFat_.push_back(CFGet32(&buffer_[4 * j]));
    }
    miniSectors_ = std::min<uint64_t>(miniSize / CF_MINI_SECTOR_SIZE,
                                      miniChain.size() * (sectorSize_ / CF_MINI_SECTOR_SIZE));
    const bool miniSound = miniSectors_ != 0 && !miniFat_.empty();
    Claim(&claims, miniFatChain);
    Claim(&claims, miniChain);
    miniStamp_.assign(miniFat_.size(), 0);

    // Each stream's chain, then the units two sound chains share.
    struct Found {
        uint32_t index;
        bool mini;
        std::vector<uint32_t> units;
    };
    std::vector<Found> found;
    unsound->assign(count, 0);
    std::vector<uint32_t> inMini, inRegular;
    for (uint32_t i = 1; i < count; ++i) {
        CFEntry e = view(i);
        if (e.type() != eCFTypeStream || e.streamSize() == 0)
            continue;
        // At the cutoff the end marks tell the two layouts apart.
        const uint64_t bytes = e.streamSize();
        const bool cutoff = bytes == CF_MINI_CUTOFF;
        const bool mini = miniSound && bytes <= CF_MINI_CUTOFF &&
                          Walk(true, e.start(), (bytes + 63) / 64, cutoff, &inMini);
        const bool regular =
            bytes >= CF_MINI_CUTOFF &&
            Walk(false, e.start(), (bytes + sectorSize_ - 1) / sectorSize_, cutoff, &inRegular);
        if (mini == regular || (regular && FirstContested(inRegular) < inRegular.size())) {
            (*unsound)[i] = 1; // neither chain, (at the cutoff) both, or one contested
            continue;
        }
        found.push_back({i, mini, mini ? inMini : inRegular});
    }
    std::vector<uint8_t> miniClaims(miniFat_.size(), 0);
    for (const Found& f : found)
        Claim(f.mini ? &miniClaims : &claims, f.units);
    const bool miniShared = Shared(claims, miniFatChain) || Shared(claims, miniChain);
    if (Shared(claims, directory))
        return E_CF_CORRUPT;
    for (const Found& f : found)
        if (f.mini ? miniShared || Shared(miniClaims, f.units) : Shared(claims, f.units))
            (*unsound)[f.index] = 1;
    return S_OK;
}

} // namespace

HRESULT CFCheckProvider(CFIoHandle provider, const CFIoTable* io, uint32_t flags,
                        CFCheckReport* report) {
    if (report != nullptr)
        *report = CFCheckReport();
    Checker checker(provider, io, flags);
    HRESULT hr = checker.Run();
    if (report != nullptr && FAILED(hr)) {
        snprintf(report->fault, sizeof report->fault, "%s", checker.fault().c_str());
        report->crossLinked = checker.crossLinked() ? 1 : 0;
        report->wrongChain = checker.wrongChain() ? 1 : 0;
        report->damagedTables = checker.damagedTables() ? 1 : 0;
    }
    return hr;
}

HRESULT CFCheckStreamReadable(CFFile* file, uint32_t index) {
    if (!(file->flags & eCFReadOnly) || file->io->IoReadAt == nullptr)
        return S_OK; // a file opened for writing passed the check at its load
    if (file->survey == eCFSurveyNone) {
        HRESULT hr = CFCheckProvider(file->provider, file->io, 0, nullptr);
        if (hr == E_CF_CORRUPT || hr == E_CF_NOT_COMPOUND_FILE) {
            std::vector<uint8_t> unsound;
            try {
                hr = Survey(file->provider, file->io).Run(&unsound);
            } catch (const std::bad_alloc&) {
                hr = E_CF_OUT_OF_MEMORY;
            }
            if (hr == E_CF_CORRUPT) {
                file->survey = eCFSurveyNothingSound;
            } else if (SUCCEEDED(hr)) {
                file->unsound = static_cast<uint8_t*>(malloc(unsound.size() + 1));
                if (file->unsound == nullptr)
                    return E_CF_OUT_OF_MEMORY;
                memcpy(file->unsound, unsound.data(), unsound.size());
                file->unsoundCount = static_cast<uint32_t>(unsound.size());
                file->survey = eCFSurveyDone;
            }
        } else if (SUCCEEDED(hr)) {
            file->survey = eCFSurveySound;
        }
        if (FAILED(hr) && file->survey == eCFSurveyNone)
            return hr; // the file could not be read: asked again next time
    }
    switch (file->survey) {
    case eCFSurveySound:
        return S_OK;
    case eCFSurveyDone:
        return index < file->unsoundCount && file->unsound[index] == 0 ? S_OK : E_CF_CORRUPT;
    default:
        return E_CF_CORRUPT;
    }
}

bool CFSelfCheckBuilt() {
#ifdef VYN_CF_SELFCHECK
    return true;
#else
    return false;
#endif
}

void CFSelfCheckLoaded(CFFile* file) {
    file->selfCheck = CF_NO_UNIT;
#ifdef VYN_CF_SELFCHECK
    for (uint32_t flags : {uint32_t{eCFCheckBalancedTrees}, 0u}) {
        if (SUCCEEDED(CFCheckProvider(file->provider, file->io, flags, nullptr))) {
            file->selfCheck = flags;
            return;
        }
    }
#endif
}

void CFSelfCheck(CFFile* file, const char* when) {
#ifdef VYN_CF_SELFCHECK
    if (file == nullptr || file->selfCheck == CF_NO_UNIT || file->writeFailed)
        return;
    // The check reads the file itself.
    if (FAILED(CFFlushHeldWrites(file)))
        return;
    CFCheckReport report;
    HRESULT hr = CFCheckProvider(file->provider, file->io, file->selfCheck, &report);
    if (hr == E_CF_CORRUPT || hr == E_CF_NOT_COMPOUND_FILE) {
        fprintf(stderr, "compound file damaged after %s: %s\n", when, report.fault);
        abort();
    }
#else
    (void)file;
    (void)when;
#endif
}

HRESULT CFCheckPath(const WCHAR* path, uint32_t flags, CFCheckReport* report) {
    if (report != nullptr)
        *report = CFCheckReport();
    if (path == nullptr)
        return E_CF_INVALID_ARGUMENT;
    const CFIoTable* io = CFGetFileIoTable();
    CFIoHandle handle = nullptr;
    HRESULT hr = io->IoOpen(path, CF_IO_GENERIC_READ, 0, eCFIoOpenExisting, 0, &handle);
    if (FAILED(hr)) {
        if (report != nullptr)
            snprintf(report->fault, sizeof report->fault, "the file could not be opened");
        return hr;
    }
    hr = CFCheckProvider(handle, io, flags, report);
    io->IoRelease(handle);
    return hr;
}
