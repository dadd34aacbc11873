/*
 * Builds and runs one container tab: OpenContainerTab opens a container instance, finds its
 * manager by container id and builds a refreshed folder model, then Setup loads the form, fills
 * buttons, labels and shortcuts from fixed tables, and places a CContainerItemsWidget that takes
 * the model. Setup must succeed before any handler runs, since handlers use m_items and m_id
 * unchecked or through Manager, which looks the manager up again by id on each call. Most actions
 * either pass straight to the items widget or build CAbstractFile objects and hand them to the
 * CFileManager singleton to copy, move or delete, then report the HRESULT in a message box. Two
 * file-scope globals, the dialog callbacks and the context menu runner, are shared by every tab.
 */
#include "browser/ContainerActionsWidget.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>

#include <cstdlib>
#include <cwchar>
#include <memory>
#include <utility>

#include "browser/FileManager.h"
#include "browser/ItemsWidget.h"
#include "browser/ModelSearch.h"
#include "browser/VynMimeData.h"
#include "browser/internal/ContextMenuRunner.h"
#include "config/apppaths.h"
#include "config/appsettings.h"
#include "config/registry.h"
#include "container/manager/ContainerInstance.h"
#include "container/manager/VynManager.h"
#include "runtime/catalogue.h"
#include "runtime/fileutil.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "widgets/FileDialog.h"
#include "widgets/MessageBanner.h"
#include "widgets/MessageBox.h"
#include "widgets/QtUIHelpers.h"

namespace {

// Builds a catalogue message id with 17 in the high 16 bits and the message number in the low
// ones; for example Text(6) is (17 << 16) | 6, which is 0x110006.
constexpr uint32_t Text(uint32_t message) {
    return (17u << 16) | message;
}

constexpr HRESULT kCancelled = static_cast<HRESULT>(0x800704C7);
// kNoWatermark and kNoSuchItem have the same value. A caller can tell ExportWatermark's not-found
// result from BrowseToPath's only by which call returned it.
constexpr HRESULT kNoWatermark = static_cast<HRESULT>(0x80070002);
constexpr HRESULT kNoSuchItem = static_cast<HRESULT>(0x80070002);
// BrandImage returns these three refusals, and UpdateWatermark returns the first one. BrandImage's
// handler passes them to ShowHResultMessage like any other failure.
constexpr HRESULT kWatermarksDisabled = static_cast<HRESULT>(0x807B1246);
constexpr HRESULT kNoWatermarkRoom = static_cast<HRESULT>(0x807B1247);
constexpr HRESULT kWatermarkForced = static_cast<HRESULT>(0x807B1240);

// Catalogue ids are resolved each time they are used, through CatalogueText or the message
// helpers. That is why SetTexts can apply them again to widgets that already exist.
constexpr uint32_t kClearTip = Text(6);
constexpr uint32_t kAddFolderTitle = Text(8);
constexpr uint32_t kAddFilesTitle = Text(11);
constexpr uint32_t kDisplay = Text(50);
constexpr uint32_t kShare = Text(51);
constexpr uint32_t kOpenWith = Text(53);
constexpr uint32_t kModifyWith = Text(54);
constexpr uint32_t kBrowse = Text(55);
constexpr uint32_t kExtract = Text(56);
constexpr uint32_t kNewFolder = Text(57);
constexpr uint32_t kAddFiles = Text(58);
constexpr uint32_t kAddFolder = Text(59);
constexpr uint32_t kExtractAll = Text(60);
constexpr uint32_t kEmpty = Text(61);
constexpr uint32_t kAccessList = Text(62);
constexpr uint32_t kWatermark = Text(63);
constexpr uint32_t kProperties = Text(65);
constexpr uint32_t kDelete = Text(66);
constexpr uint32_t kRename = Text(67);
constexpr uint32_t kCut = Text(68);
constexpr uint32_t kCopy = Text(69);
constexpr uint32_t kPaste = Text(70);
constexpr uint32_t kViewIcons = Text(71);
constexpr uint32_t kViewList = Text(72);
constexpr uint32_t kShareButton = Text(73);
constexpr uint32_t kPrevious = Text(74);
constexpr uint32_t kNext = Text(75);
constexpr uint32_t kParent = Text(76);
constexpr uint32_t kSearch = Text(77);
constexpr uint32_t kLocation = Text(98);
constexpr uint32_t kExtractTitle = Text(81);
constexpr uint32_t kWatermarkTitle = Text(127);
constexpr uint32_t kImageFilter = Text(128);
constexpr uint32_t kExtractCaption = Text(131);
constexpr uint32_t kExtractText = Text(132);
constexpr uint32_t kPasteCaption = Text(552);
constexpr uint32_t kPasteText = Text(553);
constexpr uint32_t kPasteNothingText = Text(554);
constexpr uint32_t kPasteCaptionPlain = Text(555);
// The partial-extraction text is formatted with the count extracted and a newline-joined list of
// failed names. The "more" text is formatted with the number of names left out of that list.
constexpr uint32_t kExtractPartialText = Text(550);
constexpr uint32_t kExtractMoreText = Text(551);
// The most items the extraction's failure box names one by one.
constexpr int kExtractFailedShown = 10;
constexpr uint32_t kAddCaption = Text(133);
constexpr uint32_t kAddText = Text(134);
constexpr uint32_t kEmptyCaption = Text(135);
constexpr uint32_t kEmptyText = Text(136);
constexpr uint32_t kCompactCaption = Text(149);
constexpr uint32_t kCompactText = Text(150);
constexpr uint32_t kWatermarkCaption = Text(151);
constexpr uint32_t kWatermarkText = Text(152);
constexpr uint32_t kReadOnlyBanner = Text(254);
constexpr uint32_t kAllFiles = Text(255);
constexpr uint32_t kAccess = Text(281);
constexpr uint32_t kSearchResultsIn = Text(430);
constexpr uint32_t kGoToFolderCaption = Text(540);
constexpr uint32_t kNoSuchFolderText = Text(541);
constexpr uint32_t kContainer = Text(432);
constexpr uint32_t kOpenCaption = Text(143);
constexpr uint32_t kOpenNamedText = Text(433);

// Describes one button of the loaded form. The tool flag chooses between QToolButton, which shows
// a text label and has a free size, and QPushButton, which shows only an icon and is fixed to the
// icon's size.
struct ButtonRow {
    const char* name;
    uint32_t textId;
    int icon;
    const char* slot;
    bool tool;
    bool writable; // enabled at setup only for a writable container
    // A false enabled value keeps the button off at setup whatever the container is. Later, only
    // the view-mode handlers switch the two view buttons.
    bool enabled;
};

// Every name listed here must exist in the form, or Setup stops with E_QT_OBJECT_NOT_FOUND. On a
// read-only container, the writable rows start disabled: new folder, add files, add folder and
// watermark.
const ButtonRow kButtons[] = {
    {"newFolderButton", kNewFolder, 32, SLOT(_on_actionNewFolder_triggered()), true, true, true},
    {"addButton", kAddFiles, 30, SLOT(_on_actionAdd_triggered()), true, true, true},
    {"addFolderButton", kAddFolder, 31, SLOT(_on_actionAddFolder_triggered()), true, true, true},
    {"extractButton", kExtract, 33, SLOT(_on_actionExtract_triggered()), true, false, true},
    {"propertiesButton", kProperties, 34, SLOT(_on_actionProperties_triggered()), true, false,
     true},
    {"watermarkButton", kWatermark, 38, SLOT(_on_actionBrandImage_triggered()), true, true, true},
    {"accessListButton", kAccessList, 35, SLOT(_on_actionAccessList_triggered()), true, false,
     true},
    {"viewListButton", kViewList, 36, SLOT(_on_actionViewList_triggered()), true, false, true},
    {"viewIconsButton", kViewIcons, 37, SLOT(_on_actionViewIcons_triggered()), true, false, false},
    {"shareButton", kShareButton, 39, SLOT(_on_actionShare_triggered()), true, false, true},
    {"previousButton", kPrevious, 40, SLOT(_on_actionPrevious_triggered()), false, false, true},
    {"nextButton", kNext, 41, SLOT(_on_actionNext_triggered()), false, false, true},
    {"parentButton", kParent, 42, SLOT(_on_actionUpper_triggered()), false, false, true},
};

// Holds a key sequence text, marked for translation and passed through tr() when the shortcut is
// made, and the old-style slot it fires.
struct ShortcutRow {
    const char* key;
    const char* slot;
};

// These shortcuts are created only for a writable container, so a read-only one gets none of them,
// copy and select-all included. Ctrl+Shift+N and Ctrl+u fire the same slots as the new-folder and
// add buttons.
const ShortcutRow kShortcuts[] = {
    {QT_TRANSLATE_NOOP("CContainerActionsWidget", "Del"), SLOT(_on_actionDelete_triggered())},
    {QT_TRANSLATE_NOOP("CContainerActionsWidget", "F2"), SLOT(_on_actionRename_triggered())},
    {QT_TRANSLATE_NOOP("CContainerActionsWidget", "Ctrl+X"), SLOT(_on_actionCut_triggered())},
    {QT_TRANSLATE_NOOP("CContainerActionsWidget", "Ctrl+C"), SLOT(_on_actionCopy_triggered())},
    {QT_TRANSLATE_NOOP("CContainerActionsWidget", "Ctrl+V"), SLOT(_on_actionPaste_triggered())},
    {QT_TRANSLATE_NOOP("CContainerActionsWidget", "Ctrl+A"), SLOT(_on_actionSelectAll_triggered())},
    {QT_TRANSLATE_NOOP("CContainerActionsWidget", "Ctrl+Shift+I"),
     SLOT(_on_actionSelectionReverse_triggered())},
    {QT_TRANSLATE_NOOP("CContainerActionsWidget", "Ctrl+F"), SLOT(_on_searchLineEditFocus())},
    {QT_TRANSLATE_NOOP("CContainerActionsWidget", "Ctrl+Shift+N"),
     SLOT(_on_actionNewFolder_triggered())},
    {QT_TRANSLATE_NOOP("CContainerActionsWidget", "Ctrl+u"), SLOT(_on_actionAdd_triggered())},
};

struct LabelRow {
    const char* name;
    uint32_t textId;
};

// Each named label must exist in the form. SetGroupLabels fills these at setup and again from
// SetTexts.
const LabelRow kGroupLabels[] = {
    {"groupLabelContainer", kContainer},
    {"groupLabelAccess", kAccess},
    {"groupLabelDisplay", kDisplay},
    {"groupLabelShare", kShare},
};

// Holds the access list, properties and share callbacks for every tab, set by
// RegisterContainerTabDialogs. A null member makes its handler do nothing.
ContainerTabDialogs g_dialogs = {};
// When set, this receives the built context menu and its screen position in place of QMenu::exec.
ContextMenuRunner g_menuRunner;

// A null pointer maps to an empty QString, so callers may pass GetPath() or GetSearchText()
// results without checking them.
QString Q(const WCHAR* text) {
    return text ? QString::fromWCharArray(text) : QString();
}

// LoadResQString's result is not checked; text starts as an empty QString.
QString CatalogueText(uint32_t id) {
    QString text;
    LoadResQString(id, &text);
    return text;
}

// The file objects a handler built, deleted when it ends.
struct FileList {
    // Owns the file objects appended to it. qDeleteAll runs on every way out of a handler,
    // including early failure returns after some objects were built.
    QList<CAbstractFile*> files;
    ~FileList() { qDeleteAll(files); }
};

// Frees a list of wide strings when the handler ends.
struct WideList {
    // Frees the wide strings that GetSelectedPaths, ListFolder or QStringToWide appended, on every
    // way out of the handler.
    QList<WCHAR*> list;
    ~WideList() { FreeWideStrQList(&list); }
};

// The busy cursor on a widget while a handler runs.
class BusyCursor {
public:
    // Holds the widget through a QPointer, so a widget destroyed while the handler runs is not
    // touched by the destructor.
    explicit BusyCursor(QWidget* widget) : widget_(widget) {
        if (widget_)
            widget_->setCursor(Qt::BusyCursor);
    }
    // Sets the arrow cursor rather than restoring whatever cursor the widget had before.
    ~BusyCursor() {
        if (widget_)
            widget_->setCursor(Qt::ArrowCursor);
    }
    // Copying is deleted, so each busy cursor is reset exactly once.
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;

private:
    QPointer<QWidget> widget_;
};

// Loads the settings anew on every call. Settings that fail to load count as watermarks allowed.
bool WatermarksDisabled() {
    AppSettings settings;
    AppSettingsInit(&settings);
    AppSettingsLoad(&settings);
    const bool disabled =
        settings.loaded && AppSettingsGetDisableWatermark(&settings, nullptr) != 0;
    AppSettingsFree(&settings);
    return disabled;
}

// Settings that fail to load give eOpenModeOpen. The context menu drops "open with" only for
// eOpenModeModifyOnly and "modify with" only for eOpenModeOpenOnly.
uint32_t OpenMode() {
    AppSettings settings;
    AppSettingsInit(&settings);
    AppSettingsLoad(&settings);
    const uint32_t mode = settings.loaded ? AppSettingsGetOpenMode(&settings) : eOpenModeOpen;
    AppSettingsFree(&settings);
    return mode;
}

} // namespace

// Moving in an empty runner makes the context menu fall back to menu.exec.
void SetContextMenuRunnerForTesting(ContextMenuRunner runner) {
    g_menuRunner = std::move(runner);
}

// Copies the callbacks by value, so the caller's struct need not outlive the call. A null pointer
// clears all callbacks.
void RegisterContainerTabDialogs(const ContainerTabDialogs* dialogs) {
    g_dialogs = dialogs ? *dialogs : ContainerTabDialogs{};
}

namespace {

// Each step runs only if every step before it succeeded: Init, Open, container id, manager lookup
// by id, folder model, then a first Refresh. A lookup that succeeds but yields no manager becomes
// E_NOTFOUND. A model whose first Refresh fails is deleted here.
HRESULT BuildContainerTab(QWidget* parentWindow, QWidget* tabParent, const WCHAR* path,
                          std::unique_ptr<CContainerActionsWidget>* tab) {
    // Until Setup takes it, the unique_ptr deletes the instance on every early return.
    auto instance = std::make_unique<CContainerInstance>(parentWindow);
    HRESULT hr = instance->Init(parentWindow, path);
    if (SUCCEEDED(hr))
        hr = instance->Open();
    GUID id = {};
    if (SUCCEEDED(hr))
        hr = instance->GetContainerId(&id);
    CVynManager* manager = nullptr;
    if (SUCCEEDED(hr))
        hr = CVynManagerHandler::Instance()->FindManager(&id, &manager);
    if (SUCCEEDED(hr) && !manager)
        hr = E_NOTFOUND;
    iAbstractModel* model = nullptr;
    if (SUCCEEDED(hr))
        hr = CreateFolderModel(manager, &model);
    if (SUCCEEDED(hr)) {
        hr = model->Refresh();
        if (FAILED(hr)) {
            delete model;
            model = nullptr;
        }
    }
    if (FAILED(hr))
        return hr; // the instance closes what it opened
    // The nothrow new yields null when memory runs out. The model has not been handed over yet, so
    // it is deleted here.
    tab->reset(new (std::nothrow) CContainerActionsWidget(tabParent));
    if (!*tab) {
        delete model;
        return E_OUTOFMEMORY;
    }
    // Setup takes both over, also when it fails.
    hr = (*tab)->Setup(parentWindow, instance.release(), model);
    // Resetting runs the widget's destructor, which deletes the instance Setup already stored.
    // Setup has already deleted the model.
    if (FAILED(hr))
        tab->reset();
    return hr;
}

// A flat button of the search field: icon from resource iconId, side pixels
// square before scaling.
QPushButton* MakeSearchFieldButton(QLineEdit* field, const QString& name, const QString& tip,
                                   int iconId, int side) {
    // The button is parented to the line edit and is deleted with it. The "class" property is what
    // the style sheet's selectors match.
    auto* button = new QPushButton(field);
    button->setObjectName(name);
    button->setProperty("class", QStringLiteral("customLineEdit"));
    button->setCursor(Qt::PointingHandCursor);
    button->setToolTip(tip);
    // A picture alone: a screen reader names it by its tip.
    button->setAccessibleName(tip);
    QIcon icon;
    // If the icon fails to load, the button stays without an icon and the search field is still
    // built.
    if (SUCCEEDED(LoadIconFromResource(iconId, &icon)))
        button->setIcon(icon);
    button->setIconSize(QSize(side, side));
    return button;
}

// Hands out a made file object, refreshed first when asked.
HRESULT FinishFileObject(CAbstractFile* made, BOOL refresh, CAbstractFile** file) {
    // Takes ownership at once, so a failed Refresh deletes the object. *file then keeps the null
    // value the callers put there beforehand.
    std::unique_ptr<CAbstractFile> object(made);
    if (refresh) {
        const HRESULT hr = object->Refresh();
        if (FAILED(hr))
            return hr;
    }
    *file = object.release();
    return S_OK;
}

} // namespace

// On failure, the message names the path and *tab stays null. On success, the caller owns the
// returned widget.
HRESULT OpenContainerTab(QWidget* parentWindow, QWidget* tabParent, const WCHAR* path,
                         CContainerActionsWidget** tab) {
    if (!parentWindow || !path || !tab)
        return E_INVALIDARG;
    *tab = nullptr;
    std::unique_ptr<CContainerActionsWidget> built;
    const HRESULT hr = BuildContainerTab(parentWindow, tabParent, path, &built);
    if (FAILED(hr)) {
        ShowHResultMessage(hr, parentWindow, kOpenCaption, L"", kOpenNamedText, path);
        return hr;
    }
    *tab = built.release();
    return S_OK;
}

// Members keep their in-class defaults until Setup; every getter and handler depends on Setup
// having run.
CContainerActionsWidget::CContainerActionsWidget(QWidget* parent) : QWidget(parent) {}

CContainerActionsWidget::~CContainerActionsWidget() {
    // The items widget's searches and tracker reach the container's manager:
    // they go before the instance that closes it.
    delete m_items;
    m_items = nullptr;
    delete m_instance;
    m_instance = nullptr;
}

// Owns instance and folderModel from entry, whatever the outcome. Bad arguments delete both. Later
// failures leave the instance in m_instance for the destructor, while the local unique_ptr deletes
// the model. The order matters: m_id before Manager, m_readOnly before buttons and the items
// widget, m_items before the watermark and SetModel.
HRESULT CContainerActionsWidget::Setup(QWidget* parentWindow, CContainerInstance* instance,
                                       iAbstractModel* folderModel) {
    if (!parentWindow || !instance || !folderModel) {
        delete instance;
        delete folderModel;
        return E_INVALIDARG;
    }
    m_parentWindow = parentWindow;
    m_instance = instance;
    // Until the items widget takes it, the folder model is this call's.
    std::unique_ptr<iAbstractModel> model(folderModel);
    HRESULT hr = m_instance->GetContainerId(&m_id);
    if (FAILED(hr))
        return hr;
    CVynManager* manager = nullptr;
    hr = Manager(&manager);
    if (FAILED(hr))
        return hr;
    // The read-only flag is read once. Buttons, shortcuts, the banner and the context menu all use
    // this copy.
    m_readOnly = manager->IsReadOnly() ? 1 : 0;
    // Builds the child widgets that every later findChild call looks up by object name.
    hr = LoadUiById(kResFormContainerActions, this);
    if (FAILED(hr))
        return hr;
    hr = ApplyStyleSheet();
    if (FAILED(hr))
        return hr;
    // The "class" property on the top bar feeds the style sheet's selectors.
    auto* top = findChild<QWidget*>(QStringLiteral("topBrowserNavWidget"));
    if (!top)
        return E_QT_OBJECT_NOT_FOUND;
    top->setProperty("class", QStringLiteral("topWidget"));
    hr = SetGroupLabels();
    if (FAILED(hr))
        return hr;
    hr = SetupButtons();
    if (FAILED(hr))
        return hr;
    hr = CreateItemsWidget();
    if (FAILED(hr))
        return hr;
    hr = SetupSearchField();
    if (FAILED(hr))
        return hr;
    auto* path = findChild<QLineEdit*>(QStringLiteral("currentPathLineEdit"));
    if (!path)
        return E_QT_OBJECT_NOT_FOUND;
    path->setProperty("class", QStringLiteral("customLineEdit"));
    // No label shows beside the location bar: a screen reader names it.
    path->setAccessibleName(CatalogueText(kLocation));
    connect(path, &QLineEdit::returnPressed, this,
            &CContainerActionsWidget::_on_pathLineEditReturnPressed);
    // Shortcuts are never created later, so a container that stays read-only never gets them.
    if (!m_readOnly)
        CreateShortcuts();
    // Each data change refreshes the navigation buttons and tells the items widget through
    // contentModified.
    connect(manager, &CVynManager::dataModified, this,
            &CContainerActionsWidget::_on_dataModified_triggered);
    // The result is ignored, so disabled watermarks or a failed export leave the view without one
    // and Setup still succeeds.
    UpdateWatermark();
    // Hands the model to the items widget; its result becomes Setup's result.
    return m_items->SetModel(model.release(), &m_id);
}

// Replaces the placeholders in the resource sheet: four font tokens become fixed point sizes, and
// three search-button spacing tokens become ScaleForScreen(3) pixels. For example, if
// ScaleForScreen(3) returns 6, each spacing token becomes "6px".
HRESULT CContainerActionsWidget::ApplyStyleSheet() {
    BYTE* data = nullptr;
    uint32_t size = 0;
    HRESULT hr = LoadResourceData(kResStyleContainerActions, &data, &size);
    if (FAILED(hr))
        return hr;
    // The QString copy is made before free(data), so the sheet does not depend on the resource
    // buffer.
    QString sheet = QString::fromLocal8Bit(reinterpret_cast<const char*>(data), int(size));
    free(data);
    sheet.replace(QLatin1String("_fontsize_smaller_"), QLatin1String("9pt"));
    sheet.replace(QLatin1String("_fontsize_small_"), QLatin1String("10pt"));
    sheet.replace(QLatin1String("_fontsize_medium_"), QLatin1String("11pt"));
    sheet.replace(QLatin1String("_fontsize_large_"), QLatin1String("12pt"));
    const QString three = QStringLiteral("%1px").arg(ScaleForScreen(3));
    for (const char* name :
         {"_searchbutton_margin_", "_searchbutton_padding_", "_searchbutton_vpadding_"})
        sheet.replace(QLatin1String(name), three);
    setStyleSheet(sheet);
    return S_OK;
}

// Stops at the first missing label, leaving the labels before it already filled.
HRESULT CContainerActionsWidget::SetGroupLabels() {
    for (const LabelRow& row : kGroupLabels) {
        auto* label = findChild<QLabel*>(QLatin1String(row.name));
        if (!label)
            return E_QT_OBJECT_NOT_FOUND;
        label->setText(CatalogueText(row.textId));
    }
    return S_OK;
}

// Tool buttons get a 20-unit icon and a text label. Push buttons get a 16-unit icon and a fixed
// size equal to it; if ScaleForScreen(16) returns 24, the button is 24 by 24 pixels.
HRESULT CContainerActionsWidget::SetupButtons() {
    for (const ButtonRow& row : kButtons) {
        QAbstractButton* button =
            row.tool ? static_cast<QAbstractButton*>(findChild<QToolButton*>(row.name))
                     : static_cast<QAbstractButton*>(findChild<QPushButton*>(row.name));
        if (!button)
            return E_QT_OBJECT_NOT_FOUND;
        const int side = int(ScaleForScreen(row.tool ? 20 : 16));
        const QSize size(side, side);
        QIcon icon;
        // A missing picture leaves the button without an icon, not the tab unbuilt.
        if (SUCCEEDED(LoadIconFromResource(row.icon, &icon)))
            button->setIcon(icon);
        button->setIconSize(size);
        if (!row.tool)
            button->setFixedSize(size);
        const QString text = CatalogueText(row.textId);
        button->setToolTip(text);
        // The navigation buttons show only an icon: a screen reader names
        // them by the tool tip's text.
        button->setAccessibleName(text);
        if (row.tool)
            button->setText(text);
        // The old-style connection uses pressed(), so the action fires on mouse press, not on
        // release.
        connect(button, SIGNAL(pressed()), this, row.slot);
        // The button is enabled when row.enabled holds and the row is not both writable-only and
        // on a read-only container. For example, addButton on a read-only container gives true &&
        // !(true && 1), which is false.
        button->setEnabled(row.enabled && !(row.writable && m_readOnly));
    }
    return S_OK;
}

HRESULT CContainerActionsWidget::CreateItemsWidget() {
    auto* layout = findChild<QVBoxLayout*>(QStringLiteral("verticalLayout"));
    if (!layout)
        return E_QT_OBJECT_NOT_FOUND;
    // Parented to this widget, yet deleted explicitly in the destructor before the instance.
    m_items = new (std::nothrow) CContainerItemsWidget(this);
    if (!m_items)
        return E_OUTOFMEMORY;
    HRESULT hr = m_items->Init();
    if (FAILED(hr))
        return hr;
    connect(m_items, &CContainerItemsWidget::folderChanged, this,
            &CContainerActionsWidget::_on_folderChanged_triggered);
    connect(m_items, &CContainerItemsWidget::contextMenuAsked, this,
            &CContainerActionsWidget::_on_contextMenuAsked_triggered);
    // The items widget's processing signal is forwarded as this widget's own signal.
    connect(m_items, &CContainerItemsWidget::processing, this,
            &CContainerActionsWidget::processing);

    // Reads the view mode from the per-user ViewMode value, defaulting to 2 (icons) when the key
    // or value is missing. Any stored value other than 1 or 2 applies neither mode, leaving both
    // view buttons as SetupButtons set them.
    DWORD mode = 2;
    RegKeyHandle key;
    RegKeyInit(&key);
    if (SUCCEEDED(RegKeyCreate(&key, kRegRootUserProduct, L"KEP\\Browser", kRegReadWrite))) {
        DWORD stored = 0;
        if (SUCCEEDED(RegValueGetDword(&key, L"ViewMode", &stored)))
            mode = stored;
        RegKeyClose(&key);
    }
    // The view handlers also switch the two view buttons, which works because SetupButtons has
    // already run.
    if (mode == 1)
        _on_actionViewList_triggered();
    else if (mode == 2)
        _on_actionViewIcons_triggered();

    // The read-only banner goes above the items. If it cannot be created, the tab is still built
    // without it.
    if (m_readOnly) {
        CMessage* banner = nullptr;
        if (SUCCEEDED(CreateMessageById(this, eMessageInformation, kReadOnlyBanner,
                                        kMessageButtonClose, &banner))) {
            banner->setObjectName(QStringLiteral("readOnlyBanner"));
            // The lambda captures the banner pointer, so the close handler hides and frees exactly
            // that banner.
            connect(banner, &CMessage::buttonCloseClicked, this,
                    [this, banner]() { _on_buttonCloseClicked_triggered(banner); });
            layout->addWidget(banner);
        }
    }
    // Added last with stretch 1, so the items widget takes the spare height below the banner.
    m_items->Reset();
    layout->addWidget(m_items, 1);
    return S_OK;
}

// Puts two buttons inside the line edit through a layout on it. The text margins reserve the
// button size plus 9 pixels on each side; if ScaleForScreen(14) returns 14, the left margin is 23.
HRESULT CContainerActionsWidget::SetupSearchField() {
    m_search = findChild<QLineEdit*>(QStringLiteral("searchLineEdit"));
    if (!m_search)
        return E_QT_OBJECT_NOT_FOUND;
    m_search->setPlaceholderText(CatalogueText(kSearch));
    // The placeholder is no name: a screen reader reads it as a description.
    m_search->setAccessibleName(CatalogueText(kSearch));
    m_search->setProperty("class", QStringLiteral("customLineEdit"));
    m_search->setAttribute(Qt::WA_MacShowFocusRect, false);

    const int searchSide = int(ScaleForScreen(14));
    m_searchButton = MakeSearchFieldButton(m_search, QStringLiteral("searchButton"),
                                           CatalogueText(kSearch), 43, searchSide);
    const int clearSide = int(ScaleForScreen(10));
    m_clearButton = MakeSearchFieldButton(m_search, QStringLiteral("clearButton"),
                                          CatalogueText(kClearTip), 44, clearSide);
    // The clear button stays hidden until the user types text.
    m_clearButton->hide();

    const QMargins margins = m_search->textMargins();
    m_search->setTextMargins(searchSide + 9, margins.top(), clearSide + 9, margins.bottom());
    auto* layout = new QHBoxLayout(m_search);
    layout->setSpacing(0);
    layout->setContentsMargins(2, 0, 2, 0);
    layout->addWidget(m_searchButton);
    layout->addStretch();
    layout->addWidget(m_clearButton);

    // The search button and Enter both run the same search.
    connect(m_searchButton, &QPushButton::clicked, this,
            &CContainerActionsWidget::_on_searchLineEditReturnPressed);
    connect(m_search, &QLineEdit::returnPressed, this,
            &CContainerActionsWidget::_on_searchLineEditReturnPressed);
    connect(m_clearButton, &QPushButton::clicked, this,
            &CContainerActionsWidget::_on_searchLineEditCancelPressed);
    // textEdited fires only for user edits, not for setText. Restoring a search's text in
    // _on_folderChanged_triggered therefore does not cancel that search.
    connect(m_search, &QLineEdit::textEdited, this,
            &CContainerActionsWidget::_on_searchLineEditTextEdited);
    return S_OK;
}

// Each shortcut uses WindowShortcut, so it fires whenever this tab's window is active, wherever
// the focus is inside it.
void CContainerActionsWidget::CreateShortcuts() {
    for (const ShortcutRow& row : kShortcuts) {
        auto* shortcut = new QShortcut(QKeySequence(tr(row.key)), this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, SIGNAL(activated()), this, row.slot);
    }
}

// Looks the manager up anew by m_id on each call. It returns E_NOT_INITIALIZED before Setup stores
// the instance, and E_NOTFOUND when the lookup succeeds but yields no manager.
HRESULT CContainerActionsWidget::Manager(CVynManager** manager) const {
    *manager = nullptr;
    if (!m_instance)
        return E_NOT_INITIALIZED;
    HRESULT hr = CVynManagerHandler::Instance()->FindManager(&m_id, manager);
    if (SUCCEEDED(hr) && !*manager)
        hr = E_NOTFOUND;
    return hr;
}

// Returns a borrowed pointer, null before CreateItemsWidget; this widget keeps ownership.
HRESULT CContainerActionsWidget::GetItemsWidget(CContainerItemsWidget** widget) {
    if (!widget)
        return E_INVALIDARG;
    *widget = m_items;
    return S_OK;
}

// Returns a borrowed pointer; the destructor deletes the instance.
HRESULT CContainerActionsWidget::GetContainerInstance(CContainerInstance** instance) {
    if (!instance)
        return E_INVALIDARG;
    *instance = m_instance;
    return S_OK;
}

// The caller frees *path with free(). A location without a path counts as the root "/".
HRESULT CContainerActionsWidget::GetCurrentFolderPath(WCHAR** path) {
    if (!path)
        return E_INVALIDARG;
    *path = nullptr;
    if (!m_items)
        return E_NOT_INITIALIZED;
    CBrowseLocation* location = nullptr;
    HRESULT hr = m_items->GetCurrentLocation(&location);
    if (FAILED(hr))
        return hr;
    *path = wcsdup(location->GetPath() ? location->GetPath() : L"/");
    return *path ? S_OK : E_OUTOFMEMORY;
}

// Applies every catalogue text again: labels, button tips and texts, search field and location bar
// names. It rebuilds the location bar by replaying _on_folderChanged_triggered, because during a
// search that text begins with a catalogue prefix.
HRESULT CContainerActionsWidget::SetTexts() {
    HRESULT hr = SetGroupLabels();
    if (FAILED(hr))
        return hr;
    for (const ButtonRow& row : kButtons) {
        auto* button = findChild<QAbstractButton*>(QLatin1String(row.name));
        if (!button)
            return E_QT_OBJECT_NOT_FOUND;
        const QString text = CatalogueText(row.textId);
        button->setToolTip(text);
        button->setAccessibleName(text);
        if (row.tool)
            button->setText(text);
    }
    if (!m_items || !m_search)
        return E_QT_OBJECT_NOT_FOUND;
    CBrowseLocation* location = nullptr;
    if (SUCCEEDED(m_items->GetCurrentLocation(&location))) {
        QModelIndex index;
        if (location->GetModel())
            location->GetModel()->FindIndex(location->GetPath(), &index);
        _on_folderChanged_triggered(index);
    }
    m_search->setPlaceholderText(CatalogueText(kSearch));
    m_search->setAccessibleName(CatalogueText(kSearch));
    if (auto* path = findChild<QLineEdit*>(QStringLiteral("currentPathLineEdit")))
        path->setAccessibleName(CatalogueText(kLocation));
    m_searchButton->setToolTip(CatalogueText(kSearch));
    m_searchButton->setAccessibleName(CatalogueText(kSearch));
    m_clearButton->setToolTip(CatalogueText(kClearTip));
    m_clearButton->setAccessibleName(CatalogueText(kClearTip));
    // The items widget's own texts are set last, and its result is the call's result.
    return m_items->SetTexts();
}

// Walks a table of pointers to member functions. A failed Can call leaves can at 0, and only
// exactly 1 enables a button.
HRESULT CContainerActionsWidget::UpdateNavigationButtons() {
    if (!m_items)
        return E_NOT_INITIALIZED;
    struct {
        const char* name;
        HRESULT (CContainerItemsWidget::*can)(DWORD*);
    } rows[] = {{"previousButton", &CContainerItemsWidget::CanGoPrevious},
                {"nextButton", &CContainerItemsWidget::CanGoNext},
                {"parentButton", &CContainerItemsWidget::CanGoUp}};
    for (const auto& row : rows) {
        auto* button = findChild<QPushButton*>(QLatin1String(row.name));
        if (!button)
            return E_QT_OBJECT_NOT_FOUND;
        DWORD can = 0;
        (m_items->*row.can)(&can);
        button->setEnabled(can == 1);
    }
    return S_OK;
}

void CContainerActionsWidget::on_updateWatermark_triggered() {
    UpdateWatermark();
}

// Checks the settings first, so disabled watermarks return before the manager is looked up. The
// exported file exists only during SetWatermarkFile: it is removed from disk and its path freed
// right after.
HRESULT CContainerActionsWidget::UpdateWatermark() {
    if (WatermarksDisabled())
        return kWatermarksDisabled;
    if (!m_items)
        return E_NOT_INITIALIZED;
    CVynManager* manager = nullptr;
    HRESULT hr = Manager(&manager);
    if (FAILED(hr))
        return hr;
    WCHAR* file = nullptr;
    hr = manager->ExportWatermark(&file);
    if (SUCCEEDED(hr)) {
        m_items->SetWatermarkFile(file);
        RemoveFileIfExists(file);
        free(file);
        return S_OK;
    }
    // A container without a watermark shows the default resource instead, and the call still
    // succeeds.
    if (hr == kNoWatermark) {
        m_items->SetWatermarkResource(kResDefaultWatermark);
        return S_OK;
    }
    return hr;
}

// Buttons missing from the form are skipped silently.
void CContainerActionsWidget::SetAddButtonsEnabled(bool enabled) {
    for (const char* name : {"addButton", "addFolderButton", "newFolderButton"})
        if (auto* button = findChild<QToolButton*>(QLatin1String(name)))
            button->setEnabled(enabled);
}

// The clear button is shown only when the search field holds text.
void CContainerActionsWidget::ShowClearButton() {
    if (m_clearButton && m_search)
        m_clearButton->setVisible(!m_search->text().isEmpty());
}

// The index argument is not used; the state comes from the items widget's current location. In
// search mode, the location bar shows the "results in" text, a space, then the path; the search
// text is restored and adding is turned off. Otherwise the search field is cleared and adding
// follows the read-only flag.
void CContainerActionsWidget::_on_folderChanged_triggered(QModelIndex index) {
    (void)index;
    CBrowseLocation* location = nullptr;
    if (!m_items || FAILED(m_items->GetCurrentLocation(&location)))
        return;
    QString text = Q(location->GetPath());
    if (location->GetMode() == eLocationSearch) {
        text = QStringLiteral("%1 %2").arg(CatalogueText(kSearchResultsIn), text);
        if (m_search)
            m_search->setText(Q(location->GetSearchText()));
        SetAddButtonsEnabled(false);
    } else {
        if (m_search)
            m_search->clear();
        SetAddButtonsEnabled(!m_readOnly);
    }
    ShowClearButton();
    if (auto* path = findChild<QLineEdit*>(QStringLiteral("currentPathLineEdit")))
        path->setText(text);
    UpdateNavigationButtons();
}

void CContainerActionsWidget::_on_pathLineEditReturnPressed() {
    auto* path = findChild<QLineEdit*>(QStringLiteral("currentPathLineEdit"));
    if (!path || !m_items)
        return;
    // Enter on text the user has not changed (a search's "results in"
    // line among them) shows the current location again.
    QString resolved;
    // Unmodified text skips BrowseToPath and takes the non-kNoSuchItem branch through
    // E_INVALIDARG. On kNoSuchItem, the error box names resolved as BrowseToPath left it.
    const HRESULT hr =
        path->isModified() ? m_items->BrowseToPath(path->text(), &resolved) : E_INVALIDARG;
    if (SUCCEEDED(hr))
        return;
    if (hr != kNoSuchItem) {
        // Any other failure puts the current location's text back in the bar.
        _on_folderChanged_triggered(QModelIndex());
        return;
    }
    // The typed text stays, selected, for the user to correct.
    const std::wstring name = resolved.toStdWString();
    // The formatted text is freed only after the box closes.
    WCHAR* text = FormatCatalogString(kNoSuchFolderText, name.c_str());
    ErrorBoxCaptionId(this, text, kGoToFolderCaption);
    FreeCatalogString(text);
    path->setFocus();
    path->selectAll();
}

// The changed path is not used. Every change refreshes the navigation buttons and re-emits on the
// items widget.
void CContainerActionsWidget::_on_dataModified_triggered(const WCHAR* pcwzPath) {
    (void)pcwzPath;
    UpdateNavigationButtons();
    if (m_items)
        emit m_items->contentModified(FALSE);
}

void CContainerActionsWidget::_on_buttonCloseClicked_triggered(QWidget* banner) {
    if (!banner)
        return;
    banner->hide();
    // deleteLater rather than delete, because the banner's own click signal is still being
    // delivered when this runs.
    banner->deleteLater();
}

// ---- Delegating handlers ----

void CContainerActionsWidget::_on_actionOpenWith_triggered() {
    // These delegating handlers dereference m_items unchecked, so they require that
    // CreateItemsWidget has run. "Open with" and "browse" both call OpenSelection.
    m_items->OpenSelection();
}
void CContainerActionsWidget::_on_actionBrowse_triggered() {
    m_items->OpenSelection();
}
void CContainerActionsWidget::_on_actionModifyWith_triggered() {
    m_items->ModifySelection();
}
void CContainerActionsWidget::_on_actionNewFolder_triggered() {
    m_items->CreateNewFolder();
}
void CContainerActionsWidget::_on_actionDelete_triggered() {
    m_items->DeleteSelection();
}
void CContainerActionsWidget::_on_actionRename_triggered() {
    m_items->RenameSelection();
}
void CContainerActionsWidget::_on_actionSelectAll_triggered() {
    m_items->SelectAll();
}
void CContainerActionsWidget::_on_actionSelectionReverse_triggered() {
    m_items->ReverseSelection();
}
void CContainerActionsWidget::_on_actionPrevious_triggered() {
    m_items->GoPrevious();
}
void CContainerActionsWidget::_on_actionNext_triggered() {
    m_items->GoNext();
}
void CContainerActionsWidget::_on_actionUpper_triggered() {
    m_items->GoUp();
}

// ---- File objects ----

HRESULT CContainerActionsWidget::ContainerObject(const WCHAR* path, BOOL refresh,
                                                 CAbstractFile** file) {
    *file = nullptr;
    // Builds a file object for a path inside the container, tied to this tab's manager. With
    // refresh TRUE its state is read before it is handed out, and the caller owns *file.
    CVynManager* manager = nullptr;
    HRESULT hr = Manager(&manager);
    if (FAILED(hr))
        return hr;
    CAbstractFile* made = nullptr;
    hr = CFileManager::Instance()->CreateFileObject(path, eFileObjectContainer, &made);
    if (FAILED(hr))
        return hr;
    made->SetManager(manager);
    return FinishFileObject(made, refresh, file);
}

HRESULT CContainerActionsWidget::ContainerObjects(const QList<WCHAR*>& paths,
                                                  QList<CAbstractFile*>* files) {
    // Stops at the first failure. Objects appended before it stay in *files, for the caller's
    // FileList to delete.
    for (const WCHAR* path : paths) {
        CAbstractFile* file = nullptr;
        HRESULT hr = ContainerObject(path, TRUE, &file);
        if (FAILED(hr))
            return hr;
        files->append(file);
    }
    return S_OK;
}

HRESULT CContainerActionsWidget::LocalObject(const QString& path, BOOL refresh,
                                             CAbstractFile** file) {
    *file = nullptr;
    // The path is converted to native separators first; on Windows, "C:/data/a.txt" becomes
    // "C:\data\a.txt". The wide copy is freed right after CreateFileObject.
    WCHAR* wide = nullptr;
    HRESULT hr = QStringToWide(QDir::toNativeSeparators(path), &wide);
    if (FAILED(hr))
        return hr;
    CAbstractFile* made = nullptr;
    hr = CFileManager::Instance()->CreateFileObject(wide, eFileObjectDisk, &made);
    free(wide);
    if (FAILED(hr))
        return hr;
    return FinishFileObject(made, refresh, file);
}

// ---- Adding ----

HRESULT CContainerActionsWidget::AddSources(const QList<CAbstractFile*>* sources) {
    // The destination is the current folder as a container object, not refreshed. holder deletes
    // it when CopyItems returns, while the sources stay with the caller.
    WCHAR* folder = nullptr;
    HRESULT hr = GetCurrentFolderPath(&folder);
    if (FAILED(hr))
        return hr;
    CAbstractFile* destination = nullptr;
    hr = ContainerObject(folder, FALSE, &destination);
    free(folder);
    if (FAILED(hr))
        return hr;
    std::unique_ptr<CAbstractFile> holder(destination);
    return CFileManager::Instance()->CopyItems(sources, destination, &m_id, FALSE);
}

HRESULT CContainerActionsWidget::AddFiles() {
    const QString title = CatalogueText(kAddFilesTitle);
    const QStringList filters{CatalogueText(kAllFiles)};
    QStringList paths;
    HRESULT hr =
        GetOpenFileNamesGuiThreadSafe(this, &title, &filters, nullptr, L"AddFiles", &paths);
    if (FAILED(hr))
        return hr;
    // Each chosen file becomes a refreshed disk object. The first one that fails stops the add
    // before anything is copied.
    FileList sources;
    for (const QString& path : paths) {
        CAbstractFile* file = nullptr;
        hr = LocalObject(path, TRUE, &file);
        if (FAILED(hr))
            return hr;
        sources.files.append(file);
    }
    return AddSources(&sources.files);
}

HRESULT CContainerActionsWidget::AddFolder() {
    const QString title = CatalogueText(kAddFolderTitle);
    QString folder;
    HRESULT hr =
        GetExistingDirectoryGuiThreadSafe(m_parentWindow, &title, nullptr, L"AddFolder", &folder);
    if (FAILED(hr))
        return hr;
    FileList sources;
    CAbstractFile* file = nullptr;
    hr = LocalObject(folder, TRUE, &file);
    if (FAILED(hr))
        return hr;
    sources.files.append(file);
    return AddSources(&sources.files);
}

// The result goes to ShowHResultMessage even on success; that helper decides what, if anything, to
// show.
void CContainerActionsWidget::_on_actionAdd_triggered() {
    ShowHResultMessage(AddFiles(), m_parentWindow, kAddCaption, L"", kAddText);
}

void CContainerActionsWidget::_on_actionAddFolder_triggered() {
    ShowHResultMessage(AddFolder(), m_parentWindow, kAddCaption, L"", kAddText);
}

// ---- Extracting ----

HRESULT CContainerActionsWidget::ExtractFiles(const QList<CAbstractFile*>* files) {
    const QString title = CatalogueText(kExtractTitle);
    QString folder;
    HRESULT hr = GetExistingDirectoryGuiThreadSafe(m_parentWindow, &title, nullptr, L"ExtractFiles",
                                                   &folder);
    if (FAILED(hr))
        return hr;
    // The target folder is not refreshed. The failure list and count are read from the file
    // manager whatever CopyItems returned.
    CAbstractFile* target = nullptr;
    hr = LocalObject(folder, FALSE, &target);
    if (FAILED(hr))
        return hr;
    std::unique_ptr<CAbstractFile> holder(target);
    CFileManager* manager = CFileManager::Instance();
    hr = manager->CopyItems(files, target, &m_id, FALSE);
    manager->GetExtractReport(&m_extractFailed, &m_extracted);
    return hr;
}

HRESULT CContainerActionsWidget::ExtractSelection() {
    // Clears the previous report first, so an early failure does not show another extraction's
    // names.
    m_extractFailed.clear();
    m_extracted = 0;
    WideList paths;
    HRESULT hr = m_items->GetSelectedPaths(&paths.list);
    if (FAILED(hr))
        return hr;
    FileList files;
    hr = ContainerObjects(paths.list, &files.files);
    if (FAILED(hr))
        return hr;
    return ExtractFiles(&files.files);
}

HRESULT CContainerActionsWidget::ExtractAll() {
    m_extractFailed.clear();
    m_extracted = 0;
    CVynManager* manager = nullptr;
    HRESULT hr = Manager(&manager);
    if (FAILED(hr))
        return hr;
    CBrowseLocation* location = nullptr;
    hr = m_items->GetCurrentLocation(&location);
    if (FAILED(hr))
        return hr;
    WideList paths;
    // In search mode, only the search results are extracted, taken from the CModelSearch behind
    // the location's model. Otherwise the whole current folder is listed.
    if (location->GetMode() == eLocationSearch) {
        QAbstractItemModel* qt = nullptr;
        hr = location->GetModel() ? location->GetModel()->GetModel(&qt) : E_NOT_INITIALIZED;
        if (FAILED(hr))
            return hr;
        // A location model that is not a CModelSearch gives E_UNEXPECTED.
        auto* search = qobject_cast<CModelSearch*>(qt);
        if (!search)
            return E_UNEXPECTED;
        QStringList results;
        hr = search->GetPaths(&results);
        if (FAILED(hr))
            return hr;
        for (const QString& result : results) {
            WCHAR* wide = nullptr;
            hr = QStringToWide(result, &wide);
            if (FAILED(hr))
                return hr;
            paths.list.append(wide);
        }
    } else {
        hr = manager->ListFolder(location->GetPath(), &paths.list);
        if (FAILED(hr))
            return hr;
    }
    FileList files;
    hr = ContainerObjects(paths.list, &files.files);
    if (FAILED(hr))
        return hr;
    return ExtractFiles(&files.files);
}

// Success, or a failure with no named items, gets the plain message. Otherwise up to 10 failed
// names are shown with the extracted count; with 13 failures, 10 names are listed and the "more"
// text is formatted with 3.
void CContainerActionsWidget::ShowExtractResult(HRESULT hr) {
    if (SUCCEEDED(hr) || m_extractFailed.isEmpty()) {
        ShowHResultMessage(hr, m_parentWindow, kExtractCaption, L"", kExtractText);
        return;
    }
    QStringList lines = m_extractFailed.mid(0, kExtractFailedShown);
    if (m_extractFailed.size() > kExtractFailedShown) {
        WCHAR* more = FormatCatalogString(
            kExtractMoreText, static_cast<unsigned>(m_extractFailed.size() - kExtractFailedShown));
        // If formatting fails, an empty line stands in for the count line.
        lines.append(more ? QString::fromWCharArray(more) : QString());
        FreeCatalogString(more);
    }
    const std::wstring list = lines.join(QLatin1Char('\n')).toStdWString();
    ShowHResultMessage(hr, m_parentWindow, kExtractCaption, L"", kExtractPartialText,
                       static_cast<unsigned>(m_extracted), list.c_str());
}

void CContainerActionsWidget::_on_actionExtract_triggered() {
    ShowExtractResult(ExtractSelection());
}

void CContainerActionsWidget::_on_actionExtractAll_triggered() {
    ShowExtractResult(ExtractAll());
}

// ---- Container-wide actions ----

HRESULT CContainerActionsWidget::EmptyContainer() {
    // Deletes every item listed under the root "/" under a busy cursor, with the dataModified
    // connection cut so there is one refresh at the end instead of one per item.
    CVynManager* manager = nullptr;
    HRESULT hr = Manager(&manager);
    if (FAILED(hr))
        return hr;
    BusyCursor busy(m_parentWindow);
    // One refresh at the end instead of one per deleted item.
    disconnect(manager, &CVynManager::dataModified, this,
               &CContainerActionsWidget::_on_dataModified_triggered);
    WideList paths;
    FileList files;
    hr = manager->ListFolder(L"/", &paths.list);
    if (SUCCEEDED(hr))
        hr = ContainerObjects(paths.list, &files.files);
    if (SUCCEEDED(hr))
        hr = CFileManager::Instance()->DeleteItems(&files.files, FALSE, TRUE, &m_id);
    // Reconnects on every path, even after a failed listing or delete. UniqueConnection prevents a
    // second connection.
    connect(manager, &CVynManager::dataModified, this,
            &CContainerActionsWidget::_on_dataModified_triggered, Qt::UniqueConnection);
    // The navigation buttons are refreshed by hand because the slot was off during the delete; a
    // failure skips this refresh.
    if (SUCCEEDED(hr))
        UpdateNavigationButtons();
    return hr;
}

void CContainerActionsWidget::_on_actionEmptyContainer_triggered() {
    ShowHResultMessage(EmptyContainer(), m_parentWindow, kEmptyCaption, L"", kEmptyText);
}

void CContainerActionsWidget::_on_actionCompactContainer_triggered() {
    CVynManager* manager = nullptr;
    HRESULT hr = Manager(&manager);
    if (SUCCEEDED(hr)) {
        // The busy cursor's scope ends before the message box, so the arrow cursor is back when
        // the box shows.
        BusyCursor busy(m_parentWindow);
        hr = manager->Reopen();
    }
    ShowHResultMessage(hr, m_parentWindow, kCompactCaption, L"", kCompactText);
}

void CContainerActionsWidget::_on_actionAccessList_triggered() {
    // Each of the three dialog handlers does nothing unless RegisterContainerTabDialogs supplied
    // its callback.
    if (g_dialogs.accessList)
        g_dialogs.accessList(m_parentWindow);
}

void CContainerActionsWidget::_on_actionProperties_triggered() {
    if (g_dialogs.properties)
        g_dialogs.properties(m_parentWindow);
}

void CContainerActionsWidget::_on_actionShare_triggered() {
    if (g_dialogs.share)
        g_dialogs.share(m_parentWindow);
}

// Refuses in order: no manager, watermarks disabled in settings, no extended format, then a forced
// flag from the encryption info. Each refusal has its own code. The picker starts in the
// watermarks folder, or in none if that folder cannot be found.
HRESULT CContainerActionsWidget::BrandImage() {
    CVynManager* manager = nullptr;
    HRESULT hr = Manager(&manager);
    if (FAILED(hr))
        return hr;
    if (WatermarksDisabled())
        return kWatermarksDisabled;
    if (!manager->HasExtendedFormat())
        return kNoWatermarkRoom;
    BOOL forced = FALSE;
    hr = manager->GetEncryptionInfo(nullptr, nullptr, nullptr, nullptr, &forced);
    if (FAILED(hr))
        return hr;
    if (forced)
        return kWatermarkForced;
    WCHAR* dir = nullptr;
    QString folder;
    if (SUCCEEDED(GetWatermarksDir(&dir))) {
        folder = QDir::cleanPath(Q(dir));
        free(dir);
    }
    const QString title = CatalogueText(kWatermarkTitle);
    const QStringList filters{CatalogueText(kImageFilter), CatalogueText(kAllFiles)};
    QString path;
    hr = GetOpenFileNameGuiThreadSafe(m_parentWindow, &title, &filters, &folder,
                                      L"KEP\\SelectWatermarkFiles", &path);
    if (FAILED(hr))
        return hr;
    WCHAR* wide = nullptr;
    hr = QStringToWide(path, &wide);
    if (FAILED(hr))
        return hr;
    hr = manager->SetWatermark(wide);
    free(wide);
    if (FAILED(hr))
        return hr;
    // Exports the new watermark so the view shows it at once; the result is ignored, since the
    // watermark is already stored.
    UpdateWatermark();
    return S_OK;
}

void CContainerActionsWidget::_on_actionBrandImage_triggered() {
    ShowHResultMessage(BrandImage(), m_parentWindow, kWatermarkCaption, L"", kWatermarkText);
}

// ---- Clipboard ----

void CContainerActionsWidget::_on_actionCut_triggered() {
    // Cut passes action 2 and copy passes action 1. FileList deletes the file objects when the
    // handler returns, and an empty selection leaves the clipboard alone.
    FileList files;
    if (SUCCEEDED(m_items->GetSelectedFileObjects(&files.files)) && !files.files.isEmpty())
        SetClipboardFiles(&files.files, 2, &m_id);
}

void CContainerActionsWidget::_on_actionCopy_triggered() {
    FileList files;
    if (SUCCEEDED(m_items->GetSelectedFileObjects(&files.files)) && !files.files.isEmpty())
        SetClipboardFiles(&files.files, 1, &m_id);
}

HRESULT CContainerActionsWidget::Paste() {
    CBrowseLocation* location = nullptr;
    HRESULT hr = m_items->GetCurrentLocation(&location);
    if (FAILED(hr))
        return hr;
    // During a search there is no folder to paste into, so paste does nothing and reports success.
    if (location->GetMode() == eLocationSearch)
        return S_OK;
    DWORD has = 0;
    const QMimeData* data = QApplication::clipboard()->mimeData();
    // S_FALSE means there is nothing to paste; the paste handler shows an information box instead
    // of an error.
    if (!data || FAILED(HasFileData(data, &has)) || !has)
        return S_FALSE;
    CAbstractFile* destination = nullptr;
    hr = ContainerObject(location->GetPath(), FALSE, &destination);
    if (FAILED(hr))
        return hr;
    std::unique_ptr<CAbstractFile> holder(destination);
    FileList files;
    int action = 0;
    GUID source = {};
    hr = GetClipboardFiles(&files.files, &action, &source);
    if (FAILED(hr))
        return hr;
    if (files.files.isEmpty())
        return S_FALSE;
    // A cut moves the items and clears the clipboard on success, so a second paste cannot move
    // them again. Any other action copies.
    if (action == eClipboardCut) {
        hr = CFileManager::Instance()->MoveItems(&files.files, destination, &m_id, FALSE);
        if (SUCCEEDED(hr))
            QApplication::clipboard()->clear();
        return hr;
    }
    return CFileManager::Instance()->CopyItems(&files.files, destination, &m_id, FALSE);
}

void CContainerActionsWidget::_on_actionPaste_triggered() {
    const HRESULT hr = Paste();
    if (hr == S_FALSE)
        MessageBoxById(m_parentWindow, kPasteNothingText, kPasteCaptionPlain,
                       kMbOk | kMbIconInformation);
    else
        ShowHResultMessage(hr, m_parentWindow, kPasteCaption, L"", kPasteText);
}

// ---- View modes and searches ----

void CContainerActionsWidget::_on_actionViewList_triggered() {
    // On success, the button for the mode just chosen is turned off and the other one on. A failed
    // SetViewMode leaves both buttons as they were.
    if (FAILED(m_items->SetViewMode(1)))
        return;
    if (auto* list = findChild<QToolButton*>(QStringLiteral("viewListButton")))
        list->setEnabled(false);
    if (auto* icons = findChild<QToolButton*>(QStringLiteral("viewIconsButton")))
        icons->setEnabled(true);
}

void CContainerActionsWidget::_on_actionViewIcons_triggered() {
    if (FAILED(m_items->SetViewMode(2)))
        return;
    if (auto* list = findChild<QToolButton*>(QStringLiteral("viewListButton")))
        list->setEnabled(true);
    if (auto* icons = findChild<QToolButton*>(QStringLiteral("viewIconsButton")))
        icons->setEnabled(false);
}

void CContainerActionsWidget::_on_searchLineEditTextEdited(QString text) {
    // Emptying the field by hand cancels the search, just as the clear button does.
    if (text.isEmpty()) {
        m_items->on_actionSearchEdit_canceled();
        m_clearButton->hide();
    } else {
        m_clearButton->show();
    }
}

void CContainerActionsWidget::_on_searchLineEditReturnPressed() {
    WCHAR* text = nullptr;
    // The wide copy of the search text is freed after on_actionSearch returns.
    if (FAILED(QStringToWide(m_search->text(), &text)))
        return;
    m_items->on_actionSearch(text, FALSE);
    free(text);
}

void CContainerActionsWidget::_on_searchLineEditCancelPressed() {
    m_search->clear();
    m_clearButton->hide();
    m_items->on_actionSearchEdit_canceled();
}

void CContainerActionsWidget::_on_searchLineEditFocus() {
    m_search->setFocus(Qt::OtherFocusReason);
}

// ---- Context menu ----

void CContainerActionsWidget::_on_contextMenuAsked_triggered(const QContextMenuEvent* pEvent) {
    // If the manager, selection or location cannot be read, no menu appears. Entries depend on the
    // number of selected items n and on search mode. Write actions get ro as their last argument,
    // the others 0.
    if (!pEvent || !m_items)
        return;
    CVynManager* manager = nullptr;
    CBrowseLocation* location = nullptr;
    WideList selected;
    if (FAILED(Manager(&manager)) || FAILED(m_items->GetSelectedPaths(&selected.list)) ||
        FAILED(m_items->GetCurrentLocation(&location)))
        return;
    const int n = selected.list.size();
    const bool inSearch = location->GetMode() == eLocationSearch;
    const int ro = m_readOnly ? 1 : 0;
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("containerContextMenu"));
    if (n == 1) {
        DWORD folder = 0;
        // IsFolder's result is not checked; on failure folder stays 0 and the item is offered as a
        // file.
        manager->IsFolder(selected.list.first(), &folder);
        if (folder) {
            menu.addSeparator();
            AddMenuActionById(this, &menu, kBrowse, SLOT(_on_actionBrowse_triggered()), 0);
            menu.addSeparator();
        } else {
            // Settings decide whether "open with", "modify with" or both are offered for a single
            // file.
            const uint32_t mode = OpenMode();
            if (mode != eOpenModeModifyOnly)
                AddMenuActionById(this, &menu, kOpenWith, SLOT(_on_actionOpenWith_triggered()), 0);
            if (mode != eOpenModeOpenOnly)
                AddMenuActionById(this, &menu, kModifyWith, SLOT(_on_actionModifyWith_triggered()),
                                  ro);
            menu.addSeparator();
        }
        AddMenuActionById(this, &menu, kExtract, SLOT(_on_actionExtract_triggered()), 0);
    } else if (n == 0) {
        menu.addSeparator();
        QMenu* display = menu.addMenu(CatalogueText(kDisplay));
        AddMenuActionById(this, display, kViewList, SLOT(_on_actionViewList_triggered()), 0);
        AddMenuActionById(this, display, kViewIcons, SLOT(_on_actionViewIcons_triggered()), 0);
        menu.addSeparator();
        // Adding, new folder and emptying are left out during a search, since a search location is
        // not a folder.
        if (!inSearch) {
            AddMenuActionById(this, &menu, kNewFolder, SLOT(_on_actionNewFolder_triggered()), ro);
            AddMenuActionById(this, &menu, kAddFiles, SLOT(_on_actionAdd_triggered()), ro);
            AddMenuActionById(this, &menu, kAddFolder, SLOT(_on_actionAddFolder_triggered()), ro);
        }
        AddMenuActionById(this, &menu, kExtractAll, SLOT(_on_actionExtractAll_triggered()), 0);
        if (!inSearch)
            AddMenuActionById(this, &menu, kEmpty, SLOT(_on_actionEmptyContainer_triggered()), ro);
    } else {
        menu.addSeparator();
        AddMenuActionById(this, &menu, kExtract, SLOT(_on_actionExtract_triggered()), 0);
    }
    menu.addSeparator();
    if (n > 0) {
        AddMenuActionById(this, &menu, kCut, SLOT(_on_actionCut_triggered()), 0);
        AddMenuActionById(this, &menu, kCopy, SLOT(_on_actionCopy_triggered()), 0);
        menu.addSeparator();
    }
    DWORD has = 0;
    // Paste is offered whenever the clipboard holds file data, whatever the selection.
    if (SUCCEEDED(HasFileData(QApplication::clipboard()->mimeData(), &has)) && has) {
        AddMenuActionById(this, &menu, kPaste, SLOT(_on_actionPaste_triggered()), ro);
        menu.addSeparator();
    }
    if (n == 0) {
        AddMenuActionById(this, &menu, kAccessList, SLOT(_on_actionAccessList_triggered()), 0);
        AddMenuActionById(this, &menu, kProperties, SLOT(_on_actionProperties_triggered()), 0);
        menu.addSeparator();
    } else {
        if (!inSearch)
            AddMenuActionById(this, &menu, kDelete, SLOT(_on_actionDelete_triggered()), ro);
        if (n == 1)
            AddMenuActionById(this, &menu, kRename, SLOT(_on_actionRename_triggered()), ro);
    }
    // A test runner receives the menu in place of the modal exec.
    if (g_menuRunner)
        g_menuRunner(&menu, pEvent->globalPos());
    else
        menu.exec(pEvent->globalPos());
}
