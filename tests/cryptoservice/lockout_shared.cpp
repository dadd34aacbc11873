/*
 * Gives the lockout test and its second process the same steps. The lockout switch and its policy
 * are written through the caller's settings override. A check value is computed from one password,
 * and a key is opened from another to be tried against it. Computing and verifying use the same
 * id, salt and iteration value, so every try fails only on the password.
 */
#include "tests/cryptoservice/lockout_shared.h"

#include <string>

namespace cstest {

namespace {
constexpr uint32_t kCheckId = 42; // PBKDF2 with SHA-256
const char kSalt[] = "two processes";
} // namespace

// The policy is written only if the switch was set, so a failure returns the first error and
// leaves the policy alone.
HRESULT SwitchLockoutOn(vyntest::ScopedSettingsOverride& settings) {
    HRESULT hr = settings.SetReserved(kReservedPasswordLockout, L"yes");
    if (SUCCEEDED(hr))
        hr = settings.SetReserved(kReservedPasswordLockoutPolicy,
                                  L"MaxFailure=2;Period=10;MinLock=60");
    return hr;
}

HRESULT PrepareLockoutKeys(IVQCA* service, KEY_HANDLE* wrong, CountedString* check) {
    // sizeof kSalt - 1 leaves out the terminating NUL, so the salt is the 13 visible bytes of "two
    // processes".
    CountedString salt = CountedStringAllocBytes(kSalt, sizeof kSalt - 1);
    KEY_HANDLE right = 0;
    HRESULT hr =
        service->OpenPasswordKey(L"right", L"right", 0, 0, nullptr, nullptr, 0, nullptr, &right);
    if (SUCCEEDED(hr))
        hr = service->ComputePasswordCheck(right, kCheckId, salt, 3, 32, check);
    if (SUCCEEDED(hr))
        hr = service->ReleaseKey(right);
    if (SUCCEEDED(hr))
        hr =
            service->OpenPasswordKey(L"typed", L"wrong", 0, 0, nullptr, nullptr, 0, nullptr, wrong);
    CountedStringFree(salt);
    return hr;
}

HRESULT TryLockoutKey(IVQCA* service, KEY_HANDLE key, CountedString check) {
    CountedString salt = CountedStringAllocBytes(kSalt, sizeof kSalt - 1);
    HRESULT hr = service->VerifyPassword(key, kCheckId, salt, 3, check);
    CountedStringFree(salt);
    return hr;
}

} // namespace cstest
