#include "mail/MHTTabWidget.h"

#include "runtime/status.h"

CMHTTabWidget::CMHTTabWidget(QWidget* parent) : QStackedWidget(parent) {}

CMHTTabWidget::~CMHTTabWidget() = default;

HRESULT CMHTTabWidget::Build(QWidget*, CContainerInstance*, uint32_t) {
    return E_NOTIMPL;
}

HRESULT CMHTTabWidget::GetMailController(QObject** controller) {
    if (!controller)
        return E_INVALIDARG;
    *controller = nullptr;
    return S_OK;
}

HRESULT CMHTTabWidget::GetTitle(WCHAR** title) {
    return title ? E_NOTIMPL : E_INVALIDARG;
}

HRESULT CMHTTabWidget::ReloadTexts() {
    return S_OK;
}

void CMHTTabWidget::on_modeSwitch() {}
