// Tagged records: byte-exact items of every type built by hand from the wire
// layout, both forms of the must-understand bit, occurrence limits, the parse
// status that sticks to later gets, measuring a record with bytes after it, and
// Python's struct/uuid/UTF-16 codecs as an independent writer.
#include "storage/record.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/bytes.h"
#include "tests/support/process.h"

namespace {
using vyntest::Hex;
using vyntest::Unhex;

using Bytes = std::vector<uint8_t>;

// Strips only the spaces, so expected hex in the tables can be grouped by field (tag, type,
// reserved byte, length, value) and still compare equal to the unbroken hex of the output.
std::string Squash(const std::string& hex) {
    std::string out;
    for (char c : hex)
        if (c != ' ')
            out += c;
    return out;
}

// Every type once, all optional; rows 0x8001, 0x8003 and 0x8007 are must-understand.
const RecordSchemaEntry kAll[] = {
    {0x8001, 0, RECORD_TYPE_BOOL, 0, 1},
    {0x0002, 0, RECORD_TYPE_DWORD, 0, 3},
    {0x8003, 0, RECORD_TYPE_GUID, 0, 1},
    {0x0004, 0, RECORD_TYPE_STRING, 0, RECORD_COUNT_UNLIMITED},
    {0x0005, 0, RECORD_TYPE_BINARY5, 0, 1},
    {0x0006, 0, RECORD_TYPE_BINARY6, 0, 1},
    {0x8007, 0, RECORD_TYPE_QWORD, 0, 1},
    {0, 0, 0, 0, 0},
};

// Minimum counts: one 0x8010 and exactly two 0x0011.
const RecordSchemaEntry kStrict[] = {
    {0x8010, 0, RECORD_TYPE_DWORD, 1, 1},
    {0x0011, 0, RECORD_TYPE_BINARY5, 2, 2},
    {0x0012, 0, RECORD_TYPE_BOOL, 0, 1},
    {0, 0, 0, 0, 0},
};

// Every byte of this GUID differs, so the wire form can be checked field by field: the first three
// fields appear byte-reversed (33221100 5544 7766) and the last eight bytes appear in order.
const GUID kGuid = {0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}};

// A record object freed at scope end.
struct Record {
    // Stays null if creation fails, since the failure is reported through EXPECT_EQ and not
    // thrown; RecordFree(nullptr) returns S_OK, so the destructor is harmless then.
    TaggedRecord* r = nullptr;
    // Passing nullptr for both allocator hooks selects the record's default allocator, unlike the
    // RecordAllocator tests, which pass counting hooks.
    Record(uint32_t mode, const RecordSchemaEntry* schema = kAll) {
        EXPECT_EQ(RecordCreate(mode, schema, nullptr, nullptr, &r), S_OK);
    }
    ~Record() { RecordFree(r); }
    // The implicit conversion lets a Record be handed straight to any Record* function that takes
    // a TaggedRecord*.
    operator TaggedRecord*() const { return r; }
};

// An empty writer finishes with null data and size 0, so that case maps to the empty string
// instead of being passed to Hex.
std::string Finished(TaggedRecord* writer) {
    const BYTE* data = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(RecordFinish(writer, &data, &size), S_OK);
    return data ? Hex(data, size) : std::string();
}

using PutFn = std::function<HRESULT(TaggedRecord*)>;

// ---- Writer ----

struct PutCase {
    const char* name;
    PutFn put;
    // Expected wire bytes as hex; spaces are allowed and removed by Squash before comparing.
    const char* hex;
};

// The cases spell out the item layout: a 2-byte big-endian tag, a type byte, a reserved zero byte,
// a 4-byte big-endian value length, then the value. A bool put with 7 is stored as 01. For text
// the count is in WCHARs, and each is written as UTF-16LE: in the first text case a count of 4
// covers all four characters, the last becoming the pair 3dd8 00de, which gives 5 code units and a
// length of 0a bytes.
TEST(RecordWriter, EveryTypeIsByteExact) {
    const uint8_t three[] = {1, 2, 3};
    const PutCase cases[] = {
        {"bool true, tag with bit 15", [](TaggedRecord* r) { return RecordPutBool(r, 0x8001, 7); },
         "8001 01 00 00000001 01"},
        {"bool false, same row without bit 15",
         [](TaggedRecord* r) { return RecordPutBool(r, 0x0001, FALSE); }, "0001 01 00 00000001 00"},
        {"dword", [](TaggedRecord* r) { return RecordPutDword(r, 0x0002, 0x12345678); },
         "0002 02 00 00000004 12345678"},
        {"tag bits above 16 ignored",
         [](TaggedRecord* r) { return RecordPutDword(r, 0xFFFF0002u, 1); },
         "0002 02 00 00000004 00000001"},
        {"guid", [](TaggedRecord* r) { return RecordPutGuid(r, 0x8003, &kGuid); },
         "8003 03 00 00000010 33221100 5544 7766 8899aabbccddeeff"},
        {"guid, tag without bit 15", [](TaggedRecord* r) { return RecordPutGuid(r, 3, &kGuid); },
         "0003 03 00 00000010 33221100 5544 7766 8899aabbccddeeff"},
        {"text with a character above U+FFFF kept whole",
         [](TaggedRecord* r) { return RecordPutString(r, 4, L"A\u00e9\u20ac\U0001F600", 4); },
         "0004 04 00 0000000a 4100 e900 ac20 3dd8 00de"},
        {"first count characters of a longer text",
         [](TaggedRecord* r) { return RecordPutString(r, 4, L"abc", 2); },
         "0004 04 00 00000004 6100 6200"},
        {"empty text from null", [](TaggedRecord* r) { return RecordPutString(r, 4, nullptr, 0); },
         "0004 04 00 00000000"},
        {"bytes of kind 5",
         [&three](TaggedRecord* r) { return RecordPutBinary5(r, 5, three, sizeof three); },
         "0005 05 00 00000003 010203"},
        {"empty bytes of kind 6",
         [](TaggedRecord* r) { return RecordPutBinary6(r, 6, nullptr, 0); }, "0006 06 00 00000000"},
        {"qword", [](TaggedRecord* r) { return RecordPutQword(r, 0x8007, 0x0102030405060708ull); },
         "8007 07 00 00000008 0102030405060708"},
    };
    // Each case gets a fresh writer, so occurrence counts from one case cannot make a later put
    // fail.
    for (const PutCase& c : cases) {
        SCOPED_TRACE(c.name);
        Record w(RECORD_MODE_WRITE);
        // ASSERT stops this case before Finished is called when the put itself failed.
        ASSERT_EQ(c.put(w), S_OK);
        EXPECT_EQ(Finished(w), Squash(c.hex));
    }
}

struct FailCase {
    const char* name;
    PutFn put;
    // The exact HRESULT the failing put must return.
    HRESULT expected;
};

// Each case first puts bool 0x8001, then a put that must fail; the output must still be that one
// item. The null-guid case uses tag 0x9999, which is in no row, yet gets E_INVALIDARG, so argument
// checks come before the tag lookup. A row declared with bit 15 accepts the tag without it, and
// both forms count against its maximum; a row declared without bit 15 refuses the tag with it.
TEST(RecordWriter, FailedPutLeavesTheRecordAsItWas) {
    const FailCase cases[] = {
        {"tag in no row", [](TaggedRecord* r) { return RecordPutDword(r, 0x0009, 1); },
         E_VQ_RECORD_TAG_UNKNOWN},
        {"bit 15 on a row declared without it",
         [](TaggedRecord* r) { return RecordPutDword(r, 0x8002, 1); }, E_VQ_RECORD_TAG_UNKNOWN},
        {"type other than the row's", [](TaggedRecord* r) { return RecordPutDword(r, 0x8001, 1); },
         E_VQ_RECORD_TYPE_MISMATCH},
        {"kind 6 on a kind-5 row", [](TaggedRecord* r) { return RecordPutBinary6(r, 5, "x", 1); },
         E_VQ_RECORD_TYPE_MISMATCH},
        {"second item of a row with maximum 1",
         [](TaggedRecord* r) { return RecordPutBool(r, 0x0001, TRUE); }, E_VQ_RECORD_TOO_MANY},
        {"null guid", [](TaggedRecord* r) { return RecordPutGuid(r, 0x9999, nullptr); },
         E_INVALIDARG},
        {"null bytes with a length",
         [](TaggedRecord* r) { return RecordPutBinary5(r, 5, nullptr, 1); }, E_INVALIDARG},
        {"null text with a count",
         [](TaggedRecord* r) { return RecordPutString(r, 4, nullptr, 1); }, E_INVALIDARG},
        {"count past the end of the text",
         [](TaggedRecord* r) { return RecordPutString(r, 4, L"ab", 3); }, E_INVALIDARG},
    };
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.name);
        Record w(RECORD_MODE_WRITE);
        // The item whose bytes must survive the failing put; its row's maximum of 1 is also what
        // the "second item" case runs into.
        ASSERT_EQ(RecordPutBool(w, 0x8001, TRUE), S_OK);
        EXPECT_EQ(c.put(w), c.expected);
        // This hex is 8001 01 00 00000001 01, the item put just above, alone.
        EXPECT_EQ(Finished(w), "800101000000000101");
    }
}

struct MinimumCase {
    const char* name;
    std::vector<PutFn> puts;
    HRESULT expected;
    // Expected output for the successful case only; the failing cases leave it empty.
    const char* hex;
};

// The dword lambda uses 0x0010 on the 0x8010 row, and the writer emits the bit-less tag 0010 as
// given. Output keeps the order of the puts, not the schema order.
TEST(RecordWriter, FinishChecksMinimumCounts) {
    PutFn dword = [](TaggedRecord* r) { return RecordPutDword(r, 0x0010, 5); };
    PutFn bytes = [](TaggedRecord* r) { return RecordPutBinary5(r, 0x0011, "\xAA", 1); };
    const MinimumCase cases[] = {
        {"nothing", {}, E_VQ_RECORD_TOO_FEW, ""},
        {"no 0x8010", {bytes, bytes}, E_VQ_RECORD_TOO_FEW, ""},
        {"one 0x0011 of two", {dword, bytes}, E_VQ_RECORD_TOO_FEW, ""},
        {"complete, in any order",
         {bytes, dword, bytes},
         S_OK,
         "0011 05 00 00000001 aa 0010 02 00 00000004 00000005 0011 05 00 00000001 aa"},
    };
    for (const MinimumCase& c : cases) {
        SCOPED_TRACE(c.name);
        Record w(RECORD_MODE_WRITE, kStrict);
        for (const PutFn& put : c.puts)
            ASSERT_EQ(put(w), S_OK);
        // Sentinels that a real call would not produce, to show whether RecordFinish wrote its
        // outputs.
        const BYTE* data = reinterpret_cast<const BYTE*>(1);
        uint32_t size = 77;
        ASSERT_EQ(RecordFinish(w, &data, &size), c.expected);
        // A failing finish must leave both outputs exactly as they were.
        if (FAILED(c.expected)) {
            EXPECT_EQ(data, reinterpret_cast<const BYTE*>(1)); // outputs untouched
            EXPECT_EQ(size, 77u);
        } else {
            EXPECT_EQ(Hex(data, size), Squash(c.hex));
        }
    }
}

// An empty writer finishes with S_OK, null data and size 0, and null output pointers are accepted.
// Finishing does not clear the buffer: the second finish returns both dwords. Reset clears both
// the bytes and the occurrence counts, so row 0x0002 (maximum 3) takes three more puts and refuses
// the fourth.
TEST(RecordWriter, EmptyFinishThenFurtherPutsAndReset) {
    Record w(RECORD_MODE_WRITE);
    const BYTE* data = reinterpret_cast<const BYTE*>(1);
    uint32_t size = 77;
    ASSERT_EQ(RecordFinish(w, &data, &size), S_OK);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
    ASSERT_EQ(RecordFinish(w, nullptr, nullptr), S_OK);

    ASSERT_EQ(RecordPutDword(w, 2, 1), S_OK);
    EXPECT_EQ(Finished(w), "000202000000000400000001");
    ASSERT_EQ(RecordPutDword(w, 2, 2), S_OK); // finishing does not close the writer
    EXPECT_EQ(Finished(w), "000202000000000400000001000202000000000400000002");

    ASSERT_EQ(RecordReset(w), S_OK);
    EXPECT_EQ(Finished(w), "");
    ASSERT_EQ(RecordPutDword(w, 2, 3), S_OK); // counters were reset too
    ASSERT_EQ(RecordPutDword(w, 2, 3), S_OK);
    ASSERT_EQ(RecordPutDword(w, 2, 3), S_OK);
    EXPECT_EQ(RecordPutDword(w, 2, 3), E_VQ_RECORD_TOO_MANY);
}

// Five items of one row, the largest 40000 bytes, so the writer's buffer must grow more than once.
// The last item is empty and adds only its 8-byte header.
TEST(RecordWriter, GrowsPastSeveralSteps) {
    const RecordSchemaEntry schema[] = {{0x0020, 0, RECORD_TYPE_BINARY6, 0, 100}, {0, 0, 0, 0, 0}};
    Record w(RECORD_MODE_WRITE, schema);
    Bytes expected;
    for (uint32_t size : {10u, 16376u, 16377u, 40000u, 0u}) {
        Bytes value(size);
        for (uint32_t i = 0; i < size; ++i)
            value[i] = static_cast<uint8_t>(i * 7 + size);
        ASSERT_EQ(RecordPutBinary6(w, 0x20, value.data(), size), S_OK);
        // The length is written big-endian by shifting: for 40000 (0x9c40) the four bytes are 00
        // 00 9c 40.
        Bytes header = {0x00,
                        0x20,
                        0x06,
                        0x00,
                        uint8_t(size >> 24),
                        uint8_t(size >> 16),
                        uint8_t(size >> 8),
                        uint8_t(size)};
        expected.insert(expected.end(), header.begin(), header.end());
        expected.insert(expected.end(), value.begin(), value.end());
    }
    EXPECT_EQ(Finished(w), Hex(expected.data(), expected.size()));

    Record reader(RECORD_MODE_READ, schema);
    // The reader parses the expected bytes, so the pointer check below is against this buffer.
    ASSERT_EQ(RecordParse(reader, expected.data(), expected.size()), S_OK);
    const BYTE* value = nullptr;
    uint32_t length = 0;
    // Occurrences are numbered from 1, so 4 picks the 40000-byte item.
    ASSERT_EQ(RecordGetBinary6(reader, 0x20, 4, &value, &length), S_OK);
    EXPECT_EQ(length, 40000u);
    // The value pointer points into the parsed buffer: four headers of 8 bytes plus the first
    // three values give 32 + 10 + 16376 + 16377 = 32795.
    EXPECT_EQ(value, expected.data() + 8 * 4 + 10 + 16376 + 16377);
}

// ---- Allocator ----

int g_allocations = 0;
// Counts only non-null blocks passed to CountingRelease, so it can be compared with g_allocations,
// which counts only blocks actually handed out.
int g_releases = 0;
// A positive value is decremented on each success, so 1 lets exactly one allocation through and
// makes every later one fail.
int g_failAfter = -1; // allocations left before every further one fails; -1 never

void* CountingAllocate(size_t size) {
    // A refused allocation returns before the counter moves, so failures never count as
    // allocations.
    if (g_failAfter == 0)
        return nullptr;
    if (g_failAfter > 0)
        --g_failAfter;
    ++g_allocations;
    return malloc(size);
}
// Counting only non-null blocks keeps the final equality true even if the record releases null.
void CountingRelease(void* block) {
    if (block)
        ++g_releases;
    free(block);
}

struct RecordAllocator : ::testing::Test {
    // Resetting here keeps counts and failure settings from one test out of the next.
    void SetUp() override { g_allocations = g_releases = 0, g_failAfter = -1; }
    // Turns failure injection off after each test, including one that stops on a failed ASSERT
    // with g_failAfter still set.
    void TearDown() override { g_failAfter = -1; }
};

// Both writer and reader use the counting hooks, so every block either of them takes must come
// back by the time both are freed. The bytes are copied before RecordFree(w) because the reader
// parses them only after the writer is gone.
TEST_F(RecordAllocator, EverythingGoesThroughTheRecordsAllocatorAndIsReturned) {
    TaggedRecord* w = nullptr;
    ASSERT_EQ(RecordCreate(RECORD_MODE_WRITE, kAll, CountingAllocate, CountingRelease, &w), S_OK);
    ASSERT_EQ(RecordPutString(w, 4, L"caf\u00e9", 4), S_OK);
    ASSERT_EQ(RecordPutString(w, 4, L"\U0001F600", 1), S_OK);
    const BYTE* data;
    uint32_t size;
    ASSERT_EQ(RecordFinish(w, &data, &size), S_OK);
    Bytes copy(data, data + size);
    RecordFree(w);

    TaggedRecord* r = nullptr;
    ASSERT_EQ(RecordCreate(RECORD_MODE_READ, kAll, CountingAllocate, CountingRelease, &r), S_OK);
    ASSERT_EQ(RecordParse(r, copy.data(), copy.size()), S_OK);
    const WCHAR* text;
    // A null length pointer is accepted when only the text is wanted.
    ASSERT_EQ(RecordGetString(r, 4, 1, &text, nullptr), S_OK);
    EXPECT_STREQ(text, L"caf\u00e9");
    ASSERT_EQ(RecordGetString(r, 4, 2, &text, nullptr), S_OK);
    EXPECT_STREQ(text, L"\U0001F600");
    RecordFree(r);
    EXPECT_GT(g_allocations, 6);
    EXPECT_EQ(g_allocations, g_releases);
}

// A writer rewound and written again keeps its buffer (no allocation while
// the record fits), writes the same bytes as a fresh writer, and counts its
// occurrences afresh; reserving room on a rewound writer takes one buffer of
// the size asked for. Readers refuse both.
TEST_F(RecordAllocator, RewoundWriterKeepsItsBufferAndWritesTheSameBytes) {
    const RecordSchemaEntry schema[] = {{0x0020, 0, RECORD_TYPE_BINARY6, 0, 3}, {0, 0, 0, 0, 0}};
    TaggedRecord* w = nullptr;
    ASSERT_EQ(RecordCreate(RECORD_MODE_WRITE, schema, CountingAllocate, CountingRelease, &w), S_OK);
    const Bytes big(30000, 0xAB), small = {1, 2, 3};
    ASSERT_EQ(RecordPutBinary6(w, 0x20, big.data(), static_cast<uint32_t>(big.size())), S_OK);
    // Baseline taken after the first 30000-byte put; later steps that fit in the same buffer must
    // leave it unchanged.
    const int afterFirst = g_allocations;
    const std::string first = Finished(w);
    // Rewinding empties the output but, as checked below, keeps the buffer.
    ASSERT_EQ(RecordRewind(w), S_OK);
    EXPECT_EQ(Finished(w), "");
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(RecordPutBinary6(w, 0x20, small.data(), 3), S_OK);
    // The row's maximum is 3, and the occurrence count restarted at the rewind, so this fourth put
    // is the one refused.
    EXPECT_EQ(RecordPutBinary6(w, 0x20, small.data(), 3), E_VQ_RECORD_TOO_MANY);
    EXPECT_EQ(Finished(w), Squash("0020060000000003010203 0020060000000003010203"
                                  "0020060000000003010203"));
    ASSERT_EQ(RecordRewind(w), S_OK);
    ASSERT_EQ(RecordPutBinary6(w, 0x20, big.data(), static_cast<uint32_t>(big.size())), S_OK);
    // After a second rewind the same big put yields exactly the bytes of the first run.
    EXPECT_EQ(Finished(w), first);
    EXPECT_EQ(g_allocations, afterFirst) << "the buffer was kept";

    // The buffer already holds at least the 30008 bytes of one big item, so 1000 bytes fit without
    // a new block.
    ASSERT_EQ(RecordReserve(w, 1000), S_OK); // fits: nothing new
    EXPECT_EQ(g_allocations, afterFirst);
    ASSERT_EQ(RecordRewind(w), S_OK);
    // 200000 bytes exceed the kept buffer, and reserving takes exactly one new block.
    ASSERT_EQ(RecordReserve(w, 200000), S_OK);
    EXPECT_EQ(g_allocations, afterFirst + 1);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(RecordPutBinary6(w, 0x20, big.data(), static_cast<uint32_t>(big.size())), S_OK);
    EXPECT_EQ(g_allocations, afterFirst + 1) << "the reserved room took the puts";
    const BYTE* data = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(RecordFinish(w, &data, &size), S_OK);
    // Three items of 8 header bytes plus 30000 value bytes: 90024 bytes.
    EXPECT_EQ(size, 3 * (8 + big.size()));
    // A reserve with bytes already written keeps them.
    ASSERT_EQ(RecordReserve(w, 500000), S_OK);
    ASSERT_EQ(RecordFinish(w, &data, &size), S_OK);
    ASSERT_EQ(size, 3 * (8 + big.size()));
    // Offset 8 + 2 * 30008 = 60024 is the first value byte of the third item, so this checks that
    // the data moved intact into the larger block.
    EXPECT_EQ(data[8 + 2 * (8 + big.size())], 0xAB);
    RecordFree(w);
    EXPECT_EQ(g_allocations, g_releases);

    TaggedRecord* r = nullptr;
    ASSERT_EQ(RecordCreate(RECORD_MODE_READ, schema, nullptr, nullptr, &r), S_OK);
    // Rewind and reserve are writer operations, so a reader refuses them with E_UNEXPECTED.
    EXPECT_EQ(RecordRewind(r), E_UNEXPECTED);
    EXPECT_EQ(RecordReserve(r, 10), E_UNEXPECTED);
    RecordFree(r);
}

TEST_F(RecordAllocator, OutOfMemoryLeavesThingsAsTheyWere) {
    // Sentinel showing that a failed create does not write its output.
    TaggedRecord* r = reinterpret_cast<TaggedRecord*>(1);
    // The very first allocation fails.
    g_failAfter = 0;
    EXPECT_EQ(RecordCreate(RECORD_MODE_WRITE, kAll, CountingAllocate, CountingRelease, &r),
              E_OUTOFMEMORY);
    g_failAfter = 1; // the object, not its counters
    EXPECT_EQ(RecordCreate(RECORD_MODE_WRITE, kAll, CountingAllocate, CountingRelease, &r),
              E_OUTOFMEMORY);
    // Neither failed create touched the output pointer.
    EXPECT_EQ(r, reinterpret_cast<TaggedRecord*>(1));
    // Any block taken before the second create failed was released again.
    EXPECT_EQ(g_allocations, g_releases);

    g_failAfter = -1;
    ASSERT_EQ(RecordCreate(RECORD_MODE_WRITE, kAll, CountingAllocate, CountingRelease, &r), S_OK);
    ASSERT_EQ(RecordPutDword(r, 2, 1), S_OK);
    Bytes big(20000, 0x5A);
    // From here every allocation fails. The 20000-byte put needs the buffer to grow, and even the
    // one-character text put reports E_OUTOFMEMORY.
    g_failAfter = 0;
    EXPECT_EQ(RecordPutBinary5(r, 5, big.data(), big.size()), E_OUTOFMEMORY);
    EXPECT_EQ(RecordPutString(r, 4, L"x", 1), E_OUTOFMEMORY);
    g_failAfter = -1;
    // Neither failed put left bytes behind: only the dword put before failure injection is
    // written.
    EXPECT_EQ(Finished(r), "000202000000000400000001");
    ASSERT_EQ(RecordPutBinary5(r, 5, big.data(), big.size()), S_OK); // the counter did not move
    RecordFree(r);

    // Index growth: 101 empty items need a second index block.
    Bytes many(8 * 101, 0);
    // Eight zero bytes form an item with tag 0, type 0 and an empty value; tag 0 is in no row of
    // kAll and has no bit 15, so parsing accepts it.
    ASSERT_EQ(RecordCreate(RECORD_MODE_READ, kAll, CountingAllocate, CountingRelease, &r), S_OK);
    // One allocation succeeds, the next fails during parsing.
    g_failAfter = 1;
    EXPECT_EQ(RecordParse(r, many.data(), many.size()), E_OUTOFMEMORY);
    // The out-of-memory result becomes the parse status that later getters return.
    EXPECT_EQ(RecordGetDword(r, 2, 1, nullptr), E_OUTOFMEMORY);
    g_failAfter = -1;
    // Parsing again with memory available replaces the failed status.
    EXPECT_EQ(RecordParse(r, many.data(), many.size()), S_OK);
    RecordFree(r);
    // The failed parse released what it had taken.
    EXPECT_EQ(g_allocations, g_releases);
}

TEST_F(RecordAllocator, IndexGrowthStaysFarFromQuadratic) {
    // 200000 empty items: growing by a fixed 100 entries would take 2000
    // allocations, each copying the whole index so far.
    Bytes many(8 * 200000, 0);
    TaggedRecord* r = nullptr;
    ASSERT_EQ(RecordCreate(RECORD_MODE_READ, kAll, CountingAllocate, CountingRelease, &r), S_OK);
    int before = g_allocations;
    ASSERT_EQ(RecordParse(r, many.data(), many.size()), S_OK);
    // The index for 200000 entries must be built in fewer than 40 new allocations, which growing
    // by a fixed 100 entries could not achieve.
    EXPECT_LT(g_allocations - before, 40);
    RecordFree(r);
}

// ---- Reader ----

struct ParseCase {
    const char* name;
    const char* hex;
    HRESULT expected;
    // Most cases use kAll; the strict cases set kStrict to test minimum counts.
    const RecordSchemaEntry* schema = kAll;
};

// One item for each kAll row, in schema order; the text holds "ab" and the kind-6 bytes are empty.
const char* kEveryType = "8001 01 00 00000001 01"
                         "0002 02 00 00000004 12345678"
                         "8003 03 00 00000010 33221100 5544 7766 8899aabbccddeeff"
                         "0004 04 00 00000004 6100 6200"
                         "0005 05 00 00000002 0102"
                         "0006 06 00 00000000"
                         "8007 07 00 00000008 0102030405060708";

// Parsing accepts items in any order, unknown tags without bit 15 whatever their type byte, and a
// nonzero reserved byte. Of several faulty items, the first item's fault is reported, except that
// a value running past the end replaces an earlier fault. An item fault also wins over a missing
// minimum count.
TEST(RecordReader, ParseResults) {
    const std::string everyType = kEveryType;
    // Eight zero bytes more, and eight more again for padded16; both still parse.
    const std::string padded8 = everyType + "0000000000000000";
    const std::string padded16 = padded8 + "0000000000000000";
    const ParseCase cases[] = {
        {"every type", everyType.c_str(), S_OK},
        {"every type followed by 8 zero bytes", padded8.c_str(), S_OK},
        {"every type followed by 16 zero bytes", padded16.c_str(), S_OK},
        {"items in another order than the schema",
         "8007 07 00 00000008 0102030405060708 0002 02 00 00000004 00000001 8001 01 00 00000001 00",
         S_OK},
        {"row with bit 15, wire tag without it",
         "0001 01 00 00000001 01 0003 03 00 00000010"
         "00000000000000000000000000000000",
         S_OK},
        {"unknown tag without bit 15, any type byte", "0042 09 00 00000001 ff", S_OK},
        {"reserved byte ignored", "0002 02 ff 00000004 00000001", S_OK},
        {"unknown tag with bit 15", "8042 05 00 00000000", E_VQ_RECORD_MUST_UNDERSTAND},
        {"bit 15 on a row declared without it", "8002 02 00 00000004 00000001",
         E_VQ_RECORD_MUST_UNDERSTAND},
        {"wrong type", "0002 05 00 00000004 00000001", E_VQ_RECORD_TYPE_MISMATCH},
        {"maximum 1 exceeded in both tag forms", "8001 01 00 00000001 01 0001 01 00 00000001 00",
         E_VQ_RECORD_TOO_MANY},
        {"first item fault wins",
         "8042 05 00 00000000 0002 05 00 00000000 8001 01 00 00000001 01 8001 01 00 00000001 01",
         E_VQ_RECORD_MUST_UNDERSTAND},
        {"value runs past the end", "0005 05 00 00000004 010203", E_INVALID_DATA},
        {"length near 4 GiB", "0005 05 00 fffffffc 010203", E_INVALID_DATA},
        {"overlong item replaces an earlier fault", "8042 05 00 00000000 0005 05 00 00000009 01",
         E_INVALID_DATA},
        {"shorter than a header", "0002 02 00 000000", E_INVALID_DATA},
        {"complete strict record",
         "0011 05 00 00000000 8010 02 00 00000004 00000001"
         "0011 05 00 00000000",
         S_OK, kStrict},
        {"strict record missing a minimum", "8010 02 00 00000004 00000001 0011 05 00 00000000",
         E_VQ_RECORD_TOO_FEW, kStrict},
        {"item fault takes precedence over a missing minimum", "0012 02 00 00000000",
         E_VQ_RECORD_TYPE_MISMATCH, kStrict},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes data = Unhex(c.hex);
        Record r(RECORD_MODE_READ, c.schema);
        // Each case gets a fresh reader.
        EXPECT_EQ(RecordParse(r, data.data(), data.size()), c.expected);
    }
}

// One to seven extra bytes cannot hold an 8-byte header, so parsing fails; the getter after it
// returns that same E_INVALID_DATA, the sticky parse status. The second reader drops the last 1 to
// 7 bytes instead, cutting into the qword's 8-byte value.
TEST(RecordReader, TruncatedTailOfOneToSevenBytes) {
    Bytes record = Unhex(kEveryType);
    for (size_t tail = 1; tail <= 7; ++tail) {
        SCOPED_TRACE(tail);
        Bytes data = record;
        data.insert(data.end(), tail, 0);
        Record r(RECORD_MODE_READ);
        EXPECT_EQ(RecordParse(r, data.data(), data.size()), E_INVALID_DATA);
        EXPECT_EQ(RecordGetDword(r, 2, 1, nullptr), E_INVALID_DATA);
        // The record itself cut short: the last item's value runs past the end.
        Record cut(RECORD_MODE_READ);
        EXPECT_EQ(RecordParse(cut, record.data(), record.size() - tail), E_INVALID_DATA);
    }
}

// Values of every type, a second occurrence, an unknown tag and odd-length text.
const char* kValues = "8001 01 00 00000001 02"
                      "0002 02 00 00000004 12345678"
                      "0002 02 00 00000004 9abcdef0"
                      "8003 03 00 00000010 33221100 5544 7766 8899aabbccddeeff"
                      "0004 04 00 00000007 4100 e900 ac20 ff"
                      "0004 04 00 00000004 3dd8 00de"
                      "0004 04 00 00000000"
                      "0005 05 00 00000003 010203"
                      "0006 06 00 00000000"
                      "8007 07 00 00000008 0102030405060708"
                      "0042 05 00 00000002 abcd";

// Picks the getter GetScalar calls.
enum Kind { kBool, kDword, kQword };

struct ScalarCase {
    const char* name;
    Kind kind;
    uint32_t tag;
    uint32_t occurrence;
    HRESULT expected;
    uint64_t value;
};

// Bool and dword getters fill a 32-bit temporary that is then widened into out; qword goes
// straight into out. The library always gets a non-null output pointer here.
HRESULT GetScalar(TaggedRecord* r, Kind kind, uint32_t tag, uint32_t occurrence, uint64_t* out) {
    uint32_t narrow = 0;
    HRESULT hr;
    switch (kind) {
    case kBool:
        hr = RecordGetBool(r, tag, occurrence, &narrow);
        break;
    case kDword:
        hr = RecordGetDword(r, tag, occurrence, &narrow);
        break;
    default:
        return RecordGetQword(r, tag, occurrence, out);
    }
    *out = narrow;
    return hr;
}

// Lookup by bit 15 is one-sided for the reader: a request without the bit misses an item written
// with it, while a request with the bit finds items written without it. Occurrences start at 1, so
// 0 finds nothing. A stored bool of 2 comes back as 2.
TEST(RecordReader, ScalarGetters) {
    const ScalarCase cases[] = {
        {"stored byte 2 is not normalised", kBool, 0x8001, 1, S_OK, 2},
        {"request without bit 15 misses an item written with it", kBool, 0x0001, 1, E_NOTFOUND, 0},
        {"first occurrence", kDword, 0x0002, 1, S_OK, 0x12345678},
        {"request with bit 15 finds items written without", kDword, 0x8002, 2, S_OK, 0x9abcdef0},
        {"occurrence past the last", kDword, 0x0002, 3, E_NOTFOUND, 0},
        {"occurrence 0", kDword, 0x0002, 0, E_NOTFOUND, 0},
        {"getter of another type", kDword, 0x8001, 1, E_VQ_RECORD_TYPE_MISMATCH, 0},
        {"qword", kQword, 0x8007, 1, S_OK, 0x0102030405060708ull},
        {"absent tag", kQword, 0x0077, 1, E_NOTFOUND, 0},
    };
    Bytes data = Unhex(kValues);
    Record r(RECORD_MODE_READ);
    ASSERT_EQ(RecordParse(r, data.data(), data.size()), S_OK);
    for (const ScalarCase& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t value = 0;
        EXPECT_EQ(GetScalar(r, c.kind, c.tag, c.occurrence, &value), c.expected);
        if (c.expected == S_OK) {
            EXPECT_EQ(value, c.value);
        }
    }
    // A null output pointer is accepted, which makes the getter a presence test.
    EXPECT_EQ(RecordGetDword(r, 0x0002, 1, nullptr), S_OK);
}

// Text getters convert the stored UTF-16LE into WCHARs and report the length in WCHARs: the
// surrogate pair 3dd8 00de comes back as one character, length 1. The kind-5 and kind-6 getters do
// not accept each other's items.
TEST(RecordReader, GuidTextAndBytes) {
    Bytes data = Unhex(kValues);
    Record r(RECORD_MODE_READ);
    ASSERT_EQ(RecordParse(r, data.data(), data.size()), S_OK);

    GUID guid = {};
    ASSERT_EQ(RecordGetGuid(r, 0x8003, 1, &guid), S_OK);
    // The GUID read back equals the value whose wire bytes are listed in kValues.
    EXPECT_EQ(guid, kGuid);

    const WCHAR* text = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(RecordGetString(r, 4, 1, &text, &length), S_OK);
    EXPECT_STREQ(text, L"A\u00e9\u20ac"); // the odd last byte is dropped
    EXPECT_EQ(length, 3u);
    const WCHAR* again = nullptr;
    ASSERT_EQ(RecordGetString(r, 4, 1, &again, nullptr), S_OK);
    EXPECT_EQ(again, text); // converted once, then cached
    ASSERT_EQ(RecordGetString(r, 4, 2, &text, &length), S_OK);
    EXPECT_STREQ(text, L"\U0001F600");
    EXPECT_EQ(length, 1u);
    ASSERT_EQ(RecordGetString(r, 4, 3, &text, &length), S_OK);
    EXPECT_STREQ(text, L"");
    EXPECT_EQ(length, 0u);

    const BYTE* bytes = nullptr;
    ASSERT_EQ(RecordGetBinary5(r, 5, 1, &bytes, &length), S_OK);
    EXPECT_EQ(Hex(bytes, length), "010203");
    EXPECT_GE(bytes, data.data()); // a pointer into the caller's buffer, no copy
    EXPECT_LT(bytes, data.data() + data.size());
    ASSERT_EQ(RecordGetBinary6(r, 6, 1, &bytes, &length), S_OK);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(RecordGetBinary6(r, 5, 1, &bytes, &length), E_VQ_RECORD_TYPE_MISMATCH);
    // An unknown tag is indexed and can be fetched by its exact tag.
    ASSERT_EQ(RecordGetBinary5(r, 0x0042, 1, &bytes, &length), S_OK);
    EXPECT_EQ(Hex(bytes, length), "abcd");
}

// A value shorter than its type needs is accepted by parsing but refused by the getter, which
// reads no byte past the value's length. A value longer than needed is read from its start.
TEST(RecordReader, GetterNeverReadsPastAShortValue) {
    struct ShortCase {
        const char* name;
        const char* hex;
        Kind kind;
        uint32_t tag;
        HRESULT expected;
    };
    const ShortCase cases[] = {
        {"empty bool", "8001 01 00 00000000", kBool, 0x8001, E_INVALID_DATA},
        {"2-byte dword", "0002 02 00 00000002 1234", kDword, 2, E_INVALID_DATA},
        {"7-byte qword", "8007 07 00 00000007 01020304050607", kQword, 0x8007, E_INVALID_DATA},
        {"6-byte dword reads its first 4", "0002 02 00 00000006 123456789abc", kDword, 2, S_OK},
        // Found by the fuzzer: an empty dword under a tag the schema does not know.
        {"empty dword of an unknown tag", "4200 02 05 00000000", kDword, 0x4200, E_INVALID_DATA},
    };
    for (const ShortCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes data = Unhex(c.hex); // exactly sized, so ASan sees any over-read
        Record r(RECORD_MODE_READ);
        ASSERT_EQ(RecordParse(r, data.data(), data.size()), S_OK);
        uint64_t value = 0;
        EXPECT_EQ(GetScalar(r, c.kind, c.tag, 1, &value), c.expected);
        if (c.expected == S_OK) {
            // The 6-byte value's first four bytes 12 34 56 78, read big-endian.
            EXPECT_EQ(value, 0x12345678u);
        }
    }
    // A 15-byte GUID value, one byte short of the 16 a GUID needs.
    Bytes guid = Unhex("8003 03 00 0000000f 000102030405060708090a0b0c0d0e");
    Record r(RECORD_MODE_READ);
    ASSERT_EQ(RecordParse(r, guid.data(), guid.size()), S_OK);
    GUID out;
    EXPECT_EQ(RecordGetGuid(r, 0x8003, 1, &out), E_INVALID_DATA);
}

// Each parse sets a status that every getter returns until the next parse or a reset. A failed
// parse with items indexed reports its error, one with no items reports E_UNEXPECTED, and a
// bad-argument parse is refused outright. A later good parse replaces the status.
TEST(RecordReader, ParseStatusSticksUntilTheNextParse) {
    Record r(RECORD_MODE_READ);
    EXPECT_EQ(RecordGetDword(r, 2, 1, nullptr), E_UNEXPECTED); // never parsed

    // 0x8001 appears twice but its row allows one, so the parse fails and even the valid dword
    // cannot be read.
    Bytes twice = Unhex("0002 02 00 00000004 00000001 8001 01 00 00000001 01"
                        "8001 01 00 00000001 01");
    EXPECT_EQ(RecordParse(r, twice.data(), twice.size()), E_VQ_RECORD_TOO_MANY);
    EXPECT_EQ(RecordGetDword(r, 2, 1, nullptr), E_VQ_RECORD_TOO_MANY);
    EXPECT_EQ(RecordGetBool(r, 0x8001, 1, nullptr), E_VQ_RECORD_TOO_MANY);

    Bytes seven = Unhex("00020200000000");
    EXPECT_EQ(RecordParse(r, seven.data(), seven.size()), E_INVALID_DATA);
    EXPECT_EQ(RecordGetDword(r, 2, 1, nullptr), E_UNEXPECTED); // no item was indexed
    // Null data with a nonzero size and a zero size are both refused as arguments.
    EXPECT_EQ(RecordParse(r, nullptr, 8), E_INVALIDARG);
    EXPECT_EQ(RecordParse(r, seven.data(), 0), E_INVALIDARG);

    Bytes good = Unhex(kValues);
    ASSERT_EQ(RecordParse(r, good.data(), good.size()), S_OK);
    uint32_t value = 0;
    EXPECT_EQ(RecordGetDword(r, 2, 2, &value), S_OK);
    EXPECT_EQ(value, 0x9abcdef0u);

    // Reset returns the reader to its never-parsed state.
    ASSERT_EQ(RecordReset(r), S_OK);
    EXPECT_EQ(RecordGetDword(r, 2, 1, nullptr), E_UNEXPECTED);
}

// Only modes 1 and 2 are accepted, and a null schema or output pointer is refused without touching
// the output. Calls of the wrong mode return E_UNEXPECTED, calls on a null record E_INVALIDARG,
// and freeing null succeeds. Valid types are exactly 1 through 7.
TEST(RecordObject, ModesNullsAndCreation) {
    TaggedRecord* out = reinterpret_cast<TaggedRecord*>(1);
    EXPECT_EQ(RecordCreate(0, kAll, nullptr, nullptr, &out), E_INVALIDARG);
    EXPECT_EQ(RecordCreate(3, kAll, nullptr, nullptr, &out), E_INVALIDARG);
    EXPECT_EQ(RecordCreate(RECORD_MODE_READ, nullptr, nullptr, nullptr, &out), E_INVALIDARG);
    EXPECT_EQ(RecordCreate(RECORD_MODE_READ, kAll, nullptr, nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(out, reinterpret_cast<TaggedRecord*>(1));

    // A schema of nothing but the terminator row, so every tag is unknown.
    const RecordSchemaEntry empty[] = {{0, 0, 0, 0, 0}};
    Record none(RECORD_MODE_WRITE, empty);
    EXPECT_EQ(RecordPutDword(none, 2, 1), E_VQ_RECORD_TAG_UNKNOWN);
    EXPECT_EQ(Finished(none), "");

    Bytes data = Unhex(kEveryType);
    uint32_t offset, length;
    Record w(RECORD_MODE_WRITE);
    EXPECT_EQ(RecordParse(w, data.data(), data.size()), E_UNEXPECTED);
    EXPECT_EQ(RecordGetDword(w, 2, 1, nullptr), E_UNEXPECTED);
    EXPECT_EQ(RecordMeasure(w, data.data(), data.size(), &offset, &length), E_UNEXPECTED);
    Record r(RECORD_MODE_READ);
    EXPECT_EQ(RecordPutDword(r, 2, 1), E_UNEXPECTED);
    EXPECT_EQ(RecordFinish(r, nullptr, nullptr), E_UNEXPECTED);

    EXPECT_EQ(RecordPutDword(nullptr, 2, 1), E_INVALIDARG);
    EXPECT_EQ(RecordFinish(nullptr, nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(RecordParse(nullptr, data.data(), data.size()), E_INVALIDARG);
    EXPECT_EQ(RecordGetDword(nullptr, 2, 1, nullptr), E_INVALIDARG);
    EXPECT_EQ(RecordMeasure(nullptr, data.data(), data.size(), &offset, &length), E_INVALIDARG);
    EXPECT_EQ(RecordReset(nullptr), E_INVALIDARG);
    EXPECT_EQ(RecordFree(nullptr), S_OK);

    for (uint32_t type = 0; type <= 8; ++type)
        EXPECT_EQ(RecordIsValidType(type), type >= 1 && type <= 7) << type;
}

// The texts include an empty one and two characters above U+FFFF. Each comes back with the length
// wcslen reports, so surrogate pairs are rejoined into single WCHARs on the way back. The qword
// uses all 64 bits set to check the value comes back whole.
TEST(RecordReader, RoundTripThroughTheWriter) {
    Record w(RECORD_MODE_WRITE);
    const WCHAR* texts[] = {L"", L"plain", L"\u00e9t\u00e9 \u20ac", L"\U0001F600\U00010348z"};
    for (const WCHAR* t : texts)
        ASSERT_EQ(RecordPutString(w, 4, t, wcslen(t)), S_OK);
    ASSERT_EQ(RecordPutQword(w, 0x8007, ~0ull), S_OK);
    ASSERT_EQ(RecordPutGuid(w, 0x8003, &kGuid), S_OK);
    const BYTE* data;
    uint32_t size;
    ASSERT_EQ(RecordFinish(w, &data, &size), S_OK);

    Record r(RECORD_MODE_READ);
    ASSERT_EQ(RecordParse(r, data, size), S_OK);
    for (uint32_t i = 0; i < 4; ++i) {
        const WCHAR* text;
        uint32_t length;
        ASSERT_EQ(RecordGetString(r, 4, i + 1, &text, &length), S_OK);
        EXPECT_STREQ(text, texts[i]);
        EXPECT_EQ(length, wcslen(texts[i]));
    }
    uint64_t q = 0;
    EXPECT_EQ(RecordGetQword(r, 0x8007, 1, &q), S_OK);
    EXPECT_EQ(q, ~0ull);
    GUID g;
    ASSERT_EQ(RecordGetGuid(r, 3, 1, &g), E_NOTFOUND); // written with bit 15
    ASSERT_EQ(RecordGetGuid(r, 0x8003, 1, &g), S_OK);
    EXPECT_EQ(g, kGuid);
}

// ---- Measure ----

struct MeasureCase {
    const char* name;
    const char* hex;
    HRESULT expected;
    uint32_t offset;
    uint32_t length;
    // Measure cases default to kAll; one case passes kStrict to show minimum counts are skipped.
    const RecordSchemaEntry* schema = kAll;
};

// Offset and length are those of the last value accepted, so the record ends at offset + length.
// Measuring stops at the first item that is unacceptable or runs past the data instead of failing,
// and it skips minimum counts. Only an unacceptable first item makes it fail.
TEST(RecordMeasure, FindsTheEndOfTheLeadingRecord) {
    // Two items: values at 8 (4 bytes) and 20 (3 bytes); the record is 23 bytes long.
    const std::string rec = "0002 02 00 00000004 00000001 0005 05 00 00000003 aabbcc";
    const auto with = [&rec](const char* tail) { return rec + tail; };
    const std::string zeros = with("0000000000000000 00000000");
    const std::string garbage = with("ffffffffffffffffffff");
    const std::string overlong = with("0002 02 00 00000004 0000");
    const std::string mustUnderstand = with("8042 05 00 00000000");
    // The unknown item's header starts at 23 and its value at 31 with length 1, so the record ends
    // at 32 and the trailing 00 is left outside.
    const std::string unknown = with("0042 06 00 00000001 ee 00");
    // A second 0x0005 exceeds that row's maximum of 1, so measuring stops before it.
    const std::string tooMany = with("0005 05 00 00000000");
    const std::string wrongType = with("0002 05 00 00000000");
    const MeasureCase cases[] = {
        {"exact record", rec.c_str(), S_OK, 20, 3},
        {"zero padding", zeros.c_str(), S_OK, 20, 3},
        {"garbage after", garbage.c_str(), S_OK, 20, 3},
        {"item running past the data", overlong.c_str(), S_OK, 20, 3},
        {"unknown must-understand tag", mustUnderstand.c_str(), S_OK, 20, 3},
        {"unknown tag without bit 15 is accepted", unknown.c_str(), S_OK, 31, 1},
        {"one more than the maximum", tooMany.c_str(), S_OK, 20, 3},
        {"known tag of another type", wrongType.c_str(), S_OK, 20, 3},
        {"minimum counts not checked", rec.c_str(), S_OK, 20, 3, kStrict},
        {"first item unacceptable", "0002 09 00 00000000", E_INVALID_DATA, 0, 0},
        {"nothing but zeros", "0000000000000000", E_INVALID_DATA, 0, 0},
        {"shorter than a header", "00020200000000", E_INVALID_DATA, 0, 0},
    };
    for (const MeasureCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes data = Unhex(c.hex);
        Record r(RECORD_MODE_READ, c.schema);
        // Sentinels showing that a failing measure leaves the offset untouched.
        uint32_t offset = 99, length = 99;
        EXPECT_EQ(RecordMeasure(r, data.data(), data.size(), &offset, &length), c.expected);
        if (c.expected == S_OK) {
            EXPECT_EQ(offset, c.offset);
            EXPECT_EQ(length, c.length);
        } else {
            EXPECT_EQ(offset, 99u);
        }
        EXPECT_EQ(RecordGetDword(r, 2, 1, nullptr), E_UNEXPECTED); // measuring indexes nothing
    }
    Record r(RECORD_MODE_READ);
    uint32_t offset, length;
    Bytes data = Unhex(rec);
    // Null data, zero size and a null offset pointer are all refused as arguments.
    EXPECT_EQ(RecordMeasure(r, nullptr, 8, &offset, &length), E_INVALIDARG);
    EXPECT_EQ(RecordMeasure(r, data.data(), 0, &offset, &length), E_INVALIDARG);
    EXPECT_EQ(RecordMeasure(r, data.data(), data.size(), nullptr, &length), E_INVALIDARG);
    // Counters start again at every measure.
    EXPECT_EQ(RecordMeasure(r, data.data(), data.size(), &offset, &length), S_OK);
    EXPECT_EQ(RecordMeasure(r, data.data(), data.size(), &offset, &length), S_OK);
    // Offset 20 again, so the second measure did not count the first's items against the maxima.
    EXPECT_EQ(offset, 20u);
}

// ---- Against an independent writer ----

TEST(RecordInterop, PythonBuiltRecordMatchesTheWriter) {
    // The test is skipped when the interpreter is not an executable file.
    if (access(vyntest::kPython, X_OK) != 0)
        GTEST_SKIP() << vyntest::kPython << " is missing";
    // The script packs headers with '>HBBI' (big-endian tag, type, reserved zero, length), GUIDs
    // with bytes_le and text as UTF-16LE, and prints the record as one hex line.
    const char* script = R"(
import struct, uuid
def item(tag, typ, value):
    return struct.pack('>HBBI', tag, typ, 0, len(value)) + value
g = uuid.UUID('00112233-4455-6677-8899-aabbccddeeff')
text = 'Gr\u00fc\u00dfe \U0001F600 \u4e2d'
out = (item(0x8001, 1, b'\x01') + item(0x0002, 2, struct.pack('>I', 0xDEADBEEF))
       + item(0x0003, 3, g.bytes_le) + item(0x0004, 4, text.encode('utf-16-le'))
       + item(0x0005, 5, bytes(range(5))) + item(0x0006, 6, b'')
       + item(0x8007, 7, struct.pack('>Q', 0x8000000000000001)))
print(out.hex())
)";
    vyntest::ProcessResult py = vyntest::RunProgram({vyntest::kPython, "-c", script});
    ASSERT_EQ(py.exitCode, 0);
    // Keeps only the first output line, the hex, without its newline.
    std::string expected = py.output.substr(0, py.output.find('\n'));

    // The same text as in the script, so both writers must encode it identically.
    const WCHAR* text = L"Gr\u00fc\u00dfe \U0001F600 \u4e2d";
    const uint8_t five[] = {0, 1, 2, 3, 4};
    Record w(RECORD_MODE_WRITE);
    ASSERT_EQ(RecordPutBool(w, 0x8001, TRUE), S_OK);
    ASSERT_EQ(RecordPutDword(w, 0x0002, 0xDEADBEEF), S_OK);
    // Written without bit 15, matching the script's item(0x0003, ...).
    ASSERT_EQ(RecordPutGuid(w, 0x0003, &kGuid), S_OK);
    ASSERT_EQ(RecordPutString(w, 0x0004, text, wcslen(text)), S_OK);
    ASSERT_EQ(RecordPutBinary5(w, 0x0005, five, sizeof five), S_OK);
    ASSERT_EQ(RecordPutBinary6(w, 0x0006, nullptr, 0), S_OK);
    ASSERT_EQ(RecordPutQword(w, 0x8007, 0x8000000000000001ull), S_OK);
    EXPECT_EQ(Finished(w), expected);

    Bytes data = Unhex(expected);
    Record r(RECORD_MODE_READ);
    ASSERT_EQ(RecordParse(r, data.data(), data.size()), S_OK);
    const WCHAR* back;
    // The request with bit 15 finds the item written as 0x0004.
    ASSERT_EQ(RecordGetString(r, 0x8004, 1, &back, nullptr), S_OK);
    EXPECT_STREQ(back, text);
}

} // namespace
