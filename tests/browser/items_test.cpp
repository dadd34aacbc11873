// The items widget of a container tab over a real container: folder history
// (into, up, previous, next), searches on worker threads (the pattern, a
// search replacing the one shown, cancel, a late re-run after a change
// dropped), a tab closed while its search runs; a saved edit written back
// through the widget (after the question when the user wants it, refused
// while another file operation runs), the written item showing its new size;
// read-only copies and the question when the copy was changed; double clicks
// by open mode, Return, Enter and Backspace; new folders and inline renames;
// reversed selections and deletes; column widths per kind of listing; the
// watermark of both views.
#include <QCoreApplication>
#include <QDesktopServices>
#include <QHeaderView>
#include <QLineEdit>
#include <QMessageBox>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "browser/FileTracker.h"
#include "browser/ItemsWidget.h"
#include "browser/ListView.h"
#include "browser/Model.h"
#include "browser/TableView.h"
#include "browser/TmpFileTracker.h"
#include "browser/internal/ColumnWidths.h"
#include "browser/internal/SearchStartHook.h"
#include "config/registry.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "tests/browser/fileops_fixture.h"
#include "tests/support/private_hives.h"
#include "tests/support/process.h"
#include "tests/support/text.h"

namespace browsertest {
namespace {

using vyntest::Narrow;

class ItemsWidgetTest : public FileManagerTest {
protected:
    void SetUp() override {
        FileManagerTest::SetUp();
        SetTmpFileTrackerIntervalForTesting(40);
        root_ = dir_.file("root");
        mkdir(root_.c_str(), 0700);
        CFileTracker::SetRootForTesting(W(root_).c_str());
        manager_ = MakeContainer("items.vyn");
        ASSERT_NE(manager_, nullptr);
        id_ = IdOf(manager_);
        for (const char* folder : {"/a", "/a/b"}) {
            auto object = Object(folder, eFileObjectContainer, manager_);
            ASSERT_EQ(files_->CreateFolder(object.get(), &id_), 0);
        }
        WriteItem(manager_, "/a/report.txt", "one");
        WriteItem(manager_, "/a/b/old report.txt", "two");
        WriteItem(manager_, "/notes.txt", "three");
        iAbstractModel* model = nullptr;
        ASSERT_EQ(CreateFolderModel(manager_, &model), 0);
        ASSERT_EQ(model->Refresh(), 0);
        // The question before a write-back is off unless a test turns it on.
        SetNotifyOnWriteBack(0);
        widget_ = std::make_unique<CContainerItemsWidget>();
        ASSERT_EQ(widget_->Init(), 0);
        model_ = model;
        ASSERT_EQ(widget_->SetModel(model, &id_), 0);
    }
    void TearDown() override {
        widget_.reset();
        CFileTracker::SetRootForTesting(nullptr);
        SetTmpFileTrackerIntervalForTesting(0);
        FileManagerTest::TearDown();
    }
    static void SetNotifyOnWriteBack(DWORD on) {
        ASSERT_EQ(RegWriteDword(kRegRootUserProduct, L"KEP", L"NotifyUserOnReintegration", on), 0);
    }
    std::string Current() {
        CBrowseLocation* location = nullptr;
        EXPECT_EQ(widget_->GetCurrentLocation(&location), 0);
        return Narrow(location->GetPath()) + (location->GetMode() == eLocationSearch
                                                  ? " ? " + Narrow(location->GetSearchText())
                                                  : "");
    }
    QModelIndex Index(const char* path) {
        QModelIndex index;
        EXPECT_EQ(model_->FindIndex(W(path).c_str(), &index), 0);
        return index;
    }
    void Search(const WCHAR* text) {
        QSignalSpy done(widget_.get(), &CContainerItemsWidget::processing);
        widget_->on_actionSearch(text);
        ASSERT_TRUE(WaitWithEvents([&] { return done.count() == 2; }));
    }
    int ShownRows() {
        CBrowseLocation* location = nullptr;
        widget_->GetCurrentLocation(&location);
        QAbstractItemModel* qt = nullptr;
        location->GetModel()->GetModel(&qt);
        while (qt->canFetchMore(QModelIndex()))
            qt->fetchMore(QModelIndex());
        int rows = -1;
        location->GetModel()->GetRowCount(&rows);
        return rows;
    }

    vyntest::TempDir hivesDir_;
    vyntest::ScopedPrivateHives hives_{hivesDir_.path()};
    std::string root_;
    CVynManager* manager_ = nullptr;
    GUID id_ = {};
    iAbstractModel* model_ = nullptr;
    std::unique_ptr<CContainerItemsWidget> widget_;
};

TEST_F(ItemsWidgetTest, FolderHistoryMovesIntoUpBackAndForward) {
    DWORD can = 1;
    EXPECT_EQ(Current(), "/");
    widget_->CanGoUp(&can);
    EXPECT_EQ(can, 0u);
    QSignalSpy changed(widget_.get(), &CContainerItemsWidget::folderChanged);
    ASSERT_EQ(widget_->GoUp(), 0); // at the root: only redisplayed
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(widget_->BackDepth(), 0u);
    EXPECT_EQ(widget_->BrowseInto(Index("/notes.txt")), E_INVALIDARG);
    ASSERT_EQ(widget_->BrowseInto(Index("/a")), 0);
    ASSERT_EQ(widget_->BrowseInto(Index("/a/b")), 0);
    EXPECT_EQ(Current(), "/a/b");
    ASSERT_EQ(widget_->GoPrevious(), 0);
    EXPECT_EQ(Current(), "/a");
    widget_->CanGoNext(&can);
    EXPECT_EQ(can, 1u);
    ASSERT_EQ(widget_->GoNext(), 0);
    EXPECT_EQ(Current(), "/a/b");
    ASSERT_EQ(widget_->GoUp(), 0);
    EXPECT_EQ(Current(), "/a");
    widget_->CanGoNext(&can);
    EXPECT_EQ(can, 0u);
    widget_->CanGoUp(&can);
    EXPECT_EQ(can, 1u);
}

TEST_F(ItemsWidgetTest, SearchesReplaceEachOtherAndCancelReturnsToTheFolder) {
    ASSERT_EQ(widget_->BrowseInto(Index("/a")), 0);
    Search(L"report");
    EXPECT_EQ(Current(), "/a ? report");
    EXPECT_EQ(ShownRows(), 2);
    EXPECT_EQ(widget_->BackDepth(), 2u); // the root, then the folder searched
    Search(L"old*");
    EXPECT_EQ(Current(), "/a ? old*");
    EXPECT_EQ(ShownRows(), 1);
    EXPECT_EQ(widget_->BackDepth(), 2u);
    widget_->on_actionSearchEdit_canceled();
    EXPECT_EQ(Current(), "/a");
    EXPECT_EQ(widget_->GetTableView()->GetAbstractModel(), model_);
    // A search that found nothing is dropped on the way back.
    Search(L"nothing like it");
    EXPECT_EQ(ShownRows(), 0);
    ASSERT_EQ(widget_->GoPrevious(), 0);
    EXPECT_EQ(widget_->ForwardDepth(), 0u);
}

TEST_F(ItemsWidgetTest, ClosingTheTabWaitsForItsSearches) {
    for (int i = 0; i < 8; ++i)
        widget_->on_actionSearch(L"report");
    // The widget goes while its searches may still run: each is cancelled and
    // waited for, none reaches the manager or the widget afterwards.
    widget_.reset();
    QCoreApplication::processEvents();
    SUCCEED();
}

// A re-run after a change that answers only after the user started a newer
// search must not replace the newer search's results.
TEST_F(ItemsWidgetTest, AReRunAnsweringAfterANewerSearchIsDropped) {
    ASSERT_EQ(widget_->BrowseInto(Index("/a")), 0);
    Search(L"report");
    ASSERT_EQ(Current(), "/a ? report");
    // Re-runs wait on their thread until the gate opens.
    QSemaphore gate;
    SetSearchStartHookForTesting([&gate](const std::wstring&, BOOL refresh) {
        if (refresh)
            gate.acquire();
    });
    struct Restore {
        QSemaphore& gate;
        ~Restore() {
            gate.release(64);
            SetSearchStartHookForTesting(nullptr);
        }
    } restore{gate};
    emit widget_->contentModified(FALSE);
    ASSERT_EQ(widget_->RunningSearches(), 1);
    widget_->on_actionSearch(L"old*");
    ASSERT_TRUE(WaitWithEvents([&] { return Current() == "/a ? old*"; }));
    QSignalSpy processing(widget_.get(), &CContainerItemsWidget::processing);
    gate.release();
    ASSERT_TRUE(WaitWithEvents([&] { return widget_->RunningSearches() == 0; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(Current(), "/a ? old*");
    EXPECT_EQ(ShownRows(), 1);
    EXPECT_EQ(widget_->BackDepth(), 2u);
    EXPECT_EQ(processing.count(), 0);
}

class Editor : public QObject {
    Q_OBJECT
public:
    Editor() { QDesktopServices::setUrlHandler("file", this, "open"); }
    ~Editor() override { QDesktopServices::unsetUrlHandler("file"); }
    std::string opened;
public slots:
    void open(const QUrl& url) { opened = url.toLocalFile().toStdString(); }
};

TEST_F(ItemsWidgetTest, ASavedEditIsWrittenBackByTheWidget) {
    Editor editor;
    auto item = Object("/a/report.txt", eFileObjectContainer, manager_);
    ASSERT_EQ(widget_->GetFileTracker()->OpenItem(item.get()), 0);
    ASSERT_TRUE(WaitWithEvents([&] { return !editor.opened.empty(); }));
    ASSERT_EQ(
        vyntest::RunProgram(
            {"python3", "-c", "import sys\nopen(sys.argv[1],'w').write('edited')", editor.opened})
            .exitCode,
        0);
    ASSERT_TRUE(WaitWithEvents([&] { return ReadItem(manager_, "/a/report.txt") == "edited"; }));
    EXPECT_FALSE(InContainer(manager_, "/a/report.txt~"));
    // Removed from the container meanwhile: the notification box says so.
    auto gone = Object("/a/report.txt", eFileObjectContainer, manager_);
    ASSERT_EQ(files_->DeleteItem(gone.get(), manager_), 0);
    ASSERT_EQ(
        vyntest::RunProgram(
            {"python3", "-c", "import sys\nopen(sys.argv[1],'w').write('again')", editor.opened})
            .exitCode,
        0);
    ASSERT_TRUE(WaitWithEvents(
        [&] { return widget_->NotSavedBox() && widget_->NotSavedBox()->isVisible(); }));
    EXPECT_EQ(widget_->NotSavedBox()->windowTitle().toStdString(),
              "Edited file no longer in the container");
    EXPECT_EQ(widget_->NotSavedBox()->text().toStdString(),
              "/a/report.txt has been removed from the container, so its changes were not saved "
              "back. The edited copy is kept with your changes at " +
                  editor.opened + ".");
    widget_->NotSavedBox()->close();
    EXPECT_FALSE(InContainer(manager_, "/a/report.txt"));
    // The copy holds the only record of the changes: the tab's close keeps it.
    const std::string copy = editor.opened;
    widget_.reset();
    std::ifstream in(copy);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "again");
}

TEST_F(ItemsWidgetTest, AWriteBackAsksFirstWhenTheSettingSaysSo) {
    struct Case {
        DWORD notify;
        const char* answer; // null: no question expected
        bool written;
    };
    const Case cases[] = {{0, nullptr, true}, {1, "&Yes", true}, {1, "&No", false}};
    Editor editor;
    int n = 0;
    for (const Case& c : cases) {
        const std::string item = "/a/case" + std::to_string(++n) + ".txt";
        SCOPED_TRACE(item);
        SetNotifyOnWriteBack(c.notify);
        WriteItem(manager_, item, "old");
        ASSERT_EQ(model_->Refresh(), 0);
        Answers answers(c.answer ? std::deque<std::string>{c.answer} : std::deque<std::string>{});
        editor.opened.clear();
        auto object = Object(item, eFileObjectContainer, manager_);
        ASSERT_EQ(widget_->GetFileTracker()->OpenItem(object.get()), 0);
        ASSERT_TRUE(WaitWithEvents([&] { return !editor.opened.empty(); }));
        ASSERT_EQ(vyntest::RunProgram({"python3", "-c",
                                       "import sys\nopen(sys.argv[1],'w').write('edited')",
                                       editor.opened})
                      .exitCode,
                  0);
        if (c.answer) {
            ASSERT_TRUE(WaitWithEvents([&] { return answers.asked.size() == 1; }));
            EXPECT_EQ(answers.asked[0].title, "Save changes back");
            EXPECT_EQ(answers.asked[0].icon, QMessageBox::Question);
        }
        if (c.written) {
            ASSERT_TRUE(WaitWithEvents([&] { return ReadItem(manager_, item) == "edited"; }));
            // The item the views show took the written file: its new size.
            QAbstractItemModel* qt = nullptr;
            model_->GetModel(&qt);
            CVynItem* shown = nullptr;
            ASSERT_EQ(static_cast<CModel*>(qt)->FindItem(W(item).c_str(), &shown), 0);
            EXPECT_EQ(shown->Size(), 6);
        } else {
            WaitWithEvents([] { return false; }, 300);
            EXPECT_EQ(ReadItem(manager_, item), "old");
        }
        EXPECT_FALSE(InContainer(manager_, item + "~"));
        EXPECT_EQ(answers.asked.size(), c.answer ? 1u : 0u);
    }
}

TEST_F(ItemsWidgetTest, OpeningAFileTwiceReusesItsReadOnlyCopy) {
    // Added from a disk file, as the program adds items: the item keeps the
    // file's whole-second write time, which its extracted copy gets back.
    const std::string disk = dir_.file("added.txt");
    ASSERT_EQ(vyntest::RunProgram(
                  {"python3", "-c", "import sys\nopen(sys.argv[1],'w').write('added')", disk})
                  .exitCode,
              0);
    ASSERT_EQ(manager_->AddDiskItems(W(disk).c_str(), L"/a/added.txt", nullptr, nullptr), S_OK);
    ASSERT_EQ(model_->Refresh(), 0);
    Editor desktop;
    ASSERT_EQ(widget_->OpenFile(Index("/a/added.txt")), 0);
    ASSERT_TRUE(WaitWithEvents([&] { return !desktop.opened.empty(); }));
    const std::string copy = desktop.opened;
    struct stat first = {};
    ASSERT_EQ(lstat(copy.c_str(), &first), 0);
    EXPECT_EQ(first.st_mode & 0222, 0u);
    // A copy extracted again would be a new file, made later: an inode number
    // alone could be the freed one used again, its change time could not.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    desktop.opened.clear();
    ASSERT_EQ(widget_->OpenFile(Index("/a/added.txt")), 0);
    ASSERT_TRUE(WaitWithEvents([&] { return !desktop.opened.empty(); }));
    EXPECT_EQ(desktop.opened, copy);
    struct stat second = {};
    ASSERT_EQ(lstat(copy.c_str(), &second), 0);
    EXPECT_EQ(second.st_ino, first.st_ino);
    EXPECT_EQ(second.st_ctim.tv_sec, first.st_ctim.tv_sec);
    EXPECT_EQ(second.st_ctim.tv_nsec, first.st_ctim.tv_nsec);
}

std::string Text(uint32_t id) {
    WCHAR* text = LoadCatalogString(id);
    std::string out = Narrow(text);
    FreeCatalogString(text);
    return out;
}

// Runs python with the script and the arguments; true when it succeeded.
bool Python(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> argv{vyntest::kPython, "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    return vyntest::RunProgram(argv).exitCode == 0;
}

const char kWrite[] = "import sys\nopen(sys.argv[1],'w').write(sys.argv[2])";

// The widget on the offscreen screen, big enough for its rows.
void Show(CContainerItemsWidget* widget) {
    widget->resize(900, 500);
    widget->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(widget));
}

TEST_F(ItemsWidgetTest, WhileAnotherOperationRunsNothingChangesAndTheUserIsTold) {
    Editor editor;
    auto item = Object("/a/report.txt", eFileObjectContainer, manager_);
    ASSERT_EQ(widget_->GetFileTracker()->OpenItem(item.get()), 0);
    ASSERT_TRUE(WaitWithEvents([&] { return !editor.opened.empty(); }));
    const std::string copy = editor.opened;
    // A long copy into the container lets events run while it reports its
    // progress: the save and the new folder arrive while it holds the file
    // manager.
    const std::string big = dir_.write("big.bin", std::string(3 << 20, 'b'));
    auto source = Object(big, eFileObjectDisk);
    auto root = Object("/", eFileObjectContainer, manager_);
    bool notified = false;
    std::vector<Question> errors;
    HRESULT folderStatus = S_OK;
    bool reported = false;
    clock_->onReport = [&] {
        if (reported)
            return;
        reported = true;
        ASSERT_TRUE(Python(kWrite, {copy, "saved while busy"}));
        notified = WaitWithEvents(
            [&] { return widget_->NotificationBox() && widget_->NotificationBox()->isVisible(); },
            5000);
        if (notified)
            widget_->NotificationBox()->hide();
        Answers answers({});
        folderStatus = widget_->CreateNewFolder();
        errors = answers.asked;
    };
    QList<CAbstractFile*> sources{source.get()};
    ASSERT_EQ(files_->CopyItems(&sources, root.get(), &id_, FALSE), 0);
    clock_->onReport = nullptr;
    ASSERT_TRUE(notified);
    EXPECT_EQ(widget_->NotificationBox()->windowTitle().toStdString(), Text(1114387));
    EXPECT_EQ(widget_->NotificationBox()->text().toStdString(), Text(1114386));
    EXPECT_EQ(widget_->NotificationBox()->icon(), QMessageBox::Warning);
    EXPECT_EQ(ReadItem(manager_, "/a/report.txt"), "one");
    EXPECT_FALSE(InContainer(manager_, "/a/report.txt~"));
    EXPECT_EQ(folderStatus, E_DENIED);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].title.find(Text(1114259)), std::string::npos) << errors[0].title;
    EXPECT_NE(errors[0].text.find(Text(1114260)), std::string::npos) << errors[0].text;
    EXPECT_FALSE(InContainer(manager_, "/" + Text(1114192)));
    // Saved again once the copy has ended, the edit goes in.
    ASSERT_TRUE(Python(kWrite, {copy, "saved afterwards"}));
    ASSERT_TRUE(
        WaitWithEvents([&] { return ReadItem(manager_, "/a/report.txt") == "saved afterwards"; }));
}

TEST_F(ItemsWidgetTest, AChangedReadOnlyCopyIsReplacedSkippedOrLeftAsTheUserAnswers) {
    Editor desktop;
    ASSERT_EQ(widget_->OpenFile(Index("/a/report.txt")), 0);
    ASSERT_TRUE(WaitWithEvents([&] { return !desktop.opened.empty(); }));
    const std::string copy = desktop.opened;
    const char spoil[] = "import os,sys\np=sys.argv[1]\nos.chmod(p,0o600)\n"
                         "open(p,'w').write('changed here')\nt=os.stat(p).st_mtime+100\n"
                         "os.utime(p,(t,t))";
    struct Case {
        uint32_t button;
        HRESULT status;
        const char* shown; // what the copy holds afterwards
    };
    const Case cases[] = {{1114204, S_OK, "one"},
                          {1114118, S_OK, "changed here"},
                          {0x20002, static_cast<HRESULT>(0x800704C7), "changed here"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(Text(c.button));
        ASSERT_TRUE(Python(spoil, {copy}));
        desktop.opened.clear();
        Answers answers({Text(c.button)});
        EXPECT_EQ(widget_->OpenFile(Index("/a/report.txt")), c.status);
        // The question only: a cancel shows no error box.
        ASSERT_EQ(answers.asked.size(), 1u);
        EXPECT_EQ(answers.asked[0].icon, QMessageBox::Warning);
        WaitWithEvents([] { return false; }, 50);
        EXPECT_EQ(desktop.opened, c.status == S_OK ? copy : "");
        std::ifstream in(copy);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.shown);
    }
}

TEST_F(ItemsWidgetTest, DoubleClicksAndKeysOpenByTheOpenModeOrBrowse) {
    Editor desktop;
    WCHAR* temp = nullptr;
    ASSERT_EQ(manager_->GetTempFolder(&temp, TRUE), 0);
    const std::string tempFolder = Narrow(temp);
    free(temp);
    Show(widget_.get());
    CTableView* table = widget_->GetTableView();
    ASSERT_EQ(widget_->BrowseInto(Index("/a")), 0);
    struct Case {
        DWORD editFlags;
        std::string opensUnder; // read-only copy, or the tracker's copy
    };
    const Case cases[] = {{0, tempFolder + "/a/"}, {1, root_ + "/FileTracker/"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opensUnder);
        ASSERT_EQ(RegWriteDword(kRegRootUserProduct, L"KEP", L"EditFlags", c.editFlags), 0);
        desktop.opened.clear();
        const QModelIndex report = Index("/a/report.txt");
        table->scrollTo(report);
        ASSERT_TRUE(WaitWithEvents([&] { return !table->visualRect(report).isEmpty(); }, 3000));
        // Qt's test double click is the second click only.
        const QPoint at = table->visualRect(report).center();
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, at);
        ASSERT_TRUE(WaitWithEvents([&] { return !desktop.opened.empty(); }));
        EXPECT_EQ(desktop.opened.rfind(c.opensUnder, 0), 0u) << desktop.opened;
    }
    ASSERT_EQ(RegWriteDword(kRegRootUserProduct, L"KEP", L"EditFlags", 0), 0);
    // A folder among search results: Return on the first selected result
    // browses into it, as a double click would; Backspace goes back.
    ASSERT_EQ(widget_->GoUp(), 0);
    Search(L"b");
    ASSERT_EQ(ShownRows(), 1);
    CBrowseLocation* location = nullptr;
    ASSERT_EQ(widget_->GetCurrentLocation(&location), 0);
    QAbstractItemModel* results = nullptr;
    location->GetModel()->GetModel(&results);
    table->setFocus();
    table->selectionModel()->select(results->index(0, 0),
                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QTest::keyClick(table, Qt::Key_Return);
    EXPECT_EQ(Current(), "/a/b");
    EXPECT_EQ(table->GetAbstractModel(), model_);
    QTest::keyClick(table, Qt::Key_Backspace);
    EXPECT_EQ(Current(), "/ ? b");
    // Enter on a file in the folder listing opens it.
    ASSERT_EQ(widget_->GoPrevious(), 0);
    desktop.opened.clear();
    table->selectionModel()->clearSelection();
    table->selectionModel()->select(Index("/notes.txt"),
                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QTest::keyClick(table, Qt::Key_Enter);
    ASSERT_TRUE(WaitWithEvents([&] { return !desktop.opened.empty(); }));
    EXPECT_EQ(desktop.opened, tempFolder + "/notes.txt");
}

TEST_F(ItemsWidgetTest, NewFoldersTakeTheFirstFreeNameAndAreRenamedInPlace) {
    const std::string name = Text(1114192);
    for (const std::string& taken : {"/a/" + name, "/a/" + name + " (1)"}) {
        auto object = Object(taken, eFileObjectContainer, manager_);
        ASSERT_EQ(files_->CreateFolder(object.get(), &id_), 0);
    }
    ASSERT_EQ(model_->Refresh(), 0);
    Show(widget_.get());
    ASSERT_EQ(widget_->BrowseInto(Index("/a")), 0);
    QSignalSpy modified(widget_.get(), &CContainerItemsWidget::contentModified);
    // Nothing selected: nothing to rename.
    ASSERT_EQ(widget_->RenameSelection(), 0);
    EXPECT_EQ(modified.count(), 0);
    ASSERT_EQ(widget_->CreateNewFolder(), 0);
    const std::string made = "/a/" + name + " (2)";
    ASSERT_TRUE(InContainer(manager_, made));
    EXPECT_EQ(modified.count(), 1);
    QList<WCHAR*> paths;
    ASSERT_EQ(widget_->GetSelectedPaths(&paths), 0);
    ASSERT_EQ(paths.size(), 1);
    EXPECT_EQ(Narrow(paths[0]), made);
    FreeWideStrQList(&paths);
    // The inline editor is open on it: typing a name renames the folder.
    auto* editor =
        qobject_cast<QLineEdit*>(widget_->GetTableView()->indexWidget(Index(made.c_str())));
    ASSERT_NE(editor, nullptr);
    editor->selectAll();
    QTest::keyClicks(editor, "Plans");
    QTest::keyClick(editor, Qt::Key_Return);
    ASSERT_TRUE(WaitWithEvents([&] { return InContainer(manager_, "/a/Plans"); }));
    EXPECT_FALSE(InContainer(manager_, made));
}

TEST_F(ItemsWidgetTest, ASearchResultRenamedInPlaceIsRenamedInTheContainer) {
    Show(widget_.get());
    ASSERT_EQ(widget_->BrowseInto(Index("/a")), 0);
    Search(L"old*");
    ASSERT_EQ(ShownRows(), 1);
    CBrowseLocation* location = nullptr;
    ASSERT_EQ(widget_->GetCurrentLocation(&location), 0);
    QAbstractItemModel* results = nullptr;
    location->GetModel()->GetModel(&results);
    CTableView* table = widget_->GetTableView();
    const QModelIndex first = results->index(0, 0);
    table->selectionModel()->select(first, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    ASSERT_EQ(widget_->RenameSelection(), 0);
    auto* editor = qobject_cast<QLineEdit*>(table->indexWidget(first));
    ASSERT_NE(editor, nullptr);
    editor->selectAll();
    QTest::keyClicks(editor, "older report.txt");
    QSignalSpy searched(widget_.get(), &CContainerItemsWidget::processing);
    QTest::keyClick(editor, Qt::Key_Return);
    ASSERT_TRUE(WaitWithEvents([&] { return InContainer(manager_, "/a/b/older report.txt"); }));
    EXPECT_FALSE(InContainer(manager_, "/a/b/old report.txt"));
    // The search runs again in place and finds the item under its new name.
    // Two searches start (the rename's and the change's); only the newer one
    // answers, so wait for the row itself rather than for a count of signals.
    const auto shownPath = [&]() -> std::string {
        CBrowseLocation* now = nullptr;
        if (widget_->GetCurrentLocation(&now) != 0 || now == nullptr)
            return {};
        QAbstractItemModel* qt = nullptr;
        now->GetModel()->GetModel(&qt);
        if (qt == nullptr || qt->rowCount() == 0)
            return {};
        const QModelIndex shown = qt->index(0, 0);
        WCHAR* path = nullptr;
        if (now->GetModel()->GetPath(&shown, &path) != 0 || path == nullptr)
            return {};
        return vyntest::Narrow(vyntest::Take(path));
    };
    const auto searchesEnded = [&] {
        return searched.count() >= 2 && !searched.constLast().at(0).toBool();
    };
    ASSERT_TRUE(WaitWithEvents([&] {
        return searchesEnded() && shownPath() == "/a/b/older report.txt";
    })) << "shown: "
        << shownPath() << ", signals: " << searched.count();
    EXPECT_EQ(Current(), "/a ? old*");
}

TEST_F(ItemsWidgetTest, SelectionsAreReversedAndDeletedAfterTheQuestion) {
    QItemSelectionModel* selection = nullptr;
    ASSERT_EQ(model_->GetSelectionModel(&selection), 0);
    Show(widget_.get());
    // An empty selection has nothing to delete, and asks nothing.
    {
        Answers answers({});
        EXPECT_EQ(widget_->DeleteSelection(), static_cast<HRESULT>(0x80070103));
        EXPECT_TRUE(answers.asked.empty());
    }
    selection->select(Index("/notes.txt"), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    ASSERT_EQ(widget_->ReverseSelection(), 0);
    QList<WCHAR*> paths;
    ASSERT_EQ(widget_->GetSelectedPaths(&paths), 0);
    std::vector<std::string> selected;
    for (WCHAR* p : paths)
        selected.push_back(Narrow(p));
    FreeWideStrQList(&paths);
    EXPECT_EQ(selected, std::vector<std::string>{"/a"});
    struct Case {
        const char* answer;
        bool deleted;
    };
    for (const Case& c : {Case{"&No", false}, Case{"&Yes", true}}) {
        SCOPED_TRACE(c.answer);
        selection->clearSelection();
        selection->select(Index("/notes.txt"),
                          QItemSelectionModel::Select | QItemSelectionModel::Rows);
        Answers answers({c.answer});
        widget_->DeleteSelection();
        EXPECT_EQ(answers.asked.size(), 1u);
        EXPECT_EQ(InContainer(manager_, "/notes.txt"), !c.deleted);
    }
    EXPECT_TRUE(InContainer(manager_, "/a/report.txt"));
}

TEST_F(ItemsWidgetTest, ColumnWidthsAreSetOncePerKindAndKeptAcrossSearches) {
    struct Case {
        int viewWidth;
        std::vector<int> contents; // columns 1 to count-1
        std::vector<int> widths;
    };
    const Case cases[] = {
        // The date keeps all its width: a cut date cannot be read.
        {1000, {120, 300, 400}, {170, 120, 300, 400}},
        {300, {120, 300, 100}, {150, 120, 300, 100}},
        {3000, {50, 60, 70}, {640, 50, 60, 70}},
        {1000, {10, 20, 30, 500}, {610, 10, 20, 30, 320}},
    };
    for (const Case& c : cases) {
        const int count = static_cast<int>(c.contents.size()) + 1;
        std::vector<int> contents{0};
        contents.insert(contents.end(), c.contents.begin(), c.contents.end());
        std::vector<int> widths(count, -1);
        vynbrowser::FitColumnWidths(c.viewWidth, contents.data(), count, widths.data());
        EXPECT_EQ(widths, c.widths) << c.viewWidth;
    }
    // The widths the user leaves in one kind of listing come back with it
    // (the last column stretches over the rest of the view, so a column
    // before it shows them).
    QHeaderView* header = widget_->GetTableView()->header();
    ASSERT_EQ(header->count(), 4);
    EXPECT_GE(header->sectionSize(0), 150);
    EXPECT_TRUE(header->stretchLastSection());
    header->resizeSection(1, 77);
    Search(L"report");
    ASSERT_EQ(header->count(), 5);
    header->resizeSection(3, 99);
    Search(L"old*");
    EXPECT_EQ(header->sectionSize(3), 99);
    widget_->on_actionSearchEdit_canceled();
    ASSERT_EQ(header->count(), 4);
    EXPECT_EQ(header->sectionSize(1), 77);
    Search(L"report");
    EXPECT_EQ(header->sectionSize(3), 99);
}

TEST_F(ItemsWidgetTest, TheWatermarkComesFromAFileOrAResource) {
    // A 16 x 8 red picture written by python's own PNG encoding.
    const std::string png = dir_.file("mark.png");
    ASSERT_TRUE(Python(R"(import struct,sys,zlib
w,h=16,8
raw=b''.join(b'\0'+b'\xff\0\0'*w for _ in range(h))
def chunk(t,d): return struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d))
open(sys.argv[1],'wb').write(b'\x89PNG\r\n\x1a\n'+chunk(b'IHDR',struct.pack('>IIBBBBB',w,h,8,2,0,0,0))+chunk(b'IDAT',zlib.compress(raw))+chunk(b'IEND',b''))
)",
                       {png}));
    Show(widget_.get());
    auto corner = [](QAbstractItemView* view) {
        const QImage image = view->viewport()->grab().toImage();
        return image.pixelColor(image.width() - 1, image.height() - 1);
    };
    const QColor red(255, 0, 0);
    QAbstractItemView* views[] = {widget_->GetTableView(), widget_->GetListView()};
    ASSERT_EQ(widget_->SetWatermarkFile(W(png).c_str()), 0);
    for (QAbstractItemView* view : views)
        EXPECT_EQ(corner(view), red);
    // A resource that cannot be read changes nothing.
    EXPECT_TRUE(FAILED(widget_->SetWatermarkResource(0x7FFF)));
    for (QAbstractItemView* view : views)
        EXPECT_EQ(corner(view), red);
    EXPECT_EQ(widget_->SetWatermarkResource(0x48), 0);
    for (QAbstractItemView* view : views)
        EXPECT_NE(corner(view), red);
    // A file that is not a picture leaves the views without one.
    ASSERT_EQ(widget_->SetWatermarkFile(W(png).c_str()), 0);
    ASSERT_EQ(widget_->SetWatermarkFile(W(dir_.write("not.png", "text")).c_str()), 0);
    for (QAbstractItemView* view : views)
        EXPECT_EQ(corner(view), QColor(Qt::white));
}

} // namespace
} // namespace browsertest

#include "items_test.moc"
