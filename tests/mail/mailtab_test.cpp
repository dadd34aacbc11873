// The mail tab and its reply composer over real mail containers, made by the
// container engine and opened through an open-container instance as the
// container tabs open them, on Qt's offscreen platform. The prepared reply
// is compared with what python's email package reads from the answered
// message; a failed build is checked with sha256sum and python's olefile
// (the container file unchanged) and the handler (the container closed).
#include <QAbstractButton>
#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "container/manager/ContainerInstance.h"
#include "mail/MHTTabWidget.h"
#include "mail/MHTViewerWidget.h"
#include "mail/MHTWidgetAttachment.h"
#include "mail/MHTWriterWidget.h"
#include "mail/VynMailController.h"
#include "runtime/status.h"
#include "tests/browser/fileops_fixture.h"
#include "tests/container/container_fixture.h"
#include "tests/mail/mail_support.h"
#include "tests/support/crypto_service.h"
#include "tests/support/private_hives.h"
#include "tests/support/process.h"
#include "tests/support/text.h"
#include "widgets/VQTextEdit.h"

namespace {

using mailtest::All;
using mailtest::Facts;

// ---- The reply's texts without a mail ----

TEST(ReplyTexts, PersonsAreEscapedInHtml) {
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
        EXPECT_EQ(FormatMailPerson(&person, &text, c.html), c.status) << c.name;
        EXPECT_EQ(text.toStdString(), c.text) << c.name << " html " << c.html;
    }
    QString text;
    EXPECT_EQ(FormatMailPerson(nullptr, &text, 0), E_INVALIDARG);

    // Every person is followed by "; "; a failure leaves the text alone.
    const QList<MailPersonEntry> two = {{"Bob", "bob@example.org"}, {"", "eve@example.org"}};
    text.clear();
    EXPECT_EQ(AppendMailPersons(two, &text, 0), S_OK);
    EXPECT_EQ(text.toStdString(), "Bob <bob@example.org>; <eve@example.org>; ");
    text = QStringLiteral("Ann <a@x>");
    EXPECT_EQ(AppendMailPersons({}, &text, 0), S_OK);
    EXPECT_EQ(text.toStdString(), "Ann <a@x>; ");
    text = QStringLiteral("Ann");
    EXPECT_EQ(AppendMailPersons({{"Bob", "b@x"}, {"", ""}}, &text, 0), E_INVALID_DATA);
    EXPECT_EQ(text.toStdString(), "Ann");
}

TEST(ReplyTexts, FontStyleOnlyForABodyTagWithoutOne) {
    browsertest::EnsureGuiApp();
    const QFont font = QGuiApplication::font();
    const std::string style = " style=\"font-size:" + std::to_string(font.pointSize()) +
                              "pt;font-family:" + font.family().toStdString() +
                              ", Arial,Sans-Serif;\" ";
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
    for (const Case& c : cases) {
        QString html = QString::fromUtf8(c.html);
        EXPECT_EQ(InsertReplyFontStyle(&html), c.status) << c.html;
        EXPECT_EQ(html.toStdString(), c.result);
    }
}

// ---- The tab over mail containers ----

std::string Sha256(const std::string& path) {
    const vyntest::ProcessResult result = vyntest::RunProgram({"sha256sum", "-b", path});
    return result.exitCode == 0 ? result.output.substr(0, 64) : "failed: " + path;
}

// The streams and storages of a compound file with their sizes, by olefile.
std::string OleListing(const std::string& path) {
    const char* kList = "import sys, olefile\n"
                        "ole = olefile.OleFileIO(sys.argv[1])\n"
                        "for entry in sorted(ole.listdir(streams=True, storages=True)):\n"
                        "    name = '/'.join(entry)\n"
                        "    size = ole.get_size(name) if ole.get_type(name) == 2 else -1\n"
                        "    print(name.encode('unicode_escape').decode(), size)\n";
    const vyntest::ProcessResult listed =
        vyntest::RunProgram({vyntest::kPython, "-c", kList, path});
    return listed.exitCode == 0 ? listed.output : "olefile failed: " + listed.output;
}

struct Item {
    std::string path;
    std::string bytes;
};

class MailTabTest : public browsertest::FileManagerTest {
protected:
    void SetUp() override {
        // The composer's writer folder goes below the private temporary
        // folder, which follows TMP: here, inside the test's own folder.
        const char* tmp = getenv("TMP");
        hadTmp_ = tmp != nullptr;
        if (hadTmp_)
            oldTmp_ = tmp;
        setenv("TMP", tmpDir_.path().c_str(), 1);
        FileManagerTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(hives_.ok());
        crypto_ = std::make_unique<vyntest::CryptoService>();
        ASSERT_EQ(crypto_->status(), S_OK);
        containertest::UseFastPasswordKeys(settings_);
        SetContainerCryptoServiceForTesting(crypto_->get());
        containertest::GivePasswordAccess(user_);
        const GUID bob = containertest::NameId(containertest::kLogin);
        ASSERT_EQ((*crypto_)->OpenPasswordKey(containertest::kLogin, containertest::kPassword, 0, 0,
                                              nullptr, nullptr, 0,
                                              reinterpret_cast<const uint8_t*>(&bob), &key_),
                  S_OK);
    }
    void TearDown() override {
        tab_.reset();
        FileManagerTest::TearDown();
        if (hadTmp_)
            setenv("TMP", oldTmp_.c_str(), 1);
        else
            unsetenv("TMP");
    }

    // The container made with the items, closed, and opened again through an
    // instance, as the container tabs hand it to a mail tab.
    CContainerInstance* OpenContainer(const std::string& name, const std::vector<Item>& items) {
        CVynManager* made = MakeContainer(name);
        if (!made)
            return nullptr;
        for (const Item& item : items) {
            const std::string path = "/" + item.path;
            if (path.back() == '/')
                EXPECT_EQ(made->CreateFolderPath(W(path.substr(0, path.size() - 1)).c_str()), S_OK);
            else
                WriteItem(made, path, item.bytes);
        }
        GUID id = IdOf(made);
        CVynManagerHandler::Instance()->UnregisterManager(&id);
        containerPath_ = dir_.file(name);
        auto* instance = new CContainerInstance(nullptr);
        EXPECT_EQ(instance->Init(window_.get(), W(containerPath_).c_str()), S_OK);
        EXPECT_EQ(instance->Open(), S_OK);
        GUID mailId = {};
        instance->GetContainerId(&mailId);
        CVynManagerHandler::Instance()->SetCurrentId(mailId);
        return instance;
    }
    // A tab built over a container holding the message and one attachment.
    CMHTTabWidget* BuildTab(const std::string& name, const std::string& message,
                            HRESULT* status = nullptr, uint32_t replyFlag = 1) {
        tab_.reset();
        CContainerInstance* instance =
            OpenContainer(name, {{"message.mht", message}, {"notes.txt", "notes\n"}});
        if (!instance)
            return nullptr;
        tab_ = std::make_unique<CMHTTabWidget>();
        const HRESULT hr = tab_->Build(window_.get(), instance, replyFlag);
        if (status)
            *status = hr;
        else
            EXPECT_EQ(hr, S_OK) << name;
        return tab_.get();
    }
    // What python's email package reads from the message.
    Facts PythonReads(const std::string& message) {
        const std::string path = dir_.write("read.eml", message);
        const vyntest::ProcessResult result = vyntest::RunProgram(
            {vyntest::kPython, vyntest::SourceDir() + "/tests/mail/mail_oracle.py", "read", path});
        EXPECT_EQ(result.exitCode, 0) << result.output;
        return mailtest::ParseFacts(result.output);
    }
    std::string ReplyFolders() {
        return vyntest::RunProgram({"find", tmpDir_.path(), "-path", "*/MailReplyTmp/*"}).output;
    }

    vyntest::TempDir tmpDir_;
    bool hadTmp_ = false;
    std::string oldTmp_;
    vyntest::TempDir hivesDir_;
    vyntest::ScopedPrivateHives hives_{hivesDir_.path()};
    std::unique_ptr<vyntest::CryptoService> crypto_;
    KEY_HANDLE key_ = 0;
    std::string containerPath_;
    std::unique_ptr<CMHTTabWidget> tab_;
};

// The read-only lines of the composer (To, Cc) and its subject line.
struct WriterLines {
    std::string to, cc, subject;
};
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

std::string Persons(const std::vector<std::string>& facts) {
    std::string text;
    for (const std::string& fact : facts)
        text += Person(fact) + "; ";
    return text;
}

// A mail as mail programs write it: the headers, then one text part in a
// multipart body.
std::string Mail(const std::string& headers, const std::string& type, const std::string& text) {
    return headers +
           "MIME-Version: 1.0\r\n"
           "Content-Type: multipart/alternative; boundary=\"BB\"\r\n\r\n"
           "--BB\r\nContent-Type: " +
           type + "; charset=utf-8\r\n\r\n" + text + "\r\n--BB--\r\n";
}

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
        {"no sender, no date",
         Mail("To: Bob <bob@example.org>, Dora <dora@example.org>\r\n"
              "Subject: Minutes\r\n",
              "text/plain", "Minutes."),
         "Minutes."},
    };
    int made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Facts facts = PythonReads(c.message);
        CMHTTabWidget* tab = BuildTab("case" + std::to_string(made++) + ".vyn", c.message);
        ASSERT_NE(tab, nullptr);
        ASSERT_EQ(tab->count(), 2);
        CMHTWriterWidget* writer = tab->Writer();
        ASSERT_NE(writer, nullptr);

        const std::string subject = All(facts, "subject").at(0);
        WCHAR* title = nullptr;
        ASSERT_EQ(tab->GetTitle(&title), S_OK);
        EXPECT_EQ(vyntest::Narrow(title), subject); // as read, without a prefix
        free(title);

        const bool prefixed = subject.rfind("RE: ", 0) == 0;
        const std::string sender = All(facts, "from").empty() ? "" : Person(All(facts, "from")[0]);
        const std::string to = Persons(All(facts, "to")), cc = Persons(All(facts, "cc"));
        const WriterLines lines = Lines(writer);
        EXPECT_EQ(lines.subject, prefixed ? subject : "RE: " + subject);
        EXPECT_EQ(lines.to, sender.empty() ? to : sender + "; " + to);
        EXPECT_EQ(lines.cc, cc);

        // The quote block as the editor shows it, plain text or HTML alike:
        // labels and values as python reads them, markup shown literally.
        std::string quote = "\n-------------------\n";
        if (!sender.empty())
            quote += "From : " + sender + "\n";
        if (!All(facts, "datetext").empty())
            quote += "Date : " + All(facts, "datetext")[0] + "\n";
        quote += "To : " + to + "\n";
        if (!cc.empty())
            quote += "Cc : " + cc + "\n";
        quote += "Subject : " + (prefixed ? subject.substr(4) : subject) + "\n";
        const std::string body = writer->BodyEditor()->ToPlainText().toStdString();
        EXPECT_EQ(body.substr(0, quote.size()), quote);
        EXPECT_NE(body.find(c.shown, quote.size()), std::string::npos) << body;
        // No link came from the sender's texts.
        EXPECT_EQ(writer->BodyEditor()->ToHtml().indexOf(QStringLiteral("<a ")), -1);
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
    EXPECT_EQ(tab->currentIndex(), 0);
    EXPECT_EQ(tab->ReloadTexts(), S_OK);
    QObject* controller = nullptr;
    ASSERT_EQ(tab->GetMailController(&controller), S_OK);
    ASSERT_NE(qobject_cast<CVynMailController*>(controller), nullptr);
    EXPECT_EQ(tab->GetMailController(nullptr), E_INVALIDARG);

    // The writer folder: named by the container id, holding an empty
    // "message.mht" that keeps the name from attachments.
    const QString folder = writer->WriterFolder();
    const QString id = QDir(folder).dirName();
    EXPECT_TRUE(folder.startsWith(QString::fromStdString(tmpDir_.path()))) << folder.toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$"))
                    .match(id)
                    .hasMatch())
        << id.toStdString();
    EXPECT_EQ(QFileInfo(folder + QStringLiteral("/message.mht")).size(), 0);

    QPushButton* close = nullptr;
    for (QPushButton* button :
         writer->findChildren<QPushButton*>(QStringLiteral("MailWriterTransparent")))
        close = button;
    ASSERT_NE(close, nullptr);
    CVQTextEdit* editor = writer->BodyEditor();
    const QString subject = writer->ReferenceSubject();
    const QString body = writer->Body();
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
    QImage picture(4, 4, QImage::Format_RGB32);
    picture.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    auto* tile = new QPointer<CWidgetAttachment>;
    std::unique_ptr<QPointer<CWidgetAttachment>> tileHolder(tile);
    const Case cases[] = {
        {"unchanged", [] {}, "", 0},
        {"converted to HTML only", [&] { writer->_onConvertHTMLClicked(); }, "", 0},
        {"subject changed, kept", [&] { subjectEdit->setText(QStringLiteral("Other")); }, "&No", 1},
        {"subject changed, discarded", [] {}, "&Yes", 0},
        {"an attachment",
         [&] {
             *tile = new CWidgetAttachment(writer->AttachmentsWidget());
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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (tab->currentIndex() == 0)
            tab->on_modeSwitch();
        ASSERT_EQ(tab->currentIndex(), 1);
        c.change();
        browsertest::Answers answers(c.answer[0] ? std::deque<std::string>{c.answer}
                                                 : std::deque<std::string>{});
        close->click();
        ASSERT_EQ(answers.asked.size(), c.answer[0] ? 1u : 0u);
        if (c.answer[0]) {
            EXPECT_EQ(answers.asked[0].title, "Discard reply");
        }
        EXPECT_EQ(tab->currentIndex(), c.index);
        if (std::string(c.answer) == "&Yes") {
            // The prepared reply again, no tiles, no writer folder.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            EXPECT_EQ(writer->Subject(), subject);
            EXPECT_EQ(writer->AttachmentCount(), 0);
            EXPECT_TRUE(tile->isNull());
            EXPECT_FALSE(QFileInfo::exists(folder));
            EXPECT_EQ(writer->Body(), writer->ReferenceBody());
            EXPECT_NE(writer->Body().indexOf(QStringLiteral("The plans.")), -1);
            EXPECT_EQ(writer->Body().indexOf(QStringLiteral("<img")), -1);
        }
    }
    // The tab goes with its composer's files and its container.
    QDir(folder).mkpath(QStringLiteral("."));
    tab_.reset();
    EXPECT_EQ(ReplyFolders(), "");
    (void)body;
}

TEST_F(MailTabTest, InlineImagesAreKeptForTheReply) {
    // python writes the HTML with two related image parts of random bytes.
    const std::string html =
        dir_.write("body.html", "<html><body><p>Pictures</p>"
                                "<img src=\"cid:one@x\"><img src=\"cid:two@x\">"
                                "</body></html>");
    const std::string out = dir_.file("made");
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    ASSERT_EQ(
        vyntest::RunProgram({vyntest::kPython, vyntest::SourceDir() + "/tests/mail/mail_oracle.py",
                             "html", out, html, "one@x", "two@x"})
            .exitCode,
        0);
    std::ifstream in(out + "/message.mht", std::ios::binary);
    const std::string message((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    CMHTTabWidget* tab = BuildTab("images.vyn", message);
    ASSERT_NE(tab, nullptr);
    const QList<MailImageRecord>& images = tab->Writer()->ImageRecords();
    ASSERT_EQ(images.size(), 2);
    const char* ids[] = {"one@x", "two@x"};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(ids[i]);
        const MailImageRecord& image = images[i];
        EXPECT_EQ(image.name.toStdString(), "image.png");
        EXPECT_EQ(image.contentId.toStdString(), ids[i]);
        EXPECT_EQ(image.data.indexOf(QLatin1Char('\n')), -1);
        // The data decodes (base64 -d) to the bytes python wrote; the hash is
        // md5sum's of the data text.
        const std::string data = dir_.write("data.b64", image.data.toStdString());
        EXPECT_EQ(vyntest::RunProgram({"sh", "-c", "base64 -d \"$0\" | cmp - \"$1\"", data,
                                       out + "/" + ids[i] + ".bin"})
                      .exitCode,
                  0);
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
    browsertest::Answers answers({"OK"});
    CMHTTabWidget* tab = BuildTab("charset.vyn", message);
    ASSERT_NE(tab, nullptr);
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
    ASSERT_EQ(settings_.UseMachinePolicyFile(
                  "<?xml version=\"1.0\"?>\n<root><policies><policy id=\"VYN_DisableMailReply\">"
                  "<number>0</number><bool>True</bool></policy></policies></root>\n"),
              S_OK);
    ASSERT_TRUE(GetPolicyBool(kSettingVYN_DisableMailReply));
    tab_ = std::make_unique<CMHTTabWidget>();
    ASSERT_EQ(tab_->Build(window_.get(), instance, 0), S_OK);
    EXPECT_EQ(tab_->count(), 1);
    EXPECT_EQ(tab_->Writer(), nullptr);
    for (QAbstractButton* button : tab_->Viewer()->findChildren<QAbstractButton*>())
        EXPECT_NE(button->text(), QStringLiteral("Reply"));
    tab_->on_modeSwitch();
    EXPECT_EQ(tab_->currentIndex(), 0);
    EXPECT_EQ(tab_->ReloadTexts(), S_OK);
    EXPECT_EQ(ReplyFolders(), "");
}

TEST_F(MailTabTest, BadInputIsReportedAndTheContainerClosedUnchanged) {
    if (vyntest::RunProgram({vyntest::kPython, "-c", "import olefile"}).exitCode != 0)
        GTEST_SKIP() << "python3-olefile is needed";
    struct Case {
        const char* name;
        std::vector<Item> items;
        HRESULT status;
    } cases[] = {
        {"not a mail", {{"a.txt", "a"}}, E_INVALID_DATA},
        {"a second message in a folder",
         {{"message.mht", "Subject: a\r\n\r\n"}, {"sub/", ""}, {"sub/Message.mht", "b"}},
         E_INVALID_DATA},
        {"a message that does not parse",
         {{"message.mht", "Subject no colon\r\n\r\nx"}},
         E_INVALID_DATA},
        {"a subject that is not UTF-8",
         {{"message.mht", "Subject: \xC3\r\n\r\nx"}},
         E_INVALID_DATA},
    };
    int made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CContainerInstance* instance =
            OpenContainer("bad" + std::to_string(made++) + ".vyn", c.items);
        ASSERT_NE(instance, nullptr);
        GUID id = {};
        ASSERT_EQ(instance->GetContainerId(&id), S_OK);
        const std::string sealed = Sha256(containerPath_);
        const std::string listed = OleListing(containerPath_);
        browsertest::Answers answers({"OK"});
        auto tab = std::make_unique<CMHTTabWidget>();
        EXPECT_EQ(tab->Build(window_.get(), instance, 1), c.status);
        ASSERT_EQ(answers.asked.size(), 1u);
        EXPECT_NE(answers.asked[0].title.find("Open file"), std::string::npos)
            << answers.asked[0].title;
        EXPECT_NE(answers.asked[0].title.find("8007000D"), std::string::npos)
            << answers.asked[0].title;
        EXPECT_EQ(tab->count(), 0);
        QObject* controller = tab.get();
        EXPECT_EQ(tab->GetMailController(&controller), S_OK);
        EXPECT_EQ(controller, nullptr);
        // The container is no longer open, and its file is as it was.
        CVynManager* manager = nullptr;
        CVynManagerHandler::Instance()->FindManager(&id, &manager);
        EXPECT_EQ(manager, nullptr);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        tab.reset();
        EXPECT_EQ(Sha256(containerPath_), sealed);
        EXPECT_EQ(OleListing(containerPath_), listed);
        EXPECT_EQ(ReplyFolders(), "");
    }
}

} // namespace
