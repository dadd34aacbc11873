// Property sets: element names from FMTIDs, the "CONTENTS" layout byte for
// byte, rewrites (also of stream-valued properties, whose side streams are
// replaced), enumeration and closing, malformed sets (every length and count
// bounded by the stream), and the IPropertySetStorage / IPropertyStorage /
// IEnumSTATPROPSTG objects over them.
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/strings.h"
#include "storage/cfapi.h"
#include "storage/compoundfile.h"
#include "storage/propset.h"
#include "tests/storage/cftest_util.h"
#include "tests/storage/checked_dir.h"
#include "tests/storage/stgtest_util.h"
#include "tests/support/tempdir.h"

using cftest::Get32;
using cftest::Hex;
using cftest::Pattern;
using cftest::Put32;
using cftest::Wide;
using namespace stgtest;

namespace {

// Exercises the property-set engine in two layers: the C handle API (CFPropSet*, CFPropEnum*) and
// the COM objects (IPropertySetStorage, IPropertyStorage, IEnumSTATPROPSTG) reached through Query
// on a root IStorage. Engine and Objects each create a fresh compound file in their own temporary
// directory, so no test sees another's data. Blob and BlobValue build descriptors that only point
// at caller-owned bytes. Contents and Engine::Bytes read a set's raw stream so that byte offsets
// can be checked directly. The malformed-set tests patch those raw bytes and write them back
// before reopening.
constexpr HRESULT kInvalidParameter = static_cast<HRESULT>(0x80030057u);
const FMTID kSummary = Guid(0xF29F85E0, 0x4FF9, 0x1068, 0xAB9108002B27B3D9ull);
// The FMTID of every set built below; its element name always comes from NameOf.
const FMTID kSet = Guid(0x00000301, 0x8804, 0x4CA8, 0x886836F59DEFD14Dull);

// The wstring is built up to the first zero unit, so the call must terminate the name inside this
// buffer; the tests expect 27 units.
std::wstring NameOf(const FMTID& fmtid) {
    WCHAR name[CF_PROPSET_NAME_LENGTH + 1];
    CFPropSetNameFromFmtid(&fmtid, name);
    return name;
}

// A compound file through the engine's handle API.
struct Engine {
    // Declared first because path is initialised from dir, and members are initialised in
    // declaration order.
    cftest::CheckedTempDir dir;
    std::string path = dir.file("p.cf");
    CFStorageHandle* root = nullptr;
    // EXPECT rather than ASSERT, since gtest's ASSERT cannot be used in a constructor; on failure
    // root stays null and the destructor skips the release.
    Engine() { EXPECT_EQ(CFCreateFile(Wide(path).c_str(), 0x0E, &root), S_OK); }
    ~Engine() {
        if (root != nullptr)
            CFReleaseStorage(root);
    }

    // The bytes of a stream under `parent`.
    std::string Bytes(CFStorageHandle* parent, const std::wstring& name) {
        CFStreamHandle* s = nullptr;
        EXPECT_EQ(CFOpenStream(parent, name.c_str(), 0, &s), S_OK);
        // A failed open has already been reported by the EXPECT, so the caller just gets an empty
        // string.
        if (s == nullptr)
            return "";
        std::string out;
        char buffer[4096];
        // Reads until the first short read. A stream whose size is an exact multiple of 4096 needs
        // one more read that returns 0 bytes.
        for (;;) {
            uint32_t got = 0;
            EXPECT_EQ(CFStreamRead(s, buffer, sizeof buffer, &got), S_OK);
            out.append(buffer, got);
            if (got < sizeof buffer)
                break;
        }
        CFReleaseStream(s);
        return out;
    }

    void SetBytes(CFStorageHandle* parent, const std::wstring& name, const std::string& bytes) {
        CFStreamHandle* s = nullptr;
        // Truncating to 0 before writing means no tail of a longer old stream survives. The
        // ASSERTs return early from this void helper on failure.
        ASSERT_EQ(CFOpenStream(parent, name.c_str(), 4, &s), S_OK);
        ASSERT_EQ(CFStreamSetSize(s, 0), S_OK);
        // An empty string leaves the stream at size 0 without a write call.
        if (!bytes.empty()) {
            ASSERT_EQ(CFStreamWrite(s, bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr),
                      S_OK);
        }
        CFReleaseStream(s);
    }
};

// The descriptor points at the caller's bytes, which must outlive it.
CFPropDesc Blob(const WCHAR* name, const std::string& bytes, uint32_t id = 0) {
    // size is the byte count of the string, and data aliases its buffer, so no copy is made here.
    return CFPropDesc{name, id, VT_BLOB, static_cast<uint32_t>(bytes.size()),
                      const_cast<char*>(bytes.data())};
}
CFPropDesc Blob(const WCHAR* name, const char* literal, uint32_t id = 0) {
    return CFPropDesc{name, id, VT_BLOB, static_cast<uint32_t>(strlen(literal)),
                      const_cast<char*>(literal)};
}
// Deleted so a descriptor can never alias a temporary string that dies at the end of the full
// expression.
CFPropDesc Blob(const WCHAR*, std::string&&, uint32_t = 0) = delete;

// The bytes of an open set's "CONTENTS" (or own stream).
std::string Contents(CFPropSetHandle* set) {
    std::string out;
    // The set's writes and reads move the stream position, so the dump always starts from offset
    // 0.
    EXPECT_EQ(CFStreamSeek(set->stream, 0, 0, nullptr), S_OK);
    char buffer[4096];
    for (;;) {
        uint32_t got = 0;
        EXPECT_EQ(CFStreamRead(set->stream, buffer, sizeof buffer, &got), S_OK);
        out.append(buffer, got);
        if (got < sizeof buffer)
            return out;
    }
}

// Two calls: the first, with null data and size 0, only fills in d.size; the second reads into a
// buffer of exactly that size. A missing property gives an empty string plus a failed EXPECT.
std::string ReadBlob(CFPropSetHandle* set, const WCHAR* name, uint32_t id = 0) {
    CFPropDesc d{name, id, 0, 0, nullptr};
    EXPECT_EQ(CFPropSetRead(set, &d), S_OK);
    std::string out(d.size, '\0');
    d.data = &out[0];
    EXPECT_EQ(CFPropSetRead(set, &d), S_OK);
    return out;
}

// ---- Names ----

TEST(PropSetNames, SpellTheFmtidInBase32) {
    // 27 units: a leading \x05, then 26 alphabet characters of 5 bits each, which is 130 bits and
    // enough for the 128-bit FMTID.
    EXPECT_EQ(NameOf(kSummary), L"\x05"
                                L"Apb5jzh5Pc0arvgsIaawstmwZg");
    EXPECT_EQ(CFPropSetAlphabetChar(26), L'0');
    EXPECT_EQ(CFPropSetAlphabetChar(32 + 1), L'b');

    // A fixed seed, so the 500 random FMTIDs are the same on every run; the all-zero and all-ones
    // FMTIDs cover the extremes.
    std::mt19937_64 random(7);
    std::vector<FMTID> fmtids = {kSummary, kSet, GUID{}, Guid(0xFFFFFFFF, 0xFFFF, 0xFFFF, ~0ull)};
    for (int i = 0; i < 500; ++i)
        fmtids.push_back(Guid(static_cast<uint32_t>(random()), static_cast<uint16_t>(random()),
                              static_cast<uint16_t>(random()), random()));
    int withDigits = 0;
    for (const FMTID& f : fmtids) {
        const std::wstring name = NameOf(f);
        ASSERT_EQ(name.size(), 27u);
        // Counts names that use any of the characters 0 to 5. Requiring more than 100 of the 504
        // ensures the digit part of the alphabet gets exercised.
        withDigits += name.find_first_of(L"012345") != std::wstring::npos;
        FMTID back;
        CFPropSetFmtidFromName(static_cast<uint32_t>(name.size()), name.c_str(), &back);
        EXPECT_TRUE(back == f) << FormatGuidStatic(&f);
        // Case does not matter to the decoding.
        std::wstring lower = name;
        for (auto& c : lower)
            c = towlower(c);
        CFPropSetFmtidFromName(27, lower.c_str(), &back);
        EXPECT_TRUE(back == f);
    }
    EXPECT_GT(withDigits, 100);
}

TEST(PropSetNames, OtherNamesDecodeToZeroOrStopEarly) {
    FMTID f;
    // A name of length 5 rather than 27 decodes to the all-zero FMTID.
    CFPropSetFmtidFromName(5,
                           L"\x05"
                           L"abcd",
                           &f);
    EXPECT_TRUE(f == GUID{});
    std::wstring name = NameOf(kSummary);
    // A wrong leading unit also yields all zero, even though the other 26 units are valid.
    name[0] = L'x';
    CFPropSetFmtidFromName(27, name.c_str(), &f);
    EXPECT_TRUE(f == GUID{});
    // A character outside the alphabet stops the decoding: what follows stays zero.
    name = NameOf(Guid(0xFFFFFFFF, 0xFFFF, 0xFFFF, ~0ull));
    // Unit 0 is the leading marker, so units 1 and 2 are decoded before unit 3 stops the decoding.
    // With all-ones input, every bit they carry is set.
    name[3] = L'9';
    CFPropSetFmtidFromName(27, name.c_str(), &f);
    EXPECT_EQ(f.Data1, 0x3FFu); // two characters, ten bits
    EXPECT_EQ(f.Data2, 0u);
}

// ---- Layout ----

TEST(PropSetLayout, EmptySetsOpenEmpty) {
    // Flags 0 makes a simple set, a stream under the root; the non-simple flag makes a storage.
    for (uint32_t flags : {0u, static_cast<uint32_t>(eCFPropSetNonSimple)}) {
        SCOPED_TRACE(flags);
        Engine e;
        const std::wstring name = NameOf(kSet);
        CFPropSetHandle* set = nullptr;
        ASSERT_EQ(CFPropSetCreate(e.root, &kSet, name.c_str(), nullptr, flags, &set), S_OK);
        ASSERT_EQ(CFPropSetClose(set), S_OK);
        ASSERT_EQ(CFPropSetOpen(e.root, &kSet, name.c_str(), 0, &set), S_OK);
        EXPECT_EQ(set->count, 0u);
        // Only non-simple sets carry a storage handle, which side streams are created in.
        EXPECT_EQ(set->storage != nullptr, flags != 0);
        CFPropStat first;
        CFPropEnumHandle* en = nullptr;
        // On an empty set the start call returns no-more and leaves the handle null, so there is
        // nothing to release.
        EXPECT_EQ(CFPropEnumStart(set, &first, &en), E_CF_NO_MORE_ELEMENTS);
        EXPECT_EQ(en, nullptr);
        CFPropDesc d{L"x", 0, 0, 0, nullptr};
        EXPECT_EQ(CFPropSetRead(set, &d), S_FALSE);
        ASSERT_EQ(CFPropSetClose(set), S_OK);
        // Creating over an existing element fails even though the earlier set was closed.
        EXPECT_EQ(CFPropSetCreate(e.root, &kSet, name.c_str(), nullptr, flags, &set), E_CF_EXISTS);
    }
}

TEST(PropSetLayout, NamedBlobsAreNumberedAndStoredAsPublished) {
    Engine e;
    const std::wstring name = NameOf(kSet);
    const CLSID clsid = Guid(0xAABBCCDD, 0x1122, 0x3344, 0x5566778899AABBCCull);
    CFPropSetHandle* set = nullptr;
    // The CLSID given at creation becomes the class of the set's storage, which is checked through
    // CFStatStorage below.
    ASSERT_EQ(CFPropSetCreate(e.root, &kSet, name.c_str(), &clsid, eCFPropSetNonSimple, &set),
              S_OK);
    // c is a zero-length blob; it must still get an entry and a value.
    const std::string a = Pattern(5, 1), b = Pattern(1000, 2), c = Pattern(0, 3);
    const CFPropDesc descs[] = {Blob(L"_ctlfile", a), Blob(L"_catalog", b), Blob(L"_seals", c)};
    // Named properties are numbered from the last argument: 4, 5 and 6 here.
    ASSERT_EQ(CFPropSetWrite(set, 3, descs, 4), S_OK);
    ASSERT_EQ(CFPropSetClose(set), S_OK);

    CFStorageHandle* storage = nullptr;
    ASSERT_EQ(CFOpenStorage(e.root, name.c_str(), 0, &storage), S_OK);
    // Read through the plain handle API, bypassing the property-set parser, so the layout is
    // checked as stored.
    const std::string bytes = e.Bytes(storage, L"CONTENTS");
    CFElementStat st;
    ASSERT_EQ(CFStatStorage(storage, &st), S_OK);
    EXPECT_TRUE(st.clsid == clsid);
    CFReleaseStorage(storage);
    // Header, section with 3 + 3 properties, codepage 1200, locale 1033.
    EXPECT_EQ(bytes.substr(0, 8), std::string("\xFE\xFF\x00\x00\x05\x00\x02\x00", 8));
    // One section.
    EXPECT_EQ(Get32(bytes, 24), 1u);
    // The section starts right after the 48-byte header.
    EXPECT_EQ(Get32(bytes, 44), 48u);
    // The section size covers everything from the section start to the end of the stream.
    EXPECT_EQ(Get32(bytes, 48), bytes.size() - 48);
    // Six entries: codepage, locale (0x80000000) and dictionary (0), plus the three user
    // properties.
    EXPECT_EQ(Get32(bytes, 52), 6u);
    // Pairs of (ID, offset) relative to the section start at 48: the codepage at 64, so its type
    // lands at 48 + 64 = 112 = 8 * 3 + 88. The locale follows at 72 and the dictionary at 80.
    const uint32_t expectedPairs[] = {1, 8 * 3 + 40, 0x80000000u, 8 * 3 + 48, 0, 8 * 3 + 56};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(Get32(bytes, 56 + 4 * i), expectedPairs[i]) << i;
    // The user pairs sit at 80, 88 and 96 and carry IDs 4 to 6; their offsets are at 84, 92 and
    // 100.
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(Get32(bytes, 80 + 8 * i), 4 + i);
    // Codepage type 2 with value 1200, then locale type 19 with value 1033, each taking 8 bytes.
    EXPECT_EQ(Get32(bytes, 8 * 3 + 88), 2u);
    EXPECT_EQ(Get32(bytes, 8 * 3 + 92), 1200u);
    EXPECT_EQ(Get32(bytes, 8 * 3 + 96), 19u);
    EXPECT_EQ(Get32(bytes, 8 * 3 + 100), 1033u);
    // The dictionary: "_ctlfile" has 9 units with the terminator, 18 bytes
    // padded to 20.
    const size_t dictionary = 8 * 3 + 104;
    EXPECT_EQ(Get32(bytes, dictionary), 3u);
    EXPECT_EQ(Get32(bytes, dictionary + 4), 4u);
    EXPECT_EQ(Get32(bytes, dictionary + 8), 9u);
    EXPECT_EQ(bytes.substr(dictionary + 12, 20),
              std::string("_\0c\0t\0l\0f\0i\0l\0e\0\0\0\0\0", 20));
    // The 5-byte blob takes 16 bytes: type, length, data, 3 zero bytes.
    const size_t first = 48 + Get32(bytes, 84);
    EXPECT_EQ(bytes.substr(first, 16),
              std::string("\x41\0\0\0\x05\0\0\0", 8) + a + std::string(3, '\0'));
    // ID 5's value starts right after ID 4's 16 bytes, so values follow each other in write order
    // with no gap.
    EXPECT_EQ(48 + Get32(bytes, 92), first + 16);

    ASSERT_EQ(CFPropSetOpen(e.root, &kSet, name.c_str(), 0, &set), S_OK);
    // Reopening rebuilds the table from the stream alone.
    ASSERT_EQ(set->count, 3u);
    EXPECT_TRUE(set->clsid == clsid);
    const WCHAR* names[] = {L"_ctlfile", L"_catalog", L"_seals"};
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(set->table[i].id, 4 + i);
        EXPECT_STREQ(set->table[i].name, names[i]);
        EXPECT_EQ(set->table[i].vartype, VT_BLOB);
    }
    EXPECT_EQ(ReadBlob(set, L"_ctlfile"), a);
    // By ID with no name: 5 is "_catalog".
    EXPECT_TRUE(ReadBlob(set, nullptr, 5) == b);
    EXPECT_EQ(ReadBlob(set, L"_seals"), c);
    CFPropDesc d{L"_CTLFILE", 0, 0, 0, nullptr}; // names are case-sensitive
    EXPECT_EQ(CFPropSetRead(set, &d), S_FALSE);
    EXPECT_EQ(d.vartype, 0u);
    // A buffer one byte too small.
    std::string small(999, '\0');
    d = CFPropDesc{L"_catalog", 0, 0, 999, &small[0]};
    EXPECT_EQ(CFPropSetRead(set, &d), E_CF_BUFFER_TOO_SMALL);
    // A failed read leaves vartype at 0, as given.
    EXPECT_EQ(d.vartype, 0u);
    ASSERT_EQ(CFPropSetClose(set), S_OK);
}

TEST(PropSetLayout, RewritesReplaceTheWholeContent) {
    Engine e;
    const std::wstring name = NameOf(kSet);
    CFPropSetHandle* set = nullptr;
    ASSERT_EQ(CFPropSetCreate(e.root, &kSet, name.c_str(), nullptr, 0, &set), S_OK);
    const std::string big = Pattern(9000, 4);
    const CFPropDesc two[] = {Blob(L"one", big), Blob(L"two", "2")};
    ASSERT_EQ(CFPropSetWrite(set, 2, two, 2), S_OK);
    // The size before includes the 9000-byte blob.
    const size_t before = Contents(set).size();
    // Shrinks to exactly the header (one unnamed property, empty dictionary)
    // and one 5-byte blob.
    const CFPropDesc one[] = {Blob(nullptr, "12345", 7)};
    ASSERT_EQ(CFPropSetWrite(set, 1, one, 2), S_OK);
    const std::string bytes = Contents(set);
    EXPECT_LT(bytes.size(), before);
    // The dictionary starts at 8 * 1 + 104 = 112. It holds only its 4-byte count of 0, followed by
    // the 16-byte value, for 132 bytes in all.
    EXPECT_EQ(bytes.size(), 8 * 1 + 104 + 4 + 16u);
    ASSERT_EQ(set->count, 1u);
    EXPECT_EQ(set->table[0].id, 7u);
    // An unnamed entry has a null name in the table.
    EXPECT_EQ(set->table[0].name, nullptr);
    CFPropDesc d{L"one", 0, 0, 0, nullptr};
    // "one" is gone, because each write replaces the whole set.
    EXPECT_EQ(CFPropSetRead(set, &d), S_FALSE);
    ASSERT_EQ(CFPropSetWrite(set, 0, nullptr, 2), S_OK);
    // With no properties, 104 + 4 = 108: the header and the dictionary count alone.
    EXPECT_EQ(Contents(set).size(), 108u);
    ASSERT_EQ(CFPropSetClose(set), S_OK);
}

TEST(PropSetLayout, ScalarsStringsAndStreams) {
    Engine e;
    const std::wstring name = NameOf(kSet);
    CFPropSetHandle* set = nullptr;
    ASSERT_EQ(CFPropSetCreate(e.root, &kSet, name.c_str(), nullptr, eCFPropSetNonSimple, &set),
              S_OK);
    int16_t i2 = -2;
    uint32_t ui4 = 0xDEADBEEF;
    CountedString text = CountedStringDup(L"w\u00E9");
    const std::string streamBytes = Pattern(10000, 5);
    const CFPropDesc descs[] = {
        {L"_watermark", 0, VT_STREAM, static_cast<uint32_t>(streamBytes.size()),
         const_cast<char*>(streamBytes.data())},
        {L"_watermark.ext", 0, VT_BSTR, CountedStringByteLen(text) + 4, text},
        {nullptr, 20, VT_I2, 2, &i2},
        {nullptr, 21, VT_UI4, 4, &ui4},
    };
    // Two named properties from ID 3: the side stream is prop0005.
    ASSERT_EQ(CFPropSetWrite(set, 4, descs, 3), S_OK);
    // With 3 as the first named ID and two named properties, 3 + 2 = 5 names the side stream. It
    // holds exactly the data bytes.
    EXPECT_TRUE(e.Bytes(set->storage, L"prop0005") == streamBytes);

    CFPropDesc d{L"_watermark.ext", 0, 0, 0, nullptr};
    ASSERT_EQ(CFPropSetRead(set, &d), S_OK);
    EXPECT_EQ(d.vartype, VT_BSTR);
    EXPECT_EQ(d.size, 12u); // two wide characters and the 4 zero bytes
    // Filled with 0x7F so the 4 zero bytes read back must have been written by the read.
    std::string got(d.size, '\x7F');
    d.data = &got[0];
    ASSERT_EQ(CFPropSetRead(set, &d), S_OK);
    EXPECT_EQ(memcmp(got.data(), text, 8), 0);
    EXPECT_EQ(got.substr(8), std::string(4, '\0'));
    int16_t i2Back = 0;
    d = CFPropDesc{nullptr, 20, 0, 2, &i2Back};
    ASSERT_EQ(CFPropSetRead(set, &d), S_OK);
    EXPECT_EQ(i2Back, -2);
    uint32_t ui4Back = 0;
    d = CFPropDesc{nullptr, 21, 0, 4, &ui4Back};
    ASSERT_EQ(CFPropSetRead(set, &d), S_OK);
    EXPECT_EQ(ui4Back, 0xDEADBEEFu);
    // A VT_STREAM property read as plain bytes returns the side stream's content.
    EXPECT_TRUE(ReadBlob(set, L"_watermark") == streamBytes);

    // Rewriting the set replaces its side stream rather than failing on it.
    const std::string shorter = "short watermark";
    const CFPropDesc again[] = {{L"_watermark", 0, VT_STREAM, static_cast<uint32_t>(shorter.size()),
                                 const_cast<char*>(shorter.data())},
                                descs[1]};
    // The same first ID 3 and the same two named properties lead to the same name, prop0005, so
    // the write must overwrite the existing element.
    ASSERT_EQ(CFPropSetWrite(set, 2, again, 3), S_OK);
    EXPECT_EQ(e.Bytes(set->storage, L"prop0005"), shorter);
    EXPECT_EQ(ReadBlob(set, L"_watermark"), shorter);
    ASSERT_EQ(CFPropSetClose(set), S_OK);
    // Closing and reopening shows the shorter side stream persisted.
    ASSERT_EQ(CFPropSetOpen(e.root, &kSet, name.c_str(), 0, &set), S_OK);
    EXPECT_EQ(ReadBlob(set, L"_watermark"), shorter);
    ASSERT_EQ(CFPropSetClose(set), S_OK);
    // Freed only here, because descs[1] and again[1] both point at text.
    CountedStringFree(text);
}

// One refused write: a label, the creation flags, the bad descriptor, the first named ID to pass,
// and the expected result.
struct RefusedWrite {
    const char* what;
    uint32_t flags;
    CFPropDesc desc;
    uint32_t firstNamedId;
    HRESULT expected;
};

TEST(PropSetLayout, RefusedWritesChangeNothing) {
    static uint32_t value = 1;
    // Each bad descriptor follows a valid "other" blob, so the refusal must happen before anything
    // of the write is stored.
    const RefusedWrite cases[] = {
        {"a type that cannot be stored",
         eCFPropSetNonSimple,
         {nullptr, 3, 3, 4, &value},
         2,
         E_CF_INVALID_ARGUMENT},
        {"ID 0 would read as a second dictionary",
         0,
         {nullptr, 0, VT_UI4, 4, &value},
         2,
         E_CF_INVALID_ARGUMENT},
        {"ID 1 is the codepage", 0, {nullptr, 1, VT_UI4, 4, &value}, 2, E_CF_INVALID_ARGUMENT},
        {"IDs with the top bit are not user properties",
         0,
         {nullptr, 0x80000001u, VT_UI4, 4, &value},
         2,
         E_CF_INVALID_ARGUMENT},
        {"named IDs start at 2 at least",
         0,
         {L"n", 0, VT_UI4, 4, &value},
         1,
         E_CF_INVALID_ARGUMENT},
        {"no data", 0, {nullptr, 2, VT_BLOB, 4, nullptr}, 2, E_CF_INVALID_ARGUMENT},
        {"a simple set has no room for side streams",
         0,
         {L"s", 0, VT_STREAM, 4, &value},
         2,
         E_CF_INVALID_HANDLE},
        {"side-stream names have four digits",
         eCFPropSetNonSimple,
         {L"s", 0, VT_STREAM, 4, &value},
         9999,
         E_CF_INVALID_ARGUMENT},
    };
    // Each case gets a fresh file and a set that already holds "kept".
    for (const RefusedWrite& c : cases) {
        SCOPED_TRACE(c.what);
        Engine e;
        const std::wstring name = NameOf(kSet);
        CFPropSetHandle* set = nullptr;
        ASSERT_EQ(CFPropSetCreate(e.root, &kSet, name.c_str(), nullptr, c.flags, &set), S_OK);
        const CFPropDesc first[] = {Blob(L"kept", "kept")};
        ASSERT_EQ(CFPropSetWrite(set, 1, first, 2), S_OK);
        const std::string before = Contents(set);
        const CFPropDesc descs[] = {Blob(L"other", "x"), c.desc};
        // The set must be byte-for-byte unchanged and still readable, so a refused write touches
        // nothing.
        EXPECT_EQ(CFPropSetWrite(set, 2, descs, c.firstNamedId), c.expected);
        EXPECT_TRUE(Contents(set) == before);
        EXPECT_EQ(ReadBlob(set, L"kept"), "kept");
        ASSERT_EQ(CFPropSetClose(set), S_OK);
    }
}

TEST(PropSetLayout, ReadOnlySetsRefuseWritesBeforeTouchingAnything) {
    Engine e;
    const std::wstring name = NameOf(kSet);
    CFPropSetHandle* set = nullptr;
    ASSERT_EQ(CFPropSetCreate(e.root, &kSet, name.c_str(), nullptr, eCFPropSetNonSimple, &set),
              S_OK);
    ASSERT_EQ(CFPropSetClose(set), S_OK);
    // Mode 1 opens the existing set for reading only.
    ASSERT_EQ(CFPropSetOpen(e.root, &kSet, name.c_str(), 1, &set), S_OK);
    const CFPropDesc descs[] = {{L"s", 0, VT_STREAM, 3, const_cast<char*>("abc")}};
    EXPECT_EQ(CFPropSetWrite(set, 1, descs, 2), E_CF_ACCESS_DENIED);
    // First named ID 2 plus one named property would name the side stream prop0003. Its absence
    // shows that the access check comes before any side stream is created.
    EXPECT_EQ(CFStatElement(set->storage, L"prop0003", nullptr), E_CF_NOT_FOUND);
    ASSERT_EQ(CFPropSetClose(set), S_OK);
}

TEST(PropSetLayout, ElementNamesUpTo30Characters) {
    Engine e;
    // 30 units is the longest accepted element name; 31 is refused on both create and open.
    const std::wstring ok(30, L'n'), tooLong(31, L'n');
    CFPropSetHandle* set = nullptr;
    EXPECT_EQ(CFPropSetCreate(e.root, &kSet, tooLong.c_str(), nullptr, 0, &set),
              E_CF_NAME_TOO_LONG);
    ASSERT_EQ(CFPropSetCreate(e.root, &kSet, ok.c_str(), nullptr, 0, &set), S_OK);
    ASSERT_EQ(CFPropSetClose(set), S_OK);
    EXPECT_EQ(CFPropSetOpen(e.root, &kSet, tooLong.c_str(), 0, &set), E_CF_NAME_TOO_LONG);
    ASSERT_EQ(CFPropSetOpen(e.root, &kSet, ok.c_str(), 0, &set), S_OK);
    ASSERT_EQ(CFPropSetClose(set), S_OK);
    EXPECT_EQ(CFPropSetOpen(e.root, &kSet, L"missing", 0, &set), E_CF_NOT_FOUND);
    // A null root is reported as a bad handle, while a null FMTID is reported as a bad argument.
    EXPECT_EQ(CFPropSetOpen(nullptr, &kSet, ok.c_str(), 0, &set), E_CF_INVALID_HANDLE);
    EXPECT_EQ(CFPropSetOpen(e.root, nullptr, ok.c_str(), 0, &set), E_CF_INVALID_ARGUMENT);
}

// ---- Malformed sets ----

struct Malformed {
    const char* what;
    bool named;       // one named blob "nm" (else an unnamed one, ID 5)
    uint32_t vartype; // of the property
    size_t offset;    // where the patch goes; SIZE_MAX: truncate to `value` bytes
    uint32_t value;
    // The expected result of CFPropSetOpen; read is only checked when this succeeds.
    HRESULT open;
    HRESULT read; // when the open succeeds
};

// Layouts of the fixtures: one user property, so the pairs end at 88 and the
// dictionary starts at 112. Unnamed: values at 116. Named "nm": the entry is
// ID, count 3, 6 bytes of name and 2 of padding, values at 132.
TEST(PropSetMalformed, LengthsAndCountsAreBoundedByTheStream) {
    const size_t npos = SIZE_MAX;
    // Offsets patched: 0 version (0x0001FFFE gives FE FF 01 00, while 0xFFFE rewrites the original
    // bytes), 24 section count, 28 FMTID, 44 section offset, 52 property count, 80 and 84 the user
    // pair, 112 dictionary count, 116 value type, 120 blob or string length (the name length when
    // named). Truncating to 124 keeps type and length but no data; truncating to 118 cuts into the
    // type.
    const Malformed cases[] = {
        {"intact", false, VT_BLOB, 0, 0xFFFE, S_OK, S_OK},
        {"intact, named", true, VT_BLOB, 0, 0xFFFE, S_OK, S_OK},
        {"version 1", false, VT_BLOB, 0, 0x0001FFFE, E_CF_CORRUPT, 0},
        {"short header", false, VT_BLOB, npos, 10, E_CF_CORRUPT, 0},
        {"two sections", false, VT_BLOB, 24, 2, E_CF_SECTION_COUNT, 0},
        {"another FMTID", false, VT_BLOB, 28, 0x12345678, E_CF_CORRUPT, 0},
        {"section beyond the end", false, VT_BLOB, 44, 0x7FFFFFF0, E_CF_CORRUPT, 0},
        {"property count beyond the stream", false, VT_BLOB, 52, 0x10000000, E_CF_CORRUPT, 0},
        {"value offset beyond the stream", false, VT_BLOB, 84, 0xFFFFFF00u, E_CF_CORRUPT, 0},
        {"a second dictionary", false, VT_BLOB, 80, 0, E_CF_CORRUPT, 0},
        {"dictionary count beyond the stream", false, VT_BLOB, 112, 0x40000000, E_CF_CORRUPT, 0},
        {"name length beyond the stream", true, VT_BLOB, 120, 0x7FFFFFFF, E_CF_CORRUPT, 0},
        {"name length 0", true, VT_BLOB, 120, 0, E_CF_CORRUPT, 0},
        {"blob length beyond the stream", false, VT_BLOB, 120, 0xFFFFFFF0u, S_OK, E_CF_CORRUPT},
        {"blob length one too many", false, VT_BLOB, 120, 17, S_OK, E_CF_CORRUPT},
        {"string shorter than its terminator", false, VT_BSTR, 120, 2, S_OK, E_CF_CORRUPT},
        {"string length beyond the stream", false, VT_BSTR, 120, 0x80000000u, S_OK, E_CF_CORRUPT},
        {"values cut off", false, VT_BLOB, npos, 124, S_OK, E_CF_CORRUPT},
        {"type cut off", false, VT_BLOB, npos, 118, E_CF_CORRUPT, 0},
        {"unknown type", false, VT_BLOB, 116, 0x1F, S_OK, S_FALSE},
    };
    for (const Malformed& c : cases) {
        SCOPED_TRACE(c.what);
        Engine e;
        const std::wstring name = NameOf(kSet);
        CFPropSetHandle* set = nullptr;
        ASSERT_EQ(CFPropSetCreate(e.root, &kSet, name.c_str(), nullptr, 0, &set), S_OK);
        const std::string payload = Pattern(16, 9);
        // A named descriptor is looked up by "nm" and an unnamed one by ID 5, matching the read
        // below.
        CFPropDesc desc = Blob(c.named ? L"nm" : nullptr, payload, 5);
        // The string cases store the same 16 bytes under VT_BSTR, so only the length check
        // differs.
        desc.vartype = c.vartype;
        ASSERT_EQ(CFPropSetWrite(set, 1, &desc, 2), S_OK);
        ASSERT_EQ(CFPropSetClose(set), S_OK);
        std::string bytes = e.Bytes(e.root, name);
        // 24 bytes of value: 4 of type, 4 of length and 16 of data, after 116 or 132.
        ASSERT_EQ(bytes.size(), (c.named ? 132u : 116u) + 24);
        if (c.offset == npos)
            bytes.resize(c.value);
        else
            Put32(bytes, c.offset, c.value);
        // A simple set's stream sits directly under the root, under the set's element name.
        e.SetBytes(e.root, name, bytes);

        const HRESULT opened = CFPropSetOpen(e.root, &kSet, name.c_str(), 0, &set);
        EXPECT_EQ(opened, c.open) << Hex(opened);
        // A failed open leaves nothing to close.
        if (FAILED(opened))
            continue;
        CFPropDesc d{c.named ? L"nm" : nullptr, 5, 0, 0, nullptr};
        // The sizing call alone reports bounds failures and the unknown type (S_FALSE).
        const HRESULT sized = CFPropSetRead(set, &d);
        EXPECT_EQ(sized, c.read) << Hex(sized);
        if (sized == S_OK) {
            std::string got(d.size, '\0');
            d.data = &got[0];
            EXPECT_EQ(CFPropSetRead(set, &d), S_OK);
            EXPECT_TRUE(got == payload);
        }
        ASSERT_EQ(CFPropSetClose(set), S_OK);
    }
}

TEST(PropSetMalformed, SideStreamNamesAreBounded) {
    // Patched at 120, the length field that follows the VT_STREAM type at 116, which bounds the
    // side-stream name. Every one of these lengths must fail the read.
    const uint32_t lengths[] = {0x7FFFFFFF, 0, 3, 600};
    for (uint32_t length : lengths) {
        SCOPED_TRACE(length);
        Engine e;
        const std::wstring name = NameOf(kSet);
        CFPropSetHandle* set = nullptr;
        ASSERT_EQ(CFPropSetCreate(e.root, &kSet, name.c_str(), nullptr, eCFPropSetNonSimple, &set),
                  S_OK);
        const CFPropDesc desc{nullptr, 5, VT_STREAM, 3, const_cast<char*>("abc")};
        ASSERT_EQ(CFPropSetWrite(set, 1, &desc, 2), S_OK);
        std::string bytes = Contents(set);
        ASSERT_EQ(CFPropSetClose(set), S_OK);
        Put32(bytes, 120, length);
        CFStorageHandle* storage = nullptr;
        // In a non-simple set the bytes live in CONTENTS inside the set's storage.
        ASSERT_EQ(CFOpenStorage(e.root, name.c_str(), 0, &storage), S_OK);
        e.SetBytes(storage, L"CONTENTS", bytes);
        CFReleaseStorage(storage);
        ASSERT_EQ(CFPropSetOpen(e.root, &kSet, name.c_str(), 0, &set), S_OK);
        CFPropDesc d{nullptr, 5, 0, 0, nullptr};
        EXPECT_EQ(CFPropSetRead(set, &d), E_CF_CORRUPT);
        ASSERT_EQ(CFPropSetClose(set), S_OK);
    }
}

// ---- Enumeration, listing, deleting ----

TEST(PropSetEnum, EnumeratorsKeepAClosedSetAlive) {
    Engine e;
    const std::wstring name = NameOf(kSet);
    CFPropSetHandle* set = nullptr;
    ASSERT_EQ(CFPropSetCreate(e.root, &kSet, name.c_str(), nullptr, 0, &set), S_OK);
    const CFPropDesc descs[] = {Blob(L"a", "1"), Blob(nullptr, "2", 9), Blob(L"c", "3")};
    // "a" and "c" get IDs 2 and 3, and the unnamed blob keeps 9.
    ASSERT_EQ(CFPropSetWrite(set, 3, descs, 2), S_OK);
    CFPropStat first, second;
    CFPropEnumHandle *one = nullptr, *two = nullptr;
    ASSERT_EQ(CFPropEnumStart(set, &first, &one), S_OK);
    EXPECT_STREQ(first.name, L"a");
    EXPECT_EQ(first.id, 2u);
    // Enumerated names are heap copies that the caller frees; unnamed entries give a null name.
    free(first.name);
    // A second enumerator, so two references keep the set alive.
    ASSERT_EQ(CFPropEnumStart(set, &first, &two), S_OK);
    free(first.name);
    ASSERT_EQ(CFPropSetClose(set), S_OK); // only marked closing
    CFPropDesc d{L"a", 0, 0, 0, nullptr};
    // After close, the handle stays usable for these calls, but each returns invalid-handle.
    EXPECT_EQ(CFPropSetRead(set, &d), E_CF_INVALID_HANDLE);
    EXPECT_EQ(CFPropSetWrite(set, 0, nullptr, 2), E_CF_INVALID_HANDLE);
    EXPECT_EQ(CFPropSetClose(set), E_CF_INVALID_HANDLE);
    // The first enumerator continues from where it stopped, after "a".
    ASSERT_EQ(CFPropEnumNext(one, &second), S_OK);
    EXPECT_EQ(second.name, nullptr);
    EXPECT_EQ(second.id, 9u);
    EXPECT_EQ(second.vartype, VT_BLOB);
    ASSERT_EQ(CFPropEnumNext(one, &second), S_OK);
    EXPECT_STREQ(second.name, L"c");
    free(second.name);
    EXPECT_EQ(CFPropEnumNext(one, &second), E_CF_NO_MORE_ELEMENTS);
    ASSERT_EQ(CFPropEnumRelease(one), S_OK);
    ASSERT_EQ(CFPropEnumRelease(two), S_OK); // the last one frees the set
    // The stream is free again.
    ASSERT_EQ(CFPropSetOpen(e.root, &kSet, name.c_str(), 0, &set), S_OK);
    ASSERT_EQ(CFPropSetClose(set), S_OK);
}

TEST(PropSetEnum, ListsAndDeletesSets) {
    Engine e;
    const FMTID other = Guid(0x11111111, 0x2222, 0x3333, 0x4444555566667777ull);
    // kSet is non-simple and other is simple; both must be listed.
    for (const FMTID* f : {&kSet, &other}) {
        CFPropSetHandle* set = nullptr;
        ASSERT_EQ(CFPropSetCreate(e.root, f, NameOf(*f).c_str(), nullptr,
                                  f == &kSet ? uint32_t{eCFPropSetNonSimple} : 0u, &set),
                  S_OK);
        ASSERT_EQ(CFPropSetClose(set), S_OK);
    }
    CFStreamHandle* s = nullptr;
    // A plain stream under the root must not be counted as a set.
    ASSERT_EQ(CFCreateStream(e.root, L"plain", 0, &s), S_OK);
    CFReleaseStream(s);
    uint32_t count = 0;
    WCHAR** names = nullptr;
    FMTID* fmtids = nullptr;
    // Both arrays and each name are heap copies, freed with free below.
    ASSERT_EQ(CFPropSetList(e.root, &count, &names, &fmtids), S_OK);
    ASSERT_EQ(count, 2u);
    int found = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Listing order is not assumed; each entry must match one of the two sets.
        found += (fmtids[i] == kSet && names[i] == NameOf(kSet)) ||
                 (fmtids[i] == other && names[i] == NameOf(other));
        free(names[i]);
    }
    EXPECT_EQ(found, 2);
    free(names);
    free(fmtids);
    // Null arrays ask for the count alone.
    ASSERT_EQ(CFPropSetList(e.root, &count, nullptr, nullptr), S_OK);
    EXPECT_EQ(count, 2u);

    EXPECT_EQ(CFPropSetDelete(e.root, &kSet, NameOf(kSet).c_str()), S_OK);
    // A second delete finds nothing.
    EXPECT_EQ(CFPropSetDelete(e.root, &kSet, NameOf(kSet).c_str()), E_CF_NOT_FOUND);
    ASSERT_EQ(CFPropSetList(e.root, &count, nullptr, nullptr), S_OK);
    EXPECT_EQ(count, 1u);
}

// ---- The objects ----

struct Objects {
    // First, so the directory exists before the file is created and is removed only after root is
    // released.
    cftest::CheckedTempDir dir;
    ComRef<IStorage> root;
    ComRef<IPropertySetStorage> sets;
    Objects() {
        EXPECT_EQ(
            CreateCompoundFile(Wide(dir.file("o.cf")).c_str(), 0x0E, IID_IStorage, root.put()),
            S_OK);
        EXPECT_EQ(Query(root.p, IID_IPropertySetStorage, &sets), S_OK);
    }
};

// A spec that selects by name; the string is not copied and must outlive the spec.
PROPSPEC ByName(const WCHAR* name) {
    PROPSPEC s;
    s.ulKind = PRSPEC_LPWSTR;
    s.lpwstr = name;
    return s;
}

PROPSPEC ById(PROPID id) {
    PROPSPEC s;
    s.ulKind = PRSPEC_PROPID;
    s.propid = id;
    return s;
}

// The value points at the caller's bytes, which must outlive it.
PROPVARIANT BlobValue(const char* bytes, size_t size) {
    PROPVARIANT v;
    memset(&v, 0, sizeof v);
    v.vt = VT_BLOB;
    v.blob.cbSize = static_cast<DWORD>(size);
    v.blob.pBlobData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes));
    return v;
}
PROPVARIANT BlobValue(const std::string& bytes) {
    return BlobValue(bytes.data(), bytes.size());
}
PROPVARIANT BlobValue(const char* literal) {
    return BlobValue(literal, strlen(literal));
}
// Deleted so a value can never alias a temporary string.
PROPVARIANT BlobValue(std::string&&) = delete;

// Copies the blob out, frees the buffer the read allocated, and nulls the pointer so the variant
// no longer refers to freed memory.
std::string TakeBlob(PROPVARIANT* v) {
    EXPECT_EQ(v->vt, VT_BLOB);
    std::string out(reinterpret_cast<char*>(v->blob.pBlobData), v->blob.cbSize);
    free(v->blob.pBlobData);
    v->blob.pBlobData = nullptr;
    return out;
}

TEST(PropertyStorage, ContainerBlobsByNameAndId) {
    Objects o;
    ComRef<IPropertyStorage> ps;
    // Named properties are numbered from 4, so _catalog gets ID 5.
    ASSERT_EQ(o.sets->Create(kSet, nullptr, PROPSETFLAG_NONSIMPLE, STGM_READWRITE, ps.put()), S_OK);
    const std::string ctl = Pattern(300, 1), catalog = Pattern(70000, 2), seals = Pattern(64, 3);
    const PROPSPEC specs[] = {ByName(L"_ctlfile"), ByName(L"_catalog"), ByName(L"_seals")};
    const PROPVARIANT values[] = {BlobValue(ctl), BlobValue(catalog), BlobValue(seals)};
    ASSERT_EQ(ps->WriteMultiple(3, specs, values, 4), S_OK);
    // Releasing the object closes the set; a second open while it is still open would fail.
    ps.reset();

    ASSERT_EQ(o.sets->Open(kSet, STGM_READWRITE, ps.put()), S_OK);
    PROPVARIANT read[3];
    memset(read, 0, sizeof read);
    ASSERT_EQ(ps->ReadMultiple(3, specs, read), S_OK);
    EXPECT_TRUE(TakeBlob(&read[0]) == ctl);
    EXPECT_TRUE(TakeBlob(&read[1]) == catalog);
    EXPECT_TRUE(TakeBlob(&read[2]) == seals);
    const PROPSPEC five = ById(5);
    ASSERT_EQ(ps->ReadMultiple(1, &five, read), S_OK);
    EXPECT_TRUE(TakeBlob(&read[0]) == catalog);

    // A missing name leaves the value as the caller set it.
    PROPVARIANT untouched;
    memset(&untouched, 0, sizeof untouched);
    untouched.vt = VT_UI4;
    untouched.ulVal = 42;
    const PROPSPEC missing = ByName(L"_missing");
    // A missing property returns S_FALSE, and the caller's variant is left as it was.
    EXPECT_EQ(ps->ReadMultiple(1, &missing, &untouched), S_FALSE);
    EXPECT_EQ(untouched.vt, VT_UI4);
    EXPECT_EQ(untouched.ulVal, 42u);
    // A count of 0 also returns S_FALSE.
    EXPECT_EQ(ps->ReadMultiple(0, &missing, &untouched), S_FALSE);

    // One property written: every earlier one is gone.
    const std::string only = "only";
    const PROPVARIANT onlyValue = BlobValue(only);
    // Again starting from 4, so _seals now becomes ID 4.
    ASSERT_EQ(ps->WriteMultiple(1, &specs[2], &onlyValue, 4), S_OK);
    EXPECT_EQ(ps->ReadMultiple(1, &specs[0], read), S_FALSE);
    ASSERT_EQ(ps->ReadMultiple(1, &specs[2], read), S_OK);
    EXPECT_EQ(TakeBlob(&read[0]), only);
}

TEST(PropertyStorage, StringsScalarsAndStreams) {
    Objects o;
    ComRef<IPropertyStorage> ps;
    ASSERT_EQ(o.sets->Create(kSet, nullptr, PROPSETFLAG_NONSIMPLE, STGM_READWRITE, ps.put()), S_OK);
    PROPVARIANT values[4];
    memset(values, 0, sizeof values);
    values[0].vt = VT_BSTR;
    values[0].bstrVal = CountedStringAllocBytes("0123456789", 10);
    ComRef<IStream> watermark;
    const std::string image = Pattern(5000, 4);
    ASSERT_EQ(CreateMemoryStream(nullptr, 0, 1, watermark.put()), S_OK);
    ASSERT_EQ(WriteAll(watermark.p, "skipped" + image), S_OK);
    // "skipped" is 7 bytes, so the stored stream holds exactly image.
    ASSERT_EQ(watermark->Seek(7, STREAM_SEEK_SET, nullptr), S_OK); // copied from here on
    values[1].vt = VT_STREAM;
    values[1].pStream = watermark.p;
    values[2].vt = VT_I2;
    values[2].iVal = 1200;
    values[3].vt = VT_UI4;
    values[3].ulVal = 1033;
    // Both named properties are numbered from 4; 30 and 31 are explicit IDs.
    const PROPSPEC specs[] = {ByName(L"_watermark.ext"), ByName(L"_watermark"), ById(30), ById(31)};
    ASSERT_EQ(ps->WriteMultiple(4, specs, values, 4), S_OK);
    // Freed before reading back, so the read returns the bytes held by the set.
    CountedStringFree(values[0].bstrVal);

    PROPVARIANT read[4];
    memset(read, 0, sizeof read);
    ASSERT_EQ(ps->ReadMultiple(4, specs, read), S_OK);
    ASSERT_EQ(read[0].vt, VT_BSTR);
    // The byte length is 10, with no terminator counted.
    EXPECT_EQ(CountedStringByteLen(read[0].bstrVal), 10u);
    EXPECT_EQ(memcmp(read[0].bstrVal, "0123456789", 10), 0);
    CountedStringFree(read[0].bstrVal);
    ASSERT_EQ(read[1].vt, VT_STREAM);
    EXPECT_TRUE(ReadAll(read[1].pStream) == image);
    // The returned stream is a reference the caller must release.
    read[1].pStream->Release();
    EXPECT_EQ(read[2].vt, VT_I2);
    EXPECT_EQ(read[2].iVal, 1200);
    EXPECT_EQ(read[3].vt, VT_UI4);
    EXPECT_EQ(read[3].ulVal, 1033u);

    // Types the set cannot store, and specs of unknown kinds.
    PROPVARIANT bad;
    memset(&bad, 0, sizeof bad);
    bad.vt = 3;
    // Type 3 cannot be stored in a set.
    EXPECT_EQ(ps->WriteMultiple(1, specs, &bad, 4), kInvalidParameter);
    PROPSPEC odd;
    // A spec kind that is neither by name nor by ID.
    odd.ulKind = 2;
    odd.propid = 7;
    EXPECT_EQ(ps->WriteMultiple(1, &odd, &values[3], 4), kInvalidParameter);
    // Both refusals left the earlier content in place.
    ASSERT_EQ(ps->ReadMultiple(1, &specs[3], read), S_OK); // still the old content
}

TEST(PropertyStorage, EnumeratorWalksOnceAndSkips) {
    Objects o;
    ComRef<IPropertyStorage> ps;
    ASSERT_EQ(o.sets->Create(kSet, nullptr, 0, STGM_READWRITE, ps.put()), S_OK);
    ComRef<IEnumSTATPROPSTG> e;
    ASSERT_EQ(ps->Enum(e.put()), S_OK);
    STATPROPSTG items[3];
    // Preset to 99 to prove the count is written even when nothing is fetched.
    DWORD fetched = 99;
    EXPECT_EQ(e->Next(1, items, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    // Skipping past the end of an empty set returns S_FALSE.
    EXPECT_EQ(e->Skip(1), S_FALSE);
    EXPECT_EQ(ps->Enum(nullptr), kInvalidParameter);

    const PROPSPEC specs[] = {ByName(L"a"), ById(40), ByName(L"c")};
    const PROPVARIANT values[] = {BlobValue("1"), BlobValue("2"), BlobValue("3")};
    ASSERT_EQ(ps->WriteMultiple(3, specs, values, 4), S_OK);
    ASSERT_EQ(ps->Enum(e.put()), S_OK);
    // A null output array is refused before anything is fetched.
    EXPECT_EQ(e->Next(2, nullptr, &fetched), kInvalidParameter);
    ASSERT_EQ(e->Next(2, items, &fetched), S_OK);
    EXPECT_EQ(fetched, 2u);
    EXPECT_STREQ(items[0].lpwstrName, L"a");
    // Named properties in this wrapper start at ID 4.
    EXPECT_EQ(items[0].propid, 4u);
    EXPECT_EQ(items[0].vt, VT_BLOB);
    EXPECT_EQ(items[1].lpwstrName, nullptr);
    EXPECT_EQ(items[1].propid, 40u);
    free(items[0].lpwstrName);
    // Filled with 0xEE so the unused second slot visibly gets cleared.
    memset(items, 0xEE, sizeof items);
    ASSERT_EQ(e->Next(2, items, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 1u);
    EXPECT_STREQ(items[0].lpwstrName, L"c");
    EXPECT_EQ(items[1].lpwstrName, nullptr); // cleared
    free(items[0].lpwstrName);
    // Reset is not implemented, so a fresh Enum call is the only way to start over.
    EXPECT_EQ(e->Reset(), E_NOTIMPL);

    ASSERT_EQ(ps->Enum(e.put()), S_OK);
    EXPECT_EQ(e->Skip(1), S_OK);
    ASSERT_EQ(e->Next(1, items, nullptr), S_OK);
    EXPECT_EQ(items[0].propid, 40u);
    // Only one item remains, so skipping 5 returns S_FALSE.
    EXPECT_EQ(e->Skip(5), S_FALSE);
    // The enumerator outlives the property storage.
    ASSERT_EQ(ps->Enum(e.put()), S_OK);
    // The enumerator still answers after the storage is released; all three names are freed below.
    ps.reset();
    ASSERT_EQ(e->Next(3, items, &fetched), S_OK);
    for (int i = 0; i < 3; ++i)
        free(items[i].lpwstrName);
}

TEST(PropertyStorage, SetStorageOpenDeleteAndModes) {
    Objects o;
    ComRef<IPropertyStorage> ps;
    EXPECT_EQ(o.sets->Open(kSet, STGM_READWRITE, ps.put()), STG_E_FILENOTFOUND);
    // A zero mode with a null output is refused as an invalid parameter.
    EXPECT_EQ(o.sets->Create(kSet, nullptr, 0, 0, nullptr), kInvalidParameter);
    ASSERT_EQ(o.sets->Create(kSet, nullptr, 0, STGM_READWRITE, ps.put()), S_OK);
    ps.reset();
    // Opened for reading only: writes are refused.
    ASSERT_EQ(o.sets->Open(kSet, STGM_READ, ps.put()), S_OK);
    const PROPSPEC spec = ByName(L"x");
    const PROPVARIANT value = BlobValue("x");
    EXPECT_EQ(ps->WriteMultiple(1, &spec, &value, 4), STG_E_ACCESSDENIED);
    // Open twice at once: "CONTENTS" is already open.
    ComRef<IPropertyStorage> second;
    EXPECT_EQ(o.sets->Open(kSet, STGM_READWRITE, second.put()), static_cast<HRESULT>(0x80030020u));
    // Commit and Revert succeed while the calls below are not implemented.
    EXPECT_EQ(ps->Commit(0), S_OK);
    EXPECT_EQ(ps->Revert(), S_OK);
    EXPECT_EQ(ps->DeleteMultiple(1, &spec), E_NOTIMPL);
    EXPECT_EQ(ps->SetClass(kSet), E_NOTIMPL);
    EXPECT_EQ(ps->Stat(nullptr), E_NOTIMPL);
    ps.reset();

    EXPECT_EQ(o.sets->Enum(nullptr), E_NOTIMPL);
    EXPECT_EQ(o.sets->Delete(kSet), S_OK);
    // After the delete, both a second delete and an open fail with file-not-found.
    EXPECT_EQ(o.sets->Delete(kSet), STG_E_FILENOTFOUND);
    EXPECT_EQ(o.sets->Open(kSet, STGM_READWRITE, ps.put()), STG_E_FILENOTFOUND);
}

TEST(PropertyStorage, SurviveReopeningInBothVariants) {
    // Three creation flag values for the file; each variant gets its own directory and file.
    for (uint32_t flags : {0x0Cu, 0x0Eu, 0x2Eu}) {
        SCOPED_TRACE(flags);
        cftest::CheckedTempDir dir;
        const std::wstring path = Wide(dir.file("v.cf"));
        // The pattern is seeded from the flags, so each variant writes different bytes.
        const std::string blob = Pattern(20000, flags);
        {
            ComRef<IStorage> root;
            ASSERT_EQ(CreateCompoundFile(path.c_str(), flags, IID_IStorage, root.put()), S_OK);
            ComRef<IPropertySetStorage> sets;
            ASSERT_EQ(Query(root.p, IID_IPropertySetStorage, &sets), S_OK);
            ComRef<IPropertyStorage> ps;
            ASSERT_EQ(sets->Create(kSet, nullptr, PROPSETFLAG_NONSIMPLE, STGM_READWRITE, ps.put()),
                      S_OK);
            const PROPSPEC spec = ByName(L"_catalog");
            const PROPVARIANT value = BlobValue(blob);
            ASSERT_EQ(ps->WriteMultiple(1, &spec, &value, 4), S_OK);
        }
        ComRef<IStorage> root;
        // Reopened with different flags, and the set is opened for reading only.
        ASSERT_EQ(OpenCompoundFile(path.c_str(), 0x83, IID_IStorage, root.put()), S_OK);
        ComRef<IPropertySetStorage> sets;
        ASSERT_EQ(Query(root.p, IID_IPropertySetStorage, &sets), S_OK);
        ComRef<IPropertyStorage> ps;
        ASSERT_EQ(sets->Open(kSet, STGM_READ, ps.put()), S_OK);
        // _catalog was the first named property, numbered from 4.
        const PROPSPEC spec = ById(4);
        PROPVARIANT read;
        memset(&read, 0, sizeof read);
        ASSERT_EQ(ps->ReadMultiple(1, &spec, &read), S_OK);
        EXPECT_TRUE(TakeBlob(&read) == blob);
    }
}

TEST(PropertyStorage, AnswersItsInterfacesOnly) {
    Objects o;
    ComRef<IPropertyStorage> ps;
    ASSERT_EQ(o.sets->Create(kSet, nullptr, 0, STGM_READWRITE, ps.put()), S_OK);
    ComRef<IPropertyStorage> same;
    EXPECT_EQ(Query(ps.p, IID_IPropertyStorage, &same), S_OK);
    // An IID that the property storage does not answer.
    const IID published = Guid(0x00000138, 0, 0, 0xC000000000000046ull);
    EXPECT_EQ(Query(ps.p, published, &same), E_NOINTERFACE);
    // A refused query leaves the output null.
    EXPECT_EQ(same.p, nullptr);
    // A null output pointer is refused with E_INVALIDARG rather than written to.
    EXPECT_EQ(ps->QueryInterface(IID_IPropertyStorage, nullptr), E_INVALIDARG);
    ComRef<IEnumSTATPROPSTG> e, e2;
    ASSERT_EQ(ps->Enum(e.put()), S_OK);
    EXPECT_EQ(Query(e.p, IID_IEnumSTATPROPSTG, &e2), S_OK);
    // The enumerator answers its own interface but not the property storage's.
    EXPECT_EQ(Query(e.p, IID_IPropertyStorage, &same), E_NOINTERFACE);
}

} // namespace
