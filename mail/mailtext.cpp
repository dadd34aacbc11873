#include "mail/internal/mailtext.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <initializer_list>
#include <string>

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

// UTF-16 units in the given byte order, a byte order mark first dropped (for
// "utf-16" it also names the order, little-endian when there is none).
HRESULT Utf16Text(const BYTE* bytes, size_t length, int order, WCHAR** text, size_t* count) {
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
    uint16_t* aligned = static_cast<uint16_t*>(malloc((units + 1) * 2));
    if (aligned == nullptr)
        return E_OUTOFMEMORY;
    for (size_t i = 0; i < units; ++i)
        aligned[i] = big ? static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1])
                         : static_cast<uint16_t>(bytes[2 * i + 1] << 8 | bytes[2 * i]);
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

} // namespace

HRESULT DecodeCharsetText(const BYTE* bytes, size_t length, const WCHAR* charset, WCHAR** text,
                          size_t* count) {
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
        OneOf(name, {L"ascii", L"utf8"}))
        return Utf8NToWide(reinterpret_cast<const char*>(bytes), length, text, count);
    if (OneOf(name, {L"utf-16", L"utf16", L"ucs-2"}))
        return Utf16Text(bytes, length, 0, text, count);
    if (OneOf(name, {L"utf-16le", L"utf-16-le", L"ucs-2le"}))
        return Utf16Text(bytes, length, -1, text, count);
    if (OneOf(name, {L"utf-16be", L"utf-16-be", L"ucs-2be"}))
        return Utf16Text(bytes, length, 1, text, count);
    if (OneOf(name, {L"utf-32", L"utf-32le", L"utf-32-le", L"ucs-4", L"ucs-4le"}))
        return Utf32Text(bytes, length, false, text, count);
    if (OneOf(name, {L"utf-32be", L"utf-32-be", L"ucs-4be"}))
        return Utf32Text(bytes, length, true, text, count);
    if (OneOf(name, {L"iso-8859-1", L"iso8859-1", L"iso_8859-1", L"latin1", L"latin-1", L"l1"}))
        return LatinText(bytes, length, false, text, count);
    if (OneOf(name, {L"iso-8859-15", L"iso8859-15", L"iso_8859-15", L"latin-9", L"latin9"}))
        return LatinText(bytes, length, true, text, count);
    uint32_t code;
    if (FAILED(CharsetFromName(name.c_str(), &code)))
        return S_FALSE;
    void* converted = nullptr;
    size_t convertedBytes = 0;
    HRESULT hr = ConvertCharset(eCharsetWchar, code, bytes, length, &converted, &convertedBytes);
    if (hr == E_OUTOFMEMORY)
        return hr;
    if (FAILED(hr))
        return S_FALSE;
    *text = static_cast<WCHAR*>(converted);
    *count = convertedBytes / sizeof(WCHAR);
    return S_OK;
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
