// Shared by the crypto-service tests: the program-wide crypto set-up of
// tests/support/crypto_service.h under this folder's names, and the lockout
// record reset.
#pragma once

#include "cryptoservice/cryptoservice.h"
#include "tests/support/crypto_service.h"

namespace cstest {

inline vyntest::TempDir& WorkDir() {
    return vyntest::CryptoWorkDir();
}

// Creates "(Common)" under the machine hive's product key and removes the
// lockout values in it, so that each test starts without recorded failures.
void ResetLockoutRecord();

using vyntest::BytesOf;
using vyntest::Counted;
using vyntest::Hex;
using Service = vyntest::CryptoService;

} // namespace cstest
