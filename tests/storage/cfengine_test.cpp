// The compound-file engine on disk: the bytes of a new file, the header checks,
// allocation and reuse of sectors, the DIFAT, the sibling order and the
// red-black trees written to the directory, stream data in mini and regular
// sectors, crafted files that must fail fast instead of looping, and writes
// that fail half-way without losing data.
#include "storage/internal/cfengine.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/storage/cftest_util.h"
#include "tests/storage/checked_dir.h"
#include "tests/support/failingio.h"
#include "tests/support/tempdir.h"

using namespace cftest;

namespace {

// Frees the root storage handle when the holder goes out of scope. It runs on every way out of a
// test, including an ASSERT that returns early, and calls CFStorageHandleFree even if root was
// never set.
struct RootCloser {
    CFStorageHandle* root = nullptr;
    ~RootCloser() { CFStorageHandleFree(root); }
};

// Passes both names to the engine's comparison as UTF-16 units with their unit counts. The
// sort-order cases negate the result for the swapped pair, so they expect exactly -1, 0 or 1.
int Compare(const std::u16string& a, const std::u16string& b) {
    return CFNameCompare(
        reinterpret_cast<const uint16_t*>(a.data()), static_cast<uint32_t>(a.size()),
        reinterpret_cast<const uint16_t*>(b.data()), static_cast<uint32_t>(b.size()));
}

// ---- New files ----

struct LayoutCase {
    const char* name;
    // The flags given to Create; they choose the sector size and the name layout checked below.
    uint32_t flags;
    // 512 or 4096; the header's sector shift, the file length and the zero checks all follow from
    // it.
    uint32_t sectorSize;
    // Last byte of the 8-byte signature, the only signature byte the long-name layout changes.
    uint8_t signatureEnd;
    uint16_t major;
    // Expected directory-sector count in the header: 0 for version 3, and 1 when the single
    // directory sector is 4096 bytes.
    uint32_t dirSectors;
    uint32_t entryTail; // offset of the name-length field
};

// A new file is three blocks of S bytes: the header block, FAT sector 0 and directory sector 1,
// with sector n starting at byte (n + 1) * S. That is 3 * 512 = 1536 bytes in version 3 and 3 *
// 4096 = 12288 with 4096-byte sectors.
TEST(CFFormat, NewFileBytes) {
    const LayoutCase cases[] = {
        {"v3", 0, 512, 0xE1, 3, 0, 0x40},
        {"v4", eCFBigSectors, 4096, 0xE1, 4, 1, 0x40},
        {"long names", eCFBigSectors | eCFLongNames, 4096, 0xE2, 4, 1, 0x200},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        cftest::CheckedTempDir dir;
        std::string path = dir.file("new.cf");
        CFStorageHandle* root = nullptr;
        ASSERT_EQ(Create(path, c.flags, &root), S_OK);
        CFStorageHandleFree(root);
        std::string b = ReadFile(path);
        const uint32_t S = c.sectorSize;
        ASSERT_EQ(b.size(), 3u * S);
        const uint8_t* u = reinterpret_cast<const uint8_t*>(b.data());
        const uint8_t signature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, c.signatureEnd};
        EXPECT_EQ(memcmp(u, signature, 8), 0);
        // The 16 bytes after the signature are all zero in a new file.
        for (int i = 8; i < 24; ++i)
            EXPECT_EQ(u[i], 0) << i;
        // Fixed header fields: minor version 0x3E, the case's major version and the byte order
        // 0xFFFE. Then the sector shift, 9 because 2^9 = 512 or 12 because 2^12 = 4096, and the
        // mini sector shift 6, for 64-byte mini sectors.
        EXPECT_EQ(CFGet16(u + 0x18), 0x3E);
        EXPECT_EQ(CFGet16(u + 0x1A), c.major);
        EXPECT_EQ(CFGet16(u + 0x1C), 0xFFFE);
        EXPECT_EQ(CFGet16(u + 0x1E), S == 512 ? 9 : 12);
        EXPECT_EQ(CFGet16(u + 0x20), 6);
        EXPECT_EQ(CFGet32(u + 0x28), c.dirSectors);
        // One FAT sector and the directory at sector 1. Streams under 4096 bytes go to the mini
        // stream; there is no mini FAT yet and no DIFAT. The first header FAT slot names sector 0.
        EXPECT_EQ(CFGet32(u + 0x2C), 1u);
        EXPECT_EQ(CFGet32(u + 0x30), 1u);
        EXPECT_EQ(CFGet32(u + 0x38), 4096u);
        EXPECT_EQ(CFGet32(u + 0x3C), CF_ENDOFCHAIN);
        EXPECT_EQ(CFGet32(u + 0x40), 0u);
        EXPECT_EQ(CFGet32(u + 0x44), CF_ENDOFCHAIN);
        EXPECT_EQ(CFGet32(u + 0x48), 0u);
        EXPECT_EQ(CFGet32(u + 0x4C), 0u);
        // The other 108 of the 109 header FAT slots are free.
        for (int i = 1; i < 109; ++i)
            EXPECT_EQ(CFGet32(u + 0x4C + 4 * i), CF_FREESECT);
        // The rest of the header block (all of it beyond 512 bytes in version 4).
        EXPECT_EQ(std::count(b.begin() + 512, b.begin() + S, '\0'), S - 512);
        // FAT sector 0: itself, then the one-sector directory chain.
        EXPECT_EQ(CFGet32(u + S), CF_FATSECT);
        EXPECT_EQ(CFGet32(u + S + 4), CF_ENDOFCHAIN);
        // Only sectors 0 and 1 exist, so entries 2 up to S / 4 (128 or 1024) are free.
        for (uint32_t i = 2; i < S / 4; ++i)
            ASSERT_EQ(CFGet32(u + S + 4 * i), CF_FREESECT);
        // The root entry, and zeros for everything after it.
        const uint8_t* e = u + 2 * S;
        // The root name is stored one UTF-16 unit per character, followed by a zero unit at byte
        // 20.
        const char* rootName = "Root Entry";
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(CFGet16(e + 2 * i), rootName[i]);
        EXPECT_EQ(CFGet16(e + 20), 0);
        const uint8_t* t = e + c.entryTail;
        // Name length in bytes: 10 units plus the terminator, times two, gives 22.
        EXPECT_EQ(CFGet16(t), 22);
        // Type root and colour byte 0. Left, right and child are all NOSTREAM because a new root
        // has no children.
        EXPECT_EQ(t[2], eCFTypeRoot);
        EXPECT_EQ(t[3], 0);
        EXPECT_EQ(CFGet32(t + 4), CF_NOSTREAM);
        EXPECT_EQ(CFGet32(t + 8), CF_NOSTREAM);
        EXPECT_EQ(CFGet32(t + 12), CF_NOSTREAM);
        // The two 64-bit time fields are both set and equal. The start is ENDOFCHAIN and the size
        // 0, since nothing has been stored yet.
        EXPECT_NE(CFGet64(t + 0x24), 0u);
        EXPECT_EQ(CFGet64(t + 0x24), CFGet64(t + 0x2C));
        EXPECT_EQ(CFGet32(t + 0x34), CF_ENDOFCHAIN);
        EXPECT_EQ(CFGet64(t + 0x38), 0u);
        // The entry uses tail + 0x40 bytes: 0x80 in the short layout and 0x240 with long names.
        // Every byte after that up to the end of the file must be zero.
        size_t used = c.entryTail + 0x40;
        EXPECT_EQ(std::count(b.begin() + 2 * S + used, b.end(), '\0'), S - used);
    }
}

TEST(CFFormat, LongNamesNeedBigSectors) {
    cftest::CheckedTempDir dir;
    CFStorageHandle* root = nullptr;
    // Long names are refused at Create unless eCFBigSectors is also given.
    EXPECT_EQ(Create(dir.file("x"), eCFLongNames, &root), E_CF_INVALID_ARGUMENT);
}

// ---- Header checks ----

TEST(CFLoad, HeaderChecks) {
    // A patch applied to the bytes of a freshly created file, paired with the HRESULT that Open
    // must then return.
    struct Case {
        const char* name;
        uint32_t flags;
        std::function<void(std::string&)> patch;
        HRESULT expected;
    };
    // Writes a 16-bit header field in place inside the byte string.
    auto set16 = [](std::string& b, size_t o, uint16_t v) {
        CFSet16(reinterpret_cast<uint8_t*>(&b[o]), v);
    };
    // Shifts 2, 31 and 10 are refused. The case name counts shift 41 as 512-byte sectors, the
    // shift 9 left after taking off 32. "Directory beyond the end" names sector 7, whose bytes
    // would start at (7 + 1) * 512 = 4096, past the 1536-byte file, and gets E_CF_BEYOND_END
    // instead of the not-a-compound-file code.
    const Case cases[] = {
        {"intact v3", 0, [](std::string&) {}, S_OK},
        {"intact long names", eCFBigSectors | eCFLongNames, [](std::string&) {}, S_OK},
        {"foreign signature", 0, [](std::string& b) { b[7] = '\xE3'; }, E_CF_NOT_COMPOUND_FILE},
        {"sector shift 2", 0, [&](std::string& b) { set16(b, 0x1E, 2); }, E_CF_NOT_COMPOUND_FILE},
        {"sector shift 31", 0, [&](std::string& b) { set16(b, 0x1E, 31); }, E_CF_NOT_COMPOUND_FILE},
        {"1024-byte sectors", 0, [&](std::string& b) { set16(b, 0x1E, 10); },
         E_CF_NOT_COMPOUND_FILE},
        {"shift 41 is 512 bytes", 0, [&](std::string& b) { set16(b, 0x1E, 41); }, S_OK},
        {"version 3 with 4096-byte sectors", eCFBigSectors,
         [&](std::string& b) { set16(b, 0x1A, 3); }, S_OK},
        {"long names with 512-byte sectors", 0, [](std::string& b) { b[7] = '\xE2'; },
         E_CF_NOT_COMPOUND_FILE},
        {"mini sector shift 7", 0, [&](std::string& b) { set16(b, 0x20, 7); },
         E_CF_NOT_COMPOUND_FILE},
        {"cutoff 8192", 0, [](std::string& b) { Put32(b, 0x38, 8192); }, E_CF_NOT_COMPOUND_FILE},
        {"no directory", 0, [](std::string& b) { Put32(b, 0x30, CF_ENDOFCHAIN); },
         E_CF_NOT_COMPOUND_FILE},
        {"short header", 0, [](std::string& b) { b.resize(300); }, E_CF_NOT_COMPOUND_FILE},
        {"empty file", 0, [](std::string& b) { b.clear(); }, E_CF_NOT_COMPOUND_FILE},
        {"directory beyond the end", 0, [](std::string& b) { Put32(b, 0x30, 7); }, E_CF_BEYOND_END},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cftest::CheckedTempDir dir;
        std::string path = dir.file("f.cf");
        // Only cases whose names begin with "intact" leave the file unmarked; every other file is
        // registered with dir.damaged before it is created.
        if (std::string(c.name).rfind("intact", 0) != 0)
            dir.damaged(path);
        // The creating handle stays alive until the iteration ends, so the patched file is opened
        // while it is still open. The intact cases show that the bytes read back already form a
        // valid file at that point.
        RootCloser made;
        ASSERT_EQ(Create(path, c.flags, &made.root), S_OK);
        std::string bytes = ReadFile(path);
        // The patch edits a copy of the bytes, which then replaces the whole file.
        c.patch(bytes);
        WriteFile(path, bytes);
        RootCloser opened;
        EXPECT_EQ(Hex(Open(path, 0, &opened.root)), Hex(c.expected));
    }
}

TEST(CFLoad, PartialLastSectorIsIgnored) {
    cftest::CheckedTempDir dir;
    std::string path = dir.file("f.cf");
    {
        RootCloser r;
        ASSERT_EQ(Create(path, 0, &r.root), S_OK);
    }
    std::string bytes = ReadFile(path);
    // 1536 + 100 bytes: the extra 100 bytes are too few to make a sector.
    bytes.append(100, 'x');
    WriteFile(path, bytes);
    RootCloser r;
    ASSERT_EQ(Open(path, 0, &r.root), S_OK);
    // sectorCount counts whole S-byte blocks, the header block included: 1636 / 512 = 3.
    EXPECT_EQ(r.root->file->sectorCount, 3u);
    uint8_t* buffer = nullptr;
    // Sector 1 lies at bytes 1024 to 1535 and loads. The caller owns the returned buffer and frees
    // it with free.
    EXPECT_EQ(CFLoadSector(r.root->file, 1, &buffer), S_OK);
    free(buffer);
    // Sector 2 would need bytes 1536 to 2047, but only 100 of them exist.
    EXPECT_EQ(CFLoadSector(r.root->file, 2, &buffer), E_CF_BEYOND_END);
}

TEST(CFLoad, UninterpretedHeaderBytesSurviveARewrite) {
    cftest::CheckedTempDir dir;
    std::string path = dir.file("f.cf");
    dir.damaged(path); // a byte-order mark of 5A5A
    {
        RootCloser r;
        ASSERT_EQ(Create(path, 0, &r.root), S_OK);
    }
    std::string bytes = ReadFile(path);
    // Each offset gets a 32-bit value whose low half is the offset itself and whose high half is
    // 5A5A, so every field carries its own mark. The writes run in array order and overlap. The
    // write at 0x1A overwrites the high half of 0x18's and leaves 5A5A at 0x1C; the write at 0x24
    // does the same to 0x22's.
    const size_t kept[] = {0x08, 0x18, 0x1A, 0x22, 0x24, 0x34};
    for (size_t o : kept)
        Put32(bytes, o, 0x5A5A0000u + static_cast<uint32_t>(o));
    // Puts major version 3 back over the mark the write at 0x1A left; the 5A5A now in the
    // byte-order field at 0x1C stays.
    CFSet16(reinterpret_cast<uint8_t*>(&bytes[0x1A]), 3); // the version stays sensible
    WriteFile(path, bytes);
    {
        RootCloser r;
        ASSERT_EQ(Open(path, 0, &r.root), S_OK);
        // The first mini stream creates the mini FAT, which rewrites the header.
        ASSERT_EQ(WriteStream(r.root, L"s", "data"), S_OK);
    }
    std::string after = ReadFile(path);
    // Only the first two bytes of each mark are compared here. The next checks take the 6 bytes
    // 0x22 to 0x27 (two overlapping marks) and the 4 bytes at 0x34 whole.
    for (size_t o : kept)
        EXPECT_EQ(after.substr(o, 2), bytes.substr(o, 2)) << o;
    EXPECT_EQ(after.substr(0x22, 6), bytes.substr(0x22, 6));
    EXPECT_EQ(after.substr(0x34, 4), bytes.substr(0x34, 4));
    // Shows the header really was rewritten: the mini FAT now starts at a sector and counts 1.
    EXPECT_NE(Get32(after, 0x3C), CF_ENDOFCHAIN);
    EXPECT_EQ(Get32(after, 0x40), 1u);
}

// ---- Allocation ----

uint32_t StartOf(CFStorageHandle* parent, const wchar_t* name) {
    // Sized for the long entry layout, so it can hold an entry of either layout.
    uint8_t entry[CF_LONG_ENTRY_SIZE];
    EXPECT_EQ(CFLookup(parent, name, entry, nullptr), S_OK);
    // Reads the start field at the offset that the file's name layout dictates.
    return CFEntry(entry, parent->file->longNames()).start();
}

std::vector<uint32_t> Chain(CFFile* file, uint32_t start) {
    std::vector<uint32_t> chain;
    // Follows the FAT from start until ENDOFCHAIN. The 100000-sector cap ends a chain that loops
    // instead of letting it run forever.
    while (start != CF_ENDOFCHAIN && chain.size() < 100000) {
        chain.push_back(start);
        EXPECT_EQ(CFFatGet(file, start, &start), S_OK);
    }
    return chain;
}

TEST(CFAlloc, ShrinkFreesSectorsThatTheNextAllocationReuses) {
    cftest::CheckedTempDir dir;
    // The resizes below skip the move to the mini stream, which only the
    // engine's own conversion does in passing: a regular chain under the cutoff.
    dir.damaged(dir.file("f.cf"));
    RootCloser r;
    ASSERT_EQ(Create(dir.file("f.cf"), 0, &r.root), S_OK);
    // 3 * 512 + 4096 = 5632 bytes, which is 11 sectors of 512. "after" is written behind it, so
    // the sectors freed below lie inside the file, not at its end.
    ASSERT_EQ(WriteStream(r.root, L"three", Pattern(3 * 512 + 4096, 1)), S_OK);
    ASSERT_EQ(WriteStream(r.root, L"after", Pattern(5000, 2)), S_OK);
    CFFile* file = r.root->file;
    std::vector<uint32_t> before = Chain(file, StartOf(r.root, L"three"));
    ASSERT_EQ(before.size(), 11u);

    CFStreamHandle* s = nullptr;
    ASSERT_EQ(CFOpenStreamEntry(r.root, L"three", 0, &s), S_OK);
    // Both resizes pass mode 1, which keeps a regular chain even below the cutoff; the chain ends
    // as the single sector that 512 bytes need.
    ASSERT_EQ(CFStreamResize(s, 3 * 512, 1), S_OK);
    ASSERT_EQ(CFStreamResize(s, 512, 1), S_OK);
    CFStreamHandleFree(s);
    std::vector<uint32_t> after = Chain(file, StartOf(r.root, L"three"));
    ASSERT_EQ(after, std::vector<uint32_t>{before[0]});
    // Every sector after the first goes back to FREESECT in the FAT.
    for (size_t i = 1; i < before.size(); ++i) {
        uint32_t next = 0;
        ASSERT_EQ(CFFatGet(file, before[i], &next), S_OK);
        EXPECT_EQ(next, CF_FREESECT) << before[i];
    }
    // The lowest freed sector is taken before anything at the end of the file.
    uint32_t fileSectors = file->sectorCount;
    // 4097 bytes is one byte over the cutoff, so the stream uses regular sectors: 4096 / 512 = 8,
    // plus 1, gives 9.
    ASSERT_EQ(WriteStream(r.root, L"new", Pattern(4097, 3)), S_OK);
    std::vector<uint32_t> reused = Chain(file, StartOf(r.root, L"new"));
    ASSERT_EQ(reused.size(), 9u);
    // Expected: the first nine of the ten freed sectors in chain order. Sorting both sides
    // compares them as sets, and the file must not grow.
    std::vector<uint32_t> expected(before.begin() + 1, before.begin() + 10);
    std::sort(expected.begin(), expected.end());
    std::vector<uint32_t> got = reused;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(file->sectorCount, fileSectors);
}

// The 110th FAT sector brings the first DIFAT sector and the 237th (109 + 127
// + 1) the second; the data survive a reopen.
TEST(CFAlloc, DifatSectorsAfter109And236FatSectors) {
    cftest::CheckedTempDir dir;
    std::string path = dir.file("big.cf");
    // 110 * 128 sectors of 512 bytes: their FAT entries alone fill 110 FAT sectors of 128 entries,
    // one more than the 109 the header can list.
    const std::string first = Pattern(110 * 128 * 512, 7);
    // Adds 127 * 128 sectors, pushing the FAT past the 109 + 127 = 236 sectors that the header and
    // one DIFAT sector can list.
    const std::string second = Pattern(127 * 128 * 512, 8);
    {
        RootCloser r;
        ASSERT_EQ(Create(path, 0, &r.root), S_OK);
        ASSERT_EQ(WriteStream(r.root, L"first", first), S_OK);
        // Read from the open file's header buffer: one DIFAT sector so far, and no more than 236
        // FAT sectors.
        EXPECT_EQ(CFGet32(r.root->file->header + 0x48), 1u);
        EXPECT_LE(CFGet32(r.root->file->header + 0x2C), 236u);
        ASSERT_EQ(WriteStream(r.root, L"second", second), S_OK);
    }
    std::string bytes = ReadFile(path);
    const uint32_t fatSectors = Get32(bytes, 0x2C);
    ASSERT_GT(fatSectors, 236u);
    EXPECT_EQ(Get32(bytes, 0x48), 2u);
    const uint32_t difat1 = Get32(bytes, 0x44);
    // Sector n starts at (n + 1) * 512. Slot 127, the last of the 128 four-byte slots, holds the
    // next DIFAT sector.
    const size_t difat1At = (static_cast<size_t>(difat1) + 1) * 512;
    const uint32_t difat2 = Get32(bytes, difat1At + 127 * 4);
    const size_t difat2At = (static_cast<size_t>(difat2) + 1) * 512;
    EXPECT_EQ(Get32(bytes, difat2At + 127 * 4), CF_ENDOFCHAIN);
    // Each DIFAT sector lists up to 127 FAT sectors. The first is full; the second lists
    // fatSectors - 236 of them, with FREESECT in the rest.
    for (uint32_t i = 0; i < 127; ++i) {
        EXPECT_NE(Get32(bytes, difat1At + 4 * i), CF_FREESECT) << i;
        EXPECT_EQ(Get32(bytes, difat2At + 4 * i) != CF_FREESECT, i < fatSectors - 236) << i;
    }
    // The FAT marks the DIFAT sectors and the FAT sectors as such.
    RootCloser r;
    ASSERT_EQ(Open(path, eCFReadOnly, &r.root), S_OK);
    for (uint32_t sector : {difat1, difat2}) {
        uint32_t mark = 0;
        ASSERT_EQ(CFFatGet(r.root->file, sector, &mark), S_OK);
        EXPECT_EQ(mark, CF_DIFSECT);
    }
    // The first FAT sector that each DIFAT sector lists must be marked as a FAT sector in the FAT.
    for (size_t at : {difat1At, difat2At}) {
        uint32_t mark = 0;
        ASSERT_EQ(CFFatGet(r.root->file, Get32(bytes, at), &mark), S_OK);
        EXPECT_EQ(mark, CF_FATSECT);
    }
    std::string back;
    ASSERT_EQ(ReadStream(r.root, L"first", &back), S_OK);
    // EXPECT_TRUE instead of EXPECT_EQ keeps a failure from printing megabytes of both strings.
    EXPECT_TRUE(back == first);
    ASSERT_EQ(ReadStream(r.root, L"second", &back), S_OK);
    EXPECT_TRUE(back == second);
}

// A 4096-byte file whose FAT marks every sector below the one that covers the
// last bytes under 2 GiB as used (sparse on disk): the next allocation skips
// that sector, which never holds data.
TEST(CFAlloc, RangeLockSectorBelow2GiB) {
    const uint32_t S = 4096;
    const uint32_t perSector = S / 4;
    // 0x80000000 / 4096 = 524288, minus 2 gives 524286. That sector's bytes, at (n + 1) * 4096,
    // run from 2^31 - 4096 to 2^31 - 1.
    const uint32_t rangeLock = 0x80000000u / S - 2;
    // 524286 / 1024 + 1 = 512 FAT sectors, covering 512 * 1024 = 524288 sectors, through sector
    // 524287.
    const uint32_t fatSectors = rangeLock / perSector + 1; // 512: sectors 0..511
    // The DIFAT goes in sector 512 and the directory in 513, right after the FAT.
    const uint32_t difatSector = fatSectors;
    const uint32_t dirSector = fatSectors + 1;
    cftest::CheckedTempDir dir;
    std::string path = dir.file("2g.cf");
    dir.damaged(path); // every sector below 2 GiB marked in use by nothing
    std::string newFile;
    {
        RootCloser r;
        ASSERT_EQ(Create(path, eCFBigSectors, &r.root), S_OK);
    }
    newFile = ReadFile(path);
    std::string header = newFile.substr(0, S);
    // The patched header counts 512 FAT sectors and puts the directory at 513. Its 109 slots name
    // FAT sectors 0 to 108, and one DIFAT sector at 512 lists the rest.
    Put32(header, 0x2C, fatSectors);
    Put32(header, 0x30, dirSector);
    for (uint32_t i = 0; i < 109; ++i)
        Put32(header, 0x4C + 4 * i, i);
    Put32(header, 0x44, difatSector);
    Put32(header, 0x48, 1);
    // Sectors 0 to 513 start as all-0xFF bytes, the all-ones value the format uses for a free FAT
    // entry. Any entry the loop below skips stays free.
    std::string sectors(static_cast<size_t>(dirSector + 1) * S, '\xFF');
    // Every sector below 524286 is marked: FAT sectors as such, the DIFAT sector as such, and all
    // others as one-sector chains. Only the entries of 524286 and 524287 are left free.
    for (uint32_t s = 0; s < rangeLock; ++s)
        Put32(sectors, 4 * static_cast<size_t>(s),
              s < fatSectors     ? CF_FATSECT
              : s == difatSector ? CF_DIFSECT
                                 : CF_ENDOFCHAIN);
    size_t difatAt = static_cast<size_t>(difatSector) * S;
    // The DIFAT lists the FAT sectors past the header's 109: 512 - 109 = 403 entries, naming 109
    // to 511. Its last slot ends the chain.
    for (uint32_t i = 0; i < fatSectors - 109; ++i)
        Put32(sectors, difatAt + 4 * i, 109 + i);
    Put32(sectors, difatAt + 4 * (perSector - 1), CF_ENDOFCHAIN);
    // The directory sector is copied from the new file's sector 1, at byte 2 * S, so the root
    // entry stays valid.
    sectors.replace(static_cast<size_t>(dirSector) * S, S, newFile.substr(2 * S, S));
    WriteFile(path, header + sectors);
    // Extends the file to 524287 * 4096 bytes, ending exactly where sector 524286 would begin.
    // Everything past the 514 written sectors is a hole.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(rangeLock + 1) * S), 0);

    {
        RootCloser r;
        ASSERT_EQ(Open(path, 0, &r.root), S_OK);
        // 4097 bytes need two regular sectors.
        ASSERT_EQ(WriteStream(r.root, L"x", Pattern(S + 1, 1)), S_OK);
        CFFile* file = r.root->file;
        uint32_t mark = 0;
        // The engine now marks sector 524286 ENDOFCHAIN, although no chain uses it.
        ASSERT_EQ(CFFatGet(file, rangeLock, &mark), S_OK);
        EXPECT_EQ(mark, CF_ENDOFCHAIN);
        ASSERT_EQ(CFFatGet(file, rangeLock + 2, &mark), S_OK);
        EXPECT_EQ(mark, CF_FATSECT); // the next FAT page, right behind
        // The data take 524287, the last sector the 512 FAT pages cover. Sector 524288 then needs
        // a new FAT page and holds it. The second data sector follows at 524289.
        std::vector<uint32_t> chain = Chain(file, StartOf(r.root, L"x"));
        EXPECT_EQ(chain, (std::vector<uint32_t>{rangeLock + 1, rangeLock + 3}));
    }
    RootCloser r;
    ASSERT_EQ(Open(path, eCFReadOnly, &r.root), S_OK);
    // After a reopen: 1024 entries per FAT sector, and 513 FAT sectors in the header.
    EXPECT_EQ(r.root->file->fat.perSector, perSector);
    EXPECT_EQ(CFGet32(r.root->file->header + 0x2C), fatSectors + 1);
    std::string back;
    ASSERT_EQ(ReadStream(r.root, L"x", &back), S_OK);
    EXPECT_TRUE(back == Pattern(S + 1, 1));
}

// ---- Names and the sibling trees ----

TEST(CFNames, SortOrder) {
    struct Case {
        std::u16string a;
        std::u16string b;
        int expected;
    };
    // The first pair shows length decides before content. Pairs of equal length compare unit by
    // unit after folding, as the other cases show.
    const Case cases[] = {
        {u"z", u"aa", -1},  // fewer units first, whatever the letters
        {u"_x", u"Ax", -1}, // '_' lies below 'a' (an upper-case rule puts it after 'X')
        {u"abc", u"ABC", 0},
        {u"Ab", u"aC", -1},
        {u"\u00C4rger", u"\u00E4RGER", 0},
        {u"\u0130", u"i", 0},              // towlower maps the dotted capital I to i
        {u"\u03A3", u"\u03C3", 0},         // capital sigma
        {u"\u03C2", u"\u03C3", -1},        // final sigma is its own lower case
        {u"\U00010400", u"\U00010428", 0}, // Deseret, beyond the BMP
        {u"\u00B5", u"\u03BC", -1},        // micro sign stays itself
    };
    // Each pair is checked in both orders, so the engine's comparison must be antisymmetric.
    for (const Case& c : cases) {
        EXPECT_EQ(Compare(c.a, c.b), c.expected);
        EXPECT_EQ(Compare(c.b, c.a), -c.expected);
    }
}

// Checks one storage's tree in the directory: names in order, no red node with
// a red child, the same number of black nodes on every path, a black root.
struct TreeCheck {
    // The file whose directory entries are read through CFEntryAt.
    CFFile* file;
    // Every index reached so far across the whole walk. A second visit, from a loop or a shared
    // subtree, is a violation.
    std::set<uint32_t> seen;
    // Names in in-order walk order, which must be the tree's sort order.
    std::vector<std::u16string> names;

    // Copies the stored units exactly, without folding, so the order check uses the engine's own
    // comparison.
    std::u16string Name(const CFEntry& e) {
        std::u16string n;
        for (uint32_t i = 0; i < e.nameLength(); ++i)
            n += static_cast<char16_t>(e.nameUnit(i));
        return n;
    }

    // Black height, or -1 on a violation.
    int Walk(uint32_t index, bool parentRed) {
        // An absent child counts as one black leaf. A black node with two empty children therefore
        // has height 2, and a red one height 1.
        if (index == CF_NOSTREAM)
            return 1;
        if (!seen.insert(index).second)
            return -1;
        uint8_t* bytes = nullptr;
        if (CFEntryAt(file, index, &bytes) != S_OK)
            return -1;
        CFEntry e(bytes, file->longNames());
        // Colour byte 0 means red; any other value means black.
        bool red = e.colour() == 0;
        if (red && parentRed)
            return -1;
        // Walks the left subtree, records this node, then walks the right. Both sides must have
        // the same black height; this node adds 1 only when it is black.
        int left = Walk(e.left(), red);
        names.push_back(Name(e));
        int right = Walk(e.right(), red);
        if (left < 0 || right < 0 || left != right)
            return -1;
        return left + (red ? 0 : 1);
    }

    // Call once per TreeCheck object, since seen and names keep accumulating. The storage's child
    // is the tree root and must be black. The in-order names must then rise strictly, which also
    // rejects two names that are equal after folding.
    bool Check(uint32_t storage) {
        uint8_t* bytes = nullptr;
        if (CFEntryAt(file, storage, &bytes) != S_OK)
            return false;
        uint32_t root = CFEntry(bytes, file->longNames()).child();
        if (root != CF_NOSTREAM) {
            uint8_t* rootBytes = nullptr;
            if (CFEntryAt(file, root, &rootBytes) != S_OK ||
                CFEntry(rootBytes, file->longNames()).colour() == 0)
                return false;
        }
        if (Walk(root, false) < 0)
            return false;
        for (size_t i = 1; i < names.size(); ++i)
            if (Compare(names[i - 1], names[i]) >= 0)
                return false;
        return true;
    }
};

// Random creates, renames and destroys against a model; after every step the
// tree on disk is a valid red-black tree in name order and no surviving entry
// has moved to another index.
TEST(CFTree, StaysBalancedAndKeepsIndices) {
    // Both name layouts: 512-byte sectors with short entries, and 4096-byte sectors with long
    // names.
    for (uint32_t flags : {0u, eCFBigSectors | eCFLongNames}) {
        SCOPED_TRACE(flags);
        cftest::CheckedTempDir dir;
        std::string path = dir.file("t.cf");
        RootCloser r;
        ASSERT_EQ(Create(path, flags, &r.root), S_OK);
        // The fixed seed makes every run take the same 400 steps.
        std::mt19937 rng(42);
        // Keyed by the exact units, while the engine compares names folded; findFolded bridges the
        // two.
        std::map<std::u16string, uint32_t> model; // name -> entry index
        // Names are 1 to 4 units drawn from ten. rng() % 10 never reaches index 10, the literal's
        // terminator.
        auto randomName = [&]() {
            static const char16_t alphabet[] = u"aAbB_z09\u00E9\u00C9";
            std::u16string n;
            int length = 1 + static_cast<int>(rng() % 4);
            for (int i = 0; i < length; ++i)
                n += alphabet[rng() % 10];
            return n;
        };
        auto wide = [](const std::u16string& s) { return std::wstring(s.begin(), s.end()); };
        // Scans the whole model, because the map is ordered by raw units and a name equal after
        // folding can sit anywhere in it.
        auto findFolded = [&](const std::u16string& n) {
            for (auto& [name, index] : model)
                if (Compare(name, n) == 0)
                    return model.find(name);
            return model.end();
        };
        for (int step = 0; step < 400; ++step) {
            // Ops 0 to 5 create, as does any op while the model is empty. Ops 6 and 7 rename, and
            // ops 8 and 9 destroy; a rename whose name would clash becomes a destroy.
            int op = static_cast<int>(rng() % 10);
            std::u16string name = randomName();
            auto existing = findFolded(name);
            if (op < 6 || model.empty()) {
                uint32_t index = 0;
                // The type is chosen at random. A new storage is empty, so only the root storage's
                // tree needs checking.
                HRESULT hr = CFCreateEntry(r.root, wide(name).c_str(),
                                           rng() % 2 ? eCFTypeStream : eCFTypeStorage, &index);
                // A name equal after folding to a live entry must be refused with E_CF_EXISTS, and
                // the model stays unchanged.
                if (existing != model.end()) {
                    ASSERT_EQ(hr, E_CF_EXISTS);
                } else {
                    ASSERT_EQ(hr, S_OK);
                    model[name] = index;
                }
            } else {
                auto victim = model.begin();
                std::advance(victim, rng() % model.size());
                uint8_t entry[CF_LONG_ENTRY_SIZE];
                ASSERT_EQ(CFReadEntry(r.root->file, victim->second, entry), S_OK);
                CFEntry e(entry, r.root->file->longNames());
                // A rename is allowed when the new name matches no entry, or only the victim
                // itself (a case change).
                if (op < 8 && (existing == model.end() || existing == victim)) {
                    // Rename (a change of case only keeps the entry where it is).
                    e.setName(reinterpret_cast<const uint16_t*>(name.data()),
                              static_cast<uint32_t>(name.size()));
                    // Writing the entry back under a new name re-places it in the tree but keeps
                    // its index, so the model moves the same index to the new key.
                    ASSERT_EQ(CFWriteEntry(r.root, victim->second, entry), S_OK);
                    uint32_t index = victim->second;
                    model.erase(victim);
                    model[name] = index;
                } else {
                    // An all-zero entry with all three links NOSTREAM is written over the victim,
                    // removing it from the tree.
                    memset(entry, 0, sizeof entry);
                    e.setLeft(CF_NOSTREAM);
                    e.setRight(CF_NOSTREAM);
                    e.setChild(CF_NOSTREAM);
                    ASSERT_EQ(CFWriteEntry(r.root, victim->second, entry), S_OK);
                    model.erase(victim);
                }
                // Renames and destroys are flushed so that the directory on disk reflects them
                // before any later reopen.
                ASSERT_EQ(CFDirFlush(r.root->file), S_OK);
            }
            // Runs on steps 39, 79, ... up to 399: ten checks per layout.
            if (step % 40 != 39)
                continue;
            // Reopen and check what reached the disk.
            CFStorageHandleFree(r.root);
            r.root = nullptr;
            ASSERT_EQ(Open(path, 0, &r.root), S_OK);
            // A fresh TreeCheck each time, since seen and names accumulate.
            TreeCheck check{r.root->file, {}, {}};
            ASSERT_TRUE(check.Check(0)) << "step " << step;
            // Equal counts mean every live entry is in the tree and no freed entry still is.
            ASSERT_EQ(check.names.size(), model.size());
            for (auto& [n, index] : model) {
                uint32_t found = 0;
                // Each name must resolve to the index it received when it was created.
                ASSERT_EQ(CFLookup(r.root, wide(n).c_str(), nullptr, &found), S_OK);
                EXPECT_EQ(found, index);
            }
        }
    }
}

TEST(CFTree, RenameByCaseStaysInPlaceAndTheRootKeepsItsName) {
    cftest::CheckedTempDir dir;
    RootCloser r;
    ASSERT_EQ(Create(dir.file("f.cf"), 0, &r.root), S_OK);
    // Four streams, so "abc" has neighbours in the root's tree on both sides.
    for (const wchar_t* n : {L"b", L"abc", L"d", L"e"})
        ASSERT_EQ(CFCreateEntry(r.root, n, eCFTypeStream, nullptr), S_OK);
    uint32_t index = 0;
    ASSERT_EQ(CFLookup(r.root, L"abc", nullptr, &index), S_OK);
    uint8_t before[CF_ENTRY_SIZE];
    ASSERT_EQ(CFReadEntry(r.root->file, index, before), S_OK);
    uint8_t entry[CF_ENTRY_SIZE];
    memcpy(entry, before, sizeof entry);
    // false selects the short entry layout, matching this version 3 file.
    CFEntry e(entry, false);
    const std::u16string upper = u"ABC";
    e.setName(reinterpret_cast<const uint16_t*>(upper.data()), 3);
    ASSERT_EQ(CFWriteEntry(r.root, index, entry), S_OK);
    uint8_t after[CF_ENTRY_SIZE];
    ASSERT_EQ(CFReadEntry(r.root->file, index, after), S_OK);
    // Bytes 0x40 to 0x7F, everything after the name (links, colour, times, start, size), are
    // unchanged: a case-only rename keeps the entry's place in the tree.
    EXPECT_EQ(memcmp(after + 0x40, before + 0x40, 0x40), 0); // siblings, colour, the rest
    EXPECT_EQ(CFEntry(after, false).nameUnit(0), 'A');
    uint32_t found = 0;
    // A third spelling still finds the same index.
    ASSERT_EQ(CFLookup(r.root, L"aBc", nullptr, &found), S_OK);
    EXPECT_EQ(found, index);

    uint8_t root[CF_ENTRY_SIZE];
    ASSERT_EQ(CFReadEntry(r.root->file, 0, root), S_OK);
    uint8_t renamed[CF_ENTRY_SIZE];
    memcpy(renamed, root, sizeof renamed);
    const std::u16string other = u"Other";
    CFEntry(renamed, false).setName(reinterpret_cast<const uint16_t*>(other.data()), 5);
    CFEntry(renamed, false).setStreamSize(999);
    // Writes entry 0 with a new name and a size of 999, then reads it back; the root must come
    // back byte for byte unchanged.
    ASSERT_EQ(CFWriteEntry(r.root, 0, renamed), S_OK);
    uint8_t now[CF_ENTRY_SIZE];
    ASSERT_EQ(CFReadEntry(r.root->file, 0, now), S_OK);
    EXPECT_EQ(memcmp(now, root, sizeof root), 0);
}

// Only the first directory sector is read at load; new entries then take the
// free entries of the other sectors, from the last sector backwards, before
// the directory grows.
TEST(CFDirectory, FreeEntriesAreReusedFromTheLastSectorBackwards) {
    cftest::CheckedTempDir dir;
    std::string path = dir.file("f.cf");
    {
        RootCloser r;
        ASSERT_EQ(Create(path, 0, &r.root), S_OK);
        // Indices 1 to 10 follow the root's 0. At four 128-byte entries per 512-byte sector, those
        // 11 entries fill three sectors (0-3, 4-7, 8-11), leaving index 11 free.
        for (int i = 1; i <= 10; ++i) {
            uint32_t index = 0;
            ASSERT_EQ(
                CFCreateEntry(r.root, (L"s" + std::to_wstring(i)).c_str(), eCFTypeStream, &index),
                S_OK);
            ASSERT_EQ(index, static_cast<uint32_t>(i));
        }
        // Frees index 5, which sits in the second directory sector.
        uint8_t empty[CF_ENTRY_SIZE] = {};
        CFEntry e(empty, false);
        e.setLeft(CF_NOSTREAM);
        e.setRight(CF_NOSTREAM);
        e.setChild(CF_NOSTREAM);
        ASSERT_EQ(CFWriteEntry(r.root, 5, empty), S_OK);
        ASSERT_EQ(CFDirFlush(r.root->file), S_OK);
    }
    RootCloser r;
    ASSERT_EQ(Open(path, 0, &r.root), S_OK);
    CFFile* file = r.root->file;
    // Three directory sectors exist, but only slot 0's buffer is loaded by the open.
    ASSERT_EQ(file->dir.count, 3u);
    EXPECT_NE(file->dir.slots[0].buffer, nullptr);
    EXPECT_EQ(file->dir.slots[1].buffer, nullptr);
    EXPECT_EQ(file->dir.slots[2].buffer, nullptr);
    std::vector<uint32_t> got;
    for (int i = 0; i < 3; ++i) {
        uint32_t index = 0;
        // Each returned index is filled with a named stream entry before the next call, so the
        // same free index cannot be handed out twice.
        ASSERT_EQ(CFDirAllocEntry(file, &index), S_OK);
        got.push_back(index);
        uint8_t entry[CF_ENTRY_SIZE] = {};
        ASSERT_EQ(CFReadEntry(file, index, entry), S_OK);
        CFEntry e(entry, false);
        const std::u16string name = u"n" + std::u16string(1, u'0' + i);
        e.setName(reinterpret_cast<const uint16_t*>(name.data()), 2);
        e.setType(eCFTypeStream);
        ASSERT_EQ(CFWriteEntry(r.root, index, entry), S_OK);
    }
    // 11 is the last sector's free entry and 5 the second sector's. With none left, the directory
    // grows a fourth sector for 12.
    EXPECT_EQ(got, (std::vector<uint32_t>{11, 5, 12}));
    EXPECT_EQ(file->dir.count, 4u);
}

TEST(CFDirectory, NameLimitsAndLongNameSectors) {
    cftest::CheckedTempDir dir;
    {
        RootCloser r;
        ASSERT_EQ(Create(dir.file("std.cf"), 0, &r.root), S_OK);
        // 31 units is the most a short entry accepts; 32 is refused with E_CF_NAME_TOO_LONG.
        EXPECT_EQ(CFCreateEntry(r.root, std::wstring(31, L'a').c_str(), eCFTypeStream, nullptr),
                  S_OK);
        EXPECT_EQ(CFCreateEntry(r.root, std::wstring(32, L'b').c_str(), eCFTypeStream, nullptr),
                  E_CF_NAME_TOO_LONG);
        // 31 characters, but 32 UTF-16 units.
        std::wstring astral = std::wstring(30, L'c') + L"\U0001F600";
        EXPECT_EQ(CFCreateEntry(r.root, astral.c_str(), eCFTypeStream, nullptr),
                  E_CF_NAME_TOO_LONG);
    }
    std::string path = dir.file("long.cf");
    // 255 units, the long-name limit, using a letter that has a case pair outside ASCII.
    const std::wstring longest(255, L'\u00E9');
    {
        RootCloser r;
        ASSERT_EQ(Create(path, eCFBigSectors | eCFLongNames, &r.root), S_OK);
        // 256 units is one over the long-name limit.
        EXPECT_EQ(CFCreateEntry(r.root, std::wstring(256, L'x').c_str(), eCFTypeStream, nullptr),
                  E_CF_NAME_TOO_LONG);
        ASSERT_EQ(WriteStream(r.root, longest, "long"), S_OK);
        // Four more streams make six entries with the root and "longest".
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(WriteStream(r.root, L"n" + std::to_wstring(i), "x"), S_OK);
    }
    std::string bytes = ReadFile(path);
    EXPECT_EQ(Get32(bytes, 0x28), 2u); // 4 entries per 4096-byte directory sector
    RootCloser r;
    ASSERT_EQ(Open(path, 0, &r.root), S_OK);
    // Four entries per 4096-byte sector in the long-name layout.
    EXPECT_EQ(r.root->file->entriesPerSector(), 4u);
    std::string data;
    // Looked up with the upper-case letter, so folding must match a non-ASCII case pair.
    ASSERT_EQ(ReadStream(r.root, std::wstring(255, L'\u00C9'), &data), S_OK);
    EXPECT_EQ(data, "long");
}

// ---- Stream data ----

struct StreamFixture {
    cftest::CheckedTempDir dir;
    std::string path;
    RootCloser r;
    CFStreamHandle* s = nullptr;

    // Creates the file and one stream "s", held open for the fixture's lifetime; r frees the root
    // when the fixture is destroyed.
    explicit StreamFixture(uint32_t flags) : path(dir.file("s.cf")) {
        EXPECT_EQ(Create(path, flags, &r.root), S_OK);
        EXPECT_EQ(CFCreateStreamEntry(r.root, L"s", 0, &s), S_OK);
    }
    // Sets the handle's position directly, then writes. The engine's result is returned unchanged
    // so callers can assert on it.
    HRESULT Write(uint64_t at, const std::string& data) {
        s->s.position = at;
        uint32_t written = 0;
        return CFStreamWriteData(s, data.data(), static_cast<uint32_t>(data.size()), &written);
    }
    // Returns only the bytes actually read, so a read that runs past the end yields a shorter
    // string.
    std::string Read(uint64_t at, uint32_t count) {
        std::string out(count, '\0');
        s->s.position = at;
        uint32_t got = 0;
        EXPECT_EQ(CFStreamReadData(s, &out[0], count, &got), S_OK);
        out.resize(got);
        return out;
    }
    // Size field of entry 0, the root entry.
    uint64_t RootSize() {
        uint8_t* e = nullptr;
        EXPECT_EQ(CFEntryAt(r.root->file, 0, &e), S_OK);
        return CFEntry(e, r.root->file->longNames()).streamSize();
    }
};

// Counts the units of a mini chain, starting at 1 for the first unit, until ENDOFCHAIN. The 1000
// cap ends a loop.
uint32_t MiniChainLength(CFFile* file, uint32_t unit) {
    uint32_t count = 1;
    for (; count < 1000; ++count) {
        EXPECT_EQ(CFMiniFatGet(file, unit, &unit), S_OK);
        if (unit == CF_ENDOFCHAIN)
            break;
    }
    return count;
}

// A stream that grows to exactly the cutoff size leaves the mini stream, as the
// published layout has it, and goes back below it; a stream of that size that
// the engine's older files keep in the mini stream (made here by a resize
// without conversion) keeps that layout while its size stays, through writes
// and a resize to the same size, and leaves it when it grows.
TEST(CFStream, ExactlyTheCutoffLivesInRegularSectors) {
    for (uint32_t flags : {0u, uint32_t{eCFBigSectors}}) {
        SCOPED_TRACE(flags);
        StreamFixture f(flags);
        // S is the regular sector size the flags select.
        const uint32_t S = flags ? 4096 : 512;
        const std::string data = Pattern(4096, 1);
        // 4000 bytes stay under the cutoff, in the mini stream.
        ASSERT_EQ(f.Write(0, data.substr(0, 4000)), S_OK);
        EXPECT_TRUE(f.s->s.mini);
        // Growing to exactly 4096 moves the stream to regular sectors: 8 of 512 bytes, or 1 of
        // 4096.
        ASSERT_EQ(f.Write(4000, data.substr(4000)), S_OK);
        EXPECT_FALSE(f.s->s.mini);
        EXPECT_EQ(Chain(f.r.root->file, StartOf(f.r.root, L"s")).size(), 4096 / S);
        // A read of 5000 returns only 4096 bytes: reads stop at the stream size.
        EXPECT_TRUE(f.Read(0, 5000) == data);
        // A mode 0 resize to 4095 brings the stream back into the mini stream.
        ASSERT_EQ(CFStreamResize(f.s, 4095, 0), S_OK);
        EXPECT_TRUE(f.s->s.mini);
        EXPECT_TRUE(f.Read(0, 5000) == data.substr(0, 4095));

        // The older layout: 64 mini sectors, one chain.
        ASSERT_EQ(CFStreamResize(f.s, 4096, 1), S_OK);
        ASSERT_EQ(f.Write(4095, data.substr(4095)), S_OK);
        ASSERT_EQ(f.Write(0, data.substr(0, 10)), S_OK);
        ASSERT_EQ(CFStreamResize(f.s, 4096, 0), S_OK);
        EXPECT_TRUE(f.s->s.mini);
        EXPECT_EQ(MiniChainLength(f.r.root->file, StartOf(f.r.root, L"s")), 64u);
        EXPECT_TRUE(f.Read(0, 5000) == data);
        // One byte past the cutoff makes 4097 bytes and moves the stream: 9 sectors of 512, or 2
        // of 4096.
        ASSERT_EQ(f.Write(4096, "!"), S_OK);
        EXPECT_FALSE(f.s->s.mini);
        EXPECT_EQ(Chain(f.r.root->file, StartOf(f.r.root, L"s")).size(), 4096 / S + 1);
        EXPECT_TRUE(f.Read(0, 5000) == data + "!");
    }
}

// The engine's older files: a stream of exactly the cutoff size in the mini
// stream whose first mini sector number is also a regular sector that ends a
// chain of one sector (here the directory's): both chains exist, the
// directory's sector belongs to the directory, so the stream is read from the
// mini stream, also after the file is opened again and changed elsewhere.
TEST(CFStream, OlderFilesKeepTheCutoffSizeInTheMiniStream) {
    cftest::CheckedTempDir dir;
    const std::string path = dir.file("older.cf");
    const std::string data = Pattern(4096, 7);
    uint32_t directory = 0;
    {
        RootCloser r;
        ASSERT_EQ(Create(path, eCFBigSectors, &r.root), S_OK);
        // The directory's first sector, sector 1 in a new file.
        directory = CFGet32(r.root->file->header + eCFHdrFirstDirSector);
        // Mini sectors below the directory's number go to a first stream.
        ASSERT_EQ(WriteStream(r.root, L"first", Pattern(64 * directory, 1)), S_OK);
        CFStreamHandle* s = nullptr;
        ASSERT_EQ(CFCreateStreamEntry(r.root, L"older", 0, &s), S_OK);
        uint32_t written = 0;
        // The first 4000 bytes go in the mini stream. A mode 1 resize to 4096 keeps the stream
        // there, and the last 96 bytes are then written in place.
        ASSERT_EQ(CFStreamWriteData(s, data.data(), 4000, &written), S_OK);
        ASSERT_EQ(CFStreamResize(s, 4096, 1), S_OK);
        s->s.position = 4000;
        ASSERT_EQ(CFStreamWriteData(s, data.data() + 4000, 96, &written), S_OK);
        CFStreamHandleFree(s);
        ASSERT_EQ(StartOf(r.root, L"older"), directory);
        uint32_t next = 0;
        ASSERT_EQ(CFFatGet(r.root->file, directory, &next), S_OK);
        ASSERT_EQ(next, CF_ENDOFCHAIN); // a regular chain of one sector too
    }
    // First a read-only open, then a writable one, in which a 5000-byte stream is also added
    // beside it.
    for (uint32_t mode : {uint32_t{eCFReadOnly}, 0u}) {
        RootCloser r;
        ASSERT_EQ(Open(path, mode, &r.root), S_OK);
        std::string got;
        ASSERT_EQ(ReadStream(r.root, L"older", &got), S_OK);
        EXPECT_TRUE(got == data) << mode;
        if (mode == 0) {
            ASSERT_EQ(WriteStream(r.root, L"beside", Pattern(5000, 2)), S_OK);
        }
    }
    // The default check finds no fault. The eCFCheckCutoffInSectors check reports this mini stream
    // of exactly the cutoff size.
    EXPECT_EQ(CheckFault(path), "");
    EXPECT_NE(CheckFault(path, eCFCheckCutoffInSectors), "");
}

TEST(CFStream, ShrinkingAcrossTheCutoffMovesTheDataToTheMiniStream) {
    StreamFixture f(0);
    const std::string data = Pattern(10000, 2);
    ASSERT_EQ(f.Write(0, data), S_OK);
    ASSERT_FALSE(f.s->s.mini);
    // A mode 0 resize from 10000 down to 100 bytes moves the data into the mini stream.
    ASSERT_EQ(CFStreamResize(f.s, 100, 0), S_OK);
    EXPECT_TRUE(f.s->s.mini);
    EXPECT_EQ(f.s->s.size, 100u);
    // After the move the root entry's size reads 4096, although the stream holds only 100 bytes.
    EXPECT_EQ(f.RootSize(), 4096u);
    // A read of 200 bytes returns only the 100 that were kept.
    EXPECT_TRUE(f.Read(0, 200) == data.substr(0, 100));
    // Growing back past the cutoff: the first 100 bytes stay.
    ASSERT_EQ(CFStreamResize(f.s, 9000, 0), S_OK);
    EXPECT_FALSE(f.s->s.mini);
    EXPECT_TRUE(f.Read(0, 100) == data.substr(0, 100));
}

TEST(CFStream, WritesReadsAndGaps) {
    for (uint32_t flags : {0u, uint32_t{eCFBigSectors}}) {
        SCOPED_TRACE(flags);
        StreamFixture f(flags);
        // A zero-byte write beyond the end grows the stream to that position.
        ASSERT_EQ(f.Write(300, ""), S_OK);
        EXPECT_EQ(f.s->s.size, 300u);
        // A write after a gap, in regular sectors; the last unit is padded with zeros.
        ASSERT_EQ(f.Write(10000, "tail"), S_OK);
        EXPECT_EQ(f.s->s.size, 10004u);
        EXPECT_EQ(f.Read(10000, 10), "tail");
        uint32_t unit = 0;
        uint64_t unitOffset = 0;
        // Finds the unit that holds byte 10003 and the stream offset where that unit starts. With
        // 512-byte sectors that offset is 19 * 512 = 9728, so 276 bytes are used and the other 236
        // must be zero. With 4096-byte sectors it is 8192, leaving 1812 used.
        ASSERT_EQ(CFChainSeek(&f.s->s, 10003, &unit, &unitOffset), S_OK);
        uint8_t* sector = nullptr;
        ASSERT_EQ(CFLoadSector(f.r.root->file, unit, &sector), S_OK);
        const uint32_t S = f.r.root->file->sectorSize;
        uint32_t used = static_cast<uint32_t>(10004 - unitOffset);
        EXPECT_EQ(std::count(sector + used, sector + S, 0), S - used);
        free(sector);
        // Reading a range just written through the same handle gives the new bytes.
        EXPECT_EQ(f.Read(9990, 4).size(), 4u); // caches the unit
        ASSERT_EQ(f.Write(9991, "XY"), S_OK);
        // The read after the write must return the new bytes, not what the earlier read cached.
        EXPECT_EQ(f.Read(9990, 4).substr(1, 2), "XY");
    }
    // The same in the mini stream.
    StreamFixture f(0);
    // 1000 bytes stay below the cutoff, so the cached-unit check runs in the mini stream.
    ASSERT_EQ(f.Write(0, Pattern(1000, 3)), S_OK);
    EXPECT_EQ(f.Read(500, 4).size(), 4u);
    ASSERT_EQ(f.Write(501, "AB"), S_OK);
    EXPECT_EQ(f.Read(500, 4).substr(1, 2), "AB");
}

// Random writes, size changes and reads of several streams against a model,
// then a reopen.
TEST(CFStream, RandomOperationsMatchAModel) {
    for (uint32_t flags : {0u, uint32_t{eCFBigSectors}, uint32_t{eCFBigSectors | eCFLongNames}}) {
        SCOPED_TRACE(flags);
        cftest::CheckedTempDir dir;
        std::string path = dir.file("m.cf");
        // The seed differs per layout but is fixed, so each layout replays the same steps on every
        // run.
        std::mt19937 rng(7 + flags);
        // The expected bytes of each of the four streams.
        std::vector<std::string> model(4);
        {
            RootCloser r;
            ASSERT_EQ(Create(path, flags, &r.root), S_OK);
            CFStreamHandle* handles[4];
            for (int i = 0; i < 4; ++i)
                ASSERT_EQ(CFCreateStreamEntry(r.root, (L"s" + std::to_wstring(i)).c_str(), 0,
                                              &handles[i]),
                          S_OK);
            for (int step = 0; step < 600; ++step) {
                int i = static_cast<int>(rng() % 4);
                std::string& m = model[i];
                CFStreamHandle* s = handles[i];
                int op = static_cast<int>(rng() % 10);
                // One step in three uses sizes up to 20000, far past the cutoff, so streams often
                // cross between mini and regular storage.
                uint32_t scale = rng() % 3 == 0 ? 20000 : 5000;
                // Ops 0 to 4 write, 5 and 6 resize, and 7 to 9 read.
                if (op < 5) {
                    // A write may start up to 599 bytes past the end, leaving a gap.
                    uint64_t at = rng() % (m.size() + 600);
                    std::string data = Pattern(rng() % scale, step);
                    s->s.position = at;
                    uint32_t written = 0;
                    ASSERT_EQ(CFStreamWriteData(s, data.data(), static_cast<uint32_t>(data.size()),
                                                &written),
                              S_OK);
                    if (at > m.size()) {
                        // The gap's bytes are not defined: take what the engine shows.
                        std::string gap(at - m.size(), '\0');
                        // The gap is read after the write, while it lies below the stream's new
                        // end.
                        s->s.position = m.size();
                        uint32_t got = 0;
                        ASSERT_EQ(
                            CFStreamReadData(s, &gap[0], static_cast<uint32_t>(gap.size()), &got),
                            S_OK);
                        ASSERT_EQ(got, gap.size());
                        m += gap;
                    }
                    // The model is extended first, then overwritten at the write position.
                    if (m.size() < at + data.size())
                        m.resize(at + data.size());
                    m.replace(at, data.size(), data);
                } else if (op < 7) {
                    // New sizes range from 0 to the old size plus scale minus 1, so streams both
                    // shrink and grow.
                    uint64_t size = rng() % (m.size() + scale);
                    ASSERT_EQ(CFStreamResize(s, size, 0), S_OK);
                    if (size > m.size()) {
                        // Bytes added by growing are not defined: take what the
                        // engine shows.
                        std::string grown(size - m.size(), '\0');
                        s->s.position = m.size();
                        uint32_t got = 0;
                        ASSERT_EQ(CFStreamReadData(s, &grown[0],
                                                   static_cast<uint32_t>(grown.size()), &got),
                                  S_OK);
                        ASSERT_EQ(got, grown.size());
                        m += grown;
                    } else {
                        m.resize(size);
                    }
                } else {
                    // A read may start up to 9 bytes past the end and must then return nothing. A
                    // count of 0 passes a null buffer.
                    uint64_t at = rng() % (m.size() + 10);
                    uint32_t count = rng() % 9000;
                    std::string out(count, '\0');
                    s->s.position = at;
                    uint32_t got = 0;
                    ASSERT_EQ(CFStreamReadData(s, count ? &out[0] : nullptr, count, &got), S_OK);
                    // substr clips the expected bytes at the model's end, matching a short read.
                    std::string expected = at < m.size() ? m.substr(at, count) : "";
                    ASSERT_TRUE(out.substr(0, got) == expected) << "step " << step;
                }
                // After every operation, the handle's size must match the model.
                ASSERT_EQ(s->s.size, m.size());
            }
            for (int i = 0; i < 4; ++i)
                CFStreamHandleFree(handles[i]);
        }
        RootCloser r;
        // Reopened read-only; every stream must equal its model.
        ASSERT_EQ(Open(path, eCFReadOnly, &r.root), S_OK);
        for (int i = 0; i < 4; ++i) {
            std::string back;
            ASSERT_EQ(ReadStream(r.root, L"s" + std::to_wstring(i), &back), S_OK);
            EXPECT_TRUE(back == model[i]) << i;
        }
    }
}

TEST(CFStream, OpenOnlyOnceAndCreateRules) {
    cftest::CheckedTempDir dir;
    RootCloser r;
    ASSERT_EQ(Create(dir.file("f.cf"), 0, &r.root), S_OK);
    CFStreamHandle* a = nullptr;
    ASSERT_EQ(CFCreateStreamEntry(r.root, L"a", 0, &a), S_OK);
    CFStreamHandle* b = nullptr;
    // "A" folds to the already open "a", so a second handle is refused while the first stays open.
    EXPECT_EQ(CFOpenStreamEntry(r.root, L"A", 0, &b), E_CF_SHARING_VIOLATION);
    EXPECT_EQ(CFCreateStreamEntry(r.root, L"a", 0, &b), E_CF_EXISTS);
    EXPECT_EQ(CFOpenStreamEntry(r.root, L"missing", 0, &b), E_CF_NOT_FOUND);
    // With eCFHandleCreate, a missing stream is created instead of failing with E_CF_NOT_FOUND.
    ASSERT_EQ(CFOpenStreamEntry(r.root, L"made", eCFHandleCreate, &b), S_OK);
    CFStreamHandleFree(b);
    CFStorageHandle* sub = nullptr;
    ASSERT_EQ(CFCreateStorageEntry(r.root, L"sub", 0, &sub), S_OK);
    CFStorageHandle* again = nullptr;
    // Opening an already open storage under another spelling returns the same handle.
    ASSERT_EQ(CFOpenStorageEntry(r.root, L"SUB", 0, &again), S_OK);
    EXPECT_EQ(again, sub);
    ASSERT_EQ(WriteStream(sub, L"inner", "x"), S_OK);
    std::string data;
    EXPECT_EQ(ReadStream(sub, L"inner", &data), S_OK);
    // A stream inside "sub" is not found from the root: lookups stay within one storage.
    EXPECT_EQ(ReadStream(r.root, L"inner", &data), E_CF_NOT_FOUND);
}

// ---- Crafted files ----

// Where things of a small file lie, found with the engine before the bytes are
// patched.
struct Layout {
    uint32_t sectorSize = 512;
    uint32_t bigStart = 0; // first sector of the regular stream "big"
    uint32_t entryBig = 0; // its entry index
    uint32_t entryA = 0;   // entry index of the mini stream "a"
    // Example: with four entries per sector, index 6 sits in directory slot 1 as its entry 2, at
    // byte (slots[1].sector + 1) * 512 + 2 * entrySize(). sectorSize stays 512 because these files
    // are version 3.
    size_t entryOffset(const CFFile* file, uint32_t index) const {
        uint32_t perSector = file->entriesPerSector();
        return (static_cast<size_t>(file->dir.slots[index / perSector].sector) + 1) * sectorSize +
               (index % perSector) * file->entrySize();
    }
};

TEST(CFCrafted, LoopsAndLiesFailFast) {
    struct Case {
        const char* name;
        std::function<void(std::string&, CFFile*, const Layout&)> patch;
        HRESULT expected;
    };
    // Byte of sector n's entry in FAT sector 0, which lies at byte 512 in a version 3 file; it
    // covers sectors 0 to 127 only.
    auto fat = [](uint32_t sector) { return 512 + 4 * static_cast<size_t>(sector); };
    // Patches write entry fields at offsets from the entry start: 0x42 type, 0x44 left, 0x48
    // right, 0x4C child, 0x78 size. Every file here must fail rather than loop or trust the
    // patched value.
    const Case cases[] = {
        {"directory sector pointing to itself",
         [&](std::string& b, CFFile*, const Layout&) { Put32(b, fat(1), 1); }, E_CF_CORRUPT},
        {"directory chain loop",
         [&](std::string& b, CFFile* f, const Layout&) {
             // The last directory sector's FAT entry now leads back to the first, closing the
             // directory chain into a ring.
             Put32(b, fat(f->dir.slots[f->dir.count - 1].sector), f->dir.slots[0].sector);
         },
         E_CF_CORRUPT},
        {"stream chain loop with a huge size",
         [&](std::string& b, CFFile* f, const Layout& l) {
             // Big's third sector now points back to its first, and the entry claims 2^40 bytes on
             // top of that ring.
             Put32(b, fat(l.bigStart + 2), l.bigStart);
             Put64(b, l.entryOffset(f, l.entryBig) + 0x78, 1ull << 40);
         },
         E_CF_CORRUPT},
        // Read-only, a stream whose chain cannot hold its size is refused
        // when it is opened, as damaged.
        {"size far beyond a short chain",
         [&](std::string& b, CFFile* f, const Layout& l) {
             // 0x7FFFFFFFFFFF bytes claimed against big's 11-sector chain.
             Put64(b, l.entryOffset(f, l.entryBig) + 0x78, 0x7FFFFFFFFFFFull);
         },
         E_CF_CORRUPT},
        {"sibling pointing to itself",
         [&](std::string& b, CFFile* f, const Layout& l) {
             Put32(b, l.entryOffset(f, l.entryA) + 0x44, l.entryA);
             Put32(b, l.entryOffset(f, l.entryA) + 0x48, l.entryA);
         },
         E_CF_CORRUPT},
        {"siblings sharing a subtree",
         [&](std::string& b, CFFile* f, const Layout& l) {
             // top is the root storage's child, the top of its tree. Both of its links now name
             // "a", so "a" is reached twice.
             size_t root = l.entryOffset(f, 0);
             uint32_t top = Get32(b, root + 0x4C);
             Put32(b, l.entryOffset(f, top) + 0x44, l.entryA);
             Put32(b, l.entryOffset(f, top) + 0x48, l.entryA);
         },
         E_CF_CORRUPT},
        {"storage containing itself",
         [&](std::string& b, CFFile* f, const Layout& l) {
             // "a" becomes a storage whose child is itself.
             Put32(b, l.entryOffset(f, l.entryA) + 0x4C, l.entryA);
             b[l.entryOffset(f, l.entryA) + 0x42] = eCFTypeStorage;
         },
         E_CF_CORRUPT},
        {"directory chain into FAT pages of a looping DIFAT with a huge count",
         [&](std::string& b, CFFile* f, const Layout&) {
             // The directory chain now runs on to sector 0x00F00000, whose FAT entry lies in a
             // page only the DIFAT could name. The DIFAT starts at the first directory sector,
             // claims 0xFFFFFFFF sectors and as many FAT sectors, and its next slot names itself.
             Put32(b, fat(f->dir.slots[f->dir.count - 1].sector), 0x00F00000);
             uint32_t someSector = f->dir.slots[0].sector;
             Put32(b, 0x44, someSector);
             Put32(b, 0x48, 0xFFFFFFFF);
             Put32(b, 0x2C, 0xFFFFFFFF);
             // The DIFAT sector's next pointer leads back to itself.
             Put32(b, (static_cast<size_t>(someSector) + 1) * 512 + 127 * 4, someSector);
         },
         E_CF_CORRUPT},
        // The tables name no sector for a page the file needs: damage, never
        // an absent element.
        {"header's first FAT-sector slot naming no sector",
         [&](std::string& b, CFFile*, const Layout&) { Put32(b, 0x4C, CF_FREESECT); },
         E_CF_CORRUPT},
        {"DIFAT chain ending before the sector its count promises",
         [&](std::string& b, CFFile* f, const Layout&) {
             // The first sector of FAT page 109, the first page the DIFAT lists.
             Put32(b, fat(f->dir.slots[f->dir.count - 1].sector), 109 * 128);
             // Sector 109 * 128 = 13952 has its FAT entry in page 13952 / 128 = 109, the first
             // page past the header's slots. The header promises one DIFAT sector but names none.
             Put32(b, 0x44, CF_ENDOFCHAIN);
             Put32(b, 0x48, 1);
         },
         E_CF_CORRUPT},
        {"FAT entry naming a sector beyond every FAT page",
         [&](std::string& b, CFFile* f, const Layout&) {
             // Sector 0x00F00000 would need FAT page 0x00F00000 / 128, far past the one FAT sector
             // this file has.
             Put32(b, fat(f->dir.slots[f->dir.count - 1].sector), 0x00F00000);
         },
         E_CF_CORRUPT},
        {"mini FAT sector pointing to itself with a huge page count",
         [&](std::string& b, CFFile*, const Layout&) {
             // The mini FAT's first sector points to itself in the FAT, while the header claims
             // 0xFFFFFFFF mini FAT sectors.
             uint32_t miniFat = Get32(b, 0x3C);
             Put32(b, fat(miniFat), miniFat);
             Put32(b, 0x40, 0xFFFFFFFF);
         },
         E_CF_CORRUPT},
        {"sibling pointing back to the root entry",
         [&](std::string& b, CFFile* f, const Layout& l) {
             Put32(b, l.entryOffset(f, l.entryA) + 0x44, 0);
         },
         E_CF_CORRUPT},
        {"a child of the root typed as a root entry",
         [&](std::string& b, CFFile* f, const Layout& l) {
             b[l.entryOffset(f, l.entryA) + 0x42] = eCFTypeRoot;
         },
         E_CF_CORRUPT},
        {"sibling pointing at a free entry",
         [&](std::string& b, CFFile* f, const Layout& l) {
             // The ten entries (root, a, big, m1, m2, c to g) fill indices 0 to 9 of three
             // sectors, so 3 * 4 - 1 = 11 is free.
             uint32_t free = f->dir.count * f->entriesPerSector() - 1;
             Put32(b, l.entryOffset(f, l.entryA) + 0x48, free);
         },
         E_CF_CORRUPT},
        {"storage whose child is the root entry",
         [&](std::string& b, CFFile* f, const Layout& l) {
             Put32(b, l.entryOffset(f, l.entryA) + 0x4C, 0);
             b[l.entryOffset(f, l.entryA) + 0x42] = eCFTypeStorage;
         },
         E_CF_CORRUPT},
        {"first directory sector pointing at the FAT",
         [&](std::string& b, CFFile*, const Layout&) { Put32(b, 0x30, 0); }, E_CF_CORRUPT},
        {"first directory sector pointing at stream data",
         [&](std::string& b, CFFile*, const Layout& l) { Put32(b, 0x30, l.bigStart); },
         E_CF_CORRUPT},
        {"entry index beyond the directory",
         [&](std::string& b, CFFile* f, const Layout& l) {
             // The root's child names 5000, beyond the directory's 12 entries. This case is
             // reported as E_CF_INVALID_ARGUMENT, not E_CF_CORRUPT.
             Put32(b, l.entryOffset(f, 0) + 0x4C, 5000);
         },
         E_CF_INVALID_ARGUMENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cftest::CheckedTempDir dir;
        std::string path = dir.file("c.cf");
        dir.damaged(path);
        std::string bytes;
        {
            RootCloser r;
            ASSERT_EQ(Create(path, 0, &r.root), S_OK);
            // In 64-byte units the mini streams take 2 + 63 + 63 + 5 * 2 = 138, more than the 128
            // entries one 512-byte mini FAT sector holds.
            ASSERT_EQ(WriteStream(r.root, L"a", Pattern(100, 1)), S_OK);
            ASSERT_EQ(WriteStream(r.root, L"big", Pattern(3 * 512 + 4096, 2)), S_OK);
            // Enough mini data for a second mini FAT page.
            ASSERT_EQ(WriteStream(r.root, L"m1", Pattern(4000, 3)), S_OK);
            ASSERT_EQ(WriteStream(r.root, L"m2", Pattern(4000, 4)), S_OK);
            for (const wchar_t* n : {L"c", L"d", L"e", L"f", L"g"})
                ASSERT_EQ(WriteStream(r.root, n, Pattern(100, 5)), S_OK);
            // Positions are taken from the open engine, since several patches need the directory's
            // slot sectors.
            Layout l;
            CFFile* f = r.root->file;
            uint8_t entry[CF_ENTRY_SIZE];
            ASSERT_EQ(CFLookup(r.root, L"big", entry, &l.entryBig), S_OK);
            l.bigStart = CFEntry(entry, false).start();
            ASSERT_EQ(CFLookup(r.root, L"a", nullptr, &l.entryA), S_OK);
            // The bytes are read and patched while the handle is open. It closes at the end of the
            // block, and only then are the patched bytes written, so the close cannot overwrite
            // them.
            bytes = ReadFile(path);
            c.patch(bytes, f, l);
        }
        WriteFile(path, bytes);
        // Read-only: an open for writing refuses some of these files at once
        // (a chain that does not match its size), and the reading is what
        // must not loop or trust the lie.
        RootCloser r;
        HRESULT hr = Open(path, eCFReadOnly, &r.root);
        // ListAll walks every storage and reads every stream, so a loop or false value in any
        // entry shows up. The error from either the open or the walk is what gets compared.
        if (SUCCEEDED(hr)) {
            std::map<std::string, std::string> all;
            hr = ListAll(r.root, "", &all);
        }
        EXPECT_EQ(Hex(hr), Hex(c.expected));
    }
}

// ---- Failing writes ----

// Moving a stream between mini and regular storage writes the copy before it
// frees the original: whichever write fails, the stream still holds its data
// afterwards (the old bytes or the new, never a shorter or empty stream).
TEST(CFStream, FailedConversionKeepsTheData) {
    struct Case {
        const char* name;
        size_t initial;
        // The operation that moves the stream, returning the engine's result.
        std::function<HRESULT(CFStreamHandle*)> change;
        // The stream size expected when the operation succeeds.
        size_t finalSize;
    };
    // Case 1 resizes 5000 bytes down to 100, from regular to mini. Case 2 writes 2000 bytes at
    // offset 3000, making 5000, from mini to regular.
    const Case cases[] = {
        {"regular to mini by a size change", 5000,
         [](CFStreamHandle* s) { return CFStreamResize(s, 100, 0); }, 100},
        {"mini to regular by a write", 3000,
         [](CFStreamHandle* s) {
             std::string more = Pattern(2000, 9);
             s->s.position = 3000;
             uint32_t written = 0;
             return CFStreamWriteData(s, more.data(), 2000, &written);
         },
         5000},
    };
    for (const Case& c : cases) {
        for (uint32_t flags : {0u, uint32_t{eCFBigSectors}}) {
            const std::string original = Pattern(c.initial, 4);
            bool succeeded = false;
            // Each try gives FailingWrites a budget one larger than the last, until the change
            // succeeds or 200 tries have passed.
            for (int budget = 0; budget < 200 && !succeeded; ++budget) {
                SCOPED_TRACE(std::string(c.name) + " budget " + std::to_string(budget));
                cftest::CheckedTempDir dir;
                std::string path = dir.file("f.cf");
                dir.damaged(path); // a write failed half-way: sectors may be left over
                {
                    RootCloser r;
                    ASSERT_EQ(Create(path, flags, &r.root), S_OK);
                    // "other", 700 bytes in the mini stream, must survive every failure unchanged.
                    ASSERT_EQ(WriteStream(r.root, L"other", Pattern(700, 5)), S_OK);
                    ASSERT_EQ(WriteStream(r.root, L"s", original), S_OK);
                }
                {
                    RootCloser r;
                    ASSERT_EQ(Open(path, 0, &r.root, vyntest::FailingWrites::Table()), S_OK);
                    CFStreamHandle* s = nullptr;
                    ASSERT_EQ(CFOpenStreamEntry(r.root, L"s", 0, &s), S_OK);
                    // writes is declared after r, so it is destroyed before the root closes; it
                    // exists only around the change.
                    const vyntest::FailingWrites writes(budget, E_FAIL, true);
                    succeeded = SUCCEEDED(c.change(s));
                }
                RootCloser r;
                ASSERT_EQ(Open(path, eCFReadOnly, &r.root), S_OK);
                std::string data;
                ASSERT_EQ(ReadStream(r.root, L"s", &data), S_OK);
                std::string other;
                ASSERT_EQ(ReadStream(r.root, L"other", &other), S_OK);
                EXPECT_TRUE(other == Pattern(700, 5));
                // A successful change leaves the final size. A failed one leaves at least
                // min(initial, final) bytes: 100 in case 1, 3000 in case 2.
                if (succeeded) {
                    EXPECT_EQ(data.size(), c.finalSize);
                } else {
                    ASSERT_GE(data.size(), std::min(c.initial, c.finalSize));
                }
                // Only the shared prefix is compared to the first pattern. In case 2 that is at
                // most 3000 bytes, since the appended bytes differ.
                size_t common = std::min(data.size(), original.size());
                EXPECT_TRUE(data.substr(0, common) == original.substr(0, common));
            }
            // Some budget under 200 must let the change through; otherwise the loop never reached
            // the end of the operation.
            EXPECT_TRUE(succeeded);
        }
    }
}

} // namespace
