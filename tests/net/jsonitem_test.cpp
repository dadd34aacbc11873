// The JSON item: lookups, getters and building against small fixtures; the
// number forms against glibc's printf; parse-and-print round trips checked by
// Python's json module; malformed texts, which must fail cleanly.
#include <gtest/gtest.h>

#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "net/internal/jsonitemimpl.h"
#include "net/internal/jsontree.h"
#include "net/jsonitem.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "tests/support/checkcounter.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace {

using Item = ComRef<iVQJSONItem>;

// Fails the current test with the text attached when ParseJson does not answer S_OK, but still
// returns whatever the slot holds, so callers may get an empty item. The size is narrowed to
// uint32_t, which the short fixtures here stay well within.
Item Parse(const std::string& text) {
    Item item;
    EXPECT_EQ(ParseJson(text.data(), static_cast<uint32_t>(text.size()), item.out()), S_OK) << text;
    return item;
}

// Takes ownership of the printed buffer with HeapPtr. The returned std::string is built from it
// before the holder's destructor runs on return. A null buffer comes back as an empty string.
std::string Print(iVQJSONItem* item, BOOL formatted = FALSE) {
    char* text = nullptr;
    EXPECT_EQ(item->PrintUtf8(&text, formatted), S_OK);
    HeapPtr<char> hold(text);
    return text != nullptr ? text : "";
}

// Frees the wide text the same way as Print does. A null text maps to the marker "<null>" so that
// it compares unlike an empty string.
std::wstring Wide(WCHAR* text) {
    HeapText hold(text);
    return text != nullptr ? text : L"<null>";
}

// Direct members only unless recursive is set; a lookup failure is reported with the asked name.
Item Child(iVQJSONItem* item, const WCHAR* name, BOOL recursive = FALSE) {
    Item child;
    EXPECT_EQ(item->GetChild(name, child.out(), recursive), S_OK) << "member " << name;
    return child;
}

// The sentinel -12345 makes an output that GetInt64 never wrote show up as a wrong value rather
// than as a plausible zero.
int64_t Int64Of(iVQJSONItem* item) {
    int64_t value = -12345;
    EXPECT_EQ(item->GetInt64(&value), S_OK);
    return value;
}

// "dup" comes before "Dup" in the text, so the case-blind lookup of "DUP" lands on the first of
// them. "x" exists only two levels down, so the direct lookup fails and clears the slot, while the
// recursive one finds 7 under n.deep.
TEST(JsonItem, LookupFindsMembersWithoutRegardToCaseAndKeepsTheWrittenName) {
    Item root = Parse(R"({"Value":1,"dup":"first","Dup":"second","n":{"deep":{"x":7}}})");
    // The lookup ignores case, but GetName answers the name exactly as it was written in the text.
    Item value = Child(root.p, L"value");
    WCHAR* name = nullptr;
    ASSERT_EQ(value->GetName(&name), S_OK);
    EXPECT_EQ(Wide(name), L"Value");
    WCHAR* text = nullptr;
    ASSERT_EQ(Child(root.p, L"DUP")->GetString(&text), S_OK);
    EXPECT_EQ(Wide(text), L"first");
    Item missing;
    EXPECT_EQ(root->GetChild(L"x", missing.out(), FALSE), E_NOTFOUND);
    EXPECT_EQ(missing.p, nullptr);
    EXPECT_EQ(Int64Of(Child(root.p, L"x", TRUE).p), 7);
}

TEST(JsonItem, RecursiveLookupSearchesEachSubtreeInOrderAfterTheDirectMembers) {
    // A direct member wins over a deeper one; among the subtrees the first in
    // order wins, even over a shallower match in a later subtree.
    Item root = Parse(R"({"a":{"x":{"t":1}},"b":{"t":2},"t2":{"t":3},"t":4})");
    // The direct "t":4 wins even though it is the last member and three subtrees before it also
    // hold a "t".
    EXPECT_EQ(Int64Of(Child(root.p, L"t", TRUE).p), 4);
    Item withoutDirect = Parse(R"({"a":{"x":{"t":1}},"b":{"t":2}})");
    // "a" is searched all the way down, where it finds 1 at depth three, before "b" is entered,
    // even though "b" holds a "t" at depth two.
    EXPECT_EQ(Int64Of(Child(withoutDirect.p, L"t", TRUE).p), 1);
    Item arrays = Parse(R"([[{"k":5}],{"k":6}])");
    // Elements of arrays are searched the same way: the nested array in position 0 yields 5 before
    // the later object with 6 is looked at.
    EXPECT_EQ(Int64Of(Child(arrays.p, L"k", TRUE).p), 5);
}

TEST(JsonItem, ChildrenByPosition) {
    Item root = Parse("[10,20,30]");
    EXPECT_EQ(root->GetCount(), 3u);
    Item first, last, past;
    // A negative index does not count from the end: -1 answers the first element, 10.
    ASSERT_EQ(root->GetChildAt(-1, first.out()), S_OK);
    EXPECT_EQ(Int64Of(first.p), 10);
    ASSERT_EQ(root->GetChildAt(2, last.out()), S_OK);
    EXPECT_EQ(Int64Of(last.p), 30);
    // Index 3 on a three-element array, and any index at all on an empty array, answers
    // E_NOTFOUND.
    EXPECT_EQ(root->GetChildAt(3, past.out()), E_NOTFOUND);
    Item empty = Parse("[]");
    EXPECT_EQ(empty->GetChildAt(0, past.out()), E_NOTFOUND);
    EXPECT_EQ(empty->GetChildAt(-5, past.out()), E_NOTFOUND);
}

// Each getter converts whatever node it finds instead of refusing a kind mismatch. The table holds
// what every getter must answer for one member.
TEST(JsonItem, GettersFollowTheNodeNotTheAskedType) {
    Item root = Parse(R"({"s":"text","n":-2.75,"t":true,"f":false,"z":null,"big":1e30})");
    struct Row {
        const WCHAR* name;
        uint32_t kind;
        double number;
        int64_t integer;
        BOOL truth;
        uint32_t count;
    } rows[] = {
        {L"s", kJsonKindString, 0, 0, FALSE, 0},
        {L"n", kJsonKindNumber, -2.75, -2, FALSE, 0},
        {L"t", kJsonKindBool, 0, 1, TRUE, 0}, // a parsed true reads as the integer 1
        {L"f", kJsonKindBool, 0, 0, FALSE, 0},
        {L"z", kJsonKindNull, 0, 0, FALSE, 0},
        {L"big", kJsonKindNumber, 1e30, std::numeric_limits<int64_t>::max(), FALSE, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "member " << row.name);
        Item item = Child(root.p, row.name);
        uint32_t kind = 99;
        double number = -1;
        int32_t int32 = -1;
        // Starts at -1, which is neither TRUE nor FALSE, so a getter that leaves the output
        // untouched fails the check.
        BOOL truth = -1;
        ASSERT_EQ(item->GetKind(&kind), S_OK);
        EXPECT_EQ(kind, row.kind);
        ASSERT_EQ(item->GetDouble(&number), S_OK);
        EXPECT_EQ(number, row.number);
        EXPECT_EQ(Int64Of(item.p), row.integer);
        ASSERT_EQ(item->GetInt32(&int32), S_OK);
        // GetInt32 is expected to keep the low 32 bits of the 64-bit answer. For -2 that is still
        // -2, but for INT64_MAX the low bits are all ones, so it reads as -1.
        EXPECT_EQ(int32, static_cast<int32_t>(static_cast<uint32_t>(row.integer)));
        ASSERT_EQ(item->GetBool(&truth), S_OK);
        EXPECT_EQ(truth, row.truth);
        EXPECT_EQ(item->GetCount(), row.count);
        WCHAR* text = nullptr;
        ASSERT_EQ(item->GetString(&text), S_OK);
        // GetString succeeds on every kind, but only a string node yields text; the others set the
        // output to null.
        if (row.kind == kJsonKindString)
            EXPECT_EQ(Wide(text), L"text");
        else
            EXPECT_EQ(text, nullptr);
    }
    // Seeded with a non-null pointer to prove that GetName actively writes null for the nameless
    // root.
    WCHAR* rootName = reinterpret_cast<WCHAR*>(1);
    ASSERT_EQ(root->GetName(&rootName), S_OK);
    EXPECT_EQ(rootName, nullptr);
}

// An item from CreateJsonItem has no node yet. Lookups, getters and builders answer
// E_NOT_INITIALIZED, and GetCount answers 0.
TEST(JsonItem, AnItemWithoutANodeAnswersNotInitialized) {
    Item empty;
    ASSERT_EQ(CreateJsonItem(IID_iVQJSONItem, reinterpret_cast<void**>(empty.out())), S_OK);
    EXPECT_EQ(empty->GetCount(), 0u);
    Item child;
    EXPECT_EQ(empty->GetChild(L"a", child.out(), FALSE), E_NOT_INITIALIZED);
    EXPECT_EQ(empty->GetChildAt(0, child.out()), E_NOT_INITIALIZED);
    int64_t value;
    EXPECT_EQ(empty->GetInt64(&value), E_NOT_INITIALIZED);
    EXPECT_EQ(empty->AddNull(L"a"), E_NOT_INITIALIZED);
    EXPECT_EQ(empty->AppendNull(L"a"), E_NOT_INITIALIZED);
    char* text = nullptr;
    // Printing without a node answers E_OUTOFMEMORY when given an output slot, but a null slot is
    // rejected first as E_INVALIDARG.
    EXPECT_EQ(empty->PrintUtf8(&text, FALSE), E_OUTOFMEMORY);
    EXPECT_EQ(empty->PrintUtf8(nullptr, FALSE), E_INVALIDARG);
    // A zero size and a null text are argument errors, so they are caught before any parsing.
    EXPECT_EQ(empty->ParseUtf8("{}", 0), E_INVALIDARG);
    EXPECT_EQ(empty->ParseUtf8(nullptr, 2), E_INVALIDARG);
    // Another item without a node cannot be copied in.
    Item object;
    ASSERT_EQ(CreateJsonObject(object.out()), S_OK);
    // The refused copy leaves the target untouched, as the empty print on the next line shows.
    EXPECT_EQ(object->AddItem(L"copy", empty.p), E_NOT_INITIALIZED);
    EXPECT_EQ(Print(object.p), "{}");
}

TEST(JsonItem, FactoriesReportMisuseWhileTheChecksAreOn) {
    // The counter tracks how many misuse checks fire while it lives. Each bad call below adds one,
    // so the five misuses bring it to 5, and the good call after them adds none.
    vyntest::CheckCounter checks;
    Item item;
    EXPECT_EQ(ParseJson(nullptr, 2, item.out()), E_INVALIDARG);
    EXPECT_EQ(checks.count(), 1);
    EXPECT_EQ(ParseJson("{}", 0, item.out()), E_INVALIDARG);
    EXPECT_EQ(checks.count(), 2);
    EXPECT_EQ(ParseJson("{}", 2, nullptr), E_INVALIDARG);
    EXPECT_EQ(ParseJsonText(L"{}", nullptr), E_INVALIDARG);
    EXPECT_EQ(CreateJsonObject(nullptr), E_INVALIDARG);
    EXPECT_EQ(checks.count(), 5);
    EXPECT_EQ(ParseJson("{}", 2, item.out()), S_OK);
    EXPECT_EQ(checks.count(), 5);
}

TEST(JsonItem, InstancesAnswerTheirInterfacesOnly) {
    void* out = nullptr;
    // A null output slot is an argument error. An unrelated interface answers E_NOINTERFACE and
    // also clears the output.
    EXPECT_EQ(CreateJsonItem(IID_iVQJSONItem, nullptr), E_INVALIDARG);
    EXPECT_EQ(CreateJsonItem(IID_iVQWebAuth, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    IUnknown* unknown = nullptr;
    ASSERT_EQ(CreateJsonItem(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    Item item;
    ASSERT_EQ(unknown->QueryInterface(IID_iVQJSONItem, reinterpret_cast<void**>(item.out())), S_OK);
    // The IUnknown reference is released because QueryInterface gave the Item its own reference.
    unknown->Release();
    void* object = nullptr;
    ASSERT_EQ(item->QueryInterface(IID{}, &object), S_OK);
    // The all-zero identifier answers the object behind the same interface.
    EXPECT_EQ(static_cast<iVQJSONItem*>(static_cast<CVQJSONItem*>(object)), item.p);
    static_cast<CVQJSONItem*>(object)->Release();
}

TEST(JsonItem, BuildingAppendsMembersInOrderAndCopiesDeeply) {
    Item body;
    ASSERT_EQ(CreateJsonObject(body.out()), S_OK);
    const WCHAR* names[] = {L"a\"b", L"\x00e9t\x00e9"};
    const int32_t ints[] = {1, -2};
    const int64_t longs[] = {(int64_t{1} << 53) + 1};
    const double doubles[] = {0.5};
    const int32_t bools[] = {0, 7};
    // The wide text is written out as UTF-8, with the newline escaped and the emoji left as raw
    // bytes, as the expected print shows.
    ASSERT_EQ(body->AddString(L"s", L"x\n\U0001F600"), S_OK);
    ASSERT_EQ(body->AddInt32(L"i", -7), S_OK);
    ASSERT_EQ(body->AddInt64(L"l", (int64_t{1} << 53) + 1), S_OK);
    ASSERT_EQ(body->AddDouble(L"d", 3.0), S_OK);
    // Any nonzero BOOL becomes true: 2 here and 7 in the bool array both print as true.
    ASSERT_EQ(body->AddBool(L"b", 2), S_OK);
    ASSERT_EQ(body->AddNull(L"z"), S_OK);
    ASSERT_EQ(body->AddStringArray(L"sa", names, 2), S_OK);
    ASSERT_EQ(body->AddInt32Array(L"ia", ints, 2), S_OK);
    ASSERT_EQ(body->AddInt64Array(L"la", longs, 1), S_OK);
    ASSERT_EQ(body->AddDoubleArray(L"da", doubles, 1), S_OK);
    ASSERT_EQ(body->AddBoolArray(L"ba", bools, 2), S_OK);
    ASSERT_EQ(body->AddArray(L"arr"), S_OK);
    // "ARR" finds the array added as "arr", because Append looks up the name without regard to
    // case just as GetChild does.
    ASSERT_EQ(body->AppendString(L"ARR", L"v"), S_OK);
    ASSERT_EQ(body->AppendInt32(L"arr", 1), S_OK);
    ASSERT_EQ(body->AppendInt64(L"arr", -(int64_t{1} << 40)), S_OK);
    ASSERT_EQ(body->AppendDouble(L"arr", 1e-7), S_OK);
    ASSERT_EQ(body->AppendBool(L"arr", 1), S_OK);
    ASSERT_EQ(body->AppendNull(L"arr"), S_OK);
    ASSERT_EQ(body->AddString(L"s", L"second"), S_OK); // duplicates allowed, first found
    // Members print in insertion order. Doubles take the number forms: 3.0 becomes 3, 0.5 becomes
    // 0.500000 and 1e-7 becomes 1.000000e-07, while the integer -2^40 prints in full.
    EXPECT_EQ(Print(body.p),
              "{\"s\":\"x\\n\xF0\x9F\x98\x80\",\"i\":-7,\"l\":9007199254740992,\"d\":3,"
              "\"b\":true,\"z\":null,\"sa\":[\"a\\\"b\",\"\xC3\xA9t\xC3\xA9\"],\"ia\":[1,-2],"
              "\"la\":[9007199254740992],\"da\":[0.500000],\"ba\":[false,true],"
              "\"arr\":[\"v\",1,-1099511627776,1.000000e-07,true,null],\"s\":\"second\"}");
    EXPECT_EQ(Int64Of(Child(body.p, L"l").p), int64_t{1} << 53);
    WCHAR* first = nullptr;
    ASSERT_EQ(Child(body.p, L"s")->GetString(&first), S_OK);
    EXPECT_EQ(Wide(first), L"x\n\U0001F600");

    // A missing array name changes nothing.
    const std::string before = Print(body.p);
    // Neither call finds a member of that name, and the print comparison then shows that nothing
    // was added.
    EXPECT_EQ(body->AppendString(L"nothere", L"v"), E_NOTFOUND);
    EXPECT_EQ(body->AppendItem(L"nothere", body.p), E_NOTFOUND);
    EXPECT_EQ(Print(body.p), before);

    // Copies are deep: the source may go, and a copy of the item into itself
    // holds the tree as it was before the copy.
    Item outer;
    ASSERT_EQ(CreateJsonObject(outer.out()), S_OK);
    {
        // source goes out of scope at the closing brace while outer still prints its members,
        // which shows the copies hold no reference to the source.
        Item source = Parse(R"({"k":[1,{"m":"n"}]})");
        ASSERT_EQ(outer->AddItem(L"copy", Child(source.p, L"k").p), S_OK);
        ASSERT_EQ(outer->AddArray(L"list"), S_OK);
        ASSERT_EQ(outer->AppendItem(L"list", source.p), S_OK);
    }
    // Copying outer into itself copies the two members it has at that moment, so the "self" member
    // contains no "self" of its own.
    ASSERT_EQ(outer->AddItem(L"self", outer.p), S_OK);
    EXPECT_EQ(Print(outer.p), R"({"copy":[1,{"m":"n"}],"list":[{"k":[1,{"m":"n"}]}],)"
                              R"("self":{"copy":[1,{"m":"n"}],"list":[{"k":[1,{"m":"n"}]}]}})");
}

TEST(JsonItem, AddingToAnArrayNodeGivesNamedElements) {
    Item root = Parse("[1]");
    // On an array node, AddInt32 appends an element that keeps its name, so GetChild finds it by
    // name even though the print omits it.
    ASSERT_EQ(root->AddInt32(L"named", 2), S_OK);
    EXPECT_EQ(Print(root.p), "[1,2]"); // names of array elements are not written
    EXPECT_EQ(Int64Of(Child(root.p, L"named").p), 2);
}

// The number forms, and the same forms as glibc's printf writes them in the C
// locale, for doubles of every magnitude.
TEST(JsonItem, NumbersPrintInTheFixedForms) {
    // Each row gives a double and the exact text expected after {"n":. The reference branches
    // below pick among these forms.
    struct Row {
        double value;
        const char* text;
    } rows[] = {
        {2.5, "2.500000"},
        {1e-7, "1.000000e-07"},
        {1e20, "100000000000000000000"},
        {-4.0, "-4"},
        {3.0, "3"},
        {0.5, "0.500000"},
        {10000000000.0, "10000000000"},
        {0.0, "0"},
        {-0.0, "0"},
        {9007199254740993.0, "9007199254740992"},
        {9223372036854775808.0, "9223372036854775808"},   // 2^63: beyond the integer view
        {-9223372036854775808.0, "-9223372036854775808"}, // -2^63: the integer view itself
        {1e59, "99999999999999997168788049560464200849936328366177157906432"},
        {1e60, "1.000000e+60"},
        {1234567890.5, "1.234568e+09"},
        {-0.000001, "-0.000001"},
        {1e-300, "0"}, // within 2^-52 of its integer view 0
        {std::nan(""), "null"},
        {HUGE_VAL, "null"},
    };
    for (const Row& row : rows) {
        Item object;
        ASSERT_EQ(CreateJsonObject(object.out()), S_OK);
        ASSERT_EQ(object->AddDouble(L"n", row.value), S_OK);
        EXPECT_EQ(Print(object.p), std::string("{\"n\":") + row.text + "}") << row.value;
    }
    // The fixed seed keeps the 20000 cases the same from run to run. Exponents run from -70 to 69
    // and mantissas from -10 to 10, so every form's range is hit. One draw in four is truncated so
    // that integral values are common.
    std::mt19937_64 random(7);
    for (int i = 0; i < 20000; ++i) {
        const double mantissa = std::uniform_real_distribution<double>(-10, 10)(random);
        const int exponent = static_cast<int>(random() % 140) - 70;
        double value = mantissa * std::pow(10.0, exponent);
        if (random() % 4 == 0)
            value = std::trunc(value);
        char ours[80];
        // Formats into the 80-byte buffer and returns the length written. The longest form, %.0f
        // just below 1e60, needs 60 digits plus a sign.
        const size_t n = vynnet::JsonFormatNumber(value, vynnet::JsonIntegerView(value), ours);
        char theirs[128];
        const double magnitude = std::fabs(value);
        // The reference ladder, checked top to bottom. Zero, including -0.0, prints "0". A value
        // below 2^63 that is within 2^-52 of its truncation prints as %lld, which is why 1e-300
        // gives "0". Other integral values below 1e60 use %.0f. Magnitudes from 1e-6 to 1e9 use
        // %f, and everything else uses %e.
        if (value == 0)
            snprintf(theirs, sizeof theirs, "0");
        else if (magnitude < 9223372036854775808.0 &&
                 std::fabs(value - std::trunc(value)) <= 0x1p-52)
            snprintf(theirs, sizeof theirs, "%lld", static_cast<long long>(value));
        else if (magnitude < 1e60 && value == std::trunc(value))
            snprintf(theirs, sizeof theirs, "%.0f", value);
        else if (magnitude >= 1e-6 && magnitude <= 1e9)
            snprintf(theirs, sizeof theirs, "%f", value);
        else
            snprintf(theirs, sizeof theirs, "%e", value);
        ASSERT_EQ(std::string(ours, n), theirs) << value;
    }
}

TEST(JsonItem, NumberFormsDoNotFollowTheLocale) {
    // Copied into a std::string, since a later setlocale call may overwrite the buffer it returns.
    const std::string saved = setlocale(LC_NUMERIC, nullptr);
    // The German locale uses a decimal comma, so any use of the locale's printf would turn up as
    // "2,500000".
    if (setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr)
        GTEST_SKIP() << "the locale de_DE.UTF-8 is missing";
    Item item = Parse("[2.5, 1e-7, 1.25e100]");
    const std::string printed = Print(item.p);
    // The locale is restored before the check. Nothing between the two setlocale calls returns
    // early, since the helpers only use EXPECT, so later tests always run in the saved locale.
    setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_EQ(printed, "[2.500000,1.000000e-07,1.250000e+100]");
}

TEST(JsonItem, FormattedPrintIndentsObjectsWithTabs) {
    Item item = Parse(R"({"a":[1,{"b":{}},[]],"c":{"d":"e"},"f":{}})");
    // In formatted output, objects break lines and indent with one tab per level, with a tab after
    // each colon. Arrays stay on one line with ", " between elements. An empty object still takes
    // a line of its own, while an empty array stays as [].
    EXPECT_EQ(Print(item.p, TRUE), "{\n\t\"a\":\t[1, {\n\t\t\t\"b\":\t{\n\t\t\t}\n\t\t}, []],\n"
                                   "\t\"c\":\t{\n\t\t\"d\":\t\"e\"\n\t},\n\t\"f\":\t{\n\t}\n}");
    // A child printed alone starts its indentation from zero, not from its depth in the tree.
    EXPECT_EQ(Print(Child(item.p, L"c").p, TRUE), "{\n\t\"d\":\t\"e\"\n}");
    WCHAR* wide = nullptr;
    // PrintText gives the same compact text as PrintUtf8, but as a wide string.
    ASSERT_EQ(Child(item.p, L"a")->PrintText(&wide, FALSE), S_OK);
    EXPECT_EQ(Wide(wide), L"[1,{\"b\":{}},[]]");
}

TEST(JsonItem, ParsingReadsTheFirstValueUpToTheSizeOrTheFirstNul) {
    // Leading whitespace is skipped and the text after the closing bracket is ignored.
    Item pair = Parse("  [1, 2] word");
    EXPECT_EQ(pair->GetCount(), 2u);
    // "01" reads as 0 followed by ignored text, and "0x10" reads as 0 followed by "x10".
    EXPECT_EQ(Print(Parse("01").p), "0"); // the text after the first value is not read
    EXPECT_EQ(Print(Parse("0x10").p), "0");
    Item cut;
    const char text[] = "[1,2]\0garbage";
    // sizeof counts the embedded NUL and the garbage after it, but reading stops at the NUL.
    ASSERT_EQ(ParseJson(text, sizeof text, cut.out()), S_OK);
    EXPECT_EQ(Print(cut.p), "[1,2]");
    // A size of 5 covers exactly "[1,2]", so the trailing "[3]" is never seen.
    ASSERT_EQ(ParseJson("[1,2][3]", 5, cut.out()), S_OK);
    // A size of 4 cuts off the closing bracket. The slot that held the earlier result is null
    // after the failure.
    EXPECT_EQ(ParseJson("[1,2]", 4, cut.out()), E_INVALID_DATA);
    EXPECT_EQ(cut.p, nullptr);
    Item wide;
    // The wide text parses to the same tree that UTF-8 input would, and the key lookup works with
    // a non-ASCII name.
    ASSERT_EQ(ParseJsonText(L"{\"\x00e9\":\"\U0001F600\"}", wide.out()), S_OK);
    WCHAR* value = nullptr;
    ASSERT_EQ(Child(wide.p, L"\x00e9")->GetString(&value), S_OK);
    EXPECT_EQ(Wide(value), L"\U0001F600");
    EXPECT_EQ(ParseJsonText(L"", wide.out()), E_INVALID_DATA);
}

TEST(JsonItem, MalformedTextsFailAndLeaveTheItemAsItWas) {
    // Covers truncated and mismatched containers, trailing and missing commas or colons, bad and
    // cut-off escapes, lone or broken surrogate escapes, raw control characters, malformed UTF-8
    // bytes, number forms JSON lacks, and misspelled or wrongly cased literals.
    const std::vector<std::string> bad = {
        " ",
        "[",
        "{",
        "[1,",
        "[1,]",
        "{\"a\"}",
        "{\"a\":}",
        "{\"a\":1,}",
        "{,}",
        "{1:2}",
        "{\"a\" 1}",
        "[1 2]",
        "]",
        "}",
        "\"abc",
        "\"a\\",
        "\"\\x\"",
        "\"\\u12\"",
        "\"\\u12G4\"",
        "\"\\ud800\"",
        "\"\\udc00\"",
        "\"\\ud800\\u0041\"",
        "\"\\ud800x\"",
        "\"\\ud800\\\"",
        "\"\x01\"",
        "\"a\nb\"",
        "\"\xC0\xAF\"",
        "\"\xED\xA0\x80\"",
        "\"\xF5\x80\x80\x80\"",
        "\"\xE2\x82\"",
        "\"\x80\"",
        "1.",
        ".5",
        "+1",
        "-",
        "1e",
        "1e+",
        "-a",
        "Infinity",
        "NaN",
        "tru",
        "nul",
        "fals",
        "True",
        "[true false]",
        "'a'",
        "{\"a\":1]",
        "[1}",
    };
    // A successfully parsed item takes the failed parses, and the check after the loop shows that
    // every refusal kept its old tree.
    Item item = Parse("[\"kept\"]");
    for (const std::string& text : bad) {
        EXPECT_EQ(item->ParseUtf8(text.data(), static_cast<uint32_t>(text.size())), E_INVALID_DATA)
            << text;
    }
    EXPECT_EQ(Print(item.p), "[\"kept\"]");

    // Every proper prefix of a document is refused.
    const std::string document =
        R"({"k":[1,-2.5e3,"a\"\u00e9\ud83d\ude00",true,false,null,{"x":{}}],"s":"t"})";
    // The outer braces close only at the last byte, so every cut from n = 1 ("{") up to one byte
    // short ends inside an open object and must be refused.
    for (size_t n = 1; n < document.size(); ++n)
        EXPECT_EQ(item->ParseUtf8(document.data(), static_cast<uint32_t>(n)), E_INVALID_DATA)
            << document.substr(0, n);
    EXPECT_EQ(item->ParseUtf8(document.data(), static_cast<uint32_t>(document.size())), S_OK);
}

TEST(JsonItem, NestingIsLimitedAndNeverExhaustsTheStack) {
    // Builds depth copies of "[", followed by as many "]" when closed is set.
    auto nested = [](size_t depth, bool closed) {
        std::string text(depth, '[');
        if (closed)
            text.append(depth, ']');
        return text;
    };
    Item item;
    // At 100000 levels, both the unclosed and the balanced text are refused as invalid data
    // instead of being descended into.
    for (bool closed : {false, true}) {
        const std::string deep = nested(100000, closed);
        EXPECT_EQ(ParseJson(deep.data(), static_cast<uint32_t>(deep.size()), item.out()),
                  E_INVALID_DATA);
    }
    std::string objects;
    for (int i = 0; i < 100000; ++i)
        objects += "{\"a\":";
    EXPECT_EQ(ParseJson(objects.data(), static_cast<uint32_t>(objects.size()), item.out()),
              E_INVALID_DATA);
    // Exactly kJsonNestingLimit levels parse and print back unchanged, while one more level is
    // refused.
    const std::string limit = nested(vynnet::kJsonNestingLimit, true);
    ASSERT_EQ(ParseJson(limit.data(), static_cast<uint32_t>(limit.size()), item.out()), S_OK);
    EXPECT_EQ(Print(item.p), limit);
    const std::string over = nested(vynnet::kJsonNestingLimit + 1, true);
    EXPECT_EQ(ParseJson(over.data(), static_cast<uint32_t>(over.size()), item.out()),
              E_INVALID_DATA);

    // Trees built deeper than the parser allows still copy, print and free
    // without recursion: each round nests the whole tree one level deeper.
    Item tree = Parse("[]");
    const int kRounds = vynnet::kJsonNestingLimit + 100;
    // Each round copies the current tree into {"a":…}, then drops the old tree by moving the
    // wrapper in. Copying, releasing and printing all go beyond the parser's depth limit.
    for (int round = 0; round < kRounds; ++round) {
        Item wrapper;
        ASSERT_EQ(CreateJsonObject(wrapper.out()), S_OK);
        ASSERT_EQ(wrapper->AddItem(L"a", tree.p), S_OK);
        tree = std::move(wrapper);
    }
    // Starting from "[]" (2 bytes), each round adds `{"a":` (5 bytes) and `}` (1 byte). After one
    // round this gives {"a":[]}, which is 8 = 2 + 6.
    EXPECT_EQ(Print(tree.p).size(), 2 + kRounds * 6u);
    Item copy;
    ASSERT_EQ(CreateJsonObject(copy.out()), S_OK);
    ASSERT_EQ(copy->AddItem(L"a", tree.p), S_OK);
    EXPECT_EQ(Print(copy.p, TRUE).size() > Print(copy.p).size(), true);
    Item found;
    // A recursive search for a missing name walks the whole deep tree and reports E_NOTFOUND.
    EXPECT_EQ(tree->GetChild(L"missing", found.out(), TRUE), E_NOTFOUND);
}

// ---- Round trips checked by Python's json module ----

// Random JSON texts: nesting, every escape form, surrogate pairs written as
// escapes or raw UTF-8, duplicate keys, and numbers whose value the fixed
// number forms keep (integers to 2^53, integral values below 1e60, at most
// six decimals below 1e9, seven significant digits beyond).
class TextMaker {
public:
    // With `plain` set, numbers are small integers and strings hold no
    // U+0000: what every JSON library writes back alike.
    explicit TextMaker(uint32_t seed, bool plain = false) : random_(seed), plain_(plain) {}

    // Produces one complete value at depth 0. Whitespace may appear around it, which the parser
    // skips.
    std::string Make() {
        std::string text;
        Value(text, 0);
        return text;
    }

private:
    // Reduces the 64-bit draw modulo n, so n must be nonzero.
    uint32_t Below(uint32_t n) { return static_cast<uint32_t>(random_() % n); }

    void White(std::string& out) {
        // Three of the seven choices are empty, so most values carry no whitespace.
        static const char* kWhite[] = {"", "", "", " ", "\n", "\t", "\r\n  "};
        out += kWhite[Below(7)];
    }

    // \uXXXX with hex digits of either case.
    void Escape(std::string& out, uint32_t unit) {
        static const char kLower[] = "0123456789abcdef";
        static const char kUpper[] = "0123456789ABCDEF";
        out += "\\u";
        for (uint32_t digit = 0; digit < 4; ++digit) {
            // Takes the nibbles from the top down. For example, 0x00E9 yields the digits 0, 0, e,
            // 9, with each letter's case drawn separately.
            const uint32_t nibble = (unit >> (12u - 4u * digit)) & 15u;
            out += Below(2) ? kLower[nibble] : kUpper[nibble];
        }
    }

    void CodePoint(std::string& out, uint32_t cp) {
        // One code point in three is escaped by choice. Control characters, the quote and the
        // backslash are always escaped, since JSON does not allow them raw.
        const bool escaped = Below(3) == 0 || cp < 0x20 || cp == '"' || cp == '\\';
        // Half the time, the eight characters that have a short escape use it. The solidus gets
        // "\/" only when escaping was chosen.
        if (escaped &&
            (cp == '"' || cp == '\\' || cp == '/' || cp == '\n' || cp == '\t' || cp == '\b' ||
             cp == '\f' || cp == '\r') &&
            Below(2)) {
            out += '\\';
            out += cp == '\n'   ? 'n'
                   : cp == '\t' ? 't'
                   : cp == '\b' ? 'b'
                   : cp == '\f' ? 'f'
                   : cp == '\r' ? 'r'
                                : static_cast<char>(cp);
            return;
        }
        if (escaped) {
            // Beyond the BMP, the code point becomes a surrogate pair. For example, 0x1F600 minus
            // 0x10000 is 0xF600; its top ten bits, 0x3D, give D83D, and its low ten bits, 0x200,
            // give DE00.
            if (cp >= 0x10000) {
                Escape(out, 0xD800 + ((cp - 0x10000) >> 10));
                Escape(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
            } else {
                Escape(out, cp);
            }
            return;
        }
        // Raw UTF-8 with one to four bytes. For example, 0xE9 takes the two-byte branch and
        // becomes C3 A9.
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    void String(std::string& out) {
        static const uint32_t kPool[] = {
            'a',  'Z',  '0',   ' ',    '"',    '\\',    '/',      '\n',    '\t', 0x01, 0x1F, 0x7F,
            0x00, 0xE9, 0x3B1, 0x4E2D, 0xFFFD, 0x1F600, 0x10FFFF, 0x10000, '\b', '\f', '\r', 'k'};
        out += '"';
        // Each string holds from 0 to 11 code points drawn from the pool. In plain mode U+0000 is
        // swapped for 'z'.
        for (uint32_t n = Below(12); n > 0; --n) {
            const uint32_t cp = kPool[Below(sizeof kPool / sizeof kPool[0])];
            CodePoint(out, plain_ && cp == 0 ? 'z' : cp);
        }
        out += '"';
    }

    void Number(std::string& out) {
        char text[64];
        const char* sign = Below(2) ? "-" : "";
        if (plain_) {
            // A plain number can come out as "-0", which JSON allows and every reader takes as
            // zero.
            out += sign + std::to_string(Below(100000));
            return;
        }
        switch (Below(6)) {
        case 0: // integers up to 2^53
            snprintf(text, sizeof text, "%s%llu", sign,
                     static_cast<unsigned long long>(random_() % (uint64_t{1} << 53)));
            break;
        case 1: // small integers
            snprintf(text, sizeof text, "%s%u", sign, Below(1000));
            break;
        case 2: // integral values written with an exponent, below 1e60
            // A mantissa of one digit and up to three decimals, with an exponent from 20 to 58.
            // The value is therefore integral and below 1e60, so the integral forms keep it
            // exactly.
            snprintf(text, sizeof text, "%s%u.%u%c%s%u", sign, 1 + Below(9), Below(1000),
                     Below(2) ? 'e' : 'E', Below(2) ? "+" : "", 20 + Below(39));
            break;
        case 3: // at most six decimals below 1e9
            // The width is 1 to 6 and the value is at most 100000, so the fraction never has more
            // than six digits, and the integer part stays below 1e8.
            snprintf(text, sizeof text, "%s%u.%0*u", sign, Below(100000000), 1 + Below(6),
                     Below(100000) + 1);
            break;
        case 4: { // seven significant digits, far from 1
            const bool small = Below(2) != 0;
            const uint32_t first = 1 + Below(9), rest = Below(1000000);
            // Seven significant digits, with an exponent from -7 to -14 or from 61 to 300, so
            // these values always take the %e form.
            snprintf(text, sizeof text, "%s%u.%06ue%s%u", sign, first, rest, small ? "-" : "",
                     small ? 7 + Below(8) : 61 + Below(240));
            break;
        }
        default:
            snprintf(text, sizeof text, "%s0.%06u", sign, 1 + Below(999999));
            break;
        }
        out += text;
    }

    void Value(std::string& out, int depth) {
        White(out);
        // From depth 6 on, the kind is drawn from 2 to 6, which excludes containers and so ends
        // the nesting. Kinds 0 and 1 are object and array, 2–3 string, 4–5 number and 6 literal.
        const uint32_t kind = depth >= 6 ? 2 + Below(5) : Below(7);
        switch (kind) {
        case 0:
        case 1: {
            const bool object = kind == 0;
            out += object ? '{' : '[';
            const uint32_t n = Below(5);
            for (uint32_t i = 0; i < n; ++i) {
                if (i != 0)
                    out += ',';
                if (object) {
                    White(out);
                    // One key in six is the fixed "dup", so objects often repeat a key.
                    if (Below(6) == 0)
                        out += "\"dup\"";
                    else
                        String(out);
                    White(out);
                    out += ':';
                }
                Value(out, depth + 1);
            }
            White(out);
            out += object ? '}' : ']';
            break;
        }
        case 2:
        case 3:
            String(out);
            break;
        case 4:
        case 5:
            Number(out);
            break;
        default:
            // true one time in three, and otherwise false or null with equal odds.
            out += Below(3) == 0 ? "true" : Below(2) ? "false" : "null";
            break;
        }
        White(out);
    }

    std::mt19937_64 random_;
    bool plain_;
};

// The indented layout and the string escapes are those of the cJSON library,
// which prints the same trees with its own printer.
TEST(JsonItem, LayoutAndEscapesMatchTheCJsonLibrary) {
    // Plain mode keeps to small integers and strings without U+0000, which both printers write
    // alike, so any difference must come from layout or escapes.
    TextMaker maker(99, true);
    for (int i = 0; i < 300; ++i) {
        const std::string text = maker.Make();
        Item item = Parse(text);
        // cJSON reads the same bytes into its own tree, which serves as the reference for both the
        // compact and the indented print.
        cJSON* reference = cJSON_ParseWithLength(text.data(), text.size());
        ASSERT_NE(reference, nullptr) << text;
        for (BOOL formatted : {FALSE, TRUE}) {
            char* theirs = formatted ? cJSON_Print(reference) : cJSON_PrintUnformatted(reference);
            ASSERT_NE(theirs, nullptr);
            EXPECT_EQ(Print(item.p, formatted), theirs) << text;
            // cJSON's printed buffers and its tree are freed with cJSON's own functions.
            cJSON_free(theirs);
        }
        cJSON_Delete(reference);
    }
}

TEST(JsonItem, PrintedTextsReadBackAsTheSameValueInPython) {
    // Skipped when the interpreter cannot be run, so a machine without Python still passes the
    // rest of the suite.
    if (access(vyntest::kPython, X_OK) != 0)
        GTEST_SKIP() << vyntest::kPython << " is missing";
    vyntest::TempDir dir;
    TextMaker maker(20261213);
    const int kTexts = 400;
    for (int i = 0; i < kTexts; ++i) {
        const std::string text = maker.Make();
        Item item;
        ASSERT_EQ(ParseJson(text.data(), static_cast<uint32_t>(text.size()), item.out()), S_OK)
            << text;
        // Each input and its two prints go to numbered files that the script reads by index.
        dir.write("in" + std::to_string(i), text);
        dir.write("compact" + std::to_string(i), Print(item.p, FALSE));
        dir.write("formatted" + std::to_string(i), Print(item.p, TRUE));
    }
    // same() keeps bools apart from numbers but compares ints and floats by value, so 3 and 3.0
    // match. A repeated key keeps its last value in json.loads, and the printer keeps duplicates
    // in order, so both sides load to the same dict. The last line of output is the mismatch
    // count.
    const char* script = R"(
import json, math, sys
folder, count = sys.argv[1], int(sys.argv[2])
bad = 0
def same(a, b):
    if isinstance(a, bool) or isinstance(b, bool):
        return type(a) is type(b) and a == b
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return a == b
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return type(a) is type(b) and a == b
for i in range(count):
    original = json.loads(open(f"{folder}/in{i}", "rb").read())
    for form in ("compact", "formatted"):
        printed = open(f"{folder}/{form}{i}", "rb").read()
        if not same(original, json.loads(printed)):
            bad += 1
            print(f"text {i} ({form}): {printed[:200]!r} from {open(f'{folder}/in{i}', 'rb').read()[:200]!r}")
print(bad)
)";
    // The exit code shows that the script itself ran, and the final "0" shows that no text
    // differed.
    const auto result =
        vyntest::RunProgram({vyntest::kPython, "-c", script, dir.path(), std::to_string(kTexts)});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, "0\n");
}

TEST(JsonItem, PythonsOwnTextsParseToTheValuesPythonWrote) {
    if (access(vyntest::kPython, X_OK) != 0)
        GTEST_SKIP() << vyntest::kPython << " is missing";
    vyntest::TempDir dir;
    // Python writes texts with both escape styles and reads our prints back.
    const char* make = R"(
import json, random, sys
random.seed(5)
def value(depth):
    k = random.randrange(7 if depth < 5 else 4)
    if k == 0: return random.choice([True, False, None])
    if k == 1: return random.randrange(-2**53, 2**53)
    if k == 2: return random.choice([0.5, -0.25, 1e25, -3e40, 123456.125, 1e-7, 2.5e100])
    if k == 3: return "".join(chr(random.choice([0x22, 0x5c, 0x2f, 0x0a, 0x01, 0x7f, 0xe9,
        0x4e2d, 0x1f600, 0x10ffff, 0x61])) for _ in range(random.randrange(8)))
    if k == 4: return [value(depth + 1) for _ in range(random.randrange(4))]
    return {"k%d" % random.randrange(6): value(depth + 1) for _ in range(random.randrange(4))}
for i in range(int(sys.argv[2])):
    v = value(0)
    open(f"{sys.argv[1]}/py{i}", "w", encoding="utf-8").write(
        json.dumps(v, ensure_ascii=bool(i % 2), indent=(None if i % 3 else 2)))
)";
    const int kTexts = 200;
    ASSERT_EQ(
        vyntest::RunProgram({vyntest::kPython, "-c", make, dir.path(), std::to_string(kTexts)})
            .exitCode,
        0);
    // Each file is read whole in 4 KiB chunks, parsed, and printed back compact under the same
    // index.
    for (int i = 0; i < kTexts; ++i) {
        FILE* file = fopen(dir.file("py" + std::to_string(i)).c_str(), "rb");
        ASSERT_NE(file, nullptr);
        std::string text;
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, file)) > 0)
            text.append(chunk, n);
        fclose(file);
        Item item;
        ASSERT_EQ(ParseJson(text.data(), static_cast<uint32_t>(text.size()), item.out()), S_OK)
            << text;
        dir.write("out" + std::to_string(i), Print(item.p));
    }
    // Python's == treats 1 and 1.0 as equal, so integral floats that print in an integer form
    // still match. For example, 123456.125 prints as 123456.125000 and reads back as the same
    // value.
    const char* check = R"(
import json, sys
bad = 0
for i in range(int(sys.argv[2])):
    a = json.loads(open(f"{sys.argv[1]}/py{i}", "rb").read())
    b = json.loads(open(f"{sys.argv[1]}/out{i}", "rb").read())
    if a != b:
        bad += 1
        print(i, repr(a)[:100], repr(b)[:100])
print(bad)
)";
    const auto result =
        vyntest::RunProgram({vyntest::kPython, "-c", check, dir.path(), std::to_string(kTexts)});
    // As in the previous test, a zero exit code means the script ran, and an output of "0" means
    // every text compared equal.
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, "0\n");
}

} // namespace
