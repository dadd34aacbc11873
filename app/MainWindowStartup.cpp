// Start-up processing, the command line, close-down and the saved window
// state of the main window.
#include "app/MainWindow.h"

#include "runtime/status.h"

HRESULT CMainWindow::RestoreGeometry() {
    return S_OK;
}

HRESULT CMainWindow::StartUp(int, WCHAR**) {
    return E_NOTIMPL;
}

HRESULT CMainWindow::ProcessCommandLine(int, WCHAR**) {
    return E_NOTIMPL;
}

HRESULT CMainWindow::HandleInstanceArguments(int, WCHAR**) {
    return S_OK;
}

HRESULT CMainWindow::CloseDown() {
    return E_NOTIMPL;
}

HRESULT CMainWindow::SaveWindowState() {
    return E_NOTIMPL;
}
