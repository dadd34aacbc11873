// The reader works on the message's bytes in one pass over its lines.
//
// Lines end with CR LF, LF or a CR alone; the last line may have no line end.
// A header block is a run of fields ("Name: value", continued on lines that
// begin with a blank) ended by an empty line; a line that is neither a field
// nor a continuation ends the block too and is the first line of the body.
// A multipart body is read against a stack of the boundaries open around it:
// a line "--boundary" (or "--boundary--", blanks allowed after) of any of them
// ends the part being read, so that a nested multipart whose closing
// delimiter is missing ends at its parent's next delimiter. The line end
// before a delimiter line belongs to the delimiter, not to the part. A part
// that the end of the text cuts short is kept with what it holds. A multipart
// that names no boundary, or one nested deeper than the reader follows, is one
// leaf of its type (the parts around it are read as usual), so that one odd
// part never costs the rest of the mail.
#include "mail/MHTMLParser.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "mail/MailDate.h"
#include "mail/internal/headertext.h"
#include "mail/internal/mailtext.h"
#include "mail/internal/partbody.h"
#include "runtime/status.h"

namespace {

// A line of the message copy: where it starts, its bytes before the line end
// and its bytes with the line end.
struct MailLine {
    size_t start = 0;
    size_t content = 0;
    size_t length = 0;
    bool valid = false;
};

// One header field, unfolded: the line ends of its continuation lines are
// taken out, their blanks stay.
struct HeaderField {
    std::string name;
    std::string value;
};

using Fields = std::vector<HeaderField>;

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// The first field of that name (compared without regard to case), or null.
const std::string* FindField(const Fields& fields, const char* name) {
    for (const HeaderField& field : fields)
        if (strcasecmp(field.name.c_str(), name) == 0)
            return &field.value;
    return nullptr;
}

// A header field's first line: field-name characters (printable ASCII but
// ':') up to a colon.
bool IsFieldLine(const char* line, size_t length, size_t* colon) {
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (c == ':') {
            *colon = i;
            return true;
        }
        if (c < 0x21 || c > 0x7E)
            return false;
    }
    return false;
}

// A wide copy of a field's text read as UTF-8, each stretch of bytes that
// is not UTF-8 read as U+FFFD (a field written in another charset by an old
// program costs its odd characters, never the whole mail).
HRESULT ToWide(const std::string& text, std::wstring* wide) {
    WCHAR* converted = nullptr;
    size_t count = 0;
    const std::string valid = ValidUtf8(text);
    HRESULT hr = Utf8NToWide(valid.data(), valid.size(), &converted, &count);
    if (FAILED(hr))
        return hr;
    wide->assign(converted, count);
    free(converted);
    return S_OK;
}

// The media type of a Content-Type value in lower case ("text/plain" when it
// has no '/'), and where its parameters start (npos when it has none).
std::string MediaType(const std::string& value, size_t* params) {
    *params = value.find(';');
    std::string type = LowerAscii(TrimBlanks(value.substr(0, *params)));
    if (type.find('/') == std::string::npos)
        type = "text/plain";
    return type;
}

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
    }

    HRESULT BuildFile(const WCHAR* message) override;
    const WCHAR* GetSubject() override { return m_subject; }
    int64_t GetDate() override { return m_date; }
    iVQMHTPerson* GetFrom() override { return m_from; }
    QList<iVQMHTPerson*> GetTo() override { return m_to; }
    QList<iVQMHTPerson*> GetCc() override { return m_cc; }
    QList<iVQMHTFile*> GetParts() override { return m_parts; }

private:
    // Which boundary a delimiter line names, and whether it closes.
    struct Delimiter {
        bool found = false;
        size_t level = 0; // index into m_boundaries
        bool close = false;
    };

    const char* Bytes() const { return reinterpret_cast<const char*>(m_message); }
    MailLine LineAt(size_t start) const;
    MailLine NextLine(const MailLine& line) const { return LineAt(line.start + line.length); }
    Delimiter MatchDelimiter(const MailLine& line) const;

    HRESULT ReadFields(Fields* fields);
    HRESULT KeepMessageFields(const Fields& fields);
    HRESULT ParseMultipart(const Fields& fields, const char* partType);
    HRESULT ParsePart(const Fields& fields, const char* defaultType);
    Delimiter ScanBody(bool delimited, size_t* start, size_t* end);
    HRESULT MakeLeaf(const Fields& fields, const char* defaultType, size_t bodyStart,
                     size_t bodyEnd);

    WCHAR* m_subject = nullptr;
    int64_t m_date = 0;
    iVQMHTPerson* m_from = nullptr;
    QList<iVQMHTPerson*> m_to;
    QList<iVQMHTPerson*> m_cc;
    QList<iVQMHTFile*> m_parts;
    // The caller's message while BuildFile reads it, null after: the parts
    // hold copies of their bodies, nothing refers to the message later.
    const WCHAR* m_message = nullptr;
    bool m_built = false;
    size_t m_size = 0;
    MailLine m_current;                    // the line being examined
    std::vector<std::string> m_boundaries; // "--" and the boundary, outermost first
};

// A multipart nested deeper than this is one leaf, so that a crafted message
// cannot run the reader's recursion off the stack.
constexpr unsigned kMaxNesting = 64;

MailLine CMHTMLParser::LineAt(size_t start) const {
    MailLine line;
    if (start >= m_size)
        return line;
    const char* base = Bytes();
    size_t end = start;
    while (end < m_size && base[end] != '\r' && base[end] != '\n')
        ++end;
    line.start = start;
    line.content = end - start;
    size_t next = end;
    if (next < m_size)
        next += base[next] == '\r' && next + 1 < m_size && base[next + 1] == '\n' ? 2 : 1;
    line.length = next - start;
    line.valid = true;
    return line;
}

// A delimiter line is "--boundary", "--" after it for the closing one, then
// only blanks. The innermost boundary is tried first.
CMHTMLParser::Delimiter CMHTMLParser::MatchDelimiter(const MailLine& line) const {
    Delimiter match;
    if (!line.valid || line.content < 2 || Bytes()[line.start] != '-' ||
        Bytes()[line.start + 1] != '-')
        return match;
    const char* text = Bytes() + line.start;
    for (size_t level = m_boundaries.size(); level-- > 0;) {
        const std::string& delimiter = m_boundaries[level];
        if (line.content < delimiter.size() ||
            memcmp(text, delimiter.data(), delimiter.size()) != 0)
            continue;
        size_t at = delimiter.size();
        const bool close = line.content >= at + 2 && text[at] == '-' && text[at + 1] == '-';
        if (close)
            at += 2;
        while (at < line.content && IsBlank(text[at]))
            ++at;
        if (at != line.content)
            continue;
        match.found = true;
        match.level = level;
        match.close = close;
        return match;
    }
    return match;
}

// The fields from the current line on. The current line becomes the one
// after the empty line that ends them, or the line that is no field (the
// body's first line), or a delimiter line, or none at the end of the text.
HRESULT CMHTMLParser::ReadFields(Fields* fields) {
    while (m_current.valid) {
        const char* text = Bytes() + m_current.start;
        const size_t length = m_current.content;
        if (length == 0) {
            m_current = NextLine(m_current);
            return S_OK;
        }
        if (MatchDelimiter(m_current).found)
            return S_OK;
        size_t colon = 0;
        if (length >= 5 && memcmp(text, "From ", 5) == 0) {
            // A mailbox's envelope line ("From sender date"): skipped, as python does.
        } else if (IsBlank(text[0])) {
            // A continuation; one before any field is dropped, as python does.
            if (!fields->empty())
                fields->back().value.append(text, length);
        } else if (IsFieldLine(text, length, &colon)) {
            HeaderField field;
            field.name.assign(text, colon);
            size_t from = colon + 1;
            while (from < length && IsBlank(text[from]))
                ++from;
            field.value.assign(text + from, length - from);
            fields->push_back(std::move(field));
        } else {
            return S_OK;
        }
        m_current = NextLine(m_current);
    }
    return S_OK;
}

// Subject, From, Date, To and Cc. The first field of a name counts, except
// that the persons of every To and every Cc field are kept.
HRESULT CMHTMLParser::KeepMessageFields(const Fields& fields) {
    bool haveSubject = false, haveFrom = false, haveDate = false;
    for (const HeaderField& field : fields) {
        const char* name = field.name.c_str();
        // Bytes that are not UTF-8 outside encoded words read as U+FFFD.
        const std::string value = ValidUtf8(field.value);
        HRESULT hr = S_OK;
        if (!haveSubject && strcasecmp(name, "Subject") == 0) {
            haveSubject = true;
            std::wstring subject;
            hr = DecodeHeaderText(value, &subject);
            if (SUCCEEDED(hr))
                hr = WideStrDup(subject.c_str(), &m_subject);
        } else if (!haveFrom && strcasecmp(name, "From") == 0) {
            haveFrom = true;
            QList<iVQMHTPerson*> from;
            hr = ParseAddressList(value, &from);
            if (!from.isEmpty())
                m_from = from.takeFirst();
            for (iVQMHTPerson* other : from)
                other->Release();
        } else if (!haveDate && strcasecmp(name, "Date") == 0) {
            haveDate = true;
            std::wstring date;
            hr = ToWide(field.value, &date);
            if (SUCCEEDED(hr))
                hr = ParseRfc822Date(date.c_str(), &m_date);
            if (hr == E_INVALID_DATA)
                hr = ParseIsoDateTime(date.c_str(), &m_date);
            // A date that cannot be read leaves the mail without one.
            if (FAILED(hr) && hr != E_OUTOFMEMORY) {
                m_date = 0;
                hr = S_OK;
            }
        } else if (strcasecmp(name, "To") == 0) {
            hr = ParseAddressList(value, &m_to);
        } else if (strcasecmp(name, "Cc") == 0) {
            hr = ParseAddressList(value, &m_cc);
        }
        // A field that cannot be read leaves the mail without it.
        if (hr == E_OUTOFMEMORY)
            return hr;
    }
    return S_OK;
}

HRESULT CMHTMLParser::BuildFile(const WCHAR* message) try {
    if (message == nullptr)
        return E_INVALIDARG;
    if (m_built)
        return E_ALREADY_INITIALIZED;
    m_built = true;
    m_size = CountedStringByteLen(message);
    m_message = message;
    struct Release {
        const WCHAR** message;
        ~Release() { *message = nullptr; }
    } release{&m_message};
    m_current = LineAt(0);
    // Every text of the mail in one charset goes through one converter.
    CharsetConverterScope converters;

    Fields fields;
    HRESULT hr = ReadFields(&fields);
    if (FAILED(hr))
        return hr;
    hr = KeepMessageFields(fields);
    if (FAILED(hr))
        return hr;
    hr = ParsePart(fields, "text/plain");
    return FAILED(hr) ? hr : S_OK;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

// The body after the fields: nested parts for a multipart, else one leaf.
// defaultType is the type of a part without Content-Type: text/plain, and
// message/rfc822 in a digest.
HRESULT CMHTMLParser::ParsePart(const Fields& fields, const char* defaultType) {
    const std::string* contentType = FindField(fields, "Content-Type");
    size_t params = std::string::npos;
    const std::string type = contentType != nullptr ? MediaType(*contentType, &params) : "";
    size_t start = 0, end = 0;
    if (type.compare(0, 10, "multipart/") != 0) {
        ScanBody(!m_boundaries.empty(), &start, &end);
        return MakeLeaf(fields, defaultType, start, end);
    }
    std::string boundary;
    if (params == std::string::npos ||
        !FindHeaderParam(*contentType, params, "boundary", &boundary) || boundary.empty() ||
        m_boundaries.size() >= kMaxNesting) {
        // The multipart's text as it stands, its last line end too (as python
        // keeps it for a multipart it cannot split).
        ScanBody(false, &start, &end);
        return MakeLeaf(fields, defaultType, start, end);
    }
    m_boundaries.push_back("--" + boundary);
    HRESULT hr =
        ParseMultipart(fields, type == "multipart/digest" ? "message/rfc822" : "text/plain");
    m_boundaries.pop_back();
    return hr;
}

// The parts of the innermost boundary, from the current line (the first
// line of the preamble) on. The current line becomes a delimiter line of an
// enclosing boundary, or none. A body without any delimiter line of its own
// is one leaf of the multipart's type, as python reads it.
HRESULT CMHTMLParser::ParseMultipart(const Fields& fields, const char* partType) {
    const size_t level = m_boundaries.size() - 1;
    size_t start = 0, end = 0;
    Delimiter match = ScanBody(level > 0, &start, &end);
    if (!match.found || match.level < level)
        return MakeLeaf(fields, "text/plain", start, end);
    while (m_current.valid && match.level == level && !match.close) {
        m_current = NextLine(m_current);
        Fields partFields;
        HRESULT hr = ReadFields(&partFields);
        if (FAILED(hr))
            return hr;
        hr = ParsePart(partFields, partType);
        if (FAILED(hr))
            return hr;
        match = MatchDelimiter(m_current);
    }
    if (!m_current.valid || match.level < level)
        return S_OK;
    // The closing delimiter; the epilogue after it runs to a delimiter line of
    // an enclosing boundary (lines of our own boundary are text there).
    do
        m_current = NextLine(m_current);
    while (m_current.valid && !((match = MatchDelimiter(m_current)).found && match.level < level));
    return S_OK;
}

// A body runs from the current line to the next delimiter line, which
// becomes the current line, or to the end of the text. Inside a multipart
// (delimited) the line end before the delimiter line, or the last one of the
// text, is not the body's; a single-part message keeps it.
CMHTMLParser::Delimiter CMHTMLParser::ScanBody(bool delimited, size_t* start, size_t* end) {
    *start = m_current.valid ? m_current.start : m_size;
    *end = *start;
    Delimiter match;
    while (m_current.valid && !(match = MatchDelimiter(m_current)).found) {
        *end = m_current.start + (delimited ? m_current.content : m_current.length);
        m_current = NextLine(m_current);
    }
    if (!delimited && !match.found)
        *end = m_size;
    return match;
}

// A leaf part of the body [bodyStart, bodyEnd) with what its fields say.
HRESULT CMHTMLParser::MakeLeaf(const Fields& fields, const char* defaultType, size_t bodyStart,
                               size_t bodyEnd) {
    std::string type = defaultType, charset;
    bool haveCharset = false;
    if (const std::string* contentType = FindField(fields, "Content-Type")) {
        size_t params = std::string::npos;
        type = MediaType(*contentType, &params);
        // A text part with parameters is read as UTF-8 unless it names a charset.
        if (type.compare(0, 5, "text/") == 0 && params != std::string::npos) {
            haveCharset = true;
            if (!FindHeaderParam(*contentType, params, "charset", &charset) || charset.empty())
                charset = "utf-8";
        }
    }
    const std::string* encodingField = FindField(fields, "Content-Transfer-Encoding");
    const std::string* locationField = FindField(fields, "Content-Location");
    const std::string* idField = FindField(fields, "Content-Id");
    std::wstring wideName;
    bool haveName = false;
    HRESULT hr = PartFileName(FindField(fields, "Content-Disposition"),
                              FindField(fields, "Content-Type"), &wideName, &haveName);
    if (FAILED(hr))
        return hr;

    std::wstring wideType, wideCharset, wideEncoding, wideLocation, wideId;
    const std::pair<const std::string*, std::wstring*> texts[] = {
        {&type, &wideType},
        {haveCharset ? &charset : nullptr, &wideCharset},
        {encodingField, &wideEncoding},
        {locationField, &wideLocation},
        {idField, &wideId},
    };
    for (const auto& text : texts) {
        if (text.first == nullptr)
            continue;
        hr = ToWide(TrimBlanks(*text.first), text.second);
        if (FAILED(hr))
            return hr;
    }

    const BYTE* bytes = reinterpret_cast<const BYTE*>(Bytes()) + bodyStart;
    const size_t length = bodyEnd - bodyStart;
    CountedString body = nullptr;
    uint32_t undecoded = 0;
    if (haveCharset && encodingField != nullptr &&
        IsDecodableTransferEncoding(wideEncoding.c_str())) {
        // Base64 and quoted-printable are 7-bit text whatever the charset
        // names (the bytes they stand for): the text as written, byte for
        // byte. Its readers decode it, then read the charset.
        body = CountedStringAllocLen(nullptr, length);
        if (body == nullptr)
            return E_OUTOFMEMORY;
        WCHAR* written = const_cast<WCHAR*>(body);
        for (size_t i = 0; i < length; ++i)
            written[i] = bytes[i];
    } else if (haveCharset) {
        WCHAR* text = nullptr;
        size_t count = 0;
        hr = DecodeCharsetText(bytes, length, wideCharset.c_str(), &text, &count,
                               UndefinedBytes::Replace);
        if (hr == E_OUTOFMEMORY)
            return hr;
        if (hr == S_OK) {
            body = CountedStringAllocLen(text, count);
            free(text);
        } else {
            undecoded = 1;
        }
    }
    if (body == nullptr && undecoded == 0 && haveCharset)
        return E_OUTOFMEMORY;
    if (body == nullptr)
        body = CountedStringAllocBytes(bytes, length);
    if (body == nullptr)
        return E_OUTOFMEMORY;
    struct BodyHolder {
        CountedString body;
        ~BodyHolder() { CountedStringFree(body); }
    } bodyHolder{body};

    ComRef<iVQMHTFile> part;
    hr = CreateMHTMLFileTakingBody(wideType.c_str(), haveCharset ? wideCharset.c_str() : nullptr,
                                   encodingField != nullptr ? wideEncoding.c_str() : nullptr,
                                   locationField != nullptr ? wideLocation.c_str() : nullptr,
                                   idField != nullptr ? wideId.c_str() : nullptr,
                                   haveName ? wideName.c_str() : nullptr, &bodyHolder.body,
                                   undecoded, part.out());
    if (FAILED(hr))
        return hr;
    m_parts.append(part.get());
    part.detach();
    return S_OK;
}

} // namespace

HRESULT CreateMHTMLParser(iVQMHTParser** parser) {
    return CVQInternalComRootTpl<CMHTMLParser>::CreateInstance(IID_iVQMHTParser,
                                                               reinterpret_cast<void**>(parser));
}
