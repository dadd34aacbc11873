// The attachment tiles and their flow layout on Qt's offscreen platform: the
// layout's placement by a table of cases, the tiles' children, signals,
// context menu and colours, the read-only copy's permissions checked with
// GNU stat, and the rule by which an attachment's name becomes a local path.
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QVBoxLayout>

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mail/FlowLayout.h"
#include "mail/MHTWidgetAttachment.h"
#include "mail/internal/attachmentpath.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"

namespace {

// Creates at most one QApplication per process, on the offscreen platform, and only when none
// exists yet. The static lambda runs once, so the tile tests and the layout tests can all call
// this from their SetUp.
void EnsureApp() {
    static QApplication* app = []() -> QApplication* {
        // Qt allows a single application object, so an existing one is reused. Nothing is created
        // in that case.
        if (QCoreApplication::instance())
            return nullptr;
        // This must be set before the QApplication is constructed, because the platform plugin is
        // chosen during construction.
        qputenv("QT_QPA_PLATFORM", QByteArray("offscreen"));
        // These are static because QApplication keeps references to argc and argv for as long as
        // it lives.
        static int argc = 1;
        static char name[] = "mail_tiles_test";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    (void)app;
}

// A widget of a fixed preferred size, as a tile is to the layout.
class Box : public QWidget {
public:
    // Both size hints return the same fixed size. The layout therefore gives each Box exactly (w,
    // h), which the size check in PlacesItemsInRows relies on.
    Box(int w, int h, QWidget* parent) : QWidget(parent), hint_(w, h) {}
    QSize sizeHint() const override { return hint_; }
    QSize minimumSizeHint() const override { return hint_; }

private:
    QSize hint_;
};

// One row of the layout table. Entries in items and expected pair up by index.
struct FlowCase {
    const char* name;
    int width;
    QMargins margins;
    std::vector<QSize> items;
    std::vector<QPoint> expected; // top-left of each item
    int height;                   // heightForWidth(width)
};

class FlowLayoutTest : public ::testing::TestWithParam<FlowCase> {
protected:
    void SetUp() override { EnsureApp(); }
};

// Every case uses 5-pixel gaps in both directions. For example, a second 100-wide item starts at x
// = 100 + 5 = 105.
TEST_P(FlowLayoutTest, PlacesItemsInRows) {
    const FlowCase& c = GetParam();
    QWidget host;
    auto* layout = new FlowLayout(5, 5);
    // The host takes ownership of the layout, and the Boxes are parented to the host, so all of
    // them are deleted with it.
    host.setLayout(layout);
    layout->setContentsMargins(c.margins);
    std::vector<Box*> boxes;
    for (const QSize& size : c.items) {
        boxes.push_back(new Box(size.width(), size.height(), &host));
        layout->addWidget(boxes.back());
    }
    // heightForWidth is checked before setGeometry, so its result cannot depend on a placement
    // already done.
    EXPECT_EQ(layout->heightForWidth(c.width), c.height);
    layout->setGeometry(QRect(0, 0, c.width, 1000));
    for (size_t i = 0; i < boxes.size(); ++i) {
        EXPECT_EQ(boxes[i]->geometry().topLeft(), c.expected[i]) << "item " << i;
        EXPECT_EQ(boxes[i]->size(), c.items[i]) << "item " << i;
    }
}

const QMargins kNone(0, 0, 0, 0);

// The name generator turns each case name into the test's suffix. Worked Margins case: the row
// starts at left margin 10 and top margin 20, and the limit is 170 - 30 - 1 = 139. The second item
// sits at 10 + 60 + 5 = 75 and ends at 134. The third item would end at 140 + 59 = 199, past the
// limit, so it wraps to y = 20 + 12 + 5 = 37. The height is 37 + 10 + 40 = 87.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlowLayoutTest,
    ::testing::Values(
        // Two tiles fit in 210 (limit 209); the third starts the second row 5
        // pixels below the taller of the first two.
        FlowCase{"ThirdWraps",
                 210,
                 kNone,
                 {{100, 40}, {100, 50}, {100, 40}},
                 {{0, 0}, {105, 0}, {0, 55}},
                 95},
        // The right edge is the rectangle's last column: 205 pixels hold 100 +
        // 5 + 100 only when the last column is 205 or more.
        FlowCase{"EdgeTooNarrow", 205, kNone, {{100, 10}, {100, 10}}, {{0, 0}, {0, 15}}, 25},
        FlowCase{"EdgeJustFits", 206, kNone, {{100, 10}, {100, 10}}, {{0, 0}, {105, 0}}, 10},
        // An item wider than the space stands alone and overflows; the next one
        // wraps below it.
        FlowCase{"Overflow", 100, kNone, {{300, 20}, {50, 10}}, {{0, 0}, {0, 25}}, 35},
        FlowCase{"OverflowAfterOthers",
                 100,
                 kNone,
                 {{30, 10}, {300, 20}, {30, 10}},
                 {{0, 0}, {0, 15}, {0, 40}},
                 50},
        // Margins move the start and the limit; the bottom margin is in the
        // height.
        FlowCase{"Margins",
                 170,
                 QMargins(10, 20, 30, 40),
                 {{60, 10}, {60, 12}, {60, 10}},
                 {{10, 20}, {75, 20}, {10, 37}},
                 87},
        FlowCase{"Empty", 100, QMargins(1, 2, 3, 4), {}, {}, 6}),
    [](const ::testing::TestParamInfo<FlowCase>& info) { return std::string(info.param.name); });

TEST(FlowLayout, SizesAndItemsOutsideTheList) {
    EnsureApp();
    QWidget host;
    auto* layout = new FlowLayout(5, 5);
    host.setLayout(layout);
    // The margins add 1 + 3 = 4 across and 2 + 4 = 6 down. Starting from (-1, -1), the empty
    // layout's minimum is therefore (3, 5).
    layout->setContentsMargins(1, 2, 3, 4);
    // Empty: the size starts at (-1, -1).
    EXPECT_EQ(layout->minimumSize(), QSize(3, 5));
    EXPECT_EQ(layout->sizeHint(), layout->minimumSize());
    EXPECT_FALSE(layout->expandingDirections() & (Qt::Horizontal | Qt::Vertical));
    EXPECT_TRUE(layout->hasHeightForWidth());
    layout->addWidget(new Box(40, 10, &host));
    // Widths 40 and 20 give 40 + 4 = 44. Heights 10 and 30 give 30 + 6 = 36.
    layout->addWidget(new Box(20, 30, &host));
    // The largest width and the largest height of the items, plus margins.
    EXPECT_EQ(layout->minimumSize(), QSize(44, 36));
    EXPECT_EQ(layout->count(), 2);
    // -1 and 2 lie just outside the valid indices 0 and 1. The count of 1 after the single real
    // takeAt shows that these calls removed nothing.
    for (int index : {-1, 2}) {
        EXPECT_EQ(layout->itemAt(index), nullptr) << index;
        EXPECT_EQ(layout->takeAt(index), nullptr) << index;
    }
    // takeAt hands the item to the caller. Deleting the item does not delete its widget, so both
    // are deleted here.
    QLayoutItem* taken = layout->takeAt(0);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->widget()->sizeHint(), QSize(40, 10));
    EXPECT_EQ(layout->count(), 1);
    delete taken->widget();
    delete taken;
}

TEST(FlowLayout, NegativeGapsComeFromTheParent) {
    EnsureApp();
    // A parent layout gives its spacing.
    QWidget host;
    auto* outer = new QVBoxLayout(&host);
    outer->setSpacing(7);
    // -1 asks for the gap to be inherited. Inside the outer box layout, both spacings report the
    // parent's 7.
    auto* flow = new FlowLayout(-1, -1);
    outer->addLayout(flow);
    EXPECT_EQ(flow->horizontalSpacing(), 7);
    EXPECT_EQ(flow->verticalSpacing(), 7);
    // Without a parent the item's style decides while placing.
    FlowLayout loose(-1, 3);
    EXPECT_EQ(loose.horizontalSpacing(), -1);
    EXPECT_EQ(loose.verticalSpacing(), 3);
    QWidget items;
    auto* a = new Box(10, 10, &items);
    auto* b = new Box(10, 10, &items);
    loose.addWidget(a);
    loose.addWidget(b);
    // With zero margins, a sits at x 0, so b's x is a's width of 10 plus the style's gap.
    loose.setContentsMargins(0, 0, 0, 0);
    loose.setGeometry(QRect(0, 0, 500, 100));
    // The expected gap is taken from a's own style, asked about a horizontal pair of push-button
    // kinds.
    const int gap =
        a->style()->layoutSpacing(QSizePolicy::PushButton, QSizePolicy::PushButton, Qt::Horizontal);
    EXPECT_EQ(b->x(), 10 + gap);
}

// ---- Tiles ----

class TileTest : public ::testing::Test {
protected:
    void SetUp() override {
        EnsureApp();
        // Lets QSignalSpy store signal arguments declared as BOOL.
        qRegisterMetaType<BOOL>("BOOL");
        // The catalogue supplies the tiles' texts and the close button's icon. Refusals shows the
        // button failing to set up without it.
        catalogue_ = CatalogOpenSimple(vyntest::Wide(vyntest::SourceDir() + "/resources").c_str(),
                                       vyntest::Wide(std::string(VYN_TEST_CATALOGUE)).c_str(),
                                       nullptr) == S_OK;
        ASSERT_TRUE(catalogue_);
        entry_.name = QStringLiteral("report.pdf");
        entry_.path = QStringLiteral("/report.pdf");
        entry_.sizeText = QStringLiteral("12 KB");
        entry_.icon = QApplication::style()->standardIcon(QStyle::SP_FileIcon);
    }
    // The flag is checked because some tests close the catalogue themselves. Closing it again here
    // is avoided.
    void TearDown() override {
        if (catalogue_)
            CatalogClose();
    }
    // Returns the first '#' and the six characters after it, for example "#DFDFDF". It returns an
    // empty string when the style sheet has no '#'.
    static QString Colour(const CWidgetAttachment& tile) {
        const QString sheet = tile.styleSheet();
        const int at = sheet.indexOf(QLatin1Char('#'));
        return at < 0 ? QString() : sheet.mid(at, 7);
    }
    // A release reports no buttons held; any other event reports the given button as held. The
    // default point (5, 5) lies inside the tile.
    static void Mouse(QWidget* tile, QEvent::Type type, Qt::MouseButton button,
                      QPoint at = QPoint(5, 5)) {
        const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : button;
        QMouseEvent event(type, at, tile->mapToGlobal(at), button, held, Qt::NoModifier);
        QApplication::sendEvent(tile, &event);
    }
    // Runs `press` while a timer waits for the context menu: its entries are
    // recorded and the one named `trigger` is chosen (or the menu closed).
    std::vector<std::string> WithMenu(const std::string& trigger,
                                      const std::function<void()>& press) {
        std::vector<std::string> shown;
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu)
                return;
            // Stopping first keeps a later tick from acting on the same or another popup.
            timer.stop();
            EXPECT_EQ(menu->property("class").toString(),
                      QStringLiteral("attachmentMenuRightClick"));
            QAction* chosen = nullptr;
            for (QAction* action : menu->actions()) {
                shown.push_back(action->text().toStdString());
                // Only an exact text match is chosen. An empty trigger matches no entry, so the
                // menu is closed without a choice.
                if (action->text().toStdString() == trigger)
                    chosen = action;
            }
            if (chosen)
                chosen->trigger();
            menu->close();
        });
        timer.start(5);
        press();
        timer.stop();
        return shown;
    }

    // True while the catalogue is open, so that TearDown knows whether to close it.
    bool catalogue_ = false;
    MailAttachmentEntry entry_;
};

TEST_F(TileTest, ChildrenByKind) {
    struct Case {
        uint32_t flags;
        bool button;
    };
    // Of the three flag values, only kAttachmentCloseButton yields a button. All three give the
    // same three labels and the same resting colour.
    for (const Case& c :
         {Case{kAttachmentReadOnly, false}, Case{kAttachmentCloseButton, true}, Case{0, false}}) {
        CWidgetAttachment tile;
        ASSERT_EQ(tile.Setup(&entry_, c.flags), S_OK) << c.flags;
        EXPECT_EQ(tile.property("class").toString(), QStringLiteral("attachmentWidget"));
        EXPECT_EQ(Colour(tile), QStringLiteral("#DFDFDF"));
        EXPECT_TRUE(tile.hasMouseTracking());
        std::vector<std::string> classes;
        for (QLabel* label : tile.findChildren<QLabel*>())
            classes.push_back(label->property("class").toString().toStdString() + "=" +
                              label->text().toStdString());
        // The icon label carries no text, so its entry ends with "=". The labels come in the order
        // icon, name, size.
        EXPECT_EQ(classes, (std::vector<std::string>{"attachmentIcon=", "attachmentName=report.pdf",
                                                     "attachmentSize=12 KB"}));
        auto* close = tile.findChild<QPushButton*>(QStringLiteral("MailWriterTransparent"));
        EXPECT_EQ(close != nullptr, c.button) << c.flags;
        if (close) {
            EXPECT_EQ(close->size(), QSize(24, 24));
            EXPECT_FALSE(close->icon().isNull());
            QSignalSpy closed(&tile, &CWidgetAttachment::closeRequested);
            // One click emits closeRequested exactly once, carrying the entry's path.
            close->click();
            ASSERT_EQ(closed.count(), 1);
            EXPECT_EQ(closed[0][0].toString(), entry_.path);
        }
        QString name, path;
        EXPECT_EQ(tile.GetName(&name), S_OK);
        EXPECT_EQ(tile.GetPath(&path), S_OK);
        EXPECT_EQ(name, entry_.name);
        EXPECT_EQ(path, entry_.path);
    }
}

TEST_F(TileTest, Refusals) {
    CWidgetAttachment tile;
    // A null entry is refused before any child widget is created.
    EXPECT_EQ(tile.Setup(nullptr, kAttachmentReadOnly), E_INVALIDARG);
    EXPECT_TRUE(tile.children().isEmpty());
    EXPECT_EQ(tile.GetName(nullptr), E_INVALIDARG);
    EXPECT_EQ(tile.GetPath(nullptr), E_INVALIDARG);
    EXPECT_EQ(MakeAttachmentReadOnly(nullptr), E_INVALIDARG);
    // Without the resources the close button's icon cannot be set: its status
    // comes back and the tile keeps its labels without a button.
    CatalogClose();
    // Cleared so that TearDown does not close the catalogue a second time.
    catalogue_ = false;
    CWidgetAttachment writer;
    EXPECT_TRUE(FAILED(writer.Setup(&entry_, kAttachmentCloseButton)));
    EXPECT_EQ(writer.findChildren<QLabel*>().size(), 3);
    EXPECT_EQ(writer.findChild<QPushButton*>(), nullptr);
}

TEST_F(TileTest, DoubleClickOpensWithTheReadOnlyFlag) {
    for (uint32_t flags : {kAttachmentReadOnly, kAttachmentCloseButton}) {
        CWidgetAttachment tile;
        ASSERT_TRUE(SUCCEEDED(tile.Setup(&entry_, flags)));
        QSignalSpy opened(&tile, &CWidgetAttachment::openRequested);
        // A middle-button double click emits nothing; only the left button opens the attachment.
        Mouse(&tile, QEvent::MouseButtonDblClick, Qt::MiddleButton);
        EXPECT_EQ(opened.count(), 0);
        Mouse(&tile, QEvent::MouseButtonDblClick, Qt::LeftButton);
        ASSERT_EQ(opened.count(), 1);
        EXPECT_EQ(opened[0][0].toString(), entry_.path);
        // The second argument is 1 for the read-only tile and 0 for the tile with a close button.
        EXPECT_EQ(opened[0][1].toInt(), (flags & kAttachmentReadOnly) ? 1 : 0);
    }
}

TEST_F(TileTest, ContextMenuOnlyOnReadOnlyTiles) {
    CWidgetAttachment viewer;
    ASSERT_EQ(viewer.Setup(&entry_, kAttachmentReadOnly), S_OK);
    viewer.show();
    struct Case {
        const char* entry;
        int opens, extracts;
    };
    // The empty entry closes the menu without a choice, so neither signal fires.
    for (const Case& c : {Case{"Open", 1, 0}, Case{"Extract", 0, 1}, Case{"", 0, 0}}) {
        QSignalSpy opened(&viewer, &CWidgetAttachment::openRequested);
        QSignalSpy extracted(&viewer, &CWidgetAttachment::extractRequested);
        const std::vector<std::string> shown =
            WithMenu(c.entry, [&] { Mouse(&viewer, QEvent::MouseButtonPress, Qt::RightButton); });
        // Each press shows both entries, in this order, whichever entry is then chosen.
        EXPECT_EQ(shown, (std::vector<std::string>{"Open", "Extract"}));
        EXPECT_EQ(opened.count(), c.opens) << c.entry;
        EXPECT_EQ(extracted.count(), c.extracts) << c.entry;
        if (c.opens) {
            EXPECT_EQ(opened[0][0].toString(), entry_.path);
            EXPECT_EQ(opened[0][1].toInt(), 1);
        }
        if (c.extracts) {
            EXPECT_EQ(extracted[0][0].toString(), entry_.path);
        }
    }
    // A writer's tile shows no menu.
    CWidgetAttachment writer;
    ASSERT_EQ(writer.Setup(&entry_, kAttachmentCloseButton), S_OK);
    writer.show();
    EXPECT_TRUE(
        WithMenu("", [&] { Mouse(&writer, QEvent::MouseButtonPress, Qt::RightButton); }).empty());
    // A menu whose open text is empty in the catalogue (one made by gencat)
    // is not shown, and the press stays unaccepted.
    vyntest::TempDir dir;
    // The $quote line makes double quotes delimit the texts, so the first message's text is empty.
    const std::string source =
        dir.write("partial.msg", "$quote \"\n$set 17\n53 \"\"\n56 \"Extract\"\n");
    ASSERT_EQ(vyntest::RunProgram({"gencat", dir.file("partial.mdb"), source}).exitCode, 0);
    CatalogClose();
    catalogue_ = CatalogOpenSimple(vyntest::Wide(vyntest::SourceDir() + "/resources").c_str(),
                                   vyntest::Wide(dir.file("partial.mdb")).c_str(), nullptr) == S_OK;
    ASSERT_TRUE(catalogue_);
    // The event is built here rather than through Mouse, so that its accepted state can be read
    // after sending.
    QMouseEvent press(QEvent::MouseButtonPress, QPoint(5, 5), viewer.mapToGlobal(QPoint(5, 5)),
                      Qt::RightButton, Qt::RightButton, Qt::NoModifier);
    const std::vector<std::string> shown =
        WithMenu("", [&] { QApplication::sendEvent(&viewer, &press); });
    // gtest evaluates the streamed message only when the expectation fails, which happens only
    // when shown is non-empty. front() is therefore valid whenever it is evaluated.
    EXPECT_TRUE(shown.empty()) << shown.front();
    EXPECT_FALSE(press.isAccepted());
}

// At rest the tile is #DFDFDF, with the mouse over it #F4F4F4, and with the button pressed
// #FDFDFD. Entering sets the pointing-hand cursor and leaving restores the arrow.
TEST_F(TileTest, ColourFollowsTheMouse) {
    enum Step { Enter, Leave, Press, Release };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        const char* colour;
    };
    const std::vector<Case> cases = {
        {"hover", {Enter}, "#F4F4F4"},
        {"hover and leave", {Enter, Leave}, "#DFDFDF"},
        {"press", {Enter, Press}, "#FDFDFD"},
        {"click", {Enter, Press, Release}, "#F4F4F4"},
        {"click and leave", {Enter, Press, Release, Leave}, "#DFDFDF"},
        // Leaving with the button down, then releasing outside: the tile
        // stays in the mouse-over colour until the mouse comes and goes again.
        {"release outside", {Enter, Press, Leave, Release}, "#F4F4F4"},
        {"release outside, back", {Enter, Press, Leave, Release, Enter, Leave}, "#DFDFDF"},
        // A press without the mouse over it finds no mouse-over colour.
        {"press at rest", {Press}, "#DFDFDF"},
    };
    for (const Case& c : cases) {
        CWidgetAttachment tile;
        ASSERT_EQ(tile.Setup(&entry_, kAttachmentReadOnly), S_OK);
        for (Step step : c.steps) {
            if (step == Enter) {
                QEvent event(QEvent::Enter);
                QApplication::sendEvent(&tile, &event);
                EXPECT_EQ(tile.cursor().shape(), Qt::PointingHandCursor) << c.name;
            } else if (step == Leave) {
                QEvent event(QEvent::Leave);
                QApplication::sendEvent(&tile, &event);
                EXPECT_EQ(tile.cursor().shape(), Qt::ArrowCursor) << c.name;
            } else {
                Mouse(&tile, step == Press ? QEvent::MouseButtonPress : QEvent::MouseButtonRelease,
                      Qt::LeftButton);
            }
        }
        EXPECT_EQ(Colour(tile).toStdString(), c.colour) << c.name;
        // Exactly one colour in the style sheet keeps Colour from reading a stale or second value.
        EXPECT_EQ(tile.styleSheet().count(QLatin1Char('#')), 1) << c.name;
    }
}

// stat -c %a prints the mode in octal. The cases show that only read bits survive: 0644 becomes
// 444, 0755 loses its execute bits and also becomes 444, and 0600 becomes 400.
TEST(AttachmentFiles, ReadOnlyCopyKeepsOnlyReadBits) {
    vyntest::TempDir dir;
    for (const auto& c : std::vector<std::pair<mode_t, std::string>>{
             {0600, "400"}, {0644, "444"}, {0755, "444"}, {0400, "400"}}) {
        const std::string path = dir.write("copy", "bytes");
        ASSERT_EQ(chmod(path.c_str(), c.first), 0);
        EXPECT_EQ(MakeAttachmentReadOnly(vyntest::Wide(path).c_str()), S_OK);
        vyntest::ProcessResult stat = vyntest::RunProgram({"stat", "-c", "%a", path});
        EXPECT_EQ(stat.output, c.second + "\n") << std::oct << c.first;
        // Write permission is restored and the file removed, so the next case starts from a fresh
        // "copy".
        chmod(path.c_str(), 0600);
        unlink(path.c_str());
    }
    // A file that does not exist makes the call fail.
    EXPECT_TRUE(FAILED(MakeAttachmentReadOnly(vyntest::Wide(dir.file("missing")).c_str())));
}

// A path is accepted only as one leading '/' followed by a single name. That name must contain no
// '/' or '\\' and must not be exactly "." or "..". The name is joined to the folder with one '/',
// and a folder's trailing '/' is not doubled.
TEST(AttachmentFiles, LocalPathTakesOneFileNamePart) {
    struct Case {
        const wchar_t* folder;
        const wchar_t* path;
        const wchar_t* local; // null: refused
    };
    // "..." and ".hidden" pass because only "." and ".." themselves are refused. Spaces, '&' and
    // '%' are kept as written.
    const Case cases[] = {
        {L"/tmp/f", L"/report.pdf", L"/tmp/f/report.pdf"},
        {L"/tmp/f/", L"/report.pdf", L"/tmp/f/report.pdf"},
        {L"/tmp/f", L"/.hidden", L"/tmp/f/.hidden"},
        {L"/tmp/f", L"/...", L"/tmp/f/..."},
        {L"/tmp/f", L"/name with spaces & 100%.txt", L"/tmp/f/name with spaces & 100%.txt"},
        {L"/tmp/f", L"/..", nullptr},
        {L"/tmp/f", L"/.", nullptr},
        {L"/tmp/f", L"/", nullptr},
        {L"/tmp/f", L"", nullptr},
        {L"/tmp/f", L"report.pdf", nullptr},
        {L"/tmp/f", L"//report.pdf", nullptr},
        {L"/tmp/f", L"/../report.pdf", nullptr},
        {L"/tmp/f", L"/sub/report.pdf", nullptr},
        {L"/tmp/f", L"/..\\..\\report.pdf", nullptr},
        {L"/tmp/f", L"/a\\b", nullptr},
        {L"", L"/report.pdf", nullptr},
    };
    for (const Case& c : cases) {
        WCHAR* local = nullptr;
        const HRESULT hr = AttachmentLocalPath(c.folder, c.path, &local);
        if (c.local) {
            EXPECT_EQ(hr, S_OK) << vyntest::Narrow(c.path);
            EXPECT_STREQ(local, c.local);
        } else {
            EXPECT_EQ(hr, E_INVALIDARG) << vyntest::Narrow(c.path);
            // On refusal the output pointer stays null.
            EXPECT_EQ(local, nullptr);
        }
        // free accepts the null left by a refused call, so every case can free the result
        // unconditionally.
        free(local);
    }
    // A null path is refused even when the output pointer is also null.
    EXPECT_EQ(AttachmentLocalPath(L"/tmp", nullptr, nullptr), E_INVALIDARG);
}

} // namespace
