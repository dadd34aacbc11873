// The folder model of a container tab: the container's whole folder tree as
// CVynItem nodes under the Qt model CModel, loaded and sorted at once, offered
// to the views in batches of rows, and kept current by the container
// manager's dataModified signal (one connection for the model, each change
// reloading the one folder it names).
//
// Invariants: an item's model index has the item itself as internal pointer,
// for every column; the root has no index; only the first exposed-count
// children of an item are rows (exposed never exceeds the number of
// children), and every announced insertion or removal concerns such rows
// only, so that rowCount always agrees with what the views were told. A child
// appended by a reload becomes a row at the views' next fetch.
#pragma once

#include <QAbstractItemModel>
#include <QDateTime>
#include <QIcon>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>

#include <cstdint>

#include "runtime/types.h"

class CAbstractFile;
class CModel;
class CModelSearch;
class CVynManager;

class CVynItem : public QObject {
    Q_OBJECT

public:
    CVynItem();
    // Stops following the manager; deletes the children and the file object.
    ~CVynItem() override;

    // Takes the file object (on success).
    HRESULT Init(CAbstractFile* file, CModel* model, CVynManager* manager, CVynItem* parent);
    // Name, size, date, type, icon and tool tip from the file object.
    HRESULT LoadInfo();
    // The whole tree below the item, once, while no view shows the model.
    HRESULT LoadChildren();
    // Sorts the children and, recursively, every folder below.
    HRESULT Sort(int column, Qt::SortOrder order);
    // Follows the container: vanished children go, the others take their
    // fresh information, new ones are appended (a new folder with its whole
    // content).
    HRESULT Reload();
    HRESULT GetPath(WCHAR** path, BOOL copy);
    HRESULT IsFolder(BOOL* folder);
    // Row among the parent's children, column 0; invalid for the root.
    HRESULT GetIndex(QModelIndex* index);
    // 0x80620022 for a row outside the children.
    HRESULT Child(int row, CVynItem** child);
    HRESULT ChildCount(int* count);
    // Renames the item (column 0, edit role) through the file manager.
    HRESULT SetName(int column, const QVariant* value, int role);
    // Takes the file object in place of the old one (written-back files).
    HRESULT SetFile(CAbstractFile* file);
    HRESULT UpdateType();

    const QString& Name() const { return m_name; }
    const QString& FullPath() const { return m_fullPath; }
    const QString& SizeText() const { return m_sizeText; }
    const QString& TypeText() const { return m_typeText; }
    // The last write time, made on first use (a local time costs a look at
    // the zone, too much for every item of a large folder).
    const QDateTime& Date() const;
    // The last write time as the container keeps it (100 ns units).
    uint64_t WriteTime() const { return m_written; }
    const QIcon& Icon() const { return m_icon; }
    // Made on first use, as the date.
    const QString& ToolTip() const;
    int64_t Size() const { return m_size; }
    bool Folder() const { return m_folder != 0; }
    // Whether the item's container takes no changes (no new name either).
    bool ReadOnly() const;

private:
    friend class CModel;

    // Forgets the tool tip, made again on its next use.
    void BuildTooltip() { m_tipMade = false; }
    // A folder's size: the sum of its children's, set here and up through
    // every folder above it.
    void SumSizes(bool upwards);
    void ComputeType();
    HRESULT UpdatePath();
    HRESULT DeleteChild(CVynItem* child);
    HRESULT AddChild(CVynItem* child);
    int RowOf(const CVynItem* child) const {
        return m_children.indexOf(const_cast<CVynItem*>(child));
    }

    CAbstractFile* m_file = nullptr;
    CModel* m_model = nullptr;
    CVynItem* m_parent = nullptr;
    QList<CVynItem*> m_children;
    int m_exposed = 0;
    CVynManager* m_manager = nullptr;
    BOOL m_folder = FALSE;
    QString m_name;
    QString m_fullPath;
    int64_t m_size = 0;
    QVariant m_sizeVariant;
    QString m_sizeText;
    uint64_t m_written = 0;
    mutable QDateTime m_date;
    mutable bool m_dateMade = false;
    QString m_typeText;
    QIcon m_icon;
    mutable QString m_toolTip;
    mutable bool m_tipMade = false;
};

class CModel : public QAbstractItemModel {
    Q_OBJECT

public:
    CModel();
    // Schedules the root's deletion; the tree stops following the container.
    ~CModel() override;

    HRESULT Init(CVynManager* manager);
    HRESULT LoadAll();
    HRESULT GetRoot(CVynItem** root);
    // The index's item; the root for an invalid index.
    HRESULT GetItem(const QModelIndex& index, CVynItem** item);
    // Exact (case-sensitive) path; 0x80620021 when there is none.
    HRESULT FindItem(const WCHAR* path, CVynItem** item);
    HRESULT ReloadTexts();
    // The header text of a column (0 to 3).
    const QString& HeaderText(int column) const { return m_headers[column]; }

    QModelIndex index(int row, int column,
                      const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& index) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    Qt::DropActions supportedDropActions() const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

signals:
    void folderRenamed(const WCHAR* pcwzNewPath);
    // A new name typed in a view was not taken; the item keeps its name.
    void renameFailed(HRESULT hr);

private:
    friend class CVynItem;

    // Reloads the folder the manager says changed; one connection for the
    // whole tree.
    void OnDataModified(const WCHAR* path);
    // The item of a container path, matched without regard to case; null
    // when the tree has none.
    CVynItem* FindItemNoCase(const WCHAR* path) const;
    CVynItem* ItemOf(const QModelIndex& index) const;
    QModelIndex IndexOf(CVynItem* item, int column) const;
    // Whether the views can reach the item: every item on its way up is among
    // its parent's exposed children (the root always).
    bool IsReachable(const CVynItem* item) const;
    // After a sort: every persistent index follows its item to its new row,
    // or becomes invalid when that row is not shown.
    void MovePersistentIndexes();

    CVynItem* m_root = nullptr;
    QString m_headers[4];
    // The order the rows are in, which folders loaded later take too.
    int m_sortColumn = 0;
    Qt::SortOrder m_sortOrder = Qt::AscendingOrder;
};

// The separator of the tool tips' "label: value" lines under the system
// locale.
QString ToolTipSeparator();
