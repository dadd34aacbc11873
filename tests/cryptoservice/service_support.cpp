#include "tests/cryptoservice/service_support.h"

#include <gtest/gtest.h>

#include "config/registry.h"
#include "cryptoservice/internal/lockout.h"

namespace cstest {

void ResetLockoutRecord() {
    RegKeyHandle key = 0;
    ASSERT_EQ(RegKeyCreate(&key, kRegRootMachineProduct, vqca::kLockoutKey, kRegAllAccess), S_OK);
    RegKeyDeleteValue(&key, vqca::kLockoutTimesValue);
    RegKeyDeleteValue(&key, vqca::kLockoutStampValue);
    RegKeyClose(&key);
}

} // namespace cstest
