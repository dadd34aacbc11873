// The open mode through the container tabs widget on a private X server:
// the mail mode (the open-mail action, drops, the command line) shows a
// container that holds a mail as a mail tab, the container mode (the add
// tab's menu, clicked and chosen with the keyboard, and the open-container
// action) always as a container tab whose view lists every file of it, a
// message that does not parse included.
#include <QApplication>
#include <QMenu>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "browser/ItemsWidget.h"
#include "browser/TableView.h"
#include "config/product.h"
#include "container/manager/workcopy.h"
#include "mail/MHTTabWidget.h"
#include "tests/app/tabs_fixture.h"
#include "tests/support/scopedenv.h"
#include "tests/support/xvfb_app.h"

namespace apptest {
namespace {

std::string CodeName() {
    WCHAR* code = nullptr;
    EXPECT_EQ(GetProductCodeName(&code), S_OK);
    std::string out = vyntest::Narrow(code);
    free(code);
    return out;
}

bool Lockable(const std::wstring& path) {
    int fd = -1;
    const HRESULT hr = LockContainerFile(path.c_str(), &fd);
    UnlockContainerFile(&fd);
    return hr == S_OK;
}

class OpenModeTest : public AppTest {
protected:
    void SetUp() override {
        std::string why;
        const bool onX = vyntest::EnsureXvfbApplication("app_openmode_test", "1024x768x24", &why);
        // The reply composer's folder goes below the private temporary
        // folder, which follows TMP: here, inside the test's folder.
        tmp_ = dir_.file("tmp");
        ASSERT_EQ(mkdir(tmp_.c_str(), 0700), 0);
        env_.Set("TMP", tmp_.c_str());
        AppTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        if (!onX)
            GTEST_SKIP() << "no X server (" << why << ")";
    }

    // A click on the add tab's button opens its menu (a popup of its own
    // event loop); Down and Return then choose its first entry, opening a
    // container. A press that comes right after the menu's last use can be
    // lost on the X server (seen now and then): the click is repeated once
    // when no menu showed.
    void ChooseFirstOfTheAddTabMenu() {
        QPushButton* add = tabs_->GetAddButton();
        ASSERT_NE(add, nullptr);
        ASSERT_TRUE(add->isVisible());
        bool chosen = false;
        QTimer poll;
        poll.setInterval(20);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu || menu != add->menu() || !menu->isVisible())
                return;
            poll.stop();
            QTest::keyClick(menu, Qt::Key_Down);
            QTest::keyClick(menu, Qt::Key_Return);
            chosen = true;
        });
        for (int attempt = 0; attempt < 2 && !chosen; ++attempt) {
            poll.start();
            QTest::mouseClick(add, Qt::LeftButton, {}, add->rect().center());
            WaitWithEvents([&] { return chosen; }, 3000);
            poll.stop();
        }
        EXPECT_TRUE(chosen) << "the add tab's menu did not show";
    }

    std::string tmp_;
    vyntest::ScopedEnv env_;
};

// The names the tab's detail view lists in its current folder, sorted.
std::vector<std::string> Listed(CContainerActionsWidget* page) {
    std::vector<std::string> names;
    CContainerItemsWidget* items = nullptr;
    if (!page || FAILED(page->GetItemsWidget(&items)) || !items || !items->GetTableView())
        return names;
    const QAbstractItemView* view = items->GetTableView();
    const QAbstractItemModel* model = view->model();
    if (!model)
        return names;
    const QModelIndex root = view->rootIndex();
    for (int row = 0; row < model->rowCount(root); ++row)
        names.push_back(model->index(row, 0, root).data().toString().toStdString());
    std::sort(names.begin(), names.end());
    return names;
}

// What the open mode makes of each kind of container: the mail mode (the
// open-mail action, drops, the command line) shows a mail in a mail tab, also
// a multipart that lost its boundary (read as one part); the container mode (the add tab's
// menu, the open-container action) always makes a container tab whose view
// lists every file, the message included, whatever the mail holds.
TEST_F(OpenModeTest, DecidesBetweenAMailTabAndAContainerTab) {
    const std::string sound = "From: Ann <ann@example.org>\r\nTo: Bob <bob@example.org>\r\n"
                              "Subject: Plans\r\nMIME-Version: 1.0\r\n"
                              "Content-Type: text/plain; charset=utf-8\r\n\r\nThe plans.\r\n";
    // A multipart without its boundary: read as one part, as other mail
    // readers read it, so that it still opens as a mail.
    const std::string broken = "Subject: Plans\r\nContent-Type: multipart/mixed\r\n\r\nx";
    enum Kind { kPlain, kSoundMail, kBrokenMail };
    enum Made { kNoTab, kContainerTab, kMailTab };
    enum Via { kCall, kAddTabMenu };
    const struct Case {
        Via via;
        CContainerOpenMode::eOpenMode mode;
        Kind kind;
        Made made;
    } cases[] = {
        {kCall, CContainerOpenMode::eOpenContainer, kPlain, kContainerTab},
        {kCall, CContainerOpenMode::eOpenMail, kPlain, kContainerTab},
        {kCall, CContainerOpenMode::eOpenContainer, kSoundMail, kContainerTab},
        {kCall, CContainerOpenMode::eOpenMail, kSoundMail, kMailTab},
        {kCall, CContainerOpenMode::eOpenContainer, kBrokenMail, kContainerTab},
        {kCall, CContainerOpenMode::eOpenMail, kBrokenMail, kMailTab},
        {kAddTabMenu, CContainerOpenMode::eOpenContainer, kSoundMail, kContainerTab},
        {kAddTabMenu, CContainerOpenMode::eOpenContainer, kBrokenMail, kContainerTab},
    };
    int number = 0;
    for (const Case& c : cases) {
        const std::string name = "mode" + std::to_string(number++) + ".vyn";
        SCOPED_TRACE(name + (c.via == kAddTabMenu ? " through the add tab's menu" : "") + " mode " +
                     std::to_string(c.mode) + " kind " + std::to_string(c.kind));
        CVynManager* made = MakeContainer(name);
        ASSERT_NE(made, nullptr);
        const std::string message = c.kind == kSoundMail ? sound : broken;
        if (c.kind != kPlain)
            WriteItem(made, "/message.mht", message);
        WriteItem(made, "/notes.txt", "notes");
        GUID id = IdOf(made);
        CVynManagerHandler::Instance()->UnregisterManager(&id);
        const std::string path = dir_.file(name);

        Answers answers({"OK"});
        QSignalSpy results(tabs_, &CContainerTabsWidget::createTabResult);
        if (c.via == kCall) {
            ASSERT_EQ(Open(path, 0, c.mode), S_OK);
        } else {
            user_.chosenPaths = {W(path)};
            ChooseFirstOfTheAddTabMenu();
            ASSERT_TRUE(WaitWithEvents([&] { return results.size() >= 1; }));
        }
        ASSERT_EQ(results.size(), 1);
        const HRESULT result = results.at(0).at(0).toInt();
        EXPECT_EQ(FAILED(result), c.made == kNoTab) << std::hex << result;
        ASSERT_EQ(ContainerTabs(), c.made == kNoTab ? 0 : 1);
        EXPECT_EQ(tabs_->BusyCount(), 0);
        if (c.made == kNoTab) {
            // The mail's error was shown and the container closed again.
            EXPECT_EQ(answers.asked.size(), 1u);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            EXPECT_TRUE(Lockable(W(path)));
            continue;
        }
        EXPECT_TRUE(answers.asked.empty());
        EXPECT_EQ(Tabs()->tabToolTip(0).toStdString(), path);
        if (c.made == kMailTab) {
            ASSERT_NE(qobject_cast<CMHTTabWidget*>(Tabs()->widget(0)), nullptr);
            EXPECT_EQ(Tabs()->tabText(0).toStdString(), "Plans");
        } else {
            ASSERT_NE(Page(0), nullptr);
            EXPECT_EQ(Tabs()->tabText(0).toStdString(), name);
            EXPECT_EQ(Title(), CodeName() + " - " + name);
            // Every file is listed, and the message reads back as it was
            // stored, parsed or not.
            const std::vector<std::string> expected =
                c.kind == kPlain ? std::vector<std::string>{"notes.txt"}
                                 : std::vector<std::string>{"message.mht", "notes.txt"};
            std::vector<std::string> listed;
            EXPECT_TRUE(WaitWithEvents([&] {
                listed = Listed(Page(0));
                return listed == expected;
            })) << listed.size()
                << " names listed";
            if (c.kind != kPlain) {
                EXPECT_EQ(ReadItem(ManagerOf(0), "/message.mht"), message);
            }
        }
        auto* button =
            qobject_cast<QPushButton*>(Tabs()->tabBar()->tabButton(0, QTabBar::RightSide));
        ASSERT_NE(button, nullptr);
        button->click();
        EXPECT_EQ(ContainerTabs(), 0);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(Lockable(W(path)));
    }
}

} // namespace
} // namespace apptest
