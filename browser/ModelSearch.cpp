// The search-result model: the results' data, batches of rows, sorting,
// renames reported to the items widget, and results dropped with their items.
#include "browser/ModelSearch.h"

#include <QDateTime>
#include <QHash>
#include <QLocale>

#include <algorithm>
#include <functional>
#include <string>

#include "browser/Model.h"
#include "browser/internal/ModelTexts.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "runtime/strings.h"

using namespace vynbrowser;

// Loads the column headers at construction, so headerData and tooltips have text before any
// results arrive.
CModelSearch::CModelSearch() {
    ReloadTexts();
}

// The reset copies the pointers and sets m_exposed to 0, so views see no rows until fetchMore
// exposes a batch. canFetchMore then returns true whenever the list is non-empty.
HRESULT CModelSearch::SetResults(const QList<CVynItem*>* results) {
    if (!results)
        return E_INVALIDARG;
    beginResetModel();
    m_results = *results;
    m_exposed = 0;
    endResetModel();
    return S_OK;
}

HRESULT CModelSearch::GetItem(const QModelIndex& index, CVynItem** item) {
    if (!item)
        return E_INVALIDARG;
    // The bound is the whole list, not m_exposed, so a row not yet fetched still gives its item.
    if (index.isValid() && index.row() >= 0 && index.row() < m_results.size())
        *item = m_results[index.row()];
    return S_OK;
}

HRESULT CModelSearch::IsFolder(int row, BOOL* folder) {
    if (!folder)
        return E_INVALIDARG;
    // An out-of-range row leaves *folder as the caller set it and still returns S_OK.
    if (row >= 0 && row < m_results.size())
        *folder = m_results[row]->Folder() ? TRUE : FALSE;
    return S_OK;
}

HRESULT CModelSearch::GetPath(int row, WCHAR** path) {
    if (!path)
        return E_INVALIDARG;
    // An out-of-range row returns S_OK without writing *path, so the caller must set it beforehand
    // to tell the cases apart.
    if (row < 0 || row >= m_results.size())
        return S_OK;
    return m_results[row]->GetPath(path, TRUE);
}

HRESULT CModelSearch::FindRow(const WCHAR* path, int* row) {
    if (!path || !row)
        return E_INVALIDARG;
    const QString wanted = QString::fromWCharArray(path);
    *row = -1;
    // Scans every result, shown or not, and the first match wins. A duplicate path reports its
    // lowest row, which may be at or above rowCount.
    for (int i = 0; i < m_results.size(); ++i) {
        if (m_results[i]->FullPath() == wanted) {
            *row = i;
            break;
        }
    }
    return S_OK;
}

HRESULT CModelSearch::GetPaths(QStringList* paths) {
    if (!paths)
        return E_INVALIDARG;
    for (const CVynItem* item : m_results)
        paths->append(item->FullPath());
    return S_OK;
}

namespace {

// Persistent indexes of the rows before a change follow their results to
// their new rows, or become invalid when the result went or is not shown.
void FollowResults(const QList<CVynItem*>& before, const QList<CVynItem*>& after, int exposed,
                   const QModelIndexList& from, QModelIndexList* to,
                   const std::function<QModelIndex(int, int)>& makeIndex) {
    // Only rows below exposed are mapped, so a result moved past the shown rows loses its index
    // like a dropped one. Example: exposed 2 and after [C, A, B]: an index on B becomes invalid
    // because B is now row 2.
    QHash<const CVynItem*, int> rows;
    for (int i = 0; i < after.size() && i < exposed; ++i)
        rows.insert(after[i], i);
    for (const QModelIndex& index : from) {
        const int row = index.row();
        // A row outside the old list maps to null, which is never a key, so it gives an invalid
        // index.
        const CVynItem* item = row >= 0 && row < before.size() ? before[row] : nullptr;
        const auto found = rows.constFind(item);
        to->append(found == rows.constEnd() ? QModelIndex() : makeIndex(*found, index.column()));
    }
}

} // namespace

HRESULT CModelSearch::RemoveItemsUnder(const WCHAR* path) {
    if (!path)
        return E_INVALIDARG;
    // Signalling before the change, and keeping the old list in before, lets FollowResults move
    // each persistent index from its old row to its new one.
    emit layoutAboutToBeChanged();
    const QList<CVynItem*> before = m_results;
    QList<CVynItem*> kept;
    for (CVynItem* item : m_results) {
        const std::wstring own = item->FullPath().toStdWString();
        if (!WideStrStartsWith(own.c_str(), path, 1))
            kept.append(item);
    }
    m_results = kept;
    // Keeps rowCount within the list. Example: 12 results with 10 shown, and 4 dropped: 8 remain,
    // so exposed becomes 8. The removal is reported as a layout change, not as removed rows.
    if (m_exposed > m_results.size())
        m_exposed = m_results.size();
    const QModelIndexList from = persistentIndexList();
    QModelIndexList to;
    FollowResults(before, m_results, m_exposed, from, &to,
                  [this](int row, int column) { return createIndex(row, column); });
    changePersistentIndexList(from, to);
    emit layoutChanged();
    return S_OK;
}

HRESULT CModelSearch::ReloadTexts() {
    // This order fixes the section numbers that data, ToolTip and headerData use: 0 name, 1 size,
    // 2 type, 3 date, 4 location.
    const uint32_t ids[5] = {kHeaderName, kHeaderSize, kHeaderType, kHeaderDate, kHeaderLocation};
    for (int i = 0; i < 5; ++i)
        LoadResQString(ids[i], &m_headers[i]);
    return S_OK;
}

int CModelSearch::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : m_exposed;
}

int CModelSearch::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : 5;
}

QString CModelSearch::ToolTip(const CVynItem* item) const {
    // Folders show only their name and location. Files add type, size (when FormatSizeText
    // succeeds) and date. The last line has no trailing newline.
    const QString separator = ToolTipSeparator();
    QString text = item->Name() + QLatin1Char('\n');
    if (!item->Folder()) {
        text += m_headers[2] + separator + item->TypeText() + QLatin1Char('\n');
        QString size;
        if (SUCCEEDED(FormatSizeText(static_cast<uint64_t>(item->Size()), &size)))
            text += m_headers[1] + separator + size + QLatin1Char('\n');
        // A fixed format that does not depend on the locale.
        text += m_headers[3] + separator +
                item->Date().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QLatin1Char('\n');
    }
    text += m_headers[4] + separator + item->FullPath();
    return text;
}

QVariant CModelSearch::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_results.size())
        return QVariant();
    const CVynItem* item = m_results[index.row()];
    const int column = index.column();
    switch (role) {
    case Qt::DisplayRole:
        switch (column) {
        case 0:
            return item->Name();
        case 1:
            // Folders leave the size and date cells empty, yet sorting still compares their Size()
            // and Date().
            return item->Folder() ? QVariant() : QVariant(item->SizeText());
        case 2:
            return item->TypeText();
        case 3:
            return item->Folder() ? QVariant() : QVariant(item->Date());
        case 4:
            return item->FullPath();
        default:
            return QVariant();
        }
    case Qt::AccessibleTextRole:
        // A date as the view shows it (see the folder model).
        return column == 3 && !item->Folder() && !item->Date().isNull()
                   ? QVariant(QLocale().toString(item->Date(), QLocale::ShortFormat))
                   : QVariant();
    case Qt::DecorationRole:
        return column == 0 ? QVariant(item->Icon()) : QVariant();
    case Qt::EditRole:
        return item->Name();
    case Qt::ToolTipRole:
        return ToolTip(item);
    default:
        return QVariant();
    }
}

bool CModelSearch::setData(const QModelIndex& index, const QVariant& value, int role) {
    // The model renames nothing itself. It emits the current full path with the new text and
    // returns true, and the shown name changes only once the item does.
    if (!index.isValid() || index.column() != 0 || role != Qt::EditRole ||
        index.row() >= m_results.size())
        return false;
    emit itemRenamed(m_results[index.row()]->FullPath(), value.toString());
    return true;
}

QVariant CModelSearch::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section > 4)
        return QVariant();
    return m_headers[section];
}

Qt::ItemFlags CModelSearch::flags(const QModelIndex& index) const {
    if (!index.isValid())
        return Qt::NoItemFlags;
    if (index.column() != 0)
        return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    // Column 0 is draggable whether or not it is editable. The other columns are only selectable
    // and enabled.
    Qt::ItemFlags flags = Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemIsEnabled;
    if (index.row() < m_results.size() && !m_results[index.row()]->ReadOnly())
        flags |= Qt::ItemIsEditable;
    return flags;
}

bool CModelSearch::canFetchMore(const QModelIndex& parent) const {
    // A flat list: rows exist below the invisible root only.
    return !parent.isValid() && m_exposed < m_results.size();
}

void CModelSearch::fetchMore(const QModelIndex& parent) {
    if (parent.isValid())
        return;
    // FetchBatch picks the batch size from the shown and total counts. A size of zero or less adds
    // nothing.
    const int batch = FetchBatch(m_exposed, m_results.size());
    if (batch <= 0)
        return;
    // Rows are appended: with 100 shown and a batch of 50, rows 100 to 149 are inserted.
    beginInsertRows(QModelIndex(), m_exposed, m_exposed + batch - 1);
    m_exposed += batch;
    endInsertRows();
}

namespace {

// A strict order: equal values return false both ways, so stable_sort keeps their previous order.
// Descending flips the test instead of negating it, which keeps ties false.
bool ResultBefore(const CVynItem* a, const CVynItem* b, int column, Qt::SortOrder order) {
    int compared = 0;
    switch (column) {
    case 0:
        compared = QString::localeAwareCompare(a->Name(), b->Name());
        break;
    case 1:
        // A three-way compare built from < and >, so no subtraction is needed.
        compared = a->Size() < b->Size() ? -1 : a->Size() > b->Size() ? 1 : 0;
        break;
    case 2:
        compared = QString::localeAwareCompare(a->TypeText(), b->TypeText());
        break;
    case 3:
        compared = a->Date() < b->Date() ? -1 : b->Date() < a->Date() ? 1 : 0;
        break;
    default:
        // Column 4 goes by the full path.
        compared = QString::localeAwareCompare(a->FullPath(), b->FullPath());
        break;
    }
    return order == Qt::AscendingOrder ? compared < 0 : compared > 0;
}

} // namespace

void CModelSearch::sort(int column, Qt::SortOrder order) {
    // Columns outside 0 to 4, such as -1, leave the order unchanged.
    if (column < 0 || column >= 5)
        return;
    emit layoutAboutToBeChanged();
    const QList<CVynItem*> before = m_results;
    // The whole list is sorted, unshown results included, so later fetchMore calls expose rows in
    // the new order.
    std::stable_sort(m_results.begin(), m_results.end(),
                     [column, order](const CVynItem* a, const CVynItem* b) {
                         return ResultBefore(a, b, column, order);
                     });
    const QModelIndexList from = persistentIndexList();
    QModelIndexList to;
    FollowResults(before, m_results, m_exposed, from, &to,
                  [this](int row, int col) { return createIndex(row, col); });
    changePersistentIndexList(from, to);
    emit layoutChanged();
}
