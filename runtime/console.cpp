// Console output and input: the message source, formatted output to the
// standard streams, prompts with re-asking, password entry without echo, and
// menus.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <memory>

#include <termios.h>
#include <unistd.h>

#include "runtime/catalogue.h"
#include "runtime/cmdline.h"
#include "runtime/heap.h"
#include "runtime/status.h"

namespace {

// Process-wide console state read by every function below; ConsoleResetSettings restores these
// defaults: the catalogue as message source, no log hook, both log flags on, two spaces per indent
// level and an 80-column line for hex dumps.
struct ConsoleSettings {
    // The loader and release below form a pair: a text obtained from one source must be handed
    // back to the matching release, which ConsoleMessageSourceIsConsistent checks.
    ConsoleMessageLoader loader = nullptr;
    ConsoleMessageRelease release = nullptr;
    // Null-terminated array indexed by message id, used only by StringTableLoader; the array and
    // its strings must outlive their use, since only the pointer is kept.
    const WCHAR* const* table = nullptr;
    // Called with 1 for output before formatting and with 0 for a typed line; lines read without
    // echo are never passed to it.
    ConsoleLogHook hook = nullptr;
    // Flags that mute the hook per direction without removing it; ConsoleSetLogHook turns both
    // back on.
    int logOutput = 1;
    int logInput = 1;
    // Spaces per indent level, used by PrintIndentTo and the hex dump.
    uint32_t indentUnit = 2;
    // Only the hex dump reads this, to decide how many bytes fit on a row.
    uint32_t lineWidth = 80;
};

ConsoleSettings g_console;

// Clears the characters up to the first zero WCHAR so that typed text does not linger in freed
// memory; null is ignored.
void WipeWide(WCHAR* text) {
    if (text != nullptr)
        explicit_bzero(text, wcslen(text) * sizeof(WCHAR));
}

void WipeWideAndFree(WCHAR* text) {
    WipeWide(text);
    free(text);
}

// Ids index the table from 0, so id 3 needs at least four entries before the terminating null.
WCHAR* StringTableLoader(uint32_t id, va_list /*arguments*/) {
    // The id's text when the table has it; the static fallback is never
    // released, and neither are the table's own texts.
    static WCHAR missing[26];
    // The table length is found by scanning to its terminating null on every call, so a table
    // without that null cannot be used.
    uint32_t count = 0;
    while (g_console.table != nullptr && g_console.table[count] != nullptr)
        ++count;
    if (id < count)
        return const_cast<WCHAR*>(g_console.table[id]);
    // The fallback text lives in one static buffer, so each missing id overwrites the text
    // returned for the previous one.
    FormatToBuf(missing, 26, L"MISSING RESID=%u", id);
    return missing;
}

// Nothing to free: StringTableLoader returns either a table entry or its static buffer.
void StringTableRelease(WCHAR* /*text*/) {}

// A message holder that releases through the installed source.
struct Message {
    // Loaded when constructed and released in the destructor through the currently installed
    // source; copying is deleted so the text is released exactly once.
    WCHAR* text;
    explicit Message(uint32_t id) : text(ConsoleLoadMessage(id)) {}
    ~Message() { ConsoleReleaseMessage(text); }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
};

// Passing no argument list makes ConsoleWriteV copy the text rather than format it, so a "%" in
// the text is printed as it stands.
HRESULT WriteLiteral(FILE* stream, const WCHAR* text) {
    return ConsoleWriteV(stream, text, nullptr);
}

HRESULT WriteFormat(FILE* stream, const WCHAR* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    HRESULT hr = ConsoleWriteV(stream, format, arguments);
    va_end(arguments);
    return hr;
}

// The result of ConsoleWriteV is not passed on; this always returns S_OK.
HRESULT PrintTo(FILE* stream, const WCHAR* format, va_list arguments, bool newline) {
    ConsoleWriteV(stream, format, arguments);
    if (newline)
        WriteLiteral(stream, L"\n");
    return S_OK;
}

// A message that fails to load prints nothing, but the newline is still written when asked for.
HRESULT PrintMessageTo(FILE* stream, uint32_t id, va_list arguments, bool newline) {
    Message message(id);
    if (message.text != nullptr)
        ConsoleWriteV(stream, message.text, arguments);
    if (newline)
        WriteLiteral(stream, L"\n");
    return S_OK;
}

// The message loaded from formatId is the fallback template handed to FormatErrorMessageV together
// with the status and the caller's arguments.
HRESULT PrintStatusTo(FILE* stream, uint32_t formatId, HRESULT status, va_list arguments,
                      bool newline) {
    Message fallback(formatId);
    WCHAR* text = FormatErrorMessageV(static_cast<uint32_t>(status), fallback.text, arguments);
    // The finished text is written as a literal so that any "%" inside it is not interpreted a
    // second time.
    if (text != nullptr)
        WriteLiteral(stream, text);
    FreeErrorMessage(text);
    if (newline)
        WriteLiteral(stream, L"\n");
    return S_OK;
}

HRESULT PrintIndentTo(uint32_t level, const WCHAR* format, va_list arguments, bool newline) {
    // Pads with level times indentUnit spaces by printing an empty string in a field of that
    // width; level 3 with the default unit of 2 gives 6 spaces.
    WriteFormat(stdout, L"%*ls", static_cast<int>(level * g_console.indentUnit), L"");
    return PrintTo(stdout, format, arguments, newline);
}

// A conversion failure of the prompt loop: the message that explains it.
uint32_t BadAnswerMessage(uint32_t kind) {
    // Chooses the re-ask message by value kind; kinds not listed give 0, which ConsolePromptValue
    // turns into E_INTERNAL.
    switch (kind) {
    case eCmdString:
    case eCmdRawText:
        return kMsgConsoleBadText;
    case eCmdChar:
        return kMsgConsoleBadChar;
    case eCmdYesNo:
    case eCmdConfirmWord:
        return kMsgConsoleBadYesNo;
    case eCmdInteger:
        return kMsgConsoleBadNumber;
    case eCmdGuid:
        return kMsgConsoleBadGuid;
    case eCmdHexBytes:
        return kMsgConsoleBadHex;
    default:
        return 0;
    }
}

// Status codes in this fixed range count as a badly typed answer and are asked again; every other
// failure ends the prompt.
bool IsAnswerError(HRESULT hr) {
    const uint32_t code = static_cast<uint32_t>(hr);
    return code >= 0x807A0021u && code <= 0x807A002Du;
}

// Puts the terminal back as it was on every path out of a hidden read.
class TerminalModeGuard {
public:
    // Keeps a copy of the settings to restore, so the caller may let its own copy go out of scope.
    TerminalModeGuard(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
    ~TerminalModeGuard() {
        // Repeats the restore when a signal interrupts it, so the terminal is not left without
        // echo.
        while (tcsetattr(fd_, TCSAFLUSH, &saved_) != 0 && errno == EINTR) {
        }
    }
    TerminalModeGuard(const TerminalModeGuard&) = delete;
    TerminalModeGuard& operator=(const TerminalModeGuard&) = delete;

private:
    int fd_;
    termios saved_;
};

// Owns a malloc'd byte buffer and wipes all size bytes before freeing it, so size must cover the
// whole allocation, not just the text.
struct Wiped {
    char* bytes;
    size_t size;
    ~Wiped() {
        if (bytes != nullptr) {
            explicit_bzero(bytes, size);
            free(bytes);
        }
    }
};

} // namespace

// ===================================================================
// Settings
// ===================================================================

void ConsoleSetMessageLoader(ConsoleMessageLoader loader) {
    g_console.loader = loader;
}

void ConsoleSetMessageRelease(ConsoleMessageRelease release) {
    g_console.release = release;
}

// Installs the table together with its matching loader and release, so the source stays
// consistent.
void ConsoleUseStringTable(const WCHAR* const* table) {
    g_console.table = table;
    g_console.loader = StringTableLoader;
    g_console.release = StringTableRelease;
}

// Installing a hook also turns both log directions on.
void ConsoleSetLogHook(ConsoleLogHook hook) {
    g_console.hook = hook;
    g_console.logOutput = 1;
    g_console.logInput = 1;
}

void ConsoleLogOutput(int on) {
    g_console.logOutput = on;
}

void ConsoleLogInput(int on) {
    g_console.logInput = on;
}

void ConsoleSetIndentUnit(uint32_t n) {
    g_console.indentUnit = n;
}

void ConsoleSetLineWidth(uint32_t n) {
    g_console.lineWidth = n;
}

// Assigning a fresh value resets every field, including the message source and the hook.
void ConsoleResetSettings() {
    g_console = ConsoleSettings{};
}

// The installed loader gets no argument list; without one, the text comes from the catalogue.
WCHAR* ConsoleLoadMessage(uint32_t id) {
    return g_console.loader != nullptr ? g_console.loader(id, nullptr) : LoadCatalogString(id);
}

// Null is ignored; otherwise the text goes to the installed release, or to the catalogue's free
// when none is installed.
void ConsoleReleaseMessage(WCHAR* text) {
    if (text == nullptr)
        return;
    if (g_console.release != nullptr)
        g_console.release(text);
    else
        FreeCatalogString(text);
}

// Returns 1 only when loader and release are both installed or both absent, because a text loaded
// by one source must not be released by the other.
int ConsoleMessageSourceIsConsistent() {
    return (g_console.loader == nullptr) == (g_console.release == nullptr) ? 1 : 0;
}

// ===================================================================
// Output
// ===================================================================

HRESULT ConsoleWriteV(FILE* stream, const WCHAR* format, va_list arguments) {
    // Both streams and the format are checked before anything is logged or formatted.
    if (stream == nullptr || format == nullptr)
        return E_INVALIDARG;
    if (g_console.hook != nullptr && g_console.logOutput) {
        // The hook gets its own copy of the argument list, so the caller's list is still whole for
        // formatting below and, in the prompt loop, for printing the same prompt again.
        if (arguments != nullptr) {
            va_list copy;
            va_copy(copy, arguments);
            g_console.hook(1, format, copy);
            va_end(copy);
        } else {
            g_console.hook(1, format, nullptr);
        }
    }
    WCHAR* text = nullptr;
    HRESULT hr;
    // Formatting happens on a second copy for the same reason; the caller's va_list is never
    // consumed here.
    if (arguments != nullptr) {
        va_list copy;
        va_copy(copy, arguments);
        hr = FormatAllocV(&text, format, copy);
        va_end(copy);
    } else {
        // Without arguments the text is duplicated as is, which is why WriteLiteral output is
        // never format-expanded.
        hr = WideStrDup(format, &text);
    }
    if (FAILED(hr))
        return hr;
    // From here the holders free the wide and narrow texts on every return path.
    HeapPtr<WCHAR> textHolder(text);
    char* narrow = nullptr;
    // The wide text is converted to the locale's multibyte encoding before it is written to the
    // byte stream.
    hr = WideToLocale(text, &narrow, nullptr);
    if (FAILED(hr))
        return hr;
    HeapPtr<char> narrowHolder(narrow);
    // A write failure is reported as E_WRITE_FAULT.
    if (fputs(narrow, stream) == EOF)
        return E_WRITE_FAULT;
    return S_OK;
}

// Expects VYN_LAST to name the last named parameter of the enclosing function, which va_start
// needs; each group below defines it before use and undefines it after.
#define VYN_CONSOLE_VARIADIC(call)                                                                 \
    va_list arguments;                                                                             \
    va_start(arguments, VYN_LAST);                                                                 \
    HRESULT hr = call;                                                                             \
    va_end(arguments);                                                                             \
    return hr;

#define VYN_LAST format
HRESULT ConsolePrint(const WCHAR* format,
                     ...){VYN_CONSOLE_VARIADIC(PrintTo(stdout, format, arguments, false))} HRESULT
    ConsolePrintLn(const WCHAR* format,
                   ...){VYN_CONSOLE_VARIADIC(PrintTo(stdout, format, arguments, true))} HRESULT
    ConsoleErrPrint(const WCHAR* format,
                    ...){VYN_CONSOLE_VARIADIC(PrintTo(stderr, format, arguments, false))} HRESULT
    ConsoleErrPrintLn(const WCHAR* format,
                      ...){VYN_CONSOLE_VARIADIC(PrintTo(stderr, format, arguments, true))}
#undef VYN_LAST

HRESULT ConsolePrintV(const WCHAR* format, va_list arguments) {
    return PrintTo(stdout, format, arguments, false);
}
HRESULT ConsolePrintLnV(const WCHAR* format, va_list arguments) {
    return PrintTo(stdout, format, arguments, true);
}
HRESULT ConsoleErrPrintV(const WCHAR* format, va_list arguments) {
    return PrintTo(stderr, format, arguments, false);
}
HRESULT ConsoleErrPrintLnV(const WCHAR* format, va_list arguments) {
    return PrintTo(stderr, format, arguments, true);
}

#define VYN_LAST id
HRESULT ConsolePrintMessage(uint32_t id, ...){
    VYN_CONSOLE_VARIADIC(PrintMessageTo(stdout, id, arguments, false))} HRESULT
    ConsolePrintMessageLn(uint32_t id, ...){
        VYN_CONSOLE_VARIADIC(PrintMessageTo(stdout, id, arguments, true))} HRESULT
    ConsoleErrPrintMessage(uint32_t id, ...){
        VYN_CONSOLE_VARIADIC(PrintMessageTo(stderr, id, arguments, false))} HRESULT
    ConsoleErrPrintMessageLn(uint32_t id,
                             ...){VYN_CONSOLE_VARIADIC(PrintMessageTo(stderr, id, arguments, true))}
#undef VYN_LAST

HRESULT ConsolePrintMessageV(uint32_t id, va_list arguments) {
    return PrintMessageTo(stdout, id, arguments, false);
}
HRESULT ConsolePrintMessageLnV(uint32_t id, va_list arguments) {
    return PrintMessageTo(stdout, id, arguments, true);
}
HRESULT ConsoleErrPrintMessageV(uint32_t id, va_list arguments) {
    return PrintMessageTo(stderr, id, arguments, false);
}
HRESULT ConsoleErrPrintMessageLnV(uint32_t id, va_list arguments) {
    return PrintMessageTo(stderr, id, arguments, true);
}

#define VYN_LAST status
HRESULT ConsolePrintStatus(HRESULT status, ...){
    VYN_CONSOLE_VARIADIC(PrintStatusTo(stdout, kMsgConsoleErrorFormat, status, arguments,
                                       false))} HRESULT ConsolePrintStatusLn(HRESULT status, ...){
    VYN_CONSOLE_VARIADIC(PrintStatusTo(stdout, kMsgConsoleErrorFormat, status, arguments,
                                       true))} HRESULT ConsoleErrPrintStatus(HRESULT status, ...){
    VYN_CONSOLE_VARIADIC(PrintStatusTo(stderr, kMsgConsoleErrorFormat, status, arguments,
                                       false))} HRESULT
    ConsoleErrPrintStatusLn(HRESULT status, ...){
        VYN_CONSOLE_VARIADIC(PrintStatusTo(stderr, kMsgConsoleErrorFormat, status, arguments,
                                           true))} HRESULT
    ConsolePrintStatusMessage(uint32_t formatId, HRESULT status, ...){
        VYN_CONSOLE_VARIADIC(PrintStatusTo(stdout, formatId, status, arguments, false))} HRESULT
    ConsolePrintStatusMessageLn(uint32_t formatId, HRESULT status, ...){
        VYN_CONSOLE_VARIADIC(PrintStatusTo(stdout, formatId, status, arguments, true))} HRESULT
    ConsoleErrPrintStatusMessage(uint32_t formatId, HRESULT status, ...){
        VYN_CONSOLE_VARIADIC(PrintStatusTo(stderr, formatId, status, arguments, false))} HRESULT
    ConsoleErrPrintStatusMessageLn(uint32_t formatId, HRESULT status, ...){
        VYN_CONSOLE_VARIADIC(PrintStatusTo(stderr, formatId, status, arguments, true))}
#undef VYN_LAST

HRESULT ConsolePrintStatusV(HRESULT status, va_list arguments) {
    return PrintStatusTo(stdout, kMsgConsoleErrorFormat, status, arguments, false);
}
HRESULT ConsolePrintStatusLnV(HRESULT status, va_list arguments) {
    return PrintStatusTo(stdout, kMsgConsoleErrorFormat, status, arguments, true);
}
HRESULT ConsoleErrPrintStatusV(HRESULT status, va_list arguments) {
    return PrintStatusTo(stderr, kMsgConsoleErrorFormat, status, arguments, false);
}
HRESULT ConsoleErrPrintStatusLnV(HRESULT status, va_list arguments) {
    return PrintStatusTo(stderr, kMsgConsoleErrorFormat, status, arguments, true);
}
HRESULT ConsolePrintStatusMessageV(uint32_t formatId, HRESULT status, va_list arguments) {
    return PrintStatusTo(stdout, formatId, status, arguments, false);
}
HRESULT ConsolePrintStatusMessageLnV(uint32_t formatId, HRESULT status, va_list arguments) {
    return PrintStatusTo(stdout, formatId, status, arguments, true);
}
HRESULT ConsoleErrPrintStatusMessageV(uint32_t formatId, HRESULT status, va_list arguments) {
    return PrintStatusTo(stderr, formatId, status, arguments, false);
}
HRESULT ConsoleErrPrintStatusMessageLnV(uint32_t formatId, HRESULT status, va_list arguments) {
    return PrintStatusTo(stderr, formatId, status, arguments, true);
}

#define VYN_LAST format
HRESULT ConsolePrintIndent(uint32_t level, const WCHAR* format, ...){
    VYN_CONSOLE_VARIADIC(PrintIndentTo(level, format, arguments, false))} HRESULT
    ConsolePrintIndentLn(uint32_t level, const WCHAR* format,
                         ...){VYN_CONSOLE_VARIADIC(PrintIndentTo(level, format, arguments, true))}
#undef VYN_LAST

HRESULT ConsolePrintIndentV(uint32_t level, const WCHAR* format, va_list arguments) {
    return PrintIndentTo(level, format, arguments, false);
}
HRESULT ConsolePrintIndentLnV(uint32_t level, const WCHAR* format, va_list arguments) {
    return PrintIndentTo(level, format, arguments, true);
}

// Prints the optional title at the given level, then the bytes as two-digit hex one level deeper,
// wrapped to the line width.
HRESULT ConsolePrintHexDumpV(uint32_t level, const void* bytes, size_t length,
                             const WCHAR* titleFormat, va_list arguments) {
    if (titleFormat != nullptr)
        PrintIndentTo(level, titleFormat, arguments, true);
    const uint32_t indent = g_console.indentUnit * (level + 1);
    // Columns left after the indent; it is 0 when the indent already fills the line.
    const uint32_t room = g_console.lineWidth > indent ? g_console.lineWidth - indent : 0;
    // Each byte takes three columns ("XX "), so with the defaults at level 0 the indent is 2, room
    // is 78 and 26 bytes fit on a row; when room is under 3, one byte is printed per row.
    const size_t perLine = room / 3 > 0 ? room / 3 : 1;
    const BYTE* data = static_cast<const BYTE*>(bytes);
    // A null data pointer prints only the title, and a length of 0 prints no rows.
    for (size_t i = 0; data != nullptr && i < length; ++i) {
        if (i % perLine == 0)
            WriteFormat(stdout, L"%*ls", static_cast<int>(indent), L"");
        WriteFormat(stdout, L"%.02X ", static_cast<unsigned>(data[i]));
        // A row ends after perLine bytes, or at the last byte so that a partial final row is still
        // terminated.
        if (i % perLine == perLine - 1 || i == length - 1)
            WriteLiteral(stdout, L"\n");
    }
    return S_OK;
}

HRESULT ConsolePrintHexDump(uint32_t level, const void* bytes, size_t length,
                            const WCHAR* titleFormat, ...) {
    va_list arguments;
    va_start(arguments, titleFormat);
    HRESULT hr = ConsolePrintHexDumpV(level, bytes, length, titleFormat, arguments);
    va_end(arguments);
    return hr;
}

// ===================================================================
// Input
// ===================================================================

HRESULT ConsoleReadLine(WCHAR** line) {
    // Reads one line from standard input and converts it to a newly allocated wide string in
    // *line.
    if (line == nullptr)
        return E_INVALIDARG;
    // Flushes so that a prompt written without a newline is on screen before input is awaited.
    fflush(stdout);
    // The whole line is converted at once, so that a character never straddles
    // two pieces of a long line.
    Wiped raw{nullptr, 0};
    size_t capacity = 0;
    const ssize_t n = getline(&raw.bytes, &capacity, stdin);
    // The whole buffer getline allocated is wiped, not just the part holding the line.
    raw.size = capacity;
    if (n < 0) {
        // getline returns -1 both on error and at end of input; the stream error flag tells the
        // two apart and is cleared so later reads can try again.
        if (ferror(stdin)) {
            clearerr(stdin);
            return E_FAIL;
        }
        // End of input with nothing read is reported as E_INVALID_DATA.
        return E_INVALID_DATA;
    }
    return LocaleToWide(raw.bytes, line, nullptr);
}

// Reads one line from the terminal without echo into buffer, which holds size WCHARs; the same
// size also bounds the raw bytes kept, so the answer is at most size - 1 bytes before conversion.
HRESULT ConsolePasswordRead(WCHAR* buffer, size_t size) {
    // At least one character and the terminating zero are needed.
    if (buffer == nullptr || size < 2)
        return E_INVALIDARG;
    fflush(stdout);
    const int fd = STDIN_FILENO;
    termios saved;
    if (tcgetattr(fd, &saved) != 0)
        return HResultFromErrno(errno);
    termios quiet = saved;
    // Turning off ECHO hides the typed characters; turning off ISIG makes interrupt and suspend
    // keys arrive as ordinary bytes instead of signals. Line mode stays on, so the terminal still
    // edits the line and read returns only after Enter.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ISIG);
    // TCSAFLUSH also discards input typed before the prompt appeared.
    if (tcsetattr(fd, TCSAFLUSH, &quiet) != 0)
        return HResultFromErrno(errno);
    // calloc leaves the buffer zeroed, so whatever is stored is always terminated.
    Wiped bytes{static_cast<char*>(calloc(size, 1)), size};
    HRESULT hr = S_OK;
    {
        // From here the saved terminal settings are restored on every exit from this block,
        // including the out-of-memory return.
        TerminalModeGuard guard(fd, saved);
        if (bytes.bytes == nullptr)
            return E_OUTOFMEMORY;
        // Byte by byte from the descriptor: nothing of the line stays behind
        // in a stdio buffer, and the rest of a too-long line is consumed here
        // rather than read as the answer to the next question.
        size_t n = 0;
        bool overflow = false;
        bool ended = false;
        for (;;) {
            char c;
            // Reads one byte at a time straight from the descriptor and restarts after a signal
            // interrupt.
            const ssize_t r = read(fd, &c, 1);
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                hr = HResultFromErrno(errno);
                break;
            }
            // End of input before any byte gives E_INVALID_DATA; end of input after some bytes
            // accepts what was typed.
            if (r == 0) {
                ended = n == 0;
                break;
            }
            if (c == '\n')
                break;
            // Bytes past size - 1 are dropped, but reading goes on to the end of the line; with
            // size 1024 a 2000-byte line keeps 1023 bytes and then fails with E_TOO_SMALL.
            if (n < size - 1)
                bytes.bytes[n++] = c;
            else
                overflow = true;
            explicit_bzero(&c, 1);
        }
        // A read error takes precedence, then end of input, then overflow.
        if (SUCCEEDED(hr) && ended)
            hr = E_INVALID_DATA;
        else if (SUCCEEDED(hr) && overflow)
            hr = E_TOO_SMALL;
    }
    // Enter was not echoed, so a newline is written here to move the cursor off the prompt line.
    fputs("\n", stdout);
    fflush(stdout);
    if (FAILED(hr))
        return hr;
    // On a conversion failure the output buffer is wiped so no partial password is left in it.
    hr = LocaleToWideBuf(bytes.bytes, buffer, size);
    if (FAILED(hr))
        explicit_bzero(buffer, size * sizeof(WCHAR));
    return hr;
}

// Reads characters from standard input until one whole character has been decoded and returns 1
// only when it equals character.
int ConsoleExpectChar(WCHAR character) {
    // A zero character is met without reading any input.
    if (character == 0)
        return 1;
    // The shift state carries a multibyte character across the byte-at-a-time calls.
    mbstate_t state{};
    for (;;) {
        const int c = getc(stdin);
        if (c == EOF)
            return 0;
        const char byte = static_cast<char>(c);
        wchar_t wide = 0;
        const size_t r = mbrtowc(&wide, &byte, 1, &state);
        // A return of -2 means the bytes so far start a longer character, so the next byte is
        // read.
        if (r == static_cast<size_t>(-2))
            continue;
        // An invalid sequence or end of input counts as a mismatch.
        if (r == static_cast<size_t>(-1))
            return 0;
        return wide == character ? 1 : 0;
    }
}

// Prompts, reads, parses and asks again until the answer parses or a failure other than a bad
// answer occurs; arguments fill in the prompt each time and are not consumed, since ConsoleWriteV
// copies them.
HRESULT ConsolePromptValue(uint32_t kind, uint32_t promptId, CommandLineValue* value, int noEcho,
                           int emptyAllowed, va_list arguments) {
    if (value == nullptr)
        return E_INVALIDARG;
    for (;;) {
        // A prompt id of 0 reads without printing anything; otherwise the prompt is followed by
        // one space.
        if (promptId != 0) {
            Message prompt(promptId);
            if (prompt.text != nullptr)
                ConsoleWriteV(stdout, prompt.text, arguments);
            WriteLiteral(stdout, L" ");
        }
        HRESULT hr;
        // Hidden answers are never sent to the log hook, are not trimmed and get no variable
        // expansion.
        if (noEcho) {
            // Taken as typed: blanks, quotes and "$" may be part of a password.
            WCHAR secret[1024];
            hr = ConsolePasswordRead(secret, 1024);
            if (SUCCEEDED(hr))
                hr = CommandLineParseValue(kind, secret, value, emptyAllowed);
            explicit_bzero(secret, sizeof secret);
            // Read failures such as end of input or a line too long for the buffer end the prompt
            // here; a bad answer falls through to be asked again.
            if (FAILED(hr) && !IsAnswerError(hr))
                return hr;
        } else {
            WCHAR* line = nullptr;
            hr = ConsoleReadLine(&line);
            if (FAILED(hr))
                return hr;
            // Typed lines are logged before trimming and parsing, with kind 0.
            if (g_console.hook != nullptr && g_console.logInput)
                g_console.hook(0, line, nullptr);
            // The line is trimmed with TrimText before parsing and then wiped and freed, whatever
            // the parse result.
            hr = CommandLineParseValue(kind, TrimText(line, 1, 1), value, emptyAllowed);
            WipeWideAndFree(line);
            // Only plain string answers have environment variables expanded, and the unexpanded
            // text is wiped before it is replaced.
            if (SUCCEEDED(hr) && kind == eCmdString && value->text != nullptr) {
                WCHAR* expanded = nullptr;
                hr = ExpandEnvVars(value->text, 0, &expanded);
                if (FAILED(hr)) {
                    CommandLineValueFree(value);
                    return hr;
                }
                WipeWideAndFree(value->text);
                value->text = expanded;
            }
        }
        if (SUCCEEDED(hr))
            return S_OK;
        // A failed parse may have stored part of a value, so it is freed before the next attempt.
        CommandLineValueFree(value);
        const uint32_t message = BadAnswerMessage(kind);
        if (!IsAnswerError(hr))
            return hr;
        // A bad answer for a kind that has no re-ask message ends with E_INTERNAL instead of
        // looping silently.
        if (message == 0)
            return E_INTERNAL;
        ConsolePrintMessageLn(message);
    }
}

namespace {

HRESULT AskValue(uint32_t kind, uint32_t promptId, CommandLineValue* value, int noEcho,
                 int emptyAllowed, va_list arguments) {
    return ConsolePromptValue(kind, promptId, value, noEcho, emptyAllowed, arguments);
}

// On success *text is never null: an accepted empty answer becomes a newly allocated empty string.
HRESULT AskText(uint32_t promptId, WCHAR** text, int noEcho, int emptyAllowed, va_list arguments) {
    if (text == nullptr)
        return E_INVALIDARG;
    CommandLineValue value;
    HRESULT hr = AskValue(eCmdString, promptId, &value, noEcho, emptyAllowed, arguments);
    if (FAILED(hr))
        return hr;
    if (value.text == nullptr && FAILED(WideStrDup(L"", &value.text)))
        return E_OUTOFMEMORY;
    *text = value.text;
    return S_OK;
}

// The plain text is wiped and freed once it has been copied into the counted string, leaving the
// caller the only copy.
HRESULT AskCounted(uint32_t promptId, CountedString* text, int noEcho, int emptyAllowed,
                   va_list arguments) {
    if (text == nullptr)
        return E_INVALIDARG;
    WCHAR* plain = nullptr;
    HRESULT hr = AskText(promptId, &plain, noEcho, emptyAllowed, arguments);
    if (FAILED(hr))
        return hr;
    CountedString counted = CountedStringDup(plain);
    WipeWideAndFree(plain);
    if (counted == nullptr)
        return E_OUTOFMEMORY;
    *text = counted;
    return S_OK;
}

// Yes/no answers are never hidden and never empty; the parsed number becomes the flag.
HRESULT AskBool(uint32_t kind, uint32_t promptId, int* flag, va_list arguments) {
    if (flag == nullptr)
        return E_INVALIDARG;
    CommandLineValue value;
    HRESULT hr = AskValue(kind, promptId, &value, 0, 0, arguments);
    if (SUCCEEDED(hr))
        *flag = value.number;
    return hr;
}

// Answers are lower-cased before the check, so allowed must list lower-case characters; a null or
// empty list accepts any character.
HRESULT AskChar(uint32_t promptId, WCHAR* character, const WCHAR* allowed, va_list arguments) {
    if (character == nullptr)
        return E_INVALIDARG;
    for (;;) {
        CommandLineValue value;
        HRESULT hr = AskValue(eCmdChar, promptId, &value, 0, 0, arguments);
        if (FAILED(hr))
            return hr;
        const WCHAR c = static_cast<WCHAR>(towlower(static_cast<wint_t>(value.ch.character)));
        if (allowed == nullptr || allowed[0] == 0 || wcschr(allowed, c) != nullptr) {
            *character = c;
            return S_OK;
        }
        // A character outside the list prints a message and asks again; only read failures end the
        // loop.
        ConsolePrintMessageLn(kMsgConsoleCharNotAllowed);
    }
}

// A bound of -1 means no bound on that side, so -1 itself can never be a real limit; for example 1
// and 5 accept 1 to 5, while -1 and 5 accept any number up to 5.
HRESULT AskInt(uint32_t promptId, int32_t* number, int32_t lowest, int32_t highest,
               va_list arguments) {
    // Reversed bounds are refused only when both are given.
    if (number == nullptr || (lowest != -1 && highest != -1 && lowest > highest))
        return E_INVALIDARG;
    for (;;) {
        CommandLineValue value;
        HRESULT hr = AskValue(eCmdInteger, promptId, &value, 0, 0, arguments);
        if (FAILED(hr))
            return hr;
        if ((lowest == -1 || value.number >= lowest) &&
            (highest == -1 || value.number <= highest)) {
            *number = value.number;
            return S_OK;
        }
        ConsolePrintMessageLn(kMsgConsoleOutOfRange);
    }
}

} // namespace

#define VYN_LAST flag
HRESULT ConsoleAskYesNo(uint32_t promptId, int* flag, ...){
    VYN_CONSOLE_VARIADIC(AskBool(eCmdYesNo, promptId, flag, arguments))} HRESULT
    ConsoleAskConfirmWord(uint32_t promptId, int* flag, ...){
        VYN_CONSOLE_VARIADIC(AskBool(eCmdConfirmWord, promptId, flag, arguments))}
#undef VYN_LAST

// The password variants pass 1 as noEcho and so read without echo; the other two read a normal
// line.
#define VYN_LAST emptyAllowed
HRESULT ConsoleAskString(uint32_t promptId, WCHAR** text, int emptyAllowed, ...){
    VYN_CONSOLE_VARIADIC(AskText(promptId, text, 0, emptyAllowed, arguments))} HRESULT
    ConsoleAskStringCountedString(uint32_t promptId, CountedString* text, int emptyAllowed, ...){
        VYN_CONSOLE_VARIADIC(AskCounted(promptId, text, 0, emptyAllowed, arguments))} HRESULT
    ConsoleAskPassword(uint32_t promptId, WCHAR** text, int emptyAllowed, ...){
        VYN_CONSOLE_VARIADIC(AskText(promptId, text, 1, emptyAllowed, arguments))} HRESULT
    ConsoleAskPasswordCountedString(uint32_t promptId, CountedString* text, int emptyAllowed, ...){
        VYN_CONSOLE_VARIADIC(AskCounted(promptId, text, 1, emptyAllowed, arguments))}
#undef VYN_LAST

#define VYN_LAST highest
HRESULT ConsoleAskInt(uint32_t promptId, int32_t* number, int32_t lowest, int32_t highest, ...){
    VYN_CONSOLE_VARIADIC(AskInt(promptId, number, lowest, highest, arguments))}
#undef VYN_LAST

#define VYN_LAST allowed
HRESULT ConsoleAskChar(uint32_t promptId, WCHAR* character, const WCHAR* allowed,
                       ...){VYN_CONSOLE_VARIADIC(AskChar(promptId, character, allowed, arguments))}
#undef VYN_LAST

// *guid is set only on success.
HRESULT ConsoleAskGuid(uint32_t promptId, GUID* guid, ...) {
    if (guid == nullptr)
        return E_INVALIDARG;
    va_list arguments;
    va_start(arguments, guid);
    CommandLineValue value;
    HRESULT hr = AskValue(eCmdGuid, promptId, &value, 0, 0, arguments);
    va_end(arguments);
    if (SUCCEEDED(hr))
        *guid = value.guid;
    return hr;
}

// Ownership of the parsed bytes passes to the caller; length is optional and filled from the
// counted string.
HRESULT ConsoleAskHexBytes(uint32_t promptId, CountedString* bytes, uint32_t* length, ...) {
    if (bytes == nullptr)
        return E_INVALIDARG;
    va_list arguments;
    va_start(arguments, length);
    CommandLineValue value;
    HRESULT hr = AskValue(eCmdHexBytes, promptId, &value, 0, 0, arguments);
    va_end(arguments);
    if (FAILED(hr))
        return hr;
    *bytes = value.bytes;
    if (length != nullptr)
        *length = CountedStringByteLen(value.bytes);
    return S_OK;
}

// lettersId names a string of letters; the answer's position in it is returned, the first match
// winning when a letter repeats.
HRESULT ConsoleAskLetter(uint32_t promptId, uint32_t lettersId, uint32_t* index) {
    if (index == nullptr)
        return E_INVALIDARG;
    Message letters(lettersId);
    // An empty letter list would make every answer wrong and loop forever, so it is refused.
    if (letters.text == nullptr || letters.text[0] == 0)
        return E_INVALIDARG;
    for (;;) {
        WCHAR c = 0;
        // Any character is accepted at this stage, already lower-cased by AskChar, and checked
        // against the lower-cased letters below.
        HRESULT hr = ConsoleAskChar(promptId, &c, nullptr);
        if (FAILED(hr))
            return hr;
        for (const WCHAR* p = letters.text; *p != 0; ++p) {
            if (towlower(static_cast<wint_t>(*p)) == static_cast<wint_t>(c)) {
                *index = static_cast<uint32_t>(p - letters.text);
                return S_OK;
            }
        }
        ConsolePrintMessageLn(kMsgConsoleCharNotAllowed);
    }
}

// ===================================================================
// Menus
// ===================================================================

namespace {

// The cancel entry, when given, is listed first with the number 0.
void PrintNumberedHead(uint32_t titleId, uint32_t cancelId) {
    if (titleId != 0)
        ConsolePrintMessageLn(titleId);
    if (cancelId != 0) {
        ConsolePrint(L"  %3u - ", 0u);
        ConsolePrintMessageLn(cancelId);
    }
}

// letters.text[i] is the key for ids[i]; entries whose id is 0 are neither shown nor accepted;
// inlineForm prints everything on one line, e.g. "(Q:Quit, A-Open, B-Save)", instead of one "  A -
// Open" row per entry.
HRESULT MenuLetters(uint32_t titleId, uint32_t promptId, uint32_t cancelLetterId,
                    uint32_t cancelLabelId, uint32_t lettersId, const uint32_t* ids, uint32_t count,
                    uint32_t* index, uint32_t* id, WCHAR* letter, bool inlineForm) {
    if (ids == nullptr || index == nullptr || id == nullptr)
        return E_INVALIDARG;
    Message letters(lettersId);
    // The letter string must have exactly count characters so that every entry has a key.
    if (letters.text == nullptr || wcslen(letters.text) != count)
        return E_INVALIDARG;
    // Cancelling is offered only when a cancel label is given; the cancel letter is the first
    // character of its own message.
    const bool cancel = cancelLabelId != 0;
    WCHAR cancelLetter = 0;
    if (cancel && cancelLetterId != 0) {
        Message text(cancelLetterId);
        if (text.text != nullptr)
            cancelLetter = text.text[0];
    }
    // Shown for the cancel entry; with no cancel letter, "0" is shown instead.
    const WCHAR cancelUpper = static_cast<WCHAR>(towupper(static_cast<wint_t>(cancelLetter)));
    // Allowed answers in lower case: the visible letters, then "0" and the
    // cancel letter.
    HeapPtr<WCHAR> allowed(static_cast<WCHAR*>(calloc(count + 3, sizeof(WCHAR))));
    // The allowed list holds up to count letters, "0", the cancel letter and a terminating zero,
    // hence count + 3.
    if (!allowed)
        return E_OUTOFMEMORY;
    size_t na = 0;
    bool first = true;
    if (titleId != 0)
        inlineForm ? ConsolePrintMessage(titleId) : ConsolePrintMessageLn(titleId);
    if (inlineForm)
        ConsolePrint(L"(");
    if (cancel) {
        inlineForm ? ConsolePrint(L"%lc:", cancelUpper != 0 ? cancelUpper : L'0')
                   : ConsolePrint(L"  %3lc - ", cancelUpper != 0 ? cancelUpper : L'0');
        inlineForm ? ConsolePrintMessage(cancelLabelId) : ConsolePrintMessageLn(cancelLabelId);
        // "0" always cancels when cancelling is offered, even when a cancel letter exists.
        allowed.get()[na++] = L'0';
        if (cancelLetter != 0)
            allowed.get()[na++] = static_cast<WCHAR>(towlower(static_cast<wint_t>(cancelLetter)));
        first = false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (ids[i] == 0)
            continue;
        const WCHAR upper = static_cast<WCHAR>(towupper(static_cast<wint_t>(letters.text[i])));
        if (inlineForm) {
            // In the one-line form, entries after the first are separated by ", ".
            ConsolePrint(first ? L"%lc-" : L", %lc-", upper);
            ConsolePrintMessage(ids[i]);
        } else {
            ConsolePrint(L"  %3lc - ", upper);
            ConsolePrintMessageLn(ids[i]);
        }
        first = false;
        allowed.get()[na++] = static_cast<WCHAR>(towlower(static_cast<wint_t>(letters.text[i])));
    }
    if (inlineForm)
        ConsolePrint(L")");
    WCHAR answer = 0;
    // ConsoleAskChar re-asks until the answer is in the allowed list, so only allowed answers
    // reach the checks below.
    HRESULT hr = ConsoleAskChar(promptId, &answer, allowed.get());
    if (FAILED(hr))
        return hr;
    // The cancel checks come first, so a cancel letter that equals an entry's letter cancels
    // rather than selects.
    if (cancel && (answer == L'0' ||
                   (cancelLetter != 0 &&
                    answer == static_cast<WCHAR>(towlower(static_cast<wint_t>(cancelLetter))))))
        return E_CANCEL;
    // The first visible entry whose lower-cased letter matches is chosen.
    for (uint32_t i = 0; i < count; ++i) {
        if (ids[i] != 0 &&
            towlower(static_cast<wint_t>(letters.text[i])) == static_cast<wint_t>(answer)) {
            *index = i;
            *id = ids[i];
            if (letter != nullptr)
                *letter = answer;
            return S_OK;
        }
    }
    // Reached only when an allowed answer matches no entry.
    return E_UNEXPECTED;
}

} // namespace

// Lists the ids numbered from 1 and returns the 1-based choice with its id; with a cancel entry 0
// is also accepted and gives E_CANCEL. For count 3 and answer 2, *choice is 2 and *id is ids[1].
HRESULT ConsoleMenuNumbered(uint32_t titleId, uint32_t promptId, uint32_t cancelId,
                            const uint32_t* ids, uint32_t count, uint32_t* choice, uint32_t* id) {
    if (count == 0 || ids == nullptr || choice == nullptr || id == nullptr)
        return E_INVALIDARG;
    PrintNumberedHead(titleId, cancelId);
    for (uint32_t i = 0; i < count; ++i) {
        ConsolePrint(L"  %3u - ", i + 1);
        ConsolePrintMessageLn(ids[i]);
    }
    int32_t number = 0;
    // The integer prompt enforces the range, re-asking until the answer is between 0 or 1 and
    // count.
    HRESULT hr =
        ConsoleAskInt(promptId, &number, cancelId != 0 ? 0 : 1, static_cast<int32_t>(count));
    if (FAILED(hr))
        return hr;
    if (number == 0)
        return E_CANCEL;
    *choice = static_cast<uint32_t>(number);
    *id = ids[number - 1];
    return S_OK;
}

// Exactly count uint32_t ids must follow in the variable arguments; they are copied into a
// temporary array for ConsoleMenuNumbered.
HRESULT ConsoleMenuNumberedIds(uint32_t titleId, uint32_t promptId, uint32_t cancelId,
                               uint32_t* choice, uint32_t* id, uint32_t count, ...) {
    if (count == 0)
        return E_INVALIDARG;
    HeapPtr<uint32_t> ids(static_cast<uint32_t*>(calloc(count, sizeof(uint32_t))));
    if (!ids)
        return E_OUTOFMEMORY;
    va_list arguments;
    va_start(arguments, count);
    for (uint32_t i = 0; i < count; ++i)
        ids.get()[i] = va_arg(arguments, uint32_t);
    va_end(arguments);
    return ConsoleMenuNumbered(titleId, promptId, cancelId, ids.get(), count, choice, id);
}

// An answer may be a key (or, without keys, a label) matched exactly and case-sensitively, or a
// menu number; the chosen label is returned as a new counted string owned by the caller.
HRESULT ConsoleMenuStrings(uint32_t titleId, uint32_t promptId, uint32_t cancelId,
                           const WCHAR* const* labels, const WCHAR* const* keys, uint32_t count,
                           uint32_t* choice, CountedString* label) {
    if (count == 0 || labels == nullptr || choice == nullptr || label == nullptr)
        return E_INVALIDARG;
    // 0 is a valid number only when a cancel entry is shown.
    const uint32_t lowest = cancelId != 0 ? 0 : 1;
    for (;;) {
        PrintNumberedHead(titleId, cancelId);
        for (uint32_t i = 0; i < count; ++i)
            ConsolePrint(L"  %3u - %ls\n", i + 1, labels[i] ? labels[i] : L"");
        WCHAR* answer = nullptr;
        // The answer is read as a normal string, so it is trimmed and has variables expanded
        // before being matched.
        HRESULT hr = ConsoleAskString(promptId, &answer, 0);
        if (FAILED(hr))
            return hr;
        HeapPtr<WCHAR> answerHolder(answer);
        // count + 1 marks "nothing selected yet", and the search stops at the first matching key.
        uint32_t selected = count + 1;
        for (uint32_t i = 0; i < count && selected > count; ++i) {
            const WCHAR* key = keys != nullptr ? keys[i] : labels[i];
            if (key != nullptr && wcscmp(answer, key) == 0)
                selected = i + 1;
        }
        if (selected > count) {
            CommandLineValue number;
            hr = CommandLineParseValue(eCmdInteger, answer, &number, 0);
            // Text that is not a number gets the bad-choice message; a number too large to parse
            // is handled as out of range below.
            if (FAILED(hr) && hr != E_CMD_NUMBER_OVERFLOW) {
                ConsolePrintMessageLn(kMsgConsoleBadMenuChoice);
                continue;
            }
            // The parsed value is compared as unsigned, so a negative answer such as -1 becomes
            // 4294967295 and is rejected as out of range.
            if (FAILED(hr) || static_cast<uint32_t>(number.number) < lowest ||
                static_cast<uint32_t>(number.number) > count) {
                ConsolePrintMessageLn(kMsgConsoleOutOfRange);
                continue;
            }
            selected = static_cast<uint32_t>(number.number);
        }
        // 0 can only get here as a number accepted when cancel is offered.
        if (selected == 0)
            return E_CANCEL;
        // A null label is returned as an empty string.
        CountedString copy = CountedStringDup(labels[selected - 1] ? labels[selected - 1] : L"");
        if (copy == nullptr)
            return E_OUTOFMEMORY;
        *choice = selected;
        *label = copy;
        return S_OK;
    }
}

HRESULT ConsoleMenuLetters(uint32_t titleId, uint32_t promptId, uint32_t cancelLetterId,
                           uint32_t cancelLabelId, uint32_t lettersId, const uint32_t* ids,
                           uint32_t count, uint32_t* index, uint32_t* id, WCHAR* letter) {
    return MenuLetters(titleId, promptId, cancelLetterId, cancelLabelId, lettersId, ids, count,
                       index, id, letter, false);
}

HRESULT ConsoleMenuLettersInline(uint32_t titleId, uint32_t promptId, uint32_t cancelLetterId,
                                 uint32_t cancelLabelId, uint32_t lettersId, const uint32_t* ids,
                                 uint32_t count, uint32_t* index, uint32_t* id, WCHAR* letter) {
    return MenuLetters(titleId, promptId, cancelLetterId, cancelLabelId, lettersId, ids, count,
                       index, id, letter, true);
}

// The memory is treated as a wide string: wiping covers the characters up to the first zero WCHAR,
// then the block is freed.
void ConsoleFree(void* pointer) {
    WipeWideAndFree(static_cast<WCHAR*>(pointer));
}
