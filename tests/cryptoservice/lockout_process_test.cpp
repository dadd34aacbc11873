// The lockout across processes: this test and a second program share one
// private machine hive; failures counted by either lock both.
#include <string>

#include <gtest/gtest.h>

#include "cryptoservice/cryptoservice.h"
#include "tests/cryptoservice/lockout_shared.h"
#include "tests/cryptoservice/service_support.h"
#include "tests/support/process.h"
#include "tests/support/settings_override.h"

namespace {

std::string Child(int attempts) {
    vyntest::ProcessResult result = vyntest::RunProgram(
        {VYN_LOCKOUT_CHILD, cstest::WorkDir().path(), std::to_string(attempts)});
    EXPECT_EQ(result.exitCode, 0);
    return result.output;
}

TEST(LockoutAcrossProcesses, FailuresOfBothProcessesCountTogether) {
    cstest::ResetLockoutRecord();
    vyntest::ScopedSettingsOverride settings;
    ASSERT_EQ(cstest::SwitchLockoutOn(settings), S_OK);
    cstest::Service service;
    KEY_HANDLE wrong = 0;
    CountedString check = nullptr;
    ASSERT_EQ(cstest::PrepareLockoutKeys(service.get(), &wrong, &check), S_OK);

    // Two failures allowed within the period; the third locks.
    EXPECT_EQ(cstest::TryLockoutKey(service.get(), wrong, check), E_VQ_CHECK_VECTOR_FAILED);
    EXPECT_EQ(Child(1), "807a0154\n");
    // This process learns of the other's failure from the shared record.
    EXPECT_EQ(cstest::TryLockoutKey(service.get(), wrong, check), E_VQ_CHECK_VECTOR_FAILED);
    EXPECT_EQ(cstest::TryLockoutKey(service.get(), wrong, check), E_VQ_PASSWORD_LOCKOUT);
    // A new process is locked out from its first attempt.
    EXPECT_EQ(Child(2), "807a0159\n807a0159\n");
    CountedStringFree(check);
}

TEST(LockoutAcrossProcesses, AnotherProcessLocksThisOne) {
    cstest::ResetLockoutRecord();
    vyntest::ScopedSettingsOverride settings;
    ASSERT_EQ(cstest::SwitchLockoutOn(settings), S_OK);
    cstest::Service service;
    KEY_HANDLE wrong = 0;
    CountedString check = nullptr;
    ASSERT_EQ(cstest::PrepareLockoutKeys(service.get(), &wrong, &check), S_OK);
    EXPECT_EQ(cstest::TryLockoutKey(service.get(), wrong, check), E_VQ_CHECK_VECTOR_FAILED);
    EXPECT_EQ(Child(3), "807a0154\n807a0154\n807a0159\n");
    EXPECT_EQ(cstest::TryLockoutKey(service.get(), wrong, check), E_VQ_PASSWORD_LOCKOUT);
    CountedStringFree(check);
}

} // namespace
