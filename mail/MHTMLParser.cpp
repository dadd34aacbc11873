#include "mail/MHTMLParser.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>

#include "mail/MailDate.h"
#include "mail/internal/mailtext.h"
#include "mail/internal/partbody.h"
#include "runtime/status.h"
#include "runtime/textformats.h"

namespace {

// A line of the message copy: its start and its byte count, CR LF included.
struct MailLine {
    size_t start = 0;
    size_t length = 0;
    bool valid = false;
};

bool IsTrimChar(wchar_t c) {
    return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n';
}

std::wstring Trimmed(const std::wstring& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && IsTrimChar(text[begin]))
        ++begin;
    while (end > begin && IsTrimChar(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

bool StartsWith(const std::wstring& text, const wchar_t* prefix) {
    return text.compare(0, wcslen(prefix), prefix) == 0;
}

bool Has(const std::wstring& text, const wchar_t* part) {
    return text.find(part) != std::wstring::npos;
}

// Frees a malloc block at the end of the scope.
struct FreeOnExit {
    void* block;
    ~FreeOnExit() { free(block); }
};

class CMHTMLParser : public virtual CVQInternalComRootTpl<CMHTMLParser>,
                     public virtual iVQMHTParser {
public:
    VQ_COM_ROOT_IUNKNOWN(CMHTMLParser)
    VQ_INTERFACE_MAP_BEGIN(iVQMHTParser)
    VQ_INTERFACE_ENTRY(iVQMHTParser)
    VQ_INTERFACE_MAP_END()

    ~CMHTMLParser() override {
        free(m_subject);
        if (m_from != nullptr)
            m_from->Release();
        for (iVQMHTPerson* person : m_to)
            person->Release();
        for (iVQMHTPerson* person : m_cc)
            person->Release();
        for (iVQMHTFile* part : m_parts)
            part->Release();
        CountedStringFree(m_message);
    }

    HRESULT BuildFile(const WCHAR* message) override;
    const WCHAR* GetSubject() override { return m_subject; }
    int64_t GetDate() override { return m_date; }
    iVQMHTPerson* GetFrom() override { return m_from; }
    QList<iVQMHTPerson*> GetTo() override { return m_to; }
    QList<iVQMHTPerson*> GetCc() override { return m_cc; }
    QList<iVQMHTFile*> GetParts() override { return m_parts; }

private:
    const char* Bytes() const { return reinterpret_cast<const char*>(m_message); }
    MailLine LineAt(size_t start) const;
    MailLine NextLine(const MailLine& line) const { return LineAt(line.start + line.length); }
    HRESULT LineToWide(const MailLine& line, std::wstring* wide) const;

    HRESULT ParseHeaders(const std::wstring& trimmed, int header);
    HRESULT DecodeSubject(const std::wstring& value);
    HRESULT ParseAddressList(const std::wstring& value, QList<iVQMHTPerson*>* list);
    HRESULT ParseMultipart(const std::wstring& boundary);
    HRESULT ParsePartHeaders(const std::wstring& boundary);
    HRESULT ReadPartBody(const std::wstring& boundary, const std::wstring* charset,
                         CountedString* body, uint32_t* undecoded);

    WCHAR* m_subject = nullptr;
    int64_t m_date = 0;
    iVQMHTPerson* m_from = nullptr;
    QList<iVQMHTPerson*> m_to;
    QList<iVQMHTPerson*> m_cc;
    QList<iVQMHTFile*> m_parts;
    CountedString m_message = nullptr;
    size_t m_size = 0;
    MailLine m_current;   // the line being examined
    unsigned m_depth = 0; // multiparts open around the current line
};

// Nested multiparts deeper than this are refused, so that a crafted message
// cannot run the reader's recursion off the stack.
constexpr unsigned kMaxNesting = 64;

// A line runs to the first CR from its start, which must be followed by LF.
MailLine CMHTMLParser::LineAt(size_t start) const {
    MailLine line;
    if (start >= m_size)
        return line;
    const char* base = Bytes();
    const void* cr = memchr(base + start, '\r', m_size - start);
    if (cr == nullptr)
        return line;
    const size_t end = static_cast<size_t>(static_cast<const char*>(cr) - base);
    if (end + 1 >= m_size || base[end + 1] != '\n')
        return line;
    line.start = start;
    line.length = end + 2 - start;
    line.valid = true;
    return line;
}

HRESULT CMHTMLParser::LineToWide(const MailLine& line, std::wstring* wide) const {
    WCHAR* text = nullptr;
    size_t count = 0;
    HRESULT hr = Utf8NToWide(Bytes() + line.start, line.length, &text, &count);
    if (FAILED(hr))
        return hr;
    FreeOnExit holder{text};
    wide->assign(text, count);
    return S_OK;
}

// The top-level headers the reader keeps, in the order in which they are tested.
const wchar_t* const kHeaderNames[] = {L"Subject", L"From", L"Date", L"To", L"Cc"};
enum { kSubject, kFrom, kDate, kTo, kCc, kHeaderCount };

// One person from "Name <address>"; none for a text without '<'.
HRESULT ParseMailAddress(const std::wstring& text, iVQMHTPerson** person) {
    *person = nullptr;
    const size_t open = text.find(L'<');
    if (open == std::wstring::npos)
        return S_OK;
    const size_t close = text.find(L'>', open + 1);
    const std::wstring name = Trimmed(text.substr(0, open));
    std::wstring address;
    if (close != std::wstring::npos)
        address = text.substr(open + 1, close - open - 1);
    ComRef<iVQMHTPerson> made;
    HRESULT hr = CreateMHTMLPerson(made.out());
    if (FAILED(hr))
        return hr;
    hr = made->Init(name.c_str(), close != std::wstring::npos ? address.c_str() : nullptr);
    if (FAILED(hr))
        return hr;
    *person = made.detach();
    return S_OK;
}

HRESULT CMHTMLParser::ParseAddressList(const std::wstring& value, QList<iVQMHTPerson*>* list) {
    size_t start = 0;
    while (start <= value.size()) {
        size_t end = value.find_first_of(L",;", start);
        if (end == std::wstring::npos)
            end = value.size();
        if (end > start) {
            iVQMHTPerson* person = nullptr;
            HRESULT hr = ParseMailAddress(value.substr(start, end - start), &person);
            if (FAILED(hr))
                return hr;
            if (person != nullptr)
                list->append(person);
        }
        start = end + 1;
    }
    return S_OK;
}

// The first encoded word of a Subject ("=?charset?Q|B?text?="); text after it
// is dropped.
HRESULT CMHTMLParser::DecodeSubject(const std::wstring& value) {
    auto keep = [this](const std::wstring& text) {
        free(m_subject);
        m_subject = nullptr;
        return WideStrDup(text.c_str(), &m_subject);
    };
    if (!StartsWith(value, L"=?"))
        return keep(value);
    const size_t q1 = value.find(L'?', 2);
    const size_t q2 = q1 == std::wstring::npos ? q1 : value.find(L'?', q1 + 1);
    const size_t q3 = q2 == std::wstring::npos ? q2 : value.find(L'?', q2 + 1);
    const size_t last = value.size() - 1;
    if (q3 == std::wstring::npos || q1 == last || q2 == last || q3 == last)
        return keep(value);
    const std::wstring charset = value.substr(2, q1 - 2);
    const std::wstring encoding = value.substr(q1 + 1, q2 - q1 - 1);
    std::wstring encoded = value.substr(q2 + 1, q3 - q2 - 1);

    const bool quoted = encoding == L"Q" || encoding == L"q";
    const bool base64 = encoding == L"B" || encoding == L"b";
    if (!quoted && !base64)
        return keep(encoded);
    if (quoted)
        for (wchar_t& c : encoded)
            if (c == L'_')
                c = L' ';
    char* utf8 = nullptr;
    size_t utf8Length = 0;
    HRESULT hr = WideToUtf8(encoded.c_str(), &utf8, &utf8Length);
    if (FAILED(hr))
        return hr;
    FreeOnExit utf8Holder{utf8};
    std::string bytes;
    if (quoted) {
        for (size_t i = 0; i < utf8Length; ++i) {
            if (utf8[i] != '=') {
                bytes.push_back(utf8[i]);
                continue;
            }
            const int high = i + 1 < utf8Length ? HexDigitValue(utf8[i + 1]) : -1;
            const int low = i + 2 < utf8Length ? HexDigitValue(utf8[i + 2]) : -1;
            if (high < 0 || low < 0)
                return E_INVALID_DATA;
            bytes.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        }
    } else {
        if (utf8Length == 0)
            return E_TOO_SMALL;
        bytes.resize(3 * ((utf8Length + 3) / 4));
        uint32_t errors = 0;
        const size_t decoded =
            Base64Decode(utf8, utf8Length, reinterpret_cast<BYTE*>(&bytes[0]), &errors);
        if (errors != 0)
            return E_INVALID_DATA;
        bytes.resize(decoded);
    }
    WCHAR* text = nullptr;
    size_t count = 0;
    hr = DecodeCharsetText(reinterpret_cast<const BYTE*>(bytes.data()), bytes.size(),
                           charset.c_str(), &text, &count);
    if (FAILED(hr))
        return hr;
    free(m_subject);
    m_subject = hr == S_OK ? text : nullptr;
    return S_OK;
}

// One top-level header; leaves m_current on the line to examine next.
HRESULT CMHTMLParser::ParseHeaders(const std::wstring& trimmed, int header) {
    const size_t colon = trimmed.find(L':');
    if (colon == std::wstring::npos)
        return E_INVALID_DATA;
    std::wstring value = Trimmed(trimmed.substr(colon + 1));
    m_current = NextLine(m_current);
    if (header == kTo || header == kCc) {
        // Folded address lists: continuation lines are appended while the text
        // appended last ends with ','.
        bool more = !value.empty() && value.back() == L',';
        while (more && m_current.valid) {
            const char first = Bytes()[m_current.start];
            if (first != ' ' && first != '\t')
                break;
            std::wstring line;
            HRESULT hr = LineToWide(m_current, &line);
            if (FAILED(hr))
                return hr;
            const std::wstring piece = Trimmed(line);
            value += piece;
            more = !piece.empty() && piece.back() == L',';
            m_current = NextLine(m_current);
        }
    }
    switch (header) {
    case kSubject:
        return DecodeSubject(value);
    case kFrom: {
        iVQMHTPerson* person = nullptr;
        HRESULT hr = ParseMailAddress(value, &person);
        if (FAILED(hr))
            return hr;
        if (m_from != nullptr)
            m_from->Release();
        m_from = person;
        return S_OK;
    }
    case kDate: {
        HRESULT hr = ParseRfc822Date(value.c_str(), &m_date);
        if (hr == E_INVALID_DATA)
            hr = ParseIsoDateTime(value.c_str(), &m_date);
        return FAILED(hr) ? hr : S_OK;
    }
    case kTo:
        return ParseAddressList(value, &m_to);
    default:
        return ParseAddressList(value, &m_cc);
    }
}

HRESULT CMHTMLParser::BuildFile(const WCHAR* message) try {
    if (message == nullptr)
        return E_INVALIDARG;
    if (m_message != nullptr)
        return E_ALREADY_INITIALIZED;
    m_size = CountedStringByteLen(message);
    m_message = CountedStringAllocBytes(message, m_size);
    if (m_message == nullptr)
        return E_OUTOFMEMORY;
    m_current = LineAt(0);

    // The header block, up to its first empty line. The boundary is taken from
    // the Content-Type field (its first line or a continuation line).
    bool seen[kHeaderCount] = {};
    bool inContentType = false;
    std::wstring boundary;
    bool haveBoundary = false;
    while (m_current.valid) {
        std::wstring wide;
        HRESULT hr = LineToWide(m_current, &wide);
        if (FAILED(hr))
            return hr;
        const std::wstring trimmed = Trimmed(wide);
        if (trimmed.empty())
            break;
        int header = kHeaderCount;
        for (int i = 0; i < kHeaderCount && header == kHeaderCount; ++i)
            if (!seen[i] && StartsWith(trimmed, kHeaderNames[i]))
                header = i;
        if (header != kHeaderCount) {
            seen[header] = true;
            inContentType = false;
            hr = ParseHeaders(trimmed, header);
            if (FAILED(hr))
                return hr;
            continue;
        }
        const bool continuation = wide[0] == L' ' || wide[0] == L'\t';
        if (!continuation)
            inContentType = wcsncasecmp(trimmed.c_str(), L"Content-Type:", 13) == 0;
        if (inContentType && !haveBoundary && Has(wide, L"boundary")) {
            const size_t from = continuation ? 0 : wide.find(L';');
            haveBoundary = from != std::wstring::npos &&
                           FindMimeParam(wide, from, L"boundary", &boundary) && !boundary.empty();
        }
        m_current = NextLine(m_current);
    }
    if (!m_current.valid || !haveBoundary)
        return S_OK;
    HRESULT hr = ParseMultipart(boundary);
    return FAILED(hr) ? hr : S_OK;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

// The parts of one boundary, from the line after the current one.
HRESULT CMHTMLParser::ParseMultipart(const std::wstring& boundary) {
    if (m_depth >= kMaxNesting)
        return E_INVALID_DATA;
    struct DepthHolder {
        unsigned& depth;
        ~DepthHolder() { --depth; }
    } depthHolder{++m_depth};
    m_current = NextLine(m_current);
    while (m_current.valid) {
        std::wstring wide;
        HRESULT hr = LineToWide(m_current, &wide);
        if (FAILED(hr))
            return hr;
        const std::wstring trimmed = Trimmed(wide);
        if (trimmed.size() < 2 || trimmed.compare(2, boundary.size(), boundary) != 0) {
            m_current = NextLine(m_current);
            continue;
        }
        if (trimmed.size() >= 4 && trimmed.compare(trimmed.size() - 2, 2, L"--") == 0) {
            m_current = NextLine(m_current);
            return S_OK;
        }
        hr = ParsePartHeaders(boundary);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

// One part's headers after its delimiter line (the current line), then its
// body or its nested parts.
HRESULT CMHTMLParser::ParsePartHeaders(const std::wstring& boundary) {
    std::wstring contentType, charset, transferEncoding, location, contentId;
    bool haveType = false, haveCharset = false, haveEncoding = false, haveLocation = false,
         haveId = false;
    m_current = NextLine(m_current);
    while (m_current.valid) {
        std::wstring wide;
        HRESULT hr = LineToWide(m_current, &wide);
        if (FAILED(hr))
            return hr;
        const std::wstring trimmed = Trimmed(wide);
        if (trimmed.empty())
            break;
        if (!haveType && StartsWith(trimmed, L"Content-Type: ")) {
            haveType = true;
            // The field with its continuation lines, so that parameters folded
            // onto later lines are read.
            std::wstring field = trimmed;
            for (MailLine next = NextLine(m_current); next.valid; next = NextLine(next)) {
                const char first = Bytes()[next.start];
                if (first != ' ' && first != '\t')
                    break;
                std::wstring more;
                hr = LineToWide(next, &more);
                if (FAILED(hr))
                    return hr;
                field += L' ';
                field += Trimmed(more);
                m_current = next;
            }
            const size_t typeStart = wcslen(L"Content-Type: ");
            const size_t semicolon = field.find(L';', typeStart);
            contentType = Trimmed(field.substr(typeStart, semicolon - typeStart));
            if (wcsncasecmp(contentType.c_str(), L"multipart", 9) == 0 && Has(field, L"boundary")) {
                std::wstring nested;
                if (semicolon == std::wstring::npos ||
                    !FindMimeParam(field, semicolon, L"boundary", &nested) || nested.empty())
                    return E_INVALID_DATA;
                hr = ParseMultipart(nested);
                return FAILED(hr) ? hr : S_OK;
            }
            if (Has(contentType, L"text/") && semicolon != std::wstring::npos) {
                haveCharset = true;
                if (!FindMimeParam(field, semicolon, L"charset", &charset) || charset.empty())
                    charset = L"utf-8";
            }
        } else if (!haveEncoding && StartsWith(trimmed, L"Content-Transfer-Encoding: ")) {
            haveEncoding = true;
            transferEncoding = trimmed.substr(wcslen(L"Content-Transfer-Encoding: "));
        } else if (!haveLocation && StartsWith(trimmed, L"Content-Location: ")) {
            haveLocation = true;
            location = trimmed.substr(wcslen(L"Content-Location: "));
        } else if (!haveId && StartsWith(trimmed, L"Content-Id: ")) {
            haveId = true;
            contentId = trimmed.substr(wcslen(L"Content-Id: "));
        }
        m_current = NextLine(m_current);
    }
    if (!haveType || !m_current.valid)
        return S_OK;

    CountedString body = nullptr;
    uint32_t undecoded = 0;
    HRESULT hr = ReadPartBody(boundary, haveCharset ? &charset : nullptr, &body, &undecoded);
    if (FAILED(hr) || hr == S_FALSE)
        return FAILED(hr) ? hr : S_OK;
    struct BodyHolder {
        CountedString body;
        ~BodyHolder() { CountedStringFree(body); }
    } bodyHolder{body};
    ComRef<iVQMHTFile> part;
    hr = CreateMHTMLFileTakingBody(contentType.c_str(), haveCharset ? charset.c_str() : nullptr,
                                   haveEncoding ? transferEncoding.c_str() : nullptr,
                                   haveLocation ? location.c_str() : nullptr,
                                   haveId ? contentId.c_str() : nullptr, &bodyHolder.body,
                                   undecoded, part.out());
    if (FAILED(hr))
        return hr;
    m_parts.append(part.get());
    part.detach();
    return S_OK;
}

// The body from the line after the current (empty) line up to the first line
// whose bytes from the third on begin with the boundary; that line becomes the
// current line. S_FALSE, and no line left, when no such line comes.
HRESULT CMHTMLParser::ReadPartBody(const std::wstring& boundary, const std::wstring* charset,
                                   CountedString* body, uint32_t* undecoded) {
    char* delimiter = nullptr;
    size_t delimiterLength = 0;
    HRESULT hr = WideToUtf8(boundary.c_str(), &delimiter, &delimiterLength);
    if (FAILED(hr))
        return hr;
    FreeOnExit delimiterHolder{delimiter};
    const size_t bodyStart = m_current.start + m_current.length;
    MailLine line = LineAt(bodyStart);
    while (line.valid && !(line.length >= 2 + delimiterLength &&
                           memcmp(Bytes() + line.start + 2, delimiter, delimiterLength) == 0))
        line = NextLine(line);
    m_current = line;
    if (!line.valid)
        return S_FALSE;

    const BYTE* bytes = reinterpret_cast<const BYTE*>(Bytes()) + bodyStart;
    const size_t length = line.start - bodyStart;
    *undecoded = 0;
    if (charset != nullptr) {
        WCHAR* text = nullptr;
        size_t count = 0;
        hr = DecodeCharsetText(bytes, length, charset->c_str(), &text, &count);
        if (hr == E_OUTOFMEMORY)
            return hr;
        if (hr == S_OK) {
            *body = CountedStringAllocLen(text, count);
            free(text);
            return *body != nullptr ? S_OK : E_OUTOFMEMORY;
        }
        *undecoded = 1;
    }
    *body = CountedStringAllocBytes(bytes, length);
    return *body != nullptr ? S_OK : E_OUTOFMEMORY;
}

} // namespace

HRESULT CreateMHTMLParser(iVQMHTParser** parser) {
    return CVQInternalComRootTpl<CMHTMLParser>::CreateInstance(IID_iVQMHTParser,
                                                               reinterpret_cast<void**>(parser));
}
