/*
 * Builds a multipart MHTML mail message from a subject, a sender, recipients, an HTML body, a
 * plain body and attachments handed in through the setters. BuildParts first writes the headers
 * with BuildHeader, which also draws fresh boundaries. It then runs WriteBody twice over a Sink,
 * once to count bytes and once to write them into a buffer of exactly that size. The message nests
 * a multipart/alternative part holding both bodies inside a multipart/related part whose other
 * parts are the attachments.
 */
#include "mail/MHTMLEncoder.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "mail/MailDate.h"
#include "mail/internal/mailtext.h"
#include "runtime/status.h"
#include "runtime/system.h"
#include "runtime/textformats.h"

namespace {

// One attachment as AddAttachment stores it; its data is already Base64, so WriteBody only has to
// cut it into lines.
struct Attachment {
    std::string name;
    std::string extension; // after the last '.'; empty without one
    bool hasExtension = false;
    std::string data;      // Base64 text
    std::string contentId; // inline parts only
    bool isInline = false;
};

// Collects the text in two passes: the first only counts, so that the second
// writes into one buffer of the exact size.
class Sink {
public:
    explicit Sink(char* buffer) : m_buffer(buffer) {}
    void Put(const char* text, size_t length) {
        // With no buffer the sink only counts, which is the first pass.
        if (m_buffer != nullptr)
            memcpy(m_buffer + m_size, text, length);
        m_size += length;
    }
    void Put(const std::string& text) { Put(text.data(), text.size()); }
    void Put(const char* text) { Put(text, strlen(text)); }
    size_t Size() const { return m_size; }

private:
    char* m_buffer;
    size_t m_size = 0;
};

// A charset as a parameter value: as it stands when it is a token, quoted otherwise.
std::string CharsetParam(const std::string& charset) {
    return TokenText(charset) == charset && !charset.empty() ? charset : QuotedParam(charset);
}

// The values of the 8 hexadecimal digits after every "_NextPart_Vyn1-" or
// "_NextPart_Vyn2-" in data: boundaries that the writer must not draw.
void CollectBoundaryValues(const std::string& data, std::set<uint32_t>* taken) {
    static const char kMark[] = "_NextPart_Vyn";
    const size_t markLength = sizeof kMark - 1;
    // Searches again from one past each match, so overlapping marks are all seen.
    for (size_t at = data.find(kMark); at != std::string::npos; at = data.find(kMark, at + 1)) {
        // Skips the mark and two more characters, the part number and its '-', to reach the first
        // hex digit. A mark too near the end for 8 digits, or with no '-' there, is passed over.
        const size_t digits = at + markLength + 2;
        if (digits + 8 > data.size() || data[digits - 1] != '-')
            continue;
        uint32_t value = 0;
        bool hex = true;
        for (size_t i = digits; i < digits + 8 && hex; ++i) {
            const int digit = HexDigitValue(static_cast<unsigned char>(data[i]));
            hex = digit >= 0;
            value = value * 16 + static_cast<uint32_t>(digit);
        }
        // Only a full run of 8 hex digits counts; the loop stops at the first other character.
        if (hex)
            taken->insert(value);
    }
}

class CMHTMLEncoder : public virtual CVQInternalComRootTpl<CMHTMLEncoder>,
                      public virtual iVQMHTEncoder {
public:
    VQ_COM_ROOT_IUNKNOWN(CMHTMLEncoder)
    VQ_INTERFACE_MAP_BEGIN(iVQMHTEncoder)
    VQ_INTERFACE_ENTRY(iVQMHTEncoder)
    VQ_INTERFACE_MAP_END()

    HRESULT SetSubject(const char* subject) override;
    HRESULT SetFrom(const char* name, const char* address) override;
    HRESULT AddRecipient(const char* name, const char* address, uint32_t kind) override;
    HRESULT AddAttachment(const char* name, const BYTE* data, uint32_t length, uint32_t isInline,
                          const char* contentId, uint32_t dataIsBase64) override;
    HRESULT SetBody(const WCHAR* text, const char* charset, uint32_t isHtml) override;
    HRESULT BuildParts(uint32_t xUnsent, CountedString* message) override;

    // The message headers up to the alternative part's header; the first step
    // of BuildParts.
    HRESULT BuildHeader(uint32_t xUnsent, std::string* header);

private:
    void DrawBoundaries();
    void WriteBody(Sink* sink) const;

    std::string m_html, m_htmlCharset = "utf-8";
    std::string m_plain, m_plainCharset = "utf-8";
    bool m_haveSender = false;
    std::string m_sender;
    std::string m_related, m_alternative;
    // Keyed by address, so a repeated address keeps its first name and the header lists the
    // addresses in sorted order.
    std::map<std::string, std::string> m_lists[3]; // address -> name, per kind
    bool m_haveSubject = false;
    std::string m_subject;
    std::vector<Attachment> m_attachments;
};

// Like the other entry points, this turns a failed allocation into E_OUTOFMEMORY through the
// function-try-block, so no exception leaves the call.
HRESULT CMHTMLEncoder::SetSubject(const char* subject) try {
    if (subject == nullptr)
        return E_INVALIDARG;
    m_subject = HeaderSafeText(subject);
    m_haveSubject = true;
    return S_OK;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT CMHTMLEncoder::SetFrom(const char* name, const char* address) try {
    if (name == nullptr || address == nullptr)
        return E_INVALID_DATA;
    m_sender = HeaderSafeText(name) + " <" + HeaderSafeText(address) + ">";
    m_haveSender = true;
    return S_OK;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT CMHTMLEncoder::AddRecipient(const char* name, const char* address, uint32_t kind) try {
    if (name == nullptr || address == nullptr)
        return E_INVALIDARG;
    // kind indexes m_lists, so anything past MHT_RECIPIENT_BCC is refused before the lookup.
    if (kind > MHT_RECIPIENT_BCC)
        return E_INVALID_DATA;
    // emplace leaves an existing entry unchanged, so adding the same address again returns
    // S_FALSE.
    const bool added = m_lists[kind].emplace(HeaderSafeText(address), HeaderSafeText(name)).second;
    return added ? S_OK : S_FALSE;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT CMHTMLEncoder::AddAttachment(const char* name, const BYTE* data, uint32_t length,
                                     uint32_t isInline, const char* contentId,
                                     uint32_t dataIsBase64) try {
    if (name == nullptr || data == nullptr || length == 0)
        return E_INVALIDARG;
    Attachment record;
    record.name = HeaderSafeText(name);
    // The extension is what follows the last '.': "a.b.png" gives "png", and "file." gives an
    // empty extension with hasExtension set.
    const size_t dot = record.name.rfind('.');
    if (dot != std::string::npos) {
        record.hasExtension = true;
        record.extension = record.name.substr(dot + 1);
    }
    if (dataIsBase64) {
        record.data.assign(reinterpret_cast<const char*>(data), length);
    } else {
        // Reserves 4 characters for each started group of 3 bytes; for example, 5 bytes give 4 *
        // ((5 + 2) / 3) = 8. The second resize cuts the string to the count Base64Encode returns.
        record.data.resize(4 * ((static_cast<size_t>(length) + 2) / 3));
        record.data.resize(Base64Encode(data, length, &record.data[0]));
    }
    record.isInline = isInline != 0;
    // A content id is kept only for inline parts; an inline part without one gets an empty
    // Content-Id line.
    if (record.isInline && contentId != nullptr)
        record.contentId = HeaderSafeText(contentId);
    m_attachments.push_back(std::move(record));
    return S_OK;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT CMHTMLEncoder::SetBody(const WCHAR* text, const char* charset, uint32_t isHtml) try {
    if (text == nullptr)
        return E_INVALIDARG;
    // The counted text's bytes are kept as they are, with no conversion, and are later written out
    // under the given charset label.
    std::string bytes(reinterpret_cast<const char*>(text), CountedStringByteLen(text));
    std::string name = HeaderSafeText(charset != nullptr ? charset : "utf-8");
    (isHtml ? m_html : m_plain).swap(bytes);
    (isHtml ? m_htmlCharset : m_plainCharset).swap(name);
    return S_OK;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

// Both boundaries from one clock value; a value whose boundary stands in a
// body or an attachment's text is passed over for the next one.
void CMHTMLEncoder::DrawBoundaries() {
    std::set<uint32_t> taken;
    CollectBoundaryValues(m_html, &taken);
    CollectBoundaryValues(m_plain, &taken);
    for (const Attachment& attachment : m_attachments)
        CollectBoundaryValues(attachment.data, &taken);
    uint32_t value = GetMonotonicMs();
    // Steps past every taken value, so the drawn hex value matches none that follows a mark in the
    // bodies or in the attachment data.
    while (taken.count(value) != 0)
        ++value;
    char text[40];
    // Both boundaries share the value and differ only in the digit after "Vyn": 1 for the related
    // part and 2 for the alternative part.
    snprintf(text, sizeof text, "----=_NextPart_Vyn%01d-%08X*", 1, value);
    m_related = text;
    snprintf(text, sizeof text, "----=_NextPart_Vyn%01d-%08X*", 2, value);
    m_alternative = text;
}

HRESULT CMHTMLEncoder::BuildHeader(uint32_t xUnsent, std::string* header) try {
    if (header == nullptr)
        return E_INVALIDARG;
    // At least one To recipient is required; the Cc and Bcc lists may be empty.
    if (m_lists[MHT_RECIPIENT_TO].empty())
        return E_NOT_INITIALIZED;
    char* dateLine = nullptr;
    size_t dateLength = 0;
    HRESULT hr = FormatMailDate(&dateLine, &dateLength);
    if (FAILED(hr))
        return hr;
    std::string date(dateLine, dateLength);
    free(dateLine);

    // Each kind's first address opens its header line, and later ones start with a space so they
    // continue the same header; two To entries give "To: A <a>," and " B <b>,", each ending in
    // CRLF.
    static const char* const kFirst[] = {"To: ", "Cc: ", "Bcc: "};
    std::string recipients;
    for (int kind = 0; kind < 3; ++kind) {
        bool first = true;
        for (const auto& entry : m_lists[kind]) {
            recipients += first ? kFirst[kind] : " ";
            recipients += entry.second + " <" + entry.first + ">,\r\n";
            first = false;
        }
    }
    // The boundaries are drawn here on every build, after the content is final. WriteBody reads
    // them, so it must run after this.
    DrawBoundaries();
    std::string text = "MIME-Version: 1.0\r\nSubject: ";
    text += m_subject;
    // The date text goes straight before "From: ", with no separator added here.
    text += "\r\n" + date + "From: " + m_sender + "\r\n" + recipients;
    if (xUnsent)
        text += "X-Unsent: 1\r\n";
    text += "Content-Type: multipart/related; boundary=\"" + m_related +
            "\"\r\n\r\nMultipart Mime Document\r\n\r\n--" + m_related +
            "\r\nContent-Type: multipart/alternative; boundary=\"" + m_alternative + "\"\r\n\r\n";
    header->swap(text);
    return S_OK;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

// Everything after the header, in order: the two text parts, each attachment
// in Base64 lines of 76 characters, the closing delimiter and the zero byte.
void CMHTMLEncoder::WriteBody(Sink* sink) const {
    const std::string alternativeDelimiter = "\r\n--" + m_alternative + "\r\n";
    const std::string relatedDelimiter = "\r\n--" + m_related + "\r\n";
    sink->Put(alternativeDelimiter);
    sink->Put("Content-Transfer-Encoding: 8bit\r\nContent-Type: text/html; charset=");
    sink->Put(CharsetParam(m_htmlCharset));
    sink->Put("\r\n\r\n");
    sink->Put(m_html);
    sink->Put(alternativeDelimiter);
    sink->Put("Content-Transfer-Encoding: 8bit\r\nContent-Type: text/plain; charset=");
    sink->Put(CharsetParam(m_plainCharset));
    sink->Put("\r\n\r\n");
    sink->Put(m_plain);
    // Closes the alternative part before the attachments follow as related parts.
    sink->Put("\r\n--" + m_alternative + "--\r\n\r\n");

    for (const Attachment& attachment : m_attachments) {
        sink->Put(relatedDelimiter);
        if (attachment.isInline) {
            sink->Put("Content-Id: " + attachment.contentId +
                      "\r\nContent-Transfer-Encoding: base64\r\nContent-Type: ");
            // An inline part's type is "image/" followed by its extension as a token; without an
            // extension it falls back to octet-stream.
            sink->Put(attachment.hasExtension ? "image/" + TokenText(attachment.extension)
                                              : std::string("application/octet-stream"));
            sink->Put("; name=" + QuotedParam(attachment.name) +
                      "\r\nContent-Disposition: inline\r\n\r\n");
        } else {
            // Only an extension of exactly "vyn" gets its own type; every other attachment is sent
            // as octet-stream.
            sink->Put(attachment.extension == "vyn" ? "Content-Type: application/x-vyn; name="
                                                    : "Content-Type: application/octet-stream; "
                                                      "name=");
            sink->Put(QuotedParam(attachment.name) +
                      "\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: "
                      "attachment\r\n\r\n");
        }
        const std::string& data = attachment.data;
        // Cuts the Base64 text into lines of 76 characters; for example, 160 characters give lines
        // of 76, 76 and 8, and the last line is followed by an empty line.
        for (size_t at = 0; at < data.size(); at += 76) {
            const size_t count = std::min<size_t>(76, data.size() - at);
            sink->Put(data.data() + at, count);
            sink->Put(at + count < data.size() ? "\r\n" : "\r\n\r\n");
        }
    }
    sink->Put("\r\n--" + m_related + "--\r\n\r\n");
    // The terminating zero is counted in both passes, so the allocation includes it.
    sink->Put("", 1);
}

HRESULT CMHTMLEncoder::BuildParts(uint32_t xUnsent, CountedString* message) try {
    if (message == nullptr)
        return E_INVALIDARG;
    std::string header;
    HRESULT hr = BuildHeader(xUnsent, &header);
    if (FAILED(hr))
        return hr;
    Sink counter(nullptr);
    // The counting pass must give exactly the bytes that the writing pass writes. Both run the
    // same const WriteBody over unchanged members, so they agree.
    WriteBody(&counter);
    const size_t total = header.size() + counter.Size();
    CountedString text = CountedStringAllocBytes(nullptr, total);
    if (text == nullptr)
        return E_OUTOFMEMORY;
    char* bytes = reinterpret_cast<char*>(text);
    memcpy(bytes, header.data(), header.size());
    Sink writer(bytes + header.size());
    WriteBody(&writer);
    *message = text;
    return S_OK;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

} // namespace

// Creates an encoder and returns it as iVQMHTEncoder through encoder.
HRESULT CreateMHTMLEncoder(iVQMHTEncoder** encoder) {
    return CVQInternalComRootTpl<CMHTMLEncoder>::CreateInstance(IID_iVQMHTEncoder,
                                                                reinterpret_cast<void**>(encoder));
}
