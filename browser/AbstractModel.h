// The browser's item models as the rest of the browser reaches them: a plain
// interface over either Qt model of a container tab, the folder model (kind
// 1, CModel) and the search-result model (kind 2, CModelSearch), with the
// selection model that every view of the model shares.
//
// The wrapper owns its Qt model: destroying it schedules the model's deletion
// (deleteLater), and the selection model, a child of the Qt model, goes with
// it. A folder model is built and first sorted on the thread that makes it
// (the container-opening worker); its objects are handed to the
// application's thread, the only one that uses them afterwards.
#pragma once

#include <QAbstractItemModel>
#include <QItemSelectionModel>
#include <QModelIndexList>

#include "runtime/types.h"

class CVynManager;

// The kinds of model.
enum : int {
    eModelFolder = 1,
    eModelSearch = 2,
};

class iAbstractModel {
public:
    virtual ~iAbstractModel() = default;
    // Loads the folder tree (folder model); nothing for search results.
    virtual HRESULT Refresh() = 0;
    virtual HRESULT GetModel(QAbstractItemModel** model) = 0;
    virtual HRESULT SetModel(QAbstractItemModel* model) = 0;
    virtual HRESULT GetSelectionModel(QItemSelectionModel** selection) = 0;
    virtual HRESULT SetSelectionModel(QItemSelectionModel* selection) = 0;
    virtual HRESULT GetKind(int* kind) = 0;
    // The top-level rows shown so far.
    virtual HRESULT GetRowCount(int* count) = 0;
    virtual HRESULT IsFolder(const QModelIndex* index, BOOL* folder) = 0;
    // A heap copy of the item's container path; the caller frees it.
    virtual HRESULT GetPath(const QModelIndex* index, WCHAR** path) = 0;
    // Column 0 of the item with that container path (0x80620021: none).
    virtual HRESULT FindIndex(const WCHAR* path, QModelIndex* index) = 0;
    // Search results: drops every result whose path starts with path.
    virtual HRESULT RemoveItem(const WCHAR* path) = 0;
    // Column-0 indexes of the rows shown, in row order; the folder model
    // descends into folders.
    virtual HRESULT GetSelectedIndexes(QModelIndexList* indexes) = 0;
    virtual HRESULT GetAllIndexes(QModelIndexList* indexes, const QModelIndex& parent) = 0;
    // The column headers after a language change.
    virtual HRESULT ReloadTexts() = 0;
};

class CAbstractModel : public iAbstractModel {
public:
    explicit CAbstractModel(int kind);
    ~CAbstractModel() override;
    CAbstractModel(const CAbstractModel&) = delete;
    CAbstractModel& operator=(const CAbstractModel&) = delete;

    HRESULT Refresh() override;
    HRESULT GetModel(QAbstractItemModel** model) override;
    HRESULT SetModel(QAbstractItemModel* model) override;
    HRESULT GetSelectionModel(QItemSelectionModel** selection) override;
    HRESULT SetSelectionModel(QItemSelectionModel* selection) override;
    HRESULT GetKind(int* kind) override;
    HRESULT GetRowCount(int* count) override;
    HRESULT IsFolder(const QModelIndex* index, BOOL* folder) override;
    HRESULT GetPath(const QModelIndex* index, WCHAR** path) override;
    HRESULT FindIndex(const WCHAR* path, QModelIndex* index) override;
    HRESULT RemoveItem(const WCHAR* path) override;
    HRESULT GetSelectedIndexes(QModelIndexList* indexes) override;
    HRESULT GetAllIndexes(QModelIndexList* indexes, const QModelIndex& parent) override;
    HRESULT ReloadTexts() override;

private:
    // Column-0 indexes below parent, in row order (descending into folders for
    // the folder model); with selectedOnly, those the selection model holds.
    void CollectIndexes(const QModelIndex& parent, bool selectedOnly, QModelIndexList* indexes);

    QAbstractItemModel* m_model = nullptr;
    QItemSelectionModel* m_selection = nullptr;
    int m_kind;
};

// A new wrapper of the kind: kind 1 a folder model of the manager's container
// (E_INVALIDARG without manager), any other kind an empty search model. The
// caller deletes the wrapper.
HRESULT CreateAbstractModel(CVynManager* manager, int kind, iAbstractModel** model);
HRESULT CreateFolderModel(CVynManager* manager, iAbstractModel** model);
HRESULT CreateSearchModel(iAbstractModel** model);
