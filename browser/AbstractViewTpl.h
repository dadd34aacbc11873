// What both container item views share (CListView over QListView, CTableView
// over QTreeView): items are dragged out as container data, files and folders
// dropped onto a view are copied or moved into the container through the file
// manager, the watermark is drawn in the bottom-right corner, and drags and
// drops are refused while a file operation's progress dialog runs.
//
// The pressed flag and the last drop action are shared by all views of one
// instantiation: a drop uses the action the last drag move over a view of its
// class chose.
#pragma once

#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMouseEvent>
#include <QPixmap>

#include "browser/AbstractModel.h"
#include "runtime/types.h"

template <class T> class CAbstractViewTpl : public T {
public:
    CAbstractViewTpl();

    // Shows the wrapper's Qt model with its shared selection model.
    HRESULT SetAbstractModel(iAbstractModel* model);
    iAbstractModel* GetAbstractModel() const { return m_model; }
    int IsBusy() const { return m_busy; }
    // The action of the last drag move over a view of this class: 1 copy,
    // 2 move, 0 before any.
    static int LastDropAction() { return s_lastDropAction; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

    // The view's signal contextMenuAsked.
    virtual void EmitContextMenuAsked(const QContextMenuEvent* event) = 0;
    // Draws the pixmap unscaled in the viewport's bottom-right corner.
    void PaintWatermark(const QPixmap& watermark);
    void SetBusy(int busy) { m_busy = busy; }

private:
    bool AcceptsDrops() const;
    HRESULT Drop(QDropEvent* event);

    int m_busy = 0;
    int m_pressX = 0;
    int m_pressY = 0;
    iAbstractModel* m_model = nullptr;

    static int s_pressed;
    static int s_lastDropAction;
};
