// The mail model: records read from messages, the preparation of the display
// body (images embedded, tags closed, local links neutralised, sizes scaled)
// and hostile bodies. CloseOpenTags is checked against a second, literal
// implementation made of QRegularExpression over random tag soup.
#include <gtest/gtest.h>

#include <QtCore/QDateTime>
#include <QtCore/QLocale>
#include <QtCore/QRegularExpression>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtXml/QDomDocument>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "mail/MHTMLEncoder.h"
#include "mail/MailModel.h"
#include "mail/internal/mailhtml.h"
#include "runtime/status.h"
#include "tests/mail/mail_support.h"
#include "tests/widgets/gui_fixture.h"
#include "widgets/QtUIHelpers.h"

using mailtest::Counted;

namespace {

// The algorithm in its plainest form: each regular expression as written,
// the working copy changed in place, the closing tag searched for in it.
// Tag names take digits after their first character ("h1" is one name).
QString ReferenceCloseOpenTags(const QString& block) {
    const QRegularExpression tagExpression(QStringLiteral("<([a-z:][a-z0-9:]*)[^>]*>"));
    const QRegularExpression unquoted(
        QStringLiteral("([a-z]+=)(?![ \t\r\n]*[\"'])([^<>\"'=]*?)([ >])"));
    const QRegularExpression selfClosing(QStringLiteral("(<\\w+)[^<]*?/>"));
    QString work = block;
    int offset = 0;
    QRegularExpressionMatchIterator it = tagExpression.globalMatch(block);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        QString tag = m.captured(0);
        tag.replace(unquoted, QStringLiteral("\\1\"\\2\"\\3"));
        if (tag.size() != m.capturedLength(0)) {
            work.replace(m.capturedStart(0) + offset, m.capturedLength(0), tag);
            offset += tag.size() - m.capturedLength(0);
        }
        const QString closing = QStringLiteral("</%1>").arg(m.captured(1));
        const int after = m.capturedEnd(0) + offset;
        if (work.indexOf(closing, after) < 0 && !selfClosing.match(m.captured(0)).hasMatch()) {
            work.insert(after, closing);
            offset += closing.size();
        }
    }
    return work;
}

struct Case {
    const char* input;
    const char* expected;
};

TEST(CloseOpenTags, QuotesAndClosesAsDescribed) {
    const Case cases[] = {
        {"<br>", "<br></br>"},
        {"<br/>", "<br/>"},
        {"<img src=a.png />", "<img src=\"a.png\" />"},
        {"<p>one<p>two</p>", "<p>one<p>two</p>"},
        {"<td width=100 class=x>", "<td width=\"100\" class=\"x\"></td>"},
        {"<td width=100 class=x>a</td>", "<td width=\"100\" class=\"x\">a</td>"},
        {"<a href=\"x\" title='y'>z</a>", "<a href=\"x\" title='y'>z</a>"},
        // Values quoted after white space, as writers wrap long tags.
        {"<a href= \"#x\" >z</a>", "<a href= \"#x\" >z</a>"},
        {"<a href=\n  \"u.html\">z</a>", "<a href=\n  \"u.html\">z</a>"},
        {"<a b=\t'c' d=e>", "<a b=\t'c' d=\"e\"></a>"},
        {"<a b= c>", "<a b=\"\" c></a>"},
        {"<a b=c=d e=>", "<a b=c=\"d\" e=\"\"></a>"},
        {"<P ALIGN=x><BR>", "<P ALIGN=x><BR>"},
        {"<o:p>x</o:p><o:p>", "<o:p>x</o:p><o:p></o:p>"},
        {"<h1 class=t>Title</h1><h2>", "<h1 class=\"t\">Title</h1><h2></h2>"},
        {"<1a><x9y>", "<1a><x9y></x9y>"},
        {"<!-- <b> --><i>", "<!-- <b></b> --><i></i>"},
        {"</div><div>", "</div><div></div>"},
        {"<div>a < b</div>", "<div>a < b</div>"},
        {"<p x=1<q>", "<p x=1<q></p>"},
        {"<b>unterminated <i", "<b></b>unterminated <i"},
        {"<span>\xc3\xa9<br>\xf0\x9f\x98\x80", "<span></span>\xc3\xa9<br></br>\xf0\x9f\x98\x80"},
    };
    for (const Case& c : cases) {
        const QString input = QString::fromUtf8(c.input);
        EXPECT_EQ(CloseOpenTags(input).toStdString(), c.expected) << c.input;
        EXPECT_EQ(ReferenceCloseOpenTags(input).toStdString(), c.expected) << c.input;
    }
}

// Random tag soup over the characters the expressions look at.
TEST(CloseOpenTags, SameAsTheRegularExpressionsOnRandomSoup) {
    const char* fragments[] = {"<", ">",  "/", "=",    "\"",   "'",  " ",   "a",  "b",  "br", "p",
                               ":", "x1", "1", "</a>", "</b>", "<a", "<br", "/>", "A=", "é",  "\n"};
    std::mt19937 rng(1234);
    for (int round = 0; round < 3000; ++round) {
        QString soup;
        const int length = 1 + static_cast<int>(rng() % 40);
        for (int i = 0; i < length; ++i)
            soup += QString::fromUtf8(fragments[rng() % (sizeof fragments / sizeof *fragments)]);
        ASSERT_EQ(CloseOpenTags(soup), ReferenceCloseOpenTags(soup)) << soup.toStdString();
    }
}

// Each of these is quadratic for a backtracking scan or an in-place insert;
// a few megabytes must go through in well under a second each.
// Blocks that made the expression form quadratic: a linear scan goes through
// each in a moment, a quadratic one would not end within the test's time-out
// (no clock is read here: a loaded machine must not fail the test).
TEST(CloseOpenTags, LargeHostileBlocksStayLinear) {
    const int n = 1 << 19;
    const QString letters(n, QLatin1Char('a'));
    const struct {
        const char* name;
        QString block;
    } cases[] = {
        {"long letter runs without '='", "<p " + letters + " b=c " + letters + " d=e>"},
        {"long unquoted value", "<p a=" + letters + ">"},
        {"many unclosed tags", QString("<br>").repeated(n / 4)},
        {"many tags closed at the end", QString("<b>").repeated(n / 3) + "</b>"},
        {"no '>' after the tags", QString("<a ").repeated(n / 3)},
    };
    for (const auto& c : cases) {
        const QString out = CloseOpenTags(c.block);
        EXPECT_GE(out.size(), c.block.size()) << c.name;
    }
}

// The tree as text with each element's attributes in name order.
std::string SortedAttributes(const QDomNode& node) {
    std::string text;
    if (node.isElement()) {
        const QDomNamedNodeMap attributes = node.attributes();
        std::vector<std::string> pairs;
        for (int i = 0; i < attributes.count(); ++i) {
            const QDomAttr a = attributes.item(i).toAttr();
            pairs.push_back(a.name().toStdString() + "=\"" + a.value().toStdString() + "\"");
        }
        std::sort(pairs.begin(), pairs.end());
        text += "<" + node.nodeName().toStdString();
        for (const auto& p : pairs)
            text += " " + p;
        text += ">";
    } else if (!node.isDocument()) {
        // Text, entity references, comments and the rest: their kind and content.
        text += "[" + std::to_string(node.nodeType()) + " " + node.nodeName().toStdString() + ":" +
                node.nodeValue().toStdString() + "]";
    }
    for (QDomNode child = node.firstChild(); !child.isNull(); child = child.nextSibling())
        text += SortedAttributes(child);
    if (node.isElement())
        text += "</" + node.nodeName().toStdString() + ">";
    return text;
}

class MailModelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { widgetstest::EnsureApp(); }
    // ScaleForScreen of the offscreen screen, as the rewrite must apply it.
    static QString Scaled(uint32_t pixels) { return QString::number(ScaleForScreen(pixels)); }
};

TEST_F(MailModelTest, RewriteBodyDomNeutralisesAndScales) {
    const std::string w40 = Scaled(40).toStdString(), h30 = Scaled(30).toStdString();
    const std::string max = Scaled(mailhtml::kMaxImageDimension).toStdString();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<body><img src=\" file:///home/u/a.png\"/></body>",
         "<body><img alt=\" file:///home/u/a.png\"/></body>"},
        {"<body><img src=\"FILE:///a.png\"/></body>", "<body><img src=\"FILE:///a.png\"/></body>"},
        {"<body><img alt=\"logo\" placeholder=\"cid:1\" src=\"data:x\"/></body>",
         "<body><img alt=\"logo;;;cid:1\" src=\"data:x\"/></body>"},
        {"<body><img placeholder=\"cid:1\"/></body>", "<body><img alt=\"cid:1\"/></body>"},
        {"<body><img src=\"file://x\" placeholder=\"cid:2\"/></body>",
         "<body><img alt=\"file://x;;;cid:2\"/></body>"},
        {"<body><img href=\" file://x\" title=\"t\"/></body>",
         "<body><img title=\" file://x\" title_back=\"t\"/></body>"},
        {"<body><p><a href=\"see file://x\">l</a></p></body>",
         "<body><p><a href=\"#none\" name=\"see file://x\" title=\"see "
         "file://x\">l</a></p></body>"},
        {"<body><a href=\"http://example.org/\">l</a></body>",
         "<body><a href=\"http://example.org/\">l</a></body>"},
        {"<body><IMG SRC=\"file:///a\"/><A HREF=\"file:///b\">l</A></body>",
         "<body><IMG SRC=\"file:///a\"/><A HREF=\"file:///b\">l</A></body>"},
        {"<body><img width=\"40\" height=\"30\"/></body>",
         "<body><img height=\"" + std::string(h30) + "\" width=\"" + w40 + "\"/></body>"},
        {"<body><img width=\"40px\" height=\"-5\"/></body>",
         "<body><img height=\"0\" width=\"40px\"/></body>"},
        {"<body><img width=\"99999999999\" height=\"2000000000\"/></body>",
         "<body><img height=\"" + max + "\" width=\"99999999999\"/></body>"},
        {"<body><p>a<b>b</p></b></body>", ""},
        {"<body>&nbsp;</body>", "<body>&nbsp;</body>"}, // QDom keeps the reference
        {"<body></body><body></body>", ""},
    };
    for (const auto& c : cases) {
        QString out;
        const HRESULT hr = RewriteBodyDom(QString::fromStdString(c.first), &out);
        if (c.second.empty()) {
            EXPECT_EQ(hr, E_INVALID_DATA) << c.first;
            continue;
        }
        ASSERT_EQ(hr, S_OK) << c.first;
        // QDom writes attributes in its own (hashed) order, which differs
        // between documents and runs: compare with the attributes sorted.
        QDomDocument got, want;
        ASSERT_TRUE(got.setContent(out));
        ASSERT_TRUE(want.setContent(QString::fromStdString(c.second)));
        EXPECT_EQ(SortedAttributes(got), SortedAttributes(want)) << c.first;
    }
    EXPECT_EQ(RewriteBodyDom(QStringLiteral("<body/>"), nullptr), E_INVALIDARG);
}

// Nesting past libxml2's limit is refused before the DOM, whose
// serialisation and destruction recurse (ten thousand levels crash it); just
// inside the limit is still read. The interop tests hold the limit against
// xmllint itself.
TEST_F(MailModelTest, RewriteBodyDomRefusesDeepNesting) {
    const int limit = mailhtml::kMaxElementDepth;
    const struct {
        int depth;
        const char* inner;
        HRESULT expected;
    } cases[] = {{limit - 1, "<img src=\"file:///x\"/>", S_OK},
                 {limit, "<img src=\"file:///x\"/>", E_INVALID_DATA},
                 {limit - 1, "<i a='>'><!--<b>--><![CDATA[<b>]]><?x <b>?></i>", S_OK},
                 {limit, "<i></i>", E_INVALID_DATA},
                 {limit, "", S_OK},
                 {300000, "", E_INVALID_DATA}};
    for (const auto& c : cases) {
        const QString xml =
            QString("<b>").repeated(c.depth) + c.inner + QString("</b>").repeated(c.depth);
        QString out;
        EXPECT_EQ(RewriteBodyDom(xml, &out), c.expected) << c.depth;
    }
}

// A message of raw parts; each part's body is followed by the CR LF that the
// reader keeps.
std::string Base64Of(const std::string& bytes) {
    return QByteArray::fromStdString(bytes).toBase64().toStdString();
}

std::string RawPart(const std::string& type, const std::string& headers, const std::string& body) {
    return "--=_b_=\r\nContent-Type: " + type + "\r\n" + headers + "\r\n" + body + "\r\n";
}

std::string RawMessage(const std::vector<std::string>& parts, const std::string& head = "") {
    std::string text =
        head + "Subject: s\r\nContent-Type: multipart/related; boundary=\"=_b_=\"\r\n\r\n";
    for (const std::string& part : parts)
        text += part;
    return text + "--=_b_=--\r\n";
}

struct Parsed {
    HRESULT hr = E_FAIL;
    uint32_t flag = 7;
    MailModel model;
    MailRecord record, display;
    Parsed(const std::string& text) {
        InitMailModel(&model);
        Counted message(text);
        hr = parseMhtMessage(&model, message.p, &flag);
        QList<MailRecord> records, displays;
        EXPECT_EQ(GetMailRecords(&model, &records), S_OK);
        EXPECT_EQ(GetDisplayRecords(&model, &displays), S_OK);
        if (SUCCEEDED(hr)) {
            EXPECT_EQ(records.size(), 1);
            EXPECT_EQ(displays.size(), 1);
        }
        if (!records.isEmpty()) {
            record = records[0];
            display = displays[0];
        }
    }
    ~Parsed() { FreeMailModel(&model); }
};

TEST_F(MailModelTest, RecordsTakeBodyAndCharsetFromTheRightParts) {
    const std::string plainLatin = RawPart("text/plain; charset=iso-8859-1", "", "plain \xe9");
    const std::string plainUtf8 = RawPart("text/plain; charset=utf-8", "", "second");
    const std::string html8 = RawPart("text/html; charset=utf-8", "", "<p>h\xc3\xa9</p>");
    const std::string htmlNone = RawPart("text/html", "", "<p>no charset \xc3\xa9</p>");
    const std::string html2 = RawPart("text/html; charset=utf-8", "", "<p>second</p>");
    const struct {
        const char* name;
        std::vector<std::string> parts;
        const char* body;
        uint32_t isHtml;
        const char* charset;
    } cases[] = {
        {"plain only", {plainLatin}, "plain \xc3\xa9", 0, "iso-8859-1"},
        {"plain first, html names a charset", {plainLatin, html8}, "<p>h\xc3\xa9</p>", 1, "utf-8"},
        {"html without charset read as UTF-8",
         {plainLatin, htmlNone},
         "<p>no charset \xc3\xa9</p>",
         1,
         ""},
        {"second html never taken", {html8, html2}, "<p>h\xc3\xa9</p>", 1, "utf-8"},
        {"second plain not taken", {plainLatin, plainUtf8}, "plain \xc3\xa9", 0, "iso-8859-1"},
    };
    for (const auto& c : cases) {
        Parsed p(RawMessage(c.parts));
        ASSERT_EQ(p.hr, S_OK) << c.name;
        // The line end before the delimiter line is not the body's.
        EXPECT_EQ(p.record.body.toStdString(), c.body) << c.name;
        EXPECT_EQ(p.record.isHtml, c.isHtml) << c.name;
        EXPECT_EQ(p.record.charset.toStdString(), c.charset) << c.name;
        EXPECT_EQ(p.flag, 0u) << c.name;
        if (!c.isHtml) {
            EXPECT_EQ(p.display.body, p.record.body) << c.name;
        }
    }
}

TEST_F(MailModelTest, UndecodedCharsetIsReadAsUtf8AndFlagged) {
    // The whole text, a NUL in it as U+FFFD (python's email package has no
    // reading of a charset it does not know).
    const struct {
        std::string part;
        const char* body;
    } cases[] = {
        {RawPart("text/html; charset=x-unknown", "", "<p>\xc3\xa9</p>"), "<p>\xc3\xa9</p>"},
        {RawPart("text/plain; charset=x-unknown", "", std::string("first\0\nsecond", 13)),
         "first\xEF\xBF\xBD\nsecond"},
        {RawPart("text/plain; charset=x-unknown", "Content-Transfer-Encoding: base64\r\n",
                 Base64Of(std::string("caf\xc3\xa9\0\nsecond", 13))),
         "caf\xc3\xa9\xEF\xBF\xBD\nsecond"},
    };
    for (const auto& c : cases) {
        Parsed p(RawMessage({c.part}));
        ASSERT_EQ(p.hr, S_OK) << c.body;
        EXPECT_EQ(p.flag, 1u) << c.body;
        EXPECT_EQ(p.record.body.toStdString(), c.body);
        EXPECT_EQ(p.record.charset.toStdString(), "") << c.body;
    }
}

TEST_F(MailModelTest, HeaderFieldsAndDate) {
    Parsed none(RawMessage({RawPart("text/plain; charset=utf-8", "", "x")}));
    EXPECT_EQ(none.record.dateText, QString());
    EXPECT_EQ(none.record.senderName, QString());
    EXPECT_EQ(none.record.senderAddress, QString());
    EXPECT_EQ(none.record.subject.toStdString(), "s");

    Parsed full(RawMessage({RawPart("text/plain; charset=utf-8", "", "x")},
                           "From: Ann <ann@example.org>\r\nTo: Bob <bob@example.org>, "
                           "<carl@example.org>\r\nCc: Eve <eve@example.org>\r\n"
                           "Date: Tue, 01 Dec 2026 10:00:30 +0100\r\n"));
    ASSERT_EQ(full.hr, S_OK);
    EXPECT_EQ(full.record.senderName.toStdString(), "Ann");
    EXPECT_EQ(full.record.senderAddress.toStdString(), "ann@example.org");
    ASSERT_EQ(full.record.to.size(), 2);
    EXPECT_EQ(full.record.to[1].name, QString());
    EXPECT_EQ(full.record.to[1].address.toStdString(), "carl@example.org");
    ASSERT_EQ(full.record.cc.size(), 1);
    const QDateTime when = QDateTime::fromSecsSinceEpoch(1796115630, Qt::LocalTime);
    EXPECT_EQ(full.record.dateText,
              QLocale::system().toString(when, QStringLiteral("dddd d MMM yyyy, hh:mm")));
}

TEST_F(MailModelTest, ImagesEmbeddedOnlyWhereTheyShould) {
    const std::string png = Base64Of("\x89PNG one"), gif = Base64Of("GIF89a two");
    const auto image = [](const std::string& type, const std::string& id, const std::string& b64) {
        return RawPart(type,
                       id.empty()
                           ? "Content-Transfer-Encoding: base64\r\n"
                           : "Content-Transfer-Encoding: base64\r\nContent-Id: " + id + "\r\n",
                       b64);
    };
    const std::string body = "<img src=\"cid:a\"><img src=\"cid:ab\"><img src=\"cid:a\">";
    const std::string html = RawPart("text/html; charset=utf-8", "", body);
    const std::string a = "placeholder=\"cid:a\" src=\"data:image/png;base64," + png + "\"";
    const std::string ab = "placeholder=\"cid:ab\" src=\"data:image/gif;base64," + gif + "\"";
    const struct {
        const char* name;
        std::vector<std::string> parts;
        std::string expected;
    } cases[] = {
        {"after the HTML, twice, id a prefix of another",
         {html, image("image/png", "a", png), image("image/gif", "ab", gif)},
         "<img " + a + "><img " + ab + "><img " + a + ">"},
        {"before the HTML but not first",
         {RawPart("text/plain; charset=utf-8", "", "p"), image("image/png", "a", png), html},
         "<img " + a + "><img src=\"cid:ab\"><img " + a + ">"},
        {"the very first part", {image("image/png", "a", png), html}, body},
        {"no content id", {html, image("image/png", "", png)}, body},
        // The reader hands out media types in lower case.
        {"upper-case type",
         {html, image("Image/PNG", "a", png)},
         "<img " + a + "><img src=\"cid:ab\"><img " + a + ">"},
        {"body not Base64", {html, image("image/png", "a", "x\" onload=\"y")}, body},
        {"type with a quote", {html, image("image/p\"ng", "a", png)}, body},
        {"Base64 over lines",
         {html, image("image/png", "a", png.substr(0, 4) + "\r\n" + png.substr(4))},
         "<img " + a + "><img src=\"cid:ab\"><img " + a + ">"},
    };
    for (const auto& c : cases) {
        Parsed p(RawMessage(c.parts));
        ASSERT_EQ(p.hr, S_OK) << c.name;
        EXPECT_EQ(p.record.body.toStdString(), c.expected) << c.name;
    }
}

// The same document with each element's attributes in name order.
std::string Canonical(const QString& xml) {
    QDomDocument document;
    if (!document.setContent(xml))
        return "<not XML>";
    return SortedAttributes(document);
}

TEST_F(MailModelTest, DisplayBodyPreparedOrLeftAsRead) {
    const struct {
        const char* name;
        const char* html;
        const char* block; // the rewritten body block; nullptr: the HTML as read
    } cases[] = {
        {"body rewritten in place",
         "<html><head><meta charset=utf-8></head><body bgcolor=white><p>x<br>"
         "<a href=file:///etc/passwd>l</a></body></html>",
         "<body bgcolor=\"white\"><p></p>x<br/>"
         "<a href=\"#none\" name=\"file:///etc/passwd\" title=\"file:///etc/passwd\">l</a></body>"},
        {"conditional blocks commented", "<body><![if !vml]><img src=x><![endif]></body>",
         "<body><!--[if !vml]>><img src=\"x\"></img><![endif]--></body>"},
        {"no closing body", "<body><a href=file:///x>l</a>", nullptr},
        {"upper-case BODY", "<BODY><a href=file:///x>l</a></BODY>", nullptr},
        {"closing before opening", "</body><body>", nullptr},
        {"misnested tags", "<body><b><i>x</b></i><a href=\"file:///x\">l</a></body>", nullptr},
    };
    for (const auto& c : cases) {
        Parsed p(RawMessage({RawPart("text/html; charset=utf-8", "", c.html)}));
        ASSERT_EQ(p.hr, S_OK) << c.name;
        const QString read = p.record.body;
        if (c.block == nullptr) {
            EXPECT_EQ(p.display.body, read) << c.name;
            continue;
        }
        const int start = read.indexOf("<body"), end = read.indexOf("</body>") + 7;
        const int tail = read.size() - end;
        const QString& shown = p.display.body;
        EXPECT_EQ(shown.left(start), read.left(start)) << c.name;
        EXPECT_EQ(shown.right(tail), read.right(tail)) << c.name;
        EXPECT_EQ(Canonical(shown.mid(start, shown.size() - start - tail)),
                  Canonical(QString::fromUtf8(c.block)))
            << c.name;
        EXPECT_EQ(p.display.subject, p.record.subject);
    }
}

TEST_F(MailModelTest, FailuresAndArguments) {
    MailModel model;
    InitMailModel(&model);
    uint32_t flag = 5;
    EXPECT_EQ(parseMhtMessage(nullptr, nullptr, &flag), E_INVALIDARG);
    EXPECT_EQ(parseMhtMessage(&model, nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(parseMhtMessage(&model, nullptr, &flag), E_INVALIDARG); // BuildFile's
    EXPECT_EQ(flag, 0u);
    iVQMHTParser* parser = nullptr;
    EXPECT_EQ(GetMailModelParser(&model, &parser), S_OK);
    EXPECT_NE(parser, nullptr); // kept after a failed read
    EXPECT_TRUE(model.records.isEmpty());
    Counted message(RawMessage({RawPart("text/plain; charset=utf-8", "", "x")}));
    EXPECT_EQ(parseMhtMessage(&model, message.p, &flag), E_UNEXPECTED);
    EXPECT_EQ(GetMailRecords(&model, nullptr), E_INVALIDARG);
    EXPECT_EQ(GetDisplayRecords(&model, nullptr), E_INVALIDARG);
    EXPECT_EQ(GetMailModelParser(&model, nullptr), E_INVALIDARG);
    FreeMailModel(&model);
    EXPECT_EQ(model.parser, nullptr);
    QString html, plain;
    EXPECT_EQ(BuildMailRecord(&model, nullptr, &html, &plain, &flag), E_INVALIDARG);
}

// A small part referenced far too often: the references past the bound
// stay as they are instead of making a body of gigabytes.
TEST_F(MailModelTest, EmbeddingIsBounded) {
    const std::string b64 = Base64Of(std::string(3 << 20, 'z')); // 4 MiB of Base64
    const int references = 40;                                   // would be 160 Mi characters
    std::string body;
    for (int i = 0; i < references; ++i)
        body += "<img src=\"cid:z\">";
    Parsed p(RawMessage({RawPart("text/html; charset=utf-8", "", body),
                         RawPart("image/png", "Content-Id: z\r\n", b64)}));
    ASSERT_EQ(p.hr, S_OK);
    EXPECT_LE(p.record.body.size(), mailhtml::kMaxEmbeddedHtmlChars);
    const int embedded = p.record.body.count(QStringLiteral("placeholder=\"cid:z\""));
    EXPECT_GT(embedded, 10);
    EXPECT_EQ(embedded + p.record.body.count(QStringLiteral("<img src=\"cid:z\">")), references);
}

// Body blocks as the model prepares them (CloseOpenTags, then the rewrite),
// written out exactly. The outputs are those of the earlier rewrite through
// Qt's DOM (QDomDocument::toString(0)), with two differences: attributes keep
// the order they were written in (the DOM wrote them in a hashed order) and
// a numeric reference beyond U+FFFF keeps its character (the DOM dropped
// it); nullptr: refused, so the block is shown as it stands.
TEST_F(MailModelTest, RewriteWritesBlocksAsTheDomDid) {
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        {"<body><p>one<p>two</p><br><td width=100 class=x>cell</body>", nullptr},
        {"<body><div><p>a<b>b</b></p> <p>c</p></div></body>",
         "<body>\n<div>\n<p>a<b>b</b>\n</p>\n<p>c</p>\n</div>\n</body>\n"},
        {"<body>text <b>bold</b> <i>it</i> end</body>",
         "<body>text <b>bold</b>\n<i>it</i> end</body>\n"},
        {"<body><p title='he said \"hi\"' class=\"a&amp;b &lt;c&gt; &#x41;&#66;\">x</p></body>",
         "<body>\n<p title=\"he said &quot;hi&quot;\" class=\"a&amp;b &lt;c> "
         "AB\">x</p>\n</body>\n"},
        {"<body><p title=\"a&nbsp;b\" lang=\"x&#10;y\tz\">q</p></body>",
         "<body>\n<p title=\"ab\" lang=\"x&#xa;y&#x9;z\">q</p>\n</body>\n"},
        {"<body title=\"a\r\nb\">line1\r\nline2</body>",
         "<body title=\"a&#xd;&#xa;b\">line1&#xd;\nline2</body>\n"},
        {"<body><!-- note --><p>x<!--c-->y</p><!-- a- --></body>",
         "<body>\n<!-- note -->\n<p>x<!--c-->y</p>\n<!-- a- -->\n</body>\n"},
        {"<body><!-- a -- b --></body>", nullptr},
        {"<body><![CDATA[ <b> & ]]>after</body>", "<body><![CDATA[ <b></b> & ]]>after</body>\n"},
        {"<body>a]]>b</body>", nullptr},
        {"<body><p class=MsoNormal>Hello<o:p></o:p></p><o:p>&nbsp;</o:p></body>",
         "<body>\n<p class=\"MsoNormal\">Hello<o:p/>\n</p>\n<o:p>\n&nbsp;</o:p>\n</body>\n"},
        {"<body>x &amp; y &lt; z &gt; w &quot; v &apos; u &#160;&#x1F600;</body>",
         "<body>x &amp; y &lt; z > w \" v ' u \xc2"
         "\xa0"
         "\xf0"
         "\x9f"
         "\x98"
         "\x80"
         "</body>\n"},
        {"<body><p>&nbsp;</p><p> &nbsp; </p><p>a&nbsp;b</p><p> &#160; </p></body>",
         "<body>\n<p>\n&nbsp;</p>\n<p>\n&nbsp;</p>\n<p>a&nbsp;b</p>\n<p/>\n</body>\n"},
        {"<body><script>if (a < b) x();</script></body>", nullptr},
        {"<body><script>var s = \"a > b\";</script><style>p > b { color: red }</style></body>",
         "<body>\n<script>var s = \"a > b\";</script>\n<style>p > b { color: red "
         "}</style>\n</body>\n"},
        {"<body><P ALIGN=x>upper</P></body>", nullptr},
        {"<BODY><P>x</P></BODY>", "<BODY>\n<P>x</P>\n</BODY>\n"},
        {"<body><DIV CLASS=\"c\">x</DIV></body>", "<body>\n<DIV CLASS=\"c\">x</DIV>\n</body>\n"},
        {"<body><p>a < b</p></body>", nullptr},
        {"<body>a & b</body>", nullptr},
        {"<body><p>x</P></body>", nullptr},
        {"<body><p a=\"1\" a=\"2\" b='3'>x</p></body>",
         "<body>\n<p a=\"2\" b=\"3\">x</p>\n</body>\n"},
        {"<body><?php echo 1 ?><p/></body>", "<body>\n<?php echo 1 ?>\n<p/>\n</body>\n"},
        {"<body><p>&#0;</p></body>", nullptr},
        {"<body></body><body></body>", nullptr},
        {"<body><t1><t2><t3>x</body>", "<body>\n<t1/>\n<t2/>\n<t3/>x</body>\n"},
        {"<body><h1 class=t>Title</h1><h2>Sub</body>",
         "<body>\n<h1 class=\"t\">Title</h1>\n<h2/>Sub</body>\n"},
        {"<body><p>\n</p><p/></body>", "<body>\n<p/>\n<p/>\n</body>\n"},
        // Rewritten attributes stay in place, new ones come last.
        {"<body><p><img title=t href=\"file://z\" class=c></p></body>",
         "<body>\n<p>\n<img title=\"file://z\" class=\"c\" title_back=\"t\"/>\n</p>\n</body>\n"},
        {"<body><a name=q href=\"http://file://x\">z</a></body>",
         "<body>\n<a name=\"http://file://x\" href=\"#none\" title=\"http://file://x\">z</a>\n"
         "</body>\n"},
        // The root element itself is not rewritten, as the DOM's lookup
        // below it did not.
        {"<img src=\"file:///x\"><img src=\"file:///y\"/></img>",
         "<img src=\"file:///x\">\n<img alt=\"file:///y\"/>\n</img>\n"},
        // What XML does not allow: references to characters it has no place
        // for, a second root, text after the root, a prolog, a document type.
        {"<body><p>&#xD800;&#1;</p></body>", nullptr},
        {"<body>x</body>trailing", nullptr},
        {"<?xml version=\"1.0\"?><body/>", nullptr},
        {"<!DOCTYPE html><body/>", nullptr},
        {"<body><p a=\"x<y\">z</p></body>", nullptr},
        {"<body><p 1a=\"x\">y</p></body>", nullptr},
        {"<body><p>x</p></body", nullptr},
    };
    for (const auto& c : cases) {
        QString out;
        const HRESULT hr = RewriteBodyDom(CloseOpenTags(QString::fromUtf8(c.input)), &out);
        if (c.expected == nullptr) {
            EXPECT_EQ(hr, E_INVALID_DATA) << c.input;
            continue;
        }
        ASSERT_EQ(hr, S_OK) << c.input;
        EXPECT_EQ(out.toStdString(), c.expected) << c.input;
    }
}

// Blocks that made the DOM round trip build an element (or a node) apiece:
// the streaming pass goes through each in a moment (no clock is read: a
// loaded machine must not fail the test) and gives the expected shape.
TEST_F(MailModelTest, RewriteOfLargeBlocksStaysLinear) {
    const int n = 1 << 19;
    QString distinct = QStringLiteral("<body>");
    for (int i = 0; i < 120000; ++i)
        distinct += QStringLiteral("<t%1>").arg(i);
    distinct += QStringLiteral("</body>");
    const QString letters(n, QLatin1Char('a'));
    QString attributes;
    for (int i = 0; i < 100000; ++i)
        attributes += QStringLiteral(" a%1=\"\"").arg(i);
    const struct {
        const char* name;
        QString block;
        const char* expectedEnd;
        int expectedSize;
    } cases[] = {
        {"120,000 distinct tags never closed", CloseOpenTags(distinct), "<t119999/>\n</body>\n",
         -1},
        {"one long text", "<body>" + letters + "</body>", "a</body>\n", n + 14},
        {"one long attribute value", "<body a=\"" + letters + "\"/>", "a\"/>\n", n + 13},
        {"one long comment", "<body><!--" + letters + "--></body>", "a-->\n</body>\n", n + 23},
        {"many undeclared entities", "<body>" + QString("&nbsp;").repeated(n / 6) + "</body>",
         "&nbsp;</body>\n", n / 6 * 6 + 15},
        {"a tag of 100,000 attributes", "<body" + attributes + "/>", "a99999=\"\"/>\n", -1},
        {"nesting just inside the bound",
         QString("<b>").repeated(mailhtml::kMaxElementDepth) +
             QString("</b>").repeated(mailhtml::kMaxElementDepth),
         "</b>\n</b>\n", 9 * (mailhtml::kMaxElementDepth - 1) + 5},
    };
    for (const auto& c : cases) {
        QString out;
        ASSERT_EQ(RewriteBodyDom(c.block, &out), S_OK) << c.name;
        EXPECT_TRUE(out.endsWith(QLatin1String(c.expectedEnd)))
            << c.name << ": " << out.right(40).toStdString();
        if (c.expectedSize >= 0) {
            EXPECT_EQ(out.size(), c.expectedSize) << c.name;
        }
    }
}

// Both bodies the model holds keep each embedded image's token: the image's
// data stays in the reader's part alone. The records handed out have the
// data in place, and so has the display body where the viewer puts it in.
TEST_F(MailModelTest, ImageDataIsHeldByTheReaderAlone) {
    const std::string b64 = Base64Of(std::string(3000, '\x5a'));
    const std::string html =
        "<html><body><p>x</p><img src=\"cid:a\"><img src=\"cid:a\"></body></html>";
    Parsed p(RawMessage({RawPart("text/html; charset=utf-8", "", html),
                         RawPart("image/png", "Content-Id: <a>\r\n", b64)}));
    ASSERT_EQ(p.hr, S_OK);
    const QString data = QString::fromStdString(b64);
    const QString uri = QStringLiteral("placeholder=\"cid:a\" src=\"data:image/png;base64,") + data;
    EXPECT_FALSE(p.model.records.at(0).body.contains(data));
    EXPECT_FALSE(p.model.displayRecords.at(0).body.contains(data));
    EXPECT_EQ(p.record.body.count(uri), 2);
    EXPECT_EQ(p.display.body.count(QStringLiteral("src=\"data:image/png;base64,") + data), 2);
    const auto withData = mailhtml::ImageDataOf(&p.model);
    ASSERT_TRUE(withData);
    EXPECT_EQ(withData(p.model.displayRecords.at(0).body), p.display.body);
    EXPECT_EQ(withData(QStringLiteral("no token")), QStringLiteral("no token"));
    FreeMailModel(&p.model);
    EXPECT_EQ(p.model.inlineImages, nullptr);
    EXPECT_FALSE(mailhtml::ImageDataOf(&p.model));
}

} // namespace
