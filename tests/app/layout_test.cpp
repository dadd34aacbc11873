// How the dialogs and the container tabs are laid out on a private X server
// (Qt's offscreen platform when Xvfb is missing): the about dialog, the
// accesses and add-access dialogs and the progress dialog keep the style's
// margins between their contents and the frame, the progress dialog is as
// large as its texts need and centred on its parent window, and tab titles of
// long and short container names show their start and their ".vyn", with the
// whole name in the tool tip. Geometry and texts are read from the real
// widgets; the margins expected are the ones Qt's style gives a window.
#include <QAbstractButton>
#include <QAccessible>
#include <QDialog>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QStyle>
#include <QTabBar>
#include <QTest>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "accessui/AccessesDialog.h"
#include "accessui/AddAccessDialog.h"
#include "app/ContainerTabDialogs.h"
#include "app/internal/MenuWidgets.h"
#include "browser/ProgressBar.h"
#include "browser/internal/FileManagerInternal.h"
#include "runtime/catalogue.h"
#include "tests/app/display_app.h"
#include "tests/app/tabs_fixture.h"
#include "tests/support/modal_responder.h"
#include "widgets/About2Dlg.h"

namespace apptest {
namespace {

std::string Describe(const QRect& r) {
    std::ostringstream out;
    out << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
    return out.str();
}

std::string Describe(const QMargins& m) {
    std::ostringstream out;
    out << m.left() << " " << m.top() << " " << m.right() << " " << m.bottom();
    return out.str();
}

std::string NameOf(const QWidget* widget) {
    return std::string(widget->metaObject()->className()) + " " +
           widget->objectName().toStdString();
}

// The margins the style gives a window's top-level layout.
QMargins StyleMargins(QWidget* window) {
    QStyle* style = window->style();
    return QMargins(style->pixelMetric(QStyle::PM_LayoutLeftMargin, nullptr, window),
                    style->pixelMetric(QStyle::PM_LayoutTopMargin, nullptr, window),
                    style->pixelMetric(QStyle::PM_LayoutRightMargin, nullptr, window),
                    style->pixelMetric(QStyle::PM_LayoutBottomMargin, nullptr, window));
}

// The visible widgets a layout places, through its nested layouts.
void LaidOut(QLayout* layout, std::vector<QWidget*>* widgets) {
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (QWidget* widget = item->widget()) {
            if (widget->isVisible())
                widgets->push_back(widget);
        } else if (QLayout* inner = item->layout()) {
            LaidOut(inner, widgets);
        }
    }
}

// The dialog's layout has the style's margins, and nothing it places reaches
// into them.
void ExpectFramed(QDialog* dialog) {
    QLayout* layout = dialog->layout();
    ASSERT_NE(layout, nullptr);
    const QMargins margins = layout->contentsMargins();
    EXPECT_EQ(Describe(margins), Describe(StyleMargins(dialog)));
    EXPECT_GT(margins.left(), 0);
    EXPECT_GT(margins.top(), 0);
    EXPECT_GT(margins.right(), 0);
    EXPECT_GT(margins.bottom(), 0);
    const QRect inside = dialog->rect().marginsRemoved(StyleMargins(dialog));
    std::vector<QWidget*> widgets;
    LaidOut(layout, &widgets);
    EXPECT_FALSE(widgets.empty());
    for (QWidget* widget : widgets) {
        const QRect at(widget->mapTo(dialog, QPoint(0, 0)), widget->size());
        EXPECT_TRUE(inside.contains(at))
            << NameOf(widget) << " at " << Describe(at) << " outside " << Describe(inside);
    }
}

// Every visible label of the dialog shows its whole text: one line wide
// enough, or a wrapped text high enough.
void ExpectTextsFit(QDialog* dialog) {
    for (QLabel* label : dialog->findChildren<QLabel*>()) {
        if (!label->isVisible() || label->text().isEmpty())
            continue;
        const QRect room = label->contentsRect();
        const QFontMetrics metrics(label->font());
        if (label->wordWrap())
            EXPECT_GE(room.height(), label->heightForWidth(label->width()) - 1)
                << NameOf(label) << " " << Describe(room);
        else
            EXPECT_GE(room.width(), metrics.horizontalAdvance(label->text()))
                << NameOf(label) << " " << Describe(room);
    }
}

const AddAccessTexts kAddTexts = {{0x110121, 0x6004D, 0x6004E, 0x6004F, 0x60050, 0x60051, 0x60052,
                                   0x110128, 0x110129, 0x11012A, 0x11012B, 0x60057, 0x60058,
                                   0x11012E, 0x11012F, 0x6005B}};

// The add-access dialog's options as a container's accesses ask for it.
AddAccessOptions ContainerAddOptions(const WCHAR* container, IVQCA* service) {
    AddAccessOptions options = {};
    options.title = const_cast<WCHAR*>(L"Accesses of the container");
    options.headerArgument = const_cast<WCHAR*>(container);
    options.cryptoService = service;
    options.texts = &kAddTexts;
    options.textCount = 16;
    options.keyName = L"(common)";
    options.allowPassword = TRUE;
    options.allowCertificateFiles = TRUE;
    options.trustMode = kAddAccessTrustContainer;
    options.passwordPolicyBaseId = 84;
    return options;
}

class LayoutTest : public AppTest {
protected:
    void SetUp() override {
        EnsureDisplayApp();
        AppTest::SetUp();
    }

    // Shows the dialog (not modal) and waits until it is on the screen.
    static void Show(QDialog* dialog) {
        dialog->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
        QCoreApplication::processEvents();
    }

    // A progress dialog over the test's window that reports copying `item`,
    // shown as its timer would show it.
    std::unique_ptr<CProgressBar> Copying(const std::wstring& item) {
        auto dialog = std::make_unique<CProgressBar>();
        const ProgressBarParams params = {window_.get(), window_.get(), kProgressBarWindowModal};
        EXPECT_EQ(dialog->Start(&params, 1000), S_OK);
        EXPECT_EQ(dialog->Update(vynbrowser::kTitleCopying, item.c_str(), 123456, 100), S_OK);
        return dialog;
    }
};

TEST_F(LayoutTest, DialogsKeepTheStyleMarginsAroundTheirContents) {
    {
        SCOPED_TRACE("about");
        CAbout2Dlg about(window_.get());
        ASSERT_EQ(SetupAboutDialog(&about), S_OK);
        Show(&about);
        ExpectFramed(&about);
    }
    {
        SCOPED_TRACE("add access");
        AddAccessOptions options = ContainerAddOptions(L"figures.vyn", crypto_->get());
        AddAccessRequest request = {&options, nullptr, nullptr, nullptr, nullptr};
        CAddAccessDialog add(window_.get());
        ASSERT_EQ(add.Init(&request), S_OK);
        Show(&add);
        ExpectFramed(&add);
    }
    {
        SCOPED_TRACE("accesses");
        ASSERT_EQ(Open(MakeClosed("figures.vyn")), S_OK);
        RegisterAppContainerTabDialogs();
        int seen = 0;
        {
            vyntest::ModalResponder responder([&](QWidget* modal) {
                auto* dialog = qobject_cast<CAccessesDialog*>(modal);
                if (dialog == nullptr || seen++ > 0) {
                    if (auto* other = qobject_cast<QDialog*>(modal))
                        other->reject();
                    return;
                }
                ExpectFramed(dialog);
                dialog->reject();
            });
            ASSERT_NE(Page(0), nullptr);
            Page(0)->findChild<QAbstractButton*>(QStringLiteral("accessListButton"))->click();
        }
        RegisterContainerTabDialogs(nullptr);
        EXPECT_EQ(seen, 1);
    }
    {
        SCOPED_TRACE("copying");
        auto copying = Copying(L"/home/user/figures/report.ods");
        Show(copying.get());
        ExpectFramed(copying.get());
    }
}

// The progress dialog is sized when it shows, to what it then says, and
// centred on its parent window by that size (not by the size it had before
// it was laid out), for a short item and for a long path that wraps.
TEST_F(LayoutTest, ProgressDialogFitsItsTextsAndCentresOnItsWindow) {
    window_->move(120, 80);
    window_->resize(900, 600);
    QCoreApplication::processEvents();
    for (const std::wstring& item :
         {std::wstring(L"report.ods"),
          std::wstring(L"/home/user/Documents/The quarterly figures of the board/with every "
                       L"annex and the notes of the auditors/summary of the year 2026.ods")}) {
        SCOPED_TRACE(QString::fromStdWString(item).toStdString());
        auto copying = Copying(item);
        Show(copying.get());
        EXPECT_GE(copying->width(), copying->minimumSizeHint().width());
        EXPECT_GE(copying->height(), copying->minimumSizeHint().height());
        ExpectTextsFit(copying.get());
        const QPoint centre = copying->frameGeometry().center();
        const QPoint parent = window_->frameGeometry().center();
        EXPECT_LE(std::abs(centre.x() - parent.x()), 2)
            << Describe(copying->frameGeometry()) << " on " << Describe(window_->frameGeometry());
        EXPECT_LE(std::abs(centre.y() - parent.y()), 2)
            << Describe(copying->frameGeometry()) << " on " << Describe(window_->frameGeometry());
    }
}

// What a screen reader reads as the widget's name (AT-SPI asks the same
// accessible interface).
std::string AccessibleName(QWidget* widget) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
    return face != nullptr ? face->text(QAccessible::Name).toStdString() : std::string();
}

std::string CatalogueText(uint32_t id) {
    QString text;
    LoadResQString(id, &text);
    return text.toStdString();
}

// Buttons that show only a picture carry a name for screen readers, the
// catalogue's text of what they do: the start page's two buttons, a
// container tab's back, forward and parent-folder buttons, and the folder
// button of the add-access dialog's certificate tab.
TEST_F(LayoutTest, PictureButtonsAreNamedForScreenReaders) {
    struct Case {
        QWidget* parent;
        const char* name;
        uint32_t textId;
    };
    DefaultViewWidget start;
    ASSERT_EQ(start.Init(), S_OK);
    ASSERT_EQ(Open(MakeClosed("named.vyn")), S_OK);
    ASSERT_NE(Page(0), nullptr);
    AddAccessOptions options = ContainerAddOptions(L"named.vyn", crypto_->get());
    AddAccessRequest request = {&options, nullptr, nullptr, nullptr, nullptr};
    CAddAccessDialog add(window_.get());
    ASSERT_EQ(add.Init(&request), S_OK);
    const Case cases[] = {
        {&start, "imageLeft", 0x110034},       {&start, "imageRight", 0x1101AF},
        {Page(0), "previousButton", 0x11004A}, {Page(0), "nextButton", 0x11004B},
        {Page(0), "parentButton", 0x11004C},   {&add, "BrowseCertTB", 0x60060},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget* widget = c.parent->findChild<QWidget*>(QLatin1String(c.name));
        ASSERT_NE(widget, nullptr);
        const std::string text = CatalogueText(c.textId);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(AccessibleName(widget), text);
    }
}

// The box of the pixels darker than mid-grey (the text's, on the light tabs)
// in a region of the image; empty when there are none.
QRect InkBox(const QImage& image, const QRect& region) {
    QRect box;
    for (int y = region.top(); y <= region.bottom(); ++y)
        for (int x = region.left(); x <= region.right(); ++x)
            if (qGray(image.pixel(x, y)) < 128)
                box |= QRect(x, y, 1, 1);
    return box;
}

// The ink box of the text drawn whole in the font, in the tabs' text colour.
QSize InkOf(const QString& text, const QFont& font) {
    const QFontMetrics metrics(font);
    QImage image(metrics.horizontalAdvance(text) + 20, metrics.height() + 10, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setFont(font);
    painter.setPen(QColor(0x29, 0x23, 0x5C));
    painter.drawText(10, 5 + metrics.ascent(), text);
    painter.end();
    return InkBox(image, image.rect()).size();
}

// Tab titles: a short name whole, a long one elided in the middle (its start
// and its ".vyn" kept), the whole path in the tool tip; each painted whole in
// the font the bar measures its tabs with, not cut at the tab's edges.
TEST_F(LayoutTest, TabTitlesKeepTheirStartAndExtension) {
    const struct {
        const char* name;
        bool elided;
    } cases[] = {
        {"menu-made.vyn", false},
        {"a.vyn", false},
        {"The quarterly figures of the board with every annex and the notes of the "
         "auditors.vyn",
         true},
    };
    for (const auto& c : cases)
        ASSERT_EQ(Open(MakeClosed(c.name)), S_OK) << c.name;
    QCoreApplication::processEvents();
    QTabBar* bar = Tabs()->tabBar();
    ASSERT_EQ(bar->count(), 4); // and the add tab
    const QImage shot = bar->grab().toImage();
    for (int i = 0; i < 3; ++i) {
        const QString name = QString::fromLatin1(cases[i].name);
        SCOPED_TRACE(cases[i].name);
        const QString title = bar->tabText(i);
        if (cases[i].elided) {
            EXPECT_LT(title.size(), name.size());
            EXPECT_TRUE(title.contains(QChar(0x2026))) << title.toStdString();
            EXPECT_TRUE(title.startsWith(name.left(10))) << title.toStdString();
            EXPECT_TRUE(title.endsWith(QLatin1String(".vyn"))) << title.toStdString();
        } else {
            EXPECT_EQ(title, name);
        }
        EXPECT_TRUE(bar->tabToolTip(i).endsWith(QLatin1Char('/') + name))
            << bar->tabToolTip(i).toStdString();
        QRect region = bar->tabRect(i).adjusted(2, 2, -2, -2);
        if (QWidget* close = bar->tabButton(i, QTabBar::RightSide))
            region.setRight(close->geometry().left() - 1);
        const QRect ink = InkBox(shot, region);
        const QSize whole = InkOf(title, bar->font());
        EXPECT_NEAR(ink.width(), whole.width(), 1) << Describe(ink) << " in " << Describe(region);
        EXPECT_NEAR(ink.height(), whole.height(), 1) << Describe(ink) << " in " << Describe(region);
    }
}

} // namespace
} // namespace apptest
