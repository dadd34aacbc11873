// Sub-command tables of console tools: dispatch by command name, the usage
// line and help listing, and scripts of commands read from response files.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <vector>

#include <fcntl.h>

#include "runtime/checks.h"
#include "runtime/cmdline.h"
#include "runtime/status.h"

namespace {

// Returns the text after the last '/', or the whole path when it has none; a null path gives an
// empty string that callers can still print. For example, "/usr/bin/tool" gives "tool", and "dir/"
// gives "".
const WCHAR* BaseName(const WCHAR* path) {
    if (path == nullptr)
        return L"";
    const WCHAR* slash = wcsrchr(path, L'/');
    return slash != nullptr ? slash + 1 : path;
}

bool IsHidden(const CommandTable& command) {
    return (command.flags & COMMAND_HIDDEN) != 0;
}

// A null on either side counts as a mismatch, so an entry without a long name never equals
// anything, not even another null long name.
bool NamesEqualNoCase(const WCHAR* a, const WCHAR* b) {
    return a != nullptr && b != nullptr && wcscasecmp(a, b) == 0;
}

// The script variables "1".."n", with whatever they held before put back on
// Restore (or when the holder goes out of scope).
class ScriptVariables {
public:
    ScriptVariables() = default;
    ScriptVariables(const ScriptVariables&) = delete;
    ScriptVariables& operator=(const ScriptVariables&) = delete;
    ~ScriptVariables() { Restore(); }

    // For each argument i this sets the variable named i+1 (decimal, which fits the 16-byte buffer
    // for any uint32_t), using the locale encoding and an empty value for a null argument. The
    // previous value, or its absence, is pushed before each setenv. If a later argument fails,
    // Restore still undoes the ones already set, but until then those earlier variables stay set.
    HRESULT Set(uint32_t count, WCHAR* const* args) {
        for (uint32_t i = 0; i < count; ++i) {
            char name[16];
            snprintf(name, sizeof name, "%u", i + 1);
            char* value = nullptr;
            HRESULT hr = WideToLocale(args[i] ? args[i] : L"", &value, nullptr);
            if (FAILED(hr))
                return hr;
            std::unique_ptr<char, decltype(&free)> valueHolder(value, free);
            const char* old = getenv(name);
            // The old value is copied because the pointer from getenv may no longer be valid after
            // the setenv below replaces the variable.
            Saved saved{strdup(name), old != nullptr ? strdup(old) : nullptr, old != nullptr};
            if (saved.name == nullptr || (saved.hadValue && saved.value == nullptr)) {
                free(saved.name);
                free(saved.value);
                return E_OUTOFMEMORY;
            }
            // push_back can throw; the vector does not own the copies until it succeeds, so they
            // are freed here.
            try {
                saved_.push_back(saved);
            } catch (const std::bad_alloc&) {
                free(saved.name);
                free(saved.value);
                return E_OUTOFMEMORY;
            }
            if (setenv(name, value, 1) != 0)
                return HResultFromErrno(errno);
        }
        return S_OK;
    }

    // Undoes the settings newest first and frees every saved copy. Clearing the vector makes a
    // second call, such as the destructor after an explicit Restore, do nothing.
    void Restore() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->hadValue)
                setenv(it->name, it->value, 1);
            else
                unsetenv(it->name);
            free(it->name);
            free(it->value);
        }
        saved_.clear();
    }

private:
    struct Saved {
        char* name;
        char* value;
        bool hadValue;
    };
    std::vector<Saved> saved_;
};

// Loads the script with its arguments already set as $1..$n: response files
// expand variables as they read each line, so the arguments must exist then.
HRESULT RunScript(const WCHAR* name, uint32_t count, WCHAR* const* args,
                  const CommandTable* commands) {
    ResponseList list{};
    HRESULT hr;
    {
        ScriptVariables variables;
        hr = variables.Set(count, args);
        if (SUCCEEDED(hr))
            hr = ResponseFileLoad(name, &list, 0);
    }
    if (FAILED(hr))
        return hr;
    // Each line is echoed and then dispatched. The first failure stops the remaining lines, and
    // the list is freed whether the run stops early or finishes.
    for (uint32_t i = 0; i < list.count; ++i) {
        CommandEcho(list.lines[i].count, list.lines[i].args);
        hr =
            CommandDispatch(static_cast<int>(list.lines[i].count), list.lines[i].args, commands, 0);
        if (FAILED(hr))
            break;
    }
    ResponseListClear(&list);
    return FAILED(hr) ? hr : S_OK;
}

} // namespace

// Counts entries up to the terminating one whose shortName is null; a null table counts as 0.
uint32_t CommandTableCount(const CommandTable* commands) {
    uint32_t n = 0;
    while (commands != nullptr && commands[n].shortName != nullptr)
        ++n;
    return n;
}

// Visits every ordered pair, so the short-against-long check covers both directions. All names are
// compared without case, which is stricter than dispatch, where short names must match exactly.
// Entries "ls"/"list" and "LS"/"show" are rejected.
HRESULT CommandTableCheck(const CommandTable* commands) {
    const uint32_t n = CommandTableCount(commands);
    for (uint32_t i = 0; i < n; ++i) {
        for (uint32_t j = 0; j < n; ++j) {
            if (i == j)
                continue;
            const CommandTable& a = commands[i];
            const CommandTable& b = commands[j];
            if (NamesEqualNoCase(a.shortName, b.shortName) ||
                NamesEqualNoCase(a.longName, b.longName) ||
                NamesEqualNoCase(a.shortName, b.longName))
                return E_INVALIDARG;
        }
    }
    return S_OK;
}

// With only the program name it prints the usage line. "@file" runs a script, a lone help switch
// lists all commands, and a help switch followed by a name shows that command's help. Anything
// else is dispatched. A bad table trips a runtime check rather than returning an error.
HRESULT CommandRun(int argc, WCHAR** wargv, const CommandTable* commands) {
    if (!ConsoleMessageSourceIsConsistent() || CommandTableCount(commands) == 0 ||
        wargv == nullptr || argc < 1)
        return E_INVALIDARG;
    VQ_RUNTIME_CHECK(SUCCEEDED(CommandTableCheck(commands)));
    if (argc == 1) {
        CommandUsagePrint(wargv[0], commands);
        return S_HELP_SHOWN;
    }
    const WCHAR* first = wargv[1] != nullptr ? wargv[1] : L"";
    if (first[0] == L'@')
        return RunScript(first + 1, static_cast<uint32_t>(argc - 2), wargv + 2, commands);
    if (IsHelpSwitch(first)) {
        if (argc == 2) {
            CommandHelpPrint(wargv[0], commands);
            return S_HELP_SHOWN;
        }
        return CommandDispatch(argc - 2, wargv + 2, commands, 1);
    }
    return CommandDispatch(argc - 1, wargv + 1, commands, 0);
}

// An empty argument list succeeds without doing anything. The first entry that matches wins: long
// names match without case, short names exactly. The handler receives the whole list, including
// the command word. Positive handler results become S_OK, so callers see only S_OK or a failure.
HRESULT CommandDispatch(int argc, WCHAR** args, const CommandTable* commands, int helpOnly) {
    if (argc < 1 || args == nullptr)
        return S_OK;
    const uint32_t n = CommandTableCount(commands);
    const WCHAR* name = args[0] != nullptr ? args[0] : L"";
    for (uint32_t i = 0; i < n; ++i) {
        const CommandTable& command = commands[i];
        if (!NamesEqualNoCase(name, command.longName) && wcscmp(name, command.shortName) != 0)
            continue;
        if (helpOnly)
            return CommandHelpById(i, commands);
        if (command.handler == nullptr)
            return E_NOTIMPL;
        HRESULT hr = command.handler(argc, args);
        return hr > 0 ? S_OK : hr;
    }
    return E_CMD_UNKNOWN_COMMAND;
}

// Wraps the bracketed list near 77 columns. The width starts at the base name plus " [", and each
// visible name adds its length plus 3 for its two spaces and the '|'. For "tool" then "status",
// the width goes from 6 to 15. A wrap restarts the count at the name's length plus 1, and a name
// of 81 or more characters never causes a wrap.
HRESULT CommandUsagePrint(const WCHAR* programPath, const CommandTable* commands) {
    const WCHAR* base = BaseName(programPath);
    ConsolePrint(L"%ls [", base);
    size_t width = wcslen(base) + 2;
    const uint32_t n = CommandTableCount(commands);
    for (uint32_t i = 0; i < n; ++i) {
        if (IsHidden(commands[i]))
            continue;
        const WCHAR* name = commands[i].longName != nullptr ? commands[i].longName : L"";
        const size_t length = wcslen(name);
        width += length + 3;
        if (width > 77 && length < 81) {
            ConsolePrint(L"\n");
            width = length + 1;
        }
        ConsolePrint(L" %ls ", name);
        // A separator only when another visible command follows, hidden
        // ones in between or not.
        for (uint32_t k = i + 1; k < n; ++k) {
            if (!IsHidden(commands[k])) {
                ConsolePrint(L"|");
                break;
            }
        }
    }
    ConsolePrintLn(L"]");
    return S_OK;
}

// The column width is taken over all entries, hidden ones included, so a long hidden name still
// widens the column. Each visible entry prints as the padded long name, its description message
// and the short name in parentheses.
HRESULT CommandHelpPrint(const WCHAR* programPath, const CommandTable* commands) {
    ConsolePrintLn(L"%ls", BaseName(programPath));
    const uint32_t n = CommandTableCount(commands);
    size_t longest = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (commands[i].longName != nullptr && wcslen(commands[i].longName) > longest)
            longest = wcslen(commands[i].longName);
    }
    for (uint32_t i = 0; i < n; ++i) {
        if (IsHidden(commands[i]))
            continue;
        ConsolePrint(L"%-*ls ", static_cast<int>(longest),
                     commands[i].longName != nullptr ? commands[i].longName : L"");
        ConsolePrintMessage(commands[i].descriptionId);
        ConsolePrintLn(L" (%ls)", commands[i].shortName);
    }
    return S_OK;
}

// An index past the table gives E_INVALIDARG. A helpId of 0 prints nothing but still succeeds.
HRESULT CommandHelpById(uint32_t index, const CommandTable* commands) {
    if (index >= CommandTableCount(commands))
        return E_INVALIDARG;
    if (commands[index].helpId != 0)
        ConsolePrintMessageLn(commands[index].helpId);
    return S_OK;
}

// Text matches when it starts with a name followed by its end or whitespace, with short names
// compared exactly and long names without case. For example, "list foo" matches "list" but
// "listing" does not. Empty names are skipped.
HRESULT CommandRecognize(const WCHAR* text, const CommandTable* commands) {
    if (text == nullptr)
        return E_CMD_UNKNOWN_COMMAND;
    auto endsName = [](WCHAR c) { return c == 0 || IsSpaceChar(c); };
    const uint32_t n = CommandTableCount(commands);
    for (uint32_t i = 0; i < n; ++i) {
        const WCHAR* shortName = commands[i].shortName;
        const size_t sl = wcslen(shortName);
        if (sl != 0 && wcsncmp(text, shortName, sl) == 0 && endsName(text[sl]))
            return S_OK;
        const WCHAR* longName = commands[i].longName;
        const size_t ll = longName != nullptr ? wcslen(longName) : 0;
        if (ll != 0 && wcsncasecmp(text, longName, ll) == 0 && endsName(text[ll]))
            return S_OK;
    }
    return E_CMD_UNKNOWN_COMMAND;
}

// Sets $1..$n, then replaces every argument of every line with its expanded form. It stops at the
// first failure, leaving the arguments already replaced as they are. The variables are restored
// when this returns.
HRESULT CommandScriptSetArgs(ResponseList* list, uint32_t count, WCHAR* const* args) {
    if (list == nullptr || (count != 0 && args == nullptr))
        return E_INVALIDARG;
    ScriptVariables variables;
    HRESULT hr = variables.Set(count, args);
    for (uint32_t i = 0; SUCCEEDED(hr) && i < list->count; ++i) {
        for (uint32_t k = 0; SUCCEEDED(hr) && k < list->lines[i].count; ++k) {
            WCHAR* expanded = nullptr;
            hr = ExpandEnvVars(list->lines[i].args[k], 0, &expanded);
            if (SUCCEEDED(hr)) {
                WCHAR* old = list->lines[i].args[k];
                // The unexpanded text is zeroed before it is freed, so it does not linger in freed
                // memory.
                explicit_bzero(old, wcslen(old) * sizeof(WCHAR));
                free(old);
                list->lines[i].args[k] = expanded;
            }
        }
    }
    return hr;
}

// Prints each argument followed by a space, then ends the line. A null argument prints as empty,
// and a null array prints only the newline.
HRESULT CommandEcho(uint32_t count, WCHAR* const* args) {
    for (uint32_t i = 0; args != nullptr && i < count; ++i)
        ConsolePrint(L"%ls ", args[i] != nullptr ? args[i] : L"");
    ConsolePrintLn(L"");
    return S_OK;
}

// A null or empty name means stdin, but only when its descriptor is open, which F_GETFD tests.
// "re" opens for reading with close-on-exec. Pass the result to CloseUnlessStdin.
HRESULT OpenInputFile(const WCHAR* name, FILE** stream) {
    if (stream == nullptr)
        return E_INVALIDARG;
    if (name == nullptr || name[0] == 0) {
        if (stdin == nullptr || fcntl(fileno(stdin), F_GETFD) == -1)
            return E_FILE_NOT_FOUND;
        *stream = stdin;
        return S_OK;
    }
    // Whatever keeps the file from opening (a name the locale cannot carry, a
    // missing or unreachable file), callers learn one thing: no stream.
    char* narrow = nullptr;
    if (FAILED(WideToLocale(name, &narrow, nullptr)))
        return E_FILE_NOT_FOUND;
    FILE* file = fopen(narrow, "re");
    free(narrow);
    if (file == nullptr)
        return E_FILE_NOT_FOUND;
    *stream = file;
    return S_OK;
}

// Leaves stdin open, so any stream from OpenInputFile can be passed here.
void CloseUnlessStdin(FILE* stream) {
    if (stream != nullptr && stream != stdin)
        fclose(stream);
}
