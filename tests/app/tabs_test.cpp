// The container tabs widget over real containers: opening into a tab (busy
// display, title, tool tip, close button), a path already open or still being
// opened, files that cannot be opened as containers (one message that names
// the file and the reason, no tab, no job), a container whose access is
// refused (its instance closed and gone, the file free again), closing tabs
// by their close buttons and Ctrl+W, a close whose write back fails (reported,
// the working copy kept), inactivity sealing, and containers that hold a mail
// (opened for their mail: a mail tab titled by the subject; a broken mail
// reported, no tab, the file free again).
#include <QAbstractItemView>
#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTabBar>
#include <QToolButton>

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>

#include "app/BusyTexts.h"
#include "browser/ItemsWidget.h"
#include "config/product.h"
#include "container/manager/workcopy.h"
#include "mail/MHTTabWidget.h"
#include "tests/app/tabs_fixture.h"
#include "tests/support/accessibility.h"
#include "tests/support/bytes.h"
#include "tests/support/scopedenv.h"
#include "tests/support/trace_capture.h"

namespace apptest {
namespace {

using TabsTest = AppTest;

using Busy = std::pair<int, uint>;

std::vector<Busy> BusyOf(const QSignalSpy& spy) {
    std::vector<Busy> out;
    for (const QList<QVariant>& call : spy)
        out.emplace_back(call.at(0).toInt(), call.at(1).toUInt());
    return out;
}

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

TEST_F(TabsTest, OpensIntoATabBeforeTheAddTabAndSelectsItWhenOpenedAgain) {
    const std::string path = MakeClosed("first.vyn", {"/a.txt"});
    QSignalSpy busy(tabs_, &CContainerTabsWidget::processing);
    QSignalSpy results(tabs_, &CContainerTabsWidget::createTabResult);
    ASSERT_EQ(Open(path), S_OK);
    ASSERT_EQ(ContainerTabs(), 1);
    EXPECT_EQ(results.takeFirst().at(0).toInt(), S_OK);
    EXPECT_EQ(BusyOf(busy),
              (std::vector<Busy>{{TRUE, kBusyOpening}, {TRUE, kBusyOpeningContents}, {FALSE, 0}}));
    EXPECT_EQ(Tabs()->tabText(0).toStdString(), "first.vyn");
    EXPECT_EQ(Tabs()->tabToolTip(0).toStdString(), path);
    EXPECT_NE(Tabs()->tabBar()->tabButton(0, QTabBar::RightSide), nullptr);
    EXPECT_EQ(Tabs()->currentIndex(), 0);
    EXPECT_EQ(Title(), CodeName() + " - first.vyn");
    // The add tab stays last and disabled.
    EXPECT_FALSE(Tabs()->isTabEnabled(1));
    EXPECT_NE(Tabs()->tabBar()->tabButton(1, QTabBar::LeftSide), nullptr);

    const std::string other = MakeClosed("second.vyn");
    ASSERT_EQ(Open(other), S_OK);
    ASSERT_EQ(ContainerTabs(), 2);
    EXPECT_EQ(Tabs()->currentIndex(), 1);
    busy.clear();
    results.clear();
    Answers answers({});
    EXPECT_EQ(Open(path), E_FILE_EXISTS);
    EXPECT_EQ(ContainerTabs(), 2);
    EXPECT_EQ(Tabs()->currentIndex(), 0);
    EXPECT_EQ(BusyOf(busy), (std::vector<Busy>{{FALSE, 0}}));
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results.takeFirst().at(0).toInt(), E_FILE_EXISTS);
    EXPECT_TRUE(answers.asked.empty());
    EXPECT_EQ(tabs_->BusyCount(), 0);
}

// The busy display ("Opening the container") stays until the new tab's
// view has painted its first rows: when it goes, the rows are on the screen.
TEST_F(TabsTest, TheBusyDisplayEndsOnlyOnceTheFirstRowsArePainted) {
    const std::string path = MakeClosed("painted.vyn", {"/a.txt", "/b/"});
    // Paint events of the views' viewports, counted as they arrive.
    struct PaintCounter : QObject {
        std::map<QObject*, int> paints;
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::Paint)
                ++paints[watched];
            return false;
        }
    } counter;
    qApp->installEventFilter(&counter);
    int paintedWhenDone = -1;
    QObject::connect(tabs_, &CContainerTabsWidget::processing, [&](BOOL busy, uint) {
        if (busy || ContainerTabs() == 0)
            return;
        CContainerItemsWidget* items = nullptr;
        if (FAILED(Page(0)->GetItemsWidget(&items)))
            return;
        auto* view = qobject_cast<QAbstractItemView*>(items->currentWidget());
        const QModelIndex first = view->model()->index(0, 0, view->rootIndex());
        paintedWhenDone = view->visualRect(first).isValid() ? counter.paints[view->viewport()] : 0;
    });
    ASSERT_EQ(Open(path), S_OK);
    qApp->removeEventFilter(&counter);
    ASSERT_EQ(ContainerTabs(), 1);
    EXPECT_GT(paintedWhenDone, 0) << "the busy display ended before the first rows were painted";
}

TEST_F(TabsTest, APathStillOpeningIsNotOpenedTwiceAndTheBusyStateEndsOnce) {
    const std::string path = MakeClosed("twice.vyn", {"/a.txt"});
    QSignalSpy busy(tabs_, &CContainerTabsWidget::processing);
    QSignalSpy results(tabs_, &CContainerTabsWidget::createTabResult);
    ASSERT_EQ(tabs_->openContainerInTab(0, W(path).c_str(), -1, CContainerOpenMode::eOpenMail),
              S_OK);
    // The job runs: the same path again starts nothing and leaves the busy
    // display on.
    EXPECT_EQ(tabs_->openContainerInTab(0, W(path).c_str(), -1, CContainerOpenMode::eOpenMail),
              E_FILE_EXISTS);
    EXPECT_EQ(tabs_->PendingCount(), 1);
    EXPECT_EQ(BusyOf(busy), (std::vector<Busy>{{TRUE, kBusyOpening}}));
    ASSERT_TRUE(WaitWithEvents([&] { return results.size() == 2; }));
    EXPECT_EQ(results.at(0).at(0).toInt(), E_FILE_EXISTS);
    EXPECT_EQ(results.at(1).at(0).toInt(), S_OK);
    EXPECT_EQ(ContainerTabs(), 1);
    EXPECT_EQ(tabs_->PendingCount(), 0);
    EXPECT_EQ(tabs_->BusyCount(), 0);
    const std::vector<Busy> seen = BusyOf(busy);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), Busy{FALSE, 0}), 1);
    EXPECT_EQ(seen.back(), (Busy{FALSE, 0}));
}

TEST_F(TabsTest, AFileThatCannotBeAContainerIsNamedOnceWithTheReasonAndGetsNoTab) {
    const std::string held = MakeClosed("held.vyn");
    // Another opener holds this one.
    CContainerInstance holder(window_.get());
    ASSERT_EQ(holder.Init(window_.get(), W(held).c_str()), S_OK);
    ASSERT_EQ(holder.Open(), S_OK);
    const std::string folder = dir_.file("a folder.vyn");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    struct Case {
        std::string path;
        std::string reason;
    };
    const Case cases[] = {
        {dir_.file("missing.vyn"), "cannot find the file"},
        {folder, "is a folder"},
        {dir_.write("notes.vyn", "plain text, no container\n"), "is not a container"},
        {dir_.write("empty.vyn", ""), "is not a container"},
        {held, "used by another process"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Answers answers({});
        QSignalSpy results(tabs_, &CContainerTabsWidget::createTabResult);
        const HRESULT hr = Open(c.path);
        EXPECT_TRUE(FAILED(hr));
        ASSERT_EQ(answers.asked.size(), 1u);
        const std::string shown = answers.asked[0].text + " " + answers.asked[0].informative;
        EXPECT_NE(shown.find(c.path), std::string::npos) << shown;
        EXPECT_NE(shown.find(c.reason), std::string::npos) << shown;
        EXPECT_EQ(browsertest::StatusSaid(answers.asked[0], hr), "");
        EXPECT_EQ(browsertest::CodeShown(answers.asked[0]), "");
        EXPECT_EQ(ContainerTabs(), 0);
        ASSERT_EQ(results.size(), 1);
        EXPECT_EQ(results.at(0).at(0).toInt(), hr);
        EXPECT_TRUE(user_.statusBoxes.empty());
        EXPECT_EQ(tabs_->BusyCount(), 0);
    }
    EXPECT_EQ(holder.Close(), S_OK);
}

// Files a user may take for a container, chosen in the open dialog of the
// program's two ways to open one (the start page's "Open container" and
// "Open a secure mail"). Files of other kinds (text, a saved mail, an empty
// file, random bytes, another program's compound file made by libgsf) are
// no containers; a container cut short (as an interrupted copy leaves it) or
// whose header's first FAT-sector slot is damaged is a damaged one. The
// opening check says so in one box that names the file, the reason in words
// and no status code (a reason without words is left out). A container that
// lost only its last sector has all the check reads: its opening finds the
// damage and asks whether to open it read-only, in words too (closed
// unanswered here: no tab).
TEST_F(TabsTest, AFileOfAnotherKindOrADamagedContainerIsSaidSoInWordsOnBothOpenPaths) {
    if (!vyntest::HaveProgram("gsf"))
        GTEST_SKIP() << "gsf (Debian package libgsf-bin) is not installed";
    // A container whose directory grows past its first 100,000 bytes: a large
    // file first, then many small ones.
    std::mt19937 random(20261215);
    std::string noise(200000, '\0');
    for (char& c : noise)
        c = static_cast<char>(random());
    CVynManager* made = MakeContainer("whole.vyn");
    ASSERT_NE(made, nullptr);
    WriteItem(made, "/noise.bin", noise);
    for (int i = 0; i < 300; ++i)
        WriteItem(made, "/f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
    GUID id = IdOf(made);
    CVynManagerHandler::Instance()->UnregisterManager(&id);
    const std::string whole = vyntest::ReadFile(dir_.file("whole.vyn"));
    ASSERT_GT(whole.size(), 100000u + 4096u);
    const auto cut = [&](size_t length) {
        return dir_.write("cut" + std::to_string(length) + ".vyn", whole.substr(0, length));
    };
    // The header's first FAT-sector slot (offset 0x4C) naming no sector, and
    // a sector far beyond the file's end.
    const auto slot = [&](const std::string& name, uint32_t value) {
        std::string bytes = whole;
        for (int i = 0; i < 4; ++i)
            bytes[0x4C + i] = static_cast<char>(value >> (8 * i));
        return dir_.write(name, bytes);
    };
    // The root entry's child (offset 0x4C of the first directory entry) naming
    // an entry far beyond the directory.
    const auto lostChild = [&](const std::string& name) {
        std::string bytes = whole;
        const size_t sectorSize = size_t{1} << static_cast<uint8_t>(bytes[0x1E]);
        const size_t directory = static_cast<uint8_t>(bytes[0x30]) |
                                 static_cast<size_t>(static_cast<uint8_t>(bytes[0x31])) << 8;
        const size_t child = (directory + 1) * sectorSize + 0x4C;
        for (int i = 0; i < 4; ++i)
            bytes[child + i] = static_cast<char>(0x00FFFFF0u >> (8 * i));
        return dir_.write(name, bytes);
    };
    const std::string other = dir_.file("other.doc");
    ASSERT_EQ(vyntest::RunProgram({"gsf", "createole", other, dir_.write("note.txt", "a note\n"),
                                   dir_.write("sheet.csv", noise.substr(0, 9000))})
                  .exitCode,
              0);
    enum Said { kNotContainer, kDamaged, kNotOpened, kDamagedAsked };
    const char* const kWords[] = {" is not a container", " is damaged", " could not be opened"};
    const struct {
        std::string path;
        Said said;
    } cases[] = {
        {dir_.write("notes.txt", "plain text, no container\n"), kNotContainer},
        {dir_.write("message.eml", "From: Ann <ann@example.org>\r\nTo: bob@example.org\r\n"
                                   "Subject: Plans\r\n\r\nThe plans.\r\n"),
         kNotContainer},
        {dir_.write("empty.vyn", ""), kNotContainer},
        {dir_.write("random.vyn", noise.substr(0, 65536)), kNotContainer},
        {other, kNotContainer},
        {cut(8), kDamaged},   // the signature alone
        {cut(300), kDamaged}, // inside the header
        {cut(512), kDamaged},
        {cut(4096), kDamaged},
        {cut(100000), kDamaged},
        {cut(whole.size() - 4096), kDamagedAsked},
        {slot("no-fat.vyn", 0xFFFFFFFFu), kDamaged},
        {slot("far-fat.vyn", 0x00FFFFF0u), kDamaged},
        {lostChild("lost-child.vyn"), kDamaged},
    };
    for (const auto mode : {CContainerOpenMode::eOpenContainer, CContainerOpenMode::eOpenMail}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path + (mode == CContainerOpenMode::eOpenMail ? " as a mail" : ""));
            Answers answers({});
            user_.boxes.clear();
            QSignalSpy results(tabs_, &CContainerTabsWidget::createTabResult);
            user_.chosenPaths = {W(c.path)};
            if (tabs_->openContainerInTab(0, nullptr, -1, mode) == S_OK) {
                EXPECT_TRUE(WaitWithEvents([&] { return results.size() >= 1; }));
            }
            ASSERT_EQ(results.size(), 1);
            const HRESULT hr = results.at(0).at(0).toInt();
            EXPECT_TRUE(FAILED(hr));
            EXPECT_EQ(ContainerTabs(), 0);
            EXPECT_TRUE(user_.statusBoxes.empty());
            EXPECT_EQ(tabs_->BusyCount(), 0);
            if (c.said == kDamagedAsked) {
                EXPECT_TRUE(answers.asked.empty());
                ASSERT_EQ(user_.boxes.size(), 1u);
                const Question asked = {vyntest::Narrow(user_.boxes[0].caption.c_str()),
                                        vyntest::Narrow(user_.boxes[0].text.c_str()),
                                        "",
                                        {},
                                        QMessageBox::Question};
                EXPECT_NE(asked.text.find("container file is damaged"), std::string::npos)
                    << asked.text;
                EXPECT_NE(asked.text.find("read-only?"), std::string::npos) << asked.text;
                EXPECT_EQ(browsertest::CodeShown(asked), "");
                continue;
            }
            EXPECT_TRUE(user_.boxes.empty());
            ASSERT_EQ(answers.asked.size(), 1u);
            const Question& box = answers.asked[0];
            const std::string shown = box.text + " " + box.informative;
            for (int said = kNotContainer; said <= kNotOpened; ++said)
                EXPECT_EQ(shown.find(c.path + kWords[said]) != std::string::npos, said == c.said)
                    << shown;
            EXPECT_EQ(browsertest::CodeShown(box), "");
            EXPECT_EQ(browsertest::StatusSaid(box, hr), "");
        }
    }
}

TEST_F(TabsTest, ARefusedOpenLeavesNoInstanceAndTheFileFree) {
    user_.addWrappings = vyntest::ScriptedKfsUser::GenerateKeyAndTestAccess;
    const std::string path = MakeClosed("refused.vyn");
    user_.promptResult = E_DENIED;
    QSignalSpy results(tabs_, &CContainerTabsWidget::createTabResult);
    QSignalSpy last(tabs_, &CContainerTabsWidget::lastTabRemoved);
    Answers answers({});
    ASSERT_EQ(Open(path), S_OK);
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results.at(0).at(0).toInt(), E_DENIED);
    EXPECT_EQ(ContainerTabs(), 0);
    EXPECT_EQ(last.size(), 1);
    // The opening reported the refusal itself, once.
    EXPECT_EQ(user_.statusBoxes.size() + answers.asked.size(), 1u);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(tabs_->findChildren<CContainerInstance*>().isEmpty());
    EXPECT_TRUE(Lockable(W(path)));
    EXPECT_EQ(tabs_->PendingCount(), 0);
    EXPECT_EQ(tabs_->BusyCount(), 0);
}

TEST_F(TabsTest, ClosingByButtonAndShortcutKeepsTheTabsAndTitleRight) {
    const std::vector<std::string> names = {"c0.vyn", "c1.vyn", "c2.vyn", "c3.vyn"};
    std::vector<std::string> paths;
    for (const std::string& name : names) {
        paths.push_back(MakeClosed(name));
        ASSERT_EQ(Open(paths.back()), S_OK);
    }
    ASSERT_EQ(ContainerTabs(), 4);
    // A change made in the second tab goes back into its file on closing.
    WriteItem(ManagerOf(1), "/kept.txt", "kept bytes");
    // Close buttons name their tab by container id; unknown ids close nothing.
    Tabs()->tabCloseRequestedWithGuid(QStringLiteral("{00000000-1111-2222-3333-444444444444}"));
    Tabs()->tabCloseRequestedWithGuid(QStringLiteral("not an id"));
    EXPECT_EQ(ContainerTabs(), 4);

    Tabs()->setCurrentIndex(2);
    QSignalSpy busy(tabs_, &CContainerTabsWidget::processing);
    auto* button = qobject_cast<QPushButton*>(Tabs()->tabBar()->tabButton(2, QTabBar::RightSide));
    ASSERT_NE(button, nullptr);
    button->click();
    EXPECT_EQ(BusyOf(busy), (std::vector<Busy>{{TRUE, kBusyClosing}, {FALSE, 0}}));
    ASSERT_EQ(ContainerTabs(), 3);
    EXPECT_EQ(Tabs()->currentIndex(), 1);
    EXPECT_EQ(Tabs()->tabText(1).toStdString(), "c1.vyn");
    EXPECT_EQ(Title(), CodeName() + " - c1.vyn");
    EXPECT_TRUE(Lockable(W(paths[2])));

    // Ctrl+W closes the current tab, then the rest.
    QSignalSpy last(tabs_, &CContainerTabsWidget::lastTabRemoved);
    for (int left = 2; left >= 0; --left) {
        window_->activateWindow();
        QTest::keyClick(window_.get(), Qt::Key_W, Qt::ControlModifier);
        ASSERT_EQ(ContainerTabs(), left);
    }
    EXPECT_EQ(last.size(), 1);
    EXPECT_EQ(Title(), CodeName());
    for (const std::string& path : paths)
        EXPECT_TRUE(Lockable(W(path))) << path;
    CVynManager reopened;
    ASSERT_EQ(reopened.Open(W(paths[1]).c_str(), nullptr, nullptr, 0), S_OK);
    DWORD exists = 0;
    EXPECT_EQ(reopened.ItemExists(L"/kept.txt", &exists), S_OK);
    EXPECT_EQ(exists, 1u);
    reopened.Close(0);
}

TEST_F(TabsTest, AFailedWriteBackIsReportedAndTheWorkingCopyKept) {
    const std::string path = MakeClosed("lost.vyn");
    ASSERT_EQ(Open(path), S_OK);
    ASSERT_EQ(ContainerTabs(), 1);
    CContainerInstance* instance = nullptr;
    ASSERT_EQ(tabs_->GetTabContainerInstance(Tabs()->widget(0), &instance), S_OK);
    if (!instance->UsesWorkingCopy())
        GTEST_SKIP() << "working copies are switched off";
    const std::string working = vyntest::Narrow(instance->GetWorkingPath());
    WriteItem(ManagerOf(0), "/change.txt", "a change");
    // The container's place is taken by a folder that nothing can replace.
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    dir_.write("lost.vyn/inside", "x");
    QSignalSpy last(tabs_, &CContainerTabsWidget::lastTabRemoved);
    Answers answers({});
    window_->activateWindow();
    QTest::keyClick(window_.get(), Qt::Key_W, Qt::ControlModifier);
    EXPECT_EQ(ContainerTabs(), 0);
    EXPECT_EQ(last.size(), 1);
    ASSERT_EQ(answers.asked.size(), 1u);
    const std::string shown = answers.asked[0].text + " " + answers.asked[0].informative;
    EXPECT_NE(shown.find(path), std::string::npos) << shown;
    EXPECT_NE(answers.asked[0].title.find(Text(0x1101E0).substr(0, 15)), std::string::npos)
        << answers.asked[0].title;
    // The change survives in the working copy beside the container.
    struct stat st = {};
    ASSERT_EQ(stat(working.c_str(), &st), 0) << working;
    EXPECT_GT(st.st_size, 0);
    CVynManager kept;
    ASSERT_EQ(kept.Open(W(working).c_str(), nullptr, nullptr, 0), S_OK);
    DWORD exists = 0;
    EXPECT_EQ(kept.ItemExists(L"/change.txt", &exists), S_OK);
    EXPECT_EQ(exists, 1u);
    kept.Close(0);
}

// A tab works on the container's working copy, but the container's own file
// is what must never be added to it: adding that file asks the question of a
// source that holds the container, and a cancel leaves the container as it
// was.
TEST_F(TabsTest, TheContainersOwnFileIsNotAddedToItsTabUnasked) {
    const std::string path = MakeClosed("self.vyn");
    ASSERT_FALSE(path.empty());
    ASSERT_EQ(Open(path), S_OK);
    CVynManager* manager = ManagerOf(0);
    ASSERT_NE(manager, nullptr);
    auto root = Object("/", eFileObjectContainer, manager);
    auto own = Object(path, eFileObjectDisk);
    QList<CAbstractFile*> list{own.get()};
    GUID id = TabId(0);
    browsertest::Answers answers({Text(0x20002)});
    EXPECT_EQ(files_->CopyItems(&list, root.get(), &id, FALSE), E_CANCEL);
    ASSERT_EQ(answers.asked.size(), 1u);
    EXPECT_EQ(answers.asked[0].icon, QMessageBox::Critical);
    EXPECT_FALSE(InContainer(manager, "/self.vyn"));
}

TEST_F(TabsTest, InactivitySealingSealsOnlyWhenAContainerIsModified) {
    vyntest::ScopedTraceCapture trace;
    ASSERT_EQ(trace.status(), S_OK);
    ASSERT_EQ(Open(MakeClosed("quiet.vyn")), S_OK);
    ASSERT_EQ(Open(MakeClosed("busy.vyn")), S_OK);
    QSignalSpy busy(tabs_, &CContainerTabsWidget::processing);
    QSignalSpy finished(tabs_, &CContainerTabsWidget::sealingFinished);
    tabs_->on_sealContainers_triggered();
    EXPECT_EQ(finished.size(), 1);
    EXPECT_TRUE(busy.isEmpty());

    WriteItem(ManagerOf(1), "/new.txt", "new");
    GUID* ids = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(tabs_->CollectModifiedContainerIds(&ids, &count), S_OK);
    ASSERT_EQ(count, 1u);
    const GUID busyId = TabId(1);
    EXPECT_EQ(memcmp(&ids[0], &busyId, sizeof busyId), 0);
    free(ids);
    tabs_->on_sealContainers_triggered();
    ASSERT_TRUE(WaitWithEvents([&] { return finished.size() == 2; }));
    const std::vector<Busy> seen = BusyOf(busy);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), (Busy{TRUE, kBusySealing}));
    EXPECT_EQ(seen.back(), (Busy{FALSE, 0}));
    const std::wstring traced = trace.Finish();
    EXPECT_NE(traced.find(L"Starting inactivity sealing of container : "), std::wstring::npos)
        << vyntest::Narrow(traced);
    EXPECT_NE(traced.find(L"busy.vyn"), std::wstring::npos);
    EXPECT_EQ(traced.find(L"quiet.vyn"), std::wstring::npos);
}

TEST_F(TabsTest, PathsComeFromTheUserOrTheCallerForOpeningAndCreating) {
    QSignalSpy results(tabs_, &CContainerTabsWidget::createTabResult);
    QSignalSpy last(tabs_, &CContainerTabsWidget::lastTabRemoved);
    // The path dialog cancelled: no tab, no message, the cancel reported.
    Answers answers({});
    EXPECT_EQ(tabs_->openContainerInTab(0, nullptr, -1, CContainerOpenMode::eOpenContainer),
              E_CANCEL);
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results.takeFirst().at(0).toInt(), E_CANCEL);
    EXPECT_EQ(last.size(), 1);
    EXPECT_TRUE(answers.asked.empty());
    EXPECT_EQ(tabs_->openContainerInTab(-1, nullptr, -1, CContainerOpenMode::eOpenContainer),
              E_INVALIDARG);
    results.clear();

    // A new container at a path the user chose, and one at the caller's path.
    user_.chosenPaths = {W(dir_.file("chosen"))};
    ASSERT_EQ(tabs_->openContainerInTab(1, nullptr, -1, CContainerOpenMode::eOpenContainer), S_OK);
    ASSERT_TRUE(WaitWithEvents([&] { return results.size() == 1; }));
    ASSERT_EQ(Open(dir_.file("given.vyn"), 1), S_OK);
    // An existing container the user chose to open.
    user_.chosenPaths = {W(MakeClosed("picked.vyn", {"/p.txt"}))};
    ASSERT_TRUE(results.size() == 2);
    ASSERT_EQ(tabs_->openContainerInTab(0, nullptr, -1, CContainerOpenMode::eOpenContainer), S_OK);
    ASSERT_TRUE(WaitWithEvents([&] { return results.size() == 3; }));
    for (const QList<QVariant>& result : results)
        EXPECT_EQ(result.at(0).toInt(), S_OK);
    ASSERT_EQ(ContainerTabs(), 3);
    EXPECT_EQ(Tabs()->tabText(0).toStdString(), "chosen.vyn");
    EXPECT_EQ(Tabs()->tabText(1).toStdString(), "given.vyn");
    EXPECT_EQ(Tabs()->tabText(2).toStdString(), "picked.vyn");
    EXPECT_TRUE(InContainer(ManagerOf(2), "/p.txt"));

    DWORD mode = 0;
    EXPECT_EQ(tabs_->GetViewMode(nullptr), E_INVALIDARG);
    EXPECT_EQ(tabs_->GetViewMode(&mode), S_OK);
    CContainerItemsWidget* items = nullptr;
    ASSERT_EQ(Page(Tabs()->currentIndex())->GetItemsWidget(&items), S_OK);
    DWORD tabMode = 0;
    ASSERT_EQ(items->GetViewMode(&tabMode), S_OK);
    EXPECT_EQ(mode, tabMode);
    ASSERT_EQ(items->SetViewMode(tabMode == 1 ? 2 : 1), S_OK);
    EXPECT_EQ(tabs_->GetViewMode(&mode), S_OK);
    EXPECT_EQ(mode, tabMode == 1 ? 2u : 1u);
    ASSERT_EQ(tabs_->RetranslateTabs(), S_OK);
    const QList<QAction*> actions = tabs_->GetAddButton()->menu()->actions();
    ASSERT_EQ(actions.size(), 2);
    EXPECT_EQ(actions[0]->text().toStdString(), Text(0x110034));
    EXPECT_EQ(actions[1]->text().toStdString(), Text(0x11002F));
}

TEST_F(TabsTest, AWidgetGoneWhileItsJobRunsLeavesTheJobItsInstance) {
    const std::string path = MakeClosed("orphan.vyn", {"/a.txt"});
    ASSERT_EQ(tabs_->openContainerInTab(0, W(path).c_str(), -1, CContainerOpenMode::eOpenMail),
              S_OK);
    const QList<CContainerInstance*> running = tabs_->findChildren<CContainerInstance*>();
    ASSERT_EQ(running.size(), 1);
    QPointer<CContainerInstance> instance(running[0]);
    delete tabs_;
    tabs_ = nullptr;
    // The job ends on an instance that still lives, which then closes the
    // container and goes.
    EXPECT_TRUE(WaitWithEvents([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return instance.isNull();
    }));
    EXPECT_TRUE(Lockable(W(path)));
}

TEST_F(TabsTest, CloseDownWritesEveryContainerBack) {
    std::vector<std::string> paths;
    for (const char* name : {"d0.vyn", "d1.vyn"}) {
        paths.push_back(MakeClosed(name));
        ASSERT_EQ(Open(paths.back()), S_OK);
    }
    for (int i = 0; i < 2; ++i)
        WriteItem(ManagerOf(i), "/closing.txt", "written at close-down");
    ASSERT_EQ(tabs_->CloseAllTabs(), S_OK);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(tabs_->GetTabWidget(), nullptr);
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(Lockable(W(path)));
        CVynManager reopened;
        ASSERT_EQ(reopened.Open(W(path).c_str(), nullptr, nullptr, 0), S_OK);
        EXPECT_EQ(ReadItem(&reopened, "/closing.txt"), "written at close-down");
        reopened.Close(0);
    }
}

TEST_F(TabsTest, AMailOpensInAMailTab) {
    const std::string mail = "From: Ann <ann@example.org>\r\nTo: Bob <bob@example.org>\r\n"
                             "Subject: Plans\r\nMIME-Version: 1.0\r\n"
                             "Content-Type: multipart/alternative; boundary=\"BB\"\r\n\r\n"
                             "--BB\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                             "The plans.\r\n--BB--\r\n";
    struct Case {
        const char* name;
        std::string message;
    } cases[] = {{"mail.vyn", mail},
                 // Without its boundary the multipart is one part: a mail.
                 {"odd.vyn", "Subject: Plans\r\nContent-Type: multipart/mixed\r\n\r\nx"}};
    // The reply composer's folder goes below the private temporary folder,
    // which follows TMP: here, inside the test's folder.
    const char* tmp = getenv("TMP");
    const std::string oldTmp = tmp ? tmp : "";
    setenv("TMP", dir_.path().c_str(), 1);
    struct RestoreTmp {
        bool had;
        std::string value;
        ~RestoreTmp() {
            if (had)
                setenv("TMP", value.c_str(), 1);
            else
                unsetenv("TMP");
        }
    } restore{tmp != nullptr, oldTmp};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CVynManager* made = MakeContainer(c.name);
        ASSERT_NE(made, nullptr);
        WriteItem(made, "/message.mht", c.message);
        WriteItem(made, "/notes.txt", "notes");
        GUID id = IdOf(made);
        CVynManagerHandler::Instance()->UnregisterManager(&id);
        const std::string path = dir_.file(c.name);
        Answers answers({"OK"});
        ASSERT_EQ(Open(path, 0, CContainerOpenMode::eOpenMail), S_OK);
        ASSERT_EQ(ContainerTabs(), 1);
        EXPECT_TRUE(answers.asked.empty());
        auto* tab = qobject_cast<CMHTTabWidget*>(Tabs()->widget(0));
        ASSERT_NE(tab, nullptr);
        EXPECT_EQ(tab->count(), 2);
        EXPECT_EQ(Tabs()->tabText(0).toStdString(), "Plans");
        EXPECT_EQ(Title(), CodeName() + " - Plans");
        EXPECT_NE(ManagerOf(0), nullptr);
        EXPECT_EQ(tabs_->RetranslateTabs(), S_OK);
        auto* button =
            qobject_cast<QPushButton*>(Tabs()->tabBar()->tabButton(0, QTabBar::RightSide));
        ASSERT_NE(button, nullptr);
        button->click();
        EXPECT_EQ(ContainerTabs(), 0);
        EXPECT_TRUE(Lockable(W(path)));
        EXPECT_EQ(vyntest::RunProgram({"find", dir_.path(), "-path", "*/MailReplyTmp/*"}).output,
                  "");
    }
}

// Folders below dir_ whose path with the file name has `total` characters,
// no component longer than 200: the relative folder path (ending in "/").
std::string DeepFolders(const std::string& base, size_t total, size_t nameLength, char fill) {
    std::string relative;
    size_t length = base.size() + 1;
    while (length + nameLength < total) {
        const size_t part = std::min<size_t>(200, total - length - nameLength - 1);
        relative += std::string(std::max<size_t>(part, 1), fill) + "/";
        length += std::max<size_t>(part, 1) + 1;
        if (mkdir((base + "/" + relative).c_str(), 0700) != 0)
            return std::string();
    }
    return relative;
}

// Paths far past 260 characters and up to near the system's limit open into
// tabs; a file name too long for its working copy's name (5 characters
// longer) is refused with the reason, not as an uninitialised instance.
TEST_F(TabsTest, ContainersInDeepFoldersOpenAndANameTooLongForItsCopyIsNamed) {
    struct Case {
        size_t total;     // characters of the container's path
        size_t name;      // of its file name
        HRESULT expected; // of the opening
    };
    const Case cases[] = {
        {dir_.path().size() + 1 + 200 + 1 + 9, 9, S_OK}, // one folder of 200 characters
        {1000, 9, S_OK},
        {259, 9, S_OK},
        {260, 9, S_OK},
        {261, 40, S_OK},
        // Near the system's limit: the working copy and the copy's part file
        // beside the container have longer names than the container.
        {PATH_MAX - 100, 9, S_OK},
        {400, NAME_MAX - 5, S_OK},
        {400, NAME_MAX - 4, HResultFromErrno(ENAMETOOLONG)},
    };
    int tabs = 0;
    char fill = 'a';
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.total) + " " + std::to_string(c.name));
        const std::string folders = DeepFolders(dir_.path(), c.total, c.name, fill++);
        ASSERT_FALSE(folders.empty());
        const std::string name = std::string(c.name - 4, 'n') + ".vyn";
        const std::string path = MakeClosed(folders + name, {"/a.txt"});
        ASSERT_EQ(path.size(), c.total);
        Answers answers({});
        QSignalSpy results(tabs_, &CContainerTabsWidget::createTabResult);
        ASSERT_EQ(Open(path), S_OK);
        ASSERT_EQ(results.size(), 1);
        EXPECT_EQ(results.takeFirst().at(0).toInt(), c.expected);
        if (c.expected == S_OK) {
            EXPECT_TRUE(answers.asked.empty());
            ASSERT_EQ(ContainerTabs(), ++tabs);
            EXPECT_EQ(Tabs()->tabToolTip(tabs - 1).toStdString(), path);
            EXPECT_TRUE(InContainer(ManagerOf(tabs - 1), "/a.txt"));
        } else {
            // The engine's failure box names the status; the file is free again.
            ASSERT_EQ(user_.statusBoxes.size(), 1u);
            EXPECT_EQ(user_.statusBoxes[0].code, c.expected);
            user_.statusBoxes.clear();
            EXPECT_EQ(ContainerTabs(), tabs);
            EXPECT_TRUE(Lockable(W(path)));
        }
    }
}

// A "$" in a folder's name is part of the name: the container there opens
// into a tab (the check before the opening reads its id from that very file,
// not from wherever an environment variable of the same name would lead).
TEST_F(TabsTest, AContainerInAFolderWhoseNameHoldsADollarOpensInATab) {
    vyntest::ScopedEnv env;
    env.Set("VYN_ELSEWHERE", "elsewhere");
    int tabs = 0;
    for (const char* folder : {"$HOME", "${VYN_ELSEWHERE}", "price$5", "$"}) {
        SCOPED_TRACE(folder);
        ASSERT_EQ(mkdir(dir_.file(folder).c_str(), 0700), 0);
        const std::string path = MakeClosed(std::string(folder) + "/box.vyn", {"/a.txt"});
        ASSERT_FALSE(path.empty());
        Answers answers({});
        QSignalSpy results(tabs_, &CContainerTabsWidget::createTabResult);
        ASSERT_EQ(Open(path), S_OK);
        ASSERT_EQ(results.size(), 1);
        EXPECT_EQ(results.takeFirst().at(0).toInt(), S_OK);
        EXPECT_TRUE(answers.asked.empty());
        EXPECT_TRUE(user_.statusBoxes.empty());
        ASSERT_EQ(ContainerTabs(), ++tabs);
        EXPECT_EQ(Tabs()->tabToolTip(tabs - 1).toStdString(), path);
        EXPECT_TRUE(InContainer(ManagerOf(tabs - 1), "/a.txt"));
    }
}

// An open container's tab as a screen reader finds it in the window, in the
// Details view and in the Icons view: every field, button and list named (the
// location bar, the search field and the view by what they are for), and no
// description in markup.
TEST_F(TabsTest, AnOpenTabHasNoUnnamedFieldOrButton) {
    ASSERT_EQ(Open(MakeClosed("named.vyn", {"/a.txt", "/docs/"})), S_OK);
    ASSERT_EQ(ContainerTabs(), 1);
    CContainerItemsWidget* items = nullptr;
    ASSERT_EQ(Page(0)->GetItemsWidget(&items), S_OK);
    const struct {
        const char* button;
        const char* view;
    } views[] = {{"viewListButton", "CTableView"}, {"viewIconsButton", "CListView"}};
    for (const auto& v : views) {
        SCOPED_TRACE(v.button);
        auto* button = Page(0)->findChild<QToolButton*>(QLatin1String(v.button));
        ASSERT_NE(button, nullptr);
        if (button->isEnabled())
            QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_STREQ(items->currentWidget()->metaObject()->className(), v.view);
        ASSERT_FALSE(Text(0x1102DB).empty());
        EXPECT_EQ(vyntest::AccessibleName(items->currentWidget()), Text(0x1102DB));
        EXPECT_TRUE(vyntest::AccessiblyReached(items->currentWidget(), window_.get()));
        EXPECT_EQ(vyntest::UnreadableWidgets(window_.get()), std::vector<std::string>{});
    }
    const std::pair<const char*, uint32_t> fields[] = {{"currentPathLineEdit", 0x110062},
                                                       {"searchLineEdit", 0x11004D}};
    for (const auto& field : fields) {
        SCOPED_TRACE(field.first);
        auto* edit = Page(0)->findChild<QLineEdit*>(QLatin1String(field.first));
        ASSERT_NE(edit, nullptr);
        ASSERT_FALSE(Text(field.second).empty());
        EXPECT_EQ(vyntest::AccessibleName(edit), Text(field.second));
        EXPECT_TRUE(vyntest::AccessiblyReached(edit, window_.get()));
    }
}

} // namespace
} // namespace apptest
