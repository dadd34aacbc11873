// Wide strings, character-set conversions through iconv and the locale, and Qt
// interoperation. Counted strings, GUIDs, number text, formatted strings and
// environment expansion are in countedstrings.cpp; the Unicode codec and case
// folding in unicode.cpp.
#include "runtime/strings.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <utility>

#include <iconv.h>
#include <langinfo.h>
#include <sys/time.h>
#include <unistd.h>

#include <QList>
#include <QString>

#include "runtime/checks.h"
#include "runtime/heap.h"
#include "runtime/internal/stringbuild.h"
#include "runtime/status.h"

using stringbuild::AllocWide;
using stringbuild::CountedFromHeapText;
using stringbuild::DupWideN;
using stringbuild::WideBuilder;

namespace {

// Hands the buffer out cut down to `count` elements; when the shrinking fails
// the buffer is handed out whole.
template <typename T> T* ReleaseShrunk(HeapPtr<T>* buffer, size_t count) {
    T* shrunk = static_cast<T*>(realloc(buffer->get(), count * sizeof(T)));
    if (shrunk == nullptr)
        return buffer->release();
    buffer->release();
    return shrunk;
}

const WCHAR kDefaultTrimSet[] = L" \n\r\t";

} // namespace

// ===================================================================
// Wide-string operations
// ===================================================================

HRESULT WideStrDup(const WCHAR* text, WCHAR** copy) {
    if (text == nullptr || copy == nullptr)
        return E_INVALIDARG;
    WCHAR* result = DupWideN(text, wcslen(text));
    if (result == nullptr)
        return E_OUTOFMEMORY;
    *copy = result;
    return S_OK;
}

HRESULT WideStrTrim(WCHAR** out, const WCHAR* text, int mode, const WCHAR* set) {
    if (out == nullptr)
        return E_INVALIDARG;
    if (text == nullptr) {
        *out = nullptr;
        return S_OK;
    }
    if (set == nullptr)
        set = kDefaultTrimSet;
    const bool leading = mode != 1;
    const bool trailing = mode != 2;
    const WCHAR* begin = text;
    const WCHAR* end = text + wcslen(text);
    if (*set != 0) {
        if (leading)
            while (begin < end && wcschr(set, *begin) != nullptr)
                ++begin;
        if (trailing)
            while (end > begin && wcschr(set, end[-1]) != nullptr)
                --end;
    }
    WCHAR* result = DupWideN(begin, static_cast<size_t>(end - begin));
    if (result == nullptr)
        return E_OUTOFMEMORY;
    *out = result;
    return S_OK;
}

HRESULT WideStrReplace(const WCHAR* text, const WCHAR* search, const WCHAR* replacement,
                       WCHAR** out) {
    if (text == nullptr || search == nullptr || replacement == nullptr || out == nullptr)
        return E_INVALIDARG;
    const size_t searchLength = wcslen(search);
    if (searchLength == 0)
        return WideStrDup(text, out);
    // First pass: where the occurrences are.
    size_t capacity = 8, found = 0;
    HeapPtr<size_t> positions(static_cast<size_t*>(malloc(capacity * sizeof(size_t))));
    if (!positions)
        return E_OUTOFMEMORY;
    for (const WCHAR* hit = wcsstr(text, search); hit != nullptr;
         hit = wcsstr(hit + searchLength, search)) {
        if (found == capacity) {
            size_t* grown =
                static_cast<size_t*>(realloc(positions.get(), 2 * capacity * sizeof(size_t)));
            if (grown == nullptr)
                return E_OUTOFMEMORY;
            positions.release();
            positions.reset(grown);
            capacity *= 2;
        }
        positions.get()[found++] = static_cast<size_t>(hit - text);
    }
    // Second pass: build the result.
    const size_t textLength = wcslen(text);
    const size_t replacementLength = wcslen(replacement);
    const size_t length = textLength - found * searchLength + found * replacementLength;
    WCHAR* result = AllocWide(length + 1);
    if (result == nullptr)
        return E_OUTOFMEMORY;
    size_t from = 0, to = 0;
    for (size_t i = 0; i < found; ++i) {
        const size_t at = positions.get()[i];
        wmemcpy(result + to, text + from, at - from);
        to += at - from;
        wmemcpy(result + to, replacement, replacementLength);
        to += replacementLength;
        from = at + searchLength;
    }
    wmemcpy(result + to, text + from, textLength - from);
    result[length] = 0;
    *out = result;
    return S_OK;
}

HRESULT WideStrReplaceRescan(const WCHAR* text, const WCHAR* search, const WCHAR* replacement,
                             WCHAR** out) {
    if (text == nullptr || search == nullptr || replacement == nullptr || out == nullptr)
        return E_INVALIDARG;
    // Either would never end.
    if (*search == 0 || wcsstr(replacement, search) != nullptr)
        return E_INVALIDARG;
    const size_t searchLength = wcslen(search);
    const size_t replacementLength = wcslen(replacement);
    HeapPtr<WCHAR> current(DupWideN(text, wcslen(text)));
    if (!current)
        return E_OUTOFMEMORY;
    for (const WCHAR* hit; (hit = wcsstr(current.get(), search)) != nullptr;) {
        const size_t at = static_cast<size_t>(hit - current.get());
        const size_t length = wcslen(current.get());
        const size_t newLength = length - searchLength + replacementLength;
        WCHAR* next = AllocWide(newLength + 1);
        if (next == nullptr)
            return E_OUTOFMEMORY;
        wmemcpy(next, current.get(), at);
        wmemcpy(next + at, replacement, replacementLength);
        wmemcpy(next + at + replacementLength, hit + searchLength, length - at - searchLength);
        next[newLength] = 0;
        current.reset(next);
    }
    *out = current.release();
    return S_OK;
}

int WideStrStartsWith(const WCHAR* text, const WCHAR* affix, int caseSensitive) {
    if (affix == nullptr)
        return 1;
    if (text == nullptr)
        return 0;
    const size_t affixLength = wcslen(affix);
    if (affixLength > wcslen(text))
        return 0;
    const int cmp =
        caseSensitive ? wcsncmp(text, affix, affixLength) : wcsncasecmp(text, affix, affixLength);
    return cmp == 0 ? 1 : 0;
}

int WideStrEndsWith(const WCHAR* text, const WCHAR* affix, int caseSensitive) {
    if (affix == nullptr)
        return 1;
    if (text == nullptr)
        return 0;
    const size_t affixLength = wcslen(affix);
    const size_t textLength = wcslen(text);
    if (affixLength > textLength)
        return 0;
    const WCHAR* tail = text + textLength - affixLength;
    const int cmp = caseSensitive ? wcscmp(tail, affix) : wcscasecmp(tail, affix);
    return cmp == 0 ? 1 : 0;
}

const WCHAR* WideStrFindNoCase(const WCHAR* text, const WCHAR* search) {
    if (text == nullptr || search == nullptr)
        return nullptr;
    const size_t searchLength = wcslen(search);
    for (size_t left = wcslen(text); left >= searchLength; --left, ++text) {
        if (wcsncasecmp(text, search, searchLength) == 0)
            return text;
        if (left == 0)
            break;
    }
    return nullptr;
}

HRESULT WideStrSplit(const WCHAR* text, const WCHAR* separator, WCHAR*** array, size_t* count) {
    if (separator == nullptr || *separator == 0 || array == nullptr || count == nullptr)
        return E_INVALIDARG;
    if (text == nullptr || *text == 0) {
        *array = nullptr;
        *count = 0;
        return S_OK;
    }
    const size_t separatorLength = wcslen(separator);
    size_t capacity = 2, pieces = 0;
    WCHAR** items = static_cast<WCHAR**>(malloc(capacity * sizeof(WCHAR*)));
    if (items == nullptr)
        return E_OUTOFMEMORY;
    auto fail = [&]() {
        for (size_t i = 0; i < pieces; ++i)
            free(items[i]);
        free(items);
        return E_OUTOFMEMORY;
    };
    for (const WCHAR* start = text;;) {
        const WCHAR* hit = wcsstr(start, separator);
        const size_t length = hit ? static_cast<size_t>(hit - start) : wcslen(start);
        if (length != 0) {
            if (pieces == capacity) {
                WCHAR** grown = static_cast<WCHAR**>(realloc(items, 2 * capacity * sizeof(WCHAR*)));
                if (grown == nullptr)
                    return fail();
                items = grown;
                capacity *= 2;
            }
            WCHAR* piece = DupWideN(start, length);
            if (piece == nullptr)
                return fail();
            items[pieces++] = piece;
        }
        if (hit == nullptr)
            break;
        start = hit + separatorLength;
    }
    *array = items;
    *count = pieces;
    return S_OK;
}

HRESULT WideStrInsertEvery(const WCHAR* text, const WCHAR* separator, size_t n, WCHAR** out) {
    if (text == nullptr || *text == 0 || separator == nullptr || *separator == 0 || n == 0 ||
        out == nullptr)
        return E_INVALIDARG;
    const size_t length = wcslen(text);
    const size_t separatorLength = wcslen(separator);
    const size_t inserts = (length - 1) / n;
    WCHAR* result = AllocWide(length + inserts * separatorLength + 1);
    if (result == nullptr)
        return E_OUTOFMEMORY;
    WCHAR* to = result;
    for (size_t i = 0; i < length; ++i) {
        if (i != 0 && i % n == 0) {
            wmemcpy(to, separator, separatorLength);
            to += separatorLength;
        }
        *to++ = text[i];
    }
    *to = 0;
    *out = result;
    return S_OK;
}

HRESULT WideStrXmlEscape(const WCHAR* text, WCHAR** out) {
    if (text == nullptr || out == nullptr)
        return E_INVALIDARG;
    WideBuilder builder;
    bool ok = true;
    for (const WCHAR* p = text; *p != 0 && ok; ++p) {
        switch (*p) {
        case L'"':
            ok = builder.Append(L"&quot;");
            break;
        case L'&':
            ok = builder.Append(L"&amp;");
            break;
        case L'\'':
            ok = builder.Append(L"&apos;");
            break;
        case L'<':
            ok = builder.Append(L"&lt;");
            break;
        case L'>':
            ok = builder.Append(L"&gt;");
            break;
        default:
            ok = builder.Append(*p);
        }
    }
    WCHAR* result = ok ? builder.Detach() : nullptr;
    if (result == nullptr)
        return E_OUTOFMEMORY;
    *out = result;
    return S_OK;
}

HRESULT WideStrJoinChar(const WCHAR* left, WCHAR character, const WCHAR* right, WCHAR** out) {
    if (left == nullptr || right == nullptr || out == nullptr)
        return E_INVALIDARG;
    const size_t leftLength = wcslen(left);
    const size_t rightLength = wcslen(right);
    WCHAR* result = AllocWide(leftLength + rightLength + 2);
    if (result == nullptr)
        return E_OUTOFMEMORY;
    wmemcpy(result, left, leftLength);
    result[leftLength] = character;
    wmemcpy(result + leftLength + 1, right, rightLength);
    result[leftLength + 1 + rightLength] = 0;
    *out = result;
    return S_OK;
}

HRESULT WideStrCompare(const WCHAR* a, const WCHAR* b, int* result) {
    if (a == nullptr || b == nullptr || result == nullptr)
        return E_INVALIDARG;
    *result = wcscmp(a, b);
    return S_OK;
}

WCHAR* WideStrToLower(WCHAR* text) {
    for (WCHAR* p = text; p != nullptr && *p != 0; ++p)
        *p = static_cast<WCHAR>(towlower(static_cast<wint_t>(*p)));
    return text;
}

WCHAR* WideStrToUpper(WCHAR* text) {
    for (WCHAR* p = text; p != nullptr && *p != 0; ++p)
        *p = static_cast<WCHAR>(towupper(static_cast<wint_t>(*p)));
    return text;
}

int IsSpaceChar(WCHAR character) {
    return character == L' ' || (character >= L'\t' && character <= L'\r') ? 1 : 0;
}

HRESULT StrDupNarrow(const char* text, char** copy) {
    if (text == nullptr || copy == nullptr)
        return E_INVALIDARG;
    char* result = strdup(text);
    if (result == nullptr)
        return E_OUTOFMEMORY;
    *copy = result;
    return S_OK;
}

// Shortening: with an extension that fits, the head of the base name, "~", "."
// and the whole extension ("averylongname.txt" at 10 gives "avery~.txt");
// otherwise both parts are cut, each cut marked ("a~.ex~" style); a name
// without extension keeps its head and a final "~".
HRESULT ShortenFileName(size_t maximum, const WCHAR* name, WCHAR** out) {
    VQ_RUNTIME_CHECK(maximum >= 5 && name != nullptr && out != nullptr);
    if (name == nullptr || out == nullptr)
        return E_INVALIDARG;
    const size_t length = wcslen(name);
    if (length <= maximum)
        return WideStrDup(name, out);
    if (maximum < 5) {
        WCHAR* head = DupWideN(name, maximum);
        if (head == nullptr)
            return E_OUTOFMEMORY;
        *out = head;
        return S_OK;
    }
    const WCHAR* dot = wcsrchr(name, L'.');
    if (dot == name || (dot != nullptr && dot[1] == 0))
        dot = nullptr; // a leading or final dot is no extension
    WideBuilder builder;
    bool ok;
    if (dot == nullptr) {
        ok = builder.Append(name, maximum - 1) && builder.Append(L'~');
    } else {
        const size_t baseLength = static_cast<size_t>(dot - name);
        const size_t extLength = length - baseLength - 1;
        if (extLength + 3 <= maximum) {
            ok = builder.Append(name, maximum - extLength - 2) && builder.Append(L"~.") &&
                 builder.Append(dot + 1, extLength);
        } else {
            size_t keepBase = (maximum - 3) / 2;
            if (keepBase == 0)
                keepBase = 1;
            if (keepBase > baseLength)
                keepBase = baseLength;
            const bool baseCut = keepBase < baseLength;
            const size_t keepExt = maximum - keepBase - (baseCut ? 1 : 0) - 2;
            ok = builder.Append(name, keepBase) && (!baseCut || builder.Append(L'~')) &&
                 builder.Append(L'.') && builder.Append(dot + 1, keepExt) && builder.Append(L'~');
        }
    }
    WCHAR* result = ok ? builder.Detach() : nullptr;
    if (result == nullptr)
        return E_OUTOFMEMORY;
    *out = result;
    return S_OK;
}

// ===================================================================
// Character sets through iconv
// ===================================================================

namespace {

struct CharsetRow {
    const char* name;
    size_t unit; // size of the terminator unit
    const char* iconvNames[3];
};

const CharsetRow kCharsets[CHARSET_COUNT] = {
    {"wchar", 4, {"WCHAR_T", "UTF-32LE", "UCS-4LE"}},
    {"utf-16", 2, {"UTF-16LE", "UCS-2LE", nullptr}},
    {"utf-8", 1, {"UTF-8", nullptr, nullptr}},
    {"windows-874", 1, {"WINDOWS-874", nullptr, nullptr}},
    {"windows-1250", 1, {"WINDOWS-1250", nullptr, nullptr}},
    {"windows-1251", 1, {"WINDOWS-1251", nullptr, nullptr}},
    {"windows-1252", 1, {"WINDOWS-1252", nullptr, nullptr}},
    {"windows-1253", 1, {"WINDOWS-1253", nullptr, nullptr}},
    {"windows-1254", 1, {"WINDOWS-1254", nullptr, nullptr}},
    {"windows-1255", 1, {"WINDOWS-1255", nullptr, nullptr}},
    {"windows-1256", 1, {"WINDOWS-1256", nullptr, nullptr}},
    {"windows-1257", 1, {"WINDOWS-1257", nullptr, nullptr}},
    {"windows-1258", 1, {"WINDOWS-1258", nullptr, nullptr}},
    {"iso-8859-2", 1, {"ISO_8859-2", nullptr, nullptr}},
    {"iso-8859-6", 1, {"ISO_8859-6", nullptr, nullptr}},
    {"euc-kr", 1, {"EUC-KR", nullptr, nullptr}},
    {"euc-jp", 1, {"EUC-JP", nullptr, nullptr}},
    {"shift_jis", 1, {"SHIFT_JIS", "SHIFT-JIS", nullptr}},
    {"iso-2022-jp", 1, {"ISO-2022-JP", nullptr, nullptr}},
    {"koi8-r", 1, {"KOI8-R", nullptr, nullptr}},
    {"big5", 1, {"BIG5", "BIG-5", nullptr}},
};

// Per code, the index of the iconv name that last opened; a race between two
// conversions only changes which name the next one tries first.
std::atomic<uint32_t> gRememberedName[CHARSET_COUNT + 1];

size_t NameCount(const CharsetRow& row) {
    size_t n = 0;
    while (n < 3 && row.iconvNames[n] != nullptr)
        ++n;
    return n;
}

class Converter {
public:
    Converter() = default;
    explicit Converter(iconv_t cd) : cd_(cd) {}
    ~Converter() {
        if (IsOpen())
            iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    bool IsOpen() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }
    void Reset(iconv_t cd) {
        if (IsOpen())
            iconv_close(cd_);
        cd_ = cd;
    }

private:
    iconv_t cd_ = reinterpret_cast<iconv_t>(-1);
};

// Opens a converter between two table codes, trying every pair of their iconv
// names from the remembered ones on.
HRESULT OpenCharsetConverter(uint32_t toCode, uint32_t fromCode, Converter* converter) {
    const CharsetRow& from = kCharsets[fromCode - 1];
    const CharsetRow& to = kCharsets[toCode - 1];
    const size_t fromCount = NameCount(from), toCount = NameCount(to);
    const uint32_t fromStart = gRememberedName[fromCode].load(std::memory_order_relaxed);
    const uint32_t toStart = gRememberedName[toCode].load(std::memory_order_relaxed);
    HRESULT hr = E_FAIL;
    for (size_t i = 0; i < fromCount; ++i) {
        const size_t fromIndex = (fromStart + i) % fromCount;
        for (size_t j = 0; j < toCount; ++j) {
            const size_t toIndex = (toStart + j) % toCount;
            iconv_t cd = iconv_open(to.iconvNames[toIndex], from.iconvNames[fromIndex]);
            if (cd == reinterpret_cast<iconv_t>(-1)) {
                hr = HResultFromErrno(errno);
                continue;
            }
            gRememberedName[fromCode].store(static_cast<uint32_t>(fromIndex),
                                            std::memory_order_relaxed);
            gRememberedName[toCode].store(static_cast<uint32_t>(toIndex),
                                          std::memory_order_relaxed);
            converter->Reset(cd);
            return S_OK;
        }
    }
    return hr;
}

// The caller's allocator pair, or malloc / realloc / free.
class OutBuffer {
public:
    OutBuffer(CharsetAllocFn allocate, CharsetFreeFn release)
        : allocate_(allocate), free_(release) {}
    ~OutBuffer() { Release(); }
    OutBuffer(const OutBuffer&) = delete;
    OutBuffer& operator=(const OutBuffer&) = delete;

    bool Allocate(size_t size) {
        Release();
        data_ = static_cast<char*>(allocate_ ? allocate_(size) : malloc(size));
        size_ = data_ ? size : 0;
        return data_ != nullptr;
    }
    // Resizes keeping the first `keep` bytes.
    bool Resize(size_t size, size_t keep) {
        if (allocate_ == nullptr) {
            char* grown = static_cast<char*>(realloc(data_, size));
            if (grown == nullptr)
                return false;
            data_ = grown;
        } else {
            char* grown = static_cast<char*>(allocate_(size));
            if (grown == nullptr)
                return false;
            memcpy(grown, data_, keep);
            free_(data_);
            data_ = grown;
        }
        size_ = size;
        return true;
    }
    char* data() const { return data_; }
    size_t size() const { return size_; }
    char* Detach() {
        char* data = data_;
        data_ = nullptr;
        return data;
    }

private:
    void Release() {
        if (data_ != nullptr)
            allocate_ ? free_(data_) : free(data_);
        data_ = nullptr;
    }

    CharsetAllocFn allocate_;
    CharsetFreeFn free_;
    char* data_ = nullptr;
    size_t size_ = 0;
};

// The status of a failed iconv or stdio call, whose errno may be 0.
HRESULT IconvFailure(int err) {
    return err != 0 ? HResultFromErrno(err) : E_FAIL;
}

HRESULT ConverterFailure(int err) {
    if (err == EILSEQ || err == EINVAL)
        return E_INVALIDARG;
    return IconvFailure(err);
}

} // namespace

HRESULT ConvertCharsetEx(uint32_t toCode, uint32_t fromCode, const void* data, size_t byteLength,
                         void** out, size_t* outByteLength, CharsetAllocFn allocate,
                         CharsetFreeFn free) {
    if (toCode < 1 || toCode > CHARSET_COUNT || fromCode < 1 || fromCode > CHARSET_COUNT ||
        out == nullptr || (data == nullptr && byteLength != 0) ||
        (allocate == nullptr) != (free == nullptr))
        return E_INVALIDARG;
    const size_t unit = kCharsets[toCode - 1].unit;
    if (byteLength > SIZE_MAX / 2 - unit)
        return E_OUTOFMEMORY;
    OutBuffer buffer(allocate, free);

    if (toCode == fromCode) {
        if (!buffer.Allocate(byteLength + unit))
            return E_OUTOFMEMORY;
        if (byteLength != 0)
            memcpy(buffer.data(), data, byteLength);
        memset(buffer.data() + byteLength, 0, unit);
        *out = buffer.Detach();
        if (outByteLength)
            *outByteLength = byteLength;
        return S_OK;
    }

    Converter converter;
    HRESULT hr = OpenCharsetConverter(toCode, fromCode, &converter);
    if (FAILED(hr))
        return hr;
    // Growth step: the input's size, but never nothing (empty input still gets
    // the final shift-state reset).
    const size_t step = byteLength < 64 ? 64 : byteLength;
    if (!buffer.Allocate(byteLength + unit))
        return E_OUTOFMEMORY;
    char* in = const_cast<char*>(static_cast<const char*>(data));
    size_t inLeft = byteLength;
    size_t produced = 0;
    // The input first, then one call without input that writes the sequence
    // returning a stateful target (ISO-2022-JP) to its initial shift state.
    for (bool flushing = false;;) {
        char* outPtr = buffer.data() + produced;
        size_t outLeft = buffer.size() - unit - produced;
        errno = 0;
        const size_t r = flushing ? iconv(converter.get(), nullptr, nullptr, &outPtr, &outLeft)
                                  : iconv(converter.get(), &in, &inLeft, &outPtr, &outLeft);
        const int err = errno;
        produced = static_cast<size_t>(outPtr - buffer.data());
        if (r == static_cast<size_t>(-1)) {
            if (err != E2BIG)
                return ConverterFailure(err);
            if (buffer.size() > SIZE_MAX - step || !buffer.Resize(buffer.size() + step, produced))
                return E_OUTOFMEMORY;
            continue;
        }
        if (flushing)
            break;
        flushing = true;
    }
    if (produced + unit != buffer.size() && !buffer.Resize(produced + unit, produced))
        return E_OUTOFMEMORY;
    memset(buffer.data() + produced, 0, unit);
    *out = buffer.Detach();
    if (outByteLength)
        *outByteLength = produced;
    return S_OK;
}

HRESULT ConvertCharset(uint32_t toCode, uint32_t fromCode, const void* data, size_t byteLength,
                       void** out, size_t* outByteLength) {
    return ConvertCharsetEx(toCode, fromCode, data, byteLength, out, outByteLength, nullptr,
                            nullptr);
}

HRESULT CharsetFromName(const char* name, uint32_t* code) {
    if (name == nullptr || code == nullptr)
        return E_INVALIDARG;
    for (uint32_t i = 0; i < CHARSET_COUNT; ++i) {
        if (strcasecmp(name, kCharsets[i].name) == 0) {
            *code = i + 1;
            return S_OK;
        }
    }
    return E_NOTFOUND;
}

HRESULT CharsetFromName(const WCHAR* name, uint32_t* code) {
    if (name == nullptr || code == nullptr)
        return E_INVALIDARG;
    // Table names are ASCII: compare the wide name character by character.
    for (uint32_t i = 0; i < CHARSET_COUNT; ++i) {
        const char* candidate = kCharsets[i].name;
        size_t k = 0;
        for (; name[k] != 0 && candidate[k] != 0; ++k) {
            const WCHAR c = name[k];
            if (c > 0x7F || tolower(static_cast<int>(c)) != candidate[k])
                break;
        }
        if (name[k] == 0 && candidate[k] == 0) {
            *code = i + 1;
            return S_OK;
        }
    }
    return E_NOTFOUND;
}

HRESULT Utf16NToWide(const uint16_t* utf16, size_t units, WCHAR** wide, size_t* count,
                     CharsetAllocFn allocate, CharsetFreeFn free) {
    if ((utf16 == nullptr && units != 0) || wide == nullptr || units > SIZE_MAX / 2)
        return E_INVALIDARG;
    void* out = nullptr;
    size_t bytes = 0;
    HRESULT hr = ConvertCharsetEx(eCharsetWchar, eCharsetUtf16, utf16, units * 2, &out, &bytes,
                                  allocate, free);
    if (FAILED(hr))
        return hr;
    *wide = static_cast<WCHAR*>(out);
    if (count)
        *count = bytes / sizeof(WCHAR);
    return S_OK;
}

HRESULT Utf16ToWide(const uint16_t* utf16, WCHAR** wide, size_t* count, CharsetAllocFn allocate,
                    CharsetFreeFn free) {
    if (utf16 == nullptr)
        return E_INVALIDARG;
    return Utf16NToWide(utf16, Utf16LengthN(utf16, SIZE_MAX), wide, count, allocate, free);
}

HRESULT WideToUtf16(const WCHAR* wide, uint16_t** utf16, size_t* units, CharsetAllocFn allocate,
                    CharsetFreeFn free) {
    if (wide == nullptr || utf16 == nullptr)
        return E_INVALIDARG;
    void* out = nullptr;
    size_t bytes = 0;
    HRESULT hr = ConvertCharsetEx(eCharsetUtf16, eCharsetWchar, wide, wcslen(wide) * sizeof(WCHAR),
                                  &out, &bytes, allocate, free);
    if (FAILED(hr))
        return hr;
    *utf16 = static_cast<uint16_t*>(out);
    if (units)
        *units = bytes / 2;
    return S_OK;
}

// ---- Locale and ISO-8859-1 ----

namespace {

// The locale's code set, copied: nl_langinfo's buffer may be overwritten.
void LocaleCodeSet(char* buffer, size_t size) {
    const char* codeSet = nl_langinfo(CODESET);
    snprintf(buffer, size, "%s", codeSet && *codeSet ? codeSet : "ANSI_X3.4-1968");
}

// Narrow text of `length` bytes to wide text in one iconv call into out,
// which has room for outCapacity characters (terminator included).
HRESULT NarrowToWideInto(const char* fromCode, const char* text, size_t length, WCHAR* out,
                         size_t outCapacity, size_t* count) {
    Converter converter(iconv_open("WCHAR_T", fromCode));
    if (!converter.IsOpen())
        return IconvFailure(errno);
    char* in = const_cast<char*>(text);
    size_t inLeft = length;
    char* outPtr = reinterpret_cast<char*>(out);
    size_t outLeft = (outCapacity - 1) * sizeof(WCHAR);
    errno = 0;
    if (iconv(converter.get(), &in, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1))
        return IconvFailure(errno);
    if (inLeft != 0) // only possible for an incomplete final sequence
        return IconvFailure(EINVAL);
    const size_t n = static_cast<size_t>(outPtr - reinterpret_cast<char*>(out)) / sizeof(WCHAR);
    out[n] = 0;
    *count = n;
    return S_OK;
}

HRESULT NarrowToWideAlloc(const char* fromCode, const char* text, WCHAR** wide, size_t* count) {
    if (text == nullptr || wide == nullptr)
        return E_INVALIDARG;
    const size_t length = strlen(text);
    // Room for up to ten code points per input byte.
    if (length > (SIZE_MAX - 4) / 40)
        return E_OUTOFMEMORY;
    const size_t capacity = length * 10 + 1;
    HeapPtr<WCHAR> out(AllocWide(capacity));
    if (!out)
        return E_OUTOFMEMORY;
    size_t n = 0;
    HRESULT hr = NarrowToWideInto(fromCode, text, length, out.get(), capacity, &n);
    if (FAILED(hr))
        return hr;
    *wide = ReleaseShrunk(&out, n + 1);
    if (count)
        *count = n;
    return S_OK;
}

HRESULT WideToNarrowAlloc(const char* toCode, const WCHAR* wide, char** text, size_t* byteCount) {
    if (wide == nullptr || text == nullptr)
        return E_INVALIDARG;
    const size_t length = wcslen(wide);
    // Room for ten bytes per character.
    if (length > (SIZE_MAX - 1) / 10)
        return E_OUTOFMEMORY;
    const size_t capacity = length * 10 + 1;
    HeapPtr<char> out(static_cast<char*>(malloc(capacity)));
    if (!out)
        return E_OUTOFMEMORY;
    Converter converter(iconv_open(toCode, "WCHAR_T"));
    if (!converter.IsOpen())
        return IconvFailure(errno);
    char* in = reinterpret_cast<char*>(const_cast<WCHAR*>(wide));
    size_t inLeft = length * sizeof(WCHAR);
    char* outPtr = out.get();
    size_t outLeft = capacity - 1;
    errno = 0;
    if (iconv(converter.get(), &in, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1))
        return IconvFailure(errno);
    // Return a stateful code set to its initial shift state.
    if (iconv(converter.get(), nullptr, nullptr, &outPtr, &outLeft) == static_cast<size_t>(-1))
        return IconvFailure(errno);
    const size_t n = static_cast<size_t>(outPtr - out.get());
    out.get()[n] = 0;
    *text = ReleaseShrunk(&out, n + 1);
    if (byteCount)
        *byteCount = n;
    return S_OK;
}

// vfprintf with the format converted to the locale's code set.
HRESULT PrintLocaleTo(FILE* file, const WCHAR* format, va_list arguments, int* written) {
    char* narrow = nullptr;
    HRESULT hr = WideToLocale(format, &narrow, nullptr);
    if (FAILED(hr))
        return hr;
    HeapPtr<char> holder(narrow);
    errno = 0;
    const int n = vfprintf(file, narrow, arguments);
    if (n < 0)
        return IconvFailure(errno);
    if (written)
        *written = n;
    return S_OK;
}

} // namespace

HRESULT LocaleToWide(const char* text, WCHAR** wide, size_t* count) {
    char codeSet[64];
    LocaleCodeSet(codeSet, sizeof codeSet);
    return NarrowToWideAlloc(codeSet, text, wide, count);
}

HRESULT WideToLocale(const WCHAR* wide, char** text, size_t* byteCount) {
    char codeSet[64];
    LocaleCodeSet(codeSet, sizeof codeSet);
    return WideToNarrowAlloc(codeSet, wide, text, byteCount);
}

HRESULT LocaleToWideBuf(const char* text, WCHAR* buffer, size_t capacity) {
    if (text == nullptr || buffer == nullptr)
        return E_INVALIDARG;
    const size_t length = strlen(text);
    if (length >= capacity)
        return E_OUTOFMEMORY;
    char codeSet[64];
    LocaleCodeSet(codeSet, sizeof codeSet);
    size_t n = 0;
    HRESULT hr = NarrowToWideInto(codeSet, text, length, buffer, capacity, &n);
    return hr == E_MORE_DATA ? E_OUTOFMEMORY : hr;
}

HRESULT Latin1ToWide(const char* text, WCHAR** wide, size_t* count) {
    return NarrowToWideAlloc("ISO-8859-1", text, wide, count);
}

HRESULT WideToLatin1(const WCHAR* wide, char** text, size_t* byteCount) {
    return WideToNarrowAlloc("ISO-8859-1", wide, text, byteCount);
}

CountedString MbsToCountedString(const char* text, size_t byteLength) {
    if (text == nullptr || byteLength > (UINT32_MAX - 8) / sizeof(WCHAR))
        return nullptr;
    CountedString counted = CountedStringAllocLen(nullptr, byteLength);
    if (counted == nullptr)
        return nullptr;
    wmemset(counted, 0, byteLength);
    // Bounded by byteLength on both sides: the text need not be terminated.
    const char* source = text;
    mbstate_t state{};
    const size_t converted = mbsnrtowcs(counted, &source, byteLength, byteLength, &state);
    if (converted == static_cast<size_t>(-1)) {
        CountedStringFree(counted);
        return nullptr;
    }
    VQ_RUNTIME_CHECK(converted == byteLength);
    return counted;
}

HRESULT PrintLocaleV(int* written, const WCHAR* format, va_list arguments) {
    return PrintLocaleTo(stdout, format, arguments, written);
}

HRESULT FilePrintLocaleV(FILE* file, const WCHAR* format, va_list arguments) {
    if (file == nullptr)
        return E_INVALIDARG;
    return PrintLocaleTo(file, format, arguments, nullptr);
}

HRESULT PutsLocale(const WCHAR* text) {
    char* narrow = nullptr;
    HRESULT hr = WideToLocale(text, &narrow, nullptr);
    if (FAILED(hr))
        return hr;
    HeapPtr<char> holder(narrow);
    errno = 0;
    if (puts(narrow) == EOF)
        return IconvFailure(errno);
    return S_OK;
}

// ===================================================================
// Qt interoperation
// ===================================================================

HRESULT QStringToWide(const QString& string, WCHAR** wide) {
    if (wide == nullptr)
        return E_INVALIDARG;
    // A surrogate pair becomes one code point, so size() + 1 is always enough.
    WCHAR* out = AllocWide(static_cast<size_t>(string.size()) + 1);
    if (out == nullptr)
        return E_OUTOFMEMORY;
    const int n = string.toWCharArray(out);
    out[n] = 0;
    *wide = out;
    return S_OK;
}

HRESULT QStringToUtf8(const QString& string, char** utf8) {
    if (utf8 == nullptr)
        return E_INVALIDARG;
    const QByteArray bytes = string.toUtf8();
    char* out = static_cast<char*>(malloc(static_cast<size_t>(bytes.size()) + 1));
    if (out == nullptr)
        return E_OUTOFMEMORY;
    memcpy(out, bytes.constData(), static_cast<size_t>(bytes.size()) + 1);
    *utf8 = out;
    return S_OK;
}

HRESULT WideToHtmlEscaped(const WCHAR* wide, size_t count, WCHAR** out) {
    if (wide == nullptr || out == nullptr || count > static_cast<size_t>(INT_MAX))
        return E_INVALIDARG;
    return QStringToWide(QString::fromWCharArray(wide, static_cast<int>(count)).toHtmlEscaped(),
                         out);
}

void FreeWideStrQList(QList<WCHAR*>* list) {
    if (list == nullptr)
        return;
    for (WCHAR* text : *list)
        free(text);
    list->clear();
}
