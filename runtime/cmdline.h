// The console layer of programs built on the runtime: the command-line option
// parser (a constant option table, short and long options, typed values,
// response files after "@"), console output and input (formatted wide text,
// messages by id, prompts, password entry without echo, menus), and the
// sub-command tables of console tools (dispatch, usage and help, scripts).
//
// Text crosses the operating-system boundary (arguments, file names, the
// terminal) in the locale's code set.
//
// Ownership: a parsed-options object owns every value in it; texts handed out
// by the console are freed with ConsoleFree, counted strings with
// CountedStringFree. Texts that may hold a password are wiped before release.
//
// The console settings are process-wide and unguarded: one thread at a time.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "runtime/strings.h"
#include "runtime/types.h"

// ===================================================================
// Option tables
// ===================================================================

// Value kinds (the numbers are those of option tables).
enum eCmdKind : uint32_t {
    eCmdSwitch = 1,      // no text; also an absent list item
    eCmdString = 2,      // text ("\@..." stores "@...")
    eCmdChar = 3,        // one character
    eCmdYesNo = 4,       // Y/y/O/o... is 1, N/n... is 0
    eCmdConfirmWord = 5, // 1 when the text is the confirmation word (message 0x30008)
    eCmdInteger = 6,     // decimal, or "0x" and hexadecimal digits; at most 0x7FFFFFFE
    eCmdGuid = 7,        // braced 38-character form
    eCmdHexBytes = 8,    // "0x" and hexadecimal digits
    eCmdList = 9,        // items separated by ";" ("\" escapes)
    eCmdRawText = 10,    // text kept for a later CommandLineConvertValue
};

// Message ids of the console texts.
enum : uint32_t {
    kMsgConsoleBadYesNo = 0x30002,
    kMsgConsoleBadText = 0x30003,
    kMsgConsoleBadNumber = 0x30004,
    kMsgConsoleBadGuid = 0x30005,
    kMsgConsoleOutOfRange = 0x30006,
    kMsgConsoleErrorFormat = 0x30007,
    kMsgConsoleConfirmWord = 0x30008,
    kMsgConsoleBadHex = 0x3000A,
    kMsgConsoleBadMenuChoice = 0x3000B,
    kMsgConsoleBadChar = 0x3000C,
    kMsgConsoleCharNotAllowed = 0x3000D,
};

constexpr uint32_t CMDLINE_MAX_OPTIONS = 45;
constexpr uint32_t CMDLINE_MAX_LIST_ITEMS = 10;
// Response files name further response files at most this deep.
constexpr uint32_t RESPONSE_FILE_MAX_DEPTH = 16;
// Longest line of a response file, in bytes.
constexpr size_t RESPONSE_FILE_MAX_LINE = 4094;

// One item of a list value (kind 0 ends the descriptors; 9 is not allowed).
struct CommandLineListItem {
    uint32_t kind;
    uint32_t mandatory;      // nonzero: the item must be present
    uint32_t rangeFlag;      // integers: check the bounds
    int32_t lowest;          // -1: no lower bound
    int32_t highest;         // -1: no upper bound
    uint32_t allowedCharsId; // characters: message id of the allowed set (lower case); 0 any
};

// One option (letter 0 ends a table's options).
struct CommandLineOption {
    uint32_t letter;                                   // "-x", case-sensitive
    uint32_t kind;                                     // eCmdKind
    const WCHAR* longName;                             // "-name", any case; never null
    int32_t minCount;                                  // least number of values
    int32_t maxCount;                                  // most values; -1 no limit
    CommandLineListItem items[CMDLINE_MAX_LIST_ITEMS]; // kind 9 only
    uint32_t rangeFlag;                                // kind 6
    int32_t lowest;                                    // kind 6; -1 none
    int32_t highest;                                   // kind 6; -1 none
    uint32_t allowedCharsId;                           // kind 3
    uint32_t emptyAllowed; // kind 2: an empty or missing text is accepted
};

// Prompt record flags.
constexpr uint32_t CMDPROMPT_ASK = 0x1;     // ask for a value when the option is missing
constexpr uint32_t CMDPROMPT_BATCH = 0x2;   // this option switches prompting off
constexpr uint32_t CMDPROMPT_DEFAULT = 0x4; // defaultText is a default value
constexpr uint32_t CMDPROMPT_NOTICE = 0x8;  // print promptId when the (kind 1 or 4) option is given
constexpr uint32_t CMDPROMPT_BIND = 0x10;   // store the option's presence in *boundFlag

// Optional behaviour of one option (letter 0 ends the records). A missing
// option takes the first value its records give: a default (offered as a
// yes/no question when the record has a prompt and prompting is on), then an
// answer to promptId.
struct CommandLinePrompt {
    uint32_t letter;
    uint32_t flags;
    uint32_t promptId;
    const WCHAR* defaultText; // environment variables are expanded
    int32_t* boundFlag;
};

struct CommandLineTable {
    uint32_t usageId;       // message printed on a help request
    uint32_t defaultLetter; // option that takes bare arguments; 0 none
    CommandLineOption options[CMDLINE_MAX_OPTIONS];
    CommandLinePrompt prompts[CMDLINE_MAX_OPTIONS];
};

// The application's own table: "file" (f, text, at most once, also the bare
// arguments), "new" (n, text, at most once), "create" (c, switch, at most
// once); usage text 0x00110001.
constexpr uint32_t kMsgApplicationUsage = 0x00110001;
const CommandLineTable* ApplicationOptionTable();

// A typed value; it owns its payload.
struct CommandLineValueList;
struct CommandLineValue {
    uint32_t kind;
    union {
        WCHAR* text;    // kinds 2 and 10 (null for a missing text that was allowed)
        int32_t number; // kinds 4, 5, 6
        struct {
            WCHAR character;
            int32_t position; // in the allowed set; -1 until checked
        } ch;
        GUID guid;
        CountedString bytes;
        CommandLineValueList* list;
    };
};

// The parsed options; opaque.
struct CommandLineOptions;

// Parses wargv[1..argc-1]. S_HELP_SHOWN (a success) when help was asked for;
// options is null except after S_OK.
HRESULT CommandLineParse(int argc, WCHAR* const* wargv, const CommandLineTable* table,
                         CommandLineOptions** options);
void CommandLineFree(CommandLineOptions* options);
int CommandLineHasOption(const CommandLineOptions* options, WCHAR letter);
uint32_t CommandLineCountValues(const CommandLineOptions* options, WCHAR letter);
int CommandLineIsNonInteractive(const CommandLineOptions* options);

// Typed getters: 1 and the outputs filled when value `index` exists and has
// the getter's kind, else 0 with the outputs untouched.
int CommandLineGetString(const CommandLineOptions* options, WCHAR letter, const WCHAR** text,
                         uint32_t index);
int CommandLineGetStringCopy(const CommandLineOptions* options, WCHAR letter, CountedString* text,
                             uint32_t index);
int CommandLineGetBool(const CommandLineOptions* options, WCHAR letter, int* flag, uint32_t index);
int CommandLineGetInt(const CommandLineOptions* options, WCHAR letter, int32_t* number,
                      uint32_t index);
int CommandLineGetChar(const CommandLineOptions* options, WCHAR letter, WCHAR* character,
                       int32_t* position, uint32_t index);
int CommandLineGetGuid(const CommandLineOptions* options, WCHAR letter, GUID* guid, uint32_t index);
int CommandLineGetBytes(const CommandLineOptions* options, WCHAR letter, CountedString* bytes,
                        uint32_t* count, uint32_t index);

// Lists: the same on item `item` of list value `index`.
uint32_t CommandLineGetListCount(const CommandLineOptions* options, WCHAR letter, uint32_t index);
int CommandLineIsListComplete(const CommandLineOptions* options, WCHAR letter, uint32_t index);
int CommandLineGetListBool(const CommandLineOptions* options, WCHAR letter, int* flag,
                           uint32_t index, uint32_t item);
int CommandLineGetListInt(const CommandLineOptions* options, WCHAR letter, int32_t* number,
                          uint32_t index, uint32_t item);
int CommandLineGetListChar(const CommandLineOptions* options, WCHAR letter, WCHAR* character,
                           int32_t* position, uint32_t index, uint32_t item);
int CommandLineGetListString(const CommandLineOptions* options, WCHAR letter, const WCHAR** text,
                             uint32_t index, uint32_t item);
int CommandLineGetListStringCopy(const CommandLineOptions* options, WCHAR letter,
                                 CountedString* text, uint32_t index, uint32_t item);
int CommandLineGetListGuid(const CommandLineOptions* options, WCHAR letter, GUID* guid,
                           uint32_t index, uint32_t item);
int CommandLineGetListBytes(const CommandLineOptions* options, WCHAR letter, CountedString* bytes,
                            uint32_t* count, uint32_t index, uint32_t item);

// Converts a raw-text value (kind 10) in place; empty text is not allowed.
HRESULT CommandLineConvertValue(CommandLineOptions* options, WCHAR letter, uint32_t index,
                                uint32_t kind);
HRESULT CommandLineConvertListItem(CommandLineOptions* options, WCHAR letter, uint32_t index,
                                   uint32_t item, uint32_t kind);

// Text to value; never takes the text. On failure nothing is left to free.
HRESULT CommandLineParseValue(uint32_t kind, const WCHAR* text, CommandLineValue* value,
                              int emptyAllowed);
// Frees the payload (a null value is accepted) and leaves kind eCmdSwitch.
void CommandLineValueFree(CommandLineValue* value);

int IsSwitchText(const WCHAR* text);
// "-h..." or "-?...".
int IsHelpSwitch(const WCHAR* text);
// 1 when argc is 1, S_HELP_SHOWN when an argument is a help switch, else 0.
HRESULT CommandLineHelpRequested(int argc, WCHAR* const* wargv);
int IsDecimalText(const WCHAR* text);
int IsHexText(const WCHAR* text);
// In place: drops white space (and, as asked, quote characters) at both ends.
WCHAR* TrimText(WCHAR* text, int dropDoubleQuotes, int dropSingleQuotes);

// main's arguments as wide text: exactly argc heap strings, freed with ArgvFree.
HRESULT ArgvToWide(int argc, char* const* argv, WCHAR*** wargv);
void ArgvFree(int argc, WCHAR** wargv);
HRESULT ArgvCheck(int argc, char* const* argv);

// ===================================================================
// Response files
//
// One argument list per kept line: lines are trimmed, empty lines and lines
// starting with "#" skipped, environment variables expanded, and the line cut
// into blank-separated words; double quotes group words (and are dropped), so
// '""' is an empty argument. A word starting with "@" names a further file,
// read at once, whose lines come before the line naming it. Nesting deeper
// than RESPONSE_FILE_MAX_DEPTH, a line longer than RESPONSE_FILE_MAX_LINE bytes
// and a NUL byte give E_CMD_BAD_FORMAT_ARG.
// ===================================================================

struct ResponseLine {
    uint32_t count;
    WCHAR** args;
};

struct ResponseList {
    ResponseLine* lines;
    uint32_t count;
    uint32_t capacity;
};

// name: the file (null or empty: standard input). With echo each expanded
// line is printed. On failure what was read stays in the list.
HRESULT ResponseFileRead(const WCHAR* name, ResponseList* list, int echo);
// The same, but the list is emptied on failure.
HRESULT ResponseFileLoad(const WCHAR* name, ResponseList* list, int echo);
void ResponseListClear(ResponseList* list);

// ===================================================================
// Console settings
// ===================================================================

// The text of a message id; `arguments` is null (texts are formatted by the caller).
typedef WCHAR* (*ConsoleMessageLoader)(uint32_t id, va_list arguments);
typedef void (*ConsoleMessageRelease)(WCHAR* text);
// direction 1 output, 0 input; arguments null means text is literal.
typedef void (*ConsoleLogHook)(int direction, const WCHAR* text, va_list arguments);

void ConsoleSetMessageLoader(ConsoleMessageLoader loader);
void ConsoleSetMessageRelease(ConsoleMessageRelease release);
// Installs a null-terminated table as the message source (loader and release);
// an id past its end reads "MISSING RESID=<id>".
void ConsoleUseStringTable(const WCHAR* const* table);
void ConsoleSetLogHook(ConsoleLogHook hook);
void ConsoleLogOutput(int on);
void ConsoleLogInput(int on);
void ConsoleSetIndentUnit(uint32_t n);
void ConsoleSetLineWidth(uint32_t n);
// Back to the defaults (catalogue texts, no hook, widths 2 and 80).
void ConsoleResetSettings();
// 0 when only one of the loader and the release is installed.
int ConsoleMessageSourceIsConsistent();

// The text of a message id from the installed source, and its release.
WCHAR* ConsoleLoadMessage(uint32_t id);
void ConsoleReleaseMessage(WCHAR* text);

// ===================================================================
// Console output: wide formats ("%ls" wide, "%hs" narrow), written in the
// locale's code set. A text that fails to format or convert writes nothing.
// ===================================================================

// arguments null: format is written as literal text.
HRESULT ConsoleWriteV(FILE* stream, const WCHAR* format, va_list arguments);

HRESULT ConsolePrint(const WCHAR* format, ...);
HRESULT ConsolePrintLn(const WCHAR* format, ...);
HRESULT ConsolePrintV(const WCHAR* format, va_list arguments);
HRESULT ConsolePrintLnV(const WCHAR* format, va_list arguments);
HRESULT ConsoleErrPrint(const WCHAR* format, ...);
HRESULT ConsoleErrPrintLn(const WCHAR* format, ...);
HRESULT ConsoleErrPrintV(const WCHAR* format, va_list arguments);
HRESULT ConsoleErrPrintLnV(const WCHAR* format, va_list arguments);

HRESULT ConsolePrintMessage(uint32_t id, ...);
HRESULT ConsolePrintMessageLn(uint32_t id, ...);
HRESULT ConsolePrintMessageV(uint32_t id, va_list arguments);
HRESULT ConsolePrintMessageLnV(uint32_t id, va_list arguments);
HRESULT ConsoleErrPrintMessage(uint32_t id, ...);
HRESULT ConsoleErrPrintMessageLn(uint32_t id, ...);
HRESULT ConsoleErrPrintMessageV(uint32_t id, va_list arguments);
HRESULT ConsoleErrPrintMessageLnV(uint32_t id, va_list arguments);

// The error message of a status (the extra arguments fill it), message 0x30007
// (or formatId) filled with the code when it has none.
HRESULT ConsolePrintStatus(HRESULT status, ...);
HRESULT ConsolePrintStatusLn(HRESULT status, ...);
HRESULT ConsolePrintStatusV(HRESULT status, va_list arguments);
HRESULT ConsolePrintStatusLnV(HRESULT status, va_list arguments);
HRESULT ConsoleErrPrintStatus(HRESULT status, ...);
HRESULT ConsoleErrPrintStatusLn(HRESULT status, ...);
HRESULT ConsoleErrPrintStatusV(HRESULT status, va_list arguments);
HRESULT ConsoleErrPrintStatusLnV(HRESULT status, va_list arguments);
HRESULT ConsolePrintStatusMessage(uint32_t formatId, HRESULT status, ...);
HRESULT ConsolePrintStatusMessageLn(uint32_t formatId, HRESULT status, ...);
HRESULT ConsolePrintStatusMessageV(uint32_t formatId, HRESULT status, va_list arguments);
HRESULT ConsolePrintStatusMessageLnV(uint32_t formatId, HRESULT status, va_list arguments);
HRESULT ConsoleErrPrintStatusMessage(uint32_t formatId, HRESULT status, ...);
HRESULT ConsoleErrPrintStatusMessageLn(uint32_t formatId, HRESULT status, ...);
HRESULT ConsoleErrPrintStatusMessageV(uint32_t formatId, HRESULT status, va_list arguments);
HRESULT ConsoleErrPrintStatusMessageLnV(uint32_t formatId, HRESULT status, va_list arguments);

// level x indent unit blanks, then the text.
HRESULT ConsolePrintIndent(uint32_t level, const WCHAR* format, ...);
HRESULT ConsolePrintIndentLn(uint32_t level, const WCHAR* format, ...);
HRESULT ConsolePrintIndentV(uint32_t level, const WCHAR* format, va_list arguments);
HRESULT ConsolePrintIndentLnV(uint32_t level, const WCHAR* format, va_list arguments);

// The title at level, then "XX " per byte in lines at level + 1 that fill the
// line width.
HRESULT ConsolePrintHexDump(uint32_t level, const void* bytes, size_t length,
                            const WCHAR* titleFormat, ...);
HRESULT ConsolePrintHexDumpV(uint32_t level, const void* bytes, size_t length,
                             const WCHAR* titleFormat, va_list arguments);

// ===================================================================
// Console input
// ===================================================================

// One line of standard input, line end included. E_INVALID_DATA at end of
// input, E_FAIL on a read error.
HRESULT ConsoleReadLine(WCHAR** line);
// One line from the terminal on standard input with echo and signal keys off,
// into buffer (size characters, line end dropped). The terminal's mode is
// restored on every path and the narrow copy wiped. A line of size bytes or
// more is read to its end and refused with E_TOO_SMALL; end of input gives
// E_INVALID_DATA; a standard input that is no terminal the errno's status.
HRESULT ConsolePasswordRead(WCHAR* buffer, size_t size);
int ConsoleExpectChar(WCHAR character);

// Asks until the answer converts to kind (see the option kinds). A line read
// without echo is taken as typed (only the line end dropped): no trimming of
// blanks or quotes, no environment expansion.
HRESULT ConsolePromptValue(uint32_t kind, uint32_t promptId, CommandLineValue* value, int noEcho,
                           int emptyAllowed, va_list arguments);
HRESULT ConsoleAskYesNo(uint32_t promptId, int* flag, ...);
HRESULT ConsoleAskConfirmWord(uint32_t promptId, int* flag, ...);
HRESULT ConsoleAskString(uint32_t promptId, WCHAR** text, int emptyAllowed, ...);
HRESULT ConsoleAskStringCountedString(uint32_t promptId, CountedString* text, int emptyAllowed,
                                      ...);
// Read without echo. Free the text with ConsoleFree (which wipes it); wipe a
// counted copy before CountedStringFree.
HRESULT ConsoleAskPassword(uint32_t promptId, WCHAR** text, int emptyAllowed, ...);
HRESULT ConsoleAskPasswordCountedString(uint32_t promptId, CountedString* text, int emptyAllowed,
                                        ...);
// -1 leaves a bound open.
HRESULT ConsoleAskInt(uint32_t promptId, int32_t* number, int32_t lowest, int32_t highest, ...);
// The character lowered; allowed (lower case) null or empty allows any.
HRESULT ConsoleAskChar(uint32_t promptId, WCHAR* character, const WCHAR* allowed, ...);
HRESULT ConsoleAskGuid(uint32_t promptId, GUID* guid, ...);
HRESULT ConsoleAskHexBytes(uint32_t promptId, CountedString* bytes, uint32_t* length, ...);
HRESULT ConsoleAskLetter(uint32_t promptId, uint32_t lettersId, uint32_t* index);

// Menus; E_CANCEL when the cancel entry is chosen.
HRESULT ConsoleMenuNumbered(uint32_t titleId, uint32_t promptId, uint32_t cancelId,
                            const uint32_t* ids, uint32_t count, uint32_t* choice, uint32_t* id);
// The ids as count further uint32_t arguments.
HRESULT ConsoleMenuNumberedIds(uint32_t titleId, uint32_t promptId, uint32_t cancelId,
                               uint32_t* choice, uint32_t* id, uint32_t count, ...);
HRESULT ConsoleMenuStrings(uint32_t titleId, uint32_t promptId, uint32_t cancelId,
                           const WCHAR* const* labels, const WCHAR* const* keys, uint32_t count,
                           uint32_t* choice, CountedString* label);
HRESULT ConsoleMenuLetters(uint32_t titleId, uint32_t promptId, uint32_t cancelLetterId,
                           uint32_t cancelLabelId, uint32_t lettersId, const uint32_t* ids,
                           uint32_t count, uint32_t* index, uint32_t* id, WCHAR* letter);
HRESULT ConsoleMenuLettersInline(uint32_t titleId, uint32_t promptId, uint32_t cancelLetterId,
                                 uint32_t cancelLabelId, uint32_t lettersId, const uint32_t* ids,
                                 uint32_t count, uint32_t* index, uint32_t* id, WCHAR* letter);

// Frees (after wiping) a text handed out by the console; null is accepted.
void ConsoleFree(void* pointer);

// ===================================================================
// Sub-command tables of console tools
// ===================================================================

typedef HRESULT (*CommandHandler)(int argc, WCHAR** argv);

constexpr uint8_t COMMAND_HIDDEN = 0x1;

// One command; a table ends with a record whose shortName is null.
struct CommandTable {
    const WCHAR* shortName; // exact
    const WCHAR* longName;  // any case
    uint32_t descriptionId;
    uint32_t helpId; // 0: no help text
    CommandHandler handler;
    uint8_t flags;
};

HRESULT CommandRun(int argc, WCHAR** wargv, const CommandTable* commands);
HRESULT CommandDispatch(int argc, WCHAR** args, const CommandTable* commands, int helpOnly);
HRESULT CommandUsagePrint(const WCHAR* programPath, const CommandTable* commands);
HRESULT CommandHelpPrint(const WCHAR* programPath, const CommandTable* commands);
HRESULT CommandHelpById(uint32_t index, const CommandTable* commands);
HRESULT CommandRecognize(const WCHAR* text, const CommandTable* commands);
uint32_t CommandTableCount(const CommandTable* commands);
HRESULT CommandTableCheck(const CommandTable* commands);
// Sets "1".."count" to args, expands every argument of the list, restores the
// variables.
HRESULT CommandScriptSetArgs(ResponseList* list, uint32_t count, WCHAR* const* args);
HRESULT CommandEcho(uint32_t count, WCHAR* const* args);
// name null or empty: standard input. The file is opened close-on-exec.
// E_FILE_NOT_FOUND whenever no stream results, whatever the reason.
HRESULT OpenInputFile(const WCHAR* name, FILE** stream);
void CloseUnlessStdin(FILE* stream);
