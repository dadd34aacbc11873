// The secure password edit on Qt's offscreen platform: echo modes, the text
// taken out once, pairs and triples compared without leaving copies, the
// partner rules, the secure mode that cannot be switched on, and ratings that
// agree with the password rules on the same text.
#include <QLineEdit>
#include <QVariant>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "personal/PasswordRules.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "tests/support/settings_override.h"
#include "tests/widgets/gui_fixture.h"
#include "widgets/SecureEdit.h"

using widgetstest::ResourceFolder;

namespace {

// Each test owns its edits through unique_ptr, so an edit and any state attached to it are
// destroyed when the test ends. The settings_ member lives as long as the fixture, and the rating
// test changes password settings through it.
class SecureEditTest : public widgetstest::GuiTest {
protected:
    // Returns a plain QLineEdit that has no secure state. Each test calls SecureEditAttach itself,
    // which lets the refusal cases use an edit that was never attached.
    std::unique_ptr<QLineEdit> Edit(const QString& text = QString()) {
        auto edit = std::make_unique<QLineEdit>();
        edit->setText(text);
        return edit;
    }
    // The attached state is found through the kSecureEditProperty dynamic property, which holds a
    // pointer. A missing property converts to a null void*, so "no property" and "property
    // cleared" both read as no state.
    static bool HasState(QObject* edit) {
        return edit->property(kSecureEditProperty).value<void*>() != nullptr;
    }
    // Copies the taken text using the length from CountedStringLen rather than a terminator, then
    // frees it. A null result comes back as "?" so it cannot pass for an empty take.
    static std::wstring Take(QObject* edit) {
        CountedString text = nullptr;
        EXPECT_EQ(SecureEditTakeText(edit, &text), S_OK);
        std::wstring out = text != nullptr ? std::wstring(text, CountedStringLen(text)) : L"?";
        CountedStringFree(text);
        return out;
    }

    vyntest::ScopedSettingsOverride settings_;
};

TEST_F(SecureEditTest, EchoModeFollowsTheShowFlag) {
    auto shown = Edit(), hidden = Edit();
    // With kSecureEditShowText the edit echoes normally; with flags 0 it echoes as a password.
    // Neither attach produces a secure handle.
    ASSERT_EQ(SecureEditAttach(shown.get(), kSecureEditShowText, 300000, nullptr, 84), S_OK);
    ASSERT_EQ(SecureEditAttach(hidden.get(), 0, 300000, nullptr, 84), S_OK);
    EXPECT_EQ(shown->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(hidden->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(HasState(shown.get()));
    EXPECT_EQ(SecureEditGetSecureHandle(shown.get()), 0u);
}

TEST_F(SecureEditTest, TextIsTakenOnceAndTheFieldEmptied) {
    // A character outside the 16-bit plane comes out as one code point.
    auto edit = Edit(QString::fromStdWString(L"pa\U0001F511ss word"));
    ASSERT_EQ(SecureEditAttach(edit.get(), 0, 300000, nullptr, 84), S_OK);
    // Taking the text also empties the field, so the second take returns the empty string rather
    // than the password again.
    EXPECT_EQ(Take(edit.get()), L"pa\U0001F511ss word");
    EXPECT_TRUE(edit->text().isEmpty());
    EXPECT_EQ(Take(edit.get()), L"");

    edit->setText("again");
    // SecureEditClear also empties text that was typed after the take.
    SecureEditClear(edit.get());
    EXPECT_TRUE(edit->text().isEmpty());
}

// An edit without state is refused with E_UNEXPECTED by every call, whether it is the first or the
// second argument. The out string stays null, and Clear leaves its text untouched.
TEST_F(SecureEditTest, AnEditWithoutStateIsRefused) {
    auto plain = Edit("secret"), other = Edit();
    ASSERT_EQ(SecureEditAttach(other.get(), 0, 300000, nullptr, 84), S_OK);
    CountedString text = nullptr;
    uint32_t level = 0;
    int result = -1;
    EXPECT_EQ(SecureEditTakeText(plain.get(), &text), E_UNEXPECTED);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(SecureEditRatePassword(plain.get(), &level, nullptr), E_UNEXPECTED);
    EXPECT_EQ(SecureEditComparePair(plain.get(), other.get(), &result), E_UNEXPECTED);
    EXPECT_EQ(SecureEditComparePair(other.get(), plain.get(), &result), E_UNEXPECTED);
    EXPECT_EQ(SecureEditCompareThree(plain.get(), other.get(), other.get(), &result), E_UNEXPECTED);
    EXPECT_EQ(SecureEditSetMode(plain.get(), FALSE, 300000, nullptr, 84), E_UNEXPECTED);
    EXPECT_EQ(SecureEditGetSecureHandle(plain.get()), 0u);
    SecureEditClear(plain.get());
    EXPECT_EQ(plain->text(), "secret");
    // A partner without a state of its own.
    EXPECT_EQ(SecureEditAttach(other.get(), 0, 300000, plain.get(), 84), E_UNEXPECTED);
}

TEST_F(SecureEditTest, ComparePairAnswersEqualPrefixOrNothing) {
    // Results, traced from the cases: 1 when the texts are equal, 3 when the second is a prefix of
    // the first ("Tr0ub4dor&3" against "Tr0ub"), 2 when the first is a prefix of the second.
    // Everything else gives 0, including two empty texts and an empty first text.
    struct Case {
        const char *first, *second;
        int expected;
    } cases[] = {
        {"Tr0ub4dor&3", "Tr0ub4dor&3", 1},
        {"Tr0ub4dor&3", "Tr0ub", 3},
        {"Tr0ub", "Tr0ub4dor&3", 2},
        {"", "", 0},
        {"", "Tr0ub", 0},
        {"Tr0ub4dor&3", "Tr0ub4dor&4", 0},
    };
    auto first = Edit(), second = Edit();
    ASSERT_EQ(SecureEditAttach(first.get(), 0, 300000, nullptr, 84), S_OK);
    // Comparing requires the two edits to be partners, so the second edit is attached with the
    // first as its partner.
    ASSERT_EQ(SecureEditAttach(second.get(), 0, 300000, first.get(), 84), S_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " / " + c.second);
        first->setText(c.first);
        second->setText(c.second);
        int result = -1;
        EXPECT_EQ(SecureEditComparePair(first.get(), second.get(), &result), S_OK);
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(first->text(), c.first); // comparing takes nothing out
    }
}

// An edit takes one partner only. A third edit trying to pair with a fails with E_DENIED, yet it
// still gets its state. A pair compares in either order, while an unpaired edit is denied in
// either order.
TEST_F(SecureEditTest, PartnersLinkOnceAndOnlyTheirOwnPair) {
    auto a = Edit("x"), b = Edit("x"), c = Edit("x"), self = Edit("x");
    ASSERT_EQ(SecureEditAttach(a.get(), 0, 300000, nullptr, 84), S_OK);
    ASSERT_EQ(SecureEditAttach(b.get(), 0, 300000, a.get(), 84), S_OK);
    // a already has b: c keeps its new state, unpaired.
    EXPECT_EQ(SecureEditAttach(c.get(), 0, 300000, a.get(), 84), E_DENIED);
    EXPECT_TRUE(HasState(c.get()));
    int result = -1;
    EXPECT_EQ(SecureEditComparePair(a.get(), b.get(), &result), S_OK);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(SecureEditComparePair(b.get(), a.get(), &result), S_OK);
    EXPECT_EQ(SecureEditComparePair(a.get(), c.get(), &result), E_DENIED);
    EXPECT_EQ(SecureEditComparePair(c.get(), a.get(), &result), E_DENIED);

    // An edit may be its own partner, and it then compares equal with itself.
    ASSERT_EQ(SecureEditAttach(self.get(), 0, 300000, self.get(), 84), S_OK);
    EXPECT_EQ(SecureEditComparePair(self.get(), self.get(), &result), S_OK);
    EXPECT_EQ(result, 1);

    // An edit attached again with its old partner pairs again; a partner
    // destroyed leaves the other unpaired, not pointing at a freed state.
    ASSERT_EQ(SecureEditAttach(b.get(), 0, 300000, a.get(), 84), S_OK);
    EXPECT_EQ(SecureEditComparePair(a.get(), b.get(), &result), S_OK);
    // Destroying b frees a, so a can take c as its partner afterwards.
    b.reset();
    ASSERT_EQ(SecureEditAttach(c.get(), 0, 300000, a.get(), 84), S_OK);
    EXPECT_EQ(SecureEditComparePair(a.get(), c.get(), &result), S_OK);
    EXPECT_EQ(result, 1);
}

TEST_F(SecureEditTest, CompareThreeTellsWhetherTheNewPasswordDiffers) {
    // Old is paired with itself and confirm with fresh. CompareThree gives 1 when the new text
    // differs from the old one and 0 when it matches, and an empty old text is allowed. A
    // confirmation that differs, or an empty new password, gives E_UNEXPECTED.
    auto old = Edit(), fresh = Edit(), confirm = Edit();
    ASSERT_EQ(SecureEditAttach(old.get(), 0, 300000, old.get(), 84), S_OK);
    ASSERT_EQ(SecureEditAttach(fresh.get(), 0, 300000, nullptr, 84), S_OK);
    ASSERT_EQ(SecureEditAttach(confirm.get(), 0, 300000, fresh.get(), 84), S_OK);
    struct Case {
        const char *old, *fresh, *confirm;
        HRESULT status;
        int result;
    } cases[] = {
        {"old one 1", "new one 2", "new one 2", S_OK, 1},
        {"same one 3", "same one 3", "same one 3", S_OK, 0},
        {"", "new one 2", "new one 2", S_OK, 1},
        {"old one 1", "new one 2", "new one", E_UNEXPECTED, 0},
        {"old one 1", "", "", E_UNEXPECTED, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.old) + " / " + c.fresh + " / " + c.confirm);
        old->setText(c.old);
        fresh->setText(c.fresh);
        confirm->setText(c.confirm);
        int result = -1;
        EXPECT_EQ(SecureEditCompareThree(old.get(), fresh.get(), confirm.get(), &result), c.status);
        // The result is checked only on success, because the failing cases promise nothing about
        // it.
        if (c.status == S_OK) {
            EXPECT_EQ(result, c.result);
        }
    }
    // The confirmation must be the new edit's partner.
    fresh->setText("new one 2");
    confirm->setText("new one 2");
    int result = -1;
    // Swapping fresh and confirm still succeeds because they are partners of each other. Passing
    // old as the new edit is denied, since confirm is not old's partner.
    EXPECT_EQ(SecureEditCompareThree(old.get(), confirm.get(), fresh.get(), &result), S_OK);
    EXPECT_EQ(SecureEditCompareThree(old.get(), old.get(), confirm.get(), &result), E_DENIED);
}

TEST_F(SecureEditTest, SecureModeCannotBeSwitchedOn) {
    auto edit = Edit("kept");
    // Asking for the secure keyboard returns E_NOTIMPL, attaches no state and leaves the echo mode
    // as it was.
    EXPECT_EQ(SecureEditAttach(edit.get(), kSecureEditUseKeyboard, 300000, nullptr, 84), E_NOTIMPL);
    EXPECT_FALSE(HasState(edit.get()));
    EXPECT_EQ(edit->echoMode(), QLineEdit::Normal);

    ASSERT_EQ(SecureEditAttach(edit.get(), kSecureEditShowText, 300000, edit.get(), 84), S_OK);
    EXPECT_EQ(SecureEditSetMode(edit.get(), FALSE, 300000, edit.get(), 84), S_OK);
    EXPECT_TRUE(HasState(edit.get()));
    EXPECT_EQ(edit->echoMode(), QLineEdit::Normal); // the old flags stay
    // Switching the secure mode on fails and also removes the state, yet the text stays in the
    // field.
    EXPECT_EQ(SecureEditSetMode(edit.get(), TRUE, 300000, edit.get(), 84), E_NOTIMPL);
    EXPECT_FALSE(HasState(edit.get()));
    EXPECT_EQ(edit->text(), "kept");

    // The secure keyboard is reported unavailable. Begin answers S_FALSE, and End is still safe to
    // call after it.
    EXPECT_EQ(SecureKeyboardIsAvailable(), 0);
    EXPECT_EQ(SecureKeyboardBegin(), S_FALSE);
    SecureKeyboardEnd();
}

// A paired edit switched off and on again: its former partner is not left
// pointing at the freed state.
TEST_F(SecureEditTest, SetModeOnAPairedEditLeavesNoDanglingPartner) {
    auto a = Edit("same"), b = Edit("same");
    ASSERT_EQ(SecureEditAttach(a.get(), 0, 300000, nullptr, 84), S_OK);
    ASSERT_EQ(SecureEditAttach(b.get(), 0, 300000, a.get(), 84), S_OK);
    // SetMode with a as the partner pairs b with a again, so the equal texts still compare as 1.
    ASSERT_EQ(SecureEditSetMode(b.get(), FALSE, 300000, a.get(), 84), S_OK);
    int result = -1;
    EXPECT_EQ(SecureEditComparePair(a.get(), b.get(), &result), S_OK);
    EXPECT_EQ(result, 1);
}

TEST_F(SecureEditTest, RatingAgreesWithTheRulesAndNamesTheLevel) {
    ResourceFolder resources;
    for (uint32_t i = 98; i <= 110; ++i)
        ASSERT_EQ(settings_.Unfix(i), S_OK);
    ASSERT_EQ(settings_.SetDword(kSettingVynPwdDigitTarget, 1), S_OK);
    ASSERT_EQ(settings_.SetDword(kSettingVynPwdDigitMalus, 30), S_OK);
    // The policy is read with the same dialog base that the edit is attached with, so the edit's
    // rating and RatePasswordStrength work from the same rules.
    PasswordPolicyRecord* record = ReadPasswordPolicy(kPasswordRulesDialogBase, 0);
    ASSERT_NE(record, nullptr);
    auto edit = Edit();
    ASSERT_EQ(SecureEditAttach(edit.get(), 0, 300000, nullptr, kPasswordRulesDialogBase), S_OK);
    const struct {
        const wchar_t* password;
        uint32_t level;
        const wchar_t* name;
    } cases[] = {
        {L"", 1, L"Weak"},
        {L"abcdef", 2, L"Medium"}, // 70: missing digit
        {L"abcde1", 3, L"Strong"},
        {L"aab", 1, L"Weak"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.password, c.password + wcslen(c.password)));
        edit->setText(QString::fromWCharArray(c.password));
        uint32_t level = 0, expected = 0;
        WCHAR* name = nullptr;
        ASSERT_EQ(SecureEditRatePassword(edit.get(), &level, &name), S_OK);
        ASSERT_EQ(RatePasswordStrength(c.password, static_cast<uint32_t>(wcslen(c.password)),
                                       record, &expected),
                  S_OK);
        EXPECT_EQ(level, expected);
        // Levels 1, 2 and 3 are named Weak, Medium and Strong. The empty password and "aab" both
        // rate Weak.
        EXPECT_EQ(level, c.level);
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(std::wstring(name), c.name);
        FreeCatalogString(name);
        EXPECT_EQ(edit->text(), QString::fromWCharArray(c.password)); // rating takes nothing
    }
    FreePasswordPolicy(record);

    // Any other level is named weak; the message ids are the catalogue's texts.
    WCHAR* other = SecureEditLevelText(7);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(std::wstring(other), L"Weak");
    free(other);
    for (uint32_t id : {PasswordTooWeakCaptionId(), PasswordTooWeakTextId(),
                        PasswordMismatchCaptionId(), PasswordMismatchTextId()}) {
        WCHAR* text = LoadCatalogString(id);
        // Every message id must load to real catalogue text, with no "[RESID" marker in it.
        EXPECT_EQ(std::wstring(text).find(L"[RESID"), std::wstring::npos) << id;
        FreeCatalogString(text);
    }
}

} // namespace
