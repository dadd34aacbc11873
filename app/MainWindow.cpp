/*
 * Builds and drives the main form. Setup loads the form from a resource, applies the application
 * style sheet and puts the views manager in the form's centre. It then reads the inactivity
 * settings, wires the menus, start page, container tabs and shortcuts to the controller's slots,
 * and sets the left tool bar's icons and texts. Each slot answers one button or signal by opening
 * a container tab, a dialog or a web page, or by moving menus and views. The inactivity timer is
 * shared state: a created tab, an ended progress bar and a finished sealing start it; removing the
 * last tab and starting a progress bar stop it; input restarts it while it runs; and its timeout
 * asks the tabs to seal.
 */
#include "app/MainWindow.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QFileInfo>
#include <QMainWindow>
#include <QShortcut>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>

#include <cstdlib>
#include <memory>
#include <utility>

#include "app/ContainerTabsWidget.h"
#include "app/HowToDialogs.h"
#include "app/Launcher.h"
#include "app/OptionsDialog.h"
#include "app/UpdateCheck.h"
#include "app/ViewsManager.h"
#include "app/internal/MainWindowSeams.h"
#include "config/apppaths.h"
#include "config/appsettings.h"
#include "config/product.h"
#include "runtime/catalogue.h"
#include "runtime/fileutil.h"
#include "runtime/paths.h"
#include "runtime/securewipe.h"
#include "runtime/status.h"
#include "runtime/tempfiles.h"
#include "widgets/About2Dlg.h"
#include "widgets/LicensesDialog.h"
#include "widgets/MessageBox.h"
#include "widgets/QtUIHelpers.h"
#include "widgets/WaitProcessDialog.h"

namespace {

// Resource ids of the form Setup builds, of the style sheet it applies to the whole application,
// and of the one it hands to the wait dialogs.
constexpr int kResFormMainWindow = 0x63;
constexpr int kResStyleMainWindow = 0x6E;
constexpr int kResStyleWaitDialog = 0x74;

// Catalogue text ids for the message boxes' texts and captions and for the licenses dialog.
constexpr uint32_t kTextUserGuideCaption = 0x110081;
constexpr uint32_t kTextUserGuideMissing = 0x110082;
constexpr uint32_t kTextUserGuideNotInstalled = 0x1102DA;
constexpr uint32_t kTextUpToDate = 0x110111;
constexpr uint32_t kTextNewVersionCaption = 0x110182;
constexpr uint32_t kTextNewVersion = 0x110183;
constexpr uint32_t kTextUpdateCheckFailed = 0x110190;
constexpr uint32_t kTextUpdateCheckCaption = 0x110191;
constexpr uint32_t kTextCheckUpdates = 0x1101B5;
constexpr uint32_t kTextLicensesTitle = 0x1101B6;
constexpr uint32_t kTextProductNotice = 0x1101C9;
constexpr uint32_t kTextLanguageNotChangedCaption = 0x1101C7;
constexpr uint32_t kTextLanguageNotChanged = 0x1101C8;
constexpr uint32_t kTextErrorCode = 0x110202;
// The style passed to MessageBoxById and MessageBoxThreadSafe for the up-to-date and new-version
// notices.
constexpr unsigned kMessageBoxInformation = 0x40;

// The settings give the inactivity time in minutes, and Setup multiplies it by this, so 10 minutes
// becomes 600000 ms for the timer.
constexpr uint32_t kMinuteMs = 60000;

// The left tool bar's actions, in the order their icons and texts are set.
// The text is also the button's tool tip and accessible name: the menu icon
// says what it is, not what it shows (the about dialog has its own entry in
// the help menu).
struct ToolBarAction {
    // The QAction's object name in the form, looked up by the SetChildAction helpers and by
    // MenuIndexForAction; iconId is an image resource and textId a catalogue text.
    const char* name;
    int iconId;
    uint32_t textId;
};
// Setup sets both the image and the text of each entry; SetToolBarTexts sets only the texts again
// after a language or locale change.
const ToolBarAction kToolBarActions[] = {
    {"actionMenu", 0x12, 0x1101B4},   {"actionContainer", 0x13, 0x1101B0},
    {"actionWallet", 0x14, 0x1101BA}, {"actionOptions", 0x15, 0x1101B2},
    {"actionHelp", 0x16, 0x11002E},
};

// View indices of the views manager (start page, container tabs) and menu indices for GetMenu,
// SetMenuOpen and IsValidMenu; ConnectSignals fetches only menus 0 to 2, and the wallet menu may
// not exist.
enum : int { eViewStart = 0, eViewTabs = 1 };
enum : int { eMenuContainer = 0, eMenuSettings = 1, eMenuHelp = 2, eMenuWallet = 3 };

// The runtime calls hand out wide strings for the caller to release with free; this owner does so
// on every return path.
struct FreeDeleter {
    void operator()(WCHAR* p) const { free(p); }
};
using HeapWide = std::unique_ptr<WCHAR, FreeDeleter>;

// The default language restart starts the runtime again, without settings, with the chosen LCID.
HRESULT RestartLanguage(uint32_t flags, const WCHAR* shortId, uint32_t lcid) {
    return AppRuntimeInitNoSettings(flags, shortId, lcid);
}
// Never null: SetLanguageRestartForTesting puts the default back for a null function, so the
// language slot calls it unchecked.
LanguageRestartFn g_restartLanguage = RestartLanguage;
// Empty unless a test sets it; when it is set, OpenInTab hands every request to it and the tabs
// widget is not asked.
OpenInTabHook g_openInTab;

// The product's web site with a path below it.
QUrl WebPage(const char* path) {
    return QUrl(QString::fromLatin1(kProductWebAddress) + QLatin1String(path));
}

// Wipes and removes the folder of leftover mail replies, when it exists.
void WipeMailReplyFolder() {
    // Any failure, such as no private temp folder or a path that cannot be joined, gives up
    // silently.
    WCHAR* temp = nullptr;
    if (FAILED(GetPrivateTempDir(&temp)))
        return;
    HeapWide tempDir(temp);
    WCHAR* joined = nullptr;
    if (FAILED(PathJoin(tempDir.get(), L"MailReplyTmp", &joined)))
        return;
    HeapWide folder(joined);
    if (IsExistingDir(folder.get()))
        WipeFolderTree(folder.get(), TRUE);
}

} // namespace

void SetLanguageRestartForTesting(LanguageRestartFn restart) {
    g_restartLanguage = restart ? restart : RestartLanguage;
}

// Moving in an empty hook restores the real tab opening.
void SetOpenInTabForTesting(OpenInTabHook hook) {
    g_openInTab = std::move(hook);
}

// The timer has no parent, so the destructor deletes it. Being single-shot, each start, including
// a restart while it runs, gives at most one timeout, counted from that start.
CMainWindow::CMainWindow(QWidget* parent) : QWidget(parent) {
    m_inactivityTimer = new QTimer();
    m_inactivityTimer->setSingleShot(true);
}

CMainWindow::~CMainWindow() {
    // The launcher makes this window the application's event filter; the
    // widgets destroyed below still send events through it, and the filter
    // reads the inactivity timer. It stops filtering before anything goes.
    if (QCoreApplication* app = QCoreApplication::instance())
        app->removeEventFilter(this);
    m_inactivityEnabled = FALSE;
    m_inactivityTimer->stop();
    // The views manager is a child of the form, so deleting it first takes it out of the form's
    // children, and deleting the form does not reach it again.
    delete m_viewsManager;
    delete m_form;
    delete m_inactivityTimer;
}

// Order matters. ConnectSignals needs the form and the views manager, and it finds m_leftToolBar,
// which the icon size below uses. It connects the timeout only if m_inactivityEnabled has already
// been read from the settings. A failure leaves whatever was built in the members for the
// destructor.
HRESULT CMainWindow::Setup() {
    QMainWindow* form = nullptr;
    HRESULT hr = LoadMainWindowUiById(kResFormMainWindow, &form);
    if (FAILED(hr))
        return hr;
    // The loader may report success without a form; that counts as a missing object.
    if (!form)
        return E_QT_OBJECT_NOT_FOUND;
    m_form = form;

    hr = ApplyStyleSheet();
    if (FAILED(hr))
        return hr;
    WaitDialogSetStyleSheet(kResStyleWaitDialog);

    WCHAR* codeName = nullptr;
    hr = GetProductCodeName(&codeName);
    if (FAILED(hr))
        return hr;
    m_form->setWindowTitle(QString::fromWCharArray(codeName));
    // The code name is copied into the title before its buffer is freed; failing to get it ends
    // Setup.
    free(codeName);
    // No status bar, and right clicks on the form open no context menu.
    m_form->setStatusBar(nullptr);
    m_form->setContextMenuPolicy(Qt::NoContextMenu);

    m_viewsManager = new CViewsManager(m_form);
    hr = m_viewsManager->Init(m_form);
    if (FAILED(hr))
        return hr;
    m_form->setCentralWidget(m_viewsManager);

    // Mail reply copies left by an earlier run are wiped before the window is used; CloseDown
    // wipes the same folder again at the end.
    WipeMailReplyFolder();

    {
        // The settings object lives only in this block, and the two values are copied out. With
        // disableInactivity unset and a timer of 5 minutes, the timer gets 300000 ms.
        LoadedAppSettings loaded;
        m_inactivityEnabled = loaded.record.disableInactivity ? FALSE : TRUE;
        m_inactivityInterval = loaded.record.inactivityTimer * kMinuteMs;
    }
    // With inactivity disabled, the interval is never set and ConnectSignals leaves the timeout
    // unconnected, so nothing is sealed for lack of input.
    if (m_inactivityEnabled) {
        m_inactivityTimer->setSingleShot(true);
        m_inactivityTimer->setInterval(static_cast<int>(m_inactivityInterval));
    }

    hr = ConnectSignals();
    if (FAILED(hr))
        return hr;

    // The image goes first, then the text, and the first failure ends Setup. actionMenu is made
    // uncheckable because its trigger shows the about dialog instead of toggling a menu, so it
    // never stays pressed.
    for (const ToolBarAction& action : kToolBarActions) {
        hr = SetChildActionImageById(action.iconId, m_form, action.name);
        if (SUCCEEDED(hr))
            hr = SetChildActionIconTextById(action.textId, m_form, action.name);
        if (FAILED(hr))
            return hr;
        if (qstrcmp(action.name, "actionMenu") == 0)
            m_form->findChild<QAction*>(QLatin1String(action.name))->setCheckable(false);
    }
    // Without a wallet menu, its tool bar action is hidden.
    if (!m_viewsManager->IsValidMenu(eMenuWallet)) {
        hr = SetChildActionVisible(0, m_form, "actionWallet");
        if (FAILED(hr))
            return hr;
    }
    // A 34-pixel square, scaled for the screen.
    const int side = static_cast<int>(ScaleForScreen(34));
    m_leftToolBar->setIconSize(QSize(side, side));

    hr = RestoreGeometry();
    // A positive success code from RestoreGeometry becomes S_OK, so Setup returns 0 or a failure.
    return hr > 0 ? S_OK : hr;
}

HRESULT CMainWindow::ApplyStyleSheet() {
    BYTE* data = nullptr;
    uint32_t size = 0;
    const HRESULT hr = LoadResourceData(kResStyleMainWindow, &data, &size);
    if (FAILED(hr))
        return hr;
    QString sheet =
        QString::fromLocal8Bit(reinterpret_cast<const char*>(data), static_cast<int>(size));
    // The resource buffer is freed once it has been decoded as local 8-bit text.
    free(data);
    // The mail widgets' rules use the two smaller sizes too.
    sheet.replace(QStringLiteral("_fontsize_smaller_"), QStringLiteral("9pt"));
    sheet.replace(QStringLiteral("_fontsize_small_"), QStringLiteral("10pt"));
    sheet.replace(QStringLiteral("_fontsize_medium_"), QStringLiteral("11pt"));
    sheet.replace(QStringLiteral("_fontsize_large_"), QStringLiteral("12pt"));
    sheet.replace(QStringLiteral("_fontsize_larger_"), QStringLiteral("14pt"));
    // After the replacements, "font-size: _fontsize_medium_" reads "font-size: 11pt"; the sheet is
    // set on the whole application, not on the form alone.
    qApp->setStyleSheet(sheet);
    return S_OK;
}

HRESULT CMainWindow::ConnectSignals() {
    // Needs Setup's form and views manager; called before they exist, it returns
    // E_NOT_INITIALIZED.
    if (!m_form || !m_viewsManager)
        return E_NOT_INITIALIZED;
    m_leftToolBar = m_form->findChild<QToolBar*>(QStringLiteral("leftToolBar"));
    if (!m_leftToolBar)
        return E_QT_OBJECT_NOT_FOUND;
    connect(m_leftToolBar, SIGNAL(actionTriggered(QAction*)), this,
            SLOT(_on_actionLeftMenuActionTriggered(QAction*)));

    // Indexed by menu number: 0 container, 1 settings, 2 help; no connection here goes to the
    // wallet menu.
    QWidget* menus[3] = {};
    for (int index = eMenuContainer; index <= eMenuHelp; ++index) {
        const HRESULT hr = m_viewsManager->GetMenu(index, &menus[index]);
        if (FAILED(hr))
            return hr;
    }
    QWidget* start = nullptr;
    QWidget* tabsView = nullptr;
    HRESULT hr = m_viewsManager->GetView(eViewStart, &start);
    if (SUCCEEDED(hr))
        hr = m_viewsManager->GetView(eViewTabs, &tabsView);
    if (FAILED(hr))
        return hr;
    // View 1 must be the container tabs widget; any other widget ends with E_UNEXPECTED.
    auto* tabs = qobject_cast<CContainerTabsWidget*>(tabsView);
    if (!tabs)
        return E_UNEXPECTED;

    // The start page's open button shares the container menu's slot, and the drop signal carries
    // the dropped paths to _on_openContainerDropAsked.
    const struct {
        QObject* sender;
        const char* signal;
        const char* slot;
    } links[] = {
        {menus[0], SIGNAL(newContainerButtonPressed()), SLOT(_on_actionNewContainer_triggered())},
        {menus[0], SIGNAL(openContainerButtonPressed()), SLOT(_on_actionOpenContainer_triggered())},
        {menus[1], SIGNAL(personalAccessButtonPressed()),
         SLOT(_on_actionOptionsPersonalAccess_triggered())},
        {menus[1], SIGNAL(advancedButtonPressed()), SLOT(_on_actionOptionsAdvanced_triggered())},
        {menus[1], SIGNAL(languageSelectionChanged(unsigned int, unsigned int)),
         SLOT(_on_actionLanguageSelection_triggered(unsigned int, unsigned int))},
        {menus[2], SIGNAL(userManualButtonPressed()), SLOT(_on_actionUserGuide_triggered())},
        {menus[2], SIGNAL(faqButtonPressed()), SLOT(_on_actionFaq_triggered())},
        {menus[2], SIGNAL(checkUpdatesButtonPressed()), SLOT(_on_actionCheckUpdates_triggered())},
        {menus[2], SIGNAL(licensesButtonPressed()), SLOT(_on_actionLicenses_triggered())},
        {menus[2], SIGNAL(aboutButtonPressed()), SLOT(_on_actionAbout_triggered())},
        {menus[2], SIGNAL(howToOpenAContainerButtonPressed()),
         SLOT(_on_actionHowToOpenAContainer_triggered())},
        {menus[2], SIGNAL(showVideoButtonPressed()), SLOT(_on_actionShowVideo_triggered())},
        {tabs, SIGNAL(createTabResult(HRESULT)), SLOT(_on_createTabResult_triggered(HRESULT))},
        {tabs, SIGNAL(lastTabRemoved()), SLOT(_on_lastTabRemoved_triggered())},
        {m_viewsManager, SIGNAL(menuHasBeenClosed()), SLOT(_on_MenuHasBeenClosed_triggered())},
        {start, SIGNAL(openContainerButtonPressed()), SLOT(_on_actionOpenContainer_triggered())},
        {start, SIGNAL(openMailButtonPressed()), SLOT(_on_actionOpenMail_triggered())},
        {start, SIGNAL(executeDropAsked(const QStringList&)),
         SLOT(_on_openContainerDropAsked(const QStringList&))},
        {m_viewsManager, SIGNAL(progressBarStarted()), SLOT(_on_progressBarStarted())},
        {m_viewsManager, SIGNAL(progressBarEnded()), SLOT(_on_progressBarEnded())},
    };
    // A connection Qt refuses, for example a sender without that signal, ends with E_FAIL; the
    // connections made before it stay.
    for (const auto& link : links) {
        if (!connect(link.sender, link.signal, this, link.slot))
            return E_FAIL;
    }
    // The seal round trip: sealContainers from the timeout goes to the tabs, and their
    // sealingFinished comes back to restart the timer.
    connect(this, &CMainWindow::sealContainers, tabs,
            &CContainerTabsWidget::on_sealContainers_triggered);
    connect(tabs, &CContainerTabsWidget::sealingFinished, this,
            &CMainWindow::_on_sealResult_Triggered);
    connect(this, SIGNAL(languageChanged()), m_viewsManager, SLOT(on_LanguageChanged_triggered()));
    if (m_inactivityEnabled)
        connect(m_inactivityTimer, SIGNAL(timeout()), this, SLOT(_on_inactivityTimeout()));

    const struct {
        const char* key;
        const char* slot;
    } shortcuts[] = {
        {QT_TR_NOOP("Ctrl+n"), SLOT(_on_actionNewContainer_triggered())},
        {QT_TR_NOOP("Ctrl+o"), SLOT(_on_actionOpenContainer_triggered())},
        {QT_TR_NOOP("Ctrl+m"), SLOT(_on_actionOpenMail_triggered())},
        {QT_TR_NOOP("F1"), SLOT(_on_actionFaq_triggered())},
        {QT_TR_NOOP("Ctrl+b"), SLOT(_on_actionAbout_triggered())},
    };
    for (const auto& shortcut : shortcuts) {
        // Each key is marked with QT_TR_NOOP and looked up with tr here, so a translation can give
        // another key. Parented to the form, the shortcuts act while its window is active and are
        // deleted with it.
        auto* made = new QShortcut(QKeySequence(tr(shortcut.key)), m_form);
        made->setContext(Qt::WindowShortcut);
        connect(made, SIGNAL(activated()), this, shortcut.slot);
    }
    return S_OK;
}

HRESULT CMainWindow::SetToolBarTexts() {
    for (const ToolBarAction& action : kToolBarActions) {
        // Only the texts are set; the first failure is returned, and the remaining actions keep
        // their old text.
        const HRESULT hr = SetChildActionIconTextById(action.textId, m_form, action.name);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

HRESULT CMainWindow::GetWindow(QWidget** window) {
    // Hands out m_form itself, which the controller keeps owning; it is null until Setup has
    // loaded the form.
    if (!window)
        return E_INVALIDARG;
    *window = m_form;
    return S_OK;
}

// actionContainer, actionMenu and any unknown name fall to the container menu.
int CMainWindow::MenuIndexForAction(const QString& name) {
    if (name == QLatin1String("actionOptions"))
        return eMenuSettings;
    if (name == QLatin1String("actionHelp"))
        return eMenuHelp;
    if (name == QLatin1String("actionWallet"))
        return eMenuWallet;
    return eMenuContainer;
}

// ---- Containers ----

HRESULT CMainWindow::OpenInTab(int create, const WCHAR* path, int openMode) {
    // The tabs view is fetched on each call, so a call before Setup gets E_NOT_INITIALIZED from
    // the null views manager.
    if (g_openInTab)
        return g_openInTab(create, path, openMode);
    QWidget* view = nullptr;
    HRESULT hr = m_viewsManager ? m_viewsManager->GetView(eViewTabs, &view) : E_NOT_INITIALIZED;
    if (FAILED(hr))
        return hr;
    auto* tabs = qobject_cast<CContainerTabsWidget*>(view);
    if (!tabs)
        return E_UNEXPECTED;
    return tabs->openContainerInTab(create, path, -1,
                                    static_cast<CContainerOpenMode::eOpenMode>(openMode));
}

void CMainWindow::_on_actionNewContainer_triggered() {
    OpenInTab(1, nullptr, CContainerOpenMode::eOpenMail);
}

void CMainWindow::_on_actionOpenContainer_triggered() {
    OpenInTab(0, nullptr, CContainerOpenMode::eOpenContainer);
}

void CMainWindow::_on_actionOpenMail_triggered() {
    OpenInTab(0, nullptr, CContainerOpenMode::eOpenMail);
}

void CMainWindow::_on_openContainerDropAsked(QStringList pqstrList) {
    for (const QString& path : pqstrList) {
        WCHAR* wide = nullptr;
        // A path that cannot be converted also stops the rest of the list.
        if (FAILED(QStringToWide(path, &wide)))
            return;
        HeapWide held(wide);
        // A path already open fails (its tab becomes current): the rest stay
        // unopened.
        if (FAILED(OpenInTab(0, held.get(), CContainerOpenMode::eOpenMail)))
            return;
    }
}

// ---- Dialogs and web pages ----

void CMainWindow::_on_actionAbout_triggered() {
    ShowAboutDialog(m_form, m_form, TRUE);
}

void CMainWindow::_on_actionHowToOpenAContainer_triggered() {
    RunHowToOpenDialog();
}

void CMainWindow::_on_actionShowVideo_triggered() {
    QDesktopServices::openUrl(WebPage("support/video-tutorial"));
}

void CMainWindow::_on_actionOptionsPersonalAccess_triggered() {
    RunOptionsDialog(eOptionsPersonalAccess);
}

void CMainWindow::_on_actionOptionsAdvanced_triggered() {
    RunOptionsDialog(eOptionsAdvanced);
}

void CMainWindow::_on_actionFaq_triggered() {
    QDesktopServices::openUrl(WebPage("support"));
}

void CMainWindow::_on_actionLicenses_triggered() {
    iVQQtLicensesDialog* dialog = nullptr;
    // With no dialog there is no notice. If the code name is not found, the entry keeps an empty
    // name. Exec runs only after Init succeeds, and the dialog's reference is released either way.
    if (FAILED(CreateLicensesDialog(&dialog)))
        return;
    WCHAR* codeName = nullptr;
    NoticeEntry entry;
    if (SUCCEEDED(GetProductCodeName(&codeName))) {
        entry.name = QString::fromWCharArray(codeName);
        free(codeName);
    }
    entry.descriptionId = kTextProductNotice;
    entry.relativeFile = QStringLiteral("copyright");
    if (SUCCEEDED(dialog->Init(m_form, QList<NoticeEntry>{entry}, kTextLicensesTitle)))
        dialog->Exec();
    dialog->Release();
}

// The desktop takes any path and fails later, out of sight: a guide that is
// not installed (none ships yet) is said here, before the desktop is asked.
void CMainWindow::_on_actionUserGuide_triggered() {
    WCHAR* path = nullptr;
    if (FAILED(GetUserGuidePath(&path))) {
        ErrorBoxById(m_form, kTextUserGuideMissing, kTextUserGuideCaption);
        return;
    }
    const QString guide = QString::fromWCharArray(path);
    free(path);
    // The guide must exist as a regular file; a folder or a link to nothing counts as not
    // installed.
    if (!QFileInfo(guide).isFile()) {
        ErrorBoxById(m_form, kTextUserGuideNotInstalled, kTextUserGuideCaption);
        return;
    }
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(guide)))
        ErrorBoxById(m_form, kTextUserGuideMissing, kTextUserGuideCaption);
}

HRESULT CMainWindow::RunOptionsDialog(int page) {
    // Any page other than eOptionsAdvanced opens the personal access page.
    return ShowOptionsDialog(m_form, page == eOptionsAdvanced ? kOptionsPageAdvanced
                                                              : kOptionsPagePersonalAccess);
}

HRESULT CMainWindow::RunHowToOpenDialog() {
    return RunHowToOpenContainerDialog(m_form);
}

// ---- Update check ----

void CMainWindow::_on_actionCheckUpdates_triggered() {
    BOOL newer = FALSE;
    WCHAR* version = nullptr;
    // The version string is owned here whatever the result. E_INVALID_DATA shows its code in a
    // formatted box, and any other failure shows the plain failure text. On success, a newer
    // version gets the notice; otherwise the up-to-date box appears.
    const HRESULT hr = checkForNewVersion(&newer, &version);
    HeapWide held(version);
    if (hr == E_INVALID_DATA)
        ErrorBoxFormatted(m_form, hr, kTextUpdateCheckCaption, kTextUpdateCheckFailed);
    else if (FAILED(hr))
        ErrorBoxById(m_form, kTextUpdateCheckFailed, kTextUpdateCheckCaption);
    else if (newer)
        ShowNewVersionNotice(held.get());
    else
        MessageBoxById(m_form, kTextUpToDate, kTextCheckUpdates, kMessageBoxInformation);
}

// The launch-time check's result, queued from the worker. The slot takes the version string and
// frees it on every path; the status is ignored, and no box appears unless a newer version came
// with a string.
void CMainWindow::_on_checkForUpdateResult_triggered(HRESULT, BOOL bAvailable, WCHAR* pwzVersion) {
    HeapWide held(pwzVersion);
    if (bAvailable && held)
        ShowNewVersionNotice(held.get());
}

void CMainWindow::ShowNewVersionNotice(const WCHAR* version) {
    // Without the code name or the link text, no notice is shown. The site is HTML-escaped before
    // it becomes both the link's target and its shown text, and the box has no parent window.
    WCHAR* codeName = nullptr;
    if (FAILED(GetProductCodeName(&codeName)))
        return;
    HeapWide name(codeName);
    const QString site = QString::fromLatin1(kProductWebAddress);
    const QString link = QStringLiteral("<a href='%1'>%1</a>").arg(site.toHtmlEscaped());
    WCHAR* linkWide = nullptr;
    if (FAILED(QStringToWide(link, &linkWide)))
        return;
    HeapWide linkHeld(linkWide);
    WCHAR* text = FormatCatalogString(kTextNewVersion, name.get(), version, linkHeld.get());
    WCHAR* caption = LoadCatalogString(kTextNewVersionCaption);
    // Shown only when both catalogue strings were found; both are released either way.
    if (text && caption)
        MessageBoxThreadSafe(nullptr, text, caption, kMessageBoxInformation);
    FreeCatalogString(caption);
    FreeCatalogString(text);
}

// ---- Tool bar and menus ----

void CMainWindow::_on_actionLeftMenuActionTriggered(QAction* pqAction) {
    // y is the triggering button's vertical position in the tool bar, or 0 without a button, and
    // goes to every SetMenuOpen call.
    if (!pqAction || !m_leftToolBar || !m_viewsManager)
        return;
    QWidget* button = m_leftToolBar->widgetForAction(pqAction);
    const int y = button ? button->y() : 0;
    if (pqAction->objectName() == QLatin1String("actionMenu")) {
        ShowAboutDialog(m_form, m_form, TRUE);
        return;
    }
    // Only one menu is open at a time: each other checked action is unchecked and its menu closed.
    // This menu then opens or closes according to its own checked state, which Qt has already
    // toggled. For example, with the wallet menu open, clicking options closes wallet and opens
    // options, and a second click on options closes it.
    for (QAction* other : m_leftToolBar->actions()) {
        if (other != pqAction && other->isChecked()) {
            other->setChecked(false);
            m_viewsManager->SetMenuOpen(MenuIndexForAction(other->objectName()), FALSE, y);
        }
    }
    m_viewsManager->SetMenuOpen(MenuIndexForAction(pqAction->objectName()),
                                pqAction->isChecked() ? TRUE : FALSE, y);
}

void CMainWindow::_on_MenuHasBeenClosed_triggered() {
    // Keeps the tool bar in step with the views manager: once it reports a closed menu, no action
    // is left checked.
    if (!m_leftToolBar)
        return;
    for (QAction* action : m_leftToolBar->actions()) {
        if (action->isChecked())
            action->setChecked(false);
    }
}

// ---- Tabs, progress and inactivity ----

void CMainWindow::_on_createTabResult_triggered(HRESULT hrRes) {
    // A failed tab keeps the current view and leaves the timer as it was; a new tab starts or
    // restarts the countdown and shows the tabs.
    if (FAILED(hrRes))
        return;
    if (m_inactivityEnabled)
        m_inactivityTimer->start();
    m_viewsManager->ShowView(eViewTabs);
}

void CMainWindow::_on_lastTabRemoved_triggered() {
    // With no tab left there is nothing to seal, so the countdown stops.
    m_viewsManager->ShowView(eViewStart);
    if (m_inactivityTimer->isActive())
        m_inactivityTimer->stop();
}

void CMainWindow::_on_progressBarStarted() {
    // While a long operation runs, the tool bar takes no clicks and the countdown is stopped, so
    // sealing cannot begin in the middle; the end starts the countdown afresh from the full
    // interval.
    if (m_leftToolBar)
        m_leftToolBar->setEnabled(false);
    if (m_inactivityEnabled && m_inactivityTimer->isActive())
        m_inactivityTimer->stop();
}

void CMainWindow::_on_progressBarEnded() {
    if (m_leftToolBar)
        m_leftToolBar->setEnabled(true);
    if (m_inactivityEnabled)
        m_inactivityTimer->start();
}

void CMainWindow::_on_inactivityTimeout() {
    // The timer is single-shot, so it stays stopped until the tabs report sealingFinished.
    emit sealContainers();
}

void CMainWindow::_on_sealResult_Triggered() {
    if (m_inactivityEnabled)
        m_inactivityTimer->start();
}

bool CMainWindow::eventFilter(QObject* object, QEvent* event) {
    // Only the five button and key events restart the countdown, and only while it runs, so input
    // on the start page with the timer stopped starts nothing. The event always goes on to the
    // base class, which decides whether it is filtered.
    if (m_inactivityEnabled && m_inactivityTimer->isActive()) {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
            m_inactivityTimer->start();
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(object, event);
}

// ---- Language ----

void CMainWindow::_on_actionLanguageSelection_triggered(uint iddataLang, uint nLangCode) {
    // Choosing the language already in use does nothing; without the product short name, the
    // change is dropped silently.
    if (nLangCode == GetCurrentLanguageId())
        return;
    WCHAR* shortName = nullptr;
    if (FAILED(GetProductShortName(&shortName)))
        return;
    HeapWide held(shortName);
    const HRESULT hr = g_restartLanguage(0, held.get(), nLangCode);
    if (FAILED(hr)) {
        // The menu offers only languages whose catalogue is installed; one
        // that does not load all the same is said, not passed over.
        ErrorBoxWithHResult(m_form, kTextLanguageNotChanged, hr, kTextLanguageNotChangedCaption,
                            kTextErrorCode);
        return;
    }
    // Emitted only after the runtime has restarted with the new LCID; iddataLang is passed on
    // unchanged.
    emit changeLanguage(iddataLang, nLangCode);
}

void CMainWindow::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LocaleChange) {
        // On a locale change, the system LCID is read (1033 for a language without a translation),
        // and its translation resource id stays 0 for an LCID without one. The selection slot then
        // returns early if that language is already in use, and the tool bar texts are set again
        // in any case.
        uint32_t lcid = 0;
        GetSystemLanguageId(&lcid);
        int resourceId = 0;
        GetQtTranslationResourceId(lcid, &resourceId);
        // A system language whose catalogue is not installed keeps the one in
        // use, as at start-up.
        if (CatalogLanguageInstalled(lcid))
            _on_actionLanguageSelection_triggered(static_cast<uint>(resourceId), lcid);
        SetToolBarTexts();
    } else if (event->type() == QEvent::LanguageChange) {
        // Qt sends LanguageChange when the installed translators change, and the views manager
        // hears of it through languageChanged; both kinds of event then reach the base class.
        emit languageChanged();
        SetToolBarTexts();
    }
    QWidget::changeEvent(event);
}
