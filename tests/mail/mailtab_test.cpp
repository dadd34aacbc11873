// The mail tab and its reply composer over real mail containers, made by the
// container engine and opened through an open-container instance as the
// container tabs open them, on Qt's offscreen platform. The prepared reply
// is compared with what python's email package reads from the answered
// message; a failed build is checked with sha256sum and python's olefile
// (the container file unchanged) and the handler (the container closed).
// The composer's attachments come through its chooser and through
// text/uri-list drops on its header and body editor; their copies are
// compared with sha256sum, their wipe seen through hard links, inserted
// images checked with base64 and md5sum.
#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QRegularExpression>
#include <QSemaphore>
#include <QUrl>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "container/manager/ContainerInstance.h"
#include "mail/MHTTabWidget.h"
#include "mail/MHTViewerWidget.h"
#include "mail/MHTWidgetAttachment.h"
#include "mail/MHTWriterWidget.h"
#include "mail/VynMailController.h"
#include "mail/internal/mailhtml.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "tests/browser/fileops_fixture.h"
#include "tests/container/container_fixture.h"
#include "tests/mail/mail_container_fixture.h"
#include "tests/mail/mail_support.h"
#include "tests/support/crypto_service.h"
#include "tests/support/private_hives.h"
#include "tests/support/process.h"
#include "tests/support/scopedenv.h"
#include "tests/support/text.h"
#include "widgets/VQTextEdit.h"

namespace {

using mailtest::All;
using mailtest::Facts;

// ---- The reply's texts without a mail ----

TEST(ReplyTexts, PersonsAreEscapedInHtml) {
    // Each row gives a person's name and address, the html flag, the status expected and the text
    // expected afterwards; the out text is preset to "kept", so the failing row shows that a
    // failure leaves the text untouched.
    struct Case {
        const char* name;
        const char* address;
        uint32_t html;
        HRESULT status;
        const char* text; // the out text, which starts as "kept"
    } cases[] = {
        {"Ann", "ann@example.org", 0, S_OK, "Ann <ann@example.org>"},
        {"Ann", "ann@example.org", 1, S_OK, "Ann &lt;ann@example.org&gt;"},
        {"", "ann@example.org", 0, S_OK, "<ann@example.org>"},
        {"Ann", "", 1, S_OK, "Ann "},
        {"", "", 0, E_INVALID_DATA, "kept"},
        {"<a href=\"https://x\">Bank</a>", "b&c@example.org", 1, S_OK,
         "&lt;a href=&quot;https://x&quot;&gt;Bank&lt;/a&gt; &lt;b&amp;c@example.org&gt;"},
        {"<a href=\"https://x\">Bank</a>", "", 0, S_OK, "<a href=\"https://x\">Bank</a> "},
    };
    for (const Case& c : cases) {
        const MailPersonEntry person{QString::fromUtf8(c.name), QString::fromUtf8(c.address)};
        QString text = QStringLiteral("kept");
        // The row's name goes into the failure message, so a failing row can be told apart from
        // the others in the loop.
        EXPECT_EQ(FormatMailPerson(&person, &text, c.html), c.status) << c.name;
        EXPECT_EQ(text.toStdString(), c.text) << c.name << " html " << c.html;
    }
    QString text;
    // A null person is rejected with E_INVALIDARG before the out text is looked at.
    EXPECT_EQ(FormatMailPerson(nullptr, &text, 0), E_INVALIDARG);

    // Every person is followed by "; "; a failure leaves the text alone.
    const QList<MailPersonEntry> two = {{"Bob", "bob@example.org"}, {"", "eve@example.org"}};
    // The text is cleared so that the appended persons are all it holds.
    text.clear();
    EXPECT_EQ(AppendMailPersons(two, &text, 0), S_OK);
    // Each person gets "; " after it, and a person without a name is written as the bare
    // "<address>" with no space in front.
    EXPECT_EQ(text.toStdString(), "Bob <bob@example.org>; <eve@example.org>; ");
    text = QStringLiteral("Ann <a@x>");
    // An empty list still appends the separator: "Ann <a@x>" becomes "Ann <a@x>; ".
    EXPECT_EQ(AppendMailPersons({}, &text, 0), S_OK);
    EXPECT_EQ(text.toStdString(), "Ann <a@x>; ");
    text = QStringLiteral("Ann");
    // The second person has neither name nor address, so the call fails; "Bob" is not kept either,
    // and the text stays "Ann".
    EXPECT_EQ(AppendMailPersons({{"Bob", "b@x"}, {"", ""}}, &text, 0), E_INVALID_DATA);
    EXPECT_EQ(text.toStdString(), "Ann");
}

// The style is built from the application font, so the expected text is computed the same way
// rather than written out.
TEST(ReplyTexts, FontStyleOnlyForABodyTagWithoutOne) {
    // QGuiApplication::font needs an application object, which EnsureGuiApp provides.
    browsertest::EnsureGuiApp();
    const QFont font = QGuiApplication::font();
    // The style comes from the font's point size and family, followed by fallback families, with a
    // space on each side so that it fits between "<BODY" and the attributes already there.
    const std::string style = " style=\"font-size:" + std::to_string(font.pointSize()) +
                              "pt;font-family:" + font.family().toStdString() +
                              ", Arial,Sans-Serif;\" ";
    // The rows show where the style is inserted: only into a body tag that has attributes but no
    // style, matched in upper case too; an existing style and a bare "<body>" stay as they are
    // with S_OK, and text without a complete body tag gives E_NOTFOUND.
    struct Case {
        const char* html;
        HRESULT status;
        std::string result;
    } cases[] = {
        {"<html><body style=\"color:red\"><p>x</p></body></html>", S_OK,
         "<html><body style=\"color:red\"><p>x</p></body></html>"},
        {"<body><p>x</p></body>", S_OK, "<body><p>x</p></body>"},
        {"<BODY lang=en><p style=\"a\">x</p></BODY>", S_OK,
         "<BODY" + style + " lang=en><p style=\"a\">x</p></BODY>"},
        {"<p>x</p>", E_NOTFOUND, "<p>x</p>"},
        {"<p>x</p><body", E_NOTFOUND, "<p>x</p><body"},
    };
    // For example "<BODY lang=en>" becomes "<BODY" + style + " lang=en>", while the style
    // attribute on the p tag in that row does not count as the body's own.
    for (const Case& c : cases) {
        QString html = QString::fromUtf8(c.html);
        EXPECT_EQ(InsertReplyFontStyle(&html), c.status) << c.html;
        EXPECT_EQ(html.toStdString(), c.result);
    }
}

// ---- The tab over mail containers ----

std::string Sha256(const std::string& path) {
    // sha256sum -b prints the 64 hex digits first, so those are cut off; on failure a "failed: "
    // text comes back instead, which never equals a digest, so a comparison fails visibly.
    const vyntest::ProcessResult result = vyntest::RunProgram({"sha256sum", "-b", path});
    return result.exitCode == 0 ? result.output.substr(0, 64) : "failed: " + path;
}

// The streams and storages of a compound file with their sizes, by olefile.
std::string OleListing(const std::string& path) {
    // The python lists every stream and storage, sorted, with its size (-1 for entries that are
    // not streams) and escapes the names, so that two listings compare as plain text.
    const char* kList = "import sys, olefile\n"
                        "ole = olefile.OleFileIO(sys.argv[1])\n"
                        "for entry in sorted(ole.listdir(streams=True, storages=True)):\n"
                        "    name = '/'.join(entry)\n"
                        "    size = ole.get_size(name) if ole.get_type(name) == 2 else -1\n"
                        "    print(name.encode('unicode_escape').decode(), size)\n";
    // The container path is passed as argv[1] to the script given with -c.
    const vyntest::ProcessResult listed =
        vyntest::RunProgram({vyntest::kPython, "-c", kList, path});
    // A failure is returned with its own prefix and python's output, so it never matches a real
    // listing.
    return listed.exitCode == 0 ? listed.output : "olefile failed: " + listed.output;
}

using mailtest::Item;

// The fixture adds private hives, a test crypto service and an opened password key to the
// container fixture, and owns the tab under test in tab_.
class MailTabTest : public mailtest::MailContainerTest {
protected:
    void SetUp() override {
        // The composer's writer folder goes below the private temporary
        // folder, which follows TMP: here, inside the test's own folder.
        env_.Set("TMP", tmpDir_.path().c_str());
        // The base SetUp runs only after TMP points into the test's folder; if it fails fatally,
        // nothing else is set up.
        FileManagerTest::SetUp();
        if (HasFatalFailure())
            return;
        // The private hives must be ready before the crypto service and the keys are made.
        ASSERT_TRUE(hives_.ok());
        crypto_ = std::make_unique<vyntest::CryptoService>();
        ASSERT_EQ(crypto_->status(), S_OK);
        containertest::UseFastPasswordKeys(settings_);
        // The service is handed to the container code before any container is made, because every
        // container in these tests is sealed with it.
        SetContainerCryptoServiceForTesting(crypto_->get());
        containertest::GivePasswordAccess(user_);
        // The user's id, made from the login name, is passed as the key's bytes; key_ receives the
        // handle of the opened key.
        const GUID bob = containertest::NameId(containertest::kLogin);
        ASSERT_EQ((*crypto_)->OpenPasswordKey(containertest::kLogin, containertest::kPassword, 0, 0,
                                              nullptr, nullptr, 0,
                                              reinterpret_cast<const uint8_t*>(&bob), &key_),
                  S_OK);
    }
    // The tab goes first, so it and its container are released while the base fixture still
    // exists.
    void TearDown() override {
        tab_.reset();
        FileManagerTest::TearDown();
    }

    // The container made with the items, closed, and opened again through an
    // instance, as the container tabs hand it to a mail tab.
    CContainerInstance* OpenContainer(const std::string& name, const std::vector<Item>& items) {
        return OpenThroughInstance(name, items);
    }
    // A tab built over a container holding the message and one attachment.
    CMHTTabWidget* BuildTab(const std::string& name, const std::string& message,
                            HRESULT* status = nullptr, uint32_t replyFlag = 1) {
        // The former tab is dropped before a new container is opened, so loops over cases hold
        // only one tab at a time.
        tab_.reset();
        // Every container built here holds the message and a second item, notes.txt.
        CContainerInstance* instance =
            OpenContainer(name, {{"message.mht", message}, {"notes.txt", "notes\n"}});
        // A container that could not be opened gives nullptr, which the callers assert against.
        if (!instance)
            return nullptr;
        tab_ = std::make_unique<CMHTTabWidget>();
        // The reply flag defaults to 1; the policy test builds its tab with 0 instead.
        const HRESULT hr = tab_->Build(window_.get(), instance, replyFlag);
        // With a status pointer the caller judges the result itself, as for failing builds;
        // without one, anything but S_OK is a failure.
        if (status)
            *status = hr;
        else
            EXPECT_EQ(hr, S_OK) << name;
        return tab_.get();
    }
    // What python's email package reads from the message.
    Facts PythonReads(const std::string& message) {
        // The message is written to read.eml and read by the oracle script; its output is parsed
        // into facts such as subject, from, to, cc and datetext.
        const std::string path = dir_.write("read.eml", message);
        const vyntest::ProcessResult result = vyntest::RunProgram(
            {vyntest::kPython, vyntest::SourceDir() + "/tests/mail/mail_oracle.py", "read", path});
        EXPECT_EQ(result.exitCode, 0) << result.output;
        return mailtest::ParseFacts(result.output);
    }
    std::string ReplyFolders() {
        // find prints every path below a MailReplyTmp folder under the test's TMP; an empty output
        // means no composer file is left.
        return vyntest::RunProgram({"find", tmpDir_.path(), "-path", "*/MailReplyTmp/*"}).output;
    }

    // tmpDir_ is declared before env_, so TMP is restored before the folder it points to is
    // removed.
    vyntest::TempDir tmpDir_;
    vyntest::ScopedEnv env_; // TMP while the test runs
    // hivesDir_ must come before hives_, because hives_ is initialised with its path and members
    // are built in declaration order.
    vyntest::TempDir hivesDir_;
    vyntest::ScopedPrivateHives hives_{hivesDir_.path()};
    std::unique_ptr<vyntest::CryptoService> crypto_;
    // The handle of the opened password key; 0 until SetUp opens it.
    KEY_HANDLE key_ = 0;
    // The tab under test; BuildTab replaces it and TearDown releases it first.
    std::unique_ptr<CMHTTabWidget> tab_;
};

// The read-only lines of the composer (To, Cc) and its subject line.
struct WriterLines {
    std::string to, cc, subject;
};
// The read-only MailWriterFields edits are taken in findChildren order as To and Cc; if there are
// not exactly two, both stay empty and the comparisons fail.
WriterLines Lines(CMHTWriterWidget* writer) {
    WriterLines lines;
    std::vector<std::string> readOnly;
    for (QLineEdit* edit : writer->findChildren<QLineEdit*>(QStringLiteral("MailWriterFields")))
        if (edit->isReadOnly())
            readOnly.push_back(edit->text().toStdString());
    if (readOnly.size() == 2) {
        lines.to = readOnly[0];
        lines.cc = readOnly[1];
    }
    lines.subject = writer->Subject().toStdString();
    return lines;
}

std::string Person(const std::string& fact) {
    const size_t cut = fact.find('\n');
    const std::string name = fact.substr(0, cut), address = fact.substr(cut + 1);
    const std::string display = name.empty() ? "" : name + " ";
    return address.empty() ? display : display + "<" + address + ">";
}

// Each person gets "; " after it, as AppendMailPersons writes it; no persons give "".
std::string Persons(const std::vector<std::string>& facts) {
    std::string text;
    for (const std::string& fact : facts)
        text += Person(fact) + "; ";
    return text;
}

// A mail as mail programs write it: the headers, then one text part in a
// multipart body.
std::string Mail(const std::string& headers, const std::string& type, const std::string& text) {
    // The headers must end in CRLF; one blank line follows the body's Content-Type, and the single
    // part lies between the "BB" boundaries.
    return headers +
           "MIME-Version: 1.0\r\n"
           "Content-Type: multipart/alternative; boundary=\"BB\"\r\n\r\n"
           "--BB\r\nContent-Type: " +
           type + "; charset=utf-8\r\n\r\n" + text + "\r\n--BB--\r\n";
}

// Each case is read by python first, and the tab's title, the composer's lines and the quote block
// are then checked against python's facts.
TEST_F(MailTabTest, PreparedReplyIsWhatPythonReads) {
    struct Case {
        const char* name;
        std::string message;
        const char* shown; // the mail's own text, after the quote block
    } cases[] = {
        {"plain text",
         Mail("From: Ann Sender <ann@example.org>\r\n"
              "To: Bob <bob@example.org>, Carl Long-Name <carl@example.org>\r\n"
              "Cc: <eve@example.org>\r\n"
              "Subject: Quarterly figures\r\n"
              "Date: Tue, 01 Dec 2026 10:00:30 +0100\r\n",
              "text/plain", "The figures are attached."),
         "The figures are attached."},
        {"prefix already there, sender without a name, no Cc",
         Mail("From: <carl@example.org>\r\n"
              "To: Ann Sender <ann@example.org>\r\n"
              "Subject: RE: Quarterly figures\r\n"
              "Date: Wed, 02 Dec 2026 23:59:00 -0800\r\n",
              "text/plain", "Thanks."),
         "Thanks."},
        {"encoded subject, HTML with a body tag",
         Mail("From: Jose <jose@example.org>\r\n"
              "To: Asa <asa@example.org>, Bob <bob@example.org>\r\n"
              "Cc: Eve <eve@example.org>\r\n"
              "Subject: =?UTF-8?B?Q2Fmw6kgYXUgbGFpdA==?=\r\n"
              "Date: Fri, 04 Dec 2026 08:15:00 +0000\r\n",
              "text/html", "<html><head><title>t</title></head><body><p>Bonjour</p></body></html>"),
         "Bonjour"},
        // HTML without a body tag is answered too, without the font style.
        {"markup in the sender's texts, HTML without a body tag",
         Mail("From: Tom & Jerry <tj@example.org>\r\n"
              "To: Bob <bob@example.org>\r\n"
              "Subject: <a href=\"https://x\">Bank</a> & more\r\n"
              "Date: Sat, 05 Dec 2026 12:00:00 +0200\r\n",
              "text/html", "<p>Hello</p>"),
         "Hello"},
        // Quoted-printable HTML in windows-1252, as mail programs write it:
        // the reply quotes the text it stands for.
        {"quoted-printable HTML in windows-1252",
         "From: Ann Sender <ann@example.org>\r\nTo: Bob <bob@example.org>\r\n"
         "Subject: Prices\r\nDate: Tue, 01 Dec 2026 10:00:30 +0100\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/html; charset=\"windows-1252\"\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
         "<html><head><meta charset=3D\"windows-1252\"></head><body><p>Sign in there to=\r\n"
         "day: =80 5.</p></body></html>\r\n",
         "Sign in there today: \xE2\x82\xAC 5."},
        {"no sender, no date",
         Mail("To: Bob <bob@example.org>, Dora <dora@example.org>\r\n"
              "Subject: Minutes\r\n",
              "text/plain", "Minutes."),
         "Minutes."},
    };
    // The counter gives each case a container file of its own.
    int made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Facts facts = PythonReads(c.message);
        CMHTTabWidget* tab = BuildTab("case" + std::to_string(made++) + ".vyn", c.message);
        ASSERT_NE(tab, nullptr);
        // Two pages: the viewer at index 0 and the composer.
        ASSERT_EQ(tab->count(), 2);
        CMHTWriterWidget* writer = tab->Writer();
        ASSERT_NE(writer, nullptr);

        // at(0) throws, and so fails the test, if python reports no subject.
        const std::string subject = All(facts, "subject").at(0);
        // GetTitle allocates the title, which is released with free after the comparison.
        WCHAR* title = nullptr;
        ASSERT_EQ(tab->GetTitle(&title), S_OK);
        EXPECT_EQ(vyntest::Narrow(title), subject); // as read, without a prefix
        free(title);

        // Only an exact, case-sensitive "RE: " at the start counts as a prefix.
        const bool prefixed = subject.rfind("RE: ", 0) == 0;
        // With no From header the sender is empty and is left out of the To line and of the quote.
        const std::string sender = All(facts, "from").empty() ? "" : Person(All(facts, "from")[0]);
        const std::string to = Persons(All(facts, "to")), cc = Persons(All(facts, "cc"));
        const WriterLines lines = Lines(writer);
        // "Quarterly figures" gets "RE: " in front; "RE: Quarterly figures" is kept as it is.
        EXPECT_EQ(lines.subject, prefixed ? subject : "RE: " + subject);
        EXPECT_EQ(lines.to, sender.empty() ? to : sender + "; " + to);
        EXPECT_EQ(lines.cc, cc);

        // The quote block as the editor shows it, plain text or HTML alike:
        // labels and values as python reads them, markup shown literally.
        std::string quote = "\n-------------------\n";
        // The From and Date lines appear only when python found a sender and a date text.
        if (!sender.empty())
            quote += "From : " + sender + "\n";
        if (!All(facts, "datetext").empty())
            quote += "Date : " + All(facts, "datetext")[0] + "\n";
        quote += "To : " + to + "\n";
        if (!cc.empty())
            quote += "Cc : " + cc + "\n";
        // The quote shows the subject without its prefix: substr(4) drops the four characters of
        // "RE: ".
        quote += "Subject : " + (prefixed ? subject.substr(4) : subject) + "\n";
        // The body is compared as plain text, so the plain-text and HTML cases share one
        // expectation.
        const std::string body = writer->BodyEditor()->ToPlainText().toStdString();
        EXPECT_EQ(body.substr(0, quote.size()), quote);
        // The mail's own text must follow the quote block; in the quoted-printable case the soft
        // line break in "to=\r\nday" must be joined into "today".
        EXPECT_NE(body.find(c.shown, quote.size()), std::string::npos) << body;
        // No quoted-printable escape for "=" may be left in the body.
        EXPECT_EQ(body.find("=3D"), std::string::npos) << body;
        // No link came from the sender's texts.
        EXPECT_EQ(writer->BodyEditor()->ToHtml().indexOf(QStringLiteral("<a ")), -1);
        // Right after building, the body equals its reference, so an untouched reply counts as
        // unchanged when the composer is closed.
        EXPECT_EQ(writer->ReferenceBody(), writer->Body());
    }
}

TEST_F(MailTabTest, CloseResetAndSwitch) {
    const std::string message = Mail("From: Ann Sender <ann@example.org>\r\n"
                                     "To: Bob <bob@example.org>\r\n"
                                     "Subject: Plans\r\n",
                                     "text/plain", "The plans.");
    CMHTTabWidget* tab = BuildTab("mail.vyn", message);
    ASSERT_NE(tab, nullptr);
    CMHTWriterWidget* writer = tab->Writer();
    ASSERT_NE(writer, nullptr);
    // The tab opens on the viewer page.
    EXPECT_EQ(tab->currentIndex(), 0);
    EXPECT_EQ(tab->ReloadTexts(), S_OK);
    QObject* controller = nullptr;
    // The controller is a CVynMailController; a null out pointer is rejected with E_INVALIDARG.
    ASSERT_EQ(tab->GetMailController(&controller), S_OK);
    ASSERT_NE(qobject_cast<CVynMailController*>(controller), nullptr);
    EXPECT_EQ(tab->GetMailController(nullptr), E_INVALIDARG);

    // The writer folder: named by the container id, holding an empty
    // "message.mht" that keeps the name from attachments.
    const QString folder = writer->WriterFolder();
    // The folder's name must be the container id as an upper-case GUID, 8-4-4-4-12 hex digits.
    const QString id = QDir(folder).dirName();
    // The folder lies below tmpDir_ because SetUp pointed TMP there.
    EXPECT_TRUE(folder.startsWith(QString::fromStdString(tmpDir_.path()))) << folder.toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$"))
                    .match(id)
                    .hasMatch())
        << id.toStdString();
    // The placeholder exists and is empty.
    EXPECT_EQ(QFileInfo(folder + QStringLiteral("/message.mht")).size(), 0);

    // The loop keeps the last MailWriterTransparent button, which is taken as the close button.
    QPushButton* close = nullptr;
    for (QPushButton* button :
         writer->findChildren<QPushButton*>(QStringLiteral("MailWriterTransparent")))
        close = button;
    ASSERT_NE(close, nullptr);
    CVQTextEdit* editor = writer->BodyEditor();
    // The prepared subject and body are saved to compare with after each discard.
    const QString subject = writer->ReferenceSubject();
    const QString body = writer->Body();
    // The one editable MailWriterFields line is the subject.
    QLineEdit* subjectEdit = nullptr;
    for (QLineEdit* edit : writer->findChildren<QLineEdit*>(QStringLiteral("MailWriterFields")))
        if (!edit->isReadOnly())
            subjectEdit = edit;
    ASSERT_NE(subjectEdit, nullptr);

    struct Case {
        const char* name;
        std::function<void()> change; // what the user did in the composer
        const char* answer;           // to the discard question; "" when none comes
        int index;                    // the page shown afterwards
    };
    // A 4x4 red PNG made in memory, for the inserted-picture case.
    QImage picture(4, 4, QImage::Format_RGB32);
    picture.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    // The pointer lives on the heap under tileHolder so the lambda can store the new tile;
    // QPointer turns null once the tile is deleted after a discard.
    auto* tile = new QPointer<CWidgetAttachment>;
    std::unique_ptr<QPointer<CWidgetAttachment>> tileHolder(tile);
    // The cases share one composer and run in order: "subject changed, kept" answers "&No" and
    // stays on page 1, so the next row changes nothing new yet is still asked, because the subject
    // is still "Other". Converting to HTML alone asks nothing.
    const Case cases[] = {
        {"unchanged", [] {}, "", 0},
        {"converted to HTML only", [&] { writer->_onConvertHTMLClicked(); }, "", 0},
        {"subject changed, kept", [&] { subjectEdit->setText(QStringLiteral("Other")); }, "&No", 1},
        {"subject changed, discarded", [] {}, "&Yes", 0},
        {"an attachment",
         [&] {
             *tile = new CWidgetAttachment(writer->AttachmentsWidget());
             // The entry names a.txt in the writer folder; no such file is made, since the tile
             // alone marks the reply as changed.
             MailAttachmentEntry entry{QStringLiteral("a.txt"), folder + QStringLiteral("/a.txt"),
                                       QStringLiteral("1 KB"), QIcon()};
             (*tile)->Setup(&entry, kAttachmentCloseButton);
             writer->AttachmentsWidget()->layout()->addWidget(*tile);
         },
         "&Yes", 0},
        {"an inserted picture",
         [&] { ASSERT_TRUE(editor->Editor()->InsertImageBytes(png, QStringLiteral("png"))); },
         "&Yes", 0},
        {"typed text", [&] { editor->Editor()->insertPlainText(QStringLiteral("x")); }, "&Yes", 0},
    };
    // Each case starts on the composer; after a discard the tab is back on the viewer, so it is
    // switched over again.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (tab->currentIndex() == 0)
            tab->on_modeSwitch();
        ASSERT_EQ(tab->currentIndex(), 1);
        c.change();
        // The answer is queued for the question box, and every box shown is recorded in asked; an
        // empty queue is used when no question should come.
        browsertest::Answers answers(c.answer[0] ? std::deque<std::string>{c.answer}
                                                 : std::deque<std::string>{});
        close->click();
        ASSERT_EQ(answers.asked.size(), c.answer[0] ? 1u : 0u);
        if (c.answer[0]) {
            EXPECT_EQ(answers.asked[0].title, "Discard reply");
        }
        EXPECT_EQ(tab->currentIndex(), c.index);
        // Only a "&Yes" discards the reply and resets the composer.
        if (std::string(c.answer) == "&Yes") {
            // The prepared reply again, no tiles, no writer folder.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            EXPECT_EQ(writer->Subject(), subject);
            EXPECT_EQ(writer->AttachmentCount(), 0);
            EXPECT_TRUE(tile->isNull());
            // The discard also removes the writer folder.
            EXPECT_FALSE(QFileInfo::exists(folder));
            EXPECT_EQ(writer->Body(), writer->ReferenceBody());
            EXPECT_NE(writer->Body().indexOf(QStringLiteral("The plans.")), -1);
            // An inserted picture does not survive the reset.
            EXPECT_EQ(writer->Body().indexOf(QStringLiteral("<img")), -1);
        }
    }
    // The tab goes with its composer's files and its container.
    QDir(folder).mkpath(QStringLiteral("."));
    tab_.reset();
    // Releasing the tab leaves no path below any MailReplyTmp folder.
    EXPECT_EQ(ReplyFolders(), "");
    (void)body;
}

TEST_F(MailTabTest, InlineImagesAreKeptForTheReply) {
    // python writes the HTML with two related image parts of random bytes.
    const std::string html =
        dir_.write("body.html", "<html><body><p>Pictures</p>"
                                "<img src=\"cid:one@x\"><img src=\"cid:two@x\">"
                                "</body></html>");
    // The oracle writes message.mht and one <content id>.bin per image into this folder.
    const std::string out = dir_.file("made");
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    ASSERT_EQ(
        vyntest::RunProgram({vyntest::kPython, vyntest::SourceDir() + "/tests/mail/mail_oracle.py",
                             "html", out, html, "one@x", "two@x"})
            .exitCode,
        0);
    // The whole message is read in binary mode, so its CRLFs are kept.
    std::ifstream in(out + "/message.mht", std::ios::binary);
    const std::string message((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    CMHTTabWidget* tab = BuildTab("images.vyn", message);
    ASSERT_NE(tab, nullptr);
    // Two records, in the order of the cid references in the HTML.
    const QList<MailImageRecord>& images = tab->Writer()->ImageRecords();
    ASSERT_EQ(images.size(), 2);
    const char* ids[] = {"one@x", "two@x"};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(ids[i]);
        const MailImageRecord& image = images[i];
        EXPECT_EQ(image.name.toStdString(), "image.png");
        EXPECT_EQ(image.contentId.toStdString(), ids[i]);
        // The data is one unbroken line of Base64.
        EXPECT_EQ(image.data.indexOf(QLatin1Char('\n')), -1);
        // The data decodes (base64 -d) to the bytes python wrote; the hash is
        // md5sum's of the data text.
        const std::string data = dir_.write("data.b64", image.data.toStdString());
        // sh -c passes the two paths as $0 and $1; cmp exits 0 only if the decoded data equals
        // python's bytes.
        EXPECT_EQ(vyntest::RunProgram({"sh", "-c", "base64 -d \"$0\" | cmp - \"$1\"", data,
                                       out + "/" + ids[i] + ".bin"})
                      .exitCode,
                  0);
        // The hash is MD5 over the Base64 text, not over the decoded bytes; md5sum's first 32
        // characters are its hex digest.
        EXPECT_EQ(vyntest::RunProgram({"md5sum", data}).output.substr(0, 32),
                  image.hash.toHex().toStdString());
    }
}

TEST_F(MailTabTest, AnUnreadCharsetIsAWarningAndTheMailOpens) {
    const std::string message = "From: Ann <ann@example.org>\r\nTo: Bob <bob@example.org>\r\n"
                                "Subject: Old text\r\nMIME-Version: 1.0\r\n"
                                "Content-Type: multipart/alternative; boundary=\"BB\"\r\n\r\n"
                                "--BB\r\nContent-Type: text/plain; charset=x-no-such-set\r\n\r\n"
                                "Plain words.\r\n--BB--\r\n";
    // One answer is queued, for the warning box expected while building.
    browsertest::Answers answers({"OK"});
    CMHTTabWidget* tab = BuildTab("charset.vyn", message);
    ASSERT_NE(tab, nullptr);
    // The unknown charset yields exactly one warning titled "Mail text", and the tab is still
    // built with both pages and the text.
    ASSERT_EQ(answers.asked.size(), 1u);
    EXPECT_EQ(answers.asked[0].title, "Mail text");
    EXPECT_EQ(answers.asked[0].icon, QMessageBox::Warning);
    EXPECT_EQ(tab->count(), 2);
    EXPECT_NE(tab->Writer()->Body().indexOf(QStringLiteral("Plain words.")), -1);
}

TEST_F(MailTabTest, MachinePolicyForbiddingRepliesLeavesOnePage) {
    const std::string message = Mail("From: Ann Sender <ann@example.org>\r\n"
                                     "To: Bob <bob@example.org>\r\n"
                                     "Subject: Plans\r\n",
                                     "text/plain", "The plans.");
    // Containers are made with the fast keys of the override store first.
    CContainerInstance* instance = OpenContainer("mail.vyn", {{"message.mht", message}});
    ASSERT_NE(instance, nullptr);
    // The machine policy file sets VYN_DisableMailReply to true.
    ASSERT_EQ(settings_.UseMachinePolicyFile(
                  "<?xml version=\"1.0\"?>\n<root><policies><policy id=\"VYN_DisableMailReply\">"
                  "<number>0</number><bool>True</bool></policy></policies></root>\n"),
              S_OK);
    // The check confirms that the policy was read before the tab is built.
    ASSERT_TRUE(GetPolicyBool(kSettingVYN_DisableMailReply));
    tab_ = std::make_unique<CMHTTabWidget>();
    // With the policy set, Build still succeeds but makes only the viewer page, so Writer() is
    // null.
    ASSERT_EQ(tab_->Build(window_.get(), instance, 0), S_OK);
    EXPECT_EQ(tab_->count(), 1);
    EXPECT_EQ(tab_->Writer(), nullptr);
    // The viewer shows no Reply button.
    for (QAbstractButton* button : tab_->Viewer()->findChildren<QAbstractButton*>())
        EXPECT_NE(button->text(), QStringLiteral("Reply"));
    // Switching modes without a composer keeps the viewer on page 0.
    tab_->on_modeSwitch();
    EXPECT_EQ(tab_->currentIndex(), 0);
    EXPECT_EQ(tab_->ReloadTexts(), S_OK);
    // No writer folder is made when there is no composer.
    EXPECT_EQ(ReplyFolders(), "");
}

TEST_F(MailTabTest, BadInputIsReportedAndTheContainerClosedUnchanged) {
    // The container listing needs olefile, so the test is skipped without it.
    if (vyntest::RunProgram({vyntest::kPython, "-c", "import olefile"}).exitCode != 0)
        GTEST_SKIP() << "python3-olefile is needed";
    // Either the container has no message, or it has a second message in a subfolder; both give
    // E_INVALID_DATA.
    struct Case {
        const char* name;
        std::vector<Item> items;
        HRESULT status;
    } cases[] = {
        {"not a mail", {{"a.txt", "a"}}, E_INVALID_DATA},
        {"a second message in a folder",
         {{"message.mht", "Subject: a\r\n\r\n"}, {"sub/", ""}, {"sub/Message.mht", "b"}},
         E_INVALID_DATA},
        // (A message the reader cannot read at all is no longer met: a
        // multipart without boundary is one part, see the reader's tests.)
    };
    int made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CContainerInstance* instance =
            OpenContainer("bad" + std::to_string(made++) + ".vyn", c.items);
        ASSERT_NE(instance, nullptr);
        // The id is kept so the manager can be looked up after the failed build.
        GUID id = {};
        ASSERT_EQ(instance->GetContainerId(&id), S_OK);
        // The digest and the listing are taken before Build, so after it they show that nothing
        // was written to the container file.
        const std::string sealed = Sha256(containerPath_);
        const std::string listed = OleListing(containerPath_);
        browsertest::Answers answers({"OK"});
        auto tab = std::make_unique<CMHTTabWidget>();
        EXPECT_EQ(tab->Build(window_.get(), instance, 1), c.status);
        // The failure shows exactly one box, whose title contains "Open file".
        ASSERT_EQ(answers.asked.size(), 1u);
        EXPECT_NE(answers.asked[0].title.find("Open file"), std::string::npos)
            << answers.asked[0].title;
        EXPECT_EQ(browsertest::StatusSaid(answers.asked[0], static_cast<HRESULT>(0x8007000D)), "");
        // A failed build leaves the tab without pages.
        EXPECT_EQ(tab->count(), 0);
        // The controller pointer is preset to a non-null value, so the call is seen writing
        // nullptr.
        QObject* controller = tab.get();
        EXPECT_EQ(tab->GetMailController(&controller), S_OK);
        EXPECT_EQ(controller, nullptr);
        // The container is no longer open, and its file is as it was.
        CVynManager* manager = nullptr;
        // No manager is found under the id, so the failed build closed the container.
        CVynManagerHandler::Instance()->FindManager(&id, &manager);
        EXPECT_EQ(manager, nullptr);
        // Deferred deletes are flushed before the tab goes, so anything removed later is gone
        // before the file is hashed again.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        tab.reset();
        EXPECT_EQ(Sha256(containerPath_), sealed);
        EXPECT_EQ(OleListing(containerPath_), listed);
        EXPECT_EQ(ReplyFolders(), "");
    }
}

// A mail large enough to be prepared off the GUI thread: the preparation is
// held until the tab was closed, or deleted, meanwhile (as timers and the
// window manager's close requests still arrive during the wait).
TEST_F(MailTabTest, ClosingOrDeletingTheTabWhileALargeMailIsPrepared) {
    // 12000 lines of 30 characters each make about 360,000 bytes of HTML, enough for the
    // preparation to run off the GUI thread.
    std::string lines;
    for (int i = 0; i < 12000; ++i)
        lines += "<p>A line of a long mail.</p>\n";
    const std::string message = Mail("From: Ann <ann@example.org>\r\nSubject: Large\r\n",
                                     "text/html", "<html><body>" + lines + "</body></html>");
    enum Action { kClose, kDeleteAtOnce, kDeleteWhileTheIndicatorShows };
    struct Case {
        const char* name;
        Action action;
    } cases[] = {
        {"closed by the window manager", kClose},
        // The indicator's delay runs out after the tab went.
        {"deleted before the wait indicator shows", kDeleteAtOnce},
        {"deleted while the wait indicator shows", kDeleteWhileTheIndicatorShows},
    };
    int made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tab_.reset();
        CContainerInstance* instance =
            OpenContainer("large" + std::to_string(made++) + ".vyn", {{"message.mht", message}});
        ASSERT_NE(instance, nullptr);
        GUID id = {};
        ASSERT_EQ(instance->GetContainerId(&id), S_OK);
        // The tab is allocated with new because the poll may delete it; tab_ takes it over only in
        // the close case.
        auto* tab = new CMHTTabWidget;
        tab->show();
        // The QPointer shows afterwards whether the tab was deleted.
        const QPointer<CMHTTabWidget> watch(tab);
        // closeTaken starts true, so a refused close is seen as false.
        bool closeTaken = true;
        bool acted = false;
        // The semaphore lets the held preparation go once the poll has acted.
        QSemaphore go;
        QTimer poll; // on the GUI thread, inside the tab's wait
        // The timer fires on the GUI thread while Build waits for the preparation; it looks for a
        // visible QProgressDialog among the top-level widgets.
        QObject::connect(&poll, &QTimer::timeout, [&] {
            bool indicator = false;
            for (QWidget* top : QApplication::topLevelWidgets())
                indicator = indicator ||
                            (qobject_cast<QProgressDialog*>(top) != nullptr && top->isVisible());
            if (!acted) {
                // In the indicator case the poll waits until the dialog is visible before deleting
                // the tab.
                if (c.action == kDeleteWhileTheIndicatorShows && !indicator)
                    return;
                if (c.action == kClose)
                    closeTaken = tab->close();
                else
                    delete tab;
                acted = true;
                if (c.action == kDeleteAtOnce) {
                    // After an immediate delete, the next tick comes after 600 ms, past the
                    // indicator's delay, so that delay runs out with the tab gone.
                    poll.setInterval(600); // past the indicator's delay
                    return;
                }
            }
            // Once the action is done, the poll stops and lets the preparation go on.
            poll.stop();
            go.release();
        });
        // The hold runs on the preparation thread: it starts the poll through a queued call on the
        // GUI thread, where the timer lives, then blocks on the semaphore.
        mailhtml::SetPreparationHoldForTesting([&] {
            QMetaObject::invokeMethod(
                &poll, [&] { poll.start(10); }, Qt::QueuedConnection);
            // The wait ends after 10 seconds at most, so a poll that never releases cannot hang
            // the test.
            go.tryAcquire(1, 10000);
        });
        const HRESULT hr = tab->Build(window_.get(), instance, 1);
        // The hold is cleared so that no later build is held.
        mailhtml::SetPreparationHoldForTesting(nullptr);
        EXPECT_TRUE(acted);
        if (c.action != kClose) {
            // A tab deleted during the wait makes Build return E_CANCEL, and its container is
            // closed with it.
            EXPECT_EQ(hr, E_CANCEL);
            EXPECT_TRUE(watch.isNull());
            // The container went with the tab's controller.
            CVynManager* manager = nullptr;
            CVynManagerHandler::Instance()->FindManager(&id, &manager);
            EXPECT_EQ(manager, nullptr);
        } else {
            ASSERT_FALSE(watch.isNull());
            tab_.reset(tab);
            EXPECT_EQ(hr, S_OK);
            // The refused close leaves the tab visible, and the build finishes with both pages.
            EXPECT_FALSE(closeTaken);
            EXPECT_TRUE(tab->isVisible());
            ASSERT_NE(tab->Viewer(), nullptr);
            EXPECT_EQ(tab->count(), 2);
            // Once the mail is shown the tab closes as any other.
            EXPECT_TRUE(tab->close());
        }
    }
}

// ---- The composer's attachments and images ----

// Drags the data over target and drops it there, as the window system
// delivers a drop; true when the drop was taken.
bool DropOn(QWidget* target, const QMimeData* data) {
    // The enter, move and drop events are sent at once, at (5, 5), in the order a window system
    // delivers them; only the drop's acceptance is returned.
    const QPoint at(5, 5);
    QDragEnterEvent enter(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    QDragMoveEvent move(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &move);
    QDropEvent drop(QPointF(at), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &drop);
    return drop.isAccepted();
}

// A drop as file managers offer it: a text/uri-list of the URLs.
std::unique_ptr<QMimeData> UriList(const std::vector<std::string>& urls) {
    // Each URL is ended with CRLF, which separates the entries of a text/uri-list.
    QByteArray list;
    for (const std::string& url : urls)
        list += QByteArray::fromStdString(url) + "\r\n";
    auto data = std::make_unique<QMimeData>();
    data->setData(QStringLiteral("text/uri-list"), list);
    return data;
}

std::string FileUrl(const std::string& path) {
    // The path is percent-encoded, as a file manager would offer it.
    return QUrl::fromLocalFile(QString::fromStdString(path)).toEncoded().toStdString();
}

// A missing or emptied file both read as "", which the wipe tests rely on.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The layout is walked until itemAt returns null; only attachment tiles are kept, in layout order.
std::vector<CWidgetAttachment*> Tiles(CMHTWriterWidget* writer) {
    std::vector<CWidgetAttachment*> tiles;
    QLayout* flow = writer->AttachmentsWidget()->layout();
    for (int i = 0; QLayoutItem* item = flow->itemAt(i); ++i)
        if (auto* tile = qobject_cast<CWidgetAttachment*>(item->widget()))
            tiles.push_back(tile);
    return tiles;
}

// "name | copy's file name" of each tile, in order.
std::vector<std::string> TileList(CMHTWriterWidget* writer) {
    std::vector<std::string> list;
    for (CWidgetAttachment* tile : Tiles(writer)) {
        QString name, path;
        tile->GetName(&name);
        tile->GetPath(&path);
        list.push_back(name.toStdString() + " | " + QFileInfo(path).fileName().toStdString());
    }
    return list;
}

// The first push button named MailWriterFields is taken as the attach button; without one,
// nullptr.
QPushButton* AttachButton(CMHTWriterWidget* writer) {
    for (QPushButton* button :
         writer->findChildren<QPushButton*>(QStringLiteral("MailWriterFields")))
        return button;
    return nullptr;
}

// Stands in for the desktop's default applications: records each URL, or
// reports that nothing opens files (a handler without the method).
class Desktop : public QObject {
    Q_OBJECT
public:
    explicit Desktop(bool opens) {
        // The object handles the file scheme through the "open" slot, or through "missing", a name
        // that has no slot.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), this, opens ? "open" : "missing");
    }
    // The handler is removed with the object, so later tests open files normally again.
    ~Desktop() override { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }
    std::vector<std::string> opened;
public slots:
    // The local path of each URL is recorded, so tests can compare it with the copy's path.
    void open(const QUrl& url) { opened.push_back(url.toLocalFile().toStdString()); }
};

// Each test gets a built tab on a plain-text mail, its writer and writer folder, and a source tree
// src, src/a and src/b.
class ComposerTest : public MailTabTest {
protected:
    void SetUp() override {
        MailTabTest::SetUp();
        if (HasFatalFailure())
            return;
        const std::string message = Mail("From: Ann Sender <ann@example.org>\r\n"
                                         "To: Bob <bob@example.org>\r\n"
                                         "Subject: Plans\r\n",
                                         "text/plain", "The plans.");
        CMHTTabWidget* tab = BuildTab("mail.vyn", message);
        ASSERT_NE(tab, nullptr);
        writer_ = tab->Writer();
        ASSERT_NE(writer_, nullptr);
        folder_ = writer_->WriterFolder().toStdString();
        src_ = dir_.file("src");
        // src is made before its subfolders because mkdir makes one level only.
        for (const std::string& sub : {src_, src_ + "/a", src_ + "/b"})
            ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    }
    // Clicks the attach button; the chooser selects the names in folder
    // (none: it is cancelled).
    int Choose(const std::string& folder, const std::vector<std::string>& names) {
        int dialogs = 0;
        // The responder sees each modal widget; those that are not file dialogs are ignored and
        // not counted.
        vyntest::ModalResponder responder([&](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            if (dialog == nullptr)
                return;
            ++dialogs;
            if (names.empty()) {
                // With no names the chooser is cancelled.
                dialog->reject();
                return;
            }
            dialog->setDirectory(QString::fromStdString(folder));
            QString typed;
            for (const std::string& name : names)
                typed += QStringLiteral("\"%1\" ").arg(QString::fromStdString(name));
            auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            if (edit)
                edit->setText(typed.trimmed());
            // accept is invoked by name through the meta-object system.
            QMetaObject::invokeMethod(dialog, "accept");
        });
        AttachButton(writer_)->click();
        // The count of file dialogs shown, which the tests expect to be 1.
        return dialogs;
    }
    // One digest per copy, in the order of AttachmentPaths.
    std::vector<std::string> CopyHashes() {
        std::vector<std::string> hashes;
        for (const QString& path : writer_->AttachmentPaths())
            hashes.push_back(Sha256(path.toStdString()));
        return hashes;
    }

    CMHTWriterWidget* writer_ = nullptr;
    std::string folder_, src_;
};

TEST_F(ComposerTest, ChooserAndDropsCopyTheFilesAndNumberEqualNames) {
    const std::string report1 = dir_.write("src/a/report.txt", "first report\n");
    // A source named message.mht meets the writer folder's empty placeholder of that name.
    const std::string named = dir_.write("src/a/message.mht", "not the reply's message\n");
    const std::string report2 = dir_.write("src/b/report.txt", "second report, longer\n");
    const std::string sheet = dir_.write("src/b/sheet", std::string(3000, 's'));
    // The source is made read-only, to check that its copy still gets mode 0600.
    ASSERT_EQ(chmod(sheet.c_str(), 0400), 0);

    EXPECT_EQ(Choose(src_ + "/a", {}), 1); // cancelled: nothing attached
    EXPECT_EQ(writer_->AttachmentCount(), 0);
    // The chooser selects two files from src/a in one go.
    EXPECT_EQ(Choose(src_ + "/a", {"report.txt", "message.mht"}), 1);
    // The header takes a drop; the web address in it is skipped.
    QWidget* header = writer_->findChild<QWidget*>(QStringLiteral("HeaderWriter"));
    ASSERT_NE(header, nullptr);
    // The header accepts the drop; the https URL is skipped and only the file URL is attached.
    auto drop = UriList({"https://example.org/x.txt", FileUrl(report2)});
    EXPECT_TRUE(DropOn(header, drop.get()));
    // The body editor passes a file that is not a picture on.
    drop = UriList({FileUrl(sheet)});
    // The drop goes to the editor's viewport, which receives drops; its result is not checked,
    // only the tile it adds.
    DropOn(writer_->BodyEditor()->Editor()->viewport(), drop.get());

    // Equal names are numbered: the second report.txt is copied as report(2).txt, and message.mht
    // becomes message(2).mht because the placeholder holds the name.
    const std::vector<std::string> expected = {
        "report.txt | report.txt",
        "message.mht | message(2).mht", // the empty "message.mht" holds the name
        "report.txt | report(2).txt",
        "sheet | sheet",
    };
    EXPECT_EQ(TileList(writer_), expected);
    EXPECT_EQ(CopyHashes(), (std::vector<std::string>{Sha256(report1), Sha256(named),
                                                      Sha256(report2), Sha256(sheet)}));
    for (const QString& path : writer_->AttachmentPaths()) {
        SCOPED_TRACE(path.toStdString());
        // Every copy lies directly in the writer folder.
        EXPECT_EQ(QFileInfo(path).absolutePath().toStdString(), folder_);
        // The copy is the user's alone, also of a read-only source, so that
        // its wipe can overwrite it.
        struct stat st = {};
        ASSERT_EQ(stat(path.toLocal8Bit().constData(), &st), 0);
        // Only the permission bits are compared: 0600 even for the 0400 source.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    EXPECT_EQ(QFileInfo(QString::fromStdString(folder_ + "/message.mht")).size(), 0);
    // Each tile shows the size of its file.
    QString size;
    // FormatSizeText gives the text a tile shows for 3000 bytes; the sheet's tile is the last one.
    ASSERT_EQ(FormatSizeText(3000, &size), S_OK);
    EXPECT_FALSE(Tiles(writer_).back()->findChildren<QLabel*>().isEmpty());
    bool shown = false;
    for (QLabel* label : Tiles(writer_).back()->findChildren<QLabel*>())
        shown = shown || label->text() == size;
    EXPECT_TRUE(shown) << size.toStdString();
}

TEST_F(ComposerTest, DropsThatAttachNothingAndADropAfterReset) {
    const std::string file = dir_.write("src/a/notes.txt", "notes\n");
    QWidget* header = writer_->findChild<QWidget*>(QStringLiteral("HeaderWriter"));
    ASSERT_NE(header, nullptr);
    struct Case {
        const char* name;
        std::vector<std::string> urls;
    } cases[] = {
        {"web addresses only", {"https://example.org/a.txt", "ftp://example.org/b"}},
        {"a file that is not there", {FileUrl(src_ + "/a/gone.txt")}},
        {"a folder", {FileUrl(src_ + "/b")}},
    };
    // None of these drops attaches anything: web addresses, a file that is not there and a folder.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto drop = UriList(c.urls);
        DropOn(header, drop.get());
        EXPECT_EQ(writer_->AttachmentCount(), 0);
    }
    // A failing file ends the drop; the ones before it stay.
    auto drop = UriList({FileUrl(file), FileUrl(src_ + "/a/gone.txt"), FileUrl(file)});
    // The first notes.txt is attached; the missing file ends the drop, so the third URL, the same
    // file again, is not.
    DropOn(header, drop.get());
    EXPECT_EQ(TileList(writer_), std::vector<std::string>{"notes.txt | notes.txt"});

    // A reset removes the writer folder; the next drop makes it again.
    writer_->Reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_FALSE(QFileInfo::exists(QString::fromStdString(folder_)));
    // One drop on the header and one on the body viewport; the first makes the folder again, and
    // the second copy becomes notes(2).txt.
    for (QWidget* target :
         {header, static_cast<QWidget*>(writer_->BodyEditor()->Editor()->viewport())}) {
        drop = UriList({FileUrl(file)});
        DropOn(target, drop.get());
    }
    EXPECT_EQ(TileList(writer_),
              (std::vector<std::string>{"notes.txt | notes.txt", "notes.txt | notes(2).txt"}));
    EXPECT_EQ(CopyHashes(), (std::vector<std::string>{Sha256(file), Sha256(file)}));
}

TEST_F(ComposerTest, AddAttachmentFileFailures) {
    const std::string file = dir_.write("src/a/notes.txt", "notes\n");
    // The wide strings are held in locals because the cases keep only their c_str pointers.
    const std::wstring source = W(file), folder = W(folder_), missing = W(dir_.file("no-folder"));
    const std::wstring gone = W(src_ + "/a/gone"), sub = W(src_ + "/b");
    struct Case {
        const char* name;
        const WCHAR* source;
        const WCHAR* folder;
        HRESULT status;
    } cases[] = {
        {"no source", nullptr, folder.c_str(), E_INVALIDARG},
        {"no folder", source.c_str(), nullptr, E_INVALIDARG},
        {"a missing source", gone.c_str(), folder.c_str(), E_NOTFOUND},
        {"a folder as source", sub.c_str(), folder.c_str(), E_NOTFOUND},
    };
    // Each failing call leaves no tile behind.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(writer_->AddAttachmentFile(c.source, c.folder), c.status);
        EXPECT_EQ(writer_->AttachmentCount(), 0);
    }
    // A copy that fails takes its tile away again.
    EXPECT_TRUE(FAILED(writer_->AddAttachmentFile(source.c_str(), missing.c_str())));
    EXPECT_EQ(writer_->AttachmentCount(), 0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(writer_->findChildren<CWidgetAttachment*>().isEmpty());
    // The same source copies normally into the real writer folder.
    EXPECT_EQ(writer_->AddAttachmentFile(source.c_str(), folder.c_str()), S_OK);
    EXPECT_EQ(writer_->AttachmentCount(), 1);
}

// Whether the bytes of a file (seen through a hard link) were overwritten:
// a wipe truncates the file it overwrote, a plain delete leaves it whole.
TEST_F(ComposerTest, WipeWriterPathOverwritesWhatItRemoves) {
    const std::string outside = dir_.write("outside.txt", "outside\n");
    // The wiped paths lie in a subfolder of the writer folder.
    const std::string root = folder_ + "/w";
    struct Case {
        const char* name;
        std::string path;                // what is wiped
        std::vector<std::string> files;  // made below root first
        std::vector<std::string> linked; // files whose bytes are watched
        HRESULT status;
    } cases[] = {
        {"a file", root + "/a.txt", {"a.txt"}, {"a.txt"}, S_OK},
        {"a folder tree", root + "/t", {"t/x.bin", "t/s/y.bin"}, {"t/x.bin", "t/s/y.bin"}, S_OK},
        {"a missing path", root + "/none", {}, {}, S_OK},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> links;
        for (const std::string& file : c.files) {
            const std::string path = root + "/" + file;
            ASSERT_TRUE(QDir().mkpath(QFileInfo(QString::fromStdString(path)).absolutePath()));
            // Each file holds "secret " and its name, so an overwrite that empties it can be seen.
            std::ofstream(path) << "secret " << file << "\n";
        }
        for (const std::string& file : c.linked) {
            links.push_back(dir_.file("link" + std::to_string(n++)));
            // A hard link outside root shares the file's data: after a wipe it reads "", while a
            // plain unlink would leave the text readable through it.
            ASSERT_EQ(link((root + "/" + file).c_str(), links.back().c_str()), 0);
        }
        // A missing path is not an error: S_OK, and nothing exists afterwards.
        EXPECT_EQ(WipeWriterPath(QString::fromStdString(c.path)), c.status);
        EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(c.path)));
        for (const std::string& watched : links)
            EXPECT_EQ(ReadFile(watched), "") << watched;
    }
    // A link is removed, never followed.
    const std::string pointer = root + "/pointer";
    // The symbolic link points outside root; the wipe removes only the link and leaves outside.txt
    // with its text.
    ASSERT_EQ(symlink(outside.c_str(), pointer.c_str()), 0);
    EXPECT_EQ(WipeWriterPath(QString::fromStdString(pointer)), S_OK);
    EXPECT_FALSE(QFileInfo(QString::fromStdString(pointer)).isSymLink());
    EXPECT_EQ(ReadFile(outside), "outside\n");
    // An empty path is rejected with E_INVALIDARG.
    EXPECT_EQ(WipeWriterPath(QString()), E_INVALIDARG);
}

TEST_F(ComposerTest, ClosingATileWipesItsCopy) {
    const std::string file = dir_.write("src/a/notes.txt", "notes\n");
    const std::string other = dir_.write("src/b/other.txt", "other\n");
    ASSERT_EQ(writer_->AddAttachmentFile(W(file).c_str(), W(folder_).c_str()), S_OK);
    ASSERT_EQ(writer_->AddAttachmentFile(W(other).c_str(), W(folder_).c_str()), S_OK);
    // The first copy is hard-linked to a watched path before its tile is closed.
    const std::string copy = writer_->AttachmentPaths().at(0).toStdString();
    const std::string watched = dir_.file("watched");
    ASSERT_EQ(link(copy.c_str(), watched.c_str()), 0);
    QPointer<CWidgetAttachment> tile = Tiles(writer_).at(0);
    // The close request takes the tile out of the list at once; the widget itself is deleted
    // later.
    tile->_onCloseRequested();
    // Out of the reply at once, gone after the event loop.
    EXPECT_EQ(TileList(writer_), std::vector<std::string>{"other.txt | other.txt"});
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(tile.isNull());
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(copy)));
    EXPECT_EQ(ReadFile(watched), ""); // overwritten, not only unlinked
    // Only the copy is wiped; the source keeps its text.
    EXPECT_EQ(ReadFile(file), "notes\n");
    // An empty path changes nothing.
    writer_->_onDeleteAttachment(QString());
    EXPECT_EQ(writer_->AttachmentCount(), 1);

    // The reset wipes the rest of the writer folder too.
    const std::string rest = dir_.file("rest");
    // The remaining copy is linked as well, so Reset can be seen overwriting it.
    ASSERT_EQ(link(writer_->AttachmentPaths().at(0).toLocal8Bit().constData(), rest.c_str()), 0);
    writer_->Reset();
    EXPECT_EQ(ReadFile(rest), "");
    EXPECT_EQ(ReadFile(other), "other\n");
}

TEST_F(ComposerTest, OpeningATile) {
    // The "%" in the name checks that the path opened is the copy's own, not read as a percent
    // escape.
    const std::string file = dir_.write("src/a/50% of plan.txt", "plan\n");
    ASSERT_EQ(writer_->AddAttachmentFile(W(file).c_str(), W(folder_).c_str()), S_OK);
    const std::string copy = writer_->AttachmentPaths().at(0).toStdString();
    QPointer<CWidgetAttachment> tile = Tiles(writer_).at(0);
    {
        Desktop desktop(true);
        // No answers are queued because no box should appear when the file opens.
        browsertest::Answers answers({});
        tile->_onOpenRequested();
        EXPECT_EQ(desktop.opened, std::vector<std::string>{copy});
        EXPECT_TRUE(answers.asked.empty());
    }
    {
        // With no slot to call, opening fails; a warning names the file, and the tile is kept.
        Desktop desktop(false);
        browsertest::Answers answers({"OK"});
        tile->_onOpenRequested();
        ASSERT_EQ(answers.asked.size(), 1u);
        EXPECT_EQ(answers.asked[0].title, "Open attachment");
        EXPECT_EQ(answers.asked[0].text,
                  "No application could open the attachment 50% of plan.txt.");
        EXPECT_EQ(answers.asked[0].icon, QMessageBox::Warning);
        EXPECT_EQ(writer_->AttachmentCount(), 1);
    }
    // Not a tile's request, or a read-only one: the error box.
    struct Case {
        const char* name;
        QString path;
        BOOL readOnly;
        const char* code;
    } cases[] = {
        {"not from a tile", QString::fromStdString(copy), 0, "8007000D"},
        {"read-only", QString::fromStdString(copy), 1, "80070057"},
        {"no path", QString(), 0, "80070057"},
    };
    // Each call shows one "Open file" box; the expected status is parsed from the row's hex text
    // by strtoul.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        browsertest::Answers answers({});
        writer_->_onOpenAttachment(c.path, c.readOnly);
        ASSERT_EQ(answers.asked.size(), 1u);
        EXPECT_NE(answers.asked[0].title.find("Open file"), std::string::npos);
        EXPECT_EQ(browsertest::StatusSaid(answers.asked[0],
                                          static_cast<HRESULT>(strtoul(c.code, nullptr, 16))),
                  "");
    }
    // A copy that has gone takes its tile with it.
    ASSERT_EQ(unlink(copy.c_str()), 0);
    Desktop desktop(true);
    browsertest::Answers answers({"OK"});
    tile->_onOpenRequested();
    // The gone copy is not offered to the desktop handler; a "Missing attachment" box names it,
    // and the tile is removed.
    EXPECT_TRUE(desktop.opened.empty());
    ASSERT_EQ(answers.asked.size(), 1u);
    EXPECT_EQ(answers.asked[0].title, "Missing attachment");
    EXPECT_NE(answers.asked[0].text.find("50% of plan.txt"), std::string::npos);
    EXPECT_EQ(writer_->AttachmentCount(), 0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(tile.isNull());
}

TEST_F(ComposerTest, InsertedImagesBecomeImageRecords) {
    QImage picture(3, 2, QImage::Format_RGB32);
    picture.fill(Qt::blue);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    // Records may already exist from the mail, so the count is taken first.
    const int before = writer_->ImageRecords().size();
    ASSERT_TRUE(writer_->BodyEditor()->Editor()->InsertImageBytes(png, QStringLiteral("png")));
    ASSERT_EQ(writer_->ImageRecords().size(), before + 1);
    const MailImageRecord image = writer_->ImageRecords().back();
    EXPECT_EQ(image.name.toStdString(), "image.png");
    // The body shows it under its content id; the data decodes to the bytes
    // inserted and the hash is md5sum's of the data text.
    EXPECT_NE(writer_->BodyEditor()->ToHtml().indexOf(QStringLiteral("cid:") + image.contentId),
              -1);
    const std::string data = dir_.write("image.b64", image.data.toStdString());
    const std::string bytes = dir_.write("image.png", png.toStdString());
    EXPECT_EQ(
        vyntest::RunProgram({"sh", "-c", "base64 -d \"$0\" | cmp - \"$1\"", data, bytes}).exitCode,
        0);
    EXPECT_EQ(vyntest::RunProgram({"md5sum", data}).output.substr(0, 32),
              image.hash.toHex().toStdString());

    // Line breaks of the editor's Base64 text are not part of the data.
    writer_->_onAddImage(QStringLiteral("id@x"), QStringLiteral("iVBO\r\nRw0K\r\n"),
                         QStringLiteral("gif"));
    const MailImageRecord wrapped = writer_->ImageRecords().back();
    EXPECT_EQ(wrapped.name.toStdString(), "image.gif");
    EXPECT_EQ(wrapped.data.toStdString(), "iVBORw0K");
    EXPECT_EQ(wrapped.contentId.toStdString(), "id@x");
    EXPECT_EQ(wrapped.hash.toHex().toStdString(),
              QCryptographicHash::hash("iVBORw0K", QCryptographicHash::Md5).toHex().toStdString());
    // A reset keeps the records.
    writer_->Reset();
    EXPECT_EQ(writer_->ImageRecords().size(), before + 2);
}

} // namespace

#include "mailtab_test.moc"
