// A second process for the lockout tests: shares the test's private machine
// hive, switches the lockout on as the test does, and tries a wrong password
// the number of times given, printing each status (hex) on its own line.
//
// Usage: cryptoservice_lockout_child <private dir> <attempts>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/settings.h"
#include "cryptoservice/cryptoservice.h"
#include "tests/cryptoservice/lockout_shared.h"
#include "tests/support/private_hives.h"
#include "tests/support/settings_override.h"

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    vyntest::ScopedPrivateHives hives(argv[1]);
    vyntest::ScopedSettingsOverride settings;
    if (!hives.ok() || FAILED(cstest::SwitchLockoutOn(settings)))
        return 3;
    IVQCA* service = nullptr;
    if (FAILED(CreateVynCA(&service)) || FAILED(service->Initialize()))
        return 4;
    KEY_HANDLE wrong = 0;
    CountedString check = nullptr;
    if (FAILED(cstest::PrepareLockoutKeys(service, &wrong, &check)))
        return 5;
    for (int i = 0; i < atoi(argv[2]); ++i)
        printf("%08x\n", static_cast<unsigned>(cstest::TryLockoutKey(service, wrong, check)));
    CountedStringFree(check);
    service->Shutdown();
    service->Release();
    return 0;
}
