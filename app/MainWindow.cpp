#include "app/MainWindow.h"

#include <QMainWindow>
#include <QTimer>

#include "app/ViewsManager.h"
#include "runtime/status.h"

CMainWindow::CMainWindow(QWidget* parent) : QWidget(parent) {
    m_inactivityTimer = new QTimer(this);
}

CMainWindow::~CMainWindow() {
    delete m_viewsManager;
}

HRESULT CMainWindow::Setup() {
    return E_NOTIMPL;
}

HRESULT CMainWindow::ConnectSignals() {
    return E_NOTIMPL;
}

HRESULT CMainWindow::SetToolBarTexts() {
    return E_NOTIMPL;
}

HRESULT CMainWindow::GetWindow(QWidget** window) {
    if (!window)
        return E_INVALIDARG;
    *window = m_form;
    return S_OK;
}

int CMainWindow::MenuIndexForAction(const QString& name) {
    if (name == QLatin1String("actionOptions"))
        return 1;
    if (name == QLatin1String("actionHelp"))
        return 2;
    if (name == QLatin1String("actionWallet"))
        return 3;
    return 0;
}

void CMainWindow::_on_actionNewContainer_triggered() {}
void CMainWindow::_on_actionOpenContainer_triggered() {}
void CMainWindow::_on_actionOpenMail_triggered() {}
void CMainWindow::_on_openContainerDropAsked(QStringList) {}
void CMainWindow::_on_actionAbout_triggered() {}
void CMainWindow::_on_actionHowToOpenAContainer_triggered() {}
void CMainWindow::_on_actionShowVideo_triggered() {}
void CMainWindow::_on_actionOptionsPersonalAccess_triggered() {}
void CMainWindow::_on_actionOptionsAdvanced_triggered() {}
void CMainWindow::_on_actionLanguageSelection_triggered(uint, uint) {}
void CMainWindow::_on_actionFaq_triggered() {}
void CMainWindow::_on_actionCheckUpdates_triggered() {}
void CMainWindow::_on_checkForUpdateResult_triggered(HRESULT, BOOL, WCHAR*) {}
void CMainWindow::_on_actionLicenses_triggered() {}
void CMainWindow::_on_actionUserGuide_triggered() {}
void CMainWindow::_on_MenuHasBeenClosed_triggered() {}
void CMainWindow::_on_createTabResult_triggered(HRESULT) {}
void CMainWindow::_on_lastTabRemoved_triggered() {}
void CMainWindow::_on_actionLeftMenuActionTriggered(QAction*) {}
void CMainWindow::_on_progressBarStarted() {}
void CMainWindow::_on_progressBarEnded() {}
void CMainWindow::_on_inactivityTimeout() {}
void CMainWindow::_on_sealResult_Triggered() {}

void CMainWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
}

bool CMainWindow::eventFilter(QObject* object, QEvent* event) {
    return QWidget::eventFilter(object, event);
}

HRESULT CMainWindow::RunOptionsDialog(int) {
    return S_OK;
}

HRESULT CMainWindow::RunHowToOpenDialog() {
    return S_OK;
}
