// The icon and list view of a container tab: a QListView that shows the
// current folder or the search results, with the shared drag-and-drop
// behaviour and the container's watermark.
#pragma once

#include <QListView>
#include <QPixmap>

#include "browser/AbstractViewTpl.h"

class CListView : public CAbstractViewTpl<QListView> {
    Q_OBJECT

public:
    explicit CListView(QWidget* parent);
    // Keeps a copy; a null pixmap draws nothing.
    HRESULT SetWatermark(const QPixmap& watermark);

signals:
    void contextMenuAsked(const QContextMenuEvent* pEvent);

public slots:
    void on_progressBarStarted();
    void on_progressBarEnded();

protected:
    void paintEvent(QPaintEvent* event) override;
    void EmitContextMenuAsked(const QContextMenuEvent* event) override;

private:
    QPixmap m_watermark;
};
