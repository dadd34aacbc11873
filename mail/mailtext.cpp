#include "mail/internal/mailtext.h"

#include <iconv.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <initializer_list>
#include <limits>
#include <new>
#include <string>
#include <unordered_map>

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QTextCodec>
#include <QtCore/QVector>

#include "mail/internal/headertext.h"
#include "runtime/status.h"
#include "runtime/strings.h"

namespace {

bool Contains(const WCHAR* text, const WCHAR* part) {
    return wcsstr(text, part) != nullptr;
}

bool IsBlank(wchar_t c) {
    return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n';
}

// RFC 2045 token characters: printable ASCII except blanks and tspecials.
bool IsTokenChar(unsigned char c) {
    return c > 0x20 && c < 0x7F && strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

} // namespace

namespace {

constexpr WCHAR kReplacement = 0xFFFD;

// A heap copy of the characters, terminated.
HRESULT HandOut(const std::wstring& wide, WCHAR** text, size_t* count) {
    WCHAR* copy = static_cast<WCHAR*>(malloc((wide.size() + 1) * sizeof(WCHAR)));
    if (copy == nullptr)
        return E_OUTOFMEMORY;
    wmemcpy(copy, wide.data(), wide.size());
    copy[wide.size()] = 0;
    *text = copy;
    *count = wide.size();
    return S_OK;
}

// UTF-16 units in the given byte order, a byte order mark first dropped (for
// "utf-16" it also names the order, little-endian when there is none). With
// undefined bytes replaced, a lone surrogate and an odd last byte each read
// as U+FFFD.
HRESULT Utf16Text(const BYTE* bytes, size_t length, int order, UndefinedBytes undefined,
                  WCHAR** text, size_t* count) {
    if (length >= 2) {
        const bool bigMark = bytes[0] == 0xFE && bytes[1] == 0xFF;
        const bool littleMark = bytes[0] == 0xFF && bytes[1] == 0xFE;
        if ((bigMark && order >= 0) || (littleMark && order <= 0)) {
            if (order == 0)
                order = bigMark ? 1 : -1;
            bytes += 2;
            length -= 2;
        }
    }
    const bool big = order > 0;
    // The units may stand at any address in the message copy.
    const size_t units = length / 2;
    const auto unit = [&](size_t i) {
        return big ? static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1])
                   : static_cast<uint16_t>(bytes[2 * i + 1] << 8 | bytes[2 * i]);
    };
    if (undefined == UndefinedBytes::Replace) {
        std::wstring wide;
        wide.reserve(units + 1);
        for (size_t i = 0; i < units; ++i) {
            const uint16_t u = unit(i);
            if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 &&
                unit(i + 1) <= 0xDFFF) {
                wide.push_back(
                    static_cast<WCHAR>(0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00)));
                ++i;
            } else {
                wide.push_back(u >= 0xD800 && u <= 0xDFFF ? kReplacement : u);
            }
        }
        if (length % 2 != 0)
            wide.push_back(kReplacement);
        return HandOut(wide, text, count);
    }
    uint16_t* aligned = static_cast<uint16_t*>(malloc((units + 1) * 2));
    if (aligned == nullptr)
        return E_OUTOFMEMORY;
    for (size_t i = 0; i < units; ++i)
        aligned[i] = unit(i);
    HRESULT hr = Utf16NToWide(aligned, units, text, count);
    free(aligned);
    return hr;
}

// UTF-32 units in the given byte order, a byte order mark first dropped (for
// "utf-32" it also names the order, little-endian when there is none), as
// python reads them: a unit above U+10FFFF or a surrogate and a last unit cut
// short are undefined bytes (one U+FFFD each, or a failure).
HRESULT Utf32Text(const BYTE* bytes, size_t length, int order, UndefinedBytes undefined,
                  WCHAR** text, size_t* count) {
    if (order == 0 && length >= 4) {
        const bool bigMark = bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0xFE && bytes[3] == 0xFF;
        const bool littleMark =
            bytes[0] == 0xFF && bytes[1] == 0xFE && bytes[2] == 0 && bytes[3] == 0;
        if (bigMark || littleMark) {
            order = bigMark ? 1 : -1;
            bytes += 4;
            length -= 4;
        }
    }
    const bool big = order > 0;
    const size_t units = length / 4;
    const bool cutShort = length % 4 != 0;
    if (cutShort && undefined == UndefinedBytes::Fail)
        return S_FALSE;
    WCHAR* wide = static_cast<WCHAR*>(malloc((units + 2) * sizeof(WCHAR)));
    if (wide == nullptr)
        return E_OUTOFMEMORY;
    for (size_t i = 0; i < units; ++i) {
        const BYTE* u = bytes + 4 * i;
        const uint32_t c = big ? uint32_t(u[0]) << 24 | u[1] << 16 | u[2] << 8 | u[3]
                               : uint32_t(u[3]) << 24 | u[2] << 16 | u[1] << 8 | u[0];
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            if (undefined == UndefinedBytes::Fail) {
                free(wide);
                return S_FALSE;
            }
            wide[i] = kReplacement;
        } else {
            wide[i] = static_cast<WCHAR>(c);
        }
    }
    size_t characters = units;
    if (cutShort)
        wide[characters++] = kReplacement;
    wide[characters] = 0;
    *text = wide;
    *count = characters;
    return S_OK;
}

// ISO-8859-1, or ISO-8859-15, which differs from it in eight places (the euro
// sign among them).
const WCHAR kLatin9[][2] = {{0xA4, 0x20AC}, {0xA6, 0x0160}, {0xA8, 0x0161}, {0xB4, 0x017D},
                            {0xB8, 0x017E}, {0xBC, 0x0152}, {0xBD, 0x0153}, {0xBE, 0x0178}};

HRESULT LatinText(const BYTE* bytes, size_t length, bool latin9, WCHAR** text, size_t* count) {
    WCHAR* wide = static_cast<WCHAR*>(malloc((length + 1) * sizeof(WCHAR)));
    if (wide == nullptr)
        return E_OUTOFMEMORY;
    for (size_t i = 0; i < length; ++i) {
        WCHAR c = bytes[i];
        if (latin9)
            for (const auto& change : kLatin9)
                if (change[0] == c)
                    c = change[1];
        wide[i] = c;
    }
    wide[length] = 0;
    *text = wide;
    *count = length;
    return S_OK;
}

bool OneOf(const std::wstring& name, std::initializer_list<const wchar_t*> names) {
    for (const wchar_t* candidate : names)
        if (name == candidate)
            return true;
    return false;
}

// A charset name as a mail may give it: IANA names and aliases are made of
// letters, digits and "-_.:+()". Anything else (a '/' that iconv would read
// as a conversion option, a blank, a quote) names no charset.
bool IsCharsetName(const std::wstring& name, std::string* ascii) {
    if (name.empty() || name.size() > 64)
        return false;
    ascii->clear();
    for (wchar_t c : name) {
        const bool allowed = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') ||
                             (c >= L'0' && c <= L'9') || wcschr(L"-_.:+()", c) != nullptr;
        if (!allowed || c == 0)
            return false;
        ascii->push_back(static_cast<char>(c));
    }
    return true;
}

const iconv_t kNoIconv = reinterpret_cast<iconv_t>(-1);

// An iconv converter to wide characters opened under the first name it knows
// (one of names, those with a '/', which iconv would read as options, left
// out), with how its shift state behaves.
struct Converter {
    iconv_t cd = kNoIconv;
    // UTF-7 leaves its base64 run at a byte that ends the run with bits left
    // over (python's reading); glibc's converter stays in the run and reads
    // the rest of the text as base64.
    bool utf7 = false;

    void Open(const QList<QByteArray>& names) {
        for (const QByteArray& name : names) {
            if (name.contains('/'))
                continue;
            cd = iconv_open("WCHAR_T", name.constData());
            if (cd != kNoIconv) {
                const QByteArray lower = name.toLower();
                utf7 = lower.contains("utf-7") || lower.contains("utf7");
                return;
            }
        }
    }
    void Close() {
        if (cd != kNoIconv)
            iconv_close(cd);
        cd = kNoIconv;
    }
};

// What a charset name is read by: an iconv converter, else a Qt codec, else
// nothing.
struct CharsetReader {
    Converter iconv;
    QTextCodec* codec = nullptr;
};

// A name only Qt's codecs know (ks_c_5601-1987, x-sjis) is tried in iconv
// under the codec's other names; a codec none of whose names iconv knows
// reads itself.
CharsetReader OpenCharsetReader(const std::string& ascii) {
    CharsetReader reader;
    const QByteArray name(ascii.data(), static_cast<int>(ascii.size()));
    reader.iconv.Open({name});
    if (reader.iconv.cd != kNoIconv)
        return reader;
    reader.codec = QTextCodec::codecForName(name);
    if (reader.codec == nullptr)
        return reader;
    QList<QByteArray> names = reader.codec->aliases();
    names.prepend(reader.codec->name());
    reader.iconv.Open(names);
    if (reader.iconv.cd != kNoIconv)
        reader.codec = nullptr;
    return reader;
}

thread_local CharsetConverterScope::Converters* t_converters = nullptr;

// A scope keeps at most this many charset names' readers (a crafted mail may
// name a thousand charsets); others are opened and closed for each text.
constexpr size_t kMaxKeptReaders = 256;

} // namespace

struct CharsetConverterScope::Converters {
    std::unordered_map<std::string, CharsetReader> readers;
    ~Converters() {
        for (auto& kept : readers)
            kept.second.iconv.Close();
    }
};

CharsetConverterScope::CharsetConverterScope() : m_owned(nullptr) {
    if (t_converters != nullptr)
        return;
    // Without the memory for it, each text opens its own converter as before.
    m_owned = new (std::nothrow) Converters;
    t_converters = m_owned;
}

CharsetConverterScope::~CharsetConverterScope() {
    if (m_owned == nullptr)
        return;
    t_converters = nullptr;
    delete m_owned;
}

namespace {

// The bytes through an open converter (its shift state made the initial one
// first), into one buffer that grows only when a charset gives more
// characters than bytes. A byte that the charset leaves undefined is one
// U+FFFD (reading goes on with the next byte, out of UTF-7's base64 run), or
// a failure; a sequence that the end of the text cuts short is one U+FFFD, or
// a failure.
HRESULT IconvText(const Converter& converter, const BYTE* bytes, size_t length,
                  UndefinedBytes undefined, WCHAR** text, size_t* count) {
    iconv_t cd = converter.cd;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    size_t capacity = length + 16, used = 0;
    WCHAR* wide = static_cast<WCHAR*>(malloc(capacity * sizeof(WCHAR)));
    if (wide == nullptr)
        return E_OUTOFMEMORY;
    // Doubles the buffer; false (the buffer freed) when memory runs out.
    const auto grow = [&] {
        WCHAR* grown = static_cast<WCHAR*>(realloc(wide, capacity * 2 * sizeof(WCHAR)));
        if (grown == nullptr) {
            free(wide);
            return false;
        }
        wide = grown;
        capacity *= 2;
        return true;
    };
    char* in = const_cast<char*>(reinterpret_cast<const char*>(bytes));
    size_t inLeft = length;
    for (bool flushed = false; !flushed;) {
        // Room for a replacement and the terminator.
        if (capacity - used < 2 && !grow())
            return E_OUTOFMEMORY;
        char* out = reinterpret_cast<char*>(wide + used);
        size_t outLeft = (capacity - used - 1) * sizeof(WCHAR);
        const size_t before = outLeft;
        const bool flushing = inLeft == 0;
        const size_t r = flushing ? iconv(cd, nullptr, nullptr, &out, &outLeft)
                                  : iconv(cd, &in, &inLeft, &out, &outLeft);
        const int error = r == static_cast<size_t>(-1) ? errno : 0;
        used += (before - outLeft) / sizeof(WCHAR);
        if (error == 0) {
            flushed = flushing;
        } else if (error == E2BIG) {
            if (!grow())
                return E_OUTOFMEMORY;
        } else if ((error != EILSEQ && error != EINVAL) || undefined == UndefinedBytes::Fail) {
            free(wide);
            return S_FALSE;
        } else {
            wide[used++] = kReplacement;
            if (error == EINVAL) {
                inLeft = 0; // cut short at the end of the text
            } else {
                ++in;
                --inLeft;
                if (converter.utf7)
                    iconv(cd, nullptr, nullptr, nullptr, nullptr);
            }
        }
    }
    wide[used] = 0;
    *text = wide;
    *count = used;
    return S_OK;
}

// Through a Qt codec (its own tables or ICU's); the replacement character
// stands for what the codec cannot read.
HRESULT CodecText(QTextCodec* codec, const BYTE* bytes, size_t length, UndefinedBytes undefined,
                  WCHAR** text, size_t* count) {
    if (length > static_cast<size_t>(std::numeric_limits<int>::max()))
        return S_FALSE;
    QTextCodec::ConverterState state;
    const QString decoded =
        codec->toUnicode(reinterpret_cast<const char*>(bytes), static_cast<int>(length), &state);
    if (undefined == UndefinedBytes::Fail && (state.invalidChars > 0 || state.remainingChars > 0))
        return S_FALSE;
    const QVector<uint> ucs4 = decoded.toUcs4();
    std::wstring wide(ucs4.begin(), ucs4.end());
    if (state.remainingChars > 0)
        wide.push_back(kReplacement);
    return HandOut(wide, text, count);
}

// Any other charset by its name: iconv knows most names and aliases, Qt's
// codecs some more. Within a CharsetConverterScope the name's reader is kept
// (also when there is none) for the next text.
HRESULT NamedCharsetText(const std::wstring& name, const BYTE* bytes, size_t length,
                         UndefinedBytes undefined, WCHAR** text, size_t* count) {
    std::string ascii;
    if (!IsCharsetName(name, &ascii))
        return S_FALSE;
    CharsetReader* kept = nullptr;
    CharsetReader own;
    if (t_converters != nullptr) {
        auto found = t_converters->readers.find(ascii);
        if (found != t_converters->readers.end()) {
            kept = &found->second;
        } else if (t_converters->readers.size() < kMaxKeptReaders) {
            kept = &t_converters->readers.emplace(ascii, OpenCharsetReader(ascii)).first->second;
        }
    }
    if (kept == nullptr)
        own = OpenCharsetReader(ascii);
    const CharsetReader& reader = kept != nullptr ? *kept : own;
    HRESULT hr = S_FALSE;
    if (reader.iconv.cd != kNoIconv)
        hr = IconvText(reader.iconv, bytes, length, undefined, text, count);
    else if (reader.codec != nullptr)
        hr = CodecText(reader.codec, bytes, length, undefined, text, count);
    own.iconv.Close();
    return hr;
}

} // namespace

HRESULT DecodeCharsetText(const BYTE* bytes, size_t length, const WCHAR* charset, WCHAR** text,
                          size_t* count, UndefinedBytes undefined) {
    if ((bytes == nullptr && length != 0) || charset == nullptr || text == nullptr ||
        count == nullptr)
        return E_INVALIDARG;
    static const BYTE kNothing = 0;
    if (bytes == nullptr)
        bytes = &kNothing;
    // Charset names are compared without regard to case or surrounding blanks.
    std::wstring name(charset);
    for (wchar_t& c : name)
        c = static_cast<wchar_t>(towlower(c));
    const size_t first = name.find_first_not_of(L" \t\r\n");
    name = first == std::wstring::npos
               ? std::wstring()
               : name.substr(first, name.find_last_not_of(L" \t\r\n") - first + 1);
    // A name that only contains these (such as "unicode-1-1-utf-8") still reads UTF-8.
    if (Contains(name.c_str(), L"us-ascii") || Contains(name.c_str(), L"utf-8") ||
        OneOf(name, {L"ascii", L"utf8"})) {
        const char* utf8 = reinterpret_cast<const char*>(bytes);
        if (undefined == UndefinedBytes::Fail)
            return Utf8NToWide(utf8, length, text, count);
        const std::string valid = ValidUtf8(std::string(utf8, length));
        return Utf8NToWide(valid.data(), valid.size(), text, count);
    }
    if (OneOf(name, {L"utf-16", L"utf16", L"ucs-2"}))
        return Utf16Text(bytes, length, 0, undefined, text, count);
    if (OneOf(name, {L"utf-16le", L"utf-16-le", L"ucs-2le"}))
        return Utf16Text(bytes, length, -1, undefined, text, count);
    if (OneOf(name, {L"utf-16be", L"utf-16-be", L"ucs-2be"}))
        return Utf16Text(bytes, length, 1, undefined, text, count);
    if (OneOf(name, {L"utf-32", L"utf32", L"ucs-4"}))
        return Utf32Text(bytes, length, 0, undefined, text, count);
    if (OneOf(name, {L"utf-32le", L"utf-32-le", L"ucs-4le"}))
        return Utf32Text(bytes, length, -1, undefined, text, count);
    if (OneOf(name, {L"utf-32be", L"utf-32-be", L"ucs-4be"}))
        return Utf32Text(bytes, length, 1, undefined, text, count);
    if (OneOf(name, {L"iso-8859-1", L"iso8859-1", L"iso_8859-1", L"latin1", L"latin-1", L"l1"}))
        return LatinText(bytes, length, false, text, count);
    if (OneOf(name, {L"iso-8859-15", L"iso8859-15", L"iso_8859-15", L"latin-9", L"latin9"}))
        return LatinText(bytes, length, true, text, count);
    return NamedCharsetText(name, bytes, length, undefined, text, count);
}

namespace {

bool IsBase64Digit(unsigned char c, uint32_t* value) {
    if (c >= 'A' && c <= 'Z')
        *value = c - 'A';
    else if (c >= 'a' && c <= 'z')
        *value = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
        *value = c - '0' + 52;
    else if (c == '+')
        *value = 62;
    else if (c == '/')
        *value = 63;
    else
        return false;
    return true;
}

// Base64 as python's email package reads a body: characters outside the
// alphabet are skipped; a "=" where a group may end (after its second or
// third digit) ends the text.
std::string Base64Bytes(const char* text, size_t length) {
    std::string bytes;
    bytes.reserve(length / 4 * 3 + 3);
    uint32_t group = 0, digits = 0;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        uint32_t value;
        if (!IsBase64Digit(c, &value)) {
            if (c == '=' && digits >= 2)
                break;
            continue;
        }
        group = group << 6 | value;
        if (++digits == 4) {
            bytes.push_back(static_cast<char>(group >> 16));
            bytes.push_back(static_cast<char>(group >> 8));
            bytes.push_back(static_cast<char>(group));
            group = 0;
            digits = 0;
        }
    }
    if (digits == 2) {
        bytes.push_back(static_cast<char>(group >> 4));
    } else if (digits == 3) {
        bytes.push_back(static_cast<char>(group >> 10));
        bytes.push_back(static_cast<char>(group >> 2));
    }
    return bytes;
}

std::string QuotedPrintableBytes(const char* text, size_t length) {
    std::string bytes;
    bytes.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (c != '=') {
            bytes.push_back(c);
            continue;
        }
        if (i + 2 < length && HexDigitValue(static_cast<unsigned char>(text[i + 1])) >= 0 &&
            HexDigitValue(static_cast<unsigned char>(text[i + 2])) >= 0) {
            bytes.push_back(
                static_cast<char>(HexDigitValue(static_cast<unsigned char>(text[i + 1])) * 16 +
                                  HexDigitValue(static_cast<unsigned char>(text[i + 2]))));
            i += 2;
            continue;
        }
        // A soft line break: "=", blanks a writer or a relay may have added,
        // the line end; at the end of the text the "=" alone.
        size_t j = i + 1;
        while (j < length && (text[j] == ' ' || text[j] == '\t'))
            ++j;
        if (j == length) {
            i = j - 1;
        } else if (text[j] == '\r' || text[j] == '\n') {
            if (text[j] == '\r' && j + 1 < length && text[j + 1] == '\n')
                ++j;
            i = j;
        } else {
            bytes.push_back(c);
        }
    }
    return bytes;
}

std::wstring TrimmedLower(const WCHAR* text) {
    std::wstring value = text != nullptr ? text : L"";
    const size_t first = value.find_first_not_of(L" \t\r\n");
    value = first == std::wstring::npos
                ? std::wstring()
                : value.substr(first, value.find_last_not_of(L" \t\r\n") - first + 1);
    for (wchar_t& c : value)
        c = static_cast<wchar_t>(towlower(c));
    return value;
}

} // namespace

bool IsDecodableTransferEncoding(const WCHAR* encoding) {
    const std::wstring name = TrimmedLower(encoding);
    return name == L"base64" || name == L"quoted-printable";
}

std::string DecodeTransferEncoding(const char* bytes, size_t length, const WCHAR* encoding) {
    const std::wstring name = TrimmedLower(encoding);
    if (bytes == nullptr)
        return std::string();
    if (name == L"base64")
        return Base64Bytes(bytes, length);
    if (name == L"quoted-printable")
        return QuotedPrintableBytes(bytes, length);
    return std::string(bytes, length);
}

bool FindMimeParam(const std::wstring& text, size_t from, const wchar_t* name,
                   std::wstring* value) {
    const size_t n = text.size();
    size_t i = from;
    while (i < n) {
        while (i < n && (IsBlank(text[i]) || text[i] == L';'))
            ++i;
        const size_t nameStart = i;
        while (i < n && text[i] != L'=' && text[i] != L';' && !IsBlank(text[i]))
            ++i;
        const std::wstring attribute = text.substr(nameStart, i - nameStart);
        while (i < n && IsBlank(text[i]))
            ++i;
        if (i >= n || text[i] != L'=') {
            // Not a parameter: skip to the next ';'.
            while (i < n && text[i] != L';')
                ++i;
            continue;
        }
        ++i;
        while (i < n && IsBlank(text[i]))
            ++i;
        std::wstring found;
        if (i < n && text[i] == L'"') {
            for (++i; i < n && text[i] != L'"'; ++i) {
                if (text[i] == L'\\' && i + 1 < n)
                    ++i;
                found.push_back(text[i]);
            }
            if (i < n)
                ++i; // the closing quote
        } else {
            while (i < n && text[i] != L';' && !IsBlank(text[i]))
                found.push_back(text[i++]);
        }
        if (!attribute.empty() && wcscasecmp(attribute.c_str(), name) == 0) {
            *value = found;
            return true;
        }
        while (i < n && text[i] != L';')
            ++i;
    }
    return false;
}

std::string HeaderSafeText(const char* text) {
    std::string safe = text != nullptr ? text : "";
    for (char& c : safe) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F)
            c = ' ';
    }
    return safe;
}

std::string QuotedParam(const std::string& text) {
    std::string quoted = "\"";
    for (char c : HeaderSafeText(text.c_str())) {
        if (c == '"' || c == '\\')
            quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
}

std::string TokenText(const std::string& text) {
    std::string token = text;
    for (char& c : token)
        if (!IsTokenChar(static_cast<unsigned char>(c)))
            c = '_';
    return token;
}
