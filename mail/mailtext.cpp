#include "mail/internal/mailtext.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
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

HRESULT DecodeCharsetText(const BYTE* bytes, size_t length, const WCHAR* charset, WCHAR** text,
                          size_t* count) {
    if ((bytes == nullptr && length != 0) || charset == nullptr || text == nullptr ||
        count == nullptr)
        return E_INVALIDARG;
    static const BYTE kNothing = 0;
    if (bytes == nullptr)
        bytes = &kNothing;
    // Charset names are compared without regard to case.
    std::wstring lower(charset);
    for (wchar_t& c : lower)
        c = static_cast<wchar_t>(towlower(c));
    charset = lower.c_str();
    if (Contains(charset, L"us-ascii") || Contains(charset, L"utf-8"))
        return Utf8NToWide(reinterpret_cast<const char*>(bytes), length, text, count);
    if (Contains(charset, L"utf-16")) {
        // The units may stand at any address in the message copy.
        const size_t units = length / 2;
        uint16_t* aligned = static_cast<uint16_t*>(malloc((units + 1) * 2));
        if (aligned == nullptr)
            return E_OUTOFMEMORY;
        memcpy(aligned, bytes, units * 2);
        HRESULT hr = Utf16NToWide(aligned, units, text, count);
        free(aligned);
        return hr;
    }
    const bool utf32 = Contains(charset, L"utf-32");
    if (utf32 || Contains(charset, L"iso-8859-1")) {
        const size_t characters = utf32 ? length / 4 : length;
        WCHAR* wide = static_cast<WCHAR*>(malloc((characters + 1) * sizeof(WCHAR)));
        if (wide == nullptr)
            return E_OUTOFMEMORY;
        if (utf32)
            memcpy(wide, bytes, characters * sizeof(WCHAR));
        else
            for (size_t i = 0; i < characters; ++i)
                wide[i] = bytes[i];
        wide[characters] = 0;
        *text = wide;
        *count = characters;
        return S_OK;
    }
    uint32_t code;
    if (FAILED(CharsetFromName(charset, &code)))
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
