#include "tests/cryptoservice/service_support.h"

#include <cstring>

#include <gtest/gtest.h>

#include "config/registry.h"
#include "crypto/cryptofunctions.h"
#include "cryptoservice/internal/lockout.h"
#include "tests/crypto/module_environment.h"
#include "tests/support/scopedenv.h"

namespace cstest {

namespace {

CryptoFunctionList g_table;

// The crypto module is kept started for the whole program, so services
// starting and stopping in each test do not run the self tests again. The
// program's settings stay as its private hives hold them.
class ProgramEnvironment : public cryptotest::ModuleEnvironment {
public:
    ProgramEnvironment() : cryptotest::ModuleEnvironment(&g_table, false) {}

protected:
    void BeforeStart() override {
        // Every service starts a power-event listener on the system bus:
        // point it at a bus that is not there, never at the machine's own.
        // Tests that want a bus start a private one.
        const std::string noBus = "unix:path=" + Dir().file("no-system-bus");
        env_.Set("DBUS_SYSTEM_BUS_ADDRESS", noBus.c_str());
    }
    void CheckStart(HRESULT status) override { ASSERT_GE(status, S_OK); }

private:
    vyntest::ScopedEnv env_;
};

ProgramEnvironment* const g_environment =
    static_cast<ProgramEnvironment*>(::testing::AddGlobalTestEnvironment(new ProgramEnvironment()));

} // namespace

vyntest::TempDir& WorkDir() {
    return g_environment->Dir();
}

void ResetLockoutRecord() {
    RegKeyHandle key = 0;
    ASSERT_EQ(RegKeyCreate(&key, kRegRootMachineProduct, vqca::kLockoutKey, kRegAllAccess), S_OK);
    RegKeyDeleteValue(&key, vqca::kLockoutTimesValue);
    RegKeyDeleteValue(&key, vqca::kLockoutStampValue);
    RegKeyClose(&key);
}

Counted::Counted(const std::vector<uint8_t>& bytes)
    : value_(CountedStringAllocBytes(bytes.data(), bytes.size())) {}
Counted::Counted(const std::string& bytes)
    : value_(CountedStringAllocBytes(bytes.data(), bytes.size())) {}
Counted::~Counted() {
    CountedStringFree(value_);
}

std::vector<uint8_t> BytesOf(CountedString value) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(value);
    return std::vector<uint8_t>(bytes, bytes + CountedStringByteLen(value));
}

Service::Service(uint32_t flags) {
    status_ = CreateVynCA(&service_);
    if (SUCCEEDED(status_)) {
        IVQCA2* second = nullptr;
        status_ = service_->QueryInterface(IID_IVQCA2, reinterpret_cast<void**>(&second));
        if (SUCCEEDED(status_)) {
            status_ = second->InitializeWithFlags(flags);
            second->Release();
        }
    }
}

Service::~Service() {
    if (service_ != nullptr) {
        service_->Shutdown();
        service_->Release();
    }
}

} // namespace cstest
