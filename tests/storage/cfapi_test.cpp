// The compound-file programming interface: argument and handle checks, the
// handle tree (shared storage handles, release while children are open,
// orphans after a destroy), element changes, the sector scan, compaction with
// its waste rule and its failure path (through a provider that fails after a
// number of writes), routing between the two engines, and the open by path
// with the reserved switch.
#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "storage/cfapi.h"
#include "storage/internal/cfinternal.h"
#include "tests/storage/cftest_util.h"
#include "tests/storage/checked_dir.h"
#include "tests/support/failingio.h"
#include "tests/support/settings_override.h"
#include "tests/support/tempdir.h"

using namespace cftest;

namespace {

// Tests the CF API through a fixture that creates or reopens t.cf in a temporary directory, keeps
// the root handle in root_ and releases it in TearDown if a test left it open. Put, Get and Names
// wrap stream creation, a full read from the start, and a complete enumeration. FileSize and
// OpenDescriptors watch effects from outside: the file's length for compactions, and the process's
// descriptor count for when the file is really closed. Several tests close the file, patch or
// extend its raw bytes with ReadFile, Put32 and WriteFile, and reopen it. The waste-rule test
// builds a CFFile by hand over a provider table whose size function returns gReportedSize.
uint64_t FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Counts the entries of /proc/self/fd, which include "." and ".." and the descriptor of the
// directory being read. Tests use only the difference between two calls, so those extras cancel.
// Without /proc the count is 0 every time.
int OpenDescriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (d != nullptr && readdir(d) != nullptr)
        ++n;
    if (d != nullptr)
        closedir(d);
    return n;
}

// The result carries the release as well: a failed write comes back first, otherwise whatever
// CFReleaseStream returned.
HRESULT Put(CFStorageHandle* parent, const WCHAR* name, const std::string& data) {
    CFStreamHandle* s = nullptr;
    HRESULT hr = CFCreateStream(parent, name, 0, &s);
    if (FAILED(hr))
        return hr;
    uint32_t n = 0;
    hr = CFStreamWrite(s, data.data(), static_cast<uint32_t>(data.size()), &n);
    HRESULT released = CFReleaseStream(s);
    return FAILED(hr) ? hr : released;
}

// Seeks to 0, then reads 64 KiB at a time until a read returns less than a full buffer; a stream
// of exactly 65536 bytes therefore takes a second read that returns 0. The handle ends at the
// stream's end. It uses EXPECT rather than ASSERT because the function returns a value.
std::string Get(CFStreamHandle* s) {
    std::string out;
    EXPECT_EQ(CFStreamSeek(s, 0, 0, nullptr), S_OK);
    char buffer[65536];
    for (;;) {
        uint32_t got = 0;
        EXPECT_EQ(CFStreamRead(s, buffer, sizeof buffer, &got), S_OK);
        out.append(buffer, got);
        if (got < sizeof buffer)
            return out;
    }
}

// "<missing>" stands for a stream that could not be opened, so a comparison with expected contents
// fails visibly instead of reading through a null handle.
std::string Get(CFStorageHandle* parent, const WCHAR* name) {
    CFStreamHandle* s = nullptr;
    if (CFOpenStream(parent, name, 0, &s) != S_OK)
        return "<missing>";
    std::string out = Get(s);
    CFReleaseStream(s);
    return out;
}

// Returns names in the order the enumerator yields them, which is not insertion order. The loop
// must end on E_CF_NO_MORE_ELEMENTS, so any other error is reported. An empty storage ends at
// CFEnumStart itself and leaves e null, hence the check before the release.
std::vector<std::string> Names(CFStorageHandle* storage) {
    std::vector<std::string> names;
    CFElementStat stat;
    CFEnumHandle* e = nullptr;
    HRESULT hr = CFEnumStart(storage, &stat, &e);
    while (hr == S_OK) {
        names.push_back(Narrow(stat.name));
        hr = CFEnumNext(e, &stat);
    }
    EXPECT_EQ(hr, E_CF_NO_MORE_ELEMENTS);
    if (e != nullptr)
        CFEnumRelease(e);
    return names;
}

class CFApi : public ::testing::Test {
protected:
    void SetUp() override { path_ = dir_.file("t.cf"); }
    // Runs after each test, failed ones included, so a root_ left open is still released and a
    // failing release is reported.
    void TearDown() override {
        if (root_ != nullptr) {
            EXPECT_EQ(CFReleaseStorage(root_), S_OK);
        }
    }
    // Overwrites root_ without releasing it, so tests that call Make more than once call Close in
    // between.
    void Make(uint32_t flags = eCFCreateAlways) {
        ASSERT_EQ(CFCreateFile(Wide(path_).c_str(), flags, &root_), S_OK);
    }
    // root_ is cleared before the open, so if the open fails TearDown does not release a handle
    // already let go. Mode 0 is the plain open under which the waste rule can compact on its own,
    // which the compaction tests below rely on.
    void Reopen(uint32_t mode = 0) {
        if (root_ != nullptr) {
            ASSERT_EQ(CFReleaseStorage(root_), S_OK);
        }
        root_ = nullptr;
        ASSERT_EQ(CFOpenFile(Wide(path_).c_str(), mode, &root_), S_OK);
    }
    // Clears root_ after the release so that TearDown does not release it a second time.
    void Close() {
        ASSERT_EQ(CFReleaseStorage(root_), S_OK);
        root_ = nullptr;
    }

    cftest::CheckedTempDir dir_;
    std::string path_;
    CFStorageHandle* root_ = nullptr;
};

// ---- Handles and arguments ----

TEST(CFApiTags, AreTheirAsciiTexts) {
    const struct {
        uint32_t tag;
        const char* text;
    } cases[] = {{CF_TAG_STG1, "STG1"}, {CF_TAG_STG2, "STG2"}, {CF_TAG_STM1, "STM1"},
                 {CF_TAG_STM2, "STM2"}, {CF_TAG_STE1, "STE1"}, {CF_TAG_STE2, "STE2"}};
    // memcmp compares the tags as they lie in memory, so each constant's four bytes, in memory
    // order, must spell its text.
    for (const auto& c : cases)
        EXPECT_EQ(memcmp(&c.tag, c.text, 4), 0) << c.text;
}

TEST_F(CFApi, HandlesOfTheWrongKindOrNoneAreRefused) {
    Make();
    CFStreamHandle* stream = nullptr;
    ASSERT_EQ(CFCreateStream(root_, L"s", 0, &stream), S_OK);
    // A stream is passed as a storage, and the root is passed as a stream and as an enumerator;
    // each call must see through the wrong type.
    auto* asStorage = reinterpret_cast<CFStorageHandle*>(stream);
    auto* asStream = reinterpret_cast<CFStreamHandle*>(root_);
    auto* asEnum = reinterpret_cast<CFEnumHandle*>(root_);
    CFElementStat stat;
    CFStorageHandle* child = nullptr;
    CFStreamHandle* childStream = nullptr;
    CFEnumHandle* e = nullptr;
    uint32_t n = 0;
    char byte = 0;
    CLSID clsid = {};
    const struct {
        const char* call;
        std::function<HRESULT()> run;
        // withNull is what the same call returns when its handle is null; some calls answer
        // E_CF_INVALID_ARGUMENT there instead of E_CF_INVALID_HANDLE.
        HRESULT withNull;
    } cases[] = {
        {"CreateStorage", [&] { return CFCreateStorage(asStorage, L"x", 0, &child); },
         E_CF_INVALID_HANDLE},
        {"OpenStorage", [&] { return CFOpenStorage(asStorage, L"x", 0, &child); },
         E_CF_INVALID_HANDLE},
        {"OpenStream", [&] { return CFOpenStream(asStorage, L"s", 0, &childStream); },
         E_CF_INVALID_HANDLE},
        {"StatStorage", [&] { return CFStatStorage(asStorage, &stat); }, E_CF_INVALID_HANDLE},
        {"EnumStart", [&] { return CFEnumStart(asStorage, &stat, &e); }, E_CF_INVALID_HANDLE},
        {"SetClass", [&] { return CFSetClass(asStorage, &clsid, 0); }, E_CF_INVALID_ARGUMENT},
        {"Destroy", [&] { return CFDestroyElement(asStorage, L"s"); }, E_CF_INVALID_ARGUMENT},
        {"Release", [&] { return CFReleaseStorage(asStorage); }, E_CF_INVALID_ARGUMENT},
        {"Compact", [&] { return CFCompact(asStorage, 0); }, E_CF_INVALID_ARGUMENT},
        {"StreamRead", [&] { return CFStreamRead(asStream, &byte, 1, &n); }, E_CF_INVALID_HANDLE},
        {"StreamWrite", [&] { return CFStreamWrite(asStream, &byte, 1, &n); }, E_CF_INVALID_HANDLE},
        {"StatStream", [&] { return CFStatStream(asStream, &stat); }, E_CF_INVALID_HANDLE},
        {"ReleaseStream", [&] { return CFReleaseStream(asStream); }, E_CF_INVALID_HANDLE},
        {"EnumNext", [&] { return CFEnumNext(asEnum, &stat); }, E_CF_INVALID_HANDLE},
    };
    // The lambdas capture the handle variables by reference, so assigning nullptr below changes
    // what the same cases pass without rebuilding the table.
    for (const auto& c : cases)
        EXPECT_EQ(c.run(), E_CF_INVALID_HANDLE) << c.call;
    // The same calls with no handle at all.
    asStorage = nullptr;
    asStream = nullptr;
    asEnum = nullptr;
    for (const auto& c : cases)
        EXPECT_EQ(c.run(), c.withNull) << c.call;
    // The real stream, used above only under wrong types, still releases normally.
    EXPECT_EQ(CFReleaseStream(stream), S_OK);
}

TEST_F(CFApi, NameLengthsDependOnTheEngine) {
    // The default layout takes names of up to 31 characters and the big-sector long-name layout up
    // to 255. Each case recreates the file with eCFCreateAlways so the layouts do not mix.
    const std::wstring n31(31, L'a'), n32(32, L'b'), n255(255, L'c'), n256(256, L'd');
    const struct {
        uint32_t flags;
        const std::wstring* name;
        HRESULT expected;
    } cases[] = {
        {0, &n31, S_OK},
        {0, &n32, E_CF_NAME_TOO_LONG},
        {eCFBigSectors | eCFLongNames, &n32, S_OK},
        {eCFBigSectors | eCFLongNames, &n255, S_OK},
        {eCFBigSectors | eCFLongNames, &n256, E_CF_NAME_TOO_LONG},
    };
    for (const auto& c : cases) {
        CFStorageHandle* root = nullptr;
        ASSERT_EQ(CFCreateFile(Wide(path_).c_str(), c.flags | eCFCreateAlways, &root), S_OK);
        CFStorageHandle* child = nullptr;
        EXPECT_EQ(CFCreateStorage(root, c.name->c_str(), 0, &child), c.expected)
            << c.name->size() << " characters, flags " << c.flags;
        // child is set only when the create succeeded, so only those cases have a storage to
        // release.
        if (child != nullptr) {
            EXPECT_EQ(CFReleaseStorage(child), S_OK);
        }
        EXPECT_EQ(CFReleaseStorage(root), S_OK);
    }
}

TEST_F(CFApi, ReadOnlyComesBeforeTheNameLength) {
    Make();
    Reopen(eCFReadOnly);
    CFStreamHandle* s = nullptr;
    // A 40-character name is too long for this layout, yet the read-only refusal comes first.
    EXPECT_EQ(CFCreateStream(root_, std::wstring(40, L'x').c_str(), 0, &s), E_CF_ACCESS_DENIED);
    EXPECT_EQ(CFDestroyElement(root_, L"x"), E_CF_ACCESS_DENIED);
    EXPECT_EQ(CFCompact(root_, 0), E_CF_ACCESS_DENIED);
    EXPECT_EQ(MapToStorageStatus(E_CF_ACCESS_DENIED), static_cast<HRESULT>(0x80030005u));
}

TEST_F(CFApi, OpensOfStreamsAndStorages) {
    Make();
    CFStreamHandle* a = nullptr;
    CFStreamHandle* again = nullptr;
    ASSERT_EQ(CFOpenStream(root_, L"a", 0, &a), E_CF_NOT_FOUND);
    // eCFHandleCreate makes the open create a missing stream; without it the same call fails with
    // E_CF_NOT_FOUND.
    ASSERT_EQ(CFOpenStream(root_, L"a", eCFHandleCreate, &a), S_OK);
    // Stream handles are exclusive: a second open of an open stream is refused, whereas storages
    // below are shared.
    EXPECT_EQ(CFOpenStream(root_, L"a", 0, &again), E_CF_SHARING_VIOLATION);
    EXPECT_EQ(CFReleaseStream(a), S_OK);

    CFStorageHandle* first = nullptr;
    CFStorageHandle* second = nullptr;
    ASSERT_EQ(CFCreateStorage(root_, L"dir", 0, &first), S_OK);
    ASSERT_EQ(CFOpenStorage(root_, L"dir", 0, &second), S_OK);
    // Opening a storage that is already open hands back the same handle, counted once per holder.
    EXPECT_EQ(first, second);
    // Two holders: the first release leaves the handle working for the second.
    EXPECT_EQ(CFReleaseStorage(first), S_OK);
    CFElementStat stat;
    EXPECT_EQ(CFStatStorage(second, &stat), S_OK);
    EXPECT_EQ(Narrow(stat.name), "dir");
    EXPECT_EQ(CFReleaseStorage(second), S_OK);
}

TEST_F(CFApi, EnumerationAndSeeking) {
    Make();
    CFElementStat stat;
    CFEnumHandle* e = nullptr;
    EXPECT_EQ(CFEnumStart(root_, &stat, &e), E_CF_NO_MORE_ELEMENTS);
    EXPECT_EQ(e, nullptr);
    for (const WCHAR* name : {L"bb", L"c", L"aa"})
        ASSERT_EQ(Put(root_, name, "x"), S_OK);
    // The expected order puts the one-letter name first and then the two-letter ones
    // alphabetically, not in insertion order.
    EXPECT_EQ(Names(root_), (std::vector<std::string>{"c", "aa", "bb"}));

    CFStreamHandle* s = nullptr;
    ASSERT_EQ(CFOpenStream(root_, L"c", 0, &s), S_OK);
    uint64_t position = 99;
    // A failed seek leaves the out-value untouched, so it stays 99.
    EXPECT_EQ(CFStreamSeek(s, -1, 0, &position), E_CF_SEEK_BEFORE_START);
    EXPECT_EQ(position, 99u);
    // Origin 2 counts from the end: the stream holds one byte, so 1 + 10 = 11. Seeking past the
    // end is allowed, and a read there succeeds with 0 bytes, overwriting got's 7.
    EXPECT_EQ(CFStreamSeek(s, 10, 2, &position), S_OK);
    EXPECT_EQ(position, 11u);
    char buffer[4];
    uint32_t got = 7;
    EXPECT_EQ(CFStreamRead(s, buffer, sizeof buffer, &got), S_OK);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(CFStreamSeek(s, 0, 3, nullptr), E_CF_INVALID_ARGUMENT);
    EXPECT_EQ(CFReleaseStream(s), S_OK);
}

TEST_F(CFApi, ProbesAndRawAccess) {
    const struct {
        uint32_t flags;
        uint32_t variant;
    } cases[] = {{0, 0},
                 {eCFBigSectors, eCFBigSectors},
                 {eCFBigSectors | eCFLongNames, eCFBigSectors | eCFLongNames}};
    // The probe's variant must equal the layout flags the file was created with, and 0 for the
    // default layout.
    for (const auto& c : cases) {
        CFStorageHandle* root = nullptr;
        ASSERT_EQ(CFCreateFile(Wide(path_).c_str(), c.flags | eCFCreateAlways, &root), S_OK);
        ASSERT_EQ(CFReleaseStorage(root), S_OK);
        uint32_t variant = 0xFF;
        EXPECT_EQ(CFProbeFile(Wide(path_).c_str(), &variant), S_OK);
        EXPECT_EQ(variant, c.variant);
    }
    std::string bytes = ReadFile(path_);
    // A file one byte short of a 512-byte header is refused by the probe.
    WriteFile(path_, bytes.substr(0, 511));
    uint32_t variant = 0;
    EXPECT_EQ(CFProbeFile(Wide(path_).c_str(), &variant), E_CF_NOT_COMPOUND_FILE);
    // bytes is the untruncated image of the last file; changing one of its first eight bytes is
    // also enough for a refusal.
    bytes[7] = 0x00;
    WriteFile(path_, bytes);
    EXPECT_EQ(CFProbeFile(Wide(path_).c_str(), &variant), E_CF_NOT_COMPOUND_FILE);

    Make();
    CFStorageHandle* child = nullptr;
    ASSERT_EQ(CFCreateStorage(root_, L"c", 0, &child), S_OK);
    char buffer[16];
    uint32_t count = 0;
    // Raw reads work only through the root; a child storage is refused.
    EXPECT_EQ(CFReadAt(child, buffer, sizeof buffer, 0, &count), E_CF_INVALID_ARGUMENT);
    // A read that starts at the file's length fails outright instead of returning 0 bytes.
    EXPECT_EQ(CFReadAt(root_, buffer, sizeof buffer, FileSize(path_), &count), E_CF_READ_FAULT);
    EXPECT_EQ(CFReadAt(root_, buffer, 8, 0, &count), S_OK);
    // Offset 0 gives back the file's own leading bytes, so CFReadAt reads the file itself, not a
    // stream.
    EXPECT_EQ(memcmp(buffer, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8), 0);
    EXPECT_EQ(CFReleaseStorage(child), S_OK);
}

// ---- Release and destroy ----

TEST_F(CFApi, AStorageReleasedWithAnOpenStreamWaitsForIt) {
    Make();
    CFStorageHandle* dir = nullptr;
    CFStreamHandle* s = nullptr;
    ASSERT_EQ(CFCreateStorage(root_, L"dir", 0, &dir), S_OK);
    ASSERT_EQ(CFCreateStream(dir, L"s", 0, &s), S_OK);
    // The caller's handle dies at once, while the storage stays alive for the open stream, which
    // keeps writing below.
    EXPECT_EQ(CFReleaseStorage(dir), S_OK);
    CFElementStat stat;
    EXPECT_EQ(CFStatStorage(dir, &stat), E_CF_INVALID_HANDLE);
    EXPECT_EQ(CFReleaseStorage(dir), E_CF_INVALID_HANDLE); // a second release
    uint32_t n = 0;
    EXPECT_EQ(CFStreamWrite(s, "data", 4, &n), S_OK);
    EXPECT_EQ(CFReleaseStream(s), S_OK); // frees dir as well (the sanitizer build checks)
}

TEST_F(CFApi, TheFileStaysOpenUntilItsLastHandleGoes) {
    Make();
    ASSERT_EQ(Put(root_, L"s", "contents"), S_OK);
    // Counted with the root open and before the stream handle exists.
    const int before = OpenDescriptors();
    CFStreamHandle* s = nullptr;
    ASSERT_EQ(CFOpenStream(root_, L"s", 0, &s), S_OK);
    Close();
    // The count is unchanged after Close: the stream's handle keeps the file open, and the read
    // below still works.
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(Get(s), "contents");
    EXPECT_EQ(CFReleaseStream(s), S_OK);
    // Releasing the last handle closes the file, leaving one descriptor fewer than with the root
    // open.
    EXPECT_EQ(OpenDescriptors(), before - 1);
}

TEST_F(CFApi, DestroyOrphansHandles) {
    Make();
    ASSERT_EQ(Put(root_, L"s", "x"), S_OK);
    CFStreamHandle* s = nullptr;
    ASSERT_EQ(CFOpenStream(root_, L"s", 0, &s), S_OK);
    ASSERT_EQ(CFDestroyElement(root_, L"s"), S_OK);
    uint32_t n = 0;
    // The orphaned stream refuses work, but it still has to be released to free it.
    EXPECT_EQ(CFStreamWrite(s, "y", 1, &n), E_CF_INVALID_HANDLE);
    EXPECT_EQ(CFReleaseStream(s), S_OK);
    EXPECT_EQ(CFStatElement(root_, L"s", nullptr), E_CF_NOT_FOUND);

    // Destroying a child storage cuts off every handle under the same parent,
    // those on its siblings included; the parent itself stays usable.
    CFStorageHandle* doomed = nullptr;
    CFStorageHandle* sibling = nullptr;
    CFStreamHandle* deep = nullptr;
    CFStreamHandle* near = nullptr;
    ASSERT_EQ(CFCreateStorage(root_, L"doomed", 0, &doomed), S_OK);
    ASSERT_EQ(CFCreateStorage(root_, L"sibling", 0, &sibling), S_OK);
    ASSERT_EQ(CFCreateStream(sibling, L"deep", 0, &deep), S_OK);
    ASSERT_EQ(CFCreateStream(root_, L"near", 0, &near), S_OK);
    ASSERT_EQ(CFReleaseStorage(sibling), S_OK); // pending: deep is open
    ASSERT_EQ(CFDestroyElement(root_, L"doomed"), S_OK);
    CFElementStat stat;
    EXPECT_EQ(CFStatStorage(doomed, &stat), E_CF_INVALID_HANDLE);
    EXPECT_EQ(CFStatStream(deep, &stat), E_CF_INVALID_HANDLE);
    EXPECT_EQ(CFStatStream(near, &stat), E_CF_INVALID_HANDLE);
    EXPECT_EQ(CFStatStorage(root_, &stat), S_OK);
    // Released in any order, the orphans go with their holders.
    EXPECT_EQ(CFReleaseStorage(doomed), S_OK);
    EXPECT_EQ(CFReleaseStream(near), S_OK);
    EXPECT_EQ(CFReleaseStream(deep), S_OK);
    // sibling and near both survive: the destroy removed only doomed and merely cut off the other
    // handles.
    EXPECT_EQ(Names(root_), (std::vector<std::string>{"near", "sibling"}));
}

TEST_F(CFApi, OrphansUnderAFreedOrphanStayReleasable) {
    Make();
    CFStorageHandle* a = nullptr;
    CFStorageHandle* b = nullptr;
    CFStreamHandle* s = nullptr;
    ASSERT_EQ(CFCreateStorage(root_, L"a", 0, &a), S_OK);
    ASSERT_EQ(CFCreateStorage(a, L"b", 0, &b), S_OK);
    ASSERT_EQ(CFCreateStream(b, L"s", 0, &s), S_OK);
    ASSERT_EQ(CFDestroyElement(root_, L"a"), S_OK);
    // a and b are orphans. Their releases succeed and leave s, the last handle below them, holding
    // the file.
    EXPECT_EQ(CFReleaseStorage(a), S_OK);
    EXPECT_EQ(CFReleaseStorage(b), S_OK);
    const int before = OpenDescriptors();
    Close(); // waits for s
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(CFReleaseStream(s), S_OK);
    EXPECT_EQ(OpenDescriptors(), before - 1);
}

TEST_F(CFApi, DestroyingNestedStoragesFreesEverySector) {
    // With 4096-byte sectors, "keep" takes 13 sectors: 50000 / 4096 = 12.2, rounded up.
    Make(eCFCreateAlways | eCFBigSectors);
    CFStorageHandle* a = nullptr;
    CFStorageHandle* b = nullptr;
    ASSERT_EQ(CFCreateStorage(root_, L"a", 0, &a), S_OK);
    ASSERT_EQ(CFCreateStorage(a, L"b", 0, &b), S_OK);
    ASSERT_EQ(Put(a, L"big", Pattern(300000, 1)), S_OK);
    ASSERT_EQ(Put(b, L"small", Pattern(1000, 2)), S_OK);
    ASSERT_EQ(Put(b, L"big", Pattern(200000, 3)), S_OK);
    ASSERT_EQ(Put(root_, L"keep", Pattern(50000, 4)), S_OK);
    ASSERT_EQ(CFReleaseStorage(b), S_OK);
    ASSERT_EQ(CFReleaseStorage(a), S_OK);
    // There is no automatic compaction, so the sectors the destroy frees are still in the file for
    // the scan.
    Reopen(eCFNoCompaction);
    ASSERT_EQ(CFDestroyElement(root_, L"a"), S_OK);

    CFSectorMap map = {};
    ASSERT_EQ(CFScanSectors(root_, eCFScanEntries | eCFScanOwners, &map), S_OK);
    uint32_t data = 0;
    // After the destroy no block may be claimed twice or left unreferenced, so all the sectors of
    // a, b and their three streams must have been freed.
    for (uint64_t i = 0; i < map.blockCount; ++i) {
        EXPECT_NE(map.kinds[i], eCFBlockClaimedTwice);
        EXPECT_NE(map.kinds[i], eCFBlockUnreferenced) << "block " << i;
        data += map.kinds[i] == eCFBlockStreamData;
    }
    // Root entry with its mini stream (one sector) and "keep" (13 sectors).
    EXPECT_EQ(map.entryCount, 2u);
    EXPECT_EQ(data, 1u + 13u);
    CFFreeSectorMap(&map);

    const uint64_t before = FileSize(path_);
    ASSERT_EQ(CFCompact(root_, 0), S_OK);
    // About 551000 bytes of streams shrink to 50000, so the compacted file must be under a quarter
    // of its earlier size.
    EXPECT_LT(FileSize(path_), before / 4);
    EXPECT_EQ(Get(root_, L"keep"), Pattern(50000, 4));
}

// ---- Rename, class, times ----

TEST_F(CFApi, Rename) {
    Make();
    ASSERT_EQ(Put(root_, L"b", "1"), S_OK);
    ASSERT_EQ(Put(root_, L"cc", "2"), S_OK);
    // With a target name that already exists, the rename fails as E_CF_EXISTS even though the
    // source is missing, so the target is checked first.
    EXPECT_EQ(CFRenameElement(root_, L"missing", L"b"), E_CF_EXISTS);
    EXPECT_EQ(CFRenameElement(root_, L"missing", L"new"), E_CF_NOT_FOUND);
    CFStreamHandle* s = nullptr;
    ASSERT_EQ(CFOpenStream(root_, L"b", 0, &s), S_OK);
    // An open stream cannot be renamed; once it is released, the same rename succeeds.
    EXPECT_EQ(CFRenameElement(root_, L"b", L"zzz"), E_CF_SHARING_VIOLATION);
    EXPECT_EQ(CFReleaseStream(s), S_OK);
    EXPECT_EQ(CFRenameElement(root_, L"b", L"zzz"), S_OK);
    EXPECT_EQ(Names(root_), (std::vector<std::string>{"cc", "zzz"}));
    EXPECT_EQ(Get(root_, L"zzz"), "1");
}

TEST_F(CFApi, AnEnumeratorMovesOnPastARenamedOrDestroyedElement) {
    Make();
    for (const WCHAR* name : {L"a", L"b", L"c"})
        ASSERT_EQ(Put(root_, name, "x"), S_OK);
    CFElementStat stat;
    CFEnumHandle* e = nullptr;
    ASSERT_EQ(CFEnumStart(root_, &stat, &e), S_OK);
    EXPECT_EQ(Narrow(stat.name), "a");
    // The enumerator stands on "a". Destroying "b", its next element, must not stop it.
    ASSERT_EQ(CFDestroyElement(root_, L"b"), S_OK);
    ASSERT_EQ(CFEnumNext(e, &stat), S_OK);
    EXPECT_EQ(Narrow(stat.name), "c");
    EXPECT_EQ(CFEnumNext(e, &stat), E_CF_NO_MORE_ELEMENTS);
    EXPECT_EQ(CFEnumRelease(e), S_OK);
}

TEST_F(CFApi, ClassAndTimes) {
    Make();
    const CLSID first = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
    const CLSID second = {0x99, 0x1, 0x2, {9, 9, 9, 9, 9, 9, 9, 9}};
    CFStorageHandle* dir = nullptr;
    ASSERT_EQ(CFCreateStorage(root_, L"dir", 0, &dir), S_OK);
    ASSERT_EQ(CFSetClass(root_, &first, 1), S_OK);
    ASSERT_EQ(CFSetClass(dir, &second, 0), S_OK);
    CFFileInfo info;
    // CFGetFileInfo through a child still reports file-wide values: the header class id set with
    // the flag on the root, not dir's own.
    ASSERT_EQ(CFGetFileInfo(dir, &info), S_OK);
    EXPECT_TRUE(info.clsid == first);
    EXPECT_EQ(info.sectorSize, 512u);
    EXPECT_EQ(info.miniCutoff, 4096u);
    // The reported size equals the length on disk while the file is still open.
    EXPECT_EQ(info.size, FileSize(path_));
    CFElementStat stat;
    ASSERT_EQ(CFStatStorage(dir, &stat), S_OK);
    EXPECT_TRUE(stat.clsid == second);
    EXPECT_EQ(CFSetClass(root_, nullptr, 0), E_CF_INVALID_ARGUMENT);

    const uint64_t created = stat.creationTime;
    const uint64_t modified = 132000000000000000ull;
    // A null creation time leaves it unchanged; only the modification time is written.
    ASSERT_EQ(CFSetElementTimes(root_, L"dir", nullptr, &modified), S_OK);
    ASSERT_EQ(CFStatElement(root_, L"dir", &stat), S_OK);
    EXPECT_EQ(stat.modificationTime, modified);
    EXPECT_EQ(stat.creationTime, created);
    EXPECT_EQ(CFReleaseStorage(dir), S_OK);
}

// ---- Sector scan and mapping ----

TEST_F(CFApi, ScanOfANewFile) {
    Make();
    CFSectorMap map = {};
    ASSERT_EQ(CFScanSectors(root_, eCFScanOrder | eCFScanOwners | eCFScanEntries, &map), S_OK);
    // A new file has three blocks: the header, one FAT sector and one directory sector. Block
    // numbers start at the header, so file sector n is block n + 1, the offset rule the raw
    // patches below also use.
    ASSERT_EQ(map.blockCount, 3u);
    EXPECT_EQ(map.scanWord, (512ull << 32) | 7u);
    EXPECT_EQ(std::vector<uint32_t>(map.kinds, map.kinds + 3),
              (std::vector<uint32_t>{eCFBlockHeader, eCFBlockFat, eCFBlockDirectory}));
    EXPECT_EQ(map.owners[2], 1u);
    EXPECT_EQ(map.entryCount, 1u);
    EXPECT_EQ(Narrow(map.entries[0].name), "Root Entry");
    CFFreeSectorMap(&map);

    uint8_t* block = nullptr;
    uint32_t size = 0;
    // Block 0 is the header; the buffer is allocated for the caller, who frees it with free().
    ASSERT_EQ(CFReadSector(root_, 0, &block, &size), S_OK);
    EXPECT_EQ(size, 512u);
    EXPECT_EQ(block[0], 0xD0);
    free(block);
    // Index 3 is past the three blocks, so the call fails and leaves the pointer null.
    EXPECT_EQ(CFReadSector(root_, 3, &block, &size), E_CF_BEYOND_END);
    EXPECT_EQ(block, nullptr);
}

TEST_F(CFApi, ScanShowsSharedSectorsAndSkipsMiniStreams) {
    Make();
    // With 512-byte sectors, 5000 bytes take 10 sectors, 4096 bytes take 8, and the 100-byte
    // stream goes into the mini stream.
    ASSERT_EQ(Put(root_, L"a", Pattern(5000, 1)), S_OK);
    ASSERT_EQ(Put(root_, L"cutoff", Pattern(4096, 2)), S_OK);
    ASSERT_EQ(Put(root_, L"b", Pattern(5000, 3)), S_OK);
    ASSERT_EQ(Put(root_, L"small", Pattern(100, 4)), S_OK);
    CFElementStat a, b;
    ASSERT_EQ(CFStatElement(root_, L"a", &a), S_OK);
    ASSERT_EQ(CFStatElement(root_, L"b", &b), S_OK);
    Close();
    // Point b's start at a's second sector: both chains then share a's tail.
    std::string bytes = ReadFile(path_);
    const uint32_t directory = Get32(bytes, eCFHdrFirstDirSector);
    bool patched = false;
    // Four 128-byte entries fit in the 512-byte directory sector at offset (directory + 1) * 512.
    // The entry whose name starts with 'b' and whose next character begins with a zero byte is the
    // one-character name.
    for (uint32_t i = 0; i < 4 && !patched; ++i) {
        size_t entry = (directory + 1) * 512 + i * 128;
        if (bytes[entry] == 'b' && bytes[entry + 2] == 0) {
            // The first FAT sector is read at offset 512, file sector 0, where a new file keeps
            // it. The entry at a.startSector * 4 names a's second sector, and it is written into
            // b's start-sector field at offset 0x74.
            std::string fat = bytes.substr(512, 512);
            Put32(bytes, entry + 0x74, Get32(fat, a.startSector * 4));
            patched = true;
        }
    }
    ASSERT_TRUE(patched);
    dir_.damaged(path_);
    WriteFile(path_, bytes);
    // The file is reopened read-only, so the damaged chains are only looked at.
    Reopen(eCFReadOnly);
    CFSectorMap map = {};
    ASSERT_EQ(CFScanSectors(root_, eCFScanEntries | eCFScanOwners, &map), S_OK);
    uint32_t shared = 0;
    for (uint64_t i = 0; i < map.blockCount; ++i)
        shared += map.kinds[i] == eCFBlockClaimedTwice;
    EXPECT_EQ(shared, 9u); // a's sectors 2..10
    for (uint32_t i = 0; i < map.entryCount; ++i) {
        std::string name = Narrow(map.entries[i].name);
        if (name == "a" || name == "b") {
            // a keeps its own 10 sectors, while b now runs down a's chain from its second sector,
            // 9 sectors in all.
            EXPECT_EQ(map.entries[i].chainLength, name == "a" ? 10u : 9u) << name;
        }
        // A stream of the cutoff size lies in regular sectors; a smaller one
        // has none.
        if (name == "cutoff" || name == "small") {
            EXPECT_EQ(map.entries[i].chainLength, name == "cutoff" ? 8u : 0u) << name;
        }
    }
    CFFreeSectorMap(&map);
}

TEST_F(CFApi, StreamMappingFindsContiguousRuns) {
    Make();
    // A 10-sector stream written at once into a new file gets one contiguous run.
    ASSERT_EQ(Put(root_, L"s", Pattern(10 * 512, 1)), S_OK);
    CFStreamHandle* s = nullptr;
    ASSERT_EQ(CFOpenStream(root_, L"s", 0, &s), S_OK);
    CFElementStat stat;
    ASSERT_EQ(CFStatStream(s, &stat), S_OK);
    uint64_t at = 0, run = 0;
    ASSERT_EQ(CFStreamMapping(s, 0, &at, &run), S_OK);
    // File sector startSector lies at (startSector + 1) * 512, past the header, and the run covers
    // all 5120 bytes from there.
    EXPECT_EQ(at, (stat.startSector + 1) * 512ull);
    EXPECT_EQ(run, 10 * 512u);
    ASSERT_EQ(CFStreamMapping(s, 3 * 512, &at, &run), S_OK);
    // From offset 3 * 512 on, 7 sectors of the run remain.
    EXPECT_EQ(run, 7 * 512u);
    // An offset beyond the stream's end, 5121 here, is refused.
    EXPECT_EQ(CFStreamMapping(s, 10 * 512 + 1, &at, &run), E_CF_OUT_OF_RANGE);
    // A stream below the cutoff lives in the mini stream: it has no file
    // sectors to map, and a writer trusting a mapping would hit others' data.
    ASSERT_EQ(Put(root_, L"small", Pattern(100, 2)), S_OK);
    CFStreamHandle* small = nullptr;
    ASSERT_EQ(CFOpenStream(root_, L"small", 0, &small), S_OK);
    EXPECT_EQ(CFStreamMapping(small, 0, &at, &run), E_CF_UNEXPECTED_TYPE);
    ASSERT_EQ(CFReleaseStream(small), S_OK);
    std::string raw(512, '\0');
    uint32_t count = 0;
    ASSERT_EQ(CFReadAt(root_, &raw[0], 512, (stat.startSector + 1) * 512ull, &count), S_OK);
    // The first mapped sector on disk holds the stream's first 512 bytes, so the mapping points at
    // the data itself.
    EXPECT_EQ(raw, Pattern(10 * 512, 1).substr(0, 512));
    EXPECT_EQ(CFReleaseStream(s), S_OK);
}

// ---- Compaction ----

// The waste rule on its own, over a file object whose provider reports a size
// and which has no root: a compaction it asks for fails at once, which shows.
uint64_t gReportedSize = 0;

// Ignores the handle and reports gReportedSize as the provider's current size.
HRESULT ReportedSize(CFIoHandle, uint64_t* size) {
    *size = gReportedSize;
    return S_OK;
}

// Waste is the bytes freed plus the growth since the open, as a share of the current size. For
// example, 12.5 MiB freed of 50 is 25 % and compacts, and 10 MiB grown to 20 is 50 % with nothing
// freed. Reaching a threshold exactly counts: 56 of 200 MiB is 28 %, and 1200 of 3000 is 40 %.
TEST(CFWasteRule, Thresholds) {
    constexpr uint64_t MiB = 1048576;
    const struct {
        uint64_t atOpen;
        uint64_t size;
        uint64_t freed; // bytes given back since the open
        bool compacts;
    } cases[] = {
        {50 * MiB, 50 * MiB, 12 * MiB, false},          // 24 %
        {50 * MiB, 50 * MiB, 12 * MiB + MiB / 2, true}, // 25 %
        {10 * MiB, 20 * MiB, 0, true},                  // growth alone: 50 %
        {75 * MiB, 100 * MiB, 0, true},                 // grown to four thirds
        {76 * MiB, 100 * MiB, 0, false},
        {200 * MiB, 200 * MiB, 54 * MiB, false}, // 27 % (up to 300 MiB: 28)
        {200 * MiB, 200 * MiB, 56 * MiB, true},
        {1500 * MiB, 1500 * MiB, 510 * MiB, false}, // 34 % (up to 2000 MiB: 35)
        {1500 * MiB, 1500 * MiB, 525 * MiB, true},
        {3000 * MiB, 3000 * MiB, 1170 * MiB, false}, // 39 %: large files need 40
        {3000 * MiB, 3000 * MiB, 1200 * MiB, true},
        {0, 50 * MiB, 40 * MiB, false},        // nothing known at open
        {10 * MiB, 10 * MiB, 11 * MiB, false}, // more given back than there was
    };
    // This is a copy of the default file table with only the size function replaced.
    CFIoTable table = *CFGetFileIoTable();
    table.IoGetSize = ReportedSize;
    for (const auto& c : cases) {
        // The CFFile has a provider but no root, so when the rule decides to compact, the attempt
        // fails with E_UNEXPECTED, which is what the expectation looks for.
        CFFile file = {};
        int dummy = 0;
        file.provider = &dummy;
        file.io = &table;
        file.sectorSize = 4096;
        file.miniSectorSize = 64;
        file.providerSize = c.atOpen;
        // Freed bytes are split into 4096-byte sectors and 64-byte mini sectors; 12.5 MiB gives
        // 3200 sectors and 0 mini sectors.
        file.fat.netFreed = static_cast<int32_t>(c.freed / 4096);
        file.miniFat.netFreed = static_cast<int32_t>(c.freed % 4096 / 64);
        gReportedSize = c.size;
        EXPECT_EQ(CFCompactIfWasteful(&file) == E_UNEXPECTED, c.compacts)
            << c.atOpen / MiB << " MiB at open, " << c.size / MiB << " MiB now, " << c.freed
            << " bytes freed";
    }
}

TEST_F(CFApi, TheWasteRuleDecidesAfterADestroy) {
    // A file of about 4 MB (under 100 MiB: compacted from 25 % waste on).
    const struct {
        size_t destroyed;
        bool compacted;
    } cases[] = {{800 * 1024, false}, {1200 * 1024, true}};
    for (const auto& c : cases) {
        Make();
        ASSERT_EQ(Put(root_, L"keep", Pattern(4 * 1024 * 1024 - c.destroyed, 1)), S_OK);
        ASSERT_EQ(Put(root_, L"gone", Pattern(c.destroyed, 2)), S_OK);
        // The plain reopen lets the waste rule act. It runs at the destroy itself, since the size
        // is already smaller before Close.
        Reopen();
        const uint64_t size = FileSize(path_);
        ASSERT_EQ(CFDestroyElement(root_, L"gone"), S_OK);
        EXPECT_EQ(FileSize(path_) < size, c.compacted) << c.destroyed;
        Close();
        EXPECT_EQ(FileSize(path_) < size, c.compacted) << c.destroyed << " after the release";
    }
}

TEST_F(CFApi, GrowthSinceTheOpenCountsAsWaste) {
    // The file's growth since it was opened counts as waste, whether new data
    // or not: under 100 MiB a file grown to four thirds of its size at open is
    // compacted on release. A few raw bytes behind the end show that the
    // compaction ran (it drops them); they alone stay far below the threshold.
    const struct {
        size_t added;
        bool compacted;
    } cases[] = {{500000, false}, {1200000, true}};
    for (const auto& c : cases) {
        Make();
        ASSERT_EQ(Put(root_, L"base", Pattern(3000000, 1)), S_OK);
        Reopen();
        ASSERT_EQ(Put(root_, L"more", Pattern(c.added, 2)), S_OK);
        const std::string junk(40960, 'j');
        uint32_t n = 0;
        // CFWriteAt writes raw bytes at the file's current length, extending the file outside any
        // stream.
        ASSERT_EQ(
            CFWriteAt(root_, junk.data(), static_cast<uint32_t>(junk.size()), FileSize(path_), &n),
            S_OK);
        const uint64_t before = FileSize(path_);
        Close();
        EXPECT_EQ(FileSize(path_) < before, c.compacted) << c.added;
        // Whether or not compaction ran, both streams must read back unchanged.
        Reopen(eCFReadOnly);
        EXPECT_EQ(Get(root_, L"more"), Pattern(c.added, 2));
        EXPECT_EQ(Get(root_, L"base"), Pattern(3000000, 1));
        Close();
    }
}

TEST_F(CFApi, SectorsGivenBackAndTakenAgainCancelOut) {
    // 19 % given back and taken again, then 9.5 % given back: 9.5 % of waste,
    // below the threshold, so the file keeps its size through the release.
    Make();
    ASSERT_EQ(Put(root_, L"keep", Pattern(3000000, 1)), S_OK);
    ASSERT_EQ(Put(root_, L"a", Pattern(800000, 2)), S_OK);
    ASSERT_EQ(Put(root_, L"b", Pattern(400000, 3)), S_OK);
    Reopen();
    const uint64_t size = FileSize(path_);
    ASSERT_EQ(CFDestroyElement(root_, L"a"), S_OK);
    // The same size as "a": it takes a's freed sectors back, so the file does not grow and the
    // sectors freed and retaken cancel out.
    ASSERT_EQ(Put(root_, L"again", Pattern(800000, 4)), S_OK);
    ASSERT_EQ(CFDestroyElement(root_, L"b"), S_OK);
    Close();
    EXPECT_EQ(FileSize(path_), size);
}

TEST_F(CFApi, NoAutomaticCompactionForReadOnlyOrOptedOutFiles) {
    Make();
    ASSERT_EQ(Put(root_, L"a", Pattern(2000000, 1)), S_OK);
    ASSERT_EQ(Put(root_, L"b", Pattern(2000000, 2)), S_OK);
    Reopen(eCFNoCompaction);
    const uint64_t size = FileSize(path_);
    ASSERT_EQ(CFDestroyElement(root_, L"a"), S_OK);
    // Argument 1 asks for a compaction only if the waste rule wants one. Half the data is
    // destroyed, yet an opted-out file stays as it is, and its release does not compact it either.
    EXPECT_EQ(CFCompact(root_, 1), S_OK);
    Close();
    EXPECT_EQ(FileSize(path_), size);
    Reopen(eCFReadOnly);
    // Read-only files refuse both kinds of compaction.
    EXPECT_EQ(CFCompact(root_, 1), E_CF_ACCESS_DENIED);
    EXPECT_EQ(CFCompact(root_, 0), E_CF_ACCESS_DENIED);
    Close();
    EXPECT_EQ(FileSize(path_), size);
}

TEST_F(CFApi, HandlesOpenedBeforeACompactionStayValid) {
    Make(eCFCreateAlways | eCFBigSectors);
    const CLSID clsid = {0xABCDEF01, 0x2345, 0x6789, {1, 3, 5, 7, 9, 11, 13, 15}};
    const CLSID inner = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
    ASSERT_EQ(CFSetClass(root_, &clsid, 1), S_OK);
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(Put(root_, Wide("junk" + std::to_string(i)).c_str(), Pattern(50000, i)), S_OK);
    CFStorageHandle* dir = nullptr;
    ASSERT_EQ(CFCreateStorage(root_, L"dir", 0, &dir), S_OK);
    ASSERT_EQ(CFSetClass(dir, &inner, 0), S_OK);
    ASSERT_EQ(Put(dir, L"small", Pattern(100, 7)), S_OK);
    ASSERT_EQ(Put(dir, L"large", Pattern(70000, 8)), S_OK);
    ASSERT_EQ(CFReleaseStorage(dir), S_OK);
    Reopen(eCFNoCompaction);
    CFStreamHandle* large = nullptr;
    CFElementStat stat;
    CFEnumHandle* e = nullptr;
    ASSERT_EQ(CFOpenStorage(root_, L"dir", 0, &dir), S_OK);
    ASSERT_EQ(CFOpenStream(dir, L"large", 0, &large), S_OK);
    // These positions must survive the compaction: the stream 12345 bytes in, the enumerator on
    // "large", and the storage that holds both.
    ASSERT_EQ(CFStreamSeek(large, 12345, 0, nullptr), S_OK);
    ASSERT_EQ(CFEnumStart(dir, &stat, &e), S_OK);
    EXPECT_EQ(Narrow(stat.name), "large");
    // Half the junk, 10 × 50000 bytes, is destroyed, leaving freed space for the compaction.
    for (int i = 0; i < 20; i += 2)
        ASSERT_EQ(CFDestroyElement(root_, Wide("junk" + std::to_string(i)).c_str()), S_OK);

    const uint64_t before = FileSize(path_);
    ASSERT_EQ(CFCompact(root_, 0), S_OK);
    const uint64_t after = FileSize(path_);
    EXPECT_LT(after, before);
    CFFileInfo info;
    ASSERT_EQ(CFGetFileInfo(root_, &info), S_OK);
    EXPECT_EQ(info.size, after);
    EXPECT_TRUE(info.clsid == clsid);
    // The waste figure starts again at 0.
    ASSERT_EQ(CFCompact(root_, 1), S_OK);
    EXPECT_EQ(FileSize(path_), after);

    // These are the bytes after the old position: 70000 - 12345 = 57655.
    std::string rest(70000 - 12345, '\0');
    uint32_t got = 0;
    ASSERT_EQ(CFStreamRead(large, &rest[0], static_cast<uint32_t>(rest.size()), &got), S_OK);
    EXPECT_EQ(rest, Pattern(70000, 8).substr(12345));
    ASSERT_EQ(CFEnumNext(e, &stat), S_OK);
    EXPECT_EQ(Narrow(stat.name), "small");
    ASSERT_EQ(CFStatStorage(dir, &stat), S_OK);
    EXPECT_TRUE(stat.clsid == inner);
    uint32_t n = 0;
    // After the read the position is at the stream's end, so "tail" is appended, as the read-back
    // below expects.
    ASSERT_EQ(CFStreamWrite(large, "tail", 4, &n), S_OK);
    EXPECT_EQ(CFEnumRelease(e), S_OK);
    EXPECT_EQ(CFReleaseStream(large), S_OK);
    EXPECT_EQ(Get(dir, L"small"), Pattern(100, 7));
    EXPECT_EQ(Get(dir, L"large"), Pattern(70000, 8) + "tail");
    EXPECT_EQ(CFReleaseStorage(dir), S_OK);
    // Only the odd-numbered junk streams remain.
    for (int i = 1; i < 20; i += 2)
        EXPECT_EQ(Get(root_, Wide("junk" + std::to_string(i)).c_str()), Pattern(50000, i));
}

// The root's class id after a compaction is the one last written into the
// header, whichever storage it was set on; other storages keep their own.
TEST_F(CFApi, CompactionGivesTheRootTheHeaderClassId) {
    Make(eCFCreateAlways);
    const CLSID rootClass = {0x10, 0x20, 0x30, {1, 1, 1, 1, 1, 1, 1, 1}};
    const CLSID innerClass = {0x40, 0x50, 0x60, {2, 2, 2, 2, 2, 2, 2, 2}};
    ASSERT_EQ(CFSetClass(root_, &rootClass, 1), S_OK);
    CFStorageHandle* dir = nullptr;
    ASSERT_EQ(CFCreateStorage(root_, L"dir", 0, &dir), S_OK);
    // The flag puts dir's class id into the header as well, and the root comes out of the
    // compaction with it.
    ASSERT_EQ(CFSetClass(dir, &innerClass, 1), S_OK);
    ASSERT_EQ(CFCompact(root_, 0), S_OK);
    CFElementStat stat;
    ASSERT_EQ(CFStatStorage(root_, &stat), S_OK);
    EXPECT_TRUE(stat.clsid == innerClass);
    CFFileInfo info;
    ASSERT_EQ(CFGetFileInfo(root_, &info), S_OK);
    EXPECT_TRUE(info.clsid == innerClass);
    ASSERT_EQ(CFStatStorage(dir, &stat), S_OK);
    EXPECT_TRUE(stat.clsid == innerClass);
    EXPECT_EQ(CFReleaseStorage(dir), S_OK);
}

// The root keeps the class id last set on it through a compaction, whether
// it was set with the header flag or without; the header keeps its own. Each
// compaction is checked again after reopening, and a file reopened before its
// compaction keeps a root class id set without the flag too.
TEST_F(CFApi, CompactionKeepsTheClassIdLastSet) {
    const CLSID a = {0xA, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
    const CLSID b = {0xB, 0x3, 0x4, {8, 7, 6, 5, 4, 3, 2, 1}};
    const CLSID none = {};
    struct Set {
        bool onRoot;
        const CLSID* clsid;
        uint32_t alsoInHeader;
    };
    const struct {
        const char* name;
        std::vector<Set> sets;
        bool reopenFirst;
        const CLSID* root;
        const CLSID* header;
    } cases[] = {
        {"root without the flag", {{true, &a, 0}}, false, &a, &none},
        {"root without the flag, reopened first", {{true, &a, 0}}, true, &a, &none},
        {"root with the flag", {{true, &a, 1}}, false, &a, &a},
        {"with the flag, then without", {{true, &a, 1}, {true, &b, 0}}, false, &b, &a},
        {"without the flag, then a storage with it",
         {{true, &a, 0}, {false, &b, 1}},
         false,
         &b,
         &b},
        {"a storage with the flag, then the root without",
         {{false, &b, 1}, {true, &a, 0}},
         false,
         &a,
         &b},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // eCFNoCompaction keeps releases and reopens from compacting, so the CFCompact below is
        // the only compaction in each case.
        Make(eCFCreateAlways | eCFNoCompaction);
        CFStorageHandle* dir = nullptr;
        ASSERT_EQ(CFCreateStorage(root_, L"dir", 0, &dir), S_OK);
        for (const Set& set : c.sets)
            ASSERT_EQ(CFSetClass(set.onRoot ? root_ : dir, set.clsid, set.alsoInHeader), S_OK);
        ASSERT_EQ(CFReleaseStorage(dir), S_OK);
        if (c.reopenFirst)
            Reopen(eCFNoCompaction);
        ASSERT_EQ(CFCompact(root_, 0), S_OK);
        // Pass 0 checks the open file right after the compaction, and its closing Reopen lets pass
        // 1 check what reached the disk. Pass 1's Reopen leaves a handle for Close.
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(pass == 0 ? "after the compaction" : "reopened");
            CFElementStat stat;
            ASSERT_EQ(CFStatStorage(root_, &stat), S_OK);
            EXPECT_TRUE(stat.clsid == *c.root);
            CFFileInfo info;
            ASSERT_EQ(CFGetFileInfo(root_, &info), S_OK);
            EXPECT_TRUE(info.clsid == *c.header);
            Reopen(eCFNoCompaction);
        }
        Close();
    }
}

TEST_F(CFApi, LongNameFilesCompactInTheirOwnLayout) {
    Make(eCFCreateAlways | eCFBigSectors | eCFLongNames);
    const std::wstring name(200, L'n');
    ASSERT_EQ(Put(root_, name.c_str(), Pattern(90000, 1)), S_OK);
    ASSERT_EQ(Put(root_, L"gone", Pattern(900000, 2)), S_OK);
    Reopen();
    // This open is plain, so destroying 900000 of about 990000 bytes sets off an automatic
    // compaction.
    ASSERT_EQ(CFDestroyElement(root_, L"gone"), S_OK);
    Close();
    EXPECT_LT(FileSize(path_), 200000u);
    uint32_t variant = 0;
    ASSERT_EQ(CFProbeFile(Wide(path_).c_str(), &variant), S_OK);
    // The compacted file keeps the long-name, big-sector layout it was created with.
    EXPECT_EQ(variant, static_cast<uint32_t>(eCFLongNames | eCFBigSectors));
    Reopen(eCFReadOnly);
    EXPECT_EQ(Get(root_, name.c_str()), Pattern(90000, 1));
}

TEST_F(CFApi, ACompactionThatFailsLeavesTheFileAsItWas) {
    Make();
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(Put(root_, Wide("s" + std::to_string(i)).c_str(), Pattern(40000, i)), S_OK);
    Close();
    const CFIoTable& table = *vyntest::FailingWrites::Table();
    CFIoHandle file = nullptr;
    // The file is opened through the default table and then handed to CFOpenOnProvider with the
    // failing table. The local reference is dropped after the open, and later calls keep working
    // through root_.
    ASSERT_EQ(CFGetFileIoTable()->IoOpen(Wide(path_).c_str(), 0xC0000000u, 0, eCFIoOpenExisting, 0,
                                         &file),
              S_OK);
    ASSERT_EQ(CFOpenOnProvider(file, &table, nullptr, eCFNoCompaction, &root_), S_OK);
    CFGetFileIoTable()->IoRelease(file);
    for (int i = 0; i < 8; i += 2)
        ASSERT_EQ(CFDestroyElement(root_, Wide("s" + std::to_string(i)).c_str()), S_OK);
    // This is the image on disk before the failing compaction; the failure must leave exactly
    // these bytes.
    const std::string image = ReadFile(path_);

    {
        const vyntest::FailingWrites budget(30); // well inside the building of the new image
        // The write budget lives only inside the braces, so the writes after them go through
        // normally.
        EXPECT_EQ(CFCompact(root_, 0), E_CF_WRITE_FAULT);
    }
    EXPECT_TRUE(ReadFile(path_) == image)
        << "size " << FileSize(path_) << " instead of " << image.size();
    // The file goes on working, and grows over a new FAT page cleanly.
    ASSERT_EQ(Put(root_, L"after", Pattern(300000, 99)), S_OK);
    ASSERT_EQ(CFCompact(root_, 0), S_OK);
    Reopen(eCFReadOnly);
    EXPECT_EQ(Get(root_, L"after"), Pattern(300000, 99));
    for (int i = 1; i < 8; i += 2)
        EXPECT_EQ(Get(root_, Wide("s" + std::to_string(i)).c_str()), Pattern(40000, i));
}

TEST_F(CFApi, ANewFatSectorLandsAtTheFirstSectorItsPageCovers) {
    // Bytes past the end of the file (as left by an interrupted copy) must not
    // move where the next FAT sector goes.
    Make();
    // A new file holds the header, one FAT sector and one directory sector, that is file sectors 0
    // and 1.
    Close();
    WriteFile(path_, ReadFile(path_) + std::string(300 * 512, '\x5A'));
    Reopen(eCFNoCompaction);
    // 200 sectors of data need more than the 128 entries a 512-byte FAT sector holds, so a second
    // FAT sector is added.
    ASSERT_EQ(Put(root_, L"s", Pattern(200 * 512, 5)), S_OK);
    Close();
    const std::string bytes = ReadFile(path_);
    ASSERT_EQ(Get32(bytes, eCFHdrFatSectorCount), 2u);
    // The second FAT sector sits at sector 128, the first sector its page covers, not after the
    // junk. Its own entry, the first four bytes at file offset (128 + 1) * 512, marks it
    // CF_FATSECT.
    EXPECT_EQ(Get32(bytes, eCFHdrDifat + 4), 128u);
    EXPECT_EQ(Get32(bytes, (128 + 1) * 512), CF_FATSECT);
    Reopen(eCFReadOnly);
    EXPECT_EQ(Get(root_, L"s"), Pattern(200 * 512, 5));
}

// ---- Routing and opening by path ----

TEST_F(CFApi, OpenByPathGivesTheSameResultWithTheReservedSwitch) {
    // Three layouts, a file of 600 'x' bytes and a path that does not exist, each stored with the
    // flags it was created with.
    std::vector<std::pair<std::string, uint32_t>> files;
    for (uint32_t flags : {0u, static_cast<uint32_t>(eCFBigSectors),
                           static_cast<uint32_t>(eCFBigSectors | eCFLongNames)}) {
        std::string path = dir_.file("f" + std::to_string(flags));
        CFStorageHandle* root = nullptr;
        ASSERT_EQ(CFCreateFile(Wide(path).c_str(), flags | eCFCreateNew, &root), S_OK);
        ASSERT_EQ(Put(root, L"s", "hello"), S_OK);
        ASSERT_EQ(CFReleaseStorage(root), S_OK);
        files.push_back({path, flags});
    }
    files.push_back({dir_.write("not.cf", std::string(600, 'x')), 0});
    files.push_back({dir_.file("missing.cf"), 0});

    // Both settings of the reserved switch must give identical results for every file.
    for (const WCHAR* value : {L"N", L"Y"}) {
        vyntest::ScopedSettingsOverride settings;
        ASSERT_EQ(settings.SetReserved(kReservedCFSTGOldOpenStorage, value), S_OK);
        EXPECT_EQ(GetReservedBool(kReservedCFSTGOldOpenStorage), value[0] == L'Y');
        for (const auto& [path, flags] : files) {
            CFStorageHandle* root = nullptr;
            HRESULT hr = CompoundFileOpenPath(Wide(path).c_str(), eCFReadOnly, &root);
            if (path.find("not.cf") != std::string::npos) {
                EXPECT_EQ(hr, E_CF_NOT_COMPOUND_FILE);
            } else if (path.find("missing") != std::string::npos) {
                EXPECT_EQ(MapToStorageStatus(hr), static_cast<HRESULT>(0x80070002u));
            } else {
                ASSERT_EQ(hr, S_OK) << path;
                CFFileInfo info;
                ASSERT_EQ(CFGetFileInfo(root, &info), S_OK);
                // The reported flags are the creation flags plus eCFReadOnly, so both routes
                // detect the layout the same way.
                EXPECT_EQ(info.flags, flags | eCFReadOnly);
                EXPECT_EQ(Get(root, L"s"), "hello");
                CFStreamHandle* s = nullptr;
                EXPECT_EQ(CFCreateStream(root, L"t", 0, &s), E_CF_ACCESS_DENIED);
                EXPECT_EQ(CFReleaseStorage(root), S_OK);
            }
        }
    }
}

TEST(CFApiStatus, MapToStorageStatus) {
    // Codes 0x8054xxxx come out as 0x8003xxxx with the same low 16 bits, as do 0x80070005 and
    // 0x80070020. Other codes pass through unchanged, including other 0x8007 codes, success values
    // and 0x9054xxxx.
    const struct {
        uint32_t in;
        uint32_t out;
    } cases[] = {
        {0x80540002u, 0x80030002u}, {0x80540057u, 0x80030057u}, {0x805400FBu, 0x800300FBu},
        {0x80070005u, 0x80030005u}, {0x80070020u, 0x80030020u}, {0x80070002u, 0x80070002u},
        {0x80004005u, 0x80004005u}, {0x00540002u, 0x00540002u}, {0u, 0u},
        {0x90540001u, 0x90540001u}, // another facility whose low bits look alike
    };
    for (const auto& c : cases)
        EXPECT_EQ(static_cast<uint32_t>(MapToStorageStatus(static_cast<HRESULT>(c.in))), c.out)
            << Hex(static_cast<HRESULT>(c.in));
    // 4096-byte sectors map to eCFBigSectors, and 512-byte sectors map to no flag.
    EXPECT_EQ(CFSectorSizeToFlags(4096), static_cast<uint32_t>(eCFBigSectors));
    EXPECT_EQ(CFSectorSizeToFlags(512), 0u);
}

TEST_F(CFApi, WorksWithTheLockSwitchedOn) {
    // Locking stays switched on for the calls below, then is turned off and cleaned up at the end.
    ASSERT_EQ(CFSetLocking(1), S_OK);
    Make();
    ASSERT_EQ(Put(root_, L"s", "locked"), S_OK);
    ASSERT_EQ(CFDestroyElement(root_, L"s"), S_OK);
    Close();
    EXPECT_EQ(CFSetLocking(0), S_OK);
    EXPECT_EQ(CFLockCleanup(), S_OK);
}

} // namespace
