// The search-result model of a container tab: a flat list of the folder
// model's items that matched a search, shown in the same views as a folder.
// The results belong to the folder model; this model never changes them and
// must not outlive it. Rows are offered in batches, as in the folder model.
#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QString>
#include <QStringList>

#include "runtime/types.h"

class CVynItem;

class CModelSearch : public QAbstractListModel {
    Q_OBJECT

public:
    CModelSearch();

    // Resets the model to a copy of the list, in its order.
    HRESULT SetResults(const QList<CVynItem*>* results);
    // The row's result; nothing written for a row outside the results.
    HRESULT GetItem(const QModelIndex& index, CVynItem** item);
    HRESULT IsFolder(int row, BOOL* folder);
    // A heap copy of the row's container path (caller frees).
    HRESULT GetPath(int row, WCHAR** path);
    // -1, or the first row with exactly that path.
    HRESULT FindRow(const WCHAR* path, int* row);
    // Every result's path, shown or not, in row order.
    HRESULT GetPaths(QStringList* paths);
    // Drops every result whose path starts with path (so /a drops /ab too).
    HRESULT RemoveItemsUnder(const WCHAR* path);
    HRESULT ReloadTexts();

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

signals:
    void itemRenamed(QString cqstrPath, QString cqstrName);

private:
    QString ToolTip(const CVynItem* item) const;

    QList<CVynItem*> m_results;
    int m_exposed = 0;
    QString m_headers[5];
};
