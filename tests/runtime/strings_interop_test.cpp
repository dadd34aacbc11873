// Text conversions against references we did not write: the case-folding
// table against the Unicode Character Database of Debian's unicode-data,
// every character set of the conversion table against Python's codecs, GUID
// text and byte order against Python's uuid module, and number reading against
// glibc's wcstoull.
#include "runtime/strings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "runtime/status.h"
#include "tests/support/bytes.h"
#include "tests/support/process.h"

namespace {
using vyntest::Hex;
using vyntest::UnhexText;

// Lets a std::unique_ptr own a block that is released with free, as the GUID test does with the
// text from FormatGuidAlloc.
struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};

// Each interop test calls this first and skips, rather than fails, when the interpreter at
// vyntest::kPython cannot be executed.
bool HavePython() {
    return access(vyntest::kPython, X_OK) == 0;
}

// getline drops each newline, and a final newline gives no empty last element, so "a\nb\n" yields
// two lines. The tests rely on this when they compare the line count with the number of cases they
// sent.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Copies exactly the byte count WideToUtf8 reports, so the result does not depend on a terminator,
// and frees the runtime's buffer. A failed conversion gives the text "<invalid>", which then shows
// in the failing expectation.
std::string ToUtf8(const std::wstring& text) {
    char* utf8 = nullptr;
    size_t bytes = 0;
    if (FAILED(WideToUtf8(text.c_str(), &utf8, &bytes)))
        return "<invalid>";
    std::string result(utf8, bytes);
    free(utf8);
    return result;
}

// Converts with the runtime; "<status>" on failure.
std::string Convert(uint32_t to, uint32_t from, const std::string& bytes) {
    void* out = nullptr;
    size_t outBytes = 0;
    HRESULT hr = ConvertCharset(to, from, bytes.data(), bytes.size(), &out, &outBytes);
    // The status name is wrapped in angle brackets, so a refused conversion compares as text such
    // as "<E_INVALIDARG>"; the byte-table test expects exactly that form.
    if (FAILED(hr))
        return "<" + std::string(HResultName(hr)) + ">";
    // The result is copied by length, not up to a zero byte, because UTF-32 and UTF-16 output
    // holds zero bytes inside ordinary characters.
    std::string result(static_cast<char*>(out), outBytes);
    free(out);
    return result;
}

// Reinterprets the string's storage as raw bytes, sizeof(WCHAR) per character and no terminator.
// This is the byte form Convert sends and receives for code 1, which the case table pairs with
// Python's utf-32-le.
std::string WideBytes(const std::wstring& text) {
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(WCHAR));
}

// ---------------------------------------------------------------------------
// The case-folding table is what the generator makes of the Debian files now.
// ---------------------------------------------------------------------------

TEST(CaseFoldTable, MatchesTheGeneratorOverDebiansUnicodeData) {
    // Two kinds of missing prerequisite skip the test instead of failing it: the interpreter here,
    // and the Debian data files just below.
    if (!HavePython())
        GTEST_SKIP() << vyntest::kPython << " is missing";
    if (access("/usr/share/unicode/CaseFolding.txt", R_OK) != 0 ||
        access("/usr/share/unicode/DerivedAge.txt", R_OK) != 0)
        GTEST_SKIP() << "the unicode-data package is missing";
    // Both the generator script and the checked-in table are found from the source tree, not the
    // build directory.
    const std::string root = VYN_SOURCE_DIR;
    // The generator reads both Debian files and prints the table on standard output. Its exit
    // status must be zero before that output is trusted.
    auto result = vyntest::RunProgram({vyntest::kPython, root + "/tools/gen_casefold.py",
                                       "/usr/share/unicode/CaseFolding.txt",
                                       "/usr/share/unicode/DerivedAge.txt"});
    ASSERT_EQ(result.exitCode, 0);
    // The file is read in binary mode so that its bytes, line endings included, are compared
    // exactly with the generator's output.
    std::ifstream file(root + "/runtime/casefold_table.inc", std::ios::binary);
    ASSERT_TRUE(file.good());
    std::stringstream inTree;
    inTree << file.rdbuf();
    // Any difference between what the generator now makes of the Debian data and the compiled
    // table fails here. The message names the file to regenerate.
    EXPECT_EQ(result.output, inTree.str()) << "regenerate runtime/casefold_table.inc";
    // Pins the table's shape as well: 1010 pairs in 256 buckets of 9 slots. These are the same
    // numbers CaseFolding.TableShape checks against the compiled array.
    EXPECT_NE(result.output.find("1010 pairs in 256 buckets of 9 slots"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Character sets against Python's codecs
// ---------------------------------------------------------------------------

struct CharsetCase {
    // The runtime's numeric character-set code passed to ConvertCharset. The table below uses
    // codes 1 to 21.
    uint32_t code;
    // The name Python's codecs use for the same character set.
    const char* pythonCodec;
    const WCHAR* text;
    // Selects the case for the every-byte table test, which only makes sense for encodings of one
    // byte per character.
    bool singleByte;
};

// A text per code; the last character of each is one that a stateful
// converter may still hold back when the input ends.
const CharsetCase kCharsetCases[] = {
    {1, "utf-32-le", L"Zo\u00EB \u20AC\U0001D11E", false},
    {2, "utf-16-le", L"Zo\u00EB \u20AC\U0001D11E", false},
    {3, "utf-8", L"Zo\u00EB \u20AC\U0001D11E \u65E5\u672C", false},
    {4, "cp874", L"\u0E20\u0E32\u0E29\u0E32\u0E44\u0E17\u0E22", true},
    {5, "cp1250", L"P\u0159\u00EDli\u0161 \u017Elu\u0165ou\u010Dk\u00FD k\u016F\u0148", true},
    {6, "cp1251", L"\u0421\u044A\u0435\u0448\u044C \u0436\u0435 \u0435\u0449\u0451", true},
    {7, "cp1252", L"Caf\u00E9 \u20ACuro \u201Cquotes\u201D", true},
    {8, "cp1253", L"\u0395\u03BB\u03BB\u03B7\u03BD\u03B9\u03BA\u03AC", true},
    {9, "cp1254", L"\u0130stanbul \u011F\u00FC\u015F\u00F6\u00E7", true},
    {10, "cp1255", L"\u05E9\u05DC\u05D5\u05DD", true},
    {11, "cp1256", L"\u0645\u0631\u062D\u0628\u0627", true},
    {12, "cp1257", L"\u0104\u017Euolas \u0117\u0117", true},
    {13, "cp1258", L"\u0110\u00E0 \u01A1n \u01B0", true},
    {14, "iso8859-2", L"Za\u017C\u00F3\u0142\u0107 g\u0119\u015Bl\u0105 ja\u017A\u0144", true},
    {15, "iso8859-6", L"\u0645\u0631\u062D\u0628\u0627", true},
    {16, "euc-kr", L"\uD55C\uAD6D\uC5B4 \uD14D\uC2A4\uD2B8", false},
    {17, "euc-jp", L"\u65E5\u672C\u8A9E\u30C6\u30AD\u30B9\u30C8", false},
    {18, "shift_jis", L"\u65E5\u672C\u8A9E\u30C6\u30AD\u30B9\u30C8", false},
    {19, "iso2022_jp", L"\u65E5\u672C\u8A9EABC\u65E5\u672C", false},
    {20, "koi8-r", L"\u041F\u0440\u0438\u0432\u0435\u0442 \u043C\u0438\u0440", true},
    {21, "big5", L"\u4E2D\u6587\u5B57", false},
};

// Reads lines of the form "codec hex", decodes the hex as UTF-8 and prints the text encoded in
// that codec as hex, one output line per input line and in order. Hex carries the text because
// split() would break it at the spaces many samples contain.
const char kEncodeScript[] = R"(
import sys
for line in sys.stdin:
    codec, text = line.split()
    print(bytes.fromhex(text).decode('utf-8').encode(codec).hex())
)";

TEST(CharsetInterop, EveryCodeAgreesWithPythonBothWays) {
    if (!HavePython())
        GTEST_SKIP() << vyntest::kPython << " is missing";
    std::string input;
    // One input line per case, so output line i belongs to kCharsetCases[i].
    for (const CharsetCase& c : kCharsetCases)
        input += std::string(c.pythonCodec) + " " +
                 Hex(ToUtf8(c.text).data(), ToUtf8(c.text).size()) + "\n";
    auto result = vyntest::RunProgram({vyntest::kPython, "-c", kEncodeScript}, input);
    ASSERT_EQ(result.exitCode, 0);
    const std::vector<std::string> lines = Lines(result.output);
    // A missing or extra line would shift every later comparison onto the wrong case, so the count
    // is asserted first.
    ASSERT_EQ(lines.size(), std::size(kCharsetCases));
    // Collects one bit per code that was exercised, to prove that the table covers every code.
    uint32_t seen = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const CharsetCase& c = kCharsetCases[i];
        SCOPED_TRACE(c.pythonCodec);
        const std::string python = UnhexText(lines[i]);
        const std::wstring text = c.text;
        // Wide to the character set is compared as hex, so a mismatch prints readable bytes.
        EXPECT_EQ(Hex(Convert(c.code, 1, WideBytes(text)).data(),
                      Convert(c.code, 1, WideBytes(text)).size()),
                  lines[i])
            << "wide to the character set";
        // Python's bytes are the input in the other direction, so the runtime's decoder is checked
        // against Python's encoder.
        EXPECT_EQ(Convert(1, c.code, python), WideBytes(text)) << "the character set to wide";
        // Code 3 as the target checks the direct path from each character set to UTF-8, not only
        // the path through wide text.
        EXPECT_EQ(Convert(3, c.code, python), ToUtf8(text)) << "the character set to UTF-8";
        // Codes 1 to 21 set bits 1 to 21, so full coverage gives 0x3FFFFE with bit 0 clear.
        seen |= 1u << c.code;
    }
    EXPECT_EQ(seen, 0x3FFFFEu) << "all 21 codes";
}

TEST(CharsetInterop, StatefulEncodingsKeepTheirTail) {
    if (!HavePython())
        GTEST_SKIP() << vyntest::kPython << " is missing";
    // ISO-2022-JP must end in the ASCII shift state (ESC ( B); windows-1255 and
    // windows-1258 decoders hold the last letter back for a combining mark.
    auto result = vyntest::RunProgram(
        {vyntest::kPython, "-c",
         "print('\\u65e5\\u672c\\u8a9eABC\\u65e5\\u672c'.encode('iso2022_jp').hex())"});
    ASSERT_EQ(result.exitCode, 0);
    // Python prints one hex line; it is unhexed into the exact bytes the runtime must produce.
    const std::string python = UnhexText(Lines(result.output).at(0));
    // Confirms that the reference itself ends with the return to ASCII, so the comparisons below
    // really test the tail.
    ASSERT_EQ(python.substr(python.size() - 3), "\x1B(B");
    const std::wstring japanese = L"\u65E5\u672C\u8A9EABC\u65E5\u672C";
    // Both sources, wide and UTF-8, must produce the final shift sequence and not stop after the
    // last character.
    EXPECT_EQ(Convert(19, 1, WideBytes(japanese)), python);
    EXPECT_EQ(Convert(19, 3, ToUtf8(japanese)), python);
    // Decoding Python's stream must give back every character, including those after the mode
    // switches.
    EXPECT_EQ(Convert(1, 19, python), WideBytes(japanese));
    // Code 10 decodes these two bytes to two letters. Both must come out, so a letter kept back
    // for a possible combining mark is released at the end of input.
    EXPECT_EQ(Convert(1, 10, "\xE0\xE1"), WideBytes(L"\u05D0\u05D1"));
    // For code 13 the whole input must come back, its final letter included.
    EXPECT_EQ(Convert(1, 13, "Viet"), WideBytes(L"Viet"));
}

// For each codec named on the command line, prints one row of 256 cells. A cell holds the hex code
// point of that byte decoded on its own, or "-" where Python rejects the byte.
const char kByteTableScript[] = R"(
import sys
for codec in sys.argv[1:]:
    row = []
    for b in range(256):
        try:
            row.append('%x' % ord(bytes([b]).decode(codec)))
        except UnicodeDecodeError:
            row.append('-')
    print(' '.join(row))
)";

TEST(CharsetInterop, SingleByteTablesMatchPythonForEveryByte) {
    if (!HavePython())
        GTEST_SKIP() << vyntest::kPython << " is missing";
    std::vector<std::string> argv = {vyntest::kPython, "-c", kByteTableScript};
    std::vector<const CharsetCase*> rows;
    // Only single-byte cases become rows. rows keeps them in the same order as argv, so output
    // line r belongs to rows[r].
    for (const CharsetCase& c : kCharsetCases) {
        if (c.singleByte) {
            argv.push_back(c.pythonCodec);
            rows.push_back(&c);
        }
    }
    auto result = vyntest::RunProgram(argv);
    ASSERT_EQ(result.exitCode, 0);
    const std::vector<std::string> lines = Lines(result.output);
    ASSERT_EQ(lines.size(), rows.size());
    for (size_t r = 0; r < rows.size(); ++r) {
        std::istringstream cells(lines[r]);
        // Every byte value from 0 to 255 is checked, including the control range and the bytes a
        // code page leaves unassigned.
        for (int b = 0; b < 256; ++b) {
            std::string cell;
            cells >> cell;
            // Each byte is converted on its own, so no neighbouring byte can affect the result.
            const std::string ours =
                Convert(1, rows[r]->code, std::string(1, static_cast<char>(b)));
            std::string expected;
            // A byte Python cannot decode must be refused. Convert reports that refusal as the
            // status name in angle brackets.
            if (cell == "-") {
                expected = "<E_INVALIDARG>";
            } else {
                // The cell is a hex code point, for example "20ac" becomes 0x20AC, and it is
                // compared as one wide character.
                const WCHAR cp = static_cast<WCHAR>(std::stoul(cell, nullptr, 16));
                expected = WideBytes(std::wstring(1, cp));
            }
            EXPECT_EQ(ours, expected) << rows[r]->pythonCodec << " byte " << b;
        }
    }
}

// ---------------------------------------------------------------------------
// GUIDs against Python's uuid
// ---------------------------------------------------------------------------

const char kUuidScript[] = R"(
import sys, uuid
for line in sys.stdin:
    u = uuid.UUID(line.strip())
    print(u.bytes_le.hex(), '{%s}' % str(u).upper())
for _ in range(4):
    u = uuid.uuid4()
    print(u.bytes_le.hex(), '{%s}' % u)
)";

TEST(GuidInterop, TextAndByteOrderMatchPythonsUuid) {
    if (!HavePython())
        GTEST_SKIP() << vyntest::kPython << " is missing";
    // Four generated identifiers plus one parsed from fixed text are checked against Python.
    std::vector<GUID> guids(4);
    for (GUID& g : guids)
        ASSERT_EQ(GenerateGuid(&g), S_OK);
    // A fixed identifier whose leading fields are all zero. The byte check further down then
    // depends only on where Data4 lands.
    GUID unknown{};
    ASSERT_EQ(ParseGuid(L"{00000000-0000-0000-C000-000000000046}", &unknown), S_OK);
    guids.push_back(unknown);
    std::string input;
    std::vector<std::string> texts;
    for (const GUID& g : guids) {
        // FormatGuidAlloc returns a heap buffer, and the deleter frees it with free when the loop
        // iteration ends.
        std::unique_ptr<WCHAR, FreeDeleter> text(FormatGuidAlloc(g));
        ASSERT_NE(text, nullptr);
        texts.push_back(ToUtf8(text.get()));
        input += texts.back() + "\n";
    }
    // The script echoes each identifier as bytes_le and upper-case braced text, then adds four
    // uuid4 values of its own.
    auto result = vyntest::RunProgram({vyntest::kPython, "-c", kUuidScript}, input);
    ASSERT_EQ(result.exitCode, 0);
    const std::vector<std::string> lines = Lines(result.output);
    // Each identifier sent comes back on one line, followed by Python's four extra lines.
    ASSERT_EQ(lines.size(), guids.size() + 4);
    for (size_t i = 0; i < guids.size(); ++i) {
        std::istringstream fields(lines[i]);
        std::string bytesLe, text;
        fields >> bytesLe >> text;
        // bytes_le is the little-endian field layout, so the raw memory of the GUID must equal it
        // byte for byte.
        EXPECT_EQ(Hex(&guids[i], sizeof(GUID)), bytesLe) << texts[i];
        // The runtime's text must match Python's str form, upper case and in braces.
        EXPECT_EQ(texts[i], text);
    }
    // With zero leading fields, the bytes show only Data4, which is stored in the order of the
    // text.
    EXPECT_EQ(Hex(&unknown, 16), "0000000000000000c000000000000046");
    // Python's own identifiers, in lower case, parsed by the runtime.
    for (size_t i = guids.size(); i < lines.size(); ++i) {
        std::istringstream fields(lines[i]);
        std::string bytesLe, text;
        fields >> bytesLe >> text;
        // The identifiers are ASCII hex, braces and dashes, so widening one char at a time gives
        // the right wide text.
        const std::wstring wide(text.begin(), text.end());
        GUID parsed{};
        // Python prints these in lower case, so this also checks that ParseGuid accepts lower-case
        // hex and stores the bytes in bytes_le order.
        ASSERT_EQ(ParseGuid(wide.c_str(), &parsed), S_OK) << text;
        EXPECT_EQ(Hex(&parsed, sizeof parsed), bytesLe) << text;
    }
}

// ---------------------------------------------------------------------------
// Number reading against glibc's wcstoull
// ---------------------------------------------------------------------------

TEST(NumberInterop, ParseUInt64AgreesWithWcstoull) {
    // Each case is a text and a base for both parsers. When end is set, it gives the expected
    // stopping offset in characters.
    struct Case {
        const WCHAR* text;
        int base;
        // Where the runtime's reading ends; -1 when it ends where wcstoull does.
        int end;
    } cases[] = {
        {L" -1", 10, -1},
        {L"0x1F", 0, -1},
        {L"017", 0, -1},
        {L"12abc", 10, -1},
        {L"+42", 10, -1},
        {L"\t\n\v\f\r 7", 10, -1},
        {L"0X10", 16, -1},
        {L"ff", 16, -1},
        {L"0xff", 16, -1},
        {L"zz", 36, -1},
        {L"1010", 2, -1},
        {L"789", 8, -1},
        {L"-0x10", 0, -1},
        {L"0", 0, -1},
        {L"", 10, -1},
        {L"abc", 10, -1},
        {L"18446744073709551615", 10, -1},
        {L"ffffffffffffffff", 16, -1},
        {L"-18446744073709551615", 10, -1},
        // Overflow: the value saturates as wcstoull's does, but reading stops
        // right after the digit that overflowed.
        {L"18446744073709551616", 10, 20},
        {L"99999999999999999999", 10, 20},
        {L"1ffffffffffffffffx", 16, 17},
        {L"-99999999999999999999", 10, 21},
        // A bare sign or prefix is consumed.
        {L"-", 10, 1},
        {L"0x", 16, 2},
        {L"0xg", 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "'" << ToUtf8(c.text) << "' base " << c.base);
        wchar_t* glibcEnd = nullptr;
        // errno is cleared before the reference parse. Only the return value and the end pointer
        // are compared.
        errno = 0;
        const unsigned long long expected = wcstoull(c.text, &glibcEnd, c.base);
        const WCHAR* end = nullptr;
        // value starts at a non-zero number. For texts with no digits, such as "" or "abc", the
        // runtime must then really store the 0 that wcstoull returns.
        uint64_t value = 1234;
        // Every case returns S_OK, including overflow and texts without digits. Such results show
        // only in the value and the end position.
        ASSERT_EQ(ParseUInt64(c.text, &end, c.base, &value), S_OK);
        EXPECT_EQ(value, expected);
        // Without an explicit end, the runtime must stop exactly where glibc stops, for example
        // after "12" in "12abc".
        if (c.end < 0)
            EXPECT_EQ(end - c.text, glibcEnd - c.text);
        else
            EXPECT_EQ(end - c.text, c.end);
    }
}

} // namespace
