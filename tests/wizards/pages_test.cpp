// The introduction and key-type pages in a wizard with the personal-key
// wizard's table; the key-type page under every combination of its policies
// and the wizard's flags; the forms' object names and classes read from the
// .ui files; the images the pages draw.
#include <QFile>
#include <QLabel>
#include <QPixmap>
#include <QRadioButton>
#include <QXmlStreamReader>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "runtime/status.h"
#include "tests/wizards/wizard_fixture.h"
#include "widgets/QtUIHelpers.h"
#include "widgets/ResizeableHeader.h"
#include "wizards/HelpdeskCtrl.h"
#include "wizards/WPgGenPaf.h"
#include "wizards/WPgIntro.h"
#include "wizards/WPgKeyType.h"
#include "wizards/WizardPageTables.h"

using wizardtest::ButtonRow;
using wizardtest::Catalogue;
using wizardtest::Click;
using wizardtest::WhenShown;

namespace {

// 200 intro, 201 key type, 220 intro as the closing page.
class CKeyWizard : public CVQWizardSheetTpl<CKeyWizard, 0, 393401, 0>,
                   public virtual CVQInternalComRootTpl<CKeyWizard> {
public:
    // Only iVQWizSheet is in the interface map. The Wizard helper below asks CreateInstance for
    // that interface and reaches the class itself through dynamic_cast.
    VQ_COM_ROOT_IUNKNOWN(CKeyWizard)
    VQ_INTERFACE_MAP_BEGIN(iVQWizSheet)
    VQ_INTERFACE_ENTRY(iVQWizSheet)
    VQ_INTERFACE_MAP_END()

    HRESULT GetPageTable() override { return BuildWizAutoKeyPageTable(&m_pages, &m_count); }
    // From the start page 200 the wizard goes to the key-type page 201. From any other page, 201
    // included, it goes to the closing page 220, so two Next clicks lead through 200, 201 and 220.
    int32_t GetNextPage(int32_t current) override { return current == 200 ? 201 : 220; }
    // Fills each page's record as the page is set up. The start page gets the chosen title id and
    // its text, the key-type page a copy of the test's record, and the closing page closingText.
    // The SetText results are returned, so a failing SetText makes this call fail.
    HRESULT OnPageInit(int32_t id) override {
        if (id == 200) {
            // Set before SetText. With introTitle left at 0 the page keeps its own title, as
            // IntroductionTitleFromTheRecord checks.
            Intro(200)->titleId = introTitle;
            return Intro(200)->SetText(L"First & only");
        }
        // Copies the whole record, so the hidePassword, ignorePolicies and preselectedKind a test
        // sets before Init reach the page together.
        if (id == 201)
            *KeyType() = keyType;
        if (id == 220)
            return Intro(220)->SetText(closingText);
        return S_OK;
    }
    HRESULT OnInitDone() override {
        // Written after the closing page was built: it must show when reached.
        Intro(220)->titleId = 0;
        // The first test still expects an empty closing label right after Init and closingText
        // once page 220 is reached, not this later value.
        return Intro(220)->SetText(L"stale");
    }

    // Only right for ids whose entry builds an intro page, here 200 and 220.
    CVQUI_WPG_CWPgIntro_Datas* Intro(int32_t id) {
        return static_cast<CVQUI_WPG_CWPgIntro_Datas*>(FindEntry(id)->page->GetDatas());
    }
    CVQUI_WPG_KeyType_Datas* KeyType() {
        // Page 201's record. OnPageInit fills it from keyType, and the page writes the user's
        // choice into chosenKind.
        return static_cast<CVQUI_WPG_KeyType_Datas*>(FindEntry(201)->page->GetDatas());
    }

    // The test's settings for the key-type page. They take effect only if set before Init, because
    // they are copied when page 201 is set up.
    CVQUI_WPG_KeyType_Datas keyType;
    // A title id for the start page. 0 keeps the page's own title.
    uint32_t introTitle = 0;
    // The closing page's text, written by OnPageInit(220).
    const WCHAR* closingText = L"All done";
};

// Creates the sheet through its COM factory. sheet holds the interface, and w the concrete class,
// so tests can set its fields and reach its pages.
struct Wizard {
    ComRef<iVQWizSheet> sheet;
    CKeyWizard* w = nullptr;
    Wizard() {
        void* out = nullptr;
        // EXPECT rather than ASSERT, since a constructor cannot return from the test.
        EXPECT_EQ(CVQInternalComRootTpl<CKeyWizard>::CreateInstance(IID_iVQWizSheet, &out), S_OK);
        sheet.p = static_cast<iVQWizSheet*>(out);
        w = dynamic_cast<CKeyWizard*>(sheet.p);
    }
    // The pages are released when the helper leaves scope, after Run has returned.
    ~Wizard() { sheet->ReleasePages(); }
};

QString LabelText(QWidget* page, const char* name) {
    QLabel* label = page->findChild<QLabel*>(QString::fromLatin1(name));
    // Returns "<missing>" instead of dereferencing null, so a renamed label shows up as a failed
    // comparison with a readable value.
    return label != nullptr ? label->text() : QStringLiteral("<missing>");
}

using PagesTest = wizardtest::WizardTest;

TEST_F(PagesTest, IntroductionOpensAndClosesTheWizard) {
    Wizard h;
    // Builds the three pages. OnPageInit runs for each of them here, so the start page's label
    // text is already in place below.
    ASSERT_EQ(h.sheet->Init(nullptr, nullptr), S_OK);
    QWizardPage* first = h.w->page(200);
    QWizardPage* closing = h.w->page(220);
    EXPECT_EQ(LabelText(first, "IntroLabel"), QStringLiteral("First & only"));
    EXPECT_EQ(first->title(), QStringLiteral("Welcome"));
    EXPECT_EQ(first->subTitle(), QStringLiteral("This wizard guides you step by step."));
    // Not a Q_OBJECT class: findChild cannot tell it from other widgets.
    CResizeableHeader* header = nullptr;
    // Keeps the first child that dynamic_casts to the header class, because findChild matches only
    // through the Qt meta-object.
    for (QWidget* child : first->findChildren<QWidget*>())
        if (header == nullptr)
            header = dynamic_cast<CResizeableHeader*>(child);
    ASSERT_NE(header, nullptr);
    // The header must have loaded an image.
    EXPECT_FALSE(header->image().isNull());
    EXPECT_EQ(h.w->page(201)->title(), QStringLiteral("Kind of key"));
    // The text above the choices is its own, not a second copy of the subtitle.
    EXPECT_EQ(h.w->page(201)->subTitle(),
              QStringLiteral("Choose the kind of key that will protect the new access."));
    // Uses the object name exactly as it stands in WPgKeyType.ui, which the forms test below also
    // requires.
    const std::string choices = LabelText(h.w->page(201), "AvailabelKeyLabel").toStdString();
    EXPECT_EQ(choices, Catalogue(kWPgKeyTypeChoicesText).toStdString());
    // An empty catalogue string would match an empty label, so both are also required to hold
    // text.
    EXPECT_FALSE(choices.empty());
    EXPECT_NE(choices, h.w->page(201)->subTitle().toStdString());
    // The closing page is a second object of the same class with its own record.
    EXPECT_NE(first, closing);
    // The closing label is empty right after Init. It shows its text only once the page is
    // reached.
    EXPECT_EQ(LabelText(closing, "IntroLabel"), QStringLiteral(""));

    QString shownClosing;
    std::string closingRow;
    // Runs the lambda once the wizard is on screen, inside the event loop that Run starts. Its
    // captured results are checked after Run returns.
    WhenShown(h.w, [&] {
        Click(h.w, QWizard::NextButton);
        // The second Next goes from 201 to 220 through GetNextPage.
        Click(h.w, QWizard::NextButton);
        shownClosing = LabelText(h.w->currentPage(), "IntroLabel");
        // The button row as the closing page shows it, compared once Run has returned.
        closingRow = ButtonRow(h.w);
        // Finish makes Run return S_OK.
        Click(h.w, QWizard::FinishButton);
    });
    EXPECT_EQ(h.w->Run(), S_OK);
    EXPECT_EQ(shownClosing, QStringLiteral("All done"));
    EXPECT_EQ(closingRow, "B-FC");
}

// A title id in the record replaces the page's title; 0 keeps it. The start
// page's record is filled before the page is built.
TEST_F(PagesTest, IntroductionTitleFromTheRecord) {
    Wizard h;
    // Uses a title id taken from another page's strings, so the replaced title is easy to tell
    // apart from "Welcome".
    h.w->introTitle = kWPgKeyTypeTitle;
    ASSERT_EQ(h.sheet->Init(nullptr, nullptr), S_OK);
    EXPECT_EQ(h.w->page(200)->title(), QStringLiteral("Kind of key"));
    // Only the title changes; the subtitle stays the page's own.
    EXPECT_EQ(h.w->page(200)->subTitle(), QStringLiteral("This wizard guides you step by step."));
    // Page 220 is of the same class, but its record's titleId stays 0.
    EXPECT_EQ(h.w->page(220)->title(), QStringLiteral("Welcome"));
    // Both page factories refuse a null argument with E_INVALIDARG.
    EXPECT_EQ(CreateIntroPage(nullptr), E_INVALIDARG);
    EXPECT_EQ(CreateKeyTypePage(nullptr), E_INVALIDARG);
}

// One case of the key-type page: the three policy settings, the hide and ignore flags of the page
// record, and the preselected kind.
struct KeyTypeCase {
    bool disablePassword, disableKeyFile, disableToken;
    uint32_t hidePassword, ignorePolicies, preselected;
};

// What the user must see: the kinds offered, and the one checked.
void Expected(const KeyTypeCase& c, std::set<uint32_t>* offered, uint32_t* checked) {
    // Kinds are numbered 1 for password, 2 for key file and 3 for token, in the order of
    // PasswordRB, KeyFileRB and TokenRB below. A nonzero ignorePolicies makes all three policies
    // count as unset.
    const bool policies = c.ignorePolicies == 0;
    // hidePassword removes the password kind even when policies are ignored. For example,
    // disablePassword with ignorePolicies 1 and hidePassword 0 still offers it.
    if (!(policies && c.disablePassword) && c.hidePassword == 0)
        offered->insert(1);
    if (!(policies && c.disableKeyFile))
        offered->insert(2);
    // The checked kind is the preselected one when it is offered, otherwise the lowest kind
    // offered, otherwise 0. For example, preselected 1 with {2, 3} offered checks 2.
    if (!(policies && c.disableToken))
        offered->insert(3);
    *checked = offered->count(c.preselected) != 0 ? c.preselected
               : offered->empty()                 ? 0
                                                  : *offered->begin();
}

TEST_F(PagesTest, KeyTypeUnderEveryPolicyCombination) {
    // Each policy is unfixed once, so the per-case SetBool calls below can change it.
    ASSERT_EQ(settings_->Unfix(kSettingDisablePasswordAccessForVyn), S_OK);
    ASSERT_EQ(settings_->Unfix(kSettingDisableKeyFileAccess), S_OK);
    ASSERT_EQ(settings_->Unfix(kSettingDisableTokenAccess), S_OK);
    const char* buttons[] = {"PasswordRB", "KeyFileRB", "TokenRB"};
    const char* icons[] = {"PasswordIcon", "KeyFileIcon", "TokenIcon"};
    // Bits 0 to 2 are the three policies, bit 3 is hidePassword and bit 4 is ignorePolicies. That
    // gives 32 combinations, each with five preselections, so 160 wizards in all.
    for (int bits = 0; bits < 32; ++bits) {
        // 0 and 7 are no kind, so they exercise the fall-back to the lowest kind offered.
        for (uint32_t preselected : {0u, 1u, 2u, 3u, 7u}) {
            const KeyTypeCase c{(bits & 1) != 0,      (bits & 2) != 0,       (bits & 4) != 0,
                                (bits & 8) ? 1u : 0u, (bits & 16) ? 1u : 0u, preselected};
            SCOPED_TRACE(testing::Message()
                         << "policies " << (bits & 7) << " hide " << c.hidePassword << " ignore "
                         << c.ignorePolicies << " preselected " << preselected);
            // The password policy is read through its alias.
            settings_->SetBool(kSettingDisablePasswordAccessForVyn, c.disablePassword);
            settings_->SetBool(kSettingDisableKeyFileAccess, c.disableKeyFile);
            settings_->SetBool(kSettingDisableTokenAccess, c.disableToken);
            std::set<uint32_t> offered;
            uint32_t checked = 0;
            Expected(c, &offered, &checked);

            // A new wizard is made for each case, so no record or page state carries over from the
            // previous one.
            Wizard h;
            h.w->keyType.hidePassword = c.hidePassword;
            h.w->keyType.ignorePolicies = c.ignorePolicies;
            h.w->keyType.preselectedKind = c.preselected;
            ASSERT_EQ(h.sheet->Init(nullptr, nullptr), S_OK);
            QWizardPage* page = h.w->page(201);
            std::set<uint32_t> shown;
            uint32_t shownChecked = 0;
            int iconsShown = 0;
            int current = 0;
            WhenShown(h.w, [&] {
                Click(h.w, QWizard::NextButton);
                // When no kind is left, the page ends the wizard as it is reached, and nothing is
                // read from it.
                if (!h.w->isVisible())
                    return; // the page ended the wizard
                current = h.w->currentId();
                // k + 1 turns the button index into the kind number that Expected uses.
                for (uint32_t k = 0; k < 3; ++k) {
                    auto* rb = page->findChild<QRadioButton*>(QString::fromLatin1(buttons[k]));
                    auto* icon = page->findChild<QWidget*>(QString::fromLatin1(icons[k]));
                    if (!rb->isHidden())
                        shown.insert(k + 1);
                    // A checked button counts only when it is also shown.
                    if (rb->isChecked() && !rb->isHidden())
                        shownChecked = k + 1;
                    // Counts the shown icons over all three kinds; exactly one is expected.
                    iconsShown += icon->isHidden() ? 0 : 1;
                }
                // Next moves on to page 220, and Cancel then ends Run with E_CANCEL. chosenKind is
                // read back afterwards.
                Click(h.w, QWizard::NextButton);
                Click(h.w, QWizard::CancelButton);
            });
            const HRESULT hr = h.w->Run();
            // When no kind is offered the page ends the wizard with this code, so nothing else is
            // checked for the case.
            if (offered.empty()) {
                EXPECT_EQ(hr, E_VQ_NO_ACCESS_MODE_AVAILABLE);
                continue;
            }
            EXPECT_EQ(hr, E_CANCEL);
            EXPECT_EQ(current, 201);
            EXPECT_EQ(shown, offered);
            EXPECT_EQ(shownChecked, checked);
            EXPECT_EQ(iconsShown, 1); // the checked choice's icon only
            // The record holds the kind that was checked when Next was pressed.
            EXPECT_EQ(h.w->KeyType()->chosenKind, checked);
        }
    }
}

// The user's choice is what the wizard reads back.
TEST_F(PagesTest, KeyTypeChoiceIsReadBack) {
    Wizard h;
    // The password is preselected, so the click on the token below is a real change.
    h.w->keyType.preselectedKind = 1;
    ASSERT_EQ(h.sheet->Init(nullptr, nullptr), S_OK);
    uint32_t afterClick = 0;
    WhenShown(h.w, [&] {
        Click(h.w, QWizard::NextButton);
        auto* token = h.w->currentPage()->findChild<QRadioButton*>(QStringLiteral("TokenRB"));
        token->click();
        // Read right after the click and before any Next: the record follows the radio buttons at
        // once.
        afterClick = h.w->KeyType()->chosenKind;
        EXPECT_TRUE(
            h.w->currentPage()->findChild<QWidget*>(QStringLiteral("TokenIcon"))->isVisible());
        EXPECT_FALSE(
            h.w->currentPage()->findChild<QWidget*>(QStringLiteral("PasswordIcon"))->isVisible());
        // Next goes to page 220 and Finish ends the run. The record still holds kind 3 after Run
        // returns.
        Click(h.w, QWizard::NextButton);
        Click(h.w, QWizard::FinishButton);
    });
    EXPECT_EQ(h.w->Run(), S_OK);
    EXPECT_EQ(afterClick, 3u);
    EXPECT_EQ(h.w->KeyType()->chosenKind, 3u);
}

// ---- forms and images ----

// (class, object name) of every widget and layout of a form.
std::set<std::pair<std::string, std::string>> FormObjects(const char* file) {
    // Walks every start element of the form at any depth and keeps the class and name attributes
    // of each widget and layout element. The set collapses pairs that appear more than once.
    std::set<std::pair<std::string, std::string>> objects;
    // The forms are read from the source tree.
    QFile form(QStringLiteral(VYN_SOURCE_DIR "/resources/ui/") + QString::fromLatin1(file));
    // EXPECT, not ASSERT: a missing file gives an empty set, and each required object then fails
    // with its own message.
    EXPECT_TRUE(form.open(QIODevice::ReadOnly)) << file;
    QXmlStreamReader xml(&form);
    while (!xml.atEnd()) {
        // Only start elements matter; end tags and text are skipped.
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == QLatin1String("widget") || xml.name() == QLatin1String("layout"))
            objects.emplace(xml.attributes().value(QLatin1String("class")).toString().toStdString(),
                            xml.attributes().value(QLatin1String("name")).toString().toStdString());
    }
    // A malformed form is reported with its file name and the parser's message.
    EXPECT_FALSE(xml.hasError()) << file << ": " << xml.errorString().toStdString();
    return objects;
}

TEST(WizardForms, ObjectNamesAndClasses) {
    // For each form, the (class, object name) pairs that the page code looks up.
    const std::map<std::string, std::vector<std::pair<std::string, std::string>>> required = {
        {"WPgIntro.ui", {{"QLabel", "IntroLabel"}}},
        {"WPgKeyType.ui",
         {{"QLabel", "AvailabelKeyLabel"},
          {"QRadioButton", "PasswordRB"},
          {"QRadioButton", "KeyFileRB"},
          {"QRadioButton", "TokenRB"},
          {"QWidget", "PasswordIcon"},
          {"QWidget", "KeyFileIcon"},
          {"QWidget", "TokenIcon"}}},
        {"PanelPassword.ui",
         {{"QLabel", "LoginLabel"},
          {"QLineEdit", "LoginLE"},
          {"QLabel", "Password1Label"},
          {"QLineEdit", "PasswordLE1"},
          {"QLabel", "Password2Label"},
          {"QLineEdit", "PasswordLE2"},
          {"QLabel", "Pad1Label"},
          {"QLabel", "Pad2Label"},
          {"QLabel", "InformativeLabel"}}},
        {"WPgReplacePwd.ui",
         {{"QStackedWidget", "OldSosStackedWidget"},
          {"QLineEdit", "OldPwdLE"},
          {"QLineEdit", "SosPwdLE"},
          {"QLabel", "OldSosPwdLabel"},
          {"QToolButton", "SosButton"},
          {"QLabel", "NewPwdLabel1"},
          {"QLineEdit", "NewPwdLE1"},
          {"QWidget", "Pad1Widget"},
          {"QLabel", "NewPwdLabel2"},
          {"QLineEdit", "NewPwdLE2"},
          {"QWidget", "Pad2Widget"},
          {"QLabel", "InformativeLabel"}}},
        {"WPgSosSelectMode.ui",
         {{"QRadioButton", "otaRB"},
          {"QRadioButton", "sosRB"},
          {"QWidget", "otaIcon"},
          {"QWidget", "sosIcon"},
          {"QVBoxLayout", "infoLayout"}}},
        {"WPgSosEnterPwd.ui",
         {{"QWidget", "bulletIcon"},
          {"QLabel", "invitePwdLbl"},
          {"QLineEdit", "pwdLE"},
          {"QLabel", "ctlValueInviteLbl"},
          {"QGroupBox", "ctlValueGB"},
          {"QLabel", "ctlValueLbl"}}},
        {"WPgOtaEnterPwd.ui",
         {{"QWidget", "ticketBulletIcon"},
          {"QWidget", "otaBulletIcon"},
          {"QLabel", "inviteTicketLbl"},
          {"QLabel", "ticketLbl"},
          {"QLabel", "inviteOtaLbl"},
          {"QLineEdit", "otaLE"},
          {"QLabel", "ctlValueInviteLbl"},
          {"QGroupBox", "ctlValueGB"},
          {"QLabel", "ctlValueLbl"}}},
        {"WPgConclusion.ui",
         {{"QGroupBox", "OldAccessGB"},
          {"QGroupBox", "NewAccessGB"},
          {"QLabel", "OldAccessLabel"},
          {"QLabel", "NewAccessLabel"},
          {"QLabel", "OldAccessExpiration"},
          {"QLabel", "NewAccessExpiration"},
          {"QWidget", "OldAccessIcon"},
          {"QWidget", "NewAccessIcon"},
          {"QLabel", "InformativeLabel"}}},
        {"WPgSosNewPwd.ui",
         {{"QWidget", "newPwdIcon"},
          {"QLabel", "pwdLbl1"},
          {"QLabel", "pwdLbl2"},
          {"QLineEdit", "pwdLE1"},
          {"QLineEdit", "pwdLE2"},
          {"QWidget", "pwdPad1"},
          {"QWidget", "pwdPad2"},
          {"QLabel", "InfoLbl"}}},
        {"WPgConclusion.ui",
         {{"QGroupBox", "OldAccessGB"},
          {"QGroupBox", "NewAccessGB"},
          {"QWidget", "OldAccessIcon"},
          {"QWidget", "NewAccessIcon"},
          {"QLabel", "InformativeLabel"},
          {"QLabel", "OldAccessLabel"},
          {"QLabel", "OldAccessExpiration"},
          {"QLabel", "NewAccessLabel"},
          {"QLabel", "NewAccessExpiration"}}},
        {"WPgGenPaf.ui",
         {{"QGroupBox", "KeyGroupBox"},
          {"QGroupBox", "PafGroupBox"},
          {"QLabel", "KeyLabel"},
          {"QLabel", "PafLabel"},
          {"QWidget", "KeyIconWidget"},
          {"QWidget", "PafIconWidget"},
          {"QLabel", "ConclusionLabel"}}},
    };
    for (const auto& form : required) {
        const auto objects = FormObjects(form.first.c_str());
        for (const auto& object : form.second)
            EXPECT_EQ(objects.count(object), 1u) << form.first << ": " << object.second;
    }
    // "headerLayout" must be a layout, of whatever direction.
    const auto intro = FormObjects("WPgIntro.ui");
    // The header layout may run in either direction, but exactly one layout of that name must
    // exist.
    EXPECT_EQ(intro.count({"QHBoxLayout", "headerLayout"}) +
                  intro.count({"QVBoxLayout", "headerLayout"}),
              1u);
}

TEST_F(PagesTest, ImageStripsHoldTheTilesUsed) {
    // For each strip: its resource id, the tile index the pages draw, and the square tile size in
    // pixels.
    const struct {
        int id, tile, size;
    } tiles[] = {{kResImageKeyKinds, 2, 25},
                 {kResImageHelpdeskStrip, kHelpdeskTileMsg, 16},
                 {kResImageAccessFiles24, kAccessFileTile, 24}};
    for (const auto& t : tiles) {
        CImageStrip strip;
        // The strip is loaded with tiles as wide as they are high.
        ASSERT_EQ(strip.Load(t.id, t.size, t.size), S_OK) << t.id;
        QPixmap tile;
        ASSERT_EQ(strip.GetTile(t.tile, &tile), S_OK);
        EXPECT_EQ(tile.size(), QSize(t.size, t.size)) << t.id;
        // A tile counts as blank when it is all grey and its centre pixel is 0, fully transparent
        // black. For size 25 the centre is (12, 12).
        EXPECT_FALSE(tile.toImage().allGray() && tile.toImage().pixel(t.size / 2, t.size / 2) == 0)
            << "tile " << t.tile << " of " << t.id << " is blank";
    }
    CResizeableHeader header;
    // The header's two images must load as well.
    EXPECT_EQ(header.SetHeaderImages(kResImageWizardHeader, kResImageWizardHeaderFiller), S_OK);
}

} // namespace
