// Wide strings, character-set conversions through iconv and the locale, Qt
// interoperation, counted strings, GUIDs, number text, formatted strings and
// environment expansion. The Unicode codec and case folding are in unicode.cpp.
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
#include "runtime/status.h"

namespace {

WCHAR* AllocWide(size_t count) {
    if (count > SIZE_MAX / sizeof(WCHAR))
        return nullptr;
    return static_cast<WCHAR*>(malloc(count * sizeof(WCHAR)));
}

// A copy of the first length characters of text, terminated.
WCHAR* DupWideN(const WCHAR* text, size_t length) {
    WCHAR* copy = AllocWide(length + 1);
    if (copy == nullptr)
        return nullptr;
    wmemcpy(copy, text, length);
    copy[length] = 0;
    return copy;
}

// Hands the buffer out cut down to `count` elements; when the shrinking fails
// the buffer is handed out whole.
template <typename T> T* ReleaseShrunk(HeapPtr<T>* buffer, size_t count) {
    T* shrunk = static_cast<T*>(realloc(buffer->get(), count * sizeof(T)));
    if (shrunk == nullptr)
        return buffer->release();
    buffer->release();
    return shrunk;
}

// The counted copy of a heap text, which is freed in every case.
HRESULT CountedFromHeapText(WCHAR* text, CountedString* out) {
    CountedString counted = CountedStringDup(text);
    free(text);
    if (counted == nullptr)
        return E_OUTOFMEMORY;
    *out = counted;
    return S_OK;
}

// A growable wide buffer for the builders below.
class WideBuilder {
public:
    bool Append(const WCHAR* text, size_t length) {
        if (!Reserve(length))
            return false;
        wmemcpy(data_.get() + length_, text, length);
        length_ += length;
        return true;
    }
    bool Append(const WCHAR* text) { return Append(text, wcslen(text)); }
    bool Append(WCHAR c) { return Append(&c, 1); }
    // Hands out the terminated text.
    WCHAR* Detach() {
        if (!Reserve(0))
            return nullptr;
        data_.get()[length_] = 0;
        length_ = capacity_ = 0;
        return data_.release();
    }

private:
    // Room for `more` characters and a terminator; grows to the need plus 128.
    bool Reserve(size_t more) {
        if (length_ + more + 1 <= capacity_)
            return true;
        const size_t capacity = length_ + more + 1 + 128;
        WCHAR* grown = static_cast<WCHAR*>(realloc(data_.get(), capacity * sizeof(WCHAR)));
        if (grown == nullptr)
            return false;
        data_.release();
        data_.reset(grown);
        capacity_ = capacity;
        return true;
    }

    HeapPtr<WCHAR> data_;
    size_t length_ = 0;
    size_t capacity_ = 0;
};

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

// ===================================================================
// Counted strings
// ===================================================================

namespace {
constexpr size_t kCountSize = sizeof(uint32_t);

inline uint8_t* BlockOf(const WCHAR* handle) {
    return reinterpret_cast<uint8_t*>(const_cast<WCHAR*>(handle)) - kCountSize;
}
} // namespace

CountedString CountedStringAllocBytes(const void* source, size_t byteCount) {
    if (byteCount > UINT32_MAX - 2 * kCountSize)
        return nullptr;
    uint8_t* block = static_cast<uint8_t*>(malloc(byteCount + 2 * kCountSize));
    if (block == nullptr)
        return nullptr;
    const uint32_t count = static_cast<uint32_t>(byteCount);
    memcpy(block, &count, kCountSize);
    if (source != nullptr && byteCount != 0)
        memcpy(block + kCountSize, source, byteCount);
    memset(block + kCountSize + byteCount, 0, kCountSize);
    return reinterpret_cast<CountedString>(block + kCountSize);
}

CountedString CountedStringAllocLen(const WCHAR* source, size_t count) {
    if (count > UINT32_MAX / sizeof(WCHAR))
        return nullptr;
    return CountedStringAllocBytes(source, count * sizeof(WCHAR));
}

CountedString CountedStringDup(const WCHAR* text) {
    if (text == nullptr)
        return nullptr;
    return CountedStringAllocLen(text, wcslen(text));
}

void CountedStringFree(CountedString handle) {
    if (handle != nullptr)
        free(BlockOf(handle));
}

uint32_t CountedStringByteLen(const WCHAR* handle) {
    if (handle == nullptr)
        return 0;
    uint32_t count;
    memcpy(&count, BlockOf(handle), kCountSize);
    return count;
}

uint32_t CountedStringLen(const WCHAR* handle) {
    return CountedStringByteLen(handle) / sizeof(WCHAR);
}

BOOL CountedStringReallocLen(CountedString* handle, const WCHAR* source, size_t count) {
    if (handle == nullptr)
        return FALSE;
    CountedString fresh = CountedStringAllocLen(source, count);
    if (fresh == nullptr)
        return FALSE;
    CountedStringFree(*handle);
    *handle = fresh;
    return TRUE;
}

BOOL CountedStringRealloc(CountedString* handle, const WCHAR* text) {
    if (handle == nullptr || text == nullptr)
        return FALSE;
    return CountedStringReallocLen(handle, text, wcslen(text));
}

CountedString Utf8ToCountedString(const char* utf8) {
    WCHAR* wide = nullptr;
    if (FAILED(Utf8ToWide(utf8, &wide, nullptr)))
        return nullptr;
    CountedString counted = CountedStringDup(wide);
    free(wide);
    return counted;
}

HRESULT QStringToCountedString(const QString& string, CountedString* counted) {
    if (counted == nullptr)
        return E_INVALIDARG;
    WCHAR* wide = nullptr;
    HRESULT hr = QStringToWide(string, &wide);
    if (FAILED(hr))
        return hr;
    return CountedFromHeapText(wide, counted);
}

// ===================================================================
// GUIDs
// ===================================================================

namespace {
// Two process-wide seeds advanced only by rand_r. Concurrent calls may draw
// related values; atomics keep the unlocked updates well-defined.
std::atomic<unsigned> gGuidSeedA{0};
std::atomic<unsigned> gGuidSeedB{0};

constexpr size_t kGuidTextLength = 38;

uint32_t HexAt(const WCHAR* text, size_t digits) {
    uint32_t value = 0;
    for (size_t i = 0; i < digits; ++i)
        value = (value << 4) | static_cast<uint32_t>(HexDigitValue(text[i]));
    return value;
}

void PutHex(WCHAR* out, uint32_t value, int digits) {
    static const char kDigits[] = "0123456789ABCDEF";
    for (int i = digits - 1; i >= 0; --i, value >>= 4)
        out[i] = static_cast<WCHAR>(kDigits[value & 0xF]);
}

// Writes the 38 characters and a terminator.
void WriteGuidText(const GUID& guid, WCHAR* out) {
    out[0] = L'{';
    PutHex(out + 1, guid.Data1, 8);
    out[9] = L'-';
    PutHex(out + 10, guid.Data2, 4);
    out[14] = L'-';
    PutHex(out + 15, guid.Data3, 4);
    out[19] = L'-';
    PutHex(out + 20, guid.Data4[0], 2);
    PutHex(out + 22, guid.Data4[1], 2);
    out[24] = L'-';
    for (int i = 0; i < 6; ++i)
        PutHex(out + 25 + 2 * i, guid.Data4[2 + i], 2);
    out[37] = L'}';
    out[38] = 0;
}
} // namespace

HRESULT GenerateGuid(GUID* guid) {
    if (guid == nullptr)
        return E_INVALIDARG;
    timeval now{};
    gettimeofday(&now, nullptr);
    unsigned seedA = gGuidSeedA.load(std::memory_order_relaxed);
    seedA ^= static_cast<unsigned>(now.tv_sec);
    rand_r(&seedA);
    seedA ^= static_cast<unsigned>(getpid());
    unsigned seedB = gGuidSeedB.load(std::memory_order_relaxed);
    seedB ^= static_cast<unsigned>(now.tv_usec);
    rand_r(&seedB);
    int local = 0;
    seedB ^= static_cast<unsigned>(reinterpret_cast<uintptr_t>(&local));
    uint8_t bytes[16];
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<uint8_t>(rand_r(&seedA));
    for (int i = 8; i < 16; ++i)
        bytes[i] = static_cast<uint8_t>(rand_r(&seedB));
    gGuidSeedA.store(seedA, std::memory_order_relaxed);
    gGuidSeedB.store(seedB, std::memory_order_relaxed);
    static_assert(sizeof(GUID) == 16, "GUID layout");
    memcpy(guid, bytes, sizeof bytes);
    return S_OK;
}

HRESULT ParseGuid(const WCHAR* text, GUID* guid) {
    if (guid == nullptr)
        return E_INVALIDARG;
    if (text == nullptr) {
        *guid = GUID{};
        return S_OK;
    }
    if (wcslen(text) != kGuidTextLength || text[0] != L'{' || text[37] != L'}')
        return CO_E_CLASSSTRING;
    for (size_t i = 1; i < 37; ++i) {
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? text[i] != L'-' : HexDigitValue(text[i]) < 0)
            return CO_E_CLASSSTRING;
    }
    GUID parsed;
    parsed.Data1 = HexAt(text + 1, 8);
    parsed.Data2 = static_cast<uint16_t>(HexAt(text + 10, 4));
    parsed.Data3 = static_cast<uint16_t>(HexAt(text + 15, 4));
    parsed.Data4[0] = static_cast<uint8_t>(HexAt(text + 20, 2));
    parsed.Data4[1] = static_cast<uint8_t>(HexAt(text + 22, 2));
    for (int i = 0; i < 6; ++i)
        parsed.Data4[2 + i] = static_cast<uint8_t>(HexAt(text + 25 + 2 * i, 2));
    *guid = parsed;
    return S_OK;
}

int FormatGuid(const GUID& guid, WCHAR* buffer, size_t capacity) {
    if (buffer == nullptr || capacity <= kGuidTextLength)
        return 0;
    WriteGuidText(guid, buffer);
    return static_cast<int>(kGuidTextLength + 1);
}

WCHAR* FormatGuidAlloc(const GUID& guid) {
    WCHAR* out = AllocWide(kGuidTextLength + 1);
    if (out != nullptr)
        WriteGuidText(guid, out);
    return out;
}

CountedString FormatGuidCountedString(const GUID& guid) {
    // The counted string's own zero terminator takes the text's terminator.
    CountedString out = CountedStringAllocLen(nullptr, kGuidTextLength);
    if (out != nullptr)
        WriteGuidText(guid, out);
    return out;
}

// ===================================================================
// Numbers and text
// ===================================================================

HRESULT ParseUInt64(const WCHAR* text, const WCHAR** end, int base, uint64_t* value) {
    VQ_RUNTIME_CHECK(text != nullptr);
    if (text == nullptr)
        return E_INVALIDARG;
    const WCHAR* p = text;
    while (IsSpaceChar(*p))
        ++p;
    bool negative = false;
    if (*p == L'-' || *p == L'+')
        negative = *p++ == L'-';
    if ((base == 0 || base == 16) && p[0] == L'0' && (p[1] == L'x' || p[1] == L'X')) {
        p += 2;
        base = 16;
    } else if (base == 0) {
        base = *p == L'0' ? 8 : 10;
    }
    uint64_t result = 0;
    bool saturated = false;
    for (;; ++p) {
        int digit;
        if (*p >= L'0' && *p <= L'9')
            digit = *p - L'0';
        else if (*p >= L'a' && *p <= L'z')
            digit = *p - L'a' + 10;
        else if (*p >= L'A' && *p <= L'Z')
            digit = *p - L'A' + 10;
        else
            break;
        if (digit >= base)
            break;
        const uint64_t b = static_cast<uint64_t>(base);
        if (result > (UINT64_MAX - static_cast<uint64_t>(digit)) / b) {
            result = UINT64_MAX;
            saturated = true;
            ++p;
            break;
        }
        result = result * b + static_cast<uint64_t>(digit);
    }
    // A saturated value stays the maximum whatever its sign, as strtoull has it.
    if (negative && !saturated)
        result = 0 - result;
    if (end)
        *end = p;
    if (value)
        *value = result;
    return S_OK;
}

HRESULT FormatUInt64Radix(uint64_t value, WCHAR* buffer, unsigned radix) {
    if (buffer == nullptr || radix < 3 || radix > 31)
        return E_INVALIDARG;
    WCHAR digits[64];
    size_t n = 0;
    do {
        const unsigned d = static_cast<unsigned>(value % radix);
        digits[n++] = static_cast<WCHAR>(d < 10 ? L'0' + d : L'a' + (d - 10));
        value /= radix;
    } while (value != 0);
    for (size_t i = 0; i < n; ++i)
        buffer[i] = digits[n - 1 - i];
    buffer[n] = 0;
    return S_OK;
}

HRESULT IntToWideStr(int32_t value, int radix, WCHAR** out) {
    VQ_RUNTIME_CHECK(out != nullptr);
    if (out == nullptr)
        return E_INVALIDARG;
    // Indexed by the signed remainder (-35..35), so the most negative value
    // needs no negation.
    static const char kDigits[] = "zyxwvutsrqponmlkjihgfedcba987654321"
                                  "0123456789abcdefghijklmnopqrstuvwxyz";
    char text[40];
    char* p = text + sizeof text;
    *--p = 0;
    if (radix >= 2 && radix <= 36) {
        int32_t rest = value;
        do {
            *--p = kDigits[35 + rest % radix];
            rest /= radix;
        } while (rest != 0);
        if (value < 0)
            *--p = '-';
    }
    return LocaleToWide(p, out, nullptr);
}

namespace {
// The text in the locale's code set for strtoul and strtol; the remainder
// handed back as wide text when asked for.
template <typename Parse> HRESULT ParseNarrow(const WCHAR* text, WCHAR** rest, Parse parse) {
    char* narrow = nullptr;
    HRESULT hr = WideToLocale(text, &narrow, nullptr);
    if (FAILED(hr))
        return hr;
    HeapPtr<char> holder(narrow);
    char* end = narrow;
    parse(narrow, &end);
    if (rest)
        return LocaleToWide(end, rest, nullptr);
    return S_OK;
}
} // namespace

HRESULT ParseULong(const WCHAR* text, int base, uint64_t* value, WCHAR** rest) {
    VQ_RUNTIME_CHECK(text != nullptr && value != nullptr);
    if (text == nullptr)
        return E_INVALIDARG;
    uint64_t result = 0;
    HRESULT hr = ParseNarrow(text, rest, [&](const char* s, char** end) {
        result = static_cast<uint64_t>(strtoul(s, end, base));
    });
    if (SUCCEEDED(hr) && value)
        *value = result;
    return hr;
}

HRESULT ParseLong(const WCHAR* text, int base, int64_t* value, WCHAR** rest) {
    VQ_RUNTIME_CHECK(text != nullptr && value != nullptr);
    if (text == nullptr)
        return E_INVALIDARG;
    int64_t result = 0;
    HRESULT hr = ParseNarrow(text, rest, [&](const char* s, char** end) {
        result = static_cast<int64_t>(strtol(s, end, base));
    });
    if (SUCCEEDED(hr) && value)
        *value = result;
    return hr;
}

HRESULT ParseInt(const WCHAR* text, int32_t* value) {
    VQ_RUNTIME_CHECK(text != nullptr && value != nullptr);
    if (text == nullptr)
        return E_INVALIDARG;
    long result = 0;
    HRESULT hr =
        ParseNarrow(text, nullptr, [&](const char* s, char** end) { result = strtol(s, end, 10); });
    if (SUCCEEDED(hr) && value)
        *value = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(result)));
    return hr;
}

int32_t WideStrToInt32(const WCHAR* text) {
    if (text == nullptr) {
        errno = EINVAL;
        return 0;
    }
    errno = 0;
    const long result = wcstol(text, nullptr, 10);
    const int err = errno;
    if (result > INT32_MAX) {
        errno = ERANGE;
        return INT32_MAX;
    }
    if (result < INT32_MIN) {
        errno = ERANGE;
        return INT32_MIN;
    }
    errno = err == ERANGE ? ERANGE : 0;
    return static_cast<int32_t>(result);
}

// ===================================================================
// Formatted strings
// ===================================================================

namespace {
// On x86-64 a va_list parameter is a pointer, which lets callers pass nullptr
// for "no argument list".
static_assert(sizeof(va_list) == 24, "va_list is an array type on this platform");
inline bool NoArguments(va_list arguments) {
    return arguments == nullptr;
}

// Beyond this the formatters give up rather than keep growing.
constexpr size_t kMaxFormattedChars = size_t(1) << 26;

// The next buffer size: 256 characters more each time, then doubling once the
// text is long, so that a long text does not take thousands of attempts.
inline size_t NextFormatSize(size_t size) {
    return size < 65536 ? size + 256 : size * 2;
}

// One vswprintf attempt from a fresh copy of the list. EILSEQ tells an
// encoding error apart from a lack of room (both give -1).
int FormatAttempt(WCHAR* buffer, size_t size, const WCHAR* format, va_list arguments,
                  bool* encodingError) {
    va_list copy;
    va_copy(copy, arguments);
    errno = 0;
    const int n = vswprintf(buffer, size, format, copy);
    *encodingError = n < 0 && errno == EILSEQ;
    va_end(copy);
    return n;
}

// Formats into buffers of growing size until the text fits; hands out the
// buffer and the text's length.
HRESULT FormatGrowing(const WCHAR* format, va_list arguments, HeapPtr<WCHAR>* text,
                      size_t* length) {
    for (size_t size = 256; size <= kMaxFormattedChars; size = NextFormatSize(size)) {
        HeapPtr<WCHAR> buffer(AllocWide(size));
        if (!buffer)
            return E_OUTOFMEMORY;
        bool encodingError = false;
        const int n = FormatAttempt(buffer.get(), size, format, arguments, &encodingError);
        if (encodingError)
            return E_INVALIDARG;
        if (static_cast<unsigned>(n) < size - 1) {
            *text = std::move(buffer);
            *length = static_cast<size_t>(n);
            return S_OK;
        }
    }
    return E_INVALIDARG;
}
} // namespace

HRESULT FormatToBuf(WCHAR* buffer, size_t capacity, const WCHAR* format, ...) {
    if (buffer == nullptr || format == nullptr)
        return E_INVALIDARG;
    if (capacity == 0)
        return S_OK;
    va_list arguments;
    va_start(arguments, format);
    bool encodingError = false;
    const int n = FormatAttempt(buffer, capacity, format, arguments, &encodingError);
    va_end(arguments);
    if (encodingError) {
        buffer[0] = 0;
        return E_INVALIDARG;
    }
    // vswprintf does not always terminate what it truncated.
    if (n < 0)
        buffer[capacity - 1] = 0;
    return S_OK;
}

HRESULT FormatAllocMax(WCHAR** out, size_t maximum, const WCHAR* format, ...) {
    if (out == nullptr || format == nullptr || maximum >= kMaxFormattedChars)
        return E_INVALIDARG;
    HeapPtr<WCHAR> buffer(AllocWide(maximum + 1));
    if (!buffer)
        return E_OUTOFMEMORY;
    va_list arguments;
    va_start(arguments, format);
    bool encodingError = false;
    FormatAttempt(buffer.get(), maximum + 1, format, arguments, &encodingError);
    va_end(arguments);
    if (encodingError)
        return E_INVALIDARG;
    buffer.get()[maximum] = 0;
    *out = buffer.release();
    return S_OK;
}

HRESULT FormatAllocV(WCHAR** out, const WCHAR* format, va_list arguments) {
    if (out == nullptr || format == nullptr)
        return E_INVALIDARG;
    if (NoArguments(arguments))
        return WideStrDup(format, out);
    HeapPtr<WCHAR> text;
    size_t length = 0;
    HRESULT hr = FormatGrowing(format, arguments, &text, &length);
    if (SUCCEEDED(hr))
        *out = text.release();
    return hr;
}

HRESULT FormatAlloc(WCHAR** out, const WCHAR* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    HRESULT hr = FormatAllocV(out, format, arguments);
    va_end(arguments);
    return hr;
}

HRESULT FormatCountedStringV(CountedString* out, const WCHAR* format, va_list arguments) {
    if (out == nullptr)
        return E_INVALIDARG;
    WCHAR* text = nullptr;
    HRESULT hr = FormatAllocV(&text, format, arguments);
    if (FAILED(hr))
        return hr;
    return CountedFromHeapText(text, out);
}

HRESULT FormatCountedString(CountedString* out, const WCHAR* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    HRESULT hr = FormatCountedStringV(out, format, arguments);
    va_end(arguments);
    return hr;
}

HRESULT FormatLengthV(size_t* length, const WCHAR* format, va_list arguments) {
    if (length == nullptr || format == nullptr)
        return E_INVALIDARG;
    if (NoArguments(arguments)) {
        *length = wcslen(format);
        return S_OK;
    }
    HeapPtr<WCHAR> text;
    return FormatGrowing(format, arguments, &text, length);
}

char* FormatNarrowAllocV(const char* format, va_list arguments) {
    if (format == nullptr)
        return nullptr;
    for (size_t size = 64; size <= kMaxFormattedChars; size *= 2) {
        HeapPtr<char> buffer(static_cast<char*>(malloc(size)));
        if (!buffer)
            return nullptr;
        va_list copy;
        va_copy(copy, arguments);
        const int n = vsnprintf(buffer.get(), size, format, copy);
        va_end(copy);
        // A negative result is a conversion error, not a lack of room: the
        // text would be incomplete.
        if (n < 0)
            return nullptr;
        if (static_cast<size_t>(n) < size)
            return buffer.release();
    }
    return nullptr;
}

char* FormatNarrowAlloc(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    char* text = FormatNarrowAllocV(format, arguments);
    va_end(arguments);
    return text;
}

// ===================================================================
// Times as text
// ===================================================================

HRESULT FormatTimeWide(const char* format, const struct tm* time, WCHAR** out) {
    VQ_RUNTIME_CHECK(format != nullptr && time != nullptr && out != nullptr);
    if (format == nullptr || time == nullptr || out == nullptr)
        return E_INVALIDARG;
    // strftime gives 0 both for "too small" and for an empty result.
    if (*format == 0)
        return LocaleToWide("", out, nullptr);
    for (size_t size = 256; size <= 5120; size += 256) {
        HeapPtr<char> narrow(static_cast<char*>(malloc(size)));
        if (!narrow)
            return E_OUTOFMEMORY;
        if (strftime(narrow.get(), size, format, time) != 0)
            return LocaleToWide(narrow.get(), out, nullptr);
    }
    return E_OUTOFMEMORY;
}

HRESULT FormatTimeWideBuf(const char* format, const struct tm* time, WCHAR* buffer,
                          size_t capacity) {
    VQ_RUNTIME_CHECK(format != nullptr && time != nullptr && buffer != nullptr);
    if (format == nullptr || time == nullptr || buffer == nullptr || capacity == 0)
        return E_INVALIDARG;
    HeapPtr<char> narrow(static_cast<char*>(malloc(capacity)));
    if (!narrow)
        return E_OUTOFMEMORY;
    if (strftime(narrow.get(), capacity, format, time) == 0)
        return E_OUTOFMEMORY;
    return LocaleToWideBuf(narrow.get(), buffer, capacity);
}

// ===================================================================
// Environment
// ===================================================================

namespace {
constexpr size_t kMaxEnvNameLength = 260;

inline bool IsEnvNameChar(WCHAR c) {
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') ||
           c == L'_' || c == L'-';
}

// The variable's value when set and not empty, converted from the locale's
// code set; *found tells whether there was one.
HRESULT LookUpEnv(const WCHAR* name, size_t length, WideBuilder* builder, bool* found) {
    *found = false;
    HeapPtr<WCHAR> wideName(DupWideN(name, length));
    if (!wideName)
        return E_OUTOFMEMORY;
    char* narrowName = nullptr;
    HRESULT hr = WideToLocale(wideName.get(), &narrowName, nullptr);
    if (FAILED(hr))
        return hr;
    HeapPtr<char> nameHolder(narrowName);
    const char* value = getenv(narrowName);
    if (value == nullptr || *value == 0)
        return S_OK;
    WCHAR* wideValue = nullptr;
    hr = LocaleToWide(value, &wideValue, nullptr);
    if (FAILED(hr))
        return hr;
    HeapPtr<WCHAR> valueHolder(wideValue);
    if (!builder->Append(wideValue))
        return E_OUTOFMEMORY;
    *found = true;
    return S_OK;
}

HRESULT ExpandReference(const WCHAR* name, size_t length, WideBuilder* builder) {
    if (length > kMaxEnvNameLength)
        return E_OUTOFMEMORY;
    bool found = false;
    HRESULT hr = LookUpEnv(name, length, builder, &found);
    if (FAILED(hr) || found)
        return hr;
    if (length == 8 && wcsncasecmp(name, L"USERNAME", 8) == 0)
        return LookUpEnv(L"LOGNAME", 7, builder, &found);
    return S_OK;
}
} // namespace

HRESULT ExpandEnvVars(const WCHAR* text, uint32_t /*flags*/, WCHAR** out) {
    VQ_RUNTIME_CHECK(text != nullptr && out != nullptr);
    if (text == nullptr || out == nullptr)
        return E_INVALIDARG;
    WideBuilder builder;
    const WCHAR* p = text;
    while (*p != 0) {
        if (*p != L'$') {
            const WCHAR* run = p;
            while (*p != 0 && *p != L'$')
                ++p;
            if (!builder.Append(run, static_cast<size_t>(p - run)))
                return E_OUTOFMEMORY;
            continue;
        }
        ++p;
        const WCHAR* name = p;
        size_t length;
        if (*p == L'{') {
            name = ++p;
            while (*p != 0 && *p != L'}')
                ++p;
            length = static_cast<size_t>(p - name);
            if (*p == L'}')
                ++p;
        } else {
            while (IsEnvNameChar(*p))
                ++p;
            length = static_cast<size_t>(p - name);
            // "$A$B": the second "$" starts a reference inside what reads as one
            // name. A "$" that no name follows ("$HOME$/x") ends the reference.
            VQ_RUNTIME_CHECK(
                !(length != 0 && p[0] == L'$' && (IsEnvNameChar(p[1]) || p[1] == L'{')));
        }
        HRESULT hr = ExpandReference(name, length, &builder);
        if (FAILED(hr))
            return hr;
    }
    WCHAR* result = builder.Detach();
    if (result == nullptr)
        return E_OUTOFMEMORY;
    *out = result;
    return S_OK;
}

HRESULT ExpandEnvVarsCountedString(const WCHAR* text, uint32_t flags, CountedString* out) {
    if (out == nullptr)
        return E_INVALIDARG;
    WCHAR* expanded = nullptr;
    HRESULT hr = ExpandEnvVars(text, flags, &expanded);
    if (FAILED(hr))
        return hr;
    return CountedFromHeapText(expanded, out);
}

int HexDigitValue(uint32_t c) {
    if (c >= '0' && c <= '9')
        return static_cast<int>(c - '0');
    if (c >= 'A' && c <= 'F')
        return static_cast<int>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f')
        return static_cast<int>(c - 'a' + 10);
    return -1;
}
