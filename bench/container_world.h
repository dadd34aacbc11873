// What the benchmarks that make real containers share: private hives and
// settings, the crypto module started for the run with the module-backed
// stand-in crypto service and the scripted personal access of new
// containers, all in a temporary folder of the run; the size the
// VYN_BENCH_BYTES variable asks for; and running a reference program, whose
// failure stops the benchmark.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "container/internal/kfsobject.h"
#include "crypto/cryptofunctions.h"
#include "tests/access/module_service.h"
#include "tests/support/kfs_user.h"
#include "tests/support/private_hives.h"
#include "tests/support/process.h"
#include "tests/support/scopedenv.h"
#include "tests/support/settings_override.h"
#include "tests/support/tempdir.h"

namespace vynbench {

// The passphrase of the reference archives.
inline const char kPassphrase[] = "bench passphrase 1!";

// VYN_BENCH_BYTES, cut to a multiple of `piece` and at least one piece; the
// default without it.
inline uint64_t BenchBytes(uint64_t byDefault, uint64_t piece) {
    const char* text = getenv("VYN_BENCH_BYTES");
    uint64_t bytes = text != nullptr ? strtoull(text, nullptr, 10) : byDefault;
    bytes -= bytes % piece;
    return bytes < piece ? piece : bytes;
}

// Runs a reference program; its failure, or its absence, stops the benchmark
// with the reason.
inline bool RunOrStop(benchmark::State& state, const std::vector<std::string>& argv) {
    if (!vyntest::HaveProgram(argv[0])) {
        state.SkipWithError(
            (argv[0] + " is not installed (scripts/install-deps installs it)").c_str());
        return false;
    }
    if (vyntest::RunProgram(argv).exitCode == 0)
        return true;
    state.SkipWithError((argv[0] + " failed").c_str());
    return false;
}

class ContainerWorld {
public:
    ContainerWorld() {
        hives_ = std::make_unique<vyntest::ScopedPrivateHives>(dir_.path());
        const std::string noBus = "unix:path=" + dir_.file("no-system-bus");
        env_.Set("DBUS_SYSTEM_BUS_ADDRESS", noBus.c_str());
        env_.Set("GNUPGHOME", dir_.path().c_str());
        settings_ = std::make_unique<vyntest::ScopedSettingsOverride>();
        FillCryptoFunctionList(&table_);
        started_ = SUCCEEDED(InitCryptoModule(&table_));
        if (started_) {
            service_ = accesstest::ModuleService::CreateOverStartedModule();
            SetContainerCryptoServiceForTesting(static_cast<IVQCA*>(service_));
            user_ = std::make_unique<vyntest::ScriptedKfsUser>();
        }
    }
    virtual ~ContainerWorld() {
        // The agent a reference run of gpg started in the run's own home.
        if (vyntest::HaveProgram("gpgconf"))
            vyntest::RunProgram({"gpgconf", "--homedir", dir_.path(), "--kill", "all"});
        user_.reset();
        SetContainerCryptoServiceForTesting(nullptr);
        if (service_ != nullptr)
            static_cast<IVQCA*>(service_)->Release();
        if (started_)
            table_.CryptFinalize();
    }
    ContainerWorld(const ContainerWorld&) = delete;
    ContainerWorld& operator=(const ContainerWorld&) = delete;

    bool ok() const { return service_ != nullptr; }
    std::string File(const std::string& name) const { return dir_.file(name); }
    CryptoFunctionList& table() { return table_; }
    vyntest::ScopedSettingsOverride& settings() { return *settings_; }
    vyntest::ScriptedKfsUser& user() { return *user_; }

private:
    vyntest::TempDir dir_;
    std::unique_ptr<vyntest::ScopedPrivateHives> hives_;
    vyntest::ScopedEnv env_;
    std::unique_ptr<vyntest::ScopedSettingsOverride> settings_;
    std::unique_ptr<vyntest::ScriptedKfsUser> user_;
    CryptoFunctionList table_ = {};
    bool started_ = false;
    accesstest::ModuleService* service_ = nullptr;
};

} // namespace vynbench
