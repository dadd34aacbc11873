// The items widget of a container tab over a real container: folder history
// (into, up, previous, next), searches on worker threads (the pattern, a
// search replacing the one shown, cancel), a tab closed while its search
// runs, and a saved edit written back through the widget.
#include <QCoreApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QSignalSpy>
#include <QUrl>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "browser/FileTracker.h"
#include "browser/ItemsWidget.h"
#include "browser/Model.h"
#include "browser/TableView.h"
#include "browser/TmpFileTracker.h"
#include "config/registry.h"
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
        [&] { return widget_->NotificationBox() && widget_->NotificationBox()->isVisible(); }));
    EXPECT_EQ(widget_->NotificationBox()->text().toStdString(),
              "The edited file has been removed from the container, so its changes were not "
              "saved back.");
    widget_->NotificationBox()->hide();
    EXPECT_FALSE(InContainer(manager_, "/a/report.txt"));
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

} // namespace
} // namespace browsertest

#include "items_test.moc"
