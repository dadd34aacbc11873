// The main window's controller. It builds the main form (a QMainWindow loaded
// from a form file at run time), puts the view stack in its centre, drives the
// left tool bar that slides the menus in and out, answers the buttons of the
// menus and of the start page, runs the help, about, notices and options
// dialogs and the update check on request, follows language changes, and
// keeps the inactivity timer that seals modified containers after a
// configured time without user input.
//
// The controller itself is a QWidget that is never shown: the user sees the
// form. The launcher installs it as the application's event filter, so that
// every mouse button and key event restarts the inactivity timer while it
// runs.
//
// Start-up processing, the command line, close-down and the saved window
// state live in MainWindowStartup.cpp.
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

#include "runtime/types.h"

class CViewsManager;
class QAction;
class QMainWindow;
class QTimer;
class QToolBar;

class CMainWindow : public QWidget {
    Q_OBJECT

public:
    explicit CMainWindow(QWidget* parent = nullptr);
    ~CMainWindow() override;

    // Builds the form and the view stack, connects everything and restores
    // the saved window size. Stops at the first failing step with its status
    // (0x80620021 for a form that cannot be built or lacks the tool bar or one
    // of its actions).
    HRESULT Setup();
    HRESULT ConnectSignals();
    // The icon texts of the five tool bar actions, from the catalogue.
    HRESULT SetToolBarTexts();
    // The form (the window the user sees).
    HRESULT GetWindow(QWidget** window);

    // Start-up, command line and close-down (MainWindowStartup.cpp).
    HRESULT StartUp(int argc, WCHAR** argv);
    HRESULT ProcessCommandLine(int argc, WCHAR** argv);
    // A later invocation's command line; always 0.
    HRESULT HandleInstanceArguments(int count, WCHAR** args);
    HRESULT CloseDown();
    // Resizes the form to the saved size (maximised when it was); 0.
    HRESULT RestoreGeometry();

    // 1 settings, 2 help, 3 wallet, any other name 0 (container menu).
    static int MenuIndexForAction(const QString& name);

    // For tests and the close-down: the parts the controller holds.
    QMainWindow* GetForm() const { return m_form; }
    CViewsManager* GetViewsManager() const { return m_viewsManager; }
    QTimer* GetInactivityTimer() const { return m_inactivityTimer; }
    BOOL IsInactivityEnabled() const { return m_inactivityEnabled; }
    uint32_t GetInactivityInterval() const { return m_inactivityInterval; }

signals:
    void changeLanguage(uint iddataLang, uint nLangCode);
    void languageChanged();
    void sealContainers();

private slots:
    void _on_actionNewContainer_triggered();
    void _on_actionOpenContainer_triggered();
    void _on_actionOpenMail_triggered();
    void _on_openContainerDropAsked(QStringList pqstrList);
    void _on_actionAbout_triggered();
    void _on_actionHowToOpenAContainer_triggered();
    void _on_actionShowVideo_triggered();
    void _on_actionOptionsPersonalAccess_triggered();
    void _on_actionOptionsAdvanced_triggered();
    void _on_actionLanguageSelection_triggered(uint iddataLang, uint nLangCode);
    void _on_actionFaq_triggered();
    void _on_actionCheckUpdates_triggered();
    void _on_checkForUpdateResult_triggered(HRESULT hrRes, BOOL bAvailable, WCHAR* pwzVersion);
    void _on_actionLicenses_triggered();
    void _on_actionUserGuide_triggered();
    void _on_MenuHasBeenClosed_triggered();
    void _on_createTabResult_triggered(HRESULT hrRes);
    void _on_lastTabRemoved_triggered();
    void _on_actionLeftMenuActionTriggered(QAction* pqAction);
    void _on_progressBarStarted();
    void _on_progressBarEnded();
    void _on_inactivityTimeout();
    void _on_sealResult_Triggered();

protected:
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* object, QEvent* event) override;

private:
    enum : int { eOptionsPersonalAccess = 0, eOptionsAdvanced = 1 };

    // Setup's application-wide style sheet.
    HRESULT ApplyStyleSheet();
    // openContainerInTab of the container tabs (view 1), before the add tab.
    HRESULT OpenInTab(int create, const WCHAR* path, int openMode);
    void ShowNewVersionNotice(const WCHAR* version);

    // The options dialog with the page (eOptions...).
    HRESULT RunOptionsDialog(int page);
    // The how-to-open help dialog.
    HRESULT RunHowToOpenDialog();

    // Saves the form's size and maximised state (close-down).
    HRESULT SaveWindowState();

    QMainWindow* m_form = nullptr;
    QToolBar* m_leftToolBar = nullptr;
    CViewsManager* m_viewsManager = nullptr;
    QTimer* m_inactivityTimer = nullptr;
    BOOL m_inactivityEnabled = FALSE;
    uint32_t m_inactivityInterval = 0;
};
