// The container tabs' tab widget, tab bar and add button: close buttons that
// name their tab by container id (indexes change as tabs come and go), and the
// drops. Container files dropped from the desktop on the add button or on the
// empty strip beside the tabs are opened; files or container items dropped on
// a container tab's title are copied or moved into that tab's current folder;
// a drag that hovers over another tab for 500 ms makes that tab current.
//
// Drag data carrying "application/vynPath.list" (items dragged out of an open
// container) is internal; anything else (file URLs) is external.
#pragma once

#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>

#include "runtime/types.h"

class CContainerTabsWidget;

class _CTabBar : public QTabBar {
    Q_OBJECT

public:
    _CTabBar(CContainerTabsWidget* tabsWidget, QWidget* parent);

    enum DropAction : int { eDropNone = 0, eDropCopy = 1, eDropMove = 2 };
    // The hover delay, in milliseconds.
    static constexpr int kHoverMs = 500;

    int HoveredTab() const { return m_hoveredTab; }
    int SourceTab() const { return m_sourceTab; }
    int RememberedDropAction() const { return m_dropAction; }
    bool HoverTimerActive() const { return m_hoverTimer.isActive(); }

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private slots:
    void _on_timeout();

private:
    void ResetDrag();

    CContainerTabsWidget* m_tabsWidget;
    BOOL m_externalDrag = FALSE;
    int m_dropAction = eDropNone;
    QTimer m_hoverTimer;
    int m_hoveredTab = -1;
    int m_sourceTab = -1;
};

class _CTabWidget : public QTabWidget {
    Q_OBJECT

public:
    _CTabWidget(CContainerTabsWidget* tabsWidget, QWidget* parent);

    // The tab with a close button (and the tool tip) when the page's
    // container id can be read; else without either. A long label is elided
    // in the middle. The index used.
    int InsertTabWithCloseButton(int index, QWidget* page, const QString& label,
                                 const QString& toolTip);
    _CTabBar* GetTabBar() const { return m_bar; }

public slots:
    // The text of a container id in braces.
    void tabCloseRequestedWithGuid(QString cqstrGuid);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    CContainerTabsWidget* m_tabsWidget;
    _CTabBar* m_bar;
};

class _CPushButton : public QPushButton {
    Q_OBJECT

public:
    _CPushButton(CContainerTabsWidget* tabsWidget, QWidget* parent);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    CContainerTabsWidget* m_tabsWidget;
};

// Opens every dropped local file in a tab of its own (the open flow reports
// each failure); nothing for container items. Accepts the drop when files were
// handed on.
bool OpenDroppedContainerFiles(CContainerTabsWidget* tabsWidget, QDropEvent* event);
