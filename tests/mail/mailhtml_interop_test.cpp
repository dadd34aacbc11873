// The mail model's HTML preparation against programs we did not write:
// xmllint (libxml2) judges the blocks that CloseOpenTags makes, base64 and
// cmp check the embedded images against the bytes python's email package put
// into the message, and Qt's own rich-text writer and the HTML files of the
// Debian packages the tests install give bodies to prepare.
#include <gtest/gtest.h>

#include <QtCore/QRegularExpression>
#include <QtGui/QTextCursor>
#include <QtGui/QTextDocument>
#include <QtGui/QTextTable>
#include <QtXml/QDomDocument>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "mail/MHTMLEncoder.h"
#include "mail/MailModel.h"
#include "mail/internal/mailhtml.h"
#include "tests/mail/mail_support.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"
#include "tests/widgets/gui_fixture.h"

using mailtest::Counted;

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The block from "<body" through "</body>", as the model cuts it; empty
// when there is none.
QString BodyBlock(const QString& html) {
    const int start = html.indexOf(QLatin1String("<body"));
    const int end = html.indexOf(QLatin1String("</body>"));
    if (start < 0 || end < 0 || start >= end + 7)
        return QString();
    return html.mid(start, end + 7 - start);
}

class MailHtmlInterop : public ::testing::Test {
protected:
    static void SetUpTestSuite() { widgetstest::EnsureApp(); }
    void SetUp() override {
        if (!vyntest::HaveProgram("xmllint"))
            GTEST_SKIP() << "xmllint (libxml2-utils) is not installed";
    }
    // xmllint's verdict on each text as an XML document, from one shell so
    // that its messages stay out of the test's output.
    std::vector<bool> XmllintAccepts(const std::vector<QString>& documents) {
        std::vector<std::string> argv = {
            "sh", "-c", "for f; do xmllint --noout \"$f\" >/dev/null 2>&1; echo $?; done", "sh"};
        for (size_t i = 0; i < documents.size(); ++i)
            argv.push_back(
                dir_.write("block" + std::to_string(i) + ".xml", documents[i].toStdString()));
        std::istringstream codes(vyntest::RunProgram(argv).output);
        std::vector<bool> verdicts;
        for (int code; codes >> code;)
            verdicts.push_back(code == 0);
        EXPECT_EQ(verdicts.size(), documents.size());
        verdicts.resize(documents.size());
        return verdicts;
    }
    bool XmllintAccepts(const QString& xml) { return XmllintAccepts(std::vector<QString>{xml})[0]; }
    // xmllint's first message on each text ("file:line: parser error : "
    // cut off), empty where it reads the text as XML.
    std::vector<std::string> XmllintFirstErrors(const std::vector<QString>& documents) {
        std::vector<std::string> argv = {
            "sh", "-c",
            "for f; do if xmllint --noout \"$f\" >/dev/null 2>\"$f.err\"; then echo; "
            "else head -n 1 \"$f.err\" | grep . || echo '?'; fi; done",
            "sh"};
        for (size_t i = 0; i < documents.size(); ++i)
            argv.push_back(
                dir_.write("doc" + std::to_string(i) + ".xml", documents[i].toStdString()));
        std::istringstream lines(vyntest::RunProgram(argv).output);
        std::vector<std::string> errors;
        for (std::string line; std::getline(lines, line);) {
            const size_t cut = line.find(" error : ");
            errors.push_back(cut == std::string::npos ? line : line.substr(cut + 9));
        }
        EXPECT_EQ(errors.size(), documents.size());
        errors.resize(documents.size());
        return errors;
    }
    static MailRecord Display(const std::string& message, MailRecord* read) {
        MailModel model;
        InitMailModel(&model);
        Counted bytes(message);
        uint32_t flag = 0;
        EXPECT_EQ(parseMhtMessage(&model, bytes.p, &flag), S_OK);
        QList<MailRecord> records, displays;
        GetMailRecords(&model, &records);
        GetDisplayRecords(&model, &displays);
        FreeMailModel(&model);
        if (records.isEmpty())
            return MailRecord();
        *read = records[0];
        return displays[0];
    }
    vyntest::TempDir dir_;
};

std::string HtmlMessage(const std::string& html) {
    return "Subject: s\r\nContent-Type: multipart/related; boundary=\"=_b_=\"\r\n\r\n"
           "--=_b_=\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" +
           html + "\r\n--=_b_=--\r\n";
}

// Bodies as mail programs write them: Word's unquoted attributes, its
// conditional blocks and "o:p" elements, bare "<br>", "<img>" and "<hr>",
// paragraphs never closed, values quoted after a wrapped "=", and what Qt's
// rich-text writer (our composer's) makes of a document with a table, a list,
// a link and an image.
std::vector<std::string> OurFixtures() {
    std::vector<std::string> fixtures = {
        "<html><head><meta charset=utf-8></head><body lang=EN-US link=blue vlink=purple>"
        "<div class=WordSection1><p class=MsoNormal>Hello<o:p></o:p></p>"
        "<p class=MsoNormal><![if !vml]><img width=120 height=40 src=\"cid:image001.png\" "
        "alt=logo><![endif]><o:p></o:p></p></div></body></html>",
        "<body bgcolor=white text=black><p>First<br>second</p><p>third<hr>"
        "<table border=0 cellpadding=2><tr><td width=100 class=x>a<td align=right>b</table>"
        "<font face=Arial size=2 color=#336699>c</font><img src=x.png>"
        "<a href=file:///etc/passwd>local</a> <a href=http://example.org/>web</a></body>",
        "<body><blockquote type=cite><div dir=ltr>quoted<br></div></blockquote>"
        "<ul><li>one<li>two</ul><span style=\"color: red\">x</span></body>",
        // Long tags wrapped by their writer: values quoted after white space.
        "<body><p>read <a href=\n  \"userdb.html\">man userdb</a></p><dl><dt><code>"
        "<a href= \"#XML_ParserCreate\"\n>XML_ParserCreate</a></code></dt></dl></body>",
    };
    QTextDocument document;
    QTextCursor cursor(&document);
    cursor.insertHtml(QStringLiteral("<p>Dear <b>Bob</b>, see <a href=\"http://example.org/?a=1"
                                     "&amp;b=2\">this</a> &amp; that:</p>"));
    cursor.insertList(QTextListFormat::ListDisc);
    cursor.insertText(QStringLiteral("item \u00e9\u00a0\u20ac <x>"));
    cursor.insertBlock();
    QTextTable* table = cursor.insertTable(2, 2);
    table->cellAt(0, 0).firstCursorPosition().insertText(QStringLiteral("cell"));
    cursor.movePosition(QTextCursor::End);
    QTextImageFormat image;
    image.setName(QStringLiteral("cid:img1"));
    image.setWidth(40);
    image.setHeight(30);
    cursor.insertImage(image);
    fixtures.push_back(document.toHtml().toStdString());
    return fixtures;
}

TEST_F(MailHtmlInterop, OurFixturesBecomeXml) {
    std::vector<QString> documents;
    for (const std::string& html : OurFixtures()) {
        MailRecord read;
        const MailRecord shown = Display(HtmlMessage(html), &read);
        const QString block = BodyBlock(read.body);
        ASSERT_FALSE(block.isEmpty()) << html;
        const QString shownBlock = BodyBlock(shown.body);
        EXPECT_NE(shownBlock, block) << "not rewritten: " << html;
        EXPECT_FALSE(shownBlock.contains(QLatin1String("href=\"file:"))) << html;
        documents.push_back(CloseOpenTags(block));
        documents.push_back(shownBlock);
    }
    const std::vector<bool> verdicts = XmllintAccepts(documents);
    for (size_t i = 0; i < documents.size(); ++i)
        EXPECT_TRUE(verdicts[i]) << documents[i].toStdString();
}

// The depth bound is libxml2's own: what xmllint takes, the model takes.
TEST_F(MailHtmlInterop, DepthLimitIsLibxml2s) {
    std::vector<QString> documents;
    for (int depth = mailhtml::kMaxElementDepth - 2; depth <= mailhtml::kMaxElementDepth + 1;
         ++depth)
        for (const char* inner : {"", "<i/>", "<i></i>"})
            documents.push_back(QString("<b>").repeated(depth) + inner +
                                QString("</b>").repeated(depth));
    const std::vector<bool> verdicts = XmllintAccepts(documents);
    for (size_t i = 0; i < documents.size(); ++i) {
        QString out;
        EXPECT_EQ(RewriteBodyDom(documents[i], &out) == S_OK, verdicts[i])
            << documents[i].left(40).toStdString() << "... of " << documents[i].size();
    }
}

// HTML's named character references other than XML's five become numeric
// ones, so that libxml2 goes on to judge the tags of a block that uses them.
QString WithNumericReferences(const QString& block) {
    static const QRegularExpression named(QStringLiteral("&([A-Za-z][A-Za-z0-9]*);"));
    QString out;
    int copied = 0;
    for (auto it = named.globalMatch(block); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const QString name = m.captured(1);
        if (name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos")
            continue;
        out += block.midRef(copied, m.capturedStart() - copied);
        out += QLatin1String("&#160;");
        copied = m.capturedEnd();
    }
    return out + block.midRef(copied);
}

// Why libxml2 may refuse a block for something the tag closing leaves alone
// by design (it quotes lower-case attributes' values and closes lower-case
// tags whose closing tag never follows): empty when the message points at the
// tag closing itself.
std::string OutsideTagClosing(const std::string& error, const QString& block) {
    static const std::regex mismatch(
        "Opening and ending tag mismatch: ([^ ]+) line [0-9]+ and (.*)$");
    std::smatch m;
    if (error.find("mandates value for attribute") != std::string::npos)
        return "an attribute without a value (HTML's short form); values are quoted, not made";
    if (error.find("xmlParseEntityRef: no name") != std::string::npos ||
        error.find("EntityRef: expecting ';'") != std::string::npos)
        return "a bare \"&\" in text or a link; text is not escaped";
    if (error.find("Double hyphen within comment") != std::string::npos)
        return "a comment holding \"--\" (HTML takes it, XML does not); comments are kept as "
               "they are";
    if (error.find("StartTag: invalid element name") != std::string::npos)
        return "a bare \"<\" in text; text is not escaped";
    if (std::regex_search(error, m, mismatch)) {
        const QString name = QString::fromStdString(m[1]);
        const QString end = QString::fromStdString(m[2]);
        if (name != name.toLower() || end != end.toLower())
            return "an upper-case tag; those are left alone";
        if (block.count("</" + end + ">") >
            block.count(QRegularExpression("<" + QRegularExpression::escape(end) + "[\\s>/]")))
            return "an end tag \"</" + m[2].str() + ">\" without its start tag in the input";
        if (block.contains("</" + name + ">"))
            return "an end tag HTML implies (\"</" + m[1].str() +
                   ">\" follows later, so the tag stays open)";
    }
    return std::string();
}

// The HTML documentation of packages that scripts/install-deps installs, as
// dpkg lists their files: a fixed input, whatever else the machine holds.
const char* const kDocumentedPackages[] = {"libgsf-1-dev", "maildrop",   "shared-mime-info",
                                           "opensc",       "zlib1g-dev", "ninja-build",
                                           "ccache"};

std::vector<std::string> PackagedHtmlFiles() {
    std::vector<std::string> files;
    for (const char* package : kDocumentedPackages) {
        std::istringstream lines(vyntest::RunProgram({"dpkg", "-L", package}).output);
        for (std::string line; std::getline(lines, line);) {
            const size_t dot = line.rfind('.');
            struct stat st;
            if (line.rfind("/usr/share/doc/", 0) == 0 && dot != std::string::npos &&
                (line.compare(dot, std::string::npos, ".html") == 0 ||
                 line.compare(dot, std::string::npos, ".htm") == 0) &&
                stat(line.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size < 256 * 1024)
                files.push_back(line);
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Every block CloseOpenTags makes of those files is XML to libxml2 but for
// the HTML that tag closing does not handle (named apart and printed); what
// it reads, Qt's DOM reads too and the rewritten block is XML again.
TEST_F(MailHtmlInterop, PackagedDocumentationAsLibxml2Reads) {
    const std::vector<std::string> files = PackagedHtmlFiles();
    if (files.empty())
        GTEST_SKIP() << "no HTML documentation installed by the packages the tests install "
                        "(a system that leaves out /usr/share/doc?)";
    std::vector<std::string> names;
    std::vector<QString> blocks, closed;
    for (size_t i = 0; i < files.size(); ++i) {
        const QString block = BodyBlock(QString::fromUtf8(ReadFile(files[i]).c_str()));
        if (block.isEmpty())
            continue;
        names.push_back(files[i]);
        blocks.push_back(block);
        closed.push_back(WithNumericReferences(CloseOpenTags(block)));
    }
    const std::vector<std::string> errors = XmllintFirstErrors(closed);
    std::vector<QString> rewritten;
    for (size_t i = 0; i < closed.size(); ++i) {
        if (!errors[i].empty()) {
            const std::string why = OutsideTagClosing(errors[i], blocks[i]);
            EXPECT_FALSE(why.empty()) << names[i] << ": " << errors[i];
            printf("not XML: %s: %s\n", names[i].c_str(),
                   why.empty() ? errors[i].c_str() : why.c_str());
            continue;
        }
        QString text;
        ASSERT_EQ(RewriteBodyDom(closed[i], &text), S_OK) << names[i];
        rewritten.push_back(text);
    }
    printf("%zu of %zu HTML files read as XML after CloseOpenTags\n", rewritten.size(),
           closed.size());
    const std::vector<bool> again = XmllintAccepts(rewritten);
    EXPECT_EQ(std::count(again.begin(), again.end(), true), static_cast<long>(rewritten.size()));
    EXPECT_GT(rewritten.size(), 0u);
}

// Python's message: images referenced once, twice, by an id that is a prefix
// of another, an id no part has, local file sources and links.
TEST_F(MailHtmlInterop, PythonMessageImagesDecodeToTheirBytes) {
    if (vyntest::RunProgram({vyntest::kPython, "-c", "import email.policy"}).exitCode != 0)
        GTEST_SKIP() << "python3 with the email package is not installed";
    const std::string html =
        "<html><head><title>t</title></head>\n<body bgcolor=white>\n<p>Pictures<br>\n"
        "<img src=\"cid:img1\" width=40 height=30 alt=logo>\n<img src=\"cid:img10\">\n"
        "<img src=\"cid:img1\">\n<img src=\"cid:missing\">\n"
        "<img src=\" file:///home/u/a.png\">\n"
        "<a href=\"file:///etc/passwd\">local</a> <a href=http://example.org/>web</a>\n"
        "<table><tr><td width=100 class=x>cell</td></tr></table>\n</body></html>\n";
    const std::string htmlFile = dir_.write("body.html", html);
    ASSERT_EQ(
        vyntest::RunProgram({vyntest::kPython, vyntest::SourceDir() + "/tests/mail/mail_oracle.py",
                             "html", dir_.path(), htmlFile, "img1", "img10", "unused"})
            .exitCode,
        0);
    MailRecord read;
    const MailRecord shown = Display(ReadFile(dir_.file("message.mht")), &read);
    const QString block = BodyBlock(shown.body);
    ASSERT_TRUE(XmllintAccepts(block)) << block.toStdString();

    QDomDocument document;
    ASSERT_TRUE(document.setContent(block));
    const QDomNodeList images = document.elementsByTagName(QStringLiteral("img"));
    std::map<std::string, int> embedded;
    std::vector<std::string> others;
    for (int i = 0; i < images.size(); ++i) {
        const QDomElement image = images.at(i).toElement();
        const QString alt = image.attribute(QStringLiteral("alt"));
        const QString src = image.attribute(QStringLiteral("src"));
        EXPECT_FALSE(image.hasAttribute(QStringLiteral("placeholder")));
        const int cid = alt.lastIndexOf(QLatin1String("cid:"));
        if (cid < 0) {
            others.push_back(alt.toStdString() + "|" + src.toStdString());
            continue;
        }
        const std::string id = alt.mid(cid + 4).toStdString();
        const QString prefix = QStringLiteral("data:image/png;base64,");
        ASSERT_TRUE(src.startsWith(prefix)) << id;
        dir_.write("image.b64", src.mid(prefix.size()).toStdString());
        EXPECT_EQ(vyntest::RunProgram({"sh", "-c",
                                       "base64 -d \"$1/image.b64\" > \"$1/image.out\" && "
                                       "cmp \"$1/image.out\" \"$1/$2.bin\"",
                                       "sh", dir_.path(), id})
                      .exitCode,
                  0)
            << id;
        ++embedded[id];
    }
    EXPECT_EQ(embedded, (std::map<std::string, int>{{"img1", 2}, {"img10", 1}}));
    EXPECT_EQ(others, (std::vector<std::string>{"|cid:missing", " file:///home/u/a.png|"}));
    const QDomNodeList links = document.elementsByTagName(QStringLiteral("a"));
    ASSERT_EQ(links.size(), 2);
    EXPECT_EQ(links.at(0).toElement().attribute(QStringLiteral("href")).toStdString(), "#none");
    EXPECT_EQ(links.at(0).toElement().attribute(QStringLiteral("title")).toStdString(),
              "file:///etc/passwd");
    EXPECT_EQ(links.at(1).toElement().attribute(QStringLiteral("href")).toStdString(),
              "http://example.org/");
}

// A "cid:" reference names the content id without the angle brackets that
// the Content-Id field holds, its %-escapes decoded; mails written by
// python's email package (add_related) and by our own writer, whose ids a
// reply may carry with or without the brackets.
TEST_F(MailHtmlInterop, CidReferencesFindTheirImagesAsWritten) {
    if (vyntest::RunProgram({vyntest::kPython, "-c", "import email.policy"}).exitCode != 0)
        GTEST_SKIP() << "python3 with the email package is not installed";
    struct Case {
        const char* name;
        bool python;           // else our writer
        const char* contentId; // python writes it as "<id>", ours as given
        const char* reference; // the img's src
        bool embedded;
    } cases[] = {
        {"python, as HTML names it", true, "img1@example.org", "cid:img1@example.org", true},
        {"python, %-escaped", true, "img1@example.org", "cid:img1%40example%2Eorg", true},
        {"python, brackets in the reference", true, "img1@example.org", "cid:<img1@example.org>",
         true},
        {"python, another id", true, "img1@example.org", "cid:img1@example.org.x", false},
        {"ours, bare id", false, "img1@example.org", "cid:img1@example.org", true},
        {"ours, id with brackets", false, "<img1@example.org>", "cid:img1@example.org", true},
        {"ours, escaped blank", false, "a b", "cid:a%20b", true},
        {"ours, ids are compared exactly", false, "img1", "cid:IMG1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string html =
            std::string("<html><body><p>Logo <img src=\"") + c.reference + "\"></p></body></html>";
        std::string message;
        QByteArray bytes;
        if (c.python) {
            const std::string htmlFile = dir_.write("body.html", html);
            ASSERT_EQ(vyntest::RunProgram({vyntest::kPython,
                                           vyntest::SourceDir() + "/tests/mail/mail_oracle.py",
                                           "html", dir_.path(), htmlFile, c.contentId})
                          .exitCode,
                      0);
            message = ReadFile(dir_.file("message.mht"));
            bytes =
                QByteArray::fromStdString(ReadFile(dir_.file(std::string(c.contentId) + ".bin")));
            ASSERT_NE(message.find(std::string("<") + c.contentId + ">"), std::string::npos);
        } else {
            ComRef<iVQMHTEncoder> writer;
            ASSERT_EQ(CreateMHTMLEncoder(writer.out()), S_OK);
            ASSERT_EQ(writer->AddRecipient("Bob", "bob@example.org", MHT_RECIPIENT_TO), S_OK);
            Counted body(html);
            ASSERT_EQ(writer->SetBody(body.p, nullptr, 1), S_OK);
            bytes = QByteArray("\x89PNG image bytes \x00\xff", 20);
            ASSERT_EQ(writer->AddAttachment("logo.png",
                                            reinterpret_cast<const BYTE*>(bytes.constData()),
                                            static_cast<uint32_t>(bytes.size()), 1, c.contentId, 0),
                      S_OK);
            CountedString built = nullptr;
            ASSERT_EQ(writer->BuildParts(0, &built), S_OK);
            message.assign(reinterpret_cast<const char*>(built), CountedStringByteLen(built) - 1);
            CountedStringFree(built);
        }
        MailRecord read;
        const MailRecord shown = Display(message, &read);
        const QString data = QStringLiteral("src=\"data:image/png;base64,") +
                             QString::fromLatin1(bytes.toBase64()) + QLatin1Char('"');
        EXPECT_EQ(read.body.contains(data), c.embedded) << read.body.toStdString();
        EXPECT_EQ(shown.body.contains(data), c.embedded) << shown.body.toStdString();
        // The reference stays in the image's text alternative (a raw "<" in
        // an attribute keeps the block from the DOM: it is shown as read).
        if (strchr(c.reference, '<') == nullptr) {
            EXPECT_EQ(shown.body.contains(QLatin1String("alt=\"cid:")), c.embedded)
                << shown.body.toStdString();
        }
    }
}

// Python's html.parser as an outside reader of the rewrite: the tags,
// attributes, text, comments and instructions it finds in a block before
// the rewrite and after it are the same, but for what the rewrite changes on
// purpose (white space between tags; the sizes of images, which are scaled;
// local links, left to the tests above) and what an XML writer may write
// differently (an empty element as "<x/>"). One line of events for each
// file.
const char* const kHtmlEvents = R"(
import json, sys
from html.parser import HTMLParser

class Events(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.events, self.text = [], ""
    def flush(self):
        text = " ".join(self.text.split())
        if text:
            self.events.append(["text", text])
        self.text = ""
    def add(self, *event):
        self.flush()
        self.events.append(list(event))
    def handle_starttag(self, tag, attrs):
        if tag == "img":
            attrs = [a for a in attrs if a[0] not in ("width", "height")]
        self.add("start", tag, sorted([k, v or ""] for k, v in attrs))
    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)
        self.add("end", tag)
    def handle_endtag(self, tag):
        self.add("end", tag)
    def handle_data(self, data):
        self.text += data
    def handle_comment(self, data):
        self.add("comment", data)
    def handle_pi(self, data):
        self.add("pi", " ".join(data.split()))
    def unknown_decl(self, data):
        self.add("declaration", data)

for path in sys.argv[1:]:
    parser = Events()
    with open(path, encoding="utf-8", newline="") as f:
        parser.feed(f.read())
    parser.close()
    parser.flush()
    print(json.dumps(parser.events))
)";

TEST_F(MailHtmlInterop, RewriteKeepsWhatPythonsHtmlParserReads) {
    if (vyntest::RunProgram({vyntest::kPython, "-c", "import html.parser"}).exitCode != 0)
        GTEST_SKIP() << "python3 with html.parser is not installed";
    // Blocks of every kind the rewrite reads, then our fixtures and the
    // packaged documentation as the model closes them.
    std::vector<QString> blocks = {
        "<body><div><p>a<b>b</b></p> <p>c</p></div>text <b>bold</b> <i>it</i> end</body>",
        "<body><p title='he said \"hi\"' class=\"a&amp;b &lt;c&gt; &#x41;&#66;\">x</p></body>",
        "<body title=\"a\r\nb\" lang=\"x&#10;y\tz\">line1\r\nline2</body>",
        "<body><!-- note --><p>x<!--c-->y</p><!-- a- --></body>",
        "<body><p><![CDATA[ <b> & ]]>after</p></body>",
        "<body><p class=MsoNormal>Hello<o:p></o:p></p><o:p>&nbsp;</o:p></body>",
        "<body>x &amp; y &lt; z &gt; w &quot; v &apos; u &#160;&#x1F600; &#233;</body>",
        "<body><p>&nbsp;</p><p> &nbsp; </p><p>a&nbsp;b&copy;</p><p> &#160; </p></body>",
        "<body><script>var s = \"a > b\";</script><style>p > b { color: red }</style></body>",
        "<BODY><P>x</P><DIV CLASS=\"c\">y</DIV></BODY>",
        "<body><?php echo 1 ?><p/><t1><t2><t3>x<h1 class=t>Title</h1><h2>Sub</body>",
        "<body><p a=\"x\"b=\"y\">z</p ><img src=\"cid:x\" width=40 height=30 alt=\"\"></body>",
    };
    for (const std::string& html : OurFixtures())
        blocks.push_back(BodyBlock(QString::fromStdString(html)));
    for (const std::string& file : PackagedHtmlFiles())
        blocks.push_back(BodyBlock(QString::fromUtf8(ReadFile(file).c_str())));
    std::vector<std::string> argv = {vyntest::kPython, dir_.write("events.py", kHtmlEvents)};
    std::vector<QString> shown;
    for (const QString& block : blocks) {
        const QString closed = CloseOpenTags(block);
        QString out;
        if (block.isEmpty() || block.contains(QLatin1String("file:")) ||
            RewriteBodyDom(closed, &out) != S_OK)
            continue;
        const std::string n = std::to_string(shown.size());
        argv.push_back(dir_.write("closed" + n + ".html", closed.toStdString()));
        argv.push_back(dir_.write("shown" + n + ".html", out.toStdString()));
        shown.push_back(out);
    }
    ASSERT_GE(shown.size(), 12u); // every block written above is read
    const vyntest::ProcessResult result = vyntest::RunProgram(argv);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    std::istringstream lines(result.output);
    std::vector<std::string> events;
    for (std::string line; std::getline(lines, line);)
        events.push_back(line);
    ASSERT_EQ(events.size(), 2 * shown.size());
    for (size_t i = 0; i < shown.size(); ++i)
        EXPECT_EQ(events[2 * i + 1], events[2 * i]) << shown[i].left(300).toStdString();
    printf("%zu of %zu blocks rewritten and read alike by html.parser\n", shown.size(),
           blocks.size());
}

} // namespace
