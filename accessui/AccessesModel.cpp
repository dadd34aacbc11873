#include "accessui/AccessesModel.h"

#include "runtime/status.h"

// ---- CAccessItem ----

CAccessItem::CAccessItem(CAccessesModel* model, iCtlWrappings* wrappings)
    : model_(model), wrappings_(wrappings) {
    if (wrappings_ != nullptr)
        wrappings_->AddRef();
}

CAccessItem::CAccessItem(CAccessesModel* model, iCtlWrapping* wrapping)
    : model_(model), wrapping_(wrapping) {
    if (wrapping_ != nullptr)
        wrapping_->AddRef();
}

CAccessItem::~CAccessItem() {
    qDeleteAll(children_);
    if (wrappings_ != nullptr)
        wrappings_->Release();
    if (wrapping_ != nullptr)
        wrapping_->Release();
}

bool CAccessItem::IsRoot() const {
    return parent_ == nullptr;
}

bool CAccessItem::IsTopLevel() const {
    return parent_ != nullptr && parent_->parent_ == nullptr;
}

bool CAccessItem::IsDirectAccess() const {
    return parent_ != nullptr && parent_->parent_ != nullptr &&
           parent_->parent_->parent_ == nullptr;
}

HRESULT CAccessItem::GetChildCount(int* count) {
    *count = 0;
    return E_NOTIMPL;
}

HRESULT CAccessItem::GetChild(int, CAccessItem** child) {
    *child = nullptr;
    return E_NOTIMPL;
}

HRESULT CAccessItem::Refresh() {
    return E_NOTIMPL;
}

HRESULT CAccessItem::Reload() {
    return E_NOTIMPL;
}

HRESULT CAccessItem::AppendChild(CAccessItem*) {
    return E_NOTIMPL;
}

HRESULT CAccessItem::RemoveChild(CAccessItem*) {
    return E_NOTIMPL;
}

HRESULT CAccessItem::GetRow(int* row) const {
    *row = -1;
    return E_NOTIMPL;
}

HRESULT CAccessItem::GetIndex(QModelIndex* index) const {
    *index = QModelIndex();
    return E_NOTIMPL;
}

HRESULT CAccessItem::InitName() {
    return E_NOTIMPL;
}

QVariant CAccessItem::GetData(int) const {
    return QVariant();
}

HRESULT CAccessItem::GetToolTip(QString* text) const {
    text->clear();
    return E_NOTIMPL;
}

bool CAccessItem::IsWanted(iCtlWrapping*) const {
    return false;
}

HRESULT CAccessItem::Populate() {
    return E_NOTIMPL;
}

int CAccessItem::IconTile() const {
    return kTileAccessList;
}

// ---- CAccessesModel ----

CAccessesModel::CAccessesModel(iVQUIAccessCtl* control, AccessListOptions options,
                               iCtlWrappings* wrappings, QObject* parent)
    : QAbstractItemModel(parent), control_(control), options_(options),
      root_(new CAccessItem(this, wrappings)) {}

CAccessesModel::~CAccessesModel() {
    closing_ = true;
    delete root_;
}

QModelIndex CAccessesModel::index(int, int, const QModelIndex&) const {
    return QModelIndex();
}

QModelIndex CAccessesModel::parent(const QModelIndex&) const {
    return QModelIndex();
}

int CAccessesModel::rowCount(const QModelIndex&) const {
    return 0;
}

int CAccessesModel::columnCount(const QModelIndex&) const {
    return 1;
}

QVariant CAccessesModel::data(const QModelIndex&, int) const {
    return QVariant();
}

QVariant CAccessesModel::headerData(int, Qt::Orientation, int) const {
    return QVariant(QString());
}

Qt::ItemFlags CAccessesModel::flags(const QModelIndex& index) const {
    return index.isValid() ? Qt::ItemIsSelectable | Qt::ItemIsEnabled : Qt::NoItemFlags;
}

HRESULT CAccessesModel::GetOptions(AccessListOptions* options) const {
    *options = options_;
    return S_OK;
}

HRESULT CAccessesModel::ItemFromIndex(const QModelIndex& index, CAccessItem** item) const {
    *item = static_cast<CAccessItem*>(index.internalPointer());
    return S_OK;
}

HRESULT CAccessesModel::FindItem(iCtlWrapping*, CAccessItem** item) const {
    *item = nullptr;
    return E_NOTIMPL;
}

HRESULT CAccessesModel::UpdateTopItem() {
    return E_NOTIMPL;
}

HRESULT CAccessesModel::ReloadTopItem() {
    return E_NOTIMPL;
}
