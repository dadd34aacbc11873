// The helpdesk list filled from the SosHelpInfo policy string: lines, icons,
// colours, flags and the answer; the link's click reaching the desktop (a
// URL handler of the test's own) with the URL QUrl::fromUserInput makes; the
// cursor over the lines; hiding an empty list.
#include <QDesktopServices>
#include <QListWidget>
#include <QTest>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "runtime/status.h"
#include "tests/wizards/wizard_fixture.h"
#include "widgets/QtUIHelpers.h"
#include "wizards/HelpdeskCtrl.h"

namespace {

// The schemes of the links below; an URL that QUrl::fromUserInput cannot make
// has none, and the desktop looks up a handler by scheme before it checks
// the URL.
const char* const kSchemes[] = {"http", "https", "mailto", ""};

// Receives what QDesktopServices::openUrl hands the desktop.
class UrlCatcher : public QObject {
    Q_OBJECT

public:
    UrlCatcher() {
        for (const char* scheme : kSchemes)
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
    }
    ~UrlCatcher() override {
        for (const char* scheme : kSchemes)
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
    std::vector<QUrl> opened;

public slots:
    void open(const QUrl& url) { opened.push_back(url); }
};

// One line as the tests write it: text, icon shown, flags, and the link's
// URL text ("" for none).
struct Line {
    std::string text;
    bool icon;
    Qt::ItemFlags flags;
    std::string url;
};

const Qt::ItemFlags kShown = Qt::ItemIsEnabled;
const Qt::ItemFlags kLink = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
const std::string kHeading = "Your helpdesk";
const std::string kNoContact = "No helpdesk contact has been given. Ask your administrator.";

std::vector<Line> Lines(QListWidget* list) {
    std::vector<Line> lines;
    for (int i = 0; i < list->count(); ++i) {
        QListWidgetItem* item = list->item(i);
        const QVariant url = item->data(kHelpdeskUrlRole);
        lines.push_back({item->text().toStdString(), !item->icon().isNull(), item->flags(),
                         url.isNull() ? "" : url.toString().toStdString()});
    }
    return lines;
}

bool operator==(const Line& a, const Line& b) {
    return a.text == b.text && a.icon == b.icon && a.flags == b.flags && a.url == b.url;
}

std::ostream& operator<<(std::ostream& out, const Line& l) {
    return out << "{" << l.text << (l.icon ? ", icon" : "") << ", flags " << int(l.flags)
               << (l.url.empty() ? "" : ", url " + l.url) << "}";
}

class HelpdeskTest : public wizardtest::WizardTest {
protected:
    void SetUp() override {
        wizardtest::WizardTest::SetUp();
        ASSERT_EQ(settings_->Unfix(kSettingSosHelpInfo), S_OK);
    }
    void Policy(const WCHAR* value) {
        if (value == nullptr)
            settings_->Remove(kSettingSosHelpInfo);
        else
            ASSERT_EQ(settings_->SetString(kSettingSosHelpInfo, value), S_OK);
    }
};

TEST_F(HelpdeskTest, LinesFromThePolicy) {
    const Line heading{kHeading, false, Qt::NoItemFlags, ""};
    const struct {
        const WCHAR* policy;
        int answer;
        std::vector<Line> lines;
    } cases[] = {
        {nullptr, 0, {heading, {kNoContact, false, kShown, ""}}},
        {L"", 0, {heading, {kNoContact, false, kShown, ""}}},
        {L"urlname=Our site", 0, {heading, {kNoContact, false, kShown, ""}}},
        {L"url=www.example.org/help",
         1,
         {heading, {"www.example.org/help", true, kLink, "www.example.org/help"}}},
        {L"tel=+33 1 23 45 67 89",
         0,
         {heading, {kNoContact, true, kShown, ""}, {"+33 1 23 45 67 89", true, kShown, ""}}},
        {L"msg=Call us",
         0,
         {heading, {kNoContact, true, kShown, ""}, {"Call us", true, kShown, ""}}},
        {L"name=First;NAME=Second", 1, {heading, {"Second", true, kShown, ""}}},
        {L"mail=help@example.org", 1, {heading, {"help@example.org", true, kShown, ""}}},
        {L"Title=IT desk;msg=Open 9-17;fax=02;tel=01;mail=h@example.org;urlname=Portal;"
         L"url=https://help.example.org;name=Helpdesk",
         1,
         {{"IT desk", false, Qt::NoItemFlags, ""},
          {"Helpdesk", true, kShown, ""},
          {"Portal", true, kLink, "https://help.example.org"},
          {"h@example.org", true, kShown, ""},
          {"01", true, kShown, ""},
          {"02", true, kShown, ""},
          {"Open 9-17", true, kShown, ""}}},
        {L"title=\"A;B\";name=\"x=y\"",
         1,
         {{"A;B", false, Qt::NoItemFlags, ""}, {"x=y", true, kShown, ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.policy != nullptr ? QString::fromWCharArray(c.policy).toStdString()
                                         : "(no policy)");
        Policy(c.policy);
        QListWidget list;
        EXPECT_EQ(FillHelpdeskCtrl(&list), c.answer);
        EXPECT_EQ(Lines(&list), c.lines);
        EXPECT_EQ(list.item(0)->foreground().color(), QColor(42, 85, 127));
    }
}

TEST_F(HelpdeskTest, IconsAreTheStripTiles) {
    Policy(L"name=n;url=u.example;mail=m;tel=t;fax=f;msg=g");
    QListWidget list;
    ASSERT_EQ(FillHelpdeskCtrl(&list), 1);
    CImageStrip strip;
    ASSERT_EQ(strip.Load(kResImageHelpdeskStrip, 16, 16), S_OK);
    const int tiles[] = {kHelpdeskTileName, kHelpdeskTileUrl, kHelpdeskTileMail,
                         kHelpdeskTileTel,  kHelpdeskTileFax, kHelpdeskTileMsg};
    ASSERT_EQ(list.count(), 7);
    for (int i = 0; i < 6; ++i) {
        QPixmap tile;
        ASSERT_EQ(strip.GetTile(tiles[i], &tile), S_OK);
        EXPECT_EQ(list.item(i + 1)->icon().pixmap(16, 16).toImage().convertToFormat(
                      QImage::Format_ARGB32),
                  tile.toImage().convertToFormat(QImage::Format_ARGB32))
            << "line " << i + 1;
    }
    QListWidgetItem* link = list.item(2);
    EXPECT_EQ(link->foreground().color(), QColor(0, 0, 255));
    EXPECT_TRUE(link->font().underline());
}

// A click on the link hands QUrl::fromUserInput of its URL to the desktop,
// also when that URL is not valid; other lines open nothing. The cursor is
// the pointing hand only over a link with a valid URL.
TEST_F(HelpdeskTest, ClickAndHover) {
    const struct {
        const WCHAR* url;
        bool valid;
    } cases[] = {{L"www.example.org/help", true}, {L"http::80", false}};
    for (const auto& c : cases) {
        const QString text = QString::fromWCharArray(c.url);
        SCOPED_TRACE(text.toStdString());
        ASSERT_EQ(QUrl::fromUserInput(text).isValid(), c.valid); // the case is what it claims
        Policy((std::wstring(L"name=Desk;url=") + c.url + L";mail=m@example.org").c_str());
        UrlCatcher catcher;
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        int info = -1;
        ASSERT_EQ(CreateHelpdeskCtrl(layout, TRUE, &info), S_OK);
        EXPECT_EQ(info, 1);
        auto* list = window.findChild<CHelpdeskCtrl*>();
        ASSERT_NE(list, nullptr);
        EXPECT_TRUE(list->hasMouseTracking());
        window.resize(400, 300);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

        auto click = [&](int row) {
            const QRect rect = list->visualItemRect(list->item(row));
            QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
        };
        click(3); // the mail line
        click(1); // the name line
        EXPECT_TRUE(catcher.opened.empty());
        click(2);
        ASSERT_EQ(catcher.opened.size(), 1u);
        EXPECT_EQ(catcher.opened[0], QUrl::fromUserInput(text));

        emit list->itemEntered(list->item(2));
        EXPECT_EQ(list->cursor().shape(), c.valid ? Qt::PointingHandCursor : Qt::ArrowCursor);
        emit list->itemEntered(list->item(3));
        EXPECT_EQ(list->cursor().shape(), Qt::ArrowCursor);
    }
}

TEST_F(HelpdeskTest, EmptyListHiddenOnRequest) {
    Policy(L"tel=01");
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    int info = -1;
    EXPECT_EQ(CreateHelpdeskCtrl(layout, TRUE, &info), S_FALSE);
    EXPECT_EQ(info, 0);
    EXPECT_EQ(layout->count(), 0);
    auto* hidden = window.findChild<CHelpdeskCtrl*>();
    ASSERT_NE(hidden, nullptr);
    EXPECT_TRUE(hidden->isHidden());

    // Without the request the list shows what it has.
    EXPECT_EQ(CreateHelpdeskCtrl(layout, FALSE, &info), S_OK);
    EXPECT_EQ(info, 0);
    EXPECT_EQ(layout->count(), 1);
    EXPECT_EQ(CreateHelpdeskCtrl(layout, FALSE, nullptr), S_OK);
}

} // namespace

#include "helpdesk_test.moc"
