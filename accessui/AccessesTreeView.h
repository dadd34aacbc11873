// The tree view of the accesses control: it shows the accesses model, tells
// which actions the row under the cursor or the selected row allows, offers
// them in a context menu and asks for them through its signals (the control
// runs them). A view set read-only allows no change at all: its tests answer
// false for every action but properties and search, so neither the menu nor
// the owner's buttons offer one. GUI thread only.
#pragma once

#include <QTreeView>

#include "accessui/AccessesModel.h"

class QMenu;

class CAccessesTreeView : public QTreeView {
    Q_OBJECT

public:
    explicit CAccessesTreeView(QWidget* parent = nullptr);
    ~CAccessesTreeView() override;

    CAccessesModel* accessesModel() const;
    // The first selected row; null when none is selected.
    CAccessItem* GetSelectedItem() const;

    void SetReadOnly(bool readOnly) { readOnly_ = readOnly; }
    bool IsReadOnly() const { return readOnly_; }

    // The action tests for a row (null: no row).
    bool CanAdd(CAccessItem* row) const;
    bool CanRemove(CAccessItem* row) const;
    bool CanToggleAdmin(CAccessItem* row) const;
    bool CanToggleRecovery(CAccessItem* row) const;
    bool CanToggleIgnoreAdmin(CAccessItem* row) const;
    bool CanReplacePassword(CAccessItem* row) const;
    bool CanReplaceRsa(CAccessItem* row) const;
    bool CanShowProperties(CAccessItem* row) const;
    bool CanSearch(CAccessItem* row) const;

    // The entries of the context menu for the row, in their groups.
    void FillContextMenu(QMenu* menu, CAccessItem* row);

signals:
    void addAccessAsked();
    void removeSelectedAccessAsked();
    void toggleAdminAsked();
    void toggleRecoveryAsked();
    void toggleIgnoreAdminAsked();
    void replacePasswordAccessAsked();
    void replaceRSAAccessAsked();
    void showProperties();
    void currentItemChanged();
    void searchSelectedAccess();

protected:
    // The row at the event's position (the current row when the menu key
    // asked), its menu shown at the event's global position.
    void contextMenuEvent(QContextMenuEvent* event) override;
    void selectionChanged(const QItemSelection& selected,
                          const QItemSelection& deselected) override;

private:
    uint32_t Options() const;
    // A direct access whose removal or replacement the options allow.
    bool MayChange(CAccessItem* row, uint32_t kind) const;

    bool readOnly_ = false;
};
