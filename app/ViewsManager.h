// The central area of the main window: a stack of two views (the start page
// and the container tabs) and, above it, a stack of three slide-in menus
// (container, settings, help) that slides in from the left edge when the user
// checks a button of the main window's left tool bar. It relays the container
// tabs' busy notifications to the main window and the wait dialog, and a
// language change to every view and menu.
#pragma once

#include <QPointer>
#include <QPropertyAnimation>
#include <QWidget>

#include "runtime/types.h"

class CAbstractMenuWidget;
class QHBoxLayout;
class QStackedWidget;
class _CViewsManagerEventFilter;

class CViewsManager : public QWidget {
    Q_OBJECT

public:
    explicit CViewsManager(QWidget* parent = nullptr);
    ~CViewsManager() override;

    // 0x80070057 without a main window.
    HRESULT Init(QWidget* mainWindow);
    void ShowView(int index);
    HRESULT SetMenuOpen(int index, BOOL open, int y);
    // 0x80070490 for an index outside the views or menus.
    HRESULT GetView(int index, QWidget** view);
    HRESULT GetMenu(int index, QWidget** menu);
    bool IsValidMenu(int index) const;
    HRESULT Teardown();

    // For tests: the two stacks and the slide that runs (null when none).
    QStackedWidget* GetViewsStack() const { return m_views; }
    QStackedWidget* GetMenusStack() const { return m_menus; }
    QPropertyAnimation* GetRunningSlide() const { return m_slide; }

signals:
    void menuHasBeenClosed();
    void progressBarStarted();
    void progressBarEnded();

public slots:
    void on_LanguageChanged_triggered();
    void on_progressBarStarted();
    void on_progressBarEnded();

private slots:
    void _on_SlidingClosing_finished();
    void _on_SlidingOpening_finished();
    void _on_userWantsToCloseMenu_triggered();
    void _on_processing_triggered(BOOL bProcessing, unsigned ids);

private:
    void BuildViews();
    void BuildMenus();
    HRESULT Slide(CAbstractMenuWidget* menu, BOOL open);
    void StopSlide();
    void SetCurrentViewEnabled(bool enabled);

    QWidget* m_mainWindow = nullptr;
    uint32_t m_viewMask = 0;
    uint32_t m_menuMask = 0;
    QHBoxLayout* m_layout = nullptr;
    QStackedWidget* m_views = nullptr;
    QStackedWidget* m_menus = nullptr;
    _CViewsManagerEventFilter* m_filter = nullptr;
    QPointer<QPropertyAnimation> m_slide;
};
