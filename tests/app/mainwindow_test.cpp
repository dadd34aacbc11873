// The main window and its view stack on Qt's offscreen platform, built from
// the shipped forms, style sheets, icons and catalogue: set-up and the form
// pieces it requires, the index masks, the menus sliding in and out (also
// straight from one menu to another and closed by a click beside them), the
// buttons, shortcuts and drops reaching their container actions (through the
// open seam), the help menu's pages, dialogs and update check (against the
// version service of the update check's own tests), the language change and
// the inactivity timer that asks the container tabs to seal.
#include "app/MainWindow.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QMainWindow>
#include <QMimeData>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>
#include <QWheelEvent>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/ContainerTabsWidget.h"
#include "app/Launcher.h"
#include "app/ViewsManager.h"
#include "app/internal/MainWindowSeams.h"
#include "app/internal/MenuWidgets.h"
#include "app/internal/UpdateCheckSeams.h"
#include "config/product.h"
#include "config/registry.h"
#include "config/settings.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "runtime/tempfiles.h"
#include "tests/support/accessibility.h"
#include "tests/support/https_server.h"
#include "tests/support/modal_responder.h"
#include "tests/support/private_hives.h"
#include "tests/support/scopedenv.h"
#include "tests/support/settings_override.h"
#include "tests/support/tempdir.h"
#include "tests/widgets/gui_fixture.h"
#include "widgets/About2Dlg.h"
#include "widgets/QtUIHelpers.h"
#include "widgets/WaitProcessDialog.h"

namespace {

using widgetstest::Wide;

// Fetches a catalogue text by id into a fresh string, so that expectations compare against
// whatever the current language's catalogue holds rather than against a literal; the status
// LoadResQString returns is not looked at.
QString Text(uint32_t id) {
    QString text;
    LoadResQString(id, &text);
    return text;
}

// Waits with the event loop running until done() or about five seconds.
template <typename F> bool WaitFor(F done) {
    // 500 rounds of 10 ms make the five seconds, and the loop stops as soon as done() holds; qWait
    // runs the event loop, so timers, slide animations and queued signals go on while it waits.
    for (int i = 0; i < 500 && !done(); ++i)
        QTest::qWait(10);
    // done() is asked once more after the loop, so a condition met during the last wait still
    // counts, and a timeout gives false for the caller's ASSERT_TRUE.
    return done();
}

// One call of the container action the main window made.
struct OpenCall {
    // The first argument the open seam received, recorded as it came.
    int create;
    std::wstring path; // "(null)" for none
    // The third argument of the open seam, recorded as it came; the tests compare it against the
    // values they expect for new, open and mail.
    int mode;
    // Needed by EXPECT_EQ on whole calls; all three fields must match.
    bool operator==(const OpenCall& o) const {
        return create == o.create && path == o.path && mode == o.mode;
    }
};
// Lets gtest print a mismatching call readably, turning the wide path into a narrow string through
// QString.
std::ostream& operator<<(std::ostream& out, const OpenCall& c) {
    return out << "{" << c.create << ", " << QString::fromStdWString(c.path).toStdString() << ", "
               << c.mode << "}";
}

// The language restarts the main window asked for.
struct Restart {
    // The short id passed to the restart seam, or "(null)" when the window passed none.
    std::wstring shortId;
    // The language id the window asked the catalogue to restart with.
    uint32_t lcid;
};
// RecordRestart is a free function with no object to keep state in, so what it records lives in
// these globals; SetUp clears the list and resets the result before each test.
std::vector<Restart> g_restarts;
// What every recorded restart returns to the window; the language test sets E_FAIL to make the
// restart fail and see the window report it.
HRESULT g_restartResult = S_OK;
// Every restart the window asks for here must carry zero flags; a null short id is kept as
// "(null)" so that it compares as an ordinary string.
HRESULT RecordRestart(uint32_t flags, const WCHAR* shortId, uint32_t lcid) {
    EXPECT_EQ(flags, 0u);
    g_restarts.push_back({shortId ? shortId : L"(null)", lcid});
    return g_restartResult;
}

// Where the desktop was asked to go.
class UrlRecorder : public QObject {
    Q_OBJECT

public:
    // Each URL handed to the desktop, in order; tests clear it before the step they check.
    std::vector<QUrl> urls;
public slots:
    // The slot's name must match the "open" that SetUp passes to QDesktopServices::setUrlHandler,
    // which then routes openUrl here instead of to a browser or file viewer.
    void open(const QUrl& url) { urls.push_back(url); }
};

// The modal windows that appeared: class and title, each rejected.
struct SeenDialog {
    // The meta-object class name of the modal widget, compared against the dialog class a step
    // should show.
    std::string className;
    // The window title the modal had when it appeared, compared against catalogue texts.
    QString title;
};

// Each test gets private registry hives, its own temp folders, a settings override and a catalogue
// over the source resources; the seams for opening in a tab, restarting the language and opening
// URLs all record into the fixture, and Build makes the window only when a test has arranged what
// it needs first.
class MainWindowTest : public ::testing::Test {
protected:
    // Runs before every test: the application object is made once, the hives must be usable, and
    // TMP and TMPDIR point at this test's own temp folder.
    void SetUp() override {
        widgetstest::EnsureApp();
        ASSERT_TRUE(hives_.ok());
        env_.Set("TMP", temp_.path().c_str());
        env_.Set("TMPDIR", temp_.path().c_str());
        // The catalogue reads from the source tree's resources folder, the same forms, style
        // sheets and icons that ship.
        catalogue_ =
            std::make_unique<widgetstest::CatalogueOver>(vyntest::SourceDir() + "/resources");
        g_restarts.clear();
        g_restartResult = S_OK;
        SetLanguageRestartForTesting(RecordRestart);
        // The lambda keeps every call and passes openResult_ the call's 1-based number, so a test
        // can make one particular call fail, as the drop test does with call 2.
        SetOpenInTabForTesting([this](int create, const WCHAR* path, int mode) {
            opens_.push_back({create, path ? path : L"(null)", mode});
            return openResult_(static_cast<int>(opens_.size()));
        });
        // Both schemes are caught, so web pages and local documents alike are recorded and nothing
        // real is launched.
        for (const char* scheme : {"https", "file"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &urls_, "open");
    }

    // Undoes SetUp in an order that matters: the responder goes first so no modal is answered
    // while the window is destroyed, and the window goes before its seams and URL handlers are
    // removed.
    void TearDown() override {
        responder_.reset();
        window_.reset();
        for (const char* scheme : {"https", "file"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
        // Clearing the seams leaves no pointer to this fixture's lambda behind for the next test.
        SetOpenInTabForTesting(nullptr);
        SetLanguageRestartForTesting(nullptr);
        // Setup puts its style sheet on the whole application, so it is cleared here; otherwise
        // the next test would start with it in place.
        qApp->setStyleSheet(QString());
        // Objects scheduled with deleteLater during the test are destroyed now, before the
        // catalogue they may still read from is closed.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        catalogue_.reset();
        CatalogClose(); // one that InstallLanguages opened
    }

    // A main window set up over the shipped resources, its form shown.
    void Build() {
        // Setup must succeed before anything else here is meaningful; ASSERT_EQ ends the calling
        // test otherwise.
        window_ = std::make_unique<CMainWindow>();
        ASSERT_EQ(window_->Setup(), S_OK);
        // The form is shown and waited for until exposed, so tool buttons have real geometry,
        // which slide positions and clicks depend on.
        Form()->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(Form()));
        // With the window as an application-wide event filter it sees every input event, including
        // those sent straight to a view with sendEvent, which the inactivity tests rely on.
        qApp->installEventFilter(window_.get());
    }

    // The catalogue opened again from a folder that holds, beside the English
    // catalogue, copies of it under the names of the given languages: those
    // count as installed.
    void InstallLanguages(const std::vector<uint32_t>& lcids) {
        // The current catalogue is closed before another one is opened over the new folder.
        catalogue_.reset();
        const QString english = QString::fromStdWString(widgetstest::ShippedCatalogue());
        std::vector<uint32_t> all = lcids;
        // English is always added, so the folder always holds the file that is opened below.
        all.push_back(1033);
        for (uint32_t lcid : all) {
            // The file name carries the language id in four hex digits: 1036 gives vqml040c.mdb
            // and 1033 gives vqml0409.mdb.
            const QString name = QString::asprintf("vqml%04x.mdb", lcid);
            ASSERT_TRUE(
                QFile::copy(english, QString::fromStdString(catalogues_.file(name.toStdString()))));
        }
        const std::wstring resources = widgetstest::Wide(vyntest::SourceDir() + "/resources");
        const std::wstring path = widgetstest::Wide(catalogues_.file("vqml0409.mdb"));
        // Opening the English copy makes the other copies beside it count as installed; this
        // catalogue is closed by the CatalogClose call in TearDown.
        ASSERT_EQ(CatalogOpenSimple(resources.c_str(), path.c_str(), nullptr), S_OK);
    }

    // Answers every modal window by rejecting it, remembering what it was.
    void RejectDialogs() {
        // The responder is handed each modal as it appears; rejecting or closing it returns
        // control to the code that showed it, so the step that opened the modal finishes before
        // the test looks at dialogs_.
        responder_ = std::make_unique<vyntest::ModalResponder>([this](QWidget* modal) {
            dialogs_.push_back({modal->metaObject()->className(), modal->windowTitle()});
            if (auto* dialog = qobject_cast<QDialog*>(modal))
                dialog->reject();
            else
                modal->close();
        });
    }

    // The window's main form, from which actions and the left tool bar are looked up by object
    // name.
    QMainWindow* Form() { return window_->GetForm(); }
    CViewsManager* Views() { return window_->GetViewsManager(); }
    QToolBar* LeftBar() { return Form()->findChild<QToolBar*>(QStringLiteral("leftToolBar")); }
    // Looks an action up by the object name given in the form; a name the form lacks gives null.
    QAction* Action(const char* name) { return Form()->findChild<QAction*>(QLatin1String(name)); }
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value; a
    // refused index gives null.
    QWidget* View(int index) {
        QWidget* view = nullptr;
        EXPECT_EQ(Views()->GetView(index, &view), S_OK);
        return view;
    }
    // qobject_cast gives null when the widget is not a CAbstractMenuWidget.
    CAbstractMenuWidget* Menu(int index) {
        QWidget* menu = nullptr;
        EXPECT_EQ(Views()->GetMenu(index, &menu), S_OK);
        return qobject_cast<CAbstractMenuWidget*>(menu);
    }
    // The push button of a menu or view whose text is the catalogue's.
    static QPushButton* ButtonWithText(QWidget* parent, uint32_t textId) {
        // The first button whose text matches wins; since the text comes from the current
        // catalogue, a button left with stale text is not found.
        for (QPushButton* button : parent->findChildren<QPushButton*>()) {
            if (button->text() == Text(textId))
                return button;
        }
        return nullptr;
    }
    // Clicks the tool button the left bar made for the action, so the real button, its check state
    // and its handlers all take part, as a user's click would.
    void ClickAction(const char* name) {
        QWidget* button = LeftBar()->widgetForAction(Action(name));
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton);
    }
    // All three must hold: the stack is shown, on the given page, and no slide is still running,
    // so a menu that is still sliding in does not count as open.
    bool MenuOpen(int index) {
        return Views()->GetMenusStack()->isVisible() &&
               Views()->GetMenusStack()->currentIndex() == index && !Views()->GetRunningSlide();
    }
    // The names come in the tool bar's own order; the tests expect at most one checked.
    std::vector<std::string> CheckedActions() {
        std::vector<std::string> checked;
        for (QAction* action : LeftBar()->actions()) {
            if (action->isChecked())
                checked.push_back(action->objectName().toStdString());
        }
        return checked;
    }
    // A release of the left button at the point of the view stack, as a click
    // that no view took reaches it.
    void ReleaseOnViews(const QPoint& point) {
        // After a left release no button stays held, hence Qt::NoButton; the event goes straight
        // to the view stack, as one that no child view handled would.
        QMouseEvent release(QEvent::MouseButtonRelease, point, Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QApplication::sendEvent(Views()->GetViewsStack(), &release);
    }

    // Declared before hives_, whose initialiser reads its path; members are built in declaration
    // order.
    vyntest::TempDir hivesDir_;
    // Its ok() is checked in SetUp before anything else runs.
    vyntest::ScopedPrivateHives hives_{hivesDir_.path()};
    // The folder TMP and TMPDIR point at for the whole test.
    vyntest::TempDir temp_;
    // Holds the language catalogue copies that InstallLanguages makes.
    vyntest::TempDir catalogues_;
    // Environment changes made in SetUp and the update check test are kept here for the test's
    // duration.
    vyntest::ScopedEnv env_;
    // The settings that the inactivity tests' Policy writes go through this override.
    vyntest::ScopedSettingsOverride settings_;
    std::unique_ptr<widgetstest::CatalogueOver> catalogue_;
    // Built only by Build, after a test has arranged settings, languages or catalogue.
    std::unique_ptr<CMainWindow> window_;
    // Set by RejectDialogs; reset first in TearDown.
    std::unique_ptr<vyntest::ModalResponder> responder_;
    std::vector<SeenDialog> dialogs_;
    // Every call of the open seam, in order, as SetUp's lambda records it.
    std::vector<OpenCall> opens_;
    // Answers S_OK to every call unless a test replaces it.
    std::function<HRESULT(int)> openResult_ = [](int) { return S_OK; };
    // A member, so it lives until after TearDown has removed the URL handlers that point at it.
    UrlRecorder urls_;
};

// ---- Set-up ----

TEST_F(MainWindowTest, SetupBuildsTheWindowFromTheShippedForm) {
    // The leftover mail-reply folder of an earlier session goes.
    WCHAR* privateTemp = nullptr;
    // The private temp folder comes back as a heap string, freed with free right after use.
    ASSERT_EQ(GetPrivateTempDir(&privateTemp), S_OK);
    const QString replies = QString::fromWCharArray(privateTemp) + "/MailReplyTmp";
    free(privateTemp);
    // The file sits one folder down, so removing the leftovers has to be recursive.
    ASSERT_TRUE(QDir().mkpath(replies + "/draft"));
    QFile leftover(replies + "/draft/reply.mht");
    ASSERT_TRUE(leftover.open(QIODevice::WriteOnly));
    leftover.write("a reply never sent");
    leftover.close();

    Build();
    // Setup removes the whole reply folder, the subfolder and its file included.
    EXPECT_FALSE(QFileInfo::exists(replies));

    WCHAR* codeName = nullptr;
    ASSERT_EQ(GetProductCodeName(&codeName), S_OK);
    // The title is the product's code name.
    EXPECT_EQ(Form()->windowTitle(), QString::fromWCharArray(codeName));
    free(codeName);
    EXPECT_EQ(Form()->findChild<QStatusBar*>(), nullptr);
    EXPECT_EQ(Form()->contextMenuPolicy(), Qt::NoContextMenu);
    EXPECT_EQ(Form()->centralWidget(), Views());
    // The icon edge is 34 scaled for the screen, in both dimensions.
    EXPECT_EQ(LeftBar()->iconSize(),
              QSize(static_cast<int>(ScaleForScreen(34)), static_cast<int>(ScaleForScreen(34))));
    // The style sheet's font-size placeholder has been replaced with 11pt and none of it is left.
    EXPECT_TRUE(qApp->styleSheet().contains("11pt"));
    EXPECT_FALSE(qApp->styleSheet().contains("_fontsize_"));

    // One row per left-bar action: the catalogue text it shows, whether it is visible and whether
    // it can stay checked; actionMenu is not checkable because it shows a dialog, not a menu.
    const struct {
        const char* name;
        uint32_t textId;
        bool visible;
        bool checkable;
    } actions[] = {
        {"actionMenu", 0x1101B4, true, false},   {"actionContainer", 0x1101B0, true, true},
        {"actionWallet", 0x1101BA, false, true}, {"actionOptions", 0x1101B2, true, true},
        {"actionHelp", 0x11002E, true, true},
    };
    for (const auto& a : actions) {
        SCOPED_TRACE(a.name);
        QAction* action = Action(a.name);
        ASSERT_NE(action, nullptr);
        EXPECT_EQ(action->iconText(), Text(a.textId));
        EXPECT_FALSE(action->icon().isNull());
        EXPECT_EQ(action->isVisible(), a.visible);
        EXPECT_EQ(action->isCheckable(), a.checkable);
        // What the user sees, hovers and hears is the action's own name.
        auto* button = qobject_cast<QToolButton*>(LeftBar()->widgetForAction(action));
        ASSERT_NE(button, nullptr);
        const std::string text = Text(a.textId).toStdString();
        EXPECT_EQ(button->text().toStdString(), text);
        EXPECT_EQ(button->toolTip().toStdString(), text);
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(button);
        ASSERT_NE(accessible, nullptr);
        EXPECT_EQ(accessible->text(QAccessible::Name).toStdString(), text);
    }
    // The menu icon is not named after the dialog it shows.
    EXPECT_NE(Text(0x1101B4).toStdString(), Text(0x1101B7).toStdString());

    // The views and menus, and the start page's pieces.
    EXPECT_NE(qobject_cast<DefaultViewWidget*>(View(0)), nullptr);
    EXPECT_NE(qobject_cast<CContainerTabsWidget*>(View(1)), nullptr);
    EXPECT_NE(qobject_cast<MenuContainerWidget*>(Menu(0)), nullptr);
    EXPECT_NE(qobject_cast<SettingsMenuWidget*>(Menu(1)), nullptr);
    EXPECT_NE(qobject_cast<HelpMenuWidget*>(Menu(2)), nullptr);
    EXPECT_EQ(Views()->GetViewsStack()->currentIndex(), 0);
    EXPECT_FALSE(Views()->GetMenusStack()->isVisible());
    // The start page's description carries its catalogue text, and both of its picture buttons
    // have an icon.
    auto* description = View(0)->findChild<QLabel*>(QStringLiteral("textDescription"));
    ASSERT_NE(description, nullptr);
    EXPECT_EQ(description->text(), Text(0x1101AD));
    for (const char* name : {"imageLeft", "imageRight"}) {
        auto* button = View(0)->findChild<QPushButton*>(QLatin1String(name));
        ASSERT_NE(button, nullptr) << name;
        EXPECT_FALSE(button->icon().isNull()) << name;
    }
}

// Setup is run over one main form after another in a copy of the resources, and each form that
// lacks a piece the window needs must fail.
TEST_F(MainWindowTest, AFormWithoutARequiredPieceFailsSetup) {
    // A resource folder like the shipped one whose main form is replaced.
    vyntest::TempDir folder;
    const QDir shipped(QString::fromStdString(vyntest::SourceDir() + "/resources"));
    const QString root = QString::fromStdString(folder.path());
    // Every shipped entry but the ui folder is linked into the temporary folder, so only the forms
    // differ from what ships.
    for (const QString& entry : shipped.entryList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
        if (entry != "ui")
            QFile::link(shipped.filePath(entry), root + "/" + entry);
    }
    QDir().mkpath(root + "/ui");
    const QDir ui(shipped.filePath("ui"));
    // Every form except the main one is linked into the new ui folder; the main form is written
    // anew for each case.
    for (const QString& entry : ui.entryList(QDir::Files)) {
        if (entry != "Vyn_MainWindow.ui")
            QFile::link(ui.filePath(entry), root + "/ui/" + entry);
    }
    QFile form(ui.filePath("Vyn_MainWindow.ui"));
    ASSERT_TRUE(form.open(QIODevice::ReadOnly));
    const QString full = QString::fromUtf8(form.readAll());
    // The catalogue reads from the temporary folder, so Setup takes its main form from there.
    widgetstest::CatalogueOver over(folder.path());

    // The unchanged form comes first and must succeed, which shows that the failures below come
    // from each edit and not from the copied folder.
    const struct {
        const char* what;
        QString text;
    } cases[] = {
        {"the shipped form", full},
        {"no actionMenu", QString(full)
                              .remove("<addaction name=\"actionMenu\"/>")
                              .replace("name=\"actionMenu\"", "name=\"other1\"")},
        {"no actionContainer", QString(full).replace("\"actionContainer\"", "\"other2\"")},
        {"no actionWallet", QString(full).replace("\"actionWallet\"", "\"other3\"")},
        {"no actionOptions", QString(full).replace("\"actionOptions\"", "\"other4\"")},
        {"no actionHelp", QString(full).replace("\"actionHelp\"", "\"other5\"")},
        {"no leftToolBar", QString(full).replace("\"leftToolBar\"", "\"otherBar\"")},
        {"a plain widget as root", QStringLiteral("<ui version=\"4.0\"><widget class=\"QWidget\" "
                                                  "name=\"MainWindow\"/></ui>")},
        {"not a form", QStringLiteral("<html>no form</html>")},
    };
    // The form file is truncated and rewritten, and a fresh window is set up for each case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QFile out(root + "/ui/Vyn_MainWindow.ui");
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(c.text.toUtf8());
        out.close();
        CMainWindow window;
        // Each form other than the shipped one, including one with a plain widget root and text
        // that is no form at all, gives E_QT_OBJECT_NOT_FOUND.
        EXPECT_EQ(window.Setup(), c.text == full ? S_OK : E_QT_OBJECT_NOT_FOUND);
    }
}

// ---- The view stack ----

TEST_F(MainWindowTest, OnlyTheValidViewAndMenuIndexesAreTaken) {
    // Each row says whether the index names a view and whether it names a menu: only 0 and 1 are
    // views, 0 to 2 are menus, and -1, 3, 4, 31 and 32 are refused by both.
    Build();
    const struct {
        int index;
        bool view;
        bool menu;
    } cases[] = {{-1, false, false}, {0, true, true},   {1, true, true},    {2, false, true},
                 {3, false, false},  {4, false, false}, {31, false, false}, {32, false, false}};
    // Starting on view 1 makes a refused ShowView visible: the current index stays 1. Each case
    // returns to view 1 afterwards.
    Views()->ShowView(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        QWidget* widget = nullptr;
        EXPECT_EQ(Views()->GetView(c.index, &widget), c.view ? S_OK : E_NOTFOUND);
        EXPECT_EQ(Views()->GetMenu(c.index, &widget), c.menu ? S_OK : E_NOTFOUND);
        EXPECT_EQ(Views()->IsValidMenu(c.index), c.menu);
        if (!c.menu) {
            // Opening a menu at an index that is not a menu is refused.
            EXPECT_EQ(Views()->SetMenuOpen(c.index, TRUE, 0), E_NOTFOUND);
        }
        Views()->ShowView(c.index);
        EXPECT_EQ(Views()->GetViewsStack()->currentIndex(), c.view ? c.index : 1);
        Views()->ShowView(1);
    }
    // None of these calls opened a menu.
    EXPECT_FALSE(Views()->GetMenusStack()->isVisible());
    // A manager never given a window refuses a null one at Init.
    CViewsManager unset;
    EXPECT_EQ(unset.Init(nullptr), E_INVALIDARG);
}

TEST_F(MainWindowTest, AMenuSlidesInBesideItsButtonAndOutAgain) {
    // The menu's tool bar is fixed at 170 pixels wide, so the slide's distance and duration are
    // known numbers.
    Build();
    CAbstractMenuWidget* menu = Menu(0);
    menu->GetToolBar()->setFixedWidth(170);
    QSignalSpy closed(Views(), &CViewsManager::menuHasBeenClosed);

    ClickAction("actionContainer");
    EXPECT_EQ(CheckedActions(), std::vector<std::string>{"actionContainer"});
    // The slide starts at once on the click; GetRunningSlide gives the animation that is still
    // running.
    QPropertyAnimation* slide = Views()->GetRunningSlide();
    ASSERT_NE(slide, nullptr);
    // 170 + 30 pixels at 1.9 pixels a millisecond: 105 ms.
    EXPECT_EQ(slide->duration(), 105);
    // It starts 200 pixels to the left, the 170 of the tool bar plus 30, and ends at 0 with the
    // size of the view area.
    EXPECT_EQ(slide->startValue().toRect().x(), -200);
    EXPECT_EQ(slide->endValue().toRect().x(), 0);
    EXPECT_EQ(slide->endValue().toRect().size(), Views()->size());
    // The menu's tool bar is lined up with the button that opened it.
    EXPECT_EQ(menu->GetToolBar()->y(), LeftBar()->widgetForAction(Action("actionContainer"))->y());
    ASSERT_TRUE(WaitFor([&] { return MenuOpen(0); }));
    // While a menu is open the start page under it does not take input.
    EXPECT_FALSE(View(0)->isEnabled());
    EXPECT_EQ(Views()->GetMenusStack()->geometry().x(), 0);

    // A second click on the same button reverses the slide over the same distance and time.
    ClickAction("actionContainer");
    slide = Views()->GetRunningSlide();
    ASSERT_NE(slide, nullptr);
    EXPECT_EQ(slide->startValue().toRect().x(), 0);
    EXPECT_EQ(slide->endValue().toRect().x(), -200);
    EXPECT_EQ(slide->duration(), 105);
    // Once the slide-out ends, the closed signal comes once, the stack is hidden, the view is
    // usable again and no action stays checked.
    ASSERT_TRUE(WaitFor([&] { return closed.count() == 1; }));
    EXPECT_FALSE(Views()->GetMenusStack()->isVisible());
    EXPECT_TRUE(View(0)->isEnabled());
    EXPECT_TRUE(CheckedActions().empty());
}

// An open menu is within a screen reader's reach: walking down from the main
// window meets its title and its buttons, showing; a closed one shows none.
TEST_F(MainWindowTest, AnOpenMenuIsReachedByScreenReaders) {
    Build();
    const struct {
        const char* action;
        int index;
        uint32_t button;
    } menus[] = {{"actionContainer", 0, 0x110034},
                 {"actionOptions", 1, 0x110140},
                 {"actionHelp", 2, 0x1101B7}};
    // Each menu is opened by its own button, checked while it is shown, then closed again before
    // the next one.
    for (const auto& m : menus) {
        SCOPED_TRACE(m.action);
        ClickAction(m.action);
        ASSERT_TRUE(WaitFor([&] { return MenuOpen(m.index); }));
        QPushButton* button = ButtonWithText(Menu(m.index), m.button);
        ASSERT_NE(button, nullptr);
        for (QWidget* widget :
             {static_cast<QWidget*>(button), static_cast<QWidget*>(Menu(m.index)->GetTitle())}) {
            // The button and the menu's title must both be found by walking down from the form and
            // must not be marked invisible.
            EXPECT_TRUE(vyntest::AccessiblyReached(widget, Form()))
                << widget->metaObject()->className();
            EXPECT_FALSE(QAccessible::queryAccessibleInterface(widget)->state().invisible);
        }
        // A search by role and text finds the button.
        EXPECT_NE(vyntest::FindAccessible(QAccessible::Button, Text(m.button), Form()), nullptr);
        ClickAction(m.action);
        ASSERT_TRUE(WaitFor([&] { return !Views()->GetMenusStack()->isVisible(); }));
        // Once closed, the same button is reported invisible to screen readers.
        EXPECT_TRUE(QAccessible::queryAccessibleInterface(button)->state().invisible);
    }
}

// The window as a screen reader finds it, alone and with each menu open: no
// field or button without a name, no description in markup.
TEST_F(MainWindowTest, NoShownFieldOrButtonIsUnnamed) {
    Build();
    // The window alone, then with each of its menus open, must give an empty list of unreadable
    // widgets.
    EXPECT_EQ(vyntest::UnreadableWidgets(Form()), std::vector<std::string>{});
    const std::pair<const char*, int> menus[] = {
        {"actionContainer", 0}, {"actionOptions", 1}, {"actionHelp", 2}};
    for (const auto& m : menus) {
        SCOPED_TRACE(m.first);
        ClickAction(m.first);
        ASSERT_TRUE(WaitFor([&] { return MenuOpen(m.second); }));
        EXPECT_EQ(vyntest::UnreadableWidgets(Form()), std::vector<std::string>{});
        ClickAction(m.first);
        ASSERT_TRUE(WaitFor([&] { return !Views()->GetMenusStack()->isVisible(); }));
    }
}

TEST_F(MainWindowTest, AnotherButtonSwitchesStraightToItsMenu) {
    Build();
    ClickAction("actionContainer");
    ASSERT_TRUE(WaitFor([&] { return MenuOpen(0); }));
    // Before the container menu's slide-out could end, the settings menu is
    // opened; the end of that slide-out must not close it or leave the view
    // usable under it.
    ClickAction("actionOptions");
    ClickAction("actionHelp");
    EXPECT_EQ(CheckedActions(), std::vector<std::string>{"actionHelp"});
    ASSERT_TRUE(WaitFor([&] { return MenuOpen(2); }));
    // The wait is longer than the slides, so a late end of an earlier slide-out would have shown
    // itself by now.
    QTest::qWait(300);
    EXPECT_TRUE(MenuOpen(2));
    EXPECT_EQ(CheckedActions(), std::vector<std::string>{"actionHelp"});
    EXPECT_FALSE(View(0)->isEnabled());
}

TEST_F(MainWindowTest, AClickBesideTheMenuClosesItAndOneOnItDoesNot) {
    Build();
    QSignalSpy closed(Views(), &CViewsManager::menuHasBeenClosed);
    // With no menu shown, a click on the start page's empty area still runs a
    // slide-out and tells that the menu closed.
    // (Beside where the hidden menu's tool bar would be.)
    QTest::mouseClick(View(0), Qt::LeftButton, Qt::NoModifier,
                      QPoint(View(0)->width() - 5, View(0)->height() - 5));
    ASSERT_TRUE(WaitFor([&] { return closed.count() == 1; }));

    ClickAction("actionHelp");
    ASSERT_TRUE(WaitFor([&] { return MenuOpen(2); }));
    const QRect bar = Menu(2)->GetToolBar()->geometry();
    // The tool bar's centre and both corners count as on the menu; QRect's bottomRight is inside
    // the rectangle.
    for (const QPoint& inside : {bar.center(), bar.topLeft(), bar.bottomRight()}) {
        ReleaseOnViews(inside);
        // The short wait lets a slide-out start, if one was wrongly started, and MenuOpen then
        // fails because a slide is running.
        QTest::qWait(20);
        EXPECT_TRUE(MenuOpen(2)) << inside.x() << "," << inside.y();
    }
    EXPECT_EQ(closed.count(), 1);
    // 40 pixels right of the tool bar, level with its centre, is beside the menu and closes it.
    ReleaseOnViews(QPoint(bar.right() + 40, bar.center().y()));
    ASSERT_TRUE(WaitFor([&] { return closed.count() == 2; }));
    EXPECT_FALSE(Views()->GetMenusStack()->isVisible());
    EXPECT_TRUE(CheckedActions().empty());
    EXPECT_TRUE(View(0)->isEnabled());
}

// A real click on the menu's own empty part, beside its tool bar, travels up
// from the menu and closes it; one on its title does not.
TEST_F(MainWindowTest, AClickOnTheMenusEmptyPartClosesIt) {
    Build();
    QSignalSpy closed(Views(), &CViewsManager::menuHasBeenClosed);
    ClickAction("actionHelp");
    ASSERT_TRUE(WaitFor([&] { return MenuOpen(2); }));
    const QRect bar = Menu(2)->GetToolBar()->geometry();
    // A click on the title leaves the menu open.
    QTest::mouseClick(Menu(2)->GetTitle(), Qt::LeftButton);
    QTest::qWait(50);
    EXPECT_TRUE(MenuOpen(2));
    // The click lands on the menu itself, 40 pixels right of its tool bar, and its closing signal
    // must come.
    QTest::mouseClick(Menu(2), Qt::LeftButton, Qt::NoModifier,
                      QPoint(bar.right() + 40, bar.center().y()));
    ASSERT_TRUE(WaitFor([&] { return closed.count() == 1; }));
    EXPECT_FALSE(Views()->GetMenusStack()->isVisible());
    EXPECT_TRUE(View(0)->isEnabled());
}

TEST_F(MainWindowTest, ShowingAViewClosesAShownMenuAtOnce) {
    Build();
    QSignalSpy closed(Views(), &CViewsManager::menuHasBeenClosed);
    ClickAction("actionOptions");
    // Still sliding in: the switch stops the slide as well.
    ASSERT_NE(Views()->GetRunningSlide(), nullptr);
    Views()->ShowView(1);
    // Showing a view closes the menu at once: the signal has come by the time ShowView returns,
    // without waiting.
    EXPECT_EQ(closed.count(), 1);
    EXPECT_FALSE(Views()->GetMenusStack()->isVisible());
    EXPECT_EQ(Views()->GetViewsStack()->currentIndex(), 1);
    EXPECT_TRUE(CheckedActions().empty());
    // Waiting past when the stopped slide would have ended shows that it no longer disables the
    // views.
    QTest::qWait(200);
    EXPECT_TRUE(View(1)->isEnabled());
    EXPECT_TRUE(View(0)->isEnabled());
}

TEST_F(MainWindowTest, TheMenuButtonShowsTheAboutDialogAndNoMenu) {
    Build();
    RejectDialogs();
    ClickAction("actionMenu");
    // The dialog is modal and the responder rejects it inside the click, so it is already recorded
    // here.
    ASSERT_EQ(dialogs_.size(), 1u);
    EXPECT_EQ(dialogs_[0].className, "CAbout2Dlg");
    // actionMenu cannot be checked, and no slide starts and no menu is shown.
    EXPECT_FALSE(Action("actionMenu")->isChecked());
    EXPECT_EQ(Views()->GetRunningSlide(), nullptr);
    EXPECT_FALSE(Views()->GetMenusStack()->isVisible());
}

TEST_F(MainWindowTest, BusyAndProgressNotificationsReachTheWindow) {
    Build();
    auto* tabs = qobject_cast<CContainerTabsWidget*>(View(1));
    // A busy notification from the tabs disables the whole form, and the wait dialog appears soon
    // after, hence the wait.
    emit tabs->processing(TRUE, 0x110012);
    EXPECT_FALSE(Form()->isEnabled());
    BOOL waitShown = FALSE;
    ASSERT_TRUE(WaitFor([&] {
        WaitDialogIsVisible(&waitShown);
        return waitShown == TRUE;
    }));
    emit tabs->processing(FALSE, 0);
    EXPECT_TRUE(Form()->isEnabled());
    ASSERT_TRUE(WaitFor([&] {
        WaitDialogIsVisible(&waitShown);
        return waitShown == FALSE;
    }));

    // A progress display disables only the start view and the left bar, and its end enables them
    // again.
    Views()->on_progressBarStarted();
    EXPECT_FALSE(View(0)->isEnabled());
    EXPECT_FALSE(LeftBar()->isEnabled());
    Views()->on_progressBarEnded();
    EXPECT_TRUE(View(0)->isEnabled());
    EXPECT_TRUE(LeftBar()->isEnabled());
}

TEST_F(MainWindowTest, TeardownRemovesViewsAndMenus) {
    Build();
    // After Teardown no view or menu index is found, the menu stack is gone, and opening a menu is
    // refused.
    ASSERT_EQ(Views()->Teardown(), S_OK);
    QWidget* widget = nullptr;
    for (int index = 0; index <= 2; ++index) {
        EXPECT_EQ(Views()->GetView(index, &widget), E_NOTFOUND);
        EXPECT_EQ(Views()->GetMenu(index, &widget), E_NOTFOUND);
    }
    EXPECT_EQ(Views()->GetMenusStack(), nullptr);
    EXPECT_EQ(Views()->SetMenuOpen(0, TRUE, 0), E_NOTFOUND);
}

// ---- Container actions ----

TEST_F(MainWindowTest, ButtonsAndShortcutsReachTheirContainerActions) {
    Build();
    // Shortcuts reach only an active window, so it is activated and waited for first.
    Form()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(Form()));
    // The three calls the window can make: new has create 1 and mode 0, open has create 0 and mode
    // 1, and mail has both 0; none carries a path.
    const OpenCall kNew{1, L"(null)", 0};
    const OpenCall kOpen{0, L"(null)", 1};
    const OpenCall kMail{0, L"(null)", 0};
    const struct {
        const char* what;
        std::function<void()> act;
        OpenCall expected;
    } cases[] = {
        {"start page, left",
         [&] { QTest::mousePress(View(0)->findChild<QPushButton*>("imageLeft"), Qt::LeftButton); },
         kOpen},
        {"start page, right",
         [&] { QTest::mousePress(View(0)->findChild<QPushButton*>("imageRight"), Qt::LeftButton); },
         kMail},
        {"container menu, open", [&] { emit ButtonWithText(Menu(0), 0x110034)->pressed(); }, kOpen},
        {"container menu, new", [&] { emit ButtonWithText(Menu(0), 0x11002F)->pressed(); }, kNew},
        {"Ctrl+N", [&] { QTest::keyClick(Form(), Qt::Key_N, Qt::ControlModifier); }, kNew},
        {"Ctrl+O", [&] { QTest::keyClick(Form(), Qt::Key_O, Qt::ControlModifier); }, kOpen},
        {"Ctrl+M", [&] { QTest::keyClick(Form(), Qt::Key_M, Qt::ControlModifier); }, kMail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        opens_.clear();
        c.act();
        // Each way in calls the open seam exactly once, with the call its row expects.
        ASSERT_EQ(opens_.size(), 1u);
        EXPECT_EQ(opens_[0], c.expected);
    }
}

TEST_F(MainWindowTest, DroppedFilesOpenInOrderUntilOneFails) {
    Build();
    vyntest::TempDir files;
    std::vector<std::string> paths;
    QList<QUrl> urls;
    for (const char* name : {"first.vyn", "second.vyn", "third.vyn"}) {
        paths.push_back(files.file(name));
        // Each file is created empty so that its path exists; the open's result is not checked.
        QFile(QString::fromStdString(paths.back())).open(QIODevice::WriteOnly);
        urls.append(QUrl::fromLocalFile(QString::fromStdString(paths.back())));
    }
    auto* start = qobject_cast<DefaultViewWidget*>(View(0));
    QSignalSpy asked(start, &DefaultViewWidget::executeDropAsked);

    // Items dragged out of a container tab are refused.
    QMimeData internal;
    // This format marks items dragged out of a container tab; the drag is refused even though it
    // also carries file URLs.
    internal.setData(QStringLiteral("application/vynPath.list"), QByteArray("x"));
    internal.setUrls(urls);
    QDragEnterEvent refused(QPoint(10, 10), Qt::CopyAction | Qt::MoveAction, &internal,
                            Qt::LeftButton, Qt::NoModifier);
    refused.setAccepted(false);
    QApplication::sendEvent(start, &refused);
    EXPECT_FALSE(refused.isAccepted());

    QMimeData outside;
    outside.setUrls(urls);
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction | Qt::MoveAction, &outside, Qt::LeftButton,
                          Qt::NoModifier);
    enter.setAccepted(false);
    QApplication::sendEvent(start, &enter);
    EXPECT_TRUE(enter.isAccepted());
    // A drag from outside is taken as a move.
    EXPECT_EQ(enter.dropAction(), Qt::MoveAction);

    // The second path is open already: its tab is selected and the third is
    // not opened.
    openResult_ = [](int call) { return call == 2 ? E_FILE_EXISTS : S_OK; };
    QDropEvent drop(QPointF(10, 10), Qt::MoveAction, &outside, Qt::LeftButton, Qt::NoModifier);
    drop.setAccepted(false);
    QApplication::sendEvent(start, &drop);
    EXPECT_TRUE(drop.isAccepted());
    EXPECT_EQ(asked.count(), 0); // after 20 ms, once the drag has ended
    ASSERT_TRUE(WaitFor([&] { return asked.count() == 1; }));
    // The signal carries every dropped path in order, the third included, even though the third is
    // never opened.
    const QStringList carried = asked.at(0).at(0).toStringList();
    ASSERT_EQ(carried.size(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(carried[i].toStdString(), paths[static_cast<size_t>(i)]);
    // The first open succeeds and the second answers E_FILE_EXISTS, which stops the run; both
    // calls have create 0, mode 0 and the path.
    ASSERT_EQ(opens_.size(), 2u);
    EXPECT_EQ(opens_[0], (OpenCall{0, Wide(paths[0]), 0}));
    EXPECT_EQ(opens_[1], (OpenCall{0, Wide(paths[1]), 0}));

    // An empty drop is not taken.
    QMimeData empty;
    // A drop with no URLs is left unaccepted.
    QDropEvent none(QPointF(10, 10), Qt::MoveAction, &empty, Qt::LeftButton, Qt::NoModifier);
    none.setAccepted(false);
    QApplication::sendEvent(start, &none);
    EXPECT_FALSE(none.isAccepted());
}

// ---- Help menu, settings menu and their pages ----

TEST_F(MainWindowTest, HelpAndSettingsButtonsReachTheirPagesAndDialogs) {
    Build();
    RejectDialogs();
    // The product's web address, to which the page paths below are appended.
    const QString site = QString::fromLatin1(kProductWebAddress);
    const struct {
        const char* what;
        int menu;
        uint32_t textId;
        QString url;          // the page asked of the desktop, if any
        const char* dialog;   // the class of the dialog shown, if any
        // 0 leaves the title unchecked.
        uint32_t titleId = 0; // its title, when checked
    } cases[] = {
        {"video", 2, 0x1101B9, site + "support/video-tutorial", nullptr},
        {"about", 2, 0x1101B7, QString(), "CAbout2Dlg"},
        // Its notice lies in the application's documentation folder, which
        // this program never starts: a dialog that cannot be made is skipped.
        {"software notices", 2, 0x1101B6, QString(), nullptr},
        {"how to open a container", 2, 0x1101B8, QString(), "HowToOpenContainerDialog"},
        {"personal access", 1, 0x1101BA, QString(), "COptionsDialog", 0x11013A},
        {"advanced", 1, 0x110140, QString(), "COptionsDialog", 0x110140},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        urls_.urls.clear();
        dialogs_.clear();
        QPushButton* button = ButtonWithText(Menu(c.menu), c.textId);
        ASSERT_NE(button, nullptr);
        // Emitting pressed skips the button's geometry, so the menu need not be open.
        emit button->pressed();
        // The short wait lets queued work run, such as a URL handed to the desktop, before the
        // results are read.
        QTest::qWait(50);
        if (c.url.isEmpty()) {
            EXPECT_TRUE(urls_.urls.empty());
        } else {
            ASSERT_EQ(urls_.urls.size(), 1u);
            EXPECT_EQ(urls_.urls[0].toString(), c.url);
        }
        if (!c.dialog) {
            EXPECT_TRUE(dialogs_.empty());
            continue;
        }
        ASSERT_EQ(dialogs_.size(), 1u);
        EXPECT_EQ(dialogs_[0].className, c.dialog);
        if (c.titleId != 0) {
            EXPECT_EQ(dialogs_[0].title, Text(c.titleId));
        }
    }

    // F1: the support page.
    urls_.urls.clear();
    Form()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(Form()));
    // F1 asks for the support page under the same address.
    QTest::keyClick(Form(), Qt::Key_F1);
    ASSERT_EQ(urls_.urls.size(), 1u);
    EXPECT_EQ(urls_.urls[0].toString(), site + "support");
}

TEST_F(MainWindowTest, AUserGuideThatCannotBeOpenedIsTold) {
    Build();
    RejectDialogs();
    QPushButton* button = ButtonWithText(Menu(2), 0x1101B3);
    ASSERT_NE(button, nullptr);
    // Without the application's documentation folder there is no guide.
    emit button->pressed();
    // One dialog is shown, with the title of 0x110081, and no page is asked of the desktop.
    ASSERT_EQ(dialogs_.size(), 1u);
    EXPECT_EQ(dialogs_[0].title.toStdString(), Text(0x110081).toStdString());
    EXPECT_TRUE(urls_.urls.empty());
}

// The update check on request against the version service the update
// check's own tests start: what the user is shown for each answer.
TEST_F(MainWindowTest, TheUpdateCheckTellsItsAnswer) {
    vyntest::TempDir serviceDir;
    vyntest::HttpsServer service;
    // The service script gets the file it answers from and the file it logs requests to; the
    // answer file is rewritten before each case.
    const std::string error =
        service.Start(vyntest::SourceDir() + "/tests/app/update_service.py",
                      {serviceDir.file("answer.json"), serviceDir.file("requests.jsonl")});
    // Without the tool the service needs, the test is skipped with the reason Start gave.
    if (service.toolMissing())
        GTEST_SKIP() << error;
    ASSERT_EQ(error, "");
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        env_.Set(name, nullptr);
    // The update check reads the service's address from the machine's product key, here in the
    // private hives.
    ASSERT_EQ(RegWriteString(kRegRootMachineProduct, L"KEP", L"UpdateServiceAddress",
                             L"https://127.0.0.1"),
              S_OK);
    // The service's own certificate authority is trusted for these checks.
    ASSERT_TRUE(SetUpdateCheckExtraCaFileForTesting(QString::fromStdString(service.caFile())));
    // The timeout bounds each check at five seconds.
    SetUpdateCheckTimeoutForTesting(5000);
    Build();
    RejectDialogs();

    // Builds a successful service reply carrying a version and its major and minor parts.
    const auto answer = [](const std::string& version, const std::string& major,
                           const std::string& minor) {
        return "<?xml version=\"1.0\"?><Response><State>Success</State><Data><Version>" + version +
               "</Version><Ver_Maj>" + major + "</Ver_Maj><Ver_Min>" + minor +
               "</Ver_Min></Data></Response>";
    };
    // The running program's own version, so one case answers with exactly it.
    const std::string thisMajor = std::to_string(GetVersionMajor());
    const std::string thisMinor = std::to_string(GetVersionMinor());
    const struct {
        const char* what;
        // Port 1 is used for the case where nothing listens.
        int port; // 0: the service's
        std::string body;
        uint32_t caption;
    } cases[] = {
        {"a newer version", 0, answer("2099.1", "2099", "1"), 0x110182},
        {"this version", 0, answer(thisMajor + "." + thisMinor, thisMajor, thisMinor), 0x1101B5},
        {"a damaged answer", 0, "<html>moved</html>", 0x110191},
        {"nobody listening", 1, "", 0x110191},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QJsonObject reply;
        // Every case answers status 200, with only the body differing.
        reply["status"] = 200;
        reply["body"] = QString::fromStdString(c.body);
        QFile file(QString::fromStdString(serviceDir.file("answer.json")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(reply).toJson());
        file.close();
        // The port is written before each press; a case with port 0 uses the service's own port.
        ASSERT_EQ(RegWriteDword(kRegRootMachineProduct, L"KEP", L"UpdateServicePort",
                                static_cast<DWORD>(c.port ? c.port : service.port())),
                  S_OK);
        dialogs_.clear();
        emit ButtonWithText(Menu(2), 0x1101B5)->pressed();
        // The check and its message box both finish inside the press, so exactly one dialog is
        // recorded, and its title tells which answer was understood.
        ASSERT_EQ(dialogs_.size(), 1u);
        EXPECT_EQ(dialogs_[0].title.toStdString(), Text(c.caption).toStdString());
    }
    // Both seams go back to their defaults: an empty CA file and a timeout of 0.
    SetUpdateCheckExtraCaFileForTesting(QString());
    SetUpdateCheckTimeoutForTesting(0);
}

// ---- Language ----

const std::vector<uint32_t> kOtherLanguages = {1031, 1034, 1036, 1040, 1042, 1043, 2070};

TEST_F(MainWindowTest, ChoosingALanguageRestartsTheCatalogueAndAsksForTranslations) {
    InstallLanguages(kOtherLanguages);
    Build();
    QSignalSpy change(window_.get(), &CMainWindow::changeLanguage);
    auto* settings = qobject_cast<SettingsMenuWidget*>(Menu(1));
    QComboBox* box = settings->GetLanguageBox();
    // One row per installed language plus English makes eight.
    ASSERT_EQ(box->count(), 8);
    const struct {
        int index;
        const char* name;
        uint translation;
        uint lcid;
    } cases[] = {{3, "Français", 0x06, 1036},
                 {0, "Deutsch", 0x04, 1031},
                 {5, "한국어", 0x09, 1042},
                 {7, "Português", 0x0B, 2070},
                 {1, "English", 0x00, 1033}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_restarts.clear();
        change.clear();
        // If the box already shows the row, it is first moved to the next one, so that setting the
        // row is a real change that fires.
        if (box->currentIndex() == c.index)
            box->setCurrentIndex((c.index + 1) % box->count());
        // The restart and signal from that move are dropped, so only those of the chosen row are
        // counted.
        g_restarts.clear();
        change.clear();
        box->setCurrentIndex(c.index);
        EXPECT_EQ(box->itemText(c.index), QString::fromUtf8(c.name));
        EXPECT_FALSE(box->itemIcon(c.index).isNull());
        ASSERT_EQ(g_restarts.size(), 1u);
        // Each restart carries the short id "vyn_free" and the row's language id.
        EXPECT_EQ(g_restarts[0].shortId, L"vyn_free");
        EXPECT_EQ(g_restarts[0].lcid, c.lcid);
        ASSERT_EQ(change.count(), 1);
        // changeLanguage carries the translation number first and the language id second.
        EXPECT_EQ(change.at(0).at(0).toUInt(), c.translation);
        EXPECT_EQ(change.at(0).at(1).toUInt(), c.lcid);
    }

    // A catalogue that cannot restart changes nothing further, and says so.
    RejectDialogs();
    // With the restart failing, choosing row 2 emits no change and shows one dialog titled with
    // 0x1101C7.
    g_restartResult = E_FAIL;
    change.clear();
    box->setCurrentIndex(2);
    EXPECT_EQ(change.count(), 0);
    ASSERT_EQ(dialogs_.size(), 1u);
    EXPECT_EQ(dialogs_[0].title, Text(0x1101C7));

    // The language in use: nothing at all.
    g_restarts.clear();
    // The slot is called directly with the language already in use, which asks for no restart and
    // emits nothing.
    QMetaObject::invokeMethod(window_.get(), "_on_actionLanguageSelection_triggered",
                              Q_ARG(uint, 0x06), Q_ARG(uint, GetCurrentLanguageId()));
    EXPECT_TRUE(g_restarts.empty());
    EXPECT_EQ(change.count(), 0);
}

// Only the languages whose catalogue is installed are offered, English
// always: the shipped catalogue alone gives English alone.
TEST_F(MainWindowTest, OnlyInstalledLanguagesAreOffered) {
    const struct {
        const char* what;
        std::vector<uint32_t> installed;
        std::vector<const char*> offered;
    } cases[] = {
        {"the shipped catalogue", {}, {"English"}},
        {"French and Dutch installed", {1036, 1043}, {"English", "Français", "Nederlands"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The first case keeps the catalogue SetUp opened, which holds English alone.
        if (!c.installed.empty())
            InstallLanguages(c.installed);
        Build();
        QSignalSpy change(window_.get(), &CMainWindow::changeLanguage);
        QComboBox* box = qobject_cast<SettingsMenuWidget*>(Menu(1))->GetLanguageBox();
        ASSERT_EQ(box->count(), static_cast<int>(c.offered.size()));
        for (int i = 0; i < box->count(); ++i)
            EXPECT_EQ(box->itemText(i), QString::fromUtf8(c.offered[i]));
        // English is the current choice after Setup.
        EXPECT_EQ(box->currentText(), QStringLiteral("English"));
        // The last one offered is the one chosen, its language id and
        // translation those of its own row.
        g_restarts.clear();
        // The last row offered: English itself when nothing else is installed, so nothing
        // restarts; Nederlands otherwise, with language id 1043 and translation 0x0A.
        box->setCurrentIndex(box->count() - 1);
        if (c.installed.empty()) {
            EXPECT_TRUE(g_restarts.empty());
        } else {
            ASSERT_EQ(g_restarts.size(), 1u);
            EXPECT_EQ(g_restarts[0].lcid, 1043u);
            ASSERT_EQ(change.count(), 1);
            EXPECT_EQ(change.at(0).at(0).toUInt(), 0x0Au);
        }
        // The window is dropped so the next case builds a new one over its own catalogue.
        window_.reset();
    }
}

TEST_F(MainWindowTest, ALanguageChangeReloadsEveryText) {
    InstallLanguages(kOtherLanguages);
    Build();
    QSignalSpy reload(window_.get(), &CMainWindow::languageChanged);
    QPushButton* open = ButtonWithText(Menu(0), 0x110034);
    QPushButton* video = ButtonWithText(Menu(2), 0x1101B9);
    ASSERT_NE(open, nullptr);
    ASSERT_NE(video, nullptr);
    auto* settings = qobject_cast<SettingsMenuWidget*>(Menu(1));
    auto* description = View(0)->findChild<QLabel*>(QStringLiteral("textDescription"));
    // Texts from every part are overwritten, so a reload shows in each of them.
    open->setText("stale");
    video->setText("stale");
    // Row 4 of the box must read Italiano again after the reload.
    settings->GetLanguageBox()->setItemText(4, "stale");
    description->setText("stale");
    Menu(1)->GetTitle()->setText("stale");
    Action("actionHelp")->setIconText("stale");

    // A LanguageChange sent to the window emits languageChanged once and sets each text back from
    // the catalogue.
    QEvent languageChange(QEvent::LanguageChange);
    QApplication::sendEvent(window_.get(), &languageChange);
    EXPECT_EQ(reload.count(), 1);
    EXPECT_EQ(open->text(), Text(0x110034));
    EXPECT_EQ(video->text(), Text(0x1101B9));
    EXPECT_EQ(settings->GetLanguageBox()->itemText(4), QString::fromUtf8("Italiano"));
    EXPECT_EQ(description->text(), Text(0x1101AD));
    EXPECT_EQ(Menu(1)->GetTitle()->text(), Text(0x1101B2));
    EXPECT_EQ(Action("actionHelp")->iconText(), Text(0x11002E));

    // A change of the system's locale chooses the system's language.
    uint32_t system = 0;
    ASSERT_EQ(GetSystemLanguageId(&system), S_OK);
    g_restarts.clear();
    Action("actionHelp")->setIconText("stale");
    QEvent localeChange(QEvent::LocaleChange);
    // A locale change reloads the texts as well, and restarts the catalogue only if the system's
    // language differs from the one in use.
    QApplication::sendEvent(window_.get(), &localeChange);
    EXPECT_EQ(Action("actionHelp")->iconText(), Text(0x11002E));
    if (system == GetCurrentLanguageId()) {
        EXPECT_TRUE(g_restarts.empty());
    } else {
        ASSERT_EQ(g_restarts.size(), 1u);
        EXPECT_EQ(g_restarts[0].lcid, system);
    }
}

// ---- Inactivity ----

class InactivityTest : public MainWindowTest {
protected:
    // The options policy of the machine, as an administrator writes it.
    void Policy(const WCHAR* options) {
        // The option is unfixed first and then written, as an administrator's policy would set it.
        ASSERT_EQ(settings_.Unfix(kSettingVynOptions), S_OK);
        ASSERT_EQ(settings_.SetString(kSettingVynOptions, options), S_OK);
    }
    QTimer* Timer() { return window_->GetInactivityTimer(); }
    void TabCreated() {
        // Calls the tabs' createTabResult slot with S_OK, as a successful tab creation would,
        // which shows the tabs view and starts the timer.
        QMetaObject::invokeMethod(View(1), "createTabResult", Q_ARG(HRESULT, S_OK));
    }
    void Input(QEvent::Type type) {
        // Key events carry the letter a; mouse events are at (3, 3), and a move has no button
        // held.
        if (type == QEvent::KeyPress || type == QEvent::KeyRelease) {
            QKeyEvent key(type, Qt::Key_A, Qt::NoModifier, "a");
            QApplication::sendEvent(View(1), &key);
        } else {
            QMouseEvent mouse(type, QPointF(3, 3), Qt::LeftButton,
                              type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                              Qt::NoModifier);
            QApplication::sendEvent(View(1), &mouse);
        }
    }
};

TEST_F(InactivityTest, TheIntervalComesFromTheSettings) {
    const struct {
        const WCHAR* policy;
        BOOL enabled;
        uint32_t interval;
    } cases[] = {
        {L"", TRUE, 5 * 60000},
        {L"InactivityTimer={Value=12;Forced=1}", TRUE, 12 * 60000},
        {L"InactivityTimer={Value=999;Forced=1}", TRUE, 999 * 60000},
        {L"DisableInactivity={Value=1;Forced=1}", FALSE, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(QString::fromWCharArray(c.policy).toStdString());
        Policy(c.policy);
        Build();
        EXPECT_EQ(window_->IsInactivityEnabled(), c.enabled);
        if (c.enabled) {
            EXPECT_EQ(window_->GetInactivityInterval(), c.interval);
            // The timer itself runs the same number of milliseconds and fires once per start.
            EXPECT_EQ(Timer()->interval(), static_cast<int>(c.interval));
            EXPECT_TRUE(Timer()->isSingleShot());
        }
        window_.reset();
    }
}

TEST_F(InactivityTest, DisabledInactivityNeverStartsTheTimer) {
    Policy(L"DisableInactivity={Value=1;Forced=1}");
    Build();
    QSignalSpy seal(window_.get(), &CMainWindow::sealContainers);
    // A new tab shows the tabs view but starts no timer when inactivity is disabled.
    TabCreated();
    EXPECT_EQ(Views()->GetViewsStack()->currentIndex(), 1);
    EXPECT_FALSE(Timer()->isActive());
    // The end of a progress display does not start it either.
    Views()->on_progressBarStarted();
    Views()->on_progressBarEnded();
    EXPECT_FALSE(Timer()->isActive());
    // Even a timer that ran out would reach nobody.
    Timer()->setInterval(1);
    Timer()->start();
    QTest::qWait(30);
    EXPECT_EQ(seal.count(), 0);
}

TEST_F(InactivityTest, InputRestartsTheTimerAndItsEndSealsTheContainers) {
    Build();
    QSignalSpy seal(window_.get(), &CMainWindow::sealContainers);
    // No tab yet: no timer.
    EXPECT_FALSE(Timer()->isActive());
    // The five minutes are the settings' business (above): ten seconds here,
    // of which a little is let pass before each input.
    Timer()->setInterval(10000);
    // A precise timer keeps remainingTime close to the true figure, which the 30 ms margins below
    // need.
    Timer()->setTimerType(Qt::PreciseTimer);
    TabCreated();
    EXPECT_EQ(Views()->GetViewsStack()->currentIndex(), 1);
    ASSERT_TRUE(Timer()->isActive());

    const struct {
        QEvent::Type type;
        bool restarts;
    } inputs[] = {{QEvent::MouseMove, false},
                  {QEvent::MouseButtonPress, true},
                  {QEvent::MouseButtonRelease, true},
                  {QEvent::MouseButtonDblClick, true},
                  {QEvent::KeyPress, true},
                  {QEvent::KeyRelease, true},
                  {QEvent::Wheel, false}};
    // Each row restarts the timer, lets about 60 ms pass, then sends one input; pressing,
    // releasing and keys start it over again, while moving the mouse and the wheel leave it
    // running down.
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.type);
        Timer()->start();
        QTest::qWait(60);
        const int before = Timer()->remainingTime();
        // After 60 ms of a 10000 ms timer at most 9950 ms remain, so a restart can be told apart.
        ASSERT_LE(before, 9950);
        if (input.type == QEvent::Wheel) {
            // One notch forward on the vertical wheel, with no button held.
            QWheelEvent wheel(QPointF(3, 3), QPointF(3, 3), QPoint(), QPoint(0, 120), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(View(1), &wheel);
        } else {
            Input(input.type);
        }
        const int after = Timer()->remainingTime();
        if (input.restarts)
            EXPECT_GT(after, before + 30);
        else
            EXPECT_LE(after, before);
    }

    // A progress display stops it; its end starts it again.
    Views()->on_progressBarStarted();
    // A progress display stops the timer, and input while it runs does not start it; the display's
    // end does.
    EXPECT_FALSE(Timer()->isActive());
    Input(QEvent::KeyPress);
    EXPECT_FALSE(Timer()->isActive());
    Views()->on_progressBarEnded();
    EXPECT_TRUE(Timer()->isActive());

    // Running out asks the container tabs to seal; their answer (no modified
    // container here) starts the timer again.
    Timer()->setInterval(20);
    Timer()->start();
    ASSERT_TRUE(WaitFor([&] { return seal.count() >= 1; }));
    EXPECT_TRUE(Timer()->isActive());

    // The last tab gone: the start page, and no timer.
    Timer()->setInterval(10000);
    // The tabs' lastTabRemoved slot switches back to the start page and stops the timer; input
    // then starts nothing.
    QMetaObject::invokeMethod(View(1), "lastTabRemoved");
    EXPECT_EQ(Views()->GetViewsStack()->currentIndex(), 0);
    EXPECT_FALSE(Timer()->isActive());
    Input(QEvent::KeyPress);
    EXPECT_FALSE(Timer()->isActive());

    // A failed tab creation starts nothing.
    QMetaObject::invokeMethod(View(1), "createTabResult", Q_ARG(HRESULT, E_FAIL));
    EXPECT_EQ(Views()->GetViewsStack()->currentIndex(), 0);
    EXPECT_FALSE(Timer()->isActive());
}

} // namespace

#include "mainwindow_test.moc"
