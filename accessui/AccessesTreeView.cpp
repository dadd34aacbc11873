/*
 * Tree view of CAccessesModel that builds a context menu for the row under the cursor or the
 * current row. Each entry depends on a Can... predicate, which combines readOnly_, the model's
 * options, the row's depth, its wrapping kind and its flags. The chosen entry emits a signal for
 * the owner to act on the selected row. Selection changes are forwarded as currentItemChanged.
 */
#include "accessui/AccessesTreeView.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QMenu>

#include "access/accessfile.h"
#include "access/ctlobject.h"
#include "access/wrapping.h"
#include "runtime/comroot.h"
#include "widgets/QtUIHelpers.h"

namespace {

// Menu texts.
enum : uint32_t {
    kTextSearch = 393244,
    kTextAdd = 393245,
    kTextRemove = 393246,
    kTextReplacePassword = 393248,
    kTextProperties = 393249,
    kTextAdministrator = 393250,
    kTextRecovery = 393251,
    kTextIgnoreAdministrator = 393254,
    kTextReplaceRsa = 393270,
};

// These values are compared with the wrapping's GetType and GetFlags results.
enum : uint32_t { kKindPassword = 1, kKindRsa = 2, kKindIndirect = 4 };
enum : uint32_t {
    kFlagRecovery = 0x1,
    kFlagAdministrator = 0x2,
    kFlagMandatory = 0x4,
    kFlagIgnoreAdministrator = 0x80,
};

// A null row, or a row without a wrapping, gives kind 0 and flags 0.
uint32_t KindOf(CAccessItem* row) {
    iCtlWrapping* wrapping = row != nullptr ? row->GetWrapping() : nullptr;
    return wrapping != nullptr ? wrapping->GetType() : 0;
}

uint32_t FlagsOf(CAccessItem* row) {
    iCtlWrapping* wrapping = row != nullptr ? row->GetWrapping() : nullptr;
    return wrapping != nullptr ? wrapping->GetFlags() : 0;
}

// Only wrapping rows at depth two, the edited list's own accesses, count as direct.
bool IsDirect(CAccessItem* row) {
    return row != nullptr && row->GetWrapping() != nullptr && row->IsDirectAccess();
}

// Checks any wrapping row, not only indirect ones, for an access file in item slot 1.
bool HasLoadedFile(CAccessItem* row) {
    ComRef<iCtlObject> object;
    iCtlWrapping* wrapping = row != nullptr ? row->GetWrapping() : nullptr;
    if (wrapping == nullptr ||
        FAILED(wrapping->QueryInterface(IID_iCtlObject, reinterpret_cast<void**>(object.out()))))
        return false;
    ComRef<IUnknown> item(object->GetItem(1));
    if (!item)
        return false;
    ComRef<iAccessFile> file;
    return SUCCEEDED(item->QueryInterface(IID_iAccessFile, reinterpret_cast<void**>(file.out())));
}

// Adds a separator unless the menu is empty or already ends with one.
void StartGroup(QMenu* menu) {
    const QList<QAction*> actions = menu->actions();
    if (!actions.isEmpty() && !actions.last()->isSeparator())
        menu->addSeparator();
}

// The new entry is taken as the menu's last action; null when adding it failed.
QAction* AddEntry(QMenu* menu, QObject* receiver, uint32_t textId, const char* signal,
                  bool disabled = false) {
    if (FAILED(AddMenuActionById(receiver, menu, textId, signal, disabled ? 1 : 0)))
        return nullptr;
    return menu->actions().last();
}

// A null action from a failed AddEntry is ignored.
void MakeCheckable(QAction* action, bool checked) {
    if (action == nullptr)
        return;
    action->setCheckable(true);
    action->setChecked(checked);
}

} // namespace

CAccessesTreeView::CAccessesTreeView(QWidget* parent) : QTreeView(parent) {
    setHeaderHidden(true);
    setContextMenuPolicy(Qt::DefaultContextMenu);
}

CAccessesTreeView::~CAccessesTreeView() = default;

CAccessesModel* CAccessesTreeView::accessesModel() const {
    return qobject_cast<CAccessesModel*>(model());
}

// The first selected index decides the row; null when nothing is selected.
CAccessItem* CAccessesTreeView::GetSelectedItem() const {
    CAccessesModel* accesses = accessesModel();
    if (accesses == nullptr || selectionModel() == nullptr)
        return nullptr;
    const QModelIndexList rows = selectionModel()->selectedIndexes();
    if (rows.isEmpty())
        return nullptr;
    CAccessItem* row = nullptr;
    return SUCCEEDED(accesses->ItemFromIndex(rows.first(), &row)) ? row : nullptr;
}

uint32_t CAccessesTreeView::Options() const {
    AccessListOptions options = 0;
    if (CAccessesModel* accesses = accessesModel())
        accesses->GetOptions(&options);
    return options;
}

// A kind of 0 accepts any kind. Example: a direct recovery row without eAccessCtlChangeRecovery
// cannot be changed.
bool CAccessesTreeView::MayChange(CAccessItem* row, uint32_t kind) const {
    if (readOnly_ || !IsDirect(row) || (kind != 0 && KindOf(row) != kind))
        return false;
    const uint32_t options = Options();
    const uint32_t flags = FlagsOf(row);
    if ((flags & kFlagRecovery) != 0 && (options & eAccessCtlChangeRecovery) == 0)
        return false;
    if ((flags & kFlagMandatory) != 0 && (options & eAccessCtlChangeMandatory) == 0)
        return false;
    return true;
}

bool CAccessesTreeView::CanAdd(CAccessItem* row) const {
    // A null row, a click on empty space, still allows Add when the option is set.
    return !readOnly_ && (Options() & eAccessCtlAdd) != 0 && (row == nullptr || row->IsTopLevel());
}

bool CAccessesTreeView::CanRemove(CAccessItem* row) const {
    return (Options() & eAccessCtlRemove) != 0 && MayChange(row, 0);
}

bool CAccessesTreeView::CanToggleAdmin(CAccessItem* row) const {
    return !readOnly_ && IsDirect(row) && KindOf(row) != kKindIndirect &&
           (Options() & eAccessCtlRoles) != 0;
}

bool CAccessesTreeView::CanToggleRecovery(CAccessItem* row) const {
    const uint32_t options = Options();
    // The recovery role also needs recovery rows to be shown, and must not be barred by
    // eAccessCtlNoRecoveryRole.
    return !readOnly_ && IsDirect(row) && KindOf(row) != kKindIndirect &&
           (options & eAccessCtlRoles) != 0 && (options & eAccessCtlShowRecovery) != 0 &&
           (options & eAccessCtlNoRecoveryRole) == 0;
}

bool CAccessesTreeView::CanToggleIgnoreAdmin(CAccessItem* row) const {
    return !readOnly_ && IsDirect(row) && KindOf(row) == kKindIndirect &&
           (Options() & eAccessCtlRoles) != 0;
}

bool CAccessesTreeView::CanReplacePassword(CAccessItem* row) const {
    return (Options() & eAccessCtlReplacePassword) != 0 && MayChange(row, kKindPassword);
}

bool CAccessesTreeView::CanReplaceRsa(CAccessItem* row) const {
    return (Options() & eAccessCtlReplaceRsa) != 0 && MayChange(row, kKindRsa);
}

bool CAccessesTreeView::CanShowProperties(CAccessItem* row) const {
    if (!IsDirect(row))
        return false;
    const uint32_t kind = KindOf(row);
    return kind == kKindRsa ||
           (kind == kKindIndirect && (Options() & eAccessCtlNoIndirectProperties) == 0);
}

bool CAccessesTreeView::CanSearch(CAccessItem* row) const {
    // Offered for indirect rows below the top row whose access file is not loaded.
    return row != nullptr && !row->IsTopLevel() && KindOf(row) == kKindIndirect &&
           !HasLoadedFile(row);
}

void CAccessesTreeView::FillContextMenu(QMenu* menu, CAccessItem* row) {
    const uint32_t flags = FlagsOf(row);
    if (CanAdd(row))
        AddEntry(menu, this, kTextAdd, SIGNAL(addAccessAsked()));
    // Each role entry is disabled while the other role is set, so the administrator and recovery
    // roles are never switched on together.
    if (CanToggleAdmin(row))
        MakeCheckable(AddEntry(menu, this, kTextAdministrator, SIGNAL(toggleAdminAsked()),
                               (flags & kFlagRecovery) != 0),
                      (flags & kFlagAdministrator) != 0);
    if (CanToggleRecovery(row))
        MakeCheckable(AddEntry(menu, this, kTextRecovery, SIGNAL(toggleRecoveryAsked()),
                               (flags & kFlagAdministrator) != 0),
                      (flags & kFlagRecovery) != 0);
    if (CanToggleIgnoreAdmin(row)) {
        StartGroup(menu);
        MakeCheckable(
            AddEntry(menu, this, kTextIgnoreAdministrator, SIGNAL(toggleIgnoreAdminAsked())),
            (flags & kFlagIgnoreAdministrator) != 0);
    }
    // Each remaining entry that applies is preceded by a separator, unless the menu is empty or
    // already ends with one.
    const struct {
        bool (CAccessesTreeView::*test)(CAccessItem*) const;
        uint32_t text;
        const char* signal;
    } groups[] = {
        {&CAccessesTreeView::CanSearch, kTextSearch, SIGNAL(searchSelectedAccess())},
        {&CAccessesTreeView::CanRemove, kTextRemove, SIGNAL(removeSelectedAccessAsked())},
        {&CAccessesTreeView::CanReplacePassword, kTextReplacePassword,
         SIGNAL(replacePasswordAccessAsked())},
        {&CAccessesTreeView::CanReplaceRsa, kTextReplaceRsa, SIGNAL(replaceRSAAccessAsked())},
        {&CAccessesTreeView::CanShowProperties, kTextProperties, SIGNAL(showProperties())},
    };
    for (const auto& group : groups) {
        if (!(this->*group.test)(row))
            continue;
        StartGroup(menu);
        AddEntry(menu, this, group.text, group.signal);
    }
}

void CAccessesTreeView::contextMenuEvent(QContextMenuEvent* event) {
    CAccessesModel* accesses = accessesModel();
    if (accesses == nullptr)
        return;
    const QModelIndex index =
        event->reason() == QContextMenuEvent::Keyboard ? currentIndex() : indexAt(event->pos());
    CAccessItem* row = nullptr;
    if (index.isValid() && FAILED(accesses->ItemFromIndex(index, &row)))
        row = nullptr;
    // The actions work on the selected row: the row of the menu becomes it.
    if (index.isValid())
        setCurrentIndex(index);
    QMenu menu(this);
    FillContextMenu(&menu, row);
    // An empty menu is not shown, but the event is accepted either way.
    if (!menu.actions().isEmpty())
        menu.exec(event->globalPos());
    event->accept();
}

void CAccessesTreeView::selectionChanged(const QItemSelection& selected,
                                         const QItemSelection& deselected) {
    QTreeView::selectionChanged(selected, deselected);
    // The base class updates the selection first, so listeners reading the selection see the new
    // state.
    emit currentItemChanged();
}
