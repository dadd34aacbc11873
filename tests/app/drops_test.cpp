// Drops on the container tabs built from real "text/uri-list" data as a
// desktop file manager sends it (percent-encoded local-file URLs, CRLF
// separated) and from the browser's own item data: container files dropped
// on the empty strip or the add button open each in a tab of their own;
// container items are refused there; files and items dropped on a tab's title
// go into its current folder; a drag that hovers over another tab makes it
// current; search results, the add tab, the items' own tab and items of a
// container no tab holds are refused.
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QUrl>

#include "browser/ItemsWidget.h"
#include "browser/VynMimeData.h"
#include "tests/app/tabs_fixture.h"

namespace apptest {
namespace {

using DropsTest = AppTest;

// What a file manager puts on a drag of local files.
std::unique_ptr<QMimeData> DesktopFiles(const std::vector<std::string>& paths) {
    QByteArray list;
    for (const std::string& path : paths)
        list += QUrl::fromLocalFile(QString::fromStdString(path)).toEncoded() + "\r\n";
    auto data = std::make_unique<QMimeData>();
    data->setData(QStringLiteral("text/uri-list"), list);
    return data;
}

// Items dragged out of a container tab.
std::unique_ptr<QMimeData> ContainerItems(const GUID& id, const std::vector<QString>& paths) {
    auto data = std::make_unique<CVynMimeData>();
    QList<QUrl> urls{ContainerIdUrl(id)};
    for (const QString& path : paths)
        urls.append(ContainerPathUrl(path));
    data->setUrls(urls);
    return data;
}

// The events go to the widget itself, not on to its parents as a real drag's
// would: each widget's own answer is checked.
struct Outcome {
    bool accepted;
    Qt::DropAction action;
};

Outcome Enter(QWidget* target, const QMimeData* data, QPoint at = QPoint(1, 1)) {
    QDragEnterEvent event(at, Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton,
                          Qt::NoModifier);
    static_cast<QObject*>(target)->event(&event);
    return {event.isAccepted(), event.dropAction()};
}

Outcome Move(QWidget* target, const QMimeData* data, QPoint at) {
    QDragMoveEvent event(at, Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
    static_cast<QObject*>(target)->event(&event);
    return {event.isAccepted(), event.dropAction()};
}

Outcome Drop(QWidget* target, const QMimeData* data, QPoint at) {
    QDropEvent event(at, Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
    static_cast<QObject*>(target)->event(&event);
    return {event.isAccepted(), event.dropAction()};
}

QPoint TabCentre(QTabBar* bar, int index) {
    return bar->tabRect(index).center();
}

TEST_F(DropsTest, ContainerFilesDroppedBesideTheTabsOpenEachInItsOwnTab) {
    const std::vector<std::string> paths = {
        MakeClosed("plain.vyn"), MakeClosed("with space & 100%.vyn"), MakeClosed("été #1.vyn")};
    auto data = DesktopFiles(paths);
    ASSERT_TRUE(data->data("text/uri-list").contains("%25")); // percent-encoded as sent
    QTabWidget* tabs = Tabs();
    const Outcome entered = Enter(tabs, data.get());
    EXPECT_TRUE(entered.accepted);
    EXPECT_EQ(entered.action, Qt::IgnoreAction);
    const QPoint strip(tabs->tabBar()->width() + 5, tabs->tabBar()->height() / 2);
    const Outcome over = Move(tabs, data.get(), strip);
    EXPECT_TRUE(over.accepted);
    EXPECT_EQ(over.action, Qt::CopyAction);
    EXPECT_FALSE(Move(tabs, data.get(), QPoint(5, tabs->height() - 5)).accepted);

    QSignalSpy results(tabs_, &CContainerTabsWidget::createTabResult);
    EXPECT_TRUE(Drop(tabs, data.get(), strip).accepted);
    ASSERT_TRUE(WaitWithEvents([&] { return results.size() == 3; }));
    ASSERT_EQ(ContainerTabs(), 3);
    std::vector<std::string> titles;
    for (int i = 0; i < 3; ++i)
        titles.push_back(Tabs()->tabText(i).toStdString());
    std::sort(titles.begin(), titles.end());
    EXPECT_EQ(titles,
              (std::vector<std::string>{"plain.vyn", "with space & 100%.vyn", "été #1.vyn"}));
}

TEST_F(DropsTest, TheAddButtonOpensDesktopFilesAndRefusesContainerItems) {
    const std::string path = MakeClosed("button.vyn", {"/x.txt"});
    QPushButton* add = tabs_->GetAddButton();
    ASSERT_NE(add, nullptr);
    auto files = DesktopFiles({path});
    const Outcome entered = Enter(add, files.get());
    EXPECT_TRUE(entered.accepted);
    EXPECT_EQ(entered.action, Qt::MoveAction);
    QSignalSpy results(tabs_, &CContainerTabsWidget::createTabResult);
    EXPECT_TRUE(Drop(add, files.get(), QPoint(1, 1)).accepted);
    ASSERT_TRUE(WaitWithEvents([&] { return results.size() == 1; }));
    ASSERT_EQ(ContainerTabs(), 1);
    auto items = ContainerItems(TabId(0), {QStringLiteral("/x.txt")});
    EXPECT_FALSE(Enter(add, items.get()).accepted);
    EXPECT_FALSE(Enter(Tabs(), items.get()).accepted);
}

TEST_F(DropsTest, ADroppedMissingFileIsNamedOnceAndOpensNothing) {
    const std::string missing = dir_.file("gone 50%.vyn");
    auto files = DesktopFiles({missing});
    Answers answers({});
    QSignalSpy results(tabs_, &CContainerTabsWidget::createTabResult);
    EXPECT_TRUE(Drop(tabs_->GetAddButton(), files.get(), QPoint(1, 1)).accepted);
    ASSERT_EQ(results.size(), 1);
    ASSERT_EQ(answers.asked.size(), 1u);
    const std::string shown = answers.asked[0].text + " " + answers.asked[0].informative;
    EXPECT_NE(shown.find(missing), std::string::npos) << shown;
    EXPECT_EQ(ContainerTabs(), 0);
}

TEST_F(DropsTest, DroppedOnATabTitleFilesAreCopiedAndItemsMovedIntoItsFolder) {
    ASSERT_EQ(Open(MakeClosed("a.vyn", {"/x.txt", "/y.txt"})), S_OK);
    ASSERT_EQ(Open(MakeClosed("b.vyn", {"/in/"})), S_OK);
    auto* bar = qobject_cast<_CTabBar*>(Tabs()->tabBar());
    ASSERT_NE(bar, nullptr);
    CVynManager* a = ManagerOf(0);
    CVynManager* b = ManagerOf(1);
    Answers answers({});

    // Desktop files onto b's title: copied.
    const std::string note = dir_.write("note.txt", "desktop note");
    auto files = DesktopFiles({note});
    EXPECT_TRUE(Enter(bar, files.get()).accepted);
    const Outcome overB = Move(bar, files.get(), TabCentre(bar, 1));
    EXPECT_TRUE(overB.accepted);
    EXPECT_EQ(overB.action, Qt::CopyAction);
    EXPECT_FALSE(Move(bar, files.get(), TabCentre(bar, 2)).accepted); // the add tab
    EXPECT_TRUE(Drop(bar, files.get(), TabCentre(bar, 1)).accepted);
    EXPECT_TRUE(InContainer(b, "/note.txt"));
    EXPECT_EQ(ReadItem(b, "/note.txt"), "desktop note");

    // a's items dragged over b: b becomes current after the hover time, the
    // items move.
    Tabs()->setCurrentIndex(0);
    auto items = ContainerItems(TabId(0), {QStringLiteral("/x.txt")});
    EXPECT_TRUE(Enter(bar, items.get()).accepted);
    EXPECT_EQ(bar->SourceTab(), 0);
    EXPECT_FALSE(Move(bar, items.get(), TabCentre(bar, 0)).accepted); // their own tab
    const Outcome moving = Move(bar, items.get(), TabCentre(bar, 1));
    EXPECT_TRUE(moving.accepted);
    EXPECT_EQ(moving.action, Qt::MoveAction);
    EXPECT_TRUE(bar->HoverTimerActive());
    QMetaObject::invokeMethod(bar, "_on_timeout");
    EXPECT_EQ(Tabs()->currentIndex(), 1);
    EXPECT_TRUE(Drop(bar, items.get(), TabCentre(bar, 1)).accepted);
    EXPECT_TRUE(InContainer(b, "/x.txt"));
    EXPECT_FALSE(InContainer(a, "/x.txt"));
    EXPECT_TRUE(InContainer(a, "/y.txt"));

    // Items of a container that no tab holds are refused.
    for (const Question& q : answers.asked)
        ADD_FAILURE() << q.title << ": " << q.text << " " << q.informative;
    const GUID stranger = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
    auto foreign = ContainerItems(stranger, {QStringLiteral("/y.txt")});
    EXPECT_FALSE(Enter(bar, foreign.get()).accepted);
}

TEST_F(DropsTest, ATabShowingSearchResultsRefusesDrops) {
    ASSERT_EQ(Open(MakeClosed("found.vyn", {"/match.txt"})), S_OK);
    CContainerActionsWidget* page = Page(0);
    ASSERT_NE(page, nullptr);
    QSignalSpy done(page, &CContainerActionsWidget::processing);
    auto* field = page->findChild<QLineEdit*>(QStringLiteral("searchLineEdit"));
    ASSERT_NE(field, nullptr);
    field->setText(QStringLiteral("match"));
    emit field->returnPressed();
    ASSERT_TRUE(WaitWithEvents([&] { return done.count() == 2; }));
    auto* bar = qobject_cast<_CTabBar*>(Tabs()->tabBar());
    auto files = DesktopFiles({dir_.write("n.txt", "n")});
    EXPECT_TRUE(Enter(bar, files.get()).accepted);
    EXPECT_FALSE(Move(bar, files.get(), TabCentre(bar, 0)).accepted);
}

} // namespace
} // namespace apptest
