/*
 * Shows certificates, access files, directory entries and messages as checkable rows in a table
 * whose columns grow out of the rows themselves. CCertificateModel turns each row into title/text
 * pairs once, when the row is added. A title not seen before becomes a new column. The display
 * text is then looked up by the row and the column's title. CCertificateTableWidget creates the
 * model in Init and stamps each new row with the per-user default check state before passing it
 * on. It also turns the selection into context-menu entries, the properties view or the refusal
 * box. The model owns every row it holds and frees it on removal, on Clear and in its destructor.
 */
#include "accessui/CertificateTable.h"

#include <QAction>
#include <QColor>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QHeaderView>
#include <QLocale>
#include <QMenu>
#include <QPixmap>
#include <QTextDocument>

#include <cstdlib>
#include <string>

#include "access/accessfile.h"
#include "accessui/CertPropertiesDlg.h"
#include "config/registry.h"
#include "pki/certapi.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "runtime/system.h"
#include "widgets/MessageBox.h"
#include "widgets/QtUIHelpers.h"

namespace {

// Image-strip resource and tile numbers used by the DecorationRole branch of data; the tile is
// chosen from the row's state and kind.
constexpr int kImageStrip16 = 0xBC;
constexpr int kTileAccessFileTrusted = 2;
constexpr int kTileCertificateTrusted = 31;
constexpr int kTileWarning = 32;
constexpr int kTileError = 34;

// Catalogue text ids loaded through CatalogueText; the loaded column titles also serve as the keys
// of each row's values, so two ids that load the same text share one column.
constexpr uint32_t kTextTitleName = 0x6005D;
constexpr uint32_t kTextTitleFile = 0x6005E;
constexpr uint32_t kTextTitleCertificate = 0x60078;
constexpr uint32_t kTextTitleValidUntil = 0x6007D;
constexpr uint32_t kTextTitleCn = 0x6007E;
constexpr uint32_t kTextTitleMail = 0x6007F;
constexpr uint32_t kTextMenuProperties = 0x60021;
constexpr uint32_t kTextMenuBrowse = 0x60069;
constexpr uint32_t kTextMenuCheckAll = 0x6006C;
constexpr uint32_t kTextMenuUncheckAll = 0x6006D;
constexpr uint32_t kTextMenuCheckDefault = 0x6006E;
constexpr uint32_t kTextMenuReCheck = 0x6006F;
constexpr uint32_t kTextCannotUseCaption = 0x602F8;
constexpr uint32_t kTextCannotUse = 0x602F9;
constexpr uint32_t kTextTrustNotEstablished = 0x602FB;

// Registry value read by Init and written by _toggleCheckDefault under the caller's sub-key.
const WCHAR kCheckByDefaultValue[] = L"CertCheckByDefault";

// The result of LoadResQString is not checked; the text starts empty, and that is what is returned
// if nothing is written to it.
QString CatalogueText(uint32_t id) {
    QString text;
    LoadResQString(id, &text);
    return text;
}

// A null pointer gives an empty QString rather than failing.
QString WideText(const WCHAR* text) {
    return text != nullptr ? QString::fromWCharArray(text) : QString();
}

// Reads exactly CountedStringLen characters, so the text is taken by its stored length, not by a
// terminator.
QString CountedText(CountedString text) {
    return text != nullptr ? QString::fromWCharArray(text, CountedStringLen(text)) : QString();
}

// The last component of a '/'-separated path.
QString LastComponent(CountedString path) {
    // For "certs/user.pem", lastIndexOf gives 5 and mid(6) gives "user.pem"; with no '/',
    // lastIndexOf gives -1, so mid(0) keeps the whole string.
    const QString full = CountedText(path);
    return full.mid(full.lastIndexOf(QLatin1Char('/')) + 1);
}

// The subject's display name and the end of validity in the locale's long
// form; the failure to read the validity is the caller's.
HRESULT CertificateTexts(iCertApi* certificate, QString* name, QString* validUntil) {
    // A validity failure returns before name is touched; a failing display name still gives S_OK
    // with name left as it was, usually empty.
    if (certificate == nullptr)
        return E_INVALIDARG;
    uint64_t notBefore = 0;
    uint64_t notAfter = 0;
    HRESULT hr = certificate->GetValidity(&notBefore, &notAfter);
    if (FAILED(hr))
        return hr;
    int64_t seconds = 0;
    // Only the end of validity is shown; notAfter is converted to Unix seconds and then formatted
    // in local time.
    hr = FileTimeToUnixTime(notAfter, &seconds);
    if (FAILED(hr))
        return hr;
    *validUntil = QLocale::system().toString(QDateTime::fromSecsSinceEpoch(seconds).toLocalTime(),
                                             QLocale::LongFormat);
    CountedString subject = nullptr;
    if (SUCCEEDED(certificate->GetSubjectDisplayName(&subject))) {
        *name = CountedText(subject);
        CountedStringFree(subject);
    }
    return S_OK;
}

// Predicates for RemoveRowsWhere; they must be plain functions because it takes a function
// pointer.
bool IsErrorRow(const CertificateRow* row) {
    return row->state == kCertRowError;
}

bool IsUncheckedRow(const CertificateRow* row) {
    return !row->checked;
}

} // namespace

// Frees everything the row owns, then the row itself; any pointer field may be null, including
// single attribute pairs and the whole attributes array.
void FreeCertificateRow(CertificateRow* row) {
    if (row == nullptr)
        return;
    free(row->statusText);
    free(row->message);
    CountedStringFree(row->path);
    CountedStringFree(row->der);
    if (row->certificate != nullptr)
        row->certificate->Release();
    if (row->accessFile != nullptr)
        row->accessFile->Release();
    for (uint32_t i = 0; row->attributes != nullptr && i < row->attributeCount; ++i) {
        LdapAttributePair* pair = row->attributes[i];
        if (pair == nullptr)
            continue;
        CountedStringFree(pair->name);
        CountedStringFree(pair->value);
        free(pair);
    }
    free(row->attributes);
    // delete matches the new the row is made with; the members above are malloc or counted-string
    // memory and are freed separately.
    delete row;
}

QString CertificateRefusalReason(const CertificateRow* row) {
    // A status text of only whitespace counts as missing, because trimmed() leaves it empty.
    const QString status = row != nullptr ? WideText(row->statusText).trimmed() : QString();
    return status.isEmpty() ? CatalogueText(kTextTrustNotEstablished) : status;
}

// ---- CCertificateModel ----

CCertificateModel::CCertificateModel(QObject* parent) : QAbstractTableModel(parent) {}

// Rows removed earlier were already freed by RemoveRowsWhere or Clear, so only the rows still
// listed are freed here.
CCertificateModel::~CCertificateModel() {
    for (CertificateRow* row : rows_)
        FreeCertificateRow(row);
}

// Produces the row's (title, text) pairs in column order; the order in which titles first appear
// across all rows fixes the column order. Only kinds 0 and 2 can fail, when the validity cannot be
// read. An unknown kind gives no pairs and S_OK.
HRESULT CCertificateModel::BuildValues(const CertificateRow* row,
                                       QList<QPair<QString, QString>>* values) const {
    QString name;
    QString validUntil;
    switch (row->kind) {
    case kCertRowFromFile: {
        const HRESULT hr = CertificateTexts(row->certificate, &name, &validUntil);
        if (FAILED(hr))
            return hr;
        values->append({CatalogueText(kTextTitleName), name});
        values->append({CatalogueText(kTextTitleFile), LastComponent(row->path)});
        values->append({CatalogueText(kTextTitleValidUntil), validUntil});
        break;
    }
    case kCertRowAccessFile:
        // The access file has no display text of its own until it has been
        // opened; a file just loaded shows an empty name.
        values->append({CatalogueText(kTextTitleName), QString()});
        values->append({CatalogueText(kTextTitleFile), LastComponent(row->path)});
        break;
    case kCertRowDirectory: {
        const HRESULT hr = CertificateTexts(row->certificate, &name, &validUntil);
        if (FAILED(hr))
            return hr;
        values->append({CatalogueText(kTextTitleCertificate), name});
        values->append({CatalogueText(kTextTitleValidUntil), validUntil});
        // Each extra directory attribute becomes a column titled by its raw attribute name, except
        // "cn" and "mail", which take catalogue titles; pairs with a null name or value are
        // skipped.
        for (uint32_t i = 0; row->attributes != nullptr && i < row->attributeCount; ++i) {
            const LdapAttributePair* pair = row->attributes[i];
            if (pair == nullptr || pair->name == nullptr || pair->value == nullptr)
                continue;
            const QString attribute = CountedText(pair->name);
            QString title = attribute;
            if (attribute == QLatin1String("cn"))
                title = CatalogueText(kTextTitleCn);
            else if (attribute == QLatin1String("mail"))
                title = CatalogueText(kTextTitleMail);
            values->append({title, CountedText(pair->value)});
        }
        break;
    }
    case kCertRowMessage:
        values->append({CatalogueText(kTextTitleCertificate), WideText(row->message)});
        break;
    default:
        break;
    }
    return S_OK;
}

// Nothing is changed before BuildValues succeeds, so a failure leaves both the model and the row
// untouched. Example: a file row first creates Name, File and Valid until (columns 0 to 2). A
// directory row added later adds Certificate as column 3, reuses Valid until, and adds any new
// attribute titles after that.
HRESULT CCertificateModel::AddRow(CertificateRow* row) {
    if (row == nullptr)
        return E_INVALIDARG;
    if (row->state == kCertRowError)
        row->checked = false;
    QList<QPair<QString, QString>> values;
    const HRESULT hr = BuildValues(row, &values);
    if (FAILED(hr))
        return hr;
    RowValues rowValues;
    for (const auto& value : values) {
        // Columns are inserted one at a time, before the row, so views already know every column
        // the new row fills. A title repeated within one row keeps the last text, because insert
        // overwrites it.
        if (!titles_.contains(value.first)) {
            const int column = titles_.size();
            beginInsertColumns(QModelIndex(), column, column);
            titles_.append(value.first);
            endInsertColumns();
        }
        rowValues.insert(value.first, value.second);
    }
    // Rows are always appended, so display order is insertion order.
    const int position = rows_.size();
    beginInsertRows(QModelIndex(), position, position);
    rows_.append(row);
    values_.insert(row, rowValues);
    endInsertRows();
    return S_OK;
}

// Values are not rebuilt here; DisplayRole keeps the texts built in AddRow, and only the check
// box, tool tip, colour and icon reflect the row's changed fields.
HRESULT CCertificateModel::UpdateRow(CertificateRow* row) {
    if (row == nullptr)
        return E_INVALIDARG;
    const int position = rows_.indexOf(row);
    if (position < 0)
        return E_NOTFOUND;
    if (row->state == kCertRowError)
        row->checked = false;
    // Marks the whole row changed, from column 0 to the last column; with no columns the range is
    // just column 0.
    const int last = titles_.isEmpty() ? 0 : titles_.size() - 1;
    emit dataChanged(index(position, 0), index(position, last));
    return S_OK;
}

// Returns the rows in display order; the pointers stay owned by the model and become invalid once
// the row is removed or the model is cleared.
HRESULT CCertificateModel::GetCheckedRows(QList<CertificateRow*>* rows) const {
    if (rows == nullptr)
        return E_INVALIDARG;
    rows->clear();
    for (CertificateRow* row : rows_) {
        if (row->checked)
            rows->append(row);
    }
    return S_OK;
}

// Error rows keep their unchecked state whatever is asked; the change signal is only sent when
// there is at least one cell.
void CCertificateModel::SetAllChecked(bool checked) {
    for (CertificateRow* row : rows_) {
        if (row->state != kCertRowError)
            row->checked = checked;
    }
    if (!rows_.isEmpty() && !titles_.isEmpty())
        emit dataChanged(index(0, 0), index(rows_.size() - 1, titles_.size() - 1));
}

void CCertificateModel::CheckAll() {
    SetAllChecked(true);
}

void CCertificateModel::UncheckAll() {
    SetAllChecked(false);
}

// position does not advance after a removal, because the next row moves into the same place. Each
// row is freed only after endRemoveRows, once views no longer refer to it.
void CCertificateModel::RemoveRowsWhere(bool (*test)(const CertificateRow*)) {
    for (int position = 0; position < rows_.size();) {
        CertificateRow* row = rows_.at(position);
        if (!test(row)) {
            ++position;
            continue;
        }
        beginRemoveRows(QModelIndex(), position, position);
        rows_.removeAt(position);
        values_.remove(row);
        endRemoveRows();
        FreeCertificateRow(row);
    }
}

void CCertificateModel::RemoveErrorRows() {
    RemoveRowsWhere(IsErrorRow);
}

void CCertificateModel::RemoveUncheckedRows() {
    RemoveRowsWhere(IsUncheckedRow);
}

void CCertificateModel::Clear() {
    if (rows_.isEmpty())
        return;
    beginRemoveRows(QModelIndex(), 0, rows_.size() - 1);
    // The rows are copied before the list is emptied, so they can be freed after endRemoveRows has
    // told the views.
    const QList<CertificateRow*> rows = rows_;
    rows_.clear();
    values_.clear();
    endRemoveRows();
    for (CertificateRow* row : rows)
        FreeCertificateRow(row);
}

CertificateRow* CCertificateModel::GetRow(const QModelIndex& index) const {
    // Rejects indexes of other models and rows past the end; isValid already excludes negative
    // rows.
    if (!index.isValid() || index.model() != this || index.row() >= rows_.size())
        return nullptr;
    return rows_.at(index.row());
}

int CCertificateModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : rows_.size();
}

int CCertificateModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : titles_.size();
}

QVariant CCertificateModel::data(const QModelIndex& index, int role) const {
    const CertificateRow* row = GetRow(index);
    if (row == nullptr || index.column() >= titles_.size())
        return QVariant();
    // Message rows have no check box, icon or error colour; they only show their text and tool
    // tip.
    const bool message = row->kind == kCertRowMessage;
    switch (role) {
    case Qt::DisplayRole: {
        // A row that does not fill a column's title gives an empty value in that column.
        const auto values = values_.constFind(row);
        if (values == values_.constEnd())
            return QVariant();
        const auto value = values->constFind(titles_.at(index.column()));
        return value != values->constEnd() ? QVariant(*value) : QVariant();
    }
    case Qt::ToolTipRole:
        // Texts from certificates and files: escaped, so that markup in a
        // subject shows as typed and is never rendered. An error row always
        // says why it cannot be used.
        if (row->state == kCertRowError && !message)
            return Qt::convertFromPlainText(CertificateRefusalReason(row), Qt::WhiteSpaceNormal);
        if (row->statusText == nullptr)
            return QVariant();
        return Qt::convertFromPlainText(WideText(row->statusText), Qt::WhiteSpaceNormal);
    // Black only for messages, trusted rows and rows with warnings; not-judged rows (state 0) and
    // error rows are red.
    case Qt::ForegroundRole:
        if (message || row->state == kCertRowTrusted || row->state == kCertRowWarning)
            return QColor(0, 0, 0);
        return QColor(255, 0, 0);
    case Qt::DecorationRole: {
        if (message || index.column() != 0)
            return QVariant();
        // kTileError is also the tile for not-judged rows, since only the trusted and warning
        // states replace it.
        int tile = kTileError;
        if (row->state == kCertRowTrusted)
            tile =
                row->kind == kCertRowAccessFile ? kTileAccessFileTrusted : kTileCertificateTrusted;
        else if (row->state == kCertRowWarning)
            tile = kTileWarning;
        // Tiles are cached per tile number; a failed load is not cached, so it is tried again at
        // the next paint.
        if (!tiles_.contains(tile)) {
            CImageStrip strip;
            QPixmap pixmap;
            if (FAILED(strip.Load(kImageStrip16, 16, 16)) || FAILED(strip.GetTile(tile, &pixmap)))
                return QVariant();
            tiles_.insert(tile, pixmap);
        }
        return tiles_.value(tile);
    }
    case Qt::CheckStateRole:
        if (message || index.column() != 0)
            return QVariant();
        return row->checked ? Qt::Checked : Qt::Unchecked;
    default:
        return QVariant();
    }
}

// Only the check state of column 0 of a non-message row can be set. Any value other than
// Qt::Checked, including partially checked, counts as unticking.
bool CCertificateModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    CertificateRow* row = GetRow(index);
    if (row == nullptr || role != Qt::CheckStateRole || index.column() != 0 ||
        row->kind == kCertRowMessage)
        return false;
    const bool checked = value.toInt() == Qt::Checked;
    // Unticking an error row is accepted, which leaves it unchecked; ticking it is refused, and
    // the signal lets the widget explain why.
    if (checked && row->state == kCertRowError) {
        emit checkRefused(index);
        return false;
    }
    row->checked = checked;
    emit dataChanged(index, index, {Qt::CheckStateRole});
    return true;
}

// Cells other than column 0 are neither enabled nor selectable, so a selection can only ever hold
// column-0 indexes.
Qt::ItemFlags CCertificateModel::flags(const QModelIndex& index) const {
    const CertificateRow* row = GetRow(index);
    if (row == nullptr || index.column() != 0 || row->kind == kCertRowMessage)
        return Qt::NoItemFlags;
    // An error row's box can be clicked, so that the refusal of the tick can
    // say why; setData never checks it.
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable;
}

QVariant CCertificateModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // Only horizontal titles are given; the vertical header gets nothing and is hidden in Init.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
        section >= titles_.size())
        return QVariant();
    return titles_.at(section);
}

// ---- CCertificateTableWidget ----

CCertificateTableWidget::CCertificateTableWidget(QWidget* parent) : QTableView(parent) {}

CCertificateTableWidget::~CCertificateTableWidget() = default;

// Must run before the other methods. Until it does, model_ is null and they return E_INVALIDARG or
// E_UNEXPECTED, give 0 or do nothing. The default check state is off unless keyName is given, the
// value can be read, and it is non-zero.
HRESULT CCertificateTableWidget::Init(const WCHAR* keyName, bool directory) {
    keyName_ = WideText(keyName);
    directory_ = directory;
    model_ = new CCertificateModel(this);
    setModel(model_);
    horizontalHeader()->setStretchLastSection(true);
    verticalHeader()->hide();
    setAlternatingRowColors(true);
    setShowGrid(false);
    // The double-click handler works from the current selection, not from the clicked index.
    connect(this, &QAbstractItemView::doubleClicked, this,
            &CCertificateTableWidget::_showProperties);
    connect(model_, &CCertificateModel::checkRefused, this,
            &CCertificateTableWidget::_explainRefusal);
    DWORD value = 0;
    checkByDefault_ =
        keyName != nullptr &&
        SUCCEEDED(RegReadDword(kRegRootUserProduct, keyName, kCheckByDefaultValue, &value)) &&
        value != 0;
    return S_OK;
}

// Any check state already in the row is replaced by the default. The model then unchecks it again
// if it is an error row, so a default of true still leaves error rows unticked.
HRESULT CCertificateTableWidget::AddRow(CertificateRow* row) {
    if (model_ == nullptr || row == nullptr)
        return E_INVALIDARG;
    row->checked = checkByDefault_;
    return model_->AddRow(row);
}

HRESULT CCertificateTableWidget::UpdateRow(CertificateRow* row) {
    if (model_ == nullptr || row == nullptr)
        return E_INVALIDARG;
    // As in AddRow, the row's check state is set back to the default before the model sees it, so
    // a tick given before the update is replaced.
    row->checked = checkByDefault_;
    const HRESULT hr = model_->UpdateRow(row);
    // Columns are resized only after a successful update, so that the changed row's cells fit.
    if (SUCCEEDED(hr))
        resizeColumnsToContents();
    return hr;
}

HRESULT CCertificateTableWidget::GetCheckedRows(QList<CertificateRow*>* rows) const {
    return model_ != nullptr ? model_->GetCheckedRows(rows) : E_UNEXPECTED;
}

int CCertificateTableWidget::RowCount() const {
    return model_ != nullptr ? model_->RowCount() : 0;
}

void CCertificateTableWidget::Clear() {
    if (model_ != nullptr)
        model_->Clear();
}

void CCertificateTableWidget::RemoveErrorRows() {
    if (model_ != nullptr)
        model_->RemoveErrorRows();
}

void CCertificateTableWidget::RemoveUncheckedRows() {
    if (model_ != nullptr)
        model_->RemoveUncheckedRows();
}

// Returns S_OK with a null row when there is no model, no selection model or nothing selected;
// GetRow maps the index to its row.
HRESULT CCertificateTableWidget::GetCurrentRow(CertificateRow** row) const {
    if (row == nullptr)
        return E_INVALIDARG;
    *row = nullptr;
    if (model_ == nullptr || selectionModel() == nullptr)
        return S_OK;
    const QModelIndexList selected = selectionModel()->selectedIndexes();
    if (!selected.isEmpty())
        *row = model_->GetRow(selected.first());
    return S_OK;
}

QString CCertificateTableWidget::RefusedCertificates() const {
    QStringList lines;
    // Only file and directory rows in the error state are listed. The name is the row's text in
    // column 0, that is, under the first title the model ever added; a row that does not fill that
    // title gives an empty name.
    for (int r = 0; model_ != nullptr && r < model_->RowCount(); ++r) {
        const QModelIndex index = model_->index(r, 0);
        const CertificateRow* row = model_->GetRow(index);
        if (row == nullptr || row->state != kCertRowError ||
            (row->kind != kCertRowFromFile && row->kind != kCertRowDirectory))
            continue;
        lines.append(QStringLiteral("%1: %2").arg(model_->data(index).toString(),
                                                  CertificateRefusalReason(row)));
    }
    return lines.join(QLatin1Char('\n'));
}

// index comes from checkRefused and is in column 0, so the name follows the same rule as in
// RefusedCertificates; the formatted text is freed after the box returns.
void CCertificateTableWidget::_explainRefusal(const QModelIndex& index) {
    const CertificateRow* row = model_ != nullptr ? model_->GetRow(index) : nullptr;
    if (row == nullptr)
        return;
    const std::wstring name = model_->data(index).toString().toStdWString();
    const std::wstring reason = CertificateRefusalReason(row).toStdWString();
    WCHAR* text = FormatCatalogString(kTextCannotUse, name.c_str(), reason.c_str());
    ErrorBoxCaptionId(this, text, kTextCannotUseCaption);
    FreeCatalogString(text);
}

void CCertificateTableWidget::_checkAll() {
    if (model_ != nullptr)
        model_->CheckAll();
}

void CCertificateTableWidget::_uncheckAll() {
    if (model_ != nullptr)
        model_->UncheckAll();
}

// The new default only affects rows added or updated afterwards; rows already shown keep their
// state. Without a key name the choice is not stored.
void CCertificateTableWidget::_toggleCheckDefault() {
    checkByDefault_ = !checkByDefault_;
    if (keyName_.isEmpty())
        return;
    const std::wstring key = keyName_.toStdWString();
    // A store that cannot be written keeps the choice for this table only.
    RegWriteDword(kRegRootUserProduct, key.c_str(), kCheckByDefaultValue, checkByDefault_ ? 1 : 0);
}

// Only file and directory rows carry a DER copy, so other kinds are passed over; the row's own der
// field is handed over by address.
void CCertificateTableWidget::_showProperties() {
    CertificateRow* row = nullptr;
    if (FAILED(GetCurrentRow(&row)) || row == nullptr)
        return;
    if (row->kind != kCertRowFromFile && row->kind != kCertRowDirectory)
        return;
    ShowCertificateProperties(&row->der);
}

void CCertificateTableWidget::FillContextMenu(QMenu* menu) {
    // The first selected index is used only if it is in column 0.
    const QModelIndexList selected =
        selectionModel() != nullptr ? selectionModel()->selectedIndexes() : QModelIndexList();
    const QModelIndex first = selected.isEmpty() ? QModelIndex() : selected.first();
    CertificateRow* row = first.isValid() && first.column() == 0 && model_ != nullptr
                              ? model_->GetRow(first)
                              : nullptr;
    // With a row selected the menu is about that row only. Re-check is offered for file rows and
    // greyed out on error rows. Properties is offered for every kind except access files.
    if (row != nullptr) {
        if (row->kind == kCertRowFromFile) {
            QAction* reCheck = menu->addAction(CatalogueText(kTextMenuReCheck), this,
                                               &CCertificateTableWidget::reCheckAsked);
            reCheck->setEnabled(row->state != kCertRowError);
            menu->addSeparator();
        }
        if (row->kind != kCertRowAccessFile)
            menu->addAction(CatalogueText(kTextMenuProperties), this,
                            &CCertificateTableWidget::_showProperties);
    } else {
        // Clearing the selection keeps later GetCurrentRow calls, such as _showProperties,
        // consistent with the general menu just built.
        clearSelection();
        // Browsing for files is only offered on the certificate tab's table.
        if (!directory_) {
            menu->addAction(CatalogueText(kTextMenuBrowse), this,
                            &CCertificateTableWidget::browseFilesAsked);
            menu->addSeparator();
        }
        menu->addAction(CatalogueText(kTextMenuCheckAll), this,
                        &CCertificateTableWidget::_checkAll);
        menu->addAction(CatalogueText(kTextMenuUncheckAll), this,
                        &CCertificateTableWidget::_uncheckAll);
        menu->addSeparator();
        QAction* toggle = menu->addAction(CatalogueText(kTextMenuCheckDefault), this,
                                          &CCertificateTableWidget::_toggleCheckDefault);
        // The check mark shows the current default, so choosing the entry flips it through
        // _toggleCheckDefault.
        toggle->setCheckable(true);
        toggle->setChecked(checkByDefault_);
    }
}

void CCertificateTableWidget::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    FillContextMenu(&menu);
    // exec blocks until the menu closes, so the menu can live on the stack.
    menu.exec(event->globalPos());
}
