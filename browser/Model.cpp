// The folder model's tree: loading, sorting, following the container's
// changes and renaming, and the Qt model over it.
#include "browser/Model.h"

#include <QCoreApplication>
#include <QFileIconProvider>
#include <QHash>
#include <QLocale>
#include <QThread>
#include <QVector>

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "browser/FileManager.h"
#include "browser/FileObjects.h"
#include "browser/internal/ModelTexts.h"
#include "container/manager/VynManager.h"
#include "runtime/catalogue.h"
#include "runtime/heap.h"
#include "runtime/paths.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "widgets/QtUIHelpers.h"

using namespace vynbrowser;

namespace {

// Keeps failures as they are and turns every success code into S_OK, so a caller that tests for
// S_OK alone also takes S_FALSE as plain success.
HRESULT Positive(HRESULT hr) {
    return FAILED(hr) ? hr : S_OK;
}

// Objects made on a worker (the container-opening job) belong to the
// application's thread, which alone uses them afterwards.
void HandToApplicationThread(QObject* object) {
    // Without an application instance, or when the object already lives on the application's
    // thread, the object stays where it is.
    QCoreApplication* app = QCoreApplication::instance();
    if (app && object->thread() != app->thread())
        object->moveToThread(app->thread());
}

// Made once, on first use, and shared by every folder item.
const QIcon& FolderIcon() {
    static const QIcon icon = QFileIconProvider().icon(QFileIconProvider::Folder);
    return icon;
}

} // namespace

// French and Arabic put a space before the colon, giving "Size : 12 KB" instead of "Size: 12 KB".
// The language is read from the system locale on each call.
QString ToolTipSeparator() {
    const QLocale::Language language = QLocale::system().language();
    return language == QLocale::French || language == QLocale::Arabic ? QStringLiteral(" : ")
                                                                      : QStringLiteral(": ");
}

// ---- CVynItem ----

CVynItem::CVynItem() = default;

// Each child deletes its own subtree in turn, so deleting the root frees the whole tree and every
// file object in it.
CVynItem::~CVynItem() {
    qDeleteAll(m_children);
    m_children.clear();
    delete m_file;
}

// On E_INVALIDARG nothing is taken, and when LoadInfo fails the file pointer is dropped again, so
// on any failure the caller still owns the file object.
HRESULT CVynItem::Init(CAbstractFile* file, CModel* model, CVynManager* manager, CVynItem* parent) {
    if (!file || !model || !manager)
        return E_INVALIDARG;
    HandToApplicationThread(this);
    m_file = file;
    m_model = model;
    m_manager = manager;
    m_parent = parent;
    const HRESULT hr = LoadInfo();
    if (FAILED(hr)) {
        m_file = nullptr;
        return hr;
    }
    return S_OK;
}

// Reads every value from the file object before any field is written: a failed getter or size
// formatting returns early and leaves the item's previous information in place.
HRESULT CVynItem::LoadInfo() {
    if (!m_file)
        return E_NOT_INITIALIZED;
    WCHAR* path = nullptr;
    WCHAR* name = nullptr;
    DWORD folder = 0;
    uint64_t size = 0, written = 0;
    HRESULT hr = m_file->GetPath(&path, FALSE);
    if (SUCCEEDED(hr))
        hr = m_file->GetName(&name, FALSE);
    if (SUCCEEDED(hr))
        hr = m_file->IsFolder(&folder);
    if (SUCCEEDED(hr))
        hr = m_file->GetSize(&size);
    if (SUCCEEDED(hr))
        hr = m_file->GetLastWriteTime(&written);
    QString sizeText;
    if (SUCCEEDED(hr) && !folder)
        hr = FormatSizeText(size, &sizeText);
    if (FAILED(hr))
        return hr;
    m_fullPath = QString::fromWCharArray(path);
    m_name = QString::fromWCharArray(name);
    m_folder = folder ? TRUE : FALSE;
    // A folder's size is the model's own sum (SumSizes), kept over reloads.
    if (!m_folder) {
        m_size = static_cast<int64_t>(size);
        m_sizeVariant = QVariant(static_cast<qlonglong>(m_size));
    }
    m_sizeText = sizeText;
    m_written = written;
    // Clears the cached date, and BuildTooltip below clears the cached tool tip, so both are made
    // again from the new values on their next use.
    m_dateMade = false;
    ComputeType();
    // A file whose type icon cannot be loaded keeps the icon it had, which is an empty icon on its
    // first load.
    if (m_folder) {
        m_icon = FolderIcon();
    } else {
        QIcon icon;
        if (SUCCEEDED(LoadFileTypeIcon(name, 1, 1, &icon)))
            m_icon = icon;
    }
    BuildTooltip();
    return S_OK;
}

// A file's type text is formatted from the upper-cased text after the last dot: "report.tar.gz"
// gives "GZ", ".profile" gives "PROFILE", and "Makefile" gives an empty suffix. A null result from
// the catalogue leaves the text empty.
void CVynItem::ComputeType() {
    if (m_folder) {
        LoadResQString(kTypeFolder, &m_typeText);
        return;
    }
    const int dot = m_name.lastIndexOf(QLatin1Char('.'));
    const QString suffix = dot < 0 ? QString() : m_name.mid(dot + 1).toUpper();
    const std::wstring wide = suffix.toStdWString();
    WCHAR* text = FormatCatalogString(kTypeFile, wide.c_str());
    m_typeText = text ? QString::fromWCharArray(text) : QString();
    FreeCatalogString(text);
}

// The result, a null date when the conversion fails, is cached until LoadInfo clears the flag, so
// a failed conversion is not retried for the same write time.
const QDateTime& CVynItem::Date() const {
    if (!m_dateMade) {
        QDateTime date;
        m_date = SUCCEEDED(FileTimeToQDateTime(m_written, &date)) ? date : QDateTime();
        m_dateMade = true;
    }
    return m_date;
}

// A folder, or an item without a model, shows only its name. A file gets three more lines (type,
// size and date) labelled with the model's header texts 2, 1 and 3. The date uses a fixed
// year-month-day form that does not depend on the locale.
const QString& CVynItem::ToolTip() const {
    if (m_tipMade)
        return m_toolTip;
    m_tipMade = true;
    m_toolTip = m_name;
    if (m_folder || !m_model)
        return m_toolTip;
    const QString separator = ToolTipSeparator();
    m_toolTip += QLatin1Char('\n') + m_model->m_headers[2] + separator + m_typeText;
    m_toolTip += QLatin1Char('\n') + m_model->m_headers[1] + separator + m_sizeText;
    m_toolTip += QLatin1Char('\n') + m_model->m_headers[3] + separator +
                 Date().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    return m_toolTip;
}

// A folder's total is the sum of its direct children's sizes, counting every child whether or not
// it is exposed. A subfolder adds its own stored total, so totals are right only when computed
// children first. With upwards, the loop climbs the parent chain and redoes every folder above,
// skipping files. Example: files of 10 and 20 bytes beside a subfolder holding 5 make 35.
void CVynItem::SumSizes(bool upwards) {
    for (CVynItem* item = this; item; item = upwards ? item->m_parent : nullptr) {
        if (!item->m_folder)
            continue;
        int64_t total = 0;
        for (const CVynItem* child : item->m_children)
            total += child->m_size;
        item->m_size = total;
        item->m_sizeVariant = QVariant(static_cast<qlonglong>(total));
    }
}

HRESULT CVynItem::UpdateType() {
    ComputeType();
    BuildTooltip();
    return S_OK;
}

// Depth-first: each folder child loads its own subtree before the next sibling is made, and this
// item's size is summed last, after every subfolder has its total. An empty listing leaves the
// children and size untouched.
HRESULT CVynItem::LoadChildren() {
    if (!m_file)
        return E_NOT_INITIALIZED;
    QList<CAbstractFile*> listed;
    HRESULT hr = m_file->ListChildren(&listed);
    if (FAILED(hr))
        return hr;
    if (listed.isEmpty())
        return S_OK;
    QList<CVynItem*> made;
    made.reserve(listed.size());
    // next counts the listed objects looked at. After a failure, made.size() is the index of the
    // first object no item owns. A failed Init leaves its object unowned and does not advance
    // next. A failed subtree load happens after the child took its object, so next is advanced
    // past it.
    int next = 0;
    for (; next < listed.size(); ++next) {
        auto* child = new (std::nothrow) CVynItem();
        if (!child) {
            hr = E_OUTOFMEMORY;
            break;
        }
        hr = child->Init(listed[next], m_model, m_manager, this);
        if (FAILED(hr)) {
            delete child;
            break;
        }
        made.append(child); // owns listed[next] from here
        if (child->m_folder && FAILED(hr = child->LoadChildren())) {
            ++next;
            break;
        }
    }
    // Deleting the made items frees their objects and subtrees, and the rest of the listing is
    // deleted here, so every listed object is freed and the item keeps its previous children.
    if (FAILED(hr)) {
        qDeleteAll(made);
        for (int i = made.size(); i < listed.size(); ++i)
            delete listed[i];
        return hr;
    }
    m_children = std::move(made);
    SumSizes(false);
    return S_OK;
}

namespace {

// Whether a comes before b when sorting by column in order: folders first in
// both orders, then the column's value.
bool Before(const CVynItem* a, const CVynItem* b, int column, Qt::SortOrder order) {
    // Between a folder and a file the folder comes first, decided before the order is applied, so
    // a descending sort still lists folders first.
    if (a->Folder() != b->Folder())
        return a->Folder();
    int compared = 0;
    switch (column) {
    case 0:
        compared = QString::localeAwareCompare(a->Name(), b->Name());
        break;
    case 1:
        compared = a->Size() < b->Size() ? -1 : a->Size() > b->Size() ? 1 : 0;
        break;
    case 2:
        compared = QString::localeAwareCompare(a->TypeText(), b->TypeText());
        break;
    default:
        // Folders have no date: they compare equal and keep their order.
        if (!a->Folder()) {
            const uint64_t x = a->WriteTime(), y = b->WriteTime();
            compared = x < y ? -1 : y < x ? 1 : 0;
        }
        break;
    }
    // Equal values give false in both orders, which leaves the pair's order to the stable sort.
    // Example: sizes 10 and 20 give -1, so a comes first ascending and b comes first descending.
    return order == Qt::AscendingOrder ? compared < 0 : compared > 0;
}

} // namespace

// Columns 0 to 3 are name, size, type and date, and any other column is rejected before anything
// moves. Every child is sorted, shown or not, so rows fetched later arrive in order.
HRESULT CVynItem::Sort(int column, Qt::SortOrder order) {
    if (column < 0 || column > 3)
        return E_INVALIDARG;
    if (!m_folder)
        return S_OK;
    // The stable sort keeps items with equal keys, such as two folders under the date column, in
    // their previous relative order.
    std::stable_sort(m_children.begin(), m_children.end(),
                     [column, order](const CVynItem* a, const CVynItem* b) {
                         return Before(a, b, column, order);
                     });
    // Stops at the first failing subfolder, which leaves the later subfolders in their old order.
    for (CVynItem* child : m_children) {
        if (child->m_folder) {
            const HRESULT hr = child->Sort(column, order);
            if (FAILED(hr))
                return hr;
        }
    }
    return S_OK;
}

bool CVynItem::ReadOnly() const {
    return m_manager && m_manager->IsReadOnly();
}

HRESULT CVynItem::GetPath(WCHAR** path, BOOL copy) {
    if (!path)
        return E_INVALIDARG;
    if (!m_file)
        return E_NOT_INITIALIZED;
    return m_file->GetPath(path, copy);
}

HRESULT CVynItem::IsFolder(BOOL* folder) {
    if (!folder)
        return E_INVALIDARG;
    *folder = m_folder;
    return S_OK;
}

// The root, having no parent, gets an invalid index, which the model takes to mean the root. The
// row counts every child, including children the views have not fetched yet.
HRESULT CVynItem::GetIndex(QModelIndex* index) {
    if (!index)
        return E_INVALIDARG;
    *index =
        m_parent && m_model ? m_model->createIndex(m_parent->RowOf(this), 0, this) : QModelIndex();
    return S_OK;
}

// Checks the row against all children, not only the rows the views were given.
HRESULT CVynItem::Child(int row, CVynItem** child) {
    if (!child)
        return E_INVALIDARG;
    if (row < 0 || row >= m_children.size())
        return E_QT_OUT_OF_RANGE_ELEMENT;
    *child = m_children[row];
    return S_OK;
}

HRESULT CVynItem::ChildCount(int* count) {
    if (!count)
        return E_INVALIDARG;
    *count = m_children.size();
    return S_OK;
}

// The old file object is deleted before the new one is read; if LoadInfo then fails, the item
// keeps the new object with its old information.
HRESULT CVynItem::SetFile(CAbstractFile* file) {
    if (!file)
        return E_INVALIDARG;
    delete m_file;
    m_file = file;
    const HRESULT hr = LoadInfo();
    // The new size changes every folder total above the item, so the sums are redone from the
    // parent up to the root.
    if (SUCCEEDED(hr) && m_parent)
        m_parent->SumSizes(true);
    // The views show the new size and time at once.
    if (SUCCEEDED(hr) && m_model && m_parent && m_model->IsReachable(this))
        emit m_model->dataChanged(m_model->IndexOf(this, 0), m_model->IndexOf(this, 3));
    return hr;
}

// A child that is not found gives E_QT_OBJECT_NOT_FOUND and is not deleted.
HRESULT CVynItem::DeleteChild(CVynItem* child) {
    const int row = RowOf(child);
    if (row < 0)
        return E_QT_OBJECT_NOT_FOUND;
    // Only rows the views were given are announced and counted.
    const bool shown = row < m_exposed && m_model->IsReachable(this);
    if (shown)
        m_model->beginRemoveRows(m_model->IndexOf(this, 0), row, row);
    m_children.removeAt(row);
    // Decremented even when the views cannot reach this item, so exposed never exceeds the
    // children left. Example: with 5 children and 3 exposed, removing row 1 leaves 4 children with
    // 2 exposed.
    if (row < m_exposed)
        --m_exposed;
    if (shown)
        m_model->endRemoveRows();
    delete child;
    return S_OK;
}

HRESULT CVynItem::AddChild(CVynItem* child) {
    // Appended after every child, so beyond the exposed rows: the views see it
    // at their next fetch.
    m_children.append(child);
    return S_OK;
}

// Works in three passes over the fresh listing: index it by path, walk the old children so each
// one is refreshed or removed, then turn every object still unclaimed into a new child.
HRESULT CVynItem::Reload() {
    // An item whose model is gone only waits for its deletion.
    if (!m_file || !m_model)
        return E_NOT_INITIALIZED;
    QList<CAbstractFile*> listed;
    HRESULT hr = m_file->ListChildren(&listed);
    if (FAILED(hr))
        return hr;
    // On every return, deletes whatever the listing still holds. Each object handed to an item is
    // set to null in the list first, so only unclaimed objects are freed.
    struct Owned {
        QList<CAbstractFile*>& list;
        ~Owned() { qDeleteAll(list); }
    } owned{listed};

    // The listed objects by path; each child that is still there takes its
    // fresh object (a replaced file's new size and time), the others go.
    QHash<QString, int> listedAt;
    QList<QString> paths;
    paths.reserve(listed.size());
    // A failing path returns before any child changes. When two objects share a path, the map
    // keeps the later index.
    for (int i = 0; i < listed.size(); ++i) {
        WCHAR* path = nullptr;
        hr = listed[i]->GetPath(&path, FALSE);
        if (FAILED(hr))
            return hr;
        paths.append(QString::fromWCharArray(path));
        listedAt.insert(paths.last(), i);
    }
    // Iterates over a copy because DeleteChild removes from m_children. Paths are matched exactly,
    // with case.
    const QList<CVynItem*> before = m_children;
    for (CVynItem* child : before) {
        const auto found = listedAt.constFind(child->m_fullPath);
        // A null entry means an earlier child has already claimed that object, so a second child
        // with the same path is removed as well.
        if (found == listedAt.constEnd() || !listed[found.value()]) {
            hr = DeleteChild(child);
            if (FAILED(hr))
                return hr;
            continue;
        }
        CAbstractFile*& fresh = listed[found.value()];
        delete child->m_file;
        child->m_file = fresh;
        fresh = nullptr; // the child owns it
        // If this fails, the reload returns with the children already processed changed and the
        // rest untouched.
        hr = child->LoadInfo();
        if (FAILED(hr))
            return hr;
    }
    // Whether the views had every row: then the new ones are announced to
    // them, else they come with the views' next fetch.
    const bool allShown = m_exposed == m_children.size();
    // New children go after every existing child, not among them in sort order; only their own
    // content is sorted.
    bool added = false;
    for (int i = 0; i < listed.size(); ++i) {
        if (!listed[i])
            continue;
        auto* child = new (std::nothrow) CVynItem();
        if (!child)
            return E_OUTOFMEMORY;
        hr = child->Init(listed[i], m_model, m_manager, this);
        if (FAILED(hr)) {
            delete child;
            return hr;
        }
        listed[i] = nullptr; // the child owns it
        AddChild(child);
        added = true;
        // A folder that came with content (a tree added or moved in) shows
        // it at once, sorted as its siblings are.
        if (child->m_folder) {
            hr = child->LoadChildren();
            if (SUCCEEDED(hr))
                hr = child->Sort(m_model->m_sortColumn, m_model->m_sortOrder);
            if (FAILED(hr))
                return hr;
        }
    }
    // Sums this folder and every folder above it, since children may have been removed, changed or
    // added.
    SumSizes(true);
    // An item the views cannot reach needs no signals: its rows appear, already current, when the
    // views fetch them.
    if (!m_model->IsReachable(this))
        return S_OK;
    // Any exposed row may have a new size, type or time, so all of them are marked changed across
    // columns 0 to 3. Nothing is sent when no row is exposed.
    if (m_exposed > 0)
        emit m_model->dataChanged(m_model->IndexOf(m_children.first(), 0),
                                  m_model->IndexOf(m_children[m_exposed - 1], 3));
    if (added && allShown) {
        // Announced as inserted rows (a batch of them, the rest fetched as
        // usual): a view that waits for a layout to fetch would otherwise
        // never show the first items of an empty folder.
        const int batch = FetchBatch(m_exposed, m_children.size());
        QModelIndex parent;
        GetIndex(&parent);
        m_model->beginInsertRows(parent, m_exposed, m_exposed + batch - 1);
        m_exposed += batch;
        m_model->endInsertRows();
    }
    return S_OK;
}

// Rebuilds the paths below a renamed folder. Each item's path is its parent's new path joined with
// its own unchanged name, and it gets a fresh file object. The root and an unnamed item keep
// theirs. A parent is updated before its children, which read the parent's path.
HRESULT CVynItem::UpdatePath() {
    if (m_name.isEmpty() || !m_parent)
        return S_OK;
    const std::wstring parentPath = m_parent->m_fullPath.toStdWString();
    const std::wstring name = m_name.toStdWString();
    WCHAR* joined = nullptr;
    HRESULT hr = PathJoin(parentPath.c_str(), name.c_str(), &joined);
    if (FAILED(hr))
        return hr;
    HeapText path(joined);
    CAbstractFile* made = nullptr;
    hr = CFileManager::Instance()->CreateFileObject(path.get(), eFileObjectContainer, &made);
    if (FAILED(hr))
        return hr;
    made->SetManager(m_manager);
    hr = made->Refresh();
    // The new object must refresh before it replaces the old one; if it cannot, it is deleted and
    // the item keeps its old object and path.
    if (FAILED(hr)) {
        delete made;
        return hr;
    }
    delete m_file;
    m_file = made;
    m_fullPath = QString::fromWCharArray(path.get());
    // Stops at the first failure, which leaves the remaining children on their old paths.
    for (CVynItem* child : m_children) {
        hr = child->UpdatePath();
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

// Any other column or role, an empty name or an unchanged name succeeds without touching the file,
// so setData reports success in those cases.
HRESULT CVynItem::SetName(int column, const QVariant* value, int role) {
    if (!value)
        return E_INVALIDARG;
    if (column != 0 || role != Qt::EditRole)
        return S_OK;
    const QString newName = value->toString();
    if (newName.isEmpty() || newName == m_name)
        return S_OK;
    if (!m_parent || !m_file)
        return E_NOT_INITIALIZED;
    // The new path is the parent's full path joined with the new name, so the item is renamed in
    // place and never moved to another folder.
    const std::wstring parentPath = m_parent->m_fullPath.toStdWString();
    const std::wstring name = newName.toStdWString();
    WCHAR* joined = nullptr;
    HRESULT hr = PathJoin(parentPath.c_str(), name.c_str(), &joined);
    if (FAILED(hr))
        return hr;
    HeapText path(joined);
    CFileManager* files = CFileManager::Instance();
    CAbstractFile* made = nullptr;
    hr = files->CreateFileObject(path.get(), eFileObjectContainer, &made);
    if (FAILED(hr))
        return hr;
    // The unique_ptr frees the new file object on every early return, until both the rename and
    // its refresh have succeeded.
    std::unique_ptr<CAbstractFile> renamed(made);
    renamed->SetManager(m_manager);
    // The item's own container, named by the id it is registered under (not
    // the container's own id, which the registry does not know), so that a
    // rename never reaches another container.
    GUID id = {};
    hr = CVynManagerHandler::Instance()->FindManagerId(m_manager, &id);
    if (FAILED(hr))
        return hr;
    hr = files->RenameItem(m_file, renamed.get(), &id);
    if (SUCCEEDED(hr))
        hr = renamed->Refresh();
    if (FAILED(hr))
        return hr;
    // Only now does the item take the new object, name and path; on any earlier failure it kept
    // its old ones.
    delete m_file;
    m_file = renamed.release();
    m_name = newName;
    m_fullPath = QString::fromWCharArray(path.get());
    // A folder's descendants still carry paths under the old name, so each one is rebuilt from the
    // new one.
    if (m_folder) {
        for (CVynItem* child : m_children) {
            hr = child->UpdatePath();
            if (FAILED(hr))
                return hr;
        }
    }
    BuildTooltip();
    return S_OK;
}

// ---- CModel ----

CModel::CModel() = default;

// Walks the tree with an explicit stack instead of recursion. Each item's model pointer is cleared
// so that Reload returns at once and SetFile and ToolTip no longer reach the destroyed model.
CModel::~CModel() {
    if (!m_root)
        return;
    // The items may outlive the model until their deletion runs: they stop
    // following the container now.
    std::vector<CVynItem*> pending = {m_root};
    while (!pending.empty()) {
        CVynItem* item = pending.back();
        pending.pop_back();
        item->m_model = nullptr;
        for (CVynItem* child : item->m_children)
            pending.push_back(child);
    }
    // The event loop deletes the root later, and its destructor then deletes the whole tree.
    m_root->deleteLater();
}

HRESULT CModel::Init(CVynManager* manager) {
    if (!manager)
        return E_INVALIDARG;
    // A second call fails with E_UNEXPECTED and leaves the existing tree in place.
    if (m_root)
        return E_UNEXPECTED;
    CAbstractFile* file = nullptr;
    HRESULT hr = CFileManager::Instance()->CreateFileObject(L"/", eFileObjectContainer, &file);
    if (FAILED(hr))
        return hr;
    std::unique_ptr<CAbstractFile> owned(file);
    owned->SetManager(manager);
    // The tree sums its folders' sizes itself, from the files it loads.
    static_cast<CVynFile*>(file)->SetFolderSizes(FALSE);
    hr = owned->Refresh();
    if (FAILED(hr))
        return hr;
    // Called before m_root is set, so its E_INVALIDARG result is ignored; the header texts are
    // loaded all the same.
    ReloadTexts();
    auto* root = new (std::nothrow) CVynItem();
    if (!root)
        return E_OUTOFMEMORY;
    hr = root->Init(owned.get(), this, manager, nullptr);
    // On failure Init has dropped the file pointer, so deleting the item leaves the object to the
    // unique_ptr.
    if (FAILED(hr)) {
        delete root;
        return hr;
    }
    owned.release();
    m_root = root;
    // One follower for the whole tree: a change finds its folder by path.
    connect(manager, &CVynManager::dataModified, this, &CModel::OnDataModified,
            Qt::DirectConnection);
    return S_OK;
}

// The connection is direct, so this runs on the thread that emits. A path outside the tree is
// ignored, and so is a failed reload.
void CModel::OnDataModified(const WCHAR* path) {
    if (!path || !m_root)
        return;
    CVynItem* item = FindItemNoCase(path);
    if (item)
        item->Reload();
}

// Example: "/Docs//notes.TXT" splits into "Docs" and "notes.TXT", which match a child "docs" and
// then "Notes.txt". An empty path or "/" gives the root. When names differ only in case, the first
// matching child wins.
CVynItem* CModel::FindItemNoCase(const WCHAR* path) const {
    // Container paths match without regard to case: one step per component,
    // among the children of the item reached so far.
    const QString wanted = QString::fromWCharArray(path);
    const QVector<QStringRef> parts = wanted.splitRef(QLatin1Char('/'), Qt::SkipEmptyParts);
    CVynItem* current = m_root;
    for (const QStringRef& part : parts) {
        CVynItem* next = nullptr;
        for (CVynItem* child : current->m_children) {
            if (part.compare(child->m_name, Qt::CaseInsensitive) == 0) {
                next = child;
                break;
            }
        }
        if (!next)
            return nullptr;
        current = next;
    }
    return current;
}

// Sorts by name, ascending, which is the order m_sortColumn and m_sortOrder start with.
HRESULT CModel::LoadAll() {
    if (!m_root)
        return E_NOT_INITIALIZED;
    HRESULT hr = m_root->LoadChildren();
    if (SUCCEEDED(hr))
        hr = m_root->Sort(0, Qt::AscendingOrder);
    return Positive(hr);
}

HRESULT CModel::GetRoot(CVynItem** root) {
    if (!root)
        return E_INVALIDARG;
    *root = m_root;
    return S_OK;
}

HRESULT CModel::GetItem(const QModelIndex& index, CVynItem** item) {
    if (!item)
        return E_INVALIDARG;
    *item = ItemOf(index);
    return S_OK;
}

// Walks down one component at a time by comparing full paths. Example with the root at "/" and
// wanted "/a/b": rest is "a/b", the slash search from index 1 finds the slash at 1, so the
// candidate is "/a". From "/a", rest is "/b" with no slash after index 0, so the candidate is
// "/a/b".
HRESULT CModel::FindItem(const WCHAR* path, CVynItem** item) {
    if (!path || !item)
        return E_INVALIDARG;
    const QString wanted = QString::fromWCharArray(path);
    CVynItem* current = m_root;
    while (current) {
        const QString& here = current->m_fullPath;
        if (wanted == here) {
            *item = current;
            return S_OK;
        }
        // A wanted path no longer than the current one, and not equal to it, cannot lie below it.
        if (wanted.size() <= here.size())
            break;
        const QString rest = wanted.mid(here.size());
        const int slash = rest.indexOf(QLatin1Char('/'), 1);
        const QString candidate = here + (slash < 0 ? rest : rest.left(slash));
        CVynItem* next = nullptr;
        for (CVynItem* child : current->m_children) {
            if (child->m_fullPath == candidate) {
                next = child;
                break;
            }
        }
        current = next;
    }
    return E_QT_OBJECT_NOT_FOUND;
}

HRESULT CModel::ReloadTexts() {
    const uint32_t ids[4] = {kHeaderName, kHeaderSize, kHeaderType, kHeaderDate};
    for (int i = 0; i < 4; ++i)
        LoadResQString(ids[i], &m_headers[i]);
    return m_root ? S_OK : E_INVALIDARG;
}

// An invalid index stands for the root, so the top-level rows are the root's children.
CVynItem* CModel::ItemOf(const QModelIndex& index) const {
    return index.isValid() ? static_cast<CVynItem*>(index.internalPointer()) : m_root;
}

QModelIndex CModel::IndexOf(CVynItem* item, int column) const {
    if (!item || !item->m_parent)
        return QModelIndex();
    return createIndex(item->m_parent->RowOf(item), column, item);
}

// Example: an item at row 2 under a folder that exposes 2 rows is unreachable even if every folder
// above it is shown. Null gives false; the root, having no parent, gives true.
bool CModel::IsReachable(const CVynItem* item) const {
    for (const CVynItem* at = item; at && at->m_parent; at = at->m_parent) {
        const int row = at->m_parent->RowOf(at);
        if (row < 0 || row >= at->m_parent->m_exposed)
            return false;
    }
    return item != nullptr;
}

// hasIndex checks the row against rowCount (the exposed count) and the column against the four
// columns.
QModelIndex CModel::index(int row, int column, const QModelIndex& parent) const {
    if (!hasIndex(row, column, parent))
        return QModelIndex();
    CVynItem* item = ItemOf(parent);
    if (!item || row >= item->m_children.size())
        return QModelIndex();
    return createIndex(row, column, item->m_children[row]);
}

// Children of the root get an invalid parent, since the root has no index.
QModelIndex CModel::parent(const QModelIndex& index) const {
    if (!index.isValid())
        return QModelIndex();
    CVynItem* item = static_cast<CVynItem*>(index.internalPointer());
    if (!item || !item->m_parent || item->m_parent == m_root)
        return QModelIndex();
    return IndexOf(item->m_parent, 0);
}

int CModel::rowCount(const QModelIndex& parent) const {
    // Only the first column has children, as views of trees expect.
    if (parent.column() > 0)
        return 0;
    // Rows are the exposed children, not all of them, so the views see the tree grow by fetches.
    CVynItem* item = ItemOf(parent);
    return item ? item->m_exposed : 0;
}

int CModel::columnCount(const QModelIndex&) const {
    return 4;
}

// Qt::UserRole gives raw values for sorting: column 1 is the size as a number (folder totals
// included), column 2 is whether the item is a folder, and column 3 is the date, null for folders.
// The display role shows no size for a folder.
QVariant CModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid())
        return QVariant();
    const CVynItem* item = static_cast<CVynItem*>(index.internalPointer());
    const int column = index.column();
    switch (role) {
    case Qt::DisplayRole:
        switch (column) {
        case 0:
            return item->m_name;
        case 1:
            return item->m_folder ? QVariant() : QVariant(item->m_sizeText);
        case 2:
            return item->m_typeText;
        case 3:
            return item->Date();
        default:
            return QVariant();
        }
    case Qt::UserRole:
        switch (column) {
        case 0:
            return item->m_name;
        case 1:
            return item->m_sizeVariant;
        case 2:
            return QVariant(item->m_folder != 0);
        case 3:
            return item->m_folder ? QVariant() : QVariant(item->Date());
        default:
            return QVariant();
        }
    case Qt::AccessibleTextRole:
        // A screen reader reads a date as the view shows it (the delegate's
        // short form in the locale), not in the date's own form.
        return column == 3 && !item->Date().isNull()
                   ? QVariant(QLocale().toString(item->Date(), QLocale::ShortFormat))
                   : QVariant();
    case Qt::EditRole:
        return item->m_name;
    case Qt::ToolTipRole:
        return item->ToolTip();
    case Qt::DecorationRole:
        return column == 0 ? QVariant(item->m_icon) : QVariant();
    default:
        return QVariant();
    }
}

// A failed rename emits renameFailed and returns false, so the view keeps the old name.
bool CModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid())
        return false;
    CVynItem* item = static_cast<CVynItem*>(index.internalPointer());
    const HRESULT hr = item->SetName(index.column(), &value, role);
    if (FAILED(hr)) {
        emit renameFailed(hr);
        return false;
    }
    if (role == Qt::EditRole && item->m_folder) {
        const std::wstring path = item->m_fullPath.toStdWString();
        // The path text lives only for this emission, so a receiver that keeps it must copy it.
        emit folderRenamed(path.c_str());
    }
    return true;
}

QVariant CModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section > 3)
        return QVariant();
    return m_headers[section];
}

Qt::ItemFlags CModel::flags(const QModelIndex& index) const {
    if (!index.isValid())
        return Qt::NoItemFlags;
    // Columns 1 to 3 are only selectable; dragging, editing and dropping go through the name
    // column.
    if (index.column() != 0)
        return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    const CVynItem* item = static_cast<CVynItem*>(index.internalPointer());
    Qt::ItemFlags flags = Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemIsEnabled;
    // A read-only container takes no new names: the editor does not open.
    if (!item->ReadOnly())
        flags |= Qt::ItemIsEditable;
    if (item->m_folder)
        flags |= Qt::ItemIsDropEnabled;
    return flags;
}

Qt::DropActions CModel::supportedDropActions() const {
    return Qt::MoveAction;
}

// Example: with 250 children and 100 exposed this returns true until fetchMore has exposed all
// 250. Columns other than 0 have no children.
bool CModel::canFetchMore(const QModelIndex& parent) const {
    if (parent.column() > 0)
        return false;
    const CVynItem* item = ItemOf(parent);
    return item && item->m_exposed < item->m_children.size();
}

void CModel::fetchMore(const QModelIndex& parent) {
    if (parent.column() > 0)
        return;
    CVynItem* item = ItemOf(parent);
    if (!item)
        return;
    const int batch = FetchBatch(item->m_exposed, item->m_children.size());
    if (batch <= 0)
        return;
    // The new rows are counted between the begin and end of the insertion, so rowCount changes
    // exactly when the views are told.
    beginInsertRows(parent, item->m_exposed, item->m_exposed + batch - 1);
    item->m_exposed += batch;
    endInsertRows();
}

// The order is stored first, for folders that reloads add later. Rows are reordered between
// layoutAboutToBeChanged and layoutChanged, and persistent indexes are moved before layoutChanged,
// as a Qt layout change requires.
void CModel::sort(int column, Qt::SortOrder order) {
    if (!m_root || column < 0 || column > 3)
        return;
    m_sortColumn = column;
    m_sortOrder = order;
    emit layoutAboutToBeChanged();
    m_root->Sort(column, order);
    MovePersistentIndexes();
    emit layoutChanged();
}

// Each persistent index keeps its column and follows its item to its new row. Example: with 100
// rows exposed, an item sorted to row 150 gets an invalid index, since no view has that row.
void CModel::MovePersistentIndexes() {
    const QModelIndexList from = persistentIndexList();
    if (from.isEmpty())
        return;
    QModelIndexList to;
    to.reserve(from.size());
    for (const QModelIndex& index : from) {
        CVynItem* item = static_cast<CVynItem*>(index.internalPointer());
        to.append(IsReachable(item) ? IndexOf(item, index.column()) : QModelIndex());
    }
    changePersistentIndexList(from, to);
}
