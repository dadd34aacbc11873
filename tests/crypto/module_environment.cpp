/*
 * Gives each test a crypto module started over private registry hives in a temporary directory,
 * with an optional settings override and a hook that runs before the start. Teardown finalizes
 * through the filled table, then releases settings, hives and directory in reverse order of
 * creation.
 */
#include "tests/crypto/module_environment.h"

namespace cryptotest {

void ModuleEnvironment::SetUp() {
    dir_ = std::make_unique<vyntest::TempDir>();
    hives_ = std::make_unique<vyntest::ScopedPrivateHives>(dir_->path());
    ASSERT_TRUE(hives_->ok());
    if (overrideSettings_)
        settings_ = std::make_unique<vyntest::ScopedSettingsOverride>();
    BeforeStart();
    if (::testing::Test::HasFatalFailure())
        return;
    ASSERT_EQ(FillCryptoFunctionList(table_), S_OK);
    CheckStart(InitCryptoModule(table_));
}

void ModuleEnvironment::TearDown() {
    if (table_->CryptFinalize)
        table_->CryptFinalize();
    settings_.reset();
    hives_.reset();
    dir_.reset();
}

} // namespace cryptotest
