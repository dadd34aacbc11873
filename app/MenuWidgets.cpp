/*
 * Builds the main window's pop-out menus and its start view from resource forms, style sheets and
 * catalogue texts, and turns their clicks into signals. Each menu is a vertical QToolBar:
 * SetupFrame creates it, AddButton fills it, and FinishSetup completes it. Every toolbar accessor
 * returns E_NOT_INITIALIZED until SetupFrame has run. ReloadTexts on each menu and on the view
 * reloads their texts from the catalogue after a language switch. The start view turns dropped
 * files into one delayed executeDropAsked signal. The event filter emits userWantsToCloseMenu for
 * a mouse release outside the stacked widget's current menu.
 */
#include "app/internal/MenuWidgets.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QToolBar>

#include <cstdlib>
#include <utility>

#include "browser/FileObjects.h"
#include "browser/VynMimeData.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "widgets/QtUIHelpers.h"

namespace {

constexpr int kResFormDefaultView = 0x64;
constexpr int kResStyleMenu = 0x6F;
constexpr int kResStyleDefaultView = 0x70;
constexpr int kResIconVideo = 0x17;
constexpr int kResIconDropDown = 0x18;
constexpr int kResIconDropZoneContainer = 0x1C;
constexpr int kResIconDropZoneMail = 0x1D;

constexpr uint32_t kTextStartPage = 0x1101AD;
constexpr uint32_t kTextOpenMail = 0x1101AF;
constexpr uint32_t kTextContainerMenu = 0x1101B0;
constexpr uint32_t kTextOpenContainer = 0x110034;
constexpr uint32_t kTextNewContainer = 0x11002F;
constexpr uint32_t kTextSettingsMenu = 0x1101B2;
constexpr uint32_t kTextPersonalAccess = 0x1101BA;
constexpr uint32_t kTextAdvanced = 0x110140;
constexpr uint32_t kTextHelpMenu = 0x11002E;
constexpr uint32_t kTextVideo = 0x1101B9;
constexpr uint32_t kTextUserManual = 0x1101B3;
constexpr uint32_t kTextCheckUpdates = 0x1101B5;
constexpr uint32_t kTextHowToOpen = 0x1101B8;
constexpr uint32_t kTextAbout = 0x1101B7;
constexpr uint32_t kTextLicenses = 0x1101B6;

// Replaced in the menus' style sheet only: the menus use two sizes.
void ReplaceMenuFontSizes(QString* sheet) {
    sheet->replace(QStringLiteral("_fontsize_small_"), QStringLiteral("10pt"));
    sheet->replace(QStringLiteral("_fontsize_large_"), QStringLiteral("12pt"));
}

// The file objects of a drop, deleted when the handler ends.
struct DroppedFiles {
    QList<CAbstractFile*> list;
    ~DroppedFiles() { qDeleteAll(list); }
};

} // namespace

// Every language the settings menu can offer, in the order it lists them. The menu stores each
// item's index in this table as the item's data, and looks the entry up again through that index
// when texts are reloaded or the selection changes.
const UiLanguageEntry UiLanguageList[] = {
    {0x2F, 0x04, 0x1101BE, 1031}, // German
    {0x30, 0x00, 0x1101BF, 1033}, // English
    {0x31, 0x05, 0x1101C0, 1034}, // Spanish
    {0x32, 0x06, 0x1101C1, 1036}, // French
    {0x33, 0x07, 0x1101C2, 1040}, // Italian
    {0x35, 0x09, 0x1101C4, 1042}, // Korean
    {0x36, 0x0A, 0x1101C5, 1043}, // Dutch
    {0x37, 0x0B, 0x1101C6, 2070}, // Portuguese
};
// Derived from the array size, so adding a row to the table is enough to offer another language;
// the settings menu's bounds checks all use this count.
const int UiLanguageCount = static_cast<int>(sizeof(UiLanguageList) / sizeof(UiLanguageList[0]));

// ===================================================================
// CAbstractMenuWidget
// ===================================================================

CAbstractMenuWidget::CAbstractMenuWidget(QWidget* parent) : QWidget(parent) {}

CAbstractMenuWidget::~CAbstractMenuWidget() {
    delete m_toolBar;
}

// Moves the toolbar to row y inside this widget and keeps its x.
HRESULT CAbstractMenuWidget::MoveToolBarTo(int y) {
    if (!m_toolBar)
        return E_NOT_INITIALIZED;
    m_toolBar->move(m_toolBar->x(), y);
    return S_OK;
}

// Reports the toolbar's width plus a fixed 30 pixels, so a 200-pixel toolbar gives 230. The out
// pointer is checked before the toolbar, so a null pointer is E_INVALIDARG even before setup.
HRESULT CAbstractMenuWidget::GetSlideWidth(int* width) {
    if (!width)
        return E_INVALIDARG;
    if (!m_toolBar)
        return E_NOT_INITIALIZED;
    *width = m_toolBar->width() + 30;
    return S_OK;
}

HRESULT CAbstractMenuWidget::GetToolBarLeft(int* left) {
    if (!left)
        return E_INVALIDARG;
    if (!m_toolBar)
        return E_NOT_INITIALIZED;
    *left = m_toolBar->x();
    return S_OK;
}

HRESULT CAbstractMenuWidget::AdjustToolBar() {
    if (!m_toolBar)
        return E_NOT_INITIALIZED;
    m_toolBar->adjustSize();
    return S_OK;
}

// The point must be in this widget's coordinates, the frame the toolbar's geometry uses. On either
// error *contains is left untouched, so a caller's initial value stands.
HRESULT CAbstractMenuWidget::ContainsPoint(const QPoint& point, BOOL* contains) {
    if (!contains)
        return E_INVALIDARG;
    if (!m_toolBar)
        return E_NOT_INITIALIZED;
    // QRect::contains counts the right and bottom edges in.
    *contains = m_toolBar->geometry().contains(point) ? TRUE : FALSE;
    return S_OK;
}

// The effect is created with this widget as parent and then handed to the toolbar through
// setGraphicsEffect. A zero offset with a 30 blur spreads the shadow evenly on all four sides.
HRESULT CAbstractMenuWidget::AddDropShadow() {
    if (!m_toolBar)
        return E_NOT_INITIALIZED;
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setOffset(0, 0);
    shadow->setBlurRadius(30.0);
    m_toolBar->setGraphicsEffect(shadow);
    return S_OK;
}

// member is a SLOT or SIGNAL string; with a SIGNAL, the button's press is forwarded as that signal
// of receiver. The button is created with receiver as parent when receiver is a widget, then
// placed on the toolbar. If the connection fails, the button is deleted and *button is not set.
HRESULT CAbstractMenuWidget::AddButton(uint32_t textId, QObject* receiver, const char* member,
                                       QPushButton** button) {
    if (!receiver || !member || !button)
        return E_INVALIDARG;
    if (!m_toolBar)
        return E_NOT_INITIALIZED;
    QString text;
    LoadResQString(textId, &text);
    auto* made = new QPushButton(text, qobject_cast<QWidget*>(receiver));
    if (!connect(made, SIGNAL(pressed()), receiver, member)) {
        delete made;
        return E_FAIL;
    }
    m_toolBar->addWidget(made);
    *button = made;
    return S_OK;
}

// Must run before every other method, since it creates the toolbar. The style resource arrives as
// a buffer that is released with free right after decoding; utf8 picks UTF-8 over the local 8-bit
// encoding. The class property is set before the sheet, so the sheet's class selectors already
// match when it is applied. The title label is the toolbar's first item, so buttons added later
// sit below it.
HRESULT CAbstractMenuWidget::SetupFrame(uint32_t titleId, bool utf8) {
    BYTE* data = nullptr;
    uint32_t size = 0;
    HRESULT hr = LoadResourceData(kResStyleMenu, &data, &size);
    if (FAILED(hr))
        return hr;
    const char* bytes = reinterpret_cast<const char*>(data);
    QString sheet = utf8 ? QString::fromUtf8(bytes, static_cast<int>(size))
                         : QString::fromLocal8Bit(bytes, static_cast<int>(size));
    free(data);
    ReplaceMenuFontSizes(&sheet);
    setProperty("class", QStringLiteral("menuWidget"));
    setStyleSheet(sheet);

    m_toolBar = new QToolBar(this);
    m_toolBar->setOrientation(Qt::Vertical);
    m_toolBar->setToolButtonStyle(Qt::ToolButtonTextOnly);
    m_toolBar->setMovable(false);

    m_title = new QLabel();
    m_toolBar->addWidget(m_title);
    return SetTitleText(titleId);
}

// Called after the last item is added: adjustSize then sizes the toolbar to everything it now
// holds.
HRESULT CAbstractMenuWidget::FinishSetup() {
    HRESULT hr = AddDropShadow();
    if (FAILED(hr))
        return hr;
    m_toolBar->adjustSize();
    return S_OK;
}

HRESULT CAbstractMenuWidget::SetTitleText(uint32_t titleId) {
    return SetLabelTextById(titleId, m_title, nullptr, Qt::ElideNone);
}

// A null button yields E_NOT_INITIALIZED, which is what the ReloadTexts methods return when called
// before Init has built their buttons.
HRESULT CAbstractMenuWidget::SetButtonText(QPushButton* button, uint32_t textId) {
    if (!button)
        return E_NOT_INITIALIZED;
    QString text;
    LoadResQString(textId, &text);
    button->setText(text);
    return S_OK;
}

// ===================================================================
// The three menus
// ===================================================================

MenuContainerWidget::MenuContainerWidget(QWidget* parent) : CAbstractMenuWidget(parent) {}

// The open button goes through a private slot that re-emits its signal, while the new button is
// connected straight to its signal; either way, a press ends as a signal of this widget. The first
// failing step skips the rest, so a failed menu gets no shadow.
HRESULT MenuContainerWidget::Init() {
    HRESULT hr = SetupFrame(kTextContainerMenu, false);
    if (SUCCEEDED(hr))
        hr = AddButton(kTextOpenContainer, this, SLOT(_on_openContainerButtonPressed()),
                       &m_openButton);
    if (SUCCEEDED(hr))
        hr = AddButton(kTextNewContainer, this, SIGNAL(newContainerButtonPressed()), &m_newButton);
    if (SUCCEEDED(hr))
        hr = FinishSetup();
    return hr;
}

HRESULT MenuContainerWidget::ReloadTexts() {
    HRESULT hr = SetTitleText(kTextContainerMenu);
    if (SUCCEEDED(hr))
        hr = SetButtonText(m_openButton, kTextOpenContainer);
    if (SUCCEEDED(hr))
        hr = SetButtonText(m_newButton, kTextNewContainer);
    return hr;
}

void MenuContainerWidget::_on_openContainerButtonPressed() {
    emit openContainerButtonPressed();
}

SettingsMenuWidget::SettingsMenuWidget(QWidget* parent) : CAbstractMenuWidget(parent) {}

// Unlike the other two menus, this menu's style sheet is decoded as UTF-8. The language box is
// added after the two buttons, so it sits below them.
HRESULT SettingsMenuWidget::Init(uint32_t languageId) {
    HRESULT hr = SetupFrame(kTextSettingsMenu, true);
    if (SUCCEEDED(hr))
        hr = AddButton(kTextPersonalAccess, this, SIGNAL(personalAccessButtonPressed()),
                       &m_personalAccessButton);
    if (SUCCEEDED(hr))
        hr = AddButton(kTextAdvanced, this, SIGNAL(advancedButtonPressed()), &m_advancedButton);
    if (SUCCEEDED(hr))
        hr = AddLanguageBox(languageId);
    if (SUCCEEDED(hr))
        hr = FinishSetup();
    // Only now: filling and preselecting the list changes no language.
    if (SUCCEEDED(hr))
        connect(m_languageBox, SIGNAL(currentIndexChanged(int)), this,
                SLOT(_on_currentIndexChanged(int)));
    return hr;
}

// Example: with Spanish not installed, French becomes item 2 but keeps 3, its table index, as
// data. If no installed entry matches languageId, the first item added stays current. The
// drop-down arrow is a button pushed to the box's right edge by a stretch. It ignores the mouse,
// so clicks still reach the box.
HRESULT SettingsMenuWidget::AddLanguageBox(uint32_t languageId) {
    m_languageBox = new QComboBox(this);
    m_languageBox->setProperty("class", QStringLiteral("comboBoxUbuntu"));
    // Only the languages whose catalogue is installed (English always): a
    // language without its texts could not be switched to. Each item keeps
    // its place in the list as its data.
    for (int i = 0; i < UiLanguageCount; ++i) {
        const UiLanguageEntry& entry = UiLanguageList[i];
        if (!CatalogLanguageInstalled(entry.languageId))
            continue;
        QIcon flag;
        LoadIconFromResource(entry.flagIconId, &flag);
        QString name;
        LoadResQString(entry.nameTextId, &name);
        m_languageBox->addItem(flag, name, QVariant(i));
        if (entry.languageId == languageId)
            m_languageBox->setCurrentIndex(m_languageBox->count() - 1);
    }

    auto* dropDown = new QPushButton(m_languageBox);
    dropDown->setProperty("class", QStringLiteral("customDropDown"));
    dropDown->setCursor(Qt::PointingHandCursor);
    const int side = static_cast<int>(ScaleForScreen(10));
    HRESULT hr = SetButtonIconById(kResIconDropDown, dropDown, QSize(side, side));
    if (FAILED(hr))
        return hr;
    dropDown->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* layout = new QHBoxLayout(m_languageBox);
    layout->addStretch();
    layout->addWidget(dropDown);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);

    m_toolBar->addWidget(m_languageBox);
    return S_OK;
}

// Each item is renamed from its stored table index, so items keep their order and the current
// selection. An index outside the table leaves that item's text as it was. The SUCCEEDED test in
// the loop condition also keeps the loop from touching a missing box.
HRESULT SettingsMenuWidget::ReloadTexts() {
    HRESULT hr = SetTitleText(kTextSettingsMenu);
    if (SUCCEEDED(hr))
        hr = SetButtonText(m_personalAccessButton, kTextPersonalAccess);
    if (SUCCEEDED(hr))
        hr = SetButtonText(m_advancedButton, kTextAdvanced);
    if (SUCCEEDED(hr) && !m_languageBox)
        hr = E_NOT_INITIALIZED;
    for (int i = 0; SUCCEEDED(hr) && i < m_languageBox->count(); ++i) {
        const int entry = m_languageBox->itemData(i).toInt();
        if (entry < 0 || entry >= UiLanguageCount)
            continue;
        QString name;
        LoadResQString(UiLanguageList[entry].nameTextId, &name);
        m_languageBox->setItemText(i, name);
    }
    return hr;
}

// Index -1 arrives when the box has no current item. The item's data, not its position, selects
// the table entry, and the entry's translation id and language id are emitted together.
void SettingsMenuWidget::_on_currentIndexChanged(int index) {
    if (index < 0 || index >= m_languageBox->count())
        return;
    const int place = m_languageBox->itemData(index).toInt();
    if (place < 0 || place >= UiLanguageCount)
        return;
    const UiLanguageEntry& entry = UiLanguageList[place];
    emit languageSelectionChanged(static_cast<unsigned>(entry.translationId), entry.languageId);
}

HelpMenuWidget::HelpMenuWidget(QWidget* parent) : CAbstractMenuWidget(parent) {}

// Six buttons are added in menu order. Only the video button gets an icon, scaled from 16 pixels.
// A failed icon load fails Init before FinishSetup, so the menu then has no shadow.
HRESULT HelpMenuWidget::Init() {
    HRESULT hr = SetupFrame(kTextHelpMenu, false);
    if (SUCCEEDED(hr))
        hr = AddButton(kTextVideo, this, SIGNAL(showVideoButtonPressed()), &m_videoButton);
    if (SUCCEEDED(hr))
        hr = AddButton(kTextUserManual, this, SIGNAL(userManualButtonPressed()),
                       &m_userManualButton);
    if (SUCCEEDED(hr))
        hr = AddButton(kTextCheckUpdates, this, SIGNAL(checkUpdatesButtonPressed()),
                       &m_checkUpdatesButton);
    if (SUCCEEDED(hr))
        hr = AddButton(kTextHowToOpen, this, SIGNAL(howToOpenAContainerButtonPressed()),
                       &m_howToOpenButton);
    if (SUCCEEDED(hr))
        hr = AddButton(kTextAbout, this, SIGNAL(aboutButtonPressed()), &m_aboutButton);
    if (SUCCEEDED(hr))
        hr = AddButton(kTextLicenses, this, SIGNAL(licensesButtonPressed()), &m_licensesButton);
    if (SUCCEEDED(hr)) {
        QIcon icon;
        hr = LoadIconFromResource(kResIconVideo, &icon);
        if (SUCCEEDED(hr)) {
            const int side = static_cast<int>(ScaleForScreen(16));
            m_videoButton->setIcon(icon);
            m_videoButton->setIconSize(QSize(side, side));
        }
    }
    if (SUCCEEDED(hr))
        hr = FinishSetup();
    return hr;
}

// The table follows Init's button order. The loop stops at the first failure, so a button that a
// failed Init never built leaves every later button with its old text.
HRESULT HelpMenuWidget::ReloadTexts() {
    const struct {
        QPushButton* button;
        uint32_t textId;
    } buttons[] = {{m_videoButton, kTextVideo},
                   {m_userManualButton, kTextUserManual},
                   {m_checkUpdatesButton, kTextCheckUpdates},
                   {m_howToOpenButton, kTextHowToOpen},
                   {m_aboutButton, kTextAbout},
                   {m_licensesButton, kTextLicenses}};
    HRESULT hr = SetTitleText(kTextHelpMenu);
    for (const auto& item : buttons) {
        if (FAILED(hr))
            break;
        hr = SetButtonText(item.button, item.textId);
    }
    return hr;
}

// ===================================================================
// DefaultViewWidget
// ===================================================================

DefaultViewWidget::DefaultViewWidget(QWidget* parent) : QWidget(parent) {}

// Drops are enabled first. The form must be loaded before ReloadTexts and the button lookups,
// which find its children by object name. Both image buttons get icons scaled from 120 pixels, and
// their presses are forwarded as this widget's signals. A missing child returns
// E_QT_OBJECT_NOT_FOUND and leaves any later button unwired.
HRESULT DefaultViewWidget::Init() {
    setAcceptDrops(true);
    HRESULT hr = LoadUiById(kResFormDefaultView, this);
    if (FAILED(hr))
        return hr;
    QString sheet;
    hr = LoadStyleSheetById(kResStyleDefaultView, &sheet);
    if (FAILED(hr))
        return hr;
    setStyleSheet(sheet);
    hr = ReloadTexts();
    if (FAILED(hr))
        return hr;

    const int side = static_cast<int>(ScaleForScreen(120));
    const struct {
        const char* name;
        int iconId;
        const char* signal;
    } buttons[] = {{"imageLeft", kResIconDropZoneContainer, SIGNAL(openContainerButtonPressed())},
                   {"imageRight", kResIconDropZoneMail, SIGNAL(openMailButtonPressed())}};
    for (const auto& item : buttons) {
        auto* button = findChild<QAbstractButton*>(QLatin1String(item.name));
        if (!button)
            return E_QT_OBJECT_NOT_FOUND;
        hr = SetButtonIconById(item.iconId, button, QSize(side, side));
        if (FAILED(hr))
            return hr;
        connect(button, SIGNAL(pressed()), this, item.signal);
    }
    return S_OK;
}

// Also sets the description label's text from the catalogue; a missing button returns before that
// happens.
HRESULT DefaultViewWidget::ReloadTexts() {
    // The two buttons show only a picture: a screen reader names them.
    const std::pair<const char*, uint32_t> names[] = {{"imageLeft", kTextOpenContainer},
                                                      {"imageRight", kTextOpenMail}};
    for (const auto& name : names) {
        auto* button = findChild<QAbstractButton*>(QLatin1String(name.first));
        if (button == nullptr)
            return E_QT_OBJECT_NOT_FOUND;
        QString text;
        LoadResQString(name.second, &text);
        button->setAccessibleName(text);
    }
    return SetChildLabelTextById(kTextStartPage, this, "textDescription", nullptr, Qt::ElideNone);
}

// Any other drag, with or without data, is accepted as a move; whether it actually holds files is
// checked only on drop.
void DefaultViewWidget::dragEnterEvent(QDragEnterEvent* event) {
    // Items dragged out of a container tab are not containers to open.
    if (event->mimeData() && event->mimeData()->hasFormat(QLatin1String(kVynPathListFormat)))
        return;
    event->setDropAction(Qt::MoveAction);
    event->accept();
}

// Only the first file decides. If it lies inside a container, or the query fails (inContainer
// starts at 1 for that case), nothing is opened. Files whose path cannot be read are skipped.
// DroppedFiles frees the file objects on every return, so only the path strings outlive the
// handler.
void DefaultViewWidget::dropEvent(QDropEvent* event) {
    DroppedFiles files;
    if (FAILED(MimeDataToFileList(event->mimeData(), &files.list)) || files.list.isEmpty())
        return;
    DWORD inContainer = 1;
    if (FAILED(files.list.first()->IsInContainer(&inContainer)) || inContainer)
        return;
    for (CAbstractFile* file : files.list) {
        WCHAR* path = nullptr;
        if (SUCCEEDED(file->GetPath(&path, FALSE)) && path)
            m_dropped.append(QString::fromWCharArray(path));
    }
    event->accept();
    // Opening runs its own dialogs: let the drag end first.
    QTimer::singleShot(20, this, SLOT(executeDrop()));
}

// Runs from the timer. The list is cleared only after the signal, so paths from several drops that
// landed before the timer fired go out together.
void DefaultViewWidget::executeDrop() {
    emit executeDropAsked(m_dropped);
    m_dropped.clear();
}

// ===================================================================
// _CViewsManagerEventFilter
// ===================================================================

_CViewsManagerEventFilter::_CViewsManagerEventFilter(QObject* parent) : QObject(parent) {}

// Every other event type passes through untouched, and every mouse release is consumed. A release
// outside the current menu's toolbar asks for the menu to close, as does any release while no menu
// is current or the stack is unset. A release inside ends here with no signal. The point is the
// event's local position, compared with the toolbar's geometry.
bool _CViewsManagerEventFilter::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::MouseButtonRelease)
        return QObject::eventFilter(watched, event);
    auto* menu = m_menus ? qobject_cast<CAbstractMenuWidget*>(m_menus->currentWidget()) : nullptr;
    BOOL inside = FALSE;
    if (menu) {
        const QPoint point = static_cast<QMouseEvent*>(event)->localPos().toPoint();
        menu->ContainsPoint(point, &inside);
    }
    if (!inside)
        emit userWantsToCloseMenu();
    return true;
}
