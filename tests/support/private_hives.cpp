#include "tests/support/private_hives.h"

#include <sys/stat.h>

#include <cstdlib>

#include "config/registry.h"
#include "runtime/sysconf.h"

namespace vyntest {

ScopedPrivateHives::ScopedPrivateHives(const std::string& dir)
    : etc_(dir + "/etc"), home_(dir + "/home") {
    mkdir(etc_.c_str(), 0755);
    mkdir(home_.c_str(), 0755);
    mkdir((home_ + "/.tolva").c_str(), 0700);
    const char* old = getenv("HOME");
    hadHome_ = old != nullptr;
    if (old != nullptr)
        oldHome_ = old;
    SetSystemConfigDirForTesting(etc_.c_str());
    setenv("HOME", home_.c_str(), 1);
    WCHAR *machine = nullptr, *user = nullptr, *users = nullptr;
    if (FAILED(RegistryDefaultHivePaths(&machine, &user, &users)))
        return;
    machine_ = machine;
    user_ = user;
    users_ = users;
    free(machine);
    free(user);
    free(users);
    RegistryResetHives();
    ok_ = SUCCEEDED(RegistrySetHives(machine_.c_str(), user_.c_str(), users_.c_str())) &&
          SUCCEEDED(RegistrySetProductKey(L"vyn_free"));
}

ScopedPrivateHives::~ScopedPrivateHives() {
    RegistryResetHives();
    SetSystemConfigDirForTesting(nullptr);
    if (hadHome_)
        setenv("HOME", oldHome_.c_str(), 1);
    else
        unsetenv("HOME");
}

} // namespace vyntest
