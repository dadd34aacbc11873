#include "tests/support/crypto_service.h"

#include <gtest/gtest.h>

#include "crypto/cryptofunctions.h"
#include "cryptoservice/cryptoservice.h"
#include "tests/support/module_environment.h"
#include "tests/support/scopedenv.h"

namespace vyntest {

namespace {

CryptoFunctionList g_table;

// The crypto module is kept started for the whole program, so services
// starting and stopping in each test do not run the self tests again. The
// program's settings stay as its private hives hold them.
class CryptoProgramEnvironment : public ModuleEnvironment {
public:
    CryptoProgramEnvironment() : ModuleEnvironment(&g_table, false) {}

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
    ScopedEnv env_;
};

CryptoProgramEnvironment* const g_environment = static_cast<CryptoProgramEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new CryptoProgramEnvironment()));

} // namespace

TempDir& CryptoWorkDir() {
    return g_environment->Dir();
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

CryptoService::CryptoService(uint32_t flags) {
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

CryptoService::~CryptoService() {
    if (service_ != nullptr) {
        service_->Shutdown();
        service_->Release();
    }
}

} // namespace vyntest
