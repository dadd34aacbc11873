#include "tests/support/module_environment.h"

namespace vyntest {

void ModuleEnvironment::SetUp() {
    dir_ = std::make_unique<TempDir>();
    hives_ = std::make_unique<ScopedPrivateHives>(dir_->path());
    ASSERT_TRUE(hives_->ok());
    if (overrideSettings_)
        settings_ = std::make_unique<ScopedSettingsOverride>();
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

} // namespace vyntest
