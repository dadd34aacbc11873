#include "app/ViewsManager.h"

#include <QHBoxLayout>
#include <QPropertyAnimation>
#include <QStackedWidget>

#include <cstdlib>

#include "app/ContainerTabsWidget.h"
#include "app/Launcher.h"
#include "app/internal/MenuWidgets.h"
#include "runtime/status.h"
#include "widgets/WaitProcessDialog.h"

namespace {

// Bit i clear: index i is valid. Views 0 and 1 (bit 2 clear), menus 0, 1
// and 2 (bit 3 clear); every other index is refused.
constexpr uint32_t kViewMask = 0x7FFFFFFB;
constexpr uint32_t kMenuMask = 0x7FFFFFF7;

// Valid for indexes below the first clear bit above 0: the masks leave exactly
// one clear bit, which ends the run of valid indexes.
bool IsValidIndex(uint32_t mask, int index) {
    if (index < 0 || index > 30)
        return false;
    for (int i = 0; i <= index; ++i) {
        if (!(mask & (1u << i)))
            return false;
    }
    return true;
}

// Pixels per millisecond of a menu's slide.
constexpr float kSlideSpeed = 1.9f;

} // namespace

CViewsManager::CViewsManager(QWidget* parent) : QWidget(parent) {}

CViewsManager::~CViewsManager() {
    // Teardown clears both; the stacks' children go with the widget tree.
    delete m_layout;
    delete m_menus;
}

HRESULT CViewsManager::Init(QWidget* mainWindow) {
    if (!mainWindow)
        return E_INVALIDARG;
    m_mainWindow = mainWindow;
    m_viewMask = kViewMask;
    m_menuMask = kMenuMask;
    BuildViews();
    BuildMenus();
    m_layout = new QHBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->addWidget(m_views);
    // A click on a menu's empty part passes from the menu stack to this
    // widget (one on a disabled view to the views' stack): both close it.
    installEventFilter(m_filter);
    m_menus->raise();
    return S_OK;
}

void CViewsManager::BuildViews() {
    m_views = new QStackedWidget(m_mainWindow);
    auto* start = new DefaultViewWidget(m_views);
    start->Init();
    m_views->setObjectName(QStringLiteral("ViewsManager"));
    m_views->insertWidget(0, start);

    auto* tabs = new CContainerTabsWidget(m_views);
    tabs->Setup(m_mainWindow, this);
    m_views->insertWidget(1, tabs);
    connect(tabs, SIGNAL(processing(BOOL, uint)), this,
            SLOT(_on_processing_triggered(BOOL, unsigned)));

    m_views->setCurrentIndex(0);
    m_filter = new _CViewsManagerEventFilter(this);
    m_views->installEventFilter(m_filter);
    connect(m_filter, SIGNAL(userWantsToCloseMenu()), this,
            SLOT(_on_userWantsToCloseMenu_triggered()));
}

void CViewsManager::BuildMenus() {
    // The menus lie over the views as the views' sibling, not their child: a
    // stacked widget lists only its pages to a screen reader, so a menu stack
    // inside the views' stack would never be found. Both fill this widget
    // from its corner, so the menus' geometry reads the same either way.
    m_menus = new QStackedWidget(this);
    m_menus->setWindowFlags(m_menus->windowFlags() | Qt::WindowStaysOnTopHint);
    m_menus->hide();
    m_menus->setObjectName(QStringLiteral("ViewsManager"));
    const uint32_t languageId = GetCurrentLanguageId();

    auto* containerMenu = new MenuContainerWidget(this);
    containerMenu->Init();
    m_menus->insertWidget(0, containerMenu);
    auto* settingsMenu = new SettingsMenuWidget(this);
    settingsMenu->Init(languageId);
    m_menus->insertWidget(1, settingsMenu);
    auto* helpMenu = new HelpMenuWidget(this);
    helpMenu->Init();
    m_menus->insertWidget(2, helpMenu);
    m_filter->SetMenus(m_menus);
}

void CViewsManager::ShowView(int index) {
    if (!m_views || !IsValidIndex(m_viewMask, index))
        return;
    if (m_menus && m_menus->isVisible()) {
        // A slide still running would re-disable or re-hide after the switch.
        StopSlide();
        m_menus->hide();
        SetCurrentViewEnabled(true);
        emit menuHasBeenClosed();
    }
    m_views->setCurrentIndex(index);
}

HRESULT CViewsManager::SetMenuOpen(int index, BOOL open, int y) {
    QWidget* widget = nullptr;
    HRESULT hr = GetMenu(index, &widget);
    if (FAILED(hr))
        return hr;
    auto* menu = qobject_cast<CAbstractMenuWidget*>(widget);
    if (!menu)
        return E_UNEXPECTED;
    if (open) {
        m_menus->setCurrentIndex(index);
        m_menus->raise();
        hr = menu->MoveToolBarTo(y);
        if (FAILED(hr))
            return hr;
    }
    return Slide(menu, open);
}

HRESULT CViewsManager::Slide(CAbstractMenuWidget* menu, BOOL open) {
    int left = 0;
    int slideWidth = 0;
    HRESULT hr = menu->GetToolBarLeft(&left);
    if (SUCCEEDED(hr))
        hr = menu->GetSlideWidth(&slideWidth);
    if (FAILED(hr))
        return hr;
    // A slide still running (the menu of another button going out) stops
    // when this one starts: Qt runs one animation per object and property.
    const int hidden = left - slideWidth;
    const QRect out(hidden, 0, width(), height());
    const QRect in(left, 0, width(), height());
    auto* animation = new QPropertyAnimation(m_menus, "geometry");
    if (open) {
        m_menus->setGeometry(QRect(0, 0, 0, 0));
        m_menus->show();
    }
    animation->setStartValue(open ? out : in);
    animation->setEndValue(open ? in : out);
    animation->setDuration(
        static_cast<int>(static_cast<float>(std::abs(left - hidden)) / kSlideSpeed));
    connect(animation, SIGNAL(finished()), this,
            open ? SLOT(_on_SlidingOpening_finished()) : SLOT(_on_SlidingClosing_finished()));
    m_slide = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
    return S_OK;
}

void CViewsManager::StopSlide() {
    if (m_slide) {
        m_slide->disconnect(this);
        m_slide->stop();
    }
}

HRESULT CViewsManager::GetView(int index, QWidget** view) {
    if (!view)
        return E_INVALIDARG;
    if (!IsValidIndex(m_viewMask, index) || !m_views || !m_views->widget(index))
        return E_NOTFOUND;
    *view = m_views->widget(index);
    return S_OK;
}

HRESULT CViewsManager::GetMenu(int index, QWidget** menu) {
    if (!menu)
        return E_INVALIDARG;
    if (!IsValidIndex(m_menuMask, index) || !m_menus || !m_menus->widget(index))
        return E_NOTFOUND;
    *menu = m_menus->widget(index);
    return S_OK;
}

bool CViewsManager::IsValidMenu(int index) const {
    return IsValidIndex(m_menuMask, index);
}

HRESULT CViewsManager::Teardown() {
    StopSlide();
    HRESULT result = S_OK;
    for (int index = 2; index >= 0; --index) {
        QWidget* view = nullptr;
        if (FAILED(GetView(index, &view)))
            continue;
        if (auto* tabs = qobject_cast<CContainerTabsWidget*>(view)) {
            const HRESULT hr = tabs->CloseAllTabs();
            if (FAILED(hr) && SUCCEEDED(result))
                result = hr;
        }
        m_views->removeWidget(view);
        delete view;
    }
    // Removing a menu moves the next one to index 0.
    while (m_menus && m_menus->count() > 0) {
        QWidget* menu = m_menus->widget(0);
        m_menus->removeWidget(menu);
        delete menu;
    }
    delete m_layout;
    m_layout = nullptr;
    delete m_menus;
    m_menus = nullptr;
    return result;
}

void CViewsManager::SetCurrentViewEnabled(bool enabled) {
    if (m_views && m_views->currentWidget())
        m_views->currentWidget()->setEnabled(enabled);
}

void CViewsManager::on_LanguageChanged_triggered() {
    for (int index = 0; index <= 2; ++index) {
        QWidget* widget = nullptr;
        if (FAILED(GetMenu(index, &widget)))
            return;
        auto* menu = qobject_cast<CAbstractMenuWidget*>(widget);
        if (!menu || FAILED(menu->ReloadTexts()) || FAILED(menu->AdjustToolBar()))
            return;
    }
    QWidget* view = nullptr;
    if (FAILED(GetView(0, &view)))
        return;
    auto* start = qobject_cast<DefaultViewWidget*>(view);
    if (!start || FAILED(start->ReloadTexts()))
        return;
    if (FAILED(GetView(1, &view)))
        return;
    if (auto* tabs = qobject_cast<CContainerTabsWidget*>(view))
        tabs->RetranslateTabs();
}

void CViewsManager::on_progressBarStarted() {
    SetCurrentViewEnabled(false);
    emit progressBarStarted();
}

void CViewsManager::on_progressBarEnded() {
    SetCurrentViewEnabled(true);
    emit progressBarEnded();
}

void CViewsManager::_on_SlidingClosing_finished() {
    if (m_menus)
        m_menus->hide();
    SetCurrentViewEnabled(true);
    emit menuHasBeenClosed();
}

void CViewsManager::_on_SlidingOpening_finished() {
    SetCurrentViewEnabled(false);
}

void CViewsManager::_on_userWantsToCloseMenu_triggered() {
    if (!m_menus)
        return;
    if (auto* menu = qobject_cast<CAbstractMenuWidget*>(m_menus->currentWidget()))
        Slide(menu, FALSE);
}

void CViewsManager::_on_processing_triggered(BOOL bProcessing, unsigned ids) {
    if (!m_mainWindow)
        return;
    if (bProcessing) {
        m_mainWindow->setEnabled(false);
        if (ids != 0) {
            BOOL visible = FALSE;
            WaitDialogIsVisible(&visible);
            WaitDialogSetText(ids);
            if (!visible)
                WaitDialogShowAfterDelay(0, 200, FALSE);
        }
    } else {
        m_mainWindow->setEnabled(true);
        WaitDialogClose();
    }
}
