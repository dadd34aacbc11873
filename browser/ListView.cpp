// The icon and list view of a container tab.
#include "browser/ListView.h"

CListView::CListView(QWidget* parent) {
    setParent(parent);
    setAcceptDrops(true);
    setEditTriggers(QAbstractItemView::SelectedClicked);
    setDropIndicatorShown(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setMovement(QListView::Free);
    setResizeMode(QListView::Adjust);
    setWordWrap(true);
    // Free movement lets items be dragged to any place, Adjust lays them out again on each resize,
    // and the batched layout places a large folder's items a batch at a time rather than all at
    // once.
    setLayoutMode(QListView::Batched);
    setGridSize(QSize(64, 64));
    setIconSize(QSize(32, 32));
    setViewMode(QListView::ListMode);
    setFlow(QListView::TopToBottom);
    setStyleSheet(QStringLiteral("QListView { background-color: white }"));
}

// Always returns 0; the viewport update has the next paintEvent draw the new watermark.
HRESULT CListView::SetWatermark(const QPixmap& watermark) {
    m_watermark = watermark;
    viewport()->update();
    return 0;
}

void CListView::on_progressBarStarted() {
    SetBusy(1);
}

void CListView::on_progressBarEnded() {
    SetBusy(0);
}

// The watermark is painted after the base class has drawn the items, on every repaint.
void CListView::paintEvent(QPaintEvent* event) {
    QListView::paintEvent(event);
    PaintWatermark(m_watermark);
}

void CListView::EmitContextMenuAsked(const QContextMenuEvent* event) {
    emit contextMenuAsked(event);
}
