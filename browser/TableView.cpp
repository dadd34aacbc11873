// The detail view of a container tab.
#include "browser/TableView.h"

#include <QHeaderView>

CTableView::CTableView(QWidget* parent) {
    setParent(parent);
    setAcceptDrops(true);
    setEditTriggers(QAbstractItemView::SelectedClicked);
    setDropIndicatorShown(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setAlternatingRowColors(false);
    setSortingEnabled(true);
    header()->setSortIndicator(0, Qt::AscendingOrder);
    setItemsExpandable(false);
    setRootIsDecorated(false);
    header()->setMinimumSectionSize(50);
    // The last column takes the view's width beyond the others, so that no
    // empty band is left beside them.
    header()->setStretchLastSection(true);
    setStyleSheet(QStringLiteral("QWidget { background-color: white }"));
}

HRESULT CTableView::SetWatermark(const QPixmap& watermark) {
    m_watermark = watermark;
    viewport()->update();
    return 0;
}

void CTableView::on_progressBarStarted() {
    SetBusy(1);
}

void CTableView::on_progressBarEnded() {
    SetBusy(0);
}

void CTableView::iOnFolderChanged(QModelIndex index) {
    setRootIndex(index);
}

void CTableView::paintEvent(QPaintEvent* event) {
    QTreeView::paintEvent(event);
    PaintWatermark(m_watermark);
}

void CTableView::EmitContextMenuAsked(const QContextMenuEvent* event) {
    emit contextMenuAsked(event);
}
