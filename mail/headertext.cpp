#include "mail/internal/headertext.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "mail/internal/mailtext.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/textformats.h"

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

std::string TrimBlanks(const std::string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && IsBlank(text[begin]))
        ++begin;
    while (end > begin && IsBlank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

std::string ValidUtf8(const std::string& text) {
    const size_t n = text.size();
    std::string out;
    out.reserve(n);
    size_t i = 0;
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // The bytes a lead byte needs, and the range of the first of them
        // (which excludes overlong forms, surrogates and code points past
        // U+10FFFF); the others are 0x80-0xBF.
        int need = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            low = c == 0xE0 ? 0xA0 : 0x80;
            high = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            low = c == 0xF0 ? 0x90 : 0x80;
            high = c == 0xF4 ? 0x8F : 0xBF;
        }
        size_t j = i + 1;
        int taken = 0;
        while (taken < need && j < n) {
            const unsigned char next = static_cast<unsigned char>(text[j]);
            if (next < low || next > high)
                break;
            low = 0x80;
            high = 0xBF;
            ++taken;
            ++j;
        }
        if (need > 0 && taken == need)
            out.append(text, i, j - i);
        else
            out.append("\xEF\xBF\xBD"); // U+FFFD for the bytes up to j
        i = j;
    }
    return out;
}

namespace {

// Appends UTF-8 bytes as wide text; E_INVALID_DATA when they are not UTF-8.
HRESULT AppendUtf8(const char* bytes, size_t length, std::wstring* out) {
    if (length == 0)
        return S_OK;
    WCHAR* wide = nullptr;
    size_t count = 0;
    HRESULT hr = Utf8NToWide(bytes, length, &wide, &count);
    if (FAILED(hr))
        return hr;
    out->append(wide, count);
    free(wide);
    return S_OK;
}

// Bytes of a charset (its name in any case, an RFC 2231 language after '*'
// dropped) to wide text. False when the charset is unknown and the bytes are
// not all ASCII, or when they are not of their charset.
bool CharsetToWide(const std::string& bytes, std::string charset, std::wstring* out) {
    charset = LowerAscii(charset.substr(0, charset.find('*')));
    std::wstring wideCharset;
    for (char c : charset)
        wideCharset.push_back(static_cast<unsigned char>(c));
    WCHAR* text = nullptr;
    size_t count = 0;
    const HRESULT hr = DecodeCharsetText(reinterpret_cast<const BYTE*>(bytes.data()), bytes.size(),
                                         wideCharset.c_str(), &text, &count);
    if (hr == S_OK) {
        out->append(text, count);
        free(text);
        return true;
    }
    free(text);
    for (char c : bytes)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    if (hr != S_FALSE) // known charset, bytes that are not of it
        return false;
    for (char c : bytes)
        out->push_back(static_cast<unsigned char>(c));
    return true;
}

// One encoded word "=?charset?B|Q?text?=" that is the whole of [word, word +
// length): its charset and its decoded bytes. False when it is no encoded
// word or its text cannot be decoded.
bool ReadEncodedWord(const char* word, size_t length, std::string* charset, std::string* bytes) {
    if (length < 8 || word[0] != '=' || word[1] != '?' || word[length - 2] != '?' ||
        word[length - 1] != '=')
        return false;
    const char* end = word + length - 2;
    const char* mark = static_cast<const char*>(memchr(word + 2, '?', end - (word + 2)));
    if (mark == nullptr || mark == word + 2 || end - mark < 3 || mark[2] != '?')
        return false;
    const char encoding = mark[1];
    const char* text = mark + 3;
    const size_t textLength = static_cast<size_t>(end - text);
    if (memchr(text, '?', textLength) != nullptr)
        return false;
    charset->assign(word + 2, mark);
    bytes->clear();
    if (encoding == 'Q' || encoding == 'q') {
        // An '=' that does not start a hexadecimal escape stays, as python reads it.
        for (size_t i = 0; i < textLength; ++i) {
            if (text[i] == '=' && i + 2 < textLength) {
                const int high = HexDigitValue(static_cast<unsigned char>(text[i + 1]));
                const int low = HexDigitValue(static_cast<unsigned char>(text[i + 2]));
                if (high >= 0 && low >= 0) {
                    bytes->push_back(static_cast<char>(high * 16 + low));
                    i += 2;
                    continue;
                }
            }
            bytes->push_back(text[i] == '_' ? ' ' : text[i]);
        }
        return true;
    }
    if (encoding != 'B' && encoding != 'b')
        return false;
    // Missing padding is added, as python does; anything else is refused.
    if (textLength % 4 == 1)
        return false;
    std::string padded(text, textLength);
    while (padded.size() % 4 != 0)
        padded.push_back('=');
    bytes->resize(3 * (padded.size() / 4));
    uint32_t errors = 0;
    const size_t decoded =
        Base64Decode(padded.data(), padded.size(), reinterpret_cast<BYTE*>(&(*bytes)[0]), &errors);
    if (errors != 0)
        return false;
    bytes->resize(decoded);
    return true;
}

// Decoded text built from literal runs, blanks and encoded words. Encoded
// words wait until the next literal, so that the blanks between two of them
// can be dropped and words of one charset joined before decoding.
class HeaderTextBuilder {
public:
    explicit HeaderTextBuilder(std::wstring* out) : m_out(out) {}

    HRESULT Blanks(const char* text, size_t length) {
        if (m_pending)
            m_held.append(text, length);
        else
            return AppendUtf8(text, length, m_out);
        return S_OK;
    }

    HRESULT Word(const char* text, size_t length) {
        std::string charset, bytes;
        if (!ReadEncodedWord(text, length, &charset, &bytes)) {
            HRESULT hr = Flush();
            if (FAILED(hr))
                return hr;
            return AppendUtf8(text, length, m_out);
        }
        if (m_pending && LowerAscii(charset) == LowerAscii(m_charset)) {
            m_raw += m_held;
        } else {
            HRESULT hr = Flush(true);
            if (FAILED(hr))
                return hr;
            m_charset = charset;
        }
        m_held.clear();
        m_raw.append(text, length);
        m_bytes += bytes;
        m_pending = true;
        return S_OK;
    }

    // Decodes the waiting words (as written when they cannot be decoded)
    // and writes out the blanks after them, except those before another
    // encoded word (beforeWord) after decoded ones.
    HRESULT Flush(bool beforeWord = false) {
        bool decoded = false;
        if (m_pending) {
            decoded = CharsetToWide(m_bytes, m_charset, m_out);
            if (!decoded) {
                HRESULT hr = AppendUtf8(m_raw.data(), m_raw.size(), m_out);
                if (FAILED(hr))
                    return hr;
            }
        }
        m_pending = false;
        m_bytes.clear();
        m_raw.clear();
        std::string held;
        held.swap(m_held);
        return beforeWord && decoded ? S_OK : AppendUtf8(held.data(), held.size(), m_out);
    }

private:
    std::wstring* m_out;
    bool m_pending = false;
    std::string m_charset, m_bytes, m_raw, m_held;
};

// A parameter list's names (lower case) and values, in their order.
using Params = std::vector<std::pair<std::string, std::string>>;

Params ReadParams(const std::string& text, size_t from) {
    Params params;
    const size_t n = text.size();
    size_t i = from;
    while (i < n) {
        while (i < n && (IsBlank(text[i]) || text[i] == ';'))
            ++i;
        const size_t nameStart = i;
        while (i < n && text[i] != '=' && text[i] != ';')
            ++i;
        std::string name = LowerAscii(TrimBlanks(text.substr(nameStart, i - nameStart)));
        if (i >= n || text[i] != '=')
            continue; // not a parameter
        ++i;
        while (i < n && IsBlank(text[i]))
            ++i;
        std::string value;
        if (i < n && text[i] == '"') {
            for (++i; i < n && text[i] != '"'; ++i) {
                if (text[i] == '\\' && i + 1 < n)
                    ++i;
                value.push_back(text[i]);
            }
            if (i < n)
                ++i; // the closing quote
        } else {
            // A token ends at a blank too (what follows it, a comment say, is no value).
            while (i < n && text[i] != ';' && !IsBlank(text[i]))
                value.push_back(text[i++]);
        }
        if (!name.empty())
            params.emplace_back(std::move(name), std::move(value));
        while (i < n && text[i] != ';')
            ++i;
    }
    return params;
}

int HexValue(char c) {
    return HexDigitValue(static_cast<unsigned char>(c));
}

std::string PercentDecoded(const std::string& text) {
    std::string bytes;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
            HexValue(text[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back(text[i]);
        }
    }
    return bytes;
}

// The RFC 2231 form of parameter `name`: "name*" alone, or the sections
// "name*0", "name*1", ... (each with '*' after its number when it is
// percent-encoded) joined from 0 up to the first missing one. The charset
// comes before the first "'" of an encoded first value. False when the
// parameter has no such form.
bool ExtendedParam(const Params& params, const std::string& name, std::wstring* value) {
    const std::string prefix = name + "*";
    std::map<unsigned long, std::pair<std::string, bool>> sections; // value, encoded
    for (const auto& param : params) {
        if (param.first.compare(0, prefix.size(), prefix) != 0)
            continue;
        std::string rest = param.first.substr(prefix.size());
        if (rest.empty()) {
            sections.clear();
            sections[0] = {param.second, true};
            break;
        }
        const bool encoded = rest.back() == '*';
        if (encoded)
            rest.pop_back();
        if (rest.empty() || rest.size() > 6 ||
            rest.find_first_not_of("0123456789") != std::string::npos)
            continue;
        sections.emplace(strtoul(rest.c_str(), nullptr, 10), std::make_pair(param.second, encoded));
    }
    if (sections.empty() || sections.begin()->first != 0)
        return false;
    std::string charset = "us-ascii", bytes;
    unsigned long expected = 0;
    for (const auto& section : sections) {
        if (section.first != expected++)
            break;
        std::string text = section.second.first;
        if (section.second.second && section.first == 0) {
            const size_t charsetEnd = text.find('\'');
            const size_t languageEnd =
                charsetEnd == std::string::npos ? charsetEnd : text.find('\'', charsetEnd + 1);
            if (languageEnd != std::string::npos) {
                if (charsetEnd > 0)
                    charset = text.substr(0, charsetEnd);
                text = text.substr(languageEnd + 1);
            }
        }
        bytes += section.second.second ? PercentDecoded(text) : text;
    }
    if (CharsetToWide(bytes, charset, value))
        return true;
    // An unknown charset: its ASCII as it stands, each other byte a
    // replacement character, as python reads it.
    value->clear();
    for (char c : bytes)
        value->push_back(static_cast<unsigned char>(c) < 0x80 ? static_cast<unsigned char>(c)
                                                              : L'\uFFFD');
    return true;
}

// The named parameter of a field, RFC 2231 form first; false when absent.
HRESULT FileNameParam(const std::string& field, const char* name, std::wstring* value,
                      bool* found) {
    *found = false;
    const size_t semicolon = field.find(';');
    if (semicolon == std::string::npos)
        return S_OK;
    const Params params = ReadParams(field, semicolon);
    value->clear();
    if (ExtendedParam(params, name, value)) {
        *found = true;
        return S_OK;
    }
    for (const auto& param : params) {
        if (param.first != name)
            continue;
        HRESULT hr = DecodeHeaderText(param.second, value);
        if (hr == E_INVALID_DATA)
            return S_OK;
        *found = SUCCEEDED(hr);
        return hr;
    }
    return S_OK;
}

std::wstring TrimWide(const std::wstring& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && (text[begin] == L' ' || text[begin] == L'\t'))
        ++begin;
    while (end > begin && (text[end - 1] == L' ' || text[end - 1] == L'\t'))
        --end;
    return text.substr(begin, end - begin);
}

// ---- Address lists ----
//
// One left-to-right pass. The words of a mailbox are kept twice: as display
// text (quoted strings unquoted, one blank where blanks or comments stood)
// and as a bare address (everything as written, blanks and comments left
// out). An angle address makes the display text the name; without one the
// bare address is the address.
class AddressListReader {
public:
    AddressListReader(const std::string& text, QList<iVQMHTPerson*>* list)
        : m_text(text), m_list(list) {}

    HRESULT Read() {
        const size_t n = m_text.size();
        size_t i = 0;
        while (i < n) {
            const char c = m_text[i];
            HRESULT hr = S_OK;
            if (IsBlank(c)) {
                m_space = true;
                ++i;
            } else if (c == '(') {
                i = SkipComment(i);
                m_space = true;
            } else if (c == '"') {
                i = QuotedWord(i);
            } else if (c == '<') {
                i = AngleAddress(i);
            } else if (c == ':' && !m_inGroup && !m_angle) {
                // A group's name is no person's name.
                Reset();
                m_inGroup = true;
                ++i;
            } else if (c == ',' || c == ';') {
                hr = EndMailbox();
                if (c == ';')
                    m_inGroup = false;
                ++i;
            } else {
                i = Atom(i);
            }
            if (FAILED(hr))
                return hr;
        }
        return EndMailbox();
    }

private:
    size_t SkipComment(size_t i) const {
        int depth = 0;
        for (; i < m_text.size(); ++i) {
            const char c = m_text[i];
            if (c == '\\')
                ++i;
            else if (c == '(')
                ++depth;
            else if (c == ')' && --depth == 0)
                return i + 1;
        }
        return m_text.size();
    }

    void AddWord(const std::string& display, const std::string& raw) {
        if (m_angle)
            return; // words after the angle address are not part of the name
        if (m_space && !m_display.empty())
            m_display.push_back(' ');
        m_display += display;
        m_bare += raw;
        m_space = false;
        m_any = true;
    }

    size_t QuotedWord(size_t i) {
        const size_t start = i;
        std::string content;
        for (++i; i < m_text.size() && m_text[i] != '"'; ++i) {
            if (m_text[i] == '\\' && i + 1 < m_text.size())
                ++i;
            content.push_back(m_text[i]);
        }
        if (i < m_text.size())
            ++i;
        AddWord(content, m_text.substr(start, i - start));
        return i;
    }

    size_t Atom(size_t i) {
        const size_t start = i;
        while (i < m_text.size() && !IsBlank(m_text[i]) && !strchr("()<>,;:\"", m_text[i]))
            ++i;
        if (i == start) {
            // A ')' or '>' out of place, or ':' in a group: a character of the text.
            ++i;
        }
        const std::string word = m_text.substr(start, i - start);
        AddWord(word, word);
        return i;
    }

    // The address between '<' and '>' (or the end), blanks and comments left
    // out, quoted strings as written.
    size_t AngleAddress(size_t i) {
        std::string address;
        for (++i; i < m_text.size() && m_text[i] != '>';) {
            const char c = m_text[i];
            if (IsBlank(c)) {
                ++i;
            } else if (c == '(') {
                i = SkipComment(i);
            } else if (c == '"') {
                const size_t start = i;
                for (++i; i < m_text.size() && m_text[i] != '"'; ++i)
                    if (m_text[i] == '\\')
                        ++i;
                i = i < m_text.size() ? i + 1 : m_text.size();
                address += m_text.substr(start, i - start);
            } else {
                address.push_back(c);
                ++i;
            }
        }
        // An obsolete route before the address ("@relay.example,@b.example:")
        // names the relays of long ago, not the person: it is dropped.
        if (!address.empty() && (address[0] == '@' || address[0] == ',')) {
            const size_t colon = address.find(':');
            if (colon != std::string::npos)
                address.erase(0, colon + 1);
        }
        if (!m_angle) {
            m_angle = true;
            m_address = address;
        }
        return i < m_text.size() ? i + 1 : i;
    }

    void Reset() {
        m_display.clear();
        m_bare.clear();
        m_address.clear();
        m_space = false;
        m_angle = false;
        m_any = false;
    }

    HRESULT EndMailbox() {
        if (!m_angle && !m_any) {
            Reset();
            return S_OK;
        }
        std::wstring name, address;
        HRESULT hr = m_angle ? DecodeHeaderText(m_display, &name) : S_OK;
        if (SUCCEEDED(hr))
            hr = AppendUtf8(m_angle ? m_address.data() : m_bare.data(),
                            m_angle ? m_address.size() : m_bare.size(), &address);
        Reset();
        if (FAILED(hr))
            return hr;
        ComRef<iVQMHTPerson> person;
        hr = CreateMHTMLPerson(person.out());
        if (FAILED(hr))
            return hr;
        hr = person->Init(name.c_str(), address.c_str());
        if (FAILED(hr))
            return hr;
        m_list->append(person.get());
        person.detach();
        return S_OK;
    }

    const std::string& m_text;
    QList<iVQMHTPerson*>* m_list;
    std::string m_display, m_bare, m_address;
    bool m_space = false;   // blanks or a comment since the last word
    bool m_angle = false;   // an angle address was read
    bool m_any = false;     // a word was read
    bool m_inGroup = false; // between a group's ':' and its ';'
};

} // namespace

HRESULT DecodeHeaderText(const std::string& text, std::wstring* decoded) {
    if (decoded == nullptr)
        return E_INVALIDARG;
    decoded->clear();
    HeaderTextBuilder builder(decoded);
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const size_t start = i;
        const bool blank = IsBlank(text[i]);
        while (i < n && IsBlank(text[i]) == blank)
            ++i;
        HRESULT hr = blank ? builder.Blanks(text.data() + start, i - start)
                           : builder.Word(text.data() + start, i - start);
        if (FAILED(hr))
            return hr;
    }
    return builder.Flush();
}

HRESULT ParseAddressList(const std::string& text, QList<iVQMHTPerson*>* list) {
    if (list == nullptr)
        return E_INVALIDARG;
    return AddressListReader(text, list).Read();
}

bool FindHeaderParam(const std::string& text, size_t from, const char* name, std::string* value) {
    const std::string wanted = LowerAscii(name);
    const Params params = ReadParams(text, from);
    std::wstring extended;
    if (ExtendedParam(params, wanted, &extended)) {
        char* utf8 = nullptr;
        if (FAILED(WideToUtf8(extended.c_str(), &utf8, nullptr)))
            return false;
        *value = utf8;
        free(utf8);
        return true;
    }
    for (const auto& param : params) {
        if (param.first == wanted) {
            *value = param.second;
            return true;
        }
    }
    return false;
}

HRESULT PartFileName(const std::string* disposition, const std::string* contentType,
                     std::wstring* name, bool* found) {
    if (name == nullptr || found == nullptr)
        return E_INVALIDARG;
    *found = false;
    HRESULT hr = S_OK;
    if (disposition != nullptr)
        hr = FileNameParam(*disposition, "filename", name, found);
    if (SUCCEEDED(hr) && !*found && contentType != nullptr)
        hr = FileNameParam(*contentType, "name", name, found);
    if (*found)
        *name = TrimWide(*name);
    return hr;
}

std::string LowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}
