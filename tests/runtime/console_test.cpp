// Console output and input: message sources, status messages, indentation and
// hex dumps, the log hook, prompts with re-asking, menus, and password entry
// on a real terminal (a pseudo-terminal driven by Python's pty support).
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cmdline.h"
#include "runtime/status.h"
#include "tests/runtime/console_capture.h"
#include "tests/support/bytes.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace {
using vyntest::Hex;
using vyntest::UnhexText;

using vyntest::FeedStdin;
using vyntest::Narrow;
using vyntest::StdoutCapture;
using vyntest::TempDir;
using vyntest::TestMessages;

// Every test gets a new temporary directory and a fresh message map, and TearDown calls
// ConsoleResetSettings through TestMessages::Uninstall, so a string table, indent unit, line width
// or log hook set by one test is not left in place when the next test starts.
class Console : public testing::Test {
protected:
    void SetUp() override {
        // Any id not in this map prints as its hex id in brackets. That is why built-in messages
        // appear in the expected screens below as, for example, "[30004]" or "[3000d]".
        TestMessages::Install({{kMsgConsoleErrorFormat, L"Error 0x%08X"},
                               {kMsgConsoleConfirmWord, L"DELETE"},
                               {0x700, L"failed (%08x)"},
                               {0x701, L"Number?"},
                               {0x702, L"Pick:"},
                               {0x703, L"Cancel"},
                               {0x704, L"First"},
                               {0x705, L"Second"},
                               {0x706, L"Third"},
                               {0x707, L"abc"},
                               {0x708, L"q"},
                               {0x709, L"Quit"},
                               {0x70A, L"Name of %ls?"}});
    }
    void TearDown() override { TestMessages::Uninstall(); }
    TempDir dir_;
};

// ---- Output ----

TEST_F(Console, StringTableMessages) {
    // The nullptr ends the table. The expectations show the message id used as an index: 1 gives
    // "one x", 2 gives "two", and 3 is past the end.
    static const WCHAR* const table[] = {L"zero", L"one %ls", L"two", nullptr};
    ConsoleUseStringTable(table);
    EXPECT_EQ(ConsoleMessageSourceIsConsistent(), 1);
    StdoutCapture out(dir_);
    // The extra argument fills the %ls. ConsolePrintMessage adds no line end, so "two" runs
    // straight into the next message.
    ConsolePrintMessageLn(1, L"x");
    ConsolePrintMessage(2);
    ConsolePrintMessageLn(3);
    // A missing id is printed in decimal: 0x30008 = 3·65536 + 8 = 196616.
    ConsolePrintMessageLn(0x30008);
    EXPECT_EQ(out.Text(), "one x\ntwoMISSING RESID=3\nMISSING RESID=196616\n");
}

// E_CMD_MISSING_ARG has no message of its own, so it goes through kMsgConsoleErrorFormat ("Error
// 0x%08X"). Id 0x700 receives the status as its argument. ConsolePrintStatus adds no line end,
// which is why the expected text stops without "\n".
TEST_F(Console, StatusMessagesUseTheFallbackFormat) {
    StdoutCapture out(dir_);
    ConsolePrintStatusLn(E_CMD_MISSING_ARG);
    ConsolePrintStatusMessageLn(0x700, E_FAIL);
    ConsolePrintStatus(E_FAIL);
    EXPECT_EQ(out.Text(), "Error 0x807A0022\nfailed (80004005)\nError 0x80004005");
}

TEST_F(Console, IndentAndHexDump) {
    // Thirty bytes with values 0 to 29, so each row can be checked by position.
    std::vector<BYTE> bytes(30);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<BYTE>(i);
    // Builds one expected dump row: `indent` spaces, then "%02X " for each byte in [from, to). The
    // four chars of `hex` hold two digits, a blank and the terminator.
    auto row = [&](size_t from, size_t to, size_t indent) {
        std::string line(indent, ' ');
        char hex[4];
        for (size_t i = from; i < to; ++i) {
            snprintf(hex, sizeof hex, "%02X ", bytes[i]);
            line += hex;
        }
        return line + "\n";
    };
    {
        StdoutCapture out(dir_);
        // At level 0 the title is not indented and the rows are indented 2. Each byte takes 3
        // columns, and 2 + 26·3 = 80, so 30 bytes split into 26 and 4.
        ConsolePrintHexDump(0, bytes.data(), bytes.size(), L"Key %d:", 1);
        EXPECT_EQ(out.Text(), "Key 1:\n" + row(0, 26, 2) + row(26, 30, 2));
    }
    {
        StdoutCapture out(dir_);
        // One level deeper, the title is indented 2 and the rows 4. Here 4 + 25·3 = 79, and a 26th
        // byte would pass 80, so 26 bytes split into 25 and 1.
        ConsolePrintHexDump(1, bytes.data(), 26, L"T");
        EXPECT_EQ(out.Text(), "  T\n" + row(0, 25, 4) + row(25, 26, 4));
    }
    {
        // These settings stay in force until TearDown. With a 3-space unit and a 15-column width,
        // a level-0 dump row holds (15 − 3) / 3 = 4 bytes.
        ConsoleSetIndentUnit(3);
        ConsoleSetLineWidth(15);
        StdoutCapture out(dir_);
        // Level 2 means 6 spaces. The level-1 "y" has no line end, so the dump title "H" follows
        // it on the same line with no indent of its own.
        ConsolePrintIndentLn(2, L"x%d", 5);
        ConsolePrintIndent(1, L"%ls", L"y");
        ConsolePrintHexDump(0, bytes.data(), 5, L"H");
        EXPECT_EQ(out.Text(), "      x5\n   yH\n" + row(0, 4, 3) + row(4, 5, 3));
    }
}

// A function-local static, so it outlives a single test. The test that uses it clears it first.
std::vector<std::pair<int, std::string>>& Logged() {
    static std::vector<std::pair<int, std::string>> logged;
    return logged;
}

// `direction` is 1 for output and 0 for input, as the expected log shows. Without arguments the
// text is copied through "%ls", so a '%' inside it is not read as a format. Either way the text is
// cut at 256 wide characters.
void LogHook(int direction, const WCHAR* text, va_list arguments) {
    wchar_t buffer[256];
    if (arguments != nullptr)
        vswprintf(buffer, 256, text, arguments);
    else
        swprintf(buffer, 256, L"%ls", text);
    Logged().emplace_back(direction, Narrow(buffer));
}

// The prompt, its trailing blank and the typed answer each reach the hook as separate entries, and
// the answer keeps its "\n". Once ConsoleLogOutput(0) and ConsoleLogInput(0) are called, "quiet"
// still reaches standard output but not the hook.
TEST_F(Console, LogHookSeesOutputAndAnswers) {
    Logged().clear();
    ConsoleSetLogHook(LogHook);
    FeedStdin(dir_, "Ann\n");
    StdoutCapture out(dir_);
    ConsolePrint(L"n=%d", 7);
    WCHAR* name = nullptr;
    // "you" fills the %ls in message 0x70A.
    ASSERT_EQ(ConsoleAskString(0x70A, &name, 0, L"you"), S_OK);
    ConsoleFree(name);
    ConsoleLogOutput(0);
    ConsoleLogInput(0);
    ConsolePrint(L"quiet");
    EXPECT_EQ(out.Text(), "n=7Name of you? quiet");
    const std::vector<std::pair<int, std::string>> expected = {
        {1, "n=7"}, {1, "Name of you?"}, {1, " "}, {0, "Ann\n"}};
    EXPECT_EQ(Logged(), expected);
}

// The "C" locale cannot encode é. The write must fail as a whole, leaving no partial "caf" on the
// screen, and later output must still work.
TEST_F(Console, UnconvertibleTextWritesNothing) {
    ASSERT_NE(setlocale(LC_ALL, "C"), nullptr);
    StdoutCapture out(dir_);
    EXPECT_TRUE(FAILED(ConsoleWriteV(stdout, L"caf\u00E9", nullptr)));
    ConsolePrint(L"ok");
    EXPECT_EQ(out.Text(), "ok");
}

// ---- Prompts ----

TEST_F(Console, NumbersAreAskedAgain) {
    // `lowest` and `highest` are the accepted range, where -1 appears to mean no bound. `screen`
    // is everything printed, including each rejection message and each new prompt.
    struct Case {
        const char* input;
        int32_t lowest, highest;
        HRESULT hr;
        int32_t number;
        const char* screen;
    };
    // In order: a non-number is rejected and asked again; end of input after a rejection gives
    // E_INVALID_DATA; 0 and 11 fall outside 1..10, while " 7 " is accepted with its blanks; a
    // quoted "0x10" is read as hex 16; and lowest > highest is refused before any prompt appears.
    const Case cases[] = {
        {"abc\n12\n", -1, -1, S_OK, 12, "Number? [30004]\nNumber? "},
        {"abc\n", -1, -1, E_INVALID_DATA, 0, "Number? [30004]\nNumber? "},
        {"0\n11\n 7 \n", 1, 10, S_OK, 7, "Number? [30006]\nNumber? [30006]\nNumber? "},
        {"'0x10'\n", 16, -1, S_OK, 16, "Number? "},
        {"5\n", 6, 5, E_INVALIDARG, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        FeedStdin(dir_, c.input);
        StdoutCapture out(dir_);
        int32_t number = 0;
        EXPECT_EQ(ConsoleAskInt(0x701, &number, c.lowest, c.highest), c.hr);
        // The number is checked only on success, since a failed ask promises nothing about it.
        if (SUCCEEDED(c.hr)) {
            EXPECT_EQ(number, c.number);
        }
        EXPECT_EQ(out.Text(), c.screen);
    }
}

// Prompt id 0 prints nothing, so the screen holds only the rejection messages. "yes", "Oui" and
// "o" all mean yes, and "N" means no. An empty line and "maybe" each cost one "[30002]". The
// confirm word is compared with case: "delete" gives 0 without a re-ask.
TEST_F(Console, YesNoAndConfirmWord) {
    struct Case {
        const char* input;
        uint32_t kind;
        int flag;
        int retries;
    };
    const Case cases[] = {
        {"yes\n", eCmdYesNo, 1, 0},
        {"Oui\n", eCmdYesNo, 1, 0},
        {"o\n", eCmdYesNo, 1, 0},
        {"N\n", eCmdYesNo, 0, 0},
        {"\nmaybe\nno\n", eCmdYesNo, 0, 2},
        {"DELETE\n", eCmdConfirmWord, 1, 0},
        {"delete\n", eCmdConfirmWord, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        FeedStdin(dir_, c.input);
        StdoutCapture out(dir_);
        int flag = -1;
        EXPECT_EQ(c.kind == eCmdYesNo ? ConsoleAskYesNo(0, &flag) : ConsoleAskConfirmWord(0, &flag),
                  S_OK);
        EXPECT_EQ(flag, c.flag);
        std::string expected;
        for (int i = 0; i < c.retries; ++i)
            expected += "[30002]\n";
        EXPECT_EQ(out.Text(), expected);
    }
}

TEST_F(Console, TextsCharactersGuidsAndBytes) {
    setenv("VYNTEST_HOME", "/home/t", 1);
    // The empty first line is rejected ("[30003]"). On the second line the outer blanks are
    // trimmed, the quotes removed and $VYNTEST_HOME expanded, giving "/home/t/x y".
    FeedStdin(dir_, "\n  \"$VYNTEST_HOME/x y\"  \n");
    {
        StdoutCapture out(dir_);
        WCHAR* text = nullptr;
        ASSERT_EQ(ConsoleAskString(0, &text, 0), S_OK);
        EXPECT_EQ(Narrow(text), "/home/t/x y");
        ConsoleFree(text);
        EXPECT_EQ(out.Text(), "[30003]\n");
    }
    FeedStdin(dir_, "\n");
    CountedString counted = nullptr;
    // With 1 as the last argument an empty line is accepted and yields a counted string of length
    // 0.
    ASSERT_EQ(ConsoleAskStringCountedString(0, &counted, 1), S_OK);
    EXPECT_EQ(CountedStringLen(counted), 0u);
    CountedStringFree(counted);

    // "xy" (two characters) and "d" (not in "abc") give different rejection messages. "B" is
    // accepted and returned in lower case.
    FeedStdin(dir_, "xy\nd\nB\n");
    {
        StdoutCapture out(dir_);
        WCHAR c = 0;
        ASSERT_EQ(ConsoleAskChar(0, &c, L"abc"), S_OK);
        EXPECT_EQ(c, L'b');
        EXPECT_EQ(out.Text(), "[3000c]\n[3000d]\n");
    }
    // A braced text that is not a GUID is rejected once. The checks on Data1 and the last Data4
    // byte confirm both ends of the parsed value.
    FeedStdin(dir_, "{nope}\n{00112233-4455-6677-8899-AABBCCDDEEFF}\n");
    {
        StdoutCapture out(dir_);
        GUID guid{};
        ASSERT_EQ(ConsoleAskGuid(0, &guid), S_OK);
        EXPECT_EQ(guid.Data1, 0x00112233u);
        EXPECT_EQ(guid.Data4[7], 0xFF);
        EXPECT_EQ(out.Text(), "[30005]\n");
    }
    // The plain "12" is rejected with "[3000a]". The 0x form of five digits is taken with a
    // leading zero: 0x1234F becomes 01 23 4F, 3 bytes.
    FeedStdin(dir_, "12\n0x1234F\n");
    {
        StdoutCapture out(dir_);
        CountedString bytes = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(ConsoleAskHexBytes(0, &bytes, &length), S_OK);
        ASSERT_EQ(length, 3u);
        EXPECT_EQ(memcmp(bytes, "\x01\x23\x4F", 3), 0);
        CountedStringFree(bytes);
        EXPECT_EQ(out.Text(), "[3000a]\n");
    }
    FeedStdin(dir_, "x\nC\n");
    {
        StdoutCapture out(dir_);
        uint32_t index = 9;
        // The letters come from message 0x707 ("abc"). "x" is rejected, and "C" matches the third
        // letter, index 2.
        ASSERT_EQ(ConsoleAskLetter(0, 0x707, &index), S_OK);
        EXPECT_EQ(index, 2u);
    }
    unsetenv("VYNTEST_HOME");
}

TEST_F(Console, ReadLineKeepsTheLineEndAndWholeCharacters) {
    ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
    // 1021 ASCII bytes put a two-byte character across the first 1022 bytes.
    const std::string line = std::string(1021, 'a') + "\xC3\xA9" + "z\n";
    FeedStdin(dir_, line + "last");
    WCHAR* text = nullptr;
    ASSERT_EQ(ConsoleReadLine(&text), S_OK);
    EXPECT_EQ(wcslen(text), 1024u);
    EXPECT_EQ(text[1021], L'\u00E9');
    EXPECT_EQ(text[1023], L'\n');
    free(text);
    // A last line without a line end is still returned. After it, end of input gives
    // E_INVALID_DATA.
    ASSERT_EQ(ConsoleReadLine(&text), S_OK);
    EXPECT_EQ(Narrow(text), "last");
    free(text);
    EXPECT_EQ(ConsoleReadLine(&text), E_INVALID_DATA);
    setlocale(LC_ALL, "C");

    FeedStdin(dir_, "xy");
    // Because the following ConsoleExpectChar(L'x') returns 1, this call with 0 must leave the 'x'
    // unread. After 'x' is matched, the two last calls see 'y' (or the end) and return 0.
    EXPECT_EQ(ConsoleExpectChar(0), 1);
    EXPECT_EQ(ConsoleExpectChar(L'x'), 1);
    EXPECT_EQ(ConsoleExpectChar(L'x'), 0);
    EXPECT_EQ(ConsoleExpectChar(L'x'), 0);
}

// Standard input is a file here, so both the raw read and the prompt fail with the ENOTTY status.
// The out pointer stays null. The capture keeps the prompt off the test's own output.
TEST_F(Console, PasswordNeedsATerminal) {
    FeedStdin(dir_, "secret\n");
    WCHAR buffer[64];
    EXPECT_EQ(ConsolePasswordRead(buffer, 64), HResultFromErrno(ENOTTY));
    WCHAR* text = nullptr;
    StdoutCapture out(dir_);
    EXPECT_EQ(ConsoleAskPassword(0, &text, 0), HResultFromErrno(ENOTTY));
    EXPECT_EQ(text, nullptr);
}

// ---- Menus ----

TEST_F(Console, NumberedMenus) {
    const uint32_t ids[] = {0x704, 0x705};
    uint32_t choice = 0, id = 0;
    {
        FeedStdin(dir_, "0\n");
        StdoutCapture out(dir_);
        // Cancel id 0x703 is listed as entry 0, and choosing it gives E_CANCEL. Each entry is
        // indented 4 spaces as "N - label".
        EXPECT_EQ(ConsoleMenuNumbered(0x702, 0x701, 0x703, ids, 2, &choice, &id), E_CANCEL);
        EXPECT_EQ(out.Text(), "Pick:\n    0 - Cancel\n    1 - First\n    2 - Second\nNumber? ");
    }
    {
        FeedStdin(dir_, "0\n3\n2\n");
        StdoutCapture out(dir_);
        // No title and no cancel entry, so only 1 and 2 are valid. Both 0 and 3 get "[30006]". The
        // trailing arguments give the count and then the ids.
        EXPECT_EQ(ConsoleMenuNumberedIds(0, 0x701, 0, &choice, &id, 2, 0x704u, 0x705u), S_OK);
        EXPECT_EQ(choice, 2u);
        EXPECT_EQ(id, 0x705u);
        EXPECT_EQ(out.Text(), "    1 - First\n    2 - Second\n"
                              "Number? [30006]\nNumber? [30006]\nNumber? ");
    }
    // A menu with no entries is refused with E_INVALIDARG.
    EXPECT_EQ(ConsoleMenuNumbered(0, 0, 0, ids, 0, &choice, &id), E_INVALIDARG);

    const WCHAR* labels[] = {L"Alpha", L"Beta"};
    const WCHAR* keys[] = {L"a-key", L"b-key"};
    CountedString label = nullptr;
    {
        FeedStdin(dir_, "b-key\n");
        StdoutCapture out(dir_);
        // The answer is matched against the keys. The label of the chosen entry comes back as a
        // counted string, which the caller frees.
        ASSERT_EQ(ConsoleMenuStrings(0x702, 0, 0, labels, keys, 2, &choice, &label), S_OK);
        EXPECT_EQ(choice, 2u);
        EXPECT_EQ(Narrow(label), "Beta");
        CountedStringFree(label);
        EXPECT_EQ(out.Text(), "Pick:\n    1 - Alpha\n    2 - Beta\n");
    }
    {
        // When keys are given, typing the label "Beta" is rejected like "foo", and 9 is out of
        // range. The whole menu is printed again before each new ask.
        FeedStdin(dir_, "Beta\nfoo\n9\n1\n");
        StdoutCapture out(dir_);
        ASSERT_EQ(ConsoleMenuStrings(0, 0, 0x703, labels, keys, 2, &choice, &label), S_OK);
        EXPECT_EQ(choice, 1u);
        CountedStringFree(label);
        const std::string menu = "    0 - Cancel\n    1 - Alpha\n    2 - Beta\n";
        EXPECT_EQ(out.Text(), menu + "[3000b]\n" + menu + "[3000b]\n" + menu + "[30006]\n" + menu);
    }
    {
        FeedStdin(dir_, "Beta\n");
        StdoutCapture out(dir_);
        // Without keys, the labels themselves are matched.
        ASSERT_EQ(ConsoleMenuStrings(0, 0, 0, labels, nullptr, 2, &choice, &label), S_OK);
        EXPECT_EQ(choice, 2u);
        CountedStringFree(label);
    }
}

TEST_F(Console, LetteredMenus) {
    // The 0 id leaves a gap: letters follow the index, so the entries are A and C and there is no
    // B. 0x708 gives the quit key "q", 0x709 its label, and 0x707 the letters.
    const uint32_t ids[] = {0x704, 0, 0x706};
    uint32_t index = 9, id = 0;
    WCHAR letter = 0;
    {
        // "b" names the empty entry and is rejected. "C" is accepted, and the letter is returned
        // in lower case.
        FeedStdin(dir_, "b\nC\n");
        StdoutCapture out(dir_);
        ASSERT_EQ(
            ConsoleMenuLetters(0x702, 0x701, 0x708, 0x709, 0x707, ids, 3, &index, &id, &letter),
            S_OK);
        EXPECT_EQ(index, 2u);
        EXPECT_EQ(id, 0x706u);
        EXPECT_EQ(letter, L'c');
        EXPECT_EQ(out.Text(), "Pick:\n    Q - Quit\n    A - First\n    C - Third\n"
                              "Number? [3000d]\nNumber? ");
    }
    // "q", "Q" and "0" all cancel. The inline form lists the entries in parentheses and puts the
    // prompt right after them.
    for (const char* cancel : {"q\n", "0\n", "Q\n"}) {
        FeedStdin(dir_, cancel);
        StdoutCapture out(dir_);
        EXPECT_EQ(ConsoleMenuLettersInline(0x702, 0x701, 0x708, 0x709, 0x707, ids, 3, &index, &id,
                                           &letter),
                  E_CANCEL);
        EXPECT_EQ(out.Text(), "Pick:(Q:Quit, A-First, C-Third)Number? ");
    }
    {
        // With no quit key configured, "0" is rejected as a letter, and the title and prompt (id
        // 0) print nothing.
        FeedStdin(dir_, "0\na\n");
        StdoutCapture out(dir_);
        ASSERT_EQ(ConsoleMenuLettersInline(0, 0, 0, 0, 0x707, ids, 3, &index, &id, &letter), S_OK);
        EXPECT_EQ(index, 0u);
        EXPECT_EQ(out.Text(), "(A-First, C-Third)[3000d]\n");
    }
    // A count of 2 set against the three letters of 0x707 is refused with E_INVALIDARG.
    EXPECT_EQ(ConsoleMenuLetters(0, 0, 0, 0, 0x707, ids, 2, &index, &id, &letter), E_INVALIDARG);
}

// ---- A real terminal ----

// Runs the helper on a new pseudo-terminal: each step waits for a prompt (and,
// for a hidden step, for echo to go off), then types the answer. Prints the
// terminal flags seen and everything the screen showed.
const char* kPtyDriver = R"PY(
import os, select, subprocess, sys, termios, time
helper, mode = sys.argv[1], sys.argv[2]
steps = [a.split('|') for a in sys.argv[3:]]
m, s = os.openpty()
p = subprocess.Popen([helper, mode], stdin=s, stdout=s, stderr=s, close_fds=True)
screen = b''
def pump(timeout):
    global screen
    r, _, _ = select.select([m], [], [], timeout)
    if r:
        try:
            screen += os.read(m, 65536)
        except OSError:
            pass
    return bool(r)
def lflag():
    return termios.tcgetattr(s)[3]
offset = 0
for prompt, hidden, answer in steps:
    deadline = time.time() + 30
    while screen.find(prompt.encode(), offset) < 0:
        if time.time() > deadline or p.poll() is not None and not pump(0.1):
            print("TIMEOUT prompt"); sys.exit(1)
        pump(0.05)
    offset = screen.find(prompt.encode(), offset) + len(prompt)
    if hidden == '1':
        while lflag() & termios.ECHO:
            if time.time() > deadline:
                print("TIMEOUT echo"); sys.exit(1)
            time.sleep(0.01)
        print("ECHO_DURING=%d" % bool(lflag() & termios.ECHO))
        print("ISIG_DURING=%d" % bool(lflag() & termios.ISIG))
    os.write(m, bytes.fromhex(answer))
deadline = time.time() + 30
while p.poll() is None and time.time() < deadline:
    pump(0.05)
while pump(0.2):
    pass
if p.poll() is None:
    p.kill()
    print("TIMEOUT exit")
print("ECHO_AFTER=%d" % bool(lflag() & termios.ECHO))
print("ISIG_AFTER=%d" % bool(lflag() & termios.ISIG))
print("EXIT=%d" % p.wait())
print("SCREEN=" + screen.hex())
)PY";

// `prompt` is the screen text to wait for. `hidden` makes the driver wait for echo to go off and
// record the terminal flags. `answer` is the exact bytes to type.
struct Step {
    std::string prompt;
    bool hidden;
    std::string answer;
};

// Each step is passed as "prompt|0 or 1|hex answer". Hex lets any answer bytes, including blanks,
// quotes and newlines, pass through the argument list unchanged.
std::map<std::string, std::string> RunOnTerminal(const std::string& mode,
                                                 const std::vector<Step>& steps) {
    std::vector<std::string> argv = {vyntest::kPython, "-c", kPtyDriver, CONSOLE_PTY_HELPER, mode};
    for (const Step& step : steps)
        argv.push_back(step.prompt + "|" + (step.hidden ? "1" : "0") + "|" + Hex(step.answer));
    const vyntest::ProcessResult result = vyntest::RunProgram(argv);
    std::map<std::string, std::string> values;
    std::istringstream lines(result.output);
    std::string line;
    // Splits each line at its first '='. A line without one, such as a TIMEOUT line, becomes a key
    // with an empty value, so count() can detect it.
    while (std::getline(lines, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            values[line.substr(0, eq)] = line.substr(eq + 1);
        else
            values[line] = "";
    }
    // The driver prints the screen as hex. It is decoded back to bytes here, so callers can search
    // it as text.
    values["SCREEN"] = UnhexText(values["SCREEN"]);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(values["EXIT"], "0") << values["SCREEN"];
    EXPECT_EQ(values.count("TIMEOUT prompt") + values.count("TIMEOUT echo") +
                  values.count("TIMEOUT exit"),
              0u)
        << result.output;
    return values;
}

// The helper's report line of `label`: its status and the answer as hex.
std::string Reported(const std::string& screen, const std::string& label) {
    // Returns the text from "label status=" up to " end". If " end" is missing, npos − at runs the
    // substring to the end of the screen.
    const size_t at = screen.find(label + " status=");
    if (at == std::string::npos)
        return "<missing>";
    return screen.substr(at, screen.find(" end", at) - at);
}

class Terminal : public testing::Test {
protected:
    // The terminal tests depend on the Python driver and are skipped when the interpreter is not
    // executable.
    void SetUp() override {
        if (access(vyntest::kPython, X_OK) != 0)
            GTEST_SKIP() << vyntest::kPython << " is missing";
    }
};

TEST_F(Terminal, PasswordIsNotEchoedAndTheModeComesBack) {
    // Blanks, quotes and "$" are part of the password, taken as typed.
    const std::string secret = " s3cr\"t $HOME 'p\xC3\xA4ss' ";
    auto values = RunOnTerminal("password", {{"Password:", true, secret + "\n"}});
    const std::string& screen = values["SCREEN"];
    EXPECT_EQ(values["ECHO_DURING"], "0");
    EXPECT_EQ(values["ISIG_DURING"], "0");
    EXPECT_EQ(values["ECHO_AFTER"], "1");
    EXPECT_EQ(values["ISIG_AFTER"], "1");
    // No part of the typed secret may appear on the screen. Only the prompt, its blank and one
    // line end come before the report.
    EXPECT_EQ(screen.find("s3cr"), std::string::npos) << screen;
    EXPECT_EQ(Reported(screen, "password"), "password status=0x00000000 hex=" + Hex(secret));
    EXPECT_EQ(screen.find("Password: \r\npassword"), 0u) << screen;
}

TEST_F(Terminal, EndOfInputRestoresTheMode) {
    // "\x04" is the terminal's end-of-input character. The read must fail with a status, and echo
    // and ISIG must still come back on.
    auto values = RunOnTerminal("password", {{"Password:", true, "\x04"}});
    EXPECT_EQ(values["ECHO_AFTER"], "1");
    EXPECT_EQ(values["ISIG_AFTER"], "1");
    EXPECT_EQ(Reported(values["SCREEN"], "password"), "password status=0x8007000D hex=");
}

TEST_F(Terminal, VisibleAnswersEchoAndOverlongPasswordsLeaveNoTail) {
    // The 1100-byte password is rejected. None of its characters may show up later: "kkkk" must
    // never appear on the screen, and the following name prompt must receive only "Bob".
    auto values = RunOnTerminal(
        "twice", {{"Password:", true, std::string(1100, 'k') + "\n"}, {"Name:", false, "Bob\n"}});
    const std::string& screen = values["SCREEN"];
    EXPECT_EQ(values["ECHO_AFTER"], "1");
    EXPECT_EQ(screen.find("kkkk"), std::string::npos);
    EXPECT_EQ(Reported(screen, "password"), "password status=0x8007007A hex=");
    // The visible prompt echoes what was typed, and the terminal turns the "\n" into "\r\n".
    EXPECT_NE(screen.find("Name: Bob\r\n"), std::string::npos) << screen;
    EXPECT_EQ(Reported(screen, "name"), "name status=0x00000000 hex=" + Hex("Bob"));
}

} // namespace
