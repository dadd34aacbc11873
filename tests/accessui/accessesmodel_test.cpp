// The accesses model over small hand-made collections: which wrappings the
// options list, what each row shows (name, icon tile of the shipped strip,
// colour, tool tip as Qt renders it), the date lines, the top row's asterisk,
// the row classes and index bounds, and reloads under Qt's model tester and a
// tree view (rows keep their place, new ones come last, removed ones leave
// with the remove signals).
#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QEvent>
#include <QSignalSpy>
#include <QTreeView>

#include <cstring>

#include "access/accessfile.h"
#include "access/wrapping.h"
#include "access/wrappings.h"
#include "accessui/AccessesModel.h"
#include "runtime/comroot.h"
#include "runtime/interfaces.h"
#include "tests/access/access_fixtures.h"
#include "tests/accessui/accessesmodel_fixture.h"

namespace modeltest {
namespace {

using accesstest::IdOf;

constexpr uint64_t kTime1 = 0x01D0000000000001ull; // the fixtures' wrapping times
constexpr uint64_t kTime2 = 0x01DA000000000000ull;

// Returns the collection with the reference CreateWrappings gave. Callers hold it in a ComRef.
iCtlWrappings* NewCollection() {
    iCtlWrappings* w = nullptr;
    EXPECT_EQ(CreateWrappings(&w), S_OK);
    return w;
}

// Releases the caller's reference after adding. Callers pass a freshly made wrapping and keep no
// pointer to it.
void Add(iCtlWrappings* w, iCtlWrapping* wrapping) {
    EXPECT_EQ(w->Add(wrapping), S_OK);
    wrapping->Release();
}

// A wrapping of a kind the list never shows (3).
class OddWrapping : public iCtlWrapping {
public:
    HRESULT QueryInterface(const IID&, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The count starts at one, as made by new, and the Release that brings it to zero deletes the
    // object.
    uint32_t AddRef() override { return ++refs_; }
    uint32_t Release() override {
        const uint32_t left = --refs_;
        if (left == 0)
            delete this;
        return left;
    }
    HRESULT GetAccessInfo(VQCA_AccessInfo*) override { return E_NOTIMPL; }
    HRESULT GetName(CountedString* text) override {
        *text = CountedStringDup(L"odd");
        return S_OK;
    }
    const WCHAR* GetNamePtr() override { return L"odd"; }
    HRESULT GetId(GUID* id) override {
        *id = IdOf(0x333);
        return S_OK;
    }
    uint32_t TestFlagBit0() override { return 0; }
    uint32_t TestFlagBit1() override { return 0; }
    uint32_t TestFlagBit3() override { return 0; }
    uint32_t TestFlagBit2() override { return 0; }
    uint32_t GetFlags() override { return 0; }
    void SetFlags(uint32_t) override {}
    HRESULT GetWrappedKey(CountedString*) override { return E_NOTIMPL; }
    // Type 3 is the kind the filter test expects to be listed under no options at all.
    uint32_t GetType() override { return 3; }
    HRESULT GetCreationTime(uint64_t* t) override {
        *t = kNoAccessTime;
        return S_OK;
    }
    HRESULT GetModificationTime(uint64_t* t) override {
        *t = kNoAccessTime;
        return S_OK;
    }
    HRESULT SetDescription(const WCHAR*, uint32_t) override { return E_NOTIMPL; }
    HRESULT GetDescription(CountedString*, uint32_t*) override { return E_NOTIMPL; }
    HRESULT GetOptionalId(GUID*) override { return E_NOTFOUND; }
    HRESULT SetOptionalId(const GUID*) override { return E_NOTIMPL; }

private:
    uint32_t refs_ = 1;
};

// Sets a password wrapping's two times.
void SetTimes(iCtlWrapping* wrapping, uint64_t created, uint64_t modified) {
    // The times are part of the password interface's info. The whole info is read, the two fields
    // are changed, and it is written back; ClearPwdWrappingInfo then releases what GetInfo filled
    // in.
    ComRef<iCtlWrappingPwd> pwd;
    ASSERT_EQ(wrapping->QueryInterface(IID_iCtlWrappingPwd, reinterpret_cast<void**>(pwd.out())),
              S_OK);
    PwdWrappingInfo info = {};
    ASSERT_EQ(pwd->GetInfo(&info), S_OK);
    info.creationTime = created;
    info.modificationTime = modified;
    ASSERT_EQ(pwd->SetInfo(&info), S_OK);
    ClearPwdWrappingInfo(&info);
}

// An access file as loaded from `location` (its bytes read back from memory).
iAccessFile* LoadedFile(const wchar_t* name, uint32_t n, const std::wstring& location) {
    // Saving a fresh file and loading its bytes gives a file that carries the given location. The
    // model shows that location as the first tip line, for example /files/A.kaf.
    ComRef<iAccessFile> made;
    made.p = accesstest::NewSavableAccessFile(name, IdOf(n));
    vyntest::Bytes bytes = accesstest::SaveBytes(made.p);
    iAccessFile* file = nullptr;
    EXPECT_EQ(CreateAccessFile(&file), S_OK);
    EXPECT_EQ(file->LoadFromMemory(bytes.data(), static_cast<uint32_t>(bytes.size()),
                                   location.c_str(), 1),
              S_OK);
    return file;
}

// Item 1 of the wrapping's object is its loaded access file. Passing nullptr detaches it, and each
// test does this before its ComRefs release the file.
void Attach(iCtlWrapping* wrapping, iAccessFile* file) {
    ComRef<iCtlObject> object;
    ASSERT_EQ(wrapping->QueryInterface(IID_iCtlObject, reinterpret_cast<void**>(object.out())),
              S_OK);
    object->SetItem(1, file);
}

// Runs the pending deferred deletions now. The tests show that removed rows disappear, and the
// remove signals fire, only at this point.
void DeleteLeavingRows() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

class AccessesModelTest : public ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        // Runs before any test builds fixture wrappings or access files.
        accesstest::InstallTestPayloadKey();
    }
};

// ===================================================================
// Filter
// ===================================================================

TEST_F(AccessesModelTest, OptionsAndFlagsChooseTheListedWrappings) {
    enum Kind { kPwd, kCert, kInd, kOdd };
    const uint32_t both = eAccessCtlShowRecovery | eAccessCtlShowMandatory;
    // Each case adds one wrapping, and listed says whether it appears under the top row. A hidden
    // (0x10) wrapping stays out even with both options. A wrapping with both recovery and
    // mandatory flags needs both options. Type 3 stays out even with every option bit set.
    struct Case {
        const char* what;
        Kind kind;
        uint32_t flags;
        uint32_t options;
        bool listed;
    } cases[] = {
        {"plain password", kPwd, 0, 0, true},
        {"administrator password", kPwd, kAccessFlagAdministrator, 0, true},
        {"hidden password, everything shown", kPwd, 0x10, both, false},
        {"recovery password", kPwd, kAccessFlagRecovery, 0, false},
        {"recovery password, recovery shown", kPwd, kAccessFlagRecovery, eAccessCtlShowRecovery,
         true},
        {"mandatory password", kPwd, kAccessFlagMandatory, eAccessCtlShowRecovery, false},
        {"mandatory password, mandatory shown", kPwd, kAccessFlagMandatory, eAccessCtlShowMandatory,
         true},
        {"recovery and mandatory certificate, recovery shown", kCert,
         kAccessFlagRecovery | kAccessFlagMandatory, eAccessCtlShowRecovery, false},
        {"recovery and mandatory certificate, both shown", kCert,
         kAccessFlagRecovery | kAccessFlagMandatory, both, true},
        {"hidden certificate", kCert, 0x10, both, false},
        {"indirect", kInd, 0, 0, true},
        {"mandatory indirect", kInd, kAccessFlagMandatory, eAccessCtlShowRecovery, false},
        {"mandatory indirect, mandatory shown", kInd, kAccessFlagMandatory, eAccessCtlShowMandatory,
         true},
        {"a kind the list does not know", kOdd, 0, 0xFFFFFFFF, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComRef<iCtlWrappings> w(NewCollection());
        switch (c.kind) {
        case kPwd:
            Add(w.p, accesstest::MakePasswordWrapping(L"login", IdOf(1), c.flags));
            break;
        case kCert:
            Add(w.p, accesstest::MakeCertificateWrapping(IdOf(2), c.flags));
            break;
        case kInd:
            Add(w.p, accesstest::MakeIndirectWrapping(L"x.kaf", IdOf(3), c.flags));
            break;
        case kOdd:
            Add(w.p, new OddWrapping);
            break;
        }
        // No control is passed; listing needs only the options and the collection.
        CAccessesModel model(nullptr, c.options, w.p);
        QAbstractItemModelTester tester(&model,
                                        QAbstractItemModelTester::FailureReportingMode::Fatal);
        // The top row is there whatever the collection holds; only its child count varies.
        ASSERT_EQ(model.rowCount(), 1);
        EXPECT_EQ(model.rowCount(model.index(0, 0)), c.listed ? 1 : 0);
    }
}

// ===================================================================
// Tree shape, row classes and bounds
// ===================================================================

TEST_F(AccessesModelTest, EmptyCollectionShowsTheTopRowAlone) {
    ComRef<iCtlWrappings> w(NewCollection());
    CAccessesModel model(nullptr, 0, w.p);
    // The tester checks the model's consistency at once and on every change, and a violation ends
    // the test.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    const std::vector<Row> rows = ReadRows(&model);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, Text(kTextAccessList));
    EXPECT_EQ(rows[0].icon, TileImage(kTileAccessList));
    EXPECT_FALSE(rows[0].green);
    EXPECT_TRUE(rows[0].tip.isEmpty());
    EXPECT_EQ(rows[0].children, 0);
    // There is one row and one column, so index(1, 0) and index(0, 1) are both out of range.
    EXPECT_FALSE(model.index(1, 0).isValid());
    EXPECT_FALSE(model.index(0, 1).isValid());
    EXPECT_EQ(model.headerData(0, Qt::Horizontal), QVariant(QString()));
    // Rows are selectable and enabled but not editable. The invalid index has no flags.
    EXPECT_EQ(model.flags(model.index(0, 0)), Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    EXPECT_EQ(model.flags(QModelIndex()), Qt::NoItemFlags);

    // The root is the invisible parent, and its single child is the top row.
    CAccessItem* root = model.GetRoot();
    CAccessItem* top = nullptr;
    // Rows outside 0 to count-1, here 1 and -1, give E_QT_OUT_OF_RANGE_ELEMENT.
    EXPECT_EQ(root->GetChild(1, &top), E_QT_OUT_OF_RANGE_ELEMENT);
    EXPECT_EQ(root->GetChild(-1, &top), E_QT_OUT_OF_RANGE_ELEMENT);
    ASSERT_EQ(root->GetChild(0, &top), S_OK);
    EXPECT_EQ(top->GetName(), root->GetName());
    // The top row is tied to the collection the model was built over.
    EXPECT_EQ(top->GetWrappings(), w.p);
    int row = -1;
    EXPECT_EQ(root->GetRow(&row), S_OK);
    EXPECT_EQ(row, 0);
    QModelIndex index;
    // The root reports row 0 and maps to the invalid index, Qt's top-level parent.
    EXPECT_EQ(root->GetIndex(&index), S_OK);
    EXPECT_FALSE(index.isValid());
}

TEST_F(AccessesModelTest, RowClassesFollowTheDepth) {
    ComRef<iCtlWrappings> w(NewCollection());
    // An indirect wrapping with a loaded file attached gives its direct row one nested row, from
    // the file's own access.
    ComRef<iCtlWrapping> indirect(accesstest::MakeIndirectWrapping(L"A.kaf", IdOf(7)));
    ComRef<iAccessFile> file(LoadedFile(L"A", 0x70, L"/files/A.kaf"));
    Attach(indirect.p, file.p);
    EXPECT_EQ(w->Add(indirect.p), S_OK);
    CAccessesModel model(nullptr, 0, w.p);
    CAccessItem* direct = nullptr;
    ASSERT_EQ(model.FindItem(indirect.p, &direct), S_OK);
    ASSERT_NE(direct, nullptr);
    int count = 0;
    ASSERT_EQ(direct->GetChildCount(&count), S_OK);
    ASSERT_EQ(count, 1);
    CAccessItem* nested = nullptr;
    ASSERT_EQ(direct->GetChild(0, &nested), S_OK);
    struct Case {
        const char* what;
        CAccessItem* row;
        bool root, top, direct;
    } cases[] = {
        {"root", model.GetRoot(), true, false, false},
        {"top", direct->GetParent(), false, true, false},
        {"direct access", direct, false, false, true},
        {"access inside an access file", nested, false, false, false},
    };
    // IsRoot, IsTopLevel and IsDirectAccess are each expected true at one level only: the root,
    // the top row, and the rows right under the top row. Rows inside access files answer false to
    // all three.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.row->IsRoot(), c.root);
        EXPECT_EQ(c.row->IsTopLevel(), c.top);
        EXPECT_EQ(c.row->IsDirectAccess(), c.direct);
        CAccessItem* found = nullptr;
        QModelIndex index;
        c.row->GetIndex(&index);
        EXPECT_EQ(model.ItemFromIndex(index, &found), S_OK);
        // The root's index is invalid, and ItemFromIndex gives null for it rather than the root.
        EXPECT_EQ(found, c.root ? nullptr : c.row);
    }
    CAccessItem* none = direct;
    // A null wrapping finds nothing. The result is S_OK, with the out pointer set to null rather
    // than left at its old value.
    EXPECT_EQ(model.FindItem(nullptr, &none), S_OK);
    EXPECT_EQ(none, nullptr);
    // The file is detached before the ComRefs release the wrapping and the file.
    Attach(indirect.p, nullptr);
}

// ===================================================================
// What each row shows
// ===================================================================

TEST_F(AccessesModelTest, RowsShowNameTileColourAndToolTip) {
    const uint32_t admin = kAccessFlagAdministrator, recovery = kAccessFlagRecovery;
    const QString password = Text(kTextTipPassword), certificate = Text(kTextTipCertificate);
    // Each fixture wrapping's tip ends with a single created line at kTime1.
    const QString date = DateLine(kTextTipCreated, kTime1);
    enum Kind { kPwd, kCert, kMissing, kLoaded };
    // The cases pin tile and colour. Passwords use tile 4, 6 with administrator and 8 with
    // recovery alone; certificates use 5, 7 and 9 the same way; both roles take the administrator
    // tile. Indirects use 3 with a file, 32 without, and 37 with a file when administrators are
    // left out. Green marks an administrator or recovery role, and indirects unless
    // kAccessFlagIndirectNotAdmin is set. eAccessCtlNoAdminInfo drops the administrator and
    // indirect role lines but keeps the recovery line.
    struct Case {
        const char* what;
        Kind kind;
        uint32_t flags;
        uint32_t options; // besides showing recovery accesses
        QString name;
        int tile;
        bool green;
        QStringList tip;
    } cases[] = {
        {"password", kPwd, 0, 0, "login", 4, false, {password, date}},
        {"administrator password",
         kPwd,
         admin,
         0,
         "login",
         6,
         true,
         {password, Text(kTextTipAdministrator), date}},
        {"recovery password",
         kPwd,
         recovery,
         0,
         "login",
         8,
         true,
         {password, Text(kTextTipRecovery), date}},
        {"password with both roles",
         kPwd,
         admin | recovery,
         0,
         "login",
         6,
         true,
         {password, Text(kTextTipAdminRecovery), date}},
        {"administrator password, no administrator lines",
         kPwd,
         admin,
         eAccessCtlNoAdminInfo,
         "login",
         6,
         true,
         {password, date}},
        {"both roles, no administrator lines",
         kPwd,
         admin | recovery,
         eAccessCtlNoAdminInfo,
         "login",
         6,
         true,
         {password, Text(kTextTipRecovery), date}},
        {"certificate", kCert, 0, 0, "holder", 5, false, {certificate, date}},
        {"administrator certificate",
         kCert,
         admin,
         0,
         "holder",
         7,
         true,
         {certificate, Text(kTextTipAdministrator), date}},
        {"recovery certificate",
         kCert,
         recovery,
         0,
         "holder",
         9,
         true,
         {certificate, Text(kTextTipRecovery), date}},
        {"indirect without its file",
         kMissing,
         0,
         0,
         Format(kTextAccessFileMissing, "gone.kaf"),
         32,
         true,
         {}},
        {"indirect without its file, administrators left out",
         kMissing,
         kAccessFlagIndirectNotAdmin,
         0,
         Format(kTextAccessFileMissing, "gone.kaf"),
         32,
         false,
         {}},
        {"indirect with its file",
         kLoaded,
         0,
         0,
         "A.kaf",
         3,
         true,
         {"/files/A.kaf", Text(kTextTipIndirectAdmin),
          DateLine(kTextTipCreated, 0x01D0000000000002ull)}},
        {"indirect with its file, administrators left out",
         kLoaded,
         kAccessFlagIndirectNotAdmin,
         0,
         "A.kaf",
         37,
         false,
         {"/files/A.kaf", Text(kTextTipIndirectNoAdmin),
          DateLine(kTextTipCreated, 0x01D0000000000002ull)}},
        {"indirect with its file, no administrator lines",
         kLoaded,
         0,
         eAccessCtlNoAdminInfo,
         "A.kaf",
         3,
         true,
         {"/files/A.kaf", DateLine(kTextTipCreated, 0x01D0000000000002ull)}},
    };
    // One loaded file serves every loaded case, and each such case detaches it at its end. Its
    // rows take their date from the file's own creation time, not from the wrapping's kTime1.
    ComRef<iAccessFile> file(LoadedFile(L"A", 0x70, L"/files/A.kaf"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComRef<iCtlWrappings> w(NewCollection());
        ComRef<iCtlWrapping> wrapping;
        switch (c.kind) {
        case kPwd:
            wrapping.p = accesstest::MakePasswordWrapping(L"login", IdOf(1), c.flags);
            break;
        case kCert:
            wrapping.p = accesstest::MakeCertificateWrapping(IdOf(2), c.flags);
            break;
        case kMissing:
            wrapping.p = accesstest::MakeIndirectWrapping(L"gone.kaf", IdOf(3), c.flags);
            break;
        case kLoaded:
            wrapping.p = accesstest::MakeIndirectWrapping(L"A.kaf", IdOf(4), c.flags);
            Attach(wrapping.p, file.p);
            break;
        }
        ASSERT_EQ(w->Add(wrapping.p), S_OK);
        // Recovery accesses are always shown, so the recovery cases have a row to check.
        CAccessesModel model(nullptr, eAccessCtlShowRecovery | c.options, w.p);
        QAbstractItemModelTester tester(&model,
                                        QAbstractItemModelTester::FailureReportingMode::Fatal);
        const std::vector<Row> rows = ReadRows(&model);
        // rows[0] is the top row and rows[1] is the single access.
        ASSERT_GE(rows.size(), 2u);
        const Row& row = rows[1];
        EXPECT_EQ(row.name, c.name);
        EXPECT_EQ(row.icon, TileImage(c.tile)) << "tile " << c.tile;
        EXPECT_EQ(row.green, c.green);
        // The whole tip is compared, with its lines joined by '\n' as ShownTip leaves them.
        EXPECT_EQ(row.tip, c.tip.join('\n'));
        // A loaded file adds one nested row; a missing file adds none.
        EXPECT_EQ(row.children, c.kind == kLoaded ? 1 : 0);
        if (c.kind == kLoaded)
            Attach(wrapping.p, nullptr);
    }
}

TEST_F(AccessesModelTest, DateLinesFollowTheTwoTimes) {
    // A created line needs a creation time. A modified line is added only when the change time
    // differs from the creation time. Without a creation time no date line shows, even when a
    // change time is set.
    struct Case {
        const char* what;
        uint64_t created, modified;
        QStringList dates;
    } cases[] = {
        {"no creation time", kNoAccessTime, kNoAccessTime, {}},
        {"no creation time but a change", kNoAccessTime, kTime2, {}},
        {"created, never changed", kTime1, kTime1, {DateLine(kTextTipCreated, kTime1)}},
        {"created and changed",
         kTime1,
         kTime2,
         {DateLine(kTextTipCreated, kTime1), DateLine(kTextTipModified, kTime2)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComRef<iCtlWrappings> w(NewCollection());
        ComRef<iCtlWrapping> wrapping(accesstest::MakePasswordWrapping(L"login", IdOf(1)));
        // The fixture's times are replaced before the wrapping joins the collection.
        SetTimes(wrapping.p, c.created, c.modified);
        ASSERT_EQ(w->Add(wrapping.p), S_OK);
        CAccessesModel model(nullptr, 0, w.p);
        const std::vector<Row> rows = ReadRows(&model);
        ASSERT_EQ(rows.size(), 2u);
        QStringList expected = {Text(kTextTipPassword)};
        expected += c.dates;
        EXPECT_EQ(rows[1].tip, expected.join('\n'));
    }
}

// A path holding markup is shown as the text it is, not as markup.
TEST_F(AccessesModelTest, ToolTipOfAMarkupPathIsPlainText) {
    // The path holds tags and an ampersand. Rendered as markup, they would change in ShownTip and
    // the comparison would fail.
    const std::wstring path = L"/files/<b>bold</b> & <i>co</i>.kaf";
    ComRef<iAccessFile> file(LoadedFile(L"A", 0x71, path));
    ComRef<iCtlWrappings> w(NewCollection());
    ComRef<iCtlWrapping> wrapping(accesstest::MakeIndirectWrapping(L"A.kaf", IdOf(5)));
    Attach(wrapping.p, file.p);
    ASSERT_EQ(w->Add(wrapping.p), S_OK);
    // With eAccessCtlNoAdminInfo, the tip holds only the path and the date line.
    CAccessesModel model(nullptr, eAccessCtlNoAdminInfo, w.p);
    const std::vector<Row> rows = ReadRows(&model);
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[1].tip, QString::fromStdWString(path) + "\n" +
                               DateLine(kTextTipCreated, 0x01D0000000000002ull));
    Attach(wrapping.p, nullptr);
}

// ===================================================================
// Changes
// ===================================================================

TEST_F(AccessesModelTest, TopRowShowsAnAsteriskOnceModified) {
    ComRef<iCtlWrappings> w(NewCollection());
    ControlStandIn control;
    // The model asks this control's IsModified when UpdateTopItem runs.
    CAccessesModel model(&control, 0, w.p);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    const QModelIndex top = model.index(0, 0);
    EXPECT_EQ(top.data().toString(), Text(kTextAccessList));
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    control.modified = 1;
    // The flag is read here, and the change is reported once, for the top index alone.
    ASSERT_EQ(model.UpdateTopItem(), S_OK);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed[0][0].value<QModelIndex>(), top);
    EXPECT_EQ(changed[0][1].value<QModelIndex>(), top);
    // The asterisk follows a single space.
    EXPECT_EQ(top.data().toString(), Text(kTextAccessList) + " *");
    // Only the top row carries it.
    EXPECT_EQ(model.GetRoot()->GetData(Qt::DisplayRole).toString(), Text(kTextAccessList));
}

// Reloads under Qt's model tester with a tree view showing every row: rows
// keep their place, new ones come last, removed ones leave once deleted, and
// a wrapping put back before its old row went gets a row again.
TEST_F(AccessesModelTest, ReloadKeepsRowsAppendsNewOnesAndRemovesGoneOnes) {
    ComRef<iCtlWrappings> w(NewCollection());
    ComRef<iCtlWrapping> a(accesstest::MakePasswordWrapping(L"a", IdOf(1)));
    ComRef<iCtlWrapping> b(accesstest::MakePasswordWrapping(L"b", IdOf(2)));
    ComRef<iCtlWrapping> c(accesstest::MakePasswordWrapping(L"c", IdOf(3)));
    for (iCtlWrapping* x : {a.p, b.p, c.p})
        ASSERT_EQ(w->Add(x), S_OK);
    CAccessesModel model(nullptr, 0, w.p);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QTreeView view;
    view.setModel(&model);
    view.expandAll();
    // Making b current means one of the rows to be removed is the one the view tracks.
    view.setCurrentIndex(model.index(1, 0, model.index(0, 0))); // b
    EXPECT_EQ(Outline(ReadRows(&model)), "Accesses\n  a\n  b\n  c\n");

    // b goes, d comes: d is appended at once, b leaves when deleted.
    const GUID idB = IdOf(2), idC = IdOf(3);
    uint32_t position = 0;
    // Find gives b's position in the collection, which RemoveAt takes.
    ASSERT_EQ(w->Find(&idB, nullptr, &position), S_OK);
    ASSERT_EQ(w->RemoveAt(position), S_OK);
    ComRef<iCtlWrapping> d(accesstest::MakePasswordWrapping(L"d", IdOf(4)));
    ASSERT_EQ(w->Add(d.p), S_OK);
    // New wrappings are appended at once. A gone wrapping's row stays until the deferred deletion
    // runs.
    ASSERT_EQ(model.ReloadTopItem(), S_OK);
    // b still shows here because its row is waiting to be deleted.
    EXPECT_EQ(Outline(ReadRows(&model)), "Accesses\n  a\n  b\n  c\n  d\n");
    DeleteLeavingRows();
    EXPECT_EQ(Outline(ReadRows(&model)), "Accesses\n  a\n  c\n  d\n");
    CAccessItem* found = nullptr;
    // Once the row is deleted, FindItem returns S_OK with no row for b.
    ASSERT_EQ(model.FindItem(b.p, &found), S_OK);
    EXPECT_EQ(found, nullptr);
    ASSERT_EQ(model.FindItem(d.p, &found), S_OK);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->GetName(), "d");

    // c goes and comes back before its old row is deleted: it keeps a row.
    ASSERT_EQ(w->Find(&idC, nullptr, &position), S_OK);
    ASSERT_EQ(w->RemoveAt(position), S_OK);
    ASSERT_EQ(model.ReloadTopItem(), S_OK);
    ASSERT_EQ(w->Add(c.p), S_OK);
    ASSERT_EQ(model.ReloadTopItem(), S_OK);
    DeleteLeavingRows();
    EXPECT_EQ(Outline(ReadRows(&model)), "Accesses\n  a\n  d\n  c\n");
    // Expanding again makes the view walk the changed tree while the tester watches.
    view.expandAll();
}

// One loaded access file shown under two indirect accesses (the walk shares
// it): reloading one of them changes that sub-tree only.
TEST_F(AccessesModelTest, ReloadOfASharedAccessFileChangesOnlyThatRow) {
    ComRef<iAccessFile> file(LoadedFile(L"S", 0x72, L"/files/S.kaf"));
    ComRef<iCtlWrappings> inside;
    ASSERT_EQ(file->GetWrappings(inside.out()), S_OK);
    // The extra access goes into the shared file's own list, so both indirect rows show it.
    Add(inside.p, accesstest::MakePasswordWrapping(L"extra", IdOf(0x73)));
    ComRef<iCtlWrappings> w(NewCollection());
    ComRef<iCtlWrapping> first(accesstest::MakeIndirectWrapping(L"S.kaf", IdOf(8)));
    ComRef<iCtlWrapping> second(accesstest::MakeIndirectWrapping(L"S2.kaf", IdOf(9)));
    Attach(first.p, file.p);
    Attach(second.p, file.p);
    ASSERT_EQ(w->Add(first.p), S_OK);
    ASSERT_EQ(w->Add(second.p), S_OK);
    CAccessesModel model(nullptr, 0, w.p);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    EXPECT_EQ(Outline(ReadRows(&model)),
              "Accesses\n  S.kaf\n    S\n    extra\n  S2.kaf\n    S\n    extra\n");

    const GUID extra = IdOf(0x73);
    uint32_t position = 0;
    ASSERT_EQ(inside->Find(&extra, nullptr, &position), S_OK);
    // Removing it from the shared list changes no row until a row is reloaded.
    ASSERT_EQ(inside->RemoveAt(position), S_OK);
    CAccessItem* row = nullptr;
    ASSERT_EQ(model.FindItem(second.p, &row), S_OK);
    ASSERT_NE(row, nullptr);
    // Reloading the second row drops extra there only; the first row keeps its extra row.
    ASSERT_EQ(row->Reload(), S_OK);
    DeleteLeavingRows();
    EXPECT_EQ(Outline(ReadRows(&model)), "Accesses\n  S.kaf\n    S\n    extra\n  S2.kaf\n    S\n");
    Attach(first.p, nullptr);
    Attach(second.p, nullptr);
}

TEST_F(AccessesModelTest, AppendAndRemoveChildSignalOnceShown) {
    ComRef<iCtlWrappings> w(NewCollection());
    CAccessesModel model(nullptr, 0, w.p);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    CAccessItem* top = nullptr;
    ASSERT_EQ(model.GetRoot()->GetChild(0, &top), S_OK);
    int count = -1;
    ASSERT_EQ(top->GetChildCount(&count), S_OK);
    ASSERT_EQ(count, 0);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    ComRef<iCtlWrapping> x(accesstest::MakePasswordWrapping(L"x", IdOf(9)));
    // The new row is made for this model but has no parent until it is appended.
    CAccessItem* row = new CAccessItem(&model, x.p);
    // Appending under a shown parent signals at once. Argument 1 of rowsInserted is the first new
    // row, 0 here.
    ASSERT_EQ(top->AppendChild(row), S_OK);
    ASSERT_EQ(inserted.count(), 1);
    EXPECT_EQ(inserted[0][1].toInt(), 0);
    EXPECT_EQ(row->GetParent(), top);
    // RemoveChild takes the row off, but the removal is signalled only when the deferred deletion
    // runs.
    ASSERT_EQ(top->RemoveChild(row), S_OK);
    EXPECT_EQ(removed.count(), 0) << "the row leaves when it is deleted";
    DeleteLeavingRows();
    EXPECT_EQ(removed.count(), 1);
    // After the deletion the top row is empty again.
    EXPECT_EQ(model.rowCount(model.index(0, 0)), 0);
}

} // namespace
} // namespace modeltest
