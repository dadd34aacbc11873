// Wide strings, the Unicode codec and case folding, iconv and locale
// conversions, Qt interoperation, counted strings, GUIDs, number text,
// formatted strings and environment expansion: behaviour and edge cases that
// need no outside program.
#include "runtime/strings.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <QList>
#include <QString>
#include <gtest/gtest.h>

#include "runtime/checks.h"
#include "runtime/status.h"
#include "tests/support/checkcounter.h"
#include "tests/support/text.h"

namespace {
using vyntest::CheckCounter;

using vyntest::Take;
using vyntest::TakeNarrow;

// The table exactly as the runtime compiles it.
const uint32_t kTable[256][9][2] = {
#include "runtime/casefold_table.inc"
};

// The Wide and Narrow aliases below use this deleter to release runtime buffers with free when
// they leave scope.
struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};
using Wide = std::unique_ptr<WCHAR, FreeDeleter>;
using Narrow = std::unique_ptr<char, FreeDeleter>;

// Switches the process locale for one test.
class LocaleScope {
public:
    // Querying with nullptr returns the current locale name. It is copied into a std::string at
    // once because a later setlocale call may overwrite the returned text.
    explicit LocaleScope(const char* name) : saved_(setlocale(LC_ALL, nullptr)) {
        // Records whether the requested locale exists. Tests assert ok() so that a system without
        // C.UTF-8 fails clearly instead of converting in the wrong locale.
        ok_ = setlocale(LC_ALL, name) != nullptr;
    }
    // Restores the saved locale even when the switch failed, so no test leaks its locale into the
    // next.
    ~LocaleScope() { setlocale(LC_ALL, saved_.c_str()); }
    bool ok() const { return ok_; }

private:
    std::string saved_;
    bool ok_;
};

// ---------------------------------------------------------------------------
// Wide-string operations
// ---------------------------------------------------------------------------

TEST(WideStrings, Trim) {
    // mode chooses the ends: with the default set, 0 trims both sides, 1 only the end and 2 only
    // the start, as the first three cases show. A null set trims white space and an empty set
    // trims nothing.
    struct Case {
        const WCHAR* text;
        int mode;
        const WCHAR* set;
        const WCHAR* expected;
    } cases[] = {
        {L"  a b  ", 0, nullptr, L"a b"},   {L"  a b  ", 1, nullptr, L"  a b"},
        {L"  a b  ", 2, nullptr, L"a b  "}, {L" \t\r\n", 0, nullptr, L""},
        {L"xxaxx", 7, L"x", L"a"},          {L"  a  ", 0, L"", L"  a  "},
    };
    for (const Case& c : cases) {
        WCHAR* out = nullptr;
        ASSERT_EQ(WideStrTrim(&out, c.text, c.mode, c.set), S_OK);
        // Trimming everything must still give an allocated empty string, because a null result is
        // kept for null input.
        ASSERT_NE(out, nullptr) << "an all-trimmed text is empty, not null";
        EXPECT_EQ(Take(out), c.expected) << c.text << " mode " << c.mode;
    }
    // out starts as a non-null pointer so that the next call is shown to store nullptr for null
    // input.
    WCHAR* out = reinterpret_cast<WCHAR*>(1);
    EXPECT_EQ(WideStrTrim(&out, nullptr, 0, nullptr), S_OK);
    EXPECT_EQ(out, nullptr);
    // A null result pointer is the only argument rejected here.
    EXPECT_EQ(WideStrTrim(nullptr, L"a", 0, nullptr), E_INVALIDARG);
}

TEST(WideStrings, ReplaceAndRescan) {
    WCHAR* out = nullptr;
    // Matches are found left to right without overlap: in "aaa" the first two letters match and
    // the third is left, giving "ba".
    ASSERT_EQ(WideStrReplace(L"aaa", L"aa", L"b", &out), S_OK);
    EXPECT_EQ(Take(out), L"ba");
    // A single pass does not look at text it has already written: "aaaa" gives "aa".
    ASSERT_EQ(WideStrReplace(L"aaaa", L"aa", L"a", &out), S_OK);
    EXPECT_EQ(Take(out), L"aa");
    // The rescan form repeats until no match is left: "aaaa" becomes "aa", then "a".
    ASSERT_EQ(WideStrReplaceRescan(L"aaaa", L"aa", L"a", &out), S_OK);
    EXPECT_EQ(Take(out), L"a");
    // More occurrences than the first position array holds; growth and shrink.
    ASSERT_EQ(WideStrReplace(L"x.x.x.x.x.x.x.x.x.x.x", L".", L"<->", &out), S_OK);
    EXPECT_EQ(Take(out), L"x<->x<->x<->x<->x<->x<->x<->x<->x<->x<->x");
    // Only the exact-case "path" at the end is replaced.
    ASSERT_EQ(WideStrReplace(L"Path/To/path", L"path", L"P", &out), S_OK);
    EXPECT_EQ(Take(out), L"Path/To/P") << "case-sensitive";
    // Text with no match comes back as an unchanged copy.
    ASSERT_EQ(WideStrReplace(L"abc", L"x", L"y", &out), S_OK);
    EXPECT_EQ(Take(out), L"abc");
    EXPECT_EQ(WideStrReplace(nullptr, L"a", L"b", &out), E_INVALIDARG);
    EXPECT_EQ(WideStrReplace(L"a", nullptr, L"b", &out), E_INVALIDARG);
    EXPECT_EQ(WideStrReplaceRescan(nullptr, L"a", L"b", &out), E_INVALIDARG);
    // A replacement holding the search text would rescan for ever.
    EXPECT_EQ(WideStrReplaceRescan(L"a", L"a", L"aa", &out), E_INVALIDARG);
}

TEST(WideStrings, AffixesAndSearch) {
    // The third argument is 1 for a case-sensitive test and 0 to ignore case, as the ABC lines
    // show. A null prefix counts as a match, and null text never matches.
    EXPECT_EQ(WideStrStartsWith(L"abc", nullptr, 1), 1);
    EXPECT_EQ(WideStrStartsWith(nullptr, L"a", 1), 0);
    EXPECT_EQ(WideStrStartsWith(L"ab", L"abc", 1), 0);
    EXPECT_EQ(WideStrStartsWith(L"ABC", L"ab", 1), 0);
    EXPECT_EQ(WideStrStartsWith(L"ABC", L"ab", 0), 1);
    EXPECT_EQ(WideStrEndsWith(L"file.TXT", L".txt", 0), 1);
    EXPECT_EQ(WideStrEndsWith(L"file.TXT", L".txt", 1), 0);
    // A suffix longer than the text gives 0 and never reads before its start.
    EXPECT_EQ(WideStrEndsWith(L"t", L"txt", 0), 0);
    const WCHAR* text = L"Hello World";
    // The result points into the given text, at the match, not into a copy.
    EXPECT_EQ(WideStrFindNoCase(text, L"WORLD"), text + 6);
    EXPECT_EQ(WideStrFindNoCase(text, L"worlds"), nullptr);
    EXPECT_EQ(WideStrFindNoCase(nullptr, L"a"), nullptr);
    int result = 0;
    // WideStrCompare gives its order through result; only its sign is checked.
    ASSERT_EQ(WideStrCompare(L"a", L"b", &result), S_OK);
    EXPECT_LT(result, 0);
    EXPECT_EQ(WideStrCompare(nullptr, L"b", &result), E_INVALIDARG);
}

TEST(WideStrings, Split) {
    WCHAR** array = nullptr;
    size_t count = 0;
    // Empty pieces are dropped: ";a;;b;" holds four separators but gives only "a" and "b".
    ASSERT_EQ(WideStrSplit(L";a;;b;", L";", &array, &count), S_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(Take(array[0]), L"a");
    EXPECT_EQ(Take(array[1]), L"b");
    // Each piece has been passed to Take; the array that held them is then released with free.
    free(array);
    // Enough pieces to grow the array several times; a separator of two characters.
    ASSERT_EQ(WideStrSplit(L"1::2::3::4::5::6::7", L"::", &array, &count), S_OK);
    ASSERT_EQ(count, 7u);
    for (size_t i = 0; i < count; ++i)
        EXPECT_EQ(Take(array[i]), std::to_wstring(i + 1));
    free(array);
    // The array starts non-null, so the empty input is shown to store nullptr and a zero count.
    array = reinterpret_cast<WCHAR**>(1);
    ASSERT_EQ(WideStrSplit(L"", L";", &array, &count), S_OK);
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(count, 0u);
    // An empty or null separator is rejected.
    EXPECT_EQ(WideStrSplit(L"a", L"", &array, &count), E_INVALIDARG);
    EXPECT_EQ(WideStrSplit(L"a", nullptr, &array, &count), E_INVALIDARG);
}

TEST(WideStrings, BuildersAndCases) {
    WCHAR* out = nullptr;
    // The separator goes after each full group of the given size but not after the last group:
    // "ABCDEF" in groups of 2 becomes "AB-CD-EF", and a trailing short group "G" stays as it is.
    ASSERT_EQ(WideStrInsertEvery(L"ABCDEF", L"-", 2, &out), S_OK);
    EXPECT_EQ(Take(out), L"AB-CD-EF");
    ASSERT_EQ(WideStrInsertEvery(L"ABCDEFG", L"--", 3, &out), S_OK);
    EXPECT_EQ(Take(out), L"ABC--DEF--G");
    // A zero group size and empty text are both rejected.
    EXPECT_EQ(WideStrInsertEvery(L"AB", L"-", 0, &out), E_INVALIDARG);
    EXPECT_EQ(WideStrInsertEvery(L"", L"-", 1, &out), E_INVALIDARG);
    // All five XML specials are replaced, quotes and apostrophes included.
    ASSERT_EQ(WideStrXmlEscape(L"<a href=\"x\">'&'</a>", &out), S_OK);
    EXPECT_EQ(Take(out), L"&lt;a href=&quot;x&quot;&gt;&apos;&amp;&apos;&lt;/a&gt;");
    ASSERT_EQ(WideStrJoinChar(L"dir", L'/', L"name", &out), S_OK);
    EXPECT_EQ(Take(out), L"dir/name");
    // Both case changes work in place on the array and return it; the digit and the space pass
    // through unchanged.
    WCHAR text[] = L"MiXeD 1";
    EXPECT_EQ(std::wstring(WideStrToLower(text)), L"mixed 1");
    EXPECT_EQ(std::wstring(WideStrToUpper(text)), L"MIXED 1");
    // Only the six ASCII white-space characters count. The no-break space 0xA0 does not, as the
    // next check shows.
    for (WCHAR c : std::wstring(L" \t\n\v\f\r"))
        EXPECT_EQ(IsSpaceChar(c), 1);
    EXPECT_EQ(IsSpaceChar(L'a'), 0);
    EXPECT_EQ(IsSpaceChar(0xA0), 0);
    char* copy = nullptr;
    // StrDupNarrow copies a narrow string and rejects null input.
    ASSERT_EQ(StrDupNarrow("narrow", &copy), S_OK);
    EXPECT_EQ(TakeNarrow(copy), "narrow");
    EXPECT_EQ(StrDupNarrow(nullptr, &copy), E_INVALIDARG);
}

// A cut part ends with '~' and the result never exceeds the maximum. For example, with 10,
// "averylongname.txt" keeps ".txt" and cuts the stem to "avery~". When even that cannot fit, both
// parts are cut, as in "n~.e~".
TEST(WideStrings, ShortenFileNameKeepsTheExtensionAndMarksCuts) {
    struct Case {
        size_t maximum;
        const WCHAR* name;
        const WCHAR* expected;
    } cases[] = {
        {20, L"short.txt", L"short.txt"},    {10, L"averylongname.txt", L"avery~.txt"},
        {8, L"averylongname", L"averylo~"},  {5, L"name.extension", L"n~.e~"},
        {9, L"a.verylongext", L"a.verylo~"}, {6, L".bashrc_long", L".bash~"},
    };
    for (const Case& c : cases) {
        WCHAR* out = nullptr;
        ASSERT_EQ(ShortenFileName(c.maximum, c.name, &out), S_OK);
        const std::wstring result = Take(out);
        EXPECT_EQ(result, c.expected);
        // Besides the exact text, the length limit is checked for each case.
        EXPECT_LE(result.size(), c.maximum);
    }
}

// ---------------------------------------------------------------------------
// UTF-8 and the codec
// ---------------------------------------------------------------------------

TEST(Utf8, DecodingRules) {
    struct Case {
        const char* utf8;
        HRESULT status;
        std::wstring expected;
    } cases[] = {
        {"A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", S_OK, L"A\u00E9\u20AC\U0001F600"},
        {"\xC3", E_INVALID_DATA, L""},             // runs past the end
        {"\x80", E_INVALID_DATA, L""},             // continuation byte as lead
        {"\xC3(", E_INVALID_DATA, L""},            // bad continuation
        {"\xC1\x81", S_OK, std::wstring(1, L'A')}, // overlong accepted
        // Overlong separators and dots decode to the characters themselves, so
        // name checks made on the decoded text see them.
        {"a\xC0\xAF\xC0\xAE\xE0\x80\xAE", S_OK, L"a/.."},
        {"\xED\xA0\x80", S_OK, std::wstring(1, static_cast<WCHAR>(0xD800))},
        {"\xF4\x90\x80\x80", S_OK, std::wstring(1, static_cast<WCHAR>(0x110000))},
    };
    for (const Case& c : cases) {
        WCHAR* wide = nullptr;
        // count starts at 99 so that a failure is shown to leave it untouched.
        size_t count = 99;
        ASSERT_EQ(Utf8ToWide(c.utf8, &wide, &count), c.status) << c.utf8;
        if (c.status == S_OK) {
            EXPECT_EQ(count, c.expected.size());
            EXPECT_EQ(Take(wide), c.expected);
        } else {
            EXPECT_EQ(wide, nullptr);
            EXPECT_EQ(count, 99u) << "out arguments untouched on failure";
        }
    }
    // Encoding writes the shortest form back.
    {
        WCHAR* decoded = nullptr;
        // The overlong forms decode to their characters, and a null count pointer is accepted.
        ASSERT_EQ(Utf8ToWide("\xC0\xAF\xF0\x80\x80\xAE", &decoded, nullptr), S_OK);
        char* encoded = nullptr;
        // Encoding the decoded text writes each character in its shortest form, so the overlong
        // input comes back as plain "/.".
        ASSERT_EQ(WideToUtf8(decoded, &encoded, nullptr), S_OK);
        free(decoded);
        EXPECT_EQ(TakeNarrow(encoded), "/.");
    }
    // C0 80 is an overlong U+0000; the text then holds an inner terminator.
    WCHAR* wide = nullptr;
    size_t count = 0;
    ASSERT_EQ(Utf8ToWide("\xC0\x80", &wide, &count), S_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(wide[0], 0);
    free(wide);
    // Null input is rejected before any output is written.
    EXPECT_EQ(Utf8ToWide(nullptr, &wide, &count), E_INVALIDARG);
}

TEST(Utf8, EncodingRules) {
    char* utf8 = nullptr;
    size_t bytes = 0;
    ASSERT_EQ(WideToUtf8(L"A\u00E9\u20AC\U0001F600", &utf8, &bytes), S_OK);
    // The four characters take 1, 2, 3 and 4 bytes, 10 in all, and the count excludes the
    // terminator.
    EXPECT_EQ(bytes, 10u);
    EXPECT_EQ(TakeNarrow(utf8), "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    // A value above U+10FFFF cannot be encoded and is refused.
    const WCHAR tooHigh[] = {0x110000, 0};
    EXPECT_EQ(WideToUtf8(tooHigh, &utf8, &bytes), E_INVALID_DATA);
    // A value with the top bit set is refused through EncodeUtf8 as well.
    const WCHAR negative[] = {static_cast<WCHAR>(0x80000000u), 0};
    EXPECT_EQ(EncodeUtf8(negative, &utf8, &bytes), E_INVALID_DATA);
    // A lone surrogate is encoded as three bytes, the same form that Utf8ToWide decodes back to
    // 0xD800.
    const WCHAR surrogate[] = {0xD800, 0};
    ASSERT_EQ(WideToUtf8(surrogate, &utf8, &bytes), S_OK);
    EXPECT_EQ(TakeNarrow(utf8), "\xED\xA0\x80");
}

TEST(Utf8, NToWideReadsOnlyTheGivenBytes) {
    // An unterminated heap block: reading past it would show under ASan.
    char* block = static_cast<char*>(malloc(4));
    memcpy(block, "ab\xC3\xA9", 4);
    WCHAR* wide = nullptr;
    size_t count = 0;
    // The length bounds the read, so the unterminated block gives three characters: two ASCII and
    // one two-byte.
    ASSERT_EQ(Utf8NToWide(block, 4, &wide, &count), S_OK);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(Take(wide), L"ab\u00E9");
    // Three bytes end inside the two-byte sequence, and that cut is reported as invalid data.
    EXPECT_EQ(Utf8NToWide(block, 3, &wide, &count), E_INVALID_DATA) << "cut sequence";
    free(block);
}

TEST(Utf8, CharCountStepsByLeadBytesAndStopsAtTheTerminator) {
    size_t count = 0;
    // One character each of 1, 2, 3 and 4 bytes gives a count of 4.
    ASSERT_EQ(Utf8CharCount("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", &count), S_OK);
    EXPECT_EQ(count, 4u);
    ASSERT_EQ(Utf8CharCount("", &count), S_OK);
    EXPECT_EQ(count, 0u);
    // A four-byte lead right before the terminator must not step past it.
    char* block = static_cast<char*>(malloc(2));
    // Two bytes are copied, the lead and the string's terminator, so the block ends right after
    // the terminator.
    memcpy(block, "\xF0", 2);
    ASSERT_EQ(Utf8CharCount(block, &count), S_OK);
    EXPECT_EQ(count, 1u);
    free(block);
    // A lead byte with bits 5 and 4 set below 0xF0 cannot occur in UTF-8 from a
    // lead-byte point of view; it is stepped over as four bytes and reported.
    CheckCounter checks;
    // 0xB0 is stepped over as a four-byte unit covering "xyz" too, so the count is 1 and one check
    // is raised.
    ASSERT_EQ(Utf8CharCount("\xB0xyz", &count), S_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(checks.count(), 1);
}

TEST(Utf8, Printable) {
    // The length is given explicitly; accented and Hangul letters pass.
    EXPECT_EQ(IsPrintableUtf8("plain text", 10), 1);
    EXPECT_EQ(IsPrintableUtf8("\xC3\xA9", 2), 1);
    EXPECT_EQ(IsPrintableUtf8("\xEC\x8A\x80", 3), 1) << "U+C280 is a Hangul syllable";
    // A tab, U+0085, DEL, a truncated sequence and null input all give 0.
    EXPECT_EQ(IsPrintableUtf8("a\tb", 3), 0);
    EXPECT_EQ(IsPrintableUtf8("\xC2\x85", 2), 0) << "U+0085";
    EXPECT_EQ(IsPrintableUtf8("\x7F", 1), 0);
    EXPECT_EQ(IsPrintableUtf8("\xC3", 1), 0);
    EXPECT_EQ(IsPrintableUtf8(nullptr, 0), 0);
}

TEST(Codec, Utf16Rules) {
    const WCHAR smiley[] = {0x1F600};
    uint16_t* utf16 = nullptr;
    size_t bytes = 0;
    // Lengths are in bytes: 4 is one WCHAR. U+1F600 becomes the pair D83D DE00, 4 bytes.
    ASSERT_EQ(WideToUtf16Bytes(smiley, 4, &utf16, &bytes), S_OK);
    ASSERT_EQ(bytes, 4u);
    EXPECT_EQ(utf16[0], 0xD83D);
    EXPECT_EQ(utf16[1], 0xDE00);
    FreeUtf16(utf16);
    const WCHAR tooHigh[] = {0x110000};
    // A value above U+10FFFF has no UTF-16 form and is refused.
    EXPECT_EQ(Ucs4ToUtf16(tooHigh, 4, &utf16, &bytes), E_INVALID_DATA);

    size_t needed = 0;
    const uint16_t loneLow[] = {0x41, 0xDC00};
    const uint16_t highAtEnd[] = {0x41, 0xD800};
    const uint16_t highThenA[] = {0xD800, 0x41};
    // A lone low surrogate, a high surrogate at the end and a high surrogate followed by a
    // non-surrogate are all invalid. The length 4 covers exactly two units.
    EXPECT_EQ(Utf16ToUtf8Length(loneLow, 4, &needed), E_INVALID_DATA);
    EXPECT_EQ(Utf16ToUtf8Length(highAtEnd, 4, &needed), E_INVALID_DATA);
    EXPECT_EQ(Utf16ToUtf8Length(highThenA, 4, &needed), E_INVALID_DATA);
    const uint16_t mixed[] = {0x41, 0xE9, 0x20AC, 0xD83D, 0xDE00};
    // A, é, € and the pair need 1, 2, 3 and 4 bytes of UTF-8, 10 in total.
    ASSERT_EQ(Utf16ToUtf8Length(mixed, sizeof mixed, &needed), S_OK);
    EXPECT_EQ(needed, 1u + 2 + 3 + 4);

    WCHAR* ucs4 = nullptr;
    size_t ucs4Bytes = 0, count = 0;
    // Five UTF-16 units hold four characters, and at 4 bytes each that is 16 bytes of UCS-4.
    ASSERT_EQ(Utf16ToUcs4Alloc(mixed, sizeof mixed, &ucs4, &ucs4Bytes, &count), S_OK);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(ucs4Bytes, 16u);
    EXPECT_EQ(std::wstring(ucs4, count), L"A\u00E9\u20AC\U0001F600");
    free(ucs4);
    // An odd byte length cannot hold whole 16-bit units and is refused.
    EXPECT_EQ(Utf16ToUcs4Alloc(mixed, 3, &ucs4, &ucs4Bytes, &count), E_INVALID_DATA)
        << "odd byte length";
    // A null output pointer is rejected.
    EXPECT_EQ(Utf16ToUcs4Alloc(mixed, 2, nullptr, &ucs4Bytes, &count), E_INVALIDARG);
}

TEST(Codec, RoundTripsBetweenTheThreeForms) {
    // The text includes the highest code point, U+10FFFF, and a character outside the BMP that
    // needs a surrogate pair.
    const std::wstring text = L"Zo\u00EB \u03A3\u03C3 \u4E2D\u6587 \U0001D11E\U0010FFFF!";
    char* utf8 = nullptr;
    size_t utf8Bytes = 0;
    // Ucs4ToUtf8Alloc takes a character count, not bytes.
    ASSERT_EQ(Ucs4ToUtf8Alloc(text.data(), text.size(), &utf8, &utf8Bytes), S_OK);
    // The holder frees utf8 when the test ends, because utf8 is used again by the later checks.
    Narrow utf8Holder(utf8);
    uint16_t* utf16 = nullptr;
    size_t utf16Bytes = 0;
    ASSERT_EQ(Utf8ToUtf16Alloc(utf8, utf8Bytes, &utf16, &utf16Bytes), S_OK);
    size_t predicted = 0;
    // The length function must predict exactly what the allocating conversion produced.
    ASSERT_EQ(Utf8ToUtf16Length(utf8, utf8Bytes, &predicted), S_OK);
    EXPECT_EQ(predicted, utf16Bytes);
    char* back = nullptr;
    size_t backBytes = 0;
    ASSERT_EQ(Utf16ToUtf8Alloc(utf16, utf16Bytes, &back, &backBytes), S_OK);
    // Going from UTF-16 back to UTF-8 must reproduce the original bytes exactly.
    EXPECT_EQ(std::string(back, backBytes), std::string(utf8, utf8Bytes));
    free(back);
    WCHAR* ucs4 = nullptr;
    size_t count = 0;
    ASSERT_EQ(Utf8ToUcs4Alloc(utf8, utf8Bytes, &ucs4, &count), S_OK);
    EXPECT_EQ(std::wstring(ucs4, count), text);
    free(ucs4);

    // Caller buffers: exact fit succeeds, one byte less fails without writing past.
    std::vector<char> exact(utf8Bytes);
    size_t capacity = exact.size();
    // capacity is in bytes both ways: it holds the room on entry and the bytes written on return.
    ASSERT_EQ(Utf16ToUtf8(utf16, utf16Bytes, exact.data(), &capacity), S_OK);
    EXPECT_EQ(capacity, utf8Bytes);
    capacity = utf8Bytes - 1;
    EXPECT_EQ(Utf16ToUtf8(utf16, utf16Bytes, exact.data(), &capacity), E_TOO_SMALL);
    // The unit array is sized from the byte count, two bytes per UTF-16 unit.
    std::vector<uint16_t> units(utf16Bytes / 2);
    capacity = utf16Bytes;
    ASSERT_EQ(Utf8ToUtf16(utf8, utf8Bytes, units.data(), &capacity), S_OK);
    EXPECT_EQ(capacity, utf16Bytes);
    capacity = utf16Bytes - 1; // the final pair no longer fits
    EXPECT_EQ(Utf8ToUtf16(utf8, utf8Bytes, units.data(), &capacity), E_TOO_SMALL);
    FreeUtf16(utf16);

    // F4 90 80 80 decodes above U+10FFFF, which UTF-16 cannot hold.
    EXPECT_EQ(Utf8ToUtf16Alloc("\xF4\x90\x80\x80", 4, &utf16, &utf16Bytes), E_INVALID_DATA)
        << "above U+10FFFF";
    // Zero-length input gives a zero-length result.
    ASSERT_EQ(Utf8ToUtf16Alloc("", 0, &utf16, &utf16Bytes), S_OK);
    EXPECT_EQ(utf16Bytes, 0u);
    FreeUtf16(utf16);
    const uint16_t withZero[] = {'a', 'b', 0, 'c'};
    // Counting stops at the first zero unit or at the limit, whichever comes first: 2 with a limit
    // of 4, 1 with a limit of 1.
    EXPECT_EQ(Utf16LengthN(withZero, 4), 2u);
    EXPECT_EQ(Utf16LengthN(withZero, 1), 1u);
}

// ---------------------------------------------------------------------------
// Case folding
// ---------------------------------------------------------------------------

TEST(CaseFolding, TableShape) {
    size_t pairs = 0;
    for (uint32_t bucket = 0; bucket < 256; ++bucket) {
        size_t used = 0;
        // A slot whose key is 0 is empty. A bucket's used slots come first, and the first empty
        // slot ends them.
        while (used < 9 && kTable[bucket][used][0] != 0)
            ++used;
        // At most 8 of the 9 slots may be used, so every bucket keeps at least one empty slot.
        EXPECT_LE(used, 8u) << "bucket " << bucket;
        for (size_t slot = 0; slot < used; ++slot) {
            const uint32_t cp = kTable[bucket][slot][0];
            // A key belongs in the bucket given by its low byte xored with its next two bytes; for
            // example 0x212A gives 0x2A ^ 0x21 = 0x0B.
            EXPECT_EQ((cp ^ (cp >> 8) ^ (cp >> 16)) & 0xFF, bucket) << std::hex << cp;
            // Keys fit in 16 bits, so nothing above the BMP is in the table.
            EXPECT_LE(cp, 0xFFFFu);
            // CaseFoldChar must give the same mapping the table stores for each key.
            EXPECT_EQ(CaseFoldChar(static_cast<WCHAR>(cp)),
                      static_cast<WCHAR>(kTable[bucket][slot][1]));
        }
        // All slots after the first empty one must be zero, so no entry hides behind a gap.
        for (size_t slot = used; slot < 9; ++slot)
            EXPECT_EQ(kTable[bucket][slot][0], 0u);
        pairs += used;
    }
    // The total must match the 1010 pairs the generator reports.
    EXPECT_EQ(pairs, 1010u);
}

TEST(CaseFolding, Examples) {
    struct Case {
        uint32_t from, to;
    } cases[] = {
        {0x41, 0x61},       {0x61, 0x61},    {0x1E9E, 0xDF},   {0x3C2, 0x3C3}, {0xB5, 0x3BC},
        {0x17F, 0x73},      {0x3D0, 0x3B2},  {0x1F88, 0x1F80}, {0x212A, 0x6B}, {0x130, 0x130},
        {0x10400, 0x10400}, {0x2C62, 0x26B}, {0xA7AA, 0xA7AA}, // assigned after 6.0
    };
    // Characters not in the table come back unchanged, as U+0130, U+10400 and U+A7AA show.
    for (const Case& c : cases)
        EXPECT_EQ(static_cast<uint32_t>(CaseFoldChar(static_cast<WCHAR>(c.from))), c.to)
            << std::hex << c.from;
}

TEST(CaseFolding, InPlace) {
    WCHAR ucs4[] = {L'A', 0x3A3, 0x10400, L'z'};
    // The length is in bytes, and U+10400, being outside the table, is left alone.
    ASSERT_EQ(CaseFoldUcs4InPlace(ucs4, sizeof ucs4), S_OK);
    EXPECT_EQ(std::wstring(ucs4, 4), (std::wstring{L'a', 0x3C3, 0x10400, L'z'}));

    char utf8[] = "ABC \xC3\x89t\xC3\xA9 \xCE\xA3";
    // The folded UTF-8 has the same byte lengths as the input, so it can be rewritten in place.
    ASSERT_EQ(CaseFoldUtf8InPlace(utf8, strlen(utf8)), S_OK);
    EXPECT_STREQ(utf8, "abc \xC3\xA9t\xC3\xA9 \xCF\x83");

    // KELVIN SIGN (3 bytes) folds to 'k' (1 byte); the following text is untouched.
    char kelvin[] = "a\xE2\x84\xAAZ";
    // A fold that would shrink the text is refused with E_INTERNAL, and the buffer is left
    // unchanged.
    EXPECT_EQ(CaseFoldUtf8InPlace(kelvin, 5), E_INTERNAL);
    EXPECT_STREQ(kelvin, "a\xE2\x84\xAAZ");
    // U+023A (2 bytes) folds to U+2C65 (3 bytes): at the end it cannot fit.
    char grows[] = "\xC8\xBA";
    // When the growing character is at the end of the buffer, the refusal is E_TOO_SMALL instead.
    EXPECT_EQ(CaseFoldUtf8InPlace(grows, 2), E_TOO_SMALL);
    char growsInside[] = "\xC8\xBAxy";
    // The same growth with text after it gives E_INTERNAL, again with no partial write.
    EXPECT_EQ(CaseFoldUtf8InPlace(growsInside, 4), E_INTERNAL);
    EXPECT_STREQ(growsInside, "\xC8\xBAxy");
    char bad[] = "a\xC3";
    // A truncated sequence is reported as invalid data.
    EXPECT_EQ(CaseFoldUtf8InPlace(bad, 2), E_INVALID_DATA);

    uint16_t utf16[] = {'H', 0x1E9E, 0xD801, 0xDC00, 0x212A};
    // Pairs are kept as they are, and U+1E9E and the Kelvin sign fold within one unit each.
    ASSERT_EQ(CaseFoldUtf16InPlace(utf16, sizeof utf16), S_OK);
    const uint16_t folded[] = {'h', 0xDF, 0xD801, 0xDC00, 'k'};
    EXPECT_EQ(memcmp(utf16, folded, sizeof folded), 0);
    uint16_t lone[] = {0xDC00};
    // A lone low surrogate is refused.
    EXPECT_EQ(CaseFoldUtf16InPlace(lone, 2), E_INVALID_DATA);
}

TEST(CaseFolding, CompareNoCaseUtf16) {
    const uint16_t a[] = {'S', 't', 'r', 0x1E9E, 0xD801, 0xDC00, 0};
    const uint16_t b[] = {'s', 'T', 'R', 0xDF, 0xD801, 0xDC00, 0};
    const uint16_t c[] = {'s', 't', 'x', 0};
    int difference = 99;
    // A limit of 0 compares up to the terminators; the folded forms match, so the difference is 0.
    ASSERT_EQ(CompareNoCaseUtf16(a, b, 0, &difference), S_OK);
    EXPECT_EQ(difference, 0);
    ASSERT_EQ(CompareNoCaseUtf16(a, c, 0, &difference), S_OK);
    // The difference is the folded first unit that differs: 'r' - 'x'.
    EXPECT_EQ(difference, 'r' - 'x');
    ASSERT_EQ(CompareNoCaseUtf16(a, c, 2, &difference), S_OK);
    // A limit of 2 stops before the differing third unit.
    EXPECT_EQ(difference, 0) << "only the first two units";
    const uint16_t shorter[] = {'S', 't', 0};
    ASSERT_EQ(CompareNoCaseUtf16(a, shorter, 0, &difference), S_OK);
    // At the terminator of the shorter string, 'r' is compared with 0, so the difference is 'r'.
    EXPECT_EQ(difference, 'r');
    const uint16_t broken[] = {'s', 0xDC00, 0};
    // A lone surrogate in either string makes the comparison fail.
    EXPECT_EQ(CompareNoCaseUtf16(a, broken, 0, &difference), E_INVALID_DATA);
}

// ---------------------------------------------------------------------------
// Character sets
// ---------------------------------------------------------------------------

TEST(Charsets, NamesAndCodes) {
    uint32_t code = 0;
    // The narrow and wide overloads map names to the same codes. "BIG5" finding 21 shows that
    // upper-case names are accepted.
    ASSERT_EQ(CharsetFromName("UTF-8", &code), S_OK);
    EXPECT_EQ(code, 3u);
    ASSERT_EQ(CharsetFromName(L"Shift_JIS", &code), S_OK);
    EXPECT_EQ(code, 18u);
    ASSERT_EQ(CharsetFromName("BIG5", &code), S_OK);
    EXPECT_EQ(code, 21u);
    // "latin1" is not one of the names, and a name with extra characters after a known one is not
    // matched.
    EXPECT_EQ(CharsetFromName("latin1", &code), E_NOTFOUND);
    EXPECT_EQ(CharsetFromName(L"utf-8x", &code), E_NOTFOUND);
    void* out = nullptr;
    // Codes outside 1 to 21, here 0 as the target and 22 as the source, are rejected.
    EXPECT_EQ(ConvertCharset(0, 3, "a", 1, &out, nullptr), E_INVALIDARG);
    EXPECT_EQ(ConvertCharset(3, 22, "a", 1, &out, nullptr), E_INVALIDARG);
}

TEST(Charsets, Utf16PairToWideAndCopies) {
    const uint16_t text[] = {0x41, 0xD83D, 0xDE00};
    void* out = nullptr;
    size_t bytes = 0;
    // The surrogate pair becomes one wide character: 8 bytes for two characters, not counting the
    // terminator that follows.
    ASSERT_EQ(ConvertCharset(1, 2, text, sizeof text, &out, &bytes), S_OK);
    EXPECT_EQ(bytes, 8u);
    EXPECT_EQ(std::wstring(static_cast<WCHAR*>(out)), L"A\U0001F600") << "terminated";
    free(out);
    // With the same code on both sides, the bytes are copied unchanged and terminated.
    ASSERT_EQ(ConvertCharset(7, 7, "\xE9t\xE9", 3, &out, &bytes), S_OK);
    EXPECT_EQ(bytes, 3u);
    EXPECT_STREQ(static_cast<char*>(out), "\xE9t\xE9");
    free(out);
    // Bytes that are not windows-1252 ... and text that UTF-8 cannot take.
    EXPECT_EQ(ConvertCharset(1, 3, "\xC3", 1, &out, &bytes), E_INVALIDARG);
    const WCHAR han[] = {0x4E2D};
    // Code 20 cannot represent U+4E2D, so the conversion is refused.
    EXPECT_EQ(ConvertCharset(20, 1, han, 4, &out, &bytes), E_INVALIDARG);
}

namespace allocator {
// Count every call that goes through the pair, so the test can check that each buffer obtained was
// given back.
int allocations = 0, frees = 0;
void* Allocate(size_t size) {
    ++allocations;
    return malloc(size);
}
void Release(void* p) {
    ++frees;
    free(p);
}
} // namespace allocator

TEST(Charsets, GrowsThroughTheCallersAllocator) {
    // 200 one-byte characters become 800 bytes: the buffer grows three times.
    const std::string latin(200, '\xE9');
    allocator::allocations = allocator::frees = 0;
    WCHAR* wide = nullptr;
    size_t count = 0;
    void* out = nullptr;
    size_t bytes = 0;
    ASSERT_EQ(ConvertCharsetEx(1, 7, latin.data(), latin.size(), &out, &bytes, &allocator::Allocate,
                               &allocator::Release),
              S_OK);
    wide = static_cast<WCHAR*>(out);
    EXPECT_EQ(bytes, 800u);
    EXPECT_EQ(std::wstring(wide), std::wstring(200, L'\u00E9'));
    // At least four allocations show that the buffer grew, and all but the returned buffer must
    // have been released.
    EXPECT_GE(allocator::allocations, 4);
    EXPECT_EQ(allocator::frees, allocator::allocations - 1) << "every old buffer given back";
    // The result was obtained through the caller's allocator, so it is released through the
    // matching function.
    allocator::Release(wide);
    // A failure hands its buffer back too.
    allocator::allocations = allocator::frees = 0;
    EXPECT_EQ(ConvertCharsetEx(1, 3, "ok\xFF", 3, &out, &bytes, &allocator::Allocate,
                               &allocator::Release),
              E_INVALIDARG);
    // On failure no buffer is kept, so the frees equal the allocations.
    EXPECT_EQ(allocator::frees, allocator::allocations);
    // UTF-16 helpers through the same pair.
    const uint16_t utf16[] = {'h', 0xE9, 0};
    ASSERT_EQ(Utf16ToWide(utf16, &wide, &count, &allocator::Allocate, &allocator::Release), S_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(std::wstring(wide), L"h\u00E9");
    uint16_t* back = nullptr;
    size_t units = 0;
    // The count excludes the terminator, but the buffer holds it, so the memcmp covers all three
    // units.
    ASSERT_EQ(WideToUtf16(wide, &back, &units), S_OK);
    EXPECT_EQ(units, 2u);
    EXPECT_EQ(memcmp(back, utf16, sizeof utf16), 0) << "with its terminator";
    free(back);
    allocator::Release(wide);
    // With a limit of one unit, only 'h' is read.
    ASSERT_EQ(Utf16NToWide(utf16, 1, &wide, &count), S_OK);
    EXPECT_EQ(Take(wide), L"h");
}

TEST(Charsets, LocaleConversions) {
    LocaleScope utf8("C.UTF-8");
    ASSERT_TRUE(utf8.ok());
    WCHAR* wide = nullptr;
    size_t count = 0;
    // The count is in wide characters: six from nine bytes of UTF-8.
    ASSERT_EQ(LocaleToWide("caf\xC3\xA9 \xE2\x82\xAC", &wide, &count), S_OK);
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(Take(wide), L"caf\u00E9 \u20AC");
    char* text = nullptr;
    size_t bytes = 0;
    // bytes is the length of the locale text without its terminator: 5 for "café".
    ASSERT_EQ(WideToLocale(L"caf\u00E9", &text, &bytes), S_OK);
    EXPECT_EQ(bytes, 5u);
    EXPECT_EQ(TakeNarrow(text), "caf\xC3\xA9");
    // An invalid byte in the locale encoding is reported as the HRESULT form of EILSEQ.
    EXPECT_EQ(LocaleToWide("\xFF", &wide, &count), HResultFromErrno(EILSEQ));

    WCHAR buffer[4];
    // The limit counts source bytes with the terminator: "abcd" needs 5 and fails at 4, while two
    // two-byte characters need 5 and fit at 5.
    ASSERT_EQ(LocaleToWideBuf("abc", buffer, 4), S_OK);
    EXPECT_EQ(std::wstring(buffer), L"abc");
    EXPECT_EQ(LocaleToWideBuf("abcd", buffer, 4), E_OUTOFMEMORY) << "capacity bytes";
    ASSERT_EQ(LocaleToWideBuf("\xC3\xA9\xC3\xA9", buffer, 5), S_OK);
    EXPECT_EQ(std::wstring(buffer), L"\u00E9\u00E9");

    // Every Latin-1 byte maps to the code point of the same value.
    ASSERT_EQ(Latin1ToWide("\xE9\xFF", &wide, &count), S_OK);
    EXPECT_EQ(Take(wide), L"\u00E9\u00FF");
    ASSERT_EQ(WideToLatin1(L"\u00E9", &text, &bytes), S_OK);
    EXPECT_EQ(TakeNarrow(text), "\xE9");
    // The euro sign is outside Latin-1, so the conversion fails with this status.
    EXPECT_EQ(WideToLatin1(L"\u20AC", &text, &bytes), static_cast<HRESULT>(0x80610054u))
        << "EILSEQ through the general errno rule";

    // In the C locale, é has no narrow form and WideToLocale fails.
    LocaleScope ascii("C");
    EXPECT_EQ(WideToLocale(L"\u00E9", &text, &bytes), HResultFromErrno(EILSEQ));
}

TEST(Charsets, MbsToCountedString) {
    LocaleScope utf8("C.UTF-8");
    ASSERT_TRUE(utf8.ok());
    // Not terminated: only byteLength bytes may be read.
    char* block = static_cast<char*>(malloc(5));
    memcpy(block, "ab\xC3\xA9z", 5);
    // Only 3 of the 5 bytes are read. The result has room for three characters, 12 bytes; the cut
    // é is left out and its slot stays zero.
    CountedString counted = MbsToCountedString(block, 3);
    ASSERT_NE(counted, nullptr);
    EXPECT_EQ(CountedStringByteLen(counted), 12u);
    EXPECT_EQ(std::wstring(counted), L"ab") << "the cut sequence is left out, the rest zero";
    CountedStringFree(counted);
    {
        CheckCounter checks;
        // Five bytes decode to four characters, and the mismatch between bytes and characters
        // raises one check.
        counted = MbsToCountedString(block, 5);
        ASSERT_NE(counted, nullptr);
        EXPECT_EQ(CountedStringByteLen(counted), 20u);
        EXPECT_EQ(std::wstring(counted), L"ab\u00E9z");
        EXPECT_EQ(checks.count(), 1) << "four characters from five bytes";
        CountedStringFree(counted);
    }
    free(block);
    // Bytes that are invalid in UTF-8 give a null result.
    EXPECT_EQ(MbsToCountedString("\xFF\xFE", 2), nullptr);
}

TEST(Charsets, PrintLocale) {
    LocaleScope utf8("C.UTF-8");
    ASSERT_TRUE(utf8.ok());
    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    // The lambda forwards its own argument list, so FilePrintLocaleV gets a real va_list from a
    // variadic call.
    auto print = [&](const WCHAR* format, ...) {
        va_list arguments;
        va_start(arguments, format);
        HRESULT hr = FilePrintLocaleV(file, format, arguments);
        va_end(arguments);
        return hr;
    };
    // The format is wide and %s takes a narrow argument. The text is written in the locale's
    // UTF-8.
    ASSERT_EQ(print(L"\u00E9 %s %d\n", "narrow", 42), S_OK);
    // The file is rewound so the written line can be read back from the start.
    rewind(file);
    char line[64] = {};
    ASSERT_NE(fgets(line, sizeof line, file), nullptr);
    EXPECT_STREQ(line, "\xC3\xA9 narrow 42\n");
    fclose(file);
}

// ---------------------------------------------------------------------------
// Qt
// ---------------------------------------------------------------------------

TEST(QtInterop, Conversions) {
    WCHAR* wide = nullptr;
    // QString holds the emoji as a UTF-16 pair, which must become one wide character followed by
    // the terminator.
    ASSERT_EQ(QStringToWide(QString::fromUtf8("a\xF0\x9F\x98\x80"), &wide), S_OK);
    EXPECT_EQ(wide[1], 0x1F600);
    EXPECT_EQ(wide[2], 0) << "the pair is one code point";
    free(wide);
    // A null QString gives an allocated empty string, not a null pointer.
    ASSERT_EQ(QStringToWide(QString(), &wide), S_OK);
    EXPECT_EQ(Take(wide), L"");
    char* utf8 = nullptr;
    ASSERT_EQ(QStringToUtf8(QString::fromUtf8("\xC3\xA9t\xC3\xA9"), &utf8), S_OK);
    EXPECT_EQ(TakeNarrow(utf8), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(QStringToUtf8(QString(), nullptr), E_INVALIDARG);
    // The length 11 covers only "<b>&\"x\"</b>", so "tail" is not escaped or copied.
    ASSERT_EQ(WideToHtmlEscaped(L"<b>&\"x\"</b>tail", 11, &wide), S_OK);
    EXPECT_EQ(Take(wide), L"&lt;b&gt;&amp;&quot;x&quot;&lt;/b&gt;");
    EXPECT_EQ(WideToHtmlEscaped(nullptr, 0, &wide), E_INVALIDARG);
    QList<WCHAR*> list;
    list.append(wcsdup(L"one"));
    list.append(wcsdup(L"two"));
    // Each element is freed and the list emptied; a null list is accepted.
    FreeWideStrQList(&list);
    EXPECT_TRUE(list.isEmpty());
    FreeWideStrQList(nullptr);
    CountedString counted = nullptr;
    ASSERT_EQ(QStringToCountedString(QStringLiteral("abc"), &counted), S_OK);
    EXPECT_EQ(CountedStringLen(counted), 3u);
    EXPECT_EQ(std::wstring(counted), L"abc");
    CountedStringFree(counted);
}

// ---------------------------------------------------------------------------
// Counted strings
// ---------------------------------------------------------------------------

TEST(CountedStrings, Layout) {
    // An empty counted string has byte length 0 and still holds a terminator.
    CountedString empty = CountedStringDup(L"");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(CountedStringByteLen(empty), 0u);
    EXPECT_EQ(empty[0], 0);
    CountedStringFree(empty);

    // The length is stored in the 4 bytes before the returned pointer. Three bytes make no whole
    // wide character, so CountedStringLen is 0.
    CountedString three = CountedStringAllocBytes(nullptr, 3);
    ASSERT_NE(three, nullptr);
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(three);
    uint32_t stored;
    memcpy(&stored, raw - 4, 4);
    EXPECT_EQ(stored, 3u);
    EXPECT_EQ(CountedStringByteLen(three), 3u);
    EXPECT_EQ(CountedStringLen(three), 0u);
    // After the data comes a zero of full WCHAR width, bytes 3 to 6, so the value is also
    // terminated as wide text.
    for (int i = 3; i < 7; ++i)
        EXPECT_EQ(raw[i], 0) << "terminator byte " << i;
    CountedStringFree(three);

    CountedString text = CountedStringDup(L"text");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(CountedStringByteLen(text), 16u);
    EXPECT_EQ(CountedStringLen(text), 4u);
    EXPECT_EQ(wcslen(text), 4u) << "usable as a wide string";
    // Binary data with zero bytes inside is copied by length.
    const uint8_t bytes[] = {1, 0, 2, 0, 3};
    CountedString binary = CountedStringAllocBytes(bytes, 5);
    EXPECT_EQ(memcmp(binary, bytes, 5), 0);
    CountedStringFree(binary);

    // A null string has length 0, may be freed, and duplicating it gives null.
    EXPECT_EQ(CountedStringByteLen(nullptr), 0u);
    EXPECT_EQ(CountedStringLen(nullptr), 0u);
    CountedStringFree(nullptr);
    EXPECT_EQ(CountedStringDup(nullptr), nullptr);
    // A byte length of UINT32_MAX is refused with a null result.
    EXPECT_EQ(CountedStringAllocBytes(nullptr, UINT32_MAX), nullptr);

    // Reallocation from the old value itself.
    ASSERT_EQ(CountedStringReallocLen(&text, text + 1, 2), TRUE);
    EXPECT_EQ(std::wstring(text), L"ex");
    ASSERT_EQ(CountedStringRealloc(&text, L"longer text"), TRUE);
    EXPECT_EQ(CountedStringLen(text), 11u);
    CountedString kept = text;
    // An impossible length returns FALSE and leaves the old string in place.
    EXPECT_EQ(CountedStringReallocLen(&text, nullptr, SIZE_MAX / 2), FALSE);
    EXPECT_EQ(text, kept) << "unchanged on failure";
    CountedStringFree(text);

    CountedString fromUtf8 = Utf8ToCountedString("\xC3\xA9t\xC3\xA9");
    ASSERT_NE(fromUtf8, nullptr);
    EXPECT_EQ(std::wstring(fromUtf8), L"\u00E9t\u00E9");
    CountedStringFree(fromUtf8);
    // A truncated UTF-8 sequence gives a null result.
    EXPECT_EQ(Utf8ToCountedString("\xC3"), nullptr);
}

// ---------------------------------------------------------------------------
// GUIDs
// ---------------------------------------------------------------------------

TEST(Guids, ParseAndFormat) {
    const WCHAR* text = L"{00112233-4455-6677-8899-AABBCCDDEEFF}";
    GUID guid{};
    // Lower-case hex is accepted, and the output is upper case.
    ASSERT_EQ(ParseGuid(L"{00112233-4455-6677-8899-aabbccddeeff}", &guid), S_OK);
    EXPECT_EQ(guid.Data1, 0x00112233u);
    EXPECT_EQ(guid.Data2, 0x4455);
    EXPECT_EQ(guid.Data3, 0x6677);
    const uint8_t data4[] = {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    EXPECT_EQ(memcmp(guid.Data4, data4, 8), 0);
    WCHAR buffer[39];
    // The return value counts the terminator: 38 characters plus 1.
    EXPECT_EQ(FormatGuid(guid, buffer, 39), 39);
    EXPECT_EQ(std::wstring(buffer), text);
    wmemset(buffer, L'#', 39);
    // A buffer one character short returns 0 and writes nothing.
    EXPECT_EQ(FormatGuid(guid, buffer, 38), 0);
    EXPECT_EQ(buffer[0], L'#') << "nothing written";
    EXPECT_EQ(Take(FormatGuidAlloc(guid)), text);
    CountedString counted = FormatGuidCountedString(guid);
    ASSERT_NE(counted, nullptr);
    // The counted form holds the 38 characters without the terminator.
    EXPECT_EQ(CountedStringLen(counted), 38u);
    EXPECT_EQ(std::wstring(counted), text);
    CountedStringFree(counted);

    const WCHAR* bad[] = {
        L"{00112233-4455-6677-8899-AABBCCDDEEF}",  L"{00112233-4455-6677-8899-AABBCCDDEEFF0}",
        L"00112233-4455-6677-8899-AABBCCDDEEFF}",  L"{00112233-4455-6677-8899-AABBCCDDEEFF",
        L"{001122334-455-6677-8899-AABBCCDDEEFF}", L"{00112233-4455-6677-8899-AABBCCDDEEFg}",
        L"{00112233_4455-6677-8899-AABBCCDDEEFF}", L"",
        L"(00112233-4455-6677-8899-AABBCCDDEEFF)",
    };
    for (const WCHAR* b : bad) {
        // Each failed parse must leave the output GUID as it was.
        GUID untouched = guid;
        EXPECT_EQ(ParseGuid(b, &untouched), CO_E_CLASSSTRING) << b;
        EXPECT_EQ(untouched, guid);
    }
    // Null text is accepted and gives the all-zero GUID.
    ASSERT_EQ(ParseGuid(nullptr, &guid), S_OK);
    EXPECT_EQ(guid, GUID{});
}

TEST(Guids, GeneratedValuesDiffer) {
    GUID a{}, b{};
    ASSERT_EQ(GenerateGuid(&a), S_OK);
    ASSERT_EQ(GenerateGuid(&b), S_OK);
    // Two calls must differ, and neither may be all zero.
    EXPECT_NE(a, b);
    EXPECT_NE(a, GUID{});
}

// ---------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------

TEST(NumberText, FormatRadix) {
    WCHAR buffer[66];
    // buffer has room for the 64 binary digits of the largest value plus a terminator.
    ASSERT_EQ(FormatUInt64Radix(255, buffer, 16), S_OK);
    EXPECT_EQ(std::wstring(buffer), L"ff");
    ASSERT_EQ(FormatUInt64Radix(0, buffer, 10), S_OK);
    EXPECT_EQ(std::wstring(buffer), L"0");
    ASSERT_EQ(FormatUInt64Radix(UINT64_MAX, buffer, 3), S_OK);
    EXPECT_EQ(std::wstring(buffer), L"11112220022122120101211020120210210211220");
    ASSERT_EQ(FormatUInt64Radix(UINT64_MAX, buffer, 31), S_OK);
    EXPECT_EQ(std::wstring(buffer), L"nd075ib45k86f");
    // Radix 0, 1, 2, 32 and 36 are rejected, while 3, 10, 16 and 31 work above.
    for (unsigned radix : {0u, 1u, 2u, 32u, 36u})
        EXPECT_EQ(FormatUInt64Radix(5, buffer, radix), E_INVALIDARG) << radix;
    EXPECT_EQ(FormatUInt64Radix(5, nullptr, 10), E_INVALIDARG);
}

TEST(NumberText, IntToWideStr) {
    struct Case {
        int32_t value;
        int radix;
        const WCHAR* expected;
    } cases[] = {
        {-255, 16, L"-ff"},
        {INT32_MIN, 10, L"-2147483648"},
        {INT32_MIN, 2, L"-10000000000000000000000000000000"},
        {INT32_MAX, 36, L"zik0zj"},
        {0, 10, L"0"},
        {7, 1, L""},
        {7, 37, L""},
    };
    for (const Case& c : cases) {
        WCHAR* out = nullptr;
        ASSERT_EQ(IntToWideStr(c.value, c.radix, &out), S_OK);
        EXPECT_EQ(Take(out), c.expected) << c.value << " radix " << c.radix;
    }
}

TEST(NumberText, NarrowParsersAndInt32) {
    uint64_t u = 0;
    WCHAR* rest = nullptr;
    // With base 0, the leading spaces are skipped and "0x" selects hex; the rest of the text
    // starts at the first character that is not a digit.
    ASSERT_EQ(ParseULong(L"  0x1fZ tail", 0, &u, &rest), S_OK);
    EXPECT_EQ(u, 31u);
    EXPECT_EQ(Take(rest), L"Z tail");
    int64_t s = 0;
    ASSERT_EQ(ParseLong(L"-42abc", 10, &s, nullptr), S_OK);
    EXPECT_EQ(s, -42);
    int32_t i = 0;
    // 4294967297 is 2^32 + 1, and only its low 32 bits, 1, are kept.
    ASSERT_EQ(ParseInt(L"4294967297", &i), S_OK);
    EXPECT_EQ(i, 1) << "the low 32 bits";
    ASSERT_EQ(ParseInt(L"-17", &i), S_OK);
    EXPECT_EQ(i, -17);

    // errno is preset so that success is shown to clear it.
    errno = 5;
    EXPECT_EQ(WideStrToInt32(L"42"), 42);
    EXPECT_EQ(errno, 0);
    // Values out of range give INT32_MAX or INT32_MIN and set ERANGE.
    EXPECT_EQ(WideStrToInt32(L"3000000000"), INT32_MAX);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(WideStrToInt32(L"-3000000000"), INT32_MIN);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(WideStrToInt32(L"99999999999999999999999"), INT32_MAX);
    EXPECT_EQ(errno, ERANGE);
}

// ---------------------------------------------------------------------------
// Formatted strings
// ---------------------------------------------------------------------------

HRESULT FormatV(WCHAR** out, const WCHAR* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    HRESULT hr = FormatAllocV(out, format, arguments);
    va_end(arguments);
    return hr;
}

// Wraps FormatLengthV in the same way.
HRESULT LengthV(size_t* length, const WCHAR* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    HRESULT hr = FormatLengthV(length, format, arguments);
    va_end(arguments);
    return hr;
}

TEST(Formatting, AllocAndFriends) {
    LocaleScope utf8("C.UTF-8");
    ASSERT_TRUE(utf8.ok());
    WCHAR* out = nullptr;
    // %ls takes wide text and %hs takes narrow text decoded through the locale.
    ASSERT_EQ(FormatAlloc(&out, L"%ls|%hs|%d|%08X", L"w\u00E9", "n\xC3\xA9", -3, 0xBEEFu), S_OK);
    EXPECT_EQ(Take(out), L"w\u00E9|n\u00E9|-3|0000BEEF");
    ASSERT_EQ(FormatV(&out, L"%ls=%u", L"key", 7u), S_OK);
    EXPECT_EQ(Take(out), L"key=7");
    // With no argument list, the format comes back as it is, with "%%" not collapsed.
    ASSERT_EQ(FormatAllocV(&out, L"100%% %d", nullptr), S_OK);
    EXPECT_EQ(Take(out), L"100%% %d") << "no list: the format itself";

    // Longer than the first buffers, and right at their edges.
    for (size_t length : {254u, 255u, 256u, 511u, 5000u, 100000u}) {
        const std::wstring text(length, L'x');
        ASSERT_EQ(FormatAlloc(&out, L"%ls", text.c_str()), S_OK) << length;
        EXPECT_EQ(Take(out), text);
        size_t measured = 0;
        ASSERT_EQ(LengthV(&measured, L"%ls", text.c_str()), S_OK);
        EXPECT_EQ(measured, length);
    }
    // The result is cut to the maximum of 5 characters.
    ASSERT_EQ(FormatAllocMax(&out, 5, L"%ls", L"truncated"), S_OK);
    EXPECT_EQ(Take(out), L"trunc");
    WCHAR buffer[6];
    // A buffer of 6 holds 5 characters and the terminator, so "123-456" becomes "123-4".
    ASSERT_EQ(FormatToBuf(buffer, 6, L"%d-%d", 123, 456), S_OK);
    EXPECT_EQ(std::wstring(buffer), L"123-4");
    CountedString counted = nullptr;
    ASSERT_EQ(FormatCountedString(&counted, L"{%ls}", L"abc"), S_OK);
    // The five characters of "{abc}" take 20 bytes.
    EXPECT_EQ(CountedStringByteLen(counted), 20u);
    EXPECT_EQ(std::wstring(counted), L"{abc}");
    CountedStringFree(counted);

    const std::string longNarrow(1000, 'n');
    // The narrow formatter handles output longer than 1000 bytes.
    EXPECT_EQ(TakeNarrow(FormatNarrowAlloc("%s!", longNarrow.c_str())), longNarrow + "!");
    EXPECT_EQ(TakeNarrow(FormatNarrowAlloc("%d", 7)), "7");
}

TEST(Formatting, EncodingErrorsEndWithInvalidArg) {
    LocaleScope utf8("C.UTF-8");
    ASSERT_TRUE(utf8.ok());
    // out starts as a non-null value so that a failure is shown to leave it untouched.
    WCHAR* out = reinterpret_cast<WCHAR*>(1);
    EXPECT_EQ(FormatAlloc(&out, L"name %hs", "bad \xFF bytes"), E_INVALIDARG);
    EXPECT_EQ(out, reinterpret_cast<WCHAR*>(1));
    size_t length = 0;
    EXPECT_EQ(LengthV(&length, L"%hs", "\xFF"), E_INVALIDARG);
    EXPECT_EQ(FormatAllocMax(&out, 10, L"%hs", "\xFF"), E_INVALIDARG);
    WCHAR buffer[8];
    EXPECT_EQ(FormatToBuf(buffer, 8, L"%hs", "\xFF"), E_INVALIDARG);
    // On failure the caller's buffer is left as an empty string.
    EXPECT_EQ(buffer[0], 0);
    LocaleScope ascii("C");
    // A wide argument the C locale cannot encode gives null, not partial text.
    EXPECT_EQ(FormatNarrowAlloc("ok %ls", L"\u00E9"), nullptr) << "no partial text";
}

// ---------------------------------------------------------------------------
// Times
// ---------------------------------------------------------------------------

TEST(TimeText, Strftime) {
    LocaleScope utf8("C.UTF-8");
    ASSERT_TRUE(utf8.ok());
    struct tm time {};
    time.tm_year = 2024 - 1900;
    time.tm_mon = 1;
    time.tm_mday = 29;
    time.tm_hour = 13;
    time.tm_min = 5;
    time.tm_sec = 9;
    WCHAR* out = nullptr;
    // The format is narrow text in the locale, é included. Its output is converted to wide text.
    ASSERT_EQ(FormatTimeWide("%Y-%m-%d %H:%M:%S \xC3\xA9", &time, &out), S_OK);
    EXPECT_EQ(Take(out), L"2024-02-29 13:05:09 \u00E9");
    // A text that needs more than 256 bytes, and one beyond the 5120-byte limit.
    const std::string longFormat = std::string(1000, 'x') + "%Y";
    ASSERT_EQ(FormatTimeWide(longFormat.c_str(), &time, &out), S_OK);
    EXPECT_EQ(Take(out), std::wstring(1000, L'x') + L"2024");
    const std::string tooLong(6000, 'x');
    // 6000 bytes is beyond the 5120-byte limit, so the call fails.
    EXPECT_EQ(FormatTimeWide(tooLong.c_str(), &time, &out), E_OUTOFMEMORY);
    ASSERT_EQ(FormatTimeWide("", &time, &out), S_OK);
    EXPECT_EQ(Take(out), L"");

    WCHAR buffer[11];
    // 11 characters fit the 10 of the date plus the terminator, and 10 do not.
    ASSERT_EQ(FormatTimeWideBuf("%Y-%m-%d", &time, buffer, 11), S_OK);
    EXPECT_EQ(std::wstring(buffer), L"2024-02-29");
    EXPECT_EQ(FormatTimeWideBuf("%Y-%m-%d", &time, buffer, 10), E_OUTOFMEMORY);
}

// ---------------------------------------------------------------------------
// Environment
// ---------------------------------------------------------------------------

class EnvScope {
public:
    // Saves the variable's old value and then sets it, or unsets it when value is null.
    EnvScope(const char* name, const char* value) : name_(name) {
        // The old value is copied at once because setenv may invalidate the pointer getenv
        // returned.
        const char* old = getenv(name);
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // Restores the old value, or removes the variable if it did not exist before.
    ~EnvScope() {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_, old_;
    // Records whether the variable existed, since an empty value and an unset variable must be
    // restored differently.
    bool had_;
};

TEST(Environment, Expansion) {
    LocaleScope utf8("C.UTF-8");
    ASSERT_TRUE(utf8.ok());
    EnvScope home("HOME", "/h");
    EnvScope dashed("HOME-x", "dash");
    EnvScope empty("VYN_EMPTY", "");
    EnvScope unicode("VYN_UNI", "\xC3\xA9t\xC3\xA9");
    // USERNAME is unset, and the cases below expect LOGNAME's value for both $username and
    // ${USERNAME}.
    EnvScope user("USERNAME", nullptr);
    EnvScope logname("LOGNAME", "user7");
    struct Case {
        const WCHAR* text;
        const WCHAR* expected;
    } cases[] = {
        {L"$HOME/x", L"/h/x"},
        {L"${HOME}x", L"/hx"},
        {L"$HOME-x", L"dash"},
        {L"a$", L"a"},
        {L"$$", L""},
        {L"${HOME", L"/h"},
        {L"$username", L"user7"},
        {L"${USERNAME}!", L"user7!"},
        {L"$HOME$/.tolva/x.xml", L"/h/.tolva/x.xml"},
        {L"[$VYN_EMPTY][$VYN_UNSET_NAME]", L"[][]"},
        {L"$ a $/b", L" a /b"},
        {L"$VYN_UNI", L"\u00E9t\u00E9"},
        {L"", L""},
        {L"no references", L"no references"},
    };
    for (const Case& c : cases) {
        WCHAR* out = nullptr;
        ASSERT_EQ(ExpandEnvVars(c.text, 0, &out), S_OK) << c.text;
        EXPECT_EQ(Take(out), c.expected) << c.text;
    }
    std::wstring longName = L"$" + std::wstring(261, L'N');
    WCHAR* out = nullptr;
    // A name of 261 characters fails, and one of 260 is accepted; being unset, it expands to
    // nothing.
    EXPECT_EQ(ExpandEnvVars(longName.c_str(), 0, &out), E_OUTOFMEMORY);
    longName.pop_back();
    ASSERT_EQ(ExpandEnvVars(longName.c_str(), 0, &out), S_OK) << "260 characters are fine";
    EXPECT_EQ(Take(out), L"");
    // A value longer than the buffer's 128-character slack.
    const std::string big(1000, 'v');
    EnvScope bigVar("VYN_BIG", big.c_str());
    // Two 1000-character values exceed the buffer's slack more than once, so it has to grow.
    ASSERT_EQ(ExpandEnvVars(L"<$VYN_BIG><$VYN_BIG>", 0, &out), S_OK);
    EXPECT_EQ(Take(out), L"<" + std::wstring(1000, L'v') + L"><" + std::wstring(1000, L'v') + L">");
    CountedString counted = nullptr;
    ASSERT_EQ(ExpandEnvVarsCountedString(L"$HOME", 0, &counted), S_OK);
    // "$HOME" expands to "/h", two characters.
    EXPECT_EQ(CountedStringLen(counted), 2u);
    CountedStringFree(counted);
}

TEST(Environment, DollarInsideANameIsReportedButTheTerminatingFormIsNot) {
    EnvScope a("VYN_A", "1");
    EnvScope b("VYN_B", "2");
    CheckCounter checks;
    WCHAR* out = nullptr;
    // A '$' right after a name ends it and is dropped, with no check raised.
    ASSERT_EQ(ExpandEnvVars(L"$VYN_A$/x", 0, &out), S_OK);
    EXPECT_EQ(Take(out), L"1/x");
    EXPECT_EQ(checks.count(), 0);
    // When '$' starts a second name directly after the first, both values still expand, but one
    // check is raised.
    ASSERT_EQ(ExpandEnvVars(L"$VYN_A$VYN_B", 0, &out), S_OK);
    EXPECT_EQ(Take(out), L"12");
    EXPECT_EQ(checks.count(), 1);
}

} // namespace
