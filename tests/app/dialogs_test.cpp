// The container properties dialog and the two help dialogs, on a private X
// server (Qt's offscreen platform when Xvfb is missing; the clipboard cases
// then skip). The properties are those of real containers made by the engine
// and opened through the container tabs (one password access, two accesses,
// a name full of markup and ampersands in a long folder, a tampered one that
// is refused), compared with the handle API and with `stat`, the encryption
// judged against a real machine policy file. The how-to-send dialog's copy is
// read back from the X clipboard with xclip, as HTML and as plain text.
#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QMimeData>
#include <QProcess>
#include <QScreen>
#include <QScrollBar>
#include <QTextBrowser>
#include <QTextDocument>

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>

#include "app/ContainerTabDialogs.h"
#include "app/HowToDialogs.h"
#include "app/PropertiesDialog.h"
#include "config/settings.h"
#include "container/kfsapi.h"
#include "container/kfsstatus.h"
#include "crypto/algcatalogue.h"
#include "tests/app/display_app.h"
#include "tests/app/tabs_fixture.h"
#include "tests/container/chunk_changes.h"
#include "tests/support/accessibility.h"
#include "tests/support/xvfb.h"

namespace apptest {
namespace {

using vyntest::HaveProgram;
using vyntest::ModalResponder;

std::string Q(const QString& text) {
    return text.toStdString();
}

std::string Heap(WCHAR* text) {
    std::string out = vyntest::Narrow(text);
    free(text);
    return out;
}

template <typename T> T* Child(QObject* parent, const char* name) {
    return parent->findChild<T*>(QLatin1String(name));
}

std::string LabelText(QObject* parent, const char* name) {
    QLabel* label = Child<QLabel>(parent, name);
    EXPECT_NE(label, nullptr) << name;
    return label ? Q(label->text()) : std::string();
}

// What rich text shows, as plain text.
std::string Shown(const QString& html) {
    QTextDocument document;
    document.setHtml(html);
    return Q(document.toPlainText());
}

// Runs a blocking call that shows one modal dialog of type D; `look` gets the
// dialog once it is up and must close it. Any other modal window is rejected.
template <typename D>
HRESULT WithDialog(const std::function<HRESULT()>& run, const std::function<void(D*)>& look,
                   int* seen) {
    bool looked = false;
    ModalResponder responder([&](QWidget* modal) {
        auto* dialog = qobject_cast<D*>(modal);
        if (dialog == nullptr || looked) {
            if (auto* other = qobject_cast<QDialog*>(modal))
                other->reject();
            return;
        }
        looked = true;
        look(dialog);
    });
    const HRESULT hr = run();
    *seen = looked ? 1 : 0;
    return hr;
}

void ClickFirstButton(QWidget* dialog) {
    QDialogButtonBox* box = Child<QDialogButtonBox>(dialog, "buttonBox");
    ASSERT_NE(box, nullptr);
    ASSERT_FALSE(box->buttons().isEmpty());
    box->buttons().first()->click();
}

// ---- The properties dialog ----

class PropertiesTest : public AppTest {
protected:
    void SetUp() override {
        EnsureDisplayApp();
        AppTest::SetUp();
    }

    // A closed container at the relative path made by the engine with bob's
    // password access, another password access when asked, and an item of
    // the given size of random bytes.
    std::string MakeWith(const std::string& name, bool secondAccess, size_t itemBytes) {
        CVynManager* made = MakeContainer(name);
        if (!made)
            return std::string();
        if (secondAccess) {
            ContainerHandle handle = nullptr;
            EXPECT_EQ(made->GetHandle(&handle), S_OK);
            GUID dave = {};
            EXPECT_EQ(AddContainerPasswordAccess(handle, L"dave", L"Another 7 long one", &dave),
                      S_OK);
        }
        if (itemBytes > 0) {
            const containertest::Bytes random = containertest::Random(itemBytes, 11);
            WriteItem(made, "/random.bin", std::string(random.begin(), random.end()));
        }
        GUID id = IdOf(made);
        CVynManagerHandler::Instance()->UnregisterManager(&id);
        return dir_.file(name);
    }

    static CVynManager* Current() {
        CVynManager* manager = nullptr;
        CVynManagerHandler::Instance()->GetCurrentManager(&manager);
        return manager;
    }

    // The machine policy file asks for keys of that many bits.
    void PolicyKeyBits(uint32_t bits) {
        ASSERT_EQ(settings_.UseMachinePolicyFile(
                      "<?xml version=\"1.0\"?>\n<root><policies><policy id=\"EncryptionKeySize\">"
                      "<number>0</number><int>" +
                      std::to_string(bits) + "</int></policy></policies></root>\n"),
                  S_OK);
        ASSERT_EQ(GetPolicyDword(kSettingEncryptionKeySize), bits);
    }
};

struct Facts {
    std::string size, created, product, encryption;
    uint32_t bits = 0;
    uint32_t accesses = 0;
};

// What the handle API and `stat` say of the open container.
Facts FactsOf(CVynManager* manager, const std::string& path) {
    Facts facts;
    ContainerHandle handle = nullptr;
    EXPECT_EQ(manager->GetHandle(&handle), S_OK);
    ComRef<iEncryptionKey> key;
    EXPECT_EQ(GetContainerKey(handle, key.out()), S_OK);
    ComRef<iEncryptedFileProperties> properties;
    EXPECT_EQ(GetContainerFileProperties(handle, properties.out()), S_OK);
    if (!key || !properties)
        return facts;

    const vyntest::ProcessResult stat = vyntest::RunProgram({"stat", "-c", "%s", path});
    EXPECT_EQ(stat.exitCode, 0);
    facts.size = Heap(FormatByteSize(std::stoll(stat.output)));

    uint64_t created = 0;
    EXPECT_EQ(properties->GetCreationTime(&created), S_OK);
    // A file time: 100 ns since 1601. The container was made moments ago.
    const int64_t unixTime = static_cast<int64_t>(created / 10000000) - 11644473600LL;
    EXPECT_LE(std::llabs(unixTime - static_cast<int64_t>(time(nullptr))), 600);
    WCHAR* date = nullptr;
    EXPECT_EQ(FormatFileTimeAlloc(&created, &date), S_OK);
    facts.created = Heap(date);

    CountedString code = nullptr;
    properties->GetProductCode(&code);
    const bool known = code != nullptr && code[0] != 0;
    CountedStringFree(code);
    facts.product =
        known ? "(container format " + std::to_string(GetContainerCtlVersion(handle)) + ")"
              : Text(0x110165);

    facts.bits = key->GetKeySize() * 8;
    CountedString cipher = nullptr;
    EXPECT_EQ(GetAlgorithmDisplayName(key->GetAlgorithm(), &cipher), S_OK);
    facts.encryption = vyntest::Narrow(cipher) + " - " + std::to_string(facts.bits) + " bits";
    CountedStringFree(cipher);

    GUID* ids = nullptr;
    EXPECT_EQ(GetContainerAccessIds(handle, &ids, &facts.accesses), S_OK);
    free(ids);
    return facts;
}

// As the dialog opens: on the screen, each value as wide as its text (none
// cut, none of zero width), and the path whole unless the dialog is already
// as wide as the screen allows, its accessible name always the whole path
// and its description too (its tool tip is markup).
void ExpectEveryValueShows(CPropertiesDialog* dialog, const std::string& path) {
    const QRect screen = dialog->screen()->availableGeometry();
    EXPECT_TRUE(screen.contains(dialog->geometry()))
        << dialog->width() << "x" << dialog->height() << " on " << screen.width() << "x"
        << screen.height();
    for (const char* name :
         {"TitleLbl", "SizeTextLbl", "SizeValueLbl", "CreationDateTextLbl", "CreationDateValueLbl",
          "CreatedByFormatTxtLbl", "CreatedByFormatValueLbl", "AlgoTextLbl", "AlgoValueLbl"}) {
        QLabel* label = Child<QLabel>(dialog, name);
        ASSERT_NE(label, nullptr) << name;
        EXPECT_TRUE(label->isVisible()) << name;
        EXPECT_GE(label->contentsRect().width(),
                  QFontMetrics(label->font()).horizontalAdvance(label->text()))
            << name << " \"" << Q(label->text()) << "\"";
        EXPECT_GT(label->width(), 0) << name;
    }
    QLabel* label = Child<QLabel>(dialog, "PathValueLbl");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(Q(label->accessibleName()), path);
    EXPECT_EQ(vyntest::AccessibleText(label, QAccessible::Description), path);
    if (dialog->width() < screen.width() * 4 / 5 - 1) {
        EXPECT_EQ(Q(label->text()), path) << "at a width of " << label->width();
    }
    // No narrow column: the path's label has room for a good part of a path.
    EXPECT_GE(label->width(), QFontMetrics(label->font()).averageCharWidth() * 40);
}

TEST_F(PropertiesTest, ShowTheFactsOfTheHandleApiAndStatWithTheEncryptionJudgedByPolicy) {
    const std::string longFolder = "a folder whose name is longer than the dialog";
    ASSERT_EQ(mkdir(dir_.file(longFolder).c_str(), 0700), 0);
    struct Case {
        std::string name;
        bool secondAccess;
    };
    const Case cases[] = {
        {"plain.vyn", false},
        {longFolder + "/R&D <b>two & &amp; <img src=x>.vyn", true},
    };
    // Both open in tabs first: the policy file, once in use, replaces the
    // test's settings for the openings.
    std::vector<std::string> paths;
    std::vector<Facts> facts;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        paths.push_back(MakeWith(c.name, c.secondAccess, 0));
        ASSERT_FALSE(paths.back().empty());
        ASSERT_EQ(Open(paths.back()), S_OK);
        ASSERT_EQ(ContainerTabs(), int(paths.size()));
        CVynManager* manager = Current();
        ASSERT_NE(manager, nullptr);
        facts.push_back(FactsOf(manager, paths.back()));
        EXPECT_EQ(facts.back().accesses, c.secondAccess ? 2u : 1u);
        ASSERT_GT(facts.back().bits, 0u);
    }
    settings_.Unfix(kSettingEncryptionKeySize);
    // Weak when the policy asks for more bits than the key has.
    for (const uint32_t policyBits : {facts[0].bits, facts[0].bits * 2}) {
        SCOPED_TRACE(policyBits);
        PolicyKeyBits(policyBits);
        for (int tab = 0; tab < ContainerTabs(); ++tab) {
            CContainerInstance* instance = nullptr;
            ASSERT_EQ(tabs_->GetTabContainerInstance(Tabs()->widget(tab), &instance), S_OK);
            const WCHAR* file = nullptr;
            ASSERT_EQ(instance->GetPath(&file), S_OK);
            const std::string path = vyntest::Narrow(file);
            const size_t which = path == paths[0] ? 0 : 1;
            ASSERT_EQ(paths[which], path);
            SCOPED_TRACE(path);
            ASSERT_EQ(CVynManagerHandler::Instance()->SetCurrentId(TabId(tab)), S_OK);
            const Facts& fact = facts[which];
            const bool weak = policyBits > fact.bits;
            int seen = 0;
            const HRESULT hr = WithDialog<CPropertiesDialog>(
                [&] { return ShowPropertiesDialog(window_.get()); },
                [&](CPropertiesDialog* dialog) {
                    ExpectEveryValueShows(dialog, path);
                    EXPECT_EQ(Q(dialog->windowTitle()), Text(0x11015E));
                    const struct {
                        const char* label;
                        std::string text;
                    } fixed[] = {{"TitleLbl", Text(0x11015F)},
                                 {"SizeTextLbl", Text(0x110160)},
                                 {"CreationDateTextLbl", Text(0x110161)},
                                 {"CreatedByFormatTxtLbl", Text(0x110162)},
                                 {"AlgoTextLbl", Text(0x110163)},
                                 {"SizeValueLbl", fact.size},
                                 {"CreationDateValueLbl", fact.created},
                                 {"AlgoValueLbl", fact.encryption}};
                    for (const auto& f : fixed)
                        EXPECT_EQ(LabelText(dialog, f.label), f.text) << f.label;
                    EXPECT_NE(LabelText(dialog, "CreatedByFormatValueLbl").find(fact.product),
                              std::string::npos);
                    QLabel* algorithm = Child<QLabel>(dialog, "AlgoValueLbl");
                    ASSERT_NE(algorithm, nullptr);
                    EXPECT_EQ(Q(algorithm->styleSheet()),
                              weak ? "color: red; font-weight: bold;" : "");

                    // The path: plain text, every character kept; elided in
                    // the middle while narrow, whole once wide; the tool tip
                    // always shows the whole path and nothing as markup.
                    QLabel* label = Child<QLabel>(dialog, "PathValueLbl");
                    ASSERT_NE(label, nullptr);
                    EXPECT_EQ(label->textFormat(), Qt::PlainText);
                    EXPECT_EQ(Shown(label->toolTip()), path);
                    dialog->resize(320, dialog->height());
                    const std::string narrow = Q(label->text());
                    if (path.size() > 60) {
                        const size_t dots = narrow.find("\xe2\x80\xa6");
                        ASSERT_NE(dots, std::string::npos) << narrow;
                        EXPECT_EQ(path.compare(0, dots, narrow, 0, dots), 0) << narrow;
                        const std::string tail = narrow.substr(dots + 3);
                        EXPECT_EQ(path.compare(path.size() - tail.size(), tail.size(), tail), 0)
                            << narrow;
                    }
                    dialog->resize(4000, dialog->height());
                    EXPECT_EQ(Q(label->text()), path);
                    EXPECT_GE(label->text().size(), QString::fromStdString(narrow).size());
                    EXPECT_EQ(Shown(label->toolTip()), path);
                    ClickFirstButton(dialog);
                },
                &seen);
            EXPECT_EQ(seen, 1);
            EXPECT_EQ(hr, S_OK);
        }
    }
}

// A tampered container is refused when opened and gets no tab; the dialog
// without a current container still opens, with nothing of a container in
// it, and closing its window is not an acceptance.
TEST_F(PropertiesTest, ATamperedContainerIsRefusedAndTheDialogThenShowsNoContainer) {
    const std::string path = MakeWith("tampered.vyn", false, 3 * 1048576 + 99);
    ASSERT_FALSE(path.empty());
    struct stat before = {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    const uint64_t offset =
        containertest::OffsetOutsideTheSealChunk(path, static_cast<uint64_t>(before.st_size));
    ASSERT_LT(offset, static_cast<uint64_t>(before.st_size));
    containertest::ChangeByteInPlace(path, offset);
    {
        Answers answers({});
        QSignalSpy results(tabs_, &CContainerTabsWidget::createTabResult);
        EXPECT_EQ(Open(path), S_OK);
        ASSERT_EQ(results.size(), 1);
        EXPECT_EQ(results.at(0).at(0).toInt(), E_VQ_KFS_INTEGRITY);
        EXPECT_EQ(ContainerTabs(), 0);
    }
    EXPECT_EQ(Current(), nullptr);

    int seen = 0;
    const HRESULT hr = WithDialog<CPropertiesDialog>(
        [&] { return ShowPropertiesDialog(window_.get()); },
        [&](CPropertiesDialog* dialog) {
            for (const char* name : {"PathValueLbl", "SizeValueLbl", "CreationDateValueLbl",
                                     "CreatedByFormatValueLbl", "AlgoValueLbl"})
                EXPECT_EQ(LabelText(dialog, name), "") << name;
            dialog->close();
        },
        &seen);
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(hr, E_CANCEL);
}

// The container tab's properties and share buttons open the application's
// dialogs once they are registered, and nothing before. The instructions the
// share dialog copies carry nothing of the container's name, which here is
// markup.
TEST_F(PropertiesTest, TheTabsButtonsOpenTheRegisteredDialogs) {
    struct Restore {
        ~Restore() { RegisterContainerTabDialogs(nullptr); }
    } restore;
    const std::string name = "tab <img src=x> &amp; <b>.vyn";
    const std::string path = MakeWith(name, false, 0);
    ASSERT_EQ(Open(path), S_OK);
    ASSERT_EQ(ContainerTabs(), 1);
    CContainerActionsWidget* tab = Page(0);
    ASSERT_NE(tab, nullptr);
    for (const bool registered : {false, true}) {
        SCOPED_TRACE(registered);
        if (registered)
            RegisterAppContainerTabDialogs();
        int properties = 0, share = 0;
        WithDialog<CPropertiesDialog>(
            [&] {
                Child<QAbstractButton>(tab, "propertiesButton")->click();
                return S_OK;
            },
            [&](CPropertiesDialog* dialog) {
                EXPECT_EQ(Shown(Child<QLabel>(dialog, "PathValueLbl")->toolTip()), path);
                ClickFirstButton(dialog);
            },
            &properties);
        WithDialog<HowToSendContainerDialog>(
            [&] {
                Child<QAbstractButton>(tab, "shareButton")->click();
                return S_OK;
            },
            [&](HowToSendContainerDialog* dialog) {
                Child<QAbstractButton>(dialog, "AddToClipboardButton")->click();
                const QMimeData* copied = QGuiApplication::clipboard()->mimeData();
                ASSERT_NE(copied, nullptr);
                EXPECT_EQ(Q(copied->html()),
                          "<b>" + Text(0x1101D1) + "</b><br />" + Text(0x1101D2));
                for (const char* piece : {"<img", "src=", "&amp;"})
                    EXPECT_FALSE(copied->html().contains(QLatin1String(piece))) << piece;
                ClickFirstButton(dialog);
            },
            &share);
        EXPECT_EQ(properties, registered ? 1 : 0);
        EXPECT_EQ(share, registered ? 1 : 0);
    }
}

// ---- The help dialogs ----

class HelpTest : public ::testing::Test {
protected:
    void SetUp() override {
        EnsureDisplayApp();
        Open(vyntest::SourceDir() + "/resources");
    }
    void TearDown() override { CatalogClose(); }
    void Open(const std::string& resources) {
        CatalogClose();
        ASSERT_EQ(CatalogOpenSimple(vyntest::Wide(resources).c_str(),
                                    vyntest::Wide(std::string(VYN_TEST_CATALOGUE)).c_str(),
                                    nullptr),
                  S_OK);
    }
};

// Runs a program while this process keeps answering X selection requests:
// it serves its own clipboard from its event loop.
std::string Serve(const QStringList& argv) {
    QProcess process;
    process.start(argv.first(), argv.mid(1));
    process.closeWriteChannel();
    QElapsedTimer timer;
    timer.start();
    while (process.state() != QProcess::NotRunning && timer.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        process.waitForFinished(10);
    }
    return process.readAllStandardOutput().toStdString();
}

std::string ReadClipboard(const char* target) {
    return Serve({"xclip", "-o", "-selection", "clipboard", "-t", target});
}

TEST_F(HelpTest, HowToOpenShowsTheCatalogueTextsAndNeverTheCopyButton) {
    for (const bool byButton : {true, false}) {
        SCOPED_TRACE(byButton);
        HowToOpenContainerDialog dialog;
        ASSERT_EQ(dialog.Init(nullptr), S_OK);
        EXPECT_EQ(Q(dialog.windowTitle()), Text(0x1101D1));
        EXPECT_EQ(LabelText(&dialog, "HowToSendTitleLabel"), Text(0x1101D1));
        QTextBrowser* text = Child<QTextBrowser>(&dialog, "HowToSendDescTextBrowser");
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(Q(text->toPlainText()), Shown(QString::fromStdString(Text(0x1101D2))));
        int seen = 0;
        const HRESULT hr = WithDialog<HowToOpenContainerDialog>(
            [&] { return dialog.Exec(); },
            [&](HowToOpenContainerDialog* shown) {
                EXPECT_FALSE(Child<QAbstractButton>(shown, "AddToClipboardButton")->isVisible());
                EXPECT_FALSE(Child<QTextBrowser>(shown, "HowToOpenDescTextBrowser")->isVisible());
                EXPECT_TRUE(text->isVisible());
                if (byButton)
                    ClickFirstButton(shown);
                else
                    shown->close();
            },
            &seen);
        EXPECT_EQ(seen, 1);
        EXPECT_EQ(hr, byButton ? S_OK : E_CANCEL);
    }
}

TEST_F(HelpTest, PlainTextOfTheCopyPutsListItemsOnLinesOfTheirOwn) {
    const struct {
        const char* html;
        const char* plain;
    } cases[] = {
        {"<b>Title</b><br /><ol><li>one</li><li>two</li></ol>", "Title\n\n- one\n- two\n"},
        {"<ol><li><b>bold</b> item</li></ol>after", "\n- bold item\nafter"},
        {"a<br />b<br>c", "a\nbc"},
        {"<p class='x'>para</p><a href='https://example.org/'>link</a>", "paralink"},
        {"<OL><LI>upper</LI></OL>", "upper"},
        {"no markup", "no markup"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Q(HowToSendContainerDialog::PlainTextOf(QString::fromUtf8(c.html))), c.plain)
            << c.html;
}

// The copy button puts the how-to-open instructions on the X clipboard in one
// entry, as HTML and as plain text; other programs read both with xclip.
TEST_F(HelpTest, HowToSendCopiesHtmlAndPlainTextThatOtherProgramsRead) {
    if (!EnsureDisplayApp() || !HaveProgram("xclip"))
        GTEST_SKIP() << "needs an X server and xclip (scripts/install-deps installs both)";
    HowToSendContainerDialog dialog;
    ASSERT_EQ(dialog.Init(nullptr), S_OK);
    EXPECT_EQ(Q(dialog.windowTitle()), Text(0x1101CF));
    EXPECT_EQ(LabelText(&dialog, "HowToSendTitleLabel"), Text(0x1101CF));
    EXPECT_EQ(Q(Child<QTextBrowser>(&dialog, "HowToSendDescTextBrowser")->toPlainText()),
              Shown(QString::fromStdString(Text(0x1101D0))));
    const std::string block = Shown(QString::fromStdString(
        "<b><u>" + Text(0x1101D1) + "</u></b><br /><br />" + Text(0x1101D2)));
    EXPECT_EQ(Q(Child<QTextBrowser>(&dialog, "HowToOpenDescTextBrowser")->toPlainText()), block);

    const std::string html = "<b>" + Text(0x1101D1) + "</b><br />" + Text(0x1101D2);
    std::string copiedHtml, copiedText, targets;
    int seen = 0;
    const HRESULT hr = WithDialog<HowToSendContainerDialog>(
        [&] { return dialog.Exec(); },
        [&](HowToSendContainerDialog* shown) {
            QAbstractButton* copy = Child<QAbstractButton>(shown, "AddToClipboardButton");
            ASSERT_NE(copy, nullptr);
            EXPECT_TRUE(copy->isVisible());
            EXPECT_EQ(Q(copy->text()), Text(0x110045));
            copy->click();
            EXPECT_EQ(Q(copy->text()), Text(0x1101D3));
            EXPECT_FALSE(copy->isEnabled());
            targets = ReadClipboard("TARGETS");
            copiedHtml = ReadClipboard("text/html");
            copiedText = ReadClipboard("text/plain");
            ClickFirstButton(shown);
        },
        &seen);
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(hr, S_OK);
    EXPECT_NE(targets.find("text/html"), std::string::npos) << targets;
    EXPECT_NE(targets.find("text/plain"), std::string::npos) << targets;
    EXPECT_EQ(copiedHtml, html);
    // Each step of the list on a line of its own, after "- "; no markup left.
    std::string expected = Text(0x1101D1) + "\n\n";
    std::string rest = Text(0x1101D2);
    for (size_t at; (at = rest.find("<li>")) != std::string::npos;) {
        const size_t end = rest.find("</li>", at);
        ASSERT_NE(end, std::string::npos);
        expected += "- " + Shown(QString::fromStdString(rest.substr(at + 4, end - at - 4))) + "\n";
        rest = rest.substr(end + 5);
    }
    expected += Shown(QString::fromStdString(rest.substr(rest.find("</ol>") + 5)));
    EXPECT_EQ(copiedText, expected);
    EXPECT_EQ(copiedText.find('<'), std::string::npos);
}

// Both help dialogs as they open: within the screen's free area (the test's
// X server has a screen smaller than 1024x768), their texts in a column of a
// readable width, the recipient's block whole without a scroll bar, and the
// send dialog's own text whole too wherever the screen is high enough.
TEST_F(HelpTest, HelpDialogsOpenWithinTheScreenAndInAReadableColumn) {
    auto check = [](QDialog* shown) {
        QCoreApplication::processEvents();
        const QRect area = shown->screen()->availableGeometry();
        EXPECT_TRUE(area.contains(shown->frameGeometry()))
            << shown->frameGeometry().x() << "," << shown->frameGeometry().y() << " "
            << shown->width() << "x" << shown->height() << " on " << area.width() << "x"
            << area.height();
        for (const char* name : {"HowToSendDescTextBrowser", "HowToOpenDescTextBrowser"}) {
            QTextBrowser* browser = Child<QTextBrowser>(shown, name);
            ASSERT_NE(browser, nullptr);
            if (!browser->isVisible())
                continue;
            const int chars =
                browser->viewport()->width() / QFontMetrics(browser->font()).averageCharWidth();
            EXPECT_GE(chars, 50) << name;
            EXPECT_LE(chars, 100) << name;
            const bool whole = browser->verticalScrollBar()->maximum() == 0;
            if (name == std::string("HowToOpenDescTextBrowser") ||
                shown->height() < area.height() * 4 / 5) {
                EXPECT_TRUE(whole) << name << " scrolls at a height of " << browser->height();
            }
        }
        ClickFirstButton(shown);
    };
    int seen = 0;
    EXPECT_EQ(WithDialog<HowToOpenContainerDialog>(
                  [] { return RunHowToOpenContainerDialog(nullptr); }, check, &seen),
              S_OK);
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(WithDialog<HowToSendContainerDialog>(
                  [] { return RunHowToSendContainerDialog(nullptr); }, check, &seen),
              S_OK);
    EXPECT_EQ(seen, 1);
}

// A form without one of the children the code needs, or a style sheet that is
// missing, fails the set-up with nothing shown.
TEST_F(HelpTest, AFormWithoutItsChildrenShowsNothing) {
    vyntest::TempDir resources;
    const std::string source = vyntest::SourceDir() + "/resources/";
    ASSERT_EQ(
        vyntest::RunProgram({"cp", "-r", source + "ui", source + "icons", resources.path() + "/"})
            .exitCode,
        0);
    const std::string propertiesForm = "ui/Vyn_PropertiesDialog.ui";
    const std::string helpForm = "ui/Vyn_HowToSendContainerWidget.ui";
    const std::string helpStyle = "ui/Vyn_HowToSendContainerWidget.css";
    const struct {
        std::string file, name; // name: the object renamed; empty: the file removed
        HRESULT properties, help;
    } cases[] = {
        {propertiesForm, "buttonBox", E_QT_OBJECT_NOT_FOUND, S_OK},
        {propertiesForm, "CentralLayout", E_QT_OBJECT_NOT_FOUND, S_OK},
        {helpForm, "AddToClipboardButton", S_OK, E_QT_OBJECT_NOT_FOUND},
        {helpForm, "HowToOpenDescTextBrowser", S_OK, E_QT_OBJECT_NOT_FOUND},
        {helpForm, "buttonBox", S_OK, E_QT_OBJECT_NOT_FOUND},
        {helpStyle, "", S_OK, E_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " " + c.name);
        const std::string path = resources.file(c.file);
        std::ifstream in(source + c.file, std::ios::binary);
        std::stringstream original;
        original << in.rdbuf();
        if (c.name.empty()) {
            ASSERT_EQ(remove(path.c_str()), 0);
        } else {
            std::string changed = original.str();
            const std::string from = "name=\"" + c.name + "\"";
            const size_t at = changed.find(from);
            ASSERT_NE(at, std::string::npos);
            changed.replace(at, from.size(), "name=\"renamed\"");
            std::ofstream(path, std::ios::binary | std::ios::trunc) << changed;
        }
        Open(resources.path());
        int seen = 0;
        const HRESULT properties = WithDialog<CPropertiesDialog>(
            [&] { return ShowPropertiesDialog(nullptr); },
            [&](CPropertiesDialog* dialog) { ClickFirstButton(dialog); }, &seen);
        EXPECT_EQ(properties, c.properties);
        EXPECT_EQ(seen, SUCCEEDED(c.properties) ? 1 : 0);
        HowToOpenContainerDialog open;
        EXPECT_EQ(open.Init(nullptr), c.help);
        HowToSendContainerDialog send;
        EXPECT_EQ(send.Init(nullptr), c.help);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << original.str();
    }
}

} // namespace
} // namespace apptest
