// The two item views over a real container: the watermark read back from the
// X server at scale factor 2, drags started by mouse events, synthetic drops
// from a container view and from the desktop (copy or move by modifiers,
// target folder by position and column), refusals while busy and on search
// results, the context menu, and bad drops: missing files, folders dropped
// into themselves, links (a loop, a dangling one, one to a file) and names
// the container cannot hold, each refused with its status while what was
// copied before stays. The detail view's sizes and dates (GNU du's rounding,
// the view's font metrics against its columns) as the user first sees them.
#include <QAccessible>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDrag>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QImage>
#include <QMimeData>
#include <QPainter>
#include <QScreen>
#include <QSignalSpy>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "browser/ItemsWidget.h"
#include "browser/ListView.h"
#include "browser/ModelSearch.h"
#include "browser/TableView.h"
#include "browser/VynMimeData.h"
#include "browser/internal/DragRunner.h"
#include "container/internal/kfsobject.h"
#include "container/kfsapi.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "tests/browser/views_fixture.h"
#include "tests/support/process.h"
#include "tests/support/text.h"

namespace browsertest {
namespace {

std::vector<QList<QUrl>> g_drags;

void RecordDrag(QDrag* drag) {
    g_drags.push_back(drag->mimeData()->urls());
}

bool ExistsOnDisk(const std::string& path) {
    struct stat st = {};
    return lstat(path.c_str(), &st) == 0;
}

void Settle() {
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
}

class Views : public ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        if (HasFatalFailure())
            return;
        Fill({"/dir/sub/", "/x.txt", "/y.txt"});
        ASSERT_NE(Load(), nullptr);
        g_drags.clear();
        previousRunner_ = SetDragRunner(RecordDrag);
    }
    void TearDown() override {
        SetDragRunner(previousRunner_);
        list_.reset();
        table_.reset();
        ModelTest::TearDown();
    }
    template <class V> V* Show(std::unique_ptr<V>* holder) {
        *holder = std::make_unique<V>(nullptr);
        V* view = holder->get();
        EXPECT_EQ(view->SetAbstractModel(wrapper_.get()), S_OK);
        view->resize(400, 300);
        view->show();
        Settle();
        return view;
    }
    QPoint At(QAbstractItemView* view, const std::string& path, int column = 0) {
        return view->visualRect(Find(path).siblingAtColumn(column)).center();
    }
    std::string Disk(const std::string& name, const std::string& bytes) {
        const std::string path = dir_.file(name);
        FILE* f = fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr) << path;
        if (f) {
            fwrite(bytes.data(), 1, bytes.size(), f);
            fclose(f);
        }
        return path;
    }
    std::unique_ptr<QMimeData> Desktop(const std::vector<std::string>& paths) {
        auto data = std::make_unique<QMimeData>();
        QList<QUrl> urls;
        for (const std::string& path : paths)
            urls.append(QUrl::fromLocalFile(QString::fromStdString(path)));
        data->setUrls(urls);
        return data;
    }
    std::unique_ptr<QMimeData> Items(const std::vector<std::string>& paths) {
        auto data = std::make_unique<CVynMimeData>();
        QList<QUrl> urls = {ContainerIdUrl(IdOf(manager_))};
        for (const std::string& path : paths)
            urls.append(ContainerPathUrl(QString::fromStdString(path)));
        data->setUrls(urls);
        return data;
    }
    struct Dropped {
        bool entered, moved, dropped;
        Qt::DropAction action;
    };
    Dropped Drop(QAbstractItemView* view, QPoint at, const QMimeData* data,
                 Qt::DropActions possible, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QWidget* port = view->viewport();
        QDragEnterEvent enter(at, possible, data, Qt::LeftButton, modifiers);
        QApplication::sendEvent(port, &enter);
        QDragMoveEvent move(at, possible, data, Qt::LeftButton, modifiers);
        QApplication::sendEvent(port, &move);
        QDropEvent drop(QPointF(at), possible, data, Qt::LeftButton, modifiers);
        if (enter.isAccepted())
            QApplication::sendEvent(port, &drop);
        Settle();
        return {enter.isAccepted(), move.isAccepted(), drop.isAccepted(), drop.dropAction()};
    }

    std::unique_ptr<CListView> list_;
    std::unique_ptr<CTableView> table_;
    DragRunner previousRunner_ = nullptr;
};

TEST_F(Views, TheWatermarkSitsInTheCornerAtItsLogicalSize) {
    if (!EnsureDisplayApp())
        GTEST_SKIP() << "needs an X server";
    CListView* view = Show(&list_);
    if (view->devicePixelRatio() != 2)
        GTEST_SKIP() << "the display does not scale by 2";
    QImage mark(200, 100, QImage::Format_RGB32);
    mark.fill(QColor(255, 0, 0));
    ASSERT_EQ(view->SetWatermark(QPixmap::fromImage(mark)), 0);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
    const QPoint origin = view->viewport()->mapTo(view, QPoint(0, 0)) * 2;
    const int right = origin.x() + view->viewport()->width() * 2;
    const int bottom = origin.y() + view->viewport()->height() * 2;
    // The server shows the window's content once it has been painted; wait
    // for the corner to change (at most 10 s), then judge the whole picture.
    QImage image;
    QElapsedTimer waited;
    waited.start();
    do {
        view->viewport()->update();
        QTest::qWait(20);
        image = view->screen()->grabWindow(view->winId()).toImage();
    } while (waited.elapsed() < 10000 &&
             (image.width() < right || image.height() < bottom ||
              image.pixelColor(right - 1, bottom - 1) != QColor(255, 0, 0)));
    ASSERT_GE(image.width(), right);
    ASSERT_GE(image.height(), bottom);
    auto red = [&](int x, int y) { return image.pixelColor(x, y) == QColor(255, 0, 0); };
    // 200 x 100 device pixels: 100 x 50 logical pixels, unscaled.
    EXPECT_TRUE(red(right - 1, bottom - 1));
    EXPECT_TRUE(red(right - 200, bottom - 100));
    EXPECT_TRUE(red(right - 100, bottom - 50));
    EXPECT_FALSE(red(right - 201, bottom - 1));
    EXPECT_FALSE(red(right - 1, bottom - 101));
    EXPECT_FALSE(red(origin.x() + 2, origin.y() + 2));
}

TEST_F(Views, ADragStartsOnceBeyondTheDragDistance) {
    CListView* view = Show(&list_);
    const QPoint start = At(view, "/x.txt");
    QWidget* port = view->viewport();
    QMouseEvent press(QEvent::MouseButtonPress, start, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(port, &press);
    QItemSelectionModel* selection = view->selectionModel();
    selection->select(Find("/x.txt"), QItemSelectionModel::Select);
    selection->select(Find("/y.txt"), QItemSelectionModel::Select);
    auto moveTo = [&](QPoint at) {
        QMouseEvent move(QEvent::MouseMove, at, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(port, &move);
    };
    moveTo(start + QPoint(1, 0));
    EXPECT_TRUE(g_drags.empty());
    const int far = QApplication::startDragDistance() + 2;
    moveTo(start + QPoint(far, 0));
    moveTo(start + QPoint(far + 3, 0));
    ASSERT_EQ(g_drags.size(), 1u);
    WCHAR id[40] = {};
    GUID current = {};
    CVynManagerHandler::Instance()->GetCurrentId(&current);
    FormatGuid(current, id, 40);
    const QList<QUrl>& urls = g_drags[0];
    ASSERT_EQ(urls.size(), 3);
    EXPECT_EQ(urls[0].path(QUrl::FullyDecoded), QString::fromWCharArray(id));
    EXPECT_EQ(urls[1].path(QUrl::FullyDecoded), "/x.txt");
    EXPECT_EQ(urls[2].path(QUrl::FullyDecoded), "/y.txt");
}

TEST_F(Views, DropsCopyOrMoveByModifiersAndSource) {
    CListView* view = Show(&list_);
    // Within the container: moved without a modifier (a real drag proposes a
    // move), copied with Control.
    Dropped d = Drop(view, At(view, "/dir"), Items({"/x.txt"}).get(), Qt::MoveAction);
    EXPECT_TRUE(d.dropped);
    EXPECT_EQ(CListView::LastDropAction(), 2);
    EXPECT_TRUE(InContainer(manager_, "/dir/x.txt"));
    EXPECT_FALSE(InContainer(manager_, "/x.txt"));
    Drop(view, At(view, "/dir"), Items({"/y.txt"}).get(), Qt::CopyAction | Qt::MoveAction,
         Qt::ControlModifier);
    EXPECT_EQ(CListView::LastDropAction(), 1);
    EXPECT_TRUE(InContainer(manager_, "/dir/y.txt"));
    EXPECT_TRUE(InContainer(manager_, "/y.txt"));

    // From the desktop: copied, or moved with Shift.
    const std::string kept = Disk("kept.txt", "kept"), gone = Disk("gone.txt", "gone");
    const QPoint empty(view->viewport()->width() - 5, view->viewport()->height() - 5);
    Drop(view, empty, Desktop({kept}).get(), Qt::CopyAction | Qt::MoveAction);
    EXPECT_EQ(ReadItem(manager_, "/kept.txt"), "kept");
    EXPECT_TRUE(ExistsOnDisk(kept));
    Drop(view, empty, Desktop({gone}).get(), Qt::CopyAction | Qt::MoveAction, Qt::ShiftModifier);
    EXPECT_EQ(ReadItem(manager_, "/gone.txt"), "gone");
    EXPECT_FALSE(ExistsOnDisk(gone));

    // Onto a file: into the folder the view shows.
    view->setRootIndex(Find("/dir"));
    FetchAll(Find("/dir"));
    Settle();
    Drop(view, At(view, "/dir/y.txt"), Desktop({Disk("third.txt", "3")}).get(),
         Qt::CopyAction | Qt::MoveAction);
    EXPECT_EQ(ReadItem(manager_, "/dir/third.txt"), "3");
}

TEST_F(Views, TheDetailViewMarksOnlyTheNameColumnButDropsIntoTheRow) {
    CTableView* view = Show(&table_);
    const std::string file = Disk("row.txt", "row");
    auto data = Desktop({file});
    QWidget* port = view->viewport();
    QDragEnterEvent enter(At(view, "/dir", 1), Qt::CopyAction, data.get(), Qt::LeftButton,
                          Qt::NoModifier);
    QApplication::sendEvent(port, &enter);
    QDragMoveEvent overSize(At(view, "/dir", 1), Qt::CopyAction, data.get(), Qt::LeftButton,
                            Qt::NoModifier);
    QApplication::sendEvent(port, &overSize);
    EXPECT_TRUE(view->selectionModel()->selectedIndexes().isEmpty());
    QDragMoveEvent overName(At(view, "/dir", 0), Qt::CopyAction, data.get(), Qt::LeftButton,
                            Qt::NoModifier);
    QApplication::sendEvent(port, &overName);
    EXPECT_TRUE(view->selectionModel()->isSelected(Find("/dir")));
    Drop(view, At(view, "/dir", 1), data.get(), Qt::CopyAction);
    EXPECT_EQ(ReadItem(manager_, "/dir/row.txt"), "row");
}

TEST_F(Views, DropsAreRefusedWhileBusyAndOnSearchResults) {
    CTableView* view = Show(&table_);
    auto data = Desktop({Disk("busy.txt", "b")});
    view->on_progressBarStarted();
    EXPECT_FALSE(Drop(view, At(view, "/dir"), data.get(), Qt::CopyAction).entered);
    view->on_progressBarEnded();
    EXPECT_TRUE(Drop(view, At(view, "/dir"), data.get(), Qt::CopyAction).entered);

    iAbstractModel* made = nullptr;
    ASSERT_EQ(CreateSearchModel(&made), S_OK);
    std::unique_ptr<iAbstractModel> search(made);
    CListView results(nullptr);
    ASSERT_EQ(results.SetAbstractModel(search.get()), S_OK);
    results.resize(200, 200);
    results.show();
    EXPECT_FALSE(Drop(&results, QPoint(10, 10), data.get(), Qt::CopyAction).entered);
    results.setModel(nullptr);
    search.reset();
    RunDeferredDeletes();
}

TEST_F(Views, TheContextMenuOnEmptySpaceClearsTheSelection) {
    CListView* view = Show(&list_);
    int asked = 0;
    QObject::connect(view, &CListView::contextMenuAsked,
                     [&asked](const QContextMenuEvent*) { ++asked; });
    view->selectionModel()->select(Find("/x.txt"), QItemSelectionModel::Select);
    QContextMenuEvent onItem(QContextMenuEvent::Mouse, At(view, "/x.txt"));
    QApplication::sendEvent(view->viewport(), &onItem);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(view->selectionModel()->hasSelection());
    QContextMenuEvent onSpace(QContextMenuEvent::Mouse, QPoint(view->viewport()->width() - 3,
                                                               view->viewport()->height() - 3));
    QApplication::sendEvent(view->viewport(), &onSpace);
    EXPECT_EQ(asked, 2);
    EXPECT_FALSE(view->selectionModel()->hasSelection());
}

TEST_F(Views, ADropOfSeveralItemsWritesTheCatalogueOnce) {
    CListView* view = Show(&list_);
    const QPoint root(view->viewport()->width() - 5, view->viewport()->height() - 5);
    const std::string a = Disk("a.bin", std::string(200000, 'a'));
    const std::string b = Disk("b.bin", std::string(200000, 'b'));
    ContainerHandle handle = nullptr;
    ASSERT_EQ(manager_->GetHandle(&handle), S_OK);
    CKfs* engine = dynamic_cast<CKfs*>(handle->container);
    ASSERT_NE(engine, nullptr);
    // Per progress report: '-' outside a batch, 'b' inside one with nothing
    // to commit yet, 'D' inside one with a commit due.
    std::string seen;
    clock_->onReport = [&] { seen += engine->InBatch() ? (engine->CommitDue() ? 'D' : 'b') : '-'; };
    Drop(view, root, Desktop({a, b}).get(), Qt::CopyAction);
    clock_->onReport = nullptr;
    // Every report ran inside a batch, and while the second file went in the
    // first one's change still waited for the request's single commit.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.find('-'), std::string::npos) << seen;
    EXPECT_EQ(seen.back(), 'D') << seen;
    EXPECT_FALSE(engine->InBatch());
    EXPECT_EQ(ReadItem(manager_, "/a.bin"), std::string(200000, 'a'));
    EXPECT_EQ(ReadItem(manager_, "/b.bin"), std::string(200000, 'b'));
}

// The statuses the boxes of refused drops showed.
std::string Shown(const Answers& answers) {
    std::string all;
    for (const Question& q : answers.asked)
        all += q.title + "|" + q.text + "|" + q.informative + "\n";
    return all;
}

TEST_F(Views, BadDropsAreRefusedWithTheirStatusesAndEarlierCopiesStay) {
    CListView* view = Show(&list_);
    const QPoint root(view->viewport()->width() - 5, view->viewport()->height() - 5);
    const std::string good = Disk("good.txt", "good");

    {
        // A list naming a missing file is refused whole: nothing is copied.
        Answers answers({});
        Drop(view, root, Desktop({good, dir_.file("missing.txt")}).get(), Qt::CopyAction);
        EXPECT_NE(Shown(answers).find("80070002"), std::string::npos) << Shown(answers);
        EXPECT_FALSE(InContainer(manager_, "/good.txt"));
    }
    {
        // A dangling link names nothing.
        const std::string dangling = dir_.file("dangling");
        ASSERT_EQ(symlink("nowhere", dangling.c_str()), 0);
        Answers answers({});
        Drop(view, root, Desktop({dangling}).get(), Qt::CopyAction);
        EXPECT_NE(Shown(answers).find("80070002"), std::string::npos) << Shown(answers);
        EXPECT_FALSE(InContainer(manager_, "/dangling"));
    }
    {
        // A folder dropped into its own subfolder: the user skips it.
        Answers answers({vyntest::Narrow(L"Skip")});
        FetchAll(Find("/dir"));
        view->setRootIndex(Find("/dir"));
        Settle();
        Drop(view, At(view, "/dir/sub"), Items({"/dir", "/x.txt"}).get(), Qt::MoveAction);
        view->setRootIndex(QModelIndex());
        Settle();
        EXPECT_EQ(answers.asked.size(), 1u);
        EXPECT_TRUE(InContainer(manager_, "/dir/sub"));
        EXPECT_FALSE(InContainer(manager_, "/dir/sub/dir"));
        EXPECT_TRUE(InContainer(manager_, "/dir/sub/x.txt"));
    }
    // A link to a file adds the file it names.
    const std::string link = dir_.file("link.txt");
    ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
    Drop(view, root, Desktop({link}).get(), Qt::CopyAction);
    EXPECT_EQ(ReadItem(manager_, "/link.txt"), "good");

    // A folder whose links lead back into it, and a folder holding a name
    // that is not text: each is refused with its status; the file copied
    // before it stays, nothing of the refused folder does.
    const std::string loop = dir_.file("loop");
    vyntest::RunProgram({"sh", "-c",
                         "mkdir -p \"$1/in\" && echo f > \"$1/in/f\" && ln -s .. \"$1/in/up\"",
                         "sh", loop});
    const std::string odd = dir_.file("odd");
    vyntest::RunProgram({"sh", "-c",
                         "mkdir -p \"$1\" && echo a > \"$1/a\" && echo x > \"$1/x$(printf "
                         "'\\377')y\"",
                         "sh", odd});
    struct Case {
        std::string folder, name, first;
    };
    for (const Case& c : {Case{loop, "/loop", "first.txt"}, Case{odd, "/odd", "before.txt"}}) {
        Answers answers({});
        const std::string first = Disk(c.first, c.first);
        Drop(view, root, Desktop({first, c.folder, good}).get(), Qt::CopyAction);
        EXPECT_EQ(answers.asked.size(), 1u) << c.name;
        EXPECT_EQ(ReadItem(manager_, "/" + c.first), c.first) << c.name;
        EXPECT_FALSE(InContainer(manager_, c.name)) << c.name;
        EXPECT_NE(Shown(answers).find("8061"), std::string::npos) << Shown(answers);
    }
    uint32_t count = 0;
    ContainerHandle handle = nullptr;
    ASSERT_EQ(manager_->GetHandle(&handle), S_OK);
    ASSERT_EQ(GetContainerItemCount(handle, &count), S_OK);
    EXPECT_LT(count, 20u);
}

// The detail view of a folder as the user first sees it, on the X server: the
// sizes as whole units with a partial unit rounded up (the counts checked
// against GNU du's rounding of files of the same sizes), every Modified text
// whole in its column (the view's own font metrics against the section's
// width), and the last column reaching the view's right edge. A folder
// browsed to later, full of files, shows its dates whole too.
class DetailView : public ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        if (HasFatalFailure())
            return;
        Fill({"/small2/d7/e3/f5/", "/notes.txt"});
    }
    void TearDown() override {
        window_.reset();
        ModelTest::TearDown();
    }
    // The item widget in detail mode in a window of the width, shown.
    CContainerItemsWidget* Show(int width) {
        iAbstractModel* model = nullptr;
        EXPECT_EQ(CreateFolderModel(manager_, &model), S_OK);
        EXPECT_EQ(model->Refresh(), S_OK);
        window_ = std::make_unique<QWidget>();
        auto* items = new CContainerItemsWidget(window_.get());
        EXPECT_EQ(items->Init(), S_OK);
        EXPECT_EQ(items->SetViewMode(1), S_OK);
        const GUID id = IdOf(manager_);
        EXPECT_EQ(items->SetModel(model, &id), S_OK);
        window_->resize(width, 400);
        items->resize(width, 400);
        window_->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
        Settle();
        return items;
    }
    // The rows of the folder the table shows: its column texts as the view's
    // delegate writes them, and whether the column's section holds it whole.
    struct Cell {
        std::string text;
        bool whole;
    };
    static std::vector<Cell> Column(CTableView* table, int column) {
        QAbstractItemModel* model = table->model();
        const QModelIndex root = table->rootIndex();
        while (model->canFetchMore(root))
            model->fetchMore(root);
        auto* delegate = qobject_cast<QStyledItemDelegate*>(table->itemDelegate());
        EXPECT_NE(delegate, nullptr);
        // The style's text margin on each side of a cell.
        const int margin =
            table->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, table) + 1;
        const int room = table->header()->sectionSize(column) - 2 * margin;
        const QFontMetrics metrics(table->font());
        std::vector<Cell> cells;
        for (int row = 0; row < model->rowCount(root); ++row) {
            const QVariant value = model->index(row, column, root).data();
            if (!value.isValid())
                continue;
            const QString text = delegate->displayText(value, table->locale());
            cells.push_back(
                {text.toStdString(), metrics.horizontalAdvance(text) <= room &&
                                         metrics.elidedText(text, Qt::ElideRight, room) == text});
        }
        return cells;
    }
    // GNU du's count of blocks of the size for a file of that many bytes.
    std::string Du(uint64_t bytes, const char* block) {
        const std::string path = dir_.write("du-" + std::to_string(bytes), "");
        EXPECT_EQ(truncate(path.c_str(), off_t(bytes)), 0);
        const auto result = vyntest::RunProgram(
            {"du", "--apparent-size", std::string("--block-size=") + block, path});
        EXPECT_EQ(result.exitCode, 0);
        return result.output.substr(0, result.output.find('\t'));
    }
    std::unique_ptr<QWidget> window_;
};

TEST_F(DetailView, SizesRoundUpOnlyAPartialUnitAndDatesShowWhole) {
    if (!EnsureDisplayApp())
        GTEST_SKIP() << "no X server could be started";
    struct Size {
        uint64_t bytes;
        const char* shown;
        const char* block; // du's unit for the count, none below 1 KB
    };
    const Size sizes[] = {
        {0, "0 bytes", nullptr},    {1, "1 bytes", nullptr}, {1023, "1023 bytes", nullptr},
        {1024, "1 KB", "1K"},       {1025, "2 KB", "1K"},    {2048, "2 KB", "1K"},
        {1048575, "1024 KB", "1K"}, {1048576, "1 MB", "1M"}, {1048577, "2 MB", "1M"},
    };
    for (const Size& size : sizes)
        WriteItem(manager_, "/small2/d7/e3/f5/size" + std::to_string(size.bytes) + ".bin",
                  std::string(size.bytes, 'x'));
    CContainerItemsWidget* items = Show(900);
    CTableView* table = items->GetTableView();
    QHeaderView* header = table->header();
    ASSERT_EQ(header->count(), 4);
    // The root's dates are whole, and the columns fill the view.
    for (const Cell& cell : Column(table, 3))
        EXPECT_TRUE(cell.whole) << cell.text << " in " << header->sectionSize(3);
    EXPECT_GE(header->length(), table->viewport()->width());
    EXPECT_GE(header->sectionSize(0), 150);

    ASSERT_EQ(items->BrowseToPath(QStringLiteral("/small2/d7/e3/f5")), S_OK);
    Settle();
    const std::vector<Cell> dates = Column(table, 3);
    EXPECT_EQ(dates.size(), std::size(sizes));
    for (const Cell& cell : dates)
        EXPECT_TRUE(cell.whole) << cell.text << " in " << header->sectionSize(3);
    std::map<std::string, std::string> shown;
    QAbstractItemModel* model = table->model();
    for (int row = 0; row < model->rowCount(table->rootIndex()); ++row) {
        const QModelIndex index = model->index(row, 0, table->rootIndex());
        shown[index.data().toString().toStdString()] =
            index.siblingAtColumn(1).data().toString().toStdString();
    }
    for (const Size& size : sizes) {
        SCOPED_TRACE(size.bytes);
        EXPECT_EQ(shown["size" + std::to_string(size.bytes) + ".bin"], size.shown);
        if (size.block) {
            const std::string count = Du(size.bytes, size.block);
            EXPECT_EQ(std::string(size.shown), count + (size.block[1] == 'K' ? " KB" : " MB"));
        }
    }
    for (const Cell& cell : Column(table, 1))
        EXPECT_TRUE(cell.whole) << cell.text << " in " << header->sectionSize(1);
}

// A narrow view keeps every column's texts whole (the view scrolls sideways)
// rather than cutting the dates.
TEST_F(DetailView, ANarrowViewStillShowsWholeDates) {
    if (!EnsureDisplayApp())
        GTEST_SKIP() << "no X server could be started";
    WriteItem(manager_, "/small2/d7/e3/f5/file0.bin", "x");
    CContainerItemsWidget* items = Show(260);
    ASSERT_EQ(items->BrowseToPath(QStringLiteral("/SMALL2/d7/E3/f5/")), S_OK);
    Settle();
    CTableView* table = items->GetTableView();
    const std::vector<Cell> dates = Column(table, 3);
    ASSERT_EQ(dates.size(), 1u);
    EXPECT_TRUE(dates[0].whole) << dates[0].text << " in " << table->header()->sectionSize(3);
}

// A screen reader reads each cell of the detail view as the view shows it:
// the dates as the delegate writes them in the view's locale, never the
// date's own form, in a folder and in search results alike.
TEST_F(DetailView, AScreenReaderReadsEachCellAsShown) {
    if (!EnsureDisplayApp())
        GTEST_SKIP() << "no X server could be started";
    WriteItem(manager_, "/small2/report.txt", "figures");
    CContainerItemsWidget* items = Show(900);
    ASSERT_EQ(items->BrowseToPath(QStringLiteral("/small2")), S_OK);
    Settle();
    CTableView* table = items->GetTableView();
    auto* delegate = qobject_cast<QStyledItemDelegate*>(table->itemDelegate());
    ASSERT_NE(delegate, nullptr);
    auto expectCellsAsShown = [&](const char* where, int dateColumn) {
        SCOPED_TRACE(where);
        QAbstractItemModel* model = table->model();
        const QModelIndex root = table->rootIndex();
        while (model->canFetchMore(root))
            model->fetchMore(root);
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(table);
        ASSERT_NE(face, nullptr);
        QAccessibleTableInterface* cells = face->tableInterface();
        ASSERT_NE(cells, nullptr);
        ASSERT_GT(model->rowCount(root), 0);
        int dates = 0;
        for (int row = 0; row < model->rowCount(root); ++row) {
            for (int column = 0; column < model->columnCount(root); ++column) {
                const QVariant value = model->index(row, column, root).data();
                QAccessibleInterface* cell = cells->cellAt(row, column);
                ASSERT_NE(cell, nullptr) << row << ", " << column;
                const QString shown =
                    value.isValid() ? delegate->displayText(value, table->locale()) : QString();
                EXPECT_EQ(cell->text(QAccessible::Name).toStdString(), shown.toStdString())
                    << row << ", " << column;
                dates += column == dateColumn && value.type() == QVariant::DateTime;
            }
        }
        EXPECT_GT(dates, 0) << "no date was read";
    };
    expectCellsAsShown("folder", 3);
    QSignalSpy done(items, &CContainerItemsWidget::processing);
    items->on_actionSearch(L"report*");
    ASSERT_TRUE(WaitWithEvents([&] { return done.count() == 2; }));
    Settle();
    expectCellsAsShown("search results", 3);
}

} // namespace
} // namespace browsertest
