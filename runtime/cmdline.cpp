// The option parser: typed values, argument splitting and scanning against a
// constant option table, response files, and main's arguments as wide text.
#include "runtime/cmdline.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include "runtime/checks.h"
#include "runtime/heap.h"
#include "runtime/status.h"

struct CommandLineValueList {
    uint32_t count;
    CommandLineValue* items;
};

struct CommandLineOptions {
    uint32_t nonInteractive = 0;
    std::map<int32_t, std::vector<CommandLineValue*>> values;

    CommandLineOptions() = default;
    CommandLineOptions(const CommandLineOptions&) = delete;
    CommandLineOptions& operator=(const CommandLineOptions&) = delete;
    ~CommandLineOptions() {
        for (auto& entry : values) {
            for (CommandLineValue* value : entry.second) {
                CommandLineValueFree(value);
                delete value;
            }
        }
    }
};

namespace {

// Option values may be passwords: their copies are wiped before release.
void WipeWideAndFree(WCHAR* text) {
    if (text == nullptr)
        return;
    explicit_bzero(text, wcslen(text) * sizeof(WCHAR));
    free(text);
}

void FreeWideArray(std::vector<WCHAR*>& array) {
    for (WCHAR* text : array)
        WipeWideAndFree(text);
    array.clear();
}

// A vector of heap strings that frees them when it goes out of scope.
struct ArgVector {
    std::vector<WCHAR*> items;
    ArgVector() = default;
    ArgVector(const ArgVector&) = delete;
    ArgVector& operator=(const ArgVector&) = delete;
    ~ArgVector() { FreeWideArray(items); }
    // Takes text (freed on failure).
    HRESULT Push(WCHAR* text) {
        if (text == nullptr)
            return E_OUTOFMEMORY;
        try {
            items.push_back(text);
        } catch (const std::bad_alloc&) {
            WipeWideAndFree(text);
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }
    HRESULT PushCopy(const WCHAR* text, size_t length) {
        WCHAR* copy = static_cast<WCHAR*>(malloc((length + 1) * sizeof(WCHAR)));
        if (copy == nullptr)
            return E_OUTOFMEMORY;
        wmemcpy(copy, text, length);
        copy[length] = 0;
        return Push(copy);
    }
};

bool HasHexPrefix(const WCHAR* text) {
    return text[0] == L'0' && (text[1] == L'x' || text[1] == L'X');
}

HRESULT ParseIntegerText(const WCHAR* text, int32_t* number) {
    const bool hex = HasHexPrefix(text);
    const WCHAR* digits = hex ? text + 2 : text;
    if (*digits == 0 || !(hex ? IsHexText(digits) : IsDecimalText(digits)))
        return E_CMD_BAD_FORMAT_ARG;
    const uint64_t base = hex ? 16 : 10;
    uint64_t value = 0;
    for (const WCHAR* p = digits; *p != 0; ++p) {
        const uint64_t digit = static_cast<uint64_t>(HexDigitValue(*p));
        // Saturate: anything past the limit is an overflow however long.
        value = value > (UINT64_MAX - digit) / base ? UINT64_MAX : value * base + digit;
    }
    if (value > 0x7FFFFFFEu)
        return E_CMD_NUMBER_OVERFLOW;
    *number = static_cast<int32_t>(value);
    return S_OK;
}

HRESULT ParseHexBytesText(const WCHAR* text, CountedString* bytes) {
    if (!HasHexPrefix(text) || text[2] == 0 || !IsHexText(text + 2))
        return E_CMD_BAD_FORMAT_ARG;
    const WCHAR* digits = text + 2;
    const size_t n = wcslen(digits);
    const size_t count = (n + 1) / 2;
    HeapPtr<BYTE> buffer(static_cast<BYTE*>(malloc(count)));
    if (!buffer)
        return E_OUTOFMEMORY;
    size_t d = 0;
    for (size_t i = 0; i < count; ++i) {
        int value = 0;
        // An odd number of digits: the first byte takes a single digit.
        const size_t take = (i == 0 && n % 2 == 1) ? 1 : 2;
        for (size_t k = 0; k < take; ++k)
            value = value * 16 + HexDigitValue(digits[d++]);
        buffer.get()[i] = static_cast<BYTE>(value);
    }
    CountedString counted = CountedStringAllocBytes(buffer.get(), count);
    if (counted == nullptr)
        return E_OUTOFMEMORY;
    *bytes = counted;
    return S_OK;
}

HRESULT ParseConfirmWord(const WCHAR* text, int32_t* number) {
    WCHAR* word = ConsoleLoadMessage(kMsgConsoleConfirmWord);
    *number = (word != nullptr && wcscmp(text, word) == 0) ? 1 : 0;
    ConsoleReleaseMessage(word);
    return S_OK;
}

uint32_t CountOptions(const CommandLineTable* table) {
    uint32_t n = 0;
    while (n < CMDLINE_MAX_OPTIONS && table->options[n].letter != 0)
        ++n;
    return n;
}

uint32_t CountPrompts(const CommandLineTable* table) {
    uint32_t n = 0;
    while (n < CMDLINE_MAX_OPTIONS && table->prompts[n].letter != 0)
        ++n;
    return n;
}

uint32_t CountItemDescriptors(const CommandLineOption* entry) {
    uint32_t n = 0;
    while (n < CMDLINE_MAX_LIST_ITEMS && entry->items[n].kind != 0)
        ++n;
    return n;
}

const CommandLineOption* FindByLetter(const CommandLineTable* table, WCHAR letter) {
    const uint32_t n = CountOptions(table);
    for (uint32_t i = 0; i < n; ++i) {
        if (table->options[i].letter == static_cast<uint32_t>(letter))
            return &table->options[i];
    }
    return nullptr;
}

const CommandLineOption* FindByLongName(const CommandLineTable* table, const WCHAR* name) {
    const uint32_t n = CountOptions(table);
    for (uint32_t i = 0; i < n; ++i) {
        const WCHAR* longName = table->options[i].longName;
        if (longName != nullptr && wcscasecmp(longName, name) == 0)
            return &table->options[i];
    }
    return nullptr;
}

// Table errors a programmer makes once; reported only while checks are on.
void ValidateTable(const CommandLineTable* table) {
    const uint32_t n = CountOptions(table);
    for (uint32_t i = 0; i < n; ++i) {
        const CommandLineOption& a = table->options[i];
        for (uint32_t j = 0; j < n; ++j) {
            if (i == j)
                continue;
            const CommandLineOption& b = table->options[j];
            VQ_RUNTIME_CHECK(!(j > i && a.letter == b.letter));
            VQ_RUNTIME_CHECK(!(j > i && a.longName != nullptr && b.longName != nullptr &&
                               wcscasecmp(a.longName, b.longName) == 0));
            VQ_RUNTIME_CHECK(!(a.longName != nullptr && wcslen(a.longName) == 1 &&
                               towlower(static_cast<wint_t>(a.longName[0])) ==
                                   towlower(static_cast<wint_t>(b.letter))));
        }
    }
}

bool IsBareArgument(const WCHAR* text) {
    return text[0] != L'-' || text[1] == 0;
}

bool IsBlankText(const WCHAR* text) {
    for (; *text != 0; ++text) {
        if (!IsSpaceChar(*text))
            return false;
    }
    return true;
}

// "-x:value", "-name:value" and "-abc" (switches) become separate arguments.
HRESULT SplitArgument(const CommandLineTable* table, const WCHAR* text, ArgVector* out) {
    const size_t length = wcslen(text);
    if (length < 2 || text[0] != L'-')
        return out->PushCopy(text, length);
    if (length >= 3 && text[2] != L':') {
        const uint32_t n = CountOptions(table);
        for (uint32_t i = 0; i < n; ++i) {
            const WCHAR* name = table->options[i].longName;
            if (name == nullptr)
                continue;
            const size_t nl = wcslen(name);
            if (nl == 0 || wcsncasecmp(text + 1, name, nl) != 0)
                continue;
            if (text[1 + nl] == 0)
                return out->PushCopy(text, length);
            if (text[1 + nl] == L':') {
                HRESULT hr = out->PushCopy(text, 1 + nl);
                if (FAILED(hr) || text[2 + nl] == 0)
                    return hr;
                return out->PushCopy(text + 2 + nl, length - 2 - nl);
            }
        }
    } else if (FindByLetter(table, text[1]) != nullptr) {
        if (length == 2)
            return out->PushCopy(text, length);
        HRESULT hr = out->PushCopy(text, 2);
        if (FAILED(hr) || text[3] == 0)
            return hr;
        return out->PushCopy(text + 3, length - 3);
    }
    for (size_t i = 1; i < length; ++i) {
        const CommandLineOption* entry = FindByLetter(table, text[i]);
        if (entry == nullptr || (entry->kind != eCmdSwitch && entry->kind != eCmdYesNo))
            return out->PushCopy(text, length);
    }
    for (size_t i = 1; i < length; ++i) {
        const WCHAR pair[3] = {L'-', text[i], 0};
        HRESULT hr = out->PushCopy(pair, 2);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

HRESULT ParseListValue(const CommandLineOption* entry, const WCHAR* text, CommandLineValue* value) {
    value->kind = eCmdList;
    value->list = nullptr;
    if (text == nullptr)
        return E_CMD_MISSING_ARG;
    const uint32_t nd = CountItemDescriptors(entry);
    auto* list = static_cast<CommandLineValueList*>(calloc(1, sizeof(CommandLineValueList)));
    if (list == nullptr)
        return E_OUTOFMEMORY;
    value->list = list;
    if (nd != 0) {
        list->items = static_cast<CommandLineValue*>(calloc(nd, sizeof(CommandLineValue)));
        if (list->items == nullptr)
            return E_OUTOFMEMORY;
    }
    list->count = nd;
    for (uint32_t i = 0; i < nd; ++i)
        list->items[i].kind = eCmdSwitch;
    HeapPtr<WCHAR> piece(static_cast<WCHAR*>(malloc((wcslen(text) + 1) * sizeof(WCHAR))));
    if (!piece)
        return E_OUTOFMEMORY;
    const WCHAR* p = text;
    uint32_t item = 0;
    for (;;) {
        size_t n = 0;
        while (*p != 0 && *p != L';') {
            if (*p == L'\\' && p[1] != 0)
                ++p;
            piece.get()[n++] = *p++;
        }
        piece.get()[n] = 0;
        if (item >= nd)
            return E_CMD_TOO_MANY_LIST_ITEMS;
        const CommandLineListItem& desc = entry->items[item];
        if (desc.kind == eCmdList)
            return E_INVALIDARG;
        if (n == 0) {
            if (desc.mandatory)
                return E_CMD_MISSING_MANDATORY_ITEM;
        } else {
            HRESULT hr = CommandLineParseValue(desc.kind, piece.get(), &list->items[item], 0);
            if (FAILED(hr))
                return hr;
        }
        ++item;
        if (*p == 0)
            break;
        ++p; // the ";"
    }
    for (; item < nd; ++item) {
        if (entry->items[item].mandatory)
            return E_CMD_MISSING_MANDATORY_ITEM;
    }
    return S_OK;
}

HRESULT AppendValue(CommandLineOptions* options, const CommandLineOption* entry,
                    CommandLineValue* value) {
    try {
        options->values[static_cast<int32_t>(entry->letter)].push_back(value);
    } catch (const std::bad_alloc&) {
        CommandLineValueFree(value);
        delete value;
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CommandLineAddValue(const CommandLineOption* entry, CommandLineOptions* options,
                            const WCHAR* text) {
    auto* value = new (std::nothrow) CommandLineValue{};
    if (value == nullptr)
        return E_OUTOFMEMORY;
    HRESULT hr = entry->kind == eCmdList
                     ? ParseListValue(entry, text, value)
                     : CommandLineParseValue(entry->kind, text, value,
                                             entry->kind == eCmdString && entry->emptyAllowed);
    if (FAILED(hr)) {
        CommandLineValueFree(value);
        delete value;
        return hr;
    }
    return AppendValue(options, entry, value);
}

// Every argument of the response file as a value of the option; a file that
// yields none adds the option once without a value.
HRESULT AddResponseFileValues(const CommandLineOption* entry, CommandLineOptions* options,
                              const WCHAR* name) {
    ResponseList list{};
    HRESULT hr = ResponseFileRead(name, &list, 0);
    bool any = false;
    for (uint32_t i = 0; SUCCEEDED(hr) && i < list.count; ++i) {
        for (uint32_t k = 0; SUCCEEDED(hr) && k < list.lines[i].count; ++k) {
            hr = CommandLineAddValue(entry, options, list.lines[i].args[k]);
            any = true;
        }
    }
    ResponseListClear(&list);
    if (SUCCEEDED(hr) && !any)
        hr = CommandLineAddValue(entry, options, nullptr);
    return hr;
}

HRESULT ScanArguments(const CommandLineTable* table, const std::vector<WCHAR*>& args,
                      CommandLineOptions* options) {
    const CommandLineOption* defaultEntry =
        table->defaultLetter != 0 ? FindByLetter(table, static_cast<WCHAR>(table->defaultLetter))
                                  : nullptr;
    const size_t n = args.size();
    size_t i = 1;
    while (i < n) {
        const WCHAR* text = args[i];
        const CommandLineOption* entry = nullptr;
        if (IsBareArgument(text)) {
            if (defaultEntry == nullptr) {
                if (!IsBlankText(text))
                    return E_CMD_UNEXPECTED_ARG;
                ++i;
                continue;
            }
            entry = defaultEntry;
        } else {
            entry = text[2] == 0 ? FindByLetter(table, text[1]) : FindByLongName(table, text + 1);
            if (entry == nullptr)
                return E_CMD_UNKNOWN_SWITCH;
            ++i;
            if (i >= n || !IsBareArgument(args[i])) {
                HRESULT hr = CommandLineAddValue(entry, options, nullptr);
                if (FAILED(hr))
                    return hr;
                continue;
            }
        }
        // A run of bare arguments; only its first may name a response file.
        HRESULT hr;
        if (args[i][0] == L'@')
            hr = AddResponseFileValues(entry, options, args[i] + 1);
        else
            hr = CommandLineAddValue(entry, options, args[i]);
        if (FAILED(hr))
            return hr;
        for (++i; i < n && IsBareArgument(args[i]); ++i) {
            hr = CommandLineAddValue(entry, options, args[i]);
            if (FAILED(hr))
                return hr;
        }
    }
    return S_OK;
}

const std::vector<CommandLineValue*>* ValuesOf(const CommandLineOptions* options, WCHAR letter) {
    if (options == nullptr)
        return nullptr;
    auto found = options->values.find(static_cast<int32_t>(letter));
    return found == options->values.end() ? nullptr : &found->second;
}

CommandLineValue* ValueAt(const CommandLineOptions* options, WCHAR letter, uint32_t index) {
    const std::vector<CommandLineValue*>* values = ValuesOf(options, letter);
    if (values == nullptr || index >= values->size())
        return nullptr;
    return (*values)[index];
}

CommandLineValue* ItemAt(const CommandLineOptions* options, WCHAR letter, uint32_t index,
                         uint32_t item) {
    CommandLineValue* value = ValueAt(options, letter, index);
    if (value == nullptr || value->kind != eCmdList || value->list == nullptr ||
        item >= value->list->count)
        return nullptr;
    return &value->list->items[item];
}

bool CheckRange(uint32_t rangeFlag, int32_t lowest, int32_t highest, int32_t number, HRESULT* hr) {
    if (!rangeFlag)
        return true;
    if (lowest != -1 && highest != -1 && lowest > highest) {
        *hr = E_INVALIDARG;
        return false;
    }
    if ((lowest != -1 && number < lowest) || (highest != -1 && number > highest)) {
        *hr = E_CMD_OUT_OF_BOUNDS;
        return false;
    }
    return true;
}

HRESULT CheckCharacter(uint32_t allowedId, CommandLineValue* value) {
    if (allowedId == 0)
        return S_OK;
    WCHAR* allowed = ConsoleLoadMessage(allowedId);
    HRESULT hr = E_CMD_INVALID_CHARACTER;
    const WCHAR lowered = static_cast<WCHAR>(towlower(static_cast<wint_t>(value->ch.character)));
    if (allowed != nullptr && lowered != 0) {
        const WCHAR* at = wcschr(allowed, lowered);
        if (at != nullptr) {
            value->ch.position = static_cast<int32_t>(at - allowed);
            hr = S_OK;
        }
    }
    ConsoleReleaseMessage(allowed);
    return hr;
}

HRESULT CheckValue(uint32_t kind, uint32_t rangeFlag, int32_t lowest, int32_t highest,
                   uint32_t allowedId, CommandLineValue* value) {
    HRESULT hr = S_OK;
    if (kind == eCmdInteger && value->kind == eCmdInteger &&
        !CheckRange(rangeFlag, lowest, highest, value->number, &hr))
        return hr;
    if (kind == eCmdChar && value->kind == eCmdChar)
        return CheckCharacter(allowedId, value);
    return S_OK;
}

// A value for a missing option: a default text or an answer. S_FALSE when
// nothing was obtained.
HRESULT ObtainMissingValue(const CommandLineTable* table, const CommandLineOption* entry,
                           CommandLineOptions* options) {
    const uint32_t np = CountPrompts(table);
    for (uint32_t r = 0; r < np; ++r) {
        const CommandLinePrompt& prompt = table->prompts[r];
        if (prompt.letter != entry->letter)
            continue;
        if (prompt.flags & CMDPROMPT_DEFAULT) {
            if (prompt.defaultText == nullptr)
                return E_INVALIDARG;
            WCHAR* expanded = nullptr;
            HRESULT hr = ExpandEnvVars(prompt.defaultText, 0, &expanded);
            if (FAILED(hr))
                return hr;
            HeapPtr<WCHAR> holder(expanded);
            int use = 1;
            if (prompt.promptId != 0 && !options->nonInteractive) {
                hr = ConsoleAskYesNo(prompt.promptId, &use, expanded);
                if (FAILED(hr))
                    return hr;
            }
            if (use)
                return CommandLineAddValue(entry, options, expanded);
        }
        if ((prompt.flags & CMDPROMPT_ASK) && !options->nonInteractive) {
            if (entry->minCount > 1)
                return E_INVALIDARG;
            const bool list = entry->kind == eCmdList;
            auto* value = new (std::nothrow) CommandLineValue{};
            if (value == nullptr)
                return E_OUTOFMEMORY;
            HRESULT hr = ConsolePromptValue(list ? eCmdRawText : entry->kind, prompt.promptId,
                                            value, 0, entry->emptyAllowed, nullptr);
            if (FAILED(hr) || list) {
                if (SUCCEEDED(hr))
                    hr = CommandLineAddValue(entry, options, value->text);
                CommandLineValueFree(value);
                delete value;
                return hr;
            }
            return AppendValue(options, entry, value);
        }
    }
    return S_FALSE;
}

HRESULT CheckOption(const CommandLineTable* table, const CommandLineOption* entry,
                    CommandLineOptions* options) {
    if (entry->minCount < 0 || (entry->maxCount != -1 && entry->maxCount < 0) ||
        (entry->maxCount != -1 && entry->maxCount < entry->minCount))
        return E_INVALIDARG;
    const WCHAR letter = static_cast<WCHAR>(entry->letter);
    uint32_t n = CommandLineCountValues(options, letter);
    if (entry->maxCount != -1 && n > static_cast<uint32_t>(entry->maxCount))
        return E_CMD_TOO_MANY_SWITCHS;
    if (n < static_cast<uint32_t>(entry->minCount) || n == 0) {
        HRESULT hr = ObtainMissingValue(table, entry, options);
        if (FAILED(hr))
            return hr;
        n = CommandLineCountValues(options, letter);
        if (n < static_cast<uint32_t>(entry->minCount))
            return E_CMD_MISSING_SWITCH;
    }
    if (entry->kind == eCmdInteger && entry->rangeFlag && entry->lowest != -1 &&
        entry->highest != -1 && entry->lowest > entry->highest)
        return E_INVALIDARG;
    const uint32_t nd = CountItemDescriptors(entry);
    for (uint32_t v = 0; v < n; ++v) {
        CommandLineValue* value = ValueAt(options, letter, v);
        HRESULT hr = CheckValue(entry->kind, entry->rangeFlag, entry->lowest, entry->highest,
                                entry->allowedCharsId, value);
        if (FAILED(hr))
            return hr;
        if (entry->kind != eCmdList || value->kind != eCmdList || value->list == nullptr)
            continue;
        for (uint32_t d = 0; d < nd && d < value->list->count; ++d) {
            const CommandLineListItem& desc = entry->items[d];
            hr = CheckValue(desc.kind, desc.rangeFlag, desc.lowest, desc.highest,
                            desc.allowedCharsId, &value->list->items[d]);
            if (FAILED(hr))
                return hr;
        }
    }
    const bool present = n != 0;
    const uint32_t np = CountPrompts(table);
    for (uint32_t r = 0; r < np; ++r) {
        const CommandLinePrompt& prompt = table->prompts[r];
        if (prompt.letter != entry->letter)
            continue;
        if ((prompt.flags & CMDPROMPT_NOTICE) && present && prompt.promptId != 0 &&
            (entry->kind == eCmdSwitch || entry->kind == eCmdYesNo))
            ConsolePrintMessageLn(prompt.promptId);
        if ((prompt.flags & CMDPROMPT_BIND) && prompt.boundFlag != nullptr)
            *prompt.boundFlag = present ? 1 : 0;
    }
    return S_OK;
}

} // namespace

const CommandLineTable* ApplicationOptionTable() {
    static const CommandLineTable table = [] {
        CommandLineTable t{};
        t.usageId = kMsgApplicationUsage;
        t.defaultLetter = L'f';
        auto option = [](WCHAR letter, uint32_t kind, const WCHAR* name) {
            CommandLineOption o{};
            o.letter = static_cast<uint32_t>(letter);
            o.kind = kind;
            o.longName = name;
            o.minCount = 0;
            o.maxCount = 1;
            return o;
        };
        t.options[0] = option(L'f', eCmdString, L"file");
        t.options[1] = option(L'n', eCmdString, L"new");
        t.options[2] = option(L'c', eCmdSwitch, L"create");
        return t;
    }();
    return &table;
}

// ===================================================================
// Values
// ===================================================================

HRESULT CommandLineParseValue(uint32_t kind, const WCHAR* text, CommandLineValue* value,
                              int emptyAllowed) {
    if (value == nullptr)
        return E_INVALIDARG;
    memset(static_cast<void*>(value), 0, sizeof *value);
    value->kind = kind;
    switch (kind) {
    case eCmdSwitch:
        return text == nullptr ? S_OK : E_CMD_UNEXPECTED_ARG;
    case eCmdString:
    case eCmdRawText: {
        if (text == nullptr)
            return (kind == eCmdString && emptyAllowed) ? S_OK : E_CMD_MISSING_ARG;
        if (*text == 0 && !emptyAllowed)
            return E_CMD_MISSING_ARG;
        // "\@" lets a value begin with "@" without naming a response file.
        const WCHAR* source =
            (kind == eCmdString && text[0] == L'\\' && text[1] == L'@') ? text + 1 : text;
        return WideStrDup(source, &value->text);
    }
    case eCmdChar:
        if (text == nullptr || *text == 0)
            return E_CMD_MISSING_ARG;
        if (text[1] != 0)
            return E_CMD_TOO_MANY_CHARACTERS;
        value->ch.character = text[0];
        value->ch.position = -1;
        return S_OK;
    case eCmdYesNo:
        if (text == nullptr)
            return E_CMD_MISSING_ARG;
        if (wcschr(L"YyOo", text[0]) != nullptr && text[0] != 0)
            value->number = 1;
        else if (text[0] == L'N' || text[0] == L'n')
            value->number = 0;
        else
            return E_CMD_BAD_FORMAT_ARG;
        return S_OK;
    case eCmdConfirmWord:
        if (text == nullptr)
            return E_CMD_MISSING_ARG;
        if (*text == 0)
            return E_CMD_BAD_FORMAT_ARG;
        return ParseConfirmWord(text, &value->number);
    case eCmdInteger:
        if (text == nullptr || *text == 0)
            return E_CMD_MISSING_ARG;
        return ParseIntegerText(text, &value->number);
    case eCmdGuid:
        if (text == nullptr)
            return E_CMD_MISSING_ARG;
        if (*text == 0 || FAILED(ParseGuid(text, &value->guid)))
            return E_CMD_BAD_FORMAT_ARG;
        return S_OK;
    case eCmdHexBytes:
        if (text == nullptr || *text == 0)
            return E_CMD_MISSING_ARG;
        return ParseHexBytesText(text, &value->bytes);
    default:
        return E_INTERNAL;
    }
}

void CommandLineValueFree(CommandLineValue* value) {
    if (value == nullptr)
        return;
    switch (value->kind) {
    case eCmdString:
    case eCmdRawText:
        WipeWideAndFree(value->text);
        break;
    case eCmdHexBytes:
        if (value->bytes != nullptr) {
            explicit_bzero(value->bytes, CountedStringByteLen(value->bytes));
            CountedStringFree(value->bytes);
        }
        break;
    case eCmdList:
        if (value->list != nullptr) {
            for (uint32_t i = 0; i < value->list->count; ++i)
                CommandLineValueFree(&value->list->items[i]);
            free(value->list->items);
            free(value->list);
        }
        break;
    default:
        break;
    }
    memset(static_cast<void*>(value), 0, sizeof *value);
    value->kind = eCmdSwitch;
}

// ===================================================================
// Parsing
// ===================================================================

HRESULT CommandLineParse(int argc, WCHAR* const* wargv, const CommandLineTable* table,
                         CommandLineOptions** options) {
    VQ_RUNTIME_CHECK(options != nullptr && table != nullptr && wargv != nullptr && argc >= 1);
    if (options == nullptr)
        return E_INVALIDARG;
    *options = nullptr;
    if (table == nullptr || wargv == nullptr || argc < 1)
        return E_INVALIDARG;
    if (RuntimeChecksEnabled.load(std::memory_order_relaxed))
        ValidateTable(table);
    for (int i = 1; i < argc; ++i) {
        if (IsHelpSwitch(wargv[i])) {
            ConsolePrintMessageLn(table->usageId);
            return S_HELP_SHOWN;
        }
    }
    ArgVector args;
    HRESULT hr = args.PushCopy(wargv[0] ? wargv[0] : L"", wargv[0] ? wcslen(wargv[0]) : 0);
    for (int i = 1; SUCCEEDED(hr) && i < argc; ++i)
        hr = SplitArgument(table, wargv[i] ? wargv[i] : L"", &args);
    if (FAILED(hr))
        return hr;
    std::unique_ptr<CommandLineOptions> parsed(new (std::nothrow) CommandLineOptions);
    if (!parsed)
        return E_OUTOFMEMORY;
    hr = ScanArguments(table, args.items, parsed.get());
    if (FAILED(hr))
        return hr;
    const uint32_t np = CountPrompts(table);
    for (uint32_t r = 0; r < np; ++r) {
        if (table->prompts[r].flags & CMDPROMPT_BATCH) {
            if (CommandLineHasOption(parsed.get(), static_cast<WCHAR>(table->prompts[r].letter)))
                parsed->nonInteractive = 1;
            break;
        }
    }
    const uint32_t n = CountOptions(table);
    for (uint32_t i = 0; i < n; ++i) {
        hr = CheckOption(table, &table->options[i], parsed.get());
        if (FAILED(hr))
            return hr;
    }
    *options = parsed.release();
    return S_OK;
}

void CommandLineFree(CommandLineOptions* options) {
    delete options;
}

int CommandLineHasOption(const CommandLineOptions* options, WCHAR letter) {
    return CommandLineCountValues(options, letter) != 0 ? 1 : 0;
}

uint32_t CommandLineCountValues(const CommandLineOptions* options, WCHAR letter) {
    const std::vector<CommandLineValue*>* values = ValuesOf(options, letter);
    return values == nullptr ? 0 : static_cast<uint32_t>(values->size());
}

int CommandLineIsNonInteractive(const CommandLineOptions* options) {
    return options != nullptr && options->nonInteractive ? 1 : 0;
}

// ===================================================================
// Getters
// ===================================================================

namespace {

int GetString(const CommandLineValue* value, const WCHAR** text) {
    if (value == nullptr || value->kind != eCmdString || text == nullptr)
        return 0;
    *text = value->text;
    return 1;
}

int GetStringCopy(const CommandLineValue* value, CountedString* text) {
    if (value == nullptr || value->kind != eCmdString || text == nullptr)
        return 0;
    CountedString copy = CountedStringDup(value->text ? value->text : L"");
    if (copy == nullptr)
        return 0;
    *text = copy;
    return 1;
}

int GetBool(const CommandLineValue* value, int* flag) {
    if (value == nullptr || (value->kind != eCmdYesNo && value->kind != eCmdConfirmWord) ||
        flag == nullptr)
        return 0;
    *flag = value->number;
    return 1;
}

int GetInt(const CommandLineValue* value, int32_t* number) {
    if (value == nullptr || value->kind != eCmdInteger || number == nullptr)
        return 0;
    *number = value->number;
    return 1;
}

int GetChar(const CommandLineValue* value, WCHAR* character, int32_t* position) {
    if (value == nullptr || value->kind != eCmdChar)
        return 0;
    if (character != nullptr)
        *character = value->ch.character;
    if (position != nullptr)
        *position = value->ch.position;
    return 1;
}

int GetGuid(const CommandLineValue* value, GUID* guid) {
    if (value == nullptr || value->kind != eCmdGuid || guid == nullptr)
        return 0;
    *guid = value->guid;
    return 1;
}

int GetBytes(const CommandLineValue* value, CountedString* bytes, uint32_t* count) {
    if (value == nullptr || value->kind != eCmdHexBytes || bytes == nullptr)
        return 0;
    const uint32_t n = CountedStringByteLen(value->bytes);
    CountedString copy = CountedStringAllocBytes(value->bytes, n);
    if (copy == nullptr)
        return 0;
    *bytes = copy;
    if (count != nullptr)
        *count = n;
    return 1;
}

HRESULT ConvertRaw(CommandLineValue* value, uint32_t kind) {
    CommandLineValue converted;
    HRESULT hr = CommandLineParseValue(kind, value->text, &converted, 0);
    if (FAILED(hr)) {
        CommandLineValueFree(&converted);
        return hr;
    }
    CommandLineValueFree(value);
    *value = converted;
    return S_OK;
}

} // namespace

int CommandLineGetString(const CommandLineOptions* options, WCHAR letter, const WCHAR** text,
                         uint32_t index) {
    return GetString(ValueAt(options, letter, index), text);
}

int CommandLineGetStringCopy(const CommandLineOptions* options, WCHAR letter, CountedString* text,
                             uint32_t index) {
    return GetStringCopy(ValueAt(options, letter, index), text);
}

int CommandLineGetBool(const CommandLineOptions* options, WCHAR letter, int* flag, uint32_t index) {
    return GetBool(ValueAt(options, letter, index), flag);
}

int CommandLineGetInt(const CommandLineOptions* options, WCHAR letter, int32_t* number,
                      uint32_t index) {
    return GetInt(ValueAt(options, letter, index), number);
}

int CommandLineGetChar(const CommandLineOptions* options, WCHAR letter, WCHAR* character,
                       int32_t* position, uint32_t index) {
    return GetChar(ValueAt(options, letter, index), character, position);
}

int CommandLineGetGuid(const CommandLineOptions* options, WCHAR letter, GUID* guid,
                       uint32_t index) {
    return GetGuid(ValueAt(options, letter, index), guid);
}

int CommandLineGetBytes(const CommandLineOptions* options, WCHAR letter, CountedString* bytes,
                        uint32_t* count, uint32_t index) {
    return GetBytes(ValueAt(options, letter, index), bytes, count);
}

uint32_t CommandLineGetListCount(const CommandLineOptions* options, WCHAR letter, uint32_t index) {
    const CommandLineValue* value = ValueAt(options, letter, index);
    if (value == nullptr || value->kind != eCmdList || value->list == nullptr)
        return 0;
    return value->list->count;
}

int CommandLineIsListComplete(const CommandLineOptions* options, WCHAR letter, uint32_t index) {
    const CommandLineValue* value = ValueAt(options, letter, index);
    if (value == nullptr || value->kind != eCmdList || value->list == nullptr)
        return 0;
    for (uint32_t i = 0; i < value->list->count; ++i) {
        if (value->list->items[i].kind == eCmdSwitch)
            return 0;
    }
    return 1;
}

int CommandLineGetListBool(const CommandLineOptions* options, WCHAR letter, int* flag,
                           uint32_t index, uint32_t item) {
    return GetBool(ItemAt(options, letter, index, item), flag);
}

int CommandLineGetListInt(const CommandLineOptions* options, WCHAR letter, int32_t* number,
                          uint32_t index, uint32_t item) {
    return GetInt(ItemAt(options, letter, index, item), number);
}

int CommandLineGetListChar(const CommandLineOptions* options, WCHAR letter, WCHAR* character,
                           int32_t* position, uint32_t index, uint32_t item) {
    return GetChar(ItemAt(options, letter, index, item), character, position);
}

int CommandLineGetListString(const CommandLineOptions* options, WCHAR letter, const WCHAR** text,
                             uint32_t index, uint32_t item) {
    return GetString(ItemAt(options, letter, index, item), text);
}

int CommandLineGetListStringCopy(const CommandLineOptions* options, WCHAR letter,
                                 CountedString* text, uint32_t index, uint32_t item) {
    return GetStringCopy(ItemAt(options, letter, index, item), text);
}

int CommandLineGetListGuid(const CommandLineOptions* options, WCHAR letter, GUID* guid,
                           uint32_t index, uint32_t item) {
    return GetGuid(ItemAt(options, letter, index, item), guid);
}

int CommandLineGetListBytes(const CommandLineOptions* options, WCHAR letter, CountedString* bytes,
                            uint32_t* count, uint32_t index, uint32_t item) {
    return GetBytes(ItemAt(options, letter, index, item), bytes, count);
}

HRESULT CommandLineConvertValue(CommandLineOptions* options, WCHAR letter, uint32_t index,
                                uint32_t kind) {
    CommandLineValue* value = ValueAt(options, letter, index);
    if (value == nullptr)
        return E_NOTFOUND;
    if (value->kind != eCmdRawText)
        return E_CMD_MISSING_ARG;
    return ConvertRaw(value, kind);
}

HRESULT CommandLineConvertListItem(CommandLineOptions* options, WCHAR letter, uint32_t index,
                                   uint32_t item, uint32_t kind) {
    CommandLineValue* value = ItemAt(options, letter, index, item);
    if (value == nullptr)
        return E_NOTFOUND;
    if (value->kind != eCmdRawText)
        return E_CMD_MISSING_MANDATORY_ITEM;
    return ConvertRaw(value, kind);
}

// ===================================================================
// Small text tests
// ===================================================================

int IsSwitchText(const WCHAR* text) {
    return text != nullptr && text[0] == L'-' ? 1 : 0;
}

int IsHelpSwitch(const WCHAR* text) {
    return text != nullptr && text[0] == L'-' && (text[1] == L'h' || text[1] == L'?') ? 1 : 0;
}

HRESULT CommandLineHelpRequested(int argc, WCHAR* const* wargv) {
    if (argc == 1)
        return 1;
    for (int i = 1; i < argc && wargv != nullptr; ++i) {
        if (IsHelpSwitch(wargv[i]))
            return S_HELP_SHOWN;
    }
    return 0;
}

int IsDecimalText(const WCHAR* text) {
    if (text == nullptr)
        return 0;
    for (; *text != 0; ++text) {
        if (*text < L'0' || *text > L'9')
            return 0;
    }
    return 1;
}

int IsHexText(const WCHAR* text) {
    if (text == nullptr)
        return 0;
    for (; *text != 0; ++text) {
        if (HexDigitValue(*text) < 0)
            return 0;
    }
    return 1;
}

WCHAR* TrimText(WCHAR* text, int dropDoubleQuotes, int dropSingleQuotes) {
    if (text == nullptr)
        return nullptr;
    auto drop = [&](WCHAR c) {
        return IsSpaceChar(c) || (dropDoubleQuotes && c == L'"') ||
               (dropSingleQuotes && c == L'\'');
    };
    while (*text != 0 && drop(*text))
        ++text;
    size_t n = wcslen(text);
    while (n > 0 && drop(text[n - 1]))
        --n;
    text[n] = 0;
    return text;
}

// ===================================================================
// main's arguments
// ===================================================================

HRESULT ArgvToWide(int argc, char* const* argv, WCHAR*** wargv) {
    VQ_RUNTIME_CHECK(argv != nullptr && wargv != nullptr);
    if (wargv == nullptr || argc < 0 || (argv == nullptr && argc > 0))
        return E_INVALIDARG;
    WCHAR** array =
        static_cast<WCHAR**>(calloc(argc > 0 ? static_cast<size_t>(argc) : 1, sizeof(WCHAR*)));
    if (array == nullptr)
        return E_OUTOFMEMORY;
    for (int i = 0; i < argc; ++i) {
        HRESULT hr = LocaleToWide(argv[i] ? argv[i] : "", &array[i], nullptr);
        if (FAILED(hr)) {
            ArgvFree(i, array);
            return hr;
        }
    }
    *wargv = array;
    return S_OK;
}

void ArgvFree(int argc, WCHAR** wargv) {
    if (wargv == nullptr)
        return;
    for (int i = 0; i < argc; ++i)
        WipeWideAndFree(wargv[i]);
    free(wargv);
}

HRESULT ArgvCheck(int argc, char* const* argv) {
    WCHAR** wargv = nullptr;
    HRESULT hr = ArgvToWide(argc, argv, &wargv);
    if (SUCCEEDED(hr))
        ArgvFree(argc, wargv);
    return hr;
}

// ===================================================================
// Response files
// ===================================================================

namespace {

// One line of at most RESPONSE_FILE_MAX_LINE bytes, line end dropped, into
// buffer. S_FALSE at the end of the file.
HRESULT ReadRawLine(FILE* stream, char* buffer, size_t* length) {
    size_t n = 0;
    int c;
    errno = 0;
    while ((c = getc(stream)) != EOF && c != '\n') {
        if (c == 0 || n == RESPONSE_FILE_MAX_LINE) {
            // Drop the rest of the line so that a caller that goes on
            // reading does not take its tail for a line of its own.
            while (c != EOF && c != '\n')
                c = getc(stream);
            return E_CMD_BAD_FORMAT_ARG;
        }
        buffer[n++] = static_cast<char>(c);
    }
    if (c == EOF && ferror(stream)) {
        const int err = errno;
        clearerr(stream);
        return err != 0 ? HResultFromErrno(err) : E_READ_FAULT;
    }
    buffer[n] = 0;
    *length = n;
    return (c == EOF && n == 0) ? S_FALSE : S_OK;
}

// Blank-separated words; double quotes group and are dropped. nested receives
// 1 for each word that names a further response file (an unquoted "@" first).
HRESULT SplitLine(const WCHAR* line, ArgVector* words, std::vector<bool>* nested) {
    const size_t size = wcslen(line) + 1;
    HeapPtr<WCHAR> word(static_cast<WCHAR*>(malloc(size * sizeof(WCHAR))));
    if (!word)
        return E_OUTOFMEMORY;
    const WCHAR* p = line;
    for (;;) {
        while (*p != 0 && IsSpaceChar(*p))
            ++p;
        if (*p == 0)
            return S_OK;
        const bool isNested = *p == L'@';
        bool quoted = false;
        size_t n = 0;
        for (; *p != 0 && (quoted || !IsSpaceChar(*p)); ++p) {
            if (*p == L'"')
                quoted = !quoted;
            else
                word.get()[n++] = *p;
        }
        HRESULT hr = words->PushCopy(word.get(), n);
        if (FAILED(hr))
            return hr;
        try {
            nested->push_back(isNested);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }
}

HRESULT AppendLine(ResponseList* list, ArgVector* words) {
    if (list->count == list->capacity) {
        const uint32_t capacity = list->capacity == 0 ? 8 : list->capacity * 2;
        auto* lines =
            static_cast<ResponseLine*>(realloc(list->lines, capacity * sizeof(ResponseLine)));
        if (lines == nullptr)
            return E_OUTOFMEMORY;
        list->lines = lines;
        list->capacity = capacity;
    }
    const size_t n = words->items.size();
    auto** args = static_cast<WCHAR**>(malloc(n * sizeof(WCHAR*)));
    if (args == nullptr)
        return E_OUTOFMEMORY;
    for (size_t i = 0; i < n; ++i)
        args[i] = words->items[i];
    words->items.clear();
    list->lines[list->count].count = static_cast<uint32_t>(n);
    list->lines[list->count].args = args;
    ++list->count;
    return S_OK;
}

HRESULT ReadResponseFile(const WCHAR* name, ResponseList* list, int echo, uint32_t depth);

HRESULT ReadOneLine(const WCHAR* line, ResponseList* list, int echo, uint32_t depth) {
    WCHAR* expanded = nullptr;
    HRESULT hr = ExpandEnvVars(line, 0, &expanded);
    if (FAILED(hr))
        return hr;
    HeapPtr<WCHAR> expandedHolder(expanded);
    if (echo)
        ConsolePrintLn(L"%ls", expanded);
    ArgVector words;
    std::vector<bool> nested;
    hr = SplitLine(expanded, &words, &nested);
    if (FAILED(hr))
        return hr;
    ArgVector kept;
    for (size_t i = 0; i < words.items.size(); ++i) {
        if (nested[i]) {
            hr = ReadResponseFile(words.items[i] + 1, list, echo, depth + 1);
            if (FAILED(hr))
                return hr;
            continue;
        }
        hr = kept.Push(words.items[i]);
        words.items[i] = nullptr;
        if (FAILED(hr))
            return hr;
    }
    return kept.items.empty() ? S_OK : AppendLine(list, &kept);
}

// depth counts the files open in the chain, this one included.
HRESULT ReadResponseFile(const WCHAR* name, ResponseList* list, int echo, uint32_t depth) {
    if (depth > RESPONSE_FILE_MAX_DEPTH)
        return E_CMD_BAD_FORMAT_ARG;
    FILE* stream = nullptr;
    HRESULT hr = OpenInputFile(name, &stream);
    if (FAILED(hr))
        return hr;
    std::unique_ptr<FILE, void (*)(FILE*)> holder(stream, CloseUnlessStdin);
    HeapPtr<char> raw(static_cast<char*>(malloc(RESPONSE_FILE_MAX_LINE + 1)));
    if (!raw)
        return E_OUTOFMEMORY;
    for (;;) {
        size_t length = 0;
        hr = ReadRawLine(stream, raw.get(), &length);
        if (hr != S_OK)
            break;
        WCHAR* wide = nullptr;
        hr = LocaleToWide(raw.get(), &wide, nullptr);
        if (FAILED(hr))
            break;
        HeapPtr<WCHAR> wideHolder(wide);
        const WCHAR* line = TrimText(wide, 0, 0);
        if (line[0] == 0 || line[0] == L'#')
            continue;
        hr = ReadOneLine(line, list, echo, depth);
        if (FAILED(hr))
            break;
    }
    explicit_bzero(raw.get(), RESPONSE_FILE_MAX_LINE + 1);
    return hr == S_FALSE ? S_OK : hr;
}

} // namespace

HRESULT ResponseFileRead(const WCHAR* name, ResponseList* list, int echo) {
    if (list == nullptr)
        return E_INVALIDARG;
    return ReadResponseFile(name, list, echo, 1);
}

HRESULT ResponseFileLoad(const WCHAR* name, ResponseList* list, int echo) {
    HRESULT hr = ResponseFileRead(name, list, echo);
    if (FAILED(hr) && list != nullptr)
        ResponseListClear(list);
    return hr;
}

void ResponseListClear(ResponseList* list) {
    if (list == nullptr)
        return;
    for (uint32_t i = 0; i < list->count; ++i) {
        for (uint32_t k = 0; k < list->lines[i].count; ++k)
            WipeWideAndFree(list->lines[i].args[k]);
        free(list->lines[i].args);
    }
    free(list->lines);
    *list = ResponseList{};
}
