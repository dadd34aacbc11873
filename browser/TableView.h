// The detail view of a container tab: a QTreeView used as a sortable table
// with one row per item, with the shared drag-and-drop behaviour and the
// container's watermark.
#pragma once

#include <QModelIndex>
#include <QPixmap>
#include <QTreeView>

#include "browser/AbstractViewTpl.h"

class CTableView : public CAbstractViewTpl<QTreeView> {
    Q_OBJECT

public:
    explicit CTableView(QWidget* parent);
    HRESULT SetWatermark(const QPixmap& watermark);

signals:
    void contextMenuAsked(const QContextMenuEvent* pEvent);

public slots:
    void on_progressBarStarted();
    void on_progressBarEnded();
    // Shows the folder of the index.
    void iOnFolderChanged(QModelIndex index);

protected:
    void paintEvent(QPaintEvent* event) override;
    void EmitContextMenuAsked(const QContextMenuEvent* event) override;

private:
    QPixmap m_watermark;
};
