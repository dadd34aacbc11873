// The rich-text editors, the notices dialog and the about dialog on Qt's
// offscreen platform: pictures pasted and dropped (made by netpbm, typed by
// the shared MIME database from their content, decoded back by base64 and
// compared with cmp), the size cap, the tool bar's states; the notices the
// tree ships and the links of both dialogs, caught by a
// QDesktopServices::setUrlHandler stand-in.
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "config/product.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "tests/support/bytes.h"
#include "tests/support/modal_responder.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"
#include "tests/widgets/gui_fixture.h"
#include "widgets/About2Dlg.h"
#include "widgets/LicensesDialog.h"
#include "widgets/VQClickableLabel.h"
#include "widgets/VQTextEdit.h"

namespace {

using vyntest::ModalResponder;
using widgetstest::Netpbm;
using widgetstest::TwoColourPpm;

// Fetches the catalogue string for an id. The status LoadResQString returns is not checked, so
// callers compare whatever text it leaves in the string.
QString Catalogue(uint32_t id) {
    QString text;
    LoadResQString(id, &text);
    return text;
}

// Receives the URLs QDesktopServices would hand to the desktop.
class UrlCatcher : public QObject {
    Q_OBJECT

public:
    // Registers this object as the handler for each scheme under the slot name "open". From then
    // on, QDesktopServices::openUrl with one of these schemes calls open() instead of handing the
    // URL to the desktop.
    explicit UrlCatcher(const QStringList& schemes) : schemes_(schemes) {
        for (const QString& scheme : schemes_)
            QDesktopServices::setUrlHandler(scheme, this, "open");
    }
    // Unregisters every scheme, so that an openUrl call after this object is gone no longer
    // reaches it.
    ~UrlCatcher() override {
        for (const QString& scheme : schemes_)
            QDesktopServices::unsetUrlHandler(scheme);
    }
    // Every URL received, in the order the handler was called.
    QList<QUrl> urls;

public slots:
    // Looked up by name through setUrlHandler, so it must stay a slot called open that takes a
    // QUrl.
    void open(const QUrl& url) { urls.append(url); }

private:
    // Kept so the destructor unregisters exactly the schemes that were registered.
    QStringList schemes_;
};

// The editor's own tool buttons, in creation order (the tool bar's extension
// button left out).
QList<QToolButton*> ToolButtons(QWidget* edit) {
    QList<QToolButton*> buttons;
    // Tests index this list by position: 0 is bold, 3 to 6 are the alignments and 7 inserts a
    // picture. A new button or a change in creation order shifts all of them.
    for (QToolButton* b : edit->findChildren<QToolButton*>())
        if (b->objectName() != QLatin1String("qt_toolbar_ext_button"))
            buttons.append(b);
    return buttons;
}

// One imageAdded emission: the id, the Base64 payload and the image subtype.
struct Added {
    QString id, base64, subtype;
};

// Gives each test a fresh CVQTextEdit and records its imageAdded and fileDropped signals, so that
// a test can check what an insertion produced.
class EditorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The application object must exist before the first widget is built.
        widgetstest::EnsureApp();
        edit_.reset(new CVQTextEdit());
        // Init must succeed before Editor(), the tool buttons or any other part of the editor is
        // used.
        ASSERT_EQ(edit_->Init(), S_OK);
        // Appends each emission in order. Tests check both the count and which insertion produced
        // each entry.
        QObject::connect(edit_.get(), &CVQTextEdit::imageAdded,
                         [this](QString id, QString b64, QString type) {
                             added_.push_back({id, b64, type});
                         });
        // Only the number of fileDropped emissions is kept; the MIME payload is ignored.
        QObject::connect(edit_.get(), &CVQTextEdit::fileDropped,
                         [this](const QMimeData*) { ++dropped_; });
    }
    // Hands the data to the editor as a paste or drop does.
    void Insert(const QMimeData& data) {
        VQTextImgEdit* editor = edit_->Editor();
        // With the default connection and the editor in this thread, the lambda runs before
        // invokeMethod returns. That is why capturing data by reference holds.
        QMetaObject::invokeMethod(editor, [&] {
            // This local subclass only re-exports the two protected methods. The static_cast
            // depends on editor really being a VQTextImgEdit and on Open adding no members.
            struct Open : VQTextImgEdit {
                using VQTextImgEdit::canInsertFromMimeData;
                using VQTextImgEdit::insertFromMimeData;
            };
            // Only the last call's answer is kept. insertFromMimeData runs whatever the answer is,
            // so tests also see how refused data is handled.
            accepted_ = static_cast<Open*>(editor)->canInsertFromMimeData(&data);
            static_cast<Open*>(editor)->insertFromMimeData(&data);
        });
    }
    // Builds MIME data that carries the paths as local file URLs, in the given order.
    void Drop(const std::vector<std::string>& paths) {
        QMimeData data;
        QList<QUrl> urls;
        for (const std::string& path : paths)
            urls.append(QUrl::fromLocalFile(QString::fromStdString(path)));
        data.setUrls(urls);
        Insert(data);
    }
    // The Base64 text decoded by base64(1) and compared with the file by cmp(1).
    bool DecodesTo(const QString& base64, const std::string& file) {
        // Both helper files in dir_ are overwritten on every call.
        const std::string encoded = dir_.write("b64.txt", base64.toStdString());
        const vyntest::ProcessResult decoded = vyntest::RunProgram({"base64", "-d", encoded});
        const std::string out = dir_.write("decoded.bin", decoded.output);
        // The comparison runs only when base64 -d exited with 0, and cmp's exit code 0 means the
        // two files are byte-identical.
        return decoded.exitCode == 0 && vyntest::RunProgram({"cmp", out, file}).exitCode == 0;
    }
    // Counts the occurrences of "<img" in the editor's HTML, which is one per inline picture
    // element.
    int Elements() const { return edit_->ToHtml().count(QStringLiteral("<img")); }

    // Built from the source tree's resources folder. It is declared before edit_, so it outlives
    // the editor when the fixture is destroyed.
    widgetstest::CatalogueOver catalogue_{VYN_SOURCE_DIR "/resources"};
    vyntest::TempDir dir_;
    std::unique_ptr<CVQTextEdit> edit_;
    std::vector<Added> added_;
    int dropped_ = 0;
    // Set by Insert from canInsertFromMimeData.
    bool accepted_ = false;
};

// Skips the test when the program is missing. GTEST_SKIP returns from the enclosing function, so
// this must be used in a test body, not in a helper. do/while(0) makes it a single statement.
#define NEED(program)                                                                              \
    do {                                                                                           \
        if (!vyntest::HaveProgram(program))                                                        \
            GTEST_SKIP() << program << " is not installed (scripts/install-deps installs it)";     \
    } while (0)

TEST_F(EditorTest, PastedPngIsInlinedAsItIsAndDecodesBack) {
    NEED("pnmtopng");
    // A 12 by 8 two-colour picture, converted to PNG bytes.
    const std::string png = Netpbm("pnmtopng", TwoColourPpm(12, 8));
    const std::string file = dir_.write("paste.png", png);
    QMimeData data;
    // Both the raw PNG bytes and a decoded QImage are offered. The byte comparison below shows
    // that the raw bytes are kept rather than the picture being re-encoded.
    data.setData(QStringLiteral("image/png"), QByteArray::fromStdString(png));
    data.setImageData(QImage(QString::fromStdString(file)));
    Insert(data);
    ASSERT_EQ(added_.size(), 1u);
    EXPECT_EQ(added_[0].subtype, QStringLiteral("png"));
    // The id must have the lowercase UUID shape of 8-4-4-4-12 hex digits.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}$"))
                    .match(added_[0].id)
                    .hasMatch())
        << added_[0].id.toStdString();
    EXPECT_TRUE(DecodesTo(added_[0].base64, file));
    // The element carries the same id and data.
    const QString html = edit_->ToHtml();
    // The element ties the picture to its id through a cid: reference and embeds the same Base64
    // text.
    EXPECT_TRUE(html.contains(QStringLiteral("cid:") + added_[0].id));
    EXPECT_TRUE(html.contains(added_[0].base64));
    // Worked example of the element's layout: with id i, subtype png and data QQ==, alt holds
    // "cid:i" and src is a data URL with a space after "base64,".
    EXPECT_EQ(MakeImageElement(QStringLiteral("i"), QStringLiteral("png"), QStringLiteral("QQ==")),
              QStringLiteral("<img alt=\"cid:i\" src=\"data:image/png;base64, QQ==\">"));
    // A second insertion of the same picture gets another id.
    Insert(data);
    ASSERT_EQ(added_.size(), 2u);
    // Ids are not derived from content: identical data inserted twice gets two ids.
    EXPECT_NE(added_[0].id, added_[1].id);
}

// With no encoded bytes on offer, the editor must encode the QImage itself. The result is decoded
// here and checked for its 6 by 4 size and a green pixel.
TEST_F(EditorTest, ImageOfferedOnlyAsAQtImageBecomesPng) {
    QMimeData data;
    QImage image(6, 4, QImage::Format_RGB32);
    image.fill(Qt::green);
    data.setImageData(image);
    Insert(data);
    ASSERT_EQ(added_.size(), 1u);
    EXPECT_EQ(added_[0].subtype, QStringLiteral("png"));
    const QImage back =
        QImage::fromData(QByteArray::fromBase64(added_[0].base64.toLatin1()), "PNG");
    EXPECT_EQ(back.size(), QSize(6, 4));
    EXPECT_EQ(back.pixelColor(2, 2), QColor(Qt::green));
}

TEST_F(EditorTest, DroppedFilesAreTypedByTheirContent) {
    NEED("pnmtojpeg");
    NEED("pnmtopng");
    const std::string ppm = TwoColourPpm(16, 16);
    const std::string jpeg = dir_.write("photo.jpg", Netpbm("pnmtojpeg", ppm));
    // A picture type Qt reads that is not in the allowed list.
    const std::string pixmap = dir_.write("scan.pnm", ppm);
    // A PNG named as a text file, a text named as a PNG.
    const std::string disguised = dir_.write("notes.txt", Netpbm("pnmtopng", ppm));
    // PDF content under a .png name. Refusing it shows that the content, not the extension,
    // decides the type.
    const std::string pdf =
        dir_.write("letter.png", "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<<>>\nendobj\n");
    // sameBytes means the inserted bytes equal the file. Otherwise the picture was re-encoded, and
    // only its 16 by 16 size is checked. dropped is the expected number of fileDropped emissions.
    struct Case {
        std::string path;
        QString subtype; // empty: nothing inserted
        bool sameBytes;
        int dropped;
    };
    // JPEG and PNG are kept as they are, even when misnamed. PNM is readable but not allowed, so
    // it is converted to PNG. PDF inserts nothing and is passed on through fileDropped once.
    const Case cases[] = {
        {jpeg, QStringLiteral("jpeg"), true, 0},
        {disguised, QStringLiteral("png"), true, 0},
        {pixmap, QStringLiteral("png"), false, 0},
        {pdf, QString(), false, 1},
    };
    for (const Case& c : cases) {
        added_.clear();
        dropped_ = 0;
        // The JPEG placed second in every drop is never inserted. That shows only the first URL
        // counts: a PDF first still inserts nothing.
        Drop({c.path, jpeg});
        EXPECT_EQ(dropped_, c.dropped) << c.path;
        if (c.subtype.isEmpty()) {
            EXPECT_TRUE(added_.empty()) << c.path;
            continue;
        }
        ASSERT_EQ(added_.size(), 1u) << c.path; // only the first local file
        EXPECT_EQ(added_[0].subtype, c.subtype) << c.path;
        if (c.sameBytes) {
            EXPECT_TRUE(DecodesTo(added_[0].base64, c.path)) << c.path;
        } else {
            const QImage back =
                QImage::fromData(QByteArray::fromBase64(added_[0].base64.toLatin1()), "PNG");
            EXPECT_EQ(back.size(), QSize(16, 16)) << c.path;
        }
    }
    // A local JPEG can be inserted.
    Drop({jpeg});
    // canInsertFromMimeData accepts a drop that holds a single local JPEG.
    EXPECT_TRUE(accepted_);
}

TEST_F(EditorTest, AllowedTypesAreSubstringsOfTheList) {
    // Matching ignores case ("JPEG"), and "jpg" is accepted alongside "jpeg".
    for (const char* yes : {"png", "JPEG", "jpg", "gif", "bmp", "ico"})
        EXPECT_TRUE(IsAllowedImageSubtype(QString::fromLatin1(yes))) << yes;
    // Refused subtypes include ones that Qt may decode, such as tiff and webp.
    for (const char* no : {"tiff", "vnd.microsoft.icon", "svg+xml", "webp"})
        EXPECT_FALSE(IsAllowedImageSubtype(QString::fromLatin1(no))) << no;
}

TEST_F(EditorTest, PicturesBeyondTheCapAreRefusedWithAMessage) {
    // A PNG signature followed by zeros: typed as PNG, larger than the cap.
    const std::string big = dir_.file("huge.png");
    {
        std::ofstream out(big, std::ios::binary);
        out << std::string("\x89PNG\r\n\x1a\n", 8);
    }
    ASSERT_EQ(truncate(big.c_str(), kMaxInlineImageBytes + 1), 0);
    QStringList shown;
    // Records each message box's text and clicks OK. The click is posted with a zero delay so it
    // lands once the box's own event loop is running.
    ModalResponder responder([&](QWidget* modal) {
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            shown << box->text();
            QTimer::singleShot(0, box->button(QMessageBox::Ok), &QAbstractButton::click);
        }
    });
    Drop({big});
    QMimeData pasted;
    // A paste whose raw PNG bytes are one byte over the cap. A tiny QImage is offered alongside,
    // and the test expects it not to be used in their place.
    pasted.setData(QStringLiteral("image/png"), QByteArray(kMaxInlineImageBytes + 1, 'x'));
    pasted.setImageData(QImage(1, 1, QImage::Format_RGB32));
    Insert(pasted);
    EXPECT_TRUE(added_.empty());
    EXPECT_EQ(Elements(), 0);
    // One identical message per refusal: one for the drop, one for the paste.
    EXPECT_EQ(shown, QStringList(
                         {Catalogue(kMsgEditPictureTooLarge), Catalogue(kMsgEditPictureTooLarge)}));
}

TEST_F(EditorTest, PictureButtonInlinesAnyImageTypeUnchanged) {
    NEED("pnmtotiff");
    // A TIFF under a name the dialog's picture filter lists.
    const std::string tiff = dir_.write("scan.png", Netpbm("pnmtotiff", TwoColourPpm(8, 8)));
    // Stops the responder from starting a second typing loop if it sees the dialog again.
    bool choosing = false;
    ModalResponder responder([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        if (dialog == nullptr || choosing)
            return;
        choosing = true;
        // The file's path typed into the name field; the dialog lists its
        // folder in the background, so type until it takes the path.
        auto choose = std::make_shared<std::function<void()>>();
        const QString path = QString::fromStdString(tiff);
        *choose = [dialog, path, choose] {
            if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                name->setText(path);
            // Accepts only once the dialog reports exactly this path as selected; otherwise it
            // tries again 20 ms later.
            if (dialog->selectedFiles() == QStringList{path})
                QMetaObject::invokeMethod(dialog, "accept");
            else
                QTimer::singleShot(20, dialog, *choose);
        };
        QTimer::singleShot(0, dialog, *choose);
    });
    // The click returns after the file dialog has been accepted, so the insertion has already been
    // recorded when the checks below run.
    ToolButtons(edit_.get()).at(7)->click(); // insert picture, the eighth button
    ASSERT_EQ(added_.size(), 1u);
    EXPECT_EQ(added_[0].subtype, QStringLiteral("tiff"));
    EXPECT_TRUE(DecodesTo(added_[0].base64, tiff));
}

TEST_F(EditorTest, ToolsAndConvertFollowTheMode) {
    // Takes the first QPushButton child, which this test treats as the HTML-convert button.
    QPushButton* convert = edit_->findChild<QPushButton*>();
    const QList<QToolButton*> buttons = ToolButtons(edit_.get());
    ASSERT_EQ(buttons.size(), 8);
    edit_->resize(1600, 300); // wide enough for the whole tool bar
    edit_->show();
    // Mode 0, with a second argument of 1, disables the eight tool buttons and shows convert. Mode
    // 1, with 0, does the reverse. In both modes the editor itself stays enabled and editable.
    for (int mode : {0, 1}) {
        edit_->SetToolsEnabled(mode, !mode);
        QApplication::processEvents(); // the tool bar lays itself out again
        for (QToolButton* b : buttons)
            EXPECT_EQ(b->isEnabled(), mode == 1);
        EXPECT_EQ(convert->isEnabled(), mode == 0);
        EXPECT_EQ(convert->isVisible(), mode == 0);
        EXPECT_TRUE(edit_->Editor()->isEnabled());
        EXPECT_FALSE(edit_->Editor()->isReadOnly());
    }
    edit_->SetToolsEnabled(0, 1);
    // Clicking convert emits convertHTMLClicked exactly once, and the button's label comes from
    // the catalogue.
    QSignalSpy asked(edit_.get(), &CVQTextEdit::convertHTMLClicked);
    convert->click();
    EXPECT_EQ(asked.count(), 1);
    EXPECT_EQ(convert->text(), Catalogue(kMsgEditConvert));
    // Reloading the texts returns S_OK.
    EXPECT_EQ(edit_->SetTexts(), S_OK);
}

TEST_F(EditorTest, AlignmentButtonsFollowTheCursor) {
    // Tool mode, so the alignment buttons are enabled.
    edit_->SetToolsEnabled(1, 0);
    const QList<QToolButton*> b = ToolButtons(edit_.get());
    QToolButton *left = b[3], *centre = b[4], *right = b[5], *justify = b[6];
    auto checked = [&] {
        return std::vector<bool>{left->isChecked(), centre->isChecked(), right->isChecked(),
                                 justify->isChecked()};
    };
    edit_->SetPlainText(QStringLiteral("first\nsecond"));
    // Centres the first paragraph, where the cursor is after SetPlainText. Clicking centre a
    // second time shows that the alignment group keeps one button checked.
    centre->click();
    centre->click(); // a checked one stays checked
    EXPECT_EQ(checked(), (std::vector<bool>{false, true, false, false}));
    QTextCursor cursor = edit_->Editor()->textCursor();
    cursor.movePosition(QTextCursor::End);
    edit_->Editor()->setTextCursor(cursor);
    // Right alignment applies only to the second paragraph. Moving back to the start then shows
    // the first paragraph's centre, so the checked button follows the block under the cursor, not
    // the last click.
    right->click();
    cursor.movePosition(QTextCursor::Start);
    edit_->Editor()->setTextCursor(cursor);
    EXPECT_EQ(checked(), (std::vector<bool>{false, true, false, false}));
    cursor.movePosition(QTextCursor::End);
    edit_->Editor()->setTextCursor(cursor);
    EXPECT_EQ(checked(), (std::vector<bool>{false, false, true, false}));
    // A paragraph with no alignment set reports as left.
    edit_->SetHtml(QStringLiteral("<p>plain</p>"));
    cursor = edit_->Editor()->textCursor();
    cursor.movePosition(QTextCursor::End);
    edit_->Editor()->setTextCursor(cursor);
    EXPECT_EQ(checked(), (std::vector<bool>{true, false, false, false}));
}

TEST_F(EditorTest, BoldFollowsTheButtonAndTheCursor) {
    edit_->SetPlainText(QStringLiteral("word"));
    QTextCursor cursor = edit_->Editor()->textCursor();
    cursor.select(QTextCursor::Document);
    edit_->Editor()->setTextCursor(cursor);
    QToolButton* bold = ToolButtons(edit_.get())[0];
    bold->click();
    // Either weight is accepted as bold in the HTML.
    EXPECT_TRUE(edit_->ToHtml().contains(QStringLiteral("font-weight:600")) ||
                edit_->ToHtml().contains(QStringLiteral("font-weight:700")));
    cursor.clearSelection();
    cursor.movePosition(QTextCursor::Start);
    cursor.movePosition(QTextCursor::Right);
    edit_->Editor()->setTextCursor(cursor);
    // With the cursor placed after the first character of the bold word, the button shows the
    // character format there.
    EXPECT_TRUE(bold->isChecked());
}

// ===================================================================
// Notices and about
// ===================================================================

class NoticesTest : public ::testing::Test {
protected:
    void SetUp() override { widgetstest::EnsureApp(); }
    // Points the catalogue at the tree's resources, as the editor fixture does.
    widgetstest::CatalogueOver catalogue_{VYN_SOURCE_DIR "/resources"};
};

TEST_F(NoticesTest, ShippedNoticesAreTheFilesOfTheTreesResources) {
    QList<NoticeEntry> entries;
    ASSERT_EQ(GetShippedNotices(&entries), S_OK);
    // The list, read here independently.
    std::ifstream list(VYN_SOURCE_DIR "/resources/notices/notices.list");
    std::vector<std::string> files;
    // Reads the list independently of the code under test: empty lines and lines starting with '#'
    // are skipped, and the file name is the text before the first '|'. The order must match the
    // entries.
    for (std::string line; std::getline(list, line);)
        if (!line.empty() && line[0] != '#')
            files.push_back(line.substr(0, line.find('|')));
    ASSERT_EQ(static_cast<size_t>(entries.size()), files.size());
    ASSERT_GE(files.size(), 5u);
    for (int i = 0; i < entries.size(); ++i) {
        const std::string expected = std::string(VYN_SOURCE_DIR "/resources/notices/") + files[i];
        EXPECT_EQ(entries[i].absoluteFile.toStdString(), expected);
        EXPECT_TRUE(QFile::exists(entries[i].absoluteFile)) << expected;
        // A description id that does not resolve would show text starting with "[RESID".
        EXPECT_FALSE(Catalogue(entries[i].descriptionId).startsWith(QStringLiteral("[RESID")))
            << expected;
        EXPECT_TRUE(entries[i].relativeFile.isEmpty());
    }
}

TEST(NoticesListTest, ANoticeFileOutsideTheNoticesFolderIsRefused) {
    widgetstest::EnsureApp();
    // A temporary resources folder, whose notices list each case rewrites.
    widgetstest::ResourceFolder resources;
    struct Case {
        const char* list;
        HRESULT expected;
        int count;
    };
    // The first case shows that comment and blank lines are skipped, fields are trimmed and the
    // hex id ignores case, giving 2 entries. Every other case names a path that leaves the notices
    // folder or nests into a subfolder, or has a bad or missing field. Each of those fails the
    // whole list with no entries.
    const Case cases[] = {
        {"# only a comment\n\nA.txt|C0030|A\n B.txt | c0031 | B \n", S_OK, 2},
        {"../../etc/passwd|C0030|Escape\n", E_INVALID_DATA, 0},
        {"sub/A.txt|C0030|Nested\n", E_INVALID_DATA, 0},
        {"..|C0030|Up\n", E_INVALID_DATA, 0},
        {"A.txt|not hex|A\n", E_INVALID_DATA, 0},
        {"A.txt|C0030\n", E_INVALID_DATA, 0},
    };
    for (const Case& c : cases) {
        resources.put("notices/notices.list", std::string(c.list));
        QList<NoticeEntry> entries;
        EXPECT_EQ(GetShippedNotices(&entries), c.expected) << c.list;
        ASSERT_EQ(entries.size(), c.count) << c.list;
        // rfind(prefix, 0) == 0 tests that every absolute path starts with the notices folder.
        for (const NoticeEntry& entry : entries)
            EXPECT_EQ(entry.absoluteFile.toStdString().rfind(resources.dir().file("notices/"), 0),
                      0u)
                << entry.absoluteFile.toStdString();
    }
    // A null output pointer is refused before anything is read.
    EXPECT_EQ(GetShippedNotices(nullptr), E_INVALIDARG);
}

TEST_F(NoticesTest, EntriesInOrderAndLeftClicksReachTheDesktop) {
    // Fields in order: name, description id, relative file, absolute file. The markup in the first
    // name checks that names are shown as plain text.
    const QList<NoticeEntry> entries = {
        {QStringLiteral("<b>One</b>"), 0xC0030, QString(), QStringLiteral("/notices/one.txt")},
        {QStringLiteral("Two"), 0xC0031, QString(), QStringLiteral("/notices/two.txt")},
        {QStringLiteral("Three"), 0xC0032, QString(), QStringLiteral("/notices/three.txt")},
    };
    iVQQtLicensesDialog* dialog = nullptr;
    ASSERT_EQ(CreateLicensesDialog(&dialog), S_OK);
    // Init takes no parent, the entries and the catalogue id of the window title.
    ASSERT_EQ(dialog->Init(nullptr, entries, 0xC000F), S_OK);
    EXPECT_EQ(CreateLicensesDialog(nullptr), E_INVALIDARG);
    void* other = nullptr;
    // The dialog does not answer for the window interface.
    EXPECT_EQ(dialog->QueryInterface(IID_iOpenWnd, &other), E_NOINTERFACE);
    UrlCatcher catcher({QStringLiteral("file")});
    QWidget* widget = nullptr;
    // Finds the dialog's window by its central widget and its title. If several windows match, the
    // last one wins.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->findChild<QWidget*>(QStringLiteral("centralWidget")) != nullptr &&
            w->windowTitle() == Catalogue(0xC000F))
            widget = w;
    ASSERT_NE(widget, nullptr);
    // One frame per entry, in the entries' order.
    const QList<_CClickableFrame*> frames = widget->findChildren<_CClickableFrame*>();
    ASSERT_EQ(frames.size(), 3);
    for (int i = 0; i < 3; ++i) {
        const QList<QLabel*> labels = frames[i]->findChildren<QLabel*>();
        ASSERT_EQ(labels.size(), 2);
        EXPECT_EQ(labels[0]->text(), entries[i].name);
        EXPECT_EQ(labels[0]->textFormat(), Qt::PlainText);
        EXPECT_EQ(labels[1]->text(), Catalogue(entries[i].descriptionId));
        // Each entry's name label sits no lower than its description label.
        EXPECT_LT(labels[0]->y(), labels[1]->y() + 1);
        EXPECT_EQ(frames[i]->property("class").toString(), QStringLiteral("_VQLicenseFrame"));
    }
    EXPECT_TRUE(widget->findChild<QLabel*>(QStringLiteral("mainTitle"))->isHidden());
    // A right click opens nothing. A left click opens the entry's absolute file as a file URL.
    QTest::mouseClick(frames[1], Qt::RightButton);
    EXPECT_TRUE(catcher.urls.isEmpty());
    QTest::mouseClick(frames[1], Qt::LeftButton);
    ASSERT_EQ(catcher.urls.size(), 1);
    EXPECT_EQ(catcher.urls[0], QUrl::fromLocalFile(QStringLiteral("/notices/two.txt")));

    // Each showing starts at the smallest size.
    QSize first, again;
    int runs = 0;
    // The first showing records its size and doubles it. The second records its size again, and
    // both must match, so each showing starts at the same size whatever the last one was resized
    // to.
    ModalResponder responder([&](QWidget* modal) {
        if (runs++ == 0) {
            first = modal->size();
            modal->resize(first * 2);
        } else {
            again = modal->size();
        }
        // Posted so it runs inside the dialog's own event loop, closing it with the box's first
        // button.
        QTimer::singleShot(0, modal, [modal] {
            modal->findChild<QDialogButtonBox*>()->buttons().first()->click();
        });
    });
    EXPECT_EQ(dialog->Exec(), S_OK);
    EXPECT_EQ(dialog->Exec(), S_OK);
    EXPECT_EQ(again, first);
    // Releases the reference that CreateLicensesDialog returned.
    dialog->Release();
}

TEST_F(NoticesTest, AboutShowsTheIdentityAndItsLinkReachesTheDesktop) {
    struct Case {
        uint32_t major;
        bool buildShown;
    };
    // Major 25 hides the build line and major 19 shows it.
    for (const Case& c : {Case{25, false}, Case{19, true}}) {
        // A name with markup checks that the product label shows it as plain text.
        ASSERT_EQ(SetAppIdentity(L"<b>Vyn</b>", c.major, 3), S_OK);
        UrlCatcher catcher({QStringLiteral("https")});
        QString title, product, version, build;
        // Starts at the opposite of the expected value, so a dialog that never appears fails the
        // check.
        bool buildVisible = !c.buildShown;
        ModalResponder responder([&](QWidget* modal) {
            title = modal->windowTitle();
            product = modal->findChild<QLabel*>(QStringLiteral("_product_"))->text();
            EXPECT_EQ(modal->findChild<QLabel*>(QStringLiteral("_product_"))->textFormat(),
                      Qt::PlainText);
            version = modal->findChild<QLabel*>(QStringLiteral("_versionNb_"))->text();
            build = modal->findChild<QLabel*>(QStringLiteral("_build_"))->text();
            buildVisible = !modal->findChild<QWidget*>(QStringLiteral("_buildWdgt_"))->isHidden();
            // If the link is missing, nothing is clicked, and the URL count check below fails.
            auto* link = modal->findChild<CVQClickableLabel*>(QStringLiteral("_url_"));
            if (link != nullptr)
                emit link->clicked();
            // Closed with the window's close button.
            QTimer::singleShot(0, modal, [modal] { static_cast<QDialog*>(modal)->reject(); });
        });
        EXPECT_EQ(ShowAboutDialog(nullptr, nullptr, TRUE), S_OK);
        EXPECT_EQ(product, QStringLiteral("<b>Vyn</b>"));
        EXPECT_TRUE(title.contains(QStringLiteral("<b>Vyn</b>")));
        EXPECT_EQ(buildVisible, c.buildShown) << c.major;
        WCHAR* expected = nullptr;
        // Majors below 20 are formatted with the major and minor flags, others with the year flag.
        // The string this returns must be released with free.
        ASSERT_EQ(FormatVersion(c.major, 3, GetVersionBuild(),
                                c.major < 20 ? (kVersionMajor | kVersionMinor) : kVersionYear,
                                &expected),
                  S_OK);
        EXPECT_EQ(version, QString::fromWCharArray(expected));
        free(expected);
        if (c.buildShown) {
            EXPECT_TRUE(build.contains(QString::number(GetVersionBuild())));
        }
        ASSERT_EQ(catcher.urls.size(), 1);
        EXPECT_EQ(catcher.urls[0], QUrl(QString::fromLatin1(kProductWebAddress)));
    }
    // Restores the default name and the real version numbers for later tests.
    SetAppIdentity(nullptr, GetVersionMajor(), GetVersionMinor());
}

} // namespace

#include "editors_test.moc"
