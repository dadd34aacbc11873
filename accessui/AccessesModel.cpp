/*
 * Presents a collection of access wrappings as a lazily built Qt item tree. CAccessesModel answers
 * the view's index, parent, rowCount and data calls by walking CAccessItem rows through the
 * internal pointer of each index. A row creates its children only on its first GetChildCount or
 * GetChild call, through Populate, which filters the collection with IsWanted. Rows signal their
 * own row insertions and removals through the model, but only once the view has counted their
 * children (Shown). The model's closing_ flag silences these signals while it deletes the tree.
 */
#include "accessui/AccessesModel.h"

#include <cstring>

#include <QBrush>
#include <QColor>
#include <QHash>
#include <QSet>
#include <QTextDocument>
#include <vector>

#include "access/accessfile.h"
#include "access/ctlobject.h"
#include "runtime/catalogue.h"
#include "runtime/checks.h"
#include "runtime/interfaces.h"
#include "runtime/status.h"
#include "runtime/strings.h"

namespace {

// A null string gives an empty QString; the stored length is used, not a terminator.
QString TextOf(CountedString text) {
    if (text == nullptr)
        return QString();
    return QString::fromWCharArray(text, static_cast<int>(CountedStringLen(text)));
}

QString CatalogueText(uint32_t id) {
    QString text;
    LoadResQString(id, &text);
    return text;
}

// The catalogue text id used as a format with one wide-string argument.
QString FormatText(uint32_t id, const WCHAR* argument) {
    // A null argument is formatted as an empty wide string. The formatted buffer is copied, then
    // freed.
    WCHAR* text = FormatCatalogString(id, argument != nullptr ? argument : L"");
    if (text == nullptr)
        return QString();
    QString out = QString::fromWCharArray(text);
    FreeCatalogString(text);
    return out;
}

// The access file loaded for an indirect wrapping (item slot 1), with a
// reference; null when none is loaded.
iAccessFile* LoadedAccessFile(iCtlWrapping* wrapping) {
    // Only indirect wrappings are probed, through item slot 1 of their iCtlObject. The returned
    // pointer carries the reference from QueryInterface, so callers wrap it in a ComRef.
    if (wrapping == nullptr || wrapping->GetType() != kWrappingKindIndirect)
        return nullptr;
    ComRef<iCtlObject> object;
    if (FAILED(wrapping->QueryInterface(IID_iCtlObject, reinterpret_cast<void**>(object.out()))))
        return nullptr;
    ComRef<IUnknown> item(object->GetItem(1));
    if (!item)
        return nullptr;
    iAccessFile* file = nullptr;
    if (FAILED(item->QueryInterface(IID_iAccessFile, reinterpret_cast<void**>(&file))))
        return nullptr;
    return file;
}

// Compares the whole GUID byte for byte.
bool SameId(const GUID& a, const GUID& b) {
    return memcmp(&a, &b, sizeof a) == 0;
}

// Tool-tip lines are joined one below the other.
void AddLine(QString* text, const QString& line) {
    *text = text->isEmpty() ? line : QStringLiteral("%1\n%2").arg(*text, line);
}

} // namespace

// ===================================================================
// CAccessItem
// ===================================================================

CAccessItem::CAccessItem(CAccessesModel* model, iCtlWrappings* wrappings)
    : model_(model), wrappings_(wrappings), name_(CatalogueText(kTextAccessList)) {
    // Root and top rows share the collection, and each holds its own reference, released in the
    // destructor.
    if (wrappings_ != nullptr)
        wrappings_->AddRef();
}

CAccessItem::CAccessItem(CAccessesModel* model, iCtlWrapping* wrapping)
    : model_(model), wrapping_(wrapping) {
    if (wrapping_ != nullptr)
        wrapping_->AddRef();
    // InitName may replace wrappings_ with a loaded access file's collection, which makes this
    // wrapping row list that file's wrappings.
    InitName();
}

// Order matters. First the begin-remove signal, then the children are deleted silently, then this
// row leaves its parent's list, then the end signal. Views therefore never see a half-removed
// sub-tree.
CAccessItem::~CAccessItem() {
    // The row leaves its parent's list as a whole: its sub-tree goes between
    // the parent's remove signals, so no view reads a row already deleted.
    int row = -1;
    // No signal is sent when this row is not in the list (row -1) or when the parent's children
    // were never counted by a view.
    bool signal = false;
    if (parent_ != nullptr) {
        row = parent_->children_.indexOf(this);
        signal = row >= 0 && parent_->Shown();
        if (signal) {
            QModelIndex parentIndex;
            parent_->GetIndex(&parentIndex);
            model_->beginRemoveRows(parentIndex, row, row);
        }
    }
    // Clearing parent_ on each child keeps its destructor from searching this list or signalling.
    DropChildren();
    if (row >= 0)
        parent_->children_.removeAt(row);
    if (signal)
        model_->endRemoveRows();
    parent_ = nullptr;
    if (wrappings_ != nullptr)
        wrappings_->Release();
    if (wrapping_ != nullptr)
        wrapping_->Release();
}

// The list is copied and cleared first, so nothing iterates children_ while the children are being
// deleted.
void CAccessItem::DropChildren() {
    const QList<CAccessItem*> children = children_;
    children_.clear();
    for (CAccessItem* child : children) {
        child->parent_ = nullptr;
        delete child;
    }
}

// The row must have handed out its children once and the model must not be closing. Walking up
// parent_ must also end at the model's root. A sub-tree already cut off from the root fails this
// last test.
bool CAccessItem::Shown() const {
    if (!counted_ || model_ == nullptr || model_->IsClosing())
        return false;
    const CAccessItem* row = this;
    while (row->parent_ != nullptr)
        row = row->parent_;
    return row == model_->root_;
}

bool CAccessItem::IsRoot() const {
    return parent_ == nullptr;
}

// Depth 1: root, then top row.
bool CAccessItem::IsTopLevel() const {
    return parent_ != nullptr && parent_->parent_ == nullptr;
}

// Depth 2: root, top row, then this row, a direct access of the edited list.
bool CAccessItem::IsDirectAccess() const {
    return parent_ != nullptr && parent_->parent_ != nullptr &&
           parent_->parent_->parent_ == nullptr;
}

HRESULT CAccessItem::GetChildCount(int* count) {
    if (count == nullptr)
        return E_INVALIDARG;
    HRESULT hr = S_OK;
    // A failed Populate is reported, but the count of rows it made so far is still returned.
    if (!populated_)
        hr = Populate();
    *count = static_cast<int>(children_.size());
    return hr;
}

HRESULT CAccessItem::GetChild(int position, CAccessItem** child) {
    if (child == nullptr)
        return E_INVALIDARG;
    *child = nullptr;
    // A Populate failure is not reported here; only the range check decides the result.
    if (!populated_)
        Populate();
    if (position < 0 || position >= children_.size())
        return E_QT_OUT_OF_RANGE_ELEMENT;
    *child = children_.at(position);
    return S_OK;
}

HRESULT CAccessItem::Refresh() {
    return populated_ ? S_OK : Populate();
}

// populated_ is set first. Populate runs again and reconciles the existing children with the
// collection.
HRESULT CAccessItem::Reload() {
    populated_ = true;
    return Populate();
}

HRESULT CAccessItem::AppendChild(CAccessItem* child) {
    if (child == nullptr)
        return E_INVALIDARG;
    child->parent_ = this;
    // Lazy population runs before the append, so the new row lands after the populated ones and n
    // is the final insert position.
    if (!populated_)
        Populate();
    const int n = static_cast<int>(children_.size());
    const bool signal = Shown();
    if (signal) {
        QModelIndex index;
        GetIndex(&index);
        model_->beginInsertRows(index, n, n);
    }
    try {
        children_.append(child);
    } catch (const std::bad_alloc&) {
        // The row is detached again so that the caller can delete it.
        child->parent_ = nullptr;
        if (signal)
            model_->endInsertRows();
        return E_OUTOFMEMORY;
    }
    if (signal)
        model_->endInsertRows();
    return S_OK;
}

HRESULT CAccessItem::RemoveChild(CAccessItem* child) {
    // The list entry stays until deleteLater runs the destructor. leaving_ keeps a later Populate
    // from scheduling the row a second time.
    VQ_RUNTIME_CHECK(child != nullptr && children_.count(child) == 1);
    if (child == nullptr || !children_.contains(child))
        return E_INVALIDARG;
    child->leaving_ = true;
    child->deleteLater();
    return S_OK;
}

HRESULT CAccessItem::GetRow(int* row) const {
    if (row == nullptr)
        return E_INVALIDARG;
    *row = parent_ == nullptr
               ? 0
               : static_cast<int>(parent_->children_.indexOf(const_cast<CAccessItem*>(this)));
    return S_OK;
}

HRESULT CAccessItem::GetIndex(QModelIndex* index) const {
    if (index == nullptr)
        return E_INVALIDARG;
    *index = QModelIndex();
    // The root and rows without a model get an invalid index, which matches parent() mapping top
    // rows to the invalid root.
    if (parent_ == nullptr || model_ == nullptr)
        return S_OK;
    int row = -1;
    GetRow(&row);
    if (row < 0)
        return S_OK;
    *index = model_->createIndex(row, 0, const_cast<CAccessItem*>(this));
    return S_OK;
}

// Takes the wrapping's name. For an indirect wrapping, it also switches to the loaded file's
// collection, or, when no file is loaded, renames the row to the missing-file text.
HRESULT CAccessItem::InitName() {
    if (wrapping_ == nullptr)
        return S_OK;
    CountedString name = nullptr;
    HRESULT hr = wrapping_->GetName(&name);
    if (SUCCEEDED(hr))
        name_ = TextOf(name);
    CountedStringFree(name);
    // For non-indirect wrappings, the status of GetName is returned.
    if (wrapping_->GetType() != kWrappingKindIndirect)
        return hr;

    ComRef<iAccessFile> file(LoadedAccessFile(wrapping_));
    // The row keeps the wrapping's own name but lists the file's wrappings. A failed GetWrappings
    // leaves the old collection in place.
    if (file) {
        ComRef<iCtlWrappings> wrappings;
        hr = file->GetWrappings(wrappings.out());
        if (FAILED(hr))
            return hr;
        if (wrappings_ != nullptr)
            wrappings_->Release();
        wrappings_ = wrappings.detach();
        return S_OK;
    }
    // Without a loaded file, the missing-file text names the target file. That name is empty when
    // the wrapping has no iCtlWrappingInd interface.
    ComRef<iCtlWrappingInd> indirect;
    CountedString target = nullptr;
    if (SUCCEEDED(wrapping_->QueryInterface(IID_iCtlWrappingInd,
                                            reinterpret_cast<void**>(indirect.out()))))
        indirect->GetAccessFileName(&target);
    const QString targetName = TextOf(target);
    CountedStringFree(target);
    std::wstring wide = targetName.toStdWString();
    name_ = FormatText(kTextAccessFileMissing, wide.c_str());
    return S_OK;
}

// Filters children by kind, flags and the model's options. Indirect accesses are also checked
// against access files already shown above.
bool CAccessItem::IsWanted(iCtlWrapping* candidate) const {
    if (candidate == nullptr)
        return false;
    AccessListOptions options = 0;
    if (model_ != nullptr)
        model_->GetOptions(&options);
    const uint32_t flags = candidate->GetFlags();
    // Mandatory wrappings appear only with eAccessCtlShowMandatory.
    const bool mandatoryShown =
        (flags & kAccessFlagMandatory) == 0 || (options & eAccessCtlShowMandatory) != 0;
    switch (candidate->GetType()) {
    case kWrappingKindPassword:
    case kWrappingKindCertificate:
        // Rescue wrappings are never listed. Recovery wrappings are listed only with
        // eAccessCtlShowRecovery.
        return (flags & kAccessFlagRescue) == 0 &&
               ((flags & kAccessFlagRecovery) == 0 || (options & eAccessCtlShowRecovery) != 0) &&
               mandatoryShown;
    case kWrappingKindIndirect: {
        if (!mandatoryShown)
            return false;
        ComRef<iAccessFile> file(LoadedAccessFile(candidate));
        // An indirect access whose file is not loaded, or has no id, is listed as a leaf.
        if (!file)
            return true;
        GUID id{};
        if (FAILED(file->GetId(&id)))
            return true;
        // An access file already shown higher up (at depth two or deeper)
        // is not listed again: nesting ends there.
        for (const CAccessItem* row = parent_; row != nullptr; row = row->parent_) {
            if (row->parent_ == nullptr || row->parent_->parent_ == nullptr ||
                row->wrapping_ == nullptr)
                continue;
            ComRef<iAccessFile> shown(LoadedAccessFile(row->wrapping_));
            GUID shownId{};
            if (shown && SUCCEEDED(shown->GetId(&shownId)) && SameId(id, shownId))
                return false;
        }
        return true;
    }
    default:
        return false;
    }
}

// The root gets a single top row. Any other row lists the wanted wrappings of its collection,
// keeping existing rows and appending new ones.
HRESULT CAccessItem::Populate() {
    populated_ = true;
    if (IsRoot()) {
        // The root's one child is the top row over the same collection.
        HRESULT hr = S_OK;
        // The top row is made only once, so reloading the root adds nothing further.
        if (children_.isEmpty()) {
            CAccessItem* top = new (std::nothrow) CAccessItem(model_, wrappings_);
            if (top == nullptr)
                return E_OUTOFMEMORY;
            hr = AppendChild(top);
            if (FAILED(hr))
                delete top;
        }
        counted_ = true;
        return hr;
    }
    if (wrappings_ == nullptr) {
        counted_ = true;
        return S_OK;
    }

    HRESULT hr = S_OK;
    try {
        std::vector<ComRef<iCtlWrapping>> kept;
        QSet<iCtlWrapping*> keptSet;
        const uint32_t count = wrappings_->GetCount();
        // The collection is indexed from 1 to count.
        for (uint32_t i = 1; i <= count; ++i) {
            ComRef<iCtlWrapping> wrapping;
            hr = wrappings_->GetAt(i, wrapping.out());
            // When a GetAt fails, the existing children are left untouched, because reconciliation
            // is skipped.
            if (FAILED(hr))
                break;
            if (IsWanted(wrapping.p)) {
                keptSet.insert(wrapping.p);
                kept.push_back(std::move(wrapping));
            }
        }
        if (SUCCEEDED(hr)) {
            // Rows whose wrapping is gone (or no longer listed) leave; the
            // others keep their place, so new rows come at the end.
            QSet<iCtlWrapping*> held;
            // Example: children A and B, wanted B and C. A is scheduled for removal, B stays, and
            // C is appended. A row already leaving is not counted as held, so a new row is made
            // when its wrapping is still wanted.
            for (CAccessItem* child : QList<CAccessItem*>(children_)) {
                if (child->leaving_)
                    continue;
                if (!keptSet.contains(child->wrapping_))
                    RemoveChild(child);
                else
                    held.insert(child->wrapping_);
            }
            for (ComRef<iCtlWrapping>& wrapping : kept) {
                if (held.contains(wrapping.p))
                    continue;
                // A throwing new is caught below as E_OUTOFMEMORY.
                CAccessItem* row = new CAccessItem(model_, wrapping.p);
                HRESULT added = AppendChild(row);
                if (FAILED(added)) {
                    delete row;
                    hr = added;
                    break;
                }
            }
        }
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
    }
    // counted_ is set even on failure, so later changes to this row's children are signalled.
    counted_ = true;
    return hr;
}

// List rows, including indirect rows that took a file's collection, use the access-list tile. The
// no-admin variant is used when the wrapping has kAccessFlagIndirectNotAdmin.
int CAccessItem::IconTile() const {
    if (wrappings_ != nullptr) {
        if (wrapping_ != nullptr && (wrapping_->GetFlags() & kAccessFlagIndirectNotAdmin) != 0)
            return kTileAccessListNoAdmin;
        return kTileAccessList;
    }
    if (wrapping_ == nullptr)
        return kTileAccessList;
    int tile = kTileIndirectMissing;
    switch (wrapping_->GetType()) {
    case kWrappingKindPassword:
        tile = kTilePassword;
        break;
    case kWrappingKindCertificate:
        tile = kTileCertificate;
        break;
    default:
        break;
    }
    // Bit 1 takes precedence over bit 0. A password with bit 1 gives 4 + 2 = 6, and a certificate
    // with only bit 0 gives 5 + 4 = 9.
    if (wrapping_->TestFlagBit1() != 0)
        tile += kTileAdministratorStep;
    else if (wrapping_->TestFlagBit0() != 0)
        tile += kTileRecoveryStep;
    return tile;
}

QVariant CAccessItem::GetData(int role) const {
    switch (role) {
    case Qt::DisplayRole:
        // The top row gets " *" appended while the control reports the list as modified.
        if (IsTopLevel() && model_ != nullptr && model_->GetControl() != nullptr &&
            model_->GetControl()->IsModified() != 0)
            return QStringLiteral("%1 %2").arg(name_, QStringLiteral("*"));
        return name_;
    case Qt::DecorationRole:
        return model_ != nullptr ? QVariant(model_->TileIcon(IconTile())) : QVariant();
    case Qt::ToolTipRole: {
        QString tip;
        GetToolTip(&tip);
        return tip;
    }
    case Qt::ForegroundRole: {
        if (wrapping_ == nullptr)
            return QVariant();
        // Rows with either role bit, and indirect rows without kAccessFlagIndirectNotAdmin, are
        // drawn in green.
        const bool role = wrapping_->TestFlagBit1() != 0 || wrapping_->TestFlagBit0() != 0;
        const bool keepsAdmin = wrapping_->GetType() == kWrappingKindIndirect &&
                                (wrapping_->GetFlags() & kAccessFlagIndirectNotAdmin) == 0;
        if (role || keepsAdmin)
            return QColor(0, 128, 0);
        return QVariant();
    }
    default:
        return QVariant();
    }
}

HRESULT CAccessItem::GetToolTip(QString* text) const {
    if (text == nullptr)
        return E_INVALIDARG;
    text->clear();
    if (wrapping_ == nullptr)
        return S_OK;
    AccessListOptions options = 0;
    if (model_ != nullptr)
        model_->GetOptions(&options);
    const bool adminInfo = (options & eAccessCtlNoAdminInfo) == 0;
    QString tip;
    const uint32_t kind = wrapping_->GetType();
    if (kind == kWrappingKindPassword || kind == kWrappingKindCertificate) {
        tip = CatalogueText(kind == kWrappingKindPassword ? kTextTipPassword : kTextTipCertificate);
        const bool administrator = wrapping_->TestFlagBit1() != 0;
        const bool recovery = wrapping_->TestFlagBit0() != 0;
        // With eAccessCtlNoAdminInfo set, an administrator-and-recovery row still gets the
        // recovery line through the else branch.
        if (adminInfo && administrator)
            AddLine(&tip, CatalogueText(recovery ? kTextTipAdminRecovery : kTextTipAdministrator));
        else if (recovery)
            AddLine(&tip, CatalogueText(kTextTipRecovery));
    } else {
        ComRef<iAccessFile> file(LoadedAccessFile(wrapping_));
        // An indirect row without a loaded file gets S_FALSE and an empty text.
        if (!file)
            return S_FALSE;
        CountedString path = nullptr;
        uint32_t locationKind = 0;
        if (SUCCEEDED(file->GetLocation(&path, &locationKind)))
            tip = TextOf(path);
        CountedStringFree(path);
        if (adminInfo)
            AddLine(&tip, CatalogueText((wrapping_->GetFlags() & kAccessFlagIndirectNotAdmin) != 0
                                            ? kTextTipIndirectNoAdmin
                                            : kTextTipIndirectAdmin));
    }

    uint64_t created = kNoAccessTime, modified = kNoAccessTime;
    // Dates appear only when a creation time is known. The modification line appears only when it
    // differs from the creation time.
    if (SUCCEEDED(wrapping_->GetCreationTime(&created)) && created != kNoAccessTime) {
        AddLine(&tip, FormatText(kTextTipCreated, FormatDateStatic(&created)));
        if (SUCCEEDED(wrapping_->GetModificationTime(&modified)) && modified != created)
            AddLine(&tip, FormatText(kTextTipModified, FormatDateStatic(&modified)));
    }
    // A tool tip that looks like markup (a path or a name holding tags) is
    // shown as the plain text it is.
    if (Qt::mightBeRichText(tip))
        tip = Qt::convertFromPlainText(tip, Qt::WhiteSpacePre);
    *text = tip;
    return S_OK;
}

// ===================================================================
// CAccessesModel
// ===================================================================

CAccessesModel::CAccessesModel(iVQUIAccessCtl* control, AccessListOptions options,
                               iCtlWrappings* wrappings, QObject* parent)
    : QAbstractItemModel(parent), control_(control), options_(options),
      root_(new CAccessItem(this, wrappings)) {}

// closing_ is set before deleting the root, so Shown is false everywhere and rows leave without
// model signals.
CAccessesModel::~CAccessesModel() {
    closing_ = true;
    delete root_;
    root_ = nullptr;
}

QModelIndex CAccessesModel::index(int row, int column, const QModelIndex& parent) const {
    if (!hasIndex(row, column, parent))
        return QModelIndex();
    // An invalid parent means the hidden root. Fetching the child populates the parent on first
    // use.
    CAccessItem* parentItem =
        parent.isValid() ? static_cast<CAccessItem*>(parent.internalPointer()) : root_;
    CAccessItem* child = nullptr;
    if (FAILED(parentItem->GetChild(row, &child)) || child == nullptr)
        return QModelIndex();
    return createIndex(row, column, child);
}

QModelIndex CAccessesModel::parent(const QModelIndex& index) const {
    if (!index.isValid())
        return QModelIndex();
    CAccessItem* item = static_cast<CAccessItem*>(index.internalPointer());
    CAccessItem* parentItem = item->GetParent();
    // Top rows and the root map to the invalid index, because the root is never exposed.
    if (parentItem == nullptr || parentItem == root_)
        return QModelIndex();
    int row = -1;
    parentItem->GetRow(&row);
    return createIndex(row, 0, parentItem);
}

int CAccessesModel::rowCount(const QModelIndex& parent) const {
    // Only column 0 has children. Counting populates the row lazily.
    if (parent.column() > 0)
        return 0;
    CAccessItem* item =
        parent.isValid() ? static_cast<CAccessItem*>(parent.internalPointer()) : root_;
    int count = 0;
    item->GetChildCount(&count);
    return count;
}

int CAccessesModel::columnCount(const QModelIndex& parent) const {
    const CAccessItem* item =
        parent.isValid() ? static_cast<CAccessItem*>(parent.internalPointer()) : root_;
    return item->GetColumnCount();
}

QVariant CAccessesModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid())
        return QVariant();
    return static_cast<CAccessItem*>(index.internalPointer())->GetData(role);
}

// The header is hidden by the view; an empty string is returned for every section.
QVariant CAccessesModel::headerData(int, Qt::Orientation, int) const {
    return QVariant(QString());
}

Qt::ItemFlags CAccessesModel::flags(const QModelIndex& index) const {
    return index.isValid() ? Qt::ItemIsSelectable | Qt::ItemIsEnabled : Qt::NoItemFlags;
}

HRESULT CAccessesModel::GetOptions(AccessListOptions* options) const {
    if (options != nullptr)
        *options = options_;
    return S_OK;
}

HRESULT CAccessesModel::ItemFromIndex(const QModelIndex& index, CAccessItem** item) const {
    if (item == nullptr)
        return E_INVALIDARG;
    *item = static_cast<CAccessItem*>(index.internalPointer());
    return S_OK;
}

namespace {

// Pre-order search that populates every row it enters, so it may build the whole tree.
CAccessItem* FindIn(CAccessItem* row, iCtlWrapping* wrapping) {
    if (row->GetWrapping() == wrapping)
        return row;
    int count = 0;
    row->GetChildCount(&count);
    for (int i = 0; i < count; ++i) {
        CAccessItem* child = nullptr;
        if (FAILED(row->GetChild(i, &child)))
            continue;
        if (CAccessItem* found = FindIn(child, wrapping))
            return found;
    }
    return nullptr;
}

} // namespace

HRESULT CAccessesModel::FindItem(iCtlWrapping* wrapping, CAccessItem** item) const {
    if (item == nullptr)
        return E_INVALIDARG;
    *item = wrapping == nullptr ? nullptr : FindIn(root_, wrapping);
    return S_OK;
}

// Emits dataChanged for the top row with no roles named, so the " *" modified marker is redrawn.
HRESULT CAccessesModel::UpdateTopItem() {
    CAccessItem* top = nullptr;
    if (FAILED(root_->GetChild(0, &top)) || top == nullptr)
        return E_UNEXPECTED;
    QModelIndex index;
    top->GetIndex(&index);
    emit dataChanged(index, index, {});
    return S_OK;
}

HRESULT CAccessesModel::ReloadTopItem() {
    CAccessItem* top = nullptr;
    if (FAILED(root_->GetChild(0, &top)) || top == nullptr)
        return E_UNEXPECTED;
    return top->Reload();
}

// Tiles are cached, including null icons, so a tile that failed to load is not tried again. The
// strip is read at most once, even when reading it fails.
QIcon CAccessesModel::TileIcon(int tile) const {
    auto found = icons_.constFind(tile);
    if (found != icons_.constEnd())
        return found.value();
    if (!stripRead_) {
        stripRead_ = true;
        strip_.Load(kResImageAccessIcons, 16, 16);
    }
    QPixmap pixmap;
    QIcon icon;
    if (SUCCEEDED(strip_.GetTile(tile, &pixmap)) && !pixmap.isNull())
        icon = QIcon(pixmap);
    icons_.insert(tile, icon);
    return icon;
}
