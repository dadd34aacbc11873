#include "mail/internal/mailtext.h"

#include <iconv.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <initializer_list>
#include <limits>
#include <string>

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

// UTF-32 units in the given byte order (little-endian unless named otherwise),
// each taken as it stands.
HRESULT Utf32Text(const BYTE* bytes, size_t length, bool big, WCHAR** text, size_t* count) {
    const size_t characters = length / 4;
    WCHAR* wide = static_cast<WCHAR*>(malloc((characters + 1) * sizeof(WCHAR)));
    if (wide == nullptr)
        return E_OUTOFMEMORY;
    for (size_t i = 0; i < characters; ++i) {
        const BYTE* u = bytes + 4 * i;
        wide[i] = static_cast<WCHAR>(big ? uint32_t(u[0]) << 24 | u[1] << 16 | u[2] << 8 | u[3]
                                         : uint32_t(u[3]) << 24 | u[2] << 16 | u[1] << 8 | u[0]);
    }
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

class Iconv {
public:
    explicit Iconv(const char* from) : m_cd(iconv_open("WCHAR_T", from)) {}
    ~Iconv() {
        if (IsOpen())
            iconv_close(m_cd);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    bool IsOpen() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return m_cd; }

private:
    iconv_t m_cd;
};

// The bytes through an open converter, into one buffer that grows only
// when a charset gives more characters than bytes. A byte that the charset
// leaves undefined is one U+FFFD (reading goes on with the next byte), or a
// failure; a sequence that the end of the text cuts short is one U+FFFD, or a
// failure.
HRESULT IconvText(iconv_t cd, const BYTE* bytes, size_t length, UndefinedBytes undefined,
                  WCHAR** text, size_t* count) {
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

// Any other charset by its name: iconv knows most names and aliases; a name
// only Qt's codecs know (ks_c_5601-1987, x-sjis) is tried in iconv under
// the codec's other names, else read by the codec itself.
HRESULT NamedCharsetText(const std::wstring& name, const BYTE* bytes, size_t length,
                         UndefinedBytes undefined, WCHAR** text, size_t* count) {
    std::string ascii;
    if (!IsCharsetName(name, &ascii))
        return S_FALSE;
    {
        Iconv converter(ascii.c_str());
        if (converter.IsOpen())
            return IconvText(converter.get(), bytes, length, undefined, text, count);
    }
    QTextCodec* codec = QTextCodec::codecForName(QByteArray(ascii.data(), int(ascii.size())));
    if (codec == nullptr)
        return S_FALSE;
    QList<QByteArray> names = codec->aliases();
    names.prepend(codec->name());
    for (const QByteArray& other : names) {
        if (other.contains('/'))
            continue;
        Iconv converter(other.constData());
        if (converter.IsOpen())
            return IconvText(converter.get(), bytes, length, undefined, text, count);
    }
    return CodecText(codec, bytes, length, undefined, text, count);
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
    if (OneOf(name, {L"utf-32", L"utf-32le", L"utf-32-le", L"ucs-4", L"ucs-4le"}))
        return Utf32Text(bytes, length, false, text, count);
    if (OneOf(name, {L"utf-32be", L"utf-32-be", L"ucs-4be"}))
        return Utf32Text(bytes, length, true, text, count);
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
