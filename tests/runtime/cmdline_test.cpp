// The option parser (splitting, scanning, typed values, lists, checks,
// prompting, response files) and the sub-command tables.
#include "runtime/cmdline.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/status.h"
#include "tests/runtime/console_capture.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"

namespace {

using vyntest::Narrow;
using vyntest::StdoutCapture;
using vyntest::TempDir;
using vyntest::TestMessages;
using vyntest::Wide;

// Runs the parser on a program name followed by args.
struct Parsed {
    HRESULT hr = E_FAIL;
    CommandLineOptions* options = nullptr;
    Parsed() = default;
    // Copying is deleted because the destructor frees options, so two copies would free the same
    // result twice.
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;
    // CommandLineFree is called every time, including after a failed parse that left options null.
    ~Parsed() { CommandLineFree(options); }
};

// Prepends a fixed program path as argv[0], so each test lists only the words that follow the
// program name. The strings in all own the buffers that argv points into, and all is not resized
// after the pointers are taken.
void Parse(const CommandLineTable* table, const std::vector<std::wstring>& args, Parsed* out) {
    std::vector<std::wstring> all{L"/usr/bin/vyn"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<WCHAR*> argv;
    // The loop takes each string by non-const reference because data() on a non-const std::wstring
    // yields the writable WCHAR* that the argv array needs.
    for (std::wstring& a : all)
        argv.push_back(a.data());
    out->hr = CommandLineParse(static_cast<int>(argv.size()), argv.data(), table, &out->options);
}

std::string Value(const CommandLineOptions* options, WCHAR letter, uint32_t index = 0) {
    const WCHAR* text = nullptr;
    if (!CommandLineGetString(options, letter, &text, index))
        return "<none>";
    return text ? Narrow(text) : "<null>";
}

// Starts from a zero-initialised option, so the fields set only by some tests (items, range
// fields, allowedCharsId, emptyAllowed) begin at 0. The tests pass a maximum of -1 for options
// that accept many values.
CommandLineOption Option(WCHAR letter, uint32_t kind, const WCHAR* name, int32_t min, int32_t max) {
    CommandLineOption o{};
    o.letter = static_cast<uint32_t>(letter);
    o.kind = kind;
    o.longName = name;
    o.minCount = min;
    o.maxCount = max;
    return o;
}

class CommandLine : public testing::Test {
protected:
    // Message 0x500 serves as the allowed-character set in the list and check tests. Messages
    // 0x501 to 0x503 are the default-offer format, the question and the notice used by the prompt
    // test.
    void SetUp() override {
        TestMessages::Install({{kMsgApplicationUsage, L"usage: vyn [-file path]"},
                               {kMsgConsoleConfirmWord, L"CONFIRM"},
                               {0x500, L"aeiou"},
                               {0x501, L"Use %ls?"},
                               {0x502, L"Value:"},
                               {0x503, L"Quiet mode"}});
    }
    // Uninstalling here keeps one test's message table from leaking into the next.
    void TearDown() override { TestMessages::Uninstall(); }
    // Holds the files that capture stdout and the response files written by the tests.
    TempDir dir_;
};

// ---- The application's table ----

struct AppCase {
    std::vector<std::wstring> args;
    HRESULT hr;
    const char* file; // expected f, or nullptr for none
    const char* newPath;
    bool create;
};

// Traces how the application's own table reads its arguments, including the default option that
// receives bare words.
TEST_F(CommandLine, ApplicationTable) {
    // Long names match case-insensitively ("-FILE") but only in full ("-fil" and "--file" fail),
    // while "-F" fails because letters are exact. Two bare words both go to f, which takes one.
    // The word after "-c" is taken as the switch's value, which a switch refuses. A leading
    // backslash stops "\\@odd.vyn" being read as a response file and is removed. "-" alone is a
    // plain file name, and "-cc" gives c twice.
    const AppCase cases[] = {
        {{L"/tmp/a.vyn"}, S_OK, "/tmp/a.vyn", nullptr, false},
        {{L"-F", L"/tmp/a.vyn"}, E_CMD_UNKNOWN_SWITCH, nullptr, nullptr, false},
        {{L"-FILE", L"/tmp/a.vyn"}, S_OK, "/tmp/a.vyn", nullptr, false},
        {{L"-file:/tmp/a.vyn"}, S_OK, "/tmp/a.vyn", nullptr, false},
        {{L"-f:/tmp/a.vyn"}, S_OK, "/tmp/a.vyn", nullptr, false},
        {{L"-fil", L"/tmp/a.vyn"}, E_CMD_UNKNOWN_SWITCH, nullptr, nullptr, false},
        {{L"--file", L"/tmp/a.vyn"}, E_CMD_UNKNOWN_SWITCH, nullptr, nullptr, false},
        {{L"a.vyn", L"b.vyn"}, E_CMD_TOO_MANY_SWITCHS, nullptr, nullptr, false},
        {{L"-c", L"a.vyn"}, E_CMD_UNEXPECTED_ARG, nullptr, nullptr, false},
        {{L"-n"}, E_CMD_MISSING_ARG, nullptr, nullptr, false},
        {{L"-file:"}, E_CMD_MISSING_ARG, nullptr, nullptr, false},
        {{L"-cc"}, E_CMD_TOO_MANY_SWITCHS, nullptr, nullptr, false},
        {{L"-f", L"\\@odd.vyn"}, S_OK, "@odd.vyn", nullptr, false},
        {{L"-"}, S_OK, "-", nullptr, false},
        {{L""}, E_CMD_MISSING_ARG, nullptr, nullptr, false},
        {{L"-c"}, S_OK, nullptr, nullptr, true},
        {{L"-new", L"n.vyn", L"-create"}, S_OK, nullptr, "n.vyn", true},
        {{}, S_OK, nullptr, nullptr, false},
    };
    // Each row runs in a fresh Parsed, so options from an earlier row are freed before the next
    // parse.
    for (const AppCase& c : cases) {
        // Only the first argument labels a failure, or "(none)" for the row without arguments.
        SCOPED_TRACE(Narrow(c.args.empty() ? L"(none)" : c.args[0].c_str()));
        Parsed p;
        Parse(ApplicationOptionTable(), c.args, &p);
        // ASSERT ends the loop at the first wrong result, because the value checks below assume
        // the expected result was reached.
        ASSERT_EQ(p.hr, c.hr) << HResultName(p.hr);
        if (FAILED(c.hr)) {
            // A failed parse hands back no options at all, not a partly filled set.
            EXPECT_EQ(p.options, nullptr);
            continue;
        }
        EXPECT_EQ(Value(p.options, L'f'), c.file ? c.file : "<none>");
        EXPECT_EQ(Value(p.options, L'n'), c.newPath ? c.newPath : "<none>");
        EXPECT_EQ(CommandLineHasOption(p.options, L'c'), c.create ? 1 : 0);
    }
}

// A help switch anywhere wins even over arguments that would fail on their own ("-F x -h", "a b
// -?"). The parse returns S_HELP_SHOWN, prints the usage message and gives no options. "-hzz"
// counts as help as well.
TEST_F(CommandLine, HelpWinsOverEveryErrorAndPrintsTheUsage) {
    const std::vector<std::wstring> cases[] = {
        {L"-h"}, {L"-?"}, {L"-help"}, {L"-hzz"}, {L"-F", L"x", L"-h"}, {L"a", L"b", L"-?"}};
    for (const auto& args : cases) {
        StdoutCapture out(dir_);
        Parsed p;
        Parse(ApplicationOptionTable(), args, &p);
        EXPECT_EQ(p.hr, S_HELP_SHOWN);
        EXPECT_EQ(p.options, nullptr);
        EXPECT_EQ(out.Text(), "usage: vyn [-file path]\n");
    }
    // CommandLineHelpRequested returns 1 when there is only the program name, S_HELP_SHOWN when
    // some argument is a help switch, and 0 otherwise.
    std::wstring program = L"vyn", help = L"-h", other = L"x";
    WCHAR* one[] = {program.data()};
    WCHAR* withHelp[] = {program.data(), other.data(), help.data()};
    WCHAR* without[] = {program.data(), other.data()};
    EXPECT_EQ(CommandLineHelpRequested(1, one), 1);
    EXPECT_EQ(CommandLineHelpRequested(3, withHelp), S_HELP_SHOWN);
    EXPECT_EQ(CommandLineHelpRequested(2, without), 0);
}

// With no default letter set, empty and whitespace-only words are skipped, but any other bare word
// is rejected, whether it comes first or follows a switch.
TEST_F(CommandLine, BareArgumentsWithoutADefaultOption) {
    CommandLineTable table{};
    table.options[0] = Option(L'v', eCmdSwitch, L"verbose", 0, 1);
    for (const auto& c : std::vector<std::pair<std::vector<std::wstring>, HRESULT>>{
             {{L"", L"  \t", L"-v"}, S_OK},
             {{L"-v", L"stray"}, E_CMD_UNEXPECTED_ARG},
             {{L"stray"}, E_CMD_UNEXPECTED_ARG}}) {
        Parsed p;
        Parse(&table, c.first, &p);
        EXPECT_EQ(p.hr, c.second) << HResultName(p.hr);
    }
}

// Letters of plain switches may be grouped after one dash, and each grouped letter counts as its
// own option.
TEST_F(CommandLine, GroupedSwitchesAndYesNoLetters) {
    CommandLineTable table{};
    table.options[0] = Option(L'a', eCmdSwitch, L"all", 0, 1);
    table.options[1] = Option(L'y', eCmdYesNo, L"yes", 0, 2);
    table.options[2] = Option(L's', eCmdString, L"size", 0, 1);
    Parsed p;
    // The yes/no option allows two values, so "-y:no" would be legal. The parse fails earlier, on
    // the empty y that comes out of "-ay".
    Parse(&table, {L"-ay", L"-y:no"}, &p);
    // "-ay" splits into -a and -y (no value, which a yes/no option refuses).
    EXPECT_EQ(p.hr, E_CMD_MISSING_ARG);
    Parsed q;
    // The word after "-y" becomes y's first value, and "-yes:N" gives the long name a value after
    // a colon. These are indexes 0 and 1 of the same option.
    Parse(&table, {L"-a", L"-y", L"Oui", L"-yes:N"}, &q);
    ASSERT_EQ(q.hr, S_OK);
    // Starts at -1 so each check below proves the getter wrote the flag.
    int flag = -1;
    EXPECT_TRUE(CommandLineGetBool(q.options, L'y', &flag, 0));
    EXPECT_EQ(flag, 1);
    EXPECT_TRUE(CommandLineGetBool(q.options, L'y', &flag, 1));
    EXPECT_EQ(flag, 0);
    // "-as" is not split: s takes a value, so the whole is an unknown long name.
    Parsed r;
    Parse(&table, {L"-as"}, &r);
    EXPECT_EQ(r.hr, E_CMD_UNKNOWN_SWITCH);
}

// ---- Typed values ----

struct ValueCase {
    uint32_t kind;
    const WCHAR* text;
    // Lets a missing or empty text pass for string values. Raw text still refuses a null text even
    // when this is set.
    int emptyAllowed;
    HRESULT hr;
    // Holds the expected number, boolean or character for rows whose value is checked, and -1 for
    // rows that skip the value check.
    int64_t number; // numbers, booleans, characters; -1 when not checked
};

// Exercises CommandLineParseValue directly, one value kind per row.
TEST_F(CommandLine, ParseValueKinds) {
    // A switch accepts only a null text. Yes/no takes yes, oui, o, y, non and n in any case. The
    // confirm word must match the installed message exactly, and a mismatch still succeeds with 0.
    // Integers are unsigned decimal (leading zeros are decimal) or 0x hex, up to 2147483646, and
    // signs are refused. A GUID needs braces. Hex bytes need 0x and hex digits. List kind and the
    // unknown kinds 0 and 11 give E_INTERNAL.
    const ValueCase cases[] = {
        {eCmdSwitch, nullptr, 0, S_OK, -1},
        {eCmdSwitch, L"", 0, E_CMD_UNEXPECTED_ARG, -1},
        {eCmdString, nullptr, 0, E_CMD_MISSING_ARG, -1},
        {eCmdString, nullptr, 1, S_OK, -1},
        {eCmdString, L"", 0, E_CMD_MISSING_ARG, -1},
        {eCmdString, L"", 1, S_OK, -1},
        {eCmdRawText, L"", 0, E_CMD_MISSING_ARG, -1},
        {eCmdRawText, nullptr, 1, E_CMD_MISSING_ARG, -1},
        {eCmdChar, L"x", 0, S_OK, L'x'},
        {eCmdChar, L"", 0, E_CMD_MISSING_ARG, -1},
        {eCmdChar, nullptr, 0, E_CMD_MISSING_ARG, -1},
        {eCmdChar, L"xy", 0, E_CMD_TOO_MANY_CHARACTERS, -1},
        {eCmdYesNo, L"yes", 0, S_OK, 1},
        {eCmdYesNo, L"Oui", 0, S_OK, 1},
        {eCmdYesNo, L"o", 0, S_OK, 1},
        {eCmdYesNo, L"Y", 0, S_OK, 1},
        {eCmdYesNo, L"non", 0, S_OK, 0},
        {eCmdYesNo, L"N", 0, S_OK, 0},
        {eCmdYesNo, L"maybe", 0, E_CMD_BAD_FORMAT_ARG, -1},
        {eCmdYesNo, L"", 0, E_CMD_BAD_FORMAT_ARG, -1},
        {eCmdYesNo, nullptr, 0, E_CMD_MISSING_ARG, -1},
        {eCmdConfirmWord, L"CONFIRM", 0, S_OK, 1},
        {eCmdConfirmWord, L"confirm", 0, S_OK, 0},
        {eCmdConfirmWord, L"", 0, E_CMD_BAD_FORMAT_ARG, -1},
        {eCmdInteger, L"2147483646", 0, S_OK, 2147483646},
        {eCmdInteger, L"0x7FFFFFFE", 0, S_OK, 2147483646},
        {eCmdInteger, L"0x7b", 0, S_OK, 123},
        {eCmdInteger, L"007", 0, S_OK, 7},
        {eCmdInteger, L"2147483647", 0, E_CMD_NUMBER_OVERFLOW, -1},
        {eCmdInteger, L"0xFFFFFFFF", 0, E_CMD_NUMBER_OVERFLOW, -1},
        {eCmdInteger, L"12345678901", 0, E_CMD_NUMBER_OVERFLOW, -1},
        {eCmdInteger, L"99999999999999999999999", 0, E_CMD_NUMBER_OVERFLOW, -1},
        {eCmdInteger, L"0x10000000000000000", 0, E_CMD_NUMBER_OVERFLOW, -1},
        {eCmdInteger, L"+1", 0, E_CMD_BAD_FORMAT_ARG, -1},
        {eCmdInteger, L"-1", 0, E_CMD_BAD_FORMAT_ARG, -1},
        {eCmdInteger, L"0x", 0, E_CMD_BAD_FORMAT_ARG, -1},
        {eCmdInteger, L"12a", 0, E_CMD_BAD_FORMAT_ARG, -1},
        {eCmdInteger, L"", 0, E_CMD_MISSING_ARG, -1},
        {eCmdGuid, L"{01234567-89AB-CDEF-0123-456789ABCDEF}", 0, S_OK, -1},
        {eCmdGuid, L"01234567-89AB-CDEF-0123-456789ABCDEF", 0, E_CMD_BAD_FORMAT_ARG, -1},
        {eCmdGuid, L"", 0, E_CMD_BAD_FORMAT_ARG, -1},
        {eCmdGuid, nullptr, 0, E_CMD_MISSING_ARG, -1},
        {eCmdHexBytes, L"0xABC", 0, S_OK, -1},
        {eCmdHexBytes, L"ABC", 0, E_CMD_BAD_FORMAT_ARG, -1},
        {eCmdHexBytes, L"0x", 0, E_CMD_BAD_FORMAT_ARG, -1},
        {eCmdHexBytes, L"0xAG", 0, E_CMD_BAD_FORMAT_ARG, -1},
        {eCmdHexBytes, L"", 0, E_CMD_MISSING_ARG, -1},
        {eCmdList, L"1;2", 0, E_INTERNAL, -1},
        {11, L"x", 0, E_INTERNAL, -1},
        {0, L"x", 0, E_INTERNAL, -1},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "kind " << c.kind << " text " << (c.text ? Narrow(c.text) : "(null)"));
        CommandLineValue value;
        EXPECT_EQ(CommandLineParseValue(c.kind, c.text, &value, c.emptyAllowed), c.hr);
        // The kind is recorded even when parsing fails, so the free at the end of each row sees
        // the requested kind.
        EXPECT_EQ(value.kind, c.kind);
        if (SUCCEEDED(c.hr) && c.number != -1) {
            if (c.kind == eCmdChar) {
                EXPECT_EQ(value.ch.character, static_cast<WCHAR>(c.number));
                // Position is -1 because no allowed-character set was checked for a bare value.
                EXPECT_EQ(value.ch.position, -1);
            } else {
                EXPECT_EQ(value.number, c.number);
            }
        }
        // Freed on every row, failed ones included, so each row starts the next with nothing held.
        CommandLineValueFree(&value);
    }
}

TEST_F(CommandLine, ParseValuePayloads) {
    CommandLineValue value;
    // An odd count of hex digits is padded with a leading zero nibble: "ABC" becomes the two bytes
    // 0x0A and 0xBC.
    ASSERT_EQ(CommandLineParseValue(eCmdHexBytes, L"0xABC", &value, 0), S_OK);
    ASSERT_EQ(CountedStringByteLen(value.bytes), 2u);
    EXPECT_EQ(reinterpret_cast<const BYTE*>(value.bytes)[0], 0x0A);
    EXPECT_EQ(reinterpret_cast<const BYTE*>(value.bytes)[1], 0xBC);
    CommandLineValueFree(&value);

    // GUID digits are read in any case. Data1 comes from the first group, and Data4[7] is the
    // final byte pair, EF.
    ASSERT_EQ(CommandLineParseValue(eCmdGuid, L"{01234567-89ab-CDEF-0123-456789ABCDEF}", &value, 0),
              S_OK);
    EXPECT_EQ(value.guid.Data1, 0x01234567u);
    EXPECT_EQ(value.guid.Data4[7], 0xEF);
    CommandLineValueFree(&value);

    // A string value drops one backslash in front of @, while raw text keeps it as written.
    ASSERT_EQ(CommandLineParseValue(eCmdString, L"\\@x", &value, 0), S_OK);
    EXPECT_EQ(Narrow(value.text), "@x");
    CommandLineValueFree(&value);
    ASSERT_EQ(CommandLineParseValue(eCmdRawText, L"\\@x", &value, 0), S_OK);
    EXPECT_EQ(Narrow(value.text), "\\@x");
    CommandLineValueFree(&value);
    // A null value pointer is accepted by CommandLineValueFree.
    CommandLineValueFree(nullptr);
}

// ---- Lists ----

CommandLineTable ListTable(bool firstMandatory) {
    // Builds an unbounded list option whose values hold up to three ';'-separated items.
    CommandLineTable table{};
    CommandLineOption o = Option(L'l', eCmdList, L"list", 0, -1);
    // Item 0 is an integer bounded to 1 through 10 (the rows with 0 and 11 fail out of bounds),
    // mandatory only when firstMandatory is set.
    o.items[0] = CommandLineListItem{eCmdInteger, firstMandatory ? 1u : 0u, 1, 1, 10, 0};
    o.items[1] = CommandLineListItem{eCmdString, 0, 0, -1, -1, 0};
    // Item 2 is one character that must come from message 0x500, the vowels installed in SetUp.
    o.items[2] = CommandLineListItem{eCmdChar, 0, 0, -1, -1, 0x500};
    table.options[0] = o;
    return table;
}

TEST_F(CommandLine, ListValues) {
    const CommandLineTable mandatory = ListTable(true);
    const CommandLineTable optional = ListTable(false);
    struct Case {
        const CommandLineTable* table;
        const WCHAR* text;
        HRESULT hr;
    };
    // "3;a\\;b;E" yields 3, "a;b" (the backslash escapes the separator) and E. A fourth item is
    // refused. An empty first item fails only when it is mandatory. "2;;x" fails on x, which is
    // not a vowel, and "x" is not an integer.
    const Case cases[] = {
        {&mandatory, L"3;a\\;b;E", S_OK},
        {&mandatory, L"3;x;e;extra", E_CMD_TOO_MANY_LIST_ITEMS},
        {&mandatory, L";", E_CMD_MISSING_MANDATORY_ITEM},
        {&mandatory, L"", E_CMD_MISSING_MANDATORY_ITEM},
        {&optional, L";", S_OK},
        {&mandatory, L"11", E_CMD_OUT_OF_BOUNDS},
        {&mandatory, L"0", E_CMD_OUT_OF_BOUNDS},
        {&mandatory, L"2;;x", E_CMD_INVALID_CHARACTER},
        {&mandatory, L"x", E_CMD_BAD_FORMAT_ARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.text));
        Parsed p;
        Parse(c.table, {L"-l", c.text}, &p);
        EXPECT_EQ(p.hr, c.hr) << HResultName(p.hr);
    }
    Parsed p;
    // The bare word after the first value becomes l's second value, because no default letter is
    // set.
    Parse(&mandatory, {L"-list:3;a\\;b;E", L"7;tail\\"}, &p);
    ASSERT_EQ(p.hr, S_OK);
    EXPECT_EQ(CommandLineGetListCount(p.options, L'l', 0), 3u);
    // Returns 1 here because all three items of value 0 are present.
    EXPECT_EQ(CommandLineIsListComplete(p.options, L'l', 0), 1);
    int32_t number = 0;
    EXPECT_TRUE(CommandLineGetListInt(p.options, L'l', &number, 0, 0));
    EXPECT_EQ(number, 3);
    const WCHAR* text = nullptr;
    EXPECT_TRUE(CommandLineGetListString(p.options, L'l', &text, 0, 1));
    EXPECT_EQ(Narrow(text), "a;b");
    WCHAR ch = 0;
    int32_t position = -5;
    EXPECT_TRUE(CommandLineGetListChar(p.options, L'l', &ch, &position, 0, 2));
    EXPECT_EQ(ch, L'E');
    // The position is a zero-based index into "aeiou" and the match ignores case, so 'E' gives 1.
    EXPECT_EQ(position, 1); // "e" in "aeiou"
    // The second value: a trailing backslash stays, the character is absent.
    EXPECT_TRUE(CommandLineGetListString(p.options, L'l', &text, 1, 1));
    EXPECT_EQ(Narrow(text), "tail\\");
    // The second value has only two items, so it is incomplete and its character item cannot be
    // read.
    EXPECT_EQ(CommandLineIsListComplete(p.options, L'l', 1), 0);
    EXPECT_FALSE(CommandLineGetListChar(p.options, L'l', &ch, nullptr, 1, 2));
    // No third value exists, so its item count is 0.
    EXPECT_EQ(CommandLineGetListCount(p.options, L'l', 2), 0u);

    CommandLineTable bad = ListTable(false);
    // Nesting a list inside a list item is a table error, reported as E_INVALIDARG rather than a
    // value error.
    bad.options[0].items[1].kind = eCmdList;
    Parsed q;
    Parse(&bad, {L"-l", L"1;x"}, &q);
    EXPECT_EQ(q.hr, E_INVALIDARG);
}

// ---- Checks after scanning ----

TEST_F(CommandLine, CountRangeAndCharacterChecks) {
    // i must appear once or twice, and its values are checked against a lower bound of 5. A
    // highest of -1 leaves it with no upper bound, since 9 passes.
    CommandLineTable table{};
    table.options[0] = Option(L'i', eCmdInteger, L"int", 1, 2);
    table.options[0].rangeFlag = 1;
    table.options[0].lowest = 5;
    table.options[0].highest = -1;
    table.options[1] = Option(L'v', eCmdChar, L"vowel", 0, 1);
    table.options[1].allowedCharsId = 0x500;
    struct Case {
        std::vector<std::wstring> args;
        HRESULT hr;
    };
    // The rows hit each check in turn: the lower bound ("4"), the count ("5 6 7" is three values
    // against a maximum of two), the missing mandatory i, a character outside the vowels, and an
    // uppercase vowel, which passes.
    const Case cases[] = {
        {{L"-i", L"5"}, S_OK},
        {{L"-i", L"4"}, E_CMD_OUT_OF_BOUNDS},
        {{L"-i", L"5", L"6", L"7"}, E_CMD_TOO_MANY_SWITCHS},
        {{L"-v", L"a"}, E_CMD_MISSING_SWITCH},
        {{L"-i", L"9", L"-v", L"x"}, E_CMD_INVALID_CHARACTER},
        {{L"-i", L"9", L"-v", L"U"}, S_OK},
    };
    for (const Case& c : cases) {
        Parsed p;
        Parse(&table, c.args, &p);
        EXPECT_EQ(p.hr, c.hr) << HResultName(p.hr);
    }
    Parsed p;
    Parse(&table, {L"-i", L"9", L"-v", L"O"}, &p);
    ASSERT_EQ(p.hr, S_OK);
    WCHAR ch = 0;
    int32_t position = -1;
    EXPECT_TRUE(CommandLineGetChar(p.options, L'v', &ch, &position, 0));
    EXPECT_EQ(ch, L'O');
    // Position 3 is 'o' in "aeiou", matched regardless of case.
    EXPECT_EQ(position, 3);
    int32_t number = 0;
    EXPECT_FALSE(CommandLineGetInt(p.options, L'v', &number, 0)); // wrong kind
    EXPECT_FALSE(CommandLineGetInt(p.options, L'i', &number, 1)); // no such value

    // Table errors.
    for (auto bounds : std::vector<std::pair<int32_t, int32_t>>{{-2, 1}, {2, 1}, {0, -3}}) {
        CommandLineTable broken{};
        broken.options[0] = Option(L'x', eCmdSwitch, L"x", bounds.first, bounds.second);
        Parsed b;
        Parse(&broken, {}, &b);
        EXPECT_EQ(b.hr, E_INVALIDARG);
    }
    // A lowest above highest is rejected as a table error, not as an out-of-range value.
    CommandLineTable range = table;
    range.options[0].lowest = 10;
    range.options[0].highest = 5;
    Parsed r;
    Parse(&range, {L"-i", L"7"}, &r);
    EXPECT_EQ(r.hr, E_INVALIDARG);
}

TEST_F(CommandLine, ConvertRawValues) {
    CommandLineTable table{};
    // Raw text with no count limit keeps each word unparsed until CommandLineConvertValue is
    // called.
    table.options[0] = Option(L'r', eCmdRawText, L"raw", 0, -1);
    table.options[1] = Option(L's', eCmdString, L"str", 0, 1);
    Parsed p;
    Parse(&table, {L"-r", L"0x10", L"nope", L"-s", L"x"}, &p);
    ASSERT_EQ(p.hr, S_OK);
    // Converting parses the stored text in place: "0x10" becomes the integer 16, which
    // CommandLineGetInt then reads.
    EXPECT_EQ(CommandLineConvertValue(p.options, L'r', 0, eCmdInteger), S_OK);
    int32_t number = 0;
    EXPECT_TRUE(CommandLineGetInt(p.options, L'r', &number, 0));
    EXPECT_EQ(number, 16);
    // Converting the same value a second time fails with E_CMD_MISSING_ARG. A string option's
    // value gets the same result, and an index past the last value gives E_NOTFOUND.
    EXPECT_EQ(CommandLineConvertValue(p.options, L'r', 0, eCmdInteger), E_CMD_MISSING_ARG);
    EXPECT_EQ(CommandLineConvertValue(p.options, L'r', 1, eCmdInteger), E_CMD_BAD_FORMAT_ARG);
    EXPECT_EQ(CommandLineConvertValue(p.options, L'r', 2, eCmdInteger), E_NOTFOUND);
    EXPECT_EQ(CommandLineConvertValue(p.options, L's', 0, eCmdInteger), E_CMD_MISSING_ARG);
    // The failed conversion left the raw text in place.
    EXPECT_EQ(CommandLineConvertValue(p.options, L'r', 1, eCmdString), S_OK);
    EXPECT_EQ(Value(p.options, L'r', 1), "nope");
    CountedString copy = nullptr;
    // GetStringCopy hands back a separately owned CountedString, which the caller must free with
    // CountedStringFree.
    ASSERT_TRUE(CommandLineGetStringCopy(p.options, L'r', &copy, 1));
    EXPECT_EQ(Narrow(copy), "nope");
    CountedStringFree(copy);
}

// ---- Prompt records ----

TEST_F(CommandLine, DefaultsPromptsBatchSwitchNoticesAndBoundFlags) {
    // The default text names this variable, so the offered default expands to /srv/out/x.
    setenv("VYNTEST_OUTDIR", "/srv/out", 1);
    // Starts at -1 so each block can show whether the bound flag was written, and to which value.
    static int32_t bound = -1;
    CommandLineTable table{};
    table.options[0] = Option(L'o', eCmdString, L"out", 1, 1);
    table.options[1] = Option(L'b', eCmdSwitch, L"batch", 0, 1);
    table.options[2] = Option(L'q', eCmdSwitch, L"quiet", 0, 1);
    table.options[3] = Option(L'n', eCmdInteger, L"number", 0, 1);
    // o's default is offered through the 0x501 format. b marks batch mode, q prints a notice and
    // writes its presence into bound, and n is asked for with the 0x502 question.
    table.prompts[0] =
        CommandLinePrompt{L'o', CMDPROMPT_DEFAULT, 0x501, L"$VYNTEST_OUTDIR/x", nullptr};
    table.prompts[1] = CommandLinePrompt{L'b', CMDPROMPT_BATCH, 0, nullptr, nullptr};
    table.prompts[2] =
        CommandLinePrompt{L'q', CMDPROMPT_NOTICE | CMDPROMPT_BIND, 0x503, nullptr, &bound};
    table.prompts[3] = CommandLinePrompt{L'n', CMDPROMPT_ASK, 0x502, nullptr, nullptr};

    {
        // Interactive: the default is offered (declined), then nothing else
        // gives o a value; n is asked and a bad answer asked again.
        vyntest::FeedStdin(dir_, "no\n");
        StdoutCapture out(dir_);
        Parsed p;
        Parse(&table, {}, &p);
        EXPECT_EQ(p.hr, E_CMD_MISSING_SWITCH);
        EXPECT_EQ(out.Text(), "Use /srv/out/x? ");
    }
    {
        // "yes" takes the default, -q prints the notice and sets bound to 1, "abc" is rejected
        // with the bracketed code and the question repeats, and 42 is kept.
        vyntest::FeedStdin(dir_, "yes\nabc\n42\n");
        StdoutCapture out(dir_);
        Parsed p;
        Parse(&table, {L"-q"}, &p);
        ASSERT_EQ(p.hr, S_OK);
        EXPECT_EQ(Value(p.options, L'o'), "/srv/out/x");
        int32_t number = 0;
        EXPECT_TRUE(CommandLineGetInt(p.options, L'n', &number, 0));
        EXPECT_EQ(number, 42);
        EXPECT_EQ(bound, 1);
        EXPECT_EQ(CommandLineIsNonInteractive(p.options), 0);
        EXPECT_EQ(out.Text(), "Use /srv/out/x? Quiet mode\nValue: [30004]\nValue: ");
    }
    {
        // Batch: no question at all, the default used directly.
        vyntest::FeedStdin(dir_, "");
        StdoutCapture out(dir_);
        Parsed p;
        // With -b the default for o is taken without a question, n is never asked for and stays
        // absent, and bound becomes 0 because q was not given.
        Parse(&table, {L"-b"}, &p);
        ASSERT_EQ(p.hr, S_OK);
        EXPECT_EQ(CommandLineIsNonInteractive(p.options), 1);
        EXPECT_EQ(Value(p.options, L'o'), "/srv/out/x");
        EXPECT_EQ(CommandLineHasOption(p.options, L'n'), 0);
        EXPECT_EQ(bound, 0);
        EXPECT_EQ(out.Text(), "");
    }
    {
        // The end of input while asking ends parsing with the read failure.
        vyntest::FeedStdin(dir_, "yes\n");
        StdoutCapture out(dir_);
        Parsed p;
        Parse(&table, {}, &p);
        EXPECT_EQ(p.hr, E_INVALID_DATA);
    }
    // A default without variables is a default all the same.
    CommandLineTable literal = table;
    literal.prompts[0].defaultText = L"plain.out";
    // With promptId 0 and literal text, batch mode still takes the default.
    literal.prompts[0].promptId = 0;
    Parsed l;
    Parse(&literal, {L"-b"}, &l);
    ASSERT_EQ(l.hr, S_OK);
    EXPECT_EQ(Value(l.options, L'o'), "plain.out");
    CommandLineTable noDefault = table;
    // A default prompt record with no default text is a table error in batch mode.
    noDefault.prompts[0].defaultText = nullptr;
    Parsed p;
    Parse(&noDefault, {L"-b"}, &p);
    EXPECT_EQ(p.hr, E_INVALIDARG);
    // Restores the environment so later tests do not see the variable.
    unsetenv("VYNTEST_OUTDIR");
}

// ---- Response files ----

class ResponseFiles : public CommandLine {
protected:
    // Bare words and every word read from a response file go to i, the default letter. Both
    // options take any number of values and allow empty ones, so a quoted "" survives as a value.
    CommandLineTable table_{};
    void SetUp() override {
        CommandLine::SetUp();
        table_.defaultLetter = L'i';
        table_.options[0] = Option(L'i', eCmdString, L"input", 0, -1);
        table_.options[1] = Option(L'x', eCmdString, L"extra", 0, -1);
        table_.options[0].emptyAllowed = 1;
        table_.options[1].emptyAllowed = 1;
    }
    // Joins all values of a letter with '|', so one comparison checks both their order and their
    // count.
    std::string Values(const CommandLineOptions* options, WCHAR letter) {
        std::string all;
        for (uint32_t i = 0; i < CommandLineCountValues(options, letter); ++i)
            all += (i ? "|" : "") + Value(options, letter, i);
        return all;
    }
    // Prefixes a path in the temporary directory with @, which marks a response file on the
    // command line.
    std::wstring At(const std::string& name) { return L"@" + Wide(dir_.file(name)); }
};

// Comments, including indented ones, and blank lines are skipped, and \r is dropped. Whitespace
// splits words, quotes group "three four", and "" gives an empty value. Both $NAME and ${NAME} are
// expanded, and \@lit becomes @lit.
TEST_F(ResponseFiles, LinesCommentsQuotesAndVariables) {
    setenv("VYNTEST_WORD", "expanded", 1);
    dir_.write("args.rsp", "# a comment\n\n   one two  \r\n\"three four\" \"\"\n"
                           "  # indented comment\n$VYNTEST_WORD ${VYNTEST_WORD}x\n\\@lit");
    Parsed p;
    // Here "@notafile" ends up as a plain value after the file's words and "bare".
    Parse(&table_, {At("args.rsp"), L"bare", L"@notafile"}, &p);
    ASSERT_EQ(p.hr, S_OK) << HResultName(p.hr);
    EXPECT_EQ(Values(p.options, L'i'),
              "one|two|three four||expanded|expandedx|@lit|bare|@notafile");
    Parsed q;
    // Placed after -x, every word of the file goes to x: seven values, counting the empty one.
    Parse(&table_, {L"-x", At("args.rsp")}, &q);
    ASSERT_EQ(q.hr, S_OK);
    EXPECT_EQ(CommandLineCountValues(q.options, L'x'), 7u);
    unsetenv("VYNTEST_WORD");
}

// Words of a nested file come before every word on the line that names it, so "a @inner b" gives
// x, y, a, b, then c from the next line.
TEST_F(ResponseFiles, NestedFilesComeBeforeTheLineThatNamesThem) {
    dir_.write("inner.rsp", "x\ny\n");
    dir_.write("outer.rsp", "a " + std::string("@") + dir_.file("inner.rsp") + " b\nc\n");
    Parsed p;
    Parse(&table_, {At("outer.rsp")}, &p);
    ASSERT_EQ(p.hr, S_OK) << HResultName(p.hr);
    EXPECT_EQ(Values(p.options, L'i'), "x|y|a|b|c");
}

// A file that names itself stops at the depth limit with E_CMD_BAD_FORMAT_ARG instead of looping.
TEST_F(ResponseFiles, NestingIsLimited) {
    // A file that names itself, and chains one file longer and one shorter
    // than the limit.
    dir_.write("self.rsp", "v @" + dir_.file("self.rsp") + "\n");
    Parsed self;
    Parse(&table_, {At("self.rsp")}, &self);
    EXPECT_EQ(self.hr, E_CMD_BAD_FORMAT_ARG);
    // Builds chains of RESPONSE_FILE_MAX_DEPTH files and one file longer. File i holds "v<i>"
    // followed by @ on file i+1.
    for (uint32_t length : {RESPONSE_FILE_MAX_DEPTH, RESPONSE_FILE_MAX_DEPTH + 1}) {
        for (uint32_t i = 1; i <= length; ++i) {
            const std::string next =
                i < length ? " @" + dir_.file("chain" + std::to_string(i + 1) + ".rsp") : "";
            dir_.write("chain" + std::to_string(i) + ".rsp", "v" + std::to_string(i) + next);
        }
        Parsed p;
        Parse(&table_, {At("chain1.rsp")}, &p);
        if (length == RESPONSE_FILE_MAX_DEPTH) {
            ASSERT_EQ(p.hr, S_OK);
            EXPECT_EQ(CommandLineCountValues(p.options, L'i'), length);
            // The deepest file's word comes first, so value 0 is the last file's word.
            EXPECT_EQ(Value(p.options, L'i', 0), "v" + std::to_string(length));
        } else {
            EXPECT_EQ(p.hr, E_CMD_BAD_FORMAT_ARG);
        }
    }
}

TEST_F(ResponseFiles, EmptyMissingUnreadableAndOverlongFiles) {
    // A file with only a comment and blank lines yields no words, which leaves -f without a value.
    dir_.write("empty.rsp", "# nothing\n\n   \n");
    Parsed empty;
    Parse(ApplicationOptionTable(), {L"-f", At("empty.rsp")}, &empty);
    EXPECT_EQ(empty.hr, E_CMD_MISSING_ARG);
    Parsed missing;
    Parse(&table_, {At("absent.rsp")}, &missing);
    EXPECT_EQ(missing.hr, E_FILE_NOT_FOUND);
    Parsed directory;
    Parse(&table_, {L"@" + Wide(dir_.path())}, &directory);
    // Opening a directory reports the system error EISDIR converted to an HRESULT.
    EXPECT_EQ(directory.hr, HResultFromErrno(EISDIR));

    // A line of exactly RESPONSE_FILE_MAX_LINE characters comes through as one whole value.
    dir_.write("fits.rsp", std::string(RESPONSE_FILE_MAX_LINE, 'a') + "\n");
    Parsed fits;
    Parse(&table_, {At("fits.rsp")}, &fits);
    ASSERT_EQ(fits.hr, S_OK);
    EXPECT_EQ(Value(fits.options, L'i').size(), RESPONSE_FILE_MAX_LINE);
    // A longer line would otherwise be cut into two arguments.
    dir_.write("long.rsp", std::string(RESPONSE_FILE_MAX_LINE + 1, 'a') + "\n");
    Parsed longLine;
    Parse(&table_, {At("long.rsp")}, &longLine);
    EXPECT_EQ(longLine.hr, E_CMD_BAD_FORMAT_ARG);
    // A NUL byte inside a line is rejected with E_CMD_BAD_FORMAT_ARG.
    dir_.write("nul.rsp", std::string("ab\0cd\n", 6));
    Parsed nul;
    Parse(&table_, {At("nul.rsp")}, &nul);
    EXPECT_EQ(nul.hr, E_CMD_BAD_FORMAT_ARG);
}

TEST_F(ResponseFiles, StandardInputAndEcho) {
    vyntest::FeedStdin(dir_, "from stdin\n");
    Parsed p;
    // "@" with no name reads the words from standard input.
    Parse(&table_, {L"@"}, &p);
    ASSERT_EQ(p.hr, S_OK);
    EXPECT_EQ(Values(p.options, L'i'), "from|stdin");

    setenv("VYNTEST_WORD", "w", 1);
    dir_.write("echo.rsp", "#c\n a $VYNTEST_WORD \n");
    ResponseList list{};
    StdoutCapture out(dir_);
    // The final argument 1 makes the load echo each kept line's expanded words joined by spaces.
    // The comment line is not echoed, and the list holds one line of two words.
    ASSERT_EQ(ResponseFileLoad(Wide(dir_.file("echo.rsp")).c_str(), &list, 1), S_OK);
    EXPECT_EQ(out.Text(), "a w\n");
    ASSERT_EQ(list.count, 1u);
    EXPECT_EQ(list.lines[0].count, 2u);
    ResponseListClear(&list);
    EXPECT_EQ(list.count, 0u);
    unsetenv("VYNTEST_WORD");

    dir_.write("bad.rsp", "a\n@" + dir_.file("absent.rsp") + "\n");
    // When a nested file is missing, ResponseFileLoad fails and leaves the list empty.
    // ResponseFileRead fails too but keeps the line read before the failure, so the list still has
    // to be cleared.
    EXPECT_EQ(ResponseFileLoad(Wide(dir_.file("bad.rsp")).c_str(), &list, 0), E_FILE_NOT_FOUND);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(ResponseFileRead(Wide(dir_.file("bad.rsp")).c_str(), &list, 0), E_FILE_NOT_FOUND);
    EXPECT_EQ(list.count, 1u);
    ResponseListClear(&list);
}

// ---- Small helpers ----

TEST(CommandLineText, TrimAndDigitTests) {
    // Cases give the text, the double- and single-quote flags, and the expected result.
    struct Case {
        const WCHAR* text;
        int dq, sq;
        const char* expected;
    };
    // TrimText strips spaces, tabs, \v, \f, \r and \n, then one pair of double quotes if dq is
    // set, then one pair of single quotes if sq is set. With only sq set, the outer double quotes
    // stay and nothing inside them is removed.
    const Case cases[] = {
        {L" \t\"'x y'\" \r\n", 1, 1, "x y"},
        {L" \"'x'\" ", 1, 0, "'x'"},
        {L" \"'x'\" ", 0, 1, "\"'x'\""},
        {L"\v\fx\v", 0, 0, "x"},
        {L"\"\"", 1, 0, ""},
        {L"", 1, 1, ""},
    };
    for (const Case& c : cases) {
        std::wstring buffer = c.text;
        EXPECT_EQ(Narrow(TrimText(buffer.data(), c.dq, c.sq)), c.expected);
    }
    // An empty text counts as decimal.
    EXPECT_EQ(IsDecimalText(L""), 1);
    EXPECT_EQ(IsDecimalText(L"0123456789"), 1);
    EXPECT_EQ(IsDecimalText(L"12a"), 0);
    EXPECT_EQ(IsHexText(L"09afAF"), 1);
    // The 0x prefix is not part of hex text.
    EXPECT_EQ(IsHexText(L"0x1"), 0);
    EXPECT_EQ(IsSwitchText(L"-x"), 1);
    EXPECT_EQ(IsSwitchText(L"x-"), 0);
    // Only the "-?" or lowercase "-h" start is tested, so "-?x" counts and "-H" does not.
    EXPECT_EQ(IsHelpSwitch(L"-?x"), 1);
    EXPECT_EQ(IsHelpSwitch(L"-H"), 0);
    EXPECT_EQ(IsHelpSwitch(nullptr), 0);
}

TEST(CommandLineText, ArgvToWideUsesTheLocale) {
    // ArgvToWide decodes with the current locale, so this test selects UTF-8 and resets to "C" at
    // the end.
    ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
    WCHAR** wargv = nullptr;
    // A zero argument count converts to an array that ArgvFree accepts.
    ASSERT_EQ(ArgvToWide(0, nullptr, &wargv), S_OK);
    ArgvFree(0, wargv);
    char program[] = "vyn";
    char accented[] = "caf\xC3\xA9.vyn";
    // A lone 0xE9 byte is not valid UTF-8, so conversion fails and leaves wargv null, and
    // ArgvCheck reports the same failure without converting.
    char bad[] = "caf\xE9.vyn";
    char* good[] = {program, accented};
    ASSERT_EQ(ArgvToWide(2, good, &wargv), S_OK);
    EXPECT_EQ(std::wstring(wargv[1]), L"caf\u00E9.vyn");
    ArgvFree(2, wargv);
    EXPECT_EQ(ArgvCheck(2, good), S_OK);
    char* broken[] = {program, bad};
    wargv = nullptr;
    EXPECT_TRUE(FAILED(ArgvToWide(2, broken, &wargv)));
    EXPECT_EQ(wargv, nullptr);
    EXPECT_TRUE(FAILED(ArgvCheck(2, broken)));
    setlocale(LC_ALL, "C");
}

// ===================================================================
// Sub-command tables
// ===================================================================

std::vector<std::string>& Calls() {
    // Shared by the handlers and the tests, which read what was dispatched. SetUp clears it before
    // each test.
    static std::vector<std::string> calls;
    return calls;
}

// Joins the handler's arguments with spaces, so argv[0] is the command word exactly as typed, such
// as "OPEN".
HRESULT Record(int argc, WCHAR** argv) {
    std::string call;
    for (int i = 0; i < argc; ++i)
        call += (i ? " " : "") + Narrow(argv[i]);
    Calls().push_back(call);
    return S_FALSE; // a positive result counts as success
}

// Records the call like Record, then fails, which the script test uses to stop a script.
HRESULT Fail(int argc, WCHAR** argv) {
    Record(argc, argv);
    return E_DENIED;
}

class SubCommands : public testing::Test {
protected:
    void SetUp() override {
        // Messages 0x600 to 0x602 are the one-line descriptions, and 0x610 is the detailed help
        // for open only.
        Calls().clear();
        TestMessages::Install({{0x600, L"Opens a container"},
                               {0x601, L"Lists files"},
                               {0x602, L"Fails"},
                               {0x610, L"open <path>: opens the container at path"}});
    }
    void TearDown() override { TestMessages::Uninstall(); }
    // The program path is prepended as argv[0]. The usage output shows only its last part,
    // "vyntool".
    HRESULT Run(std::vector<std::wstring> args) {
        args.insert(args.begin(), L"/opt/tools/vyntool");
        std::vector<WCHAR*> argv;
        for (std::wstring& a : args)
            argv.push_back(a.data());
        return CommandRun(static_cast<int>(argv.size()), argv.data(), commands_);
    }
    // Each entry holds a short name, a long name, a description message, a help message, a handler
    // and flags, and an all-null entry ends the table. debug is hidden.
    const CommandTable commands_[5] = {
        {L"o", L"open", 0x600, 0x610, Record, 0},
        {L"ls", L"list", 0x601, 0, Record, 0},
        {L"dbg", L"debug", 0x602, 0, Record, COMMAND_HIDDEN},
        {L"f", L"fail", 0x602, 0, Fail, 0},
        {nullptr, nullptr, 0, 0, nullptr, 0},
    };
    TempDir dir_;
};

TEST_F(SubCommands, OpenInputFileAnswersFileNotFoundWheneverNoStreamResults) {
    dir_.write("plain", "text\n");
    // The link points at its own name, so opening it loops.
    ASSERT_EQ(symlink("loop", dir_.file("loop").c_str()), 0);
    const std::wstring base = Wide(dir_.path());
    const struct {
        const char* what;
        std::wstring name;
    } cases[] = {
        {"missing file", base + L"/absent"},
        {"below a regular file", base + L"/plain/child"},
        {"symbolic-link loop", base + L"/loop"},
        {"overlong name", base + L"/" + std::wstring(300, L'n')},
        {"missing directory", base + L"/no/such/file"},
    };
    for (const auto& c : cases) {
        // The bogus pointer is only compared, never used, to show that failures leave the caller's
        // stream untouched.
        FILE* stream = reinterpret_cast<FILE*>(0x1);
        // A missing file, a path below a regular file, a link loop, an overlong name and a missing
        // directory all come back as E_FILE_NOT_FOUND.
        EXPECT_EQ(OpenInputFile(c.name.c_str(), &stream), E_FILE_NOT_FOUND) << c.what;
        EXPECT_EQ(stream, reinterpret_cast<FILE*>(0x1)) << c.what;
    }
    FILE* stream = nullptr;
    ASSERT_EQ(OpenInputFile((base + L"/plain").c_str(), &stream), S_OK);
    char line[16] = {};
    ASSERT_NE(fgets(line, sizeof line, stream), nullptr);
    EXPECT_STREQ(line, "text\n");
    CloseUnlessStdin(stream);
    // A null output pointer is rejected with E_INVALIDARG.
    EXPECT_EQ(OpenInputFile(L"x", nullptr), E_INVALIDARG);
}

TEST_F(SubCommands, UsageAndHelpListing) {
    {
        StdoutCapture out(dir_);
        // With no arguments, a one-line usage lists the long names and leaves out the hidden
        // command.
        EXPECT_EQ(Run({}), S_HELP_SHOWN);
        EXPECT_EQ(out.Text(), "vyntool [ open | list | fail ]\n");
    }
    {
        StdoutCapture out(dir_);
        // -h lists each visible command with its description and, in parentheses, its short name.
        EXPECT_EQ(Run({L"-h"}), S_HELP_SHOWN);
        EXPECT_EQ(out.Text(), "vyntool\n"
                              "open  Opens a container (o)\n"
                              "list  Lists files (ls)\n"
                              "fail  Fails (f)\n");
    }
    {
        StdoutCapture out(dir_);
        // The long name in a help request matches in any case, and the detailed help is printed
        // with S_OK.
        EXPECT_EQ(Run({L"-?", L"OPEN"}), S_OK);
        EXPECT_EQ(out.Text(), "open <path>: opens the container at path\n");
    }
    {
        StdoutCapture out(dir_);
        // list has no help message, so nothing is printed, yet the result is still S_OK.
        EXPECT_EQ(Run({L"-h", L"list"}), S_OK);
        EXPECT_EQ(out.Text(), "");
    }
    EXPECT_EQ(Run({L"-h", L"nothing"}), E_CMD_UNKNOWN_COMMAND);
    // None of the help requests ran a handler.
    EXPECT_TRUE(Calls().empty());
}

TEST_F(SubCommands, UsageLineWraps) {
    static const WCHAR* names[] = {L"alpha",   L"bravo", L"charlie", L"delta",    L"echo",
                                   L"foxtrot", L"golf",  L"hotel",   L"india",    L"juliet",
                                   L"kilo",    L"lima",  L"mike",    L"november", L"oscar"};
    // Four characters hold "c14" plus its terminator. The array is static so the table's pointers
    // stay valid for the whole test.
    static WCHAR shortNames[15][4];
    // The table has 16 entries, so the zero-initialised last entry ends it after the 15 commands.
    CommandTable table[16] = {};
    for (int i = 0; i < 15; ++i) {
        swprintf(shortNames[i], 4, L"c%d", i);
        table[i] = CommandTable{shortNames[i], names[i], 0, 0, Record, 0};
    }
    StdoutCapture out(dir_);
    EXPECT_EQ(CommandUsagePrint(L"/bin/tool", table), S_OK);
    const std::string text = out.Text();
    size_t lines = 0, start = 0;
    std::string joined;
    // Splits the captured text at newlines. Text after the last newline is not checked.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = text.substr(start, end - start);
        EXPECT_LE(line.size(), 80u) << line;
        joined += line;
        ++lines;
    }
    // Fifteen names cannot fit one 80-column line, so the usage must wrap at least once, and the
    // joined lines keep the names in order.
    EXPECT_GE(lines, 2u);
    EXPECT_EQ(joined.find("tool [ alpha | bravo "), 0u);
    EXPECT_NE(joined.find(" oscar ]"), std::string::npos);
}

TEST_F(SubCommands, DispatchByName) {
    EXPECT_EQ(Run({L"OPEN", L"a.vyn"}), S_OK);
    EXPECT_EQ(Run({L"o", L"b.vyn"}), S_OK);
    // Short names match only exactly, while long names match in any case.
    EXPECT_EQ(Run({L"O", L"c.vyn"}), E_CMD_UNKNOWN_COMMAND); // short names are exact
    EXPECT_EQ(Run({L"LS"}), E_CMD_UNKNOWN_COMMAND);
    EXPECT_EQ(Run({L"debug"}), S_OK); // hidden, still dispatched
    // Record returns S_FALSE, yet these runs report S_OK. A failing handler's own result is passed
    // through.
    EXPECT_EQ(Run({L"fail", L"x"}), E_DENIED);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"OPEN a.vyn", "o b.vyn", "debug", "fail x"}));
    // Dispatching with no arguments does nothing and succeeds.
    EXPECT_EQ(CommandDispatch(0, nullptr, commands_, 0), S_OK);
    // The count leaves out the terminating entry.
    EXPECT_EQ(CommandTableCount(commands_), 4u);
    // Recognition reads the first word of a line, up to a space or tab, and matches it by the same
    // rules. "lister" is not a prefix match.
    EXPECT_EQ(CommandRecognize(L"list files", commands_), S_OK);
    EXPECT_EQ(CommandRecognize(L"LIST", commands_), S_OK);
    EXPECT_EQ(CommandRecognize(L"ls\t-l", commands_), S_OK);
    EXPECT_EQ(CommandRecognize(L"LS", commands_), E_CMD_UNKNOWN_COMMAND);
    EXPECT_EQ(CommandRecognize(L"lister", commands_), E_CMD_UNKNOWN_COMMAND);
}

TEST_F(SubCommands, TableChecksAndMessageHooks) {
    EXPECT_EQ(CommandTableCheck(commands_), S_OK);
    // The short name "OPEN" equals another entry's long name "open" once case is ignored, which
    // the check rejects.
    const CommandTable clash[3] = {{L"x", L"open", 0, 0, Record, 0},
                                   {L"OPEN", L"other", 0, 0, Record, 0},
                                   {nullptr, nullptr, 0, 0, nullptr, 0}};
    EXPECT_EQ(CommandTableCheck(clash), E_INVALIDARG);
    const CommandTable empty[1] = {{nullptr, nullptr, 0, 0, nullptr, 0}};
    std::wstring program = L"tool";
    WCHAR* argv[] = {program.data()};
    // A table with only the terminator is rejected.
    EXPECT_EQ(CommandRun(1, argv, empty), E_INVALIDARG);
    ConsoleResetSettings();
    ConsoleSetMessageRelease([](WCHAR*) {});
    // After resetting console settings and installing a message release hook, the same run that
    // otherwise prints usage returns E_INVALIDARG.
    EXPECT_EQ(CommandRun(1, argv, commands_), E_INVALIDARG);
}

TEST_F(SubCommands, ScriptsTakeArgumentsAndStopAtTheFirstFailure) {
    // Variable 2 starts unset and 1 starts as "kept", so the end of the test can show both are
    // restored after the script.
    unsetenv("2");
    setenv("1", "kept", 1);
    dir_.write("script.rsp", "# open what we were given\nopen $1 \"$2\"\nlist\nfail\nlist\n");
    const std::string at = "@" + dir_.file("script.rsp");
    StdoutCapture out(dir_);
    // The words after the script name become $1 and $2 while it runs. Each line is echoed with a
    // trailing space before it runs, and the script stops at the first failing command, so the
    // last list never runs.
    EXPECT_EQ(Run({std::wstring(at.begin(), at.end()), L"first.vyn", L"two words"}), E_DENIED);
    EXPECT_EQ(out.Text(), "open first.vyn two words \nlist \nfail \n");
    EXPECT_EQ(Calls(), (std::vector<std::string>{"open first.vyn two words", "list", "fail"}));
    // The variables are back as they were.
    EXPECT_STREQ(getenv("1"), "kept");
    EXPECT_EQ(getenv("2"), nullptr);
    unsetenv("1");

    dir_.write("unknown.rsp", "list\nnosuch\nlist\n");
    const std::string at2 = "@" + dir_.file("unknown.rsp");
    Calls().clear();
    StdoutCapture quiet(dir_);
    // An unknown command also stops the script: only the first list ran. quiet swallows the echo.
    EXPECT_EQ(Run({std::wstring(at2.begin(), at2.end())}), E_CMD_UNKNOWN_COMMAND);
    EXPECT_EQ(Calls().size(), 1u);
}

TEST_F(SubCommands, ScriptArgumentsExpandAnExistingList) {
    const std::string path = dir_.write("late.rsp", "open x\n");
    const std::wstring name(path.begin(), path.end());
    ResponseList list{};
    ASSERT_EQ(ResponseFileLoad(name.c_str(), &list, 0), S_OK);
    ASSERT_EQ(list.count, 1u);
    // Lines hold separately allocated words that ResponseListClear frees, so the replacement comes
    // from wcsdup.
    free(list.lines[0].args[1]);
    list.lines[0].args[1] = wcsdup(L"$1.bak");
    std::wstring value = L"x.vyn";
    WCHAR* args[] = {value.data()};
    unsetenv("1");
    // Sets $1 from the given arguments and expands it in the lines already loaded, so "$1.bak"
    // becomes "x.vyn.bak". Variable 1 is not left set afterwards.
    EXPECT_EQ(CommandScriptSetArgs(&list, 1, args), S_OK);
    EXPECT_EQ(Narrow(list.lines[0].args[1]), "x.vyn.bak");
    EXPECT_EQ(getenv("1"), nullptr);
    ResponseListClear(&list);
}

} // namespace
