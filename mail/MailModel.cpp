// The mail model and the preparation of a mail's HTML body for the viewer.
//
// The body block (from "<body" through "</body>") is made XML in two steps:
// CloseOpenTags quotes unquoted attribute values and closes tags that are
// never closed later, then RewriteBodyDom reads the block as XML in one
// streaming pass and writes it again with images and links rewritten. A
// block that is still not XML is shown as it stands (with its images
// embedded).
#include "mail/MailModel.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include <QtCore/QDateTime>
#include <QtCore/QHash>
#include <QtCore/QLocale>
#include <QtCore/QRandomGenerator>
#include <QtCore/QRegularExpression>
#include <QtCore/QVector>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>

#include "mail/internal/headertext.h"
#include "mail/internal/mailhtml.h"
#include "mail/internal/mailtext.h"
#include "runtime/trace.h"
#include "widgets/QtUIHelpers.h"

namespace {

QString FromWide(const WCHAR* text) {
    return text == nullptr ? QString() : QString::fromWCharArray(text);
}

// A counted string's wide text (its byte count, not a terminator, ends it).
QString CountedWide(const WCHAR* body) {
    if (body == nullptr)
        return QString();
    return QString::fromWCharArray(body,
                                   static_cast<int>(CountedStringByteLen(body) / sizeof(WCHAR)));
}

// A counted string's bytes, all of them, read as UTF-8 (each stretch that
// is not UTF-8 one U+FFFD).
QString CountedUtf8(const WCHAR* body) {
    if (body == nullptr)
        return QString();
    const std::string valid =
        ValidUtf8(std::string(reinterpret_cast<const char*>(body), CountedStringByteLen(body)));
    return QString::fromUtf8(valid.data(), static_cast<int>(std::min<size_t>(
                                               valid.size(), std::numeric_limits<int>::max())));
}

// A text as the mail shows it: a NUL (which python keeps, and which would end
// the text wherever it is handed on as a terminated string) as U+FFFD.
QString WithoutNul(QString text) {
    if (text.contains(QChar(0)))
        text.replace(QChar(0), QChar(QChar::ReplacementCharacter));
    return text;
}

// A text part's body as the reader gave it: wide text when it converted
// its charset, else (no charset named, or one it could not convert) its bytes
// read as UTF-8.
QString TextBody(iVQMHTFile* part) {
    if (part->GetCharset() == nullptr || part->IsUndecoded())
        return CountedUtf8(part->GetBody());
    return CountedWide(part->GetBody());
}

// The bytes a text part's body is written in: the reader hands out a
// transfer-encoded part with a charset as one character per byte.
std::string WrittenBytes(iVQMHTFile* part) {
    const WCHAR* body = part->GetBody();
    if (body == nullptr)
        return std::string();
    const size_t bytes = CountedStringByteLen(body);
    if (part->GetCharset() == nullptr || part->IsUndecoded())
        return std::string(reinterpret_cast<const char*>(body), bytes);
    std::string written(bytes / sizeof(WCHAR), '\0');
    for (size_t i = 0; i < written.size(); ++i)
        written[i] = static_cast<char>(body[i] <= 0xFF ? body[i] : '?');
    return written;
}

// A text part's characters: its transfer encoding (Base64,
// quoted-printable) decoded, then its charset read, a byte the charset
// leaves undefined as U+FFFD. *undecoded when the charset is one no
// converter knows: the bytes are then read as UTF-8.
QString DecodedPartText(iVQMHTFile* part, bool* undecoded) {
    *undecoded = part->IsUndecoded() != 0;
    if (!IsDecodableTransferEncoding(part->GetTransferEncoding()))
        return *undecoded ? CountedUtf8(part->GetBody()) : TextBody(part);
    const std::string written = WrittenBytes(part);
    const std::string bytes =
        DecodeTransferEncoding(written.data(), written.size(), part->GetTransferEncoding());
    if (part->GetCharset() != nullptr) {
        WCHAR* text = nullptr;
        size_t count = 0;
        const HRESULT hr =
            DecodeCharsetText(reinterpret_cast<const BYTE*>(bytes.data()), bytes.size(),
                              part->GetCharset(), &text, &count, UndefinedBytes::Replace);
        if (hr == S_OK) {
            const QString decoded = count <= static_cast<size_t>(std::numeric_limits<int>::max())
                                        ? QString::fromUcs4(reinterpret_cast<const uint*>(text),
                                                            static_cast<int>(count))
                                        : QString();
            free(text);
            return decoded;
        }
        free(text);
        *undecoded = true;
    }
    const std::string valid = ValidUtf8(bytes);
    return QString::fromUtf8(valid.data(), static_cast<int>(std::min<size_t>(
                                               valid.size(), std::numeric_limits<int>::max())));
}

// A text part as the mail shows it (the view, the reply's quote, the export):
// its characters, a NUL as U+FFFD.
QString PartText(iVQMHTFile* part, bool* undecoded) {
    return WithoutNul(DecodedPartText(part, undecoded));
}

MailPersonEntry Person(iVQMHTPerson* person) {
    return MailPersonEntry{FromWide(person->GetName()), FromWide(person->GetAddress())};
}

void TraceUndecoded(iVQMHTFile* part) {
    if (TraceIsOpen())
        TraceWrite(TraceGetGlobal(), kTracePlain, L"Unable to decode charset : %ls",
                   part->GetCharset() != nullptr ? part->GetCharset() : L"");
}

bool IsBase64Alphabet(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

bool IsLineBlank(unsigned char c) {
    return c == '\r' || c == '\n' || c == ' ' || c == '\t';
}

// An image part's body as the message holds it, up to the first zero byte.
QByteArray BodyBytes(iVQMHTFile* part) {
    const WCHAR* body = part->GetBody();
    if (body == nullptr)
        return QByteArray();
    const char* bytes = reinterpret_cast<const char*>(body);
    const size_t count = CountedStringByteLen(body);
    const void* zero = memchr(bytes, 0, count);
    const size_t length = zero != nullptr ? static_cast<const char*>(zero) - bytes : count;
    // A view of the part's bytes: the part outlives every use of it.
    return QByteArray::fromRawData(bytes, static_cast<int>(length));
}

// The length of an image part's base64 text for a data URI: its bytes with
// the line ends and blanks of the message's lines taken out (inside an XML
// attribute they would turn into blanks). 0 when anything else than the
// base64 alphabet is left, since such a body would end the attribute it is
// put in, and when it is longer than any body may grow.
int DataUriLength(iVQMHTFile* part) {
    const QByteArray bytes = BodyBytes(part);
    qint64 kept = 0;
    for (const char c : qAsConst(bytes)) {
        if (IsLineBlank(static_cast<unsigned char>(c)))
            continue;
        if (!IsBase64Alphabet(static_cast<unsigned char>(c)))
            return 0;
        ++kept;
    }
    return kept > mailhtml::kMaxEmbeddedHtmlChars ? 0 : static_cast<int>(kept);
}

// Writes the base64 text that DataUriLength counted.
QChar* WriteDataUri(iVQMHTFile* part, QChar* out) {
    const QByteArray bytes = BodyBytes(part);
    const char* c = bytes.constData();
    const char* const end = c + bytes.size();
    for (; c < end; ++c)
        if (!IsLineBlank(static_cast<unsigned char>(*c)))
            *out++ = QChar(static_cast<ushort>(static_cast<unsigned char>(*c)));
    return out;
}

bool SafeMediaType(const QString& type) {
    for (const QChar c : type)
        if (c.unicode() <= ' ' || c == QLatin1Char('"') || c == QLatin1Char('<') ||
            c == QLatin1Char('>') || c == QLatin1Char('&') || c == QLatin1Char('\''))
            return false;
    return true;
}

// The content id that a "cid:" reference names: its %-escapes decoded (as
// UTF-8); a reference written with the brackets, as our replies to such
// mails have written them, names the same id.
QString ReferencedContentId(const QString& reference) {
    if (!reference.contains(QLatin1Char('%')))
        return mailhtml::BareContentId(reference);
    return mailhtml::BareContentId(
        QString::fromUtf8(QByteArray::fromPercentEncoding(reference.toUtf8())));
}

// The image parts that may be embedded, by content id (compared as a "cid:"
// URL names it), each id's parts in the
// order in which they were met; an id's part is chosen (its first that gives
// a data URI) when the HTML first refers to it.
//
// The text is written with a short token in place of each image's base64
// text: the body block is closed and rewritten on that small text, and the
// megabytes of image data are written only where a text is handed out with
// them (Expand). A token is the image's number between a nonce drawn for
// each mail and a full stop, so that no text of the mail can name one.
class InlineImages {
public:
    InlineImages() {
        m_nonce = QStringLiteral("vynimage%1x")
                      .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'));
    }

    void Add(iVQMHTFile* part) {
        m_parts[mailhtml::BareContentId(FromWide(part->GetContentId()))].append(part);
    }
    bool IsEmpty() const { return m_parts.isEmpty(); }

    // The chosen image of a reference's id; -1 when no part of that id gives
    // one.
    int Choose(const QString& reference) {
        const QString contentId = ReferencedContentId(reference);
        auto known = m_chosen.constFind(contentId);
        if (known != m_chosen.constEnd())
            return known.value();
        int chosen = -1;
        for (iVQMHTFile* part : m_parts.value(contentId)) {
            const QString type = FromWide(part->GetContentType());
            if (!SafeMediaType(type))
                continue;
            const int length = DataUriLength(part);
            if (length == 0)
                continue;
            chosen = m_images.size();
            m_images.append(Image{part, type, length});
            break;
        }
        m_chosen.insert(contentId, chosen);
        return chosen;
    }
    const QString& Type(int image) const { return m_images[image].type; }
    int DataLength(int image) const { return m_images[image].dataLength; }
    QString Token(int image) const { return m_nonce + QString::number(image) + QLatin1Char('.'); }

    // The text with every token replaced by its image's base64 text, written
    // into one string of the final size.
    QString Expand(const QString& text) const {
        if (m_images.isEmpty())
            return text;
        struct Found {
            int at, end, image;
        };
        QVector<Found> found;
        qint64 size = text.size();
        for (int at = text.indexOf(m_nonce); at >= 0; at = text.indexOf(m_nonce, at + 1)) {
            int end = at + m_nonce.size();
            int image = 0;
            while (end < text.size() && text[end] >= QLatin1Char('0') &&
                   text[end] <= QLatin1Char('9') && image < m_images.size())
                image = image * 10 + (text[end++].unicode() - '0');
            if (end >= text.size() || text[end] != QLatin1Char('.') || image >= m_images.size())
                continue;
            ++end;
            found.append(Found{at, end, image});
            size += m_images[image].dataLength - (end - at);
        }
        if (found.isEmpty() || size > std::numeric_limits<int>::max())
            return text;
        QString out(static_cast<int>(size), Qt::Uninitialized);
        QChar* write = out.data();
        int from = 0;
        for (const Found& token : qAsConst(found)) {
            std::copy(text.constData() + from, text.constData() + token.at, write);
            write += token.at - from;
            write = WriteDataUri(m_images[token.image].part, write);
            from = token.end;
        }
        std::copy(text.constData() + from, text.constData() + text.size(), write);
        return out;
    }

private:
    struct Image {
        iVQMHTFile* part;
        QString type;
        int dataLength;
    };
    QString m_nonce;
    QHash<QString, QList<iVQMHTFile*>> m_parts;
    QHash<QString, int> m_chosen;
    QVector<Image> m_images;
};

// Replaces every reference src="cid:<id>" (the id running to the closing
// quote, so that id "a" leaves "cid:ab" alone) of a known image by a
// placeholder attribute with the reference and a src attribute with the data
// URI, its base64 text as the image's token; the closing quote stays. One
// pass over the text in document order; references that would grow the text
// with its images past kMaxEmbeddedHtmlChars stay as they are.
void EmbedImageTokens(InlineImages* images, QString* html) {
    if (images->IsEmpty())
        return;
    static const QString search = QStringLiteral("src=\"cid:");
    // The references are found first and the text written once at its final
    // size (appending piece by piece would hold the text twice or more while
    // it grows).
    struct Found {
        int at, end, image;
    };
    const auto prefix = [&](const Found& f) {
        return QStringLiteral("placeholder=\"cid:") +
               html->midRef(f.at + search.size(), f.end - f.at - search.size()) +
               QStringLiteral("\" src=\"data:") + images->Type(f.image) +
               QStringLiteral(";base64,");
    };
    std::vector<Found> found;
    qint64 grown = html->size();
    for (int at = html->indexOf(search); at >= 0; at = html->indexOf(search, at + search.size())) {
        const int idStart = at + search.size();
        const int end = html->indexOf(QLatin1Char('"'), idStart);
        if (end < 0)
            break;
        const QString contentId = html->mid(idStart, end - idStart);
        const int image = images->Choose(contentId);
        if (image < 0)
            continue;
        const Found f{at, end, image};
        const qint64 after = grown + prefix(f).size() + images->DataLength(image) - (end - at);
        if (after > mailhtml::kMaxEmbeddedHtmlChars)
            continue;
        grown = after;
        found.push_back(f);
    }
    if (found.empty())
        return;
    qint64 size = html->size();
    for (const Found& f : found)
        size += prefix(f).size() + images->Token(f.image).size() - (f.end - f.at);
    QString result;
    result.reserve(static_cast<int>(size));
    int from = 0;
    for (const Found& f : found) {
        result += html->midRef(from, f.at - from);
        result += prefix(f);
        result += images->Token(f.image);
        from = f.end;
    }
    result += html->midRef(from);
    *html = result;
}

void CommentConditionals(QString* html) {
    html->replace(QStringLiteral("<![if !vml]"), QStringLiteral("<!--[if !vml]>"));
    html->replace(QStringLiteral("<![endif]>"), QStringLiteral("<![endif]-->"));
}

bool IsLower(ushort c) {
    return c >= 'a' && c <= 'z';
}

bool IsXmlSpace(ushort c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The unquoted-attribute rewrite of one tag: every match of
// ([a-z]+=)(?![ \t\r\n]*["'])([^<>"'=]*?)([ >]) becomes \1"\2"\3. A value
// that is already quoted after white space ("href=\n  "x"", as HTML writers
// wrap long tags) is left alone: quoting the blanks before it would leave the
// real value behind as a broken attribute. The tag s[0, n) is appended to
// out so rewritten. Written as a scan (same matches,
// left to right, each search going on after the last match) so that a long
// run of letters costs one pass, not one pass per letter.
void AppendQuotingAttributes(const QChar* s, int n, QString* out) {
    int copied = 0;
    int i = 0;
    while (i < n) {
        if (!IsLower(s[i].unicode())) {
            ++i;
            continue;
        }
        int run = i;
        while (run < n && IsLower(s[run].unicode()))
            ++run;
        // Any start inside the run reaches the same "=" and value.
        if (run >= n || s[run] != QLatin1Char('=')) {
            i = run;
            continue;
        }
        int v = run + 1;
        while (v < n && IsXmlSpace(s[v].unicode()))
            ++v;
        if (v < n && (s[v] == QLatin1Char('"') || s[v] == QLatin1Char('\''))) {
            i = run + 1;
            continue;
        }
        v = run + 1;
        bool matched = false;
        for (; v < n; ++v) {
            const ushort c = s[v].unicode();
            if (c == ' ' || c == '>') {
                matched = true;
                break;
            }
            if (c == '<' || c == '"' || c == '\'' || c == '=')
                break;
        }
        if (!matched) {
            i = run + 1;
            continue;
        }
        out->append(s + copied, run + 1 - copied);
        out->append(QLatin1Char('"'));
        out->append(s + run + 1, v - run - 1);
        out->append(QLatin1Char('"'));
        out->append(s[v]);
        copied = i = v + 1;
    }
    out->append(s + copied, n - copied);
}

} // namespace

// The images whose tokens the model's record bodies keep (the model holds
// them, and the reader their parts, for as long as the records).
struct MailInlineImages {
    InlineImages images;
};

// The tag expression "<([a-z:][a-z0-9:]*)[^>]*>" is scanned by hand, with
// the same matches: a "<", a lower-case letter or colon and the longest run of
// them and digits after it, then everything up to the next ">". Each search
// goes on after the last match. Digits belong to the name so that the
// headings "<h1>" to "<h6>" are closed by their own closing tags, not by an
// inserted "</h>" that would break the block. Since the text after the current tag has not been
// changed yet, "the closing tag follows later in the working copy" is "it follows the tag's end in
// the block", answered from the last position of each closing tag, all of them found in one pass
// before (a search per tag name would cost a pass over the block per distinct name).
namespace {

// The characters of a tag name after its first, as the tag scan takes them.
bool IsTagNameChar(QChar c) {
    return IsLower(c.unicode()) || c.isDigit() || c == QLatin1Char(':');
}

// The start of the last "</name>" of each name in the block.
QHash<QStringRef, int> LastClosingTags(const QStringRef& block) {
    QHash<QStringRef, int> last;
    const QChar* s = block.constData();
    const int n = block.size();
    for (int i = block.indexOf(QLatin1String("</")); i >= 0;
         i = block.indexOf(QLatin1String("</"), i + 2)) {
        int end = i + 2;
        while (end < n && IsTagNameChar(s[end]))
            ++end;
        if (end < n && end > i + 2 && s[end] == QLatin1Char('>'))
            last.insert(block.mid(i + 2, end - i - 2), i);
    }
    return last;
}

// CloseOpenTags on a part of a text, without a copy of it.
QString CloseOpenTagsIn(const QStringRef& block) {
    static const QRegularExpression selfClosing(QStringLiteral("(<\\w+)[^<]*?/>"));
    const QChar* s = block.constData();
    const int n = block.size();
    QString out;
    out.reserve(n + n / 8);
    const QHash<QStringRef, int> lastClosing = LastClosingTags(block);
    int copied = 0;
    int i = 0;
    while (i < n) {
        if (s[i] != QLatin1Char('<')) {
            ++i;
            continue;
        }
        int nameEnd = i + 1;
        if (nameEnd < n && (IsLower(s[nameEnd].unicode()) || s[nameEnd] == QLatin1Char(':'))) {
            ++nameEnd;
            while (nameEnd < n && (IsLower(s[nameEnd].unicode()) || s[nameEnd].isDigit() ||
                                   s[nameEnd] == QLatin1Char(':')))
                ++nameEnd;
        }
        if (nameEnd == i + 1) {
            ++i;
            continue;
        }
        const int close = block.indexOf(QLatin1Char('>'), nameEnd);
        if (close < 0)
            break; // no later "<" has a ">" after it either
        const int end = close + 1;
        out.append(s + copied, i - copied);
        AppendQuotingAttributes(s + i, end - i, &out);
        copied = end;

        const QStringRef name = block.mid(i + 1, nameEnd - i - 1);
        const bool closedLater = lastClosing.value(name, -1) >= end;
        if (!closedLater && !(s[end - 2] == QLatin1Char('/') &&
                              selfClosing.match(block.mid(i, end - i)).hasMatch())) {
            out.append(QLatin1String("</"));
            out.append(name);
            out.append(QLatin1Char('>'));
        }
        i = end;
    }
    out.append(s + copied, n - copied);
    return out;
}

} // namespace

QString CloseOpenTags(const QString& block) {
    return CloseOpenTagsIn(QStringRef(&block));
}

namespace {

// The screen factor of a preparation off the GUI thread, taken on the GUI
// thread before it started; below 0 on the GUI thread, which asks the screen.
thread_local float t_screenFactor = -1.0f;

uint32_t ScaleImageSize(uint32_t pixels) {
    if (t_screenFactor < 0)
        return ScaleForScreen(pixels);
    return static_cast<uint32_t>(t_screenFactor * static_cast<float>(pixels));
}

bool StartsWithFile(const QString& value) {
    return value.trimmed().startsWith(QLatin1String("file://"));
}

// One attribute of a start tag, its references resolved.
struct Attribute {
    QString name;
    QString value;
    bool removed = false;
};

// The attributes of one start tag in the order written; setting a new one
// appends it. Found by name through an index, so that a tag of many
// attributes costs no more than its length.
class Attributes {
public:
    void Clear() {
        m_list.clear();
        m_index.clear();
    }
    const std::vector<Attribute>& List() const { return m_list; }
    QString Get(const QString& name) const {
        const int at = m_index.value(name, -1);
        return at >= 0 ? m_list[at].value : QString();
    }
    void Set(const QString& name, const QString& value) {
        const int at = m_index.value(name, -1);
        if (at >= 0) {
            m_list[at].value = value;
            return;
        }
        m_index.insert(name, static_cast<int>(m_list.size()));
        m_list.push_back(Attribute{name, value, false});
    }
    void Remove(const QString& name) {
        const int at = m_index.value(name, -1);
        if (at < 0)
            return;
        m_list[at].removed = true;
        m_index.remove(name);
    }

private:
    std::vector<Attribute> m_list;
    QHash<QString, int> m_index;
};

void ScaleDimension(Attributes* image, const QString& name) {
    bool ok = false;
    const int value = image->Get(name).toInt(&ok, 10);
    if (!ok)
        return;
    // Negative sizes become 0, huge ones the largest size kept.
    const int held = qBound(0, value, mailhtml::kMaxImageDimension);
    image->Set(name, QString::number(ScaleImageSize(static_cast<uint32_t>(held))));
}

void RewriteImage(Attributes* image) {
    const QString src = image->Get(QStringLiteral("src"));
    if (StartsWithFile(src)) {
        image->Set(QStringLiteral("alt"), src);
        image->Remove(QStringLiteral("src"));
    }
    const QString placeholder = image->Get(QStringLiteral("placeholder"));
    if (!placeholder.isEmpty()) {
        const QString alt = image->Get(QStringLiteral("alt"));
        image->Set(QStringLiteral("alt"),
                   alt.isEmpty() ? placeholder : alt + QStringLiteral(";;;") + placeholder);
        image->Remove(QStringLiteral("placeholder"));
    }
    const QString href = image->Get(QStringLiteral("href"));
    if (StartsWithFile(href)) {
        image->Set(QStringLiteral("title_back"), image->Get(QStringLiteral("title")));
        image->Set(QStringLiteral("title"), href);
        image->Remove(QStringLiteral("href"));
    }
    ScaleDimension(image, QStringLiteral("width"));
    ScaleDimension(image, QStringLiteral("height"));
}

void RewriteLink(Attributes* link) {
    const QString href = link->Get(QStringLiteral("href"));
    if (!href.contains(QLatin1String("file://")))
        return;
    link->Set(QStringLiteral("title"), href);
    link->Set(QStringLiteral("name"), href);
    link->Set(QStringLiteral("href"), QStringLiteral("#none"));
}

bool IsXmlBlank(QChar c) {
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') ||
           c == QLatin1Char('\r');
}

// Where a character may stand in a name, as Qt's XML reader classes it
// (ASCII by table, the rest by Unicode category).
enum NameClass { kNotName, kNameStart, kNameOnly };

NameClass ClassOf(QChar c) {
    const ushort u = c.unicode();
    if (u < 128) {
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u == ':')
            return kNameStart;
        if ((u >= '0' && u <= '9') || u == '.' || u == '-')
            return kNameOnly;
        return kNotName;
    }
    const QChar::Category category = c.category();
    if ((category >= QChar::Letter_Uppercase && category <= QChar::Letter_Other) ||
        category == QChar::Number_Letter)
        return kNameStart;
    if ((category >= QChar::Number_DecimalDigit && category <= QChar::Number_Other) ||
        (category >= QChar::Mark_NonSpacing && category <= QChar::Mark_Enclosing))
        return kNameOnly;
    return kNotName;
}

bool IsXmlChar(uint code) {
    return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
           (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
}

// Appends text escaped as the DOM's writer escapes it: "<" and "&" always,
// ">" after "]]", a carriage return as a reference; in an attribute value
// also the double quote, line feed and tab.
void AppendEscaped(const QString& text, bool attribute, QString* out) {
    const QChar* s = text.constData();
    const int n = text.size();
    int copied = 0;
    for (int i = 0; i < n; ++i) {
        const ushort c = s[i].unicode();
        const char* with = nullptr;
        if (c == '<')
            with = "&lt;";
        else if (c == '&')
            with = "&amp;";
        else if (c == '>' && i >= 2 && s[i - 1] == QLatin1Char(']') && s[i - 2] == QLatin1Char(']'))
            with = "&gt;";
        else if (c == '\r')
            with = "&#xd;";
        else if (attribute && c == '"')
            with = "&quot;";
        else if (attribute && c == '\n')
            with = "&#xa;";
        else if (attribute && c == '\t')
            with = "&#x9;";
        if (with == nullptr)
            continue;
        out->append(s + copied, i - copied);
        out->append(QLatin1String(with));
        copied = i + 1;
    }
    out->append(s + copied, n - copied);
}

// One pass over the body block as XML, writing it again as Qt's DOM wrote
// the document it read (toString(0)): character data that is all white
// space dropped, references to XML's five entities and numeric references
// resolved, other references kept in text and dropped in attribute values,
// an element without children written as an empty-element tag, a line end
// after every element, comment and processing instruction that no text
// follows. Images and links are rewritten on the way (the root element
// itself is not, as the DOM's lookup below the root did not). Refuses what
// is not well-formed XML, and elements nested deeper than kMaxElementDepth;
// the stack of open elements is the only state that grows, so the pass is
// linear in the text.
class BodyStream {
public:
    BodyStream(const QString& xml, QString* out)
        : m_xml(xml), m_s(xml.constData()), m_n(xml.size()), m_out(*out) {}

    bool Run() {
        // Empty elements get shorter and text keeps its length: the text
        // rarely grows.
        m_out.reserve(m_n);
        while (m_i < m_n) {
            const QChar c = m_s[m_i];
            if (c == QLatin1Char('<')) {
                if (!FlushText() || !Markup())
                    return false;
            } else if (c == QLatin1Char('&')) {
                if (m_open.empty() || !Reference())
                    return false;
            } else {
                int j = m_i;
                while (j < m_n && m_s[j] != QLatin1Char('<') && m_s[j] != QLatin1Char('&'))
                    ++j;
                // "]]>" may not stand in character data.
                const QStringRef run = m_xml.midRef(m_i, j - m_i);
                if (run.contains(QLatin1String("]]>")))
                    return false;
                m_text.append(run);
                m_i = j;
            }
        }
        if (!FlushText() || !m_rootDone || !m_open.empty())
            return false;
        if (m_newlinePending)
            m_out.append(QLatin1Char('\n'));
        return true;
    }

private:
    bool At(const char* text) const {
        const int length = static_cast<int>(strlen(text));
        return m_i + length <= m_n && m_xml.midRef(m_i, length) == QLatin1String(text);
    }
    void SkipBlanks() {
        while (m_i < m_n && IsXmlBlank(m_s[m_i]))
            ++m_i;
    }
    // A name at the position; empty (and nothing taken) when none starts there.
    QStringRef Name() {
        if (m_i >= m_n || ClassOf(m_s[m_i]) != kNameStart)
            return QStringRef();
        const int start = m_i++;
        while (m_i < m_n && ClassOf(m_s[m_i]) != kNotName)
            ++m_i;
        return m_xml.midRef(start, m_i - start);
    }

    // Before a node that is not text: the pending start tag ends, and a
    // line end is written after it and after the node before.
    void BeforeOtherNode() {
        if (m_startPending)
            m_out.append(QLatin1Char('>'));
        if (m_startPending || m_newlinePending)
            m_out.append(QLatin1Char('\n'));
        m_startPending = m_newlinePending = false;
    }
    void BeforeTextNode() {
        if (m_startPending)
            m_out.append(QLatin1Char('>'));
        m_startPending = m_newlinePending = false;
    }

    bool FlushText() {
        if (m_text.isEmpty())
            return true;
        bool blank = true;
        for (const QChar c : qAsConst(m_text))
            if (!c.isSpace()) {
                blank = false;
                break;
            }
        if (!blank) {
            if (m_open.empty())
                return false; // text outside the root element
            BeforeTextNode();
            AppendEscaped(m_text, false, &m_out);
        }
        m_text.clear();
        return true;
    }

    // A reference at the "&": XML's five entities and numeric references
    // give their character to *value; another name is handed out in *name.
    bool ReadReference(QString* value, QStringRef* name) {
        ++m_i;
        if (m_i < m_n && m_s[m_i] == QLatin1Char('#')) {
            ++m_i;
            const bool hex = m_i < m_n && m_s[m_i] == QLatin1Char('x');
            if (hex)
                ++m_i;
            uint code = 0;
            int digits = 0;
            for (; m_i < m_n; ++m_i, ++digits) {
                const ushort u = m_s[m_i].unicode();
                int digit = -1;
                if (u >= '0' && u <= '9')
                    digit = u - '0';
                else if (hex && u >= 'a' && u <= 'f')
                    digit = u - 'a' + 10;
                else if (hex && u >= 'A' && u <= 'F')
                    digit = u - 'A' + 10;
                if (digit < 0)
                    break;
                code = code * (hex ? 16 : 10) + static_cast<uint>(digit);
                if (code > 0x10FFFF)
                    return false;
            }
            if (digits == 0 || m_i >= m_n || m_s[m_i] != QLatin1Char(';') || !IsXmlChar(code))
                return false;
            ++m_i;
            if (QChar::requiresSurrogates(code)) {
                value->append(QChar(QChar::highSurrogate(code)));
                value->append(QChar(QChar::lowSurrogate(code)));
            } else {
                value->append(QChar(static_cast<ushort>(code)));
            }
            return true;
        }
        const QStringRef entity = Name();
        if (entity.isEmpty() || m_i >= m_n || m_s[m_i] != QLatin1Char(';'))
            return false;
        ++m_i;
        static const struct {
            const char* name;
            char c;
        } kPredefined[] = {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
        for (const auto& p : kPredefined)
            if (entity == QLatin1String(p.name)) {
                value->append(QLatin1Char(p.c));
                return true;
            }
        *name = entity;
        return true;
    }

    bool Reference() {
        QStringRef name;
        if (!ReadReference(&m_text, &name))
            return false;
        if (name.isEmpty())
            return true;
        // An entity the document does not declare stays a reference of its own.
        if (!FlushText())
            return false;
        BeforeOtherNode();
        m_out.append(QLatin1Char('&'));
        m_out.append(name);
        m_out.append(QLatin1Char(';'));
        return true;
    }

    bool Markup() {
        if (At("<!--")) {
            const int end = m_xml.indexOf(QLatin1String("--"), m_i + 4);
            if (end < 0 || end + 2 >= m_n || m_s[end + 2] != QLatin1Char('>'))
                return false;
            BeforeOtherNode();
            m_out.append(QLatin1String("<!--"));
            m_out.append(m_s + m_i + 4, end - m_i - 4);
            if (end > m_i + 4 && m_s[end - 1] == QLatin1Char('-'))
                m_out.append(QLatin1Char(' '));
            m_out.append(QLatin1String("-->"));
            m_newlinePending = true;
            m_i = end + 3;
            return true;
        }
        if (At("<![CDATA[")) {
            const int end = m_xml.indexOf(QLatin1String("]]>"), m_i + 9);
            if (m_open.empty() || end < 0)
                return false;
            BeforeTextNode();
            m_out.append(m_s + m_i, end + 3 - m_i);
            m_i = end + 3;
            return true;
        }
        if (At("<!"))
            return false; // a declaration: no body block has one
        if (At("<?"))
            return Instruction();
        if (At("</"))
            return EndTag();
        return StartTag();
    }

    bool Instruction() {
        m_i += 2;
        const QStringRef target = Name();
        if (target.isEmpty() || target.compare(QLatin1String("xml"), Qt::CaseInsensitive) == 0)
            return false;
        int dataStart = m_i;
        if (!At("?>")) {
            if (m_i >= m_n || !IsXmlBlank(m_s[m_i]))
                return false;
            SkipBlanks();
            dataStart = m_i;
        }
        const int end = m_xml.indexOf(QLatin1String("?>"), dataStart);
        if (end < 0)
            return false;
        BeforeOtherNode();
        m_out.append(QLatin1String("<?"));
        m_out.append(target);
        m_out.append(QLatin1Char(' '));
        m_out.append(m_s + dataStart, end - dataStart);
        m_out.append(QLatin1String("?>\n"));
        m_i = end + 2;
        return true;
    }

    bool EndTag() {
        m_i += 2;
        const QStringRef name = Name();
        SkipBlanks();
        if (name.isEmpty() || m_i >= m_n || m_s[m_i] != QLatin1Char('>') || m_open.empty() ||
            name != m_open.back())
            return false;
        ++m_i;
        CloseElement();
        return true;
    }

    void CloseElement() {
        if (m_startPending) {
            m_out.append(QLatin1String("/>"));
            m_startPending = false;
        } else {
            if (m_newlinePending)
                m_out.append(QLatin1Char('\n'));
            m_out.append(QLatin1String("</"));
            m_out.append(m_open.back());
            m_out.append(QLatin1Char('>'));
        }
        m_newlinePending = true;
        m_open.pop_back();
        if (m_open.empty())
            m_rootDone = true;
    }

    bool StartTag() {
        ++m_i;
        const QStringRef name = Name();
        if (name.isEmpty() || (m_open.empty() && m_rootDone) ||
            static_cast<int>(m_open.size()) + 1 > mailhtml::kMaxElementDepth)
            return false;
        m_attributes.Clear();
        bool empty = false;
        for (;;) {
            SkipBlanks();
            if (m_i >= m_n)
                return false;
            if (m_s[m_i] == QLatin1Char('>')) {
                ++m_i;
                break;
            }
            if (At("/>")) {
                m_i += 2;
                empty = true;
                break;
            }
            const QStringRef attribute = Name();
            if (attribute.isEmpty())
                return false;
            SkipBlanks();
            if (m_i >= m_n || m_s[m_i] != QLatin1Char('='))
                return false;
            ++m_i;
            SkipBlanks();
            if (m_i >= m_n || (m_s[m_i] != QLatin1Char('"') && m_s[m_i] != QLatin1Char('\'')))
                return false;
            const QChar quote = m_s[m_i++];
            QString value;
            for (;;) {
                if (m_i >= m_n || m_s[m_i] == QLatin1Char('<'))
                    return false;
                if (m_s[m_i] == quote) {
                    ++m_i;
                    break;
                }
                if (m_s[m_i] == QLatin1Char('&')) {
                    // Undeclared entities are left out of the value.
                    QStringRef ignored;
                    if (!ReadReference(&value, &ignored))
                        return false;
                    continue;
                }
                int j = m_i;
                while (j < m_n && m_s[j] != quote && m_s[j] != QLatin1Char('<') &&
                       m_s[j] != QLatin1Char('&'))
                    ++j;
                value.append(m_s + m_i, j - m_i);
                m_i = j;
            }
            m_attributes.Set(attribute.toString(), value);
        }
        if (!m_open.empty()) {
            if (name == QLatin1String("img"))
                RewriteImage(&m_attributes);
            else if (name == QLatin1String("a"))
                RewriteLink(&m_attributes);
        }
        BeforeOtherNode();
        m_out.append(QLatin1Char('<'));
        m_out.append(name);
        for (const Attribute& a : m_attributes.List()) {
            if (a.removed)
                continue;
            m_out.append(QLatin1Char(' '));
            m_out.append(a.name);
            m_out.append(QLatin1String("=\""));
            AppendEscaped(a.value, true, &m_out);
            m_out.append(QLatin1Char('"'));
        }
        m_startPending = true;
        m_open.push_back(name);
        if (empty)
            CloseElement();
        return true;
    }

    const QString& m_xml;
    const QChar* const m_s;
    const int m_n;
    QString& m_out;
    int m_i = 0;
    QString m_text;                 // character data not yet written, references resolved
    std::vector<QStringRef> m_open; // the open elements' names, innermost last
    Attributes m_attributes;        // of the start tag being read
    bool m_rootDone = false;
    bool m_startPending = false;   // a start tag written without its ">"
    bool m_newlinePending = false; // a line end is due unless text follows
};

} // namespace

HRESULT RewriteBodyDom(const QString& xml, QString* rewritten) {
    if (rewritten == nullptr)
        return E_INVALIDARG;
    QString out;
    if (!BodyStream(xml, &out).Run())
        return E_INVALID_DATA;
    *rewritten = out;
    return S_OK;
}

// Parts are examined by index from 0. Once the HTML part is found the scan
// starts again at index 1, so that images standing before the HTML part are
// embedded too (all but the very first part).
// *html is the HTML text with the images' tokens; the record's body has them
// expanded.
namespace {

HRESULT BuildRecordWithTokens(MailModel* model, iVQMHTParser* reader, QString* html, QString* plain,
                              uint32_t* charsetUndecoded, InlineImages* images, bool expandRecord) {
    MailRecord record;
    if (iVQMHTPerson* from = reader->GetFrom()) {
        record.senderName = FromWide(from->GetName());
        record.senderAddress = FromWide(from->GetAddress());
    }
    if (const int64_t date = reader->GetDate()) {
        const QDateTime when = QDateTime::fromSecsSinceEpoch(date, Qt::LocalTime);
        record.dateText =
            QLocale::system().toString(when, QStringLiteral("dddd d MMM yyyy, hh:mm"));
    }
    record.subject = FromWide(reader->GetSubject());
    for (iVQMHTPerson* person : reader->GetTo())
        record.to.append(Person(person));
    for (iVQMHTPerson* person : reader->GetCc())
        record.cc.append(Person(person));

    QString htmlText, plainText, charset;
    uint32_t undecoded = 0;
    bool htmlTaken = false;
    const QList<iVQMHTFile*> parts = reader->GetParts();
    for (int index = 0; index < parts.size(); ++index) {
        iVQMHTFile* part = parts[index];
        const QString type = FromWide(part->GetContentType());
        if (!htmlTaken && htmlText.isEmpty() && type == QLatin1String("text/html")) {
            bool partUndecoded = false;
            htmlText = PartText(part, &partUndecoded);
            if (partUndecoded) {
                undecoded = 1;
                TraceUndecoded(part);
            } else {
                charset = FromWide(part->GetCharset());
            }
            CommentConditionals(&htmlText);
            htmlTaken = true;
            index = 0; // the loop's step makes it 1
        } else if (plainText.isEmpty() && type == QLatin1String("text/plain")) {
            bool partUndecoded = false;
            plainText = PartText(part, &partUndecoded);
            if (partUndecoded) {
                undecoded = 1;
                TraceUndecoded(part);
            } else if (charset.isEmpty()) {
                charset = FromWide(part->GetCharset());
            }
        } else if (!htmlText.isEmpty() && type.startsWith(QLatin1String("image/")) &&
                   part->GetContentId() != nullptr && part->GetBody() != nullptr) {
            images->Add(part);
        }
    }
    EmbedImageTokens(images, &htmlText);

    record.body =
        !htmlText.isEmpty() ? (expandRecord ? images->Expand(htmlText) : htmlText) : plainText;
    record.isHtml = htmlText.isEmpty() ? 0 : 1;
    record.charset = charset;
    model->records.append(record);
    *html = htmlText;
    *plain = plainText;
    *charsetUndecoded = undecoded;
    return S_OK;
}

} // namespace

HRESULT BuildMailRecord(MailModel* model, iVQMHTParser* reader, QString* html, QString* plain,
                        uint32_t* charsetUndecoded) {
    if (model == nullptr || reader == nullptr || html == nullptr || plain == nullptr ||
        charsetUndecoded == nullptr)
        return E_INVALIDARG;
    InlineImages images;
    const HRESULT hr =
        BuildRecordWithTokens(model, reader, html, plain, charsetUndecoded, &images, true);
    if (SUCCEEDED(hr) && !html->isEmpty())
        *html = model->records.last().body;
    return hr;
}

void InitMailModel(MailModel* model) {
    if (model == nullptr)
        return;
    model->parser = nullptr;
    model->records.clear();
    model->displayRecords.clear();
    model->inlineImages.reset();
}

HRESULT parseMhtMessage(MailModel* model, const WCHAR* message, uint32_t* charsetUndecoded) {
    if (model == nullptr || charsetUndecoded == nullptr)
        return E_INVALIDARG;
    *charsetUndecoded = 0;
    if (model->parser != nullptr)
        return E_UNEXPECTED;
    // The reader and the texts shown share the converters of the mail's charsets.
    CharsetConverterScope converters;
    HRESULT hr = CreateMHTMLParser(&model->parser);
    if (FAILED(hr))
        return hr;
    hr = model->parser->BuildFile(message);
    if (FAILED(hr))
        return hr;
    // The body block is closed and rewritten with the images' tokens in it.
    // Both records keep the tokens (GetMailRecords and GetDisplayRecords put
    // the data in, the viewer each image's where it prepares the image): the
    // megabytes of a large image stay in the reader's part alone.
    QString html, plain;
    uint32_t undecoded = 0;
    auto held = std::make_shared<MailInlineImages>();
    hr = BuildRecordWithTokens(model, model->parser, &html, &plain, &undecoded, &held->images,
                               false);
    if (FAILED(hr))
        return hr;
    model->inlineImages = held;
    model->displayRecords = model->records;
    *charsetUndecoded = undecoded;
    if (html.isEmpty())
        return S_OK;
    // The display body is the whole HTML text unless its body block is
    // rewritten.
    QString shown = html;
    const int start = html.indexOf(QLatin1String("<body"));
    int end = html.indexOf(QLatin1String("</body>"));
    if (start >= 0 && end >= 0 && start < end + 7) {
        end += 7;
        QString rewritten;
        HRESULT rewrite;
        {
            const QString closed = CloseOpenTagsIn(html.midRef(start, end - start));
            rewrite = RewriteBodyDom(closed, &rewritten);
        }
        // A block that is still not XML is shown as it stands.
        if (SUCCEEDED(rewrite)) {
            shown.clear();
            shown.reserve(start + rewritten.size() + (html.size() - end));
            shown.append(html.constData(), start);
            shown.append(rewritten);
            shown.append(html.constData() + end, html.size() - end);
        }
    }
    model->displayRecords[0].body = shown;
    return S_OK;
}

QString mailhtml::BareContentId(const QString& id) {
    const QString trimmed = id.trimmed();
    if (trimmed.size() >= 2 && trimmed.startsWith(QLatin1Char('<')) &&
        trimmed.endsWith(QLatin1Char('>')))
        return trimmed.mid(1, trimmed.size() - 2);
    return trimmed;
}

float mailhtml::ScreenFactor() {
    const QList<QScreen*> screens = QGuiApplication::screens();
    if (!screens.isEmpty())
        return static_cast<float>(screens.first()->physicalDotsPerInchX()) / 96.0f;
    // Without a screen the helper keeps the factor it last had.
    const uint32_t probe = 96 * 1000;
    return static_cast<float>(ScaleForScreen(probe)) / static_cast<float>(probe);
}

HRESULT mailhtml::ParseMhtMessageWithScreenFactor(MailModel* model, const WCHAR* message,
                                                  uint32_t* charsetUndecoded, float screenFactor) {
    const float saved = t_screenFactor;
    t_screenFactor = screenFactor;
    const HRESULT hr = parseMhtMessage(model, message, charsetUndecoded);
    t_screenFactor = saved;
    return hr;
}

std::function<QString(const QString&)> mailhtml::ImageDataOf(const MailModel* model) {
    if (model == nullptr || model->inlineImages == nullptr)
        return nullptr;
    std::shared_ptr<const MailInlineImages> held = model->inlineImages;
    return [held](const QString& text) { return held->images.Expand(text); };
}

HRESULT GetMailRecords(MailModel* model, QList<MailRecord>* records) {
    if (model == nullptr || records == nullptr)
        return E_INVALIDARG;
    *records = model->records;
    if (model->inlineImages != nullptr && !records->isEmpty() && records->first().isHtml == 1)
        (*records)[0].body = model->inlineImages->images.Expand(records->first().body);
    return S_OK;
}

HRESULT GetDisplayRecords(MailModel* model, QList<MailRecord>* records) {
    if (model == nullptr || records == nullptr)
        return E_INVALIDARG;
    *records = model->displayRecords;
    if (model->inlineImages != nullptr && !records->isEmpty() && records->first().isHtml == 1)
        (*records)[0].body = model->inlineImages->images.Expand(records->first().body);
    return S_OK;
}

HRESULT GetMailModelParser(MailModel* model, iVQMHTParser** parser) {
    if (model == nullptr || parser == nullptr)
        return E_INVALIDARG;
    *parser = model->parser;
    return S_OK;
}

void FreeMailModel(MailModel* model) {
    if (model == nullptr)
        return;
    model->inlineImages.reset(); // before the parts it names go
    if (model->parser != nullptr)
        model->parser->Release();
    InitMailModel(model);
}
