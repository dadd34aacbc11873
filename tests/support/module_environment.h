// The crypto module started once for a whole test program through a filled
// function table, with the registry hives in a private directory (the module
// keeps its seed state in the user's hive) and, unless asked otherwise, the
// program's settings overridden. A program registers one, or a subclass that
// prepares more before the start, with ::testing::AddGlobalTestEnvironment.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "crypto/cryptofunctions.h"
#include "runtime/status.h"
#include "tests/support/private_hives.h"
#include "tests/support/settings_override.h"
#include "tests/support/tempdir.h"

namespace vyntest {

class ModuleEnvironment : public ::testing::Environment {
public:
    // The table is filled and started in SetUp and finalised in TearDown.
    explicit ModuleEnvironment(CryptoFunctionList* table, bool overrideSettings = true)
        : table_(table), overrideSettings_(overrideSettings) {}
    void SetUp() override;
    void TearDown() override;
    // The program's private directory; valid while its tests run.
    TempDir& Dir() { return *dir_; }

protected:
    // Runs once the private directory and hives exist, before the start.
    virtual void BeforeStart() {}
    // Checks what the start answered.
    virtual void CheckStart(HRESULT status) { ASSERT_EQ(status, S_OK); }

private:
    CryptoFunctionList* table_;
    bool overrideSettings_;
    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<ScopedPrivateHives> hives_;
    std::unique_ptr<ScopedSettingsOverride> settings_;
};

} // namespace vyntest
