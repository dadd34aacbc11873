// A container tab over real containers opened through their open-container
// instance: the form's children read by python's XML parser, the tool bar's
// enabled states, texts and shortcuts, the view mode from the user's store, a
// read-only container's tab (banner, no shortcuts, disabled entries), the
// search field and the path field while results are shown, the location bar
// going to the folder typed or naming a missing one, the context menu
// by selection and open mode, the watermark of each tab taken from its own
// container, and the actions whose answers the user gives: emptying, cut and
// paste, the refused watermark, Ctrl+V of a URL list xclip put on the X
// clipboard, extracting everything from a container with damaged files, and
// extracting several folders behind one progress dialog that stays up. The
// tabs run on a private X server (offscreen when none starts).
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QShortcut>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <execinfo.h>
#include <sys/stat.h>

#include <algorithm>
#include <cwchar>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "browser/AbstractModel.h"
#include "browser/ContainerActionsWidget.h"
#include "browser/ItemsWidget.h"
#include "browser/ListView.h"
#include "browser/ProgressBar.h"
#include "browser/TableView.h"
#include "browser/internal/ContextMenuRunner.h"
#include "config/registry.h"
#include "container/catalogue.h"
#include "container/kfsapi.h"
#include "container/manager/ContainerInstance.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "tests/browser/fileops_fixture.h"
#include "tests/container/container_fixture.h"
#include "tests/support/accessibility.h"
#include "tests/support/crypto_service.h"
#include "tests/support/modal_responder.h"
#include "tests/support/private_hives.h"
#include "tests/support/process.h"
#include "tests/support/text.h"
#include "tests/support/xvfb_app.h"
#include "widgets/AccessibleApplication.h"
#include "widgets/MessageBanner.h"

namespace browsertest {
namespace {

using vyntest::Narrow;
using namespace containertest;

constexpr uint32_t T(uint32_t message) {
    return (17u << 16) | message;
}

std::string Text(uint32_t id) {
    WCHAR* text = LoadCatalogString(id);
    std::string out = Narrow(text);
    FreeCatalogString(text);
    return out;
}

bool Python(const std::string& script, const std::vector<std::string>& args,
            std::string* out = nullptr) {
    std::vector<std::string> argv{vyntest::kPython, "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = vyntest::RunProgram(argv);
    if (out)
        *out = result.output;
    return result.exitCode == 0;
}

// One entry of a context menu as the user sees it.
struct Entry {
    std::string text;
    bool enabled;
    bool operator==(const Entry& other) const {
        return text == other.text && enabled == other.enabled;
    }
};

std::ostream& operator<<(std::ostream& os, const Entry& e) {
    return os << e.text << (e.enabled ? "" : " (disabled)");
}

class TabTest : public FileManagerTest {
protected:
    void SetUp() override {
        // On a private X server, so that the clipboard is a real X selection
        // that other programs (xclip) own; offscreen when none starts.
        onX_ = vyntest::EnsureXvfbApplication("browser_tab_test", "1024x768x24", &noX_);
        FileManagerTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(hives_.ok());
        if (!vyntest::HaveProgram("openssl"))
            GTEST_SKIP() << "openssl is not installed (scripts/install-deps installs it)";
        // Containers are reopened through their instances: kLogin's password
        // access on each new container, and its key held by the service, so
        // that opening needs no prompt.
        crypto_ = std::make_unique<vyntest::CryptoService>();
        ASSERT_EQ(crypto_->status(), S_OK);
        UseFastPasswordKeys(settings_);
        SetContainerCryptoServiceForTesting(crypto_->get());
        GivePasswordAccess(user_);
        const GUID bob = NameId(kLogin);
        ASSERT_EQ((*crypto_)->OpenPasswordKey(kLogin, kPassword, 0, 0, nullptr, nullptr, 0,
                                              reinterpret_cast<const uint8_t*>(&bob), &key_),
                  S_OK);
        window_->resize(900, 600);
        SetContextMenuRunnerForTesting([this](QMenu* menu, const QPoint&) {
            menu_.clear();
            for (QAction* action : menu->actions()) {
                if (action->isSeparator())
                    continue;
                menu_.push_back({action->text().toStdString(), action->isEnabled()});
            }
            if (!trigger_.empty())
                for (QAction* action : menu->actions())
                    if (action->text().toStdString() == trigger_)
                        action->trigger();
        });
    }
    void TearDown() override {
        SetContextMenuRunnerForTesting(nullptr);
        tabs_.clear();
        FileManagerTest::TearDown();
    }

    // A container at dir_/<name> with the items (a path ending in "/" is a
    // folder), closed again and opened through an instance into a new tab.
    // Items named in damaged get 16 KiB of their own and, once the container
    // is closed, one byte of their stored stream flipped.
    CContainerActionsWidget* OpenTab(const std::string& name, const std::vector<std::string>& items,
                                     bool readOnly = false, const std::string& watermark = "",
                                     const std::vector<std::string>& damaged = {}) {
        CVynManager* made = MakeContainer(name);
        if (!made)
            return nullptr;
        for (const std::string& item : items) {
            if (item.back() == '/')
                made->CreateFolderPath(W(item.substr(0, item.size() - 1)).c_str());
            else
                WriteItem(made, item, "bytes of " + item);
        }
        std::vector<std::string> streams;
        for (const std::string& item : damaged) {
            // Bytes that do not compress, so that the stream lives in
            // regular sectors.
            std::mt19937 random(static_cast<unsigned>(item.size()));
            std::string bytes;
            for (int i = 0; i < 16384; ++i)
                bytes.push_back(static_cast<char>(random() & 0xFF));
            WriteItem(made, item, bytes);
            streams.push_back(StreamOf(made, item));
        }
        if (!watermark.empty()) {
            EXPECT_EQ(made->SetWatermark(W(watermark).c_str()), S_OK);
        }
        GUID id = IdOf(made);
        CVynManagerHandler::Instance()->UnregisterManager(&id);
        const std::string path = dir_.file(name);
        for (const std::string& stream : streams)
            FlipStoredByte(path, stream);
        if (readOnly)
            chmod(path.c_str(), 0444);
        auto* instance = new CContainerInstance(window_.get());
        EXPECT_EQ(instance->Init(window_.get(), W(path).c_str()), S_OK);
        EXPECT_EQ(instance->Open(), S_OK);
        GUID tabId = {};
        instance->GetContainerId(&tabId);
        CVynManager* manager = nullptr;
        CVynManagerHandler::Instance()->FindManager(&tabId, &manager);
        EXPECT_NE(manager, nullptr);
        iAbstractModel* model = nullptr;
        EXPECT_EQ(CreateFolderModel(manager, &model), S_OK);
        EXPECT_EQ(model->Refresh(), S_OK);
        auto tab = std::make_unique<CContainerActionsWidget>(window_.get());
        EXPECT_EQ(tab->Setup(window_.get(), instance, model), S_OK);
        managers_[tab.get()] = manager;
        // The views fetch their rows once shown.
        tab->resize(800, 500);
        window_->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
        tabs_.push_back(std::move(tab));
        return tabs_.back().get();
    }
    // The compound-file stream of a container item.
    std::string StreamOf(CVynManager* manager, const std::string& item) {
        ContainerHandle handle = nullptr;
        EXPECT_EQ(manager->GetHandle(&handle), S_OK);
        ComRef<iKFSCat> cat;
        GUID id = {};
        EXPECT_EQ(handle->container->GetCatalog(cat.put()), S_OK);
        if (cat.p) {
            EXPECT_EQ(cat->ResolvePath(W(item).c_str(), &id), S_OK);
        }
        WCHAR* name = nullptr;
        EXPECT_EQ(FormatStreamName(&id, &name), S_OK);
        const std::string stream = name ? Narrow(name) : "";
        free(name);
        return stream;
    }
    // Flips a byte in the middle of the stream, found through olefile.
    void FlipStoredByte(const std::string& path, const std::string& stream) {
        const auto offset = vyntest::RunProgram(
            {vyntest::kPython, vyntest::SourceDir() + "/tests/container/stored_stream.py", path,
             "offset", stream});
        ASSERT_EQ(offset.exitCode, 0) << offset.output;
        const long at = std::stol(offset.output) + 2000;
        FILE* file = fopen(path.c_str(), "r+b");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(fseek(file, at, SEEK_SET), 0);
        const int byte = fgetc(file);
        ASSERT_NE(byte, EOF);
        ASSERT_EQ(fseek(file, at, SEEK_SET), 0);
        fputc(byte ^ 0x5A, file);
        fclose(file);
    }
    static CContainerItemsWidget* Items(CContainerActionsWidget* tab) {
        CContainerItemsWidget* items = nullptr;
        EXPECT_EQ(tab->GetItemsWidget(&items), S_OK);
        return items;
    }
    template <class W> static W* Child(CContainerActionsWidget* tab, const char* name) {
        W* child = tab->findChild<W*>(QLatin1String(name));
        EXPECT_NE(child, nullptr) << name;
        return child;
    }
    static std::string PathField(CContainerActionsWidget* tab) {
        return Child<QLineEdit>(tab, "currentPathLineEdit")->text().toStdString();
    }
    // The context menu the tab would show now.
    std::vector<Entry> Menu(CContainerActionsWidget* tab, const std::string& trigger = "") {
        menu_.clear();
        trigger_ = trigger;
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(1, 1), QPoint(1, 1));
        emit Items(tab)->contextMenuAsked(&event);
        trigger_.clear();
        return menu_;
    }
    void Search(CContainerActionsWidget* tab, const QString& text) {
        // A search the tab re-runs after a change is answered first.
        ASSERT_TRUE(WaitWithEvents([&] { return Items(tab)->RunningSearches() == 0; }));
        QSignalSpy done(tab, &CContainerActionsWidget::processing);
        auto* field = Child<QLineEdit>(tab, "searchLineEdit");
        field->setText(text);
        emit field->returnPressed();
        ASSERT_TRUE(WaitWithEvents([&] { return done.count() == 2; }));
    }
    // Browses into the folder and selects the items of it (paths).
    void SelectIn(CContainerActionsWidget* tab, const WCHAR* folder,
                  const std::vector<const WCHAR*>& paths) {
        CContainerItemsWidget* items = Items(tab);
        CBrowseLocation* location = nullptr;
        ASSERT_EQ(items->GetCurrentLocation(&location), S_OK);
        QModelIndex index;
        if (wcscmp(location->GetPath(), folder) != 0) {
            ASSERT_EQ(location->GetModel()->FindIndex(folder, &index), S_OK);
            ASSERT_EQ(items->BrowseInto(index), S_OK);
            ASSERT_EQ(items->GetCurrentLocation(&location), S_OK);
        }
        // The rows of the folder as the views would fetch them.
        QAbstractItemModel* qt = nullptr;
        ASSERT_EQ(location->GetModel()->GetModel(&qt), S_OK);
        while (qt->canFetchMore(index))
            qt->fetchMore(index);
        QItemSelectionModel* selection = nullptr;
        ASSERT_EQ(location->GetModel()->GetSelectionModel(&selection), S_OK);
        selection->clearSelection();
        for (const WCHAR* path : paths) {
            ASSERT_EQ(location->GetModel()->FindIndex(path, &index), S_OK);
            selection->select(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
    }
    bool Enabled(CContainerActionsWidget* tab, const char* name) {
        auto* button = tab->findChild<QAbstractButton*>(QLatin1String(name));
        EXPECT_NE(button, nullptr) << name;
        return button && button->isEnabled();
    }

    bool onX_ = false;
    std::string noX_;
    vyntest::TempDir hivesDir_;
    vyntest::ScopedPrivateHives hives_{hivesDir_.path()};
    std::unique_ptr<vyntest::CryptoService> crypto_;
    KEY_HANDLE key_ = 0;
    std::vector<std::unique_ptr<CContainerActionsWidget>> tabs_;
    std::map<CContainerActionsWidget*, CVynManager*> managers_;
    std::vector<Entry> menu_;
    std::string trigger_;
};

const char* const kAddButtons[] = {"newFolderButton", "addButton", "addFolderButton"};

TEST(TabForm, EveryChildTheTabLooksUpHasItsNameAndClass) {
    // Python's own XML parser reads the form the tab loads.
    const std::string form = vyntest::SourceDir() + "/resources/ui/Vyn_ContainerActionsWidget.ui";
    const char* script = R"(import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
found = {}
for w in root.iter('widget'):
    found[w.get('name')] = w.get('class')
for l in root.iter('layout'):
    found[l.get('name')] = l.get('class')
want = dict(a.split('=') for a in sys.argv[2:])
bad = [n + ':' + str(found.get(n)) for n, c in want.items() if found.get(n) != c]
print(' '.join(bad))
sys.exit(1 if bad else 0)
)";
    std::vector<std::string> args{form, "verticalLayout=QVBoxLayout", "topBrowserNavWidget=QWidget",
                                  "searchLineEdit=QLineEdit", "currentPathLineEdit=QLineEdit"};
    for (const char* name :
         {"groupLabelContainer", "groupLabelAccess", "groupLabelDisplay", "groupLabelShare"})
        args.push_back(std::string(name) + "=QLabel");
    for (const char* name : {"newFolderButton", "addButton", "addFolderButton", "extractButton",
                             "propertiesButton", "watermarkButton", "accessListButton",
                             "viewListButton", "viewIconsButton", "shareButton"})
        args.push_back(std::string(name) + "=QToolButton");
    for (const char* name : {"previousButton", "nextButton", "parentButton"})
        args.push_back(std::string(name) + "=QPushButton");
    std::string out;
    EXPECT_TRUE(Python(script, args, &out)) << out;
    // And Qt's own form compiler takes it.
    if (vyntest::HaveProgram("uic")) {
        const auto compiled = vyntest::RunProgram({"uic", form});
        EXPECT_EQ(compiled.exitCode, 0);
        EXPECT_NE(compiled.output.find("searchLineEdit"), std::string::npos);
    }
}

TEST_F(TabTest, AWritableTabHasItsButtonsShortcutsAndTexts) {
    CContainerActionsWidget* tab = OpenTab("w.vyn", {"/a/", "/a/report.txt", "/notes.txt"});
    ASSERT_NE(tab, nullptr);
    struct Row {
        const char* name;
        uint32_t text;
        bool enabled;
        bool labelled;
    };
    const Row rows[] = {
        {"newFolderButton", T(57), true, true},  {"addButton", T(58), true, true},
        {"addFolderButton", T(59), true, true},  {"extractButton", T(56), true, true},
        {"propertiesButton", T(65), true, true}, {"watermarkButton", T(63), true, true},
        {"accessListButton", T(62), true, true}, {"viewListButton", T(72), true, true},
        {"viewIconsButton", T(71), false, true}, {"shareButton", T(73), true, true},
        {"previousButton", T(74), false, false}, {"nextButton", T(75), false, false},
        {"parentButton", T(76), false, false},
    };
    // The navigation buttons follow the history once the first folder shows.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto* button = tab->findChild<QAbstractButton*>(QLatin1String(row.name));
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->toolTip().toStdString(), Text(row.text));
        EXPECT_FALSE(button->toolTip().startsWith(QLatin1String("[RESID")));
        EXPECT_EQ(button->text().toStdString(), row.labelled ? Text(row.text) : "");
        if (row.labelled) {
            EXPECT_EQ(button->isEnabled(), row.enabled);
        }
    }
    EXPECT_EQ(Child<QLabel>(tab, "groupLabelContainer")->text().toStdString(), Text(T(432)));
    EXPECT_EQ(Child<QLabel>(tab, "groupLabelAccess")->text().toStdString(), Text(T(281)));
    EXPECT_EQ(Child<QWidget>(tab, "topBrowserNavWidget")->property("class").toString(),
              QStringLiteral("topWidget"));
    // The stylesheet's placeholders are all filled.
    EXPECT_FALSE(tab->styleSheet().contains(QLatin1Char('_')));
    EXPECT_FALSE(tab->styleSheet().isEmpty());

    QStringList keys;
    for (QShortcut* shortcut : tab->findChildren<QShortcut*>()) {
        EXPECT_EQ(shortcut->context(), Qt::WindowShortcut);
        keys << shortcut->key().toString();
    }
    keys.sort();
    EXPECT_EQ(keys.join(QLatin1Char(' ')).toStdString(),
              "Ctrl+A Ctrl+C Ctrl+F Ctrl+Shift+I Ctrl+Shift+N Ctrl+U Ctrl+V Ctrl+X Del F2");

    // The default view mode is the icons.
    DWORD mode = 0;
    ASSERT_EQ(Items(tab)->GetViewMode(&mode), S_OK);
    EXPECT_EQ(mode, 2u);
    // The view buttons swap.
    emit Child<QToolButton>(tab, "viewListButton")->pressed();
    ASSERT_EQ(Items(tab)->GetViewMode(&mode), S_OK);
    EXPECT_EQ(mode, 1u);
    EXPECT_FALSE(Enabled(tab, "viewListButton"));
    EXPECT_TRUE(Enabled(tab, "viewIconsButton"));
}

TEST_F(TabTest, SearchesShowInThePathFieldAndDisableAdding) {
    CContainerActionsWidget* tab = OpenTab("s.vyn", {"/a/", "/a/report.txt", "/notes.txt"});
    ASSERT_NE(tab, nullptr);
    window_->show();
    auto* field = Child<QLineEdit>(tab, "searchLineEdit");
    auto* clear = Child<QPushButton>(tab, "clearButton");
    // Typing shows the clear button; erasing the last character hides it.
    QTest::keyClicks(field, "re");
    EXPECT_TRUE(clear->isVisible());
    QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClick(field, Qt::Key_Backspace);
    EXPECT_FALSE(clear->isVisible());

    Search(tab, "report");
    EXPECT_EQ(PathField(tab), Text(T(430)) + " /");
    for (const char* name : kAddButtons)
        EXPECT_FALSE(Enabled(tab, name)) << name;
    EXPECT_TRUE(clear->isVisible());
    EXPECT_TRUE(Enabled(tab, "previousButton"));

    emit clear->clicked();
    EXPECT_EQ(field->text().toStdString(), "");
    EXPECT_FALSE(clear->isVisible());
    EXPECT_EQ(PathField(tab), "/");
    for (const char* name : kAddButtons)
        EXPECT_TRUE(Enabled(tab, name)) << name;

    WCHAR* folder = nullptr;
    ASSERT_EQ(tab->GetCurrentFolderPath(&folder), S_OK);
    EXPECT_EQ(Narrow(folder), "/");
    free(folder);
    EXPECT_EQ(tab->GetCurrentFolderPath(nullptr), E_INVALIDARG);
}

// The location bar as the user drives it: text typed over the path and
// Enter. A folder's path (from the root or from the folder shown, in any
// letter case, with a trailing slash) shows that folder in both views and its
// path, as the container spells it, in the bar; a file's path shows its
// folder with the file selected; a path the container does not hold is named
// in an error box, and the bar keeps what was typed while the folder shown
// stays.
TEST_F(TabTest, TheLocationBarGoesToTheFolderTypedOrSaysItIsMissing) {
    CContainerActionsWidget* tab =
        OpenTab("loc.vyn", {"/small2/", "/small2/d7/", "/small2/d7/e3/", "/small2/d7/e3/f5/",
                            "/small2/d7/e3/f5/file0.bin", "/Docs/", "/Docs/Report.TXT"});
    ASSERT_NE(tab, nullptr);
    CContainerItemsWidget* items = Items(tab);
    auto* bar = Child<QLineEdit>(tab, "currentPathLineEdit");
    ASSERT_FALSE(bar->isReadOnly());
    // The folder each view shows, by its path.
    auto shown = [&](QAbstractItemView* view) {
        CBrowseLocation* location = nullptr;
        EXPECT_EQ(items->GetCurrentLocation(&location), S_OK);
        const QModelIndex root = view->rootIndex();
        if (!root.isValid())
            return std::string("/");
        WCHAR* path = nullptr;
        EXPECT_EQ(location->GetModel()->GetPath(&root, &path), S_OK);
        const std::string out = Narrow(path);
        free(path);
        return out;
    };
    auto selected = [&] {
        QList<WCHAR*> paths;
        EXPECT_EQ(items->GetSelectedPaths(&paths), S_OK);
        std::vector<std::string> out;
        for (WCHAR* p : paths)
            out.push_back(Narrow(p));
        FreeWideStrQList(&paths);
        return out;
    };
    struct Case {
        const char* from;  // the folder shown first
        const char* typed; // the text typed over the bar
        const char* shown; // the folder shown afterwards
        const char* bar;   // the bar's text afterwards
        const char* file;  // the item selected, if any
        const char* named; // the path the error box names, if any
    };
    const Case cases[] = {
        {"/small2/d7", "/", "/", "/", nullptr, nullptr},
        {"/", "/small2/d7/e3/f5", "/small2/d7/e3/f5", "/small2/d7/e3/f5", nullptr, nullptr},
        {"/", "/small2/d7/e3/f5/", "/small2/d7/e3/f5", "/small2/d7/e3/f5", nullptr, nullptr},
        {"/", "//small2//d7/", "/small2/d7", "/small2/d7", nullptr, nullptr},
        {"/", "/SMALL2/D7/e3/F5", "/small2/d7/e3/f5", "/small2/d7/e3/f5", nullptr, nullptr},
        {"/", "/docs", "/Docs", "/Docs", nullptr, nullptr},
        {"/", "/small2/d7/e3/f5/file0.bin", "/small2/d7/e3/f5", "/small2/d7/e3/f5",
         "/small2/d7/e3/f5/file0.bin", nullptr},
        {"/small2", "/docs/report.txt", "/Docs", "/Docs", "/Docs/Report.TXT", nullptr},
        {"/small2/d7", "e3/f5", "/small2/d7/e3/f5", "/small2/d7/e3/f5", nullptr, nullptr},
        {"/small2/d7", "../d7/./e3", "/small2/d7/e3", "/small2/d7/e3", nullptr, nullptr},
        {"/small2", "../../..", "/", "/", nullptr, nullptr},
        {"/small2", "/small2/d9", "/small2", "/small2/d9", nullptr, "/small2/d9"},
        {"/small2", "d7/nowhere", "/small2", "d7/nowhere", nullptr, "/small2/d7/nowhere"},
        {"/", "/small2/d7/e3/f5/file0.bin/x", "/", "/small2/d7/e3/f5/file0.bin/x", nullptr,
         "/small2/d7/e3/f5/file0.bin/x"},
        // Blank text is no path: the bar shows the folder again.
        {"/small2", "   ", "/small2", "/small2", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " + " + c.typed);
        ASSERT_EQ(items->BrowseToPath(QString::fromLatin1(c.from)), S_OK);
        ASSERT_EQ(PathField(tab), c.from);
        const size_t back = items->BackDepth();
        Answers answers({});
        bar->setFocus();
        bar->selectAll();
        QTest::keyClicks(bar, QString::fromLatin1(c.typed));
        QTest::keyClick(bar, Qt::Key_Return);
        EXPECT_EQ(PathField(tab), c.bar);
        EXPECT_EQ(shown(items->GetTableView()), c.shown);
        EXPECT_EQ(shown(items->GetListView()), c.shown);
        if (c.file) {
            EXPECT_EQ(selected(), std::vector<std::string>{c.file});
        }
        if (c.named) {
            ASSERT_EQ(answers.asked.size(), 1u);
            EXPECT_EQ(answers.asked[0].title, Text(T(540)));
            EXPECT_NE(answers.asked[0].text.find(std::string(" ") + c.named + " "),
                      std::string::npos)
                << answers.asked[0].text;
            // Nothing moved in the history.
            EXPECT_EQ(items->BackDepth(), back);
        } else {
            EXPECT_TRUE(answers.asked.empty());
            EXPECT_EQ(items->BackDepth(), back + (std::string(c.from) != c.shown ? 1 : 0));
        }
    }
    // Back returns to the folder shown before the last move.
    ASSERT_EQ(items->BrowseToPath(QStringLiteral("/small2/d7/e3/f5")), S_OK);
    ASSERT_TRUE(Enabled(tab, "previousButton"));
    ASSERT_EQ(items->GoPrevious(), S_OK);
    EXPECT_EQ(PathField(tab), "/small2");
    // Over search results, Enter on the untouched "results in" line changes
    // nothing; a path typed there leaves the results for that folder.
    Search(tab, "file0");
    const std::string results = PathField(tab);
    ASSERT_EQ(results, Text(T(430)) + " /small2");
    Answers answers({});
    QTest::keyClick(bar, Qt::Key_Return);
    EXPECT_EQ(PathField(tab), results);
    bar->selectAll();
    QTest::keyClicks(bar, QStringLiteral("d7/E3"));
    QTest::keyClick(bar, Qt::Key_Return);
    EXPECT_EQ(PathField(tab), "/small2/d7/e3");
    EXPECT_EQ(Child<QLineEdit>(tab, "searchLineEdit")->text().toStdString(), "");
    EXPECT_TRUE(Enabled(tab, "addButton"));
    EXPECT_TRUE(answers.asked.empty());
}

TEST_F(TabTest, AReadOnlyTabOffersNoChange) {
    CContainerActionsWidget* tab = OpenTab("r.vyn", {"/a/", "/notes.txt"}, true);
    ASSERT_NE(tab, nullptr);
    EXPECT_TRUE(tab->IsReadOnly());
    for (const char* name : {"newFolderButton", "addButton", "addFolderButton", "watermarkButton"})
        EXPECT_FALSE(Enabled(tab, name)) << name;
    for (const char* name :
         {"extractButton", "propertiesButton", "accessListButton", "viewListButton", "shareButton"})
        EXPECT_TRUE(Enabled(tab, name)) << name;
    EXPECT_TRUE(tab->findChildren<QShortcut*>().isEmpty());

    // With a container path on the clipboard the paste entry shows, disabled.
    QApplication::clipboard()->setText(QString());
    auto* mime = new QMimeData;
    mime->setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/x"))});
    QApplication::clipboard()->setMimeData(mime);
    const std::vector<Entry> want = {
        {Text(T(50)), true},  {Text(T(57)), false}, {Text(T(58)), false},
        {Text(T(59)), false}, {Text(T(60)), true},  {Text(T(61)), false},
        {Text(T(70)), false}, {Text(T(62)), true},  {Text(T(65)), true},
    };
    EXPECT_EQ(Menu(tab), want);
    QApplication::clipboard()->clear();

    auto* banner = tab->findChild<CMessage*>(QStringLiteral("readOnlyBanner"));
    ASSERT_NE(banner, nullptr);
    QPointer<CMessage> gone(banner);
    emit banner->buttonCloseClicked();
    EXPECT_TRUE(banner->isHidden());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(gone.isNull());
}

// Names typed into the views of a tab opened as the program opens one (its
// manager registered under the instance's id, not the container's): F2 in
// both views, the context menu's Rename and a new folder's first name all
// reach the container; a name the container does not take is said, and the
// item keeps its name; a read-only tab opens no name editor.
TEST_F(TabTest, TypedNamesReachTheContainerAndAFailureIsSaid) {
    CContainerActionsWidget* tab = OpenTab("n.vyn", {"/a/", "/one.txt", "/two.txt", "/gone.txt"});
    ASSERT_NE(tab, nullptr);
    CVynManager* manager = managers_[tab];
    CContainerItemsWidget* items = Items(tab);
    // Every box is answered and kept: a failure said where none should be
    // fails the test instead of waiting for a user.
    Answers answers({});
    window_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    auto typeName = [&](const char* name) {
        QWidget* editor = QApplication::focusWidget();
        ASSERT_NE(qobject_cast<QLineEdit*>(editor), nullptr) << "no name editor open";
        QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(editor, QString::fromLatin1(name));
        QTest::keyClick(editor, Qt::Key_Return);
        QCoreApplication::processEvents();
    };
    auto renameWithF2 = [&](QAbstractItemView* view, const WCHAR* path, const char* name) {
        SelectIn(tab, L"/", {path});
        view->setFocus();
        QTest::keyClick(view, Qt::Key_F2);
        typeName(name);
    };
    struct Case {
        DWORD viewMode;
        const WCHAR* path;
        const char* name;
    };
    for (const Case& c :
         {Case{1, L"/one.txt", "renamed1.txt"}, Case{0, L"/two.txt", "second.txt"}}) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(items->SetViewMode(c.viewMode), S_OK);
        QAbstractItemView* view = c.viewMode == 1
                                      ? static_cast<QAbstractItemView*>(items->GetTableView())
                                      : items->GetListView();
        renameWithF2(view, c.path, c.name);
        EXPECT_TRUE(InContainer(manager, std::string("/") + c.name));
        EXPECT_FALSE(InContainer(manager, Narrow(c.path)));
    }
    QModelIndex shown;
    CBrowseLocation* location = nullptr;
    ASSERT_EQ(items->GetCurrentLocation(&location), S_OK);
    EXPECT_EQ(location->GetModel()->FindIndex(L"/renamed1.txt", &shown), S_OK);
    EXPECT_EQ(shown.data().toString(), "renamed1.txt");

    // The context menu's Rename opens the same editor.
    SelectIn(tab, L"/", {L"/a"});
    items->GetListView()->setFocus();
    Menu(tab, Text(T(67)));
    typeName("folder");
    EXPECT_TRUE(InContainer(manager, "/folder"));

    // A new folder takes the first name typed.
    QTest::mouseClick(Child<QToolButton>(tab, "newFolderButton"), Qt::LeftButton);
    QCoreApplication::processEvents();
    typeName("named");
    EXPECT_TRUE(InContainer(manager, "/named"));
    // The Return that ended the name opened nothing.
    EXPECT_EQ(PathField(tab), "/");
    EXPECT_FALSE(InContainer(manager, "/" + Text(T(80))));

    EXPECT_TRUE(answers.asked.empty()) << answers.asked[0].title;

    // An item gone behind the views' back: the rename fails and says so.
    QObject::disconnect(manager, &CVynManager::dataModified, nullptr, nullptr);
    ASSERT_EQ(manager->DeleteItem(L"/gone.txt"), S_OK);
    answers.asked.clear();
    renameWithF2(items->GetListView(), L"/gone.txt", "back.txt");
    ASSERT_EQ(answers.asked.size(), 1u);
    EXPECT_NE(answers.asked[0].title.find(Text(T(137))), std::string::npos)
        << answers.asked[0].title;
    EXPECT_NE(answers.asked[0].text.find(Text(T(138))), std::string::npos) << answers.asked[0].text;
    EXPECT_FALSE(InContainer(manager, "/back.txt"));
    ASSERT_EQ(location->GetModel()->FindIndex(L"/gone.txt", &shown), S_OK);
    EXPECT_EQ(shown.data().toString(), "gone.txt");
    tabs_.clear();

    // Read-only: no editor, by key or by menu.
    CContainerActionsWidget* readOnly = OpenTab("nr.vyn", {"/x.txt"}, true);
    ASSERT_NE(readOnly, nullptr);
    SelectIn(readOnly, L"/", {L"/x.txt"});
    QAbstractItemView* view = Items(readOnly)->GetListView();
    view->setFocus();
    QTest::keyClick(view, Qt::Key_F2);
    QCoreApplication::processEvents();
    EXPECT_EQ(qobject_cast<QLineEdit*>(QApplication::focusWidget()), nullptr);
    ASSERT_EQ(Items(readOnly)->GetCurrentLocation(&location), S_OK);
    ASSERT_EQ(location->GetModel()->FindIndex(L"/x.txt", &shown), S_OK);
    EXPECT_FALSE(shown.flags() & Qt::ItemIsEditable);
}

// The banner above a read-only tab's contents, as a screen reader finds it
// walking down from the window: its text as a label, and its close button
// named. (The banner is built before it goes under the shown tab: made under
// it, the AT-SPI bridge would keep its label and button as plain widgets, as
// the journey's read-only step sees over the bus.)
TEST_F(TabTest, TheReadOnlyBannerIsReadByScreenReaders) {
    CContainerActionsWidget* tab = OpenTab("b.vyn", {"/notes.txt"}, true);
    ASSERT_NE(tab, nullptr);
    auto* banner = tab->findChild<CMessage*>(QStringLiteral("readOnlyBanner"));
    ASSERT_NE(banner, nullptr);
    EXPECT_TRUE(banner->isVisible());
    const QString text = QString::fromStdString(Text(T(254)));
    ASSERT_FALSE(text.isEmpty());
    QAccessibleInterface* label =
        vyntest::FindAccessible(QAccessible::StaticText, text, window_.get());
    ASSERT_NE(label, nullptr) << "no label reads \"" << text.toStdString() << "\"";
    EXPECT_FALSE(label->state().invisible);
    // The close button shows a cross: it is named by what it does.
    auto* close = banner->findChild<QPushButton*>(QStringLiteral("buttonClose"));
    ASSERT_NE(close, nullptr);
    EXPECT_TRUE(vyntest::AccessiblyReached(close, window_.get()));
    EXPECT_EQ(vyntest::AccessibleName(close), Text(0xC000C));
}

// The tab's context menu as it shows: a screen reader walking down from the
// application (as the program's start installs it) finds the menu and every
// entry by its text; once closed the menu is gone from the walk.
TEST_F(TabTest, TheShownContextMenuIsReachedByScreenReaders) {
    InstallAccessibleApplication();
    CContainerActionsWidget* tab = OpenTab("m.vyn", {"/notes.txt"});
    ASSERT_NE(tab, nullptr);
    std::vector<std::string> entries, reached;
    bool menuReached = false, closedReached = true;
    SetContextMenuRunnerForTesting([&](QMenu* menu, const QPoint& position) {
        menu->popup(position);
        if (!QTest::qWaitForWindowExposed(menu))
            return;
        menuReached = vyntest::AccessiblyReached(menu);
        for (QAction* action : menu->actions()) {
            if (action->isSeparator())
                continue;
            const QString text = action->text().remove(QLatin1Char('&'));
            entries.push_back(text.toStdString());
            if (vyntest::FindAccessible(QAccessible::MenuItem, text) != nullptr)
                reached.push_back(text.toStdString());
        }
        menu->close();
        closedReached = vyntest::AccessiblyReached(menu);
    });
    Menu(tab);
    EXPECT_TRUE(menuReached);
    EXPECT_FALSE(entries.empty());
    EXPECT_EQ(reached, entries);
    EXPECT_FALSE(closedReached);
}

// A folder tree added to a new, empty container open in its tab shows at
// once, whole: its folder appears in the view and its deepest files are in
// the model without the container being opened again; the tab's model
// hears of each changed folder once, after the add, not once per file.
TEST_F(TabTest, ATreeAddedWithTheTabOpenShowsWhole) {
    CContainerActionsWidget* tab = OpenTab("tree.vyn", {});
    ASSERT_NE(tab, nullptr);
    CVynManager* manager = managers_[tab];
    const std::string tree = dir_.file("in/tree");
    for (const char* leaf : {"a/b", "a/c", "d"}) {
        vyntest::RunProgram({"mkdir", "-p", tree + "/" + leaf});
        for (int i = 0; i < 3; ++i)
            dir_.write("in/tree/" + std::string(leaf) + "/f" + std::to_string(i) + ".txt", "f");
    }
    std::vector<std::string> signalled;
    QObject::connect(manager, &CVynManager::dataModified,
                     [&](const WCHAR* path) { signalled.push_back(Narrow(path)); });
    auto source = Object(tree, eFileObjectDisk);
    auto root = Object("/", eFileObjectContainer, manager);
    QList<CAbstractFile*> list{source.get()};
    const GUID id = IdOf(manager);
    ASSERT_EQ(files_->CopyItems(&list, root.get(), &id, FALSE), S_OK);
    // Each folder once: /, /tree, /tree/a, /tree/a/b, /tree/a/c, /tree/d.
    std::vector<std::string> sorted = signalled;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"/", "/tree", "/tree/a", "/tree/a/b", "/tree/a/c",
                                                "/tree/d"}));

    CBrowseLocation* location = nullptr;
    ASSERT_EQ(Items(tab)->GetCurrentLocation(&location), S_OK);
    QModelIndex index;
    for (const WCHAR* path :
         {L"/tree", L"/tree/a/b/f2.txt", L"/tree/a/c/f0.txt", L"/tree/d/f1.txt"})
        EXPECT_EQ(location->GetModel()->FindIndex(path, &index), S_OK) << Narrow(path);
    QAbstractItemView* view = Items(tab)->GetListView();
    EXPECT_TRUE(WaitWithEvents([&] {
        const QModelIndex first = view->model()->index(0, 0, view->rootIndex());
        return view->model()->rowCount(view->rootIndex()) == 1 &&
               view->visualRect(first).intersects(view->viewport()->rect());
    })) << view->model()->rowCount(view->rootIndex())
        << " rows shown";
}

TEST_F(TabTest, KeysReachTheirActionsOnlyOnAWritableTab) {
    CContainerActionsWidget* writable = OpenTab("k.vyn", {"/a.txt", "/b.txt"});
    ASSERT_NE(writable, nullptr);
    window_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    auto selected = [&](CContainerActionsWidget* tab) {
        QList<WCHAR*> paths;
        EXPECT_EQ(Items(tab)->GetSelectedPaths(&paths), S_OK);
        const int n = paths.size();
        FreeWideStrQList(&paths);
        return n;
    };
    SelectIn(writable, L"/", {});
    auto* field = Child<QLineEdit>(writable, "searchLineEdit");
    Items(writable)->GetListView()->setFocus();
    QTest::keyClick(window_.get(), Qt::Key_F, Qt::ControlModifier);
    EXPECT_TRUE(field->hasFocus());
    QTest::keyClick(window_.get(), Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(selected(writable), 2);
    QTest::keyClick(window_.get(), Qt::Key_I, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(selected(writable), 0);
    tabs_.clear();

    CContainerActionsWidget* readOnly = OpenTab("kr.vyn", {"/a.txt", "/b.txt"}, true);
    ASSERT_NE(readOnly, nullptr);
    SelectIn(readOnly, L"/", {});
    field = Child<QLineEdit>(readOnly, "searchLineEdit");
    Items(readOnly)->GetListView()->setFocus();
    QTest::keyClick(window_.get(), Qt::Key_F, Qt::ControlModifier);
    EXPECT_FALSE(field->hasFocus());
    QTest::keyClick(window_.get(), Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(selected(readOnly), 0);
}

TEST_F(TabTest, TheStoredViewModeChoosesTheFirstView) {
    struct Case {
        int stored; // -1: no value
        DWORD mode;
        bool listEnabled, iconsEnabled;
    };
    const Case cases[] = {
        {-1, 2, true, false}, {1, 1, false, true}, {2, 2, true, false}, {3, 1, true, false}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        if (c.stored >= 0) {
            ASSERT_EQ(
                RegWriteDword(kRegRootUserProduct, L"KEP\\Browser", L"ViewMode", DWORD(c.stored)),
                0);
        }
        CContainerActionsWidget* tab = OpenTab("v" + std::to_string(n++) + ".vyn", {"/x.txt"});
        ASSERT_NE(tab, nullptr);
        DWORD mode = 0;
        ASSERT_EQ(Items(tab)->GetViewMode(&mode), S_OK);
        EXPECT_EQ(mode, c.mode);
        EXPECT_EQ(Enabled(tab, "viewListButton"), c.listEnabled);
        EXPECT_EQ(Enabled(tab, "viewIconsButton"), c.iconsEnabled);
    }
}

TEST_F(TabTest, TheContextMenuFollowsTheSelectionAndTheSearch) {
    CContainerActionsWidget* tab = OpenTab("m.vyn", {"/d/", "/d/only.txt", "/e/", "/e/sub/"});
    ASSERT_NE(tab, nullptr);
    CContainerItemsWidget* items = Items(tab);
    SelectIn(tab, L"/d", {L"/d/only.txt"});
    // One file, open mode Open: both open entries.
    const std::vector<Entry> file = {
        {Text(T(53)), true}, {Text(T(54)), true}, {Text(T(56)), true}, {Text(T(68)), true},
        {Text(T(69)), true}, {Text(T(66)), true}, {Text(T(67)), true},
    };
    QApplication::clipboard()->clear();
    EXPECT_EQ(Menu(tab), file);

    // One folder: browse and extract.
    ASSERT_EQ(items->GoUp(), S_OK);
    SelectIn(tab, L"/", {L"/e"});
    const std::vector<Entry> folder = {
        {Text(T(55)), true}, {Text(T(56)), true}, {Text(T(68)), true},
        {Text(T(69)), true}, {Text(T(66)), true}, {Text(T(67)), true},
    };
    EXPECT_EQ(Menu(tab), folder);

    // Search results, nothing selected: no adding, no emptying.
    SelectIn(tab, L"/", {});
    Search(tab, "only");
    const std::vector<Entry> search = {
        {Text(T(50)), true}, {Text(T(60)), true}, {Text(T(62)), true}, {Text(T(65)), true}};
    EXPECT_EQ(Menu(tab), search);
}

TEST_F(TabTest, EachTabShowsItsOwnContainersWatermark) {
    CContainerActionsWidget* first = OpenTab("first.vyn", {"/x.txt"});
    ASSERT_NE(first, nullptr);
    CContainerActionsWidget* plain = OpenTab("plain.vyn", {"/y.txt"});
    ASSERT_NE(plain, nullptr);
    // Whether the tab's shown view paints anything but white in its lower
    // right quarter, away from the one item: the picture its container exports.
    auto painted = [this](CContainerActionsWidget* tab) {
        for (auto& other : tabs_)
            other->setVisible(other.get() == tab);
        const QImage image = Items(tab)->GetListView()->viewport()->grab().toImage();
        for (int y = image.height() / 2; y < image.height(); ++y)
            for (int x = image.width() / 2; x < image.width(); ++x)
                if (image.pixelColor(x, y) != QColor(Qt::white))
                    return true;
        return false;
    };
    // No container is current, as while the tabs widget switches tabs: each
    // tab still shows its own container's picture.
    const GUID none = {0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};
    ASSERT_EQ(CVynManagerHandler::Instance()->SetCurrentId(none), S_OK);
    for (CContainerActionsWidget* tab : {first, plain}) {
        Items(tab)->SetWatermarkFile(W(dir_.write("not-a-picture", "x")).c_str());
        ASSERT_FALSE(painted(tab));
        EXPECT_EQ(tab->UpdateWatermark(), S_OK);
        EXPECT_TRUE(painted(tab));
    }

    // Watermarks switched off: the button refuses before any file dialog.
    ASSERT_EQ(RegWriteDword(kRegRootUserProduct, L"KEP", L"DisableWatermark", 1), 0);
    Answers answers({});
    emit Child<QToolButton>(plain, "watermarkButton")->pressed();
    ASSERT_EQ(answers.asked.size(), 1u);
    EXPECT_EQ(browsertest::StatusSaid(answers.asked[0], static_cast<HRESULT>(0x807B1246)), "");
    EXPECT_EQ(plain->UpdateWatermark(), static_cast<HRESULT>(0x807B1246));
}

TEST_F(TabTest, EmptyingAsksFirstAndAnEmptyContainerIsRefused) {
    CContainerActionsWidget* tab = OpenTab("e.vyn", {"/a/", "/a/x.txt", "/y.txt"});
    ASSERT_NE(tab, nullptr);
    CVynManager* manager = managers_[tab];
    const std::string empty = Text(T(61));
    {
        // Refused at the question: nothing deleted, nothing else shown.
        Answers answers({"&No"});
        Menu(tab, empty);
        ASSERT_EQ(answers.asked.size(), 1u);
        EXPECT_TRUE(InContainer(manager, "/y.txt"));
    }
    // The tab still follows later changes of its container.
    QSignalSpy modified(Items(tab), &CContainerItemsWidget::contentModified);
    ASSERT_EQ(manager->CreateFolderPath(L"/z"), S_OK);
    EXPECT_GE(modified.count(), 1);
    {
        Answers answers({"&Yes"});
        Menu(tab, empty);
        ASSERT_GE(answers.asked.size(), 1u);
        EXPECT_FALSE(InContainer(manager, "/y.txt"));
        EXPECT_FALSE(InContainer(manager, "/a"));
    }
    {
        Answers answers({});
        Menu(tab, empty);
        ASSERT_EQ(answers.asked.size(), 1u);
        EXPECT_EQ(browsertest::StatusSaid(answers.asked[0], static_cast<HRESULT>(0x80070103)), "");
    }
}

TEST_F(TabTest, CutAndPasteMovesOnceAndPasteIsIdleOverSearchResults) {
    CContainerActionsWidget* tab = OpenTab("c.vyn", {"/from/", "/from/x.txt", "/to/"});
    ASSERT_NE(tab, nullptr);
    CVynManager* manager = managers_[tab];
    CContainerItemsWidget* items = Items(tab);
    SelectIn(tab, L"/from", {L"/from/x.txt"});
    Menu(tab, Text(T(68)));
    ASSERT_EQ(items->GoUp(), S_OK);
    Search(tab, "x");
    // Paste over search results does nothing.
    Menu(tab, Text(T(70)));
    EXPECT_TRUE(InContainer(manager, "/from/x.txt"));
    emit Child<QPushButton>(tab, "clearButton")->clicked();
    SelectIn(tab, L"/to", {});
    Menu(tab, Text(T(70)));
    EXPECT_TRUE(InContainer(manager, "/to/x.txt"));
    EXPECT_FALSE(InContainer(manager, "/from/x.txt"));
    // The clipboard was cleared: the menu offers no paste any more.
    for (const Entry& entry : Menu(tab))
        EXPECT_NE(entry.text, Text(T(70)));
}

TEST_F(TabTest, AContainerThatCannotBeOpenedLeavesNoTabAndNamesTheFile) {
    const HRESULT kRefused = static_cast<HRESULT>(0x80070005);
    // Held open by a tab of its own.
    CContainerActionsWidget* held = OpenTab("held.vyn", {"/x.txt"});
    ASSERT_NE(held, nullptr);
    const std::string damaged = dir_.write("damaged.vyn", std::string(4096, 'D'));
    // Its only access is one the user cannot open.
    user_.addWrappings = vyntest::ScriptedKfsUser::GenerateKeyAndTestAccess;
    CVynManager* made = MakeContainer("refused.vyn");
    ASSERT_NE(made, nullptr);
    GUID madeId = IdOf(made);
    CVynManagerHandler::Instance()->UnregisterManager(&madeId);
    user_.promptResult = kRefused;
    struct Case {
        std::string path;
        HRESULT status;
    };
    const Case cases[] = {
        {damaged, 0},
        {dir_.file("held.vyn"), E_SHARING_VIOLATION},
        {dir_.file("refused.vyn"), kRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const int children = window_->findChildren<CContainerActionsWidget*>().size();
        Answers answers({});
        CContainerActionsWidget* tab = reinterpret_cast<CContainerActionsWidget*>(1);
        const HRESULT hr = OpenContainerTab(window_.get(), window_.get(), W(c.path).c_str(), &tab);
        EXPECT_TRUE(FAILED(hr));
        if (c.status != 0) {
            EXPECT_EQ(hr, c.status);
        }
        EXPECT_EQ(tab, nullptr);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(window_->findChildren<CContainerActionsWidget*>().size(), children);
        ASSERT_EQ(answers.asked.size(), 1u);
        const Question& q = answers.asked[0];
        EXPECT_EQ(browsertest::StatusSaid(q, hr), "");
        const std::string shown = q.text + " " + q.informative;
        EXPECT_NE(shown.find(c.path), std::string::npos) << shown;
    }
    // The held container is still open in its tab, and opens in none other.
    EXPECT_EQ(Items(held)->Reset(), S_OK);
}

TEST_F(TabTest, FilesComeAndGoThroughTheFileDialogs) {
    CContainerActionsWidget* tab =
        OpenTab("f.vyn", {"/d/", "/d/one.txt", "/d/two.txt", "/top.txt"});
    ASSERT_NE(tab, nullptr);
    CVynManager* manager = managers_[tab];
    window_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    const std::string added = dir_.write("added.txt", "added bytes");
    const std::string out = dir_.file("out");
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    // The file dialogs get the answers in turn: a path to choose, or "" to cancel.
    std::deque<std::string> choices;
    int dialogs = 0, boxes = 0;
    vyntest::ModalResponder responder([&](QWidget* modal) {
        if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
            ++dialogs;
            const std::string choice = choices.empty() ? "" : choices.front();
            if (!choices.empty())
                choices.pop_front();
            if (choice.empty()) {
                dialog->reject();
            } else {
                dialog->selectFile(QString::fromStdString(choice));
                QMetaObject::invokeMethod(dialog, "accept");
            }
        } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            ++boxes;
            box->reject();
        }
    });
    // Cancelled dialogs end the actions silently.
    for (const char* entry : {"Add files", "Extract all"}) {
        SCOPED_TRACE(entry);
        const std::string text = entry == std::string("Add files") ? Text(T(58)) : Text(T(60));
        const int before = dialogs;
        Menu(tab, text);
        EXPECT_EQ(dialogs, before + 1);
    }
    EXPECT_EQ(boxes, 0);

    // Extract all over search results extracts every result, selected or not.
    SelectIn(tab, L"/d", {});
    Search(tab, "o");
    choices = {out};
    Menu(tab, Text(T(60)));
    std::string listing;
    ASSERT_TRUE(
        Python("import os,sys; print(' '.join(sorted(os.listdir(sys.argv[1]))))", {out}, &listing));
    EXPECT_EQ(listing, "one.txt two.txt\n");

    // Ctrl+U while results of a search run in /d are shown adds into /d.
    choices = {added};
    const int before = dialogs;
    // The dialogs took the activation; a line edit keeps Ctrl+U to itself.
    window_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    Items(tab)->GetListView()->setFocus();
    QTest::keyClick(window_.get(), Qt::Key_U, Qt::ControlModifier);
    EXPECT_EQ(dialogs, before + 1);
    EXPECT_EQ(boxes, 0);
    EXPECT_EQ(ReadItem(manager, "/d/added.txt"), "added bytes");
}

// A container with damaged files, opened read-only: extracting everything
// goes on past them, and the box names them and says the rest were done,
// with every text in the catalogue.
TEST_F(TabTest, ExtractingADamagedContainerNamesTheDamagedItemsAndExtractsTheRest) {
    // The catalogue with the application's table of status messages.
    CatalogClose();
    ASSERT_EQ(CatalogOpenSimple(W(vyntest::SourceDir() + "/resources").c_str(),
                                W(std::string(VYN_TEST_CATALOGUE)).c_str(), GetErrorMessageTable()),
              S_OK);
    // The integrity question at opening: Yes, open it read-only.
    user_.answers = {6};
    CContainerActionsWidget* tab = OpenTab(
        "damaged.vyn", {"/a.txt", "/z.txt", "/docs/", "/docs/one.txt", "/big/", "/big/ok.txt"},
        true, "", {"/damaged.bin", "/big/inner.bin"});
    ASSERT_NE(tab, nullptr);
    EXPECT_EQ(user_.boxes.size(), 1u);
    EXPECT_TRUE(tab->IsReadOnly());
    const std::string out = dir_.file("out");
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    std::vector<std::pair<std::string, std::string>> boxes;
    vyntest::ModalResponder responder([&](QWidget* modal) {
        if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
            dialog->selectFile(QString::fromStdString(out));
            QMetaObject::invokeMethod(dialog, "accept");
        } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            boxes.emplace_back(box->windowTitle().toStdString(), box->text().toStdString());
            box->reject();
        }
    });
    SelectIn(tab, L"/", {});
    Menu(tab, Text(T(60)));
    // Everything but the damaged files is on the disk, as it was written.
    std::string listing;
    ASSERT_TRUE(Python("import os,sys\n"
                       "for d, _, fs in sorted(os.walk(sys.argv[1])):\n"
                       "    for f in sorted(fs):\n"
                       "        p = os.path.join(d, f)\n"
                       "        print(os.path.relpath(p, sys.argv[1]), open(p).read())\n",
                       {out}, &listing));
    EXPECT_EQ(listing, "a.txt bytes of /a.txt\n"
                       "z.txt bytes of /z.txt\n"
                       "big/ok.txt bytes of /big/ok.txt\n"
                       "docs/one.txt bytes of /docs/one.txt\n");
    ASSERT_EQ(boxes.size(), 1u);
    const std::string& title = boxes[0].first;
    const std::string& text = boxes[0].second;
    EXPECT_EQ(title.find("RESID"), std::string::npos) << title;
    EXPECT_EQ(text.find("RESID"), std::string::npos) << text;
    EXPECT_NE(title.find(Text(T(131)).substr(0, Text(T(131)).find('%'))), std::string::npos)
        << title;
    for (const char* name : {"/damaged.bin", "/big/inner.bin"})
        EXPECT_NE(text.find(name), std::string::npos) << text;
    // The rest is said to be done, not the whole refused.
    EXPECT_EQ(text.find(Text(T(132))), std::string::npos) << text;
    WCHAR* partial = FormatCatalogString(T(550), 4u, L"");
    const std::string head = Narrow(partial);
    FreeCatalogString(partial);
    EXPECT_EQ(text.rfind(head, 0), 0u) << text;
    // The reason: the damage, in the catalogue's words.
    WCHAR* reason = FormatErrorMessage(0x807B1238, nullptr);
    const std::string why = Narrow(reason);
    FreeErrorMessage(reason);
    EXPECT_EQ(why.find("RESID"), std::string::npos) << why;
    EXPECT_NE(text.find("[" + why + "]"), std::string::npos) << text;
}

// Extracting several folders whole from the tab, on a clock that runs on at
// every report: one progress dialog for the whole request, which once shown
// shows each folder in turn and is never hidden before the last folder's
// files are on the disk.
TEST_F(TabTest, ExtractingSeveralFoldersKeepsOneProgressDialogUpThroughout) {
    const std::vector<std::string> folders = {"a", "b", "c", "d"};
    std::vector<std::string> items;
    for (const std::string& folder : folders) {
        items.push_back("/" + folder + "/");
        for (int i = 0; i < 20; ++i)
            items.push_back("/" + folder + "/f" + std::to_string(i) + ".txt");
    }
    CContainerActionsWidget* tab = OpenTab("folders.vyn", items);
    ASSERT_NE(tab, nullptr);
    const std::string out = dir_.file("out");
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    vyntest::ModalResponder responder([&](QWidget* modal) {
        if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
            dialog->selectFile(QString::fromStdString(out));
            QMetaObject::invokeMethod(dialog, "accept");
        } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            box->reject();
        }
    });
    const auto filesOut = [&] {
        const auto found = vyntest::RunProgram({"find", out, "-type", "f"});
        return std::count(found.output.begin(), found.output.end(), '\n');
    };
    // Every dialog met, and the files on the disk each time one was hidden.
    struct Watch : QObject {
        std::function<long()> filesOut;
        std::vector<QPointer<CProgressBar>> dialogs;
        std::vector<long> hiddenWith;
        bool eventFilter(QObject* object, QEvent* event) override {
            if (qobject_cast<CProgressBar*>(object) && event->type() == QEvent::Hide)
                hiddenWith.push_back(filesOut());
            return false;
        }
    } watch;
    watch.filesOut = filesOut;
    int reports = 0, shownAt = 0, hiddenReports = 0;
    std::vector<std::string> shownItems;
    clock_->onReport = [&] {
        ++reports;
        for (CProgressBar* dialog : window_->findChildren<CProgressBar*>()) {
            if (std::find(watch.dialogs.begin(), watch.dialogs.end(), dialog) ==
                watch.dialogs.end()) {
                watch.dialogs.push_back(dialog);
                dialog->installEventFilter(&watch);
            }
            if (dialog->isVisible()) {
                if (shownAt == 0)
                    shownAt = reports;
                const std::string item =
                    dialog->findChild<QLabel*>("SrcLabel")->text().toStdString();
                if (shownItems.empty() || shownItems.back() != item)
                    shownItems.push_back(item);
            } else if (shownAt != 0) {
                ++hiddenReports;
            }
        }
        clock_->Advance(100);
    };
    SelectIn(tab, L"/", {});
    Menu(tab, Text(T(60)));
    clock_->onReport = nullptr;
    EXPECT_EQ(filesOut(), 80);
    EXPECT_EQ(watch.dialogs.size(), 1u);
    EXPECT_EQ(relay_.started, 1);
    EXPECT_EQ(relay_.ended, 1);
    // Shown within the first folder, up at every report after, naming the
    // folders in turn; hidden once, at the end.
    EXPECT_GT(shownAt, 0);
    EXPECT_LT(shownAt, reports / 4);
    EXPECT_EQ(hiddenReports, 0);
    std::sort(shownItems.begin(), shownItems.end()); // in the container's listing order
    EXPECT_EQ(shownItems, folders);
    EXPECT_EQ(watch.hiddenWith, std::vector<long>{80});
}

// Ctrl+V in the file view with a URL list another program (xclip) put on the
// X clipboard: the files and folders are copied into the folder shown, as a
// drop would; a clipboard without files says so, and a failing paste shows
// why.
TEST_F(TabTest, CtrlVPastesAnOutsideProgramsUrlListIntoTheFolderShown) {
    if (!onX_)
        GTEST_SKIP() << "needs an X server: " << noX_;
    if (!vyntest::HaveProgram("xclip"))
        GTEST_SKIP() << "xclip is not installed (scripts/install-deps installs it)";
    CContainerActionsWidget* tab = OpenTab("p.vyn", {"/into/", "/into/kept.txt"});
    ASSERT_NE(tab, nullptr);
    CVynManager* manager = managers_[tab];
    std::vector<std::pair<std::string, std::string>> boxes;
    vyntest::ModalResponder responder([&](QWidget* modal) {
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            boxes.emplace_back(box->windowTitle().toStdString(), box->text().toStdString());
            box->reject();
        }
    });
    const std::string desk = dir_.file("desk");
    ASSERT_TRUE(Python("import os, sys\n"
                       "root = sys.argv[1]\n"
                       "for n in ['a folder/file0.txt', 'a folder/file1.txt', 'a folder/sub/x.txt',"
                       " 'b #1.txt']:\n"
                       "    p = os.path.join(root, n)\n"
                       "    os.makedirs(os.path.dirname(p), exist_ok=True)\n"
                       "    open(p, 'w').write('from ' + n)\n",
                       {desk}));
    // The list as desktop programs write it (RFC 2483): percent-encoded URLs,
    // CRLF line ends, a comment line, and a file named through localhost.
    std::string list;
    ASSERT_TRUE(
        Python("import pathlib, sys\n"
               "root = pathlib.Path(sys.argv[1])\n"
               "folder = (root / 'a folder').as_uri()\n"
               "file = (root / 'b #1.txt').as_uri().replace('file://', 'file://localhost')\n"
               "sys.stdout.write('# copied files\\r\\n' + folder + '\\r\\n' + file + '\\r\\n')\n",
               {desk}, &list));
    SelectIn(tab, L"/into", {});
    auto press = [&] {
        window_->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
        Items(tab)->GetListView()->setFocus();
        QTest::keyClick(window_.get(), Qt::Key_V, Qt::ControlModifier);
    };

    SupplyClipboard("text/uri-list", list);
    press();
    EXPECT_TRUE(boxes.empty()) << (boxes.empty() ? "" : boxes[0].second);
    EXPECT_EQ(ReadItem(manager, "/into/a folder/file0.txt"), "from a folder/file0.txt");
    EXPECT_EQ(ReadItem(manager, "/into/a folder/file1.txt"), "from a folder/file1.txt");
    EXPECT_EQ(ReadItem(manager, "/into/a folder/sub/x.txt"), "from a folder/sub/x.txt");
    EXPECT_EQ(ReadItem(manager, "/into/b #1.txt"), "from b #1.txt");
    EXPECT_EQ(ReadItem(manager, "/into/kept.txt"), "bytes of /into/kept.txt");

    // Text alone: the paste says there is nothing to paste.
    boxes.clear();
    SupplyClipboard("UTF8_STRING", "just some text");
    press();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].second, Text(T(554)));
    EXPECT_EQ(boxes[0].second.find("RESID"), std::string::npos);

    // A list naming a file that is gone: the failure is shown, nothing added.
    boxes.clear();
    SupplyClipboard("text/uri-list", "file://" + desk + "/gone.txt\r\n");
    press();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].second.rfind(Text(T(553)), 0), 0u) << boxes[0].second;
    EXPECT_EQ(
        browsertest::StatusSaid(boxes[0].first, boxes[0].second, static_cast<HRESULT>(0x80070002)),
        "");
    EXPECT_FALSE(InContainer(manager, "/into/gone.txt"));
}

TEST_F(TabTest, SetupRefusesMissingArguments) {
    CContainerActionsWidget tab;
    iAbstractModel* model = nullptr;
    ASSERT_EQ(CreateSearchModel(&model), S_OK);
    // The tab takes over what it was given, even when it refuses it.
    EXPECT_EQ(tab.Setup(window_.get(), nullptr, model), E_INVALIDARG);
    CContainerItemsWidget* items = reinterpret_cast<CContainerItemsWidget*>(1);
    EXPECT_EQ(tab.GetItemsWidget(&items), S_OK);
    EXPECT_EQ(items, nullptr);
    EXPECT_EQ(tab.GetItemsWidget(nullptr), E_INVALIDARG);
    EXPECT_EQ(tab.GetContainerInstance(nullptr), E_INVALIDARG);
}

} // namespace
} // namespace browsertest
