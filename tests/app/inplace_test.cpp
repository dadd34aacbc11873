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

class InPlaceTest : public AppTest {
protected:
    void SetUp() override {
        std::string why;
        onX_ = vyntest::EnsureXvfbApplication("app_inplace_test", "1024x768x24", &why);
        why_ = why;
        // The program's own temporary folder, inside the test's.
        tmp_ = dir_.file("tmp");
        bin_ = dir_.file("bin");
        log_ = dir_.file("opened.log");
        ASSERT_EQ(mkdir(tmp_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(bin_.c_str(), 0700), 0);
        env_.Set("TMP", tmp_.c_str());
        // The opener Qt picks on an unknown desktop: xdg-open from PATH.
        for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                                 "GNOME_DESKTOP_SESSION_ID", "XDG_SESSION_DESKTOP", "BROWSER"})
            env_.Set(name, nullptr);
        const char* path = getenv("PATH");
        env_.Set("PATH", (bin_ + ":" + (path ? path : "/usr/bin:/bin")).c_str());
        // The stand-in opener: the file of the URL gets a line at its end
        // (the editor's save), then its path is logged.
        const std::string script =
            "#!/bin/sh\n"
            "p=$(python3 -c 'import sys,urllib.parse as u; "
            "print(u.unquote(u.urlparse(sys.argv[1]).path))' \"$1\") || exit 1\n"
            "printf '" +
            std::string("appended by the outside editor\\n") + "' >> \"$p\" || exit 1\n" +
            "printf '%s\\n' \"$p\" >> '" + log_ + "'\n";
        {
            std::ofstream out(bin_ + "/xdg-open", std::ios::binary);
            out << script;
        }
        ASSERT_EQ(chmod((bin_ + "/xdg-open").c_str(), 0700), 0);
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
    std::string why_, tmp_, bin_, log_, trigger_;
    vyntest::ScopedEnv env_;
    int extracts_ = 0;
};

TEST_F(InPlaceTest, ASaveJustBeforeTheTabClosesArrivesInTheContainer) {
    const std::string path = MakeClosed("edit.vyn", {"/two/", "/two/a.txt"});
    ASSERT_FALSE(path.empty());
    ASSERT_EQ(Open(path), S_OK);
    ASSERT_EQ(ContainerTabs(), 1);
    Pick(0, L"/two", L"/two/a.txt", Text(kModifyWith));
    ASSERT_TRUE(WaitWithEvents([&] { return Opened().size() == 1; }));
    const std::string copy = Opened()[0];
    EXPECT_EQ(ReadAll(copy), std::string("bytes of /two/a.txt") + kAppended);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(QMetaObject::invokeMethod(tabs_, "_on_tabCloseRequested_triggered", Q_ARG(int, 0)));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(ContainerTabs(), 0);
    EXPECT_FALSE(Exists(copy));
    EXPECT_EQ(Sha256(Extract(path, "/two/a.txt")),
              Sha256Of(std::string("bytes of /two/a.txt") + kAppended));
}

} // namespace
} // namespace apptest
