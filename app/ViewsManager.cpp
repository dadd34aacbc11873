#include "app/ViewsManager.h"

#include "runtime/status.h"

CViewsManager::CViewsManager(QWidget* parent) : QWidget(parent) {}

CViewsManager::~CViewsManager() = default;

HRESULT CViewsManager::Init(QWidget* mainWindow) {
    if (!mainWindow)
        return E_INVALIDARG;
    m_mainWindow = mainWindow;
    return E_NOTIMPL;
}

void CViewsManager::ShowView(int) {}

HRESULT CViewsManager::SetMenuOpen(int, BOOL, int) {
    return E_NOTIMPL;
}

HRESULT CViewsManager::GetView(int, QWidget**) {
    return E_NOTIMPL;
}

HRESULT CViewsManager::GetMenu(int, QWidget**) {
    return E_NOTIMPL;
}

bool CViewsManager::IsValidMenu(int index) const {
    return index >= 0 && index <= 2;
}

HRESULT CViewsManager::Teardown() {
    return E_NOTIMPL;
}

void CViewsManager::on_LanguageChanged_triggered() {}
void CViewsManager::on_progressBarStarted() {}
void CViewsManager::on_progressBarEnded() {}
void CViewsManager::_on_SlidingClosing_finished() {}
void CViewsManager::_on_SlidingOpening_finished() {}
void CViewsManager::_on_userWantsToCloseMenu_triggered() {}
void CViewsManager::_on_processing_triggered(BOOL, unsigned) {}
