// The search-result model over items of a real folder model, watched by Qt's
// QAbstractItemModelTester: batches, sorting without folder grouping,
// renames reported rather than made, results dropped under a path with their
// persistent indexes following, and the data of folder results.
#include <QSignalSpy>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "browser/ModelSearch.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "tests/browser/views_fixture.h"
#include "tests/support/text.h"

namespace browsertest {
namespace {

// The fixture builds search results from the items of the folder model that ModelTest loads, so
// each test fills that model before calling Search. results_ is the Qt side of search_ and does
// not own it.
class SearchModel : public ModelTest {
protected:
    // The folder model's items for the paths, as the search results.
    void Search(const std::vector<std::string>& paths, bool withTester = true) {
        ASSERT_NE(Load(), nullptr);
        QList<CVynItem*> results;
        for (const std::string& path : paths) {
            CVynItem* item = nullptr;
            // Each path must resolve to an item of the folder model. A missing one fails here and
            // names the path.
            ASSERT_EQ(model_->FindItem(W(path).c_str(), &item), S_OK) << path;
            results.append(item);
        }
        iAbstractModel* made = nullptr;
        ASSERT_EQ(CreateSearchModel(&made), S_OK);
        search_.reset(made);
        QAbstractItemModel* qt = nullptr;
        search_->GetModel(&qt);
        results_ = static_cast<CModelSearch*>(qt);
        // The tester is attached before SetResults, so it also checks the signals that setting the
        // results emits.
        if (withTester)
            searchTester_ = std::make_unique<QAbstractItemModelTester>(
                qt, QAbstractItemModelTester::FailureReportingMode::Fatal);
        ASSERT_EQ(results_->SetResults(&results), S_OK);
    }
    // The tester goes first because it still watches the model that search_ hands out. Deferred
    // deletes then run before the base fixture tears down.
    void TearDown() override {
        searchTester_.reset();
        search_.reset();
        RunDeferredDeletes();
        ModelTest::TearDown();
    }
    // Only rows fetched so far count, so the tests call FetchResults before reading columns.
    std::vector<std::string> Column(int column) {
        std::vector<std::string> texts;
        for (int row = 0; row < results_->rowCount(); ++row)
            texts.push_back(results_->index(row, column).data().toString().toStdString());
        return texts;
    }
    // Each fetchMore loads one batch. The loop ends once canFetchMore reports nothing left.
    void FetchResults() {
        while (results_->canFetchMore(QModelIndex()))
            results_->fetchMore(QModelIndex());
    }

    std::unique_ptr<iAbstractModel> search_;
    CModelSearch* results_ = nullptr;
    std::unique_ptr<QAbstractItemModelTester> searchTester_;
};

TEST_F(SearchModel, ResultsAreOfferedInBatches) {
    std::vector<std::string> paths;
    for (int i = 0; i < 120; ++i)
        paths.push_back("/r/f" + std::to_string(1000 + i));
    Fill(paths);
    // Without the tester, which fetches on its own (see AttachTester).
    Search(paths, false);
    std::vector<int> batches;
    while (results_->canFetchMore(QModelIndex())) {
        const int before = results_->rowCount();
        results_->fetchMore(QModelIndex());
        batches.push_back(results_->rowCount() - before);
    }
    // The 120 results arrive as a batch of 50, then the remaining 70; each entry is the rowCount
    // gained by one fetchMore.
    EXPECT_EQ(batches, (std::vector<int>{50, 70}));
    // The results are flat: a result row has no children and nothing to fetch under it.
    EXPECT_FALSE(results_->canFetchMore(results_->index(0, 0)));
    EXPECT_EQ(results_->rowCount(results_->index(0, 0)), 0);
    QStringList all;
    ASSERT_EQ(results_->GetPaths(&all), S_OK);
    EXPECT_EQ(all.size(), 120);
    // The tester is attached only now, after every batch is loaded, so it checks the finished
    // model without fetching on its own.
    searchTester_ = std::make_unique<QAbstractItemModelTester>(
        results_, QAbstractItemModelTester::FailureReportingMode::Fatal);
}

TEST_F(SearchModel, SortingMixesFoldersAndFiles) {
    Fill({"/z/mid/", "/a/large.txt", "/b/small.txt"});
    AddFile("/z/mid/inside", 500);
    AddFile("/a/large.txt", 5000);
    Search({"/z/mid", "/a/large.txt", "/b/small.txt"});
    FetchResults();
    results_->sort(1, Qt::AscendingOrder);
    // The folder "mid" sorts between the two files rather than ahead of them: sorting puts no
    // folders first.
    EXPECT_EQ(Column(0), (std::vector<std::string>{"small.txt", "mid", "large.txt"}));
    results_->sort(4, Qt::AscendingOrder);
    EXPECT_EQ(Column(4), (std::vector<std::string>{"/a/large.txt", "/b/small.txt", "/z/mid"}));
    // Row 2 after the ascending sort on column 4 is "/z/mid". The persistent index follows it to
    // row 0 when the order is reversed, keeping column 3.
    QPersistentModelIndex mid(results_->index(2, 3));
    results_->sort(4, Qt::DescendingOrder);
    EXPECT_EQ(Column(4), (std::vector<std::string>{"/z/mid", "/b/small.txt", "/a/large.txt"}));
    EXPECT_EQ(mid.row(), 0);
    EXPECT_EQ(mid.column(), 3);
    results_->sort(5, Qt::AscendingOrder); // no such column: nothing
    EXPECT_EQ(Column(4)[0], "/z/mid");
    int row = 0;
    // FindRow answers S_OK with -1 when nothing matches. The second lookup shows the path
    // comparison is case-sensitive.
    ASSERT_EQ(results_->FindRow(L"/b/small.txt", &row), S_OK);
    EXPECT_EQ(row, 1);
    ASSERT_EQ(results_->FindRow(L"/B/small.txt", &row), S_OK);
    EXPECT_EQ(row, -1);
}

TEST_F(SearchModel, RenamesAreReportedNotMade) {
    Fill({"/d/old.txt"});
    Search({"/d/old.txt"});
    FetchResults();
    QSignalSpy renamed(results_, &CModelSearch::itemRenamed);
    // Edits in another column, or edits under a role other than EditRole, are refused, and no
    // signal is sent.
    EXPECT_FALSE(results_->setData(results_->index(0, 1), "x", Qt::EditRole));
    EXPECT_FALSE(results_->setData(results_->index(0, 0), "x", Qt::DisplayRole));
    EXPECT_TRUE(results_->setData(results_->index(0, 0), "new.txt", Qt::EditRole));
    // The accepted edit only emits itemRenamed with the old path and the new name. The row still
    // shows "old.txt", and the container keeps the item.
    ASSERT_EQ(renamed.count(), 1);
    EXPECT_EQ(renamed[0][0].toString(), "/d/old.txt");
    EXPECT_EQ(renamed[0][1].toString(), "new.txt");
    EXPECT_EQ(results_->index(0, 0).data().toString(), "old.txt");
    EXPECT_TRUE(InContainer(manager_, "/d/old.txt"));
}

TEST_F(SearchModel, ResultsUnderAPathAreDroppedAndIndexesFollow) {
    Fill({"/a/x.txt", "/ab.txt", "/b.txt"});
    Search({"/a/x.txt", "/ab.txt", "/b.txt", "/a"});
    FetchResults();
    // b starts at row 2 and ab at row 1. Of the four results only "/b.txt" remains after removing
    // "/a", so b moves to row 0 and ab loses its row.
    QPersistentModelIndex b(results_->index(2, 4)), ab(results_->index(1, 0));
    QSignalSpy changed(results_, &QAbstractItemModel::dataChanged);
    ASSERT_EQ(search_->RemoveItem(L"/a"), S_OK);
    EXPECT_EQ(Column(4), (std::vector<std::string>{"/b.txt"}));
    // The rows left are named in a single dataChanged.
    EXPECT_EQ(changed.count(), 1);
    ASSERT_TRUE(b.isValid());
    EXPECT_EQ(b.row(), 0);
    EXPECT_EQ(b.column(), 4);
    EXPECT_FALSE(ab.isValid());
    // The items themselves stay in the folder model.
    CVynItem* item = nullptr;
    EXPECT_EQ(model_->FindItem(L"/ab.txt", &item), S_OK);
    // Nothing left: no row to name as changed.
    ASSERT_EQ(search_->RemoveItem(L"/"), S_OK);
    EXPECT_EQ(results_->rowCount(), 0);
    EXPECT_EQ(changed.count(), 1);
    // A null path is refused.
    EXPECT_EQ(search_->RemoveItem(nullptr), E_INVALIDARG);
}

TEST_F(SearchModel, FolderResultsShowNoSizeOrDate) {
    Fill({"/top/inner/", "/top/file.txt"});
    Search({"/top/inner", "/top/file.txt"});
    FetchResults();
    const QModelIndex folder = results_->index(0, 0), file = results_->index(1, 0);
    // A folder result gives no data in columns 1 and 3, while a file has a value in column 3.
    EXPECT_FALSE(folder.siblingAtColumn(1).data().isValid());
    EXPECT_FALSE(folder.siblingAtColumn(3).data().isValid());
    EXPECT_TRUE(file.siblingAtColumn(3).data().isValid());
    EXPECT_FALSE(file.data(Qt::UserRole).isValid());
    // Under EditRole the location column gives the item's name, not its path.
    EXPECT_EQ(file.siblingAtColumn(4).data(Qt::EditRole).toString(), "file.txt");
    // 39 is Qt's ItemIsSelectable|ItemIsEditable|ItemIsDragEnabled|ItemIsEnabled (1+2+4+32). The
    // location column, at 33, keeps only ItemIsSelectable and ItemIsEnabled.
    EXPECT_EQ(int(results_->flags(file)), 39);
    EXPECT_EQ(int(results_->flags(folder)), 39);
    EXPECT_EQ(int(results_->flags(file.siblingAtColumn(4))), 33);
    QString location;
    LoadResQString(1114210, &location);
    EXPECT_EQ(results_->headerData(4, Qt::Horizontal).toString(), location);
    // A folder's tooltip has two lines: its name and its location. A file's tooltip has five
    // lines, first its name and last its location.
    EXPECT_EQ(folder.data(Qt::ToolTipRole).toString(), "inner\n" + location + ": /top/inner");
    const QStringList lines = file.data(Qt::ToolTipRole).toString().split('\n');
    ASSERT_EQ(lines.size(), 5);
    EXPECT_EQ(lines[0], "file.txt");
    EXPECT_EQ(lines[4], location + ": /top/file.txt");
    BOOL isFolder = FALSE;
    EXPECT_EQ(search_->IsFolder(&folder, &isFolder), S_OK);
    EXPECT_TRUE(isFolder);
    int kind = 0;
    search_->GetKind(&kind);
    EXPECT_EQ(kind, 2);
    EXPECT_EQ(search_->Refresh(), S_OK);
    QModelIndex found;
    // Results keep the order given to SetResults, so the file passed second is found at row 1.
    EXPECT_EQ(search_->FindIndex(L"/top/file.txt", &found), S_OK);
    EXPECT_EQ(found.row(), 1);
    QModelIndexList all;
    EXPECT_EQ(search_->GetAllIndexes(&all, QModelIndex()), S_OK);
    EXPECT_EQ(all.size(), 2);
}

} // namespace
} // namespace browsertest
