// The header band, the link label and the message banner, rendered on Qt's
// offscreen platform.
#include <QApplication>
#include <QBuffer>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "runtime/status.h"
#include "tests/widgets/gui_fixture.h"
#include "widgets/MessageBanner.h"
#include "widgets/ResizeableHeader.h"
#include "widgets/VQClickableLabel.h"

using widgetstest::GuiTest;
using widgetstest::ResourceFolder;

namespace {

// Resource ids whose files the tests place in the folder. kFormId points at a form, not an image,
// which gives the case where the file cannot be read as an image.
constexpr int kHeaderId = 0x49; // "images/Vyn_Header.jpg"
constexpr int kTileId = 0x4D;   // "images/Vyn_HeaderHorz.jpg"
constexpr int kFormId = 0x88;   // "ui/SimpleWait.ui"

// A PNG saved under the table's name: the readers go by the content.
std::string Png(int width, int height, QRgb colour) {
    // Encodes a filled image as PNG bytes in memory through a QBuffer. The bytes come back as a
    // std::string for ResourceFolder::put, even when they are stored under a .jpg name.
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

// ---- Header band ----

TEST_F(GuiTest, HeaderWithoutTileFillsTheLeftWithWhite) {
    // With no tile id, the header's height is fixed at the image's 40 pixels and its minimum width
    // is the image's 120. The tile is a 1 x 40 column.
    ResourceFolder resources;
    resources.put("images/Vyn_Header.jpg", Png(120, 40, qRgb(200, 0, 0)));
    CResizeableHeader header;
    ASSERT_EQ(header.SetHeaderImages(kHeaderId, 0), S_OK);
    EXPECT_EQ(header.height(), 40);
    EXPECT_EQ(header.minimumHeight(), 40);
    EXPECT_EQ(header.maximumHeight(), 40);
    EXPECT_EQ(header.minimumWidth(), 120);
    EXPECT_EQ(header.tile().size(), QSize(1, 40));

    // At width 200 the image is drawn at the right edge: columns 0 to 79 are white and columns 80
    // to 199 are the image (200 − 120 = 80). At width 120 the image starts at column 0.
    header.resize(200, 40);
    const QImage wide = header.grab().toImage();
    EXPECT_EQ(wide.pixel(0, 10), qRgb(255, 255, 255));
    EXPECT_EQ(wide.pixel(79, 10), qRgb(255, 255, 255));
    EXPECT_EQ(wide.pixel(80, 10), qRgb(200, 0, 0));
    EXPECT_EQ(wide.pixel(199, 39), qRgb(200, 0, 0));
    header.resize(120, 40);
    EXPECT_EQ(header.grab().toImage().pixel(0, 10), qRgb(200, 0, 0));
}

TEST_F(GuiTest, HeaderTileFromItsOwnResource) {
    ResourceFolder resources;
    resources.put("images/Vyn_Header.jpg", Png(50, 30, qRgb(200, 0, 0)));
    resources.put("images/Vyn_HeaderHorz.jpg", Png(1, 30, qRgb(0, 0, 190)));
    resources.put("ui/SimpleWait.ui", std::string("<ui version=\"4.0\"/>"));
    CResizeableHeader header;
    // The tile fills the space left of the image. At width 90 with a 50-wide image, the image
    // starts at column 40, so column 5 is blue and column 45 is red.
    ASSERT_EQ(header.SetHeaderImages(kHeaderId, kTileId), S_OK);
    header.resize(90, 30);
    const QImage shot = header.grab().toImage();
    EXPECT_EQ(shot.pixel(5, 5), qRgb(0, 0, 190));
    EXPECT_EQ(shot.pixel(45, 5), qRgb(200, 0, 0));
    // A zero header id is rejected with E_INVALIDARG, and a form used as either image gives
    // E_UNEXPECTED. The tile id 0x59 gives E_NOTFOUND.
    EXPECT_EQ(header.SetHeaderImages(0, 0), E_INVALIDARG);
    EXPECT_EQ(header.SetHeaderImages(kFormId, 0), E_UNEXPECTED); // not an image
    EXPECT_EQ(header.SetHeaderImages(kHeaderId, kFormId), E_UNEXPECTED);
    EXPECT_EQ(header.SetHeaderImages(kHeaderId, 0x59), E_NOTFOUND);
}

// ---- Link label ----

void Mouse(QWidget* widget, QEvent::Type type, QPoint at) {
    // Builds a left-button event at a widget-local point and computes the global point with
    // mapToGlobal. A press reports the left button held, a release reports no buttons. sendEvent
    // delivers the event at once.
    QMouseEvent event(type, at, widget->mapToGlobal(at), Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

TEST_F(GuiTest, LinkLabelStylesFollowTheMouseAndReleaseAnywhereClicks) {
    QWidget window;
    // The label is created on the heap with window as its parent, so window deletes it.
    CVQClickableLabel& label = *new CVQClickableLabel(&window);
    label.resize(100, 20);
    QSignalSpy clicked(&label, &CVQClickableLabel::clicked);
    const QString normal = QStringLiteral("color:rgb(0,0,255); text-decoration : underline");
    EXPECT_EQ(label.styleSheet(), normal);
    EXPECT_EQ(label.cursor().shape(), Qt::PointingHandCursor);
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(&label, &enter);
    EXPECT_EQ(label.styleSheet(),
              QStringLiteral("color:rgb(70,130,180); text-decoration : underline"));
    Mouse(&label, QEvent::MouseButtonPress, QPoint(5, 5));
    EXPECT_EQ(label.styleSheet(),
              QStringLiteral("color:rgb(255,0,0); text-decoration : underline"));
    // The release lands far outside the 100 x 20 label, yet the label still emits clicked once and
    // returns to its normal style.
    Mouse(&label, QEvent::MouseButtonRelease, QPoint(500, 500)); // far outside
    EXPECT_EQ(clicked.count(), 1);
    EXPECT_EQ(label.styleSheet(), normal);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&label, &leave);
    EXPECT_EQ(label.styleSheet(), normal);

    label.SetClickable(0);
    EXPECT_EQ(label.styleSheet(), QStringLiteral("/* */"));
    EXPECT_FALSE(label.testAttribute(Qt::WA_SetCursor));
    EXPECT_EQ(label.cursor().shape(), Qt::ArrowCursor);
    QApplication::sendEvent(&label, &enter);
    Mouse(&label, QEvent::MouseButtonPress, QPoint(5, 5));
    Mouse(&label, QEvent::MouseButtonRelease, QPoint(5, 5));
    EXPECT_EQ(clicked.count(), 1);
    EXPECT_EQ(label.styleSheet(), QStringLiteral("/* */"));

    label.SetClickable(1);
    // After SetLinkStyles, the first sheet applies at once and the second applies on Enter.
    label.SetLinkStyles(QStringLiteral("color: green"), QStringLiteral("color: olive"),
                        QStringLiteral("color: lime"));
    EXPECT_EQ(label.styleSheet(), QStringLiteral("color: green"));
    QApplication::sendEvent(&label, &enter);
    EXPECT_EQ(label.styleSheet(), QStringLiteral("color: olive"));
}

// ---- Message banner ----

TEST(MessageBanner, StyleSheetsOfTheKinds) {
    // Kinds 2, 3 and 4 each have their own colours, and kinds 0 and 1 share one set. Kind 7
    // produces the same sheet as kind 1.
    const struct {
        int kind;
        const char* background;
        const char* text;
        const char* hover;
        const char* pressed;
    } cases[] = {
        {2, "#C5EDBA", "#155724", "#50AE6D", "#FFF"}, {3, "#F4E147", "#B01A1C", "#F7953E", "#FFF"},
        {4, "#DE3131", "#FFF", "#f6bbbb", "#ffebeb"}, {1, "#E1EEFA", "#2B3278", "#424CB8", "#FFF"},
        {0, "#E1EEFA", "#2B3278", "#424CB8", "#FFF"},
    };
    for (const auto& c : cases) {
        const QString sheet = CMessage::StyleSheetForKind(c.kind);
        EXPECT_TRUE(sheet.startsWith(
            QStringLiteral("    QWidget[class=\"container\"] { background: ") + c.background + ";"))
            << c.kind;
        EXPECT_TRUE(sheet.contains(QStringLiteral("QLabel { color: ") + c.text +
                                   "; background: transparent; font-size: 11pt; }"))
            << c.kind;
        EXPECT_TRUE(sheet.contains(QStringLiteral("QPushButton { border: none; color:") + c.text +
                                   "; background: transparent;        font-weight:bold;"))
            << c.kind;
        EXPECT_TRUE(sheet.contains(QStringLiteral(":hover { color: ") + c.hover + "; }")) << c.kind;
        EXPECT_TRUE(sheet.contains(QStringLiteral(":pressed { color: ") + c.pressed + "; }"))
            << c.kind;
        // Each sheet is one line that contains the container selector seven times, with no "#MSG_"
        // or "_COLOR#" text left in it.
        EXPECT_FALSE(sheet.contains(QLatin1Char('\n')));
        EXPECT_EQ(sheet.count(QStringLiteral("    QWidget[class=\"container\"]")), 7);
        EXPECT_FALSE(sheet.contains(QStringLiteral("#MSG_")) || sheet.contains("_COLOR#"));
    }
    EXPECT_EQ(CMessage::StyleSheetForKind(1), CMessage::StyleSheetForKind(7));
}

TEST_F(GuiTest, ErrorBannerRendersRedWithWhiteYesAndNo) {
    ResourceFolder resources;
    QWidget parent;
    CMessage* banner = nullptr;
    // Kind 4 with buttons 2 builds a banner on the parent with Yes and No buttons and a
    // word-wrapped label.
    ASSERT_EQ(CreateMessageWithText(&parent, 4, QStringLiteral("Broken"), 2, &banner), S_OK);
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(banner->parentWidget(), &parent);
    QPushButton* yes = banner->findChild<QPushButton*>("buttonYes");
    QPushButton* no = banner->findChild<QPushButton*>("buttonNo");
    ASSERT_TRUE(yes && no);
    EXPECT_EQ(yes->text(), QStringLiteral("Yes"));
    EXPECT_EQ(no->text(), QStringLiteral("No"));
    EXPECT_EQ(banner->findChild<QLabel*>()->text(), QStringLiteral("Broken"));
    EXPECT_TRUE(banner->findChild<QLabel*>()->wordWrap());

    banner->resize(300, 80);
    // The style sheet really applies: the container is red, the label's text white.
    const QImage shot = banner->grab().toImage();
    // The pixel at (1, 1) has kind 4's background, #DE3131, and the buttons' text is bold white.
    // Each click then emits its own signal once.
    EXPECT_EQ(shot.pixel(1, 1), qRgb(0xDE, 0x31, 0x31));
    EXPECT_EQ(yes->palette().color(QPalette::ButtonText), QColor("#FFF"));
    EXPECT_TRUE(yes->font().bold());
    EXPECT_EQ(banner->findChild<QLabel*>()->palette().color(QPalette::WindowText), QColor("#FFF"));

    QSignalSpy yesSpy(banner, &CMessage::buttonYesClicked);
    QSignalSpy noSpy(banner, &CMessage::buttonNoClicked);
    yes->click();
    no->click();
    no->click();
    EXPECT_EQ(yesSpy.count(), 1);
    EXPECT_EQ(noSpy.count(), 2);
}

TEST_F(GuiTest, BannerButtonSets) {
    ResourceFolder resources;
    const struct {
        uint32_t buttons;
        int count;
    } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 0}, {0x12, 2}, {0x10, 0}};
    for (const auto& c : cases) {
        QWidget parent;
        CMessage* banner = nullptr;
        ASSERT_EQ(CreateMessageById(&parent, 1, 0xC000A, c.buttons, &banner), S_OK);
        EXPECT_EQ(banner->findChildren<QPushButton*>().size(), c.count) << c.buttons;
        EXPECT_EQ(banner->findChild<QLabel*>()->text(), QStringLiteral("Yes"));
    }
    QWidget parent;
    CMessage* banner = nullptr;
    ASSERT_EQ(CreateMessageWithText(&parent, 2, QStringLiteral("Done"), 1, &banner), S_OK);
    QPushButton* close = banner->findChild<QPushButton*>();
    // Button set 1 is a single close button labelled U+2716, and clicking it emits
    // buttonCloseClicked.
    EXPECT_EQ(close->text(), QString(QChar(0x2716)));
    QSignalSpy closed(banner, &CMessage::buttonCloseClicked);
    close->click();
    EXPECT_EQ(closed.count(), 1);
    // A null out pointer is rejected with E_INVALIDARG.
    EXPECT_EQ(CreateMessageById(&parent, 1, 0xC000A, 1, nullptr), E_INVALIDARG);
}

} // namespace
