// What the lockout test and its second process share: the lockout switched
// on with a small policy, and one wrong password tried against the check
// value of the right one.
#pragma once

#include "cryptoservice/cryptoservice.h"
#include "tests/support/settings_override.h"

namespace cstest {

// "PasswordLockout" yes, two failures allowed within ten minutes.
HRESULT SwitchLockoutOn(vyntest::ScopedSettingsOverride& settings);
// Opens the key of the wrong password and computes the check value of the
// right one (the caller frees it).
HRESULT PrepareLockoutKeys(IVQCA* service, KEY_HANDLE* wrong, CountedString* check);
HRESULT TryLockoutKey(IVQCA* service, KEY_HANDLE key, CountedString check);

} // namespace cstest
