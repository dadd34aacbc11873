// The mail model and the preparation of a mail's HTML body for the viewer.
//
// The body block (from "<body" through "</body>") is made XML in two steps:
// CloseOpenTags quotes unquoted attribute values and closes tags that are
// never closed later, then RewriteBodyDom reads the block with Qt's DOM and
// rewrites images and links. A block the DOM still refuses is shown as it
// stands (with its images embedded).
#include "mail/MailModel.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <QtCore/QDateTime>
#include <QtCore/QHash>
#include <QtCore/QLocale>
#include <QtCore/QRandomGenerator>
#include <QtCore/QRegularExpression>
#include <QtCore/QVector>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtXml/QDomDocument>

#include "mail/internal/mailhtml.h"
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

// A counted string's bytes up to the first zero byte, read as UTF-8.
QString CountedUtf8(const WCHAR* body) {
    if (body == nullptr)
        return QString();
    const char* bytes = reinterpret_cast<const char*>(body);
    const size_t count = CountedStringByteLen(body);
    const void* zero = memchr(bytes, 0, count);
    const size_t length = zero != nullptr ? static_cast<const char*>(zero) - bytes : count;
    return QString::fromUtf8(bytes, static_cast<int>(length));
}

// A text part's body: wide text when the reader converted its charset, else
// (no charset named, or one it could not convert) its bytes read as UTF-8.
QString TextBody(iVQMHTFile* part) {
    if (part->GetCharset() == nullptr || part->IsUndecoded())
        return CountedUtf8(part->GetBody());
    return CountedWide(part->GetBody());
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
// The text is first written with a short token in place of each image's
// base64 text: the body block is closed and rewritten on that small text, and
// the megabytes of image data are written once, into the finished text
// (Expand). A token is the image's number between a nonce drawn for each
// mail and a full stop, so that no text of the mail can name one.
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
    QString result;
    int from = 0;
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
        const QString prefix = QStringLiteral("placeholder=\"cid:") + contentId +
                               QStringLiteral("\" src=\"data:") + images->Type(image) +
                               QStringLiteral(";base64,");
        const qint64 after = grown + prefix.size() + images->DataLength(image) - (end - at);
        if (after > mailhtml::kMaxEmbeddedHtmlChars)
            continue;
        grown = after;
        result += html->midRef(from, at - from);
        result += prefix;
        result += images->Token(image);
        from = end;
    }
    if (from == 0)
        return;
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
QHash<QStringRef, int> LastClosingTags(const QString& block) {
    QHash<QStringRef, int> last;
    const QChar* s = block.constData();
    const int n = block.size();
    for (int i = block.indexOf(QLatin1String("</")); i >= 0;
         i = block.indexOf(QLatin1String("</"), i + 2)) {
        int end = i + 2;
        while (end < n && IsTagNameChar(s[end]))
            ++end;
        if (end < n && end > i + 2 && s[end] == QLatin1Char('>'))
            last.insert(block.midRef(i + 2, end - i - 2), i);
    }
    return last;
}

} // namespace

QString CloseOpenTags(const QString& block) {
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

        const QStringRef name = block.midRef(i + 1, nameEnd - i - 1);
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

namespace {

// Whether the elements of the text nest deeper than kMaxElementDepth (an
// empty-element tag counting as one level below its parent). A plain scan:
// comments, CDATA sections, processing instructions and declarations are
// skipped, quoted attribute values may hold ">". For well-formed XML it gives
// the true depth; anything else the DOM refuses anyway.
bool NestsTooDeep(const QString& xml) {
    const QChar* s = xml.constData();
    const int n = xml.size();
    const auto skipPast = [&](int from, const char* text) {
        const int at = xml.indexOf(QLatin1String(text), from);
        return at < 0 ? n : at + static_cast<int>(strlen(text));
    };
    int depth = 0;
    int i = xml.indexOf(QLatin1Char('<'));
    while (i >= 0 && i < n) {
        const QStringRef rest = xml.midRef(i);
        if (rest.startsWith(QLatin1String("<!--"))) {
            i = skipPast(i + 4, "-->");
        } else if (rest.startsWith(QLatin1String("<![CDATA["))) {
            i = skipPast(i + 9, "]]>");
        } else if (rest.startsWith(QLatin1String("<?"))) {
            i = skipPast(i + 2, "?>");
        } else if (rest.startsWith(QLatin1String("<!"))) {
            i = skipPast(i + 2, ">");
        } else if (rest.startsWith(QLatin1String("</"))) {
            --depth;
            i = skipPast(i + 2, ">");
        } else {
            int j = i + 1;
            ushort quote = 0;
            for (; j < n; ++j) {
                const ushort c = s[j].unicode();
                if (quote != 0) {
                    if (c == quote)
                        quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
            }
            if (j >= n)
                break;
            if (depth + 1 > mailhtml::kMaxElementDepth)
                return true;
            if (s[j - 1] != QLatin1Char('/'))
                ++depth;
            i = j + 1;
        }
        if (i < n)
            i = xml.indexOf(QLatin1Char('<'), i);
    }
    return false;
}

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

void ScaleDimension(QDomElement* image, const QString& name) {
    bool ok = false;
    const int value = image->attribute(name).toInt(&ok, 10);
    if (!ok)
        return;
    // Negative sizes become 0, huge ones the largest size kept.
    const int held = qBound(0, value, mailhtml::kMaxImageDimension);
    image->setAttribute(name, QString::number(ScaleImageSize(static_cast<uint32_t>(held))));
}

void RewriteImage(QDomElement* image) {
    const QString src = image->attribute(QStringLiteral("src"));
    if (StartsWithFile(src)) {
        image->setAttribute(QStringLiteral("alt"), src);
        image->removeAttribute(QStringLiteral("src"));
    }
    const QString placeholder = image->attribute(QStringLiteral("placeholder"));
    if (!placeholder.isEmpty()) {
        const QString alt = image->attribute(QStringLiteral("alt"));
        image->setAttribute(QStringLiteral("alt"), alt.isEmpty()
                                                       ? placeholder
                                                       : alt + QStringLiteral(";;;") + placeholder);
        image->removeAttribute(QStringLiteral("placeholder"));
    }
    const QString href = image->attribute(QStringLiteral("href"));
    if (StartsWithFile(href)) {
        image->setAttribute(QStringLiteral("title_back"),
                            image->attribute(QStringLiteral("title")));
        image->setAttribute(QStringLiteral("title"), href);
        image->removeAttribute(QStringLiteral("href"));
    }
    ScaleDimension(image, QStringLiteral("width"));
    ScaleDimension(image, QStringLiteral("height"));
}

void RewriteLink(QDomElement* link) {
    const QString href = link->attribute(QStringLiteral("href"));
    if (!href.contains(QLatin1String("file://")))
        return;
    link->setAttribute(QStringLiteral("title"), href);
    link->setAttribute(QStringLiteral("name"), href);
    link->setAttribute(QStringLiteral("href"), QStringLiteral("#none"));
}

// The elements of that name below root, in document order.
QVector<QDomElement> Elements(const QDomElement& root, const QString& name) {
    const QDomNodeList nodes = root.elementsByTagName(name);
    QVector<QDomElement> elements;
    elements.reserve(nodes.size());
    for (int i = 0; i < nodes.size(); ++i)
        elements.append(nodes.at(i).toElement());
    return elements;
}

} // namespace

HRESULT RewriteBodyDom(const QString& xml, QString* rewritten) {
    if (rewritten == nullptr)
        return E_INVALIDARG;
    if (NestsTooDeep(xml))
        return E_INVALID_DATA;
    QDomDocument document;
    if (!document.setContent(xml, false))
        return E_INVALID_DATA;
    // The lists are taken whole before any change: a node list of Qt's DOM is
    // built again on each access after the document changed.
    const QDomElement root = document.documentElement();
    for (QDomElement image : Elements(root, QStringLiteral("img")))
        RewriteImage(&image);
    for (QDomElement link : Elements(root, QStringLiteral("a")))
        RewriteLink(&link);
    *rewritten = document.toString(0);
    return S_OK;
}

// Parts are examined by index from 0. Once the HTML part is found the scan
// starts again at index 1, so that images standing before the HTML part are
// embedded too (all but the very first part).
// *html is the HTML text with the images' tokens; the record's body has them
// expanded.
namespace {

HRESULT BuildRecordWithTokens(MailModel* model, iVQMHTParser* reader, QString* html, QString* plain,
                              uint32_t* charsetUndecoded, InlineImages* images) {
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
            if (part->IsUndecoded()) {
                htmlText = CountedUtf8(part->GetBody());
                undecoded = 1;
                TraceUndecoded(part);
            } else {
                htmlText = TextBody(part);
                charset = FromWide(part->GetCharset());
            }
            CommentConditionals(&htmlText);
            htmlTaken = true;
            index = 0; // the loop's step makes it 1
        } else if (plainText.isEmpty() && type == QLatin1String("text/plain")) {
            if (part->IsUndecoded()) {
                plainText = CountedUtf8(part->GetBody());
                undecoded = 1;
                TraceUndecoded(part);
            } else {
                plainText = TextBody(part);
                if (charset.isEmpty())
                    charset = FromWide(part->GetCharset());
            }
        } else if (!htmlText.isEmpty() && type.startsWith(QLatin1String("image/")) &&
                   part->GetContentId() != nullptr && part->GetBody() != nullptr) {
            images->Add(part);
        }
    }
    EmbedImageTokens(images, &htmlText);

    record.body = htmlText.isEmpty() ? plainText : images->Expand(htmlText);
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
    const HRESULT hr = BuildRecordWithTokens(model, reader, html, plain, charsetUndecoded, &images);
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
}

HRESULT parseMhtMessage(MailModel* model, const WCHAR* message, uint32_t* charsetUndecoded) {
    if (model == nullptr || charsetUndecoded == nullptr)
        return E_INVALIDARG;
    *charsetUndecoded = 0;
    if (model->parser != nullptr)
        return E_UNEXPECTED;
    HRESULT hr = CreateMHTMLParser(&model->parser);
    if (FAILED(hr))
        return hr;
    hr = model->parser->BuildFile(message);
    if (FAILED(hr))
        return hr;
    // The body block is closed and rewritten with the images' tokens in it;
    // their data goes into the finished text.
    QString html, plain;
    uint32_t undecoded = 0;
    InlineImages images;
    hr = BuildRecordWithTokens(model, model->parser, &html, &plain, &undecoded, &images);
    if (FAILED(hr))
        return hr;
    model->displayRecords = model->records;
    *charsetUndecoded = undecoded;
    if (html.isEmpty())
        return S_OK;

    const int start = html.indexOf(QLatin1String("<body"));
    int end = html.indexOf(QLatin1String("</body>"));
    if (start < 0 || end < 0)
        return S_OK; // the display body is the whole HTML text already
    end += 7;
    if (start >= end)
        return S_OK;
    QString rewritten;
    {
        // The cut-out block goes before the DOM reads the closed one.
        const QString closed = CloseOpenTags(html.mid(start, end - start));
        if (FAILED(RewriteBodyDom(closed, &rewritten)))
            return S_OK;
    }
    QString shown;
    shown.reserve(start + rewritten.size() + (html.size() - end));
    shown.append(html.constData(), start);
    shown.append(rewritten);
    shown.append(html.constData() + end, html.size() - end);
    rewritten.clear();
    model->displayRecords[0].body = images.Expand(shown);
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

HRESULT GetMailRecords(MailModel* model, QList<MailRecord>* records) {
    if (model == nullptr || records == nullptr)
        return E_INVALIDARG;
    *records = model->records;
    return S_OK;
}

HRESULT GetDisplayRecords(MailModel* model, QList<MailRecord>* records) {
    if (model == nullptr || records == nullptr)
        return E_INVALIDARG;
    *records = model->displayRecords;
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
    if (model->parser != nullptr)
        model->parser->Release();
    InitMailModel(model);
}
