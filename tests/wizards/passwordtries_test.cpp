// The try counter of the password pages: how many wrong passwords keep a page
// under each PasswordsAttempts value, and the pause that comes before the end.
#include <vector>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "runtime/status.h"
#include "tests/support/settings_override.h"
#include "wizards/PasswordTries.h"

namespace {

std::vector<uint32_t> g_pauses;
void RecordPause(uint32_t milliseconds) {
    g_pauses.push_back(milliseconds);
}

TEST(PasswordTries, WrongPasswordsUpToTheLimitKeepThePage) {
    vyntest::ScopedSettingsOverride settings;
    ASSERT_EQ(settings.Unfix(kSettingPasswordsAttempts), S_OK);
    SetWizPauseForTesting(RecordPause);
    for (uint32_t limit : {0u, 1u, 5u}) {
        SCOPED_TRACE(limit);
        ASSERT_EQ(settings.SetDword(kSettingPasswordsAttempts, limit), S_OK);
        g_pauses.clear();
        CWizPasswordTries tries;
        for (uint32_t i = 1; i <= limit; ++i)
            EXPECT_EQ(tries.CountWrong(), S_FALSE) << "try " << i;
        EXPECT_TRUE(g_pauses.empty());
        EXPECT_EQ(tries.CountWrong(), E_VQ_PASSWORD_LIMIT);
        EXPECT_EQ(g_pauses, std::vector<uint32_t>{kPasswordLimitPauseMs});
        // Once beyond, every further try ends too, each after its pause.
        EXPECT_EQ(tries.CountWrong(), E_VQ_PASSWORD_LIMIT);
        EXPECT_EQ(g_pauses.size(), 2u);
        EXPECT_EQ(tries.Count(), limit + 2);
    }
    SetWizPauseForTesting(nullptr);
}

// The shipped default allows five wrong passwords.
TEST(PasswordTries, ShippedDefaultAllowsFive) {
    vyntest::ScopedSettingsOverride settings;
    SetWizPauseForTesting(RecordPause);
    CWizPasswordTries tries;
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(tries.CountWrong(), S_FALSE);
    EXPECT_EQ(tries.CountWrong(), E_VQ_PASSWORD_LIMIT);
    SetWizPauseForTesting(nullptr);
}

} // namespace
