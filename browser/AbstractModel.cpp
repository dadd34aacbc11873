// The wrapper of both item models and the factory that makes them.
#include "browser/AbstractModel.h"

#include <QCoreApplication>

#include <memory>
#include <new>

#include "browser/Model.h"
#include "browser/ModelSearch.h"
#include "runtime/status.h"
#include "runtime/strings.h"

// The kind is stored as given and not checked; a wrapper of kind 7 is possible, and Refresh,
// GetPath, FindIndex and ReloadTexts then return E_UNEXPECTED.
CAbstractModel::CAbstractModel(int kind) : m_kind(kind) {}

// deleteLater hands the deletion to the event loop of the thread the model lives in, so the model
// is not destroyed within this call.
CAbstractModel::~CAbstractModel() {
    // The selection model is the Qt model's child and goes with it.
    if (m_model)
        m_model->deleteLater();
}

// The kind is checked before the model, so a wrapper of an unknown kind gives E_UNEXPECTED even
// without a model.
HRESULT CAbstractModel::Refresh() {
    if (m_kind != eModelFolder && m_kind != eModelSearch)
        return E_UNEXPECTED;
    if (!m_model)
        return E_INTERNAL;
    if (m_kind == eModelSearch)
        return S_OK;
    // Any success code from LoadAll, such as S_FALSE, is reported as S_OK.
    const HRESULT hr = static_cast<CModel*>(m_model)->LoadAll();
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CAbstractModel::GetModel(QAbstractItemModel** model) {
    if (!model)
        return E_INVALIDARG;
    *model = m_model;
    return S_OK;
}

// Only the pointer is replaced; a model held earlier is not scheduled for deletion here, since the
// destructor deals only with the model held last.
HRESULT CAbstractModel::SetModel(QAbstractItemModel* model) {
    if (!model)
        return E_INVALIDARG;
    m_model = model;
    return S_OK;
}

HRESULT CAbstractModel::GetSelectionModel(QItemSelectionModel** selection) {
    if (!selection)
        return E_INVALIDARG;
    *selection = m_selection;
    return S_OK;
}

HRESULT CAbstractModel::SetSelectionModel(QItemSelectionModel* selection) {
    if (!selection)
        return E_INVALIDARG;
    m_selection = selection;
    return S_OK;
}

HRESULT CAbstractModel::GetKind(int* kind) {
    if (!kind)
        return E_INVALIDARG;
    *kind = m_kind;
    return S_OK;
}

HRESULT CAbstractModel::GetRowCount(int* count) {
    if (!count)
        return E_INVALIDARG;
    if (!m_model)
        return E_NOT_INITIALIZED;
    *count = m_model->rowCount(QModelIndex());
    return S_OK;
}

// A folder model answers through the item behind the index, while a search model looks only at the
// row and ignores the parent. Any other kind reports FALSE.
HRESULT CAbstractModel::IsFolder(const QModelIndex* index, BOOL* folder) {
    if (!index || !folder)
        return E_INVALIDARG;
    if (!m_model)
        return E_NOT_INITIALIZED;
    if (m_kind == eModelFolder) {
        CVynItem* item = nullptr;
        HRESULT hr = static_cast<CModel*>(m_model)->GetItem(*index, &item);
        if (FAILED(hr))
            return hr;
        // A null item with a successful lookup is reported as E_NOT_INITIALIZED, not as "not a
        // folder".
        return item ? item->IsFolder(folder) : E_NOT_INITIALIZED;
    }
    if (m_kind == eModelSearch)
        return static_cast<CModelSearch*>(m_model)->IsFolder(index->row(), folder);
    *folder = FALSE;
    return S_OK;
}

HRESULT CAbstractModel::GetPath(const QModelIndex* index, WCHAR** path) {
    if (!index || !path)
        return E_INVALIDARG;
    if (m_kind != eModelFolder && m_kind != eModelSearch)
        return E_UNEXPECTED;
    if (!m_model)
        return E_NOT_INITIALIZED;
    if (m_kind == eModelSearch)
        return static_cast<CModelSearch*>(m_model)->GetPath(index->row(), path);
    CVynItem* item = nullptr;
    HRESULT hr = static_cast<CModel*>(m_model)->GetItem(*index, &item);
    if (FAILED(hr))
        return hr;
    return item ? item->GetPath(path, TRUE) : E_NOT_INITIALIZED;
}

HRESULT CAbstractModel::FindIndex(const WCHAR* path, QModelIndex* index) {
    if (!path || !index)
        return E_INVALIDARG;
    if (m_kind != eModelFolder && m_kind != eModelSearch)
        return E_UNEXPECTED;
    if (!m_model)
        return E_NOT_INITIALIZED;
    // Search results are flat, so the row FindRow gives is turned into a top-level index of column
    // 0.
    if (m_kind == eModelSearch) {
        int row = -1;
        HRESULT hr = static_cast<CModelSearch*>(m_model)->FindRow(path, &row);
        if (FAILED(hr))
            return hr;
        *index = m_model->index(row, 0);
        return S_OK;
    }
    CVynItem* item = nullptr;
    HRESULT hr = static_cast<CModel*>(m_model)->FindItem(path, &item);
    if (FAILED(hr))
        return hr;
    return item->GetIndex(index);
}

HRESULT CAbstractModel::RemoveItem(const WCHAR* path) {
    // The kind is checked before the path, so a folder model gives E_NOTIMPL even for a null path.
    if (m_kind == eModelFolder)
        return E_NOTIMPL;
    if (m_kind != eModelSearch)
        return E_UNEXPECTED;
    if (!path)
        return E_INVALIDARG;
    if (!m_model)
        return E_NOT_INITIALIZED;
    HRESULT hr = static_cast<CModelSearch*>(m_model)->RemoveItemsUnder(path);
    if (FAILED(hr))
        return hr;
    // Only a row that exists can be named as changed.
    const QModelIndex first = m_model->index(0, 0);
    if (first.isValid())
        emit m_model->dataChanged(first, first);
    return S_OK;
}

// Requires m_model to be set; both callers check it. Indexes are appended, so entries already in
// the list stay. A parent comes before its children: for folder A holding b, followed by C, the
// order is A, b, C. With selectedOnly and no selection model, nothing is appended.
void CAbstractModel::CollectIndexes(const QModelIndex& parent, bool selectedOnly,
                                    QModelIndexList* indexes) {
    const int rows = m_model->rowCount(parent);
    for (int row = 0; row < rows; ++row) {
        const QModelIndex index = m_model->index(row, 0, parent);
        if (!index.isValid())
            continue;
        if (!selectedOnly || (m_selection && m_selection->isSelected(index)))
            indexes->append(index);
        if (m_kind == eModelFolder)
            CollectIndexes(index, selectedOnly, indexes);
    }
}

HRESULT CAbstractModel::GetSelectedIndexes(QModelIndexList* indexes) {
    if (!indexes)
        return E_INVALIDARG;
    if (!m_model)
        return E_NOT_INITIALIZED;
    CollectIndexes(QModelIndex(), true, indexes);
    return S_OK;
}

HRESULT CAbstractModel::GetAllIndexes(QModelIndexList* indexes, const QModelIndex& parent) {
    if (!indexes)
        return E_INVALIDARG;
    if (!m_model)
        return E_NOT_INITIALIZED;
    CollectIndexes(parent, false, indexes);
    return S_OK;
}

HRESULT CAbstractModel::ReloadTexts() {
    if (m_kind != eModelFolder && m_kind != eModelSearch)
        return E_UNEXPECTED;
    // Unlike the other methods, a missing model here gives E_INVALIDARG.
    if (!m_model)
        return E_INVALIDARG;
    return m_kind == eModelFolder ? static_cast<CModel*>(m_model)->ReloadTexts()
                                  : static_cast<CModelSearch*>(m_model)->ReloadTexts();
}

HRESULT CreateAbstractModel(CVynManager* manager, int kind, iAbstractModel** model) {
    if (!model)
        return E_INVALIDARG;
    *model = nullptr;
    // Every early return below destroys the wrapper; before SetModel it holds no model, so nothing
    // is scheduled.
    std::unique_ptr<CAbstractModel> wrapper(new (std::nothrow) CAbstractModel(kind));
    if (!wrapper)
        return E_OUTOFMEMORY;
    QAbstractItemModel* qt = nullptr;
    if (kind == eModelFolder) {
        if (!manager)
            return E_INVALIDARG;
        auto* folder = new (std::nothrow) CModel();
        if (!folder)
            return E_OUTOFMEMORY;
        const HRESULT hr = folder->Init(manager);
        // The folder has not yet been handed to the wrapper, so it is deleted directly.
        if (FAILED(hr)) {
            delete folder;
            return hr;
        }
        qt = folder;
    } else {
        qt = new (std::nothrow) CModelSearch();
        if (!qt)
            return E_OUTOFMEMORY;
    }
    wrapper->SetModel(qt);
    // The selection model is parented to the Qt model, so moving or deleting the model takes it
    // along.
    auto* selection = new (std::nothrow) QItemSelectionModel(qt, qt);
    if (!selection)
        return E_OUTOFMEMORY; // the wrapper schedules the model's deletion
    wrapper->SetSelectionModel(selection);
    // Made on a worker (the container-opening job), the model and its
    // selection model belong to the application's thread, which alone uses
    // them afterwards.
    QCoreApplication* app = QCoreApplication::instance();
    if (app && qt->thread() != app->thread())
        qt->moveToThread(app->thread());
    *model = wrapper.release();
    return S_OK;
}

HRESULT CreateFolderModel(CVynManager* manager, iAbstractModel** model) {
    // Success codes other than S_OK are turned into S_OK, whereas CreateSearchModel passes the
    // result through unchanged.
    const HRESULT hr = CreateAbstractModel(manager, eModelFolder, model);
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CreateSearchModel(iAbstractModel** model) {
    return CreateAbstractModel(nullptr, eModelSearch, model);
}
