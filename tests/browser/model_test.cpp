// The folder model over real containers, watched throughout by Qt's
// QAbstractItemModelTester (fatal on any breach of the item-model rules):
// rows offered in batches, sorting with folders first and persistent indexes
// that follow their items, reloads after changes of the container (only rows
// the views were given are announced), renames, roles, flags and tool tips,
// and the wrapper's operations.
#include <QCoreApplication>
#include <QSignalSpy>
#include <QThread>
#include <QTreeView>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "browser/FileObjects.h"
#include "container/kfsapi.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "tests/browser/views_fixture.h"
#include "tests/support/text.h"

namespace browsertest {
namespace {

// Zero-pads to three digits so that names sort as the numbers do; Numbered("/f", 7) gives "/f007".
std::string Numbered(const std::string& prefix, int i) {
    char name[16];
    snprintf(name, sizeof name, "%03d", i);
    return prefix + name;
}

// Expectations follow the loaded catalogue's text rather than fixed words.
std::string CatalogueText(uint32_t id) {
    QString text;
    LoadResQString(id, &text);
    return text.toStdString();
}

using FolderModel = ModelTest;

TEST_F(FolderModel, RowsAreOfferedInBatchesOfFifty) {
    struct Case {
        int children;
        std::vector<int> batches;
    };
    // A fetch takes 50 rows while 100 or more remain and takes the rest when fewer remain: 130
    // gives 50 then 80, and 151 gives 50, 50 then 51.
    const std::vector<Case> cases = {{130, {50, 80}}, {50, {50}}, {1, {1}}, {151, {50, 50, 51}}};
    std::vector<std::string> paths;
    for (const Case& c : cases)
        for (int i = 0; i < c.children; ++i)
            paths.push_back(Numbered("/n" + std::to_string(c.children) + "/f", i));
    Fill(paths);
    // The model tester is left off here because it would fetch the remaining rows and hide the
    // batches; it is attached at the end.
    ASSERT_NE(Load(false), nullptr);
    FetchAll();
    for (const Case& c : cases) {
        const QModelIndex folder = Find("/n" + std::to_string(c.children));
        ASSERT_TRUE(folder.isValid());
        std::vector<int> batches;
        // Records how much each single fetch adds.
        while (model_->canFetchMore(folder)) {
            const int before = model_->rowCount(folder);
            model_->fetchMore(folder);
            batches.push_back(model_->rowCount(folder) - before);
        }
        EXPECT_EQ(batches, c.batches) << c.children;
        // The rows follow the names, ascending.
        const std::vector<std::string> names = Names(folder);
        ASSERT_EQ(names.size(), size_t(c.children));
        EXPECT_EQ(names.front(), Numbered("f", 0));
        EXPECT_EQ(names.back(), Numbered("f", c.children - 1));
        // Only column 0 has children; the size column of a folder reports no rows.
        EXPECT_EQ(model_->rowCount(folder.siblingAtColumn(1)), 0);
    }
    AttachTester();
}

TEST_F(FolderModel, SortingKeepsFoldersFirstAndMovesPersistentIndexes) {
    Fill({"/big/", "/small/", "/c.txt", "/a.txt", "/b.txt"});
    AddFile("/big/inside.bin", 5000);
    AddFile("/small/inside.bin", 10);
    AddFile("/a.txt", 3000);
    AddFile("/c.txt", 100);
    ASSERT_NE(Load(), nullptr);
    FetchAll();
    // Default order: folders first, then each group by name.
    EXPECT_EQ(Names(), (std::vector<std::string>{"big", "small", "a.txt", "b.txt", "c.txt"}));

    QPersistentModelIndex a(Find("/a.txt")), aSize(Find("/a.txt").siblingAtColumn(1));
    // Sorting by size reorders folders and files each within their own group; the folders still
    // lead.
    model_->sort(1, Qt::DescendingOrder);
    EXPECT_EQ(Names(), (std::vector<std::string>{"big", "small", "a.txt", "c.txt", "b.txt"}));
    model_->sort(1, Qt::AscendingOrder);
    EXPECT_EQ(Names(), (std::vector<std::string>{"small", "big", "b.txt", "c.txt", "a.txt"}));
    // The persistent index for a.txt follows it from row 2 to row 4, and so does the size-column
    // index.
    ASSERT_TRUE(a.isValid());
    EXPECT_EQ(a.row(), 4);
    EXPECT_EQ(a.data().toString(), "a.txt");
    EXPECT_EQ(aSize.row(), 4);
    EXPECT_EQ(aSize.column(), 1);
    // Folders have no date: sorted by date they keep their order.
    model_->sort(3, Qt::DescendingOrder);
    const std::vector<std::string> byDate = Names();
    EXPECT_EQ(byDate[0], "small");
    EXPECT_EQ(byDate[1], "big");
}

TEST_F(FolderModel, AnIndexWhoseItemSortsBeyondTheShownRowsBecomesInvalid) {
    std::vector<std::string> paths;
    for (int i = 0; i < 60; ++i)
        paths.push_back(Numbered("/f", i));
    Fill(paths);
    // The tester would fetch the remaining rows (see AttachTester).
    ASSERT_NE(Load(false), nullptr);
    // One fetch shows 50 of the 60 rows.
    model_->fetchMore(QModelIndex());
    ASSERT_EQ(model_->rowCount(), 50);
    QPersistentModelIndex first(model_->index(0, 0)), tenth(model_->index(10, 2));
    // In descending order f000 falls to row 59, beyond the 50 shown rows, so its index is
    // invalidated; f010 lands on row 59 - 10 = 49, the last shown row.
    model_->sort(0, Qt::DescendingOrder);
    EXPECT_FALSE(first.isValid());
    ASSERT_TRUE(tenth.isValid());
    EXPECT_EQ(tenth.row(), 49);
    EXPECT_EQ(tenth.column(), 2);
    EXPECT_EQ(QModelIndex(tenth).siblingAtColumn(0).data().toString().toStdString(),
              Numbered("f", 10));
}

TEST_F(FolderModel, ReloadsAnnounceOnlyRowsTheViewsWereGiven) {
    std::vector<std::string> paths = {"/top.txt"};
    for (int i = 0; i < 130; ++i)
        paths.push_back(Numbered("/sub/f", i));
    Fill(paths);
    ASSERT_NE(Load(false), nullptr);
    FetchAll();
    const QModelIndex sub = Find("/sub");
    // Only the first 50 of the 130 children of /sub are given to the views.
    model_->fetchMore(sub);
    ASSERT_EQ(model_->rowCount(sub), 50);
    QSignalSpy removed(model_, &QAbstractItemModel::rowsRemoved);
    CVynItem* item = nullptr;
    ASSERT_EQ(model_->FindItem(L"/sub", &item), S_OK);
    int children = 0;

    // A child never shown goes without a word to the views.
    ASSERT_EQ(manager_->DeleteItem(L"/sub/f120"), S_OK);
    EXPECT_EQ(removed.count(), 0);
    EXPECT_EQ(model_->rowCount(sub), 50);
    item->ChildCount(&children);
    EXPECT_EQ(children, 129);

    // From here on the tester watches (and fetches the rest of /sub).
    AttachTester();
    FetchAll(sub);
    ASSERT_EQ(model_->rowCount(sub), 129);
    removed.clear();

    // Two adjacent shown children deleted behind the model's back, then one
    // signal naming the folder in other letter case: both rows go.
    ContainerHandle handle = nullptr;
    ASSERT_EQ(manager_->GetHandle(&handle), S_OK);
    ASSERT_EQ(DeleteContainerItem(handle, L"/sub/f001"), S_OK);
    ASSERT_EQ(DeleteContainerItem(handle, L"/sub/f002"), S_OK);
    emit manager_->dataModified(L"/SUB");
    EXPECT_EQ(removed.count(), 2);
    EXPECT_EQ(model_->rowCount(sub), 127);
    // f000 keeps row 0, and with f001 and f002 gone f003 moves up to row 1.
    EXPECT_EQ(Names(sub)[1], "f003");
    CVynItem* none = nullptr;
    // Unlike the signal's path, FindItem matches letter case exactly.
    EXPECT_EQ(model_->FindItem(L"/SUB", &none), E_QT_OBJECT_NOT_FOUND);

    // A new file comes at the end, at the next fetch (here the tester's), not
    // in sorted order.
    AddFile("/sub/aaa.txt");
    emit manager_->dataModified(L"/sub");
    FetchAll(sub);
    EXPECT_EQ(Names(sub).back(), "aaa.txt");
    // 127 rows plus the new file make 128.
    EXPECT_EQ(Names(sub).size(), size_t(128));
}

TEST_F(FolderModel, AViewShowsAFileAddedToItsFolder) {
    Fill({"/a.txt", "/b.txt"});
    ASSERT_NE(Load(), nullptr);
    QTreeView view;
    view.setModel(model_);
    view.resize(400, 300);
    view.show();
    // Events are processed for up to 20 rounds, until the view's fetch brings in both rows.
    for (int i = 0; i < 20 && model_->rowCount() < 2; ++i)
        QCoreApplication::processEvents();
    ASSERT_EQ(model_->rowCount(), 2);
    const std::string disk = dir_.file("added.txt");
    FILE* f = fopen(disk.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("added", f);
    fclose(f);
    auto source = Object(disk, eFileObjectDisk);
    auto root = Object("/", eFileObjectContainer, manager_);
    QList<CAbstractFile*> list = {source.get()};
    const GUID id = IdOf(manager_);
    // A disk file copied into the container root reaches the model only through events, which the
    // loop below processes for up to 50 rounds.
    ASSERT_EQ(files_->CopyItems(&list, root.get(), &id, FALSE), S_OK);
    for (int i = 0; i < 50 && model_->rowCount() < 3; ++i)
        QCoreApplication::processEvents();
    // The new file comes after b.txt although its name sorts first: added rows are appended.
    EXPECT_EQ(Names(), (std::vector<std::string>{"a.txt", "b.txt", "added.txt"}));
}

TEST_F(FolderModel, RenamesThroughTheModel) {
    Fill({"/a.txt", "/c.txt", "/dir/x/y.txt"});
    ASSERT_NE(Load(), nullptr);
    FetchAll();
    FetchAll(Find("/dir"));
    std::vector<std::string> renamed;
    // Records the new path each time folderRenamed fires; file renames do not fire it.
    QObject::connect(model_, &CModel::folderRenamed,
                     [&renamed](const WCHAR* path) { renamed.push_back(vyntest::Narrow(path)); });

    EXPECT_TRUE(model_->setData(Find("/a.txt"), "b.txt", Qt::EditRole));
    EXPECT_TRUE(InContainer(manager_, "/b.txt"));
    EXPECT_FALSE(InContainer(manager_, "/a.txt"));
    EXPECT_EQ(Find("/b.txt").data().toString(), "b.txt");
    EXPECT_TRUE(renamed.empty());

    // Nothing to do: true, nothing renamed.
    EXPECT_TRUE(model_->setData(Find("/b.txt"), "b.txt", Qt::EditRole));
    EXPECT_TRUE(model_->setData(Find("/b.txt"), "", Qt::EditRole));
    EXPECT_TRUE(model_->setData(Find("/b.txt").siblingAtColumn(1), "z", Qt::EditRole));
    EXPECT_TRUE(InContainer(manager_, "/b.txt"));

    // Letter case alone differs: the item is renamed.
    EXPECT_TRUE(model_->setData(Find("/b.txt"), "B.txt", Qt::EditRole));
    QModelIndex upper;
    EXPECT_EQ(wrapper_->FindIndex(L"/B.txt", &upper), S_OK);

    // A taken name is refused after the box.
    {
        // answers records the message boxes raised: exactly one appears before setData returns
        // false, and c.txt stays as it was.
        Answers answers({});
        EXPECT_FALSE(model_->setData(Find("/B.txt"), "c.txt", Qt::EditRole));
        EXPECT_EQ(answers.asked.size(), 1u);
    }
    EXPECT_TRUE(InContainer(manager_, "/c.txt"));

    // A folder rename fires folderRenamed once with the new path, and its descendants' paths
    // follow it.
    EXPECT_TRUE(model_->setData(Find("/dir"), "dir2", Qt::EditRole));
    EXPECT_EQ(renamed, (std::vector<std::string>{"/dir2"}));
    EXPECT_TRUE(InContainer(manager_, "/dir2/x/y.txt"));
    CVynItem* deep = nullptr;
    ASSERT_EQ(model_->FindItem(L"/dir2/x/y.txt", &deep), S_OK);
    WCHAR* path = nullptr;
    ASSERT_EQ(deep->GetPath(&path, FALSE), S_OK);
    EXPECT_EQ(vyntest::Narrow(path), "/dir2/x/y.txt");
}

TEST_F(FolderModel, RolesFlagsHeadersAndToolTips) {
    Fill({"/dir/", "/notes.txt"});
    AddFile("/dir/in.bin", 2000);
    AddFile("/notes.txt", 1500);
    ASSERT_NE(Load(), nullptr);
    FetchAll();
    const QModelIndex folder = Find("/dir"), file = Find("/notes.txt");

    // The flag sets are compared as whole numbers: a folder's name, a file's name and a file's
    // type column each have their own set, and the invisible root has none.
    EXPECT_EQ(int(model_->flags(folder)), 47);
    EXPECT_EQ(int(model_->flags(file)), 39);
    EXPECT_EQ(int(model_->flags(file.siblingAtColumn(2))), 33);
    EXPECT_EQ(int(model_->flags(QModelIndex())), 0);
    EXPECT_EQ(model_->supportedDropActions(), Qt::MoveAction);

    // The horizontal header texts come from the catalogue, in this column order.
    const uint32_t headers[4] = {1114206, 1114207, 1114209, 1114208};
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(model_->headerData(c, Qt::Horizontal).toString().toStdString(),
                  CatalogueText(headers[c]));
        EXPECT_FALSE(model_->headerData(c, Qt::Vertical).isValid());
        EXPECT_FALSE(model_->headerData(c, Qt::Horizontal, Qt::ToolTipRole).isValid());
    }

    // The expected size is the path's length plus the 1500 added bytes: 10 + 1500 = 1510.
    const uint64_t fileSize = std::string("/notes.txt").size() + 1500;
    QString sizeText;
    ASSERT_EQ(FormatSizeText(fileSize, &sizeText), S_OK);
    EXPECT_EQ(file.siblingAtColumn(1).data().toString(), sizeText);
    // The display role shows formatted text, while UserRole holds the raw byte count.
    EXPECT_EQ(file.siblingAtColumn(1).data(Qt::UserRole).toLongLong(), qlonglong(fileSize));
    // The type text applies a catalogue format to the upper-case extension; the string is freed
    // with FreeCatalogString.
    WCHAR* type = FormatCatalogString(1114376, L"TXT");
    EXPECT_EQ(file.siblingAtColumn(2).data().toString().toStdString(), vyntest::Narrow(type));
    FreeCatalogString(type);
    EXPECT_EQ(file.siblingAtColumn(3).data().type(), QVariant::DateTime);
    EXPECT_EQ(file.siblingAtColumn(3).data(Qt::UserRole).type(), QVariant::DateTime);
    // EditRole gives the name on any column.
    EXPECT_EQ(file.siblingAtColumn(2).data(Qt::EditRole).toString(), "notes.txt");
    EXPECT_FALSE(file.siblingAtColumn(1).data(Qt::DecorationRole).isValid());
    EXPECT_EQ(file.data(Qt::DecorationRole).type(), QVariant::Icon);

    EXPECT_FALSE(folder.siblingAtColumn(1).data().isValid());
    // A folder shows no size, but its UserRole sums its contents: 11 + 2000 = 2011.
    EXPECT_EQ(folder.siblingAtColumn(1).data(Qt::UserRole).toLongLong(),
              qlonglong(std::string("/dir/in.bin").size() + 2000));
    EXPECT_EQ(folder.siblingAtColumn(2).data().toString().toStdString(), CatalogueText(1114375));
    EXPECT_TRUE(folder.siblingAtColumn(2).data(Qt::UserRole).toBool());
    EXPECT_EQ(folder.siblingAtColumn(3).data().type(), QVariant::DateTime);
    // A folder's date displays, but its UserRole holds no value.
    EXPECT_FALSE(folder.siblingAtColumn(3).data(Qt::UserRole).isValid());
    EXPECT_FALSE(folder.data(Qt::BackgroundRole).isValid());

    // A folder's tooltip is just its name; a file's lists its name, type, size and date under
    // catalogue labels.
    EXPECT_EQ(folder.data(Qt::ToolTipRole).toString(), "dir");
    const QString date =
        file.siblingAtColumn(3).data().toDateTime().toString("yyyy-MM-dd HH:mm:ss");
    const QString expected = "notes.txt\n" + QString::fromStdString(CatalogueText(1114209)) + ": " +
                             file.siblingAtColumn(2).data().toString() + "\n" +
                             QString::fromStdString(CatalogueText(1114207)) + ": " + sizeText +
                             "\n" + QString::fromStdString(CatalogueText(1114208)) + ": " + date;
    EXPECT_EQ(file.siblingAtColumn(2).data(Qt::ToolTipRole).toString(), expected);
}

TEST_F(FolderModel, TheWrapperAnswersForTheTree) {
    Fill({"/a/one.txt", "/a/two.txt", "/b.txt"});
    ASSERT_NE(Load(), nullptr);
    FetchAll();
    FetchAll(Find("/a"));
    int kind = 0, rows = 0;
    EXPECT_EQ(wrapper_->GetKind(&kind), S_OK);
    // GetKind reports 1 for this model, and the row count covers only the root's two children.
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(wrapper_->GetRowCount(&rows), S_OK);
    EXPECT_EQ(rows, 2);
    QModelIndex index;
    EXPECT_EQ(wrapper_->FindIndex(L"/a/none", &index), E_QT_OBJECT_NOT_FOUND);
    EXPECT_EQ(wrapper_->RemoveItem(L"/a"), E_NOTIMPL);
    BOOL folder = FALSE;
    const QModelIndex a = Find("/a");
    EXPECT_EQ(wrapper_->IsFolder(&a, &folder), S_OK);
    EXPECT_TRUE(folder);
    WCHAR* path = nullptr;
    const QModelIndex two = Find("/a/two.txt");
    ASSERT_EQ(wrapper_->GetPath(&two, &path), S_OK);
    EXPECT_EQ(vyntest::Narrow(path), "/a/two.txt");
    // The path comes back in freshly allocated memory, which the caller frees.
    free(path);

    QModelIndexList all;
    // Indexes come depth first, each parent before its children.
    ASSERT_EQ(wrapper_->GetAllIndexes(&all, QModelIndex()), S_OK);
    std::vector<std::string> names;
    for (const QModelIndex& i : all)
        names.push_back(i.data().toString().toStdString());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "one.txt", "two.txt", "b.txt"}));

    QItemSelectionModel* selection = nullptr;
    ASSERT_EQ(wrapper_->GetSelectionModel(&selection), S_OK);
    // A row selection spanning every column of two.txt still yields one index, so the list holds
    // one entry per selected item, in selection order.
    selection->select(two, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    selection->select(Find("/b.txt"), QItemSelectionModel::Select);
    QModelIndexList selected;
    ASSERT_EQ(wrapper_->GetSelectedIndexes(&selected), S_OK);
    ASSERT_EQ(selected.size(), 2);
    EXPECT_EQ(selected[0], two);
    EXPECT_EQ(selected[1].data().toString(), "b.txt");

    EXPECT_EQ(wrapper_->GetKind(nullptr), E_INVALIDARG);
    // Wrappers built with no model refuse instead; the code they return depends on the kind given.
    CAbstractModel other(3);
    EXPECT_EQ(other.Refresh(), E_UNEXPECTED);
    EXPECT_EQ(other.GetPath(&two, &path), E_UNEXPECTED);
    CAbstractModel empty(1);
    EXPECT_EQ(empty.Refresh(), E_INTERNAL);
    iAbstractModel* none = nullptr;
    // Null arguments are refused with E_INVALIDARG.
    EXPECT_EQ(CreateAbstractModel(nullptr, 1, &none), E_INVALIDARG);
    EXPECT_EQ(CreateFolderModel(manager_, nullptr), E_INVALIDARG);
}

TEST_F(FolderModel, AModelBuiltOnAWorkerServesTheApplicationsThread) {
    Fill({"/w/one.txt", "/two.txt"});
    iAbstractModel* made = nullptr;
    HRESULT created = E_FAIL, refreshed = E_FAIL;
    // The model is created and refreshed on a worker thread; the lambda's results are read only
    // after wait() returns.
    std::unique_ptr<QThread> worker(QThread::create([&] {
        created = CreateFolderModel(manager_, &made);
        if (SUCCEEDED(created))
            refreshed = made->Refresh();
    }));
    worker->start();
    ASSERT_TRUE(worker->wait(30000));
    worker.reset();
    ASSERT_EQ(created, S_OK);
    ASSERT_EQ(refreshed, S_OK);
    // wrapper_ takes ownership, so the fixture frees the model.
    wrapper_.reset(made);
    QAbstractItemModel* qt = nullptr;
    ASSERT_EQ(made->GetModel(&qt), S_OK);
    QItemSelectionModel* selection = nullptr;
    ASSERT_EQ(made->GetSelectionModel(&selection), S_OK);
    // The model, its selection model and its root item all live on the application's thread
    // although they were created on the worker.
    EXPECT_EQ(qt->thread(), QCoreApplication::instance()->thread());
    EXPECT_EQ(selection->thread(), QCoreApplication::instance()->thread());
    // The static_cast takes GetModel's object to be a CModel.
    model_ = static_cast<CModel*>(qt);
    CVynItem* root = nullptr;
    model_->GetRoot(&root);
    EXPECT_EQ(root->thread(), QCoreApplication::instance()->thread());
    AttachTester();
    FetchAll();
    EXPECT_EQ(Names(), (std::vector<std::string>{"w", "two.txt"}));
    // Its items follow the container on this thread.
    ASSERT_EQ(manager_->DeleteItem(L"/two.txt"), S_OK);
    EXPECT_EQ(Names(), (std::vector<std::string>{"w"}));
}

} // namespace
} // namespace browsertest
