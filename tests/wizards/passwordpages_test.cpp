// The new-password and replace-password pages in a small wizard of the tests'
// own (the page, then an introduction page to leave it for), on the real
// crypto service: the indicator lights against the landed password rules,
// what Next refuses and the keys it makes, and that no key is left in the
// service when the user cancels. The replace-password page runs on personal
// access files (with their rescue access) and personal keys made by the
// personal-access code; the rescue label's control number is checked against
// python's own computation.
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "access/accessops.h"
#include "access/rescueaccess.h"
#include "config/settings.h"
#include "personal/PasswordRules.h"
#include "personal/PersonalAccessFile.h"
#include "personal/PersonalKey.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "runtime/system.h"
#include "tests/support/accessibility.h"
#include "tests/support/crypto_service.h"
#include "tests/support/modal_responder.h"
#include "tests/support/private_hives.h"
#include "tests/support/process.h"
#include "tests/support/settings_override.h"
#include "tests/support/tempdir.h"
#include "tests/widgets/gui_fixture.h"
#include "tests/wizards/wizard_fixture.h"
#include "widgets/QtUIHelpers.h"
#include "widgets/SecureEdit.h"
#include "wizards/PasswordTries.h"
#include "wizards/WPgIntro.h"
#include "wizards/WPgNewPwd.h"
#include "wizards/WPgReplacePwd.h"
#include "wizards/WizardPageTables.h"

using wizardtest::Boxes;
using wizardtest::Catalogue;
using wizardtest::Click;
using wizardtest::ExpectReadable;
using wizardtest::KeyCount;
using wizardtest::WhenShown;

namespace {

// ---- A wizard of two pages: the page under test (100), then 101 ----

const VQWizPageEntry kNewPwdTable[] = {
    {100, CreateNewPwdPage, nullptr, kWizNextFollowing, kWizOptAutoNext},
    {101, CreateIntroPage, nullptr, 101, kWizOptBack | kWizOptFinal},
};
// Same shape as kNewPwdTable: page 100 goes on to the following entry, 101, an intro page that
// ends the wizard and allows Back.
const VQWizPageEntry kReplacePwdTable[] = {
    {100, CreateReplacePwdPage, nullptr, kWizNextFollowing, kWizOptAutoNext},
    {101, CreateIntroPage, nullptr, 101, kWizOptBack | kWizOptFinal},
};
// The page reached from an introduction, as in the wizards that use it.
const VQWizPageEntry kIntroThenReplacePwdTable[] = {
    {101, CreateIntroPage, nullptr, kWizNextFollowing, kWizOptAuto},
    {100, CreateReplacePwdPage, nullptr, 100, kWizOptBack | kWizOptFinal},
};

// The sheet shared by every test here. Its page table is whichever table the Wizard helper sets.
// Its two callbacks let a test fill page 100's record before the page is built and read that
// record at the end.
class CPwdWizard : public CVQWizardSheetTpl<CPwdWizard, 0, 393401, 0>,
                   public virtual CVQInternalComRootTpl<CPwdWizard> {
public:
    // Only iVQWizSheet is exposed, the interface the Wizard helper creates the class for.
    VQ_COM_ROOT_IUNKNOWN(CPwdWizard)
    VQ_INTERFACE_MAP_BEGIN(iVQWizSheet)
    VQ_INTERFACE_ENTRY(iVQWizSheet)
    VQ_INTERFACE_MAP_END()

    HRESULT GetPageTable() override { return BuildWizPageTable(table, 2, &m_pages, &m_count); }
    // The record of page 100 is filled once, before the page is built.
    HRESULT OnPageInit(int32_t id) override {
        // filled keeps fill to a single call even if page 100 is set up again, so the values a
        // test wrote into the record are not written over. With no fill set, the record keeps the
        // page's defaults.
        if (id == 100 && !filled && fill) {
            filled = true;
            // Page 100's record is passed untyped; each test casts it to its own page's record
            // type.
            fill(FindEntry(100)->page->GetDatas());
        }
        return S_OK;
    }
    // Runs end on page 100's record when the wizard ends through Finish; tests use it to take a
    // key out of the record. NewPasswordNextMakesTheKeyAndNoneIsLeftBehind shows that Cancel does
    // not reach it.
    HRESULT OnEnd() override { return end ? end(FindEntry(100)->page->GetDatas()) : S_OK; }

    // The default table. The Wizard helper replaces it before Init reads it through GetPageTable.
    const VQWizPageEntry* table = kNewPwdTable;
    bool filled = false;
    // Set by a test before Init.
    std::function<void(void*)> fill;
    // When empty, OnEnd returns S_OK.
    std::function<HRESULT(void*)> end;
};

struct Wizard {
    ComRef<iVQWizSheet> sheet;
    CPwdWizard* w = nullptr;
    // The table is set right after creation, because Init builds the pages from it.
    explicit Wizard(const VQWizPageEntry* table) {
        void* out = nullptr;
        EXPECT_EQ(CVQInternalComRootTpl<CPwdWizard>::CreateInstance(IID_iVQWizSheet, &out), S_OK);
        sheet.p = static_cast<iVQWizSheet*>(out);
        w = dynamic_cast<CPwdWizard*>(sheet.p);
        w->table = table;
    }
    // Destruction closes the wizard unless Close has already run.
    ~Wizard() { Close(); }
    // Releases the pages and the wizard, as a wizard's runner does.
    void Close() {
        // Close can run twice, once from a test's explicit call and again from the destructor. The
        // null check makes the second call do nothing.
        if (sheet.p == nullptr)
            return;
        // Releases the pages first, while the sheet is still alive; the tests expect keys held by
        // page records to be gone once Close returns. Then the reference from CreateInstance is
        // dropped.
        sheet->ReleasePages();
        sheet.p->Release();
        // Cleared so that the ComRef no longer holds the released pointer and w cannot be used
        // afterwards.
        sheet.p = nullptr;
        w = nullptr;
    }
    // Page 100 is the page under test in all three tables; in kIntroThenReplacePwdTable it comes
    // second.
    QWizardPage* Page() const { return w->page(100); }
    template <class T> T* Child(const char* name) const {
        // Returns nullptr when no child has that object name and type.
        return Page()->findChild<T*>(QString::fromLatin1(name));
    }
    QLineEdit* Edit(const char* name) const { return Child<QLineEdit>(name); }
};

// ---- Observations ----

// The colour of a pad, told by comparing its image with the three pads.
std::string PadColour(QWidget* pad) {
    // The pad's light is the texture of its background brush, read back as an image.
    const QImage shown = pad->palette().brush(pad->backgroundRole()).texture().toImage();
    // Three reference colours, tried in order. Each is painted by PaintStrengthPad on a throwaway
    // widget, and the two images are compared pixel for pixel.
    const std::pair<const char*, QColor> colours[] = {
        {"red", QColor(255, 0, 0)}, {"orange", QColor(255, 128, 0)}, {"green", QColor(0, 255, 0)}};
    for (const auto& c : colours) {
        QWidget reference;
        PaintStrengthPad(c.second, &reference);
        if (reference.palette().brush(reference.backgroundRole()).texture().toImage() == shown)
            return c.first;
    }
    // No reference matched, for example when the pad has no texture.
    return "none";
}

// The pauses requested while a test runs. The fixture empties the list in SetUp, because it is
// shared by the whole file.
std::vector<uint32_t> g_pauses;
void RecordPause(uint32_t milliseconds) {
    // Installed through SetWizPauseForTesting, so a test can count the pauses and read their
    // lengths.
    g_pauses.push_back(milliseconds);
}

// The key's name id and a password check value, to compare a key the page
// made with one made here from the same login and password.
std::string KeyFingerprint(IVQCA* service, KEY_HANDLE key) {
    // 16 bytes of the key's GUID followed by a password check value. The salt and the other
    // arguments are fixed here, so two keys made from the same login and password give equal
    // strings.
    uint8_t id[16] = {};
    // "no key" marks a handle the service does not know, so a comparison against it fails visibly.
    if (FAILED(service->GetKeyGuid(key, id)))
        return "no key";
    uint32_t pba = 0;
    // Only the first of the access parameters is needed.
    GetPasswordAccessParameters(&pba, nullptr, nullptr, nullptr, nullptr);
    vyntest::Counted salt(std::string("0123456789abcdef"));
    CountedString check = nullptr;
    if (FAILED(service->ComputePasswordCheck(key, pba, salt.get(), 1000, 20, &check)))
        return "no check";
    const std::vector<uint8_t> bytes = vyntest::BytesOf(check);
    CountedStringFree(check);
    // The id's bytes and then the check's bytes, joined into one string for EXPECT_EQ.
    return std::string(reinterpret_cast<const char*>(id), 16) +
           std::string(bytes.begin(), bytes.end());
}

// Opens a key from the login and password, fingerprints it and releases it at once, so making the
// comparison leaves the key count unchanged.
std::string FreshFingerprint(IVQCA* service, const WCHAR* name, const WCHAR* password) {
    KEY_HANDLE key = 0;
    EXPECT_EQ(service->OpenPasswordKey(name, password, 1, 0, nullptr, nullptr, 0, nullptr, &key),
              S_OK);
    const std::string fingerprint = KeyFingerprint(service, key);
    service->ReleaseKey(key);
    return fingerprint;
}

// Rates a password under the rules read from kPasswordRulesDialogBase: 1 is weak, 2 medium and 3
// strong, as SamplePasswordsRateAsNamed checks.
uint32_t Rate(const std::wstring& password) {
    PasswordPolicyRecord* record = ReadPasswordPolicy(kPasswordRulesDialogBase, 0);
    uint32_t level = 0;
    EXPECT_EQ(RatePasswordStrength(password.c_str(), static_cast<uint32_t>(password.size()), record,
                                   &level),
              S_OK);
    // The policy record is freed after each rating.
    FreePasswordPolicy(record);
    return level;
}

// Passwords of each strength under the fixture's rules (checked by the
// tests): six different characters wanted, ten points off for each one
// missing; 80 points are strong, 60 medium.
const wchar_t kWeak[] = L"aa";
// "abc" has three of the six different characters wanted, so 30 points are taken off. "aa" has
// one, so 50 are taken off. The first rates medium and the second weak.
const wchar_t kMedium[] = L"abc";
const wchar_t kStrong[] = L"Tr0ub4dor&3-Horse";
// A second strong password, different from kStrong, for a second key or for changing away from
// kStrong.
const wchar_t kStrong2[] = L"Corr3ct#Battery-9";

// ---- The fixture ----

class PasswordPagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The Qt application must exist before any widget is made.
        wizardtest::EnsureApp();
        // The private hives, the settings override and the crypto service must all be up before a
        // test uses them.
        ASSERT_TRUE(hives_.ok());
        ASSERT_EQ(settings_.status(), S_OK);
        ASSERT_EQ(service_.status(), S_OK);
        // The iteration-count setting is unfixed and set to 1000 for every test.
        settings_.Unfix(kSettingPBxIterationCount);
        settings_.SetDword(kSettingPBxIterationCount, 1000);
        // The shipped rules take 100 points off per missing character, which
        // leaves no password of medium strength.
        ASSERT_EQ(settings_.Unfix(kSettingVynPwdLengthMalus), S_OK);
        ASSERT_EQ(settings_.SetDword(kSettingVynPwdLengthMalus, 10), S_OK);
        // Page strings come from the catalogue in the source tree's resources.
        catalogue_ = std::make_unique<widgetstest::CatalogueOver>(VYN_SOURCE_DIR "/resources");
        // Pauses are sent to RecordPause. g_pauses is shared by the whole file, so it is emptied
        // for each test.
        SetWizPauseForTesting(RecordPause);
        g_pauses.clear();
    }
    void TearDown() override {
        // Unhooked in TearDown, so no later test writes to g_pauses through a stale hook.
        SetWizPauseForTesting(nullptr);
        catalogue_.reset();
    }
    IVQCA* service() const { return service_.get(); }

    // Members are built in declaration order. The temporary directory must exist before the
    // private hives placed in it, and the settings override and crypto service come after the
    // hives. They are destroyed in reverse order.
    vyntest::TempDir dir_;
    vyntest::ScopedPrivateHives hives_{dir_.path()};
    vyntest::ScopedSettingsOverride settings_;
    vyntest::CryptoService service_;
    std::unique_ptr<widgetstest::CatalogueOver> catalogue_;
};

// ===================================================================
// The new-password page
// ===================================================================

TEST_F(PasswordPagesTest, SamplePasswordsRateAsNamed) {
    // Checks that the samples are named correctly under the rules the fixture sets.
    EXPECT_EQ(Rate(kWeak), 1u);
    EXPECT_EQ(Rate(kMedium), 2u);
    EXPECT_EQ(Rate(kStrong), 3u);
    EXPECT_EQ(Rate(kStrong2), 3u);
}

// The lights and Next's state for what the user typed.
TEST_F(PasswordPagesTest, NewPasswordLightsAndCompleteness) {
    // Each case holds what is typed into the three fields, the expected strength and match lights,
    // and whether the page is complete.
    const struct {
        const char* login;
        const wchar_t* password;
        const wchar_t* confirmation;
        const char* strength;
        const char* match;
        bool complete;
    } cases[] = {
        {"", L"", L"", "red", "red", false},
        {"carol", kWeak, kWeak, "red", "green", true},
        {"carol", kMedium, kMedium, "orange", "green", true},
        {"carol", kStrong, kStrong, "green", "green", true},
        {"", kStrong, kStrong, "green", "green", false}, // a login is needed
        {"carol", kStrong, L"Tr0ub", "green", "orange", false},
        {"carol", kStrong, L"Tr0ux", "green", "red", false},
        {"carol", kStrong, L"Tr0ub4dor&3-Horse!", "green", "red", false},
        {"carol", L"", L"x", "red", "red", false},
    };
    Wizard h(kNewPwdTable);
    // Only the crypto service is set; the login and the options keep their defaults.
    h.w->fill = [&](void* datas) {
        static_cast<CVQUI_WPG_NewPwd_Datas*>(datas)->SetCryptoService(service());
    };
    ASSERT_EQ(h.sheet->Init(nullptr, nullptr), S_OK);
    WhenShown(h.w, [&] {
        // Each case writes all three fields over the previous case's text, and the lights are read
        // right after the setText calls.
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << c.login << " / " << QString::fromWCharArray(c.password).toStdString()
                         << " / " << QString::fromWCharArray(c.confirmation).toStdString());
            h.Edit("LoginLE")->setText(QString::fromLatin1(c.login));
            h.Edit("PasswordLE1")->setText(QString::fromWCharArray(c.password));
            h.Edit("PasswordLE2")->setText(QString::fromWCharArray(c.confirmation));
            // The strength light follows the password alone: red for empty or weak, orange for
            // medium, green for strong.
            EXPECT_EQ(PadColour(h.Child<QWidget>("Pad1Label")), c.strength);
            // The match light is green when the confirmation equals the password, and orange while
            // it is a beginning of it ("Tr0ub"). It is red otherwise ("Tr0ux", or one letter too
            // many), and red when both fields are empty.
            EXPECT_EQ(PadColour(h.Child<QWidget>("Pad2Label")), c.match);
            // Completeness needs a login and a matching confirmation. A weak password still
            // enables Next, which refuses it on click.
            EXPECT_EQ(h.Page()->isComplete(), c.complete);
            EXPECT_EQ(h.w->button(QWizard::NextButton)->isEnabled(), c.complete);
        }
        // The strength light's tooltip names the level.
        h.Edit("PasswordLE1")->setText(QString::fromWCharArray(kMedium));
        // The catalogue text for level 2, freed after the comparison.
        WCHAR* medium = SecureEditLevelText(2);
        EXPECT_EQ(h.Child<QWidget>("Pad1Label")->toolTip(), QString::fromWCharArray(medium));
        FreeCatalogString(medium);
        // Cancel makes Run return E_CANCEL.
        Click(h.w, QWizard::CancelButton);
    });
    EXPECT_EQ(h.w->Run(), E_CANCEL);
}

// The confirmation typed letter by letter: orange while it is a beginning of
// the password, green when equal, red after a wrong letter.
TEST_F(PasswordPagesTest, NewPasswordConfirmationLetterByLetter) {
    Wizard h(kNewPwdTable);
    ASSERT_EQ(h.sheet->Init(nullptr, nullptr), S_OK);
    std::vector<std::string> lights;
    WhenShown(h.w, [&] {
        // The password has six letters. The confirmation below is typed one letter at a time.
        h.Edit("PasswordLE1")->setText(QStringLiteral("Abc-12"));
        for (const char* letter : {"A", "b", "c", "-", "1", "2", "3"}) {
            // keyClicks appends to what the field already holds. After the sixth letter it equals
            // the password, and the seventh makes it one letter too long.
            QTest::keyClicks(h.Edit("PasswordLE2"), QString::fromLatin1(letter));
            lights.push_back(PadColour(h.Child<QWidget>("Pad2Label")));
        }
        Click(h.w, QWizard::CancelButton);
    });
    EXPECT_EQ(h.w->Run(), E_CANCEL);
    // Five beginnings are orange, equality is green, and the extra "3" is red.
    EXPECT_EQ(lights, (std::vector<std::string>{"orange", "orange", "orange", "orange", "orange",
                                                "green", "red"}));
}

// Next refuses a password that is not strong; a strong one becomes a key
// under the login, kept by the record; Back and a change of the login close
// it; a key the wizard never took is closed when the wizard is cancelled.
TEST_F(PasswordPagesTest, NewPasswordNextMakesTheKeyAndNoneIsLeftBehind) {
    // The keys loaded before the test; every later count is compared with this one.
    const uint32_t before = KeyCount(service());
    // Records the message boxes shown while it is alive.
    Boxes boxes;
    Wizard h(kNewPwdTable);
    CVQUI_WPG_NewPwd_Datas* record = nullptr;
    // record points into the page's own record, so keyHandle and done can be read during and after
    // Run.
    h.w->fill = [&](void* datas) {
        record = static_cast<CVQUI_WPG_NewPwd_Datas*>(datas);
        record->SetCryptoService(service());
        // singleSignOn 1 makes the record keep a copy of the password, which is checked at the
        // end.
        record->singleSignOn = 1;
        // The login field starts with this text.
        record->SetLogin(L"carol");
    };
    ASSERT_EQ(h.sheet->Init(nullptr, nullptr), S_OK);
    int afterWeak = 0, afterStrong = 0, afterBack = 0;
    uint32_t keysAfterStrong = 0, keysAfterLoginChange = 0;
    std::string fingerprint;
    QString passwordLeft, confirmationLeft;
    WhenShown(h.w, [&] {
        EXPECT_EQ(h.Edit("LoginLE")->text(), QStringLiteral("carol"));
        h.Edit("PasswordLE1")->setText(QString::fromWCharArray(kMedium));
        h.Edit("PasswordLE2")->setText(QString::fromWCharArray(kMedium));
        // A medium password is not strong: Next shows the too-weak box and stays on page 100
        // without making a key.
        Click(h.w, QWizard::NextButton);
        afterWeak = h.w->currentId();
        EXPECT_EQ(record->keyHandle, 0u);

        h.Edit("PasswordLE1")->setText(QString::fromWCharArray(kStrong));
        h.Edit("PasswordLE2")->setText(QString::fromWCharArray(kStrong));
        // A strong password: Next makes one key and moves to page 101.
        Click(h.w, QWizard::NextButton);
        afterStrong = h.w->currentId();
        keysAfterStrong = KeyCount(service());
        fingerprint = KeyFingerprint(service(), record->keyHandle);
        // Both password fields are emptied once the key is made.
        passwordLeft = h.Edit("PasswordLE1")->text();
        confirmationLeft = h.Edit("PasswordLE2")->text();

        // Back keeps the key, and done stays at 1.
        Click(h.w, QWizard::BackButton);
        afterBack = h.w->currentId();
        EXPECT_EQ(record->done, 1u);
        // Adding a single letter to the login closes the key and clears done.
        QTest::keyClicks(h.Edit("LoginLE"), QStringLiteral("x"));
        keysAfterLoginChange = KeyCount(service());
        EXPECT_EQ(record->keyHandle, 0u);
        EXPECT_EQ(record->done, 0u);

        // A second key is made, under another login and with kStrong2.
        h.Edit("LoginLE")->setText(QStringLiteral("dave"));
        h.Edit("PasswordLE1")->setText(QString::fromWCharArray(kStrong2));
        h.Edit("PasswordLE2")->setText(QString::fromWCharArray(kStrong2));
        Click(h.w, QWizard::NextButton);
        // Cancel is pressed from page 101 while the second key is still in the record.
        Click(h.w, QWizard::CancelButton);
    });
    EXPECT_EQ(h.w->Run(), E_CANCEL);
    EXPECT_TRUE(boxes.Saw(PasswordTooWeakCaptionId(), PasswordTooWeakTextId()));
    // The too-weak box was the only box shown over the whole run.
    EXPECT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(afterWeak, 100);
    EXPECT_EQ(afterStrong, 101);
    EXPECT_EQ(keysAfterStrong, before + 1);
    EXPECT_EQ(fingerprint, FreshFingerprint(service(), L"carol", kStrong));
    EXPECT_TRUE(passwordLeft.isEmpty());
    EXPECT_TRUE(confirmationLeft.isEmpty());
    EXPECT_EQ(afterBack, 100);
    // The first key was closed by the change of login.
    EXPECT_EQ(keysAfterLoginChange, before);
    // The second key: under the new login, with the password copy for single sign-on.
    ASSERT_NE(record->keyHandle, 0u);
    EXPECT_EQ(KeyFingerprint(service(), record->keyHandle),
              FreshFingerprint(service(), L"dave", kStrong2));
    // The single-sign-on copy holds the second password.
    EXPECT_EQ(std::wstring(record->password, CountedStringLen(record->password)), kStrong2);
    EXPECT_EQ(KeyCount(service()), before + 1);
    h.Close(); // as the runner does after Cancel: no OnEnd
    // Releasing the pages closed the key that the record still held.
    EXPECT_EQ(KeyCount(service()), before);
}

// A key the wizard takes out of the record stays loaded.
TEST_F(PasswordPagesTest, NewPasswordKeyHandedOutStays) {
    const uint32_t before = KeyCount(service());
    Wizard h(kNewPwdTable);
    KEY_HANDLE taken = 0;
    h.w->fill = [&](void* datas) {
        auto* record = static_cast<CVQUI_WPG_NewPwd_Datas*>(datas);
        record->SetCryptoService(service());
        record->SetLogin(L"carol");
    };
    // end takes the handle and zeroes it in the record, so releasing the pages leaves this key
    // loaded.
    h.w->end = [&](void* datas) {
        auto* record = static_cast<CVQUI_WPG_NewPwd_Datas*>(datas);
        taken = record->keyHandle;
        record->keyHandle = 0;
        EXPECT_EQ(record->password, nullptr); // no copy without single sign-on
        return S_OK;
    };
    ASSERT_EQ(h.sheet->Init(nullptr, nullptr), S_OK);
    WhenShown(h.w, [&] {
        h.Edit("PasswordLE1")->setText(QString::fromWCharArray(kStrong));
        h.Edit("PasswordLE2")->setText(QString::fromWCharArray(kStrong));
        Click(h.w, QWizard::NextButton);
        // Finish reaches OnEnd, unlike Cancel.
        Click(h.w, QWizard::FinishButton);
    });
    EXPECT_EQ(h.w->Run(), S_OK);
    h.Close();
    ASSERT_NE(taken, 0u);
    // The key taken out of the record survives Close.
    EXPECT_EQ(KeyCount(service()), before + 1);
    EXPECT_EQ(KeyFingerprint(service(), taken), FreshFingerprint(service(), L"carol", kStrong));
    // The test now holds the key, so it releases it itself.
    service()->ReleaseKey(taken);
}

// The login proposed and hidden as the record asks.
TEST_F(PasswordPagesTest, NewPasswordLoginProposedAndHidden) {
    CountedString user = nullptr;
    // The user name that the page proposes. It is copied before the counted string is freed.
    ASSERT_EQ(QueryUserName(&user), S_OK);
    const QString userName = QString::fromWCharArray(user, CountedStringLen(user));
    CountedStringFree(user);
    // Both values of hideLogin. The login is proposed either way, but the field and its label are
    // visible only when hideLogin is 0.
    for (uint32_t hide : {0u, 1u}) {
        SCOPED_TRACE(hide);
        Wizard h(kNewPwdTable);
        h.w->fill = [&](void* datas) {
            auto* record = static_cast<CVQUI_WPG_NewPwd_Datas*>(datas);
            record->SetCryptoService(service());
            record->proposeUserName = 1;
            record->hideLogin = hide;
        };
        ASSERT_EQ(h.sheet->Init(nullptr, nullptr), S_OK);
        WhenShown(h.w, [&] {
            EXPECT_EQ(h.Edit("LoginLE")->text(), userName);
            EXPECT_EQ(h.Edit("LoginLE")->isVisible(), hide == 0);
            EXPECT_EQ(h.Child<QLabel>("LoginLabel")->isVisible(), hide == 0);
            // The password label's text comes from the catalogue.
            EXPECT_EQ(h.Child<QLabel>("Password1Label")->text(),
                      Catalogue(kWPgNewPwdPassword1Label));
            Click(h.w, QWizard::CancelButton);
        });
        EXPECT_EQ(h.w->Run(), E_CANCEL);
    }
}

// A screen reader names the login, password and confirmation fields by the
// labels beside them, and finds them walking down from the wizard.
TEST_F(PasswordPagesTest, NewPasswordFieldsAreNamedByTheirLabels) {
    Wizard h(kNewPwdTable);
    h.w->fill = [&](void* datas) {
        static_cast<CVQUI_WPG_NewPwd_Datas*>(datas)->SetCryptoService(service());
    };
    ASSERT_EQ(h.sheet->Init(nullptr, nullptr), S_OK);
    WhenShown(h.w, [&] {
        // Each field paired with the catalogue id of its label.
        for (const auto& field : {std::make_pair("LoginLE", kWPgNewPwdLoginLabel),
                                  std::make_pair("PasswordLE1", kWPgNewPwdPassword1Label),
                                  std::make_pair("PasswordLE2", kWPgNewPwdPassword2Label)}) {
            SCOPED_TRACE(field.first);
            // An empty label text would let the name check pass without meaning anything.
            ASSERT_FALSE(Catalogue(field.second).isEmpty());
            EXPECT_EQ(vyntest::AccessibleName(h.Edit(field.first)),
                      Catalogue(field.second).toStdString());
            // The field must be reachable by walking the accessibility tree down from the wizard.
            EXPECT_TRUE(vyntest::AccessiblyReached(h.Edit(field.first), h.w));
        }
        Click(h.w, QWizard::CancelButton);
    });
    EXPECT_EQ(h.w->Run(), E_CANCEL);
}

// ===================================================================
// The replace-password page
// ===================================================================

// The control numbers of texts as python computes them: the first four bytes
// of the SHA-1 of each text's UTF-16LE form, little-endian, mod 99, plus 1.
std::vector<int> PythonControlNumbers(const std::vector<std::string>& texts) {
    // The script prints one number per line, one for each text given as an argument after the
    // script.
    std::vector<std::string> argv = {
        "python3", "-c",
        "import hashlib,sys\n"
        "for t in sys.argv[1:]:\n"
        "    "
        "print(int.from_bytes(hashlib.sha1(t.encode('utf-16-le')).digest()[:4],'little')%99+1)"};
    // Each text becomes a separate argument, so spaces or non-ASCII letters need no quoting.
    argv.insert(argv.end(), texts.begin(), texts.end());
    const vyntest::ProcessResult r = vyntest::RunProgram(argv);
    std::vector<int> numbers;
    size_t start = 0;
    // Splits the output at newlines. A last line without a newline is still read, since find then
    // gives npos and substr takes the rest; "42\n7\n" yields 42 and 7.
    while (start < r.output.size()) {
        const size_t end = r.output.find('\n', start);
        numbers.push_back(std::stoi(r.output.substr(start, end - start)));
        start = end == std::string::npos ? r.output.size() : end + 1;
    }
    return numbers;
}

// Refusals that the page reports through refusalNotification, emptied in SetUp.
std::vector<std::tuple<uint32_t, std::wstring, uint32_t, uint32_t>> g_refusals;
void RecordRefusal(uint32_t event, const WCHAR* path, uint32_t byPolicy, uint32_t notWritable) {
    // A null path is stored as an empty string so that the tuple can be compared.
    g_refusals.emplace_back(event, path != nullptr ? path : L"", byPolicy, notWritable);
}

class ReplacePasswordTest : public PasswordPagesTest {
protected:
    void SetUp() override {
        PasswordPagesTest::SetUp();
        // Personal access files are enabled and may be created, so that PersonalFile can make one.
        settings_.Unfix(kSettingDisablePersonalAccessFile);
        settings_.SetBool(kSettingDisablePersonalAccessFile, FALSE);
        settings_.Unfix(kSettingDisallowPersonalAccessFileCreation);
        settings_.SetBool(kSettingDisallowPersonalAccessFileCreation, FALSE);
        settings_.Unfix(kSettingPersonalAccessFileName);
        settings_.SetString(kSettingPersonalAccessFileName, L"OTHER=carol");
        // The backup and shared locations point inside the temporary directory.
        settings_.Unfix(kSettingPersonalBackupLocation);
        settings_.SetString(kSettingPersonalBackupLocation,
                            widgetstest::Wide(dir_.file("backup")).c_str());
        settings_.Unfix(kSettingAccessFilesLocation);
        settings_.SetString(kSettingAccessFilesLocation,
                            widgetstest::Wide(dir_.file("shared")).c_str());
        settings_.Unfix(kSettingDisableSosAccess);
        settings_.SetDword(kSettingDisableSosAccess, 0); // files get a rescue access
        settings_.Unfix(kSettingPasswordsAttempts);
        // Five wrong current passwords are allowed; WrongCurrentPasswordsAreCountedAgainstTheLimit
        // reaches the limit on the sixth.
        settings_.SetDword(kSettingPasswordsAttempts, 5);
        // Unfixed but not set here, so that the refusal tests can set it.
        settings_.Unfix(kSettingUserCannotChangePassword);
        g_refusals.clear();
    }

    // carol's personal access file for "Secret-1", loaded.
    ComRef<iVQUserAccess> PersonalFile() {
        KEY_HANDLE key = 0;
        EXPECT_EQ(
            service()->OpenPasswordKey(L"carol", kOld, 1, 0, nullptr, nullptr, 0, nullptr, &key),
            S_OK);
        CountedString path = nullptr;
        // Creates the file under a key opened with kOld; the returned path is not needed.
        EXPECT_EQ(CreatePersonalAccessFile(service(), nullptr, key, 0, &path, nullptr), S_OK);
        CountedStringFree(path);
        // The key is released once the file is written, so a KeyCount taken after PersonalFile
        // includes none of its keys.
        service()->ReleaseKey(key);
        ComRef<iVQUserAccess> file;
        // A new personal access object, loaded by Init from the settings above.
        EXPECT_EQ(CreatePAF(&file.p, nullptr), S_OK);
        EXPECT_EQ(file.p->Init(), S_OK);
        return file;
    }
    // carol's personal key for "Secret-1".
    ComRef<iVQUserAccess> PersonalKey() {
        // Personal key mode must be allowed before the key access is made.
        settings_.Unfix(kSettingAllowPersonalKeyMode);
        settings_.SetBool(kSettingAllowPersonalKeyMode, TRUE);
        KEY_HANDLE key = 0;
        EXPECT_EQ(
            service()->OpenPasswordKey(L"carol", kOld, 1, 0, nullptr, nullptr, 0, nullptr, &key),
            S_OK);
        ComRef<iVQUserAccess> access;
        EXPECT_EQ(CreatePAK(&access.p, nullptr), S_OK);
        access.p->Init();
        // The key opened with kOld becomes the access's key.
        EXPECT_EQ(access.p->ReplaceKey(service(), key, nullptr, 0, FALSE), S_OK);
        service()->ReleaseKey(key);
        return access;
    }
    // The rescue password of the file, recovered with carol's password.
    std::wstring RescuePassword(iVQUserAccess* access) {
        ComRef<iVQUserAccessFile> file;
        EXPECT_EQ(access->QueryInterface(IID_iVQUserAccessFile, reinterpret_cast<void**>(&file.p)),
                  S_OK);
        ComRef<iAccessFile> copy;
        // A copy of the access file; its wrappings and rescue data yield the rescue password.
        EXPECT_EQ(file.p->GetAccessFile(nullptr, &copy.p), S_OK);
        ComRef<iCtlWrappings> wrappings;
        ComRef<iCtlSos> sos;
        EXPECT_EQ(copy.p->GetWrappings(&wrappings.p), S_OK);
        EXPECT_EQ(copy.p->GetSos(&sos.p), S_OK);
        KEY_HANDLE passwordKey = 0;
        // Unwraps the container key with the login and kOld into the copy's key, after which the
        // rescue password can be read.
        EXPECT_EQ(UnwrapContainerKeyWithPassword(service(), wrappings.p, copy.p->GetKeyPtr(),
                                                 L"carol", kOld, nullptr, 0, &passwordKey),
                  S_OK);
        CountedString password = nullptr;
        EXPECT_EQ(
            GetSosPassword(service(), wrappings.p, sos.p, copy.p->GetKeyPtr(), nullptr, &password),
            S_OK);
        std::wstring text = password != nullptr ? std::wstring(password, CountedStringLen(password))
                                                : std::wstring();
        CountedStringFree(password);
        // Both keys loaded here are released, so the key count ends where it began.
        copy.p->GetKeyPtr()->ReleaseKeyHandle(service());
        service()->ReleaseKey(passwordKey);
        return text;
    }
    // The page's wizard over the personal access.
    void Fill(Wizard* h, iVQUserAccess* access, CVQUI_WPG_ReplacePwd_Datas** record,
              uint32_t closeVerified = 1) {
        // Captures by value because the lambda runs later, inside Init, after Fill has returned;
        // references to its parameters would no longer be valid.
        h->w->fill = [=](void* datas) {
            auto* r = static_cast<CVQUI_WPG_ReplacePwd_Datas*>(datas);
            r->SetCryptoService(service());
            r->SetPersonalAccess(access);
            // With closeVerified 1 the key that proved the current password is closed;
            // VerifiedKeyStaysWhenAsked passes 0.
            r->closeVerifiedKey = closeVerified;
            r->singleSignOn = 1;
            // Refusals reach RecordRefusal.
            r->refusalNotification = RecordRefusal;
            // record is optional; a test that passes it receives the page's record.
            if (record != nullptr)
                *record = r;
        };
    }
    // Types the same text into both new-password fields.
    static void TypeNew(const Wizard& h, const wchar_t* password) {
        h.Edit("NewPwdLE1")->setText(QString::fromWCharArray(password));
        h.Edit("NewPwdLE2")->setText(QString::fromWCharArray(password));
    }

    // The current password of every access the fixture makes.
    static constexpr const wchar_t* kOld = L"Secret-1";
};

// A screen reader names each of the page's four fields by the label beside
// it: the current password, or after the rescue button the rescue password
// (its label as it then reads, the control number of what is typed
// included), the new password and its confirmation. In both states every
// field and button of the page is named.
TEST_F(ReplacePasswordTest, FieldsAreNamedByTheirLabels) {
    ComRef<iVQUserAccess> file = PersonalFile();
    Wizard h(kReplacePwdTable);
    Fill(&h, file.p, nullptr);
    ASSERT_EQ(h.sheet->Init(nullptr, nullptr), S_OK);
    // Checks that the field's accessible name equals its label's current, non-empty text, and that
    // the field can be reached from the wizard.
    auto named = [&](const char* edit, const char* label) {
        SCOPED_TRACE(edit);
        const QString text = h.Child<QLabel>(label)->text();
        EXPECT_FALSE(text.isEmpty());
        EXPECT_EQ(vyntest::AccessibleName(h.Edit(edit)), text.toStdString());
        EXPECT_TRUE(vyntest::AccessiblyReached(h.Edit(edit), h.w));
    };
    WhenShown(h.w, [&] {
        // First the current-password state, then the state after one click on the rescue button.
        for (const bool rescue : {false, true}) {
            SCOPED_TRACE(rescue ? "rescue password" : "current password");
            if (rescue)
                h.Child<QToolButton>("SosButton")->click();
            // The current-password and rescue fields share one label.
            named(rescue ? "SosPwdLE" : "OldPwdLE", "OldSosPwdLabel");
            named("NewPwdLE1", "NewPwdLabel1");
            named("NewPwdLE2", "NewPwdLabel2");
            // In this state every field and button of the page has a name.
            ExpectReadable(h.w);
        }
        // Text in the rescue field changes its label to include the control number, and the
        // field's name must follow.
        h.Edit("SosPwdLE")->setText(QStringLiteral("ABCD-EFGH"));
        named("SosPwdLE", "OldSosPwdLabel");
        Click(h.w, QWizard::CancelButton);
    });
    EXPECT_EQ(h.w->Run(), E_CANCEL);
    h.Close();
}

// Wrong current passwords keep the page up to the limit; the next one ends
// the wizard after the pause. Each wrong one says so; the wrong count does
// not depend on the new password.
TEST_F(ReplacePasswordTest, WrongCurrentPasswordsAreCountedAgainstTheLimit) {
    ComRef<iVQUserAccess> file = PersonalFile();
    const uint32_t before = KeyCount(service());
    Boxes boxes;
    Wizard h(kReplacePwdTable);
    Fill(&h, file.p, nullptr);
    ASSERT_EQ(h.sheet->Init(nullptr, nullptr), S_OK);
    std::vector<int> stays;
    WhenShown(h.w, [&] {
        // Up to six tries, stopping once the wizard has closed.
        for (int i = 0; i < 6 && h.w->isVisible(); ++i) {
            h.Edit("OldPwdLE")->setText(QStringLiteral("wrong-%1").arg(i));
            // The same strong new password each time, so only the current password changes between
            // tries.
            TypeNew(h, kStrong);
            Click(h.w, QWizard::NextButton);
            if (h.w->isVisible())
                stays.push_back(h.w->currentId());
        }
    });
    // The sixth wrong password ends the wizard with the limit code.
    EXPECT_EQ(h.w->Run(), E_VQ_PASSWORD_LIMIT);
    // The first five tries kept page 100.
    EXPECT_EQ(stays, std::vector<int>(5, 100));
    // Five boxes for six wrong tries.
    EXPECT_EQ(boxes.seen.size(), 5u);
    EXPECT_TRUE(boxes.Saw(kWPgReplacePwdWrongOldCaption, kWPgReplacePwdWrongOldText));
    // One pause, of kPasswordLimitPauseMs, before the wizard ended.
    EXPECT_EQ(g_pauses, std::vector<uint32_t>{kPasswordLimitPauseMs});
    h.Close();
    // No key is left after Close.
    EXPECT_EQ(KeyCount(service()), before);
}

// The current password proves the file; a new password equal to it is
// refused; the new key is made under the access label and handed to the
// record with its single-sign-on copy; the proof is not asked again; and
// nothing is left in the service after Cancel.
TEST_F(ReplacePasswordTest, CurrentPasswordThenNewKeyOnAPersonalAccessFile) {
    ComRef<iVQUserAccess> file = PersonalFile();
    const uint32_t before = KeyCount(service());
    Boxes boxes;
    Wizard h(kReplacePwdTable);
    CVQUI_WPG_ReplacePwd_Datas* record = nullptr;
    Fill(&h, file.p, &record);
    ASSERT_EQ(h.sheet->Init(nullptr, nullptr), S_OK);
    int afterSame = 0, afterRight = 0;
    bool oldEnabled = true, buttonShown = false;
    QString oldLabel;
    uint32_t keysAfterRight = 0;
    std::string fingerprint;
    WhenShown(h.w, [&] {
        // The rescue button is shown for a file.
        buttonShown = h.Child<QToolButton>("SosButton")->isVisible();
        oldLabel = h.Child<QLabel>("OldSosPwdLabel")->text();
        // Next stays disabled while the fields are empty.
        EXPECT_FALSE(h.w->button(QWizard::NextButton)->isEnabled());
        h.Edit("OldPwdLE")->setText(QString::fromWCharArray(kOld));
        // The new password equals the current one. Next is enabled, but on click the page shows
        // the same-password box and stays.
        TypeNew(h, kOld);
        EXPECT_TRUE(h.w->button(QWizard::NextButton)->isEnabled());
        Click(h.w, QWizard::NextButton);
        afterSame = h.w->currentId();
        // Only the new password changes; the current password typed above still counts.
        TypeNew(h, kStrong);
        Click(h.w, QWizard::NextButton);
        afterRight = h.w->currentId();
        keysAfterRight = KeyCount(service());
        // The record's new key, compared at the end with a key made from the login and kStrong.
        fingerprint = KeyFingerprint(service(), record->newKeyHandle);
        // After the proof the current-password field is disabled, so it is not asked for again.
        oldEnabled = h.Edit("OldPwdLE")->isEnabled();
        Click(h.w, QWizard::CancelButton);
    });
    EXPECT_EQ(h.w->Run(), E_CANCEL);
    EXPECT_TRUE(buttonShown);
    // The label is formatted with the access's login.
    WCHAR* expectedLabel = FormatCatalogString(kWPgReplacePwdOldLabel, L"carol");
    EXPECT_EQ(oldLabel, QString::fromWCharArray(expectedLabel));
    FreeCatalogString(expectedLabel);
    EXPECT_TRUE(boxes.Saw(kWPgReplacePwdSameCaption, kWPgReplacePwdSameText));
    EXPECT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(afterSame, 100);
    EXPECT_EQ(afterRight, 101);
    EXPECT_FALSE(oldEnabled);
    EXPECT_EQ(keysAfterRight, before + 1); // the verified key is closed, the new one held
    EXPECT_EQ(fingerprint, FreshFingerprint(service(), L"carol", kStrong));
    // The single-sign-on copy of the new password.
    EXPECT_EQ(std::wstring(record->newPassword, CountedStringLen(record->newPassword)), kStrong);
    h.Close();
    // Close releases the new key as well.
    EXPECT_EQ(KeyCount(service()), before);
}

// Without closeVerifiedKey the key that proved the current password stays
// loaded for the wizard's last page; it is the personal access's own key.
TEST_F(ReplacePasswordTest, VerifiedKeyStaysWhenAsked) {
    ComRef<iVQUserAccess> file = PersonalFile();
    const uint32_t before = KeyCount(service());
    Wizard h(kReplacePwdTable);
    // closeVerified 0 keeps the key that proved the current password.
    Fill(&h, file.p, nullptr, 0);
    ASSERT_EQ(h.sheet->Init(nullptr, nullptr), S_OK);
    WhenShown(h.w, [&] {
        h.Edit("OldPwdLE")->setText(QString::fromWCharArray(kOld));
        TypeNew(h, kStrong);
        Click(h.w, QWizard::NextButton);
        Click(h.w, QWizard::CancelButton);
    });
    EXPECT_EQ(h.w->Run(), E_CANCEL);
    h.Close();
    // One more key than before, even after Close: the verified key.
    EXPECT_EQ(KeyCount(service()), before + 1);
    uint8_t id[16] = {};
    // The name GUID of the login, by which the held key is found.
    ASSERT_EQ(service()->MakeNameGuid(L"carol", id), S_OK);
    KEY_HANDLE held = 0;
    ASSERT_EQ(service()->FindKeyByGuid(id, &held), S_OK);
    // The held key is the one made from kOld.
    EXPECT_EQ(KeyFingerprint(service(), held), FreshFingerprint(service(), L"carol", kOld));
    // Released so it does not outlive the test.
    service()->ReleaseKey(held);
}

// The rescue button switches to the rescue password, whose label shows the
// control number of what is typed (as python computes it); a wrong rescue
// password is refused, the right one proves the file.
TEST_F(ReplacePasswordTest, RescuePasswordOnAPersonalAccessFile) {
    ComRef<iVQUserAccess> file = PersonalFile();
    // Recovered with the login and kOld before the wizard runs.
    const std::wstring rescue = RescuePassword(file.p);
    ASSERT_EQ(rescue.size(), 24u);
    // The test is skipped before the wizard is made when python3 is not installed.
    if (!vyntest::HaveProgram("python3"))
        GTEST_SKIP() << "python3 is missing";
    const uint32_t before = KeyCount(service());
    Boxes boxes;
    Wizard h(kReplacePwdTable);
    CVQUI_WPG_ReplacePwd_Datas* record = nullptr;
    Fill(&h, file.p, &record);
    ASSERT_EQ(h.sheet->Init(nullptr, nullptr), S_OK);
    std::vector<std::pair<std::string, QString>> labels; // typed text, label shown
    int stackRescue = -1, stackNormal = -1, stackAgain = -1, afterWrong = 0, afterRight = 0;
    bool checkedRescue = false;
    QString tipRescue, tipNormal;
    WhenShown(h.w, [&] {
        auto* button = h.Child<QToolButton>("SosButton");
        auto* stack = h.Child<QStackedWidget>("OldSosStackedWidget");
        tipNormal = button->toolTip();
        // The first click switches the stack to index 1 and checks the button. The second goes
        // back to 0, and the third returns to the rescue field for the typing below.
        button->click();
        stackRescue = stack->currentIndex();
        checkedRescue = button->isChecked();
        tipRescue = button->toolTip();
        button->click();
        stackNormal = stack->currentIndex();
        button->click();
        stackAgain = stack->currentIndex();
        // The empty text, one and two letters, and a text with a non-ASCII letter, each read back
        // from the label.
        for (const char* typed : {"", "A", "AB", "rescue-Ü"}) {
            // fromUtf8, so that "Ü" is a single letter.
            h.Edit("SosPwdLE")->setText(QString::fromUtf8(typed));
            labels.emplace_back(typed, h.Child<QLabel>("OldSosPwdLabel")->text());
        }
        TypeNew(h, kStrong);
        h.Edit("SosPwdLE")->setText(QStringLiteral("not the rescue password"));
        // A wrong rescue password: the page shows the wrong-rescue box and stays on page 100.
        Click(h.w, QWizard::NextButton);
        afterWrong = h.w->currentId();
        h.Edit("SosPwdLE")->setText(QString::fromWCharArray(rescue.c_str()));
        Click(h.w, QWizard::NextButton);
        afterRight = h.w->currentId();
        // After the proof, both the rescue button and the rescue field are disabled.
        EXPECT_FALSE(button->isEnabled());
        EXPECT_FALSE(h.Edit("SosPwdLE")->isEnabled());
        Click(h.w, QWizard::CancelButton);
    });
    EXPECT_EQ(h.w->Run(), E_CANCEL);
    EXPECT_EQ(stackRescue, 1);
    EXPECT_EQ(stackNormal, 0);
    EXPECT_EQ(stackAgain, 1);
    EXPECT_TRUE(checkedRescue);
    EXPECT_EQ(tipNormal, Catalogue(kWPgReplacePwdSosTipNormal));
    EXPECT_EQ(tipRescue, Catalogue(kWPgReplacePwdSosTipRescue));
    std::vector<std::string> typed;
    // The empty text is not passed to python, since it has no number.
    for (const auto& shown : labels)
        if (!shown.first.empty())
            typed.push_back(shown.first);
    const std::vector<int> numbers = PythonControlNumbers(typed);
    ASSERT_EQ(numbers.size(), typed.size());
    for (size_t i = 0; i < labels.size(); ++i) {
        SCOPED_TRACE(labels[i].first);
        // An empty text has no number: "00".
        const int number = i == 0 ? 0 : numbers[i - 1];
        char digits[8];
        // Two digits with a leading zero: 7 gives "07" and 0 gives "00".
        snprintf(digits, sizeof digits, "%02d", number);
        WCHAR* expected =
            FormatCatalogString(kWPgReplacePwdSosLabel, widgetstest::Wide(digits).c_str());
        EXPECT_EQ(labels[i].second, QString::fromWCharArray(expected));
        FreeCatalogString(expected);
    }
    EXPECT_TRUE(boxes.Saw(kWPgReplacePwdWrongSosCaption, kWPgReplacePwdWrongSosText));
    EXPECT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(afterWrong, 100);
    EXPECT_EQ(afterRight, 101);
    // The key that proved the rescue password was closed, so only the new key counts.
    EXPECT_EQ(KeyCount(service()), before + 1); // the new key only
    h.Close();
    EXPECT_EQ(KeyCount(service()), before);
}

// A personal key (no file): no rescue button, the new key under its label.
TEST_F(ReplacePasswordTest, PersonalKeyHasNoRescueButton) {
    ComRef<iVQUserAccess> key = PersonalKey();
    Boxes boxes;
    Wizard h(kReplacePwdTable);
    CVQUI_WPG_ReplacePwd_Datas* record = nullptr;
    Fill(&h, key.p, &record);
    ASSERT_EQ(h.sheet->Init(nullptr, nullptr), S_OK);
    bool buttonShown = true;
    int afterWrong = 0, afterRight = 0;
    std::string fingerprint;
    WhenShown(h.w, [&] {
        // The rescue button is hidden for a personal key.
        buttonShown = h.Child<QToolButton>("SosButton")->isVisible();
        h.Edit("OldPwdLE")->setText(QStringLiteral("wrong"));
        TypeNew(h, kStrong);
        // A wrong current password shows the wrong-password box and stays on page 100.
        Click(h.w, QWizard::NextButton);
        afterWrong = h.w->currentId();
        // The right current password, with the new password still in its fields.
        h.Edit("OldPwdLE")->setText(QString::fromWCharArray(kOld));
        Click(h.w, QWizard::NextButton);
        afterRight = h.w->currentId();
        fingerprint = KeyFingerprint(service(), record->newKeyHandle);
        Click(h.w, QWizard::CancelButton);
    });
    EXPECT_EQ(h.w->Run(), E_CANCEL);
    EXPECT_FALSE(buttonShown);
    EXPECT_TRUE(boxes.Saw(kWPgReplacePwdWrongOldCaption, kWPgReplacePwdWrongOldText));
    EXPECT_EQ(afterWrong, 100);
    EXPECT_EQ(afterRight, 101);
    EXPECT_EQ(fingerprint, FreshFingerprint(service(), L"carol", kStrong));
}

// A personal access that may not be changed ends the wizard as it is reached,
// telling the refusal.
TEST_F(ReplacePasswordTest, RefusedByPolicy) {
    ComRef<iVQUserAccess> file = PersonalFile();
    // Set after the file is made.
    ASSERT_EQ(settings_.SetBool(kSettingUserCannotChangePassword, TRUE), S_OK);
    CountedString path = nullptr;
    // The file's path, compared with the one the refusal reports.
    ASSERT_EQ(file.p->GetPath(&path), S_OK);
    const std::wstring filePath(path, CountedStringLen(path));
    CountedStringFree(path);
    // The intro page comes first, so the page under test is reached through Next.
    Wizard h(kIntroThenReplacePwdTable);
    Fill(&h, file.p, nullptr);
    EXPECT_EQ(h.sheet->Init(nullptr, nullptr), S_OK);
    // One Next reaches page 100, which ends the wizard.
    WhenShown(h.w, [&] { Click(h.w, QWizard::NextButton); });
    EXPECT_EQ(h.w->Run(), E_UNEXPECTED);
    ASSERT_EQ(g_refusals.size(), 1u);
    // One refusal: the event, the file's path, by-policy 1 and not-writable 0.
    EXPECT_EQ(g_refusals[0], std::make_tuple(kPersonalAccessChangeRefused, filePath, 1u, 0u));
}

// A personal access of the tests' own: the kinds and the writability the
// page checks, a path and a label; nothing else is asked of it.
class CFakeAccess : public virtual CVQInternalComRootTpl<CFakeAccess>,
                    public virtual iVQUserAccess {
public:
    // Answers only what the page checks here: type, key kind, writability, a fixed path and a
    // login.
    VQ_COM_ROOT_IUNKNOWN(CFakeAccess)
    VQ_INTERFACE_MAP_BEGIN(iVQUserAccess)
    VQ_INTERFACE_ENTRY(iVQUserAccess)
    VQ_INTERFACE_MAP_END()

    uint32_t type = kUserAccessFile;
    // type, keyKind and writable are set for each case.
    uint32_t keyKind = kPersonalKeyPassword;
    BOOL writable = TRUE;

    uint32_t GetType() override { return type; }
    uint32_t GetKeyKind() override { return keyKind; }
    BOOL IsWritable() override { return writable; }
    HRESULT GetPath(CountedString* text) override {
        *text = CountedStringDup(L"/nowhere/carol.kaf");
        return S_OK;
    }
    HRESULT GetKeyIdentity(CountedString* name, GUID* id) override {
        if (name != nullptr)
            *name = CountedStringDup(L"carol");
        if (id != nullptr)
            *id = GUID{};
        return S_OK;
    }

    // The remaining members answer E_NOTIMPL, TRUE or 0.
    HRESULT Init() override { return E_NOTIMPL; }
    HRESULT Refresh() override { return E_NOTIMPL; }
    HRESULT Clone(iVQUserAccess**) override { return E_NOTIMPL; }
    BOOL IsEnabled() override { return TRUE; }
    BOOL IsPresent() override { return TRUE; }
    HRESULT GetCreationState(HRESULT*) override { return E_NOTIMPL; }
    HRESULT Create(IVQCA*, uint32_t, iKfsOpenPrompt*, const VQUI_Settings*) override {
        return E_NOTIMPL;
    }
    HRESULT Unlock(IVQCA*, uint32_t, uint32_t, uint32_t, iKfsOpenPrompt*, const VQUI_Settings*,
                   KEY_HANDLE*) override {
        return E_NOTIMPL;
    }
    HRESULT SetupContainerAccess(IVQCA*, iEncryptionKey*, iCtlWrappings*, uint32_t, iKfsOpenPrompt*,
                                 const VQUI_Settings*, BOOL, MandatoryAccessFilter, void*,
                                 uint32_t) override {
        return E_NOTIMPL;
    }
    HRESULT SetupContainerAccessGetKey(IVQCA*, iEncryptionKey*, iCtlWrappings*, uint32_t,
                                       iKfsOpenPrompt*, const VQUI_Settings*, BOOL,
                                       MandatoryAccessFilter, void*, uint32_t,
                                       CountedString*) override {
        return E_NOTIMPL;
    }
    HRESULT SetupContainerAccessEx(IVQCA*, iEncryptionKey*, iCtlWrappings*, uint32_t,
                                   iKfsOpenPrompt*, const VQUI_Settings*, BOOL, BOOL,
                                   MandatoryAccessFilter, void*, uint32_t,
                                   CountedString*) override {
        return E_NOTIMPL;
    }
    HRESULT GetFileTime(uint64_t*) override { return E_NOTIMPL; }
    HRESULT GetCertificate(CountedString*, iCertApi**) override { return E_NOTIMPL; }
    HRESULT GetCertSearchMode(BOOL*, uint32_t*) override { return E_NOTIMPL; }
    HRESULT SearchUserCertificates(uint32_t, const WCHAR*, BOOL*, CountedString*,
                                   iCertApi**) override {
        return E_NOTIMPL;
    }
    HRESULT FindIndirectWrapping(iCtlWrappings*, iCtlWrapping**) override { return E_NOTIMPL; }
    HRESULT GetAccessHistory(GUID**, uint32_t*) override { return E_NOTIMPL; }
    HRESULT GetPersonalFolder(uint32_t, WCHAR**) override { return E_NOTIMPL; }
    HRESULT SetKeyFile(const WCHAR*, const GUID*) override { return E_NOTIMPL; }
    HRESULT SetKeyFileFromKey(IVQCA*, KEY_HANDLE) override { return E_NOTIMPL; }
    HRESULT GetPersonalFolderPath(WCHAR**) override { return E_NOTIMPL; }
    HRESULT GetKeyFilePath(WCHAR**) override { return E_NOTIMPL; }
    HRESULT GetPasswordState(uint32_t*) override { return E_NOTIMPL; }
    HRESULT ReplaceKey(IVQCA*, KEY_HANDLE, const GUID*, uint32_t, BOOL) override {
        return E_NOTIMPL;
    }
    HRESULT ReplaceKeyEx(IVQCA*, CountedString, KEY_HANDLE, const GUID*, uint32_t, BOOL,
                         const WCHAR*) override {
        return E_NOTIMPL;
    }
    HRESULT ReadFileData(CountedString*) override { return E_NOTIMPL; }
    HRESULT UpdateIfNewer(uint32_t, uint64_t, CountedString, IVQCA*, IUnknown*) override {
        return E_NOTIMPL;
    }
    uint64_t GetKeyTime() override { return 0; }
    uint32_t GetAccessKindCode() override { return 0; }
    HRESULT LoadFromDescriptor(const WCHAR*, TaggedRecord*) override { return E_NOTIMPL; }
    HRESULT GetKeyDescriptor(BYTE**, uint32_t*) override { return E_NOTIMPL; }
    HRESULT GetOptions(uint32_t*) override { return E_NOTIMPL; }
};

// What ends the wizard as the page is reached, and which refusal it tells.
TEST_F(ReplacePasswordTest, PersonalAccessesThePageRefuses) {
    const struct {
        const char* what;
        uint32_t type, keyKind;
        BOOL writable, byPolicy;
        HRESULT result;
        int refusal; // -1 none, else (byPolicy, notWritable) as 10 * a + b
    } cases[] = {
        {"certificate access", kUserAccessFile, kPersonalKeyCertificate, TRUE, FALSE, E_UNEXPECTED,
         -1},
        {"unknown object", 3, kPersonalKeyPassword, TRUE, FALSE, E_UNEXPECTED, -1},
        {"read-only file", kUserAccessFile, kPersonalKeyPassword, FALSE, FALSE, E_FAIL, 1},
        {"policy", kUserAccessKey, kPersonalKeyPassword, TRUE, TRUE, E_UNEXPECTED, 10},
        {"policy before writability", kUserAccessFile, kPersonalKeyPassword, FALSE, TRUE,
         E_UNEXPECTED, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The policy setting is set for each case.
        ASSERT_EQ(settings_.SetBool(kSettingUserCannotChangePassword, c.byPolicy), S_OK);
        g_refusals.clear();
        void* out = nullptr;
        ASSERT_EQ(CVQInternalComRootTpl<CFakeAccess>::CreateInstance(IID_iVQUserAccess, &out),
                  S_OK);
        // The ComRef takes the reference that CreateInstance returned.
        ComRef<iVQUserAccess> access(static_cast<iVQUserAccess*>(out));
        // Cast to the test class to set the fields the page reads.
        auto* fake = dynamic_cast<CFakeAccess*>(access.p);
        fake->type = c.type;
        fake->keyKind = c.keyKind;
        fake->writable = c.writable;
        Wizard h(kIntroThenReplacePwdTable);
        Fill(&h, access.p, nullptr);
        ASSERT_EQ(h.sheet->Init(nullptr, nullptr), S_OK);
        WhenShown(h.w, [&] { Click(h.w, QWizard::NextButton); });
        EXPECT_EQ(h.w->Run(), c.result);
        // Cases with no refusal told: the certificate access and the unknown type end the wizard
        // without a notification.
        if (c.refusal < 0) {
            EXPECT_TRUE(g_refusals.empty());
            continue;
        }
        ASSERT_EQ(g_refusals.size(), 1u);
        // refusal 10 gives (1, 0) and 1 gives (0, 1). In "policy before writability" the file is
        // also read-only, but only the policy is reported.
        EXPECT_EQ(g_refusals[0],
                  std::make_tuple(kPersonalAccessChangeRefused, std::wstring(L"/nowhere/carol.kaf"),
                                  static_cast<uint32_t>(c.refusal / 10),
                                  static_cast<uint32_t>(c.refusal % 10)));
    }
}

} // namespace
