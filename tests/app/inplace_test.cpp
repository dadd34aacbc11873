// Files edited in place, end to end through the container tabs widget and a
// tab's items widget on a private X server: "Modify with" of the context menu
// opens the copy through the desktop's opener, which is a stand-in xdg-open
// script first in PATH (in the test's temporary directory) that appends a
// line to the file it is given, as an outside editor saving. Nothing of the
// tracker is set for testing: its root, its period and the opener are the
// program's own. What the container holds afterwards is read by a fresh
// extraction through the handle API and compared with sha256sum.
#include <QAbstractButton>
#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QMessageBox>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "browser/ItemsWidget.h"
#include "browser/TableView.h"
#include "browser/internal/ContextMenuRunner.h"
#include "config/registry.h"
#include "container/kfsapi.h"
#include "tests/app/tabs_fixture.h"
#include "tests/support/scopedenv.h"
#include "tests/support/xvfb_app.h"

namespace apptest {
namespace {

using vyntest::Narrow;

constexpr uint32_t kModifyWith = (17u << 16) | 54;
const char kAppended[] = "appended by the outside editor\n";

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Exists(const std::string& path) {
    struct stat st = {};
    return lstat(path.c_str(), &st) == 0;
}

std::string Sha256(const std::string& path) {
    const std::string out = vyntest::RunProgram({"sha256sum", path}).output;
    return out.substr(0, out.find(' '));
}

// The folder of the stand-in opener: the file of the URL it is given gets a
// line at its end (the outside editor's save), then the file's path is added
// to the log the test names in INPLACE_TEST_OPENED_LOG.
std::string OpenerFolder() {
    static vyntest::TempDir folder;
    static const bool made = [] {
        const std::string opener = folder.file("xdg-open");
        {
            std::ofstream out(opener, std::ios::binary);
            out << "#!/bin/sh\n"
                   "p=$(python3 -c 'import sys,urllib.parse as u; "
                   "print(u.unquote(u.urlparse(sys.argv[1]).path))' \"$1\") || exit 1\n"
                   "printf 'appended by the outside editor\\n' >> \"$p\" || exit 1\n"
                   "printf '%s\\n' \"$p\" >> \"$INPLACE_TEST_OPENED_LOG\"\n";
        }
        return chmod(opener.c_str(), 0700) == 0;
    }();
    return made ? folder.path() : std::string();
}

class InPlaceTest : public AppTest {
protected:
    void SetUp() override {
        std::string why;
        onX_ = vyntest::EnsureXvfbApplication("app_inplace_test", "1024x768x24", &why);
        why_ = why;
        // The program's own temporary folder, inside the test's.
        tmp_ = dir_.file("tmp");
        log_ = dir_.file("opened.log");
        ASSERT_EQ(mkdir(tmp_.c_str(), 0700), 0);
        env_.Set("TMP", tmp_.c_str());
        env_.Set("INPLACE_TEST_OPENED_LOG", log_.c_str());
        // The opener Qt picks on an unknown desktop: xdg-open from PATH. Qt
        // keeps the opener it found for the rest of the program, so the
        // stand-in lives in a folder of the whole test program.
        for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                                 "GNOME_DESKTOP_SESSION_ID", "XDG_SESSION_DESKTOP", "BROWSER"})
            env_.Set(name, nullptr);
        const std::string bin = OpenerFolder();
        ASSERT_FALSE(bin.empty());
        const char* path = getenv("PATH");
        env_.Set("PATH", (bin + ":" + (path ? path : "/usr/bin:/bin")).c_str());
        AppTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        if (!onX_)
            GTEST_SKIP() << "no X server (" << why_ << "): the desktop's opener needs one";
        ASSERT_EQ(RegWriteDword(kRegRootUserProduct, L"KEP", L"NotifyUserOnReintegration", 0),
                  S_OK);
        SetContextMenuRunnerForTesting([this](QMenu* menu, const QPoint&) {
            for (QAction* action : menu->actions())
                if (action->text().toStdString() == trigger_ && action->isEnabled()) {
                    action->trigger();
                    return;
                }
            std::string entries;
            for (QAction* action : menu->actions())
                entries += "[" + action->text().toStdString() +
                           (action->isEnabled() ? "" : " (disabled)") + "]";
            ADD_FAILURE() << "no enabled entry " << trigger_ << " among " << entries;
        });
    }
    void TearDown() override {
        SetContextMenuRunnerForTesting(nullptr);
        AppTest::TearDown();
    }

    std::vector<std::string> Opened() {
        std::vector<std::string> lines;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);)
            if (!line.empty())
                lines.push_back(line);
        return lines;
    }

    CContainerItemsWidget* Items(int tab) {
        CContainerItemsWidget* items = nullptr;
        EXPECT_EQ(Page(tab)->GetItemsWidget(&items), S_OK);
        return items;
    }

    // Selects the file in the tab's folder listing and picks the context
    // menu's entry for it.
    void Pick(int tab, const WCHAR* folder, const WCHAR* file, const std::string& entry) {
        CContainerItemsWidget* items = Items(tab);
        CBrowseLocation* location = nullptr;
        ASSERT_EQ(items->GetCurrentLocation(&location), S_OK);
        QModelIndex index;
        ASSERT_EQ(location->GetModel()->FindIndex(folder, &index), S_OK);
        ASSERT_EQ(items->BrowseInto(index), S_OK);
        ASSERT_EQ(items->GetCurrentLocation(&location), S_OK);
        QAbstractItemModel* qt = nullptr;
        ASSERT_EQ(location->GetModel()->GetModel(&qt), S_OK);
        // The rows of the root and of the folder, as the views fetch them.
        for (const QModelIndex& parent : {QModelIndex(), index})
            while (qt->canFetchMore(parent))
                qt->fetchMore(parent);
        QItemSelectionModel* selection = nullptr;
        ASSERT_EQ(location->GetModel()->GetSelectionModel(&selection), S_OK);
        selection->clearSelection();
        ASSERT_EQ(location->GetModel()->FindIndex(file, &index), S_OK);
        selection->select(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
        trigger_ = entry;
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(1, 1), QPoint(1, 1));
        emit items->contextMenuAsked(&event);
        trigger_.clear();
    }

    // The item's bytes in the closed container, extracted afresh through the
    // handle API into the test's folder: the extracted file's path.
    std::string Extract(const std::string& container, const std::string& item) {
        ContainerHandle handle = nullptr;
        EXPECT_EQ(OpenContainerHandle(W(container).c_str(), kOpenWithPassword,
                                      containertest::kLogin, containertest::kPassword, nullptr,
                                      nullptr, &handle),
                  S_OK);
        const std::string out = dir_.file("extracted" + std::to_string(++extracts_));
        if (handle) {
            EXPECT_EQ(ExtractContainerFileToDisk(handle, W(item).c_str(), W(out).c_str(), 1,
                                                 nullptr, nullptr),
                      S_OK);
            EXPECT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
        }
        return out;
    }

    // sha256sum of the bytes, written to a file of the test's.
    std::string Sha256Of(const std::string& bytes) {
        const std::string file = dir_.write("expected" + std::to_string(++extracts_), bytes);
        return Sha256(file);
    }

    bool onX_ = false;
    std::string why_, tmp_, log_, trigger_;
    vyntest::ScopedEnv env_;
    int extracts_ = 0;
};

// The outside editor saves 100 ms before the tab closes, or before the
// close-down closes every tab: far inside the tracker's period, so only the
// last check made while the container is still open can find the save.
TEST_F(InPlaceTest, ASaveJustBeforeTheTabClosesOrTheProgramQuitsArrivesInTheContainer) {
    struct Case {
        const char* name;
        bool all; // the close-down's CloseAllTabs instead of the tab's close button
    };
    const Case cases[] = {{"close.vyn", false}, {"quit.vyn", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = MakeClosed(c.name, {"/two/", "/two/a.txt"});
        ASSERT_FALSE(path.empty());
        ASSERT_EQ(Open(path), S_OK);
        ASSERT_EQ(ContainerTabs(), 1);
        const size_t before = Opened().size();
        Pick(0, L"/two", L"/two/a.txt", Text(kModifyWith));
        ASSERT_TRUE(WaitWithEvents([&] { return Opened().size() == before + 1; }));
        const std::string copy = Opened().back();
        // The program's own place for copies, in its temporary folder.
        EXPECT_EQ(copy.rfind(tmp_ + "/", 0), 0u) << copy;
        EXPECT_NE(copy.find("/FileTracker/"), std::string::npos) << copy;
        EXPECT_EQ(ReadAll(copy), std::string("bytes of /two/a.txt") + kAppended);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (c.all) {
            ASSERT_EQ(tabs_->CloseAllTabs(), S_OK);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            // A new tabs widget for the next case, as the fixture made it.
            tabs_ = new CContainerTabsWidget(window_.get());
            ASSERT_EQ(tabs_->Setup(window_.get(), &relay_), S_OK);
        } else {
            ASSERT_TRUE(
                QMetaObject::invokeMethod(tabs_, "_on_tabCloseRequested_triggered", Q_ARG(int, 0)));
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            EXPECT_EQ(ContainerTabs(), 0);
        }
        // Written back, the copy and its folder are wiped.
        EXPECT_FALSE(Exists(copy));
        EXPECT_FALSE(Exists(copy.substr(0, copy.rfind('/'))));
        EXPECT_EQ(Sha256(Extract(path, "/two/a.txt")),
                  Sha256Of(std::string("bytes of /two/a.txt") + kAppended));
    }
}

// The item goes from the container while its save waits for the user's yes:
// the write-back fails. The box names the item and the copy, which the tab's
// close keeps with the changes; the next opening of the container offers it
// again until the user lets it go.
TEST_F(InPlaceTest, AFailedWriteBackIsShownAndItsCopyKeptUntilLetGo) {
    ASSERT_EQ(RegWriteDword(kRegRootUserProduct, L"KEP", L"NotifyUserOnReintegration", 1), S_OK);
    const std::string path = MakeClosed("failed.vyn", {"/two/", "/two/a.txt", "/b.txt"});
    ASSERT_FALSE(path.empty());
    ASSERT_EQ(Open(path), S_OK);
    std::string copy;
    {
        Answers answers({"&Yes"});
        answers.beforeAnswer = [&] {
            if (answers.asked.size() != 1)
                return;
            CVynManager* manager = ManagerOf(0);
            ASSERT_NE(manager, nullptr);
            auto item = Object("/two/a.txt", eFileObjectContainer, manager);
            ASSERT_EQ(files_->DeleteItem(item.get(), manager), S_OK);
        };
        Pick(0, L"/two", L"/two/a.txt", Text(kModifyWith));
        ASSERT_TRUE(WaitWithEvents([&] { return Opened().size() == 1; }));
        copy = Opened()[0];
        // The question, then the box (Escape closes it).
        ASSERT_TRUE(WaitWithEvents([&] { return answers.asked.size() == 2; }));
        EXPECT_EQ(answers.asked[0].title, "Save changes back");
        EXPECT_EQ(answers.asked[1].icon, QMessageBox::Warning);
        EXPECT_EQ(answers.asked[1].title, "Edited file no longer in the container");
        EXPECT_EQ(answers.asked[1].text,
                  "/two/a.txt has been removed from the container, so its changes were not "
                  "saved back. The edited copy is kept with your changes at " +
                      copy + ".");
        ASSERT_TRUE(
            QMetaObject::invokeMethod(tabs_, "_on_tabCloseRequested_triggered", Q_ARG(int, 0)));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    EXPECT_EQ(ContainerTabs(), 0);
    EXPECT_EQ(ReadAll(copy), std::string("bytes of /two/a.txt") + kAppended);
    struct stat st = {};
    ASSERT_EQ(lstat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Opened again: the user is asked; Cancel keeps the copy for later, No
    // lets it go.
    for (const char* answer : {"Cancel", "&No"}) {
        SCOPED_TRACE(answer);
        Answers answers({answer});
        ASSERT_EQ(Open(path), S_OK);
        ASSERT_EQ(ContainerTabs(), 1);
        ASSERT_EQ(answers.asked.size(), 1u);
        EXPECT_EQ(answers.asked[0].title, "Edited copies not saved back");
        EXPECT_NE(answers.asked[0].text.find("\n/two/a.txt\n"), std::string::npos)
            << answers.asked[0].text;
        ASSERT_TRUE(
            QMetaObject::invokeMethod(tabs_, "_on_tabCloseRequested_triggered", Q_ARG(int, 0)));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(Exists(copy), std::string(answer) == "Cancel");
    }
    EXPECT_FALSE(Exists(copy.substr(0, copy.rfind('/'))));
}

// A read-only container takes no edit back: with the open mode "Modify" a
// double click opens the read-only copy, not one to edit in place.
TEST_F(InPlaceTest, ADoubleClickInAReadOnlyContainerOpensTheReadOnlyCopy) {
    ASSERT_EQ(RegWriteDword(kRegRootUserProduct, L"KEP", L"EditFlags", 1), S_OK);
    struct Case {
        const char* name;
        bool readOnly;
    };
    const Case cases[] = {{"writable.vyn", false}, {"readonly.vyn", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = MakeClosed(c.name, {"/a.txt"});
        ASSERT_FALSE(path.empty());
        if (c.readOnly) {
            ASSERT_EQ(chmod(path.c_str(), 0444), 0);
        }
        ASSERT_EQ(Open(path), S_OK);
        ASSERT_EQ(ContainerTabs(), 1);
        CVynManager* manager = ManagerOf(0);
        ASSERT_NE(manager, nullptr);
        EXPECT_EQ(manager->IsReadOnly() != FALSE, c.readOnly);
        WCHAR* temp = nullptr;
        ASSERT_EQ(manager->GetTempFolder(&temp, TRUE), S_OK);
        const std::string tempFolder = Narrow(temp);
        free(temp);
        CContainerItemsWidget* items = Items(0);
        CTableView* table = items->GetTableView();
        ASSERT_EQ(items->SetViewMode(1), S_OK);
        CBrowseLocation* location = nullptr;
        ASSERT_EQ(items->GetCurrentLocation(&location), S_OK);
        QModelIndex index;
        ASSERT_EQ(location->GetModel()->FindIndex(L"/a.txt", &index), S_OK);
        ASSERT_TRUE(WaitWithEvents([&] { return !table->visualRect(index).isEmpty(); }, 3000));
        const size_t before = Opened().size();
        const QPoint at = table->visualRect(index).center();
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, at);
        ASSERT_TRUE(WaitWithEvents([&] { return Opened().size() == before + 1; }));
        const std::string opened = Opened().back();
        EXPECT_EQ(opened.rfind(tempFolder + "/", 0) == 0, c.readOnly) << opened;
        EXPECT_EQ(opened.find("/FileTracker/") != std::string::npos, !c.readOnly) << opened;
        ASSERT_TRUE(
            QMetaObject::invokeMethod(tabs_, "_on_tabCloseRequested_triggered", Q_ARG(int, 0)));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

} // namespace
} // namespace apptest
