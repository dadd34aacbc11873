// The accesses model: the wrappings of a container or of an access file as a
// Qt item tree for the accesses control's tree view. Each row is a
// CAccessItem; CAccessesModel is the QAbstractItemModel over them.
//
// Tree shape: an invisible root over the collection; its one child, the top
// row, stands for the list being edited (same collection, same name); the top
// row's children are the wrappings that pass the options' filter (the direct
// accesses); an indirect access whose access file is loaded lists that file's
// wrappings, filtered the same way, to any depth. Nesting stops where an
// access file would repeat one shown higher up at depth two or deeper.
//
// Rows are made lazily: a row's children exist once something asked for its
// child count or a child. GUI thread only.
#pragma once

#include <QAbstractItemModel>
#include <QHash>
#include <QIcon>
#include <QList>
#include <QModelIndex>
#include <QObject>
#include <QString>
#include <QVariant>

#include "access/wrapping.h"
#include "access/wrappings.h"
#include "accessui/AccessCtl.h"
#include "runtime/types.h"
#include "widgets/QtUIHelpers.h"

class CAccessesModel;

// Text ids of the list.
enum : uint32_t {
    kTextAccessList = 393243,        // the name of the root and top rows
    kTextAccessFileMissing = 393258, // indirect access without its file (%ls: file name)
    kTextTipPassword = 393262,
    kTextTipCertificate = 393263,
    kTextTipRecovery = 393264,
    kTextTipAdministrator = 393265,
    kTextTipAdminRecovery = 393266,
    kTextTipCreated = 393268,  // %ls: the date
    kTextTipModified = 393269, // %ls: the date
    kTextTipIndirectAdmin = 393271,
    kTextTipIndirectNoAdmin = 393272,
};

// The image strip of the rows' icons (16 x 16 tiles) and the tile numbers.
enum : int {
    kResImageAccessIcons = 188,
    kTileAccessList = 3,
    kTileAccessListNoAdmin = 37,
    kTilePassword = 4,
    kTileCertificate = 5,
    kTileIndirectMissing = 32,
    kTileAdministratorStep = 2,
    kTileRecoveryStep = 4,
};

// The colour of rows that carry a role (and of indirect rows that keep the
// administrators' rights).
constexpr unsigned kAccessRoleColour = 0x008000; // RGB (0, 128, 0)

class CAccessItem : public QObject {
    Q_OBJECT

public:
    // An access-list row over the collection (root or top row), named by
    // kTextAccessList.
    CAccessItem(CAccessesModel* model, iCtlWrappings* wrappings);
    // A wrapping row (holds a reference to the wrapping); runs InitName.
    CAccessItem(CAccessesModel* model, iCtlWrapping* wrapping);
    // Deletes the children, then leaves the parent's list (with the model's
    // remove signals).
    ~CAccessItem() override;

    bool IsRoot() const;         // no parent
    bool IsTopLevel() const;     // the parent has no parent
    bool IsDirectAccess() const; // parent and grandparent exist, the grandparent has none

    // Both populate first when the row is not yet populated. GetChild answers
    // E_QT_OUT_OF_RANGE_ELEMENT outside 0..count-1.
    HRESULT GetChildCount(int* count);
    HRESULT GetChild(int position, CAccessItem** child);
    // Populates only when not yet populated.
    HRESULT Refresh();
    // Populates again: rows of wrappings gone are removed, new ones appended.
    HRESULT Reload();
    // Sets the child's parent and appends it (with the model's insert signals).
    HRESULT AppendChild(CAccessItem* child);
    // Schedules the deletion of a listed child; the row leaves the list when
    // it is deleted.
    HRESULT RemoveChild(CAccessItem* child);

    // Position in the parent's list; 0 for the root, -1 when not found.
    HRESULT GetRow(int* row) const;
    // The model index (row, column 0); invalid for the root.
    HRESULT GetIndex(QModelIndex* index) const;
    CAccessItem* GetParent() const { return parent_; }
    iCtlWrapping* GetWrapping() const { return wrapping_; }
    iCtlWrappings* GetWrappings() const { return wrappings_; }
    int GetColumnCount() const { return columnCount_; }
    const QString& GetName() const { return name_; }

    // The name of a wrapping row; an indirect row whose access file is loaded
    // takes the file's wrappings collection.
    HRESULT InitName();
    // The value of a role (display, decoration, tool tip, foreground).
    QVariant GetData(int role) const;
    // S_OK with the text (empty for a row without wrapping); S_FALSE and an
    // empty text for an indirect row without its access file.
    HRESULT GetToolTip(QString* text) const;
    // Whether the candidate is listed under this row.
    bool IsWanted(iCtlWrapping* candidate) const;

private:
    HRESULT Populate();
    int IconTile() const;
    // Deletes the children without signals (their parent leaves as a whole).
    void DropChildren();

    // Whether the model may signal changes of this row's children: the row
    // is in the tree and its children were counted once.
    bool Shown() const;

    CAccessesModel* model_ = nullptr;
    CAccessItem* parent_ = nullptr;
    QList<CAccessItem*> children_;
    iCtlWrappings* wrappings_ = nullptr; // referenced
    iCtlWrapping* wrapping_ = nullptr;   // referenced
    bool populated_ = false;
    bool counted_ = false; // the children were handed out once
    bool leaving_ = false; // deletion scheduled by RemoveChild
    int columnCount_ = 1;
    QString name_;
};

class CAccessesModel : public QAbstractItemModel {
    Q_OBJECT

public:
    // Builds the root row over the collection (the control's working copy).
    // The control is not owned; the model only asks it whether the list was
    // modified.
    CAccessesModel(iVQUIAccessCtl* control, AccessListOptions options, iCtlWrappings* wrappings,
                   QObject* parent = nullptr);
    ~CAccessesModel() override;

    QModelIndex index(int row, int column,
                      const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& index) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    HRESULT GetOptions(AccessListOptions* options) const;
    HRESULT ItemFromIndex(const QModelIndex& index, CAccessItem** item) const;
    // Depth-first, pre-order from the root (populating what it enters); the
    // first row whose wrapping is that very object, null when none.
    HRESULT FindItem(iCtlWrapping* wrapping, CAccessItem** item) const;
    // Shows the top row's name again; E_UNEXPECTED without a top row.
    HRESULT UpdateTopItem();
    // Reloads the top row; E_UNEXPECTED without a top row.
    HRESULT ReloadTopItem();

    CAccessItem* GetRoot() const { return root_; }
    iVQUIAccessCtl* GetControl() const { return control_; }
    // True while the model takes its tree down (rows then leave silently).
    bool IsClosing() const { return closing_; }
    // A tile of the rows' image strip (loaded once); a null icon when the
    // strip cannot be read.
    QIcon TileIcon(int tile) const;

private:
    friend class CAccessItem; // rows signal their own insertions and removals

    iVQUIAccessCtl* control_ = nullptr;
    AccessListOptions options_ = 0;
    CAccessItem* root_ = nullptr;
    bool closing_ = false;
    mutable bool stripRead_ = false;
    mutable CImageStrip strip_;
    mutable QHash<int, QIcon> icons_;
};
