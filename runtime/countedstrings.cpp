// Counted strings, GUIDs, number text, formatted strings, times as text and
// environment expansion.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <utility>

#include <sys/time.h>
#include <unistd.h>

#include <QString>

#include "runtime/checks.h"
#include "runtime/heap.h"
#include "runtime/internal/stringbuild.h"
#include "runtime/status.h"
#include "runtime/strings.h"

using stringbuild::AllocWide;
using stringbuild::CountedFromHeapText;
using stringbuild::DupWideN;
using stringbuild::WideBuilder;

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
