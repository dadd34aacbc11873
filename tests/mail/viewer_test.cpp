// The mail viewer on a private X server (Qt's offscreen platform when Xvfb
// is missing): header lines, persons and attachments of messages that
// python's email package wrote, compared with what python reads from them;
// sender texts that try to be markup; the tiles' requests; the Reply button;
// the body browser's resources (embedded images, local files refused,
// images that do not decode or claim a huge canvas); the resize handling.
#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QDesktopServices>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QProgressDialog>
#include <QScrollArea>
#include <QSemaphore>
#include <QSignalSpy>
#include <QStyle>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextImageFormat>
#include <QTimer>
#include <QVBoxLayout>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mail/MHTViewerWidget.h"
#include "mail/MailModel.h"
#include "mail/internal/mailhtml.h"
#include "mail/internal/viewerparts.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "tests/mail/mail_support.h"
#include "tests/mail/modeswitch_probe.h"
#include "tests/support/modal_responder.h"
#include "tests/support/process.h"
#include "tests/support/scopedenv.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"
#include "tests/support/xvfb.h"
#include "tests/support/xvfb_app.h"

using mailtest::Counted;

// Readable texts in failure messages.
void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
void PrintTo(const QStringList& texts, std::ostream* out) {
    *out << "{" << texts.join("|").toStdString() << "}";
}

namespace {

std::string ReadDisk(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

QString Q(const std::string& utf8) {
    return QString::fromStdString(utf8);
}

// The visible text of a document, non-breaking blanks as blanks.
QString Shown(const QTextDocument* document) {
    return document->toPlainText().replace(QChar(0xA0), QLatin1Char(' ')).simplified();
}

// The link targets of a document, in order.
QStringList Anchors(const QTextDocument* document) {
    QStringList hrefs;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            if (format.isAnchor() && !format.anchorHref().isEmpty() &&
                (hrefs.isEmpty() || hrefs.last() != format.anchorHref()))
                hrefs << format.anchorHref();
        }
    return hrefs;
}

QList<QLabel*> LabelsOfClass(QWidget* root, const char* styleClass) {
    QList<QLabel*> found;
    for (QLabel* label : root->findChildren<QLabel*>())
        if (label->property("class").toString() == QLatin1String(styleClass))
            found << label;
    return found;
}

// The view of one person line by its label ("To" or "Cc").
_CTextEdit* PersonsView(QWidget* root, const char* label) {
    for (_CTextEdit* view : root->findChildren<_CTextEdit*>())
        if (view->LabelText() == QLatin1String(label))
            return view;
    return nullptr;
}

QByteArray Png(const QImage& image, const char* format = "PNG") {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

QImage Filled(int w, int h, QColor colour) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

QString DataUri(const QByteArray& bytes, const char* type = "image/png") {
    return QStringLiteral("data:%1;base64,%2")
        .arg(QLatin1String(type), QString::fromLatin1(bytes.toBase64()));
}

class ViewerTest : public ::testing::Test {
protected:
    void SetUp() override {
        vyntest::EnsureXvfbApplication("mail_viewer_test", "800x600x24");
        qRegisterMetaType<BOOL>("BOOL");
        qRegisterMetaType<QList<QString>>("QList<QString>");
        ASSERT_EQ(CatalogOpenSimple(vyntest::Wide(vyntest::SourceDir() + "/resources").c_str(),
                                    vyntest::Wide(std::string(VYN_TEST_CATALOGUE)).c_str(),
                                    nullptr),
                  S_OK);
        InitMailModel(&model_);
    }
    void TearDown() override {
        FreeMailModel(&model_);
        CatalogClose();
    }

    // A model of one display record, as parseMhtMessage leaves it.
    void Record(const MailRecord& record) {
        model_.records = {record};
        model_.displayRecords = {record};
    }
    // The message that python writes from fields, read into the model; python's
    // reading of it in *facts (when asked for).
    bool ParsePython(const std::string& fields, mailtest::Facts* facts) {
        const std::string path = dir_.file("message.mht");
        if (vyntest::RunProgram({vyntest::kPython, Oracle(), "mail", path, fields}).exitCode != 0)
            return false;
        if (facts != nullptr) {
            const vyntest::ProcessResult read =
                vyntest::RunProgram({vyntest::kPython, Oracle(), "read", path});
            if (read.exitCode != 0)
                return false;
            *facts = mailtest::ParseFacts(read.output);
        }
        return ParseBytes(ReadDisk(path));
    }
    bool ParseBytes(const std::string& message) {
        FreeMailModel(&model_);
        Counted counted(message);
        uint32_t undecoded = 0;
        return parseMhtMessage(&model_, counted.p, &undecoded) == S_OK;
    }
    static std::string Oracle() { return vyntest::SourceDir() + "/tests/mail/mail_oracle.py"; }

    CMHTViewerWidget* Build(const QList<MailAttachmentEntry>& attachments = {}, uint32_t flags = 0,
                            QWidget* parent = nullptr) {
        auto* viewer = new CMHTViewerWidget(parent);
        if (parent == nullptr)
            owned_.reset(viewer);
        status_ = viewer->Build(&model_, attachments, flags);
        return viewer;
    }

    vyntest::TempDir dir_;
    MailModel model_;
    HRESULT status_ = E_FAIL;
    std::unique_ptr<CMHTViewerWidget> owned_;
};

// ---- Header lines and persons, against python's reading ----

struct PersonsCase {
    const char* name;
    const char* fields; // for mail_oracle.py mail
};

class ViewerPersonsTest : public ViewerTest, public ::testing::WithParamInterface<PersonsCase> {};

TEST_P(ViewerPersonsTest, ShowsWhatPythonReads) {
    mailtest::Facts facts;
    ASSERT_TRUE(ParsePython(GetParam().fields, &facts));
    CMHTViewerWidget* viewer = Build();
    ASSERT_EQ(status_, S_OK);

    // The subject in the title bar, as plain text.
    QLabel* subject = nullptr;
    for (QLabel* label : viewer->findChildren<QLabel*>())
        if (label->font().pointSize() == 14)
            subject = label;
    ASSERT_NE(subject, nullptr);
    EXPECT_EQ(subject->text(), Q(mailtest::All(facts, "subject").at(0)));
    for (QLabel* label : viewer->findChildren<QLabel*>())
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();

    // The sender: name and "<address>", or the bare address.
    const std::vector<std::string> from = mailtest::All(facts, "from");
    ASSERT_EQ(from.size(), 1u);
    const QString fromName = Q(from[0].substr(0, from[0].find('\n')));
    const QString fromAddress = Q(from[0].substr(from[0].find('\n') + 1));
    QStringList header;
    for (QLabel* label : LabelsOfClass(viewer, "personLabel"))
        header << label->text();
    for (QLabel* label : LabelsOfClass(viewer, "personLabel_2"))
        header << label->text();
    if (fromName.isEmpty())
        EXPECT_EQ(header, QStringList{fromAddress});
    else
        EXPECT_EQ(header, (QStringList{fromName, QStringLiteral("<%1>").arg(fromAddress)}));
    ASSERT_EQ(LabelsOfClass(viewer, "dateLabel").size(), 1);
    EXPECT_FALSE(LabelsOfClass(viewer, "dateLabel")[0]->text().isEmpty());

    // The To line always, the Cc line only with Cc persons: the label, each
    // name with its address in angle brackets, the addresses as links.
    for (const char* kind : {"To", "Cc"}) {
        const std::vector<std::string> persons =
            mailtest::All(facts, QString(kind).toLower().toStdString());
        _CTextEdit* view = PersonsView(viewer, kind);
        if (persons.empty() && std::string(kind) == "Cc") {
            EXPECT_EQ(view, nullptr);
            continue;
        }
        ASSERT_NE(view, nullptr) << kind;
        QStringList texts, addresses;
        for (const std::string& person : persons) {
            const QString name = Q(person.substr(0, person.find('\n')));
            const QString address = Q(person.substr(person.find('\n') + 1));
            texts << (name.isEmpty() ? address : name + QStringLiteral(" <%1>").arg(address));
            addresses << address;
        }
        EXPECT_EQ(Shown(view->document()),
                  (QStringLiteral("%1: ").arg(QLatin1String(kind)) + texts.join(", ")).simplified())
            << kind;
        EXPECT_EQ(Anchors(view->document()), addresses) << kind;
    }
    // The shorter label is padded to the longer one.
    if (_CTextEdit* cc = PersonsView(viewer, "Cc")) {
        _CTextEdit* to = PersonsView(viewer, "To");
        const int gap = to->LabelWidth() - cc->LabelWidth();
        EXPECT_EQ((gap < 0 ? to : cc)->styleSheet(),
                  QStringLiteral("padding-left: %1").arg(std::abs(gap)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ViewerPersonsTest,
    ::testing::Values(
        PersonsCase{"NamesAddressesAndCc",
                    R"({"Subject": "Caf\u00e9", "From": "Ann Sender <ann@example.org>",
                        "To": "Bob Smith <bob@example.org>, <dora@example.org>",
                        "Cc": "Eve <eve@example.org>", "body": "hello"})"},
        PersonsCase{"NoCc", R"({"Subject": "One", "From": "Ann <ann@example.org>",
                                "To": "Bob <bob@example.org>", "body": "x"})"},
        PersonsCase{"NoToStillHasTheLine", R"({"Subject": "Nobody", "From": "Ann <ann@example.org>",
                                               "Cc": "<eve@example.org>", "body": "x"})"},
        PersonsCase{"SenderWithoutName", R"({"Subject": "Bare", "From": "<ann@example.org>",
                                             "To": "<bob@example.org>, <c@example.org>",
                                             "body": "x"})"}),
    [](const ::testing::TestParamInfo<PersonsCase>& info) { return std::string(info.param.name); });

// Texts that the reader would hand over only in parts (it splits persons at
// '<'), put into the model as they are.
TEST_F(ViewerTest, MarkupInSenderTextsStaysText) {
    const QString link = QStringLiteral("<a href=\"https://x\">Bank</a>");
    MailRecord record;
    record.subject = link;
    record.senderName = link;
    record.senderAddress = QStringLiteral("evil@example.org");
    record.dateText = QStringLiteral("<b>Monday</b>");
    record.to << MailPersonEntry{link, QStringLiteral("a\"><a href=\"https://y\">b")}
              << MailPersonEntry{QString(), QStringLiteral("<img src=x>")};
    record.cc << MailPersonEntry{QStringLiteral("A  B"), QStringLiteral("ab@example.org")};
    record.body = link;
    Record(record);
    CMHTViewerWidget* viewer = Build();
    ASSERT_EQ(status_, S_OK);
    QStringList labels;
    for (QLabel* label : viewer->findChildren<QLabel*>()) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        labels << label->text();
    }
    EXPECT_TRUE(labels.contains(link));
    EXPECT_TRUE(labels.contains(QStringLiteral("<evil@example.org>")));
    EXPECT_TRUE(labels.contains(QStringLiteral("<b>Monday</b>")));
    _CTextEdit* to = PersonsView(viewer, "To");
    EXPECT_EQ(
        Shown(to->document()),
        QStringLiteral("To: %1 <%2>, %3").arg(link, record.to[0].address, record.to[1].address));
    EXPECT_EQ(Anchors(to->document()), (QStringList{record.to[0].address, record.to[1].address}));
    // Blanks of a name do not break: each one is a non-breaking blank.
    EXPECT_TRUE(PersonsView(viewer, "Cc")
                    ->document()
                    ->toRawText()
                    .contains(QStringLiteral("A\u00a0\u00a0B\u00a0<ab@example.org>")));
    _CTextBrowser* body = viewer->findChild<_CTextBrowser*>();
    EXPECT_EQ(Shown(body->document()), link);
    EXPECT_TRUE(Anchors(body->document()).isEmpty());

    // The same From header as python writes it: whatever the reader makes
    // of it is shown as text, and the only links are the To addresses.
    mailtest::Facts facts;
    ASSERT_TRUE(ParsePython(
        R"({"Subject": "s", "From": "\"<a href=\\\"https://x\\\">Bank</a>\" <evil@example.org>",
                                "To": "Bob <bob@example.org>", "body": "x"})",
        &facts));
    EXPECT_EQ(mailtest::All(facts, "from"),
              std::vector<std::string>{"<a href=\"https://x\">Bank</a>\nevil@example.org"});
    viewer = Build();
    ASSERT_EQ(status_, S_OK);
    for (QLabel* label : viewer->findChildren<QLabel*>())
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
    QStringList links;
    for (QTextEdit* view : viewer->findChildren<QTextEdit*>())
        links << Anchors(view->document());
    EXPECT_EQ(links, QStringList{"bob@example.org"});
}

// ---- Bodies ----

TEST_F(ViewerTest, BodiesAsTheyAre) {
    struct {
        const char* name;
        const char* fields;
        const char* shown;
    } cases[] = {
        // An HTML body without a body tag is shown all the same.
        {"NoBodyTag", R"({"Subject": "s", "From": "<a@example.org>", "html": true,
                          "body": "<p>no <b>body</b> tag</p>"})",
         "no body tag"},
        {"HtmlDocument", R"({"Subject": "s", "From": "<a@example.org>", "html": true,
                             "body": "<html><body><p>one</p><p>two</p></body></html>"})",
         "one two"},
        // A plain text body is never read as markup.
        {"PlainWithTags", R"({"Subject": "s", "From": "<a@example.org>",
                              "body": "<b>not bold</b> <a href=\"https://x\">x</a>"})",
         "<b>not bold</b> <a href=\"https://x\">x</a>"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(ParsePython(c.fields, nullptr)) << c.name;
        CMHTViewerWidget* viewer = Build();
        ASSERT_EQ(status_, S_OK) << c.name;
        QList<_CTextBrowser*> bodies = viewer->findChildren<_CTextBrowser*>();
        ASSERT_EQ(bodies.size(), 1) << c.name;
        EXPECT_EQ(Shown(bodies[0]->document()), QString::fromUtf8(c.shown)) << c.name;
        EXPECT_TRUE(Anchors(bodies[0]->document()).isEmpty()) << c.name;
        EXPECT_TRUE(bodies[0]->isReadOnly());
        // The viewer opens links itself, after a question (LinksTest).
        EXPECT_FALSE(bodies[0]->openExternalLinks());
        EXPECT_FALSE(bodies[0]->openLinks());
    }
}

// ---- Attachments and Reply ----

TEST_F(ViewerTest, AttachmentsBarTilesAndRequests) {
    Record(MailRecord{});
    // Without attachments: no bar, 12 pixels between the title bar and the mail.
    CMHTViewerWidget* bare = Build();
    ASSERT_EQ(status_, S_OK);
    EXPECT_TRUE(bare->findChildren<_CLabelTextLink*>().isEmpty());
    EXPECT_TRUE(bare->findChildren<CWidgetAttachment*>().isEmpty());
    auto* root = qobject_cast<QVBoxLayout*>(bare->findChild<QWidget*>()->layout());
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->spacing(), 12);

    const QIcon icon = QApplication::style()->standardIcon(QStyle::SP_FileIcon);
    const QList<MailAttachmentEntry> entries = {
        {"b.pdf", "/b.pdf", "1 KB", icon},
        {"a <x>.txt", "/a <x>.txt", "2 KB", icon},
        {"c", "/c", "3 KB", icon},
    };
    CMHTViewerWidget* viewer = Build(entries);
    ASSERT_EQ(status_, S_OK);
    root = qobject_cast<QVBoxLayout*>(viewer->findChild<QWidget*>()->layout());
    EXPECT_EQ(root->spacing(), 5);
    QStringList names;
    for (CWidgetAttachment* tile : viewer->findChildren<CWidgetAttachment*>()) {
        QString name;
        tile->GetName(&name);
        names << name;
    }
    EXPECT_EQ(names, (QStringList{"b.pdf", "a <x>.txt", "c"}));

    QSignalSpy extract(viewer, &CMHTViewerWidget::AttachmentsExtractRequested);
    QSignalSpy open(viewer, &CMHTViewerWidget::AttachmentOpenRequested);
    // Extract all: every name, in list order; a right release does it too.
    QList<_CLabelTextLink*> links = viewer->findChildren<_CLabelTextLink*>();
    ASSERT_EQ(links.size(), 1);
    QString text;
    LoadResQString(kTextViewerExtractAll, &text);
    EXPECT_EQ(links[0]->text(), text);
    for (Qt::MouseButton button : {Qt::LeftButton, Qt::RightButton}) {
        QTest::mouseClick(links[0], button);
        ASSERT_EQ(extract.size(), 1) << button;
        EXPECT_EQ(extract.takeFirst().at(0).value<QList<QString>>(),
                  (QList<QString>{"b.pdf", "a <x>.txt", "c"}));
    }
    // A tile's Extract and Open: its path, opened read-only.
    CWidgetAttachment* second = viewer->findChildren<CWidgetAttachment*>().at(1);
    second->_onExtractRequested();
    ASSERT_EQ(extract.size(), 1);
    EXPECT_EQ(extract.takeFirst().at(0).value<QList<QString>>(), QList<QString>{"/a <x>.txt"});
    second->_onOpenRequested();
    ASSERT_EQ(open.size(), 1);
    EXPECT_EQ(open.at(0).at(0).toString(), QStringLiteral("/a <x>.txt"));
    EXPECT_EQ(open.at(0).at(1).value<BOOL>(), TRUE);
}

TEST_F(ViewerTest, ReplyButtonOnlyWhenAllowed) {
    Record(MailRecord{});
    QString reply;
    LoadResQString(kTextViewerReply, &reply);
    mailtest::ModeSwitchProbe tab;
    CMHTViewerWidget* viewer = Build({}, kViewerShowReply, &tab);
    ASSERT_EQ(status_, S_OK);
    QList<_CTextIconButton*> buttons = viewer->findChildren<_CTextIconButton*>();
    ASSERT_EQ(buttons.size(), 1);
    EXPECT_EQ(buttons[0]->text(), reply);
    EXPECT_FALSE(buttons[0]->icon().isNull());
    EXPECT_EQ(buttons[0]->property("class").toString(), QStringLiteral("mailActionButtonHead"));
    buttons[0]->click();
    EXPECT_EQ(tab.switches, 1);
    buttons[0]->setText(QString());
    EXPECT_EQ(viewer->ReloadTexts(), S_OK);
    EXPECT_EQ(buttons[0]->text(), reply);

    CMHTViewerWidget* without = Build({}, 0);
    ASSERT_EQ(status_, S_OK);
    EXPECT_TRUE(without->findChildren<QPushButton*>().isEmpty());
    EXPECT_EQ(without->ReloadTexts(), S_OK);
}

TEST_F(ViewerTest, BuildFailures) {
    Record(MailRecord{});
    auto* viewer = new CMHTViewerWidget;
    owned_.reset(viewer);
    EXPECT_EQ(viewer->Build(nullptr, {}, 0), E_INVALIDARG);
    EXPECT_EQ(viewer->Build(&model_, {}, 0), S_OK);
    EXPECT_EQ(viewer->Build(&model_, {}, 0), E_UNEXPECTED);

    // Without the style sheet the build fails with the loader's status.
    vyntest::TempDir empty;
    ASSERT_EQ(CatalogOpenSimple(vyntest::Wide(empty.path()).c_str(),
                                vyntest::Wide(std::string(VYN_TEST_CATALOGUE)).c_str(), nullptr),
              S_OK);
    BYTE* data = nullptr;
    uint32_t size = 0;
    const HRESULT missing = LoadResourceData(kResViewerStyleSheet, &data, &size);
    EXPECT_TRUE(FAILED(missing));
    Build();
    EXPECT_EQ(status_, missing);
}

// ---- The body's resources ----

TEST_F(ViewerTest, ImagesComeOnlyFromTheMail) {
    const QImage red = Filled(40, 30, Qt::red);
    const std::string file = dir_.file("red.png");
    ASSERT_TRUE(red.save(QString::fromStdString(file)));

    _CTextBrowser browser;
    // Where Qt would find the relative "red.png".
    browser.setSearchPaths({QString::fromStdString(dir_.path())});
    const QString local = QString::fromStdString(file);
    // Local files, relative paths and Qt's resources are refused: an empty
    // 1x1 image or an empty text, never the file.
    for (const QUrl& url : {QUrl::fromLocalFile(local), QUrl(local), QUrl("red.png"),
                            QUrl("qrc:/qt-project.org/styles/commonstyle/images/file-16.png")}) {
        const QVariant image = browser.loadResource(QTextDocument::ImageResource, url);
        ASSERT_EQ(image.userType(), QMetaType::QImage) << url.toString().toStdString();
        EXPECT_EQ(image.value<QImage>().size(), QSize(1, 1)) << url.toString().toStdString();
        for (int type : {QTextDocument::HtmlResource, QTextDocument::StyleSheetResource}) {
            const QVariant text = browser.loadResource(type, url);
            EXPECT_FALSE(text.isNull());
            EXPECT_TRUE(text.toString().isEmpty()) << type;
        }
    }
    // And so they are in a shown body, where Qt would otherwise read them
    // from the disk itself.
    MailRecord record;
    record.isHtml = 1;
    record.body = QStringLiteral("<html><body><p>x</p><img src=\"%1\"><img src=\"%2\">"
                                 "<img src=\"%3\"></body></html>")
                      .arg(QUrl::fromLocalFile(local).toString(), local, DataUri(Png(red)));
    Record(record);
    CMHTViewerWidget* viewer = Build();
    ASSERT_EQ(status_, S_OK);
    viewer->resize(600, 400);
    viewer->show();
    QTextDocument* document = viewer->findChild<_CTextBrowser*>()->document();
    document->adjustSize();
    for (const QString& src : {QUrl::fromLocalFile(local).toString(), local})
        EXPECT_EQ(
            document->resource(QTextDocument::ImageResource, QUrl(src)).value<QImage>().size(),
            QSize(1, 1))
            << src.toStdString();

    // An embedded image is shown at twice its width.
    _CTextBrowser alone;
    alone.setHtml(QStringLiteral("<img src=\"%1\">").arg(DataUri(Png(red))));
    alone.document()->setDocumentMargin(0);
    alone.document()->adjustSize();
    EXPECT_NEAR(alone.document()->idealWidth(), 80 / alone.devicePixelRatioF(), 1);
    const QImage doubled =
        alone.loadResource(QTextDocument::ImageResource, QUrl(DataUri(Png(red)))).value<QImage>();
    EXPECT_EQ(doubled.size(), QSize(80, 60));
    EXPECT_EQ(doubled.pixelColor(79, 59), QColor(Qt::red));
}

TEST_F(ViewerTest, ImagesThatDoNotLoad) {
    _CTextBrowser browser;
    // A PNG that claims a canvas of 100000 x 100000 (python writes its header)
    // and bytes that are no image: refused, an empty 1x1 image.
    const vyntest::ProcessResult huge = vyntest::RunProgram(
        {vyntest::kPython, "-c",
         "import base64, struct, zlib\n"
         "def chunk(t, d): return struct.pack('>I', len(d)) + t + d + "
         "struct.pack('>I', zlib.crc32(t + d))\n"
         "png = b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 100000, "
         "100000, 8, 2, 0, 0, 0)) + chunk(b'IDAT', zlib.compress(b'\\0' * 1000)) + "
         "chunk(b'IEND', b'')\n"
         "print(base64.b64encode(png).decode())"});
    ASSERT_EQ(huge.exitCode, 0);
    for (const QString& uri :
         {QStringLiteral("data:image/png;base64,") + Q(huge.output).trimmed(),
          DataUri("not an image at all"), DataUri(QByteArray(3000, '\x7f'), "image/jpeg")}) {
        const QVariant image = browser.loadResource(QTextDocument::ImageResource, QUrl(uri));
        EXPECT_EQ(image.value<QImage>().size(), QSize(1, 1)) << uri.left(60).toStdString();
    }

    // A large photo keeps one decoded copy, drawn at twice its size through
    // its pixel ratio.
    const QImage photo = Filled(3000, 2000, Qt::blue);
    const QImage shown = browser
                             .loadResource(QTextDocument::ImageResource,
                                           QUrl(DataUri(Png(photo, "JPEG"), "image/jpeg")))
                             .value<QImage>();
    EXPECT_EQ(shown.size(), photo.size());
    EXPECT_DOUBLE_EQ(shown.devicePixelRatio(), browser.devicePixelRatioF() / 2);

    // A mail whose image parts are random bytes (python writes it) opens with
    // its text, without the images.
    const std::string html = dir_.write("body.html", "<html><body><p>Look: <img src=\"cid:one\">"
                                                     "<img src=\"cid:two\"></p></body></html>");
    ASSERT_EQ(
        vyntest::RunProgram({vyntest::kPython, Oracle(), "html", dir_.path(), html, "one", "two"})
            .exitCode,
        0);
    ASSERT_TRUE(ParseBytes(ReadDisk(dir_.file("message.mht"))));
    ASSERT_TRUE(model_.displayRecords.at(0).body.contains(QLatin1String("data:image/png;base64,")));
    CMHTViewerWidget* viewer = Build();
    ASSERT_EQ(status_, S_OK);
    viewer->resize(600, 400);
    viewer->show();
    QTextDocument* document = viewer->findChild<_CTextBrowser*>()->document();
    document->adjustSize();
    EXPECT_EQ(Shown(document).remove(QChar::ObjectReplacementCharacter).trimmed(),
              QStringLiteral("Look:"));
}

// The image each image use of a body shows, in document order, as the
// document holds it now (a stand-in until the image was painted).
// The viewer shown at 600x400 with its images prepared for what is in view;
// false when the window never showed.
bool ShowAtSize(CMHTViewerWidget* viewer) {
    viewer->resize(600, 400);
    viewer->show();
    if (!QTest::qWaitForWindowExposed(viewer))
        return false;
    QMetaObject::invokeMethod(viewer, "_ResizeTimeout");
    QTest::qWait(50);
    return true;
}

QList<QImage> ShownImages(_CTextBrowser* body) {
    QList<QImage> images;
    QTextDocument* document = body->document();
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            if (format.isImageFormat())
                images << document
                              ->resource(QTextDocument::ImageResource,
                                         QUrl(format.toImageFormat().name()))
                              .value<QImage>();
        }
    return images;
}

TEST_F(ViewerTest, PhotosDecodedWhenPaintedAtTheirShownSize) {
    // A photo shown at 300 x 200, a small image without a size of its own,
    // and a photo far below the first screen.
    const QString photo = DataUri(Png(Filled(3000, 2000, Qt::blue), "JPEG"), "image/jpeg");
    MailRecord record;
    record.isHtml = 1;
    record.body = QStringLiteral("<html><body><img src=\"%1\" width=\"300\"><br>"
                                 "<img src=\"%2\"><p style=\"margin-top: 5000px\">far</p>"
                                 "<img src=\"%3\"></body></html>")
                      .arg(photo, DataUri(Png(Filled(40, 30, Qt::red))),
                           DataUri(Png(Filled(2000, 1000, Qt::green), "JPEG"), "image/jpeg"));
    Record(record);
    CMHTViewerWidget* viewer = Build();
    ASSERT_EQ(status_, S_OK);
    _CTextBrowser* body = viewer->findChild<_CTextBrowser*>();
    // Laid out from the headers alone: nothing decoded, the sizes known.
    body->document()->adjustSize();
    for (const QImage& image : ShownImages(body))
        EXPECT_EQ(image.size(), QSize(1, 1));
    const qreal ratio = body->devicePixelRatioF();
    QList<QSizeF> sizes;
    for (QTextBlock block = body->document()->begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it)
            if (it.fragment().charFormat().isImageFormat()) {
                const QTextImageFormat format = it.fragment().charFormat().toImageFormat();
                sizes << QSizeF(format.width(), format.height());
            }
    EXPECT_EQ(sizes, (QList<QSizeF>{QSizeF(300, 200), QSizeF(80 / ratio, 60 / ratio),
                                    QSizeF(4000 / ratio, 2000 / ratio)}));

    ASSERT_TRUE(ShowAtSize(viewer));
    const QList<QImage> shown = ShownImages(body);
    ASSERT_EQ(shown.size(), 3);
    // The photo in view decoded at no more than its shown size, the small
    // image doubled as before, the photo below not yet.
    EXPECT_LE(shown[0].width(), qRound(300 * ratio));
    EXPECT_GE(shown[0].width(), 300 * ratio / 2);
    EXPECT_EQ(shown[0].pixelColor(shown[0].width() / 2, shown[0].height() / 2).blue() > 200, true);
    EXPECT_EQ(shown[1].size(), QSize(80, 60));
    EXPECT_EQ(shown[1].pixelColor(79, 59), QColor(Qt::red));
    EXPECT_EQ(shown[2].size(), QSize(1, 1));
    // What the screen shows: the blue photo at the top of the body.
    const QImage screen = body->viewport()->grab().toImage();
    EXPECT_EQ(screen.pixelColor(qRound(150 * screen.devicePixelRatio()),
                                qRound(100 * screen.devicePixelRatio()))
                      .blue() > 200,
              true);
}

// A parsed mail's embedded image: the model's display body holds only the
// image's token, and the viewer puts the data in where it prepares the
// image, which both its uses show.
TEST_F(ViewerTest, EmbeddedImageOfAParsedMailShown) {
    const QByteArray png = Png(Filled(40, 30, Qt::red));
    const std::string message =
        "Subject: s\r\nContent-Type: multipart/related; boundary=\"=_b_=\"\r\n\r\n"
        "--=_b_=\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
        "<html><body><p>Look:</p><img src=\"cid:red\"><img src=\"cid:red\"></body></html>\r\n"
        "--=_b_=\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n"
        "Content-Id: <red>\r\n\r\n" +
        png.toBase64().toStdString() + "\r\n--=_b_=--\r\n";
    ASSERT_TRUE(ParseBytes(message));
    EXPECT_FALSE(model_.displayRecords.at(0).body.contains(QString::fromLatin1(png.toBase64())));
    CMHTViewerWidget* viewer = Build();
    ASSERT_EQ(status_, S_OK);
    _CTextBrowser* body = viewer->findChild<_CTextBrowser*>();
    ASSERT_TRUE(ShowAtSize(viewer));
    const QList<QImage> shown = ShownImages(body);
    ASSERT_EQ(shown.size(), 2);
    for (const QImage& image : shown) {
        EXPECT_EQ(image.size(), QSize(80, 60));
        EXPECT_EQ(image.pixelColor(79, 59), QColor(Qt::red));
    }
}

// ---- Links ----

// Stands in for the desktop's URL handlers: records every URL handed to it.
class DesktopStandIn : public QObject {
    Q_OBJECT

public:
    static QStringList Schemes() {
        return {"http", "https", "mailto", "smb", "file", "javascript", "data", "ftp"};
    }
    DesktopStandIn() {
        for (const QString& scheme : Schemes())
            QDesktopServices::setUrlHandler(scheme, this, "open");
    }
    ~DesktopStandIn() override {
        for (const QString& scheme : Schemes())
            QDesktopServices::unsetUrlHandler(scheme);
    }
    QStringList opened;

public slots:
    void open(const QUrl& url) { opened << url.toString(QUrl::FullyEncoded); }
};

// Clicks the first link of the body with the mouse, as a user does.
void ClickFirstLink(_CTextBrowser* body) {
    QTextDocument* document = body->document();
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!fragment.charFormat().isAnchor())
                continue;
            QTextCursor cursor(document);
            cursor.setPosition(fragment.position() + 1);
            const QPoint at = body->cursorRect(cursor).center();
            QTest::mouseClick(body->viewport(), Qt::LeftButton, Qt::NoModifier, at);
            return;
        }
    ADD_FAILURE() << "no link in the body";
}

TEST_F(ViewerTest, LinksOpenOnlyAfterAQuestionShowingTheRealTarget) {
    // A relative link or any other scheme would otherwise reach the desktop
    // through xdg-open: a stand-in records what it gets.
    const std::string calls = dir_.file("xdg-open.calls");
    const std::string bin = dir_.path() + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
    dir_.write("bin/xdg-open", "#!/bin/sh\necho \"$@\" >> '" + calls + "'\n");
    ASSERT_EQ(chmod((bin + "/xdg-open").c_str(), 0700), 0);
    vyntest::ScopedEnv env;
    env.Set("PATH", (bin + ":" + getenv("PATH")).c_str());
    DesktopStandIn desktop;

    struct {
        const char* name;
        const char* href;
        const char* text;
        bool asked; // a question that names href, then opened on Yes
    } cases[] = {
        {"HttpsAsShown", "https://bank.example/login", "https://bank.example/login", true},
        {"HttpsShownOtherwise", "https://evil.example/login", "https://bank.example/login", true},
        {"Mailto", "mailto:bob@example.org", "write to Bob", true},
        {"Smb", "smb://198.51.100.7/share/invoice.pdf", "invoice", false},
        {"File", "file:///etc/passwd", "file", false},
        {"FileUpperCase", "FILE:///etc/passwd", "file", false},
        {"Relative", "invoice.pdf", "invoice", false},
        {"JavaScript", "javascript:alert(1)", "script", false},
        {"Data", "data:text/html,<b>x</b>", "data", false},
    };
    for (const auto& c : cases) {
        for (const QMessageBox::StandardButton answer : {QMessageBox::No, QMessageBox::Yes}) {
            SCOPED_TRACE(std::string(c.name) + (answer == QMessageBox::Yes ? " Yes" : " No"));
            MailRecord record;
            record.isHtml = 1;
            record.body = QStringLiteral("<html><body><p>Before <a href=\"%1\">%2</a> after</p>"
                                         "</body></html>")
                              .arg(QString::fromUtf8(c.href).toHtmlEscaped(),
                                   QString::fromUtf8(c.text).toHtmlEscaped());
            Record(record);
            CMHTViewerWidget* viewer = Build();
            ASSERT_EQ(status_, S_OK);
            viewer->resize(600, 400);
            viewer->show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(viewer));
            QMetaObject::invokeMethod(viewer, "_ResizeTimeout");
            _CTextBrowser* body = viewer->findChild<_CTextBrowser*>();
            const QString shownBefore = Shown(body->document());

            QStringList questions;
            vyntest::ModalResponder responder([&](QWidget* modal) {
                auto* box = qobject_cast<QMessageBox*>(modal);
                if (box == nullptr)
                    return;
                questions << box->text();
                box->button(answer)->click();
            });
            desktop.opened.clear();
            ClickFirstLink(body);
            QTest::qWait(50);

            if (c.asked) {
                ASSERT_EQ(questions.size(), 1);
                EXPECT_TRUE(questions[0].contains(QString::fromUtf8(c.href)))
                    << questions[0].toStdString();
                if (answer == QMessageBox::Yes)
                    EXPECT_EQ(desktop.opened, QStringList{QString::fromUtf8(c.href)});
                else
                    EXPECT_TRUE(desktop.opened.isEmpty()) << desktop.opened.join(' ').toStdString();
            } else {
                EXPECT_TRUE(questions.isEmpty()) << questions.join('|').toStdString();
                EXPECT_TRUE(desktop.opened.isEmpty()) << desktop.opened.join(' ').toStdString();
            }
            EXPECT_EQ(Shown(body->document()), shownBefore);
            EXPECT_EQ(body->source(), QUrl());
            owned_.reset();
        }
    }
    EXPECT_FALSE(std::ifstream(calls).good()) << ReadDisk(calls);
}

// ---- Preparing a large mail ----

TEST_F(ViewerTest, LargeMailPreparedWhileTheWindowKeepsPainting) {
    // 120,000 distinct tags that are never closed: the preparation takes a
    // while, on a thread of its own.
    std::string body = "<html><body><p>Hello</p>";
    for (int i = 0; i < 120000; ++i)
        body += "<t" + std::to_string(i) + ">";
    body += "</body></html>";
    const std::string message =
        "Subject: Many tags\r\nFrom: <a@example.org>\r\nContent-Type: multipart/related; "
        "boundary=\"=_b_=\"\r\n\r\n--=_b_=\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" +
        body + "\r\n--=_b_=--\r\n";
    Counted counted(message);

    QWidget window;
    window.resize(300, 200);
    window.show();
    // The preparation is held until the window has gone on painting and the
    // wait indicator has shown (or, should it never show, for ten seconds).
    QSemaphore go;
    mailhtml::SetPreparationHoldForTesting([&] { go.tryAcquire(1, 10000); });
    int ticks = 0;
    bool waitShown = false;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        ++ticks;
        for (QWidget* top : QApplication::topLevelWidgets())
            if (qobject_cast<QProgressDialog*>(top) != nullptr && top->isVisible())
                waitShown = true;
        if (waitShown && ticks > 5 && go.available() == 0)
            go.release();
    });
    ticker.start(10);
    MailModel background;
    InitMailModel(&background);
    uint32_t undecoded = 1;
    const HRESULT prepared =
        mailhtml::PrepareMailShowingWait(&window, &background, counted.p, &undecoded, 0);
    mailhtml::SetPreparationHoldForTesting(nullptr);
    ASSERT_EQ(prepared, S_OK);
    ticker.stop();
    EXPECT_EQ(undecoded, 0u);
    EXPECT_GT(ticks, 5);
    EXPECT_TRUE(waitShown);
    for (QWidget* top : QApplication::topLevelWidgets())
        EXPECT_EQ(qobject_cast<QProgressDialog*>(top), nullptr);

    // The same display record as preparing it on this thread.
    ASSERT_TRUE(ParseBytes(message));
    ASSERT_EQ(background.displayRecords.size(), 1);
    EXPECT_EQ(background.displayRecords[0].body, model_.displayRecords.at(0).body);
    EXPECT_TRUE(background.displayRecords[0].body.contains(QLatin1String("<t119999/>")))
        << background.displayRecords[0].body.left(200).toStdString();
    FreeMailModel(&background);

    // A small mail is prepared at once, without a wait indicator.
    MailModel small;
    InitMailModel(&small);
    ticks = 0;
    ticker.start(10);
    Counted tiny(std::string("Subject: s\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                             "--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n--b--\r\n"));
    ASSERT_EQ(mailhtml::PrepareMailShowingWait(&window, &small, tiny.p, &undecoded), S_OK);
    ticker.stop();
    EXPECT_EQ(ticks, 0);
    EXPECT_TRUE(small.displayRecords.value(0).body.startsWith(QLatin1String("hi")));
    FreeMailModel(&small);
}

TEST_F(ViewerTest, ManyCharsetsMailPreparedWhileTheEventLoopTurns) {
    // 5,200 small parts cycling koi8-r, iso-2022-jp, euc-kr and big5, as
    // python writes them: smaller than a large mail, but a while's work.
    const std::string path = dir_.file("charsets.eml");
    ASSERT_EQ(
        vyntest::RunProgram({vyntest::kPython, vyntest::SourceDir() + "/tests/mail/mail_corpus.py",
                             "charsets", path, "5200"})
            .exitCode,
        0);
    const std::string message = ReadDisk(path);
    ASSERT_LT(message.size(), mailhtml::kBackgroundMessageBytes);
    Counted counted(message);

    QWidget window;
    window.resize(300, 200);
    window.show();
    // The preparation is held until the GUI thread's event loop has turned
    // (a zero timer fired) three times: prepared on this thread, it would
    // never turn meanwhile.
    QSemaphore go;
    mailhtml::SetPreparationHoldForTesting([&] { go.tryAcquire(1, 60000); });
    int turns = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        if (++turns == 3)
            go.release();
    });
    ticker.start(0);
    MailModel model;
    InitMailModel(&model);
    uint32_t undecoded = 1;
    const HRESULT prepared =
        mailhtml::PrepareMailShowingWait(&window, &model, counted.p, &undecoded);
    mailhtml::SetPreparationHoldForTesting(nullptr);
    ticker.stop();
    ASSERT_EQ(prepared, S_OK);
    EXPECT_GE(turns, 3);
    EXPECT_EQ(undecoded, 0u);
    ASSERT_EQ(model.parser->GetParts().size(), 5200);
    EXPECT_EQ(model.records.value(0).body, QStringLiteral("\u0416"));
    EXPECT_EQ(model.records.value(0).charset, QStringLiteral("koi8-r"));
    const auto parts = model.parser->GetParts();
    EXPECT_EQ(mailtest::BodyText(parts[5198]), "\xED\x95\x9C"); // euc-kr's U+D55C
    EXPECT_EQ(mailtest::BodyText(parts[5199]), "\xE4\xB8\xAD"); // big5's U+4E2D
    FreeMailModel(&model);
}

// ---- Resizing ----

TEST_F(ViewerTest, TextViewsGrowToTheirContent) {
    MailRecord record;
    record.senderAddress = QStringLiteral("a@example.org");
    for (int i = 0; i < 40; ++i)
        record.to << MailPersonEntry{QStringLiteral("Person %1").arg(i),
                                     QStringLiteral("p%1@example.org").arg(i)};
    record.cc << MailPersonEntry{QString(), QStringLiteral("c@example.org")};
    record.body = QString(QStringLiteral("line\n")).repeated(50);
    Record(record);
    CMHTViewerWidget* viewer = Build();
    ASSERT_EQ(status_, S_OK);
    viewer->resize(500, 300);
    viewer->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(viewer));
    QTimer* timer = viewer->findChild<QTimer*>();
    ASSERT_NE(timer, nullptr);
    viewer->resize(520, 300);
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), 20);
    QMetaObject::invokeMethod(viewer, "_ResizeTimeout");
    EXPECT_FALSE(timer->isActive());
    _CTextBrowser* body = viewer->findChild<_CTextBrowser*>();
    EXPECT_EQ(body->height(), qRound(body->document()->size().height()) + 20);
    EXPECT_GT(body->height(), 300);
    for (const char* kind : {"To", "Cc"}) {
        _CTextEdit* view = PersonsView(viewer, kind);
        EXPECT_EQ(view->height(), int(view->document()->size().height()) + 2) << kind;
    }
    EXPECT_GT(PersonsView(viewer, "To")->height(), 2 * PersonsView(viewer, "Cc")->height());
    // The content scrolls as a whole, never along the width.
    QScrollArea* area = viewer->findChild<QScrollArea*>();
    EXPECT_EQ(area->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_GT(area->widget()->sizeHint().height(), area->viewport()->height());
}

} // namespace

#include "viewer_test.moc"
