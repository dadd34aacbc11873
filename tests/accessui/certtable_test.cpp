// The certificate table and the certificate tab on Qt's offscreen platform,
// over files openssl wrote: certificates in PEM and DER, PKCS#7 bundles,
// PKCS#12 key files (modern and legacy) holding a user's certificate with
// its issuing authority, an access file saved by the engine and a file of no
// known kind. Every verdict of the trust engine is cross-checked with
// `openssl verify` on the same chain; the model runs under
// QAbstractItemModelTester.
#include <QAbstractItemModelTester>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/accessfile.h"
#include "accessui/CertificateJudge.h"
#include "accessui/CertificateTable.h"
#include "accessui/PanelCertificate.h"
#include "config/registry.h"
#include "config/settings.h"
#include "net/ldapsearch.h"
#include "pki/certapi.h"
#include "pki/trust.h"
#include "runtime/catalogue.h"
#include "runtime/comroot.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "tests/accessui/addaccess_fixture.h"
#include "tests/support/accessibility.h"
#include "tests/support/certs.h"
#include "tests/support/process.h"
#include "widgets/QtUIHelpers.h"

namespace {

using addaccesstest::AddAccessTest;
using addaccesstest::Boxes;
using addaccesstest::Callbacks;
using addaccesstest::ErrorText;
using addaccesstest::Text;
using addaccesstest::ThePki;

constexpr uint32_t kTitleName = 0x6005D;
constexpr uint32_t kTitleFile = 0x6005E;
constexpr uint32_t kTitleCertificate = 0x60078;
constexpr uint32_t kTitleValidUntil = 0x6007D;

WCHAR* Dup(const QString& text) {
    WCHAR* copy = nullptr;
    const std::wstring wide = text.toStdWString();
    EXPECT_EQ(WideStrDup(wide.c_str(), &copy), S_OK);
    return copy;
}

CountedString Counted(const QString& text) {
    CountedString value = nullptr;
    EXPECT_EQ(QStringToCountedString(text, &value), S_OK);
    return value;
}

// A row of a certificate of the PKI, as a panel makes it.
CertificateRow* CertRow(const std::string& name, uint32_t kind, uint32_t state) {
    auto* row = new CertificateRow;
    row->kind = kind;
    row->state = state;
    const vyntest::Bytes& der = ThePki().der.at(name);
    row->der = CountedStringAllocBytes(der.data(), der.size());
    int usable = 0;
    HRESULT status = S_OK;
    EXPECT_EQ(CCertificateJudge::LoadCertificate(row->der, &row->certificate, &usable, &status),
              S_OK);
    row->usable = usable;
    if (kind == kCertRowFromFile)
        row->path = Counted(QString::fromStdString(ThePki().pki.der(name)));
    return row;
}

// A directory row with attribute pairs (name, value); a null name or value
// is a pair the directory left incomplete.
CertificateRow* DirectoryRow(const std::string& name,
                             const std::vector<std::pair<const char*, const char*>>& pairs) {
    CertificateRow* row = CertRow(name, kCertRowDirectory, kCertRowWarning);
    row->attributeCount = static_cast<uint32_t>(pairs.size());
    row->attributes =
        static_cast<LdapAttributePair**>(calloc(pairs.size() + 1, sizeof(LdapAttributePair*)));
    for (size_t i = 0; i < pairs.size(); ++i) {
        auto* pair = static_cast<LdapAttributePair*>(calloc(1, sizeof(LdapAttributePair)));
        if (pairs[i].first != nullptr)
            pair->name = Counted(QString::fromUtf8(pairs[i].first));
        if (pairs[i].second != nullptr)
            pair->value = Counted(QString::fromUtf8(pairs[i].second));
        row->attributes[i] = pair;
    }
    return row;
}

CertificateRow* MessageRow(const QString& text) {
    auto* row = new CertificateRow;
    row->kind = kCertRowMessage;
    row->state = kCertRowError;
    row->message = Dup(text);
    return row;
}

QString Cell(const QAbstractItemModel* model, int row, int column, int role = Qt::DisplayRole) {
    return model->data(model->index(row, column), role).toString();
}

QStringList Titles(const QAbstractItemModel* model) {
    QStringList titles;
    for (int c = 0; c < model->columnCount(); ++c)
        titles << model->headerData(c, Qt::Horizontal).toString();
    return titles;
}

std::vector<bool> Marks(const CCertificateModel* model) {
    std::vector<bool> marks;
    for (int r = 0; r < model->rowCount(); ++r)
        marks.push_back(model->GetRow(model->index(r, 0))->checked);
    return marks;
}

// Whether the decoration of the row is the tile of the image strip (-1: no
// decoration at all).
bool ShowsTile(const QAbstractItemModel* model, int row, int tile) {
    const QVariant decoration = model->data(model->index(row, 0), Qt::DecorationRole);
    if (tile < 0)
        return !decoration.isValid();
    CImageStrip strip;
    QPixmap expected;
    EXPECT_EQ(strip.Load(0xBC, 16, 16), S_OK);
    EXPECT_EQ(strip.GetTile(tile, &expected), S_OK);
    return decoration.isValid() && decoration.value<QPixmap>().toImage() == expected.toImage();
}

// The entries of the table's context menu for its selection, separators as
// "-", disabled entries in brackets, checked ones with a "*".
QStringList MenuEntries(CCertificateTableWidget* table) {
    QMenu menu;
    table->FillContextMenu(&menu);
    QStringList entries;
    for (QAction* action : menu.actions()) {
        QString entry = action->isSeparator() ? QStringLiteral("-") : action->text();
        if (!action->isEnabled())
            entry = "[" + entry + "]";
        if (action->isChecked())
            entry += "*";
        entries << entry;
    }
    return entries;
}

class CertTable : public AddAccessTest {
protected:
    void SetUp() override {
        AddAccessTest::SetUp();
        if (HasFatalFailure())
            return;
        table_ = std::make_unique<CCertificateTableWidget>();
        ASSERT_EQ(table_->Init(L"(common)", false), S_OK);
        tester_ = std::make_unique<QAbstractItemModelTester>(
            table_->Model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    }
    void TearDown() override {
        tester_.reset();
        table_.reset();
        AddAccessTest::TearDown();
    }
    std::unique_ptr<CCertificateTableWidget> table_;
    std::unique_ptr<QAbstractItemModelTester> tester_;
};

// Rows of every kind under the model tester: the columns grow by title in
// the order first met, a row shows nothing where it has no value, and every
// removal keeps the model consistent.
TEST_F(CertTable, ColumnsGrowByTitleAndRowsComeAndGo) {
    CCertificateModel* model = table_->Model();
    ASSERT_EQ(table_->AddRow(CertRow("alice", kCertRowFromFile, kCertRowWarning)), S_OK);
    EXPECT_EQ(Titles(model),
              (QStringList{Text(kTitleName), Text(kTitleFile), Text(kTitleValidUntil)}));
    EXPECT_EQ(Cell(model, 0, 0), QStringLiteral("Alice"));
    EXPECT_EQ(Cell(model, 0, 1), QStringLiteral("alice.der"));
    EXPECT_FALSE(Cell(model, 0, 2).isEmpty());

    // Directory entries: the certificate column, then one column per new
    // attribute name ("cn" and "mail" under their own titles); an attribute
    // met twice keeps the later value; incomplete pairs are left out.
    ASSERT_EQ(table_->AddRow(DirectoryRow("bob", {{"cn", "Bob"},
                                                  {"mail", "bob@example.org"},
                                                  {"ou", "first"},
                                                  {"ou", "second"},
                                                  {"title", nullptr},
                                                  {nullptr, "orphan"}})),
              S_OK);
    ASSERT_EQ(table_->AddRow(DirectoryRow("carol", {{"telephoneNumber", "+33 1"}})), S_OK);
    ASSERT_EQ(table_->AddRow(MessageRow(QStringLiteral("Searching..."))), S_OK);
    // Titles are told apart by their text: a title text met again (the name
    // of a file's certificate and a directory entry's "cn" may read alike)
    // is the same column.
    QStringList titles;
    for (const QString& title :
         {Text(kTitleName), Text(kTitleFile), Text(kTitleValidUntil), Text(kTitleCertificate),
          Text(0x6007E), Text(0x6007F), QStringLiteral("ou"), QStringLiteral("telephoneNumber")})
        if (!titles.contains(title))
            titles << title;
    ASSERT_EQ(Titles(model), titles);
    EXPECT_EQ(Cell(model, 1, titles.indexOf(Text(kTitleCertificate))), QStringLiteral("Bob"));
    EXPECT_EQ(Cell(model, 1, titles.indexOf(Text(0x6007E))), QStringLiteral("Bob"));
    EXPECT_EQ(Cell(model, 1, titles.indexOf(Text(0x6007F))), QStringLiteral("bob@example.org"));
    EXPECT_EQ(Cell(model, 1, titles.indexOf("ou")), QStringLiteral("second"));
    EXPECT_EQ(Cell(model, 1, titles.indexOf("telephoneNumber")), QString());
    EXPECT_EQ(Cell(model, 2, titles.indexOf("telephoneNumber")), QStringLiteral("+33 1"));
    EXPECT_EQ(Cell(model, 2, titles.indexOf("ou")), QString());
    EXPECT_EQ(Cell(model, 0, titles.indexOf("ou")), QString());
    // The validity column is shared by files and directory entries.
    EXPECT_FALSE(Cell(model, 1, 2).isEmpty());
    EXPECT_EQ(Cell(model, 3, titles.indexOf(Text(kTitleCertificate))),
              QStringLiteral("Searching..."));

    table_->_checkAll();
    EXPECT_EQ(Marks(model), (std::vector<bool>{true, true, true, false}));
    table_->RemoveErrorRows();
    EXPECT_EQ(model->rowCount(), 3);
    model->setData(model->index(1, 0), Qt::Unchecked, Qt::CheckStateRole);
    table_->RemoveUncheckedRows();
    EXPECT_EQ(model->rowCount(), 2);
    QList<CertificateRow*> checked;
    ASSERT_EQ(table_->GetCheckedRows(&checked), S_OK);
    ASSERT_EQ(checked.size(), 2);
    EXPECT_EQ(checked[0]->kind, kCertRowFromFile);
    EXPECT_EQ(checked[1]->kind, kCertRowDirectory);
    table_->Clear();
    EXPECT_EQ(model->rowCount(), 0);
    // The titles stay: the next rows fill the same columns.
    EXPECT_EQ(model->columnCount(), titles.size());

    // Rows the model does not hold.
    CertificateRow* stray = MessageRow(QStringLiteral("stray"));
    EXPECT_EQ(model->UpdateRow(stray), E_NOTFOUND);
    EXPECT_EQ(model->UpdateRow(nullptr), E_INVALIDARG);
    EXPECT_EQ(model->AddRow(nullptr), E_INVALIDARG);
    FreeCertificateRow(stray);
}

// What each state and kind looks like: colour, tile, flags, check box. An
// error row's box can be clicked, but the tick is refused.
TEST_F(CertTable, StatesShowTheirColourTileAndFlags) {
    struct Case {
        const char* what;
        uint32_t kind, state;
        QColor colour;
        int tile;
        bool checkable;
    };
    const QColor black(0, 0, 0), red(255, 0, 0);
    const Case cases[] = {
        {"file, trusted", kCertRowFromFile, kCertRowTrusted, black, 31, true},
        {"file, warning", kCertRowFromFile, kCertRowWarning, black, 32, true},
        {"file, not judged", kCertRowFromFile, kCertRowNotJudged, red, 34, true},
        {"file, error", kCertRowFromFile, kCertRowError, red, 34, true},
        {"directory, trusted", kCertRowDirectory, kCertRowTrusted, black, 31, true},
        {"access file, trusted", kCertRowAccessFile, kCertRowTrusted, black, 2, true},
        {"access file, warning", kCertRowAccessFile, kCertRowWarning, black, 32, true},
        {"message", kCertRowMessage, kCertRowError, black, -1, false},
    };
    CCertificateModel* model = table_->Model();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CertificateRow* row;
        if (c.kind == kCertRowMessage) {
            row = MessageRow(QStringLiteral("text"));
        } else if (c.kind == kCertRowAccessFile) {
            row = new CertificateRow;
            row->kind = c.kind;
            row->path = Counted(QStringLiteral("/tmp/x.kaf"));
        } else {
            row = CertRow("alice", c.kind, c.state);
        }
        row->state = c.state;
        ASSERT_EQ(table_->AddRow(row), S_OK);
        const int r = model->rowCount() - 1;
        EXPECT_EQ(model->data(model->index(r, 0), Qt::ForegroundRole).value<QColor>(), c.colour);
        EXPECT_TRUE(ShowsTile(model, r, c.tile));
        EXPECT_EQ(model->flags(model->index(r, 0)).testFlag(Qt::ItemIsUserCheckable), c.checkable);
        EXPECT_EQ(model->data(model->index(r, 0), Qt::CheckStateRole).isValid(),
                  c.kind != kCertRowMessage);
        // Only the first column has flags or a check box.
        EXPECT_EQ(model->flags(model->index(r, 1)), Qt::NoItemFlags);
        EXPECT_FALSE(model->data(model->index(r, 1), Qt::CheckStateRole).isValid());
    }
    // An error row is never checked, by check-all nor by an update.
    table_->_checkAll();
    for (int r = 0; r < model->rowCount(); ++r) {
        CertificateRow* row = model->GetRow(model->index(r, 0));
        EXPECT_EQ(row->checked, row->state != kCertRowError) << r;
    }
    CertificateRow* error = model->GetRow(model->index(3, 0));
    error->checked = true;
    EXPECT_EQ(model->UpdateRow(error), S_OK);
    EXPECT_FALSE(error->checked);
    // Nor by a tick: the refusal is announced for the row, and a box says why.
    QSignalSpy refused(model, &CCertificateModel::checkRefused);
    Boxes boxes;
    EXPECT_FALSE(model->setData(model->index(3, 0), Qt::Checked, Qt::CheckStateRole));
    EXPECT_FALSE(error->checked);
    ASSERT_EQ(refused.count(), 1);
    EXPECT_EQ(refused.at(0).at(0).value<QModelIndex>(), model->index(3, 0));
    EXPECT_EQ(boxes.seen.size(), 1u);
    // Unticking it, or ticking a message row, is no refusal.
    EXPECT_TRUE(model->setData(model->index(3, 0), Qt::Unchecked, Qt::CheckStateRole));
    EXPECT_FALSE(model->setData(model->index(7, 0), Qt::Checked, Qt::CheckStateRole));
    EXPECT_EQ(refused.count(), 1);
}

// The tick boxes as a screen reader finds them, walking down from the table:
// each certificate's first cell, named by the certificate, checkable and
// telling its tick as the model changes it; a message row has no box.
TEST_F(CertTable, TickBoxesReachScreenReaders) {
    ASSERT_EQ(table_->AddRow(CertRow("alice", kCertRowFromFile, kCertRowWarning)), S_OK);
    ASSERT_EQ(table_->AddRow(CertRow("carol", kCertRowFromFile, kCertRowError)), S_OK);
    ASSERT_EQ(table_->AddRow(MessageRow(QStringLiteral("Searching..."))), S_OK);
    table_->resize(600, 300);
    table_->show();
    table_->_checkAll();
    // The first column's cells the walk meets, by row.
    auto firstCells = [&] {
        std::map<int, QAccessibleInterface*> cells;
        for (QAccessibleInterface* face : vyntest::AccessibleWalk(table_.get()))
            if (face->role() == QAccessible::Cell && face->tableCellInterface() != nullptr &&
                face->tableCellInterface()->columnIndex() == 0)
                cells[face->tableCellInterface()->rowIndex()] = face;
        return cells;
    };
    CCertificateModel* model = table_->Model();
    const struct {
        int row;
        bool checkable, checked;
    } cases[] = {{0, true, true}, {1, true, false}, {2, false, false}};
    std::map<int, QAccessibleInterface*> cells = firstCells();
    ASSERT_EQ(cells.size(), 3u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        QAccessibleInterface* cell = cells[c.row];
        EXPECT_EQ(cell->text(QAccessible::Name), Cell(model, c.row, 0));
        EXPECT_EQ(cell->state().checkable, c.checkable);
        EXPECT_EQ(cell->state().checked, c.checked);
    }
    EXPECT_EQ(Cell(model, 0, 0), QStringLiteral("Alice"));
    ASSERT_TRUE(model->setData(model->index(0, 0), Qt::Unchecked, Qt::CheckStateRole));
    cells = firstCells();
    ASSERT_EQ(cells.size(), 3u);
    EXPECT_FALSE(cells[0]->state().checked);
}

// Texts from certificates and from statuses are never read as markup: the
// name shows as typed and the tool tip renders to exactly the status text.
TEST_F(CertTable, TextsFromCertificatesShowLiterally) {
    CCertificateModel* model = table_->Model();
    CertificateRow* row = CertRow("markup", kCertRowFromFile, kCertRowWarning);
    const QString status = QStringLiteral("Issuer <b>Bold & co</b>\n<img src=\"/etc/passwd\">");
    row->statusText = Dup(status);
    ASSERT_EQ(table_->AddRow(row), S_OK);
    EXPECT_EQ(Cell(model, 0, 0), QStringLiteral("<b>Bold & co"));
    const QString tip = Cell(model, 0, 0, Qt::ToolTipRole);
    ASSERT_TRUE(Qt::mightBeRichText(tip)) << tip.toStdString();
    QTextDocument rendered;
    rendered.setHtml(tip);
    EXPECT_EQ(rendered.toPlainText().simplified(), status.simplified());
    EXPECT_FALSE(tip.contains(QStringLiteral("<b>")));
    EXPECT_FALSE(tip.contains(QStringLiteral("<img")));
}

// "CertCheckByDefault" under the table's key: new and updated rows take it,
// error rows never; toggling it writes it and leaves the rows shown alone.
TEST_F(CertTable, CheckByDefaultFollowsTheUsersValue) {
    EXPECT_FALSE(table_->CheckByDefault());
    ASSERT_EQ(RegWriteDword(kRegRootUserProduct, L"(common)", L"CertCheckByDefault", 1), S_OK);
    CCertificateTableWidget table;
    ASSERT_EQ(table.Init(L"(common)", false), S_OK);
    EXPECT_TRUE(table.CheckByDefault());
    CCertificateModel* model = table.Model();
    ASSERT_EQ(table.AddRow(CertRow("alice", kCertRowFromFile, kCertRowWarning)), S_OK);
    ASSERT_EQ(table.AddRow(CertRow("bob", kCertRowFromFile, kCertRowError)), S_OK);
    EXPECT_EQ(Marks(model), (std::vector<bool>{true, false}));
    // A re-check that ends in error leaves the row unchecked.
    CertificateRow* alice = model->GetRow(model->index(0, 0));
    alice->state = kCertRowError;
    EXPECT_EQ(table.UpdateRow(alice), S_OK);
    EXPECT_FALSE(alice->checked);
    alice->state = kCertRowWarning;
    EXPECT_EQ(table.UpdateRow(alice), S_OK);
    EXPECT_TRUE(alice->checked);

    table._toggleCheckDefault();
    EXPECT_FALSE(table.CheckByDefault());
    DWORD stored = 7;
    ASSERT_EQ(RegReadDword(kRegRootUserProduct, L"(common)", L"CertCheckByDefault", &stored), S_OK);
    EXPECT_EQ(stored, 0u);
    EXPECT_EQ(Marks(model), (std::vector<bool>{true, false}));
    ASSERT_EQ(table.AddRow(CertRow("carol", kCertRowFromFile, kCertRowWarning)), S_OK);
    EXPECT_EQ(Marks(model), (std::vector<bool>{true, false, false}));

    // Another key keeps its own value.
    CCertificateTableWidget other;
    ASSERT_EQ(other.Init(L"KEP", false), S_OK);
    EXPECT_FALSE(other.CheckByDefault());
}

// The menu of a row offers only what fits the row; the menu of an empty spot
// offers browse (not on the directory table), check all, uncheck all and the
// default toggle.
TEST_F(CertTable, ContextMenuFitsTheClick) {
    ASSERT_EQ(table_->AddRow(CertRow("alice", kCertRowFromFile, kCertRowWarning)), S_OK);
    auto* accessFileRow = new CertificateRow;
    accessFileRow->kind = kCertRowAccessFile;
    accessFileRow->state = kCertRowTrusted;
    accessFileRow->path = Counted(QStringLiteral("/tmp/team.kaf"));
    ASSERT_EQ(table_->AddRow(accessFileRow), S_OK);
    ASSERT_EQ(table_->AddRow(DirectoryRow("bob", {{"cn", "Bob"}})), S_OK);
    ASSERT_EQ(table_->AddRow(CertRow("carol", kCertRowFromFile, kCertRowError)), S_OK);
    const QString properties = Text(0x60021);
    const QStringList general = {Text(0x60069), "-", Text(0x6006C),
                                 Text(0x6006D), "-", Text(0x6006E)};
    struct Case {
        int row, column; // -1: nothing selected
        QStringList entries;
    };
    const Case cases[] = {
        {0, 0, {Text(0x6006F), "-", properties}},
        {1, 0, {}},
        {2, 0, {properties}},
        // Cells outside the first column cannot be selected; an error row
        // can, to show its certificate, but is not judged again.
        {0, 1, general},
        {3, 0, {"[" + Text(0x6006F) + "]", "-", properties}},
        {-1, -1, general},
    };
    CCertificateModel* model = table_->Model();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.row << "," << c.column);
        table_->clearSelection();
        if (c.row >= 0)
            table_->selectionModel()->select(model->index(c.row, c.column),
                                             QItemSelectionModel::Select);
        EXPECT_EQ(MenuEntries(table_.get()), c.entries);
    }
    // The toggle shows the default; the directory table has no browse entry.
    table_->_toggleCheckDefault();
    table_->clearSelection();
    EXPECT_EQ(MenuEntries(table_.get()).last(), Text(0x6006E) + "*");
    CCertificateTableWidget directory;
    ASSERT_EQ(directory.Init(L"(common)", true), S_OK);
    EXPECT_EQ(MenuEntries(&directory),
              (QStringList{Text(0x6006C), Text(0x6006D), "-", Text(0x6006E) + "*"}));
}

// Double-clicking a certificate row opens its properties; an access-file row
// and a cell that cannot be selected open nothing.
TEST_F(CertTable, DoubleClickShowsTheCertificate) {
    ASSERT_EQ(table_->AddRow(CertRow("alice", kCertRowFromFile, kCertRowWarning)), S_OK);
    auto* accessFileRow = new CertificateRow;
    accessFileRow->kind = kCertRowAccessFile;
    accessFileRow->state = kCertRowTrusted;
    accessFileRow->path = Counted(QStringLiteral("/tmp/team.kaf"));
    ASSERT_EQ(table_->AddRow(accessFileRow), S_OK);
    CCertificateModel* model = table_->Model();
    struct Case {
        int row, column, dialogs;
    };
    for (const Case& c : {Case{0, 0, 1}, Case{1, 0, 0}, Case{0, 1, 0}}) {
        SCOPED_TRACE(testing::Message() << c.row << "," << c.column);
        int dialogs = 0;
        Boxes boxes([&dialogs](QWidget* modal) {
            ++dialogs;
            QTimer::singleShot(0, modal, [modal] { static_cast<QDialog*>(modal)->accept(); });
        });
        table_->clearSelection();
        table_->selectionModel()->select(model->index(c.row, c.column),
                                         QItemSelectionModel::Select);
        emit table_->doubleClicked(model->index(c.row, c.column));
        EXPECT_EQ(dialogs, c.dialogs);
    }
}

// ---- The certificate tab ----

struct FileRow {
    std::string name; // subject, or the access file's name column
    uint32_t kind;
    uint32_t state;
};

class CertPanel : public AddAccessTest {
protected:
    void SetUp() override {
        AddAccessTest::SetUp();
        if (HasFatalFailure())
            return;
        options_ = Options(true, true, false, false);
    }
    std::unique_ptr<CPanelCertificate> NewPanel() {
        auto panel = std::make_unique<CPanelCertificate>();
        EXPECT_EQ(panel->Init(&options_), S_OK);
        return panel;
    }
    static std::vector<FileRow> Rows(CPanelCertificate* panel) {
        std::vector<FileRow> rows;
        CCertificateModel* model = panel->table()->Model();
        for (int r = 0; r < model->rowCount(); ++r) {
            const CertificateRow* row = model->GetRow(model->index(r, 0));
            rows.push_back({Cell(model, r, 0).toStdString(), row->kind, row->state});
        }
        return rows;
    }
    // Answers the key-file password dialog with the password; a dialog that
    // no longer takes one (the file could not be opened) is cancelled.
    static void TypeKeyFilePassword(QWidget* modal) {
        QTimer::singleShot(0, modal, [modal] {
            auto* edit = modal->findChild<QLineEdit*>(QStringLiteral("PasswordLE"));
            auto* buttons = modal->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
            QPushButton* ok = buttons != nullptr ? buttons->button(QDialogButtonBox::Ok) : nullptr;
            if (edit != nullptr && edit->isEnabled())
                edit->setText(QString::fromLatin1(addaccesstest::kKeyFilePassword));
            if (ok == nullptr || !ok->isEnabled()) {
                static_cast<QDialog*>(modal)->reject();
                return;
            }
            ok->click();
        });
    }
    AddAccessOptions options_ = {};
};

bool operator==(const FileRow& a, const FileRow& b) {
    return a.name == b.name && a.kind == b.kind && a.state == b.state;
}

void PrintTo(const FileRow& row, std::ostream* out) {
    *out << "{" << row.name << ", kind " << row.kind << ", state " << row.state << "}";
}

// `openssl verify` of a certificate against the trusted root, with the
// intermediate authority or without it.
bool OpensslVerifies(const std::string& name, bool withIntermediate) {
    std::vector<std::string> argv = {"openssl",  "verify",      "-CAfile", ThePki().pki.pem("root"),
                                     "-purpose", "smimeencrypt"};
    if (withIntermediate) {
        argv.push_back("-untrusted");
        argv.push_back(ThePki().pki.pem("sub"));
    }
    argv.push_back(ThePki().pki.pem(name));
    return vyntest::RunProgram(argv).exitCode == 0;
}

// Every kind of file, each read by a fresh tab: a user certificate whose
// issuing authority comes in the same file is judged with its chain (level 2,
// as openssl verifies it with that authority); alone it has no chain (level
// 3, as openssl refuses it). The authority itself cannot wrap a key.
TEST_F(CertPanel, FilesOfEveryKind) {
    ASSERT_TRUE(OpensslVerifies("alice", true));
    ASSERT_FALSE(OpensslVerifies("alice", false));
    ASSERT_TRUE(OpensslVerifies("bob", true));
    const std::string kaf = dir_.file("team.kaf");
    SaveAccessFile(kaf, L"Team");
    struct Case {
        std::string file;
        std::vector<FileRow> rows;
        size_t keyFileDialogs;
        std::vector<std::pair<QString, QString>> boxes;
    };
    const FileRow alice2 = {"Alice", kCertRowFromFile, kCertRowWarning};
    const FileRow alice3 = {"Alice", kCertRowFromFile, kCertRowError};
    const FileRow sub = {"sub", kCertRowFromFile, kCertRowError};
    const Case cases[] = {
        {ThePki().pki.pem("alice"), {alice3}, 0, {}},
        {ThePki().pki.der("alice"), {alice3}, 0, {}},
        {ThePki().file("alice-sub.p7b"), {alice2, sub}, 0, {}},
        {ThePki().file("alice-sub-der.p7b"), {alice2, sub}, 0, {}},
        {ThePki().file("alice.p12"), {alice2, sub}, 1, {}},
        {ThePki().file("bob-legacy.p12"), {{"Bob", kCertRowFromFile, kCertRowWarning}, sub}, 1, {}},
        // openssl's default key file (PBES2 with AES) is refused by the
        // crypto service: the dialog says so and the file gives no row.
        {ThePki().file("alice-aes.p12"),
         {},
         1,
         {{Text(0x60084), ErrorText(E_VQASN_UNSUPPORTED_ALGORITHM, 0x60085)}}},
        // A freshly loaded access file has no display text.
        {kaf, {{"", kCertRowAccessFile, kCertRowTrusted}}, 0, {}},
        {ThePki().file("notes.txt"), {}, 0, {}},
        {dir_.file("missing.pem"), {}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::set<QWidget*> dialogs;
        Boxes boxes([&dialogs](QWidget* modal) {
            dialogs.insert(modal);
            TypeKeyFilePassword(modal);
        });
        auto panel = NewPanel();
        panel->AddFile(QString::fromStdString(c.file));
        std::vector<FileRow> rows = Rows(panel.get());
        // The authority may come before or after the user's certificate.
        std::sort(rows.begin(), rows.end(),
                  [](const FileRow& a, const FileRow& b) { return a.name < b.name; });
        std::vector<FileRow> expected = c.rows;
        std::sort(expected.begin(), expected.end(),
                  [](const FileRow& a, const FileRow& b) { return a.name < b.name; });
        EXPECT_EQ(rows, expected);
        EXPECT_EQ(dialogs.size(), c.keyFileDialogs);
        EXPECT_EQ(boxes.seen, c.boxes);
        // The access file's row names the file.
        if (c.file == kaf) {
            EXPECT_EQ(Cell(panel->table()->Model(), 0, 1), QStringLiteral("team.kaf"));
        }
    }
}

// What the tab answers for files it cannot use, and the trust texts its rows
// carry: level 2 shows the engine's warning, an error row its status.
TEST_F(CertPanel, StatusesAndToolTips) {
    auto panel = NewPanel();
    EXPECT_EQ(panel->AddFile(QString::fromStdString(ThePki().file("notes.txt"))),
              E_VQ_UNKNOWN_ASN_FILE_FORMAT);
    EXPECT_EQ(panel->table()->RowCount(), 0);
    EXPECT_TRUE(FAILED(panel->AddFile(QString::fromStdString(dir_.file("missing.pem")))));
    // A cancelled key-file password ends the file without rows.
    {
        Boxes boxes([](QWidget* modal) {
            QTimer::singleShot(0, modal, [modal] { static_cast<QDialog*>(modal)->reject(); });
        });
        EXPECT_EQ(panel->AddFile(QString::fromStdString(ThePki().file("alice.p12"))), E_CANCEL);
        EXPECT_EQ(panel->table()->RowCount(), 0);
    }
    ASSERT_EQ(panel->AddFile(QString::fromStdString(ThePki().file("alice-sub.p7b"))), S_OK);
    ASSERT_EQ(panel->AddFile(QString::fromStdString(ThePki().pki.pem("signer"))), S_OK);
    CCertificateModel* model = panel->table()->Model();
    ASSERT_EQ(model->rowCount(), 3);
    // A file of no known kind leaves the rows as they are.
    EXPECT_EQ(panel->AddFile(QString::fromStdString(ThePki().file("notes.txt"))),
              E_VQ_UNKNOWN_ASN_FILE_FORMAT);
    ASSERT_EQ(model->rowCount(), 3);
    for (int r = 0; r < model->rowCount(); ++r) {
        const CertificateRow* row = model->GetRow(model->index(r, 0));
        SCOPED_TRACE(Cell(model, r, 0).toStdString());
        ASSERT_NE(row->statusText, nullptr);
        const QString tip = QString::fromWCharArray(row->statusText);
        if (Cell(model, r, 0) == QLatin1String("Alice")) {
            // The engine's long text for its warnings.
            ComRef<iVQTrust> trust;
            ASSERT_EQ(CreateConfiguredTrust(trust.out(), 0, kSettingRestrictCertExtendedKeyUsage),
                      S_OK);
            const vyntest::Bytes& sub = ThePki().der.at("sub");
            CountedString subDer = CountedStringAllocBytes(sub.data(), sub.size());
            ASSERT_EQ(trust->AddAdditionalCertificate(subDer), S_OK);
            CountedStringFree(subDer);
            ComRef<iVQTrustResult> result;
            ASSERT_EQ(trust->Evaluate(row->der, nullptr, result.out(), TRUE), S_OK);
            WCHAR* text = nullptr;
            ASSERT_EQ(result->GetText(&text, TRUE), S_OK);
            EXPECT_EQ(tip, QString::fromWCharArray(text));
            FreeCatalogString(text);
        } else {
            // Not fit to wrap a key: the check's status as the message.
            EXPECT_EQ(row->state, kCertRowError);
            EXPECT_FALSE(row->usable);
            EXPECT_FALSE(tip.isEmpty());
        }
    }
}

// Self-signed certificates made by `openssl req -x509`, which `openssl
// verify` cannot trust (error 18): an authority (openssl's default) and an
// end certificate fit to wrap a key. Each is an error row, as before, but
// its tool tip names the reason; a tick by the keyboard, as a click on its
// box would, is refused with a box naming the certificate and the reason.
TEST_F(CertPanel, ASelfSignedCertificateIsRefusedWithItsReason) {
    struct Case {
        const char* name;
        const char* subject;
        std::vector<std::string> extra;
        bool usable;
    };
    const Case cases[] = {
        {"self-ca", "/CN=Selina Authority", {}, false},
        {"self-end",
         "/CN=Selina End",
         {"-addext", "basicConstraints=critical,CA:FALSE", "-addext",
          "keyUsage=critical,keyEncipherment"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(vyntest::MakeSelfSignedCertificate(dir_, c.name, c.subject, c.extra).empty());
        const std::string der = dir_.file(std::string(c.name) + ".der");
        // openssl names the fault on its standard error.
        const auto verified = vyntest::RunProgram(
            {"sh", "-c", "openssl verify -no-CAfile -no-CApath -no-CAstore \"$0\" 2>&1", der});
        EXPECT_NE(verified.exitCode, 0);
        EXPECT_NE(verified.output.find("error 18 "), std::string::npos) << verified.output;
        auto panel = NewPanel();
        ASSERT_EQ(panel->AddFile(QString::fromStdString(der)), S_OK);
        CCertificateTableWidget* table = panel->table();
        CCertificateModel* model = table->Model();
        ASSERT_EQ(model->rowCount(), 1);
        CertificateRow* row = model->GetRow(model->index(0, 0));
        const QString name = QString::fromUtf8(c.subject + 4);
        EXPECT_EQ(Cell(model, 0, 0), name);
        EXPECT_EQ(row->state, kCertRowError);
        EXPECT_EQ(row->usable != 0, c.usable);
        EXPECT_EQ(model->data(model->index(0, 0), Qt::ForegroundRole).value<QColor>(),
                  QColor(255, 0, 0));
        // The tool tip gives the reason, in words rather than a bare code.
        const QString reason = CertificateRefusalReason(row);
        EXPECT_FALSE(reason.trimmed().isEmpty());
        EXPECT_FALSE(reason.contains(QStringLiteral("0x"))) << reason.toStdString();
        if (!c.usable) {
            EXPECT_TRUE(reason.contains(QStringLiteral("certification authority")))
                << reason.toStdString();
        }
        QTextDocument tip;
        tip.setHtml(Cell(model, 0, 0, Qt::ToolTipRole));
        EXPECT_EQ(tip.toPlainText().simplified(), reason.simplified());
        // Space on the current row asks the delegate to tick it, as a click
        // on the box does.
        panel->show();
        table->setCurrentIndex(model->index(0, 0));
        Boxes boxes;
        QTest::keyClick(table, Qt::Key_Space);
        EXPECT_FALSE(row->checked);
        const std::wstring wideName = name.toStdWString();
        const std::wstring wideReason = reason.toStdWString();
        WCHAR* text = FormatCatalogString(0x602F9, wideName.c_str(), wideReason.c_str());
        EXPECT_EQ(boxes.seen, (std::vector<std::pair<QString, QString>>{
                                  {Text(0x602F8), QString::fromWCharArray(text)}}));
        FreeCatalogString(text);
        QList<CertificateRow*> checked;
        ASSERT_EQ(table->GetCheckedRows(&checked), S_OK);
        EXPECT_TRUE(checked.isEmpty());
        // What OK would list.
        EXPECT_EQ(table->RefusedCertificates(), name + QStringLiteral(": ") + reason);
    }
}

// Browsing again keeps the rows the user checked and drops the others.
TEST_F(CertPanel, BrowsingAgainKeepsCheckedRows) {
    auto panel = NewPanel();
    panel->AddFiles({QString::fromStdString(ThePki().file("alice-sub.p7b")),
                     QString::fromStdString(ThePki().pki.pem("carol"))});
    CCertificateModel* model = panel->table()->Model();
    ASSERT_EQ(model->rowCount(), 3);
    // Carol's issuer reached the engine with Alice's bundle.
    EXPECT_EQ(Rows(panel.get())[2], (FileRow{"Carol", kCertRowFromFile, kCertRowWarning}));
    model->setData(model->index(2, 0), Qt::Checked, Qt::CheckStateRole);
    panel->AddFiles({QString::fromStdString(ThePki().pki.der("bob"))});
    EXPECT_EQ(Rows(panel.get()), (std::vector<FileRow>{
                                     {"Carol", kCertRowFromFile, kCertRowWarning},
                                     {"Bob", kCertRowFromFile, kCertRowWarning},
                                 }));
}

// With chain control off no engine is made: usable certificates are not
// judged (red, tile 34, their own text) but can be checked and added.
TEST_F(CertPanel, ChainControlOffLeavesCertificatesUnjudged) {
    ASSERT_EQ(settings_->SetBool(kSettingDisableCertChainControl, TRUE), S_OK);
    auto panel = NewPanel();
    EXPECT_TRUE(panel->judge().ChainControlDisabled());
    EXPECT_EQ(panel->judge().Trust(), nullptr);
    ASSERT_EQ(panel->AddFile(QString::fromStdString(ThePki().pki.pem("alice"))), S_OK);
    CCertificateModel* model = panel->table()->Model();
    ASSERT_EQ(model->rowCount(), 1);
    CertificateRow* row = model->GetRow(model->index(0, 0));
    EXPECT_EQ(row->state, kCertRowNotJudged);
    EXPECT_EQ(QString::fromWCharArray(row->statusText), Text(0x60065));
    EXPECT_EQ(model->data(model->index(0, 0), Qt::ForegroundRole).value<QColor>(),
              QColor(255, 0, 0));
    EXPECT_TRUE(ShowsTile(model, 0, 34));
    ASSERT_TRUE(model->setData(model->index(0, 0), Qt::Checked, Qt::CheckStateRole));
    Callbacks callbacks;
    AddAccessRequest request = callbacks.Request(&options_);
    uint32_t added = 0;
    EXPECT_EQ(
        panel->AddAccesses(request.onAddCertificate, request.onAddAccessFile, &callbacks, &added),
        S_OK);
    EXPECT_EQ(added, 1u);
    EXPECT_EQ(callbacks.certificates, std::vector<std::string>{"Alice"});
}

// A re-check judges the row again with the engine as it is now: Alice alone
// has no chain until her authority reaches the engine.
TEST_F(CertPanel, ReCheckJudgesAgain) {
    auto panel = NewPanel();
    ASSERT_EQ(panel->AddFile(QString::fromStdString(ThePki().pki.pem("alice"))), S_OK);
    CCertificateModel* model = panel->table()->Model();
    CertificateRow* alice = model->GetRow(model->index(0, 0));
    ASSERT_EQ(alice->state, kCertRowError);
    // The menu's re-check is disabled for an error row; the judge itself
    // judges a usable one again.
    const vyntest::Bytes& sub = ThePki().der.at("sub");
    CountedString subDer = CountedStringAllocBytes(sub.data(), sub.size());
    const_cast<CCertificateJudge&>(panel->judge()).AddChainCertificate(subDer);
    CountedStringFree(subDer);
    EXPECT_EQ(const_cast<CCertificateJudge&>(panel->judge()).ReCheckRow(alice, panel->table()),
              S_OK);
    EXPECT_EQ(alice->state, kCertRowWarning);
    // A row that is not fit to wrap a key is not re-checked.
    ASSERT_EQ(panel->AddFile(QString::fromStdString(ThePki().pki.pem("signer"))), S_OK);
    CertificateRow* signer = model->GetRow(model->index(1, 0));
    EXPECT_EQ(const_cast<CCertificateJudge&>(panel->judge()).ReCheckRow(signer, panel->table()),
              S_FALSE);
}

// OK on the tab: three checked certificates of which two already exist add
// one and say so once with the count; one that exists is named alone; a
// failure stops at once, silently, with what was handed on before it added.
TEST_F(CertPanel, AddReportsWhatAlreadyExisted) {
    const std::string kaf = dir_.file("team.kaf");
    SaveAccessFile(kaf, L"Team");
    const QString caption = Text(0x6004F);
    auto someExist = [](uint32_t count) {
        WCHAR* text = FormatCatalogString(0x60068, count);
        const QString result = QString::fromWCharArray(text);
        FreeCatalogString(text);
        return result;
    };
    // Alice's own file gives an error row (no chain): never checked.
    const std::vector<std::string> certificates = {
        ThePki().pki.pem("alice"), ThePki().file("alice-sub.p7b"), ThePki().pki.pem("bob"),
        ThePki().pki.pem("carol")};
    struct Case {
        const char* what;
        std::vector<std::string> files;
        std::map<std::string, HRESULT> answers;
        HRESULT result;
        uint32_t added;
        std::vector<std::string> handed; // certificates and access files, in order
        std::vector<std::pair<QString, QString>> boxes;
    };
    const Case cases[] = {
        {"none exists", certificates, {}, S_OK, 3, {"Alice", "Bob", "Carol"}, {}},
        {"two of three exist",
         certificates,
         {{"Alice", 1}, {"Carol", 1}},
         S_OK,
         1,
         {"Alice", "Bob", "Carol"},
         {{caption, someExist(2)}}},
        {"all three exist",
         certificates,
         {{"Alice", 1}, {"Bob", 1}, {"Carol", 1}},
         S_OK,
         0,
         {"Alice", "Bob", "Carol"},
         {{caption, someExist(3)}}},
        {"one exists, others added",
         certificates,
         {{"Bob", 1}},
         S_OK,
         2,
         {"Alice", "Bob", "Carol"},
         {{caption, Text(0x60067)}}},
        {"the only one exists",
         {kaf},
         {{"team.kaf", 1}},
         S_OK,
         0,
         {"team.kaf|" + kaf},
         {{caption, Text(0x60066)}}},
        {"a failure stops", certificates, {{"Bob", E_DENIED}}, E_DENIED, 0, {"Alice", "Bob"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto panel = NewPanel();
        panel->table()->_toggleCheckDefault(); // new rows arrive checked
        QStringList files;
        for (const std::string& file : c.files)
            files << QString::fromStdString(file);
        panel->AddFiles(files);
        panel->table()->_toggleCheckDefault();
        Callbacks callbacks;
        callbacks.answers = c.answers;
        AddAccessRequest request = callbacks.Request(&options_);
        Boxes boxes;
        uint32_t added = 99;
        EXPECT_EQ(panel->AddAccesses(request.onAddCertificate, request.onAddAccessFile, &callbacks,
                                     &added),
                  c.result);
        if (SUCCEEDED(c.result)) {
            EXPECT_EQ(added, c.added);
        }
        std::vector<std::string> handed = callbacks.certificates;
        handed.insert(handed.end(), callbacks.accessFiles.begin(), callbacks.accessFiles.end());
        EXPECT_EQ(handed, c.handed);
        EXPECT_EQ(boxes.seen, c.boxes);
    }
}

} // namespace
