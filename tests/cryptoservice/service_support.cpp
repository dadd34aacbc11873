#include "tests/cryptoservice/service_support.h"

#include <cstring>

#include <gtest/gtest.h>

#include "config/registry.h"
#include "crypto/cryptofunctions.h"
#include "cryptoservice/internal/lockout.h"
#include "tests/support/private_hives.h"
#include "tests/support/scopedenv.h"

namespace cstest {

namespace {

vyntest::TempDir* g_dir = nullptr;
CryptoFunctionList g_table;

class ProgramEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        g_dir = new vyntest::TempDir();
        hives_ = new vyntest::ScopedPrivateHives(g_dir->path());
        ASSERT_TRUE(hives_->ok());
        // Every service starts a power-event listener on the system bus:
        // point it at a bus that is not there, never at the machine's own.
        // Tests that want a bus start a private one.
        const std::string noBus = "unix:path=" + g_dir->file("no-system-bus");
        env_.Set("DBUS_SYSTEM_BUS_ADDRESS", noBus.c_str());
        // Kept started for the whole program, so services starting and
        // stopping in each test do not run the self tests again.
        ASSERT_EQ(FillCryptoFunctionList(&g_table), S_OK);
        ASSERT_GE(InitCryptoModule(&g_table), S_OK);
    }
    void TearDown() override {
        g_table.CryptFinalize();
        delete hives_;
        delete g_dir;
        g_dir = nullptr;
    }

private:
    vyntest::ScopedPrivateHives* hives_ = nullptr;
    vyntest::ScopedEnv env_;
};

const ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new ProgramEnvironment());

} // namespace

vyntest::TempDir& WorkDir() {
    return *g_dir;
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

std::string Hex(const std::vector<uint8_t>& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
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
