// Texts and children by object name, the window utilities, and forms, style
// sheets and translations by resource id, on Qt's offscreen platform.
#include "widgets/QtUIHelpers.h"

#include <QAction>
#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWizard>

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "runtime/catalogue.h"
#include "runtime/runtimeinit.h"
#include "runtime/status.h"
#include "tests/support/accessibility.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"
#include "tests/widgets/gui_fixture.h"
#include "widgets/internal/UiHelpersInternal.h"

using widgetstest::GuiTest;
using widgetstest::ResourceFolder;

namespace {

constexpr uint32_t kYesId = 0xC000A;        // "Yes" in the shipped catalogue
constexpr uint32_t kMissingId = 0x7FFF0001; // no text anywhere

// ---- Labels ----

TEST_F(GuiTest, LabelTextLosesMnemonicAmpersandsOnly) {
    // Each row pairs a raw text with what the label must show. An ampersand is dropped when a
    // character other than a space follows it, and kept otherwise. So "&&File" loses both
    // ampersands and shows "File", "&& x" keeps the second one and shows "& x", and a trailing
    // "Save &" stays as it is.
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"&File", "File"},    {"&&File", "File"}, {"R&&D", "RD"}, {"&& x", "& x"},
        {"Save &", "Save &"}, {"a & b", "a & b"}, {"", ""},       {"no mnemonic", "no mnemonic"},
    };
    // The width leaves room for every row, and no eliding is asked for, so ampersand handling is
    // the only change the label can show.
    QLabel label;
    label.resize(400, 20);
    for (const auto& c : cases) {
        // A null style-sheet pointer leaves the label's style sheet alone, so each row checks only
        // the text.
        EXPECT_EQ(SetLabelTextElided(QString::fromUtf8(c.text), &label, nullptr, Qt::ElideNone),
                  S_OK);
        // The raw input is streamed so that a failing row names itself.
        EXPECT_EQ(label.text(), QString::fromUtf8(c.shown)) << c.text;
    }
    // A null label is refused with E_INVALIDARG rather than being ignored.
    EXPECT_EQ(SetLabelTextElided(QStringLiteral("x"), nullptr, nullptr, Qt::ElideNone),
              E_INVALIDARG);
}

// Two hundred 'W' characters cannot fit in 60 pixels, so the elide mode alone decides whether the
// text is cut.
TEST_F(GuiTest, LabelTextIsElidedToTheLabelWidthOnlyWhenAsked) {
    const QString longText(200, QLatin1Char('W'));
    QLabel label;
    label.setGeometry(0, 0, 60, 20);
    // With ElideNone the whole text is stored, even though it overflows the label.
    EXPECT_EQ(SetLabelTextElided(longText, &label, nullptr, Qt::ElideNone), S_OK);
    EXPECT_EQ(label.text(), longText);
    EXPECT_EQ(SetLabelTextElided(longText, &label, nullptr, Qt::ElideRight), S_OK);
    // ElideRight cuts the text and ends it with U+2026, the single-character horizontal ellipsis.
    EXPECT_TRUE(label.text().endsWith(QChar(0x2026))) << label.text().toStdString();
    // The width is measured with the label's own font, the font the setter has to elide against.
    EXPECT_LE(QFontMetrics(label.font()).horizontalAdvance(label.text()), 60);
}

// The style-sheet argument has three states: null keeps the current sheet, a non-empty string
// replaces it, and an empty string clears it.
TEST_F(GuiTest, LabelStyleSheetNullKeepsEmptyClears) {
    QLabel label;
    label.setStyleSheet(QStringLiteral("color: red"));
    // The return value is not checked here, because only the style sheet is under test.
    SetLabelTextElided(QStringLiteral("a"), &label, nullptr, Qt::ElideNone);
    EXPECT_EQ(label.styleSheet(), QStringLiteral("color: red"));
    const QString blue = QStringLiteral("color: blue");
    SetLabelTextElided(QStringLiteral("a"), &label, &blue, Qt::ElideNone);
    EXPECT_EQ(label.styleSheet(), blue);
    const QString empty;
    SetLabelTextElided(QStringLiteral("a"), &label, &empty, Qt::ElideNone);
    EXPECT_TRUE(label.styleSheet().isEmpty());
}

TEST_F(GuiTest, LabelTextsFromTheCatalogueShowPlaceholdersForMissingIds) {
    ResourceFolder resources;
    QLabel label;
    label.resize(300, 20);
    EXPECT_EQ(SetLabelTextById(kYesId, &label, nullptr, Qt::ElideNone), S_OK);
    EXPECT_EQ(label.text(), QStringLiteral("Yes"));
    // A missing id is not an error. The call still returns S_OK, and the label shows a placeholder
    // built from the id.
    EXPECT_EQ(SetLabelTextById(kMissingId, &label, nullptr, Qt::ElideNone), S_OK);
    // QString::arg writes the unsigned id in decimal, so the placeholder holds the decimal form of
    // the id between "[RESID" and "]".
    EXPECT_EQ(label.text(), QStringLiteral("[RESID%1]").arg(kMissingId));
}

// ---- Children by name and class ----

// parent > frame > frame > label "deep"; a push button "same" and a label
// "same" further down; one of each class the setters look for.
struct Tree {
    // Every other widget and the action are Qt children of this widget, so destroying a Tree
    // deletes them all. The pointer members do not own anything.
    QWidget parent;
    QLabel* deep;
    QLabel* sameLabel;
    QPushButton* button;
    QToolButton* tool;
    QAction* action;
    QMenu* menu;
    QGroupBox* group;
    QLineEdit* edit;
    // The push button named "same" hangs directly under parent, so it sits nearer the root than
    // the label named "same", which is two frames down. The action and the menu also hang directly
    // under parent. The edit is the only child of the group box.
    Tree() {
        auto* outer = new QFrame(&parent);
        auto* inner = new QFrame(outer);
        deep = new QLabel(inner);
        deep->setObjectName("deep");
        // Sized so that the short texts set on it are never cut.
        deep->resize(300, 20);
        auto* same = new QPushButton(&parent);
        same->setObjectName("same");
        sameLabel = new QLabel(inner);
        sameLabel->setObjectName("same");
        sameLabel->resize(300, 20);
        button = new QPushButton(outer);
        button->setObjectName("button");
        tool = new QToolButton(inner);
        tool->setObjectName("tool");
        // QAction is a QObject but not a QWidget, so a search that wants widgets can never match
        // it.
        action = new QAction(&parent);
        action->setObjectName("action");
        menu = new QMenu(&parent);
        menu->setObjectName("menu");
        group = new QGroupBox(outer);
        group->setObjectName("group");
        edit = new QLineEdit(group);
        edit->setObjectName("edit");
    }
};

TEST_F(GuiTest, ChildrenAreFoundByNameAndClassAtAnyDepth) {
    ResourceFolder resources;
    Tree t;
    // The wide-character text carries a mnemonic, and the label named "deep", three levels down,
    // shows it without the ampersand.
    EXPECT_EQ(SetChildLabelText(L"&deep", &t.parent, "deep", nullptr, Qt::ElideNone), S_OK);
    EXPECT_EQ(t.deep->text(), QStringLiteral("deep"));
    // The push button named "same" is nearer, but a label was asked for.
    EXPECT_EQ(SetChildLabelTextById(kYesId, &t.parent, "same", nullptr, Qt::ElideNone), S_OK);
    EXPECT_EQ(t.sameLabel->text(), QStringLiteral("Yes"));
    // A push button asked for as a label is missing, and nothing changes.
    EXPECT_EQ(SetChildLabelText(L"x", &t.parent, "button", nullptr, Qt::ElideNone),
              E_QT_OBJECT_NOT_FOUND);
    // The search for a QLabel named "button" finds nothing, so the push button's text stays empty.
    EXPECT_EQ(t.button->text(), QString());
}

TEST_F(GuiTest, EachChildSetterActsOnItsClassAndRefusesOthers) {
    ResourceFolder resources;
    const QString yes = QStringLiteral("Yes");
    // Each row holds a name used in failure messages, the name of a child of the class the setter
    // wants, the call (taking a parent and a name), and a predicate that checks the call's effect
    // on the Tree.
    const struct {
        const char* what;
        const char* rightName; // a child of the class the setter wants
        std::function<HRESULT(QObject*, const char*)> call;
        std::function<bool(Tree&)> applied;
    } cases[] = {
        {"action text", "action",
         [](QObject* p, const char* n) { return SetChildActionTextById(kYesId, p, n); },
         [&](Tree& t) { return t.action->text() == yes; }},
        {"action icon text", "action",
         [](QObject* p, const char* n) { return SetChildActionIconTextById(kYesId, p, n); },
         [&](Tree& t) { return t.action->iconText() == yes; }},
        {"action enabled", "action",
         [](QObject* p, const char* n) { return SetChildActionEnabled(0, p, n); },
         [](Tree& t) { return !t.action->isEnabled(); }},
        {"action visible", "action",
         [](QObject* p, const char* n) { return SetChildActionVisible(0, p, n); },
         [](Tree& t) { return !t.action->isVisible(); }},
        {"action std icon", "action",
         [](QObject* p, const char* n) {
             // Any standard icon will do. The row checks only that the action's icon is no longer
             // null.
             return SetChildActionStdIcon(QStyle::SP_DialogOkButton, p, n);
         },
         [](Tree& t) { return !t.action->icon().isNull(); }},
        {"tool button std icon", "tool",
         [](QObject* p, const char* n) {
             return SetChildToolButtonStdIcon(QStyle::SP_DialogOkButton, p, n);
         },
         [](Tree& t) { return !t.tool->icon().isNull(); }},
        {"menu title", "menu",
         [](QObject* p, const char* n) { return SetChildMenuTitleById(kYesId, p, n); },
         [&](Tree& t) { return t.menu->title() == yes; }},
        {"button text", "button",
         [](QObject* p, const char* n) { return SetChildButtonTextById(kYesId, p, n); },
         [&](Tree& t) { return t.button->text() == yes; }},
        {"group title", "group",
         [](QObject* p, const char* n) { return SetChildGroupBoxTitleById(kYesId, p, n); },
         [&](Tree& t) { return t.group->title() == yes; }},
        {"placeholder", "edit",
         [](QObject* p, const char* n) { return SetChildPlaceholderById(kYesId, p, n); },
         [&](Tree& t) { return t.edit->placeholderText() == yes; }},
        {"tool tip by id", "deep",
         [](QObject* p, const char* n) { return SetChildToolTipById(kYesId, p, n); },
         [&](Tree& t) { return t.deep->toolTip() == yes; }},
        {"tool tip", "edit",
         [](QObject* p, const char* n) { return SetChildToolTip(L"Yes", p, n); },
         [&](Tree& t) { return t.edit->toolTip() == yes; }},
        {"visible", "group", [](QObject* p, const char* n) { return SetChildVisible(p, n, 0); },
         [](Tree& t) { return t.group->isHidden(); }},
    };
    // Each row gets a fresh Tree, so a change left by an earlier row, such as a hidden group or a
    // disabled action, cannot satisfy a later row's predicate.
    for (const auto& c : cases) {
        Tree t;
        EXPECT_EQ(c.call(&t.parent, c.rightName), S_OK) << c.what;
        EXPECT_TRUE(c.applied(t)) << c.what;
        // "menu" is a widget, so only the non-widget setters can be refused
        // through it; the action is refused by every widget setter.
        const char* wrong = std::string(c.rightName) == "action" ? "menu" : "action";
        // No child is named "nothing", so every setter must report that it found nothing.
        EXPECT_EQ(c.call(&t.parent, "nothing"), E_QT_OBJECT_NOT_FOUND) << c.what;
        // This is a child of the wrong class. Action setters are handed the menu, and widget
        // setters are handed the action.
        EXPECT_EQ(c.call(&t.parent, wrong), E_QT_OBJECT_NOT_FOUND) << c.what;
        // SetChildVisible takes the parent, the name and the flag in that order. It is the only
        // setter here that answers a null parent with E_INVALIDARG. Every other setter answers
        // with E_QT_OBJECT_NOT_FOUND, as if the search had found nothing.
        if (std::string(c.what) == "visible")
            EXPECT_EQ(c.call(nullptr, c.rightName), E_INVALIDARG);
        else
            EXPECT_EQ(c.call(nullptr, c.rightName), E_QT_OBJECT_NOT_FOUND) << c.what;
    }
}

// ---- Widgets and windows ----

// The tip shows as rich text; a screen reader reads it as the label's
// description, as plain text: the title and each paragraph or list entry
// on a line, escaped characters as they show, no tag.
TEST_F(GuiTest, ToolTipWithAndWithoutTitle) {
    // A row with a title wraps it as "<h4>title</h4><p>text</p>". A row without a title stores the
    // text unchanged, tags included.
    const struct {
        const WCHAR *title, *text;
        const char *tip, *described;
    } rows[] = {
        {L"Title", L"Body", "<h4>Title</h4><p>Body</p>", "Title\nBody"},
        {L"Accesses", L"<ul><li>alice &lt;admin&gt;</li><li>bob</li></ul>",
         "<h4>Accesses</h4><p><ul><li>alice &lt;admin&gt;</li><li>bob</li></ul></p>",
         "Accesses\nalice <admin>\nbob"},
        {nullptr, L"Body", "Body", "Body"},
        {nullptr, L"<b>Bold</b> text", "<b>Bold</b> text", "Bold text"},
    };
    QLabel label;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.tip);
        EXPECT_EQ(SetToolTipWithTitle(&label, row.title, row.text), S_OK);
        EXPECT_EQ(label.toolTip().toStdString(), row.tip);
        // Qt::mightBeRichText is used to predict rich text. It holds when a title adds tags, or
        // when the text itself starts with '<'. Plain "Body" with no title stays plain.
        EXPECT_EQ(Qt::mightBeRichText(label.toolTip()), row.title != nullptr || row.text[0] == '<');
        // The accessible description is compared as plain text: each heading, paragraph or list
        // entry sits on its own line, with entities such as "&lt;" shown as the characters they
        // stand for.
        EXPECT_EQ(vyntest::AccessibleText(&label, QAccessible::Description), row.described);
    }
}

TEST_F(GuiTest, MenuActionIsAddedWiredAndMayBeGreyed) {
    ResourceFolder resources;
    QMenu menu;
    QLineEdit receiver;
    receiver.setText(QStringLiteral("filled"));
    // The last argument 1 greys out the new action. SLOT(clear()) connects the action's triggering
    // to the line edit's clear().
    EXPECT_EQ(AddMenuActionById(&receiver, &menu, kYesId, SLOT(clear()), 1), S_OK);
    ASSERT_EQ(menu.actions().size(), 1);
    QAction* action = menu.actions().first();
    EXPECT_EQ(action->text(), QStringLiteral("Yes"));
    EXPECT_FALSE(action->isEnabled());
    // Greyed but connected: enabling it is all the caller has to do.
    action->setEnabled(true);
    // trigger() emits triggered, so the connected slot clears the line edit.
    action->trigger();
    EXPECT_TRUE(receiver.text().isEmpty());
    // A null menu, a null receiver and a null slot string are each refused.
    EXPECT_EQ(AddMenuActionById(&receiver, nullptr, kYesId, SLOT(clear()), 0), E_INVALIDARG);
    EXPECT_EQ(AddMenuActionById(nullptr, &menu, kYesId, SLOT(clear()), 0), E_INVALIDARG);
    EXPECT_EQ(AddMenuActionById(&receiver, &menu, kYesId, nullptr, 0), E_INVALIDARG);
    // None of the refused calls added an action, so only the first one remains.
    EXPECT_EQ(menu.actions().size(), 1);
}

// GetWindowWidget climbs the parent chain until it reaches a widget that is a window. A window
// passed in is returned unchanged.
TEST_F(GuiTest, WindowOfAWidgetIsTheFirstWindowUpTheChain) {
    QDialog dialog;
    auto* frame = new QFrame(&dialog);
    auto* label = new QLabel(frame);
    EXPECT_EQ(GetWindowWidget(&dialog), &dialog);
    EXPECT_EQ(GetWindowWidget(label), &dialog);
    QWidget inner;
    auto* child = new QLabel(&inner);
    // inner has no parent, so it is a top-level window, and the climb from its child stops there.
    EXPECT_EQ(GetWindowWidget(child), &inner); // a parentless widget is a window
}

TEST_F(GuiTest, FileTimeBecomesALocalDateTimeTruncatedToTheSecond) {
    // A file time counts 100-nanosecond ticks from 1601. kEpoch is that count at the Unix epoch.
    // Adding 86400 × 10^7 ticks adds one day, and the extra 9999999 ticks (0.9999999 s) are
    // dropped, so the result is exactly 86400 seconds.
    const uint64_t kEpoch = 116444736000000000ULL;
    QDateTime dt;
    EXPECT_EQ(FileTimeToQDateTime(kEpoch + 86400ULL * 10000000ULL + 9999999ULL, &dt), S_OK);
    EXPECT_EQ(dt.toSecsSinceEpoch(), 86400);
    // The result carries local time, not UTC.
    EXPECT_EQ(dt.timeSpec(), Qt::LocalTime);
    // This second known point is compared after conversion to UTC, so the check holds in any time
    // zone the test runs in.
    EXPECT_EQ(FileTimeToQDateTime(0x01C3CFFA32F20000ULL, &dt), S_OK);
    EXPECT_EQ(dt.toUTC(), QDateTime(QDate(2004, 1, 1), QTime(0, 0), Qt::UTC));
}

// CenteredOnScreenRect is plain geometry, so no GUI fixture is needed.
TEST(CenteredOnScreenRect, UsesTheScreensOwnOriginAndClampsToIt) {
    const struct {
        QRect screen;
        QSize size;
        QRect expected;
    } cases[] = {
        {QRect(0, 0, 800, 600), QSize(300, 200), QRect(250, 200, 300, 200)},
        // A second monitor right of the first and one below it.
        {QRect(1920, 0, 1280, 1024), QSize(300, 200), QRect(2410, 412, 300, 200)},
        {QRect(0, 1080, 1920, 1080), QSize(301, 201), QRect(809, 1519, 301, 201)},
        // Larger than the screen: the screen's own rectangle.
        {QRect(1920, 0, 1280, 1024), QSize(4000, 3000), QRect(1920, 0, 1280, 1024)},
        {QRect(-1280, 0, 1280, 1024), QSize(1280, 100), QRect(-1280, 462, 1280, 100)},
    };
    // Each rectangle is the screen's origin plus half the leftover space, with integer division.
    // For 300×200 on 1920,0,1280,1024 that gives x = 1920 + 980/2 = 2410 and y = 1024 - 200 = 824,
    // halved to 412. For 301×201 it gives x = 1619/2 = 809 and y = 1080 + 879/2 = 1519. An
    // oversized window is clamped to the screen. A width equal to the screen's gives x equal to
    // the screen's left edge, -1280.
    for (const auto& c : cases)
        EXPECT_EQ(vynui::CenteredOnScreenRect(c.screen, c.size), c.expected)
            << c.screen.x() << "," << c.screen.y();
}

TEST_F(GuiTest, CentringOnTheScreenAndOnAWidget) {
    // The offscreen platform offers one 800 x 600 screen at the origin.
    QWidget big;
    big.resize(1000, 700);
    // 1000×700 does not fit on the 800×600 screen, so the widget is clamped to the whole screen.
    EXPECT_EQ(CenterOnScreen(&big), S_OK);
    EXPECT_EQ(big.geometry(), QRect(0, 0, 800, 600));
    QWidget small;
    small.resize(300, 200);
    // A null reference centres the widget on the screen: (800 - 300) / 2 = 250 and (600 - 200) / 2
    // = 200.
    EXPECT_EQ(CenterOnWidget(&small, nullptr), S_OK);
    EXPECT_EQ(small.geometry(), QRect(250, 200, 300, 200));

    // Shown, so that the platform's window frames count; sized so that the
    // frames (not the client areas) are 400 x 300 and 200 x 101.
    QWidget reference;
    reference.show();
    // This is how much larger the frame is than the client area on this platform. It is subtracted
    // below so that the frames get exact sizes.
    const QSize frame = reference.frameGeometry().size() - reference.size();
    reference.resize(QSize(400, 300) - frame);
    reference.move(100, 50);
    QWidget widget;
    widget.show();
    widget.resize(QSize(200, 101) - frame);
    ASSERT_EQ(reference.frameGeometry(), QRect(100, 50, 400, 300));
    ASSERT_EQ(widget.frameGeometry().size(), QSize(200, 101));
    // The reference's frame spans 100..499 and 50..349. The 200×101 frame is centred on (299,
    // 199), so its top-left is 299 - 100 = 199 and 199 - 101/2 = 149, which compares frame
    // positions rather than client positions.
    EXPECT_EQ(CenterOnWidget(&widget, &reference), S_OK);
    // Centre (100 + 499) / 2 = 299 and (50 + 349) / 2 = 199.
    EXPECT_EQ(widget.frameGeometry().topLeft(), QPoint(199, 149));
    // A null widget to move is refused, even with a valid reference.
    EXPECT_EQ(CenterOnWidget(nullptr, &reference), E_INVALIDARG);
}

// ---- Forms ----

const char kPlainForm[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0">
 <class>Plain</class>
 <widget class="QWidget" name="Plain">
  <property name="windowTitle"><string>Plain form</string></property>
  <layout class="QVBoxLayout" name="formLayout">
   <item><widget class="QLabel" name="TitleLabel"><property name="text"><string>t</string></property></widget></item>
   <item><widget class="QPushButton" name="OkButton"><property name="text"><string>ok</string></property></widget></item>
  </layout>
 </widget>
</ui>
)";

// A wizard form of `count` pages; the form loader numbers them from 0.
std::string WizardForm(int count) {
    std::string pages;
    // Pages are named page0 up to page(count - 1). A count of 0 gives a wizard with no pages at
    // all.
    for (int id = 0; id < count; ++id)
        pages += "  <widget class=\"QWizardPage\" name=\"page" + std::to_string(id) + "\"/>\n";
    // The adjacent literals join first. Then adding the std::string pages turns the rest of the
    // expression into std::string concatenation.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ui version=\"4.0\">\n <class>W</class>\n"
           " <widget class=\"QWizard\" name=\"W\">\n" +
           pages + " </widget>\n</ui>\n";
}

// The single action, actionBrowse, is what the loaded window is searched for below.
const char kMainWindowForm[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0">
 <class>Main</class>
 <widget class="QMainWindow" name="Main">
  <widget class="QWidget" name="centralwidget"/>
  <action name="actionBrowse"><property name="text"><string>Browse</string></property></action>
 </widget>
</ui>
)";

// Ids whose table paths the form cases fill.
constexpr int kFormId = 0x88;     // "ui/SimpleWait.ui"
constexpr int kWizardId = 0x8A;   // "ui/WPgIntro.ui"
constexpr int kMainId = 0x63;     // "ui/Vyn_MainWindow.ui"
constexpr int kImageId = 0x48;    // "images/Vyn_Icon.png"
constexpr int kUnlistedId = 0x59; // a gap in the table

TEST_F(GuiTest, FormLayoutMovesOntoTheTarget) {
    ResourceFolder resources;
    resources.put("ui/SimpleWait.ui", std::string(kPlainForm));
    QWidget target;
    // The target has no layout of its own, so the form's layout and widgets are moved onto it, and
    // the form's top widget is not kept.
    ASSERT_EQ(LoadUiById(kFormId, &target), S_OK);
    ASSERT_NE(target.layout(), nullptr);
    EXPECT_EQ(target.layout()->objectName(), QStringLiteral("formLayout"));
    QPushButton* ok = target.findChild<QPushButton*>("OkButton");
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->parentWidget(), &target);
    EXPECT_EQ(SetChildLabelText(L"found", &target, "TitleLabel", nullptr, Qt::ElideNone), S_OK);
    // The form's own properties stay behind.
    EXPECT_NE(target.windowTitle(), QStringLiteral("Plain form"));
}

// This time the target already has a layout. The form's top widget "Plain" is kept as a child
// between the target and the form's widgets.
TEST_F(GuiTest, FormOnATargetWithALayoutStaysInsideTheFormWidget) {
    ResourceFolder resources;
    resources.put("ui/SimpleWait.ui", std::string(kPlainForm));
    QWidget target;
    auto* own = new QVBoxLayout(&target);
    ASSERT_EQ(LoadUiById(kFormId, &target), S_OK);
    // The target's own layout is never replaced.
    EXPECT_EQ(target.layout(), own);
    QPushButton* ok = target.findChild<QPushButton*>("OkButton");
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->parentWidget()->objectName(), QStringLiteral("Plain"));
    EXPECT_EQ(ok->parentWidget()->parentWidget(), &target);
}

TEST_F(GuiTest, FormIntoALayoutIsTheOnlyItemWithoutMargins) {
    ResourceFolder resources;
    resources.put("ui/SimpleWait.ui", std::string(kPlainForm));
    QWidget target;
    // The target gets a QVBoxLayout, checked by qobject_cast below, whose one item is the form's
    // top widget.
    ASSERT_EQ(LoadUiIntoLayoutById(kFormId, &target), S_OK);
    auto* layout = qobject_cast<QVBoxLayout*>(target.layout());
    ASSERT_NE(layout, nullptr);
    ASSERT_EQ(layout->count(), 1);
    EXPECT_EQ(layout->itemAt(0)->widget()->objectName(), QStringLiteral("Plain"));
    EXPECT_EQ(layout->contentsMargins(), QMargins(0, 0, 0, 0));
    // A plain form is a child of its target, never a window of its own.
    EXPECT_FALSE(layout->itemAt(0)->widget()->isWindow());
    // The form widget becomes visible only once its target is shown, as any child would.
    target.show();
    EXPECT_TRUE(layout->itemAt(0)->widget()->isVisible());
}

TEST_F(GuiTest, FormsThatDoNotLoadChangeNothing) {
    ResourceFolder resources;
    resources.put("images/Vyn_Icon.png",
                  widgetstest::ReadFile(vyntest::SourceDir() + "/resources/images/Vyn_Icon.png"));
    // This truncated XML stands for a form that fails to parse.
    resources.put("ui/SimpleWait.ui", std::string("<ui version=\"4.0\"><widget class="));
    const struct {
        int id;
        HRESULT expected; // 0: any failure of reading the file
    } cases[] = {
        {kImageId, E_QT_OBJECT_NOT_FOUND}, // an image is no form
        {kFormId, E_QT_OBJECT_NOT_FOUND},  // a broken form
        {kUnlistedId, E_NOTFOUND},
        {kWizardId, 0}, // listed, but no file
    };
    for (const auto& c : cases) {
        QWidget target;
        HRESULT hr = LoadUiById(c.id, &target);
        if (c.expected == 0)
            EXPECT_TRUE(FAILED(hr)) << c.id;
        else
            EXPECT_EQ(hr, c.expected) << c.id;
        // Whatever the failure, the target gets no layout and no child, so nothing is left half
        // built.
        EXPECT_EQ(target.layout(), nullptr);
        EXPECT_TRUE(target.children().isEmpty()) << c.id;
    }
    // A null target is refused before any resource is read.
    EXPECT_EQ(LoadUiById(kFormId, nullptr), E_INVALIDARG);
}

TEST_F(GuiTest, WizardPagesMoveIntoTheTargetUnderTheirIds) {
    ResourceFolder resources;
    // The same resource path is overwritten for each count, so each wizard loads a form with 0, 1
    // or 3 pages.
    for (int count : {0, 1, 3}) {
        resources.put("ui/WPgIntro.ui", WizardForm(count));
        QWizard wizard;
        ASSERT_EQ(LoadWizardPagesById(kWizardId, &wizard), S_OK);
        // An empty wizard form still loads with S_OK and adds no page.
        ASSERT_EQ(wizard.pageIds().size(), count);
        for (int id = 0; id < count; ++id) {
            ASSERT_NE(wizard.page(id), nullptr);
            // Each page is registered under the id equal to its position in the form.
            EXPECT_EQ(wizard.page(id)->objectName(), QStringLiteral("page%1").arg(id));
        }
    }
    resources.put("ui/WPgIntro.ui", std::string(kPlainForm));
    QWizard wizard;
    // A form whose top widget is not a QWizard yields no pages and E_QT_OBJECT_NOT_FOUND.
    EXPECT_EQ(LoadWizardPagesById(kWizardId, &wizard), E_QT_OBJECT_NOT_FOUND);
}

TEST_F(GuiTest, MainWindowFormsAndOthers) {
    ResourceFolder resources;
    resources.put("ui/Vyn_MainWindow.ui", std::string(kMainWindowForm));
    QMainWindow* window = nullptr;
    // The loader creates the window and returns it without a parent, so the test owns it and
    // deletes it through holder.
    ASSERT_EQ(LoadMainWindowUiById(kMainId, &window), S_OK);
    ASSERT_NE(window, nullptr);
    std::unique_ptr<QMainWindow> holder(window);
    EXPECT_EQ(SetChildActionTextById(kYesId, window, "actionBrowse"), S_OK);
    resources.put("ui/Vyn_MainWindow.ui", std::string(kPlainForm));
    // The out-argument is preset to a non-null value that is never dereferenced. The check below
    // then shows that a form of another class gives S_OK and writes nullptr, instead of leaving
    // the argument untouched.
    window = reinterpret_cast<QMainWindow*>(1);
    EXPECT_EQ(LoadMainWindowUiById(kMainId, &window), S_OK);
    EXPECT_EQ(window, nullptr);
}

TEST_F(GuiTest, ToolTipWindowFromTheShippedForm) {
    // Here the form and the catalogue come from the resources shipped in the source tree, not from
    // a ResourceFolder.
    widgetstest::CatalogueOver catalogue(vyntest::SourceDir() + "/resources");
    QWidget parent;
    QWidget* tip = nullptr;
    // The title id resolves to "Yes". The text id is missing, so the text label shows the
    // placeholder.
    ASSERT_EQ(
        CreateToolTipWidget(kYesId, kMissingId, QStyle::SP_MessageBoxInformation, &parent, &tip),
        S_OK);
    // holder is destroyed before parent. Deleting a child widget removes it from its parent, so
    // the tip is deleted exactly once.
    std::unique_ptr<QWidget> holder(tip);
    EXPECT_EQ(tip->parentWidget(), &parent);
    // As a Qt::ToolTip window the tip is a top-level popup, even though it has a parent.
    EXPECT_EQ(tip->windowType(), Qt::ToolTip);
    QLabel* title = tip->findChild<QLabel*>("TitleLabel");
    QLabel* text = tip->findChild<QLabel*>("TextLabel");
    ASSERT_TRUE(title && text);
    EXPECT_EQ(title->text(), QStringLiteral("Yes"));
    EXPECT_EQ(text->text(), QStringLiteral("[RESID%1]").arg(kMissingId));
    EXPECT_TRUE(title->font().bold());
    EXPECT_TRUE(title->font().underline());
    // The title is bold, underlined and two points larger than the text.
    EXPECT_DOUBLE_EQ(title->font().pointSizeF(), text->font().pointSizeF() + 2);
    QWidget* icon = tip->findChild<QWidget*>("IconWidget");
    ASSERT_NE(icon, nullptr);
    // The icon is drawn as the texture of the icon widget's background brush, at 32×32.
    const QBrush brush = icon->palette().brush(icon->backgroundRole());
    EXPECT_EQ(brush.texture().size(), QSize(32, 32));
}

TEST_F(GuiTest, ToolTipWindowWithAFormMissingAChildIsNotBuilt) {
    ResourceFolder resources;
    resources.put("ui/ToolTipWidget.ui", std::string(kPlainForm)); // no TextLabel, no IconWidget
    // The out-argument is preset so the check below shows that a failure leaves it untouched.
    QWidget* tip = reinterpret_cast<QWidget*>(1);
    // A null parent is accepted. The call fails only because the form lacks the children the tip
    // needs.
    EXPECT_EQ(CreateToolTipWidget(kYesId, kYesId, QStyle::SP_MessageBoxInformation, nullptr, &tip),
              E_QT_OBJECT_NOT_FOUND);
    EXPECT_EQ(tip, reinterpret_cast<QWidget*>(1));
}

// Every form of the tree compiles with Qt's own form compiler.
TEST(Forms, EveryShippedFormCompilesWithUic) {
    // Without uic on the path the test is skipped rather than failed.
    if (!vyntest::HaveProgram("uic"))
        GTEST_SKIP() << "uic is missing (Debian package qtbase5-dev-tools)";
    const QDir dir(QString::fromStdString(vyntest::SourceDir() + "/resources/ui"));
    // Only files ending in .ui directly in the folder are compiled, not files in subfolders.
    const QStringList forms = dir.entryList({QStringLiteral("*.ui")}, QDir::Files);
    // Without this check an empty folder would let the loop pass without compiling anything.
    ASSERT_FALSE(forms.isEmpty());
    vyntest::TempDir out;
    // Every form is compiled to the same output file, which is overwritten each time. Only uic's
    // exit code matters.
    for (const QString& form : forms) {
        vyntest::ProcessResult r =
            vyntest::RunProgram({std::string("uic"), std::string("-o"), out.file("form.h"),
                                 dir.filePath(form).toStdString()});
        EXPECT_EQ(r.exitCode, 0) << form.toStdString();
    }
}

// ---- Style sheets and translations ----

TEST(StyleSheets, FontSizePlaceholdersAreReplacedCaseSensitively) {
    // The placeholders map smaller, small, medium, large and larger to 9, 10, 11, 12 and 14 pt.
    // Every occurrence is replaced, including the repeated "large". An upper-case placeholder and
    // text without placeholders come back unchanged.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"a{font-size:_fontsize_smaller_}", "a{font-size:9pt}"},
        {"_fontsize_small_ _fontsize_medium_", "10pt 11pt"},
        {"_fontsize_large_/_fontsize_larger_/_fontsize_large_", "12pt/14pt/12pt"},
        {"_FONTSIZE_SMALL_", "_FONTSIZE_SMALL_"},
        {"QLabel { color: red; }", "QLabel { color: red; }"},
    };
    for (const auto& c : cases) {
        QString sheet = QString::fromUtf8(c.in);
        // The sheet is rewritten in place through the pointer.
        ReplaceFontSizePlaceholders(&sheet);
        EXPECT_EQ(sheet, QString::fromUtf8(c.out)) << c.in;
    }
}

// The id read here resolves to the style-sheet file put just above. Its placeholder is filled in
// on reading.
TEST_F(GuiTest, StyleSheetResourceIsReadAndFilledIn) {
    ResourceFolder resources;
    resources.put("ui/Vyn_MenuWidget.css", std::string("QLabel { font-size: _fontsize_large_; }"));
    QString sheet;
    EXPECT_EQ(LoadStyleSheetById(0x6F, &sheet), S_OK);
    EXPECT_EQ(sheet, QStringLiteral("QLabel { font-size: 12pt; }"));
    // A failed read leaves the output string as it was, still holding the previous sheet.
    EXPECT_TRUE(FAILED(LoadStyleSheetById(0x70, &sheet))); // listed, no file
    EXPECT_EQ(sheet, QStringLiteral("QLabel { font-size: 12pt; }"));
}

// A French translation of one Qt text, compiled by Qt's lrelease.
std::string CompiledFrenchTranslation(const vyntest::TempDir& dir) {
    // The TS source is written into the temporary folder, and its path is returned for lrelease.
    const std::string ts = dir.write("qt_fr.ts", R"(<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fr">
<context>
    <name>VynTest</name>
    <message>
        <source>Cancel</source>
        <translation>Annuler</translation>
    </message>
</context>
</TS>
)");
    // lrelease compiles the TS source into a binary QM file next to it.
    vyntest::ProcessResult r =
        vyntest::RunProgram({"lrelease", "-silent", ts, "-qm", dir.file("qt_fr.qm")});
    // An empty string signals that compiling failed. The caller asserts that the result is
    // non-empty.
    return r.exitCode == 0 ? widgetstest::ReadFile(dir.file("qt_fr.qm")) : std::string();
}

// LanguageScope sets the language id for the lifetime of a scope. The destructor puts back 1033,
// the id this test treats as English, so later tests do not run in French.
class LanguageScope {
public:
    explicit LanguageScope(uint32_t lcid) { LanguageToLcid(1, lcid); }
    ~LanguageScope() { LanguageToLcid(1, 1033); }
};

TEST_F(GuiTest, FrenchTranslationIsInstalledForFrenchOnly) {
    if (!vyntest::HaveProgram("lrelease"))
        GTEST_SKIP() << "lrelease is missing (Debian package qttools5-dev-tools)";
    ResourceFolder resources;
    vyntest::TempDir work;
    const std::string qm = CompiledFrenchTranslation(work);
    ASSERT_FALSE(qm.empty());
    QObject owner;
    {
        // English with no translation file at all: nothing to read, nothing done.
        LanguageScope english(1033);
        // In English with no translation file there is nothing to install, so the call succeeds
        // and creates no child.
        EXPECT_EQ(InstallQtTranslator(&owner), S_OK);
        EXPECT_TRUE(owner.children().isEmpty());
    }
    LanguageScope french(1036);
    // In French with no translation file the call fails, and no translator is left under the
    // owner.
    EXPECT_TRUE(FAILED(InstallQtTranslator(&owner)));
    EXPECT_TRUE(owner.children().isEmpty());
    resources.put("ui/qt_fr.qm", qm);
    // Once the file exists, a translator is installed as a child of owner, so the owner controls
    // its lifetime.
    EXPECT_EQ(InstallQtTranslator(&owner), S_OK);
    // The installed translator answers for the "VynTest" context compiled above.
    EXPECT_EQ(QCoreApplication::translate("VynTest", "Cancel"), QStringLiteral("Annuler"));
    qDeleteAll(owner.children()); // the translator goes with its owner
    // Deleting the translator removes it from the application, so the text falls back to the
    // untranslated source.
    EXPECT_EQ(QCoreApplication::translate("VynTest", "Cancel"), QStringLiteral("Cancel"));
}

} // namespace
