// The outgoing reply: the body that goes out, the message written by the
// composer (read back by python's email package and reformime), the reply
// container made by the engine from the mail container (opened again with
// each of its accesses, listed by olefile) and the export and send actions
// as a user drives them, on a private X server (offscreen without one).
#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDomDocument>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <QToolButton>
#include <QUrl>

#include <csignal>
#include <cstdlib>
#include <cwchar>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "access/accessops.h"
#include "config/registry.h"
#include "container/kfsapi.h"
#include "container/manager/ContainerInstance.h"
#include "container/manager/VynManager.h"
#include "mail/MHTTabWidget.h"
#include "mail/MHTWriterWidget.h"
#include "mail/OutgoingMail.h"
#include "mail/VynMailController.h"
#include "runtime/status.h"
#include "tests/browser/fileops_fixture.h"
#include "tests/container/container_fixture.h"
#include "tests/mail/mail_container_fixture.h"
#include "tests/mail/mail_support.h"
#include "tests/support/crypto_service.h"
#include "tests/support/modal_responder.h"
#include "tests/support/private_hives.h"
#include "tests/support/process.h"
#include "tests/support/scopedenv.h"
#include "tests/support/text.h"
#include "tests/support/xvfb.h"
#include "tests/support/xvfb_app.h"
#include "widgets/VQTextEdit.h"

namespace {

using mailtest::All;
using mailtest::Facts;

// ---- The body that goes out ----

QByteArray Md5(const QString& text) {
    // The records in BodyBlockIsTurnedBack pair each Base64 text with this hash of its UTF-8
    // bytes, so the data field and the hash field of a record always agree.
    return QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5);
}

// A DOM node as text with each element's attributes sorted by name (QDomDocument
// writes them in an order of its own that changes from run to run).
std::string Canonical(const QDomNode& node) {
    // Text nodes give back their value without escaping. Both trees are built the same way, so the
    // comparison stays fair.
    if (node.isText())
        return node.nodeValue().toStdString();
    // The document node itself is neither an element nor text, so it adds no tag of its own, only
    // the text of its children.
    std::string text;
    if (node.isElement()) {
        // std::map keeps the names sorted, so alt and src come out in the same order whatever
        // order QDomDocument stored them in.
        std::map<std::string, std::string> attributes;
        const QDomNamedNodeMap map = node.attributes();
        for (int i = 0; i < map.count(); ++i)
            attributes[map.item(i).nodeName().toStdString()] =
                map.item(i).nodeValue().toStdString();
        text = "<" + node.nodeName().toStdString();
        for (const auto& attribute : attributes)
            text += " " + attribute.first + "=\"" + attribute.second + "\"";
        text += ">";
    }
    // Children are walked in document order, so the order of elements and text still counts in the
    // comparison, and only the attribute order does not.
    for (QDomNode child = node.firstChild(); !child.isNull(); child = child.nextSibling())
        text += Canonical(child);
    // Only elements get a closing tag, which matches the opening tag written above.
    return node.isElement() ? text + "</" + node.nodeName().toStdString() + ">" : text;
}

// Each case rewrites its HTML in place with RestoreOutgoingHtml and checks the result against the
// expected text. The part before the body block is compared as text and the body block is compared
// as a DOM tree.
TEST(OutgoingHtml, BodyBlockIsTurnedBack) {
    // This Base64 text is the data of the second record, and several cases put it in an image's
    // src so that the data can be matched.
    const QString known = QStringLiteral("QUJD");
    // Both records have the same file name but different data and content ids. A match in the
    // "found by its data" case can therefore only come from the data, which gives known@x and not
    // other@x.
    const QList<MailImageRecord> images = {
        {QStringLiteral("image.png"), QStringLiteral("WFla"), QStringLiteral("other@x"),
         Md5(QStringLiteral("WFla"))},
        {QStringLiteral("image.png"), known, QStringLiteral("known@x"), Md5(known)},
    };
    // name labels the failure, html is the input, and out is the text the input must become.
    struct Case {
        const char* name;
        const char* html;
        const char* out;
    } cases[] = {
        {"an inserted image points at its content id",
         "<html><body><p>x</p><img alt=\"cid:abc\" src=\"data:image/png;base64, QUJD\"/></body>"
         "</html>",
         "<html><body><p>x</p><img src=\"cid:abc\"/></body>"},
        {"an image of the answered mail found by its data",
         "<body><img alt=\"\" src=\"data:image/png;base64,QUJD\"/></body>",
         "<body><img alt=\"\" src=\"cid:known@x\"/></body>"},
        {"an image whose data no record holds stays",
         "<body><img src=\"data:image/png;base64,Wk1N\"/></body>",
         "<body><img src=\"data:image/png;base64,Wk1N\"/></body>"},
        {"a data URI without Base64 matches nothing",
         "<body><img src=\"data:image/png,QUJD\"/></body>",
         "<body><img src=\"data:image/png,QUJD\"/></body>"},
        {"a text of its own keeps the data, the text before the separators",
         "<body><img alt=\"A photo;;;cid:p@x\" src=\"data:image/png;base64,QUJD\"/></body>",
         "<body><img alt=\"A photo\" src=\"data:image/png;base64,QUJD\"/></body>"},
        {"separators only leave an empty text",
         "<body><img alt=\";;;;;;\" src=\"data:image/png;base64,QUJD\"/></body>",
         "<body><img alt=\"\" src=\"data:image/png;base64,QUJD\"/></body>"},
        {"local file references come back",
         "<body><img alt=\" file:///home/a/p.png\" title=\"file:///home/a/t\" title_back=\"T\"/>"
         "<a name=\"file:///home/a/doc\">d</a><a name=\"top\">t</a></body>",
         "<body><img alt=\" file:///home/a/p.png\" title=\"T\" href=\"file:///home/a/t\" "
         "src=\" file:///home/a/p.png\"/><a name=\"file:///home/a/doc\" "
         "href=\"file:///home/a/doc\">d</a><a name=\"top\">t</a></body>"},
        {"a body that is not well-formed goes out as it is",
         "<body><p>a<br></p><img alt=\"cid:abc\" src=\"data:image/png;base64,QUJD\"></body>x",
         "<body><p>a<br></p><img alt=\"cid:abc\" src=\"data:image/png;base64,QUJD\"></body>x"},
        {"no body block", "<p>only</p>", "<p>only</p>"},
        {"the body tag in any case, text after it dropped",
         "<head/><BODY><img alt=\"cid:q\" src=\"data:x;base64,QUJD\"/></BODY> tail",
         "<head/><BODY><img src=\"cid:q\"/></BODY>"},
    };
    for (const Case& c : cases) {
        QString html = QString::fromUtf8(c.html);
        // The call returns S_OK even where nothing changes, as in "no body block" or "stays".
        EXPECT_EQ(RestoreOutgoingHtml(&html, images), S_OK) << c.name;
        // QDomDocument orders attributes in its own way: compare as DOM.
        QDomDocument want, got;
        const QString out = QString::fromUtf8(c.out);
        // at is where the expected body block starts, found without regard to case. For the first
        // case it is 6, just after "<html>", and for the last it falls just after "<head/>".
        const int at = out.indexOf(QLatin1String("<body"), 0, Qt::CaseInsensitive);
        // Some cases are compared as whole strings. These are the ones with no body block (at is
        // -1), the ones whose body block is not well-formed XML (the unclosed <br> and the
        // trailing "x" in the "not well-formed" case), and the ones whose text before the body
        // block changed.
        if (at < 0 || !want.setContent(out.mid(at)) || html.left(at) != out.left(at)) {
            EXPECT_EQ(html.toStdString(), c.out) << c.name;
            continue;
        }
        // A failure here stops the whole test, because a result that does not parse leaves no tree
        // to compare.
        ASSERT_TRUE(got.setContent(html.mid(at))) << c.name << ": " << html.toStdString();
        EXPECT_EQ(Canonical(got), Canonical(want)) << c.name;
        // Only the last case has a tail. Its expected text ends at </BODY>, and in the first case
        // the "</html>" after </body> is dropped in the same way.
        EXPECT_FALSE(html.endsWith(QLatin1String("tail")));
    }
    // A null HTML pointer is refused as an invalid argument.
    EXPECT_EQ(RestoreOutgoingHtml(nullptr, images), E_INVALIDARG);
}

// The request holds one To person and a subject that sits on the heap. Where no system mail client
// is reachable, the hand-off fails with the fixed code checked below.
TEST(OutgoingHandOff, NoMailServiceHere) {
    auto* request = new MailSendRequest;
    iVQMHTPerson* person = nullptr;
    ASSERT_EQ(CreateMHTMLPerson(&person), S_OK);
    ASSERT_EQ(person->Init(L"Ann", L"ann@example.org"), S_OK);
    request->to.append(person);
    request->subject = static_cast<WCHAR*>(malloc(8 * sizeof(WCHAR)));
    wcscpy(request->subject, L"RE: x");
    EXPECT_EQ(SendMailWithSystemClient(1, request, 0), static_cast<HRESULT>(0x80070078));
    // A null request is refused as an invalid argument.
    EXPECT_EQ(SendMailWithSystemClient(1, nullptr, 0), E_INVALIDARG);
    FreeMailSendRequest(request); // the sanitizer build finds what stays
    // Freeing a null request must return without harm.
    FreeMailSendRequest(nullptr);
}

// ---- The composer over mail containers ----

std::string ReadAll(const std::string& path) {
    // The file is read in binary mode so that CR LF pairs survive for the checks. A file that
    // cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Sha256(const std::string& path) {
    // Only the first 64 hex characters of sha256sum's output are kept. On failure the path is put
    // into the result, so two failed hashes of different files still differ and the message shows
    // which file failed.
    const vyntest::ProcessResult result = vyntest::RunProgram({"sha256sum", "-b", path});
    return result.exitCode == 0 ? result.output.substr(0, 64) : "failed: " + path;
}

// Gives fixed pseudo-random bytes, so the same count and seed always give the same content. This
// lets sources be hashed and compared later.
std::string Bytes(size_t count, unsigned seed) {
    std::string bytes(count, '\0');
    for (size_t i = 0; i < count; ++i) {
        // Each step is a linear congruential update, and the byte is bits 16 to 23 of the new
        // state. For seed 1 the state becomes 1103527590, and shifting right by 16 gives 16838,
        // whose low byte is 198.
        seed = seed * 1103515245u + 12345u;
        bytes[i] = static_cast<char>(seed >> 16);
    }
    return bytes;
}

// Answers the composer's windows in turn: a path for a file or folder chooser
// ("" cancels it), a button text for a message box (without "&"); records
// what the boxes said. onChooser runs before a chooser is answered.
class Script {
public:
    // The responder calls Answer for each modal window that opens while this Script is alive. The
    // answers are used from the front, one for each chooser and one for each box that has buttons.
    explicit Script(std::deque<std::string> answers)
        : answers_(std::move(answers)), responder_([this](QWidget* modal) { Answer(modal); }) {}
    // Holds one entry per answered box, as "title | text".
    std::vector<std::string> boxes;
    std::function<void()> onChooser;
    // Tests wait on this to know that the action has reached every window it was expected to open.
    bool done() const { return answers_.empty(); }

private:
    // When the answers run out, an empty string is returned. An unplanned chooser is then
    // cancelled, and an unplanned box finds no button, so the test fails.
    std::string Next() {
        if (answers_.empty())
            return "";
        std::string next = answers_.front();
        answers_.pop_front();
        return next;
    }
    void Answer(QWidget* modal) {
        if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
            // The answer is taken before the hook runs, so the hook's effect, such as a file size
            // limit, applies to everything that accepting the chooser sets off.
            const std::string choice = Next();
            if (onChooser)
                onChooser();
            if (choice.empty()) {
                dialog->reject();
            } else {
                dialog->selectFile(QString::fromStdString(choice));
                // QFileDialog's accept is not public, so it is called by name through the
                // meta-object system after the file has been selected.
                QMetaObject::invokeMethod(dialog, "accept");
            }
        } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            // A box without buttons uses up no answer and is not recorded in boxes.
            if (box->buttons().isEmpty())
                return; // the send action's notice, closed by the action
            boxes.push_back(box->windowTitle().toStdString() + " | " + box->text().toStdString());
            const std::string want = Next();
            // Mnemonic ampersands are removed before the comparison, so the answer "Replace"
            // matches a button labelled "&Replace".
            for (QAbstractButton* button : box->buttons())
                if (button->text().remove(QLatin1Char('&')).toStdString() == want) {
                    button->click();
                    return;
                }
            // When no button matches, the test records a failure and rejects the box, so the
            // action does not wait forever.
            ADD_FAILURE() << "no button " << want << " in " << boxes.back();
            box->reject();
        }
    }
    std::deque<std::string> answers_;
    vyntest::ModalResponder responder_;
};

// The two accesses of the mail containers.
constexpr WCHAR kCarol[] = L"carol";
// Every mail container is also given a second password access under this login.
constexpr WCHAR kCarolPassword[] = L"Battery staple 7?";

using mailtest::Item;

// Builds mail containers that have two password accesses, opens them in a CMHTTabWidget with its
// composer page showing, and gives helpers that drive python's email oracle and read back the
// export setting.
class OutgoingTest : public mailtest::MailContainerTest {
protected:
    void SetUp() override {
        std::string why;
        // When no private X server can be started, onX_ is false and why_ holds the reason. Only
        // the end-to-end test skips on this.
        onX_ = vyntest::EnsureXvfbApplication("mail_outgoing_test", "1024x768x24", &why);
        why_ = why;
        // TMP is set before the base fixture's SetUp, so it already applies while the base fixture
        // prepares its state.
        env_.Set("TMP", tmpDir_.path().c_str());
        FileManagerTest::SetUp();
        // When the base SetUp has failed, the crypto and hive checks below are not run.
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(hives_.ok());
        crypto_ = std::make_unique<vyntest::CryptoService>();
        ASSERT_EQ(crypto_->status(), S_OK);
        containertest::UseFastPasswordKeys(settings_);
        // From here on the container engine uses this fixture's crypto service.
        SetContainerCryptoServiceForTesting(crypto_->get());
        // Every mail container gets bob's and carol's password accesses.
        user_.addWrappings = [](IVQCA* service, iEncryptionKey* key, iCtlWrappings* wrappings) {
            key->SetId(nullptr);
            HRESULT hr = key->Generate(service, TRUE);
            if (SUCCEEDED(hr))
                hr = AddPasswordAccess(service, wrappings, key, containertest::kLogin, 0,
                                       containertest::kPassword, nullptr, 0, nullptr);
            if (SUCCEEDED(hr))
                hr = AddPasswordAccess(service, wrappings, key, kCarol, 0, kCarolPassword, nullptr,
                                       0, nullptr);
            return hr;
        };
        // key_ holds the login's key from SetUp until the end-to-end test releases it before it
        // opens the reply.
        key_ = PasswordKey(containertest::kLogin, containertest::kPassword);
    }
    void TearDown() override {
        tab_.reset();
        FileManagerTest::TearDown();
    }

    // The key id comes from the login name, so opening the same login twice gives the same id. On
    // failure the call records the error and returns 0.
    KEY_HANDLE PasswordKey(const WCHAR* login, const WCHAR* password) {
        const GUID id = containertest::NameId(login);
        KEY_HANDLE key = 0;
        EXPECT_EQ((*crypto_)->OpenPasswordKey(login, password, 0, 0, nullptr, nullptr, 0,
                                              reinterpret_cast<const uint8_t*>(&id), &key),
                  S_OK);
        return key;
    }

    // A tab over a new mail container holding the items, opened through an
    // instance as the container tabs hand it over.
    CMHTTabWidget* BuildTab(const std::string& name, const std::vector<Item>& items) {
        // Any earlier tab is destroyed before the next container is opened, so only one tab exists
        // at a time.
        tab_.reset();
        // Returns null when the container cannot be made or opened, and callers assert on that.
        CContainerInstance* instance = OpenThroughInstance(name, items);
        if (!instance)
            return nullptr;
        tab_ = std::make_unique<CMHTTabWidget>();
        EXPECT_EQ(tab_->Build(window_.get(), instance, 1), S_OK);
        if (tab_->Writer() == nullptr)
            return nullptr;
        // Switches to the composer page. The end-to-end test checks that this page is index 1.
        tab_->on_modeSwitch();
        return tab_.get();
    }
    // A message that python's email package writes.
    std::string PythonMail(const std::string& json) {
        // The oracle writes the message described by json into written.eml, and the file's bytes
        // are returned. A failing run records its output and returns whatever the file holds.
        const std::string path = dir_.file("written.eml");
        const vyntest::ProcessResult result = vyntest::RunProgram(
            {vyntest::kPython, vyntest::SourceDir() + "/tests/mail/mail_oracle.py", "mail", path,
             json});
        EXPECT_EQ(result.exitCode, 0) << result.output;
        return ReadAll(path);
    }
    // The oracle prints facts about the message at path, one per line, and these are turned into a
    // name-to-value multimap.
    Facts PythonReads(const std::string& path) {
        const vyntest::ProcessResult result = vyntest::RunProgram(
            {vyntest::kPython, vyntest::SourceDir() + "/tests/mail/mail_oracle.py", "read", path});
        EXPECT_EQ(result.exitCode, 0) << result.output;
        return mailtest::ParseFacts(result.output);
    }
    // Tests write 7 before an action and afterwards expect 1 (export) or 0 (send), so the action's
    // own write shows up.
    static DWORD ExportOption() {
        DWORD value = 0xFFFFFFFF;
        RegReadDword(kRegRootUserProduct, L"KEP", L"MailExportOption", &value);
        return value;
    }
    // The button is found by object name, and the result is null if it is missing.
    static QToolButton* SendButton(CMHTWriterWidget* writer) {
        return writer->findChild<QToolButton*>(QStringLiteral("MailWriterSend"));
    }
    // Objects scheduled with deleteLater are removed first, then the remaining posted events are
    // handled, before the test checks the tab.
    static void Settle() {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }

    // Set by SetUp, and read only by the tests that need a real window system.
    bool onX_ = false;
    std::string why_;
    vyntest::TempDir tmpDir_;
    // Declared after tmpDir_, so TMP is put back before its directory is removed.
    vyntest::ScopedEnv env_; // TMP while the test runs
    vyntest::TempDir hivesDir_;
    // Declared after hivesDir_, so the directory exists before the hives are created in it.
    vyntest::ScopedPrivateHives hives_{hivesDir_.path()};
    std::unique_ptr<vyntest::CryptoService> crypto_;
    KEY_HANDLE key_ = 0;
    // Reset in TearDown before the base fixture tears down.
    std::unique_ptr<CMHTTabWidget> tab_;
};

// The answered mail has a sender, two To recipients and one Cc recipient. The reply must go to the
// sender and the To recipients, with Eve in Cc.
const char kAnswered[] = R"({"Subject": "Plans", "From": "Ann Sender <ann@example.org>",
    "To": "Bob <bob@example.org>, Carl <carl@example.org>", "Cc": "Eve <eve@example.org>",
    "body": "The plans.\n"})";

// The sections of a message as reformime lists them: section -> fields.
std::map<std::string, std::map<std::string, std::string>>
ReformimeSections(const std::string& path) {
    // Maps each section to its field lines. Lines that come before the first "section" line are
    // stored under the empty name.
    std::map<std::string, std::map<std::string, std::string>> sections;
    const vyntest::ProcessResult listed =
        vyntest::RunProgram({"sh", "-c", "reformime -i < \"$0\"", path});
    EXPECT_EQ(listed.exitCode, 0) << listed.output;
    std::istringstream lines(listed.output);
    std::string line, current;
    while (std::getline(lines, line)) {
        const size_t colon = line.find(": ");
        if (colon == std::string::npos)
            continue;
        const std::string name = line.substr(0, colon), value = line.substr(colon + 2);
        if (name == "section")
            current = value;
        else
            sections[current][name] = value;
    }
    return sections;
}

// Builds a reply with text, an inserted image and four attachments, exports it with the send
// button, and then checks it three ways: with olefile, with the container engine under each
// access, and with python and reformime.
TEST_F(OutgoingTest, ReplyExportedEndToEnd) {
    if (!onX_)
        GTEST_SKIP() << "no private X server: " << why_;
    if (!vyntest::HaveProgram("reformime"))
        GTEST_SKIP() << "reformime is not installed (scripts/install-deps installs maildrop)";
    // The mail container holds, besides the message, a text file and a folder with a file. The
    // reply's root must not take these over.
    CMHTTabWidget* tab = BuildTab("mail.vyn", {{"message.mht", PythonMail(kAnswered)},
                                               {"notes.txt", "notes\n"},
                                               {"old/", ""},
                                               {"old/kept.bin", Bytes(5000, 3)}});
    ASSERT_NE(tab, nullptr);
    CMHTWriterWidget* writer = tab->Writer();
    ASSERT_EQ(tab->currentIndex(), 1);
    GUID mailId = {};
    // The mail container's id is read now so that the reply can be shown to have a different one.
    ASSERT_EQ(ReadContainerIdFromFile(W(containerPath_).c_str(), &mailId), S_OK);

    // Text, an inserted image.
    writer->BodyEditor()->Editor()->insertPlainText(QStringLiteral("Agreed, see the files.\n"));
    QImage picture(6, 5, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    ASSERT_TRUE(writer->BodyEditor()->Editor()->InsertImageBytes(png, QStringLiteral("png")));
    // The inserted picture gives exactly one image record, and its content id must later name a
    // part of the message.
    ASSERT_EQ(writer->ImageRecords().size(), 1);
    const QString insertedId = writer->ImageRecords().first().contentId;

    // Attachments: two by the chooser, two with the same names by a drop of
    // a text/uri-list on the header (with a link that is not a local file).
    vyntest::TempDir sources, others;
    // The map goes from each source path to the name expected in the reply. The second same.txt
    // and report.pdf come from another folder and are expected as "same(2).txt" and
    // "report(2).pdf".
    const std::map<std::string, std::string> files = {
        {sources.write("report.pdf", Bytes(300000, 1)), "report.pdf"},
        {sources.write("same.txt", "first\n"), "same.txt"},
        {others.write("same.txt", "second\n"), "same(2).txt"},
        {others.write("report.pdf", Bytes(1000, 2)), "report(2).pdf"},
    };
    // Each click opens a chooser, which the Script answers with one source file.
    for (const char* name : {"report.pdf", "same.txt"}) {
        Script script({sources.file(name)});
        writer->findChild<QPushButton*>(QStringLiteral("MailWriterFields"))->click();
        EXPECT_TRUE(script.done()) << name;
    }
    // Three URLs are dropped. The https link is expected to be ignored, so the count check below
    // asks for only the two local files on top of the two chosen ones.
    QMimeData dropped;
    dropped.setUrls({QUrl::fromLocalFile(QString::fromStdString(others.file("same.txt"))),
                     QUrl(QStringLiteral("https://example.org/x.txt")),
                     QUrl::fromLocalFile(QString::fromStdString(others.file("report.pdf")))});
    ASSERT_TRUE(dropped.hasFormat(QStringLiteral("text/uri-list")));
    QWidget* header = writer->findChild<QWidget*>(QStringLiteral("HeaderWriter"));
    ASSERT_NE(header, nullptr);
    // Entered and moved over first, as the window system delivers a drop.
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &dropped, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(header, &enter);
    QDragMoveEvent move(QPoint(5, 5), Qt::CopyAction, &dropped, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(header, &move);
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &dropped, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(header, &drop);
    EXPECT_TRUE(drop.isAccepted());
    ASSERT_EQ(writer->AttachmentCount(), 4);

    // The send button exports into a chosen folder.
    vyntest::TempDir target;
    {
        // The chooser gets the target folder, and the notice box that follows gets "OK".
        Script script({target.path(), "OK"});
        SendButton(writer)->click();
        // The action goes on inside the event loop, so the test waits until both answers have been
        // used.
        ASSERT_TRUE(browsertest::WaitWithEvents([&] { return script.done(); }));
        ASSERT_EQ(script.boxes.size(), 1u);
        // The one box shown must name the folder the reply went to.
        EXPECT_NE(script.boxes[0].find(target.path()), std::string::npos) << script.boxes[0];
    }
    Settle();
    // A finished export sets the option to 1, the composer goes back to page 0, and its folder and
    // attachments are cleared.
    EXPECT_EQ(ExportOption(), 1u);
    EXPECT_EQ(tab->currentIndex(), 0);
    EXPECT_FALSE(QFileInfo::exists(writer->WriterFolder()));
    EXPECT_EQ(writer->AttachmentCount(), 0);
    const std::string exported = target.file("msg.vyn");
    ASSERT_TRUE(QFileInfo(QString::fromStdString(exported)).isFile());
    // Only msg.vyn is left in the target folder.
    EXPECT_EQ(QDir(QString::fromStdString(target.path())).entryList(QDir::Files).size(), 1);

    // olefile reads the compound file.
    const char* kOle = "import sys, olefile\n"
                       "assert olefile.isOleFile(sys.argv[1])\n"
                       "ole = olefile.OleFileIO(sys.argv[1])\n"
                       "print(len(ole.listdir(streams=True, storages=True)) > 0)\n";
    // The script exits with a failure unless the file is an OLE compound file with at least one
    // entry.
    const vyntest::ProcessResult ole =
        vyntest::RunProgram({vyntest::kPython, "-c", kOle, exported});
    EXPECT_EQ(ole.exitCode, 0) << ole.output;
    EXPECT_EQ(ole.output, "True\n");

    GUID replyId = {};
    ASSERT_EQ(ReadContainerIdFromFile(W(exported).c_str(), &replyId), S_OK);
    // The reply container gets an id of its own, different from the mail container's id.
    EXPECT_NE(memcmp(&replyId, &mailId, sizeof replyId), 0);

    // The engine opens it with each access of the mail container; its root
    // holds the message and the copies, nothing else.
    const std::pair<const WCHAR*, const WCHAR*> accesses[] = {
        {containertest::kLogin, containertest::kPassword}, {kCarol, kCarolPassword}};
    // Holds the reply's message, read again with each access. The python and reformime checks
    // below use the copy from the last access.
    std::string message;
    for (const auto& access : accesses) {
        SCOPED_TRACE(vyntest::Narrow(access.first));
        // The engine's prompt is answered with this access's id and a key opened with its
        // password.
        user_.promptResult = S_OK;
        user_.promptAccess = containertest::NameId(access.first);
        user_.promptKey = PasswordKey(access.first, access.second);
        (*crypto_)->ReleaseKey(key_);
        // key_ is cleared after its release, so the second round does not release the SetUp key
        // again.
        key_ = 0;
        ContainerHandle handle = nullptr;
        ASSERT_EQ(OpenContainerHandle(W(exported).c_str(), kOpenInteractive | kOpenPromptAllowed,
                                      nullptr, nullptr, nullptr, nullptr, &handle),
                  S_OK);
        GUID opening = {};
        uint32_t administrator = 0;
        // The opening access must be the one the prompt named, which shows that this access opened
        // the container.
        EXPECT_EQ(GetContainerOpeningAccess(handle, &opening, &administrator), S_OK);
        EXPECT_EQ(memcmp(&opening, &user_.promptAccess, sizeof opening), 0);
        std::set<std::string> names;
        ContainerFind* find = nullptr;
        ContainerFindData data = {};
        // Lists every item in the root. The loop ends at the first failing status, including the
        // end of the list.
        for (HRESULT hr = FindFirstContainerItem(handle, L"*", &find, &data); SUCCEEDED(hr);
             hr = FindNextContainerItem(find, &data))
            names.insert(vyntest::Narrow(data.name));
        CloseContainerFind(find);
        std::set<std::string> want = {"message.mht"};
        for (const auto& file : files)
            want.insert(file.second);
        EXPECT_EQ(names, want);
        // Each attachment is written out and hashed, and its hash must equal that of its source
        // file. The large report.pdf checks that the whole content was copied.
        for (const auto& file : files) {
            CountedString bytes = nullptr;
            ASSERT_EQ(ReadContainerFileToMemory(handle, W("/" + file.second).c_str(), &bytes, 0,
                                                nullptr, nullptr),
                      S_OK);
            // Every copy reuses the same "copy" file in the target folder, which overwrites the
            // previous one.
            const std::string copy =
                target.write("copy", std::string(reinterpret_cast<const char*>(bytes),
                                                 CountedStringByteLen(bytes)));
            CountedStringFree(bytes);
            EXPECT_EQ(Sha256(copy), Sha256(file.first)) << file.second;
        }
        CountedString bytes = nullptr;
        ASSERT_EQ(ReadContainerFileToMemory(handle, L"/message.mht", &bytes, 0, nullptr, nullptr),
                  S_OK);
        message.assign(reinterpret_cast<const char*>(bytes), CountedStringByteLen(bytes));
        CountedStringFree(bytes);
        // The handle is closed before the prompt's key is released, so the next round starts with
        // neither held.
        EXPECT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
        // The next access must not find this key held by the service.
        (*crypto_)->ReleaseKey(user_.promptKey);
    }

    // The message as python reads it: the recipients of the mail answered,
    // every cid reference of the HTML names a part, the inline image is the
    // inserted picture.
    const std::string messagePath = target.write("message.mht", message);
    // The message read from the reply is written into the target folder so that the external tools
    // can read it.
    const Facts facts = PythonReads(messagePath);
    EXPECT_EQ(All(facts, "subject"), std::vector<std::string>{"RE: Plans"});
    // The sender comes first, followed by the To recipients in their original order.
    EXPECT_EQ(All(facts, "to"),
              (std::vector<std::string>{"Ann Sender\nann@example.org", "Bob\nbob@example.org",
                                        "Carl\ncarl@example.org"}));
    EXPECT_EQ(All(facts, "cc"), std::vector<std::string>{"Eve\neve@example.org"});
    const std::vector<std::string> types = All(facts, "type"), cids = All(facts, "cid"),
                                   payloads = All(facts, "payload");
    // type, cid and payload facts are read by position, so one index refers to the same part in
    // each of them.
    ASSERT_EQ(types.size(), payloads.size());
    std::string html;
    std::map<std::string, std::string> parts; // content id -> decoded bytes
    for (size_t i = 0; i < types.size(); ++i) {
        if (types[i] == "text/html")
            html = payloads[i];
        if (!cids[i].empty())
            parts[cids[i]] = payloads[i];
    }
    QRegularExpression reference(QStringLiteral("src=\"cid:([^\"]+)\""));
    int references = 0;
    // Each src="cid:..." in the HTML must name exactly one part, and the loop counts the
    // references.
    for (auto match = reference.globalMatch(QString::fromStdString(html)); match.hasNext();
         ++references) {
        const std::string id = match.next().captured(1).toStdString();
        EXPECT_EQ(parts.count(id), 1u) << id;
    }
    EXPECT_GE(references, 1) << html;
    // The inserted image's part must hold exactly the PNG bytes that were inserted.
    ASSERT_EQ(parts.count(insertedId.toStdString()), 1u);
    EXPECT_EQ(parts[insertedId.toStdString()], png.toStdString());
    EXPECT_NE(html.find("Agreed, see the files."), std::string::npos);
    // No inline data URI may be left in the body that goes out.
    EXPECT_EQ(html.find("data:image"), std::string::npos);

    // reformime finds the same image part and decodes the same bytes.
    int images = 0;
    for (const auto& section : ReformimeSections(messagePath)) {
        if (section.second.count("content-type") == 0 ||
            section.second.at("content-type").rfind("image/", 0) != 0)
            continue;
        ++images;
        // reformime -e -s writes the decoded body of one section to standard output.
        const vyntest::ProcessResult extracted = vyntest::RunProgram(
            {"sh", "-c", "reformime -e -s \"$1\" < \"$0\"", messagePath, section.first});
        EXPECT_EQ(extracted.exitCode, 0);
        EXPECT_EQ(extracted.output, png.toStdString()) << section.first;
    }
    EXPECT_EQ(images, 1);
}

// Each case builds a container with one answered mail and writes the reply's message with
// buildMhtMessage. The case then checks the recipients, the headers, the image part and the quoted
// text.
TEST_F(OutgoingTest, MessageOfTheReply) {
    struct Case {
        const char* name;
        std::string json;
        HRESULT status;
        std::vector<std::string> to, cc;
        // Left null where a case does not check the plain-text part.
        const char* plain = nullptr; // a text the plain-text part of the reply holds
    } cases[] = {
        {"sender, To and Cc; an address twice",
         R"({"Subject": "Plans", "From": "Ann <ann@example.org>",
             "To": "Bob <bob@example.org>, Ann Again <ann@example.org>",
             "Cc": "Eve <eve@example.org>", "body": "x"})",
         S_OK,
         {"Ann\nann@example.org", "Bob\nbob@example.org"},
         {"Eve\neve@example.org"}},
        // The decoded subject holds CR LF and a header: one Subject line,
        // no Bcc.
        {"a subject with a line break",
         R"({"Subject": "=?UTF-8?B?SGVsbG8NCkJjYzogbWFsbG9yeUBleGFtcGxlLm9yZw==?=",
             "From": "Ann <ann@example.org>", "body": "x"})",
         S_OK,
         {"Ann\nann@example.org"},
         {}},
        {"nobody to answer",
         R"({"Subject": "Plans", "body": "x"})",
         static_cast<HRESULT>(0x807A0002),
         {},
         {}},
        // The answered mail's text, decoded from quoted-printable and its
        // charset, is what the reply's plain text quotes.
        {"a quoted-printable HTML mail in windows-1252",
         R"({"Subject": "Prices", "From": "Ann <ann@example.org>", "html": true,
             "charset": "windows-1252", "cte": "quoted-printable",
             "body": "<html><head><meta charset=\"windows-1252\"></head><body><p>Sign in there today: \u20ac 5, caf\u00e9 au lait avec des croissants et une tartine beurr\u00e9e.</p></body></html>"})",
         S_OK,
         {"Ann\nann@example.org"},
         {},
         "Sign in there today: \xE2\x82\xAC 5, caf\xC3\xA9 au lait avec des croissants et une "
         "tartine beurr\xC3\xA9"
         "e."},
    };
    // Each case gets its own container name, and the output files are named out1.mht, out2.mht and
    // so on, because made has already been increased.
    int made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMHTTabWidget* tab =
            BuildTab("m" + std::to_string(made++) + ".vyn", {{"message.mht", PythonMail(c.json)}});
        ASSERT_NE(tab, nullptr);
        CMHTWriterWidget* writer = tab->Writer();
        // Plain text with a line end; an image inserted and deleted again
        // still goes out.
        writer->BodyEditor()->Editor()->insertPlainText(QStringLiteral("one\ntwo"));
        QImage picture(3, 3, QImage::Format_RGB32);
        picture.fill(Qt::red);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        picture.save(&buffer, "PNG");
        ASSERT_TRUE(writer->BodyEditor()->Editor()->InsertImageBytes(png, QStringLiteral("png")));
        // Deleting the character just before the cursor removes the image that was just inserted.
        writer->BodyEditor()->Editor()->textCursor().deletePreviousChar();
        ASSERT_EQ(writer->BodyEditor()->ToHtml().indexOf(QStringLiteral("<img")), -1);
        const std::string path = dir_.file("out" + std::to_string(made) + ".mht");
        // The message it replaces is a plain-text copy: it is wiped, which a
        // second link to it shows (a plain removal would leave it readable).
        const std::string link = path + ".link";
        // The shell writes "old" into the file and hard-links it, so both names refer to the same
        // data.
        ASSERT_EQ(
            vyntest::RunProgram({"sh", "-c", "echo old > \"$0\" && ln \"$0\" \"$1\"", path, link})
                .exitCode,
            0);
        ASSERT_EQ(writer->buildMhtMessage(W(path).c_str()), c.status);
        if (FAILED(c.status)) {
            // A failed build leaves the file and its link as they were.
            EXPECT_EQ(ReadAll(path), "old\n"); // nothing written
            EXPECT_EQ(ReadAll(link), "old\n");
            continue;
        }
        // The data shared with the link is now empty, so the old contents were cleared in place
        // before the new message was written.
        EXPECT_EQ(ReadAll(link), "");
        const std::string text = ReadAll(path);
        // The text's line break goes out as CR LF.
        EXPECT_NE(text.find("one\r\ntwo"), std::string::npos);
        EXPECT_EQ(text.find("X-Unsent"), std::string::npos);
        const Facts facts = PythonReads(path);
        int subjects = 0;
        // Counts the Subject lines and checks that no header line starts with Bcc.
        for (const std::string& header : All(facts, "header")) {
            subjects += header.rfind("Subject:", 0) == 0;
            EXPECT_NE(header.rfind("Bcc:", 0), 0u) << header;
        }
        EXPECT_EQ(subjects, 1);
        EXPECT_EQ(All(facts, "to"), c.to);
        EXPECT_EQ(All(facts, "cc"), c.cc);
        EXPECT_EQ(All(facts, "bcc"), std::vector<std::string>{});
        std::vector<std::string> images;
        const std::vector<std::string> types = All(facts, "type"), payloads = All(facts, "payload");
        for (size_t i = 0; i < types.size(); ++i)
            if (types[i] == "image/png")
                images.push_back(payloads[i]);
        // Exactly one image/png part goes out, and it is the deleted picture.
        EXPECT_EQ(images, std::vector<std::string>{png.toStdString()});
        if (c.plain != nullptr) {
            std::string plain;
            for (size_t i = 0; i < types.size(); ++i)
                if (types[i] == "text/plain")
                    plain = payloads[i];
            EXPECT_NE(plain.find(c.plain), std::string::npos) << plain;
            // The quoted text must be fully decoded, with no quoted-printable "=3D" left in it.
            EXPECT_EQ(plain.find("=3D"), std::string::npos) << plain;
        }
    }
}

// A composer may build its reply container many times: each run replaces
// "Reply/msg.vyn" and the message beside it, with a new id each time, and
// the open mail container keeps working (its instance reopens it each time).
TEST_F(OutgoingTest, ReplyContainerMadeAgainAndAgain) {
    // Twelve rounds of sendMail run against the same tab. Each round's path must be Reply/msg.vyn
    // under the writer folder, with a new container id each time.
    CMHTTabWidget* tab = BuildTab("mail.vyn", {{"message.mht", PythonMail(kAnswered)},
                                               {"notes.txt", "notes\n"},
                                               {"data.bin", Bytes(3000, 4)}});
    ASSERT_NE(tab, nullptr);
    std::set<std::string> ids;
    for (int round = 0; round < 12; ++round) {
        WCHAR* reply = nullptr;
        // The returned path is allocated by the call and freed here with free.
        ASSERT_EQ(tab->Writer()->sendMail(&reply), S_OK) << "round " << round;
        GUID id = {};
        EXPECT_EQ(ReadContainerIdFromFile(reply, &id), S_OK);
        // Each id's raw bytes are added to the set, so 12 distinct ids give 12 entries.
        ids.insert(std::string(reinterpret_cast<const char*>(&id), sizeof id));
        EXPECT_EQ(vyntest::Narrow(reply),
                  tab->Writer()->WriterFolder().toStdString() + "/Reply/msg.vyn");
        free(reply);
    }
    EXPECT_EQ(ids.size(), 12u);
    QObject* controller = nullptr;
    // After all rounds the mail controller still lists the two attachments of the mail container,
    // notes.txt and data.bin.
    ASSERT_EQ(tab->GetMailController(&controller), S_OK);
    QList<MailAttachmentEntry> attachments;
    EXPECT_EQ(qobject_cast<CVynMailController*>(controller)->ListAttachments(&attachments), S_OK);
    EXPECT_EQ(attachments.size(), 2);
}

// The export and send actions as the user answers them.
TEST_F(OutgoingTest, ExportAndSendActions) {
    // Eight cases are run in order against one tab. Each case changes the subject, sets up the
    // folder and the option, runs the export or send action, answers its windows and checks what
    // the action left behind.
    CMHTTabWidget* tab = BuildTab("mail.vyn", {{"message.mht", PythonMail(kAnswered)}});
    ASSERT_NE(tab, nullptr);
    CMHTWriterWidget* writer = tab->Writer();
    QLineEdit* subject = nullptr;
    // The editable field is picked from the fields named MailWriterFields. If more than one is
    // editable, the last one wins.
    for (QLineEdit* edit : writer->findChildren<QLineEdit*>(QStringLiteral("MailWriterFields")))
        if (!edit->isReadOnly())
            subject = edit;
    ASSERT_NE(subject, nullptr);
    vyntest::TempDir target;
    const std::string exported = target.file("msg.vyn");
    const std::string old = "an older file\n";
    // The current file size limit is saved, so it can be put back after a case lowers it.
    struct rlimit unlimited = {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unlimited), 0);
    auto restoreLimit = [&] { setrlimit(RLIMIT_FSIZE, &unlimited); };

    struct Case {
        const char* name;
        bool send;                       // the send action, else the export action
        bool existing;                   // an older msg.vyn waits in the folder
        std::deque<std::string> answers; // in order
        // When true, the onChooser hook lowers the file size limit to 4096 bytes the moment the
        // chooser is answered.
        bool diskFull;                   // writes fail from the chooser's answer on
        std::vector<std::string> titles; // of the boxes shown
        bool exported;                   // msg.vyn is the reply afterwards
        // The value MailExportOption must hold after the action.
        DWORD option;
    } cases[] = {
        {"export, chooser cancelled", false, false, {""}, false, {}, false, 1},
        {"export, the older file kept",
         false,
         true,
         {target.path(), "Skip"},
         false,
         {"File already exists"},
         false,
         1},
        {"export, the collision question cancelled",
         false,
         true,
         {target.path(), "Cancel"},
         false,
         {"File already exists"},
         false,
         1},
        {"export fails on a full disk",
         false,
         true,
         {target.path(), "Replace", "OK"},
         true,
         {"File already exists", "Save reply"},
         false,
         1},
        {"send, export declined", true, false, {"No"}, false, {"Send reply"}, false, 0},
        {"send, export chosen, chooser cancelled",
         true,
         false,
         {"Yes", ""},
         false,
         {"Send reply"},
         false,
         0},
        {"export, the older file replaced",
         false,
         true,
         {target.path(), "Replace", "OK"},
         false,
         {"File already exists", "Reply saved"},
         true,
         1},
        {"send, exported",
         true,
         false,
         {"Yes", target.path(), "OK"},
         false,
         {"Send reply", "Reply saved"},
         true,
         0},
    };
    // SIGXFSZ is ignored so that a write past the limit fails with an error and does not end the
    // process.
    signal(SIGXFSZ, SIG_IGN);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A case that finished an export leaves page 0 showing, so the next case switches back to
        // the composer first.
        if (tab->currentIndex() == 0)
            tab->on_modeSwitch();
        // A finished export resets the subject to "RE: Plans", so "changed" shows whether the
        // reset happened.
        subject->setText(QStringLiteral("changed"));
        QFile::remove(QString::fromStdString(exported));
        if (c.existing)
            target.write("msg.vyn", old);
        // 7 is not a value any case expects, so the value read after the action must come from the
        // action itself.
        RegWriteDword(kRegRootUserProduct, L"KEP", L"MailExportOption", 7);
        {
            Script script(c.answers);
            if (c.diskFull)
                script.onChooser = [] {
                    const struct rlimit small = {4096, RLIM_INFINITY};
                    setrlimit(RLIMIT_FSIZE, &small);
                };
            bool sendEnabled = true;
            if (c.send) {
                // The zero timer fires inside the event loop of the first window, while the send
                // action is still running, and records whether the button was enabled then.
                QTimer::singleShot(0, [&] { sendEnabled = SendButton(writer)->isEnabled(); });
                // The send action is reached through its slot, while clicking the button runs the
                // export action.
                writer->_onSendPressed();
            } else {
                SendButton(writer)->click();
            }
            // The limit is put back once the action has returned.
            restoreLimit();
            EXPECT_TRUE(browsertest::WaitWithEvents([&] { return script.done(); }));
            std::vector<std::string> titles;
            // An error box's caption starts with the code ("[80070070] ").
            for (const std::string& box : script.boxes)
                titles.push_back(
                    QString::fromStdString(box.substr(0, box.find(" | ")))
                        .remove(QRegularExpression(QStringLiteral("^\\[[0-9A-F]{8}\\] ")))
                        .toStdString());
            EXPECT_EQ(titles, c.titles);
            if (c.send) {
                EXPECT_FALSE(sendEnabled); // disabled while the action ran
            }
            // The button must be enabled again once the action is over, whatever the outcome.
            EXPECT_TRUE(SendButton(writer)->isEnabled());
        }
        Settle();
        EXPECT_EQ(ExportOption(), c.option);
        // Only a finished export resets the composer.
        EXPECT_EQ(tab->currentIndex(), c.exported ? 0 : 1);
        EXPECT_EQ(writer->Subject().toStdString(), c.exported ? "RE: Plans" : "changed");
        const std::string now = ReadAll(exported);
        if (c.exported) {
            GUID id = {};
            EXPECT_EQ(ReadContainerIdFromFile(W(exported).c_str(), &id), S_OK);
        } else {
            // When no export happened, the older file is untouched, or no file exists when the
            // case had no older one.
            EXPECT_EQ(now, c.existing ? old : "");
        }
        // Nothing else is left in the folder: no part file of a failed copy.
        const QStringList left = QDir(QString::fromStdString(target.path()))
                                     .entryList(QDir::Files | QDir::Hidden | QDir::System);
        // The folder must hold only msg.vyn, whether the older one or the new one, or nothing at
        // all.
        EXPECT_EQ(left.size(), c.existing || c.exported ? 1 : 0) << left.join(' ').toStdString();
    }
    // The limit and the SIGXFSZ handling are put back after the last case, so later tests write
    // without them.
    restoreLimit();
    signal(SIGXFSZ, SIG_DFL);
}

} // namespace
